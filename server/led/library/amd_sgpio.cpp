/*
 * Lights SATA disks on AMD controllers by writing SGPIO messages to an AHCI em_buffer attribute. A
 * TX message sets four drives at once, so the state of each bank and of its two blink generators
 * is kept in a shared memory object that processes use in turn under a lock. A write finds the
 * drive, takes the cache, sends the AMD, CFG and TX registers in that order and releases the
 * cache. Detection initialises both banks of a controller in the same way. Whoever gets a cache
 * entry must end with amd_sgpio_cache_free, or other processes stay locked out.
 */
#include "server/led/library/amd_sgpio.h"

#include "server/led/library/amd.h"
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t PATH_MAX_LEN = 4096;
constexpr int SEND_ATTEMPTS = 3;
// The controller takes the next message only after the previous one went out on the wire.
constexpr useconds_t MESSAGE_GAP_US = 1000;
// Bit 6 of the AHCI host capabilities, Enclosure Management Supported.
constexpr uint64_t AHCI_CAP_EMS = 0x40;
// A bank is what one TX message and one cache entry cover; a controller has two of them.
constexpr int BANK_DRIVES = 4;
constexpr int CONTROLLER_PORTS = 8;

// Shifting byte by byte gives the same layout whatever the byte order of the host.
void put_le(uint8_t* p, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

sgpio_message message(uint8_t reg_type, uint8_t reg_count, uint64_t reg, size_t reg_len) {
    sgpio_message msg{};
    // Four bytes of header and eight of request come before the register. AMD and TX messages are
    // therefore 16 bytes long, and a CFG message with its 8-byte register is 20.
    msg.len = 12 + reg_len;
    put_le(msg.bytes, sgpio_header(static_cast<unsigned>(msg.len)), 4);
    put_le(msg.bytes + 4, sgpio_request(reg_type, reg_count), 8);
    put_le(msg.bytes + 12, reg, reg_len);
    return msg;
}

uint64_t get_le(const uint8_t* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

unsigned field(uint64_t value, unsigned shift, unsigned bits) {
    // The 64-bit 1 keeps the shift valid for the 32-bit fields that the dumps ask for.
    return static_cast<unsigned>((value >> shift) & ((1ull << bits) - 1));
}

void dump_pair(led_ctx* ctx, const char* name1, unsigned value1, const char* name2, unsigned value2) {
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%23s: %-4x%23s: %-4x\n", name1, value1, name2, value2);
}

void dump_one(led_ctx* ctx, const char* name, unsigned value) {
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%23s: %-4x\n", name, value);
}

void _dump_sgpio_hdr(led_ctx* ctx, const char* prefix, uint32_t hdr) {
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s SGPIO Header: %08x\n", prefix, hdr);
    dump_pair(ctx, "message type", field(hdr, 4, 4), "data size", field(hdr, 8, 8));
    dump_one(ctx, "message size", field(hdr, 16, 8));
}

void _dump_sgpio_req(led_ctx* ctx, const char* prefix, uint64_t req) {
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s SGPIO Request Register: %08x %08x\n", prefix, field(req, 0, 32),
            field(req, 32, 32));
    dump_pair(ctx, "frame type", field(req, 0, 8), "function", field(req, 8, 8));
    dump_pair(ctx, "register type", field(req, 16, 8), "register index", field(req, 24, 8));
    dump_one(ctx, "register count", field(req, 32, 8));
}

void dump_message_head(led_ctx* ctx, const char* prefix, const sgpio_message& msg) {
    _dump_sgpio_hdr(ctx, prefix, static_cast<uint32_t>(get_le(msg.bytes, 4)));
    _dump_sgpio_req(ctx, prefix, get_le(msg.bytes + 4, 8));
}

void dump_amd(led_ctx* ctx, const sgpio_message& msg) {
    uint64_t reg = get_le(msg.bytes + 12, 4);
    dump_message_head(ctx, "AMD", msg);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s SGPIO AMD Register: %08x\n", "AMD", field(reg, 0, 32));
    dump_pair(ctx, "initiator", field(reg, 0, 1), "polarity", field(reg, 4, 1));
    dump_pair(ctx, "bypass enable", field(reg, 6, 1), "return to normal", field(reg, 5, 1));
}

void dump_cfg(led_ctx* ctx, const sgpio_message& msg) {
    uint64_t reg = get_le(msg.bytes + 12, 8);
    dump_message_head(ctx, "CFG", msg);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s SGPIO Configuration Register: %08x %08x\n", "CFG", field(reg, 0, 32),
            field(reg, 32, 32));
    dump_pair(ctx, "version", field(reg, 8, 4), "gp register count", field(reg, 16, 4));
    dump_pair(ctx, "cfg register count", field(reg, 20, 3), "gpio enabled", field(reg, 23, 1));
    dump_pair(ctx, "drive count", field(reg, 24, 8), "blink gen rate A", field(reg, 40, 4));
    dump_pair(ctx, "blink gen rate B", field(reg, 44, 4), "force activity off", field(reg, 52, 4));
    dump_pair(ctx, "max activity on", field(reg, 48, 4), "stretch activity off", field(reg, 60, 4));
    dump_one(ctx, "stretch activity on", field(reg, 56, 4));
}

