/*
 * Switches drive LEDs by changing single bits in the registers of an MG9098 controller, reached
 * through IPMI requests to the BMC. A write derives the drive's port, type and bit from its
 * transport path, then reads each register concerned and writes it back with that one bit changed.
 * The bus number comes from the process-wide platform value, so detection must have set it before.
 * No register value is kept between writes.
 */
#include "server/led/library/amd_ipmi.h"

#include "server/led/library/amd.h"
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/ipmi.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr uint8_t MG9098_DEFAULT_SA = 0xC0;
constexpr uint8_t MG9098_SATA_9_TO_16_SA = 0xC2;
constexpr uint8_t MG9098_NVME_SA = 0xC4;
constexpr uint8_t ETHANOL_X_BUS = 0x0D;
constexpr uint8_t DAYTONA_X_BUS = 0x17;
// Also keeps the shift that builds an NVMe drive's bit within 32 bits.
constexpr int MAX_NVME_PORT = 24;
constexpr size_t SLOT_ADDRESS_MAX = 32;

// NORMAL and LOCATE_OFF have no row because the write function turns them into bits to clear. The
// UNKNOWN row is what a lookup yields for a pattern without a register.
const ibpi2value ibpi_to_register[] = {
    {LED_IBPI_PATTERN_PFA, AMD_IPMI_REG_PFA},           {LED_IBPI_PATTERN_LOCATE, AMD_IPMI_REG_LOCATE},
    {LED_IBPI_PATTERN_FAILED_DRIVE, AMD_IPMI_REG_FAILURE}, {LED_IBPI_PATTERN_FAILED_ARRAY, AMD_IPMI_REG_IFA},
    {LED_IBPI_PATTERN_REBUILD, AMD_IPMI_REG_REBUILD},   {LED_IBPI_PATTERN_HOTSPARE, AMD_IPMI_REG_HOTSPARE},
    {LED_IBPI_PATTERN_UNKNOWN, 0},
};

// Any platform value other than DAYTONA_X, the unset one included, gives the ETHANOL_X bus.
uint8_t platform_bus() { return amd_ipmi_platform == AMD_PLATFORM_DAYTONA_X ? DAYTONA_X_BUS : ETHANOL_X_BUS; }

// Master Write-Read of one register byte through the BMC: `data` is bus, slave, read count and the
// bytes written (the register, and its new value for a write).
int master_write_read(led_ctx* ctx, const uint8_t* data, int len, uint8_t* value, int* rlen) {
    return ipmicmd(ctx, BMC_SA, 0, IPMI_NETFN_APP, IPMI_MASTER_WRITE_READ, len, data, 1, rlen, value);
}

void log_request(led_ctx* ctx, const amd_ipmi_drive* drive, uint8_t reg) {
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%23s: %-4x%23s: %-4x\n", "channel", drive->channel, "slave addr",
            drive->slave_addr);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%23s: %-4x%23s: %-4x\n", "len", 1, "register", reg);
}

// Puts the port back to -1 along with the message, so callers can return its result directly.
int fail_port(amd_ipmi_drive* drive) {
    drive->port = -1;
    lib_log(drive->ctx, LED_LOG_LEVEL_ERROR, "Could not retrieve port number\n");
    return -1;
}

// The NVMe port of the PCI slot whose address is `address` (PCI address without the function).
int nvme_port(amd_ipmi_drive* drive, const std::string& address) {
    std::vector<std::string> slots;
    if (scan_dir("/sys/bus/pci/slots", slots) != 0) return fail_port(drive);
    int port = -1;
    for (const std::string& slot : slots) {
        char text[SLOT_ADDRESS_MAX + 1];
        // A slot whose address cannot be read is passed over; it does not fail the search.
        if (get_text_to_dest(slot, "address", text, sizeof(text)) == nullptr || address != text) continue;
        int number = 0;
        // The directory name is the slot number. A slot with the right address but a name that
        // does not convert ends the search with an error.
        if (str_toi(&number, last_component(slot).c_str(), nullptr, 0) != 0) return fail_port(drive);
        // The platforms number their NVMe bays from slot 8 and slot 3 on.
        port = number - (amd_ipmi_platform == AMD_PLATFORM_ETHANOL_X ? 7 : 2);
    }
    // Slot 8 on ETHANOL_X gives 8 - 7 = port 1, as slot 3 does on DAYTONA_X with 3 - 2. If no slot
    // had the address, port is still -1 and is refused here.
    if (port > MAX_NVME_PORT || port < 0) {
        lib_log(drive->ctx, LED_LOG_LEVEL_ERROR, "Invalid NVMe physical port %d\n", port);
        return fail_port(drive);
    }
    // Port 0 would make the caller shift by -1 when it builds the drive's bit.
    if (port == 0) return fail_port(drive);
    return port;
}

}  // namespace

