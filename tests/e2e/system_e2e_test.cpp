// The whole system on the simulated machine, used as an operator uses it: every request goes
// through the management API with a client built from the schema alone (the generated stubs), data
// goes through the virtual drives' block files with fio's crc32c verification, faults come from the
// emulated drives' fault hooks and stops from signals. States are waited for through the API with
// deadlines.
#include "tests/support/server_machine.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Api = qrapi::QorinAPIPublic::Stub;

constexpr int DEADLINE_SECS = 120;
constexpr uint64_t MiB = 1ull << 20;

// Event codes of the event log's catalogue.
constexpr uint64_t EV_PD_FAILED = 10001;
constexpr uint64_t EV_PD_REBUILD = 10005;
constexpr uint64_t EV_PD_CREATED = 10007;
constexpr uint64_t EV_DG_DEGRADED = 20002;
constexpr uint64_t EV_DG_PARTIALLY_DEGRADED = 20004;
constexpr uint64_t EV_DG_OPTIMAL = 20005;
constexpr uint64_t EV_DG_CREATED = 20009;
constexpr uint64_t EV_VD_CREATED = 30002;

// States in which a group serves its virtual drives.
const std::set<int> SERVING{qrapi::DGS_OPTIMAL, qrapi::DGS_DEGRADED, qrapi::DGS_PARTIALLY_DEGRADED,
                            qrapi::DGS_RECOVERY, qrapi::DGS_INIT,     qrapi::DGS_RESYNC};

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

class SystemE2E : public testing::Test {
protected:
    explicit SystemE2E(int drives = 8) : sys(drives) {}