void dump_tx(led_ctx* ctx, const sgpio_message& msg) {
    const uint8_t* tx = msg.bytes + 12;
    dump_message_head(ctx, "TX", msg);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s SGPIO TX Register: %02x:%02x:%02x:%02x\n", "TX", tx[0], tx[1], tx[2], tx[3]);
    for (int d = 0; d < BANK_DRIVES; ++d)
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "\tdrive %d: error %x, locate %x, activity %x\n", d, field(tx[d], 0, 3),
                field(tx[d], 3, 2), field(tx[d], 5, 3));
}

// The part of a path from its "/ata" component on, for short log lines.
const char* from_ata(const std::string& path) {
    size_t ata = path.find("/ata");
    return path.c_str() + (ata == std::string::npos ? 0 : ata);
}

// A newly created cache object reads as zeros, so an all-zero triple marks a drive that has not
// been initialised.
bool triple_is_zero(const amd_led_triple& t) { return t.error == 0 && t.locate == 0 && t.activity == 0; }

// Field widths of the TX register: a table value that does not fit never spills into another field.
uint8_t tx_byte(const amd_led_triple& t) {
    // Error takes bits 0 to 2, locate bits 3 and 4, activity bits 5 to 7. The idle triple {0, 0,
    // 5} gives 0xA0, and {6, 0, 6} gives 0xC6.
    return static_cast<uint8_t>((t.error & 0x7) | ((t.locate & 0x3) << 3) | ((t.activity & 0x7) << 5));
}

void build_tx(uint8_t tx[4], const amd_sgpio_cache_entry* entry) {
    // The bytes of all four drives come from the cache, because sending a bank with only one of
    // them filled in would change the LEDs of its neighbours.
    for (int d = 0; d < BANK_DRIVES; ++d) tx[d] = tx_byte(entry->leds[d]);
}

bool entry_in_cache(int ata_port) {
    // The sign is tested first, so the subtraction cannot go negative before the cast. Ata ports 1
    // to 4 use entry 0, and 5 to 8 use entry 1.
    return ata_port > 0 && static_cast<size_t>((ata_port - 1) / BANK_DRIVES) < AMD_SGPIO_CACHE_ENTRIES;
}

// Takes over the descriptor: it is closed when this returns and must not be used again.
void close_cache_fd(int fd) {
    flock(fd, LOCK_UN);
    fsync(fd);
    close(fd);
}

// Keeps a copy of the bank's entry and restores it when the bank cannot be initialised.
bool init_bank(const std::string& em_buffer, const amd_drive* drive, amd_sgpio_cache_entry* entry) {
    // _amd_sgpio_init_one fills the entry before it sends anything. Without the copy, a bank whose
    // messages failed would look initialised next time and its registers would not be sent.
    amd_sgpio_cache_entry saved = *entry;
    if (_amd_sgpio_init_one(em_buffer, drive, entry) == 0) return true;
    lib_log(drive->ctx, LED_LOG_LEVEL_ERROR, "SGPIO register init failed for bank %d, %s", drive->initiator,
            em_buffer.c_str());
    *entry = saved;
    return false;
}

