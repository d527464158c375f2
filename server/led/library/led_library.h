// The LED library's public interface: a context, a sysfs scan that finds the disks whose slot LEDs
// the library can drive, one pattern per disk path, a flush, and the list interface over slots and
// controllers. The LED manager uses it in short passes: led_new, led_scan, led_set per device path,
// led_flush, led_free.
//
// Results are led_status_t numbers. A context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Status numbers of the library's functions.
enum led_status_t {
    LED_STATUS_SUCCESS = 0,
    LED_STATUS_NULL_POINTER = 2,
    LED_STATUS_OUT_OF_MEMORY = 3,
    LED_STATUS_LIST_PLACE_MISSING = 6,
    LED_STATUS_INVALID_PATH = 8,
    LED_STATUS_NOT_SUPPORTED = 10,
    LED_STATUS_ENCLOSURE_RELOAD_FAILED = 13,
    LED_STATUS_WRITE_ERROR = 14,
    LED_STATUS_NO_BLOCK_DEVICE = 33,
    LED_STATUS_STAT_FAILED = 34,
};

// Pattern numbers: the IBPI patterns of SFF-8489 (0 to 13) and the SES element requests (14 to 32).
enum led_ibpi_pattern {
    LED_IBPI_PATTERN_UNKNOWN = 0,
    LED_IBPI_PATTERN_NONE = 1,
    LED_IBPI_PATTERN_NORMAL = 2,
    LED_IBPI_PATTERN_ONESHOT_NORMAL = 3,
    LED_IBPI_PATTERN_DEGRADED = 4,       // ICA: member of a degraded array
    LED_IBPI_PATTERN_HOTSPARE = 5,
    LED_IBPI_PATTERN_REBUILD = 6,
    LED_IBPI_PATTERN_FAILED_ARRAY = 7,   // IFA: the array has failed
    LED_IBPI_PATTERN_PFA = 8,            // failure predicted
    LED_IBPI_PATTERN_FAILED_DRIVE = 9,   // FAILURE
    LED_IBPI_PATTERN_LOCATE = 10,
    LED_IBPI_PATTERN_LOCATE_OFF = 11,
    LED_IBPI_PATTERN_ADDED = 12,
    LED_IBPI_PATTERN_REMOVED = 13,
    LED_SES_REQ_ABORT = 14,
    LED_SES_REQ_REBUILD = 15,
    LED_SES_REQ_IFA = 16,
    LED_SES_REQ_ICA = 17,
    LED_SES_REQ_CONS_CHECK = 18,
    LED_SES_REQ_HOTSPARE = 19,
    LED_SES_REQ_RSVD_DEV = 20,
    LED_SES_REQ_OK = 21,
    LED_SES_REQ_IDENT = 22,
    LED_SES_REQ_RM = 23,
    LED_SES_REQ_INS = 24,
    LED_SES_REQ_MISSING = 25,
    LED_SES_REQ_DNR = 26,
    LED_SES_REQ_ACTIVE = 27,
    LED_SES_REQ_EN_BB = 28,
    LED_SES_REQ_EN_BA = 29,
    LED_SES_REQ_DEV_OFF = 30,
    LED_SES_REQ_FAULT = 31,
    LED_SES_REQ_PRDFAIL = 32,
    LED_IBPI_PATTERN_COUNT = 33,
};

// Controller kinds.
enum led_cntrl_kind {
    LED_CNTRL_TYPE_UNKNOWN = 0,
    LED_CNTRL_TYPE_DELLSSD = 1,
    LED_CNTRL_TYPE_VMD = 2,
    LED_CNTRL_TYPE_SCSI = 3,
    LED_CNTRL_TYPE_AHCI = 4,
    LED_CNTRL_TYPE_NPEM = 5,
    LED_CNTRL_TYPE_AMD = 6,
};

// Size of the path buffers of the public interface.
constexpr size_t LED_PATH_SIZE = 4096;

struct led_ctx;
struct led_slot_list_entry;
struct led_slot_list;
struct led_cntrl_list_entry;
struct led_cntrl_list;

// Context.
led_status_t led_new(led_ctx** ctx);
led_status_t led_free(led_ctx* ctx);
void led_log_fd_set(led_ctx* ctx, int fd);
void led_log_level_set(led_ctx* ctx, int level);
led_status_t led_scan(led_ctx* ctx);

// Devices. `path` of led_device_name_lookup is any machine path; `result` holds LED_PATH_SIZE bytes.
led_status_t led_device_name_lookup(const char* path, char* result);
led_status_t led_set(led_ctx* ctx, const char* path, led_ibpi_pattern ibpi);
void led_flush(led_ctx* ctx);
led_cntrl_kind led_is_management_supported(led_ctx* ctx, const char* path);

// AMD SGPIO backplanes, process-wide: the blink-generator rate of a pattern (0 to 11; 0: it does not
// blink) and the error, locate and activity fields a pattern (0 to 99) shows; the low 8 bits of each
// value are kept. 0, or -1 with errno EINVAL for a pattern outside the table. Set before any pass.
int led_amd_sgpio_set_blink_rate(int ibpi, uint32_t rate);
int led_amd_sgpio_set_blink_pattern(int ibpi, uint32_t error, uint32_t locate, uint32_t activity);

// Slots.
led_status_t led_slots_get(led_ctx* ctx, led_slot_list** slots);
void led_slot_list_free(led_slot_list* list);
void led_slot_list_reset(led_slot_list* list);
led_slot_list_entry* led_slot_next(led_slot_list* list);
led_slot_list_entry* led_slot_prev(led_slot_list* list);
led_slot_list_entry* led_slot_find_by_slot(led_ctx* ctx, led_cntrl_kind cntrl, const char* slot_id);
led_slot_list_entry* led_slot_find_by_device_name(led_ctx* ctx, led_cntrl_kind cntrl, const char* device_name);
led_status_t led_slot_set(led_ctx* ctx, led_slot_list_entry* slot, led_ibpi_pattern state);
led_ibpi_pattern led_slot_state(led_slot_list_entry* slot);
const char* led_slot_id(led_slot_list_entry* slot);
const char* led_slot_device(led_slot_list_entry* slot);
led_cntrl_kind led_slot_cntrl(led_slot_list_entry* slot);
void led_slot_list_entry_free(led_slot_list_entry* slot);
bool led_controller_slot_support(led_cntrl_kind cntrl);

// Controllers.
led_status_t led_cntrls_get(led_ctx* ctx, led_cntrl_list** cntrls);
void led_cntrl_list_free(led_cntrl_list* list);
void led_cntrl_list_reset(led_cntrl_list* list);
led_cntrl_list_entry* led_cntrl_next(led_cntrl_list* list);
led_cntrl_list_entry* led_cntrl_prev(led_cntrl_list* list);
const char* led_cntrl_path(led_cntrl_list_entry* c);
led_cntrl_kind led_cntrl_type(led_cntrl_list_entry* c);
led_cntrl_kind led_string_to_cntrl_type(const char* cntrl_str);
const char* led_cntrl_type_to_string(led_cntrl_kind cntrl);