    void SetUp() override {
        const std::string why = sys.start_machine();
        if (why == "no FUSE") GTEST_SKIP() << "no FUSE on this host (/dev/fuse): no block files for VDs";
        ASSERT_EQ(why, "");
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
        for (size_t i = first; i < first + count; ++i) req.add_nvme_devs(sys.machine.drives->drive(i).nqn());
        const auto rep = call(&Api::PhysicalDriveCreate, req);
        std::vector<uint32_t> ids;
        for (const auto& r : rep.pds()) {
            EXPECT_EQ(r.code(), 0) << r.reqname() << ": " << r.error_message();
            ids.push_back(static_cast<uint32_t>(r.pd_id()));
        }
        EXPECT_EQ(ids.size(), count);
        return ids;
    }
    int create_group(qrapi::DriveGroupMode mode, const std::vector<uint32_t>& pds) {
        qrapi::DriveGroupCreateRequest req;
        req.set_mode(mode);
        req.set_controller_id(-1);  // the daemon chooses
        for (uint32_t id : pds) req.add_pd_ids(id);
        qrapi::DriveGroupCreateReply rep;
        const grpc::Status st = call_status(&Api::DriveGroupCreate, req, &rep);
        EXPECT_TRUE(st.ok()) << mode << ": " << st.error_code() << " " << st.error_message();
        return st.ok() ? rep.dg_id() : -1;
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

    // Waits until the group serves and the VD's block file exists; its path on this host.
    std::string device(int dg_id, int vd_id) {
        std::string path;
        const bool up = wait_until(
            [&] {
                const std::string dev = vd(dg_id, vd_id).dev_path();
                path = dev.empty() ? std::string() : sys.machine.root + dev;
                return SERVING.count(group(dg_id).state()) != 0 && !path.empty() && std::filesystem::exists(path);
            },
            DEADLINE_SECS);
        EXPECT_TRUE(up) << "DG" << dg_id << "/VD" << vd_id << "\n" << sys.log();
        return up ? path : std::string();
    }
    // Waits until the group is in `state`.
    bool group_reaches(int dg_id, int state) {
        return wait_until([&] { return group(dg_id).state() == state; }, DEADLINE_SECS);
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
};

// Every RAID level: drives claimed, a group of each level with a VD, data written and verified on all
// of them at once, everything listed and described, each step logged and announced to a listener.
class AllLevelsE2E : public SystemE2E {
protected:
    AllLevelsE2E() : SystemE2E(15) {}
};

TEST_F(AllLevelsE2E, EveryLevelServesVerifiedDataAndEveryStepIsLoggedAndStreamed) {
    ChangeListener listener(sys.async_api());
    struct Level {
        qrapi::DriveGroupMode mode;
        size_t members;
        int dg = -1;
        int vd = -1;
        std::vector<uint32_t> pds;
    };
    std::vector<Level> levels{{qrapi::DGM_RAID0, 2, -1, -1, {}},
                              {qrapi::DGM_RAID1, 2, -1, -1, {}},
                              {qrapi::DGM_RAID10, 4, -1, -1, {}},
                              {qrapi::DGM_RAID5, 3, -1, -1, {}},
                              {qrapi::DGM_RAID6, 4, -1, -1, {}}};
    size_t next = 0;
    for (Level& l : levels) {
        l.pds = claim(next, l.members);
        next += l.members;
        l.dg = create_group(l.mode, l.pds);
        ASSERT_GE(l.dg, 0);
        l.vd = create_vd(l.dg, 32 * MiB, "E2E" + std::to_string(l.mode));
        ASSERT_GE(l.vd, 0);
    }
    std::vector<std::vector<std::string>> jobs;
    for (const Level& l : levels) {
        const std::string dev = device(l.dg, l.vd);
        ASSERT_FALSE(dev.empty());
        jobs.push_back(fio_job(dev, 16 * MiB));
    }
    ASSERT_NO_FATAL_FAILURE(run_fio(jobs));
    // Read back once more, all levels at once, after the writers are gone.
    for (auto& job : jobs) job.push_back("--verify_only");
    ASSERT_NO_FATAL_FAILURE(run_fio(jobs));

    // Listed and described as made.
    const auto pds = drives();
    EXPECT_EQ(pds.physical_drives_size(), 15);
    std::map<int, int> members_of;
    for (const auto& pd : pds.physical_drives()) {
        EXPECT_EQ(pd.state(), qrapi::PDS_ONLINE) << "PD" << pd.pd_id();
        ++members_of[pd.dg_id()];
    }
    const auto dgs = groups();
    ASSERT_EQ(dgs.drive_groups_size(), static_cast<int>(levels.size()));
    const auto all_vds = vds();
    ASSERT_EQ(all_vds.virtual_drives_size(), static_cast<int>(levels.size()));
    for (const Level& l : levels) {
        const auto g = group(l.dg);
        EXPECT_EQ(g.mode(), l.mode);
        EXPECT_EQ(std::vector<uint32_t>(g.pd_ids().begin(), g.pd_ids().end()), l.pds) << l.mode;
        EXPECT_EQ(g.vd_num(), 1);
        EXPECT_EQ(members_of[l.dg], static_cast<int>(l.members)) << l.mode;
        const auto v = vd(l.dg, l.vd);
        EXPECT_EQ(v.serial(), "E2E" + std::to_string(l.mode));
        EXPECT_EQ(v.block_num() * 4096, 32 * MiB) << l.mode;
        EXPECT_EQ(v.dev_path(), "/dev/qv" + std::to_string(l.dg) + "n" + std::to_string(l.vd));
    }

    // Each step is in the event log and was announced to the listener.
    const auto logged = events();
    EXPECT_EQ(logged.count(EV_PD_CREATED) ? logged.at(EV_PD_CREATED) : 0, 15);
    EXPECT_EQ(logged.count(EV_DG_CREATED) ? logged.at(EV_DG_CREATED) : 0, 5);
    EXPECT_EQ(logged.count(EV_VD_CREATED) ? logged.at(EV_VD_CREATED) : 0, 5);
    EXPECT_TRUE(wait_until(
        [&] {
            const auto seen = listener.seen();
            return seen.count(qrapi::QORIN_PD) && seen.count(qrapi::QORIN_DG) && seen.count(qrapi::QORIN_VD);
        },
        DEADLINE_SECS));
}

}  // namespace
