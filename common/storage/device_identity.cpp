/*
 * Turns a device node into a drive GUID that does not depend on the node's name, and for NVMe-oF
 * namespaces also goes back from GUID to node. Identification resolves links first, lets stat and
 * udev classify the node, then picks the SCSI or NVMe branch by path prefix. Finding the root
 * drives takes another road: mount table to device name, name to major:minor, then a walk down the
 * sysfs slaves to the drives at the bottom. What outlives a call is the replaceable udev lookup,
 * held in an atomic, and the two root table paths, guarded by a mutex.
 */
#include "common/storage/device_identity.h"

#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/base/platform_root.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/base/qorin_os_files.h"
#include "common/base/qorin_os_realpath.h"
#include "common/base/text_utils.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// The strings udev returns belong to the device object, so they are copied into `info` before the
// references are dropped. Each way out releases what was taken so far: after a failed device
// lookup only the context needs its unref.
int udev_lookup_host(dev_t devnum, bool block, QorinUdevInfo& info) {
    udev* u = udev_new();
    if (u == nullptr) return -1;
    udev_device* dev = udev_device_new_from_devnum(u, block ? 'b' : 'c', devnum);
    if (dev == nullptr) {
        udev_unref(u);
        return -2;
    }
    const char* type = udev_device_get_devtype(dev);
    info.devtype = type != nullptr ? type : "";
    if (const char* uuid = udev_device_get_property_value(dev, "ID_PART_ENTRY_UUID")) info.part_uuid = uuid;
    udev_device_unref(dev);
    udev_unref(u);
    return 0;
}

// Atomic so that a replacement can be installed while another thread identifies a device; the
// caller loads the pointer once and calls through that value without a lock.
std::atomic<QorinUdevLookup> s_udev_lookup{udev_lookup_host};

// Where the kernel-module stand-in serves started virtual drives as files (its FUSE file system).
constexpr const char* SIM_VD_FILES_DIR = "/run/qorin/vd/";

// Reads a machine path under the platform root without logging a missing file.
int read_quiet(const std::string& path, std::string& out) {
    return qorin_os_read(qorin_platform_path(path), out, true, false);
}

// "/dev/sda" gives "sda" and a name without a slash comes back whole. A trailing slash gives an
// empty string, unlike qorin_os_device_name, which ignores it.
std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Device names are copied into 256-byte buffers by the kernel interface; longer ones are refused
// instead of cut.
int sys_block_dir(const std::string& devpath, std::string& dir) {
    std::string name = last_component(devpath);
    // The limit applies to the whole path, not only its last component: 255 characters pass, 256
    // are refused, and `dir` is then left as it was.
    if (devpath.size() >= 256) return -ENAMETOOLONG;
    dir = "/sys/block/" + name;
    return 0;
}

// Walks from one block device down to the drives that carry it. A device with an identity of its
// own ends the walk; one without is taken as stacked and each of its slaves is followed.
// Unreadable entries are skipped, so the set may stay empty without an error being reported.
void guid_by_major(const std::string& dev, std::set<std::string>& guids, int depth) {
    // A stacked device is a few levels deep at most; a loop in the tree must not recurse forever.
    if (depth > 16) return;
    std::string p = "/sys/dev/block/" + dev;
    std::string text;
    // Only partitions have this attribute, and the identity sits on the parent disk. The sysfs
    // link of a partition ends in the disk and then the partition, so ".../block/sda/sda1" is cut
    // to ".../block/sda" and `p` becomes "/sys/block/sda". If the link cannot be read, `p` stays
    // on the partition.
    if (read_quiet(p + "/partition", text) >= 0) {
        char target[PATH_MAX];
        ssize_t n = ::readlink(qorin_platform_path(p).c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            std::string t(target, static_cast<size_t>(n));
            size_t last = t.rfind('/');
            if (last != std::string::npos && last > 0) p = "/sys/block/" + last_component(t.substr(0, last));
        }
    }
    // The subsystem NQN is tried before the WWID, so an NVMe drive is named by its subsystem and a
    // SCSI disk, which has no such attribute, by its WWID.
    if (read_quiet(p + "/device/subsysnqn", text) >= 0 || read_quiet(p + "/device/wwid", text) >= 0) {
        guids.insert(qorin_string_trim_tail(text));
        return;
    }
    // A mirror over two disks has two slaves and so adds two GUIDs; a drive reached by several
    // routes appears once, because the result is a set.
    std::set<std::string> slaves;
    if (int rc = qorin_os_lsdir(qorin_platform_path(p + "/slaves"), "", slaves); rc < 0) {
        spdlog::debug("Failed to open {}: {}", p + "/slaves", std::strerror(-rc));
        return;
    }
    for (const auto& s : slaves)
        if (read_quiet(p + "/slaves/" + s + "/dev", text) >= 0) guid_by_major(text, guids, depth + 1);
}

}  // namespace

