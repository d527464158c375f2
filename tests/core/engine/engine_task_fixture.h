// The fixture of the engine's background-task tests on the CPU backend: group 0 over the first
// members of a SimEngineMachine (one drive more stays free), its VD written. The test plays the
// management daemon: it sets group maps and positions, reads the core's status for positions and
// events, relaunches, and reads the members' media behind the engine's back.
#pragma once

#include "core/engine/gf_parity.h"
#include "core/engine/journal_meta.h"
#include "core/engine/raid_layout.h"
#include "core/engine/task_select.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace engine_task {

inline constexpr uint64_t BLOCK = 4096;
inline constexpr uint64_t STRIPES = 512;

inline std::vector<uint8_t> pattern(size_t len, uint64_t seed) { return random_pattern(len, seed); }

inline std::vector<uint8_t> drive_blocks(SimEngineMachine& m, size_t drive, uint64_t first, uint64_t n) {
    DriveStorage& st = m.drives->drive(drive).storage();
    const unsigned ls = 12 - st.lba_shift();
    std::vector<uint8_t> v(n * BLOCK);
    iovec iov{v.data(), v.size()};
    EXPECT_EQ(st.read(first << ls, n << ls, &iov, 1), 0);
    return v;
}

inline void put_drive_blocks(SimEngineMachine& m, size_t drive, uint64_t first, const std::vector<uint8_t>& v) {
    DriveStorage& st = m.drives->drive(drive).storage();
    const unsigned ls = 12 - st.lba_shift();
    iovec iov{const_cast<uint8_t*>(v.data()), v.size()};
    ASSERT_EQ(st.write(first << ls, (v.size() / BLOCK) << ls, &iov, 1, false), 0);
}

