/*
 * Emulates in memory the TCG Opal side of a drive, reached through security_send and
 * security_recv. A send is stripped of its packet headers, parsed into Items and run against the
 * simulated state, which leaves one encoded answer in pending_ for a later receive to collect.
 * There is at most one session, and methods other than Properties and StartSession must carry its
 * number pair. Handles from connect() share this state; mutex_ guards it, taken by the transfer,
 * fault and query methods, while the internal helpers expect it to be held. The fault setters make
 * coming transfers or methods fail or alter an answer.
 */
#include "sim/opal/opal_tper_sim.h"

#include <algorithm>
#include <cstring>

namespace {

using Uid = std::array<uint8_t, 8>;

// TCG method status codes.
constexpr uint8_t ST_SUCCESS = 0x00, ST_NOT_AUTHORIZED = 0x01, ST_SP_BUSY = 0x03, ST_INVALID_PARAMETER = 0x0C,
                  ST_FAIL = 0x3F;

// UIDs are kept as the eight bytes sent on the wire, so they compare directly with a parsed byte
// string. Later code also takes them apart: in a Locking SP authority byte 3 is 9, byte 5 is 1 for
// an admin or 3 for a user, and byte 7 is its number.
constexpr Uid SMUID = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid THIS_SP = {0, 0, 0, 0, 0, 0, 0, 0x01};
constexpr Uid ADMIN_SP = {0, 0, 2, 5, 0, 0, 0, 1};
constexpr Uid LOCKING_SP = {0, 0, 2, 5, 0, 0, 0, 2};
constexpr Uid ANYBODY = {0, 0, 0, 9, 0, 0, 0, 1};
constexpr Uid SID = {0, 0, 0, 9, 0, 0, 0, 6};
constexpr Uid PSID = {0, 0, 0, 9, 0, 1, 0xFF, 1};
constexpr Uid C_PIN_MSID = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x02};
constexpr Uid C_PIN_SID = {0, 0, 0, 0x0B, 0, 0, 0, 1};
constexpr Uid LOCKING_INFO = {0, 0, 8, 1, 0, 0, 0, 1};
constexpr Uid MBR_CONTROL = {0, 0, 8, 3, 0, 0, 0, 1};
constexpr Uid DATASTORE = {0, 0, 0x10, 1, 0, 0, 0, 0};
constexpr Uid DATASTORE_TABLE_ROW = {0, 0, 0, 1, 0, 0, 0x10, 1};

constexpr Uid M_PROPERTIES = {0, 0, 0, 0, 0, 0, 0xFF, 0x01};
constexpr Uid M_START_SESSION = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid M_SYNC_SESSION = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid M_REVERT = {0, 0, 0, 6, 0, 0, 2, 2};
constexpr Uid M_ACTIVATE = {0, 0, 0, 6, 0, 0, 2, 3};
constexpr Uid M_REVERTSP = {0, 0, 0, 6, 0, 0, 0, 0x11};
constexpr Uid M_GET = {0, 0, 0, 6, 0, 0, 0, 0x16};
constexpr Uid M_SET = {0, 0, 0, 6, 0, 0, 0, 0x17};
constexpr Uid M_AUTHENTICATE = {0, 0, 0, 6, 0, 0, 0, 0x1C};
constexpr Uid M_ERASE = {0, 0, 0, 6, 0, 0, 8, 3};
constexpr Uid M_GENKEY = {0, 0, 0, 6, 0, 0, 0, 0x10};

// These control tokens lie above 0xE3, the last atom header, so Reader::read can tell a token from
// a value with one comparison.
constexpr uint8_t T_SL = 0xF0, T_EL = 0xF1, T_SN = 0xF2, T_EN = 0xF3, T_CALL = 0xF8, T_EOD = 0xF9, T_EOS = 0xFA,
                  T_ST = 0xFB, T_ET = 0xFC;

// The bytes are widened before the shift because a plain uint8_t becomes a signed int, and
// shifting a high byte by 24 could overflow it.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (24 - 8 * k));
}

// The simulator's own stream writer.
struct Writer {
    std::vector<uint8_t> out;
    Writer& tok(uint8_t t) {
        out.push_back(t);
        return *this;
    }
    // Values up to 63 are their own single byte. Larger ones get a header 0x80 plus the byte count
    // and then the fewest big-endian bytes that hold them: 300 is 0x012C and becomes 82 01 2C. A
    // 64-bit value needs at most eight bytes, so the count fits the header's low four bits.
    Writer& num(uint64_t v) {
        if (v <= 0x3F) return tok(uint8_t(v));
        int n = 0;
        for (uint64_t x = v; x; x >>= 8) ++n;
        out.push_back(uint8_t(0x80 | n));
        for (int k = n - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
        return *this;
    }
    // The length picks the header form: one byte below 16, two below 2048, otherwise four. A UID
    // of 8 bytes starts with A8, and a string of 300 bytes with D1 2C, where the low three bits of
    // the first byte hold the top of the length.
    Writer& bytes(const uint8_t* p, size_t n) {
        if (n < 16) {
            out.push_back(uint8_t(0xA0 | n));
        } else if (n < 2048) {
            out.push_back(uint8_t(0xD0 | (n >> 8)));
            out.push_back(uint8_t(n));
        } else {
            out.push_back(0xE2);
            out.push_back(uint8_t(n >> 16));
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n));
        }
        out.insert(out.end(), p, p + n);
        return *this;
    }
    Writer& str(const std::string& s) { return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    Writer& uid(const Uid& u) { return bytes(u.data(), 8); }
    Writer& named(uint64_t name, uint64_t v) { return tok(T_SN).num(name).num(v).tok(T_EN); }
    // Closes an answer: end of data, then a three-entry list whose first entry is the status and
    // whose other two are zero. It must come last in the chain.
    Writer& status(uint8_t st) { return tok(T_EOD).tok(T_SL).num(st).num(0).num(0).tok(T_EL); }
};

}  // namespace

