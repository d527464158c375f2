// SATA drives on AHCI controllers of AMD platforms: backplane LEDs driven by SGPIO register messages
// written to the controller's libahci enclosure-management buffer "em_buffer". The controller has
// two register banks (initiators) of four drives, each bank two blink generators; the state of every
// bank is kept in a POSIX shared-memory cache so that all writers, in this process or another, agree
// on which pattern holds which generator. Writers serialise on an exclusive flock of the cache.
#pragma once

#include "server/led/library/led_library.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct led_ctx;
struct block_device;

// ----- messages: header, request and one register, all little-endian -----

constexpr uint8_t SGPIO_MSG_TYPE = 3;
constexpr uint8_t SGPIO_FRAME_TYPE = 0x40;
constexpr uint8_t SGPIO_FUNCTION_WRITE = 0x82;
constexpr uint8_t SGPIO_REG_TYPE_CFG = 0x00;
constexpr uint8_t SGPIO_REG_TYPE_TX = 0x03;
constexpr uint8_t SGPIO_REG_TYPE_AMD = 0xC0;
constexpr size_t SGPIO_MSG_MAX = 20;

// Header: bits 4-7 message type, 8-15 data size, 16-23 message size in bytes.
uint32_t sgpio_header(unsigned msg_size);
// Request: bits 0-7 frame type, 8-15 function, 16-23 register type, 24-31 index, 32-39 count.
uint64_t sgpio_request(uint8_t reg_type, uint8_t reg_count);
// AMD register: bit 0 initiator, bit 4 polarity flip, bit 5 return to normal, bit 6 bypass enable.
uint32_t sgpio_amd_register(int initiator);
// Configuration register: gpio enable, the two blink generator rates, max activity on 1, force
// activity off 2.
uint64_t sgpio_cfg_register(uint8_t rate_a, uint8_t rate_b);

// One message as it is written, in one piece.
struct sgpio_message {
    uint8_t bytes[SGPIO_MSG_MAX];
    size_t len;
};
sgpio_message sgpio_amd_message(int initiator);
sgpio_message sgpio_cfg_message(uint8_t rate_a, uint8_t rate_b);
sgpio_message sgpio_tx_message(const uint8_t tx[4]);

// ----- the blink tables -----

// The (error, locate, activity) fields of one drive in the TX register.
struct amd_led_triple {
    uint8_t error;
    uint8_t locate;
    uint8_t activity;
};

constexpr size_t AMD_SGPIO_RATES = 12;
constexpr size_t AMD_SGPIO_TRIPLES = 100;
// The triple of a drive being initialised.
constexpr int AMD_SGPIO_INIT_TRIPLE = 99;

// Process-wide; the LED manager changes them once, before any pass. The blink generator rate of each
// pattern (0: it does not blink), and the triple of each pattern when it holds generator A (A table)
// or not (B table).
extern std::array<uint8_t, AMD_SGPIO_RATES> ibpi_pattern;
extern std::array<amd_led_triple, AMD_SGPIO_TRIPLES> tx_leds_blink_gen_a;
extern std::array<amd_led_triple, AMD_SGPIO_TRIPLES> tx_leds_blink_gen_b;

// 0, or -1 with errno EINVAL for a pattern outside the table.
int amd_sgpio_set_blink_rate(unsigned ibpi, uint8_t rate);
// `value` packs error, locate and activity in bits 0-7, 8-15 and 16-23; the B table gets the same
// triple with error and activity 2 or 3 moved to generator B (6 or 7).
int amd_sgpio_set_blink_pattern(unsigned ibpi, uint32_t value);

// ----- the shared cache -----

constexpr const char* AMD_SGPIO_CACHE_NAME = "/qorinled_amd_sgpio_cache";
constexpr size_t AMD_SGPIO_CACHE_SIZE = 1024;

