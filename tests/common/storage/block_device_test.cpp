/*
 * Exercises block reads, writes, flushes, discards and zeroing on a 1 MiB sparse file that plays
 * the disk. The fixture creates the file anew for each test and skips when O_DIRECT isn't
 * available; fill and contents go around the tested functions to set and inspect its bytes. Two
 * lower layers are also tested directly: the transfer loop, with replaceable step functions, and
 * the splitting of a range into chunks.
 */
#include "common/storage/block_device.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t DISK_SIZE = 1 << 20;
constexpr uint64_t BLOCK = 4096;
const std::string DISK = "/dev/sdz";

// Memory from aligned_alloc has to go back through free, which the default deleter of unique_ptr
// wouldn't use.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<char, FreeDeleter>;

// Direct I/O needs an aligned buffer, hence the BLOCK alignment. Callers pass a multiple of BLOCK
// as len, in keeping with the size rule of aligned_alloc.
AlignedBuf aligned(size_t len, char fill) {
    AlignedBuf buf(static_cast<char*>(std::aligned_alloc(BLOCK, len)));
    std::memset(buf.get(), fill, len);
    return buf;
}

// A sparse file standing for a disk of the simulated machine, on a file system that takes O_DIRECT.
class BlockDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        root_.write(DISK, "");
        ASSERT_EQ(truncate(file().c_str(), DISK_SIZE), 0);
        int fd = open(file().c_str(), O_RDWR | O_DIRECT);
        if (fd < 0) GTEST_SKIP() << "the test directory's file system does not take O_DIRECT: " << strerror(errno);
        close(fd);
    }
    std::string file() const { return root_.path(DISK); }
    std::vector<char> contents() const {
        std::vector<char> data(DISK_SIZE);
        int fd = open(file().c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        close(fd);
        return data;
    }
    void fill(char value) const {
        std::vector<char> data(DISK_SIZE, value);
        int fd = open(file().c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        // File systems may delay allocation until data is written out. Syncing here makes the
        // block count taken before a discard include the filled range.
        fsync(fd);
        close(fd);
    }
    uint64_t allocated_blocks() const {
        struct stat st;
        stat(file().c_str(), &st);
        return static_cast<uint64_t>(st.st_blocks);
    }
    // Whether bytes [begin, end) of `data` all equal `value`.
    static bool all(const std::vector<char>& data, uint64_t begin, uint64_t end, char value) {
        for (uint64_t i = begin; i < end; ++i)
            if (data[i] != value) return false;
        return true;
    }

    FixtureMachineRoot root_;
};

TEST_F(BlockDeviceTest, DirectAndBufferedWritesAndReads) {
    for (bool direct : {true, false}) {
        // Each pass writes its own letter, so the buffered pass can't succeed by reading what the
        // direct pass left. The buffered pass runs last, which is why the small read below expects
        // "bbb".
        char value = direct ? 'd' : 'b';
        AlignedBuf out = aligned(2 * BLOCK, value);
        EXPECT_EQ(qorin_os_scsi_io(DISK, out.get(), BLOCK, 2 * BLOCK, false, direct), 0);
        AlignedBuf in = aligned(2 * BLOCK, 0);
        EXPECT_EQ(qorin_os_scsi_io(DISK, in.get(), BLOCK, 2 * BLOCK, true, direct), 0);
        EXPECT_EQ(std::memcmp(in.get(), out.get(), 2 * BLOCK), 0) << "direct " << direct;
    }
    char small[3] = {};
    EXPECT_EQ(qorin_os_scsi_io(DISK, small, BLOCK + 7, 3, true, false), 0);
    EXPECT_EQ(std::string(small, 3), "bbb");
    EXPECT_EQ(qorin_os_scsi_flush(DISK), 0);
}

TEST_F(BlockDeviceTest, ReadPastTheEndSucceedsWithTheTailZeroed) {
    fill('x');
    for (bool direct : {true, false}) {
        // The buffer starts as '?', so zeros in its second half must have been put there by the
        // call and not by the allocation.
        AlignedBuf in = aligned(2 * BLOCK, '?');
        EXPECT_EQ(qorin_os_scsi_io(DISK, in.get(), DISK_SIZE - BLOCK, 2 * BLOCK, true, direct), 0);
        std::vector<char> got(in.get(), in.get() + 2 * BLOCK);
        EXPECT_TRUE(all(got, 0, BLOCK, 'x')) << "direct " << direct;
        EXPECT_TRUE(all(got, BLOCK, 2 * BLOCK, 0)) << "direct " << direct;
    }
}

TEST_F(BlockDeviceTest, MissingDeviceAndFailedTransfersAreLogged) {
    LogCapture cap;
    char buf[16] = {};
    EXPECT_EQ(qorin_os_scsi_io("/dev/nope", buf, 0, sizeof buf, true, false), -2);
    EXPECT_EQ(qorin_os_scsi_flush("/dev/nope"), -2);
    EXPECT_EQ(qorin_os_scsi_discard("/dev/nope", 0, 1, 1), -2);
    EXPECT_EQ(qorin_os_scsi_write_zero("/dev/nope", 0, 1, 1), -2);
    EXPECT_EQ(cap.lines(), std::vector<CapturedLine>(4, {spdlog::level::err,
                                                         "Failed to open /dev/nope: No such file or directory"}));

    cap.clear();
    root_.write("/dev/dir/x", "");
    // A directory can be opened for reading, so the error comes from the read itself. The log
    // names the path the caller gave, not the fixture's real one.
    EXPECT_EQ(qorin_os_scsi_io("/dev/dir", buf, 3, sizeof buf, true, false), -EISDIR);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"Failed to read /dev/dir, offset 3, size 16: Is a directory"});
}

