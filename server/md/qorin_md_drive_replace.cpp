// The boot-drive mirror's member replacement: the old drive detached and wiped, the new one given the
// old partition table and added to every array, and the records moved over to it.
#include "server/md/qorin_md_drive.h"

#include "server/pd/qorin_physical_drive.h"

#include "common/base/command_runner.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/base/qorin_os_files.h"
#include "common/base/qorin_os_realpath.h"
#include "common/base/text_utils.h"
#include "common/storage/device_identity.h"
#include "common/storage/device_path.h"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace {

constexpr int MD_PATH_WAIT_TRIES = 10;
constexpr int MD_EFI_WAIT_TRIES = 10;
constexpr int MD_MEMBER_CMD_RUNS = 30;
constexpr const char* MD_UUID_LINK_PREFIX = "/dev/disk/by-id/md-uuid-";

void sleep_one_second() { qorin_sleep_for(std::chrono::seconds(1)); }

// Runs a command whose words are machine paths or constants; device paths go under the root.
int run_md_command(const std::vector<std::string>& words, std::optional<std::string_view> input = std::nullopt) {
    std::vector<std::string> argv = words;
    for (std::string& word : argv)
        if (word.rfind("/dev/", 0) == 0) word = qorin_platform_path(word);
    std::string out;
    return qorin_os_run_command(argv, out, input);
}

// The array entries of a member record that name an array, in ascending uuid.
std::map<std::string, uint32_t> arrays_of(const qrapi::MDPhysicalDrive& pd) {
    std::map<std::string, uint32_t> out;
    for (const auto& [uuid, partno] : pd.md_part_map())
        if (!uuid.empty()) out.emplace(uuid, partno);
    return out;
}

bool path_exists(const std::string& path) { return access(qorin_platform_path(path).c_str(), F_OK) == 0; }

// Waits up to MD_PATH_WAIT_TRIES seconds for udev to make the node `path`.
bool wait_for_path(const std::string& path) {
    for (int i = 0; i < MD_PATH_WAIT_TRIES; ++i) {
        if (path_exists(path)) return true;
        sleep_one_second();
    }
    spdlog::error("Wait for path exists timeout={}", MD_PATH_WAIT_TRIES);
    return false;
}

// Makes the array resync its new member in parallel with any other resync. `devpath` gets the
// array's node, empty when the link does not resolve.
int set_parallel_sync(const std::string& array_link, std::string& devpath) {
    devpath = qorin_os_get_realpath(array_link);
    if (devpath.empty()) return -ENOENT;
    const std::string path = "/sys/devices/virtual/block/" + qorin_os_device_name(devpath) + "/md/sync_force_parallel";
    spdlog::trace("{} path={}", "md_uuid_set_parallel_sync", path);
    return qorin_os_write(qorin_platform_path(path), "1", true, true, 0644);
}

}  // namespace

