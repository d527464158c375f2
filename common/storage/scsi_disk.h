// SCSI disks and other block devices as sysfs shows them: identity, size, rotational flag,
// write-zeroes and discard limits, the list of SCSI disks, lookup by WWID and the volatile write
// cache (the disk's cache_type attribute).
//
// Device paths are machine /dev paths; the kernel's name of a device is the last component of its
// path. Sizes and limits are in bytes (sysfs sizes count 512-byte sectors). Numbers are read with
// the C conventions of base 0; text that does not begin with a number reads as 0. Results: 0,
// -errno, -2 for a missing attribute. Nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Limits of write-zeroes and discard are capped at 1 TiB.
inline constexpr uint64_t QORIN_BLOCK_LIMIT_CAP = uint64_t(1) << 40;

// The platform path of the disk's cache_type attribute (below its SCSI address in sysfs).
std::string scsi_get_cache_type_path(const std::string& path);
// `enabled` = the cache type is exactly "write back"; untouched when the attribute cannot be read.
int qorin_os_scsi_get_vwc(const std::string& path, bool& enabled);
// Writes "write back\n" or "write through\n".
int qorin_os_scsi_set_vwc(const std::string& path, bool enable);

// The whole disk `name`'s write-zeroes and discard limits; 0 for an attribute that cannot be read
// (a partition has none under /sys/block).
void qorin_get_block_non_mdts_info(const std::string& name, uint64_t& write_zeroes_max, uint64_t& discard_max);

// A SCSI disk's WWID, model, size, rotational flag and limits; the first failed read ends the call
// with its result, out-parameters read before keep their values.
int qorin_os_scsi_get_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                           bool& rotational, uint64_t& write_zeroes_max, uint64_t& discard_max);
// The geometry of any block device, partitions included (they take their disk's rotational flag).
// A regular file that stands for a block device on a simulated machine has no sysfs entry: its
// size is the file's size, and it is not rotational.
int qorin_os_scsi_get_size(const std::string& path, uint64_t& size, bool& rotational, uint64_t& write_zeroes_max,
                           uint64_t& discard_max);

// Adds "/dev/<name>" of every SCSI disk (kernel name beginning with "sd") to `devices`.
int qorin_os_scsi_list(std::set<std::string>& devices);
// The /dev path of the disk whose device/wwid equals `wwid`; -2 (`dev` untouched) when none does.
// Disks are tried in name order.
int qorin_os_scsi_lookup_by_wwid(const std::string& wwid, std::string& dev);
