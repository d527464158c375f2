// The guarded entry point of internal I/O, the state changes its errors cause, the block path's
// worker and deadline, and the compatibility read.
#include "server/pd/qorin_internal_io.h"

#include "server/config/event_types.h"

#include "tests/server/pd/pd_io_drives.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sim_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace pd_test {
namespace {

// Puts internal I/O through two kinds of test drive. In the first two tests the transport's result
// is scripted, which shows what is answered before the transport and how each error changes flags,
// state and events. The block path tests use a drive on a regular file, with an observer that runs
// inside the request, where it can record the call or hold it. Holding it lets them test the
// deadline and the clearing of the observer. The observer is set through a free function, not on a
// drive, so each test leaves it to TearDown or clears it itself.
constexpr uint64_t SECTS = 1000;                         // S = 512,000 bytes
// 512,000 + 67,108,864 = 67,620,864 bytes. A request may end exactly here; one that ends a byte
// later gets -EOVERFLOW.
constexpr uint64_t LIMIT = SECTS * 512 + (64ull << 20);  // end of the metadata area

class InternalIoTest : public PDTest {};

TEST_F(InternalIoTest, GuardsBeforeTheTransport) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool missing;
        int32_t type;
        // In the last row the offset is 2^64 - 11, so offset + length wraps round to 4085, far
        // below the limit. A check of the sum alone would let it through.
        uint64_t offset, length;
        int rc;
        // Whether the transport sees the request. An rc of 0 with false here is a request answered
        // with success and then dropped, as for offline, failed and missing drives and for length
        // 0.
        bool reaches;
    } cases[] = {
        {"offline", qrapi::PDF_DISABLED, false, QORIN_IIO_WRITE, 0, 4096, 0, false},
        {"failed", qrapi::PDF_USED | qrapi::PDF_ERROR, false, QORIN_IIO_READ, 0, 4096, 0, false},
        {"unconfigured bad", qrapi::PDF_ERROR, false, QORIN_IIO_READ, 0, 4096, 0, false},
        {"missing", qrapi::PDF_USED, true, QORIN_IIO_READ, 0, 4096, 0, false},
        {"foreign read", qrapi::PDF_FOREIGN, false, QORIN_IIO_READ, 0, 4096, 0, true},
        {"foreign write", qrapi::PDF_FOREIGN, false, QORIN_IIO_WRITE, 0, 4096, -EACCES, false},
        {"foreign flush", qrapi::PDF_FOREIGN, false, QORIN_IIO_FLUSH, 0, 4096, -EACCES, false},
        {"foreign zeroes", qrapi::PDF_FOREIGN, false, QORIN_IIO_WRITE_ZEROES, 0, 4096, -EACCES, false},
        {"foreign uncorrectable", qrapi::PDF_FOREIGN, false, QORIN_IIO_WRITE_UNCORRECTABLE, 0, 4096, -EACCES, false},
        {"length 0", qrapi::PDF_USED, false, QORIN_IIO_READ, 0, 0, 0, false},
        {"flush of 4096", qrapi::PDF_USED, false, QORIN_IIO_FLUSH, 0, 4096, 0, true},
        {"end at the limit", 0, false, QORIN_IIO_WRITE, LIMIT - 8192, 8192, 0, true},
        {"one byte beyond", 0, false, QORIN_IIO_READ, LIMIT - 8192, 8193, -EOVERFLOW, false},
        {"offset beyond, wrapping end", 0, false, QORIN_IIO_READ, ~0ull - 10, 4096, -EOVERFLOW, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each row a GUID of its own, since all the drives are created in one
        // configuration.
        auto pd = kind_drive<IoDrive>(*config, c.flags, SECTS, "nqn.test:guard" + std::to_string(n++));
        if (c.missing) pd->set_missing();
        // One byte more than the request, so that the row of length 0 still passes a real buffer
        // address.
        std::vector<uint8_t> buf(c.length + 1);
        qorin_internal_req req{0, c.type, reinterpret_cast<uint64_t>(buf.data()), c.offset, c.length};
        EXPECT_EQ(pd->internal_io(&req), c.rc);
        EXPECT_EQ(pd->reqs.size(), c.reaches ? 1u : 0u);
    }
    // The check allows the metadata area as well, but the message names the data size alone: 1000
    // * 512 = 512000.
    EXPECT_GE(line_of("exceeds PD size = 512000"), 0);
}

