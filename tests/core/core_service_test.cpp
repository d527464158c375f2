// The core RPC service in-process: refusal rules, the device-creation sequence against the
// kernel-module stand-in, the watcher's test and the calls' own work on a private IPC area.
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "core/qorin_core.h"
#include "tests/core/core_test_support.h"
#include "tests/support/log_capture.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using Call = std::function<grpc::Status(QorinCore&)>;

// Calls a QorinCore object directly, with a null server context and no socket between, and checks
// the returned status together with the state left behind. The CoreServiceTest fixture starts
// without a device; install_device adds a bare GPUDevice and a private IPC area, where a test sets
// inputs and reads results as the engine would. NamedCall pairs a call with its name, so that the
// tests of the common refusals can run through all device calls and say which one failed. Creation
// failures after the device was opened need a new core each, because they leave the core dying.
struct NamedCall {
    const char* name;
    Call call;
};

// Every call that needs a GPU device, the launcher calls included.
std::vector<NamedCall> device_calls() {
    // The requests keep their defaults, since the refusals under test have to come before any look
    // at the arguments. Where request and reply are both CoreVoid, one object serves as both. A
    // new device call has to be added here, or the two refusal tests will not cover it.
    return {
        {"GdevRemove", [](QorinCore& c) { qrcore::CoreVoid r; return c.GdevRemove(nullptr, &r, &r); }},
        {"GdevBreak", [](QorinCore& c) { qrcore::CoreVoid r; return c.GdevBreak(nullptr, &r, &r); }},
        {"GdevFetchStatus",
         [](QorinCore& c) {
             qrcore::CoreVoid q;
             qrcore::GdevFetchStatusRes r;
             return c.GdevFetchStatus(nullptr, &q, &r);
         }},
        {"GdevNsTblSetup",
         [](QorinCore& c) {
             qrcore::GdevNsTblSetupReq q;
             qrcore::CoreVoid r;
             return c.GdevNsTblSetup(nullptr, &q, &r);
         }},
        {"GdevNsTblClear",
         [](QorinCore& c) {
             qrcore::GdevNsTblClearReq q;
             qrcore::CoreVoid r;
             return c.GdevNsTblClear(nullptr, &q, &r);
         }},
        {"GdevLegacyOffSetup",
         [](QorinCore& c) {
             qrcore::GdevLegacyOffSetupReq q;
             qrcore::CoreVoid r;
             return c.GdevLegacyOffSetup(nullptr, &q, &r);
         }},
        {"GdevLegacyOffClear",
         [](QorinCore& c) {
             qrcore::GdevLegacyOffClearReq q;
             qrcore::CoreVoid r;
             return c.GdevLegacyOffClear(nullptr, &q, &r);
         }},
        {"GdevStatusFetch",
         [](QorinCore& c) {
             qrcore::CoreVoid q;
             qrcore::GdevStatusFetchRes r;
             return c.GdevStatusFetch(nullptr, &q, &r);
         }},
        {"GdevClockAdjust",
         [](QorinCore& c) {
             qrcore::CoreVoid q;
             qrcore::GdevClockAdjustRes r;
             return c.GdevClockAdjust(nullptr, &q, &r);
         }},
        {"GdevLBAAlertSet",
         [](QorinCore& c) {
             qrcore::GdevLBAAlertSetReq2 q;
             qrcore::CoreVoid r;
             return c.GdevLBAAlertSet(nullptr, &q, &r);
         }},
        {"GdevInjectPDError",
         [](QorinCore& c) {
             qrapi::InjectPDErrorRequest q;
             qrapi::Void r;
             return c.GdevInjectPDError(nullptr, &q, &r);
         }},
        {"LauncherPause", [](QorinCore& c) { qrcore::CoreVoid r; return c.LauncherPause(nullptr, &r, &r); }},
        {"LauncherResume",
         [](QorinCore& c) {
             qrcore::CoreResumeInfo q;
             qrcore::CoreVoid r;
             return c.LauncherResume(nullptr, &q, &r);
         }},
        {"LauncherShutdown", [](QorinCore& c) { qrcore::CoreVoid r; return c.LauncherShutdown(nullptr, &r, &r); }},
    };
}

