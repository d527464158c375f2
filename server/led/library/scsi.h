// The SES send and flush operations of disks behind an expander, and the SAS-address helpers that
// find a disk's enclosure slot.
#pragma once

#include "server/led/library/led_library.h"

#include <cstdint>
#include <optional>
#include <string>

struct led_ctx;
struct block_device;
struct cntrl_device;
struct enclosure_device;

// The send operation: 1 when the pattern is the one before, -1 with errno EINVAL (no path,
// enclosure or slot) or ERANGE (outside NORMAL..31), else the result of editing the control page.
int scsi_ses_write(block_device* device, led_ibpi_pattern ibpi);
// The same for a slot of an enclosure, without the previous-pattern test.
int scsi_ses_write_enclosure(enclosure_device* enclosure, int idx, led_ibpi_pattern ibpi);
// The flush operation: sends page 2 once anything was ever written to the enclosure, then reads it
// again. 1 without a device or enclosure or when the node cannot be opened; a failed send's code.
int scsi_ses_flush(block_device* device);
// Sends page 2 and reads the enclosure again; the reload's result.
int scsi_ses_flush_enclosure(enclosure_device* enclosure);

// The SAS address of the disk's end device, 0 when the path has none or it is unreadable.
uint64_t get_drive_sas_addr(const std::string& path);
// 1 and the disk's enclosure and slot set when some enclosure slot has its SAS address, else 0.
int scsi_get_enclosure(led_ctx* ctx, block_device* device);
// The first block device with that non-zero SAS address.
block_device* locate_block_by_sas_addr(led_ctx* ctx, uint64_t sas_address);
// controller path + "/hostN/bsg/sas_hostN"; the empty text when the disk's path has no hostN, none
// when the controller's path is not a prefix of the disk's.
std::optional<std::string> scsi_get_host_path(const std::string& path, const cntrl_device* cntrl);
