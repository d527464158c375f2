/*
 * Answers NVMe commands for one emulated drive, building identify data, log pages and PCI
 * configuration from its settings and keeping reservations, features and injected faults in
 * memory. Passthrough commands enter through command() or command_as(), which hold the
 * administration lock while they dispatch to the admin or I/O handlers. Internal requests enter
 * through internal_io() and module_dealloc(), which do not hold that lock during the transfer and
 * take the reservation verdict from the atomic writes_refused. Whatever changes the host
 * identifier, the holder or the type therefore has to refresh that atomic before it releases the
 * lock. Passthrough reads, writes and flushes share storage_io() with the internal requests.
 */
#include "sim/kmod/drives/emulated_nvme_drive.h"

#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_wire.h"
#include "common/pci/pci_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nvme/types.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t MAX_QUEUES = 63;  // zero-based: 64 submission and completion queues

// Identify text fields are padded with spaces and carry no terminator: "1.0" in the 8-byte
// firmware field is followed by five spaces. Longer text is cut at the width.
void put_text(char* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// memcpy lets the target be unaligned, as the registrant count at byte 5 of a reservation report
// is. Byte order is left alone: callers convert where the format asks for little endian.
template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(v));
}

template <typename T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Copies `data` from byte `offset` into the caller's buffer. A command without data has no buffer
// (null) to touch.
void copy_out(const std::vector<uint8_t>& data, uint64_t offset, uint8_t* in, uint32_t in_len) {
    // What the data does not cover reads as zeroes: 64 bytes asked for at offset 500 of a 512-byte
    // page get 12 bytes of data and 52 zeroes, and an offset past the end gets zeroes alone.
    if (in_len == 0) return;
    std::memset(in, 0, in_len);
    if (offset >= data.size()) return;
    std::memcpy(in, data.data() + offset, std::min<uint64_t>(in_len, data.size() - offset));
}

}  // namespace

// Places an 8-byte identifier as Set Features does in its short form: little endian in the first 8
// bytes, zeroes after it. Both ways thus give identifiers that compare equal.
NvmeHostId nvme_host_id(uint64_t id8) {
    NvmeHostId h{};
    const uint64_t le = htole64(id8);
    std::memcpy(h.data(), &le, sizeof(le));
    return h;
}

// Takes 32 hex digits of either case with dashes anywhere; the bytes keep the order of the text,
// so a leading "0a" becomes byte 0. `id` is assigned only after the whole text has parsed, and
// stays as it was on failure.
bool nvme_host_id_from_text(const std::string& text, NvmeHostId& id) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32) return false;
    NvmeHostId out{};
    for (size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (char c : hex.substr(2 * i, 2)) {
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        out[i] = static_cast<uint8_t>(v);
    }
    id = out;
    return true;
}

EmulatedNvmeConfig emulated_nvme_default_config(int index, uint64_t bytes, unsigned lba_shift,
                                                const std::string& backing_dir, int numa_nodes) {
    EmulatedNvmeConfig c;
    c.index = index;
    char serial[21];
    std::snprintf(serial, sizeof(serial), "QSIM%08d", index);
    c.serial = serial;
    c.model = "Qorin Emulated NVMe";
    c.firmware = "1.0";
    c.subnqn = "nqn.2024-01.io.qorin:sim:" + c.serial;
    c.lba_shift = lba_shift;
    // A size that is no multiple of the block is rounded down: 10000 bytes with 4096-byte blocks
    // make 2 blocks.
    c.blocks = bytes >> lba_shift;
    c.backing_path = backing_dir + "/nvme" + std::to_string(index) + ".img";
    // Drives are dealt over the nodes in turn: with two nodes, drive 5 lands on node 1.
    c.numa_node = numa_nodes > 0 ? index % numa_nodes : 0;
    c.psid = "PSID-" + c.serial;
    return c;
}

// `config` is moved into cfg first and storage_ is built from cfg, so cfg has to be initialized
// before storage_. The TPer exists only on self-encrypting drives; its presence also decides the
// Security bit in identify_ctrl() and whether security() accepts commands.
EmulatedNvmeDrive::EmulatedNvmeDrive(EmulatedNvmeConfig config)
    : cfg(std::move(config)), storage_(cfg.backing_path, cfg.lba_shift, cfg.blocks, cfg.durable) {
    if (cfg.self_encrypting) {
        OpalTperSim::Config tc;
        tc.msid = "MSID-" + cfg.serial;
        tc.psid = cfg.psid;
        tper_ = std::make_unique<OpalTperSim>(tc);
    }
}

// Wakes SMART requests that still hang in begin_fetch().
EmulatedNvmeDrive::~EmulatedNvmeDrive() { smart_.release(); }

int EmulatedNvmeDrive::open_backing() {
    std::lock_guard<std::mutex> g(lock);
    return storage_.open();
}

// Bus index + 1 is the secondary bus that drive_slot_port_config() gives the port above this
// drive, so the two must change together.
std::string EmulatedNvmeDrive::address() const { return qorin_os_pci_dev_addr(0, cfg.index + 1, 0, 0); }

uint64_t EmulatedNvmeDrive::address_value() const {
    pci_bdf_t bdf{};
    qorin_os_pci_parse_addr(address(), bdf);
    return bdf.value();
}

// Taken from the identify data rather than from cfg, so it matches what a host reads, including
// the cut at the width of the field.
std::string EmulatedNvmeDrive::nqn() const { return qorin_nvme_subnqn_text(identify_ctrl().data()); }

