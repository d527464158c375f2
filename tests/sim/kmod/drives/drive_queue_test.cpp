// The emulated drives' I/O queues as a GPU engine drives them: PRPs, statuses, phase tags, SQ heads,
// full completion queues, doorbell sources, resets and the fault hooks.
#include "common/kmod/qorin_kmod_requests.h"
#include "tests/support/sim_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

namespace {

constexpr uint8_t WRITE = 0x01, READ = 0x02, FLUSH = 0x00;

// Each test gets a machine with two drives of different block size, both handed over before the
// body starts, so a test opens a queue with reset_queue and pushes commands through run(). What a
// command really did is then checked in backing(), which reads the drive's file without going
// through the queue.
class DriveQueueTest : public SimMachineTest {
protected:
    void SetUp() override {
        machine.drives_config.lba_shift = 0;  // drive 0: 512-byte blocks, drive 1: 4096
        machine.config.gpu_pgnr = 256;
        ASSERT_TRUE(machine.start(2));
        // The asserted return value ties machine drive i to device number i, which is why the
        // tests use the same index for drives, queues and BARs.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(machine.hand_over(i, i), i);
    }
    // One command and its completion.
    NvmeCqe run(NvmeHostQueue& q, NvmeSqe e) {
        // The counter is shared by all tests of the process, so two consecutive commands carry
        // different ids and a leftover completion of the previous one shows up in the cid check.
        // It replaces whatever cid the caller gave to NvmeSqe::io. Call this with nothing else
        // outstanding on the queue: the lambda keeps just the last completion reaped.
        static uint16_t cid = 0;
        e.set_cid(++cid);
        EXPECT_TRUE(q.submit(e));
        NvmeCqe out{};
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. After a time-out the caller therefore gets a zeroed completion,
        // whose status looks like success; the failure recorded here is what marks the test.
        EXPECT_TRUE(wait_until([&] { return q.reap([&](const NvmeCqe& c) { out = c; }) > 0; }));
        EXPECT_EQ(out.cid, cid);
        return out;
    }
    // The offset is in bytes, so callers multiply the LBA by the block size of that drive: 512 for
    // drive 0, 4096 for drive 1. A short read fails the check, but the buffer is still returned at
    // full length with zeroes in the rest.
    std::vector<uint8_t> backing(int drive, uint64_t off, size_t len) {
        std::vector<uint8_t> b(len);
        int fd = ::open(machine.drives->drive(drive).config().backing_path.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, b.data(), len, static_cast<off_t>(off)), static_cast<ssize_t>(len));
        ::close(fd);
        return b;
    }
};

TEST_F(DriveQueueTest, QueryDescribesRegistersAndQueues) {
    qorin_pci_nvme_dev dev{};
    // The copy takes the characters of the name without a terminator; the zero-initialised struct
    // supplies what follows them.
    std::memcpy(dev.guid, machine.drives->drive(1).nqn().data(), machine.drives->drive(1).nqn().size());
    ASSERT_EQ(qorin_os_query_pci_nvme(machine.server, &dev), 0);
    EXPECT_EQ(dev.bar0_phys, machine.drives->bar0(1));
    EXPECT_EQ(dev.bar0_size, 0x2000u);
    EXPECT_EQ(dev.dbl_stride, 4);
    EXPECT_EQ(dev.forced_dbl_fwd, 0);
    // A shift of 9 means 1 << 9 = 512 entries per queue, the number behind the wrap and capacity
    // checks of the later tests.
    EXPECT_EQ(dev.qlen_shift, 9);
    EXPECT_EQ(dev.io_queue_nr, 63u);
    EXPECT_EQ(dev.mdts_pages, 32);
    EXPECT_EQ(dev.nsid, 1u);
    EXPECT_EQ(dev.ready, 1);
    // The register page is BAR0's first page: CAP.MQES 1023, DSTRD 0.
    uint64_t cap;
    std::memcpy(&cap, machine.arena().at(dev.bar0_phys, 8), 8);
    // MQES counts from zero, so 1023 stands for 1024 entries, above the 512 the queues here use.
    // DSTRD 0 gives a doorbell stride of 4 << 0 = 4 bytes, which agrees with dbl_stride above.
    EXPECT_EQ(cap & 0xffff, 1023u);
    EXPECT_EQ((cap >> 32) & 0xf, 0u);
}

