// The device printf reader, the assert checker's diagnostic report and the SIGUSR2 queue dump.
#include "common/base/platform_root.h"
#include "common/domain/simple_encrypt.h"
#include "core/core_process.h"
#include "core/diag_report.h"
#include "tests/core/engine_status_vars.h"
#include "core/qorin_core.h"
#include "tests/core/sim_gpu_device.h"
#include "tests/support/log_capture.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Plays the engine's side of the device printf buffer: write_record puts raw 256-byte records
// where the engine would, and read takes them back as text lines. A test must call cudaPrintfInit
// first, since write_record uses the buffer's start, length and write pointer.
class DevicePrintfTest : public SimGpuDeviceTest {
protected:
    void TearDown() override {
        cudaPrintfEnd(0);
        SimGpuDeviceTest::TearDown();
    }

    // Appends one record as the engine writes it: args are {length, 8-byte value}.
    void write_record(uint16_t fmt_off, const std::string& fmt, const std::vector<std::pair<int32_t, uint64_t>>& args,
                      uint16_t magic = 0xC811) {
        // Layout: magic at 0, format offset at 2, block at 4, thread at 6, then one 16-byte slot
        // for each argument from byte 8, with the length first and the value 8 bytes in. Four
        // arguments end at byte 72, so a format at 100 or above stays clear of them.
        uint8_t rec[256] = {};
        std::memcpy(rec, &magic, 2);
        std::memcpy(rec + 2, &fmt_off, 2);
        const uint16_t block = 3, thread = 65;
        std::memcpy(rec + 4, &block, 2);
        std::memcpy(rec + 6, &thread, 2);
        for (size_t k = 0; k < args.size(); ++k) {
            std::memcpy(rec + 8 + 16 * k, &args[k].first, 4);
            std::memcpy(rec + 16 + 16 * k, &args[k].second, 8);
        }
        // Offset 0 stands for a record without a format, which the reader reports as a buffer
        // overflow.
        if (fmt_off != 0) std::memcpy(rec + fmt_off, fmt.c_str(), fmt.size() + 1);
        const uint64_t start = reinterpret_cast<uint64_t>(globalPrintfBuffer);
        // The write pointer only grows, and the modulo wraps it: with 65536 bytes, the 257th
        // record lands at offset 0 again. As the length is a multiple of 256, a record never runs
        // over the buffer's end.
        const uint64_t off = (reinterpret_cast<uint64_t>(printfBufferPtr) - start) % printfBufferLength;
        std::memcpy(reinterpret_cast<void*>(start + off), rec, sizeof(rec));
        printfBufferPtr += 256;
    }

    std::vector<std::string> read(unsigned headings = 0) {
        std::vector<std::string> lines;
        EXPECT_EQ(cudaPrintfGetString(0, lines, headings), 0);
        return lines;
    }
};

TEST_F(DevicePrintfTest, BufferLengthIsWholeRecords) {
    // Sizes round up to the next multiple of 256, so 257 bytes become two records. Each new init
    // also puts the write pointer back at the start.
    for (auto [bytes, length] : {std::pair<size_t, int>{1, 256}, {257, 512}, {65536, 65536}}) {
        ASSERT_EQ(cudaPrintfInit(0, bytes), 0);
        EXPECT_EQ(printfBufferLength, length);
        EXPECT_EQ(printfBufferPtr, globalPrintfBuffer);
    }
    std::vector<std::string> lines;
    EXPECT_EQ(cudaPrintfGetString(1, lines, 0), 52) << "not set up";
}

