// PD GUIDs: the names under which the system knows its drives, independent of device nodes.
//   local PCIe NVMe drive   the subsystem NQN (Identify SUBNQN or the driver's fallback NQN)
//   NVMe-oF namespace       the namespace WWID
//   SCSI disk               the disk's WWID (t10. / naa.)
//   partition               "qorin.blk:/dev/disk/by-partuuid/" + its partition UUID
//   fake drive              "qorin.fake:" + a suffix (made by the physical-drive code)
//   NVMe-oF by namespace    "qorin.nvmeof:" + the namespace WWID
// Also: the drives that hold the root file system, whether a device is in use, and path helpers.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "qorinapi_public.pb.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

inline constexpr const char* QORIN_GUID_BLK_PREFIX = "qorin.blk:/dev/disk/by-partuuid/";
inline constexpr const char* QORIN_GUID_NVMEOF_PREFIX = "qorin.nvmeof:";

// The GUID and type of the drive behind `devpath` (a machine path; links resolved first). 0, or
// -2 (unresolvable), -95 (not a device node), -19 (no udev data or WWID), -22 (no GUID form), or
// the error of the NVMe identification or lookup.
int qorin_os_devpath_get_pd_info(const std::string& devpath, std::string& guid, qrapi::PhysicalDriveType& type);

// 0 when every block device of the drive could be opened exclusively, else the negative error of
// the first exclusive open or of the lookup. With `keep`, the exclusive opens of NVMe namespaces are
// handed to the caller (also those taken before a failure).
int qorin_os_dev_busy(const std::string& devpath, qrapi::PhysicalDriveType type,
                      std::set<std::shared_ptr<QorinHandle>>* keep);

// The GUIDs of the drives under the root file system; empty when they cannot be determined. Read
// from the host's /proc/mounts and /proc/partitions unless a simulated machine named its own.
std::set<std::string> qorin_os_get_root_guid();
// The mount table and partition list qorin_os_get_root_guid reads (procfs is never under the
// platform root, so a simulated machine hands in its copies); empty strings restore the host's.
void qorin_os_set_root_mount_files(const std::string& mounts, const std::string& partitions);
// The same from the given mount table and partition list (procfs files on a host).
std::set<std::string> qorin_os_get_root_guid_from(const std::string& mounts, const std::string& partitions);
// Adds the GUIDs of the drives below block device `dev` ("major:minor").
void get_guid_by_major(const std::string& dev, std::set<std::string>& guids);

int qorin_os_nvmeof_get_info(const std::string& devpath, std::string& nqn, std::string& wwid, std::string& model,
                             uint64_t& size, int& nsid);
int qorin_os_nvmeof_get_guid(const std::string& devpath, std::string& guid);
// 0; -22 for a GUID of another form; -2 when no block device has that WWID.
int qorin_os_nvmeof_lookup_by_guid(const std::string& guid, std::string& devpath);

bool qorin_os_is_devpath(const std::string& path);

// What udev knows of a device node: its device type ("disk", "partition", ...; empty when none)
// and, for a partition, ID_PART_ENTRY_UUID.
struct QorinUdevInfo {
    std::string devtype;
    std::optional<std::string> part_uuid;
};
// 0; -1 when no udev context can be made; -2 when udev has no device for the number.
using QorinUdevLookup = int (*)(dev_t devnum, bool block, QorinUdevInfo& info);
// libudev on a host; a simulated machine's tests install their own. Null restores libudev.
void qorin_os_set_udev_lookup(QorinUdevLookup lookup);