std::optional<std::string> _amd_ipmi_get_path(const std::string& disk, const std::string& cntrl) {
    // An NVMe drive is found again at write time by searching below the controller's path, so the
    // disk's own path is not needed.
    if (disk.find("nvme") != std::string::npos) return cntrl;
    size_t ata = disk.find("ata");
    if (ata == std::string::npos) return std::nullopt;
    size_t slash = disk.find('/', ata);
    if (slash == std::string::npos) return std::nullopt;
    // A path .../ata3/host2/... is cut to .../ata3/.
    return disk.substr(0, slash + 1);
}

int _amd_ipmi_em_enabled(const std::string&, led_ctx* ctx) {
    amd_ipmi_drive drive;
    drive.ctx = ctx;
    drive.channel = platform_bus();
    // No drive is known during detection, so the controller at the default address is asked, on
    // DAYTONA_X too.
    drive.slave_addr = MG9098_DEFAULT_SA;
    const uint8_t request[] = {drive.channel, drive.slave_addr, 0x01, AMD_IPMI_REG_ID};
    uint8_t id = 0;
    int rlen = 0;
    if (master_write_read(ctx, request, sizeof(request), &id, &rlen) != 0) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Can't determine MG9098 Status for AMD platform\n");
        return 0;
    }
    // An answer that leaves id at its initial 0 is refused here as well.
    if (id != MG9098_ID) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Platform does not have a MG9098 controller\n");
        return 0;
    }
    return 1;
}

int _ipmi_platform_slave_address(amd_ipmi_drive* drive) {
    drive->slave_addr = MG9098_DEFAULT_SA;
    if (amd_ipmi_platform != AMD_PLATFORM_DAYTONA_X) return 0;
    // Type and port must be filled in before this call. On DAYTONA_X, SATA port 8 keeps the
    // default address, port 12 gets 0xC2, and port 17 gets 0xC4 like the NVMe drives.
    if (drive->drive_type == AMD_NVME_DRIVE)
        drive->slave_addr = MG9098_NVME_SA;
    else if (drive->drive_type == AMD_SATA_DRIVE && drive->port > 16)
        drive->slave_addr = MG9098_NVME_SA;
    else if (drive->drive_type == AMD_SATA_DRIVE && drive->port > 8)
        drive->slave_addr = MG9098_SATA_9_TO_16_SA;
    return 0;
}

int _set_ipmi_register(int enable, uint8_t reg, amd_ipmi_drive* drive) {
    led_ctx* ctx = drive->ctx;
    drive->channel = platform_bus();
    _ipmi_platform_slave_address(drive);
    if (drive->bitmask > 0xFF) {
        // NVMe ports above 8 have no bit in a one-byte register; writing would change another drive.
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Drive bit %x lies beyond the 8 bits of register %x\n", drive->bitmask,
                reg);
        return -1;
    }

    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "Retrieving current register status\n");
    log_request(ctx, drive, reg);
    // One buffer serves both requests: the read sends the first four bytes and stops at the
    // register number, the write sends all five with the new value in the last.
    uint8_t request[] = {drive->channel, drive->slave_addr, 0x01, reg, 0};
    uint8_t status = 0;
    int rlen = 0;
    int rc = master_write_read(ctx, request, 4, &status, &rlen);
    if (rc != 0 || rlen < 1) {
        // Without the present value a write would clear the bits of the other drives.
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Could not determine current register %x setting\n", reg);
        return rc != 0 ? rc : -EPROTO;
    }

    // With status 0x05, enabling bit 0x02 writes 0x07 and disabling bit 0x04 writes 0x01; the
    // other drives' bits go back as they were read.
    uint8_t updated = static_cast<uint8_t>(enable ? (status | drive->bitmask) : (status & ~drive->bitmask));
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "Updating register status: %x -> %x\n", status, updated);
    log_request(ctx, drive, reg);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%23s: %-4x\n", "status", updated);
    request[4] = updated;
    uint8_t answer = 0;
    // The third byte still asks for one byte back. Its value is not used, only the result code
    // counts.
    rc = master_write_read(ctx, request, sizeof(request), &answer, &rlen);
    if (rc != 0) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Could not enable register %x\n", reg);
        return rc;
    }
    return 0;
}

int _change_ibpi_state(amd_ipmi_drive* drive, led_ibpi_pattern ibpi, bool enable) {
    const ibpi2value* pair = get_by_ibpi(ibpi, ibpi_to_register, std::size(ibpi_to_register));
    if (pair->ibpi == LED_IBPI_PATTERN_UNKNOWN) {
        lib_log(drive->ctx, LED_LOG_LEVEL_INFO, "AMD_IPMI: Controller doesn't support %s pattern\n",
                ibpi_text(ibpi).c_str());
        return LED_STATUS_NOT_SUPPORTED;
    }
    lib_log(drive->ctx, LED_LOG_LEVEL_DEBUG, "%s %s LED\n", enable ? "Enabling" : "Disabling", ibpi_text(ibpi).c_str());
    return _set_ipmi_register(enable ? 1 : 0, static_cast<uint8_t>(pair->value), drive);
}