// One value of the request stream: an integer, a byte string, a list, a named pair or a token.
struct OpalTperSim::Item {
    // The kind decides which members count. For UINT value is the integer, for TOKEN it is the raw
    // token byte, and bytes is filled for BYTES alone.
    enum Kind { UINT, BYTES, LIST, NAME, TOKEN } kind = UINT;
    uint64_t value = 0;
    std::vector<uint8_t> bytes;
    std::vector<Item> children;  // LIST: elements; NAME: {name, value}

    bool is_uid() const { return kind == BYTES && bytes.size() == 8; }
    // Gives an all-zero UID when the item is not an 8-byte string, so callers test is_uid() first
    // to tell the two apart.
    Uid uid() const {
        Uid u{};
        if (is_uid()) std::copy(bytes.begin(), bytes.end(), u.begin());
        return u;
    }
    // The length comes from the vector, so zero bytes inside a PIN are kept and take part in
    // comparisons.
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

namespace {

using Item = OpalTperSim::Item;

// The simulator's own stream reader; false for anything malformed.
class Reader {
public:
    // Borrows the buffer, which must outlive the reader. The Items it produces own copies of their
    // bytes.
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    // Fills a flat list of top-level items, so a method call comes out as call token, two UIDs,
    // parameter list, end-of-data token and status list. Empty input also returns true, which is
    // why handle_payload tests for no items separately.
    bool read_all(std::vector<Item>& items) {
        while (pos_ < n_) {
            Item it;
            if (!read(it, 0)) return false;
            if (it.kind == Item::TOKEN && it.value == 0xFF) continue;  // empty atom
            items.push_back(std::move(it));
        }
        return true;
    }

private:
    bool atom(Item& it) {
        const uint8_t b = p_[pos_];
        size_t hdr, len;
        bool is_bytes;
        if (b <= 0x7F) {
            it.kind = Item::UINT;
            it.value = b & 0x3F;
            ++pos_;
            return true;
        }
        // Short atom: the low four bits are the length and bit 0x20 marks a byte string. A8 is
        // thus an 8-byte string and 82 a 2-byte integer.
        if (b <= 0xBF) hdr = 1, len = b & 0x0F, is_bytes = b & 0x20;
        else if (b <= 0xDF) {
            // The second header byte must be inside the buffer before it is read. D1 2C then gives
            // a length of 1 * 256 + 44 = 300.
            if (pos_ + 2 > n_) return false;
            hdr = 2, len = size_t(b & 7) << 8 | p_[pos_ + 1], is_bytes = b & 0x10;
        } else {
            if (pos_ + 4 > n_) return false;
            hdr = 4, len = size_t(p_[pos_ + 1]) << 16 | size_t(p_[pos_ + 2]) << 8 | p_[pos_ + 3], is_bytes = b & 2;
        }
        // Checks the header and data together before anything is copied. A length has at most 24
        // bits, so the data of a truncated atom is refused here and not read past the end.
        if (pos_ + hdr + len > n_) return false;
        const uint8_t* d = p_ + pos_ + hdr;
        if (is_bytes) {
            it.kind = Item::BYTES;
            it.bytes.assign(d, d + len);
        } else {
            // A longer integer would not fit the 64-bit value. A length of zero passes and leaves
            // the value at 0.
            if (len > 8) return false;
            it.kind = Item::UINT;
            for (size_t k = 0; k < len; ++k) it.value = it.value << 8 | d[k];
        }
        pos_ += hdr + len;
        return true;
    }
    // Reads one item and recurses for lists and named pairs. The outermost call has depth 0 and
    // depth 17 is refused, which bounds the stack used by deeply nested input. On failure pos_ may
    // stand mid-item, so the whole parse is given up.
    bool read(Item& it, int depth) {
        if (pos_ >= n_ || depth > 16) return false;
        const uint8_t b = p_[pos_];
        if (b < 0xE4) return atom(it);
        ++pos_;
        if (b == T_SL) {
            it.kind = Item::LIST;
            while (pos_ < n_ && p_[pos_] != T_EL) {
                Item c;
                if (!read(c, depth + 1)) return false;
                it.children.push_back(std::move(c));
            }
            // The loop stops at the end token or at the end of the data; this check tells them
            // apart, so an unclosed list is malformed.
            if (pos_ >= n_) return false;
            ++pos_;
            return true;
        }
        if (b == T_SN) {
            it.kind = Item::NAME;
            // A pair that parses has exactly two children, so later code indexes children[0] and
            // children[1] of a NAME item without a size check.
            it.children.resize(2);
            if (!read(it.children[0], depth + 1) || !read(it.children[1], depth + 1)) return false;
            if (pos_ >= n_ || p_[pos_] != T_EN) return false;
            ++pos_;
            return true;
        }
        // Lists and pairs consume their own end tokens, so one met here has no matching start.
        if (b == T_EL || b == T_EN) return false;
        it.kind = Item::TOKEN;
        it.value = b;
        return true;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Skips positional parameters and returns the value of the first pair with that integer name, or
// null. The pointer leads into params and is valid only as long as the parsed items live.
const Item* named_param(const std::vector<Item>& params, uint64_t name) {
    for (const Item& it : params)
        if (it.kind == Item::NAME && it.children[0].kind == Item::UINT && it.children[0].value == name)
            return &it.children[1];
    return nullptr;
}

// Recognizes rows of the locking range table. 00 00 08 02 00 00 00 01 is the global range and
// gives 0; 00 00 08 02 00 03 00 05 gives 5 if max_ranges is at least 5. n is written only on
// success and is then a valid index into ranges_.
bool is_range_uid(const Uid& u, uint32_t max_ranges, uint32_t& n) {
    if (u[0] != 0 || u[1] != 0 || u[2] != 8 || u[3] != 2 || u[4] != 0 || u[6] != 0) return false;
    if (u[5] == 0 && u[7] == 1) {
        n = 0;
        return true;
    }
    if (u[5] == 3 && u[7] >= 1 && u[7] <= max_ranges) {
        n = u[7];
        return true;
    }
    return false;
}

}  // namespace

// config_ has to be set first, since the reset takes the SID PIN and the table sizes from it.
OpalTperSim::OpalTperSim(const Config& config) : config_(config) { factory_reset(); }

namespace {
// Passes transfers straight on and holds only a reference, so the simulator must outlive its
// handles.
class SimHandle : public OpalTransport {
public:
    explicit SimHandle(OpalTperSim& sim) : sim_(sim) {}
    int security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) override {
        return sim_.security_send(protocol, comid, buf, length);
    }
    int security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) override {
        return sim_.security_recv(protocol, comid, buf, length);
    }

private:
    OpalTperSim& sim_;
};
}  // namespace

// Each call makes a new handle on the same simulator. An open session belongs to the simulator, so
// a second handle sees it too.
std::unique_ptr<OpalTransport> OpalTperSim::connect() { return std::make_unique<SimHandle>(*this); }

// Puts PINs, ranges, MBR flags and datastore back to their starting state and closes the session.
// It takes no lock: the revert methods call it with mutex_ already held, and locking it again
// would deadlock. Counters, the call log and pending faults survive, so a test can still inspect
// them after a revert.
void OpalTperSim::factory_reset() {
    sid_pin_ = config_.msid;
    locking_admin_pins_.clear();
    user_pins_.clear();
    user_enabled_.clear();
    locking_sp_active_ = false;
    // Entry 0 is the global range, hence one entry more than max_ranges.
    ranges_.assign(config_.max_ranges + 1, Range{});
    mbr_enable_ = mbr_done_ = false;
    datastore_.assign(config_.datastore_size, 0);
    session_open_ = false;
}

// Builds the discovery answer: a 48-byte header followed by the feature descriptors. It reads live
// state without locking, as security_recv holds mutex_.
std::vector<uint8_t> OpalTperSim::level0() const {
    std::vector<uint8_t> d(48, 0);
    d[4 + 3] = 1;  // version
    // Appends one descriptor: big-endian code, version in the high nibble, data length, data. The
    // length field is one byte, so data must stay below 256 bytes.
    auto feature = [&](uint16_t code, uint8_t version, std::vector<uint8_t> data) {
        d.push_back(uint8_t(code >> 8));
        d.push_back(uint8_t(code));
        d.push_back(uint8_t(version << 4));
        d.push_back(uint8_t(data.size()));
        d.insert(d.end(), data.begin(), data.end());
    };
    std::vector<uint8_t> tper(12, 0);
    tper[0] = 0x11;  // Sync supported, ComID management supported
    feature(0x0001, 1, tper);
    std::vector<uint8_t> locking(12, 0);
    bool locked = false;
    // A lock flag counts only while its enable flag is set; one such range is enough to report the
    // drive as locked.
    for (const Range& r : ranges_) locked |= (r.read_lock_enabled && r.read_locked) || (r.write_lock_enabled && r.write_locked);
    // Bit 0x08 is set in every answer. With locking supported, the Locking SP active, nothing
    // locked and both MBR flags off the byte is 0x01 + 0x02 + 0x08 = 0x0B.
    locking[0] = uint8_t((config_.locking_supported ? 0x01 : 0) | (locking_sp_active_ ? 0x02 : 0) | (locked ? 0x04 : 0) |
                         0x08 | (mbr_enable_ ? 0x10 : 0) | (mbr_done_ ? 0x20 : 0));
    feature(0x0002, 1, locking);
    std::vector<uint8_t> opal2(16, 0);
    opal2[0] = uint8_t(config_.base_comid >> 8);
    opal2[1] = uint8_t(config_.base_comid);
    opal2[3] = 1;  // number of ComIDs
    opal2[6] = 4;  // Locking SP admins
    opal2[8] = 8;  // Locking SP users
    feature(0x0203, 2, opal2);
    std::vector<uint8_t> block_sid(12, 0);
    // Bit 0 tells the host that the SID PIN no longer equals the MSID, bit 1 that a Block SID
    // command has arrived.
    block_sid[0] = uint8_t((sid_pin_ != config_.msid ? 1 : 0) | (block_sid_ ? 2 : 0));
    feature(0x0402, 1, block_sid);
    // Written last, when the size is final, and does not count its own four bytes: 48 + 16 + 16 +
    // 20 + 16 = 116 bytes in all, so the field holds 112.
    put32(d.data(), uint32_t(d.size() - 4));
    return d;
}

// Wraps a payload in its ComPacket, packet and subpacket headers, 56 bytes together, and stores it
// as the one waiting answer, replacing any earlier one. For the single byte of an end-of-session
// answer the frame has 60 bytes and the three length fields are 40, 16 and 1.
void OpalTperSim::queue_answer(const std::vector<uint8_t>& payload_in, uint32_t tsn, uint32_t hsn) {
    std::vector<uint8_t> payload = payload_in;
    int64_t claimed = -1;
    // A replacement is used once, by whichever answer is queued next. The headers still carry the
    // real session numbers.
    if (replace_pending_) {
        payload = replacement_;
        claimed = replacement_length_;
        replace_pending_ = false;
    }
    const size_t padded = (payload.size() + 3) & ~size_t(3);
    std::vector<uint8_t> f(56 + padded, 0);
    f[4] = uint8_t(config_.base_comid >> 8);
    f[5] = uint8_t(config_.base_comid);
    put32(&f[16], uint32_t(f.size() - 20));
    put32(&f[20], tsn);
    put32(&f[24], hsn);
    put32(&f[40], uint32_t(f.size() - 44));
    // This length leaves out the padding, while the two outer lengths include it. A claimed length
    // goes in unchecked, so it can disagree with the payload on purpose.
    put32(&f[52], claimed >= 0 ? uint32_t(claimed) : uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 56);
    pending_ = std::move(f);
}

// Returns 0 when the transfer itself went through. Method failures are not visible here; they
// travel in the status list of the queued answer.
int OpalTperSim::security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) {
    std::lock_guard<std::mutex> g(mutex_);
    // Counted before the checks below, so refused transfers show in sends() as well.
    ++sends_;
    if (unsupported_) return 0x01;
    if (fail_count_ > 0) {
        --fail_count_;
        return fail_status_;
    }
    if (protocol == 2) {
        if (comid == 0x0004) session_open_ = false;  // TPer reset
        if (comid == 0x0005) block_sid_ = true;
        // Stack reset request: closes the session and prepares an answer that repeats the first
        // four request bytes. Unlike pending_, this answer is not used up by a receive, so the
        // host can poll it repeatedly.
        if (comid == config_.base_comid && length >= 8 && buf[7] == 2) {
            session_open_ = false;
            stack_reset_answer_.assign(64, 0);
            std::copy(buf, buf + 4, stack_reset_answer_.begin());
            stack_reset_answer_[7] = 2;
            stack_reset_answer_[11] = 4;  // available data: the status word
        }
        return 0;
    }
    if (protocol != 1 || comid != config_.base_comid) return 0x02;  // Invalid Field in Command
    // The previous answer is dropped even if this packet proves unusable, so the next receive then
    // returns zeros and no stale data.
    pending_.clear();
    if (length < 56) return 0;
    const uint32_t sub_len = be32(buf + 52);
    // The subtraction cannot wrap, because shorter transfers have already returned.
    if (sub_len == 0 || sub_len > length - 56) return 0;
    handle_payload(buf + 56, sub_len, be32(buf + 20), be32(buf + 24));
    return 0;
}

