// The controller requests through the API server: listing and description with the GPU status of
// the real core, disable and enable round trips through it, the refusals that keep the controller
// object's own preconditions unreachable, removal with the groups' preferred controllers, and the
// GPU that a replacement takes.
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"

#include "server/controller/gpu_ids.h"
#include "server/dg/cc_manager.h"
#include "sim/gpu/sim_gpu_machine.h"

#include "common/base/scope_cleaner.h"
#include "common/kmod/qorin_ipc_page.h"
#include "common/kmod/qorin_kmod_ioctl.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;

// A GPU UUID that no emulated GPU has.
std::string foreign_gpu_uuid(int id) {
    // Fifteen fixed bytes and a last byte of 0x40 + id, so controller 2 gets one ending in 0x42.
    // The explicit length makes the text exactly 15 bytes before the last is added.
    return std::string("\xab\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15) + static_cast<char>(0x40 + id);
}

std::array<uint8_t, 16> gpu_bytes(const SimGpu& gpu) {
    std::array<uint8_t, 16> out{};
    EXPECT_TRUE(sim_gpu_uuid_bytes(gpu.uuid, out.data()));
    return out;
}

// Records hold the UUID as 16 raw bytes in a string, while controllers and replies show it as
// text. This gives the form that a record can be compared with.
std::string raw(const std::array<uint8_t, 16>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The service with controllers from stored records: those without a flag bound to their cores,
// `flagged` (id -> CTF_* flags) made from records without a core behind them when the fixture has
// none. Controller 2 is added when flagged.
class ControllerRequestsTest : public ApiServerTest {
protected:
    // The flags must be in the records before load_controllers() runs, because the controllers'
    // states come from them. The service is marked initialised last, once the controllers exist.
    void bring_up(const std::map<int, uint32_t>& flagged) {
        auto& records = *config->mutable_stored()->mutable_controller_map();
        for (const auto& [id, flags] : flagged) {
            // A record that the fixture already made keeps its identity and only has its flags
            // replaced. A new one gets values derived from its id: controller 2 has serial "SN2"
            // and uuid 902.
            if (!records.contains(id)) {
                qrapi::ControllerConfig record;
                record.set_id(static_cast<uint32_t>(id));
                record.set_fullname("Emulated GPU");
                record.set_sn("SN" + std::to_string(id));
                record.set_gpu_uuid(foreign_gpu_uuid(id));
                record.set_uuid(900 + static_cast<uint64_t>(id));
                records[id] = record;
            }
            records[id].set_flags(flags);
        }
        load_controllers();
        commit();
        service->initialized = true;
    }

    // at() fails on an unknown id, where operator[] could add an empty entry.
    QorinController& ctlr(uint32_t id) { return *service->ctlrs.at(id); }

    qrapi::ControllerListReply list() {
        qrapi::ControllerListReply rep;
        EXPECT_TRUE(call(&Public::ControllerList, qrapi::ControllerListRequest{}, &rep).ok());
        return rep;
    }
    // The ids of these requests are signed, which lets the tests send values such as -1.
    grpc::Status enable(int32_t id) {
        qrapi::ControllerEnableRequest req;
        req.set_id(id);
        qrapi::ControllerEnableReply rep;
        return call(&Public::ControllerEnable, req, &rep);
    }
    grpc::Status disable(int32_t id, bool force = false) {
        qrapi::ControllerDisableRequest req;
        req.set_id(id);
        req.set_force(force);
        qrapi::ControllerDisableReply rep;
        return call(&Public::ControllerDisable, req, &rep);
    }
    grpc::Status remove(int32_t id) {
        qrapi::ControllerDeleteRequest req;
        req.set_id(id);
        qrapi::ControllerDeleteReply rep;
        return call(&Public::ControllerDelete, req, &rep);
    }
    grpc::Status replace(int32_t id) {
        qrapi::ControllerReplaceRequest req;
        req.set_id(id);
        qrapi::ControllerReplaceReply rep;
        return call(&Public::ControllerReplace, req, &rep);
    }
    grpc::Status describe(int32_t id, qrapi::ControllerDescribeReply* rep) {
        qrapi::ControllerDescribeRequest req;
        req.set_ctlr_id(id);
        return call(&Public::ControllerDescribe, req, rep);
    }

    // Compares the whole line and its level. The expected texts must therefore match to the
    // character: enable and replace log a space after the colon, disable and delete do not.
    bool logged(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }

    // Returns a copy because callers pass a temporary file message, which is gone after the
    // statement. A missing record is recorded as a failure and gives an empty one.
    qrapi::ControllerConfig file_record(const qrapi::QorinConfig& file, int id) {
        const auto it = file.controller_map().find(id);
        EXPECT_NE(it, file.controller_map().end()) << "controller " << id;
        return it == file.controller_map().end() ? qrapi::ControllerConfig{} : it->second;
    }

    // The controller records of the configuration file, serialized, by id.
    std::map<int, std::string> file_controllers() {
        // An ordered map of plain strings can be compared with ==, so a test can take it before
        // and after a request to show that no record changed.
        std::map<int, std::string> out;
        const qrapi::QorinConfig file = stored_config_file();
        for (const auto& [id, record] : file.controller_map()) out[id] = record.SerializeAsString();
        return out;
    }

    // Waits until the heartbeat saw the core go, then commits so the controller reads MISSING.
    void wait_missing(uint32_t id) {
        // Two steps are needed: the heartbeat only raises a flag, and the state turns to MISSING
        // in the commit that follows. An ASSERT that fails here ends this helper but not the test
        // that called it.
        ASSERT_TRUE(wait_until([&] { return ctlr(id).heartbeat_failed.load(); }));
        commit();
        ASSERT_EQ(ctlr(id).state, qrapi::CTS_MISSING);
    }
};

// Controller 0 on the real core over the first emulated GPU (the second is spare), controller 1
// FAILED and controller 2 OFFLINE from their records.
class RealCoreControllerTest : public ControllerRequestsTest {
protected:
    // The two readings differ from each other, so ListAndDescribe would notice a temperature and a
    // fan speed that were swapped.
    RealCoreControllerTest() {
        real_core_ctlr = 0;
        machine.gpus[0].temperature_c = 57;
        machine.gpus[0].fan_speed_pct = 41;
    }
    void SetUp() override {
        ControllerRequestsTest::SetUp();
        if (HasFatalFailure()) return;
        // The flags lead to the states: CTF_BAD gives FAILED and CTF_DISABLED gives OFFLINE.
        // Together with the online controller 0, the tests have three states to work with.
        bring_up({{1, qrapi::CTF_BAD}, {2, qrapi::CTF_DISABLED}});
        ASSERT_EQ(ctlr(0).state, qrapi::CTS_ONLINE) << real_core->output();
    }
};

TEST_F(RealCoreControllerTest, ListAndDescribe) {
    const qrapi::ControllerListReply rep = list();
    ASSERT_EQ(rep.controllers_size(), 3);
    const qrapi::ControllerInfo& c0 = rep.controllers().at(0);
    EXPECT_EQ(c0.state(), qrapi::CTS_ONLINE);
    EXPECT_EQ(c0.fullname(), machine.gpus[0].name);
    EXPECT_EQ(c0.gpu_uuid(), machine.gpus[0].uuid);
    EXPECT_EQ(c0.sn(), machine.gpus[0].serial);
    EXPECT_EQ(c0.uuid(), 900u);
    EXPECT_EQ(c0.numa_node(), machine.gpu_numa_node(0));
    EXPECT_EQ(rep.controllers().at(1).state(), qrapi::CTS_FAILED);
    EXPECT_EQ(rep.controllers().at(2).state(), qrapi::CTS_OFFLINE);
    EXPECT_EQ(rep.controllers().at(2).sn(), "SN2");
    // 902 is the 900 + id that bring_up() gave to the record it made for controller 2.
    EXPECT_EQ(rep.controllers().at(2).uuid(), 902u);

    qrapi::ControllerDescribeReply online;
    ASSERT_TRUE(describe(0, &online).ok());
    // Describe must repeat the listed entry byte for byte, so a field filled in only one of the
    // two replies would show here.
    EXPECT_EQ(online.controller().SerializeAsString(), c0.SerializeAsString());
    const qrapi::GdevStatus& s = online.gdev_status();
    EXPECT_EQ(s.temperature(), 57u);
    EXPECT_EQ(s.fan_speed(), 41u);
    EXPECT_TRUE(s.fan_support());
    EXPECT_TRUE(s.temp_support());
    EXPECT_EQ(s.temp_threshold().temp_threshold_shutdown(), 98u);
    EXPECT_EQ(s.temp_threshold().temp_threshold_slowdown(), 95u);
    EXPECT_EQ(s.temp_threshold().temp_threshold_mem_max(), 95u);
    EXPECT_EQ(s.temp_threshold().temp_threshold_gpu_max(), 90u);

    qrapi::ControllerDescribeReply offline;
    ASSERT_TRUE(describe(2, &offline).ok());
    ASSERT_TRUE(offline.has_gdev_status());
    EXPECT_TRUE(offline.gdev_status().has_temp_threshold());
    qrapi::GdevStatus zeros;
    // Touching the sub-message makes it present though empty, and presence counts in the
    // serialised bytes. An offline controller is thus expected to answer with a status whose
    // threshold part exists and whose values are all zero.
    zeros.mutable_temp_threshold();
    EXPECT_EQ(offline.gdev_status().SerializeAsString(), zeros.SerializeAsString());
    EXPECT_EQ(offline.controller().state(), qrapi::CTS_OFFLINE);

    qrapi::ControllerDescribeReply none;
    // This request reports the id as unsigned, so -1 becomes 2^32 - 1 = 4294967295. The enable,
    // disable, delete and replace requests print a negative id as it was sent.
    expect_status(describe(-1, &none), grpc::NOT_FOUND, "Not found controller 4294967295");
    EXPECT_TRUE(logged(spdlog::level::warn, "DescribeController:Not found controller 4294967295"));
}

TEST_F(RealCoreControllerTest, AKilledCoreIsListedMissingAndCannotBeDisabled) {
    // SIGKILL gives the core no chance to say goodbye, so the loss can only be noticed from
    // outside, by the heartbeat.
    ASSERT_EQ(::kill(real_core->pid, SIGKILL), 0);
    wait_missing(0);
    // Copied out of the reply, which is a temporary that ends with this statement.
    const qrapi::ControllerInfo info = list().controllers().at(0);
    EXPECT_EQ(info.state(), qrapi::CTS_MISSING);
    // -99 is reported in place of a node once the controller is MISSING.
    EXPECT_EQ(info.numa_node(), -99);
    expect_status(disable(0), grpc::FAILED_PRECONDITION, "Cannot disable controller 0 in MISSING state");
    EXPECT_TRUE(logged(spdlog::level::warn, "DisableController:Cannot disable controller 0 in MISSING state"));
}

// Each half is checked in several places: the controller object, the stored record's flag and the
// pid in the shared page. They have to agree after both requests.
TEST_F(RealCoreControllerTest, DisableThenEnableThroughTheCore) {
    ASSERT_TRUE(disable(0).ok());
    EXPECT_EQ(ctlr(0).state, qrapi::CTS_OFFLINE);
    EXPECT_NE(file_record(stored_config_file(), 0).flags() & qrapi::CTF_DISABLED, 0u);
    // The device was removed and the core is gone (ended by itself, or killed once the unbind's
    // wait, which the test clock does not pace, ran out).
    EXPECT_NE(real_core->wait_exit(30), -1) << real_core->output();
    // The pid is cleared in the object and in the page alike, so neither still names the process
    // that has ended.
    EXPECT_EQ(ctlr(0).core_pid, 0);
    EXPECT_EQ(qorin_ipc_core_pid(page, 0), 0);
    // Twice is refused, and the controller object's own check is never reached.
    expect_status(disable(0), grpc::FAILED_PRECONDITION, "Cannot disable controller 0 in OFFLINE state");

    // The service manager would start a fresh core.
    real_core = machine.start_core(0, port + 1);
    // The new core must be listening before the enable request, which connects to it.
    ASSERT_TRUE(real_core && wait_listening(*real_core, port + 1, 30));
    ASSERT_TRUE(enable(0).ok()) << real_core->output();
    EXPECT_EQ(ctlr(0).state, qrapi::CTS_ONLINE);
    // The pid is that of the new process, which shows that enable took up the fresh core and kept
    // nothing of the old one.
    EXPECT_EQ(ctlr(0).core_pid, real_core->pid);
    EXPECT_EQ(qorin_ipc_core_pid(page, 0), real_core->pid);
    EXPECT_EQ(file_record(stored_config_file(), 0).flags() & qrapi::CTF_DISABLED, 0u);
    expect_status(enable(0), grpc::FAILED_PRECONDITION, "Controller 0 is already enabled");
}

// Each row is refused, so the rows leave the state alone and their order does not matter. The row
// "disable offline" passes force, which shows that force does not lift the check of the state.
TEST_F(RealCoreControllerTest, RefusalsChangeNothing) {
    const std::map<int, std::string> before = file_controllers();
    const struct {
        const char* what;
        std::function<grpc::Status()> request;
        grpc::StatusCode code;
        std::string message;
        std::string log_line;
    } rows[] = {
        {"enable online", [&] { return enable(0); }, grpc::FAILED_PRECONDITION, "Controller 0 is already enabled",
         "EnableController: Controller 0 is already enabled"},
        {"enable failed", [&] { return enable(1); }, grpc::FAILED_PRECONDITION,
         "Cannot enable controller 1 in FAILURE state", "EnableController: Cannot enable controller 1 in FAILURE state"},
        {"enable unknown", [&] { return enable(-1); }, grpc::NOT_FOUND, "Not found controller -1",
         "EnableController: Not found controller -1"},
        {"disable offline", [&] { return disable(2, true); }, grpc::FAILED_PRECONDITION,
         "Cannot disable controller 2 in OFFLINE state", "DisableController:Cannot disable controller 2 in OFFLINE state"},
        {"disable unknown", [&] { return disable(7); }, grpc::NOT_FOUND, "Not found controller 7",
         "DisableController:Not found controller 7"},
        {"delete online", [&] { return remove(0); }, grpc::FAILED_PRECONDITION,
         "Controller 0 is still online, please disable it first",
         "DeleteController:Controller 0 is still online, please disable it first"},
        {"delete unknown", [&] { return remove(-3); }, grpc::NOT_FOUND, "Not found controller -3",
         "DeleteController:Not found controller -3"},
        {"replace online", [&] { return replace(0); }, grpc::FAILED_PRECONDITION, "Cannot replace ONLINE Controller 0",
         "ReplaceController: Cannot replace ONLINE Controller 0"},
        {"replace unknown", [&] { return replace(5); }, grpc::NOT_FOUND, "Not found controller 5",
         "ReplaceController: Not found controller 5"},
    };
    // The requests are stored as functions and run here, one after the other, each under a trace
    // that names its row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expect_status(row.request(), row.code, row.message);
        EXPECT_TRUE(logged(spdlog::level::warn, row.log_line));
    }
    EXPECT_EQ(ctlr(0).state, qrapi::CTS_ONLINE);
    EXPECT_EQ(ctlr(1).state, qrapi::CTS_FAILED);
    EXPECT_EQ(ctlr(2).state, qrapi::CTS_OFFLINE);
    // The states above are the live ones. This compares the stored records too, so a refusal that
    // had already written something would be found.
    EXPECT_EQ(file_controllers(), before);
}

// The controller takes over the spare GPU's identity, both live and in the file, but replacing is
// not enabling: it stays OFFLINE.
TEST_F(RealCoreControllerTest, ReplaceOfADisabledControllerKeepsItOffline) {
    ASSERT_TRUE(replace(2).ok());
    const SimGpu& spare = machine.gpus[1];
    EXPECT_EQ(ctlr(2).state, qrapi::CTS_OFFLINE);
    EXPECT_EQ(ctlr(2).uuid_str, spare.uuid);
    EXPECT_EQ(ctlr(2).pci_addr, sim_gpu_pci_address(spare));
    const qrapi::ControllerConfig record = file_record(stored_config_file(), 2);
    EXPECT_EQ(record.gpu_uuid(), raw(gpu_bytes(spare)));
    EXPECT_EQ(record.fullname(), spare.name);
    EXPECT_EQ(record.sn(), spare.serial);
    // Compares the whole flags value, so no other flag may have been added.
    EXPECT_EQ(record.flags(), static_cast<uint32_t>(qrapi::CTF_DISABLED));

    // Both GPUs are now held: the failed controller has none to take, and nothing changes.
    const std::map<int, std::string> before = file_controllers();
    // GPU 0 belongs to controller 0 and GPU 1 now to controller 2. An offline controller still
    // holds its GPU, so nothing is left for controller 1.
    expect_status(replace(1), grpc::FAILED_PRECONDITION, "No unused GPU to replace Controller 1");
    EXPECT_TRUE(logged(spdlog::level::warn, "ReplaceController: No unused GPU to replace Controller 1"));
    EXPECT_EQ(ctlr(1).state, qrapi::CTS_FAILED);
    EXPECT_EQ(file_controllers(), before);
}

TEST_F(RealCoreControllerTest, ReplaceRefusedWhenTheGpusCannotBeEnumerated) {
    // A reference to the table that the whole process uses, so the change below reaches the
    // daemon's code and must be undone for later tests.
    DevCommonLib::NvmlCalls& calls = DevCommonLib::gpu_nvml_calls();
    const DevCommonLib::NvmlCalls saved = calls;
    ScopeCleaner restore;
    // Runs when the test's scope ends, also after an early return. The GPU map is reset along with
    // the calls, so nothing found while they were replaced is kept.
    restore.add([&] {
        calls = saved;
        DevCommonLib::reset_gpuid_map();
    });
    calls.nvmlInit_v2 = [] { return NVML_ERROR_DRIVER_NOT_LOADED; };
    // Without the reset, a map built earlier could answer and the failing call would not be
    // reached.
    DevCommonLib::reset_gpuid_map();
    const std::map<int, std::string> before = file_controllers();
    expect_status(replace(1), grpc::UNAVAILABLE, "Failed to enumerate GPUs");
    // Logged as an error, where the refusals that the client's request itself causes are warnings.
    EXPECT_TRUE(logged(spdlog::level::err, "ReplaceController: Failed to enumerate GPUs"));
    EXPECT_EQ(file_controllers(), before);
}

// Replace keeps the new identity when the new card cannot be bound; enable keeps the controller
// disabled.
TEST_F(RealCoreControllerTest, BindingWithoutACoreFails) {
    // The wait is a static member shared by all controllers, so it is saved and put back for the
    // tests that follow.
    const int saved_wait = QorinController::core_connect_wait_secs;
    ScopeCleaner restore;
    restore.add([&] { QorinController::core_connect_wait_secs = saved_wait; });
    // Both requests below wait for a core that does not come; the short wait keeps the test quick.
    QorinController::core_connect_wait_secs = 1;
    core(1).stop();
    expect_status(replace(1), grpc::INTERNAL, "Failed to initialize the new Controller 1");
    EXPECT_TRUE(logged(spdlog::level::err, "ReplaceController: Failed to initialize the new Controller 1"));
    const qrapi::ControllerConfig record = file_record(stored_config_file(), 1);
    // The file already names the new GPU although the binding failed, and CTF_BAD remains. The
    // live controller reads MISSING, no longer FAILED.
    EXPECT_EQ(record.gpu_uuid(), raw(gpu_bytes(machine.gpus[1])));
    EXPECT_NE(record.flags() & qrapi::CTF_BAD, 0u);
    EXPECT_EQ(ctlr(1).state, qrapi::CTS_MISSING);

    // Controller 2 has no core behind it. The failed attempt must leave CTF_DISABLED in its
    // record.
    expect_status(enable(2), grpc::FAILED_PRECONDITION, "Failed to enable controller 2");
    EXPECT_NE(file_record(stored_config_file(), 2).flags() & qrapi::CTF_DISABLED, 0u);
}

// Controller 1 on the real core over the second GPU, its record marked bad; controller 0 on the
// fake core with a GPU that no enumeration finds, so the first GPU is spare.
class ReplaceTest : public ControllerRequestsTest, public testing::WithParamInterface<bool> {
protected:
    // With the real core behind controller 1, a successful replacement can be followed until the
    // controller is online.
    ReplaceTest() { real_core_ctlr = 1; }
    void SetUp() override {
        ControllerRequestsTest::SetUp();
        if (HasFatalFailure()) return;
        bring_up({{1, qrapi::CTF_BAD}});
        ASSERT_EQ(ctlr(1).state, qrapi::CTS_FAILED);
    }
};

// true: the card in controller 1's own slot was swapped (its UUID is held by no controller), so the
// slot's GPU is taken although the spare comes first in PCI order; false: the first unused GPU.
TEST_P(ReplaceTest, AFailedControllerTakesTheNewGpuAndComesOnline) {
    const bool swapped_in_place = GetParam();
    if (swapped_in_place) {
        // The same bytes as foreign_gpu_uuid(1), ending in 0x41. No controller then holds GPU 1's
        // UUID, so both GPUs are unused and the choice falls to the slot. In the other case the
        // controller keeps its UUID, and only GPU 0 is unused.
        ctlr(1).gpu_uuid = std::array<uint8_t, 16>{0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x41};
        // The text form is stored separately and has to follow the bytes.
        ctlr(1).uuid_str = gpu_uuid_text(ctlr(1).gpu_uuid);
    }
    // The expected GPU: index 1 is the controller's own slot, index 0 the spare.
    const SimGpu& gpu = machine.gpus[swapped_in_place ? 1 : 0];
    ASSERT_TRUE(replace(1).ok()) << real_core->output();
    QorinController& c = ctlr(1);
    EXPECT_EQ(c.state, qrapi::CTS_ONLINE);
    // The real core's process serves in both cases, whichever GPU the controller took.
    EXPECT_EQ(c.core_pid, real_core->pid);
    EXPECT_EQ(c.fullname, gpu.name);
    EXPECT_EQ(c.uuid_str, gpu.uuid);
    EXPECT_EQ(c.serial, gpu.serial);
    EXPECT_EQ(c.pci_addr, sim_gpu_pci_address(gpu));
    EXPECT_EQ(c.numa_node, machine.gpu_numa_node(swapped_in_place ? 1 : 0));
    const qrapi::ControllerConfig record = file_record(stored_config_file(), 1);
    EXPECT_EQ(record.gpu_uuid(), raw(gpu_bytes(gpu)));
    EXPECT_EQ(record.flags() & qrapi::CTF_BAD, 0u);
    EXPECT_TRUE(record.mig_uuid().empty());
}

// Bool() runs the test with false and true, which appear as Spare and SameSlot in the test names.
INSTANTIATE_TEST_SUITE_P(Gpu, ReplaceTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "SameSlot" : "Spare"; });