int _get_amd_ipmi_drive(const std::string& path, amd_ipmi_drive* drive) {
    std::string nvme_dir;
    // NVMe is tried first: an entry below the path whose name begins with "nvme" settles the type.
    // Otherwise the path itself must contain "ata" and a port number.
    if (_find_file_path(path, "nvme", nvme_dir, drive->ctx)) {
        size_t slash = nvme_dir.rfind('/');
        if (slash == std::string::npos) {
            lib_log(drive->ctx, LED_LOG_LEVEL_ERROR, "Couldn't parse NVMe path to determine port\n");
            return fail_port(drive);
        }
        // The directory holding the nvme entry is named after the PCI function, for example
        // 0000:41:00.0. Cutting it at the dot leaves 0000:41:00, the form in which slots list
        // their address.
        std::string address = nvme_dir.substr(slash + 1);
        size_t dot = address.find('.');
        if (dot == std::string::npos) {
            lib_log(drive->ctx, LED_LOG_LEVEL_ERROR, "Couldn't parse NVMe port address\n");
            return fail_port(drive);
        }
        address.resize(dot);
        int port = nvme_port(drive, address);
        if (port < 0) return port;
        drive->port = port;
        drive->drive_type = AMD_NVME_DRIVE;
        // Port 1 gives 0x01 and port 8 gives 0x80. Port 9 gives 0x100, which _set_ipmi_register
        // refuses.
        drive->bitmask = 1u << (port - 1);
    } else {
        size_t ata = path.find("ata");
        int port = 0;
        if (ata == std::string::npos || str_toi(&port, path.c_str() + ata + 3, nullptr, 10) != 0 || port <= 0)
            return fail_port(drive);
        // The port is at least 1 here, so the shift below is never negative. Port 10 gives 1 << (9
        // & 7), the mask 0x02.
        drive->port = port;
        drive->drive_type = AMD_SATA_DRIVE;
        // Each MG9098 serves eight SATA ports.
        drive->bitmask = port <= 8 ? 1u << (port - 1) : 1u << ((port - 1) & 7);
    }
    lib_log(drive->ctx, LED_LOG_LEVEL_DEBUG, "AMD Drive: port: %d, bay %x\n", drive->port, drive->bitmask);
    return 0;
}

int _amd_ipmi_write(block_device* device, led_ibpi_pattern ibpi) {
    led_ctx* ctx = device->cntrl->ctx;
    lib_log(ctx, LED_LOG_LEVEL_INFO, "\n");
    lib_log(ctx, LED_LOG_LEVEL_INFO, "Setting %s...", ibpi_text(ibpi).c_str());

    amd_ipmi_drive drive;
    drive.ctx = ctx;
    // The path must come from _amd_ipmi_get_path, because the type and port of the drive are read
    // from its form.
    int rc = _get_amd_ipmi_drive(device->cntrl_path, &drive);
    if (rc != 0) return rc;

    switch (ibpi) {
    case LED_IBPI_PATTERN_NORMAL:
    case LED_IBPI_PATTERN_ONESHOT_NORMAL:
        // HOTSPARE is not among them: a hotspare keeps its mark through NORMAL.
        rc = _change_ibpi_state(&drive, LED_IBPI_PATTERN_PFA, false);
        // The results are or-ed so that the remaining registers are still cleared after one fails.
        // A non-zero sum tells that something failed, but is not a usable error code.
        rc |= _change_ibpi_state(&drive, LED_IBPI_PATTERN_LOCATE, false);
        rc |= _change_ibpi_state(&drive, LED_IBPI_PATTERN_FAILED_DRIVE, false);
        rc |= _change_ibpi_state(&drive, LED_IBPI_PATTERN_FAILED_ARRAY, false);
        rc |= _change_ibpi_state(&drive, LED_IBPI_PATTERN_REBUILD, false);
        return rc;
    case LED_IBPI_PATTERN_LOCATE_OFF:
        return _change_ibpi_state(&drive, LED_IBPI_PATTERN_LOCATE, false);
    default:
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "Enabling SMBUS Control\n");
        // Done before the pattern bit is set, since the drive's LEDs follow the pattern registers
        // only under SMBus control. NORMAL does not take this bit back, and bits of an earlier
        // pattern are not cleared here either.
        rc = _set_ipmi_register(1, AMD_IPMI_REG_SMBUS_CONTROL, &drive);
        if (rc != 0) return rc;
        return _change_ibpi_state(&drive, ibpi, true);
    }
}