int QorinMDDrive::replace_md(int pd_id, const std::string& new_dev, std::string& message) {
    // One import or replacement at a time; the records are read and changed under the service's
    // state lock, while the commands and waits (up to half an hour for an EFI resync) run without it.
    std::lock_guard<std::mutex> one_change(import_mutex);
    auto locked = [this](const std::function<void()>& body) {
        if (state_locked) {
            state_locked(body);
        } else {
            body();
        }
    };
    const std::string id_text = std::to_string(pd_id);
    int rc = 0;
    qrapi::MDPhysicalDrive old;
    MdStatus status;
    std::set<std::string> recorded_guids;
    locked([&] {
        auto found = pd_id < 0 ? pd_map.end() : pd_map.find(static_cast<uint32_t>(pd_id));
        if (found == pd_map.end()) {
            message = "Replace MD failed: PD" + id_text + " does not exist.";
            rc = -ENOENT;
            return;
        }
        old = found->second;
        if (dg_map.count(old.dg_id()) == 0) {
            message = "Replace MD failed: DG" + std::to_string(old.dg_id()) + " does not exist.";
            rc = -ENOENT;
            return;
        }
        status = get_status();
        for (const auto& [id, pd] : pd_map) recorded_guids.insert(pd.guid());
    });
    if (rc != 0) return rc;
    const std::map<std::string, uint32_t> arrays = arrays_of(old);

    // The status compares GUIDs without trailing blanks; the search for the old drive does too, so
    // both agree on whether it is there.
    std::string old_guid = old.guid();
    old_guid.erase(old_guid.find_last_not_of(' ') + 1);
    std::string old_path;
    if (get_devpath_by_guid(old_guid, old_path) == 0) {
        auto state = status.pd_states.find(pd_id);
        if (state != status.pd_states.end() && state->second == qrapi::PDS_ONLINE) {
            message = "Replace MD failed: PD" + id_text + " is ONLINE";
            return -EINVAL;
        }
        MDDevType old_type = MD_DEV_NONE;
        if (verify_md_devpath(old_path, old_type)) {
            for (const auto& [uuid, partno] : arrays) {
                const std::string member = md_partition_path(old_path, old_type, static_cast<int>(partno));
                remove_dev(uuid, member);
                clear_metadata(member);
            }
        } else {
            spdlog::error("Replace MD: old drive {} is of no supported kind, its members are left", old_path);
        }
        clear_metadata(old_path);
    }

    std::string path;
    if (qorin_os_is_devpath(new_dev)) {
        std::string guid;
        qrapi::PhysicalDriveType pd_type = qrapi::PDT_UNKNOWN;
        if (qorin_os_devpath_get_pd_info(new_dev, guid, pd_type) != 0) {
            message = "Replace MD failed: device path " + new_dev + " not found.";
            return -ENOENT;
        }
        path = new_dev;
    } else {
        qrapi::PhysicalDriveType pd_type = qrapi::PDT_UNKNOWN;
        if (QorinPhysicalDrive::guid_get_path_type(qorin_string_trim_tail(new_dev), path, pd_type, nullptr) != 0) {
            message = "Replace MD failed: device path " + new_dev + " not found.";
            return -ENOENT;
        }
    }
    MDDevType type = MD_DEV_NONE;
    if (!verify_md_devpath(path, type)) {
        message = "Replace MD failed: device path " + path + " not valid.";
        return -EINVAL;
    }
    if (qorin_os_dev_busy(path, type == MD_DEV_NVME ? qrapi::PDT_NVME_PCI : qrapi::PDT_GENERIC_BLK, nullptr) != 0) {
        message = "Replace MD failed: device " + path + " is busy.";
        return -EBUSY;
    }
    std::string guid;
    std::string model;
    uint64_t capacity = 0;
    if (get_device_info(path, type, guid, model, capacity) != 0) {
        message = "Replace MD failed: get device " + path + " info failed";
        return -EINVAL;
    }
    if (capacity < old.capacity()) {
        message = "Replace MD failed: New drive is smaller than the one to be replaced";
        return -EINVAL;
    }
    if (recorded_guids.count(guid) != 0) {
        message = "Replace MD failed: New drive is one of the imported MD drive";
        return -EINVAL;
    }

    bool whole_drive = false;
    for (const auto& [uuid, partno] : arrays) whole_drive = whole_drive || partno == 0;
    if (!whole_drive && !old.part_table().empty()) {
        const std::string& table = old.part_table();
        spdlog::trace("Write {} partition table: {}", path, table);
        // The stored table is sfdisk's input, never part of a command line.
        if (int rc = run_md_command({"sfdisk", "-W", "always", path}, table); rc != 0) {
            spdlog::error("Write partition table failed: {} rc={}", table, rc);
            message = "Replace MD failed: write partition table failed.";
            return -EIO;
        }
        wait_for_udev_settle();
    }
    int efi_partno = -1;
    std::string efi_uuid;
    find_EFI_partition(path, efi_partno, efi_uuid);

    for (const auto& [uuid, partno] : arrays) {
        const int n = static_cast<int>(partno);
        const std::string member = md_partition_path(path, type, n);
        const std::string array = MD_UUID_LINK_PREFIX + uuid;
        if (!wait_for_path(member)) {
            message = "Replace MD failed: wait for path " + member + " exists timeout=" + std::to_string(MD_PATH_WAIT_TRIES);
            return -EIO;
        }
        // The uuid comes from the stored records: it must name one link in by-id, nothing else.
        const std::vector<std::string> add = {"mdadm", array, "--add", member};
        if (!qorin_os_is_safe_device_path(array) || run_md_command(add) != 0) {
            message = "Replace MD failed: add new path failed: " + member + " " + array;
            return -EIO;
        }
        std::string devpath;
        if (set_parallel_sync(array, devpath) != 0) {
            spdlog::error("Set parallel sync failed: uuid={}, devpath={}", uuid, devpath);
            message = "Replace MD failed: set parallel sync failed: " + uuid;
            return -EIO;
        }
        if (n == efi_partno && md_uuid_waitfor_sync(uuid, MD_EFI_WAIT_TRIES) != 0) {
            remove_dev(uuid, member);
            message = "Replace MD failed: failed to wait for EFI partition timeout=" + std::to_string(MD_EFI_WAIT_TRIES);
            return -EIO;
        }
        if (n == 0 && md_uuid_waitfor_EFIpart_sync(uuid) != 0) {
            remove_dev(uuid, member);
            message = "Replace MD failed: failed to wait for all-drive-MD EFI partition timeout=" +
                      std::to_string(MD_EFI_WAIT_TRIES);
            return -EIO;
        }
    }

    // The records as they are now (the status side may have changed their states meanwhile); no
    // other import or replacement ran.
    locked([&] {
        auto found = pd_map.find(static_cast<uint32_t>(pd_id));
        qrapi::MDPhysicalDrive& record =
            found != pd_map.end() ? found->second : (pd_map[static_cast<uint32_t>(pd_id)] = old);
        record.set_guid(guid);
        record.set_model(model);
        (*dg_map[old.dg_id()].mutable_pds())[pd_id] = guid;
        persist();
    });
    return 0;
}