ssize_t em_buffer_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }

}  // namespace

// ----- messages -----

uint32_t sgpio_header(unsigned msg_size) {
    // The size counts the whole message, header included: 16 bytes put 0x10 into bits 16 to 23.
    // The mask keeps a larger size out of the top byte.
    return static_cast<uint32_t>(SGPIO_MSG_TYPE << 4) | ((msg_size & 0xff) << 16);
}

uint64_t sgpio_request(uint8_t reg_type, uint8_t reg_count) {
    // The register index in bits 24 to 31 stays 0. The count starts at bit 32, hence the widening
    // before the shift; it is in 32-bit units, so the 8-byte CFG register counts as 2.
    return SGPIO_FRAME_TYPE | (static_cast<uint64_t>(SGPIO_FUNCTION_WRITE) << 8) |
           (static_cast<uint64_t>(reg_type) << 16) | (static_cast<uint64_t>(reg_count) << 32);
}

uint32_t sgpio_amd_register(int initiator) {
    constexpr uint32_t RETURN_TO_NORMAL = 1u << 5;
    constexpr uint32_t BYPASS_ENABLE = 1u << 6;
    // Initiator 0 gives 0x60 and initiator 1 gives 0x61.
    return static_cast<uint32_t>(initiator & 1) | RETURN_TO_NORMAL | BYPASS_ENABLE;
}

uint64_t sgpio_cfg_register(uint8_t rate_a, uint8_t rate_b) {
    constexpr uint64_t GPIO_ENABLE = 1ull << 23;
    constexpr uint64_t MAX_ACTIVITY_ON = 1ull << 48;
    constexpr uint64_t FORCE_ACTIVITY_OFF = 2ull << 52;
    // Rates 7 and 3 give a low word of 0x00800000 and a high word of 0x00213700. Only the low four
    // bits of a rate are used, so a larger one cannot reach the field beside it.
    return GPIO_ENABLE | (static_cast<uint64_t>(rate_a & 0xf) << 40) | (static_cast<uint64_t>(rate_b & 0xf) << 44) |
           MAX_ACTIVITY_ON | FORCE_ACTIVITY_OFF;
}

sgpio_message sgpio_amd_message(int initiator) { return message(SGPIO_REG_TYPE_AMD, 1, sgpio_amd_register(initiator), 4); }

sgpio_message sgpio_cfg_message(uint8_t rate_a, uint8_t rate_b) {
    return message(SGPIO_REG_TYPE_CFG, 2, sgpio_cfg_register(rate_a, rate_b), 8);
}

sgpio_message sgpio_tx_message(const uint8_t tx[4]) {
    // Bytes are read and written back in the same order, so tx[0], the byte of drive 0, comes
    // first in the register.
    return message(SGPIO_REG_TYPE_TX, 1, get_le(tx, 4), 4);
}

// ----- blink tables -----

namespace {

// The activity value keeps this triple different from all zeros, so a drive set to idle counts as
// initialised.
constexpr amd_led_triple TRIPLE_IDLE = {0, 0, 5};

constexpr std::array<amd_led_triple, AMD_SGPIO_TRIPLES> initial_triples(bool generator_b) {
    // Patterns not assigned below keep an all-zero triple.
    std::array<amd_led_triple, AMD_SGPIO_TRIPLES> t{};
    const uint8_t blink = generator_b ? 6 : 2;
    t[LED_IBPI_PATTERN_NORMAL] = TRIPLE_IDLE;
    t[LED_IBPI_PATTERN_ONESHOT_NORMAL] = TRIPLE_IDLE;
    t[LED_IBPI_PATTERN_LOCATE_OFF] = TRIPLE_IDLE;
    t[LED_IBPI_PATTERN_HOTSPARE] = {blink, 0, 0};
    t[LED_IBPI_PATTERN_REBUILD] = {blink, 0, 0};
    t[LED_IBPI_PATTERN_PFA] = {blink, 0, 0};
    t[LED_IBPI_PATTERN_FAILED_DRIVE] = {1, 0, 0};
    t[LED_IBPI_PATTERN_LOCATE] = {blink, 0, blink};
    t[AMD_SGPIO_INIT_TRIPLE] = TRIPLE_IDLE;
    return t;
}

// Error and activity values 2 and 3 blink on generator A; 6 and 7 are the same on generator B.
uint8_t on_generator_b(uint8_t value) { return (value == 2 || value == 3) ? static_cast<uint8_t>(value | 4) : value; }

}  // namespace