TEST_F(DriveQueueTest, PrpFormsMoveTheDataTheySay) {
    ArenaPages pages = ArenaPages::gpu_pool(machine.arena(), 0);
    NvmeHostQueue q = machine.reset_queue(0, 1);  // 512-byte blocks: PRP1 may carry an offset
    // The number of pages touched, not the byte count alone, decides the PRP form. 4096 bytes at
    // offset 512 touch two pages and need PRP2 as a plain page address, while 7 × 4096 bytes at
    // offset 1024 touch eight pages and need a list of seven entries.
    struct Case {
        const char* what;
        uint32_t bytes;
        uint32_t prp1_offset;
        bool chained;
    } cases[] = {
        {"one page", 4096, 0, false},      {"part of a page at an offset", 1024, 2048, false},
        {"two pages", 8192, 0, false},     {"offset spilling into a second page", 4096, 512, false},
        {"list", 16 * 4096, 0, false},     {"list after an offset", 7 * 4096, 1024, false},
        {"chained list", 32 * 4096, 0, true},
    };
    uint64_t lba = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Data pages, then the list (its last entry chaining to a second list page when asked).
        const uint32_t npages = (c.prp1_offset + c.bytes + 4095) / 4096;
        std::vector<qorin_addr_t> data(npages);
        for (auto& p : data) p = pages.take();
        std::vector<uint8_t> pattern(c.bytes);
        // The seed comes from the case itself, so a failing pattern can be reproduced, and it
        // differs between the cases in the table.
        std::mt19937 rng(c.bytes + c.prp1_offset);
        for (auto& b : pattern) b = static_cast<uint8_t>(rng());
        size_t off = 0;
        // Only the first page starts at the offset; the later ones are filled from their
        // beginning. For 4096 bytes at offset 512, page 0 takes 3584 bytes and page 1 the
        // remaining 512.
        for (uint32_t k = 0; k < npages; ++k) {
            const uint32_t start = k == 0 ? c.prp1_offset : 0;
            const size_t n = std::min<size_t>(4096 - start, c.bytes - off);
            std::memcpy(pages.host(data[k]) + start, pattern.data() + off, n);
            off += n;
        }
        // PRP2 has three meanings by page count: unused for one page, the address of the second
        // page for two, the address of a list for more. The first data page always travels in
        // PRP1, so the list starts with data[1].
        uint64_t prp2 = 0;
        if (npages == 2) prp2 = data[1];
        if (npages > 2) {
            qorin_addr_t list = pages.take();
            auto* e = reinterpret_cast<uint64_t*>(pages.host(list));
            size_t k = 1;
            if (c.chained) {
                // 10 entries fit in the first list page (it starts 4096 - 11 × 8 into its page).
                const qorin_addr_t list2 = pages.take();
                // The list begins at byte 4096 - 88 = 4008, leaving room for exactly 11 entries
                // before the page ends. Ten hold data pages and the last slot holds the address of
                // the next list page. With 32 pages that is 1 in PRP1, 10 here and 21 in the
                // second list.
                prp2 = list + 4096 - 11 * 8;
                e = reinterpret_cast<uint64_t*>(pages.host(list) + 4096 - 11 * 8);
                for (int i = 0; i < 10; ++i) e[i] = data[k++];
                e[10] = list2;
                e = reinterpret_cast<uint64_t*>(pages.host(list2));
                for (int i = 0; k < npages; ++i) e[i] = data[k++];
            } else {
                prp2 = list;
                for (; k < npages; ++k) e[k - 1] = data[k];
            }
        }
        const uint32_t blocks = c.bytes / 512;
        NvmeCqe w = run(q, NvmeSqe::io(WRITE, 0, 1, lba, blocks, data[0] + c.prp1_offset, prp2));
        ASSERT_EQ(w.status >> 1, 0) << std::hex << w.status;
        EXPECT_EQ(backing(0, lba * 512, c.bytes), pattern);
        // The pages are cleared so that the read has to bring the pattern back; otherwise the
        // bytes left from the write would satisfy the comparison.
        for (uint32_t k = 0; k < npages; ++k) std::memset(pages.host(data[k]), 0, 4096);
        NvmeCqe r = run(q, NvmeSqe::io(READ, 0, 1, lba, blocks, data[0] + c.prp1_offset, prp2));
        ASSERT_EQ(r.status >> 1, 0);
        off = 0;
        for (uint32_t k = 0; k < npages; ++k) {
            const uint32_t start = k == 0 ? c.prp1_offset : 0;
            const size_t n = std::min<size_t>(4096 - start, c.bytes - off);
            EXPECT_EQ(std::memcmp(pages.host(data[k]) + start, pattern.data() + off, n), 0) << "page " << k;
            off += n;
        }
        // Each case moves on to its own blocks, so data left by an earlier case cannot pass for
        // this one's.
        lba += blocks;
    }
}