int QorinMDDrive::remove_dev(const std::string& uuid, const std::string& member) {
    std::string devpath;
    MDInfo info;
    if (get_devpath_by_md_uuid(uuid, devpath) != 0 || get_md_info_by_uuid(uuid, info) != 0) return -1;
    if (info.member_states.count(md_member_disk(member)) == 0) {
        spdlog::error("Remove device failed: Not found device {}", member);
        return 0;
    }
    // Both paths reach mdadm as arguments: plain device nodes only.
    if (!qorin_os_is_safe_device_path(devpath) || !qorin_os_is_safe_device_path(member)) {
        spdlog::error("Remove device failed: {} {}", qorin_log_peer_text(devpath), qorin_log_peer_text(member));
        return -1;
    }
    for (const char* action : {"--fail", "--remove"}) {
        const std::vector<std::string> words = {"mdadm", devpath, action, member};
        const std::string cmd = md_command_text(words);
        int runs = 1;
        while (run_md_command(words) != 0) {
            if (runs == MD_MEMBER_CMD_RUNS) {
                spdlog::error("Remove device failed: Command timeout={}, cmd={}", MD_MEMBER_CMD_RUNS, cmd);
                return -1;
            }
            spdlog::warn("Remove device failed: Command failed: {}; retrying...", cmd);
            sleep_one_second();
            ++runs;
        }
        wait_for_udev_settle();
    }
    return 0;
}

int QorinMDDrive::md_uuid_waitfor_sync(const std::string& uuid, int seconds) {
    MDInfo info;
    // The first read only shows how the array stands; the wait itself needs a second at least.
    if (get_md_info_by_uuid(uuid, info) != 0) spdlog::warn("MD {} sync failed, retry...", uuid);
    for (int i = 0; i < seconds; ++i) {
        sleep_one_second();
        if (get_md_info_by_uuid(uuid, info) == 0) return 0;
        spdlog::warn("MD {} sync failed, retry...", uuid);
    }
    spdlog::error("MD {} sync failed: timeout={}", uuid, seconds);
    return -1;
}