TEST_F(DevicePrintfTest, RecordsBecomeLinesOncePerRead) {
    ASSERT_EQ(cudaPrintfInit(0, 65536), 0);
    EXPECT_TRUE(read().empty());
    // The cast keeps -5 as 0xFFFFFFFB with the upper four bytes zero, so the reader gets the sign
    // right only if it honours the argument length of 4.
    write_record(200, "Assert[%u,%u]: %d cnt=%u", {{4, 3}, {4, 4}, {4, uint32_t(-5)}, {4, 7}});
    write_record(0, "", {});
    double d = 2.5;
    float f = 1.25f;
    // fbits starts at zero because the float fills just four of its eight bytes.
    uint64_t dbits, fbits = 0;
    std::memcpy(&dbits, &d, 8);
    std::memcpy(&fbits, &f, 4);
    uint64_t name;
    // String arguments travel inside the value itself, not as a pointer. The literal is seven
    // characters plus its terminator, exactly the eight bytes copied.
    std::memcpy(&name, "PD7\0\0\0\0", 8);
    // The width in %5.2f pads 2.5 to " 2.50", hence the two spaces after PD7 in the expected line;
    // the unknown %q comes out unchanged.
    write_record(100, "%s %5.2f %g %llx 100%% %q", {{8, name}, {8, dbits}, {4, fbits}, {8, 0x123456789abcull}});
    EXPECT_EQ(read(), (std::vector<std::string>{"Assert[3,4]: -5 cnt=7", "Printf buffer overflow\n",
                                                "PD7  2.50 1.25 123456789abc 100% %q"}));
    EXPECT_TRUE(read().empty()) << "only records written since the last read";

    write_record(100, "%d", {{4, 9}});
    // A length of 300 cannot fit a record, so the reader stops there: the valid record with 10
    // after it must not appear. Headings are on for this read, which adds the block and thread
    // prefix.
    write_record(100, "%d", {{300, 9}});
    write_record(100, "%d", {{4, 10}});
    EXPECT_EQ(read(1), (std::vector<std::string>{"[3, 65]: 9", "[3, 65]: Corrupt printf buffer data - aborting\n"}));
}

TEST_F(DevicePrintfTest, ABufferWithoutMagicGivesNoLines) {
    ASSERT_EQ(cudaPrintfInit(0, 65536), 0);
    write_record(100, "never shown", {}, 0x1234);
    EXPECT_TRUE(read().empty());
}

TEST(DiagReportPath, LocalTimeStamp) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; later, old serves only to tell
    // an unset TZ from a set one.
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 12;
    t.tm_hour = 8;
    t.tm_min = 15;
    // timegm reads the fields as UTC, and with TZ set to UTC local time is the same, so 08:15:00
    // must come out as 081500 on every machine.
    const time_t when = timegm(&t);
    qorin_set_platform_root("/tmp/r");
    EXPECT_EQ(diag_report_path(1, when), "/tmp/r/var/log/qorin/diagReport-ctlr1-20260112-081500");
    qorin_set_platform_root("");
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

// Sets up what a diagnostic report contains, the used count and two pools filled with known marks,
// so that a test can raise an event, run the checker and compare the written file with memory.
class AssertCheckerTest : public DevicePrintfTest {
protected:
    void SetUp() override {
        DevicePrintfTest::SetUp();
        ASSERT_EQ(cudaPrintfInit(0, 65536), 0);
        rcmd = alloc(QORIN_RAID_CMD_POOL_BYTES);
        raid_cmd_pool = rcmd;
        // Turns up as the first word of the report's header.
        rcmd_pool_used = 77;
        // Marks bytes 4093 apart with the low byte of their 4 KiB page number, for example 1 at
        // 8186, so data moved by a page or cut short does not compare equal.
        for (size_t i = 0; i < QORIN_RAID_CMD_POOL_BYTES; i += 4093) reinterpret_cast<uint8_t*>(rcmd)[i] = uint8_t(i >> 12);
        pjob_pool[0] = 0xA5;
        pjob_pool[QORIN_PJOB_POOL_BYTES / 2] = 0x5A;
        pjob_pool[QORIN_PJOB_POOL_BYTES - 1] = 0x42;
    }
    void TearDown() override {
        // The pools are globals that outlive the fixture, so the marks and the pool address are
        // cleared for the next test.
        pjob_pool[0] = pjob_pool[QORIN_PJOB_POOL_BYTES / 2] = pjob_pool[QORIN_PJOB_POOL_BYTES - 1] = 0;
        raid_cmd_pool = 0;
        DevicePrintfTest::TearDown();
    }

    // Runs the checker thread until it has handled the pending event.
    void run_checker() {
        // The join returns only when check_assert does, so an event must be pending, or already
        // handled, before this is called.
        std::thread t([this] { dev->check_assert(); });
        t.join();
    }