TEST_F(DriveQueueTest, StatusTable) {
    ArenaPages pages = ArenaPages::gpu_pool(machine.arena(), 0);
    NvmeHostQueue q = machine.reset_queue(1, 2);
    const qorin_addr_t page = pages.take(), list = pages.take();
    // Only the first list entry is filled in. That is enough, since the three-page read below is
    // expected to fail on this misaligned address.
    reinterpret_cast<uint64_t*>(pages.host(list))[0] = pages.take() + 8;  // an entry with an offset
    const uint64_t blocks = machine.drives->drive(1).config().blocks;
    const uint64_t outside = machine.arena().size() + 4096;
    auto with_op = [](uint8_t op) { return NvmeSqe::io(op, 0, 1, 0, 1, 0, 0); };
    struct Row {
        const char* what;
        NvmeSqe e;
        uint16_t code;
    } rows[] = {
        {"unknown opcode", with_op(0x7f), 0x01},
        {"namespace 2", NvmeSqe::io(READ, 0, 2, 0, 1, page, 0), 0x0B},
        {"past the namespace", NvmeSqe::io(READ, 0, 1, blocks - 1, 2, page, 0), 0x80},
        {"above MDTS", NvmeSqe::io(READ, 0, 1, 0, 33, page, list), 0x02},
        {"list entry with an offset", NvmeSqe::io(READ, 0, 1, 0, 3, page, list), 0x13},
        {"PRP outside the arena", NvmeSqe::io(READ, 0, 1, 0, 1, outside, 0), 0x04},
        {"flush of all namespaces", NvmeSqe::io(FLUSH, 0, 0xffffffffu, 0, 1, 0, 0), 0},
    };
    // All rows run on one queue, so each refused command must also leave the queue able to serve
    // the next one.
    for (auto& r : rows) EXPECT_EQ(run(q, r.e).code(), r.code) << r.what;

    // A reservation of another host refuses this host's writes, as on the passthrough path.
    EmulatedNvmeDrive& d = machine.drives->drive(1);
    // Commands sent here go straight to the drive and not through q. The flag selects the command
    // set, which matters because the same number means different things: 0x09 is Set Features as
    // an admin command and Dataset Management on an I/O queue. The data is taken by value, so the
    // caller's buffers stay as they were.
    auto admin = [&](uint8_t opcode, uint32_t cdw10, uint32_t cdw11, std::vector<uint8_t> data, bool admin_cmd) {
        nvme_passthru_cmd cmd{};
        cmd.opcode = opcode;
        cmd.nsid = 1;
        cmd.cdw10 = cdw10;
        cmd.cdw11 = cdw11;
        return d.command(admin_cmd, cmd, data.data(), static_cast<uint32_t>(data.size()), nullptr, 0);
    };
    std::vector<uint8_t> host_a(8, 0xa), keys(16, 0);
    // The buffer holds two 8-byte little-endian keys: the current one first and the new one at
    // byte 8. Registering needs the new key; the acquire below has to present the registered key
    // as the current one, hence keys[0] = 7.
    keys[8] = 7;
    ASSERT_EQ(admin(0x09, 0x81, 0, host_a, true), 0);      // Set Features: host identifier A
    ASSERT_EQ(admin(0x0d, 0, 0, keys, false), 0);          // register key 7
    keys[0] = 7;
    ASSERT_EQ(admin(0x11, 1u << 8, 0, keys, false), 0);    // acquire Write Exclusive
    ASSERT_EQ(admin(0x09, 0x81, 0, std::vector<uint8_t>(8, 0xb), true), 0);  // now host B
    // The drive now takes the queue's commands as coming from host B, which holds no registration.
    // Write Exclusive refuses its writes and still lets its reads through.
    EXPECT_EQ(run(q, NvmeSqe::io(WRITE, 0, 1, 0, 1, page, 0)).code(), 0x83);
    EXPECT_EQ(run(q, NvmeSqe::io(READ, 0, 1, 0, 1, page, 0)).code(), 0);

    // Unrecoverable blocks: write uncorrectable marks them (the LBA-status view shows them) until
    // a write covers them.
    EXPECT_EQ(run(q, NvmeSqe::io(0x04, 0, 1, 100, 4, 0, 0)).code(), 0x83) << "a write under the reservation";
    // Back to host A, the reservation holder, so that the same command is accepted and the marks
    // can be tested.
    ASSERT_EQ(admin(0x09, 0x81, 0, host_a, true), 0);
    EXPECT_EQ(run(q, NvmeSqe::io(0x04, 0, 1, 100, 4, 0, 0)).code(), 0);
    EXPECT_EQ(d.storage().marks(), (std::vector<std::pair<uint64_t, uint64_t>>{{100, 4}}));
    EXPECT_EQ(run(q, NvmeSqe::io(READ, 0, 1, 102, 1, page, 0)).code(), 0x281);
    // Writing block 102 clears that block alone. Of the marked range 100 to 103, block 103 must
    // still fail, and the write zeroes over all four blocks then removes what is left.
    EXPECT_EQ(run(q, NvmeSqe::io(WRITE, 0, 1, 102, 1, page, 0)).code(), 0);
    EXPECT_EQ(run(q, NvmeSqe::io(READ, 0, 1, 102, 1, page, 0)).code(), 0);
    EXPECT_EQ(run(q, NvmeSqe::io(READ, 0, 1, 103, 1, page, 0)).code(), 0x281);
    EXPECT_EQ(run(q, NvmeSqe::io(0x08, 0, 1, 100, 4, 0, 0)).code(), 0) << "write zeroes";
    EXPECT_TRUE(d.storage().marks().empty());

    // Deallocation through a range list in PRP1: those blocks read zeroes.
    std::memset(pages.host(page), 0x5a, 4096);
    ASSERT_EQ(run(q, NvmeSqe::io(WRITE, 0, 1, 10, 1, page, 0)).code(), 0);
    const qorin_addr_t ranges = pages.take();
    std::memset(pages.host(ranges), 0, 16);
    const uint32_t nlb = 1;
    const uint64_t slba = 10;
    // One range entry is 16 bytes: attributes in the first four, left zero, then the length in
    // blocks at byte 4 and the starting block at byte 8.
    std::memcpy(pages.host(ranges) + 4, &nlb, 4);
    std::memcpy(pages.host(ranges) + 8, &slba, 8);
    NvmeSqe dsm = NvmeSqe::io(0x09, 0, 1, 0, 1, ranges, 0);
    // Bytes 40, 44 and 48 are command dwords 10, 11 and 12, where io() builds a read or write's
    // block address and count; this command gives them other meanings, so all three are
    // overwritten. The range count is zero-based, so 0 means one.
    dsm.put<uint32_t>(40, 0);       // one range
    dsm.put<uint32_t>(44, 1u << 2);  // deallocate
    dsm.put<uint32_t>(48, 0);
    EXPECT_EQ(run(q, dsm).code(), 0);
    EXPECT_EQ(backing(1, 10 * 4096, 4096), std::vector<uint8_t>(4096, 0));
}

