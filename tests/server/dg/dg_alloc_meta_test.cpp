/*
 * Tests the allocation record of a drive group: how it is written in two copies per member drive,
 * how the newest usable copy is found again, and how the record is reconciled with the group's
 * VDs. Expected bytes are built by hand from the layout, so writer and reader are checked against
 * that layout and not only against each other. The in-memory tests set up a FakeGroup over
 * MemDrives, place or damage copies on them, and then run a Group whose DGAllocMeta works on those
 * shared drives. A second Group over the same FakeGroup plays the part of a restart. The last two
 * fixtures repeat the write, reload and update flow with the full group object, first on drive
 * images and then on emulated NVMe drives with backing files.
 */
#include "server/dg/dg_alloc_meta.h"

#include "server/config/metadata_layout.h"
#include "server/pd/qorin_physical_drive.h"
#include "common/base/qorin_clock.h"
#include "tests/server/dg/dg_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_disk.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::util::MessageDifferencer;

constexpr uint64_t RAW_SECTS = 2ull << 20;  // 1 GiB offered to the group
// Byte address on a member where the offered space ends, 0x40000000. Payload offsets in the
// headers are signed distances from here: -16384 is a payload just below M, 0x202000 one above it.
// The headers themselves sit at M + 0x200000 and 4096 bytes further on.
constexpr uint64_t M = RAW_SECTS * 512;
constexpr uint64_t S = 8192;  // 8 bytes per MiB of 1 GiB, a multiple of 4096

// A member drive kept in memory, block by block; unwritten bytes read as zero.
struct MemDrive : DGAllocMember {
    explicit MemDrive(int id) : id(id) {}
    std::string pdid_str() const override { return std::to_string(id); }
    bool is_fake() const override { return fake; }
    bool is_active() const override { return active; }
    bool is_existing() const override { return existing; }
    uint64_t meta_start() const override { return M; }
    int read(void* buf, uint64_t offset, uint64_t length) override {
        // Remembers the largest single read, so a test can show that a huge size claimed by a
        // header never turned into a read of that size.
        max_read = std::max(max_read, length);
        auto* out = static_cast<char*>(buf);
        for (uint64_t i = 0; i < length; ++i) {
            auto it = bytes.find(offset + i);
            out[i] = it == bytes.end() ? 0 : it->second;
        }
        return 0;
    }
    int write(const void* buf, uint64_t offset, uint64_t length) override {
        // The fault is checked before any byte is stored, so a failed write leaves the old
        // contents whole. It sees only the start offset of a write, which is enough to tell a
        // header from a payload.
        if (write_fault && write_fault(offset)) return -EIO;
        const auto* in = static_cast<const char*>(buf);
        for (uint64_t i = 0; i < length; ++i) bytes[offset + i] = in[i];
        return 0;
    }
    bool needs_alloc_rewrite() const override { return rewrite; }
    void set_alloc_rewrite(bool on) override { rewrite = on; }
    void mark_revalidate() override {}

    std::string at(uint64_t offset, uint64_t length) {
        std::string s(length, '\0');
        read(s.data(), offset, length);
        return s;
    }
    // Goes through write(), so an armed write_fault also hits data placed by a test. Place the
    // copies first and arm the fault afterwards.
    void put(uint64_t offset, const std::string& data) { write(data.data(), offset, data.size()); }
    // Reads the epoch straight from the slot without checking magic or checksum, so it also
    // answers for a damaged header and gives 0 for a slot never written. The copy relies on the
    // header struct being 4096 bytes long.
    uint64_t hdr_epoch(int slot) {
        qorin_meta_alloc_hdr h;
        std::string b = at(M + QORIN_META_ALLOC_HDR_OFFSET[slot], 4096);
        std::memcpy(&h, b.data(), 4096);
        return h.epoch;
    }

    int id;
    bool fake = false, active = true, existing = true, rewrite = false;
    // Holds only bytes that were written, so an empty map proves that no write reached the drive,
    // not even one of zeros.
    std::map<uint64_t, char> bytes;
    uint64_t max_read = 0;
    // Called with the start offset of each write; true makes that write fail with -EIO. Left
    // empty, no write fails.
    std::function<bool(uint64_t)> write_fault;
};

struct FakeGroup : DGAllocGroup {
    int dg_id() const override { return 3; }
    bool is_active() const override { return active; }
    qrapi::DriveGroupMode mode() const override { return dg_mode; }
    // The pointers are borrowed from pds and stay valid only as long as the FakeGroup keeps its
    // drives.
    std::vector<DGAllocMember*> members() const override {
        std::vector<DGAllocMember*> out;
        for (auto& pd : pds) out.push_back(pd.get());
        return out;
    }
    bool all_fake() const override {
        for (auto& pd : pds)
            if (!pd->fake) return false;
        return true;
    }
    uint64_t num_members() const override { return pds.size(); }
    uint64_t data_members() const override { return data; }
    uint64_t block_count() const override { return blocks; }
    uint64_t min_pd_raw_sects() const override { return RAW_SECTS; }
    uint64_t pd_data_sects() const override { return data_sects; }
    bool has_flag(uint64_t flag) const override { return (flags & flag) != 0; }
    void set_flag(uint64_t flag) override { flags |= flag; }
    void persist() override { ++persists; }
    void go_offline() override { offline = true; }
    void request_revalidate() override {}
    std::map<int32_t, uint64_t> vd_blocks() const override { return vds; }
    void resize_vd(int32_t vd_id, uint64_t b) override { vds[vd_id] = b; }
    bool mark_vd_need_transform(int32_t) override { return true; }
    void mark_dg_need_transform() override {}
    int controller_clear_legacy_offset() override { return 0; }
    int try_reserve_transform_journal() override { return 0; }
    void update_transform_journal_space() override { ++journal_claims; }
    void check_vd_need_transform(qrapi::DGAllocInfo&) override { ++transform_checks; }
    void update_vd_need_transform(qrapi::DGAllocInfo&) override {}
    // Logs the request before returning the chosen result, so a refused step still shows up in the
    // removal list. The same holds for remove_vds.
    int remove_vd_stripecaches(const std::vector<int32_t>& ids) override {
        removal.push_back(list_of("caches", ids));
        return caches_rc;
    }
    int remove_vds(const std::vector<int32_t>& ids) override {
        removal.push_back(list_of("vds", ids));
        // VDs disappear from the group only when the removal succeeds; with an error code set they
        // stay, as a VD that could not be stopped would.
        if (vds_rc == 0)
            for (int32_t id : ids) vds.erase(id);
        return vds_rc;
    }
    void remove_vd_confs(const std::vector<int32_t>& ids) override { removal.push_back(list_of("confs", ids)); }
    static std::string list_of(const char* step, const std::vector<int32_t>& ids) {
        std::string out = step;
        for (int32_t id : ids) out.append(" ").append(std::to_string(id));
        return out;
    }

