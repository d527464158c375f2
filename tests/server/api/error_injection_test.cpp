// The private API's testing aids on the service fixture: InjectPDError's checks in order and what it
// forwards to the group's controller, and the guarded debug I/O pause without the service mutex.
#include "server/api/debug_io_pause_guard.h"

#include "tests/server/api/api_handler_fixture.h"

#include "server/pd/qorin_physical_drive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace {

// A RAID 1 group on controller 1 over drives 0 and 1 (instances 5 and 6); drive 2 is free.
class ErrorInjectionTest : public ApiHandlerTest {
protected:
    // The base fixture is set up first because the drives and the group are added to the service
    // it builds. The tests start from a group in which every check passes and then break one
    // condition at a time.
    void SetUp() override {
        ApiHandlerTest::SetUp();
        drives = add_drives(3);
        dg = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 1);
        ASSERT_TRUE(dg);
        commit();
        // Later tests expect particular refusals, so a member that did not come online would
        // answer "not active" and hide the check they aim at.
        ASSERT_EQ(drives[0]->state, qrapi::PDS_ONLINE);
        // The instances differ from the drives' positions 0 and 1, so a handler that forwarded the
        // position in place of the instance would be noticed.
        drives[0]->instance = 5;
        drives[1]->instance = 6;
        settings("enable_error_injection=true\n");
    }
    // Builds a request that passes every bound. The filter mask holds OP and SLBA but not NLB, so
    // a test that raises only the NLB value is still accepted, while raising OP alone is refused.
    static qrapi::InjectPDErrorRequest request(uint32_t pd_id) {
        qrapi::InjectPDErrorRequest req;
        req.set_pd_id(pd_id);
        req.set_filter_op(2);
        req.set_filter_slba(4096);
        req.set_filter_nlb(8);
        req.set_filter_enabled(qrapi::PDEIF_OP | qrapi::PDEIF_SLBA);
        req.set_count(1);
        req.set_sct(0);
        req.set_sc(0x81);
        return req;
    }
    // Calls the handler directly on the test's thread with a null server context, so no network or
    // server thread takes part and the status is exactly what the handler returned.
    grpc::Status inject(const qrapi::InjectPDErrorRequest& req) {
        qrapi::Void rep;
        return service->InjectPDError(nullptr, &req, &rep);
    }
    uint32_t id(size_t i) const { return static_cast<uint32_t>(drives[i]->pd_id); }

    // Keeps the drives alive when a test takes one out of the service's map, so the same object
    // can be put back afterwards.
    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::shared_ptr<QorinDriveGroup> dg;
};

TEST_F(ErrorInjectionTest, OffUnlessTheSettingIsOn) {
    // Replaces the settings from SetUp with an empty text, which leaves error injection off.
    settings("");
    // One id belongs to a drive and 20 belongs to none, yet both get the same refusal. This shows
    // that the setting is checked before the drive is looked up.
    for (uint32_t pd_id : {id(0), 20u}) {
        SCOPED_TRACE(pd_id);
        expect_status(inject(request(pd_id)), grpc::FAILED_PRECONDITION,
                      "PD" + std::to_string(pd_id) + " error injection function not enabled");
    }
    EXPECT_TRUE(core(1).calls("GdevInjectPDError").empty());
}