TEST_F(DriveQueueTest, PhaseWrapsAtTheEndAndSqHeadIsExact) {
    NvmeHostQueue q = machine.reset_queue(1, 1);
    // 700 flushes one at a time: the tag flips after entry 511; every SQ head is the next entry.
    for (uint32_t i = 0; i < 700; ++i) {
        // Slot and phase are read before the command runs, because reaping its completion moves
        // both on. For i = 511 the slot is 511 and the reported SQ head is already 0; for i = 512
        // the slot is 0 again with the opposite phase.
        const uint32_t slot = q.head();
        const uint8_t phase = q.phase();
        NvmeCqe c = run(q, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0));
        ASSERT_EQ(c.status & 1, phase) << i;
        ASSERT_EQ(c.sqhd, (i + 1) % 512) << i;
        ASSERT_EQ(c.sqid, 1);
        ASSERT_EQ(slot, i % 512);
    }
}

TEST_F(DriveQueueTest, FullCompletionQueueWaitsForTheHeadDoorbell) {
    NvmeHostQueue q = machine.reset_queue(1, 3);
    NvmeQueueController& ctl = *machine.drives->queues(1);
    // The counter runs on over the controller's life, so the test compares against this starting
    // value.
    const uint64_t before = ctl.fetched();
    // 511 completions fill the CQ; the host takes none of them.
    for (uint16_t i = 0; i < 511; ++i) ASSERT_TRUE(q.submit(NvmeSqe::io(FLUSH, i, 1, 0, 1, 0, 0)));
    // In the first pass over the ring a written entry has phase 1. Entries are posted in ring
    // order, so a set tag on entry 510 means all 511 are there.
    ASSERT_TRUE(wait_until([&] { return q.peek_status(510) & 1; }));
    std::vector<NvmeCqe> got;
    // The false argument keeps the head doorbell unrung: the host has read the entries, but to the
    // drive they still occupy the queue until ack_head().
    EXPECT_EQ(q.reap([&](const NvmeCqe& c) { got.push_back(c); }, 511, false), 511);
    for (uint16_t i = 0; i < 511; ++i) ASSERT_EQ(got[i].cid, i);
    // Five more are fetched and executed, but the CQ has no room until the head doorbell moves.
    for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(q.submit(NvmeSqe::io(FLUSH, 600 + i, 1, 0, 1, 0, 0)));
    ASSERT_TRUE(wait_until([&] { return ctl.fetched() == before + 516; }));
    // That something does not happen cannot be waited for, so the test gives the drive a moment in
    // which it could wrongly post the entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q.peek_status(511) & 1, 0) << "entry 511 stays unwritten: tail + 1 = head";
    q.ack_head();
    int n = 0;
    // The five completions may arrive over several polls, so the count accumulates across calls of
    // the predicate.
    ASSERT_TRUE(wait_until([&] { return (n += q.reap([](const NvmeCqe&) {})) == 5; }));
}

