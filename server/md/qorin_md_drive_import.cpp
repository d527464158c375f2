// The boot-drive import: the EFI system partitions mirrored onto a new RAID 1, the installer's
// arrays checked, and the boot MD drive group recorded.
#include "server/md/qorin_md_drive.h"

#include "server/config/qorin_config.h"
#include "server/config/resource_uuid.h"

#include "common/base/command_runner.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/base/qorin_os_files.h"
#include "common/storage/device_identity.h"
#include "common/storage/md_array.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <system_error>

namespace {

constexpr int MD_EFI_FIRST_DEVICE = 127;
constexpr const char* OS_RELEASE = "/etc/os-release";
constexpr const char* EFI_BACKUP_NAME = "efi_backup.tar";

// The value of the first "ID=" line of /etc/os-release (quotes kept); 0 or -22.
int read_distro_id(std::string& id) {
    std::string text;
    if (int rc = qorin_os_read(qorin_platform_path(OS_RELEASE), text, true, true); rc != 0) {
        spdlog::error("Get os distro failed: {}", rc);
        return -EINVAL;
    }
    std::vector<std::string> lines;
    split_string(text, lines, '\n');
    for (const std::string& line : lines) {
        const size_t eq = line.find('=');
        // The whole text before the "=" must be "ID", so lines such as VERSION_ID= or ID_LIKE= do
        // not match.
        if (eq == std::string::npos || line.compare(0, eq, "ID") != 0) continue;
        id = line.substr(eq + 1);
        return 0;
    }
    return -EINVAL;
}

// The first free MD device from md127 on: every md<N> in name order that equals the candidate moves
// it one up.
int first_free_md_device(std::string& device) {
    // The pattern takes whole disks only: md127 matches, while its partition md127p1 and the
    // directory /dev/md do not.
    static const std::regex md_name("^md\\d+$");
    std::set<std::string> names;
    if (int rc = qorin_os_lsdir(qorin_platform_path("/dev"), "", names); rc < 0) {
        spdlog::error("Failed to get list of /dev");
        return rc;
    }
    long n = MD_EFI_FIRST_DEVICE;
    for (const std::string& name : names) {
        if (!std::regex_match(name, md_name)) continue;
        // A number too large for `long` leaves this -1 in place, which never equals the candidate,
        // so such a name is passed over.
        long number = -1;
        const char* end = name.data() + name.size();
        // With md126, md127 and md129 present, md127 moves the candidate to 128, md129 does not
        // equal it, and the result is /dev/md128.
        if (std::from_chars(name.data() + 2, end, number).ptr == end && number == n) ++n;
    }
    device = "/dev/md" + std::to_string(n);
    return 0;
}

// A private directory under the machine's /tmp holding the archive of the EFI file system: no other
// user can put a link where the archive goes.
class EfiBackup {
public:
    // 0, or -1 with the reason logged.
    int create() {
        // `mkdtemp` writes the generated name over the X characters in place, which is why it gets
        // a writable string and `dir_` is taken from that string afterwards. `dir_` is set only on
        // success, so `remove` has nothing to delete after a failure here.
        std::string tmpl = qorin_platform_path("/tmp") + "/qorin-efi-backup.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            spdlog::error("Failed to make a private backup directory under {}: {}", qorin_platform_path("/tmp"),
                          std::strerror(errno));
            return -1;
        }
        dir_ = tmpl;
        archive_ = dir_ + "/" + EFI_BACKUP_NAME;
        const int fd = open(archive_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            spdlog::error("Failed to create {}: {}", archive_, std::strerror(errno));
            remove();
            return -1;
        }
        // Only the new, owner-only file was needed; tar later opens it by name.
        close(fd);
        return 0;
    }
    // There is no destructor that calls this, so the directory outlives the object unless a caller
    // removes it. `create_raid1_EFI` relies on that to keep the archive when a later step fails. A
    // second call does nothing, because `dir_` is empty by then.
    void remove() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    const std::string& archive() const { return archive_; }

