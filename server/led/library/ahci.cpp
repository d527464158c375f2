/*
 * Lights a disk by writing a decimal message value to the em_message attribute of its AHCI port.
 * One function derives the port directory from the disk's sysfs path; the other appends the
 * attribute name to the device's cntrl_path and writes the value its table holds for the pattern.
 */
#include "server/led/library/ahci.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace {

constexpr size_t PORT_PATH_MAX = 4095;
// libahci takes a message only once the previous one has gone out on the wire.
constexpr useconds_t EM_MESSAGE_GAP_US = 1500;

// The UNKNOWN row is the answer for a pattern without a row of its own, so it has to stay in the
// table.
const ibpi2value ahci_messages[] = {
    {LED_IBPI_PATTERN_NORMAL, 0},          {LED_IBPI_PATTERN_ONESHOT_NORMAL, 0},
    {LED_IBPI_PATTERN_REBUILD, 0x480000},  {LED_IBPI_PATTERN_FAILED_DRIVE, 0x400000},
    {LED_IBPI_PATTERN_LOCATE, 0x80000},    {LED_IBPI_PATTERN_LOCATE_OFF, 0},
    {LED_IBPI_PATTERN_UNKNOWN, 0},
};

}  // namespace

std::optional<std::string> ahci_get_port_path(const std::string& path) {
    size_t host = path.find("/host");
    if (host == std::string::npos) return std::nullopt;
    size_t target = path.find("/target", host);
    if (target == std::string::npos) return std::nullopt;
    size_t host_end = path.find('/', host + 1);
    // A path .../ata1/host0/target0:0:0/... becomes .../ata1/host0/scsi_host/host0.
    std::string port = path.substr(0, target) + "/scsi_host" + path.substr(host, host_end - host);
    if (port.size() > PORT_PATH_MAX) return std::nullopt;
    return port;
}

int ahci_sgpio_write(block_device* device, led_ibpi_pattern ibpi) {
    if (ibpi == device->ibpi_prev) return 1;
    if (device->cntrl_path.empty()) {
        errno = EINVAL;
        return -1;
    }
    if (ibpi < LED_IBPI_PATTERN_NORMAL || ibpi > LED_IBPI_PATTERN_LOCATE_OFF) {
        errno = ERANGE;
        return -1;
    }
    const ibpi2value* message = get_by_ibpi(ibpi, ahci_messages, std::size(ahci_messages));
    if (message->ibpi == LED_IBPI_PATTERN_UNKNOWN) {
        lib_log(device->cntrl != nullptr ? device->cntrl->ctx : nullptr, LED_LOG_LEVEL_INFO,
                "AHCI: Controller doesn't support %s pattern\n", ibpi_text(ibpi).c_str());
        errno = ERANGE;
        return -1;
    }
    usleep(EM_MESSAGE_GAP_US);
    // Sixteen bytes hold any 32-bit value in decimal, at most ten digits and the terminator;
    // REBUILD is sent as 4718592.
    char text[16];
    snprintf(text, sizeof(text), "%u", message->value);
    return buf_write(device->cntrl_path + "/em_message", text) > 0 ? 1 : 0;
}
