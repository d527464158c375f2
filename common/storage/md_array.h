// Linux MD arrays as the kernel shows them in sysfs: lookup by UUID and by member, an array's
// state, one member's state and the array's partitions.
//
// An array is named by its number, the decimal text after "md" in its kernel name ("127" for md127);
// its node is /dev/md<number>. UUIDs are compared without their colons and dashes, case-sensitively,
// so mdadm's colon form matches the kernel's dashed md/uuid. Results: 0, -2 when something is not
// there (whatever the errno), -22 for an array number that is not decimal digits or an attribute
// that is not a number. Nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// An array's identity and geometry, from a superblock (mdadm --examine) or from sysfs.
struct qorin_os_md_metadata_info {
    std::string uuid;
    // Superblock: the "Array Size" number. Sysfs: md/component_size, the space used on each member.
    uint64_t size = 0;
    std::string level;    // e.g. raid1
    std::string version;  // superblock format, e.g. 1.2
    int32_t raid_devices = 0;
};

// The live state of one array.
struct qorin_os_md_info : qorin_os_md_metadata_info {
    std::string devname;      // array number
    std::string array_state;  // e.g. clean, active
    bool degraded = false;
    bool syncing = false;      // a resync or recovery runs or waits
    uint64_t sync_done = 0;    // sectors
    uint64_t sync_total = 0;   // sectors
    std::vector<std::string> members;  // "/dev/<member>"
};

// One member's state in one array.
struct qorin_os_md_slave_info {
    std::string state;           // e.g. in_sync
    std::string recovery_start;  // "none" when in sync, else the sector rebuilt up to
};

// One partition of an array.
struct qorin_os_md_partition_info {
    std::string partition;  // partition number
    uint64_t size = 0;      // 512-byte sectors
};

// The number of the array with `uuid` into `devname`; 0 or -2.
int qorin_os_get_md_devname(const std::string& uuid, std::string& devname);
// Adds the number of every array present to `devnames` (not cleared first); 0 or -2.
int qorin_os_scan_md_devnames(std::set<std::string>& devnames);
// The number of the array that holds `slave` (a device path; only its last component is used);
// 0, -2 when no array holds it (`devname` empty), or the scan's failure.
int qorin_os_get_md_devname_by_slave(const std::string& slave, std::string& devname);
// Fills `info` from sysfs for the array number `devname`; 0, -2 or -22. What was read before a
// failing attribute stays.
int _qorin_os_get_md_drive_info(const std::string& devname, qorin_os_md_info& info);
// The same by array UUID; 0 or the failure, after which `info` is an empty record.
int qorin_os_get_md_drive_info(const std::string& uuid, qorin_os_md_info& info);
// The state of member `slave` (a device path) in array `devname`; 0, -2 or -22.
int qorin_os_get_md_pd_drive_info(const std::string& devname, const std::string& slave,
                                  qorin_os_md_slave_info& slave_info);
// Appends one record per partition of array `devname` (not cleared first); 0, -2 or -22.
int qorin_os_get_md_partitions(const std::string& devname, std::vector<qorin_os_md_partition_info>& partitions);

// True when `devname` is an array number: one or more decimal digits.
bool qorin_os_is_md_number(const std::string& devname);

// The whole of `text` as a decimal number that fits `value`; false (and `value` untouched) for
// anything else. Attributes and mdadm output are read with these, so garbage never throws.
bool qorin_os_md_parse_number(std::string_view text, uint64_t& value);
bool qorin_os_md_parse_number(std::string_view text, int32_t& value);
