/*
 * Builds NVMe commands by hand, sends them to a drive node and turns the replies into results.
 * Each path-taking call opens a Node that closes itself on return, fills an nvme_passthru_cmd, and
 * passes it on either directly (host identifier, reservations) or with a time limit (features,
 * logs, LBA status, deallocation). The two LBA status entry points share one query loop, which
 * works on an already open descriptor and only adds to the caller's interval set. No state is kept
 * between calls, so errors travel back as return values alone.
 */
#include "common/nvme/nvme_admin.h"

#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_le_fields.h"
#include "common/nvme/nvme_passthru.h"
#include "common/base/platform_root.h"
#include "common/base/run_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <nvme/types.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// Namespace id that addresses the controller as a whole; both log pages here are read with it.
constexpr uint32_t ALL_NAMESPACES = 0xFFFFFFFF;
// Zero-based dword count: 0x400 asks for 1025 dwords, which is 4100 bytes.
constexpr uint32_t LBA_STATUS_MNDW = 0x400;
constexpr uint32_t LBA_STATUS_LEN = (LBA_STATUS_MNDW + 1) * 4;  // 8-byte header and up to 255 descriptors
// (4100 - 8) / 16 rounds down to 255 descriptors; a reply that names more is refused.
constexpr uint32_t LBA_STATUS_MAX_DESCS = (LBA_STATUS_LEN - 8) / 16;
// Action type that returns the LBAs the drive already tracks, without asking it to scan the medium
// first. It goes into the top byte of cdw13.
constexpr uint8_t LBA_STATUS_TRACKED = 0x11;
constexpr uint32_t LOG_HEADER_LEN = 16;
constexpr uint32_t DSM_RANGES_LEN = 4096;
// A log page longer than one passthrough transfer can carry is not a page any drive sends.
constexpr uint32_t LBA_STATUS_LOG_MAX = QORIN_NVME_WIRE_MAX_DATA;

// Folds a positive NVMe status into the negative range, so callers can test for errors with one
// sign: 5 becomes -5, while -5 and 0 stay as they are.
int magnitude_negated(int rc) { return rc > 0 ? -rc : rc; }

