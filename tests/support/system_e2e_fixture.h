// The whole system as an operator uses it, for end-to-end tests: the machine of ServerMachine with
// qorin_server started, a client of the management API built from the schema alone, and the steps
// the scenarios share (claiming drives, creating groups and virtual drives, waiting for states,
// fio's crc32c-verified jobs on the virtual drives' block files).
#pragma once

#include "common/kmod/qorin_ipc_page.h"
#include "tests/support/hang_report.h"
#include "tests/support/server_machine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace system_e2e {

using Api = qrapi::QorinAPIPublic::Stub;

inline constexpr int DEADLINE_SECS = 120;
// ctest ends a test at 300 s (cmake/QorinTargets.cmake): a test still running shortly before says
// where its machine stood.
inline constexpr int HANG_REPORT_SECS = 270;
inline constexpr uint64_t MiB = 1ull << 20;

// Event codes of the event log's catalogue.
inline constexpr uint64_t EV_PD_REBUILD = 10005;
inline constexpr uint64_t EV_PD_CREATED = 10007;
inline constexpr uint64_t EV_DG_DEGRADED = 20002;
inline constexpr uint64_t EV_DG_PARTIALLY_DEGRADED = 20004;
inline constexpr uint64_t EV_DG_OPTIMAL = 20005;
inline constexpr uint64_t EV_DG_CREATED = 20009;
inline constexpr uint64_t EV_VD_CREATED = 30002;
inline constexpr uint64_t EV_VD_DELETED = 30003;

// What follows "fail <drive>" in a fault command of the emulated drives: every write fails with a
// write fault that is not to be retried (DNR); the same fault lifted.
inline constexpr const char* WRITE_FAULT = " 1 1000000 0x4280";
inline constexpr const char* FAULT_LIFTED = " 1 0 0";

// States in which a group serves its virtual drives.
inline const std::set<int> SERVING{qrapi::DGS_OPTIMAL,  qrapi::DGS_DEGRADED, qrapi::DGS_PARTIALLY_DEGRADED,
                                   qrapi::DGS_RECOVERY, qrapi::DGS_INIT,     qrapi::DGS_RESYNC};

// What fio's JSON output reports of one run: MiB/s written over its jobs and the largest completion
// latency of any read or write.
struct Measure {
    double mib_s = 0;
    double max_ms = 0;
};

inline Measure measure(const std::string& output) {
    Measure m;
    const size_t start = output.find('{');
    if (start == std::string::npos) return m;
    const auto doc = nlohmann::json::parse(output.substr(start), nullptr, false);
    if (doc.is_discarded()) return m;
    for (const auto& job : doc.value("jobs", nlohmann::json::array())) {
        for (const char* dir : {"write", "read"}) {
            const auto& d = job[dir];
            if (std::string(dir) == "write") m.mib_s += d.value("bw_bytes", 0.0) / MiB;
            m.max_ms = std::max(m.max_ms, d["clat_ns"].value("max", 0.0) / 1e6);
        }
    }
    return m;
}