TEST_F(DriveQueueTest, DoorbellsComeFromBar0OrTheFakePage) {
    NvmeHostQueue own = machine.reset_queue(1, 1);
    EXPECT_EQ(run(own, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0)).code(), 0);

    // Forwarding: the drive reads the fake page of its instance in the controller's socket row.
    machine.config.numa_nodes = 1;
    qorin_dbl_fwd_param fwd{0, 1, 8, 0};
    ASSERT_EQ(qorin_os_setup_dbl_fwd(machine.server, &fwd), 0);
    EXPECT_EQ(machine.drives->queues(1)->queue_nr(), 8);
    // This object and the later fake one describe the same queue 1 of drive 1 and differ only in
    // the doorbells they ring, so the result depends on which doorbell page the drive watches.
    NvmeHostQueue stale = NvmeHostQueue::pd(machine.arena(), 1, 1, machine.bar0_doorbells(1));
    ASSERT_TRUE(stale.submit(NvmeSqe::io(FLUSH, 9, 1, 0, 1, 0, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stale.reap([](const NvmeCqe&) {}), 0) << "BAR0 doorbells are not watched while forwarding";
    NvmeHostQueue fake = NvmeHostQueue::pd(machine.arena(), 1, 1, machine.fake_doorbells(0, 1));
    EXPECT_EQ(run(fake, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0)).code(), 0);

    ASSERT_EQ(qorin_os_clear_dbl_fwd(machine.server, 1), 0);
    // The second call finds no forwarding left to remove, which confirms that the first one
    // removed it.
    EXPECT_EQ(qorin_os_clear_dbl_fwd(machine.server, 1), -ENOENT);
    // A new host object starts at entry 0, in step with the drive's queues after forwarding is
    // cleared. The SQ head of 2 expected below relies on that.
    NvmeHostQueue again = NvmeHostQueue::pd(machine.arena(), 1, 1, machine.bar0_doorbells(1));
    EXPECT_EQ(run(again, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0)).code(), 0);

    // A tail beyond the queue is ignored: nothing is taken from it.
    again.ring_raw(600);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The real tail is written again over the invalid 600. The next command then reports SQ head
    // 2, one entry for each of the two commands run through this object, so the bad value consumed
    // none.
    again.ring();
    EXPECT_EQ(run(again, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0)).sqhd, 2);
}