// Owns one open device node for the length of a scope. Copying is disabled because two copies
// would close the same descriptor twice.
class Node {
public:
    Node(const std::string& path, int flags) : fd(qorin_nvme_open_node(qorin_platform_path(path), flags)) {
        if (fd < 0) spdlog::error("Failed to open {}: {}", path, std::strerror(-fd));
    }
    ~Node() {
        if (fd >= 0) ::close(fd);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Either an open descriptor or the negative errno of the failed open, which callers return
    // directly as their own result.
    int fd;
};

// Returns a cleared buffer, or an empty pointer when allocation throws, which callers turn into
// -ENOMEM. The size is rounded up to a multiple of align (4100 bytes take 8192 at the default
// alignment), but only the first len bytes are cleared.
std::shared_ptr<uint8_t> zeroed(size_t len, size_t align = 4096) {
    std::shared_ptr<uint8_t> p;
    try {
        p = retry_aligned_alloc<uint8_t>(align, (len + align - 1) / align * align);
    } catch (...) {
        return {};
    }
    std::memset(p.get(), 0, len);
    return p;
}

// Builds a Get Log Page command without its buffer, which is handed to the passthrough separately.
// len must be a nonzero multiple of 4: the dword count is zero-based, so 0 would wrap. For 512
// bytes numd is 127, with its low half in the top of cdw10 and its high half in cdw11. Setting rae
// (bit 15) keeps the related asynchronous event pending after the read.
nvme_passthru_cmd log_page_cmd(uint8_t lid, uint32_t nsid, bool rae, uint32_t len, uint32_t timeout_ms) {
    nvme_passthru_cmd cmd{};
    cmd.opcode = nvme_admin_get_log_page;
    cmd.nsid = nsid;
    const uint32_t numd = len / 4 - 1;
    cmd.cdw10 = lid | (rae ? 1u << 15 : 0) | (numd & 0xffff) << 16;
    cmd.cdw11 = numd >> 16;
    cmd.timeout_ms = timeout_ms;
    return cmd;
}

// A direct reservation command: the data (keys) is the command's own.
int reservation(const std::string& path, uint8_t opcode, uint32_t nsid, uint32_t cdw10, const uint64_t* keys,
                uint32_t key_len, uint32_t* result) {
    // When the open fails, *result is left unwritten. Callers start it at 0, otherwise
    // reservation_result would return a stray value in place of the open error.
    Node node(path, O_RDWR);
    if (node.fd < 0) return node.fd;
    // Keys travel in little-endian order. The second one is sent only when key_len is above 8; a
    // release passes 8 and transfers the first key alone.
    uint64_t data[2] = {htole64(keys[0]), key_len > 8 ? htole64(keys[1]) : 0};
    nvme_passthru_cmd cmd{};
    cmd.opcode = opcode;
    cmd.nsid = nsid;
    cmd.cdw10 = cdw10;
    cmd.addr = reinterpret_cast<uintptr_t>(data);
    cmd.data_len = key_len;
    cmd.timeout_ms = QORIN_NVME_CMD_TIMEOUT_MS;
    int rc = qorin_nvme_io_passthru(node.fd, &cmd);
    *result = cmd.result;
    return rc;
}

// A nonzero command result outranks rc and comes back negated: rc 0 with result 6 gives -6. With
// result 0, rc is passed on as it is, positive or negative.
int reservation_result(int rc, uint32_t result) { return result != 0 ? -static_cast<int>(result) : rc; }

// Splits a device path into its controller path and namespace number. Some callers pass the parse
// error on, others replace it with -EINVAL.
int parse_or_log(const std::string& path, std::string& ctrl, int& nsid) {
    int rc = parse_nvme_devpath(path, ctrl, nsid);
    if (rc != 0) spdlog::error("Failed to parse device path {}: {}", path, rc);
    return rc;
}

// Runs Set Features or Get Features for features whose value fits in a command dword: no data
// buffer is involved, and a value read back arrives in *result.
int timed_features(const std::string& path, uint8_t opcode, uint32_t cdw10, uint32_t cdw11, uint32_t* result) {
    Node node(path, O_RDWR);
    if (node.fd < 0) return node.fd;
    nvme_passthru_cmd cmd{};
    cmd.opcode = opcode;
    cmd.cdw10 = cdw10;
    cmd.cdw11 = cdw11;
    return magnitude_negated(
        qorin_nvme_timed_passthru(node.fd, true, cmd, nullptr, 0, result, QORIN_NVME_ADMIN_TIMEOUT_S));
}

// Adds [start, start + len) with the length cut at the top of the LBA space.
void add_range(interval_set<unsigned long>& ranges, uint64_t start, uint64_t len) {
    // start + len could wrap past 2^64, so the length is cut first. With start at 2^64 - 4 and len
    // 10, room is 3 and only three blocks are added.
    const uint64_t room = std::numeric_limits<uint64_t>::max() - start;
    ranges.union_insert(start, std::min(len, room));
}

}  // namespace

int qorin_os_nvme_set_hostid(const std::string& path, uint64_t id) {
    Node node(path, O_RDWR);
    if (node.fd < 0) return node.fd;
    // The identifier is sent in its 8-byte form, little-endian.
    uint64_t data = htole64(id);
    nvme_passthru_cmd cmd{};
    cmd.opcode = nvme_admin_set_features;
    cmd.cdw10 = NVME_FEAT_FID_HOST_ID | 1u << 31;  // saved
    cmd.addr = reinterpret_cast<uintptr_t>(&data);
    cmd.data_len = sizeof(data);
    return qorin_nvme_admin_passthru(node.fd, &cmd);
}