    // The report file's payload: unscrambled with its own time stamp (taken between `before` and
    // `after`, however long the report took), then gunzipped and compared range by range with the
    // header and the two pools it must hold.
    void expect_report_holds_the_pools(const std::string& path, time_t before, time_t after) {
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(content.size(), 8u);
        int64_t stamp;
        std::memcpy(&stamp, content.data(), 8);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        std::string gz = content.substr(8);
        // The first 8 bytes hold the stamp in clear and are also the key; the same routine run
        // again with that stamp undoes the scrambling in place.
        qorinutils::simple_encrypt(gz.data(), gz.size(), static_cast<uint64_t>(stamp));

        const uint32_t header[2] = {77, 0};
        const struct {
            const uint8_t* data;
            size_t size;
        } parts[] = {{reinterpret_cast<const uint8_t*>(header), sizeof(header)},
                     {reinterpret_cast<const uint8_t*>(rcmd), QORIN_RAID_CMD_POOL_BYTES},
                     {pjob_pool, QORIN_PJOB_POOL_BYTES}};
        z_stream zs{};
        // 31 is the largest window, 15, plus 16, which makes zlib expect a gzip header and check
        // the trailer.
        ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
        zs.next_in = reinterpret_cast<Bytef*>(gz.data());
        zs.avail_in = static_cast<uInt>(gz.size());
        std::vector<uint8_t> chunk(1 << 20);
        uint64_t at_byte = 0;
        size_t part = 0, in_part = 0;
        int rc = Z_OK;
        // Inflates 1 MiB at a time, so the whole report is never held unpacked. A truncated file
        // ends the loop too, as inflate then returns an error instead of Z_OK.
        while (rc == Z_OK) {
            zs.next_out = chunk.data();
            zs.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            const size_t n = chunk.size() - zs.avail_out;
            for (size_t i = 0; i < n;) {
                if (part == std::size(parts)) {
                    ADD_FAILURE() << "the report is longer than " << at_byte << " bytes";
                    inflateEnd(&zs);
                    return;
                }
                // Takes the smaller of what is left in the chunk and in the current part, so no
                // comparison crosses either border. In the first chunk, bytes 0 to 7 are the
                // header and byte 8 starts the command pool.
                const size_t len = std::min(n - i, parts[part].size - in_part);
                if (std::memcmp(chunk.data() + i, parts[part].data + in_part, len) != 0) {
                    ADD_FAILURE() << "report bytes " << at_byte << ".." << at_byte + len << " differ";
                    inflateEnd(&zs);
                    return;
                }
                i += len;
                at_byte += len;
                in_part += len;
                if (in_part == parts[part].size) ++part, in_part = 0;
            }
        }
        inflateEnd(&zs);
        EXPECT_EQ(rc, Z_STREAM_END);
        // Catches a report that unpacks cleanly but stops before the last part is complete.
        EXPECT_EQ(at_byte, sizeof(DiagReport));
    }

    uint64_t rcmd = 0;
};