private:
    std::string dir_;
    std::string archive_;
};

int run(const std::vector<std::string>& argv) {
    std::string out;
    return qorin_os_run_command(argv, out);
}

// Waits up to MD_EFI_SYNC_TIMEOUT, a second at a time, for `synced`; false when it never held.
template <typename Synced>
bool wait_for_sync(Synced synced) {
    const auto deadline = qorin_mono_now() + MD_EFI_SYNC_TIMEOUT;
    // The condition is tested before the deadline, so it runs at least once and is tested once
    // more after the last sleep.
    while (!synced()) {
        if (qorin_mono_now() >= deadline) {
            spdlog::error("EFI mirror not in sync after {} s", MD_EFI_SYNC_TIMEOUT.count());
            return false;
        }
        qorin_sleep_for(std::chrono::seconds(1));
    }
    return true;
}

}  // namespace

// What the checks gather about one drive before any record exists; `import_records` turns it into
// a physical drive record.
struct QorinMDDrive::ImportDrive {
    std::string path;
    MDDevType type = MD_DEV_NONE;
    std::string guid;
    std::string model;
    uint64_t capacity = 0;
    std::string part_table;  // empty without a recognised table
    // Array UUID to the number of the partition that holds this drive's part of that array.
    std::map<std::string, uint32_t> md_part_map;
};

int QorinMDDrive::import_md(const std::string& path1, const std::string& path2, std::string& message) {
    // Held for the whole import, including the mirror build and its wait, so two imports cannot
    // choose the same free MD device. The service's state is locked only around the short
    // recording step at the end.
    std::lock_guard<std::mutex> one_import(import_mutex);
    if (!qorin_os_is_devpath(path1)) {
        message = "Import MD Failed:: device path " + path1 + " not found.";
        return -ENOENT;
    }
    if (!qorin_os_is_devpath(path2)) {
        message = "Import MD Failed: device path " + path2 + " not found.";
        return -ENOENT;
    }
    MDDevType type1 = MD_DEV_NONE;
    MDDevType type2 = MD_DEV_NONE;
    if (!verify_md_devpath(path1, type1)) {
        message = "Import MD Failed: parse device path " + path1 + " failed";
        return -EINVAL;
    }
    if (!verify_md_devpath(path2, type2)) {
        message = "Import MD Failed: parse device path " + path2 + " failed";
        return -EINVAL;
    }
    if (path1 == path2) {
        message = "Import MD Failed: cannot import the same drive";
        return -EINVAL;
    }
    // A difference is only worth a warning, because each drive is read with its own type from here
    // on.
    if (type1 != type2)
        spdlog::warn("Import MD warning: {}({}) MD type is not match with {}({})", path1, static_cast<int>(type1),
                     path2, static_cast<int>(type2));

    std::string distro;
    if (read_distro_id(distro) != 0) {
        message = "Import MD Failed: cannot get distro";
        return -EINVAL;
    }
    // Only these distributions get the EFI mirror built here. On others the step is skipped and
    // the import works with the arrays already present.
    if (distro == "ubuntu" || distro == "debian") {
        if (int rc = create_raid1_EFI(path1, path2, type1, type2); rc < 0) {
            message = "Import MD Failed: failed to create RAID for EFI partition";
            return rc;
        }
    }

    // Read after the EFI step, so that a mirror it has just created is among the arrays compared
    // and recorded.
    const std::map<std::string, MDDrive> map1 = get_md_partition_map(path1, type1);
    const std::map<std::string, MDDrive> map2 = get_md_partition_map(path2, type2);
    // With equal counts, the loop below needs to look in one direction only: if every array of the
    // first drive is on the second, the two sets are the same. For {A, B} against {A, C} it stops
    // at B.
    if (map1.size() != map2.size()) {
        message = "Import MD Failed: drives have different number of MDs (" + std::to_string(map1.size()) +
                  " != " + std::to_string(map2.size()) + ")";
        return -EINVAL;
    }
    if (map1.empty()) {
        message = "Import MD Failed: drives does not have any MDs";
        return -EINVAL;
    }
    for (const auto& [uuid, md1] : map1) {
        auto found = map2.find(uuid);
        if (found == map2.end()) {
            message = "Import MD Failed: one drive does not have MD " + uuid;
            return -EINVAL;
        }
        const MDDrive& md2 = found->second;
        if (check_devpath_in_md(uuid, md1.devpath, message) < 0) return -EINVAL;
        if (check_devpath_in_md(uuid, md2.devpath, message) < 0) return -EINVAL;
        if (md1.level != md2.level) {
            message = "Import MD Failed: drives have different RAID levels (" + md1.level + " != " + md2.level + ")";
            return -EINVAL;
        }
        // The levels are known to be equal here, so testing one drive covers both.
        if (md1.level != "raid1") {
            message = "Import MD Failed: RAID level is not RAID1 (" + md1.level + "))";
            return -EINVAL;
        }
    }

    std::vector<ImportDrive> drives(2);
    drives[0].path = path1;
    drives[0].type = type1;
    drives[1].path = path2;
    drives[1].type = type2;
    for (ImportDrive& drive : drives) {
        if (get_device_info(drive.path, drive.type, drive.guid, drive.model, drive.capacity) != 0) {
            message = "Import MD failed: get device " + drive.path + " info failed";
            return -EINVAL;
        }
    }
    // The records list the drives in path order, whatever the order of the arguments.
    if (drives[1].path < drives[0].path) std::swap(drives[0], drives[1]);
    for (ImportDrive& drive : drives) {
        // A drive without a recognised partition table is still imported, with an empty text in
        // its record.
        if (dump_part_table(drive.path, drive.part_table) != 0) {
            spdlog::warn("{} : does not contain a recognized partition table", drive.path);
            drive.part_table.clear();
        }
        // The map is chosen by path because the swap above may have changed the order. With
        // `path1` /dev/sdb and `path2` /dev/sda, `drives[0]` is /dev/sda and needs `map2`.
        for (const auto& [uuid, md] : drive.path == path1 ? map1 : map2)
            drive.md_part_map[uuid] = static_cast<uint32_t>(md.partno);
    }

    int rc = 0;
    // The function hands back its result through references to `rc` and `message`, so
    // `state_locked` must have run it by the time it returns.
    const std::function<void()> records = [&] { rc = import_records(drives, map1, message); };
    if (state_locked) {
        state_locked(records);
    } else {
        records();
    }
    return rc;
}