int qorin_os_nvme_resv_register(const std::string& path, uint32_t nsid, uint64_t new_key, uint64_t current_key) {
    // The wire order is current key first, new key second, the reverse of the parameter order.
    const uint64_t keys[2] = {current_key, new_key};
    // A current key of 0 means this host holds no registration yet, so the key is registered;
    // otherwise the existing one is replaced.
    const uint32_t action = current_key != 0 ? NVME_RESERVATION_RREGA_REPLACE_KEY : NVME_RESERVATION_RREGA_REGISTER_KEY;
    uint32_t result = 0;
    int rc = reservation(path, nvme_cmd_resv_register, nsid, action, keys, 16, &result);
    if (rc != 0 || result != 0) {
        spdlog::error("Failed to register reservation key with {}: rc={},result={}", path, rc, result);
        return reservation_result(rc, result);
    }
    return 0;
}

int qorin_os_nvme_resv_unregister(const std::string& path, uint32_t nsid, uint64_t key) {
    const uint64_t keys[2] = {key, 0};
    uint32_t result = 0;
    int rc = reservation(path, nvme_cmd_resv_register, nsid, NVME_RESERVATION_RREGA_UNREGISTER_KEY, keys, 16, &result);
    // Unlike in registration, a positive rc with result 0 is not logged here; it reaches the
    // caller through the final return.
    if (rc < 0 || result != 0) {
        spdlog::error("Failed to register unreservation key with {}: rc={},result={}", path, rc, result);
        return reservation_result(rc, result);
    }
    return rc;
}

int qorin_os_nvme_acquire_excl_write(const std::string& path, uint32_t nsid, uint64_t current_key,
                                     uint64_t preempt_key) {
    const uint64_t keys[2] = {current_key, preempt_key};
    // A nonzero preempt_key names the holder whose reservation is to be taken over; 0 asks for a
    // plain acquire, which fails if another host holds a conflicting reservation.
    const uint32_t action = preempt_key != 0 ? NVME_RESERVATION_RACQA_PREEMPT : NVME_RESERVATION_RACQA_ACQUIRE;
    uint32_t result = 0;
    // The action sits in the low bits of cdw10 and the reservation type, Write Exclusive, starts
    // at bit 8.
    int rc = reservation(path, nvme_cmd_resv_acquire, nsid, action | NVME_RESERVATION_RTYPE_WE << 8, keys, 16, &result);
    if (rc != 0 || result != 0) {
        spdlog::error("Failed to acquire exclusive write with {}: rc={},result={}", path, rc, result);
        return reservation_result(rc, result);
    }
    return 0;
}

int qorin_os_nvme_release_excl_write(const std::string& path, uint32_t nsid, uint64_t key) {
    const uint64_t keys[2] = {key, 0};
    uint32_t result = 0;
    // The type must match that of the reservation held, so it is the same Write Exclusive type
    // that the acquire call sets.
    int rc = reservation(path, nvme_cmd_resv_release, nsid, NVME_RESERVATION_RRELA_RELEASE | NVME_RESERVATION_RTYPE_WE << 8,
                         keys, 8, &result);
    if (rc != 0 || result != 0) {
        spdlog::error("Failed to release exclusive write with {}: rc={}, result={}", path, rc, result);
        return reservation_result(rc, result);
    }
    return 0;
}

int qorin_os_nvme_resv_report(const std::string& path, uint32_t nsid, void* buffer, uint32_t length, bool extended) {
    std::memset(buffer, 0, length);
    // The report is counted in dwords; a length below one dword cannot be asked for.
    if (length < 4) return -EINVAL;
    Node node(path, O_RDWR);
    if (node.fd < 0) return node.fd;
    nvme_passthru_cmd cmd{};
    cmd.opcode = nvme_cmd_resv_report;
    cmd.nsid = nsid;
    // Zero-based dword count: a length of 4099 gives 1023, so 4096 bytes are transferred and the
    // last 3 stay zero from the clearing above.
    cmd.cdw10 = length / 4 - 1;
    // Bit 0 selects the extended data structure, which has room for 128-bit host identifiers.
    cmd.cdw11 = extended ? 1 : 0;
    cmd.addr = reinterpret_cast<uintptr_t>(buffer);
    cmd.data_len = length / 4 * 4;
    cmd.timeout_ms = QORIN_NVME_CMD_TIMEOUT_MS;
    int rc = qorin_nvme_io_passthru(node.fd, &cmd);
    if (rc != 0 || cmd.result != 0) {
        spdlog::error("Failed to get resv report from {}: rc={},result={}", path, rc, cmd.result);
        return reservation_result(rc, cmd.result);
    }
    return 0;
}

