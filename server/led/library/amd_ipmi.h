// AMD reference platforms whose backplane LEDs belong to an MG9098 controller on a private bus of
// the BMC: the BMC reads and writes its registers for us (IPMI Master Write-Read). Each register
// holds one bit per drive.
#pragma once

#include "server/led/library/led_library.h"

#include <cstdint>
#include <optional>
#include <string>

struct led_ctx;
struct block_device;

// MG9098 registers.
enum amd_ipmi_register : uint8_t {
    AMD_IPMI_REG_SMBUS_CONTROL = 0x3C,  // the LEDs of the drive follow the registers below
    AMD_IPMI_REG_PFA = 0x41,
    AMD_IPMI_REG_LOCATE = 0x42,
    AMD_IPMI_REG_FAILURE = 0x44,
    AMD_IPMI_REG_IFA = 0x45,
    AMD_IPMI_REG_REBUILD = 0x46,
    AMD_IPMI_REG_HOTSPARE = 0x47,
    AMD_IPMI_REG_ID = 0x63,
};
// What the identification register of an MG9098 reads.
constexpr uint8_t MG9098_ID = 0x62;

constexpr int IPMI_NETFN_APP = 0x06;
constexpr int IPMI_MASTER_WRITE_READ = 0x52;

enum amd_drive_type {
    AMD_NO_DRIVE = 0,
    AMD_SATA_DRIVE = 1,
    AMD_NVME_DRIVE = 2,
};

// The drive a write is for, found anew for every write.
struct amd_ipmi_drive {
    int port = -1;
    // The drive's bit in the registers.
    uint32_t bitmask = 0;
    // Channel and bus of the MG9098 behind the BMC.
    uint8_t channel = 0;
    uint8_t slave_addr = 0;
    amd_drive_type drive_type = AMD_NO_DRIVE;
    led_ctx* ctx = nullptr;
};

// The transport path: the controller's path for an NVMe disk, the disk's path up to and including
// the "/" after its "ataN" component for a SATA disk; none for any other path.
std::optional<std::string> _amd_ipmi_get_path(const std::string& disk, const std::string& cntrl);
// 1 when an MG9098 answers on the platform's bus, else 0.
int _amd_ipmi_em_enabled(const std::string& path, led_ctx* ctx);
// Stores the slave address of the platform's MG9098 for the drive; 0.
int _ipmi_platform_slave_address(amd_ipmi_drive* drive);
// Read-modify-write of the drive's bit in `reg`: 0, or the failing request's result. A drive bit
// beyond the 8 bits of a register is refused (-1) without a request.
int _set_ipmi_register(int enable, uint8_t reg, amd_ipmi_drive* drive);
// The pattern's register switched on or off; LED_STATUS_NOT_SUPPORTED for a pattern without one.
int _change_ibpi_state(amd_ipmi_drive* drive, led_ibpi_pattern ibpi, bool enable);
// Fills port, type and bit of the drive at the transport path `path`: 0, or -1.
int _get_amd_ipmi_drive(const std::string& path, amd_ipmi_drive* drive);
// The send operation on IPMI platforms.
int _amd_ipmi_write(block_device* device, led_ibpi_pattern ibpi);