TEST_F(DriveQueueTest, ResetWithCommandsInFlightStartsClean) {
    ArenaPages pages = ArenaPages::gpu_pool(machine.arena(), 0);
    NvmeHostQueue q = machine.reset_queue(1, 1);
    const qorin_addr_t page = pages.take();
    // A read held by the debug pause is in the drive, unexecuted, when the reset comes.
    qorin_dbl_fwd_pause_param pause{1, READ, {}, 0, 1 << 20};
    ASSERT_EQ(qorin_os_pause_dbl_fwd(machine.server, &pause), 0);
    ASSERT_TRUE(q.submit(NvmeSqe::io(READ, 77, 1, 0, 1, page, 0)));
    ASSERT_TRUE(q.submit(NvmeSqe::io(FLUSH, 78, 1, 0, 1, 0, 0)));
    NvmeCqe flush{};
    ASSERT_TRUE(wait_until([&] { return q.reap([&](const NvmeCqe& c) { flush = c; }) == 1; }));
    // The flush was submitted after the read and completes before it, so a held command does not
    // block the ones behind it.
    EXPECT_EQ(flush.cid, 78) << "a flush is not held by a read pause";
    ASSERT_EQ(qorin_os_resume_dbl_fwd(machine.server, 1), 0);
    ASSERT_EQ(qorin_os_pause_dbl_fwd(machine.server, &pause), 0);
    // This second read is the one meant to be in the drive at the reset; the resume above has
    // already let the first one go.
    ASSERT_TRUE(q.submit(NvmeSqe::io(READ, 79, 1, 0, 1, page, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NvmeHostQueue fresh = machine.reset_queue(1, 1);
    // The pause ends only after the reset. If the old read had survived, this is when it would run
    // and post into the new queue.
    ASSERT_EQ(qorin_os_resume_dbl_fwd(machine.server, 1), 0);
    NvmeCqe c = run(fresh, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0));
    EXPECT_EQ(c.sqhd, 1) << "the new queue starts at entry 0";
    EXPECT_EQ(c.status & 1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fresh.reap([](const NvmeCqe&) {}), 0) << "no completion of the old read";
}

TEST_F(DriveQueueTest, FaultHooksAtTheQueue) {
    ArenaPages pages = ArenaPages::gpu_pool(machine.arena(), 0);
    NvmeHostQueue q = machine.reset_queue(1, 1);
    DriveFaults& f = machine.drives->drive(1).faults();
    const qorin_addr_t page = pages.take();

    // The injected status applies to the next two reads, and the third succeeds. 0x4281 is the
    // value without the phase bit: 0x281 is the unrecoverable read error, and the 0x4000 on top is
    // the do-not-retry bit that dnr() reports.
    f.fail_next(READ, 2, 0x4281);
    EXPECT_EQ(run(q, NvmeSqe::io(READ, 0, 1, 0, 1, page, 0)).status >> 1, 0x4281);
    EXPECT_TRUE(run(q, NvmeSqe::io(READ, 0, 1, 0, 1, page, 0)).dnr());
    EXPECT_EQ(run(q, NvmeSqe::io(READ, 0, 1, 0, 1, page, 0)).code(), 0);

    // Delayed completions wait for the (injected) clock. A settled pass, which a test that moves
    // the clock waits for, has the command carried out while its completion is not due; once it is
    // due, the completion posted and taken by the host (its CQ head doorbell).
    std::atomic<uint64_t> now{1'000'000'000};
    f.set_clock([&] { return now.load(); });
    f.delay_completions(50);
    NvmeQueueController& drive1 = *machine.drives->queues(1);
    const uint64_t carried_out = drive1.executed();
    ASSERT_TRUE(q.submit(NvmeSqe::io(FLUSH, 5, 1, 0, 1, 0, 0)));
    // The ticket marks a settled pass asked for after the submit; once settled() reaches it, the
    // flush has been executed, although its completion is not yet due.
    uint64_t ticket = drive1.ask_settled();
    ASSERT_TRUE(wait_until([&] { return drive1.settled() >= ticket; }));
    EXPECT_EQ(drive1.executed(), carried_out + 1);
    EXPECT_EQ(q.reap([](const NvmeCqe&) {}), 0);
    // The delay of 50 is in milliseconds and the clock in nanoseconds, so this step lands exactly
    // on the due time.
    now += 50'000'000;
    ticket = drive1.ask_settled();
    // The completion is taken without ringing the head doorbell. That lets the next check see the
    // pass still unsettled, and only ack_head() completes it.
    ASSERT_TRUE(wait_until([&] { return q.reap([](const NvmeCqe&) {}, 1, false) == 1; }));
    EXPECT_LT(drive1.settled(), ticket) << "settled before the host took the completion";
    q.ack_head();
    EXPECT_TRUE(wait_until([&] { return drive1.settled() >= ticket; }));
    f.delay_completions(0);

    // Held completions (a time-out) are posted into the re-created queue when late completion is on.
    f.hold_completions(true);
    f.late_completion(true);
    const uint64_t fetched = machine.drives->queues(1)->fetched();
    ASSERT_TRUE(q.submit(NvmeSqe::io(FLUSH, 6, 1, 0, 1, 0, 0)));
    // The command must be inside the drive before the queue is reset; otherwise the reset could
    // simply drop it and no late completion would follow.
    ASSERT_TRUE(wait_until([&] { return machine.drives->queues(1)->fetched() == fetched + 1; }));
    EXPECT_EQ(q.reap([](const NvmeCqe&) {}), 0);
    // Still held at the reset, so the completion can only land in the re-created queue.
    NvmeHostQueue fresh = machine.reset_queue(1, 1);
    f.hold_completions(false);
    NvmeCqe late{};
    ASSERT_TRUE(wait_until([&] { return fresh.reap([&](const NvmeCqe& c) { late = c; }) == 1; }));
    EXPECT_EQ(late.cid, 6);
    f.clear();

    // A stalled drive fetches commands and runs none (no data moves) until the stall ends.
    NvmeQueueController& ctl = *machine.drives->queues(1);
    uint8_t* data = machine.arena().at(page, 4096);
    std::memset(data, 0xAB, 4096);
    f.stall(true);
    // Baselines for both counters: the stall must raise paused() by one for the fetched command
    // and leave executed() unchanged until it ends.
    uint64_t held = ctl.paused(), ran = ctl.executed();
    ASSERT_TRUE(fresh.submit(NvmeSqe::io(READ, 8, 1, 0, 1, page, 0)));
    ASSERT_TRUE(wait_until([&] { return ctl.paused() == held + 1; }));
    EXPECT_EQ(ctl.executed(), ran);
    EXPECT_EQ(fresh.reap([](const NvmeCqe&) {}), 0);
    EXPECT_EQ(data[0], 0xAB);
    f.stall(false);
    NvmeCqe stalled{};
    ASSERT_TRUE(wait_until([&] { return fresh.reap([&](const NvmeCqe& c) { stalled = c; }) == 1; }));
    EXPECT_EQ(stalled.cid, 8);
    EXPECT_EQ(stalled.code(), 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4096), backing(1, 0, 4096)) << "the data moved once it ran";

    // A drive that is gone executes and completes nothing, not even what it fetched before: its
    // queues went with it. Sysfs and /dev lose it.
    f.stall(true);
    held = ctl.paused();
    ASSERT_TRUE(fresh.submit(NvmeSqe::io(WRITE, 7, 1, 0, 1, page, 0)));
    ASSERT_TRUE(wait_until([&] { return ctl.paused() == held + 1; }));
    // Taken again because the stalled read has run since the last sample. From here on the count
    // must not move, neither for write 7, fetched before the removal, nor for write 9, submitted
    // after it.
    ran = ctl.executed();
    machine.drives->remove_drive(1);
    EXPECT_EQ(ctl.queue_nr(), 0);
    // Ending the stall after the removal gives write 7 its chance to run, which it must not take.
    f.stall(false);
    ASSERT_TRUE(fresh.submit(NvmeSqe::io(WRITE, 9, 1, 0, 1, page, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fresh.reap([](const NvmeCqe&) {}), 0);
    EXPECT_EQ(ctl.executed(), ran);
    EXPECT_FALSE(std::filesystem::exists(machine.root + "/dev/qpd1"));
    // Its BAR reads all ones, registers and doorbells alike (the host's own doorbell writes aside).
    const auto* regs = reinterpret_cast<const uint32_t*>(machine.arena().at(machine.drives->bar0(1), 0x2000));
    // The offsets cover registers in the first page and the first doorbell in the second. Queue
    // 1's submission doorbell, which the host has just written, lies at 0x1000 + 2 × 4 = 0x1008
    // and is not among them.
    for (uint32_t off : {0x0u, 0x8u, 0x1Cu, 0x1000u})
        EXPECT_EQ(regs[off / 4], 0xFFFFFFFFu) << std::hex << off;
    EXPECT_FALSE(machine.drives->insert_drive(0)) << "not removed";

    // Put back, it is a new arrival: fresh registers, quiet doorbells, on "nvme" as at boot.
    ASSERT_TRUE(machine.drives->insert_drive(1));
    EXPECT_NE(regs[0x1C / 4], 0xFFFFFFFFu);
    EXPECT_EQ(regs[0x1000 / 4], 0u);
    // The drive comes back under its ordinary name and not as qpd1, so it would have to be handed
    // over again before use.
    EXPECT_TRUE(std::filesystem::exists(machine.root + "/dev/nvme1"));
    EXPECT_FALSE(machine.drives->drive(1).removed());
    // Reset: it runs nothing until its queues are created again.
    EXPECT_EQ(ctl.queue_nr(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ctl.executed(), ran);
}

TEST_F(DriveQueueTest, PowerCutKeepsExactlyTheFlushedWrites) {
    ArenaPages pages = ArenaPages::gpu_pool(machine.arena(), 0);
    NvmeHostQueue q0 = machine.reset_queue(0, 1), q1 = machine.reset_queue(1, 1);
    // One object is shared by both drives, so their writes are counted together and the fourth
    // write on either drive ends power for both.
    auto cut = std::make_shared<PowerCut>(4);
    for (int i = 0; i < 2; ++i) {
        machine.drives->drive(i).storage().model_cache(true);  // the drives' write caches are on
        machine.drives->drive(i).faults().power_cut(cut);
    }
    const qorin_addr_t page = pages.take();
    // All writes share one page, so a new one may be built only when the previous write has
    // completed. Both queues have id 1, so drive 0 is recognised by the address of its queue
    // object: it needs 8 blocks of 512 bytes for the 4096 that are one block on drive 1.
    auto write = [&](NvmeHostQueue& q, uint64_t lba, uint8_t fill, bool fua) {
        std::memset(pages.host(page), fill, 4096);
        NvmeSqe e = NvmeSqe::io(WRITE, 0, 1, lba, q.qid() == 1 && &q == &q0 ? 8 : 1, page, 0);
        // Bit 30 of dword 12, at byte 48, requests force unit access. It is combined with the
        // existing value because the block count sits in the same dword.
        if (fua) e.put<uint32_t>(48, e.get<uint32_t>(48) | 1u << 30);
        return e;
    };
    EXPECT_EQ(run(q1, write(q1, 0, 0x11, false)).code(), 0);       // write 1: flushed below
    EXPECT_EQ(run(q1, NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0)).code(), 0);
    EXPECT_EQ(run(q0, write(q0, 0, 0x22, true)).code(), 0);        // write 2: FUA
    EXPECT_EQ(run(q1, write(q1, 1, 0x33, false)).code(), 0);       // write 3: not flushed
    // Submitted without run(), which would wait for a completion that never comes.
    ASSERT_TRUE(q0.submit(write(q0, 8, 0x44, true)));              // write 4 cuts the power
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q0.reap([](const NvmeCqe&) {}), 0) << "nothing completes after the cut";
    // A flush on the other drive after the cut must not complete either, nor save write 3 from the
    // cache.
    ASSERT_TRUE(q1.submit(NvmeSqe::io(FLUSH, 0, 1, 0, 1, 0, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q1.reap([](const NvmeCqe&) {}), 0);
    EXPECT_EQ(backing(1, 0, 4096), std::vector<uint8_t>(4096, 0x11));
    EXPECT_EQ(backing(0, 0, 4096), std::vector<uint8_t>(4096, 0x22));
    EXPECT_EQ(backing(1, 4096, 4096), std::vector<uint8_t>(4096, 0)) << "lost with the cache";
    EXPECT_EQ(backing(0, 8 * 512, 4096), std::vector<uint8_t>(4096, 0x44)) << "a FUA write that landed";
}

// All queues of four drives at depth 32 with data verification against the backing files, on
// io_uring and on the worker-thread fallback.
class DriveConcurrencyTest : public SimMachineTest, public testing::WithParamInterface<IoBackendKind> {};

TEST_P(DriveConcurrencyTest, AllQueuesOfFourDrivesAtDepth32) {
    machine.drives_config.io_backend = GetParam();
    machine.drives_config.drive_bytes = 128u << 20;
    // One page for each command of 4 drives × 63 queues × 32 entries, 8064 in all, with 64 to
    // spare.
    machine.config.gpu_pgnr = 4 * 63 * 32 + 64;
    ASSERT_TRUE(machine.start(4));
    ArenaPages pages = ArenaPages::gpu_pool(machine.arena(), 0);
    constexpr int QUEUES = 63, DEPTH = 32;
    struct Q {
        NvmeHostQueue q;
        std::vector<qorin_addr_t> page;
    };
    std::vector<Q> qs;
    for (int d = 0; d < 4; ++d) {
        ASSERT_EQ(machine.hand_over(d, d), d);
        // The drive is reset once, before any of its queues is opened, since all 63 are used side
        // by side.
        ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, d), 0);
        for (int qid = 1; qid <= QUEUES; ++qid) {
            Q x{NvmeHostQueue::pd(machine.arena(), d, qid, machine.bar0_doorbells(d)), {}};
            for (int k = 0; k < DEPTH; ++k) x.page.push_back(pages.take());
            qs.push_back(std::move(x));
        }
    }
    // Every word encodes drive, queue, command and its offset in the page, so a misplaced block or
    // shifted data is visible. For drive 1, queue 2, command 3 the word at byte 4 is 0x01020304.
    auto fill = [](int d, int qid, int k, uint8_t* p) {
        for (int i = 0; i < 4096; i += 4) {
            const uint32_t v = static_cast<uint32_t>(d << 24 | qid << 16 | k << 8) ^ static_cast<uint32_t>(i);
            std::memcpy(p + i, &v, 4);
        }
    };
    // Each command owns one block of its drive: queue 2, command 3 uses block 35. No two commands
    // overlap, so their completion order does not matter.
    auto lba_of = [](int qid, int k) { return static_cast<uint64_t>((qid - 1) * DEPTH + k); };
    // The wait at the end of each round completes all writes before the first read is submitted.
    for (uint8_t op : {WRITE, READ}) {
        for (size_t i = 0; i < qs.size(); ++i) {
            const int d = static_cast<int>(i) / QUEUES, qid = static_cast<int>(i) % QUEUES + 1;
            for (int k = 0; k < DEPTH; ++k) {
                uint8_t* p = pages.host(qs[i].page[k]);
                if (op == WRITE)
                    fill(d, qid, k, p);
                else
                    std::memset(p, 0, 4096);
                // The false argument holds the doorbell back; the single ring() after the loop
                // hands the drive all 32 commands of the queue at once.
                ASSERT_TRUE(qs[i].q.submit(NvmeSqe::io(op, static_cast<uint16_t>(k), 1, lba_of(qid, k), 1,
                                                       qs[i].page[k], 0), false));
            }
            qs[i].q.ring();
        }
        std::map<size_t, int> done;
        // Completions are added to done over many polls, while the total is worked out afresh each
        // time. The round ends at 4 × 63 × 32 = 8064.
        ASSERT_TRUE(wait_until([&] {
            size_t total = 0;
            for (size_t i = 0; i < qs.size(); ++i) {
                qs[i].q.reap([&](const NvmeCqe& c) {
                    EXPECT_EQ(c.code(), 0);
                    ++done[i];
                });
                total += static_cast<size_t>(done[i]);
            }
            return total == qs.size() * DEPTH;
        }, 60));
    }
    std::vector<uint8_t> want(4096);
    for (size_t i = 0; i < qs.size(); ++i) {
        const int d = static_cast<int>(i) / QUEUES, qid = static_cast<int>(i) % QUEUES + 1;
        // A sample of five commands per queue (0, 7, 14, 21 and 28) keeps the check short. Page
        // and file are both compared with the pattern, because a write and a read that went to the
        // same wrong block would still agree with each other.
        for (int k = 0; k < DEPTH; k += 7) {
            fill(d, qid, k, want.data());
            ASSERT_EQ(std::memcmp(pages.host(qs[i].page[k]), want.data(), 4096), 0) << d << "/" << qid << "/" << k;
            int fd = ::open(machine.drives->drive(d).config().backing_path.c_str(), O_RDONLY);
            std::vector<uint8_t> got(4096);
            ASSERT_EQ(::pread(fd, got.data(), 4096, static_cast<off_t>(lba_of(qid, k) * 4096)), 4096);
            ::close(fd);
            ASSERT_EQ(got, want);
        }
    }
}

// The lambda supplies the suffix of each test name, for which gtest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, DriveConcurrencyTest,
                         testing::Values(IoBackendKind::automatic, IoBackendKind::threads),
                         [](const auto& info) { return info.param == IoBackendKind::threads ? "threads" : "io_uring"; });

}  // namespace