    std::vector<std::unique_ptr<MemDrive>> pds;
    std::vector<std::string> removal;  // the removal steps asked for, in order
    int caches_rc = 0;
    int vds_rc = 0;
    bool active = true;
    qrapi::DriveGroupMode dg_mode = qrapi::DGM_RAID5;
    // A stripe of 3 data members turns a range of 256 stripes into 768 VD blocks, the figure used
    // for VD sizes in many tests. data_sects stops 4096 sectors, which is 2 MiB, short of
    // RAW_SECTS; the upgrade of old layouts takes its payload slots from that gap.
    uint64_t data = 3, blocks = 1ull << 30, data_sects = RAW_SECTS - 4096;
    uint64_t flags = qrapi::DGF_ALLOC_TABLE;
    int persists = 0;
    int journal_claims = 0;
    int transform_checks = 0;
    bool offline = false;
    std::map<int32_t, uint64_t> vds;
};

// The group object as the daemon keeps it: its allocator and record state over shared members.
struct Group {
    // The allocator is declared before the record state because members are built in declaration
    // order and meta is handed the finished allocator. The offsets set here are those of a new
    // group: slot 0 at M - 16384, slot 1 at M - 8192, 8192 bytes each, so slot 1 ends exactly at
    // M.
    explicit Group(FakeGroup& g) : alloc(1ull << 20, 256), meta(g, alloc) {
        meta.alloc_tbl_off[0] = -2 * static_cast<int64_t>(S);
        meta.alloc_tbl_off[1] = -static_cast<int64_t>(S);
        meta.alloc_tbl_aval[0] = meta.alloc_tbl_aval[1] = S;
    }
    DGStripeAllocator alloc;
    DGAllocMeta meta;
};

FakeGroup group_of(int n) {
    FakeGroup g;
    for (int i = 0; i < n; ++i) g.pds.push_back(std::make_unique<MemDrive>(i));
    return g;
}

// Builds a record from plain numbers. Keys are 64 bits wide and ranges go in unchecked and in the
// given order, so that tests can also make records with impossible VD ids, overlaps or overflowing
// ranges.
qrapi::DGAllocInfo record(std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> entries,
                          uint32_t version = 1) {
    qrapi::DGAllocInfo info;
    info.set_version(version);
    for (auto& [key, ranges] : entries) {
        auto& e = (*info.mutable_vd_ranges())[key];
        for (auto [o, l] : ranges) {
            auto* r = e.add_ranges();
            r->set_offset(o);
            r->set_len(l);
        }
    }
    return info;
}

// Protobuf promises no fixed order for map entries, so two serializations of one record may differ
// once it has several. Byte comparisons here therefore use records with at most one entry; a
// record with two is only measured, or placed from a single string.
std::string serialized(const qrapi::DGAllocInfo& info) {
    std::string s;
    info.SerializeToString(&s);
    return s;
}

