/*
 * Decides which of two transports serves AMD controllers, and passes writes and path requests on
 * to it. Detection has to run first, because it stores the choice in process-wide variables that
 * the other two functions read. The directory search at the end is a helper for the transports and
 * keeps no state.
 */
#include "server/led/library/amd.h"

#include "server/led/library/amd_ipmi.h"
#include "server/led/library/amd_sgpio.h"
#include "server/led/library/block_device.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

amd_led_interface amd_interface = AMD_INTF_SGPIO;
amd_ipmi_platforms amd_ipmi_platform = AMD_PLATFORM_UNSET;

namespace {

constexpr size_t PRODUCT_NAME_MAX = 64;

}  // namespace

int amd_em_enabled(const std::string& path, led_ctx* ctx) {
    // Reset on each detection, so SGPIO is selected whenever the product name cannot be read or
    // matches neither platform.
    amd_interface = AMD_INTF_SGPIO;
    char name[PRODUCT_NAME_MAX + 1];
    if (get_text_to_dest("/sys/class/dmi/id", "product_name", name, sizeof(name)) == nullptr) return 0;
    if (strncmp(name, "ETHANOL_X", strlen("ETHANOL_X")) == 0) {
        amd_interface = AMD_INTF_IPMI;
        // Set before the probe, which derives its bus number from this value.
        amd_ipmi_platform = AMD_PLATFORM_ETHANOL_X;
        return _amd_ipmi_em_enabled(path, ctx);
    }
    if (strncmp(name, "DAYTONA_X", strlen("DAYTONA_X")) == 0) {
        amd_interface = AMD_INTF_IPMI;
        amd_ipmi_platform = AMD_PLATFORM_DAYTONA_X;
        return _amd_ipmi_em_enabled(path, ctx);
    }
    return _amd_sgpio_em_enabled(path, ctx) ? 1 : 0;
}

int amd_write(block_device* device, led_ibpi_pattern ibpi) {
    if (ibpi == device->ibpi_prev) return 1;
    if (amd_interface == AMD_INTF_IPMI) return _amd_ipmi_write(device, ibpi);
    return _amd_sgpio_write(device, ibpi);
}

std::optional<std::string> amd_get_path(const std::string& disk, const std::string& cntrl, led_ctx* ctx) {
    if (amd_interface == AMD_INTF_IPMI) return _amd_ipmi_get_path(disk, cntrl);
    // Every disk of the controller is reached through one enclosure-management buffer.
    return _amd_sgpio_get_path(cntrl, ctx);
}

int _find_file_path(const std::string& dir, const char* prefix, std::string& found, led_ctx* ctx) {
    std::vector<std::string> entries;
    if (scan_dir(dir, entries) != 0) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Failed to scan %s", dir.c_str());
        return 0;
    }
    size_t prefix_len = strlen(prefix);
    for (const std::string& entry : entries) {
        // The search goes depth first: an entry's whole subtree is searched before the next entry
        // is looked at. With a directory "a" beside "nvme0", a match somewhere below "a" wins.
        if (last_component(entry).compare(0, prefix_len, prefix) == 0) {
            found = parent_path(entry);
            return 1;
        }
        // sysfs links lead back up the tree: only real directories are searched.
        struct stat st {};
        if (led_lstat(entry, &st) == 0 && S_ISDIR(st.st_mode) && _find_file_path(entry, prefix, found, ctx)) return 1;
    }
    return 0;
}
