#include "server/led/library/npem.h"

#include "server/led/library/cntrl_device.h"

bool is_npem_capable(const std::string&, led_ctx*) { return false; }

led_ibpi_pattern npem_get_state(slot_property*) { return LED_IBPI_PATTERN_UNKNOWN; }

int npem_write(block_device*, led_ibpi_pattern) { return LED_STATUS_NOT_SUPPORTED; }

led_status_t npem_set_slot(led_ctx*, const char*, led_ibpi_pattern) { return LED_STATUS_NOT_SUPPORTED; }

led_status_t npem_set_state(slot_property*, led_ibpi_pattern) { return LED_STATUS_NOT_SUPPORTED; }

slot_property* npem_slot_property_init(cntrl_device*) { return nullptr; }

std::string npem_get_path(const cntrl_device* cntrl) { return cntrl->sysfs_path; }
