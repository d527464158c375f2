// The stored configuration of the whole system: one object per process, loaded from
// /etc/qorin.conf at start-up (verified, or created with a new system uuid), written back to the
// file and, as a copy, to the metadata area of the drives. Used under the service mutex only; it
// has no lock of its own.
#pragma once

#include "server/config/meta_config_drive.h"
#include "server/config/metadata_headers.h"

#include "qorinapi_private.pb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* QORIN_CONFIG_PATH = "/etc/qorin.conf";

class QorinConfig {
public:
    // The layout this program writes and the highest it accepts.
    static constexpr uint32_t config_version = 9;

    // Empty until the first successful get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<QorinConfig> instance;
    // The configuration, loaded or created on the first call under g_singleton_lock; empty when
    // none could be loaded (the reason is logged, the file is left as it was).
    static std::shared_ptr<QorinConfig> get_instance();

    // The stored message. Changes through mutable_stored() set `changed` themselves.
    const qrapi::QorinConfig& stored() const { return conf; }
    qrapi::QorinConfig* mutable_stored() { return &conf; }

    // Something differs from what was last written.
    bool changed = false;
    // Nothing changed, but drives flagged PDTF_REWRITE_HDR need their header and copy again.
    bool meta_rewrite_needed = false;

    // Raises the epoch when changed or forced, writes the copies to the eligible drives of
    // `drives` (when given) and then the file. Returns 0, -5 when the message cannot be
    // serialized, the file's error when the file could not be written (the daemon is then
    // stopped), else the drive copies' result.
    template <typename Drive>
    int write(const std::vector<std::shared_ptr<Drive>>* drives, bool force);
    int write(std::nullptr_t, bool force) { return write_drives(nullptr, force); }

    // Writes one prepared copy to each eligible drive in parallel: 0, the smallest error of the
    // drives that failed, or -27 when the payload does not fit a drive's metadata area.
    template <typename Drive>
    int update_meta_config(const std::vector<std::shared_ptr<Drive>>& drives, const qorin_meta_config_hdr& hdr,
                           const std::string& payload);
    int update_meta_config(const std::vector<MetaConfigDrive>& drives, const qorin_meta_config_hdr& hdr,
                           const std::string& payload);

    uint64_t increase_config_epoch();

    bool need_transform() const { return conf.need_transform(); }
    void set_need_transform();
    void unset_need_transform();

    // The system uuid: (uuid_high, uuid_low), and its text (uuid_low's bytes first).
    std::pair<uint64_t, uint64_t> uuid() const { return {conf.uuid_high(), conf.uuid_low()}; }
    std::string uuid_str() const;

    // SED keys per drive GUID and locking range, held masked with the GUID. No key, plain or
    // masked, is ever logged.
    void set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
    std::string get_sed_key(const std::string& guid, uint32_t range) const;  // plain; empty when none
    bool has_sed_key(const std::string& guid, uint32_t range) const;
    // The GUID must have an entry (BUGCHECK) and the range a key (logged, exit status 1).
    void remove_sed_key(const std::string& guid, uint32_t range);
    // The drive record's plain range-0 key; the record must exist (BUGCHECK).
    void set_sed_key(int pd_id, const std::string& key);

private:
    int write_drives(const std::vector<MetaConfigDrive>* drives, bool force);

    qrapi::QorinConfig conf;
    std::string file_payload;  // kept between writes: a commit reuses its memory
};

// Masks or unmasks a SED key with a drive's GUID (the same operation): byte j is XORed with the
// GUID's character m - 1 - (j mod m). The GUID must not be empty.
std::string qorin_sed_key_mask(const std::string& key, const std::string& guid);

template <typename Drive>
int QorinConfig::write(const std::vector<std::shared_ptr<Drive>>* drives, bool force) {
    if (drives == nullptr) return write_drives(nullptr, force);
    std::vector<MetaConfigDrive> views;
    views.reserve(drives->size());
    for (const auto& drive : *drives) views.push_back(meta_config_drive(drive));
    return write_drives(&views, force);
}

template <typename Drive>
int QorinConfig::update_meta_config(const std::vector<std::shared_ptr<Drive>>& drives,
                                    const qorin_meta_config_hdr& hdr, const std::string& payload) {
    std::vector<MetaConfigDrive> views;
    views.reserve(drives.size());
    for (const auto& drive : drives) views.push_back(meta_config_drive(drive));
    return update_meta_config(views, hdr, payload);
}
