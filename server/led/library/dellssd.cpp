/*
 * Lights the LED of a Dell SSD bay through IPMI requests to the BMC. dellssd_write maps the
 * pattern to a drive state, takes bus, device and function from the controller's path, asks the
 * BMC which bay and slot belong to that address, then sends the state for them. Both requests
 * carry a byte that depends on the server generation, so get_dell_server_type must give a type
 * first; it keeps a recognised one in the context.
 */
#include "server/led/library/dellssd.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/ipmi.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int APP_NETFN = 0x06;
constexpr int APP_GET_SYSTEM_INFO = 0x59;
constexpr int DELL_OEM_NETFN = 0x30;
constexpr int DELL_OEM_STORAGE_CMD = 0xD5;
constexpr int RESPONSE_CAPACITY = 20;
// Offsets count from the first byte after the completion code, which ipmicmd strips. An answer
// needs at least 11 data bytes to carry the server type, and 9 to carry bay and slot.
constexpr int SERVER_TYPE_BYTE = 10;
constexpr int BAY_BYTE = 7;
constexpr int SLOT_BYTE = 8;

// The UNKNOWN row closes the table; dellssd_write takes getting that row back as the sign that a
// pattern has no drive state.
const ibpi2value drive_states[] = {
    {LED_IBPI_PATTERN_NORMAL, 0x0002},       {LED_IBPI_PATTERN_ONESHOT_NORMAL, 0x0002},
    {LED_IBPI_PATTERN_DEGRADED, 0x0202},     {LED_IBPI_PATTERN_HOTSPARE, 0x0006},
    {LED_IBPI_PATTERN_REBUILD, 0x0012},      {LED_IBPI_PATTERN_FAILED_ARRAY, 0x0402},
    {LED_IBPI_PATTERN_PFA, 0x0042},          {LED_IBPI_PATTERN_FAILED_DRIVE, 0x0022},
    {LED_IBPI_PATTERN_LOCATE, 0x000A},       {LED_IBPI_PATTERN_LOCATE_OFF, 0x0002},
    {LED_IBPI_PATTERN_UNKNOWN, 0},
};

bool is_known_server_type(int type) {
    switch (type) {
    case 0x10: case 0x11: case 0x20: case 0x21: case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
        return true;
    default:
        return false;
    }
}

// The second request byte of the bay lookup and of SetDriveState for the server type's generation.
void generation_bytes(int server_type, uint8_t& lookup, uint8_t& set_state) {
    switch (server_type) {
    case 0x10: case 0x11: lookup = 0x07; set_state = 0x04; break;
    case 0x20: case 0x21: lookup = 0x17; set_state = 0x14; break;
    // Known types from 0x30 to 0x51 land here, and so will a type added to is_known_server_type
    // unless it gets its own case.
    default: lookup = 0x37; set_state = 0x34; break;
    }
}

}  // namespace

int get_dell_server_type(led_ctx* ctx) {
    if (ctx->dellssd_server_type != 0) return ctx->dellssd_server_type;
    const uint8_t request[] = {0x00, 0xDD, 0x02, 0x00};
    uint8_t response[RESPONSE_CAPACITY] = {};
    int rlen = 0;
    if (ipmicmd(ctx, BMC_SA, 0, APP_NETFN, APP_GET_SYSTEM_INFO, sizeof(request), request, sizeof(response), &rlen,
                response) != 0) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "Unable to issue IPMI command GetSystemInfo\n");
        return 0;
    }
    // A short answer leaves the byte 0, which is no server type.
    int type = response[SERVER_TYPE_BYTE];
    if (!is_known_server_type(type)) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "Unable to determine Dell Server type\n");
        return 0;
    }
    ctx->dellssd_server_type = type;
    return type;
}

int dellssd_write(block_device* device, led_ibpi_pattern ibpi) {
    // This comes before the range check, so NONE on a fresh record, whose ibpi_prev is NONE,
    // returns 1 and not ERANGE. ibpi_prev is read here but not updated.
    if (ibpi == device->ibpi_prev) return 1;
    if (ibpi < LED_IBPI_PATTERN_NORMAL || ibpi > LED_IBPI_PATTERN_LOCATE_OFF) {
        errno = ERANGE;
        return -1;
    }
    led_ctx* ctx = device->cntrl->ctx;
    const ibpi2value* state = get_by_ibpi(ibpi, drive_states, std::size(drive_states));
    if (state->ibpi == LED_IBPI_PATTERN_UNKNOWN) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "SSD: Controller doesn't support %s pattern\n", ibpi_text(ibpi).c_str());
        errno = EINVAL;
        return -1;
    }

    unsigned bus = 0;
    unsigned dev = 0;
    unsigned fun = 0;
    // In "0000:3b:00.1" the domain is parsed but neither stored nor counted, which leaves bus
    // 0x3b, dev 0 and fun 1, hence 3. A last component of another form sends nothing.
    if (sscanf(last_component(device->cntrl_path).c_str(), "%*x:%x:%x.%x", &bus, &dev, &fun) != 3) return 0;

    int server_type = get_dell_server_type(ctx);
    if (server_type == 0) return 0;
    uint8_t lookup_gen = 0;
    uint8_t set_gen = 0;
    generation_bytes(server_type, lookup_gen, set_gen);

    // The last byte packs device and function as PCI does: dev 3, fun 1 gives 3 * 8 | 1 = 0x19.
    const uint8_t lookup[] = {0x01, lookup_gen, 0x06, 0x00, 0x00, 0x00, static_cast<uint8_t>(bus),
                              static_cast<uint8_t>(((dev * 8) % 256) | (fun & 7))};
    // Bytes the BMC does not send read as 0xFF, "no bay", so a short answer never picks a bay.
    uint8_t response[RESPONSE_CAPACITY];
    memset(response, 0xFF, sizeof(response));
    int rlen = 0;
    int rc = ipmicmd(ctx, BMC_SA, 0, DELL_OEM_NETFN, DELL_OEM_STORAGE_CMD, sizeof(lookup), lookup, sizeof(response),
                     &rlen, response);
    uint8_t bay = response[BAY_BYTE];
    uint8_t slot = response[SLOT_BYTE];
    // ipmicmd returns 0 even when the completion code reports an error, so rc alone does not prove
    // that a bay was found.
    if (rc != 0 || bay == 0xFF || slot == 0xFF) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Unable to determine bay/slot for device %.2x:%.2x.%x\n", bus, dev, fun);
        return 0;
    }

    // The state goes out low byte first: FAILED_ARRAY, 0x0402, is sent as 0x02, 0x04. The eight
    // bytes not listed are zero and are sent too, as the length is the array's size.
    const uint8_t set_state[20] = {0x01, set_gen, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, bay, slot,
                                   static_cast<uint8_t>(state->value & 0xFF),
                                   static_cast<uint8_t>((state->value >> 8) & 0xFF)};
    memset(response, 0, sizeof(response));
    if (ipmicmd(ctx, BMC_SA, 0, DELL_OEM_NETFN, DELL_OEM_STORAGE_CMD, sizeof(set_state), set_state, sizeof(response),
                &rlen, response) != 0)
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Unable to issue SetDriveState for %.2x:%.2x.%x\n", bus, dev, fun);
    return 0;
}

std::string dellssd_get_path(const cntrl_device* cntrl) { return cntrl->sysfs_path; }