std::string EmulatedNvmeDrive::wwid() const {
    if (!cfg.wwid.empty()) return cfg.wwid;
    char text[32];
    // Without a configured identifier one is derived from the index: drive 3 gets
    // eui.51b0000000000003.
    std::snprintf(text, sizeof(text), "eui.%016llx", static_cast<unsigned long long>(0x51b0000000000000ull + cfg.index));
    return text;
}

std::vector<uint8_t> EmulatedNvmeDrive::identify_ctrl() const {
    nvme_id_ctrl id{};
    id.vid = htole16(cfg.vid);
    id.ssvid = htole16(cfg.ssvid);
    put_text(id.sn, sizeof(id.sn), cfg.serial);
    put_text(id.mn, sizeof(id.mn), cfg.model);
    put_text(id.fr, sizeof(id.fr), cfg.firmware);
    // A power of two in units of the minimum page size, which register_page() gives as 4 KiB: 32
    // pages, so 128 KiB per transfer.
    id.mdts = 5;
    id.cntlid = htole16(static_cast<uint16_t>(cfg.index + 1));
    id.ver = htole32(0x10400);
    id.ctratt = htole32(1u << 13);
    id.oacs = htole16(1u << 9 | (tper_ ? 1u : 0u));                   // Get LBA Status, Security
    // Extended data for Get Log Page, which includes the page offset that get_log() takes from
    // CDW12 and CDW13.
    id.lpa = 1u << 2;
    // Temperatures are in kelvin: 343 is about 70 degrees Celsius, and the critical 358 about 85.
    id.wctemp = htole16(343);
    id.cctemp = htole16(358);
    // Each half is a power of two for the required and the largest entry size: 64-byte submission
    // entries here, 16-byte completion entries below.
    id.sqes = 0x66;
    id.cqes = 0x44;
    id.nn = htole32(1);
    id.oncs = htole16((1u << 1) | (1u << 2) | (1u << 3) | (1u << 5));  // uncorrectable, DSM, zeroes, reservations
    id.vwc = 1;
    std::memcpy(id.subnqn, cfg.subnqn.data(), std::min(cfg.subnqn.size(), sizeof(id.subnqn)));
    std::vector<uint8_t> out(sizeof(id));
    std::memcpy(out.data(), &id, sizeof(id));
    return out;
}

std::vector<uint8_t> EmulatedNvmeDrive::identify_ns() const {
    nvme_id_ns ns{};
    ns.nsze = ns.ncap = ns.nuse = htole64(cfg.blocks);
    ns.nlbaf = 1;  // zero-based: two formats
    ns.lbaf[0].ds = 9;
    ns.lbaf[1].ds = 12;
    // Index into the two formats above, whose sizes are powers of two: 4096-byte blocks choose
    // format 1, and any other shift reports format 0 with 512 bytes.
    ns.flbas = cfg.lba_shift == 12 ? 1 : 0;
    ns.dlfeat = static_cast<uint8_t>(storage_.dealloc_read());  // what deallocated blocks read as
    // Bits 1 to 6 announce the six reservation types; bit 0, persistence through power loss, stays
    // clear.
    ns.rescap = 0x7e;
    std::vector<uint8_t> out(sizeof(ns));
    std::memcpy(out.data(), &ns, sizeof(ns));
    return out;
}

std::vector<uint8_t> EmulatedNvmeDrive::pci_config() const {
    std::vector<uint8_t> c(4096, 0);
    put<uint16_t>(&c[0x00], cfg.vid);
    put<uint16_t>(&c[0x02], 0x0001);
    put<uint16_t>(&c[0x04], 0x0006);  // memory space, bus master
    c[0x09] = 0x02;                   // programming interface: NVM Express
    c[0x0a] = 0x08;                   // sub-class: non-volatile memory
    c[0x0b] = 0x01;                   // class: mass storage
    // Each drive gets a 64 KiB window of its own: drive 2 has its BAR at 0xf0020000.
    const uint64_t bar0 = 0xf0000000ull + (static_cast<uint64_t>(cfg.index) << 16);
    put<uint32_t>(&c[0x10], static_cast<uint32_t>(bar0) | 0x4);  // 64-bit memory BAR
    put<uint32_t>(&c[0x14], static_cast<uint32_t>(bar0 >> 32));
    put<uint16_t>(&c[0x2c], cfg.ssvid);
    put<uint16_t>(&c[0x2e], 0x0001);
    return c;
}

std::vector<uint8_t> EmulatedNvmeDrive::register_page() const {
    std::vector<uint8_t> r(4096, 0);
    // CAP: MQES 1023 (zero-based), CQR, TO 20 (10 s), CSS NVM, MPSMIN 0, MPSMAX 4.
    const uint64_t cap = 1023ull | 1ull << 16 | 20ull << 24 | 1ull << 37 | 4ull << 52;
    put<uint64_t>(&r[0x00], htole64(cap));
    put<uint32_t>(&r[0x08], htole32(0x10400));  // VS 1.4
    return r;
}

// `status` is an NVMe status when positive and an errno when negative; command() hands it back
// unchanged. An I/O opcode is also armed in faults_, which storage_io() and module_dealloc()
// consult, so both entries fail.
void EmulatedNvmeDrive::fail_command(bool admin, uint8_t opcode, int status) {
    std::lock_guard<std::mutex> g(lock);
    cmd_faults[{admin, opcode}] = status;
    // A queued command reports an errno failure as an internal error.
    if (!admin) faults_.fail_always(opcode, status > 0 ? static_cast<uint16_t>(status) : 0x06);
}

void EmulatedNvmeDrive::clear_faults() {
    std::lock_guard<std::mutex> g(lock);
    cmd_faults.clear();
    // fail_command() records I/O faults in both places, so both are emptied.
    faults_.clear();
}