int OpalTperSim::security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) {
    std::lock_guard<std::mutex> g(mutex_);
    ++receives_;
    if (unsupported_) return 0x01;
    if (fail_count_ > 0) {
        --fail_count_;
        return fail_status_;
    }
    if (length != 0) std::memset(buf, 0, length);  // a receive without data has no buffer
    std::vector<uint8_t> answer;
    if (protocol == 1 && comid == 0x0001) {
        answer = level0();
    } else if (protocol == 2) {
        answer = stack_reset_answer_;
    } else if (protocol == 1 && comid == config_.base_comid) {
        // Plays a drive that is still busy: the host gets an empty ComPacket announcing
        // outstanding data, while the real answer stays in pending_ for a later receive.
        if (outstanding_ > 0) {
            --outstanding_;
            if (length >= 16) {
                buf[5] = uint8_t(comid);
                buf[4] = uint8_t(comid >> 8);
                put32(buf + 8, 1);  // outstanding data, no minimum transfer
            }
            return 0;
        }
        // An answer is delivered once. The explicit clear is needed because a moved-from vector
        // has no guaranteed content.
        answer = std::move(pending_);
        pending_.clear();
    } else {
        return 0x02;
    }
    // A buffer shorter than the answer gets its beginning; a longer one keeps the zeros set above
    // after it.
    std::copy(answer.begin(), answer.begin() + std::min<size_t>(answer.size(), length), buf);
    return 0;
}