int QorinMDDrive::import_records(const std::vector<ImportDrive>& drives, const std::map<std::string, MDDrive>& arrays,
                                 std::string& message) {
    for (const ImportDrive& drive : drives) {
        for (const auto& [id, pd] : pd_map) {
            // Drives are matched by GUID, not by path, since a path can name another drive after a
            // restart.
            if (pd.guid() != drive.guid) continue;
            message = "Import MD Failed: " + drive.path + " has already been imported!";
            return -EINVAL;
        }
    }
    if (dg_map.count(QORIN_MD_DG_START) != 0) {
        message = "Import MD Failed: failed to allocate DG ID";
        return -EINVAL;
    }
    // The group's fixed ids must be free here and in the configuration, which a layout from before
    // MD drive groups may have given to other records.
    bool taken = config && config->stored().dg_map().count(QORIN_MD_DG_START) != 0;
    for (int id : QORIN_MD_BOOT_PD_IDS)
        taken = taken || pd_map.count(static_cast<uint32_t>(id)) != 0 ||
                (config && config->stored().pd_map_v3().count(id) != 0);
    if (taken) {
        message = "Import MD Failed: failed to allocate PD ID";
        return -EINVAL;
    }

    // Everything is built aside and inserted only once every step has passed.
    qrapi::MDDriveGroup group;
    // Starts at the largest value so that the first drive always lowers it. The group ends up with
    // the smaller capacity, which is all a mirror can hold: 960 and 1000 give 960.
    uint64_t capacity = std::numeric_limits<uint64_t>::max();
    std::map<uint32_t, qrapi::MDPhysicalDrive> pds;
    for (size_t i = 0; i < drives.size(); ++i) {
        const ImportDrive& drive = drives[i];
        spdlog::debug("{} dev={} pd_map.size={}", "import_md", drive.path, pd_map.size() + i);
        // The drives arrive in path order, so the lower path takes the first fixed id.
        const int id = QORIN_MD_BOOT_PD_IDS[i];
        (*group.mutable_pds())[id] = drive.guid;
        capacity = std::min(capacity, drive.capacity);
        qrapi::MDPhysicalDrive pd;
        pd.set_id(id);
        pd.set_guid(drive.guid);
        pd.set_dg_id(QORIN_MD_DG_START);
        pd.set_model(drive.model);
        pd.set_slot_id("N/A");
        pd.set_capacity(drive.capacity);
        pd.set_uuid(generate_uuid(RES_PD));
        pd.set_part_table(drive.part_table);
        pd.mutable_md_part_map()->insert(drive.md_part_map.begin(), drive.md_part_map.end());
        pds.emplace(static_cast<uint32_t>(id), std::move(pd));
    }

    int index = 0;
    // The map is ordered by UUID, so the virtual drives get the ids 0, 1 and so on in UUID order,
    // not in device name order.
    for (const auto& [uuid, md] : arrays) {
        MDInfo info;
        std::string devpath;
        if (get_devpath_by_md_uuid(uuid, devpath) != 0 ||
            get_md_info("/dev/" + qorin_os_basename(devpath), static_cast<int>(pds.size()), info) != 0) {
            message = "Import MD Failed: failed get mdinfo";
            return -EINVAL;
        }
        qrapi::MDVirtualDrive vd;
        vd.set_id(index);
        vd.set_md_uuid(uuid);
        vd.set_dg_id(QORIN_MD_DG_START);
        vd.set_capacity(info.size);
        vd.set_uuid(generate_uuid(RES_VD));
        (*group.mutable_vds())[index] = std::move(vd);
        ++index;
    }

    group.set_id(QORIN_MD_DG_START);
    group.set_mode_v2(qrapi::DGM_RAID1);
    group.set_state(qrapi::DGS_UNKNOWN);
    group.set_capacity(capacity);
    group.set_uuid(generate_uuid(RES_DG));
    // `insert` leaves an existing key as it is, so this depends on the check above that the fixed
    // ids are free. `persist` comes after all three updates, so that the group is saved together
    // with its drives.
    pd_map.insert(pds.begin(), pds.end());
    dg_map[QORIN_MD_DG_START] = std::move(group);
    member_count = static_cast<int>(pds.size());
    persist();
    return 0;
}