void EmulatedNvmeDrive::set_removed(bool removed) {
    std::lock_guard<std::mutex> g(lock);
    gone = removed;
    // The flag serves the paths that take the administration lock; faults_ is told separately and
    // has to agree with it.
    faults_.set_gone(removed);
}

bool EmulatedNvmeDrive::removed() const {
    std::lock_guard<std::mutex> g(lock);
    return gone;
}

void EmulatedNvmeDrive::set_temperature(uint16_t kelvin) {
    std::lock_guard<std::mutex> g(lock);
    temperature = kelvin;
}

// Replaces the whole set of marks. The storage has its own lock for them, so the administration
// lock is not needed.
void EmulatedNvmeDrive::set_unrecoverable(std::vector<std::pair<uint64_t, uint32_t>> ranges) {
    storage_.set_marks(ranges);
}

void EmulatedNvmeDrive::set_lba_status_log(std::vector<uint8_t> raw) {
    std::lock_guard<std::mutex> g(lock);
    // From now on these bytes are the log as they stand. An empty vector is an override too, and
    // the page then reads as zeroes.
    lba_log_override = std::move(raw);
}

// One entry per Dataset Management command that passed the length and reservation checks, holding
// its number of ranges; commands with hints alone are included.
std::vector<uint32_t> EmulatedNvmeDrive::dsm_commands() const {
    std::lock_guard<std::mutex> g(lock);
    return dsm_log;
}

bool EmulatedNvmeDrive::volatile_write_cache() const {
    std::lock_guard<std::mutex> g(lock);
    return vwc;
}

int EmulatedNvmeDrive::command(bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                               uint32_t in_len) {
    // A hanging SMART request waits outside the administration lock.
    if (admin && cmd.opcode == nvme_admin_get_log_page && (cmd.cdw10 & 0xff) == NVME_LOG_LID_SMART)
        if (int status = smart_.begin_fetch(); status != 0) return status;
    std::lock_guard<std::mutex> g(lock);
    // Removal is tested before injected faults, and both before the command runs, so a failed
    // command leaves the drive's state alone. Returns 0, an NVMe status or a negative errno.
    cmd.result = 0;
    if (gone) return -ENODEV;
    if (auto it = cmd_faults.find({admin, cmd.opcode}); it != cmd_faults.end()) return it->second;
    int rc = admin ? admin_command(cmd, out, out_len, in, in_len) : io_command(cmd, out, out_len, in, in_len);
    // The command may have changed the host identifier or the reservation, so the verdict for
    // internal_io() is renewed before the lock goes. The early returns above change neither.
    writes_refused.store(write_blocked(), std::memory_order_release);
    return rc;
}

// Runs one command as another host by swapping host_id under the lock. Neither cmd_faults nor the
// SMART fetch control is consulted here, so such a SMART request is not counted and cannot hang.
int EmulatedNvmeDrive::command_as(const NvmeHostId& host, bool admin, nvme_passthru_cmd& cmd, const uint8_t* out,
                                  uint32_t out_len, uint8_t* in, uint32_t in_len) {
    std::lock_guard<std::mutex> g(lock);
    cmd.result = 0;
    if (gone) return -ENODEV;
    const NvmeHostId mine = host_id;
    host_id = host;
    int rc = admin ? admin_command(cmd, out, out_len, in, in_len) : io_command(cmd, out, out_len, in, in_len);
    // Restored before the verdict is computed, because writes_refused speaks for the drive's own
    // host. A host identifier that the command itself set is undone with it.
    host_id = mine;
    writes_refused.store(write_blocked(), std::memory_order_release);
    return rc;
}

int EmulatedNvmeDrive::admin_command(nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                                     uint32_t in_len) {
    switch (cmd.opcode) {
    case nvme_admin_identify: {
        const uint8_t cns = cmd.cdw10 & 0xff;
        if (cns == NVME_IDENTIFY_CNS_CTRL) {
            copy_out(identify_ctrl(), 0, in, in_len);
            return 0;
        }
        if (cns == NVME_IDENTIFY_CNS_NS) {
            // Only the namespace structure depends on the namespace id; the controller structure
            // above is returned for any.
            if (cmd.nsid != cfg.nsid) return NVME_SC_INVALID_NS;
            copy_out(identify_ns(), 0, in, in_len);
            return 0;
        }
        return NVME_SC_INVALID_FIELD;
    }
    case nvme_admin_get_log_page:
        return get_log(cmd, in, in_len);
    case nvme_admin_set_features:
        return features(true, cmd, out, out_len, in, in_len);
    case nvme_admin_get_features:
        return features(false, cmd, out, out_len, in, in_len);
    case nvme_admin_get_lba_status:
        return get_lba_status(cmd, in, in_len);
    case nvme_admin_security_send:
        return security(true, cmd, out, out_len, in, in_len);
    case nvme_admin_security_recv:
        return security(false, cmd, out, out_len, in, in_len);
    default:
        return NVME_SC_INVALID_OPCODE;
    }
}

// Security Send / Receive carry the protocol in CDW10 bits 31:24, the ComID (SP specific) in bits
// 23:8 and the transfer length in CDW11; the TPer answers 0 or an NVMe status.
int EmulatedNvmeDrive::security(bool send, const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len,
                                uint8_t* in, uint32_t in_len) {
    // The same answer as for an unknown opcode, in line with the Security bit that identify_ctrl()
    // then leaves clear.
    if (!tper_) return NVME_SC_INVALID_OPCODE;
    const uint8_t protocol = static_cast<uint8_t>(cmd.cdw10 >> 24);
    // The cast drops the protocol bits above: CDW10 0x0107fe00 gives protocol 0x01 and ComID
    // 0x07fe.
    const uint16_t comid = static_cast<uint16_t>(cmd.cdw10 >> 8);
    // The length comes from the command but is held to the caller's buffer, here and for the
    // receive below.
    if (send) return tper_->security_send(protocol, comid, out, std::min(out_len, cmd.cdw11));
    return tper_->security_recv(protocol, comid, in, std::min(in_len, cmd.cdw11));
}