// Both controllers on fake cores, for rows that only need them online, and controller 2 disabled.
class FakeCoreControllerTest : public ControllerRequestsTest {
protected:
    void SetUp() override {
        ControllerRequestsTest::SetUp();
        if (HasFatalFailure()) return;
        bring_up({{2, qrapi::CTF_DISABLED}});
        ASSERT_EQ(ctlr(0).state, qrapi::CTS_ONLINE);
        ASSERT_EQ(ctlr(1).state, qrapi::CTS_ONLINE);
    }
    // Each call adds two drives of its own for the mirror, so groups share none. A failure is only
    // recorded, so callers test the pointer before they use it.
    std::shared_ptr<QorinDriveGroup> group(int ctlr_id) {
        auto dg = create_group(qrapi::DGM_RAID1, add_drives(2), ctlr_id);
        EXPECT_TRUE(dg);
        return dg;
    }
};

TEST_F(FakeCoreControllerTest, DisableRefusedWhileBusyUnlessForced) {
    auto dg = group(0);
    ASSERT_TRUE(dg);
    commit();
    // The checks below need a working group, and it reads OPTIMAL once the commit has run.
    ASSERT_EQ(dg->state, qrapi::DGS_OPTIMAL);
    qrapi::VirtualDriveCreateRequest vd_req;
    vd_req.set_dg_id(dg->dg_id);
    vd_req.set_size(4096);
    qrapi::VirtualDriveCreateReply vd_rep;
    ASSERT_TRUE(call(&Public::VirtualDriveCreate, vd_req, &vd_rep).ok());
    // The virtual drive must be started for the test of a busy drive to apply to it.
    ASSERT_TRUE(dg->get_vd(vd_rep.vd_id())->started);

    const std::string busy = "DG" + std::to_string(dg->dg_id) + "/VD" + std::to_string(vd_rep.vd_id()) +
                             " is busy; Abort disable controller 0";
    // Arms a single failure: the next check of a virtual drive answers -EBUSY. The refused request
    // uses it up, so the next request meets only the CC test.
    machine.sim->requests().fail_next(QORIN_IOC_CHECK_VD, -EBUSY);
    expect_status(disable(0), grpc::FAILED_PRECONDITION, busy);
    EXPECT_TRUE(logged(spdlog::level::warn, "DisableController:" + busy));

    {
        // The task is started on the manager directly, not by a request, so the test takes the
        // service's mutex itself. The block ends before the commit and the next request.
        std::lock_guard lock(service->state_lock.plain());
        ASSERT_EQ(service->cc_mgr->start_manual_task({dg->dg_id}, qrapi::CCP_NONE, service->dgs), 0);
    }
    commit();
    // The refusal below depends on a running task, so this is confirmed first.
    ASSERT_TRUE(service->cc_mgr->tasks.at(0).running());
    expect_status(disable(0), grpc::FAILED_PRECONDITION, "CC tasks are running; Abort disable controller 0");
    EXPECT_EQ(ctlr(0).state, qrapi::CTS_ONLINE);
    // Neither refusal may leave the disabled flag behind on a controller that is still online.
    EXPECT_EQ(ctlr(0).flags & qrapi::CTF_DISABLED, 0u);

    // Force skips both tests (the busy answer stays armed for a check that is not made).
    machine.sim->requests().fail_next(QORIN_IOC_CHECK_VD, -EBUSY);
    ASSERT_TRUE(disable(0, true).ok());
    EXPECT_EQ(ctlr(0).state, qrapi::CTS_OFFLINE);
    // The mark for a disable in progress must be gone once the request has returned.
    EXPECT_FALSE(ctlr(0).has_transient(qrapi::CTTF_DISABLING));
}