TEST_F(ErrorInjectionTest, ChecksInOrder) {
    // Refusals that concern a known drive share this prefix, so the cases below hold only the rest
    // of the message.
    const std::string p0 = "PD" + std::to_string(id(0)) + " ";
    expect_status(inject(request(20)), grpc::NOT_FOUND, "PD20 does not exist");
    // Drive 2 exists but is in no group, so it passes the lookup that stops id 20 and fails on the
    // membership check behind it.
    expect_status(inject(request(id(2))), grpc::FAILED_PRECONDITION,
                  "PD" + std::to_string(id(2)) + " not reside in any DG");

    // One change to an otherwise valid request, together with the refusal it must cause.
    struct Case {
        const char* what;
        std::function<void(qrapi::InjectPDErrorRequest&)> change;
        std::string message;  // empty: forwarded
    };
    // Replaces the whole mask with a single bit instead of adding to it. With PDEIF_NLB the OP and
    // SLBA filters are switched off, so only the NLB bound can refuse the request.
    auto with_filter = [](uint32_t bit) { return [bit](qrapi::InjectPDErrorRequest& r) { r.set_filter_enabled(bit); }; };
    // Most bounds are tried on both sides, such as count 10 forwarded and 11 refused. The OP and
    // NLB limits hold only while their filter bit is set: op 256 is refused under the default mask
    // and forwarded once the mask is 0.
    const Case cases[] = {
        {"op 256 filtered", [](auto& r) { r.set_filter_op(256); }, "OP must be <= 255"},
        {"op 256 unfiltered", [](auto& r) { r.set_filter_op(256), r.set_filter_enabled(0); }, ""},
        {"nlb 65536 filtered",
         [&](auto& r) { r.set_filter_nlb(65536), with_filter(qrapi::PDEIF_NLB)(r); }, "NLB must be <= 65535"},
        {"nlb 65536 unfiltered", [](auto& r) { r.set_filter_nlb(65536); }, ""},
        {"count 10", [](auto& r) { r.set_count(10); }, ""},
        {"count 11", [](auto& r) { r.set_count(11); }, "Inject count must be <= 10"},
        {"crd 4", [](auto& r) { r.set_crd(4); }, "CRD must be <= 3"},
        {"sct 7", [](auto& r) { r.set_sct(7); }, ""},
        {"sct 8", [](auto& r) { r.set_sct(8); }, "SCT must be <= 7"},
        {"sc 256", [](auto& r) { r.set_sc(256); }, "SC must be <= 255"},
        // The first bound exceeded is named.
        {"count and sct", [](auto& r) { r.set_count(11), r.set_sct(8); }, "Inject count must be <= 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh valid request, so changes do not add up from one case to
        // the next.
        auto req = request(id(0));
        c.change(req);
        // Cleared before each call so that the count of 1, or of none, belongs to this case alone.
        core(1).clear_calls();
        const grpc::Status st = inject(req);
        if (c.message.empty()) {
            EXPECT_TRUE(st.ok()) << st.error_message();
            ASSERT_EQ(core(1).calls("GdevInjectPDError").size(), 1u);
        } else {
            expect_status(st, grpc::FAILED_PRECONDITION, p0 + c.message);
            EXPECT_TRUE(core(1).calls("GdevInjectPDError").empty());
        }
    }

    // From here each step breaks one condition and restores it before the next, so a message can
    // come only from the condition named. Instance 32 is refused although the drive is online in
    // its group.
    drives[0]->instance = 32;
    expect_status(inject(request(id(0))), grpc::FAILED_PRECONDITION, p0 + "failed to get PD instance ID");
    drives[0]->instance = 5;
    drives[0]->state = qrapi::PDS_OFFLINE;
    expect_status(inject(request(id(0))), grpc::FAILED_PRECONDITION, p0 + "not active");
    drives[0]->state = qrapi::PDS_ONLINE;
    dg->ctlr->state = qrapi::CTS_OFFLINE;
    expect_status(inject(request(id(0))), grpc::FAILED_PRECONDITION, p0 + "controller not online");
    dg->ctlr->state = qrapi::CTS_ONLINE;
    // The group still holds the drive, so its id is known and the refusal differs from the "does
    // not exist" given for id 20.
    service->pds.erase(drives[0]->guid);
    expect_status(inject(request(id(0))), grpc::NOT_FOUND, p0 + "not in physical_drives");
    service->pds[drives[0]->guid] = drives[0];
}

TEST_F(ErrorInjectionTest, ForwardsWithTheInstanceIndex) {
    auto req = request(id(1));
    // A value the client has no say in: the handler must overwrite 99 with the drive's instance,
    // which is 6 for drive 1.
    req.set_pd_qp_id(99);
    req.set_dnr(true);
    core(1).clear_calls();
    ASSERT_TRUE(inject(req).ok());
    const auto calls = core(1).calls("GdevInjectPDError");
    ASSERT_EQ(calls.size(), 1u);
    auto sent = calls[0].as<qrapi::InjectPDErrorRequest>();
    EXPECT_EQ(sent.pd_qp_id(), 6u);
    // Puts back the one field that was meant to change, from 6 to 99. The byte comparison then
    // covers all other fields at once, including any added to the message later.
    sent.set_pd_qp_id(99);
    EXPECT_EQ(sent.SerializeAsString(), req.SerializeAsString()) << "every other field as the client sent it";
    // The group was created on controller 1, so a call on controller 0 would mean the wrong
    // controller was picked.
    EXPECT_TRUE(core(0).calls("GdevInjectPDError").empty());
}

class DebugPauseTest : public ErrorInjectionTest {
protected:
    // Sends one range for all the listed drives. Op 0x102 is 258, of which the low 8 bits are 2,
    // so a drive records the call as "debug_io_pause_on 2 100 8".
    grpc::Status pause(const std::vector<int32_t>& ids, uint32_t magic = QORIN_DEBUG_IO_PAUSE_MAGIC) {
        qrapi::PhysicalDriveDebugIOPauseOnRequest req;
        req.set_magic(magic);
        for (int32_t i : ids) req.add_pd_ids(i);
        req.set_op(0x102);  // the low 8 bits reach the drive
        req.set_offset(100);
        req.set_length(8);
        qrapi::PhysicalDriveDebugIOPauseOnReply rep;
        return service->PhysicalDriveDebugIOPauseOn(nullptr, &req, &rep);
    }
    grpc::Status resume(const std::vector<int32_t>& ids, uint32_t magic = QORIN_DEBUG_IO_PAUSE_MAGIC) {
        qrapi::PhysicalDriveDebugIOPauseOffRequest req;
        req.set_magic(magic);
        for (int32_t i : ids) req.add_pd_ids(i);
        qrapi::PhysicalDriveDebugIOPauseOffReply rep;
        return service->PhysicalDriveDebugIOPauseOff(nullptr, &req, &rep);
    }
    // Counts exact matches of the recorded text, arguments included, so a pause that reached the
    // drive with another op, offset or length is not counted.
    static size_t count(const MemoryDrive& pd, const std::string& call) {
        const auto& recorded = pd.TestDrive::calls;  // MemoryDrive's own `calls` counts I/O kinds
        return static_cast<size_t>(std::count(recorded.begin(), recorded.end(), call));
    }
};

TEST_F(DebugPauseTest, GuardSettingAndInitialisation) {
    // With both the magic wrong and the service uninitialised, the permission refusal wins. The
    // right magic then uncovers the initialisation check, and only an initialised service gets as
    // far as the setting.
    service->initialized = false;
    expect_status(pause({drives[0]->pd_id}, 1), grpc::FAILED_PRECONDITION, "No permission to pause physical drive");
    expect_status(resume({drives[0]->pd_id}, 1), grpc::FAILED_PRECONDITION, "No permission to resume physical drive");
    expect_status(pause({drives[0]->pd_id}), grpc::UNAVAILABLE, "Service not activated");
    expect_status(resume({drives[0]->pd_id}), grpc::UNAVAILABLE, "Service not activated");
    service->initialized = true;
    settings("");
    expect_status(pause({drives[0]->pd_id}), grpc::FAILED_PRECONDITION, "error injection function not enabled");
    expect_status(resume({drives[0]->pd_id}), grpc::FAILED_PRECONDITION, "error injection function not enabled");
    // None of the refused requests may have touched the drive.
    EXPECT_EQ(count(*drives[0], "debug_io_pause_on 2 100 8"), 0u);
}

TEST_F(DebugPauseTest, EachDriveInOrderUpToTheFirstRefusal) {
    drives[1]->pause_result = -EOPNOTSUPP;  // a kind without the pause, as a SCSI drive
    drives[2]->pause_result = 0;
    const std::vector<int32_t> list = {drives[0]->pd_id, drives[1]->pd_id, drives[2]->pd_id};
    // The walk stops at drive 1. Drive 0 has already been paused by then and drive 2 is never
    // asked, although it would have accepted.
    expect_status(pause(list), grpc::INVALID_ARGUMENT, "PD" + drives[1]->pdid_str + " not support pause");
    EXPECT_EQ(count(*drives[0], "debug_io_pause_on 2 100 8"), 1u);
    EXPECT_EQ(count(*drives[2], "debug_io_pause_on 2 100 8"), 0u);
    expect_status(resume(list), grpc::INVALID_ARGUMENT, "PD" + drives[1]->pdid_str + " not support resume");
    EXPECT_EQ(count(*drives[0], "debug_io_pause_off"), 1u);

    // An error other than EOPNOTSUPP is an internal failure and not a fault in the request.
    drives[1]->pause_result = -EIO;
    expect_status(pause({drives[1]->pd_id}), grpc::INTERNAL, "PD" + drives[1]->pdid_str + " pause failed");
    expect_status(resume({drives[1]->pd_id}), grpc::INTERNAL, "PD" + drives[1]->pdid_str + " resume failed");
    // Ids are not checked in advance: drive 0 is paused before 20 is found missing, which raises
    // its count from 1 to 2.
    expect_status(pause({drives[0]->pd_id, 20}), grpc::NOT_FOUND, "PD20 not found");
    EXPECT_EQ(count(*drives[0], "debug_io_pause_on 2 100 8"), 2u);

    // A drive gone since the last commit reads as not found.
    const int32_t gone = drives[2]->pd_id;
    service->pds.erase(drives[2]->guid);
    // The test's own reference has to go as well, or the drive object would outlive its removal
    // from the map. The id was saved first because this entry is null from here on.
    drives[2].reset();
    expect_status(pause({gone}), grpc::NOT_FOUND, "PD" + std::to_string(gone) + " not found");
}

// A paused drive may hold up a request that owns the service mutex: the pause must not wait for it.
TEST_F(DebugPauseTest, AnswersWhileAnotherRequestHoldsTheServiceMutex) {
    // Locks the underlying mutex from the test's thread, standing in for a request that owns the
    // service.
    std::unique_lock<std::mutex> held(service->state_lock.plain());
    // A generous bound only decides failure; the mutex is let go before a stuck call is waited for.
    auto answered = [&held](std::future<grpc::Status>& call) {
        if (call.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return call.get().ok();
        // The future of std::async waits for its task when destroyed. Returning with the mutex
        // still held would therefore hang the test on the very call that is stuck behind it.
        held.unlock();
        ADD_FAILURE() << "the request waited for the service mutex";
        return false;
    };
    // Runs on a thread of its own, because a handler that took the mutex on this thread would
    // block the test before it could time out.
    auto on = std::async(std::launch::async, [&] { return pause({drives[0]->pd_id}); });
    ASSERT_TRUE(answered(on));
    auto off = std::async(std::launch::async, [&] { return resume({drives[0]->pd_id}); });
    ASSERT_TRUE(answered(off));
    // Reached only when both calls answered in time, so the lock is still owned here. After a
    // timeout the assertion has already left the test.
    held.unlock();
    EXPECT_EQ(count(*drives[0], "debug_io_pause_on 2 100 8"), 1u);
    EXPECT_EQ(count(*drives[0], "debug_io_pause_off"), 1u);
}

}  // namespace
