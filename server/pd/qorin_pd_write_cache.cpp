// The volatile write cache: turned off at initialisation where the drive lets it, switched later by
// the drive-group code.
#include "server/pd/drive_write_cache.h"

#include "common/nvme/nvme_admin.h"
#include "common/storage/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

using GetVwc = int (*)(const std::string&, bool&);
using SetVwc = int (*)(const std::string&, bool);

// Reads the cache state through get and, if it is on, tries to switch it off through set. Only a
// failed read returns an error, and it leaves vwc and always_on as the caller had them.
int check_vwc(GetVwc get, SetVwc set, const std::string& path, qrapi::EnableStatus& vwc, bool& always_on) {
    bool enabled = false;
    if (int rc = get(path, enabled); rc != 0) {
        spdlog::error("Device {}: Failed to get VWC: rc = {}", path, rc);
        return rc;
    }
    always_on = false;
    if (!enabled) {
        vwc = qrapi::ES_DISABLED;
        return 0;
    }
    // Recorded before the attempt, so a failed set leaves vwc telling that the cache is still on.
    vwc = qrapi::ES_ENABLED;
    if (int rc = set(path, false); rc != 0) {
        // A cache that cannot be turned off is recorded, not an error.
        spdlog::error("Device {}: Failed to disable VWC: {}", path, rc);
        always_on = true;
        return 0;
    }
    vwc = qrapi::ES_DISABLED;
    return 0;
}

}  // namespace

int QorinPhysicalDrive::check_nvme_vwc(const std::string& path, qrapi::EnableStatus& vwc, bool& always_on) {
    return check_vwc(qorin_os_nvme_get_vwc, qorin_os_nvme_set_vwc, path, vwc, always_on);
}

int QorinPhysicalDrive::check_scsi_vwc(const std::string& path, qrapi::EnableStatus& vwc, bool& always_on) {
    return check_vwc(qorin_os_scsi_get_vwc, qorin_os_scsi_set_vwc, path, vwc, always_on);
}

int QorinPhysicalDrive::init_vwc_flags(bool has_cache, bool scsi) {
    constexpr uint32_t both = qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON;
    if (!has_cache) {
        // One call clears both bits, so the record is saved at most once.
        change_flags(both, false);
        return 0;
    }
    change_flags(qrapi::PDF_VWC_SUPPORTED, true);
    bool always_on = false;
    if (int rc = scsi ? check_scsi_vwc(dev_path, vwc, always_on) : check_nvme_vwc(dev_path, vwc, always_on); rc != 0)
        return rc;
    // Passing the result as the on/off value also clears a bit left from an earlier
    // initialisation.
    change_flags(qrapi::PDF_VWC_ALWAYS_ON, always_on);
    return 0;
}

int QorinPhysicalDrive::set_vwc(bool on) {
    // Without a cache, off already holds and succeeds; only on is refused.
    if (!(flags & qrapi::PDF_VWC_SUPPORTED)) return on ? -EOPNOTSUPP : 0;
    const qrapi::EnableStatus wanted = on ? qrapi::ES_ENABLED : qrapi::ES_DISABLED;
    if (vwc == wanted) return 0;
    const int rc = do_set_vwc(on);
    if (rc == 0) {
        // Updated only on success: after a failed switch vwc still differs from wanted, so the
        // next call tries the drive again.
        vwc = wanted;
        return 0;
    }
    // Returned for both directions and without a log line; the base do_set_vwc always ends here.
    if (rc == -EOPNOTSUPP) return rc;
    if (on) {
        // The drive works without its cache, only more slowly.
        spdlog::warn("PD{}: failed to set vwc on (err={}), performance may be degraded", pdid_str, rc);
        return 0;
    }
    // Unlike a failed on, this reaches the caller: a volatile cache left on can lose acknowledged
    // writes at power loss.
    spdlog::error("PD{}: failed to set vwc off (err={})", pdid_str, rc);
    return rc;
}

int do_set_vwc_nvme(const QorinPhysicalDrive& pd, bool on) { return qorin_os_nvme_set_vwc(pd.dev_path, on); }

int do_set_vwc_scsi(const QorinPhysicalDrive& pd, bool on) { return qorin_os_scsi_set_vwc(pd.dev_path, on); }