// The blink rate a pattern asks of its generator; 0 means that it takes none. Entries are placed
// by the numeric value of led_ibpi_pattern, so a change to that enumeration has to be followed
// here.
std::array<uint8_t, AMD_SGPIO_RATES> ibpi_pattern = {
    0, 0, 0, 0, 0,
    2,  // HOTSPARE
    7,  // REBUILD
    0,
    3,  // PFA
    0,
    7,  // LOCATE
    0,
};
// The two tables differ only in the generator their blinking values name. The cache stores the
// chosen triples themselves, so a changed table shows on a drive only once a pattern is sent to it
// again.
std::array<amd_led_triple, AMD_SGPIO_TRIPLES> tx_leds_blink_gen_a = initial_triples(false);
std::array<amd_led_triple, AMD_SGPIO_TRIPLES> tx_leds_blink_gen_b = initial_triples(true);

int amd_sgpio_set_blink_rate(unsigned ibpi, uint8_t rate) {
    if (ibpi >= AMD_SGPIO_RATES) {
        errno = EINVAL;
        return -1;
    }
    ibpi_pattern[ibpi] = rate;
    return 0;
}

int amd_sgpio_set_blink_pattern(unsigned ibpi, uint32_t value) {
    if (ibpi >= AMD_SGPIO_TRIPLES) {
        errno = EINVAL;
        return -1;
    }
    // The value 0x020002 unpacks to error 2, locate 0 and activity 2. Table A stores it so, and
    // table B stores {6, 0, 6}.
    amd_led_triple t = {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>((value >> 8) & 0xff),
                        static_cast<uint8_t>((value >> 16) & 0xff)};
    tx_leds_blink_gen_a[ibpi] = t;
    tx_leds_blink_gen_b[ibpi] = {on_generator_b(t.error), t.locate, on_generator_b(t.activity)};
    return 0;
}

int led_amd_sgpio_set_blink_rate(int ibpi, uint32_t rate) {
    if (ibpi < 0) {
        errno = EINVAL;
        return -1;
    }
    return amd_sgpio_set_blink_rate(static_cast<unsigned>(ibpi), static_cast<uint8_t>(rate & 0xff));
}

int led_amd_sgpio_set_blink_pattern(int ibpi, uint32_t error, uint32_t locate, uint32_t activity) {
    if (ibpi < 0) {
        errno = EINVAL;
        return -1;
    }
    // Each part is cut to one byte, so a large value cannot run into the part packed above it.
    return amd_sgpio_set_blink_pattern(static_cast<unsigned>(ibpi),
                                       (error & 0xff) | ((locate & 0xff) << 8) | ((activity & 0xff) << 16));
}

// ----- cache -----

const char* g_amd_sgpio_cache_name = AMD_SGPIO_CACHE_NAME;
const amd_sgpio_transport amd_sgpio_transport_em_buffer = {em_buffer_write};
// Messages are sent through this pointer without a check, so it must not be null.
const amd_sgpio_transport* g_amd_sgpio_transport = &amd_sgpio_transport_em_buffer;