int EmulatedNvmeDrive::io_command(nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                                  uint32_t in_len) {
    // Holds for every opcode below, flush included.
    if (cmd.nsid != cfg.nsid) return NVME_SC_INVALID_NS;
    switch (cmd.opcode) {
    case nvme_cmd_resv_register:
        return reservation_register(cmd, out, out_len);
    case nvme_cmd_resv_acquire:
        return reservation_acquire(cmd, out, out_len);
    case nvme_cmd_resv_release:
        return reservation_release(cmd, out, out_len);
    case nvme_cmd_resv_report:
        return reservation_report(cmd, in, in_len);
    case nvme_cmd_dsm:
        return dataset_management(cmd, out, out_len);
    case nvme_cmd_read:
    case nvme_cmd_write:
    case nvme_cmd_flush:
        return node_io(cmd, out, out_len, in, in_len);
    default:
        // Write zeroes and the rest of the I/O command set travel through the queues, not here.
        return NVME_SC_INVALID_OPCODE;
    }
}

// Serves Set and Get together: a set stores the value and then reports it through cmd.result as a
// get would. The caller holds the lock, and command() renews the write verdict afterwards, which a
// new host identifier needs.
int EmulatedNvmeDrive::features(bool set, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                                uint32_t in_len) {
    const uint8_t fid = cmd.cdw10 & 0xff;
    const uint8_t sel = (cmd.cdw10 >> 8) & 0x7;
    switch (fid) {
    case NVME_FEAT_FID_VOLATILE_WC:
        if (set) vwc = (cmd.cdw11 & 1) != 0;
        cmd.result = sel == NVME_GET_FEATURES_SEL_DEFAULT ? 1 : (vwc ? 1 : 0);
        return 0;
    case NVME_FEAT_FID_TEMP_THRESH: {
        // Bits 21:20 choose the threshold and bits 15:0 hold kelvin: CDW11 0x00100111 addresses
        // the under-temperature threshold with 273 K.
        const bool under = ((cmd.cdw11 >> 20) & 0x3) == 1;
        if (((cmd.cdw11 >> 16) & 0xf) != 0) return NVME_SC_INVALID_FIELD;  // only the composite sensor
        if (set) (under ? under_temp : over_temp) = static_cast<uint16_t>(cmd.cdw11 & 0xffff);
        cmd.result = under ? under_temp : over_temp;
        return 0;
    }
    case NVME_FEAT_FID_NUM_QUEUES:
        if (set) {
            // Both counts are zero-based and capped one by one: CDW11 0x00ff0007 asks for 256
            // completion and 8 submission queues and is granted 0x003f0007, which is 64 and 8.
            const uint32_t nsq = std::min<uint32_t>(cmd.cdw11 & 0xffff, MAX_QUEUES);
            const uint32_t ncq = std::min<uint32_t>(cmd.cdw11 >> 16, MAX_QUEUES);
            queues = ncq << 16 | nsq;
        }
        cmd.result = sel == NVME_GET_FEATURES_SEL_DEFAULT || queues == 0 ? (uint32_t{MAX_QUEUES} << 16 | MAX_QUEUES)
                                                                          : queues;
        return 0;
    case NVME_FEAT_FID_HOST_ID: {
        // EXHID (CDW11 bit 0): the 16-byte form.
        const uint32_t len = (cmd.cdw11 & 1) ? 16 : 8;
        // Over a fabric the host identifier is the one the host connected with.
        if (set && !cfg.fabric_transport.empty()) return NVME_SC_CMD_SEQ_ERROR;
        if (set) {
            if (out_len < len) return NVME_SC_INVALID_FIELD;
            // Cleared first so that the 8-byte form leaves zeroes in the upper half, as
            // nvme_host_id() does; leftovers of a longer identifier would make the comparisons
            // with registrants fail.
            host_id = NvmeHostId{};
            std::memcpy(host_id.data(), out, len);
            return 0;
        }
        if (in_len < len) return NVME_SC_INVALID_FIELD;
        std::memset(in, 0, in_len);
        std::memcpy(in, host_id.data(), len);
        return 0;
    }
    default:
        return NVME_SC_INVALID_FIELD;
    }
}

std::vector<uint8_t> EmulatedNvmeDrive::lba_status_log() const {
    if (lba_log_override) return *lba_log_override;
    // A copy taken once, so the sizes, the count and the descriptors below agree even if marks
    // change meanwhile.
    const auto unrecoverable = storage_.marks();
    // A 16-byte header, then one 16-byte namespace element and 16 bytes per range when there are
    // marks: two ranges make 64 bytes.
    std::vector<uint8_t> log(unrecoverable.empty() ? 16 : 32 + 16 * unrecoverable.size(), 0);
    uint64_t estimate = 0;
    if (!unrecoverable.empty()) {
        put<uint32_t>(&log[16], htole32(cfg.nsid));
        put<uint32_t>(&log[20], htole32(static_cast<uint32_t>(unrecoverable.size())));
        log[24] = 0x10;  // recommended action: tracked LBAs
        for (size_t i = 0; i < unrecoverable.size(); ++i) {
            put<uint64_t>(&log[32 + 16 * i], htole64(unrecoverable[i].first));
            put<uint32_t>(&log[40 + 16 * i], htole32(unrecoverable[i].second));
            estimate += unrecoverable[i].second;
        }
    }
    put<uint32_t>(&log[0], htole32(static_cast<uint32_t>(log.size())));
    put<uint32_t>(&log[4], htole32(unrecoverable.empty() ? 0 : 1));
    put<uint32_t>(&log[8], htole32(static_cast<uint32_t>(std::min<uint64_t>(estimate, UINT32_MAX))));
    put<uint16_t>(&log[14], htole16(static_cast<uint16_t>(generation)));
    return log;
}