// Sorts a payload by its first item: end of session, a transaction token, or else a method call.
// Each path queues exactly one answer, unparsable input included.
void OpalTperSim::handle_payload(const uint8_t* payload, size_t length, uint32_t tsn, uint32_t hsn) {
    std::vector<Item> items;
    if (!Reader(payload, length).read_all(items) || items.empty()) {
        queue_answer(Writer().tok(T_SL).tok(T_EL).status(ST_FAIL).out, tsn, hsn);
        return;
    }
    const Item& first = items[0];
    if (first.kind == Item::TOKEN && first.value == T_EOS) {
        calls_.push_back(Call{{}, {}, true});
        // Only a matching number pair closes the session, but the request is logged and answered
        // either way.
        if (session_open_ && tsn == session_tsn_ && hsn == session_hsn_) session_open_ = false;
        queue_answer(Writer().tok(T_EOS).out, tsn, hsn);
        return;
    }
    if (first.kind == Item::TOKEN && (first.value == T_ST || first.value == T_ET)) {
        queue_answer(Writer().tok(uint8_t(first.value)).num(0).out, tsn, hsn);
        return;
    }
    handle_method(items, tsn, hsn);
}

// The order matters: shape, call log, injected faults, the two session-manager methods, the
// session check, then methods inside the session. Each path ends in queue_answer, directly or
// through fail, ok_empty or pin_value.
void OpalTperSim::handle_method(const std::vector<Item>& items, uint32_t tsn, uint32_t hsn) {
    Writer w;
    auto fail = [&](uint8_t st) { queue_answer(Writer().tok(T_SL).tok(T_EL).status(st).out, tsn, hsn); };
    // Call, invoking UID, method UID, [params], EndOfData, [status list].
    if (items.size() < 6 || items[0].kind != Item::TOKEN || items[0].value != T_CALL || !items[1].is_uid() ||
        !items[2].is_uid() || items[3].kind != Item::LIST || items[4].kind != Item::TOKEN || items[4].value != T_EOD)
        return fail(ST_FAIL);
    const Uid invoking = items[1].uid();
    const Uid method = items[2].uid();
    const std::vector<Item>& params = items[3].children;
    // Logged before faults and rights are looked at, so calls() also lists refused calls, though
    // not misshapen ones.
    calls_.push_back(Call{invoking, method, false});

    auto fault = method_faults_.find(method);
    if (fault != method_faults_.end() && fault->second.second > 0) {
        // The status is copied first because erasing the entry invalidates the iterator. With a
        // count of 2, two calls fail, the second removes the entry, and the third runs normally.
        const uint8_t st = fault->second.first;
        if (--fault->second.second == 0) method_faults_.erase(fault);
        return fail(st);
    }

    if (invoking == SMUID && method == M_PROPERTIES) {
        w.tok(T_CALL).uid(SMUID).uid(M_PROPERTIES).tok(T_SL).tok(T_SL);
        auto prop = [&](const char* name, uint64_t v) { w.tok(T_SN).str(name).num(v).tok(T_EN); };
        if (config_.report_max_com_packet) prop("MaxComPacketSize", config_.max_com_packet);
        prop("MaxResponseComPacketSize", config_.max_com_packet);
        // Each limit leaves room for the headers around it: 20 bytes for the ComPacket header, 56
        // for all three. A max_com_packet of 2048 gives 2028 and 1992.
        prop("MaxPacketSize", config_.max_com_packet - 20);
        prop("MaxIndTokenSize", config_.max_com_packet - 56);
        prop("MaxPackets", 1);
        prop("MaxSubpackets", 1);
        prop("MaxMethods", 1);
        prop("MaxSessions", 1);
        prop("MaxAuthentications", 2);
        prop("MaxTransactionLimit", 1);
        w.tok(T_EL).tok(T_SN).num(0).tok(T_SL);
        // Host properties are repeated unchanged and have no effect on the simulator; pairs that
        // are not a string with an integer are left out.
        if (const Item* host = named_param(params, 0); host && host->kind == Item::LIST) {
            for (const Item& h : host->children)
                if (h.kind == Item::NAME && h.children[0].kind == Item::BYTES && h.children[1].kind == Item::UINT)
                    w.tok(T_SN).bytes(h.children[0].bytes.data(), h.children[0].bytes.size()).num(h.children[1].value).tok(T_EN);
        }
        w.tok(T_EL).tok(T_EN).tok(T_EL).status(ST_SUCCESS);
        return queue_answer(w.out, 0, 0);
    }

    // Opens a session from host session number, SP UID and write flag, with the PIN as named
    // parameter 0 and the authority as 3. Without an authority the session runs as ANYBODY and no
    // PIN is compared.
    if (invoking == SMUID && method == M_START_SESSION) {
        if (params.size() < 3 || params[0].kind != Item::UINT || !params[1].is_uid() || params[2].kind != Item::UINT)
            return fail(ST_INVALID_PARAMETER);
        // The open session must be ended, reset or reverted before another can start.
        if (session_open_) return fail(ST_SP_BUSY);
        const Uid sp = params[1].uid();
        const Item* challenge = named_param(params, 0);
        const Item* authority = named_param(params, 3);
        Uid auth = authority && authority->is_uid() ? authority->uid() : ANYBODY;
        if (sp == LOCKING_SP && !locking_sp_active_) return fail(ST_INVALID_PARAMETER);
        if (sp != ADMIN_SP && sp != LOCKING_SP) return fail(ST_INVALID_PARAMETER);
        if (auth != ANYBODY) {
            const std::string proof = challenge && challenge->kind == Item::BYTES ? challenge->text() : std::string();
            const std::string* pin = nullptr;
            // A local string for pin to point at; it has to live until the comparison below.
            std::string psid = config_.psid;
            if (sp == ADMIN_SP && auth == SID) pin = &sid_pin_;
            else if (sp == ADMIN_SP && auth == PSID) pin = &psid;
            else if (sp == LOCKING_SP && auth[3] == 9 && auth[5] == 1 && auth[6] == 0) {
                auto it = locking_admin_pins_.find(auth[7]);
                if (it != locking_admin_pins_.end()) pin = &it->second;
            } else if (sp == LOCKING_SP && auth[3] == 9 && auth[5] == 3 && auth[6] == 0 && user_enabled_[auth[7]]) {
                pin = &user_pins_[auth[7]];
            }
            // pin stays null for an authority that does not exist in this SP or is disabled, so
            // the host gets the same status as for a wrong PIN.
            if (pin == nullptr || !challenge || proof != *pin) return fail(ST_NOT_AUTHORIZED);
        }
        session_open_ = true;
        session_sp_ = sp;
        session_auth_ = auth;
        session_hsn_ = uint32_t(params[0].value);
        // A forced number applies to one session, and 0 means none is forced. next_tsn_ does not
        // advance when a forced number is used.
        session_tsn_ = forced_tsn_ ? forced_tsn_ : next_tsn_++;
        forced_tsn_ = 0;
        // The packet header carries 0/0 here; the host learns its new session numbers from the
        // payload.
        w.tok(T_CALL).uid(SMUID).uid(M_SYNC_SESSION).tok(T_SL).num(session_hsn_).num(session_tsn_).tok(T_EL).status(0);
        return queue_answer(w.out, 0, 0);
    }

    // Everything else runs inside the open session.
    if (!session_open_ || tsn != session_tsn_ || hsn != session_hsn_) return fail(ST_NOT_AUTHORIZED);
    // The roles are worked out afresh for each call because Authenticate can change session_auth_
    // in mid-session.
    const bool in_admin = session_sp_ == ADMIN_SP;
    const bool as_sid = in_admin && session_auth_ == SID;
    const bool as_psid = in_admin && session_auth_ == PSID;
    const bool as_locking_admin = !in_admin && session_auth_[3] == 9 && session_auth_[5] == 1 && session_auth_[6] == 0;
    auto ok_empty = [&]() { queue_answer(Writer().tok(T_SL).tok(T_EL).status(ST_SUCCESS).out, tsn, hsn); };
    uint32_t range_no = 0;

    if (method == M_REVERT) {
        if (invoking == ADMIN_SP && (as_sid || as_psid)) {
            factory_reset();
            ++erase_count_;
            return ok_empty();  // the TPer has closed the session
        }
        if (invoking == LOCKING_SP && as_sid) {
            // Reverting the Locking SP must not touch the SID, but factory_reset does, so the PIN
            // is saved and put back. The session lives in the Admin SP and is reopened; its
            // numbers and authority were not reset, so the host can go on using it.
            const std::string keep_sid = sid_pin_;
            factory_reset();
            sid_pin_ = keep_sid;
            session_open_ = true;
            ++erase_count_;
            return ok_empty();
        }
        return fail(ST_NOT_AUTHORIZED);
    }
    if (method == M_REVERTSP) {
        if (invoking != THIS_SP || !as_locking_admin) return fail(ST_NOT_AUTHORIZED);
        // The SID PIN survives here too, but the session ran in the SP being reverted and stays
        // closed.
        const std::string keep_sid = sid_pin_;
        factory_reset();
        sid_pin_ = keep_sid;
        ++erase_count_;
        return ok_empty();
    }
    if (method == M_ACTIVATE) {
        if (invoking != LOCKING_SP || !as_sid) return fail(ST_NOT_AUTHORIZED);
        // Activating again succeeds without effect, so a PIN that Admin1 has set since is not
        // overwritten.
        if (!locking_sp_active_) {
            locking_sp_active_ = true;
            locking_admin_pins_[1] = sid_pin_;  // Admin1 takes the SID's PIN
        }
        return ok_empty();
    }
    // A wrong PIN is not a method error: the status is success, the result is 0 and the session
    // keeps the authority it had.
    if (method == M_AUTHENTICATE) {
        if (params.empty() || !params[0].is_uid()) return fail(ST_INVALID_PARAMETER);
        const Item* proof = named_param(params, 0);
        const Uid who = params[0].uid();
        bool good = false;
        if (in_admin && who == SID) good = proof && proof->text() == sid_pin_;
        else if (!in_admin && who[5] == 1 && locking_admin_pins_.count(who[7]))
            good = proof && proof->text() == locking_admin_pins_[who[7]];
        if (good) session_auth_ = who;
        w.tok(T_SL).num(good ? 1 : 0).tok(T_EL).status(ST_SUCCESS);
        return queue_answer(w.out, tsn, hsn);
    }
    // No user data is stored, so nothing is wiped and the range settings stay as they are;
    // erase_count_ is the trace a test can check.
    if (method == M_ERASE || method == M_GENKEY) {
        if (!as_locking_admin || !is_range_uid(invoking, config_.max_ranges, range_no)) return fail(ST_NOT_AUTHORIZED);
        ++erase_count_;
        return ok_empty();
    }

    if (method == M_GET) {
        // Get takes one unnamed list whose pairs select cells: 1 and 2 are the first and last row,
        // 3 and 4 the first and last column.
        const Item* cell = params.size() == 1 && params[0].kind == Item::LIST ? &params[0] : nullptr;
        if (!cell) return fail(ST_INVALID_PARAMETER);
        const Item* first_col = named_param(cell->children, 3);
        const Item* last_col = named_param(cell->children, 4);
        if (invoking == DATASTORE) {
            const Item* first_row = named_param(cell->children, 1);
            const Item* last_row = named_param(cell->children, 2);
            if (!first_row || !last_row || last_row->value < first_row->value || last_row->value >= datastore_.size())
                return fail(ST_INVALID_PARAMETER);
            // Both row numbers are inclusive, so rows 0 to 9 return 10 bytes.
            w.tok(T_SL).bytes(datastore_.data() + first_row->value, last_row->value - first_row->value + 1).tok(T_EL);
            return queue_answer(w.status(ST_SUCCESS).out, tsn, hsn);
        }
        const uint64_t c0 = first_col ? first_col->value : 0, c1 = last_col ? last_col->value : 0;
        if (c1 < c0) return fail(ST_INVALID_PARAMETER);
        // Values are held already encoded, since a column may be a number or a string, and the map
        // sends them in ascending column order.
        std::map<uint64_t, std::vector<uint8_t>> cols;  // column -> encoded value
        auto uint_col = [&](uint64_t c, uint64_t v) { Writer x; x.num(v); cols[c] = x.out; };
        // Needs no authority, because the MSID is what the SID PIN starts as and the host must
        // read it before it can log in as SID.
        if (invoking == C_PIN_MSID) {
            Writer x;
            x.str(config_.msid);
            cols[3] = x.out;
        } else if ((invoking == ADMIN_SP || invoking == LOCKING_SP) && in_admin) {
            // Column 6 is the life cycle state: 8 for a Locking SP not yet activated, otherwise 9.
            uint_col(6, invoking == ADMIN_SP || locking_sp_active_ ? 9 : 8);
        } else if (invoking == LOCKING_INFO && !in_admin) {
            uint_col(4, config_.max_ranges);
        } else if (invoking == DATASTORE_TABLE_ROW && !in_admin) {
            uint_col(7, datastore_.size());
        } else if (is_range_uid(invoking, config_.max_ranges, range_no) && as_locking_admin) {
            const Range& r = ranges_[range_no];
            uint_col(3, r.start);
            uint_col(4, r.length);
            uint_col(5, r.read_lock_enabled);
            uint_col(6, r.write_lock_enabled);
            uint_col(7, r.read_locked);
            uint_col(8, r.write_locked);
        } else {
            return fail(ST_NOT_AUTHORIZED);
        }
        w.tok(T_SL).tok(T_SL);
        for (const auto& [c, enc] : cols) {
            // Each branch above fills all its columns and the request is applied here. Asking a
            // range for columns 3 to 4 returns just start and length.
            if (c < c0 || c > c1) continue;
            w.tok(T_SN).num(c);
            w.out.insert(w.out.end(), enc.begin(), enc.end());
            w.tok(T_EN);
        }
        w.tok(T_EL).tok(T_EL).status(ST_SUCCESS);
        return queue_answer(w.out, tsn, hsn);
    }

    if (method == M_SET) {
        const Item* values = named_param(params, 1);
        if (invoking == DATASTORE) {
            const Item* where = named_param(params, 0);
            if (!as_locking_admin || !where || !values || values->kind != Item::BYTES ||
                where->value + values->bytes.size() > datastore_.size())
                return fail(where ? ST_INVALID_PARAMETER : ST_NOT_AUTHORIZED);
            std::copy(values->bytes.begin(), values->bytes.end(), datastore_.begin() + where->value);
            return ok_empty();
        }
        if (!values || values->kind != Item::LIST) return fail(ST_INVALID_PARAMETER);
        // If a column is named twice the last value wins. The pointers lead into the request
        // items, which outlive this call.
        std::map<uint64_t, const Item*> cols;
        for (const Item& c : values->children) {
            if (c.kind != Item::NAME || c.children[0].kind != Item::UINT) return fail(ST_INVALID_PARAMETER);
            cols[c.children[0].value] = &c.children[1];
        }
        // Accepts exactly one column, number 3, holding bytes; otherwise target keeps its value.
        // It queues the answer itself, so callers simply return.
        auto pin_value = [&](std::string& target) {
            auto it = cols.find(3);
            if (it == cols.end() || it->second->kind != Item::BYTES || cols.size() != 1) return fail(ST_INVALID_PARAMETER);
            target = it->second->text();
            ok_empty();
        };
        if (invoking == C_PIN_SID) {
            if (!as_sid) return fail(ST_NOT_AUTHORIZED);
            return pin_value(sid_pin_);
        }
        if (invoking[3] == 0x0B && invoking[5] == 1 && invoking[6] == 0 && !in_admin) {
            // C_PIN of a Locking SP admin: that admin or Admin1.
            if (!as_locking_admin || (session_auth_[7] != 1 && session_auth_[7] != invoking[7]))
                return fail(ST_NOT_AUTHORIZED);
            return pin_value(locking_admin_pins_[invoking[7]]);
        }
        // The PIN is filed under byte 7, the number StartSession later takes from the user's
        // authority UID.
        if (invoking[3] == 0x0B && invoking[5] == 3 && invoking[6] == 0 && as_locking_admin)
            return pin_value(user_pins_[invoking[7]]);
        if (invoking[3] == 0x09 && invoking[5] == 3 && invoking[6] == 0 && as_locking_admin) {
            auto it = cols.find(5);
            if (it == cols.end()) return fail(ST_INVALID_PARAMETER);
            user_enabled_[invoking[7]] = it->second->value != 0;
            return ok_empty();
        }
        if (invoking == MBR_CONTROL && as_locking_admin) {
            // Columns that are absent leave their flag as it was.
            if (cols.count(1)) mbr_enable_ = cols[1]->value != 0;
            if (cols.count(2)) mbr_done_ = cols[2]->value != 0;
            return ok_empty();
        }
        if (is_range_uid(invoking, config_.max_ranges, range_no) && as_locking_admin) {
            // Works on a copy that is stored after the last column has passed, so a bad column
            // halfway through leaves the range unchanged.
            Range r = ranges_[range_no];
            for (const auto& [c, v] : cols) {
                // The global range covers everything outside the others, so its start and length,
                // columns 3 and 4, cannot be set.
                if (v->kind != Item::UINT || c < 3 || c > 8 || (range_no == 0 && c < 5)) return fail(ST_INVALID_PARAMETER);
                switch (c) {
                case 3: r.start = v->value; break;
                case 4: r.length = v->value; break;
                case 5: r.read_lock_enabled = v->value; break;
                case 6: r.write_lock_enabled = v->value; break;
                case 7: r.read_locked = v->value; break;
                case 8: r.write_locked = v->value; break;
                }
            }
            ranges_[range_no] = r;
            return ok_empty();
        }
        return fail(ST_NOT_AUTHORIZED);
    }
    return fail(ST_FAIL);
}