void qorin_os_set_udev_lookup(QorinUdevLookup lookup) {
    s_udev_lookup.store(lookup != nullptr ? lookup : udev_lookup_host);
}

bool qorin_os_is_devpath(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

// `guid` and `type` are set together just before each successful return, so a failure leaves both
// as the caller passed them. All tests use the resolved path `r`, which is why a by-id or
// by-partuuid link gives the same answer as the kernel's node.
int qorin_os_devpath_get_pd_info(const std::string& devpath, std::string& guid, qrapi::PhysicalDriveType& type) {
    const std::string r = qorin_os_get_realpath(devpath);
    if (r.empty()) return -ENOENT;
    struct stat st{};
    if (::stat(qorin_platform_path(r).c_str(), &st) != 0) {
        int rc = -errno;
        spdlog::error("Failed to stat {}({}): {}", devpath, r, std::strerror(-rc));
        return rc;
    }
    // A Unix socket is the kernel-module stand-in's drive node: it has no device number for udev.
    const bool stand_in = S_ISSOCK(st.st_mode);
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !stand_in) {
        // The stand-in serves a started virtual drive's block device, which the device events name
        // as a host's udev would, as a file of its own: like the module's block device on a host,
        // it is no drive that has an identity here.
        if (S_ISREG(st.st_mode) && r.rfind(SIM_VD_FILES_DIR, 0) == 0) return -EINVAL;
        spdlog::error("Unsupported device: {}", r);
        return -EOPNOTSUPP;
    }
    QorinUdevInfo info;
    if (!stand_in) {
        spdlog::debug("device major {} minor {}", major(st.st_rdev), minor(st.st_rdev));
        // Both failures become -ENODEV for the caller; -1 is kept apart only to log that udev
        // itself could not be opened.
        int rc = s_udev_lookup.load()(st.st_rdev, S_ISBLK(st.st_mode), info);
        if (rc == -1) {
            spdlog::error("Failed to open new udev");
            return -ENODEV;
        }
        if (rc != 0) {
            spdlog::error("Failed to open udev device: {} {}", r, static_cast<uint64_t>(st.st_rdev));
            return -ENODEV;
        }
    }
    // "/dev/sda" minus its first five characters is the sysfs name "sda". A whole disk is named by
    // its WWID, a partition by its partition UUID. Any other device type, including the empty one
    // of a node not looked up in udev, falls through to -EINVAL at the end.
    if (r.rfind("/dev/sd", 0) == 0) {
        if (info.devtype == "disk") {
            std::string wwid;
            if (qorin_os_read(qorin_platform_path("/sys/block/" + r.substr(5) + "/device/wwid"), wwid, true, true) < 0) {
                spdlog::error("Failed to get WWID of {}", r);
                return -ENODEV;
            }
            guid = wwid;
            type = qrapi::PDT_SCSI;
            return 0;
        }
        if (info.devtype == "partition") {
            if (!info.part_uuid) {
                spdlog::error("Failed to get part uuid of {}", r);
                return -ENODEV;
            }
            guid = QORIN_GUID_BLK_PREFIX + *info.part_uuid;
            type = qrapi::PDT_GENERIC_BLK;
            return 0;
        }
    }
    if (r.rfind("/dev/nvme", 0) == 0) {
        std::string nqn, model, serial, firmware, transport;
        int nsid = 0;
        uint64_t capacity = 0;
        if (int rc = qorin_os_nvme_get_info(r, nqn, model, serial, firmware, nsid, capacity, transport, nullptr); rc < 0)
            return rc;
        // A local drive is named by its NQN as a whole, whichever of its nodes was given. Over a
        // fabric one subsystem NQN can cover many namespaces, so the namespace whose node equals
        // `r` supplies its own WWID instead.
        if (transport == "pcie") {
            guid = nqn;
            type = qrapi::PDT_NVME_PCI;
            return 0;
        }
        NVMeSubsys subsys;
        if (int rc = qorin_nvme_lookup_subsys(nqn, false, subsys); rc < 0) return rc;
        for (const auto& [id, ns] : subsys.namespaces) {
            if (ns.devpath == r) {
                guid = ns.wwid;
                type = qrapi::PDT_NVME_FABRIC;
                return 0;
            }
        }
        return -ENOENT;
    }
    return -EINVAL;
}