uint32_t zcrc(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Writes the low byte first whatever the host's byte order: 0x202000 becomes 00 20 20 and then
// zeros.
void put_le(std::string& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Filled by position in the tests, so the order of the fields matters: version, epoch, offset,
// size, negated, avail, flags, payload checksum. Adding or moving a field changes the meaning of
// every initializer below.
struct HdrFields {
    uint64_t version, epoch;
    int64_t offset;
    uint64_t size, negated, avail;
    uint8_t flags;
    uint32_t payload_crc;
};

// A header set byte by byte from the on-disk layout, its checksums computed with zlib.
std::string golden_hdr(const HdrFields& f) {
    std::string b(4096, '\0');
    // The text has 15 characters, so copying 16 bytes takes its terminating zero along and fills
    // the field exactly.
    std::memcpy(b.data(), "QorinWare Magic", 16);
    put_le(b, 16, f.version, 8);
    put_le(b, 24, f.epoch, 8);
    put_le(b, 32, static_cast<uint64_t>(f.offset), 8);
    put_le(b, 40, f.size, 8);
    put_le(b, 48, f.negated, 8);
    put_le(b, 56, f.avail, 8);
    b[64] = static_cast<char>(f.flags);
    put_le(b, 4088, f.payload_crc, 4);
    // Has to come last: this checksum covers the first 4092 bytes, which include the payload
    // checksum stored at 4088. Any field set after it would make the header invalid.
    put_le(b, 4092, zcrc(b.substr(0, 4092)), 4);
    return b;
}

// Places one copy on a member: the header in its slot and the payload where `at` (from M) says.
void place(MemDrive& pd, int slot, HdrFields f, const std::string& payload, int64_t at) {
    // Size and payload checksum are taken from the payload, whatever the caller put in those
    // fields. A test that wants a false size must overwrite the header afterwards.
    f.size = payload.size();
    f.payload_crc = zcrc(payload);
    pd.put(M + QORIN_META_ALLOC_HDR_OFFSET[slot], golden_hdr(f));
    // A negative position works through unsigned wraparound: M plus -16384 cast to 64 bits gives M
    // - 16384. The position is separate from f.offset because in old layouts, and in headers with
    // wrong offsets, the two differ.
    pd.put(M + static_cast<uint64_t>(at), payload);
}

// A current copy at the layout of a new group.
void place_v4(MemDrive& pd, int slot, uint64_t epoch, const qrapi::DGAllocInfo& info) {
    const int64_t off = slot == 0 ? -2 * static_cast<int64_t>(S) : -static_cast<int64_t>(S);
    place(pd, slot, {4, epoch, off, 0, 0, S, 0, 0}, serialized(info), off);
}

std::map<int32_t, std::vector<std::pair<unsigned long, unsigned long>>> loaded(const DGStripeAllocator& a) {
    std::map<int32_t, std::vector<std::pair<unsigned long, unsigned long>>> out;
    for (auto& [id, r] : a.get_all_ranges()) out[id] = {r.ranges.begin(), r.ranges.end()};
    return out;
}

// The group's journal flag must come out as 1 in the header's flags byte. The offsets are written
// out as numbers here, not derived from S, so a change of S does not silently shift the expected
// layout along with the code.
TEST(DGAllocMetaWrite, HeaderMatchesLayoutByteForByteInBothSlots) {
    FakeGroup g = group_of(2);
    g.flags |= qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;
    Group grp(g);
    const auto info = record({{0, {{0, 256}}}});
    const std::string payload = serialized(info);
    ASSERT_EQ(grp.meta.write_meta_alloc_info(1, info, g.members()), 0);
    for (auto& pd : g.pds) {
        for (int slot = 0; slot < 2; ++slot) {
            const int64_t off = slot == 0 ? -16384 : -8192;
            EXPECT_EQ(pd->at(M + 0x200000 + 4096 * slot, 4096),
                      golden_hdr({4, 1, off, payload.size(), 0, S, 1, zcrc(payload)}));
            EXPECT_EQ(pd->at(M + off, payload.size()), payload);
        }
    }
}

// The limit is inclusive: a payload of len bytes fits a slot of len bytes. With len - 1 the write
// must be refused before anything reaches a drive, which the empty byte maps prove; a half-written
// copy would cost the group its previous record.
TEST(DGAllocMetaWrite, RecordAsLongAsTheSlotFitsOneByteMoreDoesNot) {
    FakeGroup g = group_of(2);
    Group grp(g);
    const auto info = record({{0, {{0, 256}}}, {1, {{256, 512}}}});
    const uint64_t len = serialized(info).size();
    grp.meta.alloc_tbl_aval[0] = grp.meta.alloc_tbl_aval[1] = len;
    EXPECT_EQ(grp.meta.write_meta_alloc_info(1, info, g.members()), 0);

    FakeGroup g2 = group_of(2);
    Group grp2(g2);
    grp2.meta.alloc_tbl_aval[0] = grp2.meta.alloc_tbl_aval[1] = len - 1;
    LogCapture log;
    EXPECT_EQ(grp2.meta.write_meta_alloc_info(1, info, g2.members()), -ENOSPC);
    EXPECT_TRUE(log.contains("DG3: insufficient space for alloc table"));
    for (auto& pd : g2.pds) EXPECT_TRUE(pd->bytes.empty());
}

// Slot 1 may only be written once slot 0 has reached the members, because until then it holds the
// last complete record. One failed slot-0 header must therefore stop the whole second pass,
// including on PD0 where slot 0 went well.
TEST(DGAllocMetaWrite, SlotZeroFailureLeavesEverySlotOneAndKeepsTheMark) {
    FakeGroup g = group_of(3);
    Group grp(g);
    const auto old = record({});
    for (auto& pd : g.pds) place_v4(*pd, 0, 1, old), place_v4(*pd, 1, 1, old);
    for (auto& pd : g.pds) pd->rewrite = true;
    // Only the header of slot 0 fails on PD1, so its epoch stays 1 there. The rewrite mark is
    // cleared on PD0 and kept on PD1, which is how a later update knows which drive still lacks
    // the new copy.
    g.pds[1]->write_fault = [](uint64_t off) { return off == M + QORIN_META_ALLOC_HDR_OFFSET[0]; };
    g.pds[2]->fake = true;  // never written
    const std::string fake_before = g.pds[2]->at(M + 0x200000, 8192);

    LogCapture log;
    EXPECT_EQ(grp.meta.write_meta_alloc_info(2, record({{0, {{0, 256}}}}), g.members()), -EIO);
    EXPECT_TRUE(log.contains("DG3: write 1st alloc meta failed on PD1"));
    EXPECT_EQ(g.pds[0]->hdr_epoch(0), 2u);
    for (int i : {0, 1}) EXPECT_EQ(g.pds[i]->hdr_epoch(1), 1u);
    EXPECT_EQ(g.pds[1]->hdr_epoch(0), 1u);
    EXPECT_FALSE(g.pds[0]->rewrite);
    EXPECT_TRUE(g.pds[1]->rewrite);
    EXPECT_EQ(g.pds[2]->at(M + 0x200000, 8192), fake_before);
}

TEST(DGAllocMetaLoad, AllFakeLoadsAnEmptyAllocatorAndWritesNothing) {
    FakeGroup g = group_of(2);
    for (auto& pd : g.pds) pd->fake = true;
    Group grp(g);
    LogCapture log;
    grp.meta.reload_meta_alloc();
    EXPECT_TRUE(grp.alloc.is_initialized());
    EXPECT_TRUE(log.contains("All PDs are fake. No VD ranges can be loaded."));
    for (auto& pd : g.pds) EXPECT_TRUE(pd->bytes.empty());
}

// With no usable slot 0 the highest epoch in slot 1 decides, so epoch 4 on two drives beats epoch
// 3 on the third. The loaded record already uses stripes 0 to 255, so no first-group reservation
// is added and the epoch stays 4; a reservation would have raised it to 5.
TEST(DGAllocMetaLoad, DamagedSlotZeroEverywhereLoadsNewestSlotOne) {
    FakeGroup g = group_of(3);
    g.vds = {{0, 256 * 3}};
    const auto rec = record({{0, {{0, 256}}}});
    place_v4(*g.pds[0], 1, 4, rec);
    place_v4(*g.pds[1], 1, 4, rec);
    place_v4(*g.pds[2], 1, 3, record({}));
    for (auto& pd : g.pds) pd->put(M + 0x200000 + 100, "x");  // breaks every slot-0 header checksum
    Group grp(g);
    grp.meta.reload_meta_alloc();
    EXPECT_EQ(grp.meta.alloc_epoch, 4u);
    EXPECT_EQ(loaded(grp.alloc)[0], (std::vector<std::pair<unsigned long, unsigned long>>{{0, 256}}));
    // The reload rewrote every marked copy with the loaded epoch.
    for (auto& pd : g.pds)
        for (int slot : {0, 1}) EXPECT_EQ(pd->hdr_epoch(slot), 4u) << pd->id << "/" << slot;
}

// A higher epoch counts only if its payload matches the checksum in the header. PD1 claims epoch 6
// but both its payloads are damaged, so epoch 5 from PD0 is the record, and PD1 is marked for
// rewriting although its number is higher.
TEST(DGAllocMetaLoad, NewerPayloadFailingItsChecksumFallsBackAndMarks) {
    FakeGroup g = group_of(2);
    place_v4(*g.pds[0], 0, 5, record({}));
    place_v4(*g.pds[0], 1, 5, record({}));
    place_v4(*g.pds[1], 0, 6, record({{0, {{0, 256}}}}));
    place_v4(*g.pds[1], 1, 6, record({{0, {{0, 256}}}}));
    g.pds[1]->put(M - 2 * S, "\x7f");  // slot-0 payload of epoch 6
    g.pds[1]->put(M - S, "\x7f");      // and slot 1's
    Group grp(g);
    LogCapture log;
    qrapi::DGAllocInfo info;
    qorin_meta_alloc_hdr hdr;
    int slot = -1;
    ASSERT_TRUE(grp.meta.get_latest_alloc_info(info, hdr, slot));
    EXPECT_EQ(hdr.epoch, 5u);
    EXPECT_EQ(slot, 0);
    EXPECT_TRUE(log.contains("DG3: read alloc meta content failed on PD1"));
    EXPECT_TRUE(log.contains("DG3/PD1 found old alloc meta[0] epoch=6 < epoch=5"));
    EXPECT_FALSE(g.pds[0]->rewrite);
    EXPECT_TRUE(g.pds[1]->rewrite);
    EXPECT_TRUE(grp.meta.alloc_meta_need_rewrite);
}

// Slot 1 of epoch 7 exists only because slot 0 of epoch 7 reached every member: epoch 7 is the
// record even when the older slot-0 copy is the only usable one of that slot.
TEST(DGAllocMetaLoad, NewerSlotOneWinsOverOlderSlotZero) {
    FakeGroup g = group_of(3);
    // Both VDs exist in the group, but only the epoch 7 record knows VD1. Had epoch 6 been chosen,
    // VD1 would count as out-dated and be removed, which is what the log check below rules out.
    g.vds = {{0, 768}, {1, 768}};
    const auto v6 = record({{0, {{256, 256}}}});
    const auto v7 = record({{0, {{256, 256}}}, {1, {{512, 256}}}});
    for (int i : {0, 1}) {
        place_v4(*g.pds[i], 0, 7, v7);
        g.pds[i]->put(M + 0x200000 + 200, "x");
        place_v4(*g.pds[i], 1, 7, v7);
    }
    place_v4(*g.pds[2], 0, 6, v6);
    place_v4(*g.pds[2], 1, 6, v6);
    Group grp(g);
    LogCapture log;
    grp.meta.reload_meta_alloc();
    EXPECT_FALSE(g.offline);
    EXPECT_FALSE(log.contains("DG3: out-dated VD1 will be removed"));
    EXPECT_EQ(grp.meta.alloc_epoch, 8u);  // 7 loaded, then the first group reserved
    // VD0, VD1 and the reservation of the first group, which was still free because the two VDs
    // start at stripes 256 and 512.
    EXPECT_EQ(loaded(grp.alloc).size(), 3u);
    for (auto& pd : g.pds)
        for (int slot : {0, 1}) EXPECT_EQ(pd->hdr_epoch(slot), 8u);
}

// Simulates a stop at each point of the first pass over four drives. At k = 0 no drive has a
// complete new copy, so epoch 2 is loaded; from k = 1 on a single complete slot 0 is enough for
// epoch 3. At k = 4 slot 0 is complete everywhere and just slot 1 is lacking, so the update still
// reports -EIO.
TEST(DGAllocMetaLoad, InterruptedUpdateGivesOldOrNewAndTheNextUpdateConverges) {
    constexpr int n = 4;
    for (int k = 0; k <= n; ++k) {
        FakeGroup g = group_of(n);
        g.vds = {{0, 768}};
        for (auto& pd : g.pds) place_v4(*pd, 0, 1, record({{0, {{256, 256}}}})), place_v4(*pd, 1, 1, record({{0, {{256, 256}}}}));
        qrapi::DGAllocInfo old_rec, new_rec;
        {
            Group grp(g);
            grp.meta.reload_meta_alloc();
            ASSERT_EQ(grp.meta.alloc_epoch, 2u);  // the first group got reserved
            // Taken after the reload, since the reload itself adds the first-group reservation and
            // writes it as epoch 2. The record placed at epoch 1 would not match what a fallback
            // returns.
            DGAllocMeta::to_alloc_info(old_rec, grp.alloc.get_all_ranges());
            ASSERT_EQ(grp.alloc.alloc_vd_ranges(1, 256), 0);
            DGAllocMeta::to_alloc_info(new_rec, grp.alloc.get_all_ranges());
            // Cut: members below k take slot 0 of the next epoch, member k its header alone, and
            // nothing reaches a slot 1.
            for (int i = 0; i < n; ++i) {
                g.pds[i]->write_fault = [i, k](uint64_t off) {
                    if (off == M + QORIN_META_ALLOC_HDR_OFFSET[1] || off == M - S) return true;
                    if (i < k) return false;
                    // For member k itself, anything but the slot-0 header fails. A header that
                    // arrives without its payload describes bytes that are not there, so its
                    // checksum does not match and the copy is passed over. Members above k accept
                    // nothing.
                    return i > k || off != M + QORIN_META_ALLOC_HDR_OFFSET[0];
                };
            }
            grp.meta.alloc_info_changed = true;
            EXPECT_EQ(grp.meta.update_meta_alloc_info(), -EIO);
        }
        for (auto& pd : g.pds) pd->write_fault = nullptr;
        Group grp(g);
        qrapi::DGAllocInfo info;
        qorin_meta_alloc_hdr hdr;
        int slot = -1;
        ASSERT_TRUE(grp.meta.get_latest_alloc_info(info, hdr, slot));
        EXPECT_TRUE(MessageDifferencer::Equals(info, k == 0 ? old_rec : new_rec)) << k;
        EXPECT_EQ(hdr.epoch, k == 0 ? 2u : 3u) << k;

        Group next(g);
        // Keeps the group's VDs in step with the record that survived. Where the new record was
        // loaded, its VD1 ranges need a VD1 or they would be dropped as those of a deleted VD; at
        // k = 0 a VD1 without an entry would be removed instead.
        if (k > 0) g.vds[1] = 768;
        next.meta.reload_meta_alloc();
        EXPECT_FALSE(g.offline) << k;
        for (auto& pd : g.pds)
            for (int s2 : {0, 1}) EXPECT_EQ(pd->hdr_epoch(s2), next.meta.alloc_epoch) << k << " PD" << pd->id << "/" << s2;
    }
}

// Each case puts one bad header with epoch 9 in slot 0 of PD0, among good copies of epoch 1.
// Accepting it by mistake would show at once as epoch 9. The checksums are valid, so the rejection
// must come from the fields themselves.
TEST(DGAllocMetaLoad, UntrustedHeadersAreSkipped) {
    struct Case {
        const char* name;
        HdrFields f;
        int64_t payload_at;
        const char* line;
        bool marked;
    };
    const uint64_t huge = 1ull << 62;
    // In the second case size and avail are both 2^62, so comparing the one with the other cannot
    // reject it; the position has to be checked as well. In the third the offset points 4096 bytes
    // before the start of the drive. Version 5 is skipped without a rewrite mark, so that a newer
    // format is not overwritten.
    const Case cases[] = {
        {"size above avail", {4, 9, -16384, 0, 0, 4, 0, 0}, -16384, "DG3: read alloc meta content failed on PD0", true},
        {"size past the window", {0, 9, 0x3fff000, huge, 0, huge, 0, 0}, 0x3fff000,
         "DG3: read alloc meta content failed on PD0", true},
        {"payload before LBA 0", {3, 9, -static_cast<int64_t>(M) - 4096, 0, 0, 0, 0, 0}, -16384,
         "DG3: read alloc meta content failed on PD0", true},
        {"version 1 negated", {1, 9, 0, 0, 1, 0, 0, 0}, 0x202000, "DG3: read meta alloc header failed on PD0", true},
        {"version 2 not negated", {2, 9, 16384, 0, 0, 0, 0, 0}, -16384, "DG3: read meta alloc header failed on PD0",
         true},
        {"version 5", {5, 9, -16384, 0, 0, S, 0, 0}, -16384, "DG3: unsupported alloc header version 5 on PD0", false},
    };
    for (const auto& c : cases) {
        FakeGroup g = group_of(2);
        const auto good = record({});
        place_v4(*g.pds[1], 0, 1, good);
        place_v4(*g.pds[1], 1, 1, good);
        place_v4(*g.pds[0], 1, 1, good);
        const std::string payload = serialized(record({{0, {{0, 256}}}}));
        place(*g.pds[0], 0, c.f, payload, c.payload_at);
        if (c.f.size) {  // a claimed size other than the payload's
            HdrFields f = c.f;
            f.payload_crc = zcrc(payload);
            g.pds[0]->put(M + 0x200000, golden_hdr(f));
        }
        auto* pd0 = g.pds[0].get();
        Group grp(g);
        LogCapture log;
        qrapi::DGAllocInfo info;
        qorin_meta_alloc_hdr hdr;
        int slot = -1;
        ASSERT_TRUE(grp.meta.get_latest_alloc_info(info, hdr, slot)) << c.name;
        EXPECT_EQ(hdr.epoch, 1u) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(pd0->rewrite, c.marked) << c.name;
        EXPECT_LE(pd0->max_read, 4096u) << c.name;  // nothing sized from the claimed payload
    }
}

// With no other copy to fall back on, the group must go offline and leave both headers as they
// are. Writing a fresh record here would destroy one that only this code cannot read.
TEST(DGAllocMetaLoad, UnsupportedVersionIsNeverOverwrittenAndAloneTakesTheGroupOffline) {
    FakeGroup g = group_of(1);
    place(*g.pds[0], 0, {5, 2, -16384, 0, 0, S, 0, 0}, serialized(record({})), -16384);
    place(*g.pds[0], 1, {5, 2, -8192, 0, 0, S, 0, 0}, serialized(record({})), -8192);
    const std::string before = g.pds[0]->at(M + 0x200000, 8192);
    Group grp(g);
    LogCapture log;
    grp.meta.reload_meta_alloc();
    EXPECT_TRUE(g.offline);
    EXPECT_TRUE(log.contains("DG3: Unable to find correct meta from active PDs"));
    EXPECT_EQ(g.pds[0]->at(M + 0x200000, 8192), before);
}

TEST(DGAllocMetaSync, RecordAgainstTheGroupsVDs) {
    FakeGroup g = group_of(4);
    g.vds = {{0, 3 * 256}};
    // Three kinds of entry: VD0 matches its 768 blocks, VD7 has no VD in the group and loses its
    // ranges, and 0x7FFFFFFF belongs to no VD but covers stripes 0 to 255, so the first group is
    // already taken. Dropping VD7 is what leaves the record marked as changed.
    const auto rec = record({{0, {{256, 256}}}, {7, {{512, 256}}}, {0x7FFFFFFF, {{0, 256}}}});
    for (auto& pd : g.pds) place_v4(*pd, 0, 2, rec), place_v4(*pd, 1, 2, rec);
    Group grp(g);
    LogCapture log;
    EXPECT_EQ(grp.meta.sync_latest_correct_meta(), 0);
    EXPECT_TRUE(log.contains("DG3: removed allocation ranges of deleted VD7"));
    EXPECT_TRUE(log.contains("DG3: first group has been reserved\n"));
    EXPECT_FALSE(log.contains("DG3: found old alloc table"));
    EXPECT_TRUE(g.has_flag(qrapi::DGF_HAS_FIRST_GROUP_RESERVED));
    EXPECT_TRUE(grp.meta.alloc_info_changed);
    EXPECT_EQ(loaded(grp.alloc).count(7), 0u);

    // A VD without ranges gives an empty result and a log line, not an error to the caller; -2 is
    // -ENOENT.
    EXPECT_EQ(grp.meta.get_vd_ranges(9).ranges_size(), 0);
    EXPECT_TRUE(log.contains("get DG3/VD9 ranges failed : -2"));
    EXPECT_EQ(grp.meta.get_vd_ranges(0).ranges(0).offset(), 256u);

}

// VDs the record lost are removed with their caches and configuration entries; a refusal on the way
// stops the reconciliation there.
TEST(DGAllocMetaSync, VDsWithoutEntryAreRemoved) {
    struct Case {
        const char* name;
        int caches_rc, vds_rc, rc;
        std::vector<std::string> steps;
        const char* line;
    };
    // The order is caches, then VDs, then configuration entries, and a step runs only if the one
    // before it succeeded. When a VD stays up its configuration entry must remain too, so the
    // third case ends without a confs step. The step's own -16 comes back to the caller as -1.
    const Case cases[] = {
        {"removed", 0, 0, 0, {"caches 3 5", "vds 3 5", "confs 3 5"}, nullptr},
        {"a cache refuses", -16, 0, -1, {"caches 3 5"}, "DG3: failed to remove stripecache for out-dated VDs"},
        {"a VD stays up", 0, -16, -1, {"caches 3 5", "vds 3 5"}, "DG3: failed to remove out-dated VDs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGroup g = group_of(4);
        // VD3 has no entry at all and VD5 has one of length 0; both count as lost and are removed
        // together. VD0 has its full 256 stripes and must survive in all three cases.
        g.vds = {{0, 3 * 256}, {3, 768}, {5, 0}};
        const auto rec = record({{0, {{256, 256}}}, {5, {{512, 0}}}});
        for (auto& pd : g.pds) place_v4(*pd, 0, 2, rec), place_v4(*pd, 1, 2, rec);
        g.caches_rc = c.caches_rc;
        g.vds_rc = c.vds_rc;
        Group grp(g);
        LogCapture log;
        EXPECT_EQ(grp.meta.sync_latest_correct_meta(), c.rc);
        EXPECT_TRUE(log.contains("DG3: out-dated VD3 will be removed"));
        EXPECT_EQ(g.removal, c.steps);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        EXPECT_EQ(g.vds.count(0), 1u);
    }
}

// Two outcomes are told apart. A key beyond the int32 range makes the copy unreadable as a record,
// so no copy is left and the group goes offline. Bad ranges in a readable record set the corrupted
// flag and leave the group online. Either way the allocator stays uninitialized and the result is
// -1.
TEST(DGAllocMetaSync, BadEntriesMakeTheRecordUnusableOrCorrupted) {
    struct Case {
        const char* name;
        qrapi::DGAllocInfo rec;
        bool need_transform;
        bool corrupted;  // else the copy is unusable and the group goes offline
    };
    // The overflow case starts at 2^64 - 11, so adding 256 wraps round to 245, and a check of the
    // end alone would take it for a small range. The last two cases are judged only because
    // need_transform is set: 100 is no multiple of 256, and the range at 2^40 reaches past that
    // limit.
    const Case cases[] = {
        {"key above the VD ids", record({{0x80000000ull, {{0, 256}}}}), false, false},
        {"overlap within a VD", record({{0, {{0, 512}, {256, 256}}}}), false, true},
        {"overflow", record({{0, {{~0ull - 10, 256}}}}), false, true},
        {"need transform off the grain", record({{0, {{0, 100}}}}), true, true},
        {"need transform above 2^40", record({{0, {{1ull << 40, 256}}}}), true, true},
    };
    // Copied by value because the next line sets need_transform inside the case's record, while
    // the table is const.
    for (auto c : cases) {
        if (c.need_transform) (*c.rec.mutable_vd_ranges())[0].set_need_transform(true);
        FakeGroup g = group_of(1);
        place_v4(*g.pds[0], 0, 1, c.rec);
        Group grp(g);
        EXPECT_EQ(grp.meta.initialize_allocator(), -1) << c.name;
        EXPECT_EQ(g.has_flag(qrapi::DGF_ALLOC_TABLE_CORRUPTED), c.corrupted) << c.name;
        EXPECT_EQ(g.offline, !c.corrupted) << c.name;
        EXPECT_FALSE(grp.alloc.is_initialized()) << c.name;
    }
}

TEST(DGAllocMetaConvert, TableRangesAndAlignment) {
    FakeGroup g = group_of(3);
    Group grp(g);
    const auto t = grp.meta.get_alloc_tbl_ranges(*g.pds[0]);
    using Blocks = std::vector<std::pair<unsigned long, unsigned long>>;
    // In 4096-byte blocks: the two payload slots touch and come out as one range of 4 blocks from
    // 262140, and the two headers as 2 blocks from 262656.
    const Blocks want = {{(M - 2 * S) / 4096, 4}, {(M + 0x200000) / 4096, 2}};
    EXPECT_EQ(Blocks(t.begin(), t.end()), want);

    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        bool aligned;
    };
    // 256 ≡ 1 (mod 3): the offset and the stripes before each range must agree mod 3.
    const Case cases[] = {{{}, true}, {{{0, 1}}, true}, {{{1, 1}}, false}, {{{0, 1}, {1, 1}}, true},
                          {{{0, 1}, {2, 1}}, false}, {{{0, 2}, {5, 1}}, true}};
    for (const auto& c : cases) {
        qrapi::AllocRanges r;
        for (auto [o, l] : c.ranges) {
            auto* x = r.add_ranges();
            x->set_offset(o);
            x->set_len(l);
        }
        EXPECT_EQ(grp.meta.is_aligned_vd_range(0, r), c.aligned) << c.ranges.size();
    }
}

// Older layouts, each placed by hand and loaded through the whole path.
TEST(DGAllocLegacy, OlderLayoutsLoad) {
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        int slot;
        HdrFields f;
        int64_t payload_at;
        qrapi::DGAllocInfo rec;
        uint64_t data_sects;
        std::map<int32_t, uint64_t> vds;
        int rc;
        int64_t off0, off1;
        uint64_t aval;
        std::map<int32_t, std::vector<std::pair<unsigned long, unsigned long>>> want;
    };
    // The gap behind the data is 4096 sectors, 2 MiB. An upgrade splits it into two slots of t, 1
    // MiB each, at -2t and -t. With data up to RAW_SECTS there is no gap, which is why the case
    // without room ends in an error.
    const uint64_t d = RAW_SECTS - 4096;  // t = 4096 × 256 bytes
    const int64_t t = 4096 * 256;
    // Version 1 ignores the stored offset, here 12345, and uses fixed places: slot 0 at 0x202000
    // with 0x1eff000 bytes, which ends exactly where slot 1 begins at 0x2101000. Version 2 stores
    // 0x10000 as a positive number with negated set, meaning 0x10000 below M. The nine ranges add
    // up to 380 stripes but load as one of 256, which times 4 members is the VD's 1024 blocks.
    const Case cases[] = {
        {"v1 from slot 1, arbitrary offset", qrapi::DGM_RAID5, 1, {1, 2, 12345, 0, 0, 0, 1, 0}, 0x2101000,
         record({{0, {{0, 256}}}}), d, {{0, 768}}, 0, 0x202000, 0x2101000, 0x1eff000, {{0, {{0, 256}}}}},
        {"v2 storing 0x10000", qrapi::DGM_RAID5, 0, {2, 2, 0x10000, 0, 1, 0, 0, 0}, -0x10000,
         record({{0, {{0, 256}}}}), d, {{0, 768}}, 0, -2 * t, -t, static_cast<uint64_t>(t), {{0, {{0, 256}}}}},
        {"v2 without room", qrapi::DGM_RAID5, 0, {2, 2, 0x10000, 0, 1, 0, 0, 0}, -0x10000, record({{0, {{0, 256}}}}),
         RAW_SECTS, {{0, 768}}, -1, 0, 0, 0, {}},
        {"RAID10 v0, one range", qrapi::DGM_RAID10, 0, {0, 2, -16384, 0, 0, S, 1, 0}, -16384,
         record({{0, {{0, 512}}}}, 0), d, {{0, 512 * 4}}, 0, -16384, -8192, S, {{0, {{0, 256}}}}},
        {"RAID10 v0, nine ranges", qrapi::DGM_RAID10, 0, {0, 2, -16384, 0, 0, S, 0, 0}, -16384,
         record({{0, {{0, 10}, {10, 10}, {20, 10}, {30, 10}, {40, 10}, {50, 10}, {60, 10}, {70, 10}, {80, 300}}}}, 0),
         d, {{0, 256 * 4}}, 0, -16384, -8192, S, {{0, {{0, 256}}}}},
        {"RAID5 v0", qrapi::DGM_RAID5, 0, {3, 2, -16384, 0, 0, 0, 0, 0}, -16384, record({{0, {{0, 256}}}}, 0), d,
         {{0, 768}}, 0, -16384, -8192, S, {{0, {{0, 256}}}}},
    };
    for (const auto& c : cases) {
        FakeGroup g = group_of(4);
        g.dg_mode = c.mode;
        g.data = c.mode == qrapi::DGM_RAID10 ? 4 : 3;
        g.blocks = 1024 * 4;
        g.data_sects = c.data_sects;
        g.vds = c.vds;
        // Only the slot named by the case is filled, on all four drives; the other reads as zeros.
        // This makes the first case prove that an old record is also found when slot 1 alone holds
        // it.
        for (auto& pd : g.pds) place(*pd, c.slot, c.f, serialized(c.rec), c.payload_at);
        Group grp(g);
        LogCapture log;
        const int rc = grp.meta.sync_latest_correct_meta();
        EXPECT_EQ(rc, c.rc) << c.name;
        // A failed upgrade has no resulting layout, so the zeros in that case's expected fields
        // are placeholders and must not be compared.
        if (rc < 0) {
            EXPECT_TRUE(log.contains("DG3: Unable to upgrade allocation table offsets from 1.3.x")) << c.name;
            continue;
        }
        EXPECT_EQ(grp.meta.alloc_tbl_off[0], c.off0) << c.name;
        EXPECT_EQ(grp.meta.alloc_tbl_off[1], c.off1) << c.name;
        EXPECT_EQ(grp.meta.alloc_tbl_aval[0], c.aval) << c.name;
        EXPECT_EQ(grp.meta.alloc_tbl_aval[1], c.aval) << c.name;
        EXPECT_EQ(loaded(grp.alloc), c.want) << c.name;
        EXPECT_TRUE(log.contains("DG3: found old alloc header ver. " + std::to_string(c.f.version))) << c.name;
        // An old layout has to be written back in the current one, so loading it must leave the
        // record marked as changed.
        EXPECT_TRUE(grp.meta.alloc_info_changed) << c.name;
    }
}

// Without the table flag the record is derived from the configuration: 1024 blocks from offset 0
// over 4 data members give stripes 0 to 255. The result is stored at the fixed legacy places above
// the headers, yet under a version 4 header with epoch 1.
TEST(DGAllocLegacy, GroupWithoutRecordGetsOne) {
    FakeGroup g = group_of(4);
    g.flags = 0;
    g.data = 4;
    qrapi::DriveGroupConfig conf;
    auto& vd = (*conf.mutable_virtual_drives_map())[0];
    vd.set_block_offset(0);
    vd.set_block_num(1024);
    Group grp(g);
    ASSERT_EQ(grp.meta.gen_legacy_alloc_info(conf), 0);
    EXPECT_TRUE(g.has_flag(qrapi::DGF_ALLOC_TABLE));
    EXPECT_EQ(grp.meta.alloc_tbl_off[1], 0x2101000);
    const std::string payload = serialized(record({{0, {{0, 256}}}}));
    for (auto& pd : g.pds) {
        EXPECT_EQ(pd->at(M + 0x200000, 4096),
                  golden_hdr({4, 1, 0x202000, payload.size(), 0, 0x1eff000, 0, zcrc(payload)}));
        EXPECT_EQ(pd->at(M + 0x202000, payload.size()), payload);
    }
    EXPECT_EQ(grp.meta.get_legacy_avail_alloc_tbl_space(false, true), 0xd6f000u);
}

// The group object over member drives on in-memory images: the first record, a reload by a new
// object, an entry added and written.
class DGAllocRecordOnDrives : public dg_test::DGTest {};

TEST_F(DGAllocRecordOnDrives, FirstRecordReloadAndUpdate) {
    // Inside the fixture this name means the fixture's own record(), which returns a group
    // configuration. It hides the helper of the same name above, which builds allocation records.
    auto cfg = record(qrapi::DGM_RAID5, 3ull << 18);
    cfg.set_alloc_tbl_off1(-2 * static_cast<int64_t>(S));
    cfg.set_alloc_tbl_off2(-static_cast<int64_t>(S));
    cfg.set_alloc_tbl_aval1(S);
    cfg.set_alloc_tbl_aval2(S);
    // As a new group is recorded: its transform journal already reserved.
    const uint32_t flags =
        qrapi::DGF_ALLOC_TABLE | qrapi::DGF_HAS_FIRST_GROUP_RESERVED | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;
    auto pds = make_members({dg_test::ON, dg_test::ON, dg_test::ON, dg_test::ON});
    {
        auto& first = build_from(cfg, pds, flags);
        qrapi::DGAllocInfo empty;
        DGAllocMeta::to_alloc_info(empty, {});
        ASSERT_EQ(first.write_meta_alloc_info(1, empty, first.members), 0);
    }
    auto& dg = build_from(cfg, pds, flags);
    dg.state = qrapi::DGS_OPTIMAL;
    ASSERT_EQ(dg.reload_meta_alloc(), 0);
    EXPECT_TRUE(dg.alloc_meta_loaded);
    EXPECT_EQ(dg.alloc_epoch, 1);
    ASSERT_EQ(dg.allocator->alloc_vd_ranges(0, 256), 0);
    dg.alloc_info_changed = true;
    ASSERT_EQ(dg.update_meta_alloc_info(), 0);

    qrapi::DGAllocInfo want;
    DGAllocMeta::to_alloc_info(want, dg.allocator->get_all_ranges());
    const std::string payload = serialized(want);
    for (const auto& pd : pds) {
        // The place of the metadata follows from the size of the drive the fixture made, not from
        // M.
        const uint64_t meta = pd->nr_sects * 512;
        for (int slot = 0; slot < 2; ++slot) {
            const int64_t off = slot == 0 ? -2 * static_cast<int64_t>(S) : -static_cast<int64_t>(S);
            EXPECT_EQ(pd->image_at(meta + 0x200000 + 4096 * slot, 4096),
                      golden_hdr({4, 2, off, payload.size(), 0, S, 1, zcrc(payload)}))
                << pd->pdid_str << "/" << slot;
            EXPECT_EQ(pd->image_at(meta + off, payload.size()), payload);
        }
        // The mark must be gone once both copies are on the drive, or the next update would treat
        // the drive as still behind.
        EXPECT_FALSE(pd->transient_flags & qrapi::PDTF_REWRITE_ALLOC_INFO);
    }
    EXPECT_EQ(dg.get_vd_ranges(0).ranges(0).len(), 256u);
}

// The same flow on four emulated NVMe drives handed to the kernel-module stand-in: the records
// travel as the module's internal I/O and land in the drives' backing files.
class DGAllocRecordOnEmulatedNvme : public dg_test::DGTest {
protected:
    // The bring-up's one-second waits return at once, after pending driver moves are applied.
    class SettlingClock final : public QorinClock {
    public:
        // Installs itself as the clock of the whole process and takes itself out again when
        // destroyed. It keeps a bare pointer to the drives, so it must be destroyed before them.
        explicit SettlingClock(EmulatedNvmeDrives* d) : drives(d) { qorin_set_clock(this); }
        ~SettlingClock() override { qorin_set_clock(nullptr); }
        std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
        std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
        // Code that waits for a drive to change hands gets the change applied here and continues
        // at once, however long it asked to sleep.
        void sleep_for(std::chrono::nanoseconds) override { drives->settle(); }
        EmulatedNvmeDrives* drives;
    };

    void SetUp() override {
        ASSERT_TRUE(machine.make_daemon_dirs());
        DGTest::SetUp();
        machine.drives_config.drive_bytes = M + (64ull << 20);  // 1 GiB offered, then the metadata area
        machine.drives_config.lba_shift = 0;                    // 512-byte and 4096-byte drives in turn
        ASSERT_TRUE(machine.start(4));
        // Needs the drives that start() has just made, and must be in place before the loop,
        // because bringing up a drive already waits on the clock.
        clock = std::make_unique<SettlingClock>(machine.drives.get());
        for (size_t i = 0; i < 4; ++i) {
            // Blank drives get their metadata header at creation, then join as a new group takes them.
            const int id =
                config->create_pd_conf(machine.drives->drive(i).nqn(), qrapi::PDT_NVME_PCI, 0, 0, 20000);
            ASSERT_GE(id, 0);
            auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id),
                                                 QorinPhysicalDrive::PDCM_NEW_REWRITE);
            ASSERT_TRUE(pd);
            pd->join_dg(0, false, 0, 0);
            ASSERT_EQ(pd->state, qrapi::PDS_ONLINE) << i;
            // The tests compute file positions from M, so a drive offering any other size would
            // have its metadata elsewhere, and each comparison would fail for a misleading reason.
            ASSERT_EQ(pd->nr_sects, RAW_SECTS) << i;
            pds.push_back(pd);
        }
    }
    // The group goes before the drives it uses, and the drives before the final settle, which
    // applies the moves their release left pending. GoogleTest also calls this when SetUp stopped
    // early, hence the check for drives that may not exist.
    void TearDown() override {
        group.reset();
        pds.clear();
        if (machine.drives) machine.drives->settle();  // the drives go back to the operating system
        clock.reset();
        DGTest::TearDown();
    }
    QorinDriveGroup& fresh_group(const qrapi::DriveGroupConfig& cfg, uint32_t flags) {
        // Destroys the old group before the new one is built, so that two never work on the same
        // drives; assigning alone would build the new one first. References returned by earlier
        // calls are dead after this.
        group.reset();
        group = std::make_unique<QorinDriveGroup>(cfg, pds, CopybackTask{}, controller(), nullptr, flags, 0);
        return *group;
    }
    std::string backing_at(size_t i, uint64_t offset, size_t length) {
        std::ifstream f(machine.drives->drive(i).config().backing_path, std::ios::binary);
        std::string out(length, '\0');
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(out.data(), static_cast<std::streamsize>(length));
        // A short read sets the stream's fail state. Without this check the unread tail would stay
        // zero and could match an expected run of zeros.
        EXPECT_TRUE(f) << "backing file of drive " << i;
        return out;
    }
    // Both copies on every drive: the header in its slot at M + 2 MiB and the payload where it says.
    void expect_copies(uint64_t epoch, const qrapi::DGAllocInfo& info) {
        // Serialized once, so size, checksum and payload are compared against the same bytes.
        // Reading the backing files shows that the data got past the module to the drives.
        const std::string payload = serialized(info);
        for (size_t i = 0; i < pds.size(); ++i) {
            for (int slot = 0; slot < 2; ++slot) {
                SCOPED_TRACE("drive " + std::to_string(i) + " slot " + std::to_string(slot));
                const int64_t off = slot == 0 ? -2 * static_cast<int64_t>(S) : -static_cast<int64_t>(S);
                EXPECT_EQ(backing_at(i, M + 0x200000 + 4096 * slot, 4096),
                          golden_hdr({4, epoch, off, payload.size(), 0, S, 1, zcrc(payload)}));
                EXPECT_EQ(backing_at(i, M + static_cast<uint64_t>(off), payload.size()), payload);
            }
        }
    }

    SimMachine machine;
    std::unique_ptr<SettlingClock> clock;
    PDList pds;
};
// Four drives of 1088 MiB, 4352 MiB in all. The figure follows the drive size and count set in
// SetUp and has to change with them.
QORIN_TEST_DISK("DGAllocRecordOnEmulatedNvme.*", 4 * (M + (64ull << 20)));