// Sends and receives draw on the same count, and a failed transfer changes no other state. With a
// count of 3, a send, a receive and a send fail and the next transfer works.
void OpalTperSim::fail_transport(int count, int status) {
    std::lock_guard<std::mutex> g(mutex_);
    fail_count_ = count;
    fail_status_ = status;
}
// While set, transfers return 0x01 and neither use up the fail_transport count nor reach the
// session.
void OpalTperSim::set_unsupported(bool unsupported) {
    std::lock_guard<std::mutex> g(mutex_);
    unsupported_ = unsupported;
}
// method_uid must point to eight bytes. The fault applies whatever object the method is called on,
// and a new one for the same method replaces the old.
void OpalTperSim::fail_method(const uint8_t* method_uid, uint8_t status, int count) {
    std::lock_guard<std::mutex> g(mutex_);
    Uid u;
    std::copy(method_uid, method_uid + 8, u.begin());
    method_faults_[u] = {status, count};
}
void OpalTperSim::report_outstanding(int count) {
    std::lock_guard<std::mutex> g(mutex_);
    outstanding_ = count;
}
// A negative claimed_length makes the header state the payload's true size.
void OpalTperSim::replace_next_payload(std::vector<uint8_t> payload, int64_t claimed_length) {
    std::lock_guard<std::mutex> g(mutex_);
    replace_pending_ = true;
    replacement_ = std::move(payload);
    replacement_length_ = claimed_length;
}
void OpalTperSim::force_next_tsn(uint32_t tsn) {
    std::lock_guard<std::mutex> g(mutex_);
    forced_tsn_ = tsn;
}
// Stored settings such as PINs and range bounds survive, the session does not. Each lock returns
// to its enable flag, so a range unlocked at run time is locked again if its lock is enabled.
void OpalTperSim::power_cycle() {
    std::lock_guard<std::mutex> g(mutex_);
    session_open_ = false;
    for (Range& r : ranges_) {
        r.read_locked = r.read_lock_enabled;
        r.write_locked = r.write_lock_enabled;
    }
}

