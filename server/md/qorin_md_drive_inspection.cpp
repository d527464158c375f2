// The boot-drive mirror's read-only inspections of MD arrays and of the drives under them.
#include "server/md/qorin_md_drive.h"

#include "common/base/command_runner.h"
#include "common/domain/enum_conversions.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/base/qorin_os_realpath.h"
#include "common/base/text_utils.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/storage/device_identity.h"
#include "common/storage/device_path.h"
#include "common/storage/md_array.h"

#include <spdlog/spdlog.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace {

// Looks up MD arrays and the drives under them through sysfs, the by-id links and mdadm.
// get_md_info builds an MDInfo from an array's sysfs attributes, and get_md_info_by_uuid resolves
// the UUID link first and then takes the same path. query_misc_detail adds the identity fields
// from mdadm; since get_md_info clears those fields, a caller wanting both must call get_md_info
// first. The GUID lookup scans /sys/block, and the NUMA lookup goes from device path to GUID to
// NVMe subsystem.
constexpr size_t MD_DEVPATH_MAX = 255;

std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Strips spaces only, not tabs or newlines. Text of nothing but spaces becomes empty.
std::string trim_blanks(std::string text) {
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// "<done> / <total>" in sectors; false for any other text and for a total of 0.
bool parse_sync_progress(const std::string& text, uint64_t& done, uint64_t& total) {
    std::vector<std::string> pieces;
    split_string(text, pieces, '/');
    if (pieces.size() != 2) return false;
    uint64_t d = 0;
    uint64_t t = 0;
    // "1024 / 4096" splits into "1024 " and " 4096", which trim to done 1024 and total 4096. The
    // outputs are set only after both numbers pass, so a failure leaves the caller's values alone.
    if (!qorin_os_md_parse_number(trim_blanks(pieces[0]), d) || !qorin_os_md_parse_number(trim_blanks(pieces[1]), t) ||
        t == 0)
        return false;
    done = d;
    total = t;
    return true;
}

int read_md_attr(const std::string& abs, std::string& out) {
    // A negative result is logged here, so callers just pass it on.
    int rc = qorin_os_read(qorin_platform_path(abs), out, true, true);
    if (rc < 0) spdlog::error("Get MD info failed: {}", rc);
    return rc;
}

}  // namespace

int QorinMDDrive::get_md_info(const std::string& devpath, MDInfo& info) const {
    return get_md_info(devpath, member_count, info);
}

// Everything is gathered in locals and `info` is written only after the last check, so a failed
// read or bad size leaves the caller's copy untouched. `slots` is how many rdN links are tried,
// starting at rd0.
int QorinMDDrive::get_md_info(const std::string& devpath, int slots, MDInfo& info) const {
    if (devpath.size() > MD_DEVPATH_MAX) {
        spdlog::error("Get MD info failed: {}", -EINVAL);
        return -EINVAL;
    }
    const std::string block = "/sys/devices/virtual/block/" + last_component(devpath);
    const std::string dir = block + "/md/";
    std::map<uint32_t, std::string> members;
    std::map<std::string, std::string> member_states;
    std::string text;
    for (int n = 0; n < slots; ++n) {
        const std::string slot = dir + "rd" + std::to_string(n);
        std::vector<std::string> pieces;
        // The link resolves to a name such as ".../md0/md/dev-sda2"; the piece after the "-" gives
        // "/dev/sda2".
        split_string(qorin_os_get_realpath(slot), pieces, '-');
        if (pieces.size() < 2) {  // no such slot
            // An unfilled slot keeps an empty entry, so the keys run from 0 to slots - 1 without
            // gaps.
            members[n] = "";
            continue;
        }
        const std::string member = "/dev/" + pieces[1];
        members[n] = member;
        // States are keyed by the result of md_member_disk, not by the member path; a lookup must
        // convert its path the same way, as remove_dev does.
        const std::string disk = md_member_disk(member);
        if (int rc = read_md_attr(slot + "/state", text); rc < 0) return rc;
        spdlog::trace("{} trim_dev={} result={}", "get_md_info", disk, text);
        member_states[disk] = text;
        if (int rc = read_md_attr(slot + "/recovery_start", text); rc < 0) return rc;
        // "none" means the member has nothing left to recover. Any other value replaces the state
        // just stored, whatever the state attribute said.
        if (text != "none") member_states[disk] = "rebuild";
    }
    std::string array_state;
    std::string degraded;
    std::string sync_completed;
    if (int rc = read_md_attr(dir + "array_state", array_state); rc < 0) return rc;
    if (int rc = read_md_attr(dir + "degraded", degraded); rc < 0) return rc;
    if (int rc = read_md_attr(dir + "sync_completed", sync_completed); rc < 0) return rc;

    // Recovery is what remains after the tests below: an active array with degraded "1" and a sync
    // that is running or delayed. "1024 / 4096" gives recovery at 25 percent, while "delayed"
    // gives recovery with no progress.
    qrapi::DriveGroupState state = qrapi::DGS_RECOVERY;
    uint64_t done = 0;
    uint64_t total = 0;
    if (array_state == "inactive") {
        state = qrapi::DGS_OFFLINE;
    } else if (degraded != "1") {
        state = qrapi::DGS_OPTIMAL;
    } else if (sync_completed == "none") {
        state = qrapi::DGS_DEGRADED;
    } else if (sync_completed != "delayed" && !parse_sync_progress(sync_completed, done, total)) {
        done = 0;  // progress the kernel did not state plainly is not reported
        total = 0;
    }

    uint64_t sectors = 0;
    if (int rc = read_md_attr(block + "/size", text); rc < 0) return rc;
    // The size attribute counts 512-byte sectors. The limit is tested before the shift by 9, which
    // would otherwise drop high bits and yield a wrong byte count.
    if (!qorin_os_md_parse_number(text, sectors) || sectors > (UINT64_MAX >> 9)) {
        spdlog::error("Get MD info failed: {}", -EINVAL);
        return -EINVAL;
    }

    // None of these four comes from the attributes read above; clearing them keeps a reused `info`
    // from carrying another array's identity.
    info.name.clear();
    info.metadata.clear();
    info.uuid.clear();
    info.level.clear();
    info.state = state;
    info.members = std::move(members);
    info.member_states = std::move(member_states);
    info.size = sectors << 9;
    info.sync_pos = done;
    // A total of 0 means no known progress, so it yields 0 percent instead of a division by zero.
    info.sync_percent = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) * 100.0 / total);
    return 0;
}