int EmulatedNvmeDrive::get_log(nvme_passthru_cmd& cmd, uint8_t* in, uint32_t in_len) {
    const uint8_t lid = cmd.cdw10 & 0xff;
    // The page is built whole and then cut at this offset, so a host may fetch it in pieces; each
    // piece is built anew from the values of that moment.
    const uint64_t offset = cmd.cdw12 | static_cast<uint64_t>(cmd.cdw13) << 32;
    if (lid == NVME_LOG_LID_SMART) {
        nvme_smart_log smart{};
        smart.temperature[0] = static_cast<uint8_t>(temperature);
        smart.temperature[1] = static_cast<uint8_t>(temperature >> 8);
        const DriveSmart::Values v = smart_.values();
        smart.critical_warning = v.critical_warning;
        smart.avail_spare = v.avail_spare;
        smart.spare_thresh = v.spare_thresh;
        smart.percent_used = v.percent_used;
        smart.power_cycles[0] = 1;
        // Added to the bits a test has set, and judged against the threshold in force now, so a
        // Set Features shows in the next read. Reaching the threshold already counts.
        if (temperature >= over_temp) smart.critical_warning |= NVME_SMART_CRIT_TEMPERATURE;
        std::vector<uint8_t> page(sizeof(smart));
        std::memcpy(page.data(), &smart, sizeof(smart));
        copy_out(page, offset, in, in_len);
        return 0;
    }
    if (lid == NVME_LOG_LID_LBA_STATUS) {
        copy_out(lba_status_log(), offset, in, in_len);
        return 0;
    }
    return NVME_SC_INVALID_LOG_PAGE;
}

int EmulatedNvmeDrive::get_lba_status(nvme_passthru_cmd& cmd, uint8_t* in, uint32_t in_len) {
    if (cmd.nsid != cfg.nsid) return NVME_SC_INVALID_NS;
    const uint64_t slba = cmd.cdw10 | static_cast<uint64_t>(cmd.cdw11) << 32;
    // CDW12 counts dwords from zero: 9 means 40 bytes, which leaves room for two 16-byte
    // descriptors after the 8-byte header. Widening before the addition keeps the largest value
    // from wrapping to 0.
    const uint64_t len = std::min<uint64_t>((static_cast<uint64_t>(cmd.cdw12) + 1) * 4, in_len);
    const uint32_t rl = cmd.cdw13 & 0xffff;
    const uint8_t atype = cmd.cdw13 >> 24;
    if (atype != 0x10 && atype != 0x11) return NVME_SC_INVALID_FIELD;
    if (slba >= cfg.blocks || len < 8) return NVME_SC_LBA_RANGE;
    std::memset(in, 0, in_len);
    const uint64_t end = rl == 0 ? cfg.blocks : std::min<uint64_t>(cfg.blocks, slba + rl);
    const uint64_t room = (len - 8) / 16;
    uint32_t n = 0;
    bool complete = true;
    for (const auto& [start, count] : storage_.marks()) {
        // Each mark is clipped to the range asked for: 50 blocks marked at 100, queried from 120
        // for 10 blocks, give 120 to 129 and an NLB of 9.
        uint64_t s = std::max(start, slba), e = std::min<uint64_t>(start + count, end);
        if (s >= e) continue;
        // Tested only when another range does overlap, so a list that exactly fills the buffer
        // still counts as complete.
        if (n == room) {
            complete = false;
            break;
        }
        // The host reads NLB as one less than the blocks of the range.
        put<uint64_t>(in + 8 + 16 * n, htole64(s));
        put<uint32_t>(in + 16 + 16 * n, htole32(static_cast<uint32_t>(e - s - 1)));
        ++n;
    }
    put<uint32_t>(in, htole32(n));
    in[4] = complete ? (rl == 0 ? 2 : 1) : 0;
    return 0;
}

// Judges for whichever host is in host_id at the moment, with the lock held. The holder itself and
// a drive without a reservation are not blocked.
bool EmulatedNvmeDrive::write_blocked() const {
    // Under Write Exclusive only the holder writes; other types are not offered by this drive's hosts.
    return holder && *holder != host_id && (rtype == NVME_RESERVATION_RTYPE_WE || rtype == NVME_RESERVATION_RTYPE_EA);
}

// Returns end() for a host that is not registered. The iterator does not outlive an insertion or
// removal in registrants.
std::vector<std::pair<NvmeHostId, uint64_t>>::iterator EmulatedNvmeDrive::registrant(const NvmeHostId& host) {
    return std::find_if(registrants.begin(), registrants.end(), [&](const auto& r) { return r.first == host; });
}