// Three groups cover the cases: one runs on controller 1, one runs on 0 but prefers 1, and one has
// nothing to do with 1. Deleting 1 must touch the first two and leave the third alone.
TEST_F(FakeCoreControllerTest, DeleteMovesTheGroupsOffTheController) {
    auto on1 = group(1);
    auto on0_prefers1 = group(0);
    auto on0 = group(0);
    ASSERT_TRUE(on1 && on0_prefers1 && on0);
    on0_prefers1->prefer_controller = 1;
    // The preference was set on the group object only, so its record is updated as well before the
    // commit.
    config->update_dg_conf(on0_prefers1->conf_view());
    commit();

    children[1].reset();  // the core process of controller 1 goes
    wait_missing(1);
    const qrapi::ControllerInfo missing = list().controllers().at(1);
    EXPECT_EQ(missing.state(), qrapi::CTS_MISSING);
    EXPECT_EQ(missing.numa_node(), -99);
    // Only the group that runs on controller 1 is listed; the one that merely prefers it is not.
    EXPECT_EQ(std::vector<int32_t>(missing.running_dg_ids().begin(), missing.running_dg_ids().end()),
              std::vector<int32_t>{on1->dg_id});

    // A MISSING controller can be deleted without being disabled first; only an online one is
    // refused.
    ASSERT_TRUE(remove(1).ok());
    EXPECT_FALSE(service->ctlrs.contains(1));
    const qrapi::QorinConfig file = stored_config_file();
    EXPECT_FALSE(file.controller_map().contains(1));
    EXPECT_EQ(on1->prefer_controller, 0);
    EXPECT_EQ(on1->ctlr->id, 0u);  // migrated by the commit
    EXPECT_EQ(on0_prefers1->prefer_controller, 0);
    // This group already ran on 0, yet its preference changed from 1 to 0, and that is enough for
    // the migration flag. The third group kept its preference and is not flagged.
    EXPECT_NE(on0_prefers1->transient_flags & qrapi::DGTF_NEED_MIGRATE, 0u);
    EXPECT_EQ(on0->prefer_controller, 0);
    EXPECT_EQ(on0->transient_flags & qrapi::DGTF_NEED_MIGRATE, 0u);
    for (const auto& dg : {on1, on0_prefers1, on0}) {
        SCOPED_TRACE(dg->dg_id);
        // The new preference has to be in the file too, or a restart would bring back a controller
        // that no longer exists.
        EXPECT_EQ(file.dg_map().at(dg->dg_id).prefer_controller(), 0);
    }
}

// The last controller cannot go, whatever its state; the online test comes first.
TEST_F(FakeCoreControllerTest, TheLastControllerStays) {
    // Removes the two from the live map without a request, which leaves controller 0 as the last
    // one.
    service->ctlrs.erase(1);
    service->ctlrs.erase(2);
    // Both refusals would apply here, and the answer shows which one is tested first. After the
    // disable only the second is left.
    expect_status(remove(0), grpc::FAILED_PRECONDITION, "Controller 0 is still online, please disable it first");
    ASSERT_TRUE(disable(0).ok());
    expect_status(remove(0), grpc::FAILED_PRECONDITION, "Cannot delete the last controller");
    EXPECT_TRUE(logged(spdlog::level::warn, "DeleteController:Cannot delete the last controller"));
    EXPECT_TRUE(service->ctlrs.contains(0));
}

TEST_F(ControllerRequestsTest, NoControllerListsEmpty) {
    // Cleared before bring_up(), so that no controller is loaded. An empty list is still a
    // successful reply, which list() checks.
    config->mutable_stored()->mutable_controller_map()->clear();
    bring_up({});
    EXPECT_EQ(list().controllers_size(), 0);
}

}  // namespace