int QorinMDDrive::get_md_info_by_uuid(const std::string& uuid, MDInfo& info) const {
    std::string devpath;
    if (get_devpath_by_md_uuid(uuid, devpath) != 0) return -1;
    return get_md_info("/dev/" + last_component(devpath), info);
}

int QorinMDDrive::get_devpath_by_md_uuid(const std::string& uuid, std::string& devpath) const {
    // The UUID names one link in by-id; a slash would let it name another path.
    std::string found;
    // A rejected UUID leaves `found` empty and so fails the same way as a link that does not
    // resolve; `devpath` is not touched then.
    if (uuid.find('/') == std::string::npos) found = qorin_os_get_realpath("/dev/disk/by-id/md-uuid-" + uuid);
    if (found.empty()) {
        spdlog::error("Get MD path of UUID {} failed", uuid);
        return -1;
    }
    devpath = found;
    return 0;
}

// Sets only the fields mdadm reported with a value; the others keep what the caller had. A failure
// returns before any field changes.
int QorinMDDrive::query_misc_detail(const std::string& devpath, MDInfo& info) const {
    // -Y makes mdadm print KEY=value lines for parse_kv_pair. This list, with the platform path,
    // is what runs; `cmd` below serves only the log.
    const std::vector<std::string> argv = {"mdadm", "--misc", "--query", "--detail", "-Y",
                                           qorin_platform_path(devpath)};
    const std::string cmd = "mdadm --misc --query --detail -Y " + devpath;
    // The path reaches mdadm as an argument: only a plain device path, never an option.
    if (!qorin_os_is_safe_device_path(devpath)) {
        spdlog::error("Get MD info failed: {}, rc={}", qorin_log_peer_text(cmd), -EINVAL);
        return -1;
    }
    std::string out;
    if (int rc = qorin_os_run_command(argv, out); rc != 0) {
        spdlog::error("Get MD info failed: {}, rc={}", cmd, rc);
        return -1;
    }
    const std::map<std::string, std::string> kv = parse_kv_pair(out);
    auto value = [&kv](const char* key) -> const std::string* {
        auto it = kv.find(key);
        return it == kv.end() || it->second.empty() ? nullptr : &it->second;
    };
    if (const std::string* v = value("MD_UUID")) info.uuid = *v;
    if (const std::string* v = value("MD_LEVEL")) info.level = *v;
    if (const std::string* v = value("MD_NAME")) info.name = *v;
    if (const std::string* v = value("MD_METADATA")) info.metadata = *v;
    if (const std::string* v = value("MD_DEVICES")) qorin_os_md_parse_number(*v, info.devices);
    return 0;
}

int QorinMDDrive::get_devpath_by_guid(const std::string& guid, std::string& devpath) const {
    // The whole name must match: nvme0n1 does, nvme0c0n1 does not.
    static const std::regex nvme_ns("nvme\\d+n\\d+$");
    devpath.clear();
    DIR* dir = opendir(qorin_platform_path("/sys/block").c_str());
    if (dir == nullptr) {
        spdlog::debug("Get device path by {} failed: {}", guid, strerror(errno));
        return -1;
    }
    std::string text;
    // Directory order on purpose: the first match wins, as the kernel lists the disks.
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const char* attr = nullptr;
        if (std::regex_match(name, nvme_ns)) {
            attr = "/device/subsysnqn";
        } else if (name.compare(0, 2, "sd") == 0) {
            attr = "/device/wwid";
        } else {
            continue;
        }
        // An unreadable attribute rules out only this disk, and the scan goes on.
        if (qorin_os_read(qorin_platform_path("/sys/block/" + name + attr), text, true, false) != 0) continue;
        if (text == guid) {
            devpath = "/dev/" + name;
            // Leaving by break, not return, lets closedir run; `devpath`, cleared at the start,
            // then tells whether a match was found.
            break;
        }
    }
    closedir(dir);
    if (devpath.empty()) {
        spdlog::debug("Get device path by {} failed: guid not found", guid);
        return -1;
    }
    return 0;
}

// Only NVMe drives on PCI get a node; for other drive types, or when a lookup fails, the result is
// -1.
int QorinMDDrive::get_numa_node(const std::string& devpath) const {
    std::string guid;
    qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
    if (qorin_os_devpath_get_pd_info(devpath, guid, type) != 0 || type != qrapi::PDT_NVME_PCI) return -1;
    NVMeSubsys subsys;
    if (qorin_nvme_lookup_subsys(guid, false, subsys) != 0) return -1;
    const int node = subsys.get_numa_node();
    spdlog::debug("Get mdpd numa node devpath={} guid={} type={} numa={}", devpath, guid, PDTypeToString(type), node);
    return node;
}
