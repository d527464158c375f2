// The kernel-module block device that the block-path kinds (NVMe-oF namespaces, SCSI disks, generic
// block devices) are reached through: created over the drive's device node at the end of a
// successful bring-up, used in 512-byte sectors, and owned until the drive goes offline or away.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_drive_records.h"

#include <cstdint>

// A smaller device could not hold the 64 MiB metadata area and still leave room for data.
inline constexpr uint64_t BLOCK_PATH_MIN_BYTES = 0x8000000;
inline constexpr int32_t BLOCK_PATH_QUEUES = 64;

// 0, or -22 with "PD{} size too small: {}" logged when `size_bytes` is below 128 MiB.
int check_block_path_size(const QorinPhysicalDrive& pd, uint64_t size_bytes);

// Asks the module for the block device over `pd.dev_path` and, on success, sets the drive's queue
// geometry and `nr_sects` (the device less its last 64 MiB, or the restricted size when smaller,
// in whole 4 KiB). 0, the request's error, or -36 for a device path that does not fit the record
// (refused rather than cut, which would name another device).
int create_block_path_device(QorinPhysicalDrive& pd, qorin_blk_dev_param& param, uint64_t size_bytes);

// Gives the module's block device back and clears the record.
void destroy_block_path_device(QorinPhysicalDrive& pd, qorin_blk_dev_param& param);

// The module's reset of the block device for the drive's controller: 0 or its error (logged).
int reset_block_path_device(QorinPhysicalDrive& pd);