// Fills in two different numbers: ata_port comes from the "ataN" path component and selects the
// cache entry, while port comes from the port_no attribute and selects bank and bay. The caller
// sets ctx beforehand. Any non-zero result means that the drive is not filled in; a path that ends
// at the ata component gives 1, not -1.
int _get_amd_sgpio_drive(const std::string& path, amd_drive* drive) {
    led_ctx* ctx = drive->ctx;
    std::string copy = path.substr(0, PATH_MAX_LEN);
    size_t ata = copy.find("ata");
    if (ata == std::string::npos) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Couldn't find ata path for %s", path.c_str());
        return -1;
    }
    size_t slash = copy.find('/', ata);
    if (slash == std::string::npos) return 1;
    // Cutting the path at the ata directory confines the search for port_no to this port, and
    // leaves nothing behind the number to be converted.
    copy.resize(slash);
    int ata_port = 0;
    if (str_toi(&ata_port, copy.c_str() + ata + 3, nullptr, 10) != 0) return -1;

    std::string port_dir;
    if (!_find_file_path(copy, "port_no", port_dir, ctx)) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Couldn't find 'port_no' for %s\n", path.c_str());
        return -1;
    }
    int port = get_int(port_dir, -1, "port_no");
    if (port == -1) return -1;
    // Outside these the bay or the cache entry would lie beyond the bank or the shared object.
    if (port < 1 || port > CONTROLLER_PORTS || !entry_in_cache(ata_port)) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "SGPIO: ata port %d, port %d lies outside the SGPIO banks\n", ata_port,
                port);
        return -1;
    }

    drive->ata_port = ata_port;
    drive->port = port;
    // Bays count down within a bank. Port 5 gives 8 - 5 = bay 3 and port 8 gives bay 0, both on
    // initiator 1. Port 1 first gives 7, which is beyond the bank, so it becomes 4 - 1 = bay 3 on
    // initiator 0.
    drive->drive_bay = CONTROLLER_PORTS - port;
    if (drive->drive_bay <= 3) {
        drive->initiator = 1;
    } else {
        drive->drive_bay = BANK_DRIVES - port;
        drive->initiator = 0;
    }
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "AMD Drive: port %d, ata port %d, drive bay %d, initiator %d", drive->port,
            drive->ata_port, drive->drive_bay, drive->initiator);
    return 0;
}

// Returns a pointer into the shared mapping, valid until amd_sgpio_cache_free. The first call
// waits for the lock and maps the object; a further call on the same context reuses the mapping
// without locking again. When opening, locking or mapping fails, nothing stays open.
amd_sgpio_cache_entry* _get_cache(amd_drive* drive) {
    led_ctx* ctx = drive->ctx;
    if (!entry_in_cache(drive->ata_port)) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "SGPIO cache has no entry for ata port %d\n", drive->ata_port);
        return nullptr;
    }
    if (ctx->sgpio_cache == nullptr) {
        int fd = shm_open(g_amd_sgpio_cache_name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't open SGPIO cache: %s", strerror(errno));
            return nullptr;
        }
        // Locked before the size is looked at, so that two processes starting together cannot both
        // find an empty object and set it up.
        if (flock(fd, LOCK_EX) != 0) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't lock SGPIO cache: %s", strerror(errno));
            close(fd);
            return nullptr;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't stat SGPIO cache: %s", strerror(errno));
            close_cache_fd(fd);
            return nullptr;
        }
        // Size 0 means that the object was just created. Growing it fills it with zeros, which
        // _amd_sgpio_init_one takes as banks still to be initialised.
        if (st.st_size == 0 && ftruncate(fd, AMD_SGPIO_CACHE_SIZE) != 0) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't truncate SGPIO cache: %s", strerror(errno));
            close_cache_fd(fd);
            return nullptr;
        }
        if (st.st_size != 0 && static_cast<size_t>(st.st_size) < AMD_SGPIO_CACHE_SIZE) {
            // Touching the mapping beyond the object's end would kill the process.
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "SGPIO cache holds %lld bytes, fewer than %zu\n",
                    static_cast<long long>(st.st_size), AMD_SGPIO_CACHE_SIZE);
            close_cache_fd(fd);
            return nullptr;
        }
        // Shared, so that changes to an entry reach the other processes without being written
        // back.
        void* map = mmap(nullptr, AMD_SGPIO_CACHE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't map SGPIO cache: %s", strerror(errno));
            close_cache_fd(fd);
            return nullptr;
        }
        // Stored only after every step has succeeded. The descriptor is kept because
        // amd_sgpio_cache_free unlocks and closes through it.
        ctx->sgpio_cache_fd = fd;
        ctx->sgpio_cache = map;
    }
    // The four drives of a bank share one entry: ata port 6 gives (6 - 1) / 4 = 1.
    int index = (drive->ata_port - 1) / BANK_DRIVES;
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "_get_cache: ata_port: %d", drive->ata_port);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "_get_cache: index: %d", index);
    return static_cast<amd_sgpio_cache_entry*>(ctx->sgpio_cache) + index;
}