int EmulatedNvmeDrive::reservation_register(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len) {
    if (out_len < 16) return NVME_SC_INVALID_FIELD;
    const uint32_t action = cmd.cdw10 & 0x7;
    const bool iekey = (cmd.cdw10 & (1u << 3)) != 0;
    const uint64_t crkey = le64toh(get<uint64_t>(out)), nrkey = le64toh(get<uint64_t>(out + 8));
    auto it = registrant(host_id);
    // False for an unregistered host, so the cases that rely on it never dereference end(). IEKEY
    // waives the comparison of keys but not the registration.
    const bool key_ok = it != registrants.end() && (iekey || it->second == crkey);
    switch (action) {
    case NVME_RESERVATION_RREGA_REGISTER_KEY:
        // Registering again with the same key succeeds and changes nothing, not even the
        // generation. A host registered with key 5 that sends 7 gets a conflict and has to use the
        // replace action.
        if (it != registrants.end()) return it->second == nrkey ? 0 : NVME_SC_RESERVATION_CONFLICT;
        registrants.emplace_back(host_id, nrkey);
        break;
    case NVME_RESERVATION_RREGA_UNREGISTER_KEY:
        if (!key_ok) return NVME_SC_RESERVATION_CONFLICT;
        registrants.erase(it);
        // A reservation cannot outlast the registration of its holder.
        if (holder == host_id) holder.reset();
        break;
    case NVME_RESERVATION_RREGA_REPLACE_KEY:
        if (!key_ok) return NVME_SC_RESERVATION_CONFLICT;
        it->second = nrkey;
        break;
    default:
        return NVME_SC_INVALID_FIELD;
    }
    ++generation;
    return 0;
}

int EmulatedNvmeDrive::reservation_acquire(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len) {
    if (out_len < 16) return NVME_SC_INVALID_FIELD;
    const uint32_t action = cmd.cdw10 & 0x7;
    const uint8_t type = (cmd.cdw10 >> 8) & 0xff;
    const uint64_t crkey = le64toh(get<uint64_t>(out)), prkey = le64toh(get<uint64_t>(out + 8));
    auto it = registrant(host_id);
    // Only a registered host gets further, with its current key or with the ignore bit set; this
    // is tested before the type and the action.
    if (it == registrants.end() || (!(cmd.cdw10 & (1u << 3)) && it->second != crkey))
        return NVME_SC_RESERVATION_CONFLICT;
    if (type < NVME_RESERVATION_RTYPE_WE || type > NVME_RESERVATION_RTYPE_EAAR) return NVME_SC_INVALID_FIELD;
    if (action == NVME_RESERVATION_RACQA_ACQUIRE) {
        // The holder may acquire again with the type it already has; another type needs a release
        // first. Acquiring leaves the generation alone.
        if (holder && (*holder != host_id || rtype != type)) return NVME_SC_RESERVATION_CONFLICT;
        holder = host_id;
        rtype = type;
        return 0;
    }
    if (action != NVME_RESERVATION_RACQA_PREEMPT) return NVME_SC_INVALID_FIELD;
    // Preempt: the registrants holding the preempt key lose their registration, and with it the
    // reservation when one of them held it.
    bool found = false;
    bool holder_preempted = false;
    for (auto r = registrants.begin(); r != registrants.end();) {
        // The caller's own registration is spared even when its key equals the preempt key.
        if (r->second == prkey && r->first != host_id) {
            found = true;
            // Has to be noted before the erase below destroys the entry.
            if (holder == r->first) holder_preempted = true;
            r = registrants.erase(r);
        } else {
            ++r;
        }
    }
    if (!found) return NVME_SC_RESERVATION_CONFLICT;
    // When the victims did not include the holder, they lose their registrations but the
    // reservation stays with its holder and keeps its type.
    if (holder_preempted || !holder) {
        holder = host_id;
        rtype = type;
    }
    ++generation;
    return 0;
}

int EmulatedNvmeDrive::reservation_release(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len) {
    if (out_len < 8) return NVME_SC_INVALID_FIELD;
    const uint32_t action = cmd.cdw10 & 0x7;
    const uint8_t type = (cmd.cdw10 >> 8) & 0xff;
    const uint64_t crkey = le64toh(get<uint64_t>(out));
    auto it = registrant(host_id);
    if (it == registrants.end() || (!(cmd.cdw10 & (1u << 3)) && it->second != crkey))
        return NVME_SC_RESERVATION_CONFLICT;
    if (action == NVME_RESERVATION_RRELA_CLEAR) {
        // Clear removes every registration, the caller's own included, along with the reservation,
        // whichever host held it.
        registrants.clear();
        holder.reset();
        ++generation;
        return 0;
    }
    if (action != NVME_RESERVATION_RRELA_RELEASE) return NVME_SC_INVALID_FIELD;
    if (!holder || *holder != host_id) return 0;  // nothing held by this host: no effect
    if (rtype != type) return NVME_SC_INVALID_FIELD;
    // A release ends the reservation only: registrations and the generation stay as they are.
    holder.reset();
    return 0;
}

int EmulatedNvmeDrive::reservation_report(const nvme_passthru_cmd& cmd, uint8_t* in, uint32_t in_len) {
    const bool eds = (cmd.cdw11 & 1) != 0;
    // The extended form uses 64 bytes for header and entry, the short one 24: two registrants take
    // 192 or 72 bytes.
    const size_t head = eds ? 64 : 24, entry = eds ? 64 : 24;
    std::vector<uint8_t> r(head + entry * registrants.size(), 0);
    put<uint32_t>(&r[0], htole32(generation));
    r[4] = holder ? rtype : 0;
    // The count is always the full one, even if copy_out() cuts the entries to a short buffer, so
    // a host can size its next request from it.
    put<uint16_t>(&r[5], htole16(static_cast<uint16_t>(registrants.size())));
    size_t i = 0;
    for (const auto& [host, key] : registrants) {
        uint8_t* e = &r[head + entry * i++];
        put<uint16_t>(e, htole16(static_cast<uint16_t>(cfg.index + 1)));
        e[2] = holder == host ? 1 : 0;
        if (eds) {
            // The two forms swap the fields: the extended one has the key before the 16-byte
            // identifier, the short one has the first 8 bytes of the identifier before the key.
            put<uint64_t>(e + 8, htole64(key));
            std::memcpy(e + 16, host.data(), 16);
        } else {
            std::memcpy(e + 8, host.data(), 8);
            put<uint64_t>(e + 16, htole64(key));
        }
    }
    copy_out(r, 0, in, in_len);
    return 0;
}