int qorin_os_nvme_set_vwc(const std::string& path, bool enable) {
    uint32_t result = 0;
    return timed_features(path, nvme_admin_set_features, NVME_FEAT_FID_VOLATILE_WC, enable ? 1 : 0, &result);
}

int qorin_os_nvme_get_vwc(const std::string& path, bool& enabled) {
    uint32_t result = 0;
    int rc = timed_features(path, nvme_admin_get_features,
                            NVME_FEAT_FID_VOLATILE_WC | NVME_GET_FEATURES_SEL_CURRENT << 8, 0, &result);
    // enabled is written only on success, so the caller's value survives a failure.
    if (rc == 0) enabled = result != 0;
    return rc;
}

int qorin_os_nvme_get_log_smart(const std::string& path, qorin_nvme_smart_log& log) {
    std::string ctrl;
    int nsid = 0;
    if (parse_or_log(path, ctrl, nsid) != 0) return -EINVAL;
    Node node(ctrl, O_RDONLY);
    if (node.fd < 0) return node.fd;
    // The page is read into an aligned buffer of its own and copied at the end, so log stays
    // untouched when anything fails.
    auto data = zeroed(sizeof(log));
    if (!data) return -ENOMEM;
    int rc = magnitude_negated(qorin_nvme_timed_passthru(node.fd, true,
                                                         log_page_cmd(NVME_LOG_LID_SMART, ALL_NAMESPACES, false,
                                                                      sizeof(log), 0),
                                                         data, sizeof(log), nullptr, QORIN_NVME_ADMIN_TIMEOUT_S));
    if (rc != 0) {
        spdlog::error("Failed to get NVMe controller smart log of {}: rc = {}", ctrl, rc);
        return rc;
    }
    std::memcpy(log.bytes, data.get(), sizeof(log));
    return 0;
}

int qorin_os_nvme_get_temp_threshold(const std::string& path, FeatureTempThreshold& threshold) {
    std::string ctrl;
    int nsid = 0;
    if (int rc = parse_or_log(path, ctrl, nsid); rc != 0) return rc;
    Node node(ctrl, O_RDWR);
    if (node.fd < 0) return node.fd;
    std::shared_ptr<uint8_t> data;
    if (int rc = qorin_nvme_negate(qorin_nvme_identify_ctrl(node.fd, data)); rc != 0) {
        spdlog::error("Failed to identify {}: {}", ctrl, rc);
        return rc;
    }
    nvme_id_ctrl id;
    std::memcpy(&id, data.get(), sizeof(id));
    // The drive reports kelvin: 343 becomes 70 °C. A threshold field of 0 comes out as -273.
    threshold.wctemp = static_cast<int32_t>(le16toh(id.wctemp)) - 273;
    threshold.cctemp = static_cast<int32_t>(le16toh(id.cctemp)) - 273;
    return 0;
}

