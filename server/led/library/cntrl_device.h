// Controllers: the PCI functions that drive slot LEDs, of which kind each is, and the SAS hosts of a
// SCSI controller with their SGPIO transmit state.
#pragma once

#include "server/led/library/led_library.h"
#include "server/led/library/led_list.h"

#include <cstdint>
#include <string>
#include <vector>

struct led_ctx;

// One hostN entry of a SCSI controller.
struct host_type {
    // The host's GPIO_TX registers, one byte per phy (see smp.h); empty until the first disk of the
    // host has been bound.
    std::vector<uint8_t> ibpi_buffer;
    // Image of GPIO_TX_GP register 1, most significant byte first.
    uint8_t gp_bits[4] = {0, 0, 0, 0};
    // The buffer changed since it was last written.
    int flush = 0;
    int host_id = 0;
    // Entries of the host directory whose names begin with "phy-".
    int ports = 0;
    host_type* next = nullptr;
};

struct cntrl_device {
    std::string sysfs_path;
    led_cntrl_kind cntrl_type = LED_CNTRL_TYPE_UNKNOWN;
    bool isci_present = false;
    std::string domain;
    host_type* hosts = nullptr;
    led_ctx* ctx = nullptr;
};

// A controller for the PCI function at `path` (a canonical sysfs path), or null when the function
// drives no LEDs, is filtered out by the context's allow or exclude patterns, or lacks enclosure
// management.
cntrl_device* cntrl_device_init(const std::string& path, led_ctx* ctx);
void cntrl_device_fini(cntrl_device* device);

host_type* alloc_host(int host_id, host_type* next);
void free_hosts(host_type* hosts);
// The host record of the hostN directory `entry_path` put in front of `hosts`; `hosts` unchanged
// when the directory cannot be listed.
host_type* _find_host(const std::string& entry_path, host_type* hosts);

// The last component of the resolved "path/driver" equals `driver`.
bool _is_cntrl(const std::string& path, const char* driver);
// The driver is "nvme" and the parent's vendor is AMD's.
bool _is_amd_nvme_cntrl(const std::string& path);
// Some hostN of the function answers an SMP WRITE GPIO REGISTER request (the last one decides).
bool _is_smp_cntrl(const std::string& path);
// AHCI enclosure-management messages are enabled for the function's driver.
bool _ahci_em_messages(const std::string& path);

// The controller that claims the disk at `path`: an NPEM controller over it at once, else the last
// controller whose path is a prefix of it; null when none.
cntrl_device* block_get_controller(const led_list<cntrl_device>* cntrls, const std::string& path);
host_type* block_get_host(cntrl_device* cntrl, int host_id);