void amd_sgpio_cache_free(led_ctx* ctx) {
    if (ctx == nullptr) return;
    // Unmapped before the lock is released, so this process no longer holds a view of the entries
    // when another takes over. The fields are reset so that a second call does nothing.
    if (ctx->sgpio_cache != nullptr) munmap(ctx->sgpio_cache, AMD_SGPIO_CACHE_SIZE);
    ctx->sgpio_cache = nullptr;
    if (ctx->sgpio_cache_fd >= 0) close_cache_fd(ctx->sgpio_cache_fd);
    ctx->sgpio_cache_fd = -1;
}

// ----- registers -----

int _send_sgpio_register(led_ctx* ctx, const std::string& em_buffer, const sgpio_message& msg) {
    int err = 0;
    // Only a busy controller is tried again, three attempts in all, with the buffer opened anew
    // for each. A short write counts as EIO and ends the loop.
    for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
        int fd = led_open(em_buffer, O_WRONLY);
        if (fd < 0) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't open EM buffer %s: %s", em_buffer.c_str(), strerror(errno));
            return -1;
        }
        ssize_t n = g_amd_sgpio_transport->write(fd, msg.bytes, msg.len);
        // Taken before close and usleep, which may overwrite errno.
        err = n < 0 ? errno : EIO;
        close(fd);
        // Waits after failed attempts and after the last one too, so the caller can send its next
        // register at once.
        usleep(MESSAGE_GAP_US);
        if (n == static_cast<ssize_t>(msg.len)) return 0;
        if (err != EBUSY) break;
    }
    lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't write SGPIO register: %s", strerror(err));
    return -1;
}

int _write_amd_register(const std::string& em_buffer, const amd_drive* drive) {
    sgpio_message msg = sgpio_amd_message(drive->initiator);
    dump_amd(drive->ctx, msg);
    return _send_sgpio_register(drive->ctx, em_buffer, msg);
}

int _write_cfg_register(led_ctx* ctx, const std::string& em_buffer, amd_sgpio_cache_entry* entry, int ibpi) {
    // A pattern outside the table counts as one without a rate. The register is then sent with the
    // rates the bank already has.
    uint8_t rate = ibpi >= 0 && static_cast<size_t>(ibpi) < AMD_SGPIO_RATES ? ibpi_pattern[ibpi] : 0;
    // Generator A, once taken, stays with its pattern; later blinking patterns share generator B.
    if (rate != 0 && entry->blink_gen_a != 0) {
        // On an unused bank, REBUILD takes generator A at rate 7. A later PFA then sets generator
        // B to 3 and leaves A alone.
        entry->blink_gen_b = rate;
        entry->ibpi_b = ibpi;
    } else if (rate != 0) {
        entry->blink_gen_a = rate;
        entry->ibpi_a = ibpi;
    }
    sgpio_message msg = sgpio_cfg_message(entry->blink_gen_a, entry->blink_gen_b);
    dump_cfg(ctx, msg);
    return _send_sgpio_register(ctx, em_buffer, msg);
}