int qorin_os_nvme_get_features(const std::string& path, int nsid, uint64_t& flags, uint8_t& mdts) {
    flags = 0;
    std::string ctrl;
    // The parse takes nsid by reference, so the namespace test further down uses the value it
    // holds after this call.
    if (int rc = parse_or_log(path, ctrl, nsid); rc != 0) return rc;
    Node node(ctrl, O_RDWR);
    if (node.fd < 0) return node.fd;
    std::shared_ptr<uint8_t> data;
    if (int rc = qorin_nvme_negate(qorin_nvme_identify_ctrl(node.fd, data)); rc != 0) {
        spdlog::error("Failed to identify {}: {}", ctrl, rc);
        return rc;
    }
    nvme_id_ctrl id;
    std::memcpy(&id, data.get(), sizeof(id));
    mdts = id.mdts;
    const uint16_t oacs = le16toh(id.oacs), oncs = le16toh(id.oncs);
    const uint32_t ctratt = le32toh(id.ctratt);
    // Each test maps one support bit of the Identify Controller data to a capability flag; the
    // fields were converted from little-endian first, so the bit numbers hold on any host.
    if (oacs & (1u << 3)) flags |= QORIN_NVME_CAP_NS_MGMT;
    if (oncs & (1u << 2)) flags |= QORIN_NVME_CAP_DSM;
    if (oncs & (1u << 3)) flags |= QORIN_NVME_CAP_WRITE_ZEROES;
    if (oncs & (1u << 0)) flags |= QORIN_NVME_CAP_COMPARE;
    if (id.vwc & 1u) flags |= QORIN_NVME_CAP_VWC;
    if (oacs & (1u << 0)) flags |= QORIN_NVME_CAP_SECURITY;
    if (oncs & (1u << 1)) flags |= QORIN_NVME_CAP_WRITE_UNCORRECTABLE;
    if ((ctratt & (1u << 13)) && (oacs & (1u << 9)) && (id.lpa & (1u << 2))) flags |= QORIN_NVME_CAP_GET_LBA_STATUS;
    if (oncs & (1u << 5)) flags |= QORIN_NVME_CAP_RESERVATIONS;
    // Without a namespace there is no deallocation behaviour to read, and the controller flags
    // alone are a complete answer.
    if (nsid <= 0) return 0;
    // A failure here returns an error although flags and mdts already hold the controller's
    // values.
    if (int rc = qorin_nvme_negate(qorin_nvme_identify_ns(node.fd, static_cast<uint32_t>(nsid), data)); rc != 0) {
        spdlog::error("Failed to identify {} ns: {}", ctrl, rc);
        return rc;
    }
    nvme_id_ns ns;
    std::memcpy(&ns, data.get(), sizeof(ns));
    // The low three bits say what a deallocated block reads as: 1 means zeroes, 2 means ones. Any
    // other value sets neither flag. For example, 0x09 & 7 is 1.
    if ((ns.dlfeat & 7) == 1) flags |= QORIN_NVME_CAP_DEALLOC_ZEROES;
    if ((ns.dlfeat & 7) == 2) flags |= QORIN_NVME_CAP_DEALLOC_ONES;
    return 0;
}