TEST_F(AssertCheckerTest, AssertionLogsTheEngineLineAndWritesAReportThatGivesBackThePools) {
    std::filesystem::create_directories(machine.root + "/var/log/qorin");
    write_record(128, "Assert[%u,%u]: %d cnt=%u", {{4, 1}, {4, 2}, {4, 3}, {4, 4}});
    // Raised after the record is in the buffer, so the checker finds the engine's line when it
    // handles the event.
    ipc->assert_flag = 1;
    LogCapture log;
    const time_t before = time(nullptr);
    run_checker();
    const time_t after = time(nullptr);
    EXPECT_TRUE(log.contains("Assertion occured"));
    EXPECT_TRUE(log.contains("Assert[1,2]: 3 cnt=4"));
    EXPECT_EQ(ipc->assert_done, 1u);
    EXPECT_EQ(ipc->assert_flag, 0u);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(machine.root + "/var/log/qorin")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(log.contains("Diagnostic report created: " + files[0].string()));
    EXPECT_EQ(files[0].filename().string().rfind("diagReport-ctlr0-", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_report_holds_the_pools(files[0].string(), before, after);

    log.clear();
    run_checker();  // one event per device: the checker ends at once
    EXPECT_TRUE(log.contains("Assert checker started"));
    EXPECT_FALSE(log.contains("Generating diagnostic report..."));
}

TEST_F(AssertCheckerTest, FreezeWithoutAssertionStillEndsTheHandshakeWhenTheFileCannotBeWritten) {
    dev->freezed = true;  // no report folder under this machine root
    LogCapture log;
    run_checker();
    EXPECT_FALSE(log.contains("Assertion occured"));
    EXPECT_TRUE(log.contains("Generating diagnostic report..."));
    for (const std::string& t : log.texts()) EXPECT_EQ(t.find("Diagnostic report created"), std::string::npos);
    EXPECT_EQ(ipc->assert_done, 1u);
    dev->mark_freezed();  // returns: the handshake is done
    EXPECT_EQ(dev->gpu_error_level, 1);
}

TEST_F(SimGpuDeviceTest, QueueDumpShowsKernelStatesAndTheQueueEntries) {
    QorinCore core(0);
    core.gdev = dev;
    core.priv_ipc = ipc.get();
    dev->main_block_nr = 2;
    // The dump sorts by state value: block state 1 is listed as running, block state 6 as stopped
    // and warp state 2 as stopping.
    ipc->block_state[0] = 1;
    ipc->block_state[1] = 6;
    ipc->warp_state[0][3] = 2;
    s_core = &core;

    // Only the first three queue pairs are kept for restoring; the others are zeroed at the end.
    const NVMeQP saved[3] = {host_nvme_qps[0], host_nvme_qps[1], host_nvme_qps[2]};
    // Pairs filled with 0xFF are reported as not ready, which leaves the one pair built below as
    // the only one with entries.
    for (int q = 0; q < QORIN_NVME_QP_NR; ++q) std::memset(&host_nvme_qps[q], 0xFF, sizeof(NVMeQP));
    std::vector<uint8_t> sq(4 * 64), cq(4 * 16);
    uint32_t sq_db = 6, cq_db = 1;  // masked to 2 and 1 with four entries
    sq[1 * 64] = 0x02;              // SQE 1: a read, cid 9
    sq[1 * 64 + 2] = 9;
    // Packs phase 1, status code 0x81 and status code type 2 into 0x503; the dump must split it
    // back into phase:1, sc:129 and sct:2.
    const uint16_t status = 1 | (0x81 << 1) | (2 << 9);
    std::memcpy(&cq[0 * 16 + 14], &status, 2);
    NVMeQP& qp = host_nvme_qps[qorin_pd_qp_index(0, 2)];
    qp = NVMeQP{};
    qp.sq_db_h = reinterpret_cast<uint64_t>(&sq_db);
    qp.cq_db_h = reinterpret_cast<uint64_t>(&cq_db);
    qp.sq_addr_h = reinterpret_cast<uint64_t>(sq.data());
    qp.cq_addr_h = reinterpret_cast<uint64_t>(cq.data());
    // A shift of 2 means four entries, matching the sizes of sq and cq, and gives the mask 3 that
    // turns doorbell 6 into slot 2.
    qp.q_shift = 2;

    LogCapture log;
    testing::internal::CaptureStdout();
    print_qps();
    const std::string out = testing::internal::GetCapturedStdout();
    // The global pointer must be cleared before core, a local, goes out of scope.
    s_core = nullptr;
    core.gdev.reset();
    for (int q = 0; q < QORIN_NVME_QP_NR; ++q) std::memset(&host_nvme_qps[q], 0, sizeof(NVMeQP));
    std::copy(std::begin(saved), std::end(saved), host_nvme_qps);

    EXPECT_TRUE(log.contains("Kernel States Running: B[0] , Stopping: W[0][3] , Stopped: B[1] "));
    // Neighbouring queues that are not ready fold into one range, and a single one still prints as
    // 1~1. The kernel states go to the log, the queues to standard output.
    EXPECT_NE(out.find("Physical Drive 0:\n\tPD 0 Queue 1~1 not ready\n\tPD 0 Queue 2:\n\t\tSQ Dbl: 6 (2)\n"
                       "\t\tCQ Dbl: 1 (1)\n\t\tSQE-0: SQE(op:0x0"),
              std::string::npos)
        << out.substr(0, 600);
    EXPECT_NE(out.find("\t\tSQE-1: SQE(op:0x2, cid:9, nsid:0, meta:0x0, prp1:0x0, prp2:0x0)\n"), std::string::npos);
    EXPECT_NE(out.find("\t\tCQE-0: CQE(cid:0, sq_head:0, sq_id:0, phase:1, sc:129, sct:2)\n"), std::string::npos);
    EXPECT_NE(out.find("\tPD 0 Queue 3~64 not ready\n"), std::string::npos);
    EXPECT_NE(out.find("Drive Group 7:\n\tDG 7 Queue 1~128 not ready\n"), std::string::npos);
}

}  // namespace