// A transfer step that moves at most three bytes per call and is interrupted once.
ssize_t short_step(int fd, void* buf, size_t len, off_t offset, bool read) {
    // The flag is static and never reset, so only the first call of the process is interrupted and
    // later transfers see just the short steps.
    static bool interrupted = false;
    if (!interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
    }
    size_t n = len < 3 ? len : 3;
    return read ? pread(fd, buf, n, offset) : pwrite(fd, buf, n, offset);
}

ssize_t stuck_step(int, void*, size_t, off_t, bool) { return 0; }

TEST_F(BlockDeviceTest, PartialTransfersAreCompleted) {
    int fd = open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string text = "abcdefghijklmnopq";
    std::string copy = text;
    EXPECT_EQ(qorin_block_transfer(fd, copy.data(), 10, text.size(), false, short_step), 0);
    std::string back(text.size(), '?');
    EXPECT_EQ(qorin_block_transfer(fd, back.data(), 10, back.size(), true, short_step), 0);
    EXPECT_EQ(back, text);

    std::string tail(10, '?');
    // Only 4 of the 10 bytes lie before the end: the steps return 3, 1 and then 0. Zero on a read
    // means the end, so the other six bytes are zeroed and the call succeeds.
    EXPECT_EQ(qorin_block_transfer(fd, tail.data(), DISK_SIZE - 4, tail.size(), true, short_step), 0);
    EXPECT_EQ(tail, std::string(10, '\0'));

    // A write that moves nothing can't be taken for the end of the data, and repeating it would
    // loop forever, so it fails with -EIO.
    EXPECT_EQ(qorin_block_transfer(fd, copy.data(), 0, copy.size(), false, stuck_step), -EIO);
    close(fd);
}