// Asks repeatedly for tracked LBAs, each time starting behind the last descriptor received, until
// the drive reports completion, names no descriptor, or passes the descriptor limit. Ranges found
// before an error stay in the set.
int qorin_os_nvme_get_lba_status_cmd(int fd, uint32_t nsid, uint64_t start_lba, interval_set<unsigned long>& ranges) {
    auto data = zeroed(LBA_STATUS_LEN);
    if (!data) return -ENOMEM;
    uint64_t total = 0;
    for (uint64_t slba = start_lba;;) {
        // The buffer is reused, so clearing it keeps descriptors of the previous reply from being
        // taken for new ones.
        std::memset(data.get(), 0, LBA_STATUS_LEN);
        nvme_passthru_cmd cmd{};
        cmd.opcode = nvme_admin_get_lba_status;
        cmd.nsid = nsid;
        // The 64-bit start is split over two dwords: 0x100000005 gives 5 here and 1 in cdw11.
        cmd.cdw10 = static_cast<uint32_t>(slba);
        cmd.cdw11 = static_cast<uint32_t>(slba >> 32);
        cmd.cdw12 = LBA_STATUS_MNDW;
        cmd.cdw13 = static_cast<uint32_t>(LBA_STATUS_TRACKED) << 24;  // range length 0: to the end
        cmd.timeout_ms = QORIN_NVME_CMD_TIMEOUT_MS;
        int rc = qorin_nvme_timed_passthru(fd, true, cmd, data, LBA_STATUS_LEN, nullptr, QORIN_NVME_ADMIN_TIMEOUT_S);
        if (rc != 0) return rc;
        const uint8_t* p = data.get();
        const uint32_t nlsd = nvme_le32_at(p);
        const uint8_t cmpc = p[4];
        // Checked before any descriptor is read, since a larger count would run the loop below
        // past the buffer.
        if (nlsd > LBA_STATUS_MAX_DESCS) {
            spdlog::error("Get LBA Status names {} descriptors, more than its {} fit", nlsd, LBA_STATUS_MAX_DESCS);
            return -EIO;
        }
        total += nlsd;
        if (nlsd == 0) return 0;
        // Also bounds the loop: every pass that goes on adds at least one descriptor, so even a
        // drive that repeats itself ends here. With full replies of 255, the 514th reaches 131070
        // exactly and the 515th crosses it. The result then errs on the wide side by covering the
        // whole LBA space.
        if (total > QORIN_NVME_MAX_LBA_DESCRIPTORS) {
            add_range(ranges, 0, std::numeric_limits<uint64_t>::max());
            return 0;
        }
        uint64_t next = slba;
        for (uint32_t i = 0; i < nlsd; ++i) {
            const uint8_t* d = p + 8 + 16 * i;
            const uint64_t dslba = nvme_le64_at(d);
            // Held in 64 bits although the field has 32, because the count is zero-based and
            // 0xFFFFFFFF + 1 must not become 0.
            const uint64_t nlb = nvme_le32_at(d + 8);
            add_range(ranges, dslba, nlb + 1);
            // For a descriptor at 100 with nlb 7, blocks 100 to 107 are added and the next query
            // starts at 108.
            next = dslba + nlb + 1;
        }
        // 2 means the drive has covered the whole requested range; with any other value there may
        // be more, so the query continues.
        if (cmpc == 2) return 0;
        slba = next;
    }
}

// Queries the whole namespace from LBA 0 without consulting the log page. The namespace is the
// nsid argument; the number found in the path is not used.
int qorin_os_nvme_get_tracked_lba_status(const std::string& path, uint32_t nsid, interval_set<unsigned long>& ranges) {
    std::string ctrl;
    int ignored = 0;
    if (parse_or_log(path, ctrl, ignored) != 0) return -EINVAL;
    Node node(ctrl, O_RDONLY);
    if (node.fd < 0) return node.fd;
    int rc = qorin_os_nvme_get_lba_status_cmd(node.fd, nsid, 0, ranges);
    if (rc != 0) spdlog::warn("Failed to get {} tracked LBA status: rc = {}", ctrl, rc);
    return rc;
}