// Opening exclusively is the test itself: the kernel refuses it for a block device that is mounted
// or otherwise claimed. Without `keep` the descriptor is closed at once, so the answer holds only
// for that moment.
int qorin_os_dev_busy(const std::string& devpath, qrapi::PhysicalDriveType type,
                      std::set<std::shared_ptr<QorinHandle>>* keep) {
    switch (type) {
    // A PCIe drive may expose several namespaces, and one in use makes the drive busy. The path is
    // therefore turned into the NQN, and all namespaces the subsystem lookup returns are tried,
    // stopping at the first that refuses.
    case qrapi::PDT_NVME_PCI: {
        std::string nqn;
        qrapi::PhysicalDriveType ignored;
        if (int rc = qorin_os_devpath_get_pd_info(devpath, nqn, ignored); rc < 0) return rc;
        NVMeSubsys subsys;
        if (int rc = qorin_nvme_lookup_subsys(nqn, false, subsys); rc < 0) return rc;
        for (const auto& [id, ns] : subsys.namespaces) {
            int fd = qorin_os_open_excl(qorin_platform_path(ns.devpath).c_str());
            if (fd < 0) return fd;
            if (keep == nullptr) {
                ::close(fd);
                continue;
            }
            try {
                keep->insert(std::make_shared<QorinHandle>(fd));
            } catch (...) {
                ::close(fd);
                return -ENOMEM;
            }
        }
        return 0;
    }
    // These types stand for a single block device, so the given node is opened directly. The
    // descriptor is closed even when `keep` is passed.
    case qrapi::PDT_NVME_FABRIC:
    case qrapi::PDT_SCSI:
    case qrapi::PDT_GENERIC_BLK: {
        int fd = qorin_os_open_excl(qorin_platform_path(devpath).c_str());
        if (fd < 0) return fd;
        ::close(fd);
        return 0;
    }
    // Other drive types are reported as free without opening anything.
    default:
        return 0;
    }
}

void get_guid_by_major(const std::string& dev, std::set<std::string>& guids) { guid_by_major(dev, guids, 0); }

namespace {

// Guards both paths as a pair, so a reader cannot combine the mount table of one setting with the
// partition list of another.
std::mutex s_root_files_mutex;
std::string s_root_mounts = "/proc/mounts";
std::string s_root_partitions = "/proc/partitions";

}  // namespace

void qorin_os_set_root_mount_files(const std::string& mounts, const std::string& partitions) {
    std::lock_guard<std::mutex> hold(s_root_files_mutex);
    // Each argument falls back on its own: an empty one restores its default even when the other
    // names a file.
    s_root_mounts = mounts.empty() ? "/proc/mounts" : mounts;
    s_root_partitions = partitions.empty() ? "/proc/partitions" : partitions;
}

// The paths are copied under the lock and the files read after its release, so slow reads and the
// sysfs walk do not hold up a caller changing them.
std::set<std::string> qorin_os_get_root_guid() {
    std::string mounts, partitions;
    {
        std::lock_guard<std::mutex> hold(s_root_files_mutex);
        mounts = s_root_mounts;
        partitions = s_root_partitions;
    }
    return qorin_os_get_root_guid_from(mounts, partitions);
}