// Turns the two EFI system partitions into one RAID 1. The mounted file system is archived, both
// partitions are unmounted, the array is built on the mounted one and grown by the other, and
// after the resync the files are put back from the archive. Returns 0 also when there is nothing
// to do; a negative value means that a step failed.
int QorinMDDrive::create_raid1_EFI(const std::string& path1, const std::string& path2, MDDevType type1,
                                   MDDevType type2) {
    std::string efi1;
    std::string efi2;
    if (int rc = get_EFI_Partition(path1, efi1); rc < 0) {
        spdlog::error("Create raid EFI failed: get {} EFI failed.", path1);
        return rc;
    }
    if (int rc = get_EFI_Partition(path2, efi2); rc < 0) {
        spdlog::error("Create raid EFI failed, get {} EFI failed.", path2);
        return rc;
    }
    // A lookup can succeed and still find no EFI partition. With one missing there is nothing to
    // mirror, and the import goes on.
    if (efi1.empty() || efi2.empty()) {
        spdlog::info("No paired EFI partition to create RAID1");
        return 0;
    }
    // One partition already in an array is enough to leave both alone, so repeating an import does
    // not try to build the mirror again.
    for (const auto& [efi, type] : {std::pair{efi1, type1}, std::pair{efi2, type2}}) {
        const MDDrive existing = get_md_drive_info(efi, type, 0);
        if (!existing.uuid.empty()) {
            spdlog::info("EFI partition {} is already been created MD {}", efi, existing.level);
            return 0;
        }
    }

    std::string primary;
    std::string secondary;
    // Each partition is tried as the primary with the other as its partner, and the first mounted
    // one wins. The choice matters because the primary's contents are kept, while the secondary's
    // are overwritten by the resync.
    for (const auto& [efi, other] : {std::pair{efi1, efi2}, std::pair{efi2, efi1}}) {
        bool mounted = false;
        if (is_primary_EFI(efi, mounted) != 0) {
            spdlog::error("Failed to check {} is primary EFI or not", efi);
            return -1;
        }
        if (mounted) {
            primary = efi;
            secondary = other;
            break;
        }
    }
    if (primary.empty()) {
        spdlog::error("Failed to determine primary EFI partition");
        return -1;
    }
    std::string device;
    // Chosen while the partitions have only been read, so a failure here leaves the machine as it
    // was.
    if (int rc = first_free_md_device(device); rc < 0) return rc;
    spdlog::debug("Create RAID1 on {} and {}", primary, secondary);

    const std::string mount_point = qorin_platform_path(EFI_MOUNT_POINT);
    EfiBackup backup;
    // With -C and "." the archive holds names relative to the mount point, so it can be unpacked
    // there again below. On a failure the archive can go at once, because the file system is still
    // mounted and unchanged.
    if (backup.create() != 0 || run({"tar", "cf", backup.archive(), "-C", mount_point, "."}) != 0) {
        spdlog::error("Failed to backup EFI partition");
        backup.remove();
        return -1;
    }
    // From here a failure leaves the file system unmounted: the archive is what restores it by hand.
    spdlog::info("Backup of {} kept in {} until the EFI mirror is in place", EFI_MOUNT_POINT, backup.archive());
    for (const std::string& efi : {primary, secondary}) {
        if (umount_dev(efi) != 0) {
            spdlog::error("Failed to unmount device {}", efi);
            return -1;
        }
    }
    // The array starts with the primary alone, which mdadm accepts only with --force, and then
    // grows to two members so that the data is copied from the primary to the secondary. Metadata
    // 0.90 lies at the end of the device, so each partition still begins with its file system and
    // the firmware can read it without knowing about RAID. --run keeps mdadm from stopping to ask
    // for confirmation.
    const std::vector<std::vector<std::string>> builds = {
        {"mdadm", "--create", device, "--level=1", "--raid-devices=1", "--metadata=0.90", "--force", "--run", primary},
        {"mdadm", "--grow", device, "--raid-devices=2", "--add", secondary}};
    for (const std::vector<std::string>& words : builds) {
        std::vector<std::string> argv = words;
        // Only device paths get the platform root; options such as --level=1 stay as they are. The
        // change is made in a copy, so the error message below shows the plain command.
        for (std::string& word : argv)
            if (word.rfind("/dev/", 0) == 0) word = qorin_platform_path(word);
        if (run(argv) != 0) {
            spdlog::error("Create MD boot drive failed: {}", md_command_text(words));
            return -1;
        }
    }

    spdlog::debug("Syncing data");
    const bool synced = wait_for_sync([&] {
        MDInfo info;
        // A failed query counts as not yet in sync and is tried again a second later, until the
        // time-out.
        return get_md_info(device, 2, info) == 0 && info.state == qrapi::DGS_OPTIMAL;
    });
    if (!synced) return -ETIMEDOUT;
    spdlog::debug("Sync data done");

    // No file system is made first: the primary's begins at the same offset on the array and
    // mounts as it is.
    if (int rc = run({"mount", qorin_platform_path(device), mount_point}); rc != 0) {
        spdlog::error("Failed to mount {} on {}, rc = {}", device, EFI_MOUNT_POINT, rc);
        spdlog::error("Failed to mount device {} to {}", device, EFI_MOUNT_POINT);
        return -1;
    }
    std::set<std::string> names;
    if (int rc = qorin_os_lsdir(mount_point, "", names); rc < 0) {
        spdlog::error("Failed to get list of {}", EFI_MOUNT_POINT);
        return rc;
    }
    // The old entries are cleared before unpacking, so that the result is what the archive holds.
    // An entry that cannot be removed is only logged.
    for (const std::string& name : names) {
        spdlog::debug("remove file {}/{}", EFI_MOUNT_POINT, name);
        // remove_all takes a link away without following it.
        std::error_code ec;
        std::filesystem::remove_all(mount_point + "/" + name, ec);
        if (ec) spdlog::warn("Failed to remove {}/{}", EFI_MOUNT_POINT, name);
    }
    if (run({"tar", "xf", backup.archive(), "-C", mount_point, "."}) != 0) {
        spdlog::error("Failed to restore EFI partition");
        return -1;
    }
    // The archive is dropped only as the last step, once the files are back on the mirror.
    backup.remove();
    spdlog::debug("Create RAID1 on {} and {} Finished", primary, secondary);
    return 0;
}

