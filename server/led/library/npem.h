// NPEM inside the library: not supported. The operations exist so every controller kind has its
// set of them; the LED manager drives NPEM itself.
#pragma once

#include "server/led/library/led_library.h"

#include <string>

struct led_ctx;
struct block_device;
struct cntrl_device;
struct slot_property;

// Always false, so no NPEM controller is ever created.
bool is_npem_capable(const std::string& path, led_ctx* ctx);
led_ibpi_pattern npem_get_state(slot_property* slot);
// LED_STATUS_NOT_SUPPORTED.
int npem_write(block_device* device, led_ibpi_pattern ibpi);
led_status_t npem_set_slot(led_ctx* ctx, const char* sysfs_path, led_ibpi_pattern state);
led_status_t npem_set_state(slot_property* slot, led_ibpi_pattern state);
// Null.
slot_property* npem_slot_property_init(cntrl_device* cntrl);
// A copy of the controller's path.
std::string npem_get_path(const cntrl_device* cntrl);