TEST_F(DGAllocRecordOnEmulatedNvme, FirstRecordReloadAndUpdateReachTheBackingFiles) {
    auto cfg = record(qrapi::DGM_RAID5, 3ull << 18);
    cfg.set_alloc_tbl_off1(-2 * static_cast<int64_t>(S));
    cfg.set_alloc_tbl_off2(-static_cast<int64_t>(S));
    cfg.set_alloc_tbl_aval1(S);
    cfg.set_alloc_tbl_aval2(S);
    // As a new group is recorded: its transform journal already reserved.
    const uint32_t flags =
        qrapi::DGF_ALLOC_TABLE | qrapi::DGF_HAS_FIRST_GROUP_RESERVED | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;

    qrapi::DGAllocInfo empty;
    DGAllocMeta::to_alloc_info(empty, {});
    // Fills both slots with an empty record of epoch 1, which gives the next group object
    // something to load. The temporary reference is not kept, because the next fresh_group() call
    // destroys this object.
    ASSERT_EQ(fresh_group(cfg, flags).write_meta_alloc_info(1, empty, pds), 0);
    expect_copies(1, empty);

    auto& dg = fresh_group(cfg, flags);
    dg.state = qrapi::DGS_OPTIMAL;
    ASSERT_EQ(dg.reload_meta_alloc(), 0);
    EXPECT_TRUE(dg.alloc_meta_loaded);
    EXPECT_EQ(dg.alloc_epoch, 1);
    EXPECT_TRUE(dg.allocator->get_all_ranges().empty());

    ASSERT_EQ(dg.allocator->alloc_vd_ranges(0, 256), 0);
    // The allocator does not report its own changes, so the test marks the record as changed
    // before asking for the update, which then writes it under the next epoch.
    dg.alloc_info_changed = true;
    ASSERT_EQ(dg.update_meta_alloc_info(), 0);
    EXPECT_EQ(dg.alloc_epoch, 2);
    qrapi::DGAllocInfo want;
    DGAllocMeta::to_alloc_info(want, dg.allocator->get_all_ranges());
    // Makes sure that VD0 is the only entry, so the byte comparison that follows does not depend
    // on the order of map entries.
    ASSERT_EQ(want.vd_ranges_size(), 1);
    expect_copies(2, want);
    for (const auto& pd : pds) EXPECT_FALSE(pd->transient_flags & qrapi::PDTF_REWRITE_ALLOC_INFO) << pd->pdid_str;
}

}  // namespace