// One bank of four ATA ports. Shared with other processes: every value read here is checked before
// it is used.
struct __attribute__((packed)) amd_sgpio_cache_entry {
    amd_led_triple leds[4];
    uint8_t blink_gen_a;  // 0 while generator A is free
    uint8_t blink_gen_b;
    int32_t ibpi_a;  // the pattern that holds generator A
    int32_t ibpi_b;
    uint8_t reserved[2];
};
static_assert(sizeof(amd_sgpio_cache_entry) == 24);
static_assert(offsetof(amd_sgpio_cache_entry, blink_gen_a) == 12);
static_assert(offsetof(amd_sgpio_cache_entry, blink_gen_b) == 13);
static_assert(offsetof(amd_sgpio_cache_entry, ibpi_a) == 14);
static_assert(offsetof(amd_sgpio_cache_entry, ibpi_b) == 18);
constexpr size_t AMD_SGPIO_CACHE_ENTRIES = AMD_SGPIO_CACHE_SIZE / sizeof(amd_sgpio_cache_entry);

// The name of the shared-memory object; tests give each process its own.
extern const char* g_amd_sgpio_cache_name;

// The one device call of a message; replaceable so tests can stand in for a busy controller.
struct amd_sgpio_transport {
    ssize_t (*write)(int fd, const void* buf, size_t len);
};
extern const amd_sgpio_transport amd_sgpio_transport_em_buffer;
extern const amd_sgpio_transport* g_amd_sgpio_transport;

// Where a drive sits: its ATA port (N of "ataN"), the controller's port number ("port_no", 1 to 8),
// its bay 0 to 3 within the bank and the bank (initiator 0 or 1).
struct amd_drive {
    int ata_port = 0;
    int port = 0;
    int drive_bay = 0;
    int initiator = 0;
    led_ctx* ctx = nullptr;
};

// Locates the drive of the sysfs path `path` (below its "ataN" directory): 0; 1 when nothing
// follows "ataN"; -1 when it cannot be found or lies outside the cache and its banks.
int _get_amd_sgpio_drive(const std::string& path, amd_drive* drive);
// The cache entry of the drive's bank, opening, locking and mapping the cache when the context has
// not; null on failure or for an ATA port outside the cache. The cache stays open and locked until
// amd_sgpio_cache_free.
amd_sgpio_cache_entry* _get_cache(amd_drive* drive);
// Unmaps, unlocks and closes the cache when the context holds it.
void amd_sgpio_cache_free(led_ctx* ctx);

// Writes one message, up to 3 attempts while the controller answers EBUSY: 0 or -1.
int _send_sgpio_register(led_ctx* ctx, const std::string& em_buffer, const sgpio_message& msg);
int _write_amd_register(const std::string& em_buffer, const amd_drive* drive);
// Gives the pattern a blink generator of the bank when it blinks and sends the configuration.
int _write_cfg_register(led_ctx* ctx, const std::string& em_buffer, amd_sgpio_cache_entry* entry, int ibpi);
// Sets the bay's triple for the pattern and rebuilds the TX register from the bank's four triples.
void _set_tx_drive_leds(uint8_t tx[4], amd_sgpio_cache_entry* entry, int bay, int ibpi);
int _write_tx_register(led_ctx* ctx, const std::string& em_buffer, const uint8_t tx[4]);
// Initialises the bank when one of its triples is still all zero: 0 or the first failure.
int _amd_sgpio_init_one(const std::string& em_buffer, const amd_drive* drive, amd_sgpio_cache_entry* entry);

// SGPIO enclosure management is usable on the controller at `path`; initialises both banks.
bool _amd_sgpio_em_enabled(const std::string& path, led_ctx* ctx);
// The send operation on SGPIO platforms: 0, 1 when the pattern is the one before, -1 with errno
// ERANGE or EOPNOTSUPP (ICA, IFA), -22 when the cache cannot be had, or the failing message's -1.
int _amd_sgpio_write(block_device* device, led_ibpi_pattern ibpi);
// "<dir>/em_buffer" of the first directory below `path` that holds one; none when there is none.
std::optional<std::string> _amd_sgpio_get_path(const std::string& path, led_ctx* ctx);