std::set<std::string> qorin_os_get_root_guid_from(const std::string& mounts, const std::string& partitions) {
    std::set<std::string> guids;
    std::ifstream m(mounts);
    if (!m) {
        spdlog::error("Failed to read '/proc/mounts': fatal error");
        return guids;
    }
    std::string line, device;
    bool found = false;
    // The first row whose second field is exactly "/" wins, and its first field is the device.
    while (!found && std::getline(m, line)) {
        std::istringstream words(line);
        std::string dev, mnt;
        if (words >> dev >> mnt && mnt == "/") {
            device = dev;
            found = true;
        }
    }
    if (!found) {
        spdlog::error("Not found root mount point: '/'");
        return guids;
    }
    const std::string name = last_component(device);
    spdlog::debug("parsing parts: {}", name);
    std::ifstream p(partitions);
    if (!p) {
        spdlog::error("Failed to read '/proc/partitions': fatal error");
        return guids;
    }
    std::string major_text, minor_text, blocks, part, dev;
    // Rows are read as four words each. The heading "major minor #blocks name" also has four, so
    // it passes as an ordinary row and keeps the rest in step. A row "259 2 1000 nvme0n1p2" gives
    // "259:2" for nvme0n1p2.
    while (p >> major_text >> minor_text >> blocks >> part) {
        if (part == name) {
            spdlog::debug("found major={}, minor={}, part_name={}", major_text, minor_text, name);
            dev = major_text + ":" + minor_text;
            break;
        }
    }
    // The mounted name may be absent from the partition list: a device-mapper volume is mounted by
    // its /dev/mapper name but listed as "dm-0". The device number of "/" itself is then used.
    if (dev.empty()) {
        struct stat st{};
        if (::stat("/", &st) != 0) {
            spdlog::error("Failed to stat '/': fatal error");
            return guids;
        }
        dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    }
    get_guid_by_major(dev, guids);
    return guids;
}

int qorin_os_nvmeof_get_info(const std::string& devpath, std::string& nqn, std::string& wwid, std::string& model,
                             uint64_t& size, int& nsid) {
    std::string b;
    if (int rc = sys_block_dir(devpath, b); rc < 0) return rc;
    std::string size_text, nsid_text;
    // Attributes are read in this order and the first failure ends the call, with the strings read
    // before it already stored. `size` and `nsid` are converted only after all five reads succeed.
    for (auto [attr, out] : {std::pair{"/device/subsysnqn", &nqn}, std::pair{"/wwid", &wwid},
                             std::pair{"/device/model", &model}, std::pair{"/size", &size_text},
                             std::pair{"/nsid", &nsid_text}}) {
        if (int rc = qorin_os_read(qorin_platform_path(b + attr), *out, true, true); rc < 0) return rc;
    }
    // sysfs counts in 512-byte sectors whatever the logical block size, so a text of "2048" gives
    // 1048576 bytes.
    size = std::strtoull(size_text.c_str(), nullptr, 0) * 512;
    nsid = static_cast<int>(std::strtol(nsid_text.c_str(), nullptr, 0));
    return 0;
}

int qorin_os_nvmeof_get_guid(const std::string& devpath, std::string& guid) {
    std::string b, wwid;
    int rc = sys_block_dir(devpath, b);
    if (rc == 0) rc = qorin_os_read(qorin_platform_path(b + "/wwid"), wwid, true, true);
    if (rc < 0) {
        spdlog::error("qorin_os_nvmeof_get_guid failed: {}", rc);
        return rc;
    }
    guid = QORIN_GUID_NVMEOF_PREFIX + wwid;
    return 0;
}

// Compares the part after the prefix with the WWID of each block device and takes the first equal
// one. `devpath` is written only on a match.
int qorin_os_nvmeof_lookup_by_guid(const std::string& guid, std::string& devpath) {
    const std::string prefix = QORIN_GUID_NVMEOF_PREFIX;
    if (guid.compare(0, prefix.size(), prefix) != 0) return -EINVAL;
    const std::string w = guid.substr(prefix.size());
    std::set<std::string> entries;
    if (int rc = qorin_os_lsdir(qorin_platform_path("/sys/block/"), "", entries); rc < 0) {
        spdlog::error("Failed to open {}: {}", "/sys/block/", std::strerror(-rc));
        return rc;
    }
    for (const auto& e : entries) {
        std::string wwid;
        // With native NVMe multipath, names such as "nvme0c1n1" are the per-controller paths of a
        // namespace; the usable node is "nvme0n1". The test skips every name that contains a "c".
        if (e.find('c') != std::string::npos) continue;
        if (read_quiet("/sys/block/" + e + "/wwid", wwid) >= 0 && wwid == w) {
            devpath = "/dev/" + e;
            return 0;
        }
    }
    return -ENOENT;
}