std::string OpalTperSim::sid_pin() const {
    std::lock_guard<std::mutex> g(mutex_);
    return sid_pin_;
}
// Empty until the Locking SP has been activated, and again after a revert.
std::string OpalTperSim::admin1_pin() const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = locking_admin_pins_.find(1);
    return it == locking_admin_pins_.end() ? std::string() : it->second;
}
bool OpalTperSim::locking_sp_active() const {
    std::lock_guard<std::mutex> g(mutex_);
    return locking_sp_active_;
}
// Returns a copy, with 0 for the global range; a number past the table gives a default Range.
OpalTperSim::Range OpalTperSim::range(uint32_t n) const {
    std::lock_guard<std::mutex> g(mutex_);
    return n < ranges_.size() ? ranges_[n] : Range{};
}
// Counts successful reverts together with Erase and GenKey calls.
int OpalTperSim::erase_count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return erase_count_;
}
bool OpalTperSim::session_open() const {
    std::lock_guard<std::mutex> g(mutex_);
    return session_open_;
}
// Copies the log under the lock, so the caller can walk through it while other threads keep
// sending.
std::vector<OpalTperSim::Call> OpalTperSim::calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}
void OpalTperSim::clear_calls() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
}
int OpalTperSim::receives() const {
    std::lock_guard<std::mutex> g(mutex_);
    return receives_;
}
int OpalTperSim::sends() const {
    std::lock_guard<std::mutex> g(mutex_);
    return sends_;
}
bool OpalTperSim::block_sid_issued() const {
    std::lock_guard<std::mutex> g(mutex_);
    return block_sid_;
}