int EmulatedNvmeDrive::dataset_management(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len) {
    // The number of ranges is zero-based, so CDW10 0 means one range and 255 means 256 ranges in
    // 4096 bytes.
    const uint32_t nr = (cmd.cdw10 & 0xff) + 1;
    if (out_len < nr * sizeof(nvme_dsm_range)) return NVME_SC_INVALID_FIELD;
    if (write_blocked()) return NVME_SC_RESERVATION_CONFLICT;
    dsm_log.push_back(nr);
    if (!(cmd.cdw11 & NVME_DSMGMT_AD)) return 0;  // hints alone change nothing
    // All ranges are checked before the first is deallocated, so a bad one at the end leaves the
    // data untouched.
    for (uint32_t i = 0; i < nr; ++i) {
        const uint8_t* r = out + i * sizeof(nvme_dsm_range);
        const uint64_t nlb = le32toh(get<uint32_t>(r + 4)), slba = le64toh(get<uint64_t>(r + 8));
        // Written as a subtraction so that a huge start or length cannot wrap: with 1000 blocks,
        // 20 blocks at 990 fail because 20 > 10.
        if (slba > cfg.blocks || nlb > cfg.blocks - slba) return NVME_SC_LBA_RANGE;
    }
    for (uint32_t i = 0; i < nr; ++i) {
        const uint8_t* r = out + i * sizeof(nvme_dsm_range);
        const uint64_t nlb = le32toh(get<uint32_t>(r + 4)), slba = le64toh(get<uint64_t>(r + 8));
        if (nlb == 0 || storage_.fd() < 0) continue;
        if (int rc = storage_.deallocate(slba, nlb)) {
            spdlog::warn("Emulated nvme{}: deallocation not possible on its backing file: {}", cfg.index,
                         std::strerror(-rc));
            // Ranges handled before the failing one stay deallocated.
            return NVME_SC_INTERNAL;
        }
    }
    return 0;
}

namespace {

// A failure injected for an opcode, as the module reports it to its internal requests: a reservation
// conflict, a medium error (any status of the media error type), or an I/O error.
int internal_errno(uint16_t status) {
    const uint16_t field = qorin_nvme_status_from_code(status, 0);
    const uint16_t sct = qorin_nvme_status_sct(field), sc = qorin_nvme_status_sc(field);
    // The same errno that storage_io() uses for a refused write, which node_io() turns back into a
    // reservation conflict.
    if (sct == QORIN_NVME_SCT_GENERIC && sc == QORIN_NVME_SC_RESERVATION_CONFLICT) return -EBADE;
    if (sct == QORIN_NVME_SCT_MEDIA_ERROR) return -ENODATA;
    return -EIO;
}

uint8_t internal_opcode(int32_t type) {
    switch (type) {
    case QORIN_IIO_READ:
        return nvme_cmd_read;
    case QORIN_IIO_WRITE:
        return nvme_cmd_write;
    case QORIN_IIO_WRITE_ZEROES:
        return nvme_cmd_write_zeroes;
    case QORIN_IIO_WRITE_UNCORRECTABLE:
        return nvme_cmd_write_uncor;
    default:
        // Flush and any type not named above look up the fault of the flush opcode.
        return nvme_cmd_flush;
    }
}

}  // namespace

// The administration lock is held only briefly inside removed(), so a long transfer does not hold
// up admin commands.
int EmulatedNvmeDrive::internal_io(const qorin_internal_req& req, uint8_t* data) {
    if (removed()) return -ENODEV;
    return storage_io(req, data, writes_refused.load(std::memory_order_acquire));
}

