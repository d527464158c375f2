// Linux MD arrays changed and read through mdadm: add and remove members, assemble, stop, and read
// superblocks. mdadm runs from an argument vector, never through a shell; arguments are checked
// first: an array number must be decimal digits, a UUID must have mdadm's form (four groups of eight
// hexadecimal digits joined by colons), a device must be a safe /dev path. Device paths are machine
// paths, handed to mdadm under the platform root.
//
// Results: the raw status of the command (non-zero means failure), -errno when it cannot be
// started, -22 for a refused argument, or a lookup's failure where one comes first.
#pragma once

#include "common/storage/md_array.h"

#include <map>
#include <string>
#include <vector>

// mdadm --add /dev/md<devname> <dev>
int qorin_os_add_md_slave(const std::string& devname, const std::string& dev);
// mdadm --remove /dev/md<devname> <dev>, then always mdadm --zero-superblock <dev>; the two results
// OR-ed together.
int qorin_os_remove_md_slave(const std::string& devname, const std::string& dev);
// mdadm --assemble --scan --uuid=<uuid>
int qorin_os_assemble_md_drive(const std::string& uuid);
// Finds the array with `uuid`, then mdadm --stop and, only when that succeeded, mdadm --remove.
int qorin_os_stop_md_drive(const std::string& uuid);
// mdadm --examine <dev>, parsed into `meta`; fields without a line keep their values, `meta` is
// untouched when the command fails.
int qorin_os_get_md_metadata_info(const std::string& dev, qorin_os_md_metadata_info& meta);
// mdadm --examine --scan --verbose: adds every array's UUID (colon form) with its member devices in
// listed order to `arrays` (not cleared first).
int qorin_os_scan_mds(std::map<std::string, std::vector<std::string>>& arrays);

// True for mdadm's UUID form, e.g. 0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9.
bool qorin_os_is_md_uuid(const std::string& uuid);