// Uses the LBA Status Information log to decide where to query: at the ranges listed for this
// namespace, over all of it when the drive gives no ranges, or not at all when the log has nothing
// to report. The log is read again at the end to release its event.
int qorin_os_nvme_get_lba_status(const std::string& path, uint32_t nsid, interval_set<unsigned long>& ranges) {
    std::string ctrl;
    int ignored = 0;
    if (parse_or_log(path, ctrl, ignored) != 0) return -EINVAL;
    Node node(ctrl, O_RDONLY);
    if (node.fd < 0) return node.fd;
    auto header = zeroed(LOG_HEADER_LEN, 16);
    if (!header) return -ENOMEM;
    // Used twice on the same buffer, first with rae set and finally with it cleared.
    auto read_header = [&](bool rae) {
        std::memset(header.get(), 0, LOG_HEADER_LEN);
        return magnitude_negated(qorin_nvme_timed_passthru(
            node.fd, true, log_page_cmd(NVME_LOG_LID_LBA_STATUS, ALL_NAMESPACES, rae, LOG_HEADER_LEN, 0), header,
            LOG_HEADER_LEN, nullptr, QORIN_NVME_ADMIN_TIMEOUT_S));
    };
    // Retaining the event means that a failure up to the page read leaves it pending, so the
    // drive's notice is not lost.
    if (int rc = read_header(true); rc != 0) {
        spdlog::error("Failed to get {} LBA status log header: rc = {}", ctrl, rc);
        return rc;
    }
    // Header fields in order: page length in bytes, number of namespace elements, and the
    // estimated number of unrecoverable blocks.
    const uint32_t lslplen = nvme_le32_at(header.get());
    const uint32_t nlslne = nvme_le32_at(header.get() + 4);
    const uint32_t estulb = nvme_le32_at(header.get() + 8);
    auto page_failed = [&](int rc) {
        spdlog::error("Failed to get {} LBA ranges from log page: rc = {}", ctrl, rc);
        return rc;
    };
    if (nlslne != 0) {
        // The page must hold its header and each element it announces; anything else is refused
        // before a byte of it is used.
        if (lslplen < LOG_HEADER_LEN + 16 || lslplen > LBA_STATUS_LOG_MAX || lslplen % 4 != 0)
            return page_failed(-EIO);
        auto page = zeroed(lslplen + 4);
        if (!page) return -ENOMEM;
        int rc = magnitude_negated(qorin_nvme_timed_passthru(
            node.fd, true,
            log_page_cmd(NVME_LOG_LID_LBA_STATUS, ALL_NAMESPACES, false, lslplen, QORIN_NVME_CMD_TIMEOUT_MS), page,
            lslplen, nullptr, QORIN_NVME_ADMIN_TIMEOUT_S));
        if (rc != 0) return page_failed(rc);
        const uint8_t* p = page.get();
        uint64_t off = LOG_HEADER_LEN;
        // Each element is a 16-byte header followed by its 16-byte range descriptors. Both parts
        // are checked against the page length before they are read.
        for (uint32_t e = 0; e < nlslne; ++e) {
            if (off + 16 > lslplen) return page_failed(-EIO);
            const uint32_t neid = nvme_le32_at(p + off);
            const uint32_t nlrd = nvme_le32_at(p + off + 4);
            // 0xFFFFFFFF is a marker for "no ranges listed, examine the whole namespace", not a
            // count, so the element occupies just its header.
            const uint64_t descs = nlrd == 0xFFFFFFFF ? 0 : nlrd;
            // Computed in 64 bits: a count near 2^32 times 16 would wrap in 32 bits and slip
            // through the comparison.
            if (off + 16 + descs * 16 > lslplen) return page_failed(-EIO);
            if (neid == nsid) {
                if (nlrd == 0xFFFFFFFF) {
                    if (int r = magnitude_negated(qorin_os_nvme_get_lba_status_cmd(node.fd, nsid, 0, ranges)); r != 0) {
                        spdlog::error("Failed to get LBA status: nlrd = {:#x}, rc = {}", nlrd, r);
                        return page_failed(r);
                    }
                    // The namespace has been queried from LBA 0, so later elements have nothing to
                    // add; the closing header read still follows.
                    break;
                }
                for (uint64_t d = 0; d < descs; ++d) {
                    const uint8_t* rd = p + off + 16 + d * 16;
                    const uint64_t rslba = nvme_le64_at(rd);
                    const uint32_t rnlb = nvme_le32_at(rd + 8);
                    // The query has no upper end, so it may return blocks beyond this range; the
                    // set merges what several descriptors report twice.
                    if (int r = magnitude_negated(qorin_os_nvme_get_lba_status_cmd(node.fd, nsid, rslba, ranges));
                        r != 0) {
                        spdlog::error("Failed to get LBA status: rslba = {:#x}, rnlb = {:#x}, rc = {}", rslba, rnlb, r);
                        return page_failed(r);
                    }
                }
            }
            // An element with 3 descriptors takes 64 bytes: the first one, at offset 16, puts the
            // next at 80.
            off += 16 + descs * 16;
        }
    } else if (estulb != 0) {
        // No element is listed, yet the drive estimates that unrecoverable blocks exist, so the
        // whole namespace is queried.
        if (int r = magnitude_negated(qorin_os_nvme_get_lba_status_cmd(node.fd, nsid, 0, ranges)); r != 0) {
            spdlog::error("Failed to get {} LBA status: nlslne = {}, estulb = {}, rc = {}", ctrl, nlslne, estulb, r);
            return r;
        }
    }
    // With rae cleared this read lets the drive report the event again. If it fails, the call
    // fails too, although ranges already holds what was collected.
    if (int rc = read_header(false); rc != 0) {
        spdlog::error("Failed to get {} LBA status log with RAE=0: rc = {}", ctrl, rc);
        return rc;
    }
    return 0;
}