void _set_tx_drive_leds(uint8_t tx[4], amd_sgpio_cache_entry* entry, int bay, int ibpi) {
    // _write_cfg_register must have run before, because it may give generator A to this pattern,
    // and ibpi_a decides which table applies. A bay or pattern out of range leaves the entry
    // alone, and the bytes are built from what it holds.
    if (bay >= 0 && bay < BANK_DRIVES && ibpi >= 0 && static_cast<size_t>(ibpi) < AMD_SGPIO_TRIPLES)
        entry->leds[bay] = ibpi == entry->ibpi_a ? tx_leds_blink_gen_a[ibpi] : tx_leds_blink_gen_b[ibpi];
    build_tx(tx, entry);
}

int _write_tx_register(led_ctx* ctx, const std::string& em_buffer, const uint8_t tx[4]) {
    sgpio_message msg = sgpio_tx_message(tx);
    dump_tx(ctx, msg);
    return _send_sgpio_register(ctx, em_buffer, msg);
}

int _amd_sgpio_init_one(const std::string& em_buffer, const amd_drive* drive, amd_sgpio_cache_entry* entry) {
    bool initialised = true;
    // Only drives that were never set become idle; those already showing a pattern keep it. If
    // none had to be filled in, the bank is taken as initialised and no message is sent.
    for (amd_led_triple& t : entry->leds) {
        if (!triple_is_zero(t)) continue;
        t = tx_leds_blink_gen_a[AMD_SGPIO_INIT_TRIPLE];
        initialised = false;
    }
    if (initialised) return 0;

    led_ctx* ctx = drive->ctx;
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "Initializing host %d..%d:", drive->ata_port, drive->ata_port + 3);
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "\tbuffer: %s", from_ata(em_buffer));
    // Neither the CFG nor the TX message names a bank. The AMD register carries the initiator bit,
    // so it goes out first.
    int rc = _write_amd_register(em_buffer, drive);
    if (rc != 0) return rc;
    // Pattern NONE has no blink rate unless one is configured: the generators stay as the bank has them.
    rc = _write_cfg_register(ctx, em_buffer, entry, LED_IBPI_PATTERN_NONE);
    if (rc != 0) return rc;
    uint8_t tx[4];
    build_tx(tx, entry);
    return _write_tx_register(ctx, em_buffer, tx);
}

// ----- the transport -----

bool _amd_sgpio_em_enabled(const std::string& path, led_ctx* ctx) {
    char text[PATH_MAX_LEN];
    if (get_text_to_dest("/sys/module/libahci/parameters", "ahci_em_messages", text, sizeof(text)) == nullptr ||
        text[0] == 'N') {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Kernel libahci module enclosure management messaging not enabled.\n");
        return false;
    }
    std::string em_dir;
    // The first em_buffer found below the controller stands for the whole controller in the checks
    // that follow.
    if (!_find_file_path(path, "em_buffer", em_dir, ctx)) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Couldn't find base EM path for %s\n", path.c_str());
        return false;
    }
    if (get_text_to_dest(em_dir, "em_message_supported", text, sizeof(text)) == nullptr) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Couldn't get 'em_messages_supported' for %s", em_dir.c_str());
        return false;
    }
    if (strstr(text, "sgpio") == nullptr) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "SGPIO EM not supported for %s\n", em_dir.c_str());
        return false;
    }
    if (get_text_to_dest(em_dir, "ahci_host_caps", text, sizeof(text)) == nullptr) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Couldn't read host capabilities for %s\n", em_dir.c_str());
        return false;
    }
    unsigned long caps = 0;
    // The attribute is read as hexadecimal text.
    if (str_toul(&caps, text, nullptr, 16) != 0) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "Couldn't parse host capabilities for %s", em_dir.c_str());
        return false;
    }
    if ((caps & AHCI_CAP_EMS) == 0) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "EM not supported for %s", em_dir.c_str());
        return false;
    }

    std::string em_buffer = em_dir + "/em_buffer";
    amd_drive drive;
    drive.ctx = ctx;
    // The buffer's path runs through an ata directory, which tells the port and so the bank to
    // initialise first.
    if (_get_amd_sgpio_drive(em_buffer, &drive) != 0) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't find drive info for %s\n", em_buffer.c_str());
        return false;
    }
    amd_sgpio_cache_entry* entry = _get_cache(&drive);
    if (entry == nullptr) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't retrieve cache");
        return false;
    }
    bool ok = init_bank(em_buffer, &drive, entry);
    if (ok) {
        // The cache is given back between the two banks, so another process may use it before the
        // second one is locked.
        amd_sgpio_cache_free(ctx);
        // The other bank of the controller: the four ports after, or before, this one's.
        if (drive.initiator == 0) {
            // Ata port 2 becomes 6, which selects entry 1. Port and bay keep their old values,
            // since initialising a bank does not use them.
            drive.ata_port += BANK_DRIVES;
            drive.initiator = 1;
        } else {
            drive.ata_port -= BANK_DRIVES;
            drive.initiator = 0;
        }
        entry = _get_cache(&drive);
        if (entry == nullptr) {
            lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't retrieve cache");
            // The cache was already released above and the failed call holds nothing, so there is
            // nothing to free.
            return false;
        }
        ok = init_bank(em_buffer, &drive, entry);
    }
    amd_sgpio_cache_free(ctx);
    return ok;
}