// Apart from the controller id, the four clocks and the name, the arguments are zero, null or
// false. Such a device is enough for bookkeeping and for calls that work on the IPC area, but has
// no GPU behind it. The clock test relies on 2100 being the highest value in the set.
std::shared_ptr<GPUDevice> bare_device(int ctlr_id) {
    return std::make_shared<GPUDevice>(0, 0, 0, 0, ctlr_id, nullptr, 0, 0, false, 0, nullptr, 0, 0, 0, 0, 0, nullptr,
                                       nullptr, std::set<unsigned>{1410, 1755, 1980, 2100}, "GPU-test", false);
}

// The controller id has to equal the one the core was built with, or the request is refused as a
// mismatch. The uuid names a GPU that the simulated machine does not have, so a request that gets
// as far as the lookup fails there.
qrcore::GdevCreateReq create_request(int ctlr_id, uint32_t server_pid) {
    qrcore::GdevCreateReq req;
    req.set_ctlr_id(ctlr_id);
    req.set_uuid("GPU-00000000-0000-0000-0000-000000000001");
    req.set_server_pid(server_pid);
    req.set_pci_addr("0000:17:00.0");
    req.set_numa(0);
    req.set_pd_timeout_sec(30);
    return req;
}

class CoreServiceTest : public testing::Test {
protected:
    // A core with a device of our own making: the calls' own work runs on `ipc`.
    void install_device() {
        // The core and the device each hold a pointer to the area, and both have to be set to the
        // same one, so that the test sees what either of them writes.
        core.gdev = bare_device(0);
        core.gdev->priv_ipc = ipc.get();
        core.priv_ipc = ipc.get();
    }

    QorinCore core{0};
    // A new area for each test. The tests count on the version, the break request and the
    // injection record starting at 0.
    std::unique_ptr<PrivateIPC> ipc = std::make_unique<PrivateIPC>();
};

TEST_F(CoreServiceTest, HandShakeAnswersThePidInEveryState) {
    qrcore::CoreVoid req;
    qrcore::HandShakeRes res;
    // Set to 0 first, so that an earlier stamp cannot pass for the one the handshake makes.
    core.last_rpc_ts = 0;
    ASSERT_TRUE(core.HandShake(nullptr, &req, &res).ok());
    EXPECT_EQ(res.core_pid(), static_cast<uint32_t>(::getpid()));
    EXPECT_GT(core.last_rpc_ts.load(), 0) << "a handshake stamps the last-call time";

    install_device();
    // Error level 1 makes the device calls answer INTERNAL, as tested below; a handshake has to
    // answer even at level 2.
    core.gdev->gpu_error_level = 2;
    res.Clear();
    ASSERT_TRUE(core.HandShake(nullptr, &req, &res).ok());
    EXPECT_EQ(res.core_pid(), static_cast<uint32_t>(::getpid()));
}

TEST_F(CoreServiceTest, DeviceCallsWithoutDeviceAnswerNotFound) {
    for (const auto& c : device_calls()) {
        // A new capture for each call, so that a line logged for an earlier call cannot satisfy
        // this check.
        LogCapture log;
        grpc::Status st = c.call(core);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << c.name;
        EXPECT_EQ(st.error_message(), ": Gdev not yet created") << c.name;
        // The message itself begins with a colon and a space, and the log puts the call's name and
        // another colon before it, as in \"GdevBreak: : Gdev not yet created\".
        EXPECT_TRUE(log.contains(std::string(c.name) + ": : Gdev not yet created")) << c.name;
    }
    // A call that comes too early must not end the process, since a device can still be created.
    EXPECT_FALSE(core.dying);
}

TEST_F(CoreServiceTest, DeviceCallsWithKernelErrorAnswerInternal) {
    install_device();
    core.gdev->gpu_error_level = 1;
    for (const auto& c : device_calls()) {
        // There is no launcher here, so a pause or a shutdown that looked for it first would
        // answer FAILED_PRECONDITION. INTERNAL shows that the kernel error is checked before.
        grpc::Status st = c.call(core);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.name;
        EXPECT_EQ(st.error_message(), ": GPU Kernel Error Raised") << c.name;
    }
    // GdevRemove is among the refused calls, so the device would be gone had one of them done its
    // work.
    EXPECT_TRUE(core.gdev) << "the refusals change nothing";
}