class TaskFixture : public SimEngineTest {
protected:
    // Group 0 over the first `members` drives (one drive more stays free), its VD written, paused.
    void start(qrapi::DriveGroupMode mode, int members, unsigned strip_shift, qrapi::RebuildSpeed speed,
               bool journaled = false, bool big_pool = false) {
        if (journaled) machine.drives_config.drive_bytes = 1ull << 30;  // room for the areas
        if (big_pool) machine.config.gpu_pgnr = 32768;
        ASSERT_TRUE(machine.start_engine(members + 1));
        SimGroupLayout g;
        g.mode = mode;
        g.rebuild_journal = journaled;
        for (int i = 0; i < members; ++i) {
            g.drives.push_back(static_cast<size_t>(i));
            if (journaled) g.tj_lba_off[static_cast<size_t>(i)] = journal_area(static_cast<size_t>(i));
        }
        g.stripes = STRIPES;
        g.strip_shift = strip_shift;
        g.rebuild_speed = speed;
        ASSERT_EQ(machine.bring_up(g), 0);
        ASSERT_NO_FATAL_FAILURE(write_vd(1));
        ASSERT_EQ(machine.pause_group(0), 0);
    }
    static uint64_t journal_area(size_t pos) { return 4096 + 2048 * pos; }
    // Every rebuild-journal slot retired on every member, and logged data left in some slot.
    void expect_journal_retired() {
        bool logged = false;
        for (size_t p = 0; p < members(); ++p) {
            const auto meta = member_blocks(p, jrnl_meta_block(journal_area(p), JRNL_REBUILD_FIRST), JRNL_REBUILD_SLOTS + 1);
            for (uint32_t i = 0; i <= JRNL_REBUILD_SLOTS; ++i)
                EXPECT_FALSE(jrnl_signed(&meta[i * BLOCK])) << "member " << p << " slot " << JRNL_REBUILD_FIRST + i;
            const auto data = member_blocks(p, journal_area(p), JRNL_REBUILD_SLOTS * JRNL_SLOT_BLOCKS);
            logged = logged || std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; });
        }
        EXPECT_TRUE(logged) << "the writes went through the journal";
    }
    unsigned members() const {
        const SimGroupLayout& g = machine.groups.at(0);
        return static_cast<unsigned>(g.drives.size()) - (g.copyback_src >= 0 ? 1u : 0u);
    }
    RaidGeom geom() const {
        const SimGroupLayout& g = machine.groups.at(0);
        const unsigned n = members();
        const unsigned D = g.mode == qrapi::DGM_RAID1 ? 1 : g.mode == qrapi::DGM_RAID5 ? n - 1
                                                      : g.mode == qrapi::DGM_RAID6 ? n - 2 : n;
        RaidGeom rg;
        raid_geom_make(static_cast<uint8_t>(g.mode), n, g.strip_shift, g.stripes * D, &rg);
        return rg;
    }
    std::vector<uint8_t> member_blocks(size_t pos, uint64_t first, uint64_t n) {
        return drive_blocks(machine, machine.groups.at(0).drives[pos], first, n);
    }
    void put_member_blocks(size_t pos, uint64_t first, const std::vector<uint8_t>& v) {
        put_drive_blocks(machine, machine.groups.at(0).drives[pos], first, v);
    }
    void write_vd(uint64_t seed) {
        data = pattern(machine.vd_bytes(0, 0), seed);
        for (uint64_t off = 0; off < data.size(); off += 256 * BLOCK)
            ASSERT_EQ(machine.io(0, 0, BlockOp::write, off, 256 * BLOCK, &data[off]), 0);
    }
    void expect_vd(const std::vector<uint8_t>& want) {
        std::vector<uint8_t> back(256 * BLOCK);
        for (uint64_t off = 0; off < want.size(); off += back.size()) {
            ASSERT_EQ(machine.io(0, 0, BlockOp::read, off, back.size(), back.data()), 0);
            ASSERT_EQ(std::memcmp(back.data(), &want[off], back.size()), 0) << "VD data at " << off;
        }
    }
    // Positions the core reports until the end. With `pause` the group is paused right after its
    // launch, with units in flight (or with `after_end` once the core learnt the end), and
    // relaunched from what the host learnt last.
    qrcore::GdevRebuildStatus run_to_end(bool pause, std::vector<uint64_t>* seen,
                                         const std::function<bool()>& after_end = {}) {
        SimGroupLayout& g = machine.groups.at(0);
        qrcore::GdevRebuildStatus last;
        auto take = [&](const qrcore::GdevFetchStatusRes& res) {
            for (const auto& ev : res.dg_events()) events.push_back(ev);
            if (!SimEngineMachine::rebuild_status_of(res, 0, &last)) return false;
            seen->push_back(last.rebuild_pos());
            return true;
        };
        if (pause) {
            if (after_end) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!after_end() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(after_end()) << "the core never learnt the end";
            }
            EXPECT_EQ(machine.pause_group(0), 0);
            // The end too: a relaunch from an older position would do the work again.
            if (take(machine.fetch_status())) {
                if ((last.rebuild_type() & RBT_REBUILD) || (last.rebuild_type() & RBT_COPYBACK))
                    for (uint32_t p : last.pd_idx_list()) g.rebuild_pos[p] = last.rebuild_pos();
                if ((last.rebuild_type() & 0x1e) != 0) g.sync_pos = last.rebuild_pos();
            }
            EXPECT_EQ(machine.resume_group(0), 0);
        }
        if (!machine.fetch_until([&](const auto& res) { return take(res) && last.rebuild_pos() == last.end_pos(); }))
            ADD_FAILURE() << "no end position";
        return last;
    }
    // Parity of every stripe (copies of every block) as the layout says.
    void expect_consistent() {
        const RaidGeom g = geom();
        std::vector<std::vector<uint8_t>> m;
        for (size_t p = 0; p < g.n; ++p) m.push_back(member_blocks(p, 0, g.B));
        auto blk = [&](size_t p, uint64_t b) { return reinterpret_cast<const uint64_t*>(&m[p][b * BLOCK]); };
        for (uint64_t s = 0; s < g.stripes; ++s) {
            if (g.raid == DGM_RAID1) {
                for (size_t p = 1; p < g.n; ++p) ASSERT_EQ(std::memcmp(blk(0, s), blk(p, s), BLOCK), 0) << s;
            } else if (g.raid == DGM_RAID10) {
                for (unsigned w = 0; w < g.n; ++w)
                    ASSERT_EQ(std::memcmp(blk(w, s), blk(raid10_partner(g, w), g.stripes + s), BLOCK), 0) << s;
            } else if (g.parity()) {
                const unsigned x = raid_rotation(g, s >> g.k, nullptr, 0);
                const uint64_t* d[RAID_MAX_MEMBERS] = {};
                for (unsigned j = 0; j < g.D; ++j) d[j] = blk(raid_data_member(g, x, j), s);
                std::vector<uint64_t> P(GF_PAGE_WORDS), Q(GF_PAGE_WORDS);
                gf_pq(P.data(), Q.data(), d, g.D);
                ASSERT_EQ(std::memcmp(P.data(), blk(raid_p_member(g, x), s), BLOCK), 0) << "P of stripe " << s;
                if (g.npar == 2) {
                    ASSERT_EQ(std::memcmp(Q.data(), blk(raid_q_member(g, x), s), BLOCK), 0) << "Q of stripe " << s;
                }
            }
        }
    }
    // What member `pos` of a RAID 5/6 group holds by the layout at blocks [first, first + n) when
    // its VD (every stripe, VD block = group block) holds `vd`: a data block, or P or Q of its stripe.
    std::vector<uint8_t> member_image(size_t pos, const std::vector<uint8_t>& vd, uint64_t first, uint64_t n) const {
        const RaidGeom g = geom();
        std::vector<uint8_t> img(n * BLOCK);
        for (uint64_t b = 0; b < n; ++b) {
            const uint64_t s = first + b;
            const int role = raid_member_role(g, raid_rotation(g, s >> g.k, nullptr, 0), static_cast<unsigned>(pos));
            auto data = [&](unsigned j) { return &vd[raid_group_block(g, s, j) * BLOCK]; };
            if (role >= 0) {
                std::memcpy(&img[b * BLOCK], data(static_cast<unsigned>(role)), BLOCK);
                continue;
            }
            const uint64_t* d[RAID_MAX_MEMBERS] = {};
            for (unsigned j = 0; j < g.D; ++j) d[j] = reinterpret_cast<const uint64_t*>(data(j));
            std::vector<uint64_t> P(GF_PAGE_WORDS), Q(GF_PAGE_WORDS);
            gf_pq(P.data(), g.npar == 2 ? Q.data() : nullptr, d, g.D);
            std::memcpy(&img[b * BLOCK], role == ROLE_P ? P.data() : Q.data(), BLOCK);
        }
        return img;
    }
    // Damages redundancy only (parity blocks, second copies), or with `data` the first data block,
    // of every seventh stripe.
    std::vector<uint64_t> damage_redundancy(uint64_t seed, uint64_t from, bool data = false) {
        const RaidGeom g = geom();
        std::vector<uint64_t> hit;
        auto junk = pattern(BLOCK, seed);
        for (uint64_t s = from + 3; s < g.stripes; s += 7) {
            hit.push_back(s);
            if (g.raid == DGM_RAID1) put_member_blocks(g.n - 1, s, junk);
            else if (g.raid == DGM_RAID10) put_member_blocks(0, g.stripes + s, junk);
            else if (data) put_member_blocks(raid_data_member(g, raid_rotation(g, s >> g.k, nullptr, 0), 0), s, junk);
            else put_member_blocks(raid_p_member(g, raid_rotation(g, s >> g.k, nullptr, 0)), s, junk);
        }
        return hit;
    }

    // Writes and reads the VD until told to stop; every read must match what was written.
    void foreground(std::atomic<bool>* stop, std::atomic<int>* bad, std::atomic<int>* ios) {
        std::mt19937_64 rng(77);
        const uint64_t blocks = data.size() / BLOCK;
        std::vector<uint8_t> back(64 * BLOCK);
        while (!stop->load()) {
            const uint64_t len = 1 + rng() % 40, off = rng() % (blocks - len);
            auto d = pattern(len * BLOCK, rng());
            if (machine.io(0, 0, BlockOp::write, off * BLOCK, d.size(), d.data()) != 0) ++*bad;
            std::memcpy(&data[off * BLOCK], d.data(), d.size());
            const uint64_t roff = rng() % (blocks - 64);
            if (machine.io(0, 0, BlockOp::read, roff * BLOCK, back.size(), back.data()) != 0 ||
                std::memcmp(back.data(), &data[roff * BLOCK], back.size()) != 0)
                ++*bad;
            ++*ios;
        }
    }

    std::vector<uint8_t> data;
    std::vector<qrapi::GdevDGEvent> events;
};

}  // namespace engine_task