// Returns 0 once all three registers are sent and 1 when the pattern is unchanged. Failures are
// reported in more than one form: -1, with errno set for a refused pattern, or -EINVAL when the
// cache cannot be had.
int _amd_sgpio_write(block_device* device, led_ibpi_pattern ibpi) {
    if (ibpi == device->ibpi_prev) return 1;
    if (ibpi < LED_IBPI_PATTERN_NORMAL || ibpi > LED_IBPI_PATTERN_LOCATE_OFF) {
        errno = ERANGE;
        return -1;
    }
    // Refused before the cache is locked or anything is sent.
    if (ibpi == LED_IBPI_PATTERN_DEGRADED || ibpi == LED_IBPI_PATTERN_FAILED_ARRAY) {
        errno = EOPNOTSUPP;
        return -1;
    }
    led_ctx* ctx = device->cntrl->ctx;
    lib_log(ctx, LED_LOG_LEVEL_INFO, "%s", "");
    lib_log(ctx, LED_LOG_LEVEL_INFO, "Setting %s...", ibpi_text(ibpi).c_str());
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "\tdevice: ...%s", from_ata(device->sysfs_path));
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "\tbuffer: ...%s", from_ata(device->cntrl_path));

    amd_drive drive;
    drive.ctx = ctx;
    // The drive is derived from the disk's own path. The path in cntrl_path is common to the
    // controller's disks and may run through another port.
    int rc = _get_amd_sgpio_drive(device->sysfs_path, &drive);
    if (rc != 0) return rc;
    amd_sgpio_cache_entry* entry = _get_cache(&drive);
    if (entry == nullptr) return -EINVAL;

    // A message that fails leaves the bank as the controller still has it.
    amd_sgpio_cache_entry saved = *entry;
    rc = _write_amd_register(device->cntrl_path, &drive);
    // Has to precede the building of the TX bytes, which depend on the generator chosen here.
    if (rc == 0) rc = _write_cfg_register(ctx, device->cntrl_path, entry, ibpi);
    if (rc == 0) {
        uint8_t tx[4];
        _set_tx_drive_leds(tx, entry, drive.drive_bay, ibpi);
        rc = _write_tx_register(ctx, device->cntrl_path, tx);
    }
    // Restored while the lock is still held, so no other process that takes the lock builds on a
    // state the controller did not accept.
    if (rc != 0) *entry = saved;
    amd_sgpio_cache_free(ctx);
    return rc;
}

std::optional<std::string> _amd_sgpio_get_path(const std::string& path, led_ctx* ctx) {
    if (path.size() >= PATH_MAX_LEN) return std::nullopt;
    std::string em_dir;
    // The search returns the first match in name order, so the disks of one controller get the
    // same buffer.
    if (!_find_file_path(path, "em_buffer", em_dir, ctx)) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "Couldn't find EM buffer for %s\n", path.c_str());
        return std::nullopt;
    }
    std::string em_buffer = em_dir + "/em_buffer";
    if (em_buffer.size() >= PATH_MAX_LEN) return std::nullopt;
    return em_buffer;
}