TEST(BlockChunks, PiecesCoverTheRangeAndStopAtAFailure) {
    using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        uint64_t offset, len, chunk;
        int fail_at;  // index of the piece that fails, -1 for none
        int rc;
        Pieces pieces;
    };
    // A length of 25 in chunks of 8 gives three full pieces and one of 1. In the failing row the
    // second piece returns -5, which is passed on, and the third is never tried. A chunk of 0 is
    // refused before the callback runs.
    const Case cases[] = {
        {100, 3 * 8 + 1, 8, -1, 0, {{100, 8}, {108, 8}, {116, 8}, {124, 1}}},
        {0, 0, 8, -1, 0, {}},
        {0, 8, 100, -1, 0, {{0, 8}}},
        {0, 24, 8, 1, -5, {{0, 8}, {8, 8}}},
        {0, 24, 0, -1, -22, {}},
    };
    for (const auto& c : cases) {
        Pieces seen;
        int rc = qorin_block_for_each_chunk(c.offset, c.len, c.chunk, [&](uint64_t off, uint64_t n) {
            seen.emplace_back(off, n);
            return static_cast<int>(seen.size()) - 1 == c.fail_at ? -5 : 0;
        });
        EXPECT_EQ(rc, c.rc) << c.len << "/" << c.chunk;
        EXPECT_EQ(seen, c.pieces) << c.len << "/" << c.chunk;
    }
}

TEST_F(BlockDeviceTest, DiscardPunchesHolesInChunks) {
    fill('x');
    uint64_t before = allocated_blocks();
    const uint64_t chunk = 16 * BLOCK;
    const uint64_t offset = 4 * BLOCK;
    const uint64_t len = 3 * chunk + BLOCK;
    // The range is 200704 bytes, so it goes out as three pieces of 65536 and a last one of 4096.
    EXPECT_EQ(qorin_os_scsi_discard(DISK, offset, len, chunk), 0);
    auto data = contents();
    EXPECT_TRUE(all(data, 0, offset, 'x'));
    EXPECT_TRUE(all(data, offset, offset + len, 0));
    EXPECT_TRUE(all(data, offset + len, DISK_SIZE, 'x'));
    EXPECT_LT(allocated_blocks(), before) << "the range is deallocated";
    EXPECT_EQ(qorin_os_scsi_discard(DISK, 0, 0, chunk), 0);

    LogCapture cap;
    // The first one-block piece still fits and is discarded, and the second lies past the end and
    // fails. An error therefore doesn't mean that the disk is unchanged.
    EXPECT_EQ(qorin_os_scsi_discard(DISK, DISK_SIZE - BLOCK, 2 * BLOCK, BLOCK), -EINVAL);
    EXPECT_TRUE(all(contents(), DISK_SIZE - BLOCK, DISK_SIZE, 0)) << "the piece before the end was done";
    EXPECT_EQ(qorin_os_scsi_discard(DISK, 0, BLOCK, 0), -EINVAL);
    EXPECT_EQ(cap.lines(), std::vector<CapturedLine>(2, {spdlog::level::err,
                                                         "Failed to discard /dev/sdz: Invalid argument"}));
    EXPECT_EQ(contents()[0], 'x') << "a chunk of 0 does nothing";
}

TEST_F(BlockDeviceTest, WriteZeroLeavesZeroes) {
    fill('x');
    const uint64_t len = 5 * BLOCK + 100;
    // Neither offset 7 nor the length of 20580 is a multiple of the block size, so the bytes next
    // to both ends must survive.
    EXPECT_EQ(qorin_os_scsi_write_zero(DISK, 7, len, 2 * BLOCK), 0);
    auto data = contents();
    EXPECT_TRUE(all(data, 0, 7, 'x'));
    EXPECT_TRUE(all(data, 7, 7 + len, 0));
    EXPECT_TRUE(all(data, 7 + len, DISK_SIZE, 'x'));

    LogCapture cap;
    EXPECT_EQ(qorin_os_scsi_write_zero(DISK, DISK_SIZE - BLOCK, 3 * BLOCK, 2 * BLOCK), -EINVAL);
    EXPECT_EQ(qorin_os_scsi_write_zero(DISK, 0, BLOCK, 0), -EINVAL);
    // The log reports the piece that failed, not the whole request: 1044480 is DISK_SIZE - BLOCK,
    // and 8192 is one chunk of the 12288 bytes asked for. With a chunk of 0 there is no piece, so
    // the requested offset and length appear.
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                               "Failed to zero /dev/sdz, offset 1044480, size 8192: Invalid argument",
                               "Failed to zero /dev/sdz, offset 0, size 4096: Invalid argument"}));
}

}  // namespace