// After the mismatch the obstacles are piled up and not taken away again: first a handle, then a
// device, then the dying mark. Each new message replaces the one before, which fixes the order of
// the checks: dying before the device, and the device before the handle.
TEST_F(CoreServiceTest, CreateRefusalsBeforeTheDeviceIsOpened) {
    qrcore::GdevCreateRes res;
    {
        LogCapture log;
        auto req = create_request(1, 4242);
        grpc::Status st = core.GdevCreate(nullptr, &req, &res);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(st.error_message(), "Controller ID mismatch (Core ID 0 != GdevCreate ID 1)");
        EXPECT_TRUE(log.contains("CreateGDEV: Controller ID mismatch (Core ID 0 != GdevCreate ID 1)"));
    }
    EXPECT_FALSE(core.dying) << "a refusal before the device is opened keeps the daemon";
    // The pid of a refused request is not recorded. 0 still means that no management daemon is
    // known.
    EXPECT_EQ(core.server_pid, 0u);
    EXPECT_TRUE(core.mutex.try_lock()) << "the cleaner let the lock go";
    // The successful try_lock took the mutex, so it has to be given back before the next
    // GdevCreate.
    core.mutex.unlock();

    auto req = create_request(0, 4242);
    // Only the presence of a handle counts here; the -1 in it plays no part.
    core.core_handle = std::make_shared<QorinHandle>(-1);
    grpc::Status st = core.GdevCreate(nullptr, &req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(st.error_message(), "Core handl has already opened");
    EXPECT_TRUE(core.core_handle) << "someone else's handle is not released";

    install_device();
    st = core.GdevCreate(nullptr, &req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(st.error_message(), "Gdev has already created");
    EXPECT_TRUE(core.gdev) << "the device is untouched";
    EXPECT_FALSE(core.dying);

    core.dying = true;
    st = core.GdevCreate(nullptr, &req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "Core process restarting...");
}

class CoreCreateTest : public testing::Test {
protected:
    SimMachine machine;
};

TEST_F(CoreCreateTest, FailuresAfterOpeningReleaseTheDeviceAndMarkDying) {
    struct Case {
        const char* what;
        bool sim;
        std::string kmod_version;
        grpc::StatusCode code;
        std::string message;
        std::string uuid;  // empty: the request's own
    };
    const std::string own = qorin_version_str();
    // A peer's text is echoed cut, in the reply and in every log line.
    const std::string huge_uuid = "GPU-" + std::string(3 << 20, 'f');
    // The cases are ordered by how far the creation gets: opening, version check, GPU lookup. In
    // the last one 3 << 20 is 3145728, and the four characters of GPU- make it 3145732 bytes, the
    // number in the message. The echo keeps the first 256 characters, which are GPU- and 252 times
    // f.
    const Case cases[] = {
        {"no control device", false, own, grpc::StatusCode::FAILED_PRECONDITION,
         "Failed to open qorin core kernel interface", ""},
        {"other module version", true, "9.9.9-1.g12345678.x64", grpc::StatusCode::FAILED_PRECONDITION,
         "qorin core version mismatch from kernel module", ""},
        {"no such GPU", true, own, grpc::StatusCode::NOT_FOUND,
         "Check UUID failed: GPU-00000000-0000-0000-0000-000000000001", ""},
        {"a 3 MiB uuid", true, own, grpc::StatusCode::NOT_FOUND,
         "Check UUID failed: GPU-" + std::string(252, 'f') + "...(3145732 bytes)", huge_uuid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sim) {
            ASSERT_TRUE(machine.start_sim(c.kmod_version));
        }
        // A core that failed once answers that it is restarting, so with a shared one the later
        // cases would not reach their own failure.
        QorinCore fresh(0);
        auto req = create_request(0, 4242);
        if (!c.uuid.empty()) req.set_uuid(c.uuid);
        qrcore::GdevCreateRes res;
        LogCapture log;
        grpc::Status st = fresh.GdevCreate(nullptr, &req, &res);
        EXPECT_EQ(st.error_code(), c.code);
        EXPECT_EQ(st.error_message(), c.message);
        EXPECT_TRUE(log.contains("CreateGDEV: " + c.message));
        // Covers all lines logged during the call, not just the expected one, so the long uuid may
        // not slip uncut into another message.
        for (const std::string& line : log.texts()) EXPECT_LT(line.size(), 1024u);
        EXPECT_FALSE(fresh.core_handle) << "clean-up 1 released the control device";
        EXPECT_FALSE(fresh.gdev);
        EXPECT_TRUE(fresh.dying);
        // The pid is recorded although the creation failed, unlike in a refusal before the
        // opening, which leaves it at 0.
        EXPECT_EQ(fresh.server_pid, 4242u);
        EXPECT_TRUE(fresh.have_to_die());

        // The failure is final for this core: the same request is turned away instead of being
        // tried again.
        st = fresh.GdevCreate(nullptr, &req, &res);
        EXPECT_EQ(st.error_message(), "Core process restarting...");
        machine.sim.reset();
    }
}

TEST_F(CoreServiceTest, WatcherFollowsTheManagementDaemon) {
    EXPECT_FALSE(core.have_to_die()) << "before device creation nobody is watched";

    // A fake management daemon: a child named like it that waits until told to go.
    int to_child[2];
    // The pipe keeps the child alive: it blocks in read until the parent closes the write end. The
    // child closes its own copy of that end first, because otherwise its read would never see the
    // end of the stream.
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_child[1]);
        ::prctl(PR_SET_NAME, "qorin_server");
        char c;
        // A read that fails, for example when a signal interrupts it, is repeated; the 0 at the
        // end of the stream ends the loop.
        while (::read(to_child[0], &c, 1) < 0) {
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    // The name is set by the child itself: wait until /proc shows it.
    std::string comm;
    // Looks up to 2000 times, 1 ms apart. Until the child has run prctl, comm shows the name it
    // inherited from the test program. getline drops the newline, so it is put back for the
    // comparison.
    for (int i = 0; i < 2000 && comm != "qorin_server\n"; ++i) {
        std::ifstream f("/proc/" + std::to_string(child) + "/comm");
        std::getline(f, comm);
        comm += "\n";
        if (comm != "qorin_server\n") ::usleep(1000);
    }
    ASSERT_EQ(comm, "qorin_server\n");

    install_device();
    core.server_pid = static_cast<uint32_t>(child);
    // Both times lie 10 seconds back: the last call, so that the daemon counts as silent, and the
    // last warning, so that a new one is due.
    core.last_rpc_ts = time(nullptr) - 10;
    core.last_warn_ts = time(nullptr) - 10;
    {
        LogCapture log;
        // A daemon that is silent but still running only causes a warning; the core may not end
        // for it.
        EXPECT_FALSE(core.have_to_die());
        // The clock can move on by a second between the set-up and the call, so 11 is accepted
        // too.
        EXPECT_TRUE(log.contains("Server is not active for 10 secs.") ||
                    log.contains("Server is not active for 11 secs."));
        log.clear();
        // The call before has just warned, so this one, right after it, has to stay quiet.
        EXPECT_FALSE(core.have_to_die());
        EXPECT_TRUE(log.lines().empty()) << "the warning waits more than 5 seconds";
    }

    ::close(to_child[1]);
    // waitpid also reaps the child. Until then a zombie would keep its entry in /proc, and the
    // process would not be fully gone when the watcher looks.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    LogCapture log;
    EXPECT_TRUE(core.have_to_die());
    EXPECT_TRUE(log.contains("Server process is gone. Suicide."));
    EXPECT_FALSE(core.dying) << "the test does not mark the core";
}

TEST_F(CoreServiceTest, RemoveNeedsTheLauncherGoneAndRunsTheCleanups) {
    install_device();
    // The existence of the launcher object is enough to block the removal; nothing is launched in
    // this test.
    core.launcher = std::make_unique<QorinCore::KernLauncher>(&core);
    qrcore::CoreVoid v;
    grpc::Status st = core.GdevRemove(nullptr, &v, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Launcher still alive (BUG)");
    // The refused removal leaves the core as it was, so that the same call can succeed after the
    // shutdown.
    EXPECT_FALSE(core.dying);

    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
    EXPECT_FALSE(core.launcher);
    // Shutting down twice is an error for the caller to see, not a silent success.
    st = core.LauncherShutdown(nullptr, &v, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "launcher is not running, abort shutdown");

    bool cleaned = false;
    // The flag is checked right after the call, so it shows that GdevRemove itself runs the
    // clean-ups and does not leave them to the core's destructor.
    core.gdev_cleaner = std::make_unique<ScopeCleaner>();
    core.gdev_cleaner->add([&] { cleaned = true; });
    LogCapture log;
    ASSERT_TRUE(core.GdevRemove(nullptr, &v, &v).ok());
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(core.gdev);
    EXPECT_TRUE(core.dying);
    EXPECT_TRUE(log.contains("QorinCore0: Gdev removed. Dying."));
    // No management daemon is recorded here, so it is the dying mark that makes the answer true.
    EXPECT_TRUE(core.have_to_die());
}

TEST_F(CoreServiceTest, LauncherCallsFollowTheRecord) {
    install_device();
    core.adgq_nr = 4;
    core.launcher = std::make_unique<QorinCore::KernLauncher>(&core);
    qrcore::CoreVoid v;
    ASSERT_TRUE(core.LauncherPause(nullptr, &v, &v).ok());
    EXPECT_EQ(core.launcher->state, qrcore::KLS_PAUSE);
    // The pause raises the version by one step, from its initial 0 to 1.
    EXPECT_EQ(ipc->ipc_version, 1u);

    // The resume bookkeeping (the launch itself is covered with the engine in launcher_test).
    qrcore::CoreResumeInfo resume;
    (*resume.mutable_dg_active_map())[1] = true;
    (*resume.mutable_dg_active_map())[2] = false;
    // Group 1 asks for a reset of its own and lists two drives, of which only the first asks for
    // one. This becomes the set {1} in dg_qp_reset and {true, false} in pd_qp_reset[1], in the
    // order in which the drives were added.
    qrcore::CoreDGInfo dg;
    dg.set_dg_id(1);
    dg.set_qp_reset(true);
    dg.add_pds_info()->set_qp_reset(true);
    dg.add_pds_info()->set_qp_reset(false);
    (*resume.mutable_dg_update_map())[1] = dg;
    core.process_resume_info(&resume);
    EXPECT_TRUE(core.dg_active[1]);
    EXPECT_FALSE(core.dg_active[2]);
    EXPECT_EQ(core.pending_dg_info.count(1), 1u);
    EXPECT_EQ(core.dg_qp_reset, std::set<uint32_t>{1});
    EXPECT_EQ(core.pd_qp_reset[1], (std::vector<bool>{true, false}));

    // A later resume without the group deactivates it and drops what was pending.
    qrcore::CoreResumeInfo empty;
    // The active map is the complete state and not a change to it: group 1 is missing from this
    // one and is therefore switched off, without an explicit false.
    core.process_resume_info(&empty);
    EXPECT_FALSE(core.dg_active[1]);
    EXPECT_TRUE(core.pending_dg_info.empty());
    EXPECT_TRUE(core.pd_qp_reset.empty());
    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());

    // The shutdown above dropped the launcher, and the device is still there, so the refusal comes
    // from the launcher check.
    grpc::Status st = core.LauncherPause(nullptr, &v, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << "no launcher to pause";
}

TEST_F(CoreServiceTest, BreakNeedsLaunchedKernels) {
    install_device();
    qrcore::CoreVoid v;
    LogCapture log;
    grpc::Status st = core.GdevBreak(nullptr, &v, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "Gdev kernel is not launched");
    EXPECT_TRUE(log.contains("GdevBreak: Gdev kernel is not launched"));
    // A refused break may not leave a request in the area, where kernels launched later would find
    // it.
    EXPECT_EQ(ipc->break_req, 0u);

    // No kernel runs here. The call makes the device count as launched, and the break is then
    // judged by the request word alone.
    core.gdev->kernel_launched();
    ASSERT_TRUE(core.GdevBreak(nullptr, &v, &v).ok());
    EXPECT_EQ(ipc->break_req, 1u);
}

TEST_F(CoreServiceTest, InjectPDErrorPacksOneRecordAtATime) {
    install_device();
    qrapi::InjectPDErrorRequest req;
    req.set_pd_id(3);
    // The record names the drive by this id: 21 turns up in the lowest bits of the expected word,
    // while the pd_id of 3 appears nowhere in it.
    req.set_pd_qp_id(21);
    req.set_count(200);
    req.set_sc(0x81);
    req.set_sct(2);
    req.set_crd(1);
    req.set_dnr(true);
    req.set_filter_enabled(7);
    req.set_filter_op(0x02);
    req.set_filter_nlb(0x2345);
    req.set_filter_slba(0xDEADBEEF00ull);
    qrapi::Void v;
    ASSERT_TRUE(core.GdevInjectPDError(nullptr, &req, &v).ok());

    // The code stays in bits 0 to 7, the type 2 goes to bit 8, crd to bit 11 and dnr to bit 14:
    // 0x81 + 0x200 + 0x800 + 0x4000 = 0x4A81, which is 15 bits wide.
    const uint64_t status = 0x81 | 2 << 8 | 1 << 11 | 1 << 14;
    // From the low end, the word holds the queue-pair id, the count from bit 8, a bit 16 that no
    // request field supplies, the status in bits 17 to 31, the filter bits from 32, the opcode
    // from 40 and the block count from 48. The starting block has the second word to itself.
    const uint64_t expected = 21ull | 200ull << 8 | 1ull << 16 | status << 17 | 7ull << 32 | 0x02ull << 40 |
                              0x2345ull << 48;
    EXPECT_EQ(ipc->inject_error[0], expected);
    EXPECT_EQ(ipc->inject_error[1], 0xDEADBEEF00ull);

    // The changed count would show in the first word if the refused request overwrote the pending
    // one.
    req.set_count(1);
    grpc::Status st = core.GdevInjectPDError(nullptr, &req, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "Still injecting PD error");
    EXPECT_EQ(ipc->inject_error[0], expected) << "the pending record is untouched";

    // Only the pending mark is cleared and the rest of the old record stays; that has to be enough
    // for the next request to be accepted.
    ipc->inject_error[0] &= ~INJECT_ERROR_PENDING;  // the engine took it
    ASSERT_TRUE(core.GdevInjectPDError(nullptr, &req, &v).ok());

    // An opcode and a block count beyond their fields are carried (cut) only while their filter is off.
    ipc->inject_error[0] = 0;
    // Only the filter on the starting block is on, so 0x1FF and 0x12345 are not refused. Of the
    // block count the low 16 bits remain, 0x2345. With their filters on, values this large are
    // refused, as the next test shows.
    req.set_filter_enabled(qrapi::PDEIF_SLBA);
    req.set_filter_op(0x1FF);
    req.set_filter_nlb(0x12345);
    ASSERT_TRUE(core.GdevInjectPDError(nullptr, &req, &v).ok());
    EXPECT_EQ(ipc->inject_error[0] >> INJECT_ERROR_NLB_SHIFT, 0x2345u);
}

// A value its field cannot hold would be cut into another injection than the one asked for.
TEST_F(CoreServiceTest, InjectPDErrorRefusesValuesOutsideTheirFields) {
    install_device();
    // Starts from a request within all limits and changes one field, so each refusal has a single
    // cause. The opcode and block-count filters have to be on, because those two values are
    // checked only then.
    auto with = [](auto edit) {
        qrapi::InjectPDErrorRequest req;
        req.set_pd_qp_id(1);
        req.set_count(1);
        req.set_filter_enabled(qrapi::PDEIF_OP | qrapi::PDEIF_NLB);
        edit(req);
        return req;
    };
    struct Case {
        qrapi::InjectPDErrorRequest req;
        const char* message;
    };
    // Most values are the first one past their limit. Cut values would look valid: 0x1A5 is 421,
    // and its low five bits give id 5; 300 in eight bits would be a count of 44; an SCT of 8 would
    // spill into the lowest bit of the CRD, since 8 << 8 equals 1 << 11.
    const Case cases[] = {
        {with([](auto& r) { r.set_pd_qp_id(32); }), "Invalid PD queue-pair id: 32"},
        {with([](auto& r) { r.set_pd_qp_id(0x1A5); }), "Invalid PD queue-pair id: 421"},
        {with([](auto& r) { r.set_count(300); }), "Inject count must be <= 255"},
        {with([](auto& r) { r.set_sc(256); }), "SC must be <= 255"},
        {with([](auto& r) { r.set_sct(8); }), "SCT must be <= 7"},
        {with([](auto& r) { r.set_crd(4); }), "CRD must be <= 3"},
        {with([](auto& r) { r.set_filter_enabled(8); }), "Invalid filter bits: 8"},
        {with([](auto& r) { r.set_filter_op(256); }), "OP must be <= 255"},
        {with([](auto& r) { r.set_filter_nlb(65536); }), "NLB must be <= 65535"},
    };
    qrapi::Void v;
    for (const Case& c : cases) {
        LogCapture log;
        grpc::Status st = core.GdevInjectPDError(nullptr, &c.req, &v);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
        EXPECT_EQ(st.error_message(), c.message);
        EXPECT_TRUE(log.contains(std::string("GdevInjectPDError: ") + c.message));
        EXPECT_EQ(ipc->inject_error[0], 0u) << "nothing written";
    }
}

TEST_F(CoreServiceTest, LbaAlertAndStatusFollowTheStage) {
    install_device();
    // The request stays empty, because a repair in progress has to refuse it before its contents
    // matter.
    qrcore::GdevLBAAlertSetReq2 alert;
    qrcore::CoreVoid v;
    ipc->lba_alert_stage = qrapi::LBA_ALERT_INPROG;
    grpc::Status st = core.GdevLBAAlertSet(nullptr, &alert, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "Still fixing LBA alert, stage = 2");

    qrcore::GdevFetchStatusRes res;
    ipc->assert_done = 1;
    ASSERT_TRUE(core.GdevFetchStatus(nullptr, &v, &res).ok());
    EXPECT_EQ(res.lba_alert_stage(), qrapi::LBA_ALERT_INPROG);
    EXPECT_TRUE(res.asserted());
    // No event and no rebuild was stored, so these stay empty, while the stage and the assertion
    // above come from the IPC area.
    EXPECT_EQ(res.dg_events_size() + res.pd_events_size(), 0);
    EXPECT_TRUE(res.rebuild_status().empty());
}

TEST_F(CoreServiceTest, FetchStatusHandsOverEventsAndRebuildOnce) {
    install_device();
    {
        // The lock covers the event list, the drop counters and the rebuild fields together. The
        // block ends before the fetch, so the lock is free again by then.
        std::lock_guard<std::mutex> g(core.gdev->event_mutex);
        // The event's type decides the list it is reported in: this one comes back in dg_events
        // with the position 777, the next one in pd_events with drive index 3 and status 0x4281.
        core.gdev->event_list.push_back({qrapi::GEVT_URE_FAIL, 2, 0, 0, 0, 0, 777});
        core.gdev->event_list.push_back({qrapi::GEVT_PD_CMD_ERROR, 1, 3, 0x02, 0x4281, 8, 4096});
        // The count for the type and the total are set together, as 6 drops of a single type make
        // a total of 6.
        core.gdev->dropped_events[qrapi::GEVT_PD_CMD_ERROR] = 6;
        core.gdev->dropped_total = 6;
        auto info = std::make_shared<RebuildInfo>();
        info->dg_id = 1;
        // Limits the index list: only the first two entries, 4 and 5, may be reported.
        info->pd_nr = 2;
        info->pd_idx[0] = 4;
        info->pd_idx[1] = 5;
        info->rebuild_type = 1;
        info->end_pos = 1000;
        info->vd_id = 7;
        core.gdev->rebuild_info = info;
        core.gdev->rebuild_pos = 500;
    }
    qrcore::CoreVoid v;
    qrcore::GdevFetchStatusRes res;
    ASSERT_TRUE(core.GdevFetchStatus(nullptr, &v, &res).ok());
    // An ASSERT, because the lines below index the list and must not run on an empty one.
    ASSERT_EQ(res.dg_events_size(), 1);
    EXPECT_EQ(res.dg_events(0).event_type(), qrapi::GEVT_URE_FAIL);
    EXPECT_EQ(res.dg_events(0).pos(), 777u);
    ASSERT_EQ(res.pd_events_size(), 1);
    EXPECT_EQ(res.pd_events(0).pd_idx(), 3u);
    EXPECT_EQ(res.pd_events(0).status_field(), 0x4281u);
    EXPECT_EQ(res.dropped_events().at(qrapi::GEVT_PD_CMD_ERROR), 6u);
    ASSERT_EQ(res.rebuild_status().count(1), 1u);
    const auto& rb = res.rebuild_status().at(1);
    EXPECT_EQ(rb.rebuild_pos(), 500u);
    EXPECT_EQ(std::vector<uint32_t>(rb.pd_idx_list().begin(), rb.pd_idx_list().end()),
              (std::vector<uint32_t>{4, 5}));

    // The test empties the reply itself, so whatever is in it afterwards comes from the second
    // fetch.
    res.Clear();
    ASSERT_TRUE(core.GdevFetchStatus(nullptr, &v, &res).ok());
    EXPECT_EQ(res.dg_events_size() + res.pd_events_size(), 0) << "each fetch empties the store";
    EXPECT_TRUE(res.dropped_events().empty());
    EXPECT_TRUE(res.rebuild_status().empty()) << "a position is reported once";
}

TEST_F(CoreServiceTest, ClockAdjustKeepsTheTargetWhileTheClockIsUnreadable) {
    install_device();
    qrcore::CoreVoid v;
    qrcore::GdevClockAdjustRes res;
    // The bare device has no GPU whose clock could be read. The target is then the highest of its
    // four clocks, the same in the reply and in the core, and the failed reading does not lower
    // it.
    ASSERT_TRUE(core.GdevClockAdjust(nullptr, &v, &res).ok());
    EXPECT_EQ(res.locked_clock(), 2100u);
    EXPECT_EQ(core.clock_mhz, 2100u);
}

TEST(GpuDeviceClocks, NextLowerSupportedClock) {
    const std::set<unsigned> clocks{1410, 1755, 1980, 2100};
    // With true the result has to lie below the given clock, so 2100 gives 1980; with false a
    // supported clock is its own answer, and 1800, which is not in the set, falls to 1755. Below
    // 1410 there is nothing, so it stays, and an empty set returns the input.
    EXPECT_EQ(GPUDevice::get_lower_clock_mhz(2100, true, clocks), 1980u);
    EXPECT_EQ(GPUDevice::get_lower_clock_mhz(1755, false, clocks), 1755u);
    EXPECT_EQ(GPUDevice::get_lower_clock_mhz(1800, false, clocks), 1755u);
    EXPECT_EQ(GPUDevice::get_lower_clock_mhz(1410, true, clocks), 1410u);
    EXPECT_EQ(GPUDevice::get_lower_clock_mhz(2100, true, {}), 2100u);
}

TEST_F(CoreServiceTest, TableCallsRefuseDriveGroupIdsOutsideTheTables) {
    install_device();
    qrcore::CoreVoid v;
    // These ids lie on either side of the valid range. The id is an index into the per-group
    // tables, so a call that missed the check would reach outside them.
    for (int dg : {-1, 8}) {
        qrcore::GdevLegacyOffSetupReq setup;
        setup.set_dg_id(dg);
        grpc::Status st = core.GdevLegacyOffSetup(nullptr, &setup, &v);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << dg;
        qrcore::GdevLegacyOffClearReq clear;
        clear.set_dg_id(dg);
        EXPECT_EQ(core.GdevLegacyOffClear(nullptr, &clear, &v).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        qrcore::GdevNsTblClearReq ns;
        ns.set_dg_id(dg);
        ns.set_ns_id(1);
        EXPECT_EQ(core.GdevNsTblClear(nullptr, &ns, &v).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
    qrcore::GdevLegacyOffSetupReq setup;
    setup.set_dg_id(3);
    auto* o = setup.mutable_dg_legacy_ol()->add_offsets();
    o->set_sg_idx(10);
    o->set_sg_len(5);
    o->set_pq_off(3);
    o->set_tf_off(4096);
    ASSERT_TRUE(core.GdevLegacyOffSetup(nullptr, &setup, &v).ok());
    // The count has to be asserted before entry 0 is looked at.
    ASSERT_EQ(core.gdev->legacy_offsets[3].count, 1u);
    const LegacyOffsetEntry& e = core.gdev->legacy_offsets[3].entries[0];
    // The entry stores an end instead of a length: 10 + 5 = 15, the first index after the range.
    EXPECT_EQ(e.sg_end, 15u);
    EXPECT_EQ(e.tf_off, 4096u);
    qrcore::GdevLegacyOffClearReq clear;
    clear.set_dg_id(3);
    ASSERT_TRUE(core.GdevLegacyOffClear(nullptr, &clear, &v).ok());
    EXPECT_EQ(core.gdev->legacy_offsets[3].count, 0u);
}

TEST_F(CoreServiceTest, IpcVersionSkipsAllOnes) {
    install_device();
    // Starts two steps before all ones. The first step gives 0xFFFFFFFE; the second would give
    // 0xFFFFFFFF and has to go on to 0, so the counter never holds all ones.
    ipc->ipc_version = 0xFFFFFFFDu;
    core.increase_ipc_version();
    EXPECT_EQ(ipc->ipc_version, 0xFFFFFFFEu);
    core.increase_ipc_version();
    EXPECT_EQ(ipc->ipc_version, 0u);
}

}  // namespace