// Shared by internal_io() and node_io(). The caller passes the reservation verdict in `refused`,
// because the two judge for different hosts. Returns 0 or a negative errno, with checks in the
// order range, injected fault, reservation.
int EmulatedNvmeDrive::storage_io(const qorin_internal_req& req, uint8_t* data, bool refused) {
    const uint64_t bs = uint64_t{1} << cfg.lba_shift, size = cfg.blocks << cfg.lba_shift;
    const bool flush = req.type == QORIN_IIO_FLUSH;
    const bool data_req = req.type == QORIN_IIO_READ || req.type == QORIN_IIO_WRITE;
    // Reads and writes may end inside a block (the module moves whole blocks and copies the part
    // asked for); every request starts on a block.
    const uint64_t whole = (req.length + bs - 1) / bs * bs;
    // `whole` is the length rounded up to blocks: 5000 bytes become 8192 with 4096-byte blocks.
    // The test whole < req.length catches a length so large that the rounding wrapped.
    if (!flush && (req.offset % bs != 0 || (!data_req && req.length % bs != 0) || whole < req.length ||
                   req.offset > size || whole > size - req.offset))
        return -EINVAL;
    if (data_req && data == nullptr) return -EINVAL;
    if (faults_.armed())
        if (auto status = faults_.failure(internal_opcode(req.type))) return internal_errno(*status);
    const bool writes = req.type == QORIN_IIO_WRITE || req.type == QORIN_IIO_WRITE_ZEROES ||
                        req.type == QORIN_IIO_WRITE_UNCORRECTABLE;
    if (writes && refused) return -EBADE;
    const uint64_t lba = req.offset >> cfg.lba_shift, n = whole >> cfg.lba_shift;
    std::vector<uint8_t> bounce;
    iovec v{data, static_cast<size_t>(req.length)};
    // The storage moves whole blocks, so a request that ends inside one goes through a buffer of
    // the rounded size.
    if (data_req && whole != req.length) {
        bounce.assign(whole, 0);
        v = {bounce.data(), bounce.size()};
    }
    switch (req.type) {
    case QORIN_IIO_READ: {
        // One marked block fails the whole read before any data is copied.
        if (storage_.marked(lba, n)) return -ENODATA;
        int rc = storage_.read(lba, n, &v, 1);
        if (rc == 0 && !bounce.empty()) std::memcpy(data, bounce.data(), req.length);
        return rc;
    }
    case QORIN_IIO_WRITE:
        if (!bounce.empty()) {
            // The rest of the last block keeps what it held.
            iovec last{bounce.data() + whole - bs, static_cast<size_t>(bs)};
            // Read before the caller's data is copied over it: of a 5000-byte write with 4096-byte
            // blocks, the last 3192 bytes of the second block come from here.
            if (int rc = storage_.read(lba + n - 1, 1, &last, 1)) return rc;
            std::memcpy(bounce.data(), data, req.length);
        }
        return storage_.write(lba, n, &v, 1, false);
    case QORIN_IIO_WRITE_ZEROES:
        return storage_.write_zeroes(lba, n);
    case QORIN_IIO_WRITE_UNCORRECTABLE:
        // Only the mark is recorded and the stored bytes stay; a later write, zeroing or
        // deallocation of the blocks lifts it.
        storage_.mark(lba, n);
        return 0;
    case QORIN_IIO_FLUSH:
        return storage_.flush();
    default:
        return -EINVAL;
    }
}

int EmulatedNvmeDrive::node_io(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                                uint32_t in_len) {
    qorin_internal_req req{};
    uint8_t* data = nullptr;
    if (cmd.opcode == nvme_cmd_flush) {
        req.type = QORIN_IIO_FLUSH;
    } else {
        const uint64_t slba = uint64_t{cmd.cdw11} << 32 | cmd.cdw10;
        // Zero-based: 7 means 8 blocks, which with 512-byte blocks must match a data_len of 4096.
        const uint64_t blocks = (cmd.cdw12 & 0xffff) + 1ull;
        const uint64_t bytes = blocks << cfg.lba_shift;
        const bool read = cmd.opcode == nvme_cmd_read;
        // The data moves whole blocks; the caller's buffer must hold them.
        if (bytes != cmd.data_len || bytes > (read ? in_len : out_len)) return NVME_SC_INVALID_FIELD;
        if (slba > cfg.blocks || blocks > cfg.blocks - slba) return NVME_SC_LBA_RANGE;
        req.type = read ? QORIN_IIO_READ : QORIN_IIO_WRITE;
        req.offset = slba << cfg.lba_shift;
        req.length = bytes;
        // The cast only fits the shared parameter: for a write, storage_io() reads from this
        // buffer and does not change it.
        data = read ? in : const_cast<uint8_t*>(out);
    }
    // The storage access of the module's internal requests, under this command's host.
    switch (int rc = storage_io(req, data, write_blocked())) {
    case 0:
        return 0;
    case -EBADE:
        return NVME_SC_RESERVATION_CONFLICT;
    case -ENODATA:
        return NVME_SCT_MEDIA << 8 | NVME_SC_READ_ERROR;
    case -EINVAL:
        return NVME_SC_LBA_RANGE;
    default:
        return rc < 0 ? NVME_SC_INTERNAL : rc;
    }
}

// Deallocation for internal requests, with the gates of internal_io() and errno results; the fault
// looked up is that of Dataset Management. It works without the administration lock and leaves no
// entry in dsm_log.
int EmulatedNvmeDrive::module_dealloc(uint64_t first_block, uint64_t block_nr) {
    if (removed()) return -ENODEV;
    if (first_block > cfg.blocks || block_nr > cfg.blocks - first_block) return -EINVAL;
    if (faults_.armed())
        if (auto status = faults_.failure(nvme_cmd_dsm)) return internal_errno(*status);
    if (writes_refused.load(std::memory_order_acquire)) return -EBADE;
    return storage_.deallocate(first_block, block_nr);
}

void EmulatedNvmeDrive::set_host_id(const NvmeHostId& host) {
    std::lock_guard<std::mutex> g(lock);
    host_id = host;
    // The new host may be the holder or may no longer be, so internal writes have to see a new
    // verdict at once.
    writes_refused.store(write_blocked(), std::memory_order_release);
}

// Puts another host in possession without the conflict checks of the commands, whoever held the
// reservation before. The host is registered under `key`, so the drive's own host can preempt it
// by that key.
void EmulatedNvmeDrive::reserve_by_other_host(uint64_t other_host, uint64_t key, uint8_t type) {
    std::lock_guard<std::mutex> g(lock);
    const NvmeHostId host = nvme_host_id(other_host);
    if (auto it = registrant(host); it != registrants.end())
        it->second = key;
    else
        registrants.emplace_back(host, key);
    holder = host;
    rtype = type;
    ++generation;
    // This path bypasses command(), so it renews the verdict itself: after a Write Exclusive
    // reservation by a different host, internal writes return -EBADE.
    writes_refused.store(write_blocked(), std::memory_order_release);
}