// Waits until `done` holds, asking every 20 ms (the daemon answers each ask); false after the deadline.
inline bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(DEADLINE_SECS);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True while the process has not ended (it is not reaped here).
inline bool running(const CoreProcess& p) {
    siginfo_t info{};
    return p.pid > 0 && ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// A resource-change listener: every message of one ListenResourceChange stream, read on a thread.
class ChangeListener {
public:
    explicit ChangeListener(std::unique_ptr<qrapi::QorinAsyncAPI::Stub> stub) : stub_(std::move(stub)) {
        reader_ = stub_->ListenResourceChange(&ctx_, qrapi::Void{});
        thread_ = std::thread([this] {
            qrapi::ResourceChangeInfo info;
            while (reader_->Read(&info)) {
                std::lock_guard<std::mutex> g(lock_);
                for (int t : info.types()) seen_.insert(t);
            }
        });
    }
    ~ChangeListener() {
        ctx_.TryCancel();
        thread_.join();
        reader_->Finish();
    }
    std::set<int> seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

private:
    std::unique_ptr<qrapi::QorinAsyncAPI::Stub> stub_;
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReader<qrapi::ResourceChangeInfo>> reader_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::set<int> seen_;
};

// A load like fio's verifying jobs, on a VD's block file with direct I/O: `depth` threads keep that
// many commands in flight over 64-KiB blocks (reads; the kernel passes a file's direct writes to
// FUSE one at a time), every 4 KiB stamped with the pass and its place, so a
// wrong piece tells where it came from. Each phase calls `mid` on the caller's thread while its
// commands run (`done`: blocks finished so far), so a test can act at a moment it chooses.
class VerifyingLoad {
public:
    static constexpr uint64_t IO = 64 * 1024;
    static constexpr uint64_t PIECE = 4096;
    static constexpr uint64_t MAGIC = 0x51564c6f61643031ull;
    using Mid = std::function<void(const std::atomic<uint64_t>& done)>;

    struct Result {
        uint64_t errors = 0;  // failed reads or writes
        uint64_t wrong = 0;   // 4-KiB pieces read back that were not what the pass wrote there
        std::string first;    // the first wrong piece: where, and what it held
    };

    VerifyingLoad(std::string path, uint64_t bytes, int depth = 16) : path_(std::move(path)), blocks_(bytes / IO), depth_(depth) {}

    // Writes every block with pass `pass`'s stamps.
    Result write_pass(uint64_t pass, const Mid& mid = {}) { return phase(pass, true, mid); }
    // Reads every block back and checks it holds pass `pass`'s stamps.
    Result read_pass(uint64_t pass, const Mid& mid = {}) { return phase(pass, false, mid); }

    // A piece as pass `pass` writes it at 4-KiB place `at` of the VD.
    static void stamp(uint8_t* piece, uint64_t pass, uint64_t at) {
        auto* w = reinterpret_cast<uint64_t*>(piece);
        w[0] = MAGIC;
        w[1] = pass;
        w[2] = at;
        uint64_t x = pass << 40 ^ at;
        for (size_t k = 3; k < PIECE / 8; ++k) {
            x += 0x9e3779b97f4a7c15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w[k] = z ^ (z >> 31);
        }
    }
    // Whether a member's 4-KiB block holds a piece of this load (data, not parity).
    static bool stamped(const uint8_t* block) {
        uint64_t m;
        std::memcpy(&m, block, 8);
        return m == MAGIC;
    }

private:
    Result phase(uint64_t pass, bool write, const Mid& mid) {
        Result r;
        std::mutex lock;
        std::atomic<uint64_t> next{0}, done{0};
        const int fd = ::open(path_.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
        if (fd < 0) {
            r.errors = 1;
            r.first = "cannot open " + path_;
            return r;
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < depth_; ++t)
            workers.emplace_back([&] {
                void* mem = nullptr;
                if (::posix_memalign(&mem, PIECE, IO) != 0) return;
                auto* buf = static_cast<uint8_t*>(mem);
                std::vector<uint8_t> want(PIECE);
                for (uint64_t b; (b = next.fetch_add(1)) < blocks_; done.fetch_add(1)) {
                    const auto off = static_cast<off_t>(b * IO);
                    if (write) {
                        for (uint64_t k = 0; k < IO / PIECE; ++k) stamp(buf + k * PIECE, pass, b * (IO / PIECE) + k);
                        if (::pwrite(fd, buf, IO, off) == static_cast<ssize_t>(IO)) continue;
                    } else if (::pread(fd, buf, IO, off) == static_cast<ssize_t>(IO)) {
                        for (uint64_t k = 0; k < IO / PIECE; ++k) {
                            const uint64_t at = b * (IO / PIECE) + k;
                            stamp(want.data(), pass, at);
                            if (std::memcmp(want.data(), buf + k * PIECE, PIECE) == 0) continue;
                            std::lock_guard<std::mutex> g(lock);
                            if (r.wrong++ == 0) {
                                const auto* w = reinterpret_cast<const uint64_t*>(buf + k * PIECE);
                                r.first = "piece " + std::to_string(at) + " of pass " + std::to_string(pass) +
                                          " held " + (w[0] == MAGIC ? "piece " + std::to_string(w[2]) + " of pass " + std::to_string(w[1])
                                                                    : std::string("no stamp"));
                            }
                        }
                        continue;
                    }
                    std::lock_guard<std::mutex> g(lock);
                    if (r.errors++ == 0 && r.wrong == 0) r.first = std::string(write ? "write" : "read") + " of block " + std::to_string(b) + " failed";
                }
                std::free(mem);
            });
        if (mid) mid(done);
        for (auto& w : workers) w.join();
        ::close(fd);
        return r;
    }

    std::string path_;
    uint64_t blocks_;
    int depth_;
};

// Writers on a VD's block file with direct I/O that record every acknowledgement: each owns every
// `writers`-th 4-KiB block of the first `blocks` and writes them round and round, each write stamped
// with its block and a number that grows per block. Whatever happened meanwhile (a failure, a crash,
// a restart), every block must then hold its last acknowledged write or a later one that was in
// flight. With `stop_at_error`, each writer stops at its first failed write: the writes in flight
// when the group broke are then those that failed (cut_short()).
class StampedWriters {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint64_t PIECE = VerifyingLoad::PIECE;

    // A block that does not hold its last acknowledged write or a later one that was in flight.
    enum class Differs { older, damaged, unreadable };
    struct Differing {
        uint64_t block;
        Differs how;       // older: a write before the last acknowledged one (or zeroes, or one
                           // never issued); damaged: what no write put there
        std::string held;  // what it held
    };

    StampedWriters(const std::string& dev, uint64_t writers = 8, uint64_t blocks = 1024, bool stop_at_error = false)
        : acked_(blocks), issued_(blocks), blocks_(blocks), stop_at_error_(stop_at_error), epoch_(Clock::now()) {
        for (uint64_t t = 0; t < writers; ++t) threads_.emplace_back([this, dev, t, writers] { write(dev, t, writers); });
    }
    ~StampedWriters() { stop(); }
    StampedWriters(const StampedWriters&) = delete;
    StampedWriters& operator=(const StampedWriters&) = delete;

    void stop() {
        stop_ = true;
        for (auto& w : threads_) w.join();
        threads_.clear();
    }
    uint64_t acks() const { return acks_.load(); }
    uint64_t errors() const { return errors_.load(); }
    // Notes the moment of a failure; the first acknowledgement after it ends the pause it brought.
    void note_failure(Clock::time_point at) { failure_ns_ = since_epoch(at); }
    // Milliseconds from the noted failure to the first acknowledgement after it; negative for none.
    double pause_ms() const {
        const int64_t first = first_after_ns_.load();
        return first == 0 ? -1.0 : static_cast<double>(first - failure_ns_.load()) / 1e6;
    }
    // The longest stretch so far, in milliseconds, in which no writer had a write acknowledged.
    double longest_gap_ms() const { return static_cast<double>(longest_gap_ns_.load()) / 1e6; }
    // The blocks whose last write was not acknowledged (the writers stopped).
    std::vector<uint64_t> cut_short() const {
        std::vector<uint64_t> out;
        for (uint64_t b = 0; b < blocks_; ++b)
            if (issued_[b].load() > acked_[b].load()) out.push_back(b);
        return out;
    }

    // Reads every block back through `dev` (the writers stopped).
    std::vector<Differing> check(const std::string& dev) const {
        std::vector<Differing> c;
        const int fd = ::open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        void* mem = nullptr;
        if (fd < 0 || ::posix_memalign(&mem, PIECE, PIECE) != 0) {
            if (fd >= 0) ::close(fd);
            c.push_back({0, Differs::unreadable, "cannot open " + dev});
            return c;
        }
        auto* buf = static_cast<uint8_t*>(mem);
        std::vector<uint8_t> want(PIECE);
        for (uint64_t b = 0; b < blocks_; ++b) {
            if (::pread(fd, buf, PIECE, static_cast<off_t>(b * PIECE)) != static_cast<ssize_t>(PIECE)) {
                c.push_back({b, Differs::unreadable, "cannot be read"});
                continue;
            }
            uint64_t magic = 0, number = 0, at = 0;
            std::memcpy(&magic, buf, 8);
            if (magic == VerifyingLoad::MAGIC) {
                std::memcpy(&number, buf + 8, 8);
                std::memcpy(&at, buf + 16, 8);
            }
            const std::string written = "write " + std::to_string(number) + ", acknowledged " +
                                        std::to_string(acked_[b].load()) + ", issued " +
                                        std::to_string(issued_[b].load());
            if (number != 0) VerifyingLoad::stamp(want.data(), number, b);
            // Without a stamp a block holds nothing of this load only when it holds zeroes.
            if (magic != VerifyingLoad::MAGIC && std::any_of(buf, buf + PIECE, [](uint8_t x) { return x != 0; }))
                c.push_back({b, Differs::damaged, "a piece of no write, acknowledged " +
                                                      std::to_string(acked_[b].load())});
            else if (number != 0 && std::memcmp(want.data(), buf, PIECE) != 0)
                c.push_back({b, Differs::damaged,
                             "a damaged piece stamped " + written + (at != b ? " of block " + std::to_string(at) : "")});
            else if (number < acked_[b] || number > issued_[b])
                c.push_back({b, Differs::older, written});
        }
        std::free(mem);
        ::close(fd);
        return c;
    }

private:
    int64_t since_epoch(Clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at - epoch_).count();
    }
    void write(const std::string& dev, uint64_t t, uint64_t writers) {
        const int fd = ::open(dev.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
        void* mem = nullptr;
        if (fd < 0 || ::posix_memalign(&mem, PIECE, PIECE) != 0) {
            errors_.fetch_add(1);
            if (fd >= 0) ::close(fd);
            return;
        }
        auto* buf = static_cast<uint8_t*>(mem);
        for (uint64_t n = 0; !stop_; ++n) {
            const uint64_t b = t + writers * (n % (blocks_ / writers));
            const uint64_t number = issued_[b].load() + 1;
            issued_[b] = number;
            VerifyingLoad::stamp(buf, number, b);
            if (::pwrite(fd, buf, PIECE, static_cast<off_t>(b * PIECE)) == static_cast<ssize_t>(PIECE)) {
                acked_[b] = number;
                acks_.fetch_add(1);
                const int64_t at = since_epoch(Clock::now()), failed_at = failure_ns_.load();
                int64_t none = 0;
                if (failed_at != 0 && at > failed_at) first_after_ns_.compare_exchange_strong(none, at);
                const int64_t before = last_ack_ns_.exchange(at);
                int64_t longest = longest_gap_ns_.load();
                while (before != 0 && at - before > longest && !longest_gap_ns_.compare_exchange_weak(longest, at - before)) {
                }
            } else {
                errors_.fetch_add(1);
                if (stop_at_error_) break;
            }
        }
        std::free(mem);
        ::close(fd);
    }

    std::vector<std::atomic<uint64_t>> acked_, issued_;
    uint64_t blocks_;
    bool stop_at_error_;
    Clock::time_point epoch_;
    std::atomic<int64_t> failure_ns_{0}, first_after_ns_{0}, last_ack_ns_{0}, longest_gap_ns_{0};
    std::atomic<uint64_t> acks_{0}, errors_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The engine's member failures as the shared page shows them: each failure is a new report number
// of its instance, which nobody clears, so one is seen however soon the daemon takes it up.
class FailureReports {
public:
    explicit FailureReports(QorinHandlePtr server) : server_(std::move(server)), page_(qorin_ipc_map_page(server_)) {
        for (int i = 0; page_ != nullptr && i < QORIN_IPC_PD_INSTANCES; ++i)
            numbers_.push_back(qorin_ipc_pd_fail_seq(page_, i));
    }
    ~FailureReports() {
        if (page_ != nullptr) qorin_ipc_unmap_page(server_, page_);
    }
    FailureReports(const FailureReports&) = delete;
    FailureReports& operator=(const FailureReports&) = delete;

    bool mapped() const { return page_ != nullptr; }
    // Whether the engine reported a failure since this was made.
    bool reported() const {
        for (size_t i = 0; i < numbers_.size(); ++i)
            if (qorin_ipc_pd_fail_seq(page_, static_cast<int>(i)) != numbers_[i]) return true;
        return false;
    }
    // Waits for a report, looking every 200 us; false after `secs`.
    bool wait(int secs = DEADLINE_SECS) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (!reported()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    QorinHandlePtr server_;
    SharedIPC* page_;
    std::vector<int32_t> numbers_;
};

// A pass of the verifying load must end without a failed I/O and without a wrong piece.
inline void expect_clean(const char* what, const VerifyingLoad::Result& r) {
    EXPECT_EQ(r.errors, 0u) << what << ": " << r.first;
    EXPECT_EQ(r.wrong, 0u) << what << ": " << r.first;
}

class SystemE2E : public testing::Test {
protected:
    // `settings`: the server settings file's [global] lines the daemon starts with (none when empty).
    explicit SystemE2E(int drives = 8, std::string settings = {}) : sys(drives), settings_(std::move(settings)) {}

    void TearDown() override {
        if (HasFailure() && hang_report_) hang_report_->report_failure(sys.daemon_states());
    }
    void SetUp() override {
        hang_report_ = std::make_unique<HangReport>(
            std::string(testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "." +
                testing::UnitTest::GetInstance()->current_test_info()->name(),
            sys.machine.root, std::chrono::seconds(HANG_REPORT_SECS));
        const std::string why = sys.start_machine();
        if (why == "no FUSE") GTEST_SKIP() << "no FUSE on this host (/dev/fuse): no block files for VDs";
        ASSERT_EQ(why, "");
        if (!settings_.empty()) {
            std::filesystem::create_directories(sys.machine.root + "/etc/qorin");
            std::ofstream(sys.machine.root + "/etc/qorin/qorinserver.conf") << "[global]\n" << settings_;
        }
        ASSERT_NO_FATAL_FAILURE(start_server());
    }
    void start_server() {
        ASSERT_EQ(sys.start_server(), "");
        api = sys.public_api();
    }

    template <typename Req, typename Rep>
    using Rpc = grpc::Status (Api::*)(grpc::ClientContext*, const Req&, Rep*);
    // The call's status; `rep` gets the reply.
    template <typename Req, typename Rep>
    grpc::Status call_status(Rpc<Req, Rep> rpc, const Req& req, Rep* rep) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(DEADLINE_SECS));
        return (api.get()->*rpc)(&ctx, req, rep);
    }
    // A call that must succeed.
    template <typename Req, typename Rep>
    Rep call(Rpc<Req, Rep> rpc, const Req& req) {
        Rep rep;
        const grpc::Status st = call_status(rpc, req, &rep);
        EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
        return rep;
    }

    // Claims the emulated drives `first` .. `first + count - 1`; their PD ids.
    std::vector<uint32_t> claim(size_t first, size_t count) {
        qrapi::PhysicalDriveCreateRequest req;
        req.set_wipe_meta(true);
        for (size_t i = first; i < first + count; ++i) req.add_nvme_devs(sys.drive_nqn(i));
        const auto rep = call(&Api::PhysicalDriveCreate, req);
        std::vector<uint32_t> ids;
        for (const auto& r : rep.pds()) {
            EXPECT_EQ(r.code(), 0) << r.reqname() << ": " << r.error_message();
            ids.push_back(static_cast<uint32_t>(r.pd_id()));
        }
        EXPECT_EQ(ids.size(), count);
        return ids;
    }
    // On controller `ctlr`; -1: the daemon chooses. `journal`: with journal space (RAID 5 and 6, on
    // members with room for it), in which a "journal" edit turns the journal on.
    int create_group(qrapi::DriveGroupMode mode, const std::vector<uint32_t>& pds, int ctlr = -1,
                     bool journal = false) {
        qrapi::DriveGroupCreateRequest req;
        req.set_mode(mode);
        req.set_controller_id(ctlr);
        req.set_create_journal(journal);
        for (uint32_t id : pds) req.add_pd_ids(id);
        qrapi::DriveGroupCreateReply rep;
        const grpc::Status st = call_status(&Api::DriveGroupCreate, req, &rep);
        EXPECT_TRUE(st.ok()) << mode << ": " << st.error_code() << " " << st.error_message();
        return st.ok() ? rep.dg_id() : -1;
    }
    // Registers drive `pd_id` as a hotspare of every group.
    void make_global_hotspare(uint32_t pd_id) {
        qrapi::PhysicalDriveEditRequest edit;
        edit.set_pd_id(static_cast<int>(pd_id));
        edit.set_attr("hotspare");
        edit.set_val("global");
        call(&Api::PhysicalDriveEdit, edit);
    }
    // The operator's good of drive `pd_id`.
    grpc::Status mark_good(uint32_t pd_id, bool assume_clean = false) {
        qrapi::PhysicalDriveEditRequest req;
        req.set_pd_id(static_cast<int>(pd_id));
        req.set_attr("marker");
        req.set_val("good");
        req.set_assume_clean(assume_clean);
        qrapi::PhysicalDriveEditReply rep;
        return call_status(&Api::PhysicalDriveEdit, req, &rep);
    }
    // The level of the daemon's log file, as spdlog numbers them (1 debug, 2 info).
    void log_level(int level) {
        qrapi::LogLevelSetRequest req;
        req.set_target(1);
        req.set_level(level);
        qrapi::Void rep;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(DEADLINE_SECS));
        const grpc::Status st = sys.private_api()->LogLevelSet(&ctx, req, &rep);
        EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    }
    // Sets a group's attribute as DriveGroupEdit names it ("journal", "spdk_bdev", ...).
    void edit(int dg_id, const std::string& attr, const std::string& val) {
        qrapi::DriveGroupEditRequest req;
        req.set_dg_id(dg_id);
        req.set_attr(attr);
        req.set_val(val);
        call(&Api::DriveGroupEdit, req);
    }
    int create_vd(int dg_id, uint64_t bytes, const std::string& serial = "") {
        qrapi::VirtualDriveCreateRequest req;
        req.set_dg_id(dg_id);
        req.set_size(bytes);
        req.set_serial(serial);
        qrapi::VirtualDriveCreateReply rep;
        const grpc::Status st = call_status(&Api::VirtualDriveCreate, req, &rep);
        EXPECT_TRUE(st.ok()) << "DG" << dg_id << ": " << st.error_code() << " " << st.error_message();
        return st.ok() ? rep.vd_id() : -1;
    }

    // A group of `members` in `mode` with one VD of `bytes`, once OPTIMAL: the VD's block file
    // (empty when something failed), the group in `*dg` and the VD in `*vd`. `journal` as for
    // create_group.
    std::string optimal_vd(qrapi::DriveGroupMode mode, const std::vector<uint32_t>& members, uint64_t bytes, int* dg,
                           int* vd = nullptr, bool journal = false) {
        *dg = create_group(mode, members, -1, journal);
        const int id = *dg >= 0 ? create_vd(*dg, bytes) : -1;
        if (vd != nullptr) *vd = id;
        const std::string dev = id >= 0 ? device(*dg, id) : std::string();
        if (!dev.empty() && !group_reaches(*dg, qrapi::DGS_OPTIMAL)) {
            ADD_FAILURE() << "DG" << *dg << " never OPTIMAL\n" << sys.log();
            return {};
        }
        return dev;
    }

    qrapi::PhysicalDriveListReply drives() {
        qrapi::PhysicalDriveListRequest req;
        req.set_all(true);
        return call(&Api::PhysicalDriveList, req);
    }
    qrapi::PhysicalDriveInfo drive(int pd_id) {
        const auto all = drives();
        for (const auto& pd : all.physical_drives())
            if (pd.pd_id() == pd_id) return pd;
        return {};
    }
    qrapi::DriveGroupInfo group(int dg_id) {
        qrapi::DriveGroupDescribeRequest req;
        req.set_dg_id(dg_id);
        return call(&Api::DriveGroupDescribe, req).drive_group();
    }
    qrapi::DriveGroupListReply groups() {
        qrapi::DriveGroupListRequest req;
        req.set_all(true);
        return call(&Api::DriveGroupList, req);
    }
    qrapi::VirtualDriveInfo vd(int dg_id, int vd_id) {
        qrapi::VirtualDriveDescribeRequest req;
        req.set_dg_id(dg_id);
        req.set_vd_id(vd_id);
        return call(&Api::VirtualDriveDescribe, req).virtual_drive();
    }
    qrapi::VirtualDriveListReply vds() {
        qrapi::VirtualDriveListRequest req;
        req.set_all(true);
        return call(&Api::VirtualDriveList, req);
    }
    // The event codes in the log, each with its count.
    std::map<uint64_t, int> events() {
        std::map<uint64_t, int> out;
        qrapi::EventListRequest req;
        req.set_endtime(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));  // every event
        const auto rep = call(&Api::EventList, req);
        for (const auto& e : rep.event_list()) ++out[e.event_type()];
        return out;
    }

    // What a refused request must leave as it was: drives with their groups, groups with their
    // members, sizes and free space, virtual drives with sizes and serials.
    std::string configuration() {
        std::ostringstream out;
        const auto pds = drives();
        for (const auto& pd : pds.physical_drives())
            out << "PD" << pd.pd_id() << " " << pd.uuid() << " " << pd.guid() << " DG" << pd.dg_id() << " "
                << pd.sector_num() << "\n";
        const auto dgs = groups();
        for (const auto& g : dgs.drive_groups()) {
            out << "DG" << g.dg_id() << " " << g.uuid() << " " << g.mode() << " " << g.block_num() << " "
                << g.free_block_num() << " " << g.vd_num() << " members";
            for (int id : g.pd_ids()) out << " " << id;
            out << "\n";
        }
        const auto all_vds = vds();
        for (const auto& v : all_vds.virtual_drives())
            out << "VD" << v.dg_id() << "/" << v.vd_id() << " " << v.uuid() << " " << v.block_num() << " "
                << vd(v.dg_id(), v.vd_id()).serial() << " " << v.dev_path() << "\n";
        return out.str();
    }

    // Waits until the group serves and the VD's block file exists; its path on this host.
    std::string device(int dg_id, int vd_id) {
        std::string path;
        const bool up = eventually([&] {
            const std::string dev = vd(dg_id, vd_id).dev_path();
            path = dev.empty() ? std::string() : sys.machine.root + dev;
            return SERVING.count(group(dg_id).state()) != 0 && !path.empty() && std::filesystem::exists(path);
        });
        EXPECT_TRUE(up) << "DG" << dg_id << "/VD" << vd_id << "\n" << sys.log();
        return up ? path : std::string();
    }
    // Waits until the group is in `state`.
    bool group_reaches(int dg_id, int state) {
        return eventually([&] { return group(dg_id).state() == state; });
    }
    // A manual consistency check of the group with the fixing policy, waited for to its end; false
    // when it did not end within the deadline.
    bool consistency_check(int dg_id, qrapi::CCSubTask* done) {
        qrapi::CCStartManualTaskRequest start;
        start.add_dg_ids(static_cast<uint32_t>(dg_id));
        start.set_policy(qrapi::CCP_AUTO_FIX);
        call(&Api::CCStartManualTask, start);
        return eventually([&] {
            const auto state = call(&Api::CCDescribe, qrapi::Void());
            for (const auto& [ctlr, task] : state.cur_tasks())
                for (const auto& sub : task.sub_tasks())
                    if (sub.dg_id() == static_cast<uint32_t>(dg_id) && !task.running() && sub.end_epoch() != 0) {
                        *done = sub;
                        return true;
                    }
            return false;
        });
    }

    // Emulated drive `lost` leaves; emulated drive `spare` (PD `spare_pd`), a hotspare answering
    // slowly (its rebuild would take minutes), is still rebuilding in its place while writes go on.
    void rebuild_slowly(const StampedWriters& writers, size_t lost, size_t spare, uint32_t spare_pd) {
        ASSERT_EQ(sys.fault("delay " + std::to_string(spare) + " 100"), "");
        ASSERT_EQ(sys.fault("gone " + std::to_string(lost)), "");
        ASSERT_TRUE(eventually([&] { return drive(static_cast<int>(spare_pd)).state() == qrapi::PDS_REBUILD; }))
            << sys.log();
        const uint64_t before = writers.acks();
        EXPECT_TRUE(eventually([&] { return writers.acks() >= before + 20; })) << "writes beside the rebuild";
        ASSERT_EQ(drive(static_cast<int>(spare_pd)).state(), qrapi::PDS_REBUILD);
    }

    // After whatever the test did to the group: every block of the VD holds the last write
    // `writers` (stopped) had acknowledged there or a later one that was in flight, and a consistency
    // check finds nothing (no parity or copy was ever made from a stale member). `may_differ`: the
    // blocks the caller lets hold an older write or a damaged piece instead; how many did of each is
    // printed. A block that cannot be read is never let.
    void expect_writes_kept(const StampedWriters& writers, int dg_id, int vd_id,
                            const std::function<bool(uint64_t)>& may_differ = {}) {
        const std::string dev = device(dg_id, vd_id);
        ASSERT_FALSE(dev.empty());
        using Differs = StampedWriters::Differs;
        uint64_t older = 0, damaged = 0, wrong = 0;
        std::string first;
        for (const auto& d : writers.check(dev)) {
            if (d.how != Differs::unreadable && may_differ && may_differ(d.block)) {
                ++(d.how == Differs::older ? older : damaged);
                std::printf("[ differs  ] block %llu, let: %s\n", static_cast<unsigned long long>(d.block),
                            d.held.c_str());
                continue;
            }
            if (wrong++ < 8)
                first += "\nblock " + std::to_string(d.block) + (d.how == Differs::unreadable ? " " : " holds ") + d.held;
        }
        EXPECT_EQ(wrong, 0u) << "blocks that do not hold their last acknowledged write; the first:" << first;
        if (may_differ)
            std::printf("[ counts   ] blocks let differ: %llu older than acknowledged, %llu damaged\n",
                        static_cast<unsigned long long>(older), static_cast<unsigned long long>(damaged));
        qrapi::CCSubTask done;
        ASSERT_TRUE(consistency_check(dg_id, &done)) << sys.log();
        EXPECT_FALSE(done.aborted());
        EXPECT_EQ(done.nr_ic_errors(), 0u);
    }
    // After member `failed` of group `dg` failed and the machine came back from a crash at any step
    // of recording that failure: the group is whole again by itself, with hotspare `spare` in the
    // failed member's place, and the writes are kept as above.
    void expect_rebuilt_onto_the_spare(int dg, int vd, uint32_t failed, uint32_t spare, const StampedWriters& writers) {
        ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
        const auto g = group(dg);
        const std::set<uint32_t> now(g.pd_ids().begin(), g.pd_ids().end());
        EXPECT_EQ(now.count(spare), 1u) << sys.log();
        EXPECT_EQ(now.count(failed), 0u) << sys.log();
        ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd));
    }

    // fio's crc32c-verified job over the first `bytes` of `path`: written and read back
    // (`verify_only`: only read back what an earlier write left).
    std::vector<std::string> fio_job(const std::string& path, uint64_t bytes, bool verify_only = false) {
        std::vector<std::string> args{"--name=e2e",          "--filename=" + path,
                                      "--rw=write",          "--bs=64k",
                                      "--ioengine=psync",    "--direct=1",
                                      "--size=" + std::to_string(bytes), "--verify=crc32c",
                                      "--do_verify=1",       "--verify_fatal=1",
                                      "--output-format=terse"};
        if (verify_only) args.push_back("--verify_only");
        return args;
    }
    // Runs fio jobs side by side; each one's exit status must be 0.
    void run_fio(const std::vector<std::vector<std::string>>& jobs) {
        std::vector<std::unique_ptr<CoreProcess>> runs;
        for (const auto& args : jobs) runs.push_back(sys.start_fio(args));
        for (auto& run : runs) EXPECT_EQ(exit_status(run->wait_exit(DEADLINE_SECS)), 0) << run->output();
    }

    ServerMachine sys;
    std::unique_ptr<Api> api;

private:
    std::string settings_;
    std::unique_ptr<HangReport> hang_report_;  // ends first, while the machine's files are there
};

}  // namespace system_e2e