int qorin_os_nvme_dealloc(const std::string& path, uint8_t max_ranges, uint64_t max_blocks_per_range,
                          uint64_t start_lba, uint64_t block_count, int nsid) {
    Node node(path, O_RDWR);
    if (node.fd < 0) return node.fd;
    // Nothing to do counts as success even when the limits are 0, but only after the node could be
    // opened.
    if (block_count == 0) return 0;
    // Either limit at 0 would never fill a range and loop for ever.
    if (max_ranges == 0 || max_blocks_per_range == 0) {
        spdlog::error("Failed to dealloc {}: no room for a range ({} ranges of {} blocks)", path, max_ranges,
                      max_blocks_per_range);
        return -EINVAL;
    }
    // A range counts its blocks in 32 bits.
    const uint64_t per_range = std::min<uint64_t>(max_blocks_per_range, std::numeric_limits<uint32_t>::max());
    uint64_t lba = start_lba, remaining = block_count;
    // Each pass fills and sends one command. For 10 blocks with 2 ranges of 4, the first command
    // carries 4 + 4 and the second carries 2.
    while (remaining != 0) {
        // max_ranges is at most 255, and 255 ranges of 16 bytes take 4080 bytes, well within the
        // buffer.
        auto data = zeroed(2 * DSM_RANGES_LEN);
        if (!data) return -ENOMEM;
        auto* ranges = reinterpret_cast<nvme_dsm_range*>(data.get());
        uint32_t nr = 0;
        while (nr < max_ranges && remaining != 0) {
            const uint64_t len = std::min(remaining, per_range);
            ranges[nr].cattr = 0;
            ranges[nr].nlb = htole32(static_cast<uint32_t>(len));
            ranges[nr].slba = htole64(lba);
            lba += len;
            remaining -= len;
            ++nr;
        }
        nvme_passthru_cmd cmd{};
        cmd.opcode = nvme_cmd_dsm;
        cmd.nsid = static_cast<uint32_t>(nsid);
        // The range count is zero-based; nr is at least 1 here because both limits and remaining
        // are nonzero.
        cmd.cdw10 = nr - 1;
        cmd.cdw11 = NVME_DSMGMT_AD;
        cmd.timeout_ms = QORIN_NVME_CMD_TIMEOUT_MS;
        uint32_t result = 0;
        // Only the filled ranges are transferred, not the whole buffer.
        int rc = qorin_nvme_timed_passthru(node.fd, false, cmd, data, nr * sizeof(nvme_dsm_range), &result,
                                           QORIN_NVME_ADMIN_TIMEOUT_S);
        // A positive status in any chunk stops the run: the blocks behind it were not deallocated.
        if (rc != 0 || result != 0) {
            spdlog::error("Failed to dealloc {}: rc={}, result={}", path, rc, result);
            // The command result takes precedence over rc, and both leave as negative values.
            // Chunks sent before this one stay deallocated.
            return result != 0 ? -static_cast<int>(result) : magnitude_negated(rc);
        }
    }
    return 0;
}