// Waits until the resync has passed the end of the EFI partition, not until the whole array is in
// sync. Returns 0 when that part is done or needs no wait, -1 when something could not be read,
// and the time-out error otherwise.
int QorinMDDrive::md_uuid_waitfor_EFIpart_sync(const std::string& uuid) {
    std::string md_path;
    if (get_devpath_by_md_uuid(uuid, md_path) != 0) {
        spdlog::error("Failed to find MD device of all-drive-MD");
        return -1;
    }
    int number = -1;
    std::string part_uuid;
    // Without an EFI partition there is nothing to wait for, so this is a success.
    if (find_EFI_partition(md_path, number, part_uuid) < 0) {
        spdlog::warn("Failed to find EFI partition in all-drive-MD");
        return 0;
    }
    const std::string name = qorin_os_basename(md_path);
    // Partitions of an MD device carry a "p" before their number: md127 with partition 1 gives
    // md127/md127p1.
    const std::string dir = "/sys/devices/virtual/block/" + name + "/" + name + "p" + std::to_string(number);
    std::string start_text;
    std::string size_text;
    uint64_t start = 0;
    uint64_t size = 0;
    // sysfs gives both values in 512-byte sectors. The last condition rejects a pair whose sum
    // would wrap around, since a small `end` would finish the wait too early.
    if (qorin_os_read(qorin_platform_path(dir + "/start"), start_text, true, true) != 0 ||
        qorin_os_read(qorin_platform_path(dir + "/size"), size_text, true, true) != 0 ||
        !qorin_os_md_parse_number(start_text, start) || !qorin_os_md_parse_number(size_text, size) ||
        start > std::numeric_limits<uint64_t>::max() - size) {
        spdlog::error("Faield to get EFI partition end sector");
        return -1;
    }
    // The first sector after the partition: start 2048 and size 1048576 give 1050624, and the wait
    // ends once `sync_pos` reaches that.
    const uint64_t end = start + size;

    MDInfo info;
    int rc = get_md_info(md_path, info);
    if (rc < 0) return -1;
    // The first test uses the query made just above; each later test reads the array again.
    bool first = true;
    // A resync that has ended reads position 0 again: only a running one is waited for.
    const bool synced = wait_for_sync([&] {
        if (!first) rc = get_md_info(md_path, info);
        first = false;
        // Returning true ends the wait, which is not always a success: a failed query also stops
        // it, and the last line of the method turns its negative `rc` into -1.
        if (rc != 0 || info.state != qrapi::DGS_RECOVERY || info.sync_pos >= end) return true;
        spdlog::trace("wait efi partition sync mdinfo.sync_pos = {}, EFI_part_end_sect={}", info.sync_pos, end);
        return false;
    });
    if (!synced) return -ETIMEDOUT;
    return rc < 0 ? -1 : 0;
}