// Each row scripts one transport error for one request. The caller must get that error back
// unchanged, while the drive's flags, state, stored record and events follow from the error, the
// kind of request and the flags it started with.
TEST_F(InternalIoTest, TransportErrorsChangeTheDriveState) {
    const uint32_t ERR_DEG = qrapi::PDF_ERROR | qrapi::PDF_DEGRADED;
    struct Case {
        const char* name;
        uint32_t flags;
        // In the row "already error" this puts PDF_ERROR on a drive that is still ONLINE. The
        // failed write then finds the flag in place, so neither the state nor the events change.
        uint32_t extra_flags;  // set without re-deriving the state
        int32_t type;
        int rc;
        qrapi::PhysicalDriveState state;
        // The row "io error" expects the flags unchanged although the state becomes MISSING: being
        // missing is not kept in the flags.
        uint32_t flags_after;
        std::vector<uint64_t> events;
        // A member's failed write: whether it must be rebuilt is left to its group.
        bool left_to_group = false;
    } cases[] = {
        {"conflict", qrapi::PDF_USED, 0, QORIN_IIO_WRITE, -EBADE, qrapi::PDS_FOREIGN,
         qrapi::PDF_USED | qrapi::PDF_FOREIGN, {TQ_RAID_PD_STATE_FOREIGN}},
        {"medium error on write, online", qrapi::PDF_USED, 0, QORIN_IIO_WRITE, -ENODATA, qrapi::PDS_FAILED,
         qrapi::PDF_USED | qrapi::PDF_ERROR, {TQ_RAID_PD_STATE_FAILED}, true},
        {"medium error on write, rebuild", qrapi::PDF_USED | qrapi::PDF_DEGRADED, 0, QORIN_IIO_WRITE_ZEROES,
         -ENODATA, qrapi::PDS_FAILED, qrapi::PDF_USED | ERR_DEG, {TQ_RAID_PD_STATE_FAILED}, true},
        {"medium error on write, no member", 0, 0, QORIN_IIO_WRITE, -ENODATA, qrapi::PDS_UNCONFIGURED_BAD,
         qrapi::PDF_ERROR, {TQ_RAID_PD_STATE_UNCONFIGURED_BAD}},
        {"medium error on write, already error", qrapi::PDF_USED, qrapi::PDF_ERROR, QORIN_IIO_WRITE, -ENODATA,
         qrapi::PDS_ONLINE, qrapi::PDF_USED | qrapi::PDF_ERROR, {}},
        {"medium error on read", qrapi::PDF_USED, 0, QORIN_IIO_READ, -ENODATA, qrapi::PDS_OFFLINE,
         qrapi::PDF_USED | qrapi::PDF_DISABLED, {TQ_RAID_PD_STATE_OFFLINE}},
        {"io error", qrapi::PDF_USED, 0, QORIN_IIO_READ, -EIO, qrapi::PDS_MISSING, qrapi::PDF_USED,
         {TQ_RAID_PD_STATE_MISSING, TQ_RAID_PD_HOT_REMOVED}},
        {"no buffer", qrapi::PDF_USED, 0, QORIN_IIO_WRITE, -ENOMEM, qrapi::PDS_ONLINE, qrapi::PDF_USED, {}},
        {"kind not done", qrapi::PDF_USED, 0, QORIN_IIO_WRITE_UNCORRECTABLE, -EINVAL, qrapi::PDS_ONLINE,
         qrapi::PDF_USED, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pd = kind_drive<IoDrive>(*config, c.flags, SECTS, "nqn.test:out" + std::to_string(n++));
        pd->transform_journal_offset = 4096;
        // Has to follow the creation, which would otherwise derive the state from these flags too.
        pd->flags |= c.extra_flags;
        pd->results = {c.rc};
        settle(*pd);
        std::vector<uint8_t> buf(4096);
        qorin_internal_req req{0, c.type, reinterpret_cast<uint64_t>(buf.data()), 0, 4096};
        EXPECT_EQ(pd->internal_io(&req), c.rc);
        EXPECT_EQ(pd->state, c.state);
        EXPECT_EQ(pd->flags, c.flags_after);
        // A flag forced in above bypassed the stored record, so it is taken out of the
        // expectation: for "already error" the record holds PDF_USED alone.
        EXPECT_EQ(record_of(*pd).flags(), c.flags_after & ~c.extra_flags);
        EXPECT_EQ(event_codes(), c.events);
        // Set for the two rows in which a used drive newly fails on a write. A drive outside a
        // group and one already in error leave it 0.
        EXPECT_EQ(pd->loss_reported, c.left_to_group ? qrapi::PDS_FAILED : 0);
        // The reservation is looked at for a conflict (-EBADE) and for no other error in the
        // table, and it must be the first call the drive makes.
        const bool resv_checked = !pd->calls.empty() && pd->calls.front() == "check_resv_status";
        EXPECT_EQ(resv_checked, c.rc == -EBADE);
    }
}

// The block path on a regular file under the machine root standing for the device.
class BlockPathTest : public PDTest {
protected:
    void SetUp() override {
        PDTest::SetUp();
        root.mkdir("/dev");
        const std::string path = root.path("/dev/blk0");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 16 MiB of data and 64 MiB of metadata area, 80 MiB in all. Growing the file this way
        // writes nothing, and the unwritten ranges read as zeroes.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(DATA + (64ull << 20))), 0);
        ::close(fd);
        pd = kind_drive<FileDrive>(*config, 0, DATA / 512);
        pd->dev_path = "/dev/blk0";
        pd->dsm_max_bytes = 1 << 20;
    }
    // Clears the observer before the fixture goes, so that one set by this test does not see the
    // requests of the next.
    void TearDown() override {
        qorin_pd_set_bdev_io_observer({});
        PDTest::TearDown();
    }
    struct Call {
        int32_t type;
        uint64_t offset, length;
        bool operator==(const Call&) const = default;
    };
    // Starts recording device requests. The lambda and `observed` share ownership of the vector,
    // so the recorder stays valid for as long as either needs it; the calls are read through
    // `observed`.
    std::vector<Call> observe() {
        auto calls = std::make_shared<std::vector<Call>>();
        qorin_pd_set_bdev_io_observer([calls](int32_t t, uint64_t o, uint64_t l) { calls->push_back({t, o, l}); });
        observed = calls;
        return {};
    }
    static constexpr uint64_t DATA = 16ull << 20;
    std::shared_ptr<FileDrive> pd;
    std::shared_ptr<std::vector<Call>> observed;
};

TEST_F(BlockPathTest, RequestsReachTheDevice) {
    observe();
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(pd->internal_write(data.data(), 8192, data.size()), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(pd->internal_read(back.data(), 8192, back.size()), 0);
    EXPECT_EQ(back, data);

    // Filled with 0xEE so that the zeroes read back below must come from the write-zeroes request
    // and not from a fresh file.
    std::vector<uint8_t> ones(5 << 20, 0xEE);
    ASSERT_EQ(pd->internal_write(ones.data(), 1 << 20, ones.size()), 0);
    ASSERT_EQ(pd->internal_write_zero(1 << 20, 5 << 20), 0);
    ASSERT_EQ(pd->internal_read(ones.data(), 1 << 20, ones.size()), 0);
    EXPECT_EQ(ones, std::vector<uint8_t>(5 << 20, 0));

    ASSERT_EQ(pd->internal_flush(), 0);
    // Handed to the block path directly. The buffer address is 0 because a discard moves no data.
    qorin_internal_req discard{0, QORIN_IIO_DISCARD, 0, 8192, 4096};
    EXPECT_EQ(pd->do_bdev_internal_io(&discard), 0);
    ASSERT_EQ(pd->internal_read(back.data(), 8192, back.size()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(back[4096], data[4096]);

    // Write zeroes reaches the device in pieces of at most 2 MiB: 5 MiB from offset 1 MiB becomes
    // 2 MiB at 1, 2 MiB at 3 and 1 MiB at 5. The write and the read of 5 MiB pass in one piece. A
    // read of 5000 bytes grows to 8192 while the write keeps its length.
    const std::vector<Call> want = {{QORIN_IIO_WRITE, 8192, 5000},
                                    {QORIN_IIO_READ, 8192, 8192},  // whole 4 KiB units
                                    {QORIN_IIO_WRITE, 1 << 20, 5 << 20},
                                    {QORIN_IIO_WRITE_ZEROES, 1 << 20, 2 << 20},
                                    {QORIN_IIO_WRITE_ZEROES, 3 << 20, 2 << 20},
                                    {QORIN_IIO_WRITE_ZEROES, 5 << 20, 1 << 20},
                                    {QORIN_IIO_READ, 1 << 20, 5 << 20},
                                    {QORIN_IIO_FLUSH, 0, 4096},
                                    {QORIN_IIO_DISCARD, 8192, 4096},
                                    {QORIN_IIO_READ, 8192, 8192}};
    EXPECT_EQ(*observed, want);

    // Write uncorrectable is not a block-device request; the drive stays as it was.
    EXPECT_EQ(pd->internal_write_uncor(0, 4096), -EINVAL);
    EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    // No further call was observed, so the request was turned down before it got to the device.
    EXPECT_EQ(observed->size(), want.size());
}

TEST_F(BlockPathTest, AWorkerPastTheDeadlineIsAbandoned) {
    FakeClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Holds the worker inside the request until the test sets `release`. It uses the mutex and the
    // condition variable on this test's stack, so the worker must be out before the test returns.
    qorin_pd_set_bdev_io_observer([&](int32_t, uint64_t, uint64_t) {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    });
    // The device holds 0x77 and the caller's buffer 0xAB, so a late copy by the abandoned worker
    // would show.
    std::vector<uint8_t> seed(4096, 0x77);
    const int fd = ::open(root.path("/dev/blk0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, seed.data(), 4096, 0), 4096);
    ::close(fd);

    std::vector<uint8_t> buf(4096, 0xAB);
    int rc = 1;
    // On a thread of its own, because the read blocks until its deadline and this thread has to
    // move the clock.
    std::thread caller([&] { rc = pd->internal_read(buf.data(), 0, buf.size()); });
    {
        std::unique_lock<std::mutex> g(m);
        // The clock may move only once the worker is inside, so that the deadline passes during
        // the request.
        cv.wait(g, [&] { return entered; });
    }
    // The two steps make 31 s of fake time, enough for the caller to give up without any real
    // waiting.
    clock.advance(std::chrono::seconds(29));
    clock.advance(std::chrono::seconds(2));
    caller.join();
    EXPECT_EQ(rc, -ETIMEDOUT);
    EXPECT_GE(line_of("Internal IO timed-out"), 0);
    // A timeout leaves the drive in the same state as -EIO does in the table above.
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);

    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    // The worker outlives its caller. Waiting for it here keeps it from touching the locals after
    // they are gone, and makes the check of the buffer final.
    ASSERT_TRUE(wait_until([] { return IOWork::in_flight.load() == 0; }));
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xAB));
}

// A helper that hands the seam a callable on its stack clears it on its way out: the clearing
// returns only once the thread still inside the callable has left it, so that thread never reads
// the helper's memory after its scope.
TEST_F(BlockPathTest, ClearingTheObserverWaitsForACallStillInsideIt) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> cleared{false}, left_after_clear{false};
    qorin_pd_set_bdev_io_observer([&](int32_t, uint64_t, uint64_t) {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        // Last step before leaving the callable: if the clearing had already returned by now, it
        // did not wait for this thread.
        if (cleared.load()) left_after_clear = true;
    });
    std::vector<uint8_t> buf(4096);
    std::thread caller([&] { EXPECT_EQ(pd->internal_read(buf.data(), 0, buf.size()), 0); });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return entered; });
    }
    // Runs on another thread because it is expected to block until the observer is released, which
    // this thread does further down.
    auto clearing = std::async(std::launch::async, [&] {
        qorin_pd_set_bdev_io_observer({});
        cleared = true;
    });
    // 200 ms of real time, during which the observer is still held and the clearing must not
    // finish.
    EXPECT_EQ(clearing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "cleared while a call was still inside the observer";
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    clearing.get();
    caller.join();
    EXPECT_FALSE(left_after_clear.load());
}

// Offset 4196 lies 100 bytes into the block at 4096, and the read returns data from 4096 on. The
// pattern rises by one every 16 bytes, so the expected bytes run from 0 to 6, while a read from
// 4196 itself would begin with 6.
TEST_F(BlockPathTest, CompatibilityReadStartsAtTheBlockThatHoldsTheOffset) {
    std::vector<uint8_t> block(8192);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i / 16);
    ASSERT_EQ(pd->internal_write(block.data(), 4096, block.size()), 0);
    std::vector<uint8_t> out(100);
    ASSERT_EQ(pd->internal_compat_read(out.data(), 4196, out.size()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(block.begin(), block.begin() + 100));
}

}  // namespace
}  // namespace pd_test
