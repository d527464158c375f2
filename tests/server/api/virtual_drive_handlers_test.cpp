// Virtual-drive creation and deletion on the service fixture: the refusals in their order, the
// size rounding, the system-wide serial rule, the undo of a failed creation and the per-id
// deletion rules.
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/logged_events.h"

#include "server/config/event_types.h"
#include "server/md/qorin_md_drive.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/kmod/qorin_kmod_ioctl.h"

#include <cerrno>
#include <system_error>

namespace {

// Exercises the service's VirtualDriveCreate and VirtualDriveDelete calls against a simulated
// machine, checking the reply, the in-memory group, the stored configuration and the event log
// after a step. SetUp builds a three-drive RAID 5 group and a two-drive RAID 1 group, and the
// tests start from both being optimal. The helpers wrap the requests: create hands back the raw
// status so refusals can be compared, while make_vd and remove expect the call itself to succeed.
// Failures are injected in the simulated kernel requests or the recording device layer before the
// call they should hit. Tests that check events first store the current log length in events_from.
class VirtualDriveHandlersTest : public ApiHandlerTest {
protected:
    void SetUp() override {
        ApiHandlerTest::SetUp();
        // Three drives go to the RAID 5 group and two to the RAID 1 group, so the two groups share
        // no member and have different rounding units.
        auto drives = add_drives(5);
        dg = create_group(qrapi::DGM_RAID5, {drives[0], drives[1], drives[2]}, 0);
        other = create_group(qrapi::DGM_RAID1, {drives[3], drives[4]}, 1);
        ASSERT_TRUE(dg && other);
        // The groups are expected to be optimal after this commit; the creations in the tests rely
        // on that state, since an inactive group refuses them.
        commit();
        ASSERT_EQ(dg->state, qrapi::DGS_OPTIMAL);
        ASSERT_EQ(other->state, qrapi::DGS_OPTIMAL);
    }

    // Returns the status unchecked, so it serves both refusals and successes. Without a reply
    // pointer the answer goes into a local one and is dropped.
    grpc::Status create(int32_t dg_id, uint64_t size, const std::string& serial = {}, bool all = false,
                        qrapi::VirtualDriveCreateReply* reply = nullptr) {
        qrapi::VirtualDriveCreateRequest req;
        req.set_dg_id(dg_id);
        req.set_size(size);
        req.set_serial(serial);
        req.set_all_size(all);
        qrapi::VirtualDriveCreateReply own;
        return service->VirtualDriveCreate(nullptr, &req, reply ? reply : &own);
    }
    // Creates a 64 MiB drive and returns its id. The check does not stop the test, and a failed
    // creation would normally leave the reply's default id 0, which looks like a real drive id.
    int32_t make_vd(const std::shared_ptr<QorinDriveGroup>& group, const std::string& serial = {}) {
        qrapi::VirtualDriveCreateReply reply;
        EXPECT_TRUE(create(group->dg_id, 64ull << 20, serial, false, &reply).ok());
        return reply.vd_id();
    }
    // The call returns OK even when single ids are refused; those come back in failed_vds, so
    // callers must look there. A request for an unknown group fails as a whole and cannot go
    // through this helper.
    qrapi::VirtualDriveDeleteReply remove(int32_t dg_id, const std::vector<uint32_t>& vd_ids, bool force = false) {
        qrapi::VirtualDriveDeleteRequest req;
        req.set_dg_id(static_cast<uint32_t>(dg_id));
        for (uint32_t id : vd_ids) req.add_vd_ids(id);
        req.set_force(force);
        qrapi::VirtualDriveDeleteReply reply;
        EXPECT_TRUE(service->VirtualDriveDelete(nullptr, &req, &reply).ok());
        return reply;
    }

    std::shared_ptr<QorinDriveGroup> dg;
    std::shared_ptr<QorinDriveGroup> other;
};

TEST_F(VirtualDriveHandlersTest, RefusalsInTheirOrder) {
    const std::string g = "DG" + std::to_string(dg->dg_id);
    // The boot mirror's id is refused even though a RAID group holds it.
    service->md_drive = std::make_shared<QorinMDDrive>();
    // Indexing the map creates the entry, so the RAID group's own id now also appears as a boot
    // group. The entry has to be cleared again below, or the later creations would be refused here
    // as well.
    service->md_drive->dg_map[static_cast<uint32_t>(dg->dg_id)].set_id(dg->dg_id);
    expect_status(create(dg->dg_id, 4096), grpc::NOT_FOUND, g + " is imported bootable drive");
    service->md_drive->dg_map.clear();
    expect_status(create(5, 4096), grpc::NOT_FOUND, "DG5 not found");

    // The state is set directly on the object, without failing drives. It is put back to optimal
    // after the loop because this refusal comes before the range and size ones tested next.
    for (auto state : {qrapi::DGS_OFFLINE, qrapi::DGS_RESCUE}) {
        dg->state = state;
        expect_status(create(dg->dg_id, 4096), grpc::FAILED_PRECONDITION, g + ": is in inactive state");
    }
    dg->state = qrapi::DGS_OPTIMAL;

    // Built by hand because create has no parameter for ranges. One empty range is enough to be
    // refused, even though no size is set.
    qrapi::VirtualDriveCreateRequest ranged;
    ranged.set_dg_id(dg->dg_id);
    ranged.mutable_stripe_group_ranges()->add_ranges();
    qrapi::VirtualDriveCreateReply reply;
    expect_status(service->VirtualDriveCreate(nullptr, &ranged, &reply), grpc::INVALID_ARGUMENT,
                  g + ": allocation ranges can be assigned only for DEBUG builds.");

    // Free space is counted in 4 KiB blocks. Adding 2 MiB, one whole RAID 5 rounding unit, keeps
    // the request above the free space however it is rounded.
    const uint64_t free_bytes = dg->get_free_block_num() * 4096;
    const uint64_t too_big = free_bytes + (2ull << 20);
    // The needed size in the message is the rounded one, not the size that was asked for.
    expect_status(create(dg->dg_id, too_big), grpc::RESOURCE_EXHAUSTED,
                  g + ": No enough size, free = " + std::to_string(free_bytes) +
                      ", need = " + std::to_string(dg->get_aligned_block_num(too_big) * 4096));
    // The refusals so far must have left neither a drive object in the group nor a record in the
    // stored configuration.
    EXPECT_TRUE(dg->vds.empty());
    EXPECT_EQ(config->stored().dg_map().at(dg->dg_id).virtual_drives_map_size(), 0);

    // Sizes near 2^64 round up past 64 bits and are too large like any other (RAID 5 rounds to 2 MiB,
    // RAID 1 to 1 MiB).
    const struct {
        // The needed size is held as text because 2^64 does not fit in a uint64_t. For example,
        // 2^64 - 1 rounds up to 18446744073709551616, and so does one byte past the last 2 MiB
        // boundary. The boundary itself, 2^64 - 2097152, is already aligned and stays
        // 18446744073707454464. A sum that wrapped would give 0 and appear to fit.
        std::shared_ptr<QorinDriveGroup> group;
        uint64_t size;
        const char* need;
    } huge[] = {
        {dg, ~0ull, "18446744073709551616"},
        {other, ~0ull, "18446744073709551616"},
        {dg, (~0ull << 21) + 1, "18446744073709551616"},
        {dg, ~0ull << 21, "18446744073707454464"},
        {other, (~0ull << 20) + 1, "18446744073709551616"},
    };
    for (const auto& h : huge) {
        SCOPED_TRACE(h.size);
        const std::string name = "DG" + std::to_string(h.group->dg_id);
        expect_status(create(h.group->dg_id, h.size), grpc::RESOURCE_EXHAUSTED,
                      name + ": No enough size, free = " + std::to_string(h.group->get_free_block_num() * 4096) +
                          ", need = " + h.need);
        EXPECT_TRUE(h.group->vds.empty());
    }

    // All of it once; then nothing is left.
    EXPECT_TRUE(create(dg->dg_id, 0, {}, true).ok());
    // With all_size set the size of 0 is not what gets refused: the first call succeeded with the
    // same arguments, and this one fails because no free block is left.
    expect_status(create(dg->dg_id, 0, {}, true), grpc::RESOURCE_EXHAUSTED, g + ": No enough size, free = 0");
}

TEST_F(VirtualDriveHandlersTest, OneByteTakesOneUnitAndTheEventFollows) {
    // Remembers how many events exist already, so that the comparison below sees just those logged
    // by this creation.
    events_from = logged_event_codes(0).size();
    qrapi::VirtualDriveCreateReply reply;
    ASSERT_TRUE(create(dg->dg_id, 1, {}, false, &reply).ok());
    const GPUNVMeDev* vd = dg->get_vd(reply.vd_id());
    ASSERT_NE(vd, nullptr);
    // Two data drives times 1 MiB, in 4 KiB blocks.
    EXPECT_EQ(vd->block_num, 512u);
    // The uuid in the reply must be the one written to the stored record, not a separately made
    // value.
    EXPECT_EQ(reply.vd_uuid(), config->stored().dg_map().at(dg->dg_id).virtual_drives_map().at(reply.vd_id()).uuid());
    // The request carried an empty serial, so the service has to supply one itself.
    EXPECT_FALSE(vd->serial.empty());
    EXPECT_EQ(logged_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_VD_CREATED,
                                         {{"dg_id", std::to_string(dg->dg_id)}, {"vd_id", std::to_string(reply.vd_id())}}}}));
}

TEST_F(VirtualDriveHandlersTest, SerialsAreNumbersUniqueInTheSystem) {
    const int32_t first = make_vd(dg, "0x00aB");
    EXPECT_EQ(dg->get_vd(first)->serial, "0x00aB");  // stored as given
    const std::string dup = ": Serial ";
    // Serials are compared by value: 0x00aB, ab and 0XAB are all 171. Leading zeros, letter case,
    // the prefix and a leading space make no difference, and neither does the group, as the second
    // pair asks the RAID 1 group for a serial held in the RAID 5 group.
    for (const auto& [group, text] : {std::pair{dg, std::string("ab")}, std::pair{other, std::string(" 0XAB")}}) {
        SCOPED_TRACE(text);
        // The message repeats the serial exactly as it was sent, including the leading space of
        // the second case.
        expect_status(create(group->dg_id, 4096, text), grpc::ALREADY_EXISTS,
                      "DG" + std::to_string(group->dg_id) + dup + text + " is duplicated");
    }
    // Four ways to be malformed: no hexadecimal digits, one wrong digit after good ones, a prefix
    // with nothing behind it, and 17 digits where 16 is the limit.
    for (const std::string bad : {"xyz", "12g", "0x", "12345678901234567"}) {
        SCOPED_TRACE(bad);
        expect_status(create(other->dg_id, 4096, bad), grpc::INVALID_ARGUMENT,
                      "DG" + std::to_string(other->dg_id) + dup + bad +
                          " is not a hexadecimal number of at most 16 digits");
    }
    // The value 172 is next to the taken 171 and is accepted. The count of one then also shows
    // that the refused creations above left nothing in this group.
    make_vd(other, "ac");
    EXPECT_EQ(other->vds.size(), 1u);
}

TEST_F(VirtualDriveHandlersTest, AFailedCreationLeavesNothing) {
    // Fails the next kernel create request, which comes after the size and state checks have
    // passed, so the service has work to undo.
    machine.sim->requests().fail_next(QORIN_IOC_CREATE_VD, -EIO);
    expect_status(create(dg->dg_id, 4096), grpc::INTERNAL, "DG" + std::to_string(dg->dg_id) + ": Failed to create VD0");
    EXPECT_TRUE(dg->vds.empty());
    EXPECT_EQ(config->stored().dg_map().at(dg->dg_id).virtual_drives_map_size(), 0);
    // Getting id 0 again shows that the failed attempt gave its id back.
    EXPECT_EQ(make_vd(dg), 0);

    // A creation that fails on an id the group still runs cleans up only its own record.
    config->remove_vd_conf(dg->dg_id, 0);
    GPUNVMeDev* running = dg->get_vd(0);
    expect_status(create(dg->dg_id, 4096), grpc::INTERNAL, "DG" + std::to_string(dg->dg_id) + ": Failed to create VD0");
    // Comparing pointers proves that the undo did not replace or remove the running drive. Its
    // device must still be started and its ranges still allocated, while the record that the
    // failed attempt added must be gone.
    EXPECT_EQ(dg->get_vd(0), running);
    EXPECT_TRUE(running->started);
    EXPECT_FALSE(dg->get_vd_ranges(0).ranges().empty());
    EXPECT_EQ(config->stored().dg_map().at(dg->dg_id).virtual_drives_map_size(), 0);
}

TEST_F(VirtualDriveHandlersTest, DeleteRulesPerId) {
    // One drive per deletion rule, created in this order; the ids are then used in the request and
    // in the expected messages.
    const int32_t cache = make_vd(dg), backend = make_vd(dg), exported = make_vd(dg), busy = make_vd(dg),
                  transform = make_vd(dg), plain = make_vd(dg);
    const std::string g = "DG" + std::to_string(dg->dg_id);
    GPUNVMeDev& cache_vd = *dg->get_vd(cache);
    GPUNVMeDev& backend_vd = *dg->get_vd(backend);
    // The cache relation is set on both sides, because the cache and its backend are each refused
    // with a message of their own that names the other.
    cache_vd.backend_vd = &backend_vd;
    backend_vd.cache_vd = &cache_vd;
    // An entry with a null target is enough to count as exported: the rule looks at the presence
    // of an entry.
    dg->get_vd(exported)->exported_targets[3] = nullptr;
    dg->get_vd(transform)->flags |= qrapi::VDF_NEED_TRANSFORM;
    // The transform rule applies when the group is not optimal. The plain drive is deleted in the
    // same state, so a degraded group alone does not stop a deletion.
    dg->state = qrapi::DGS_DEGRADED;
    // Just one check request is made to fail, and it has to reach the busy drive. The ids ahead of
    // it in the request must therefore be refused without sending that check, so their order
    // matters.
    machine.sim->requests().fail_next(QORIN_IOC_CHECK_VD, -EBUSY);
    events_from = logged_event_codes(0).size();

    const auto reply = remove(dg->dg_id, {77, static_cast<uint32_t>(cache), static_cast<uint32_t>(backend),
                                          static_cast<uint32_t>(exported), static_cast<uint32_t>(busy),
                                          static_cast<uint32_t>(transform), static_cast<uint32_t>(plain),
                                          static_cast<uint32_t>(plain)});
    const auto vd = [&](int32_t id) { return g + "/VD" + std::to_string(id); };
    // Failures are expected in request order. The plain id is absent although it was sent twice:
    // its repeat is not reported as not found.
    const std::vector<std::pair<uint32_t, std::string>> want = {
        {77, "VD77 not found in " + g},
        {cache, vd(cache) + " is a cache VD for " + vd(backend)},
        {backend, vd(backend) + " enabled stripe cache " + vd(cache)},
        {exported, vd(exported) + " is exported. Please unexport " + vd(exported) + " at first."},
        {busy, "VD" + std::to_string(busy) + " is busy"},
        {transform, vd(transform) + " needs transform, can not delete VD when DG is not optimal"},
    };
    ASSERT_EQ(reply.failed_vds_size(), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].second);
        EXPECT_EQ(reply.failed_vds(static_cast<int>(i)).id(), want[i].first);
        // Just the first entry, the unknown id 77, has the not-found code; the refusals of
        // existing drives share the failed-precondition code.
        EXPECT_EQ(reply.failed_vds(static_cast<int>(i)).code(),
                  i == 0 ? static_cast<uint32_t>(grpc::NOT_FOUND) : static_cast<uint32_t>(grpc::FAILED_PRECONDITION));
        EXPECT_EQ(reply.failed_vds(static_cast<int>(i)).error_message(), want[i].second);
    }
    // The log line names the drive together with its group, whereas the reply's message for a busy
    // drive gives the VD alone.
    EXPECT_EQ(count_lines("DeleteVD: " + vd(busy) + " is busy"), 1u);
    // The repeated idle id went once.
    EXPECT_EQ(dg->get_vd(plain), nullptr);
    EXPECT_EQ(config->stored().dg_map().at(dg->dg_id).virtual_drives_map().count(plain), 0u);
    // A single event is expected for the plain drive, so neither its repeated id nor the six
    // refusals may log a deletion.
    EXPECT_EQ(logged_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_VD_DELETED,
                                         {{"dg_id", std::to_string(dg->dg_id)}, {"vd_id", std::to_string(plain)}}}}));

    // A busy drive goes with force.
    dg->state = qrapi::DGS_OPTIMAL;
    dg->get_vd(exported)->exported_targets.clear();
    machine.sim->requests().fail_next(QORIN_IOC_CHECK_VD, -EBUSY);
    EXPECT_EQ(remove(dg->dg_id, {static_cast<uint32_t>(busy)}).failed_vds_size(), 1);
    EXPECT_EQ(remove(dg->dg_id, {static_cast<uint32_t>(busy)}, true).failed_vds_size(), 0);
    EXPECT_EQ(dg->get_vd(busy), nullptr);
    // The links were set by hand and are raw pointers between two drives, so they are taken apart
    // by hand before the fixture is torn down.
    cache_vd.backend_vd = nullptr;
    backend_vd.cache_vd = nullptr;
}

// A drive's record and event go once its device is down, and only then.
TEST_F(VirtualDriveHandlersTest, DeleteEventsFollowTheTakeDown) {
    const int32_t first = make_vd(dg), second = make_vd(dg);
    ASSERT_TRUE(dg->get_vd(first)->started && dg->get_vd(second)->started);
    events_from = logged_event_codes(0).size();
    std::vector<uint64_t> at_take_down;
    // Starts as false so that the later check fails if the callback below never runs; the empty
    // event list alone could not show that.
    bool in_config = false;
    // The callback looks at the log and the stored record while the destroy request is being
    // answered. It is hooked to the next such request, which belongs to the first id, and captures
    // locals by reference, so it must fire before the test returns.
    machine.sim->requests().edit_next_answer(QORIN_IOC_DESTROY_VD, [&](std::vector<uint8_t>&) {
        at_take_down = logged_event_codes(events_from);
        in_config = config->stored().dg_map().at(dg->dg_id).virtual_drives_map().count(first) != 0;
    });
    EXPECT_EQ(remove(dg->dg_id, {static_cast<uint32_t>(first), static_cast<uint32_t>(second)}).failed_vds_size(), 0);
    EXPECT_TRUE(at_take_down.empty());
    EXPECT_TRUE(in_config);
    EXPECT_EQ(logged_event_codes(events_from), (std::vector<uint64_t>{TQ_RAID_VD_DELETED, TQ_RAID_VD_DELETED}));
    EXPECT_EQ(dg->get_vd(first), nullptr);
    EXPECT_EQ(dg->get_vd(second), nullptr);
}

// A forced delete of a drive in use: the device cannot be taken down, so the drive is reported and
// stays whole (object, device, ranges, record); the idle drive of the same request goes, and the
// next creation takes a fresh id.
TEST_F(VirtualDriveHandlersTest, AForcedDeleteOfADriveInUseReportsItAndKeepsItWhole) {
    const int32_t busy = make_vd(dg), idle = make_vd(dg);
    GPUNVMeDev& vd = *dg->get_vd(busy);
    const uint32_t dev = vd.dev_id;
    const auto device = machine.recording->vd(dev);
    ASSERT_TRUE(device);
    // Kept as a copy taken before the deletion, to be compared with the group's ranges afterwards.
    const qrapi::AllocRanges ranges = dg->get_vd_ranges(busy);
    machine.recording->set_busy(dev, true);
    machine.recording->fail_stop(dev, -EBUSY, 100);  // open: the module refuses every destroy
    events_from = logged_event_codes(0).size();

    const auto reply = remove(dg->dg_id, {static_cast<uint32_t>(busy), static_cast<uint32_t>(idle)}, true);
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).id(), static_cast<uint32_t>(busy));
    EXPECT_EQ(reply.failed_vds(0).code(), static_cast<uint32_t>(grpc::FAILED_PRECONDITION));
    // The error text is built from the system's message for EBUSY, so the expectation does not
    // depend on how the platform words it.
    const std::string text = "DG" + std::to_string(dg->dg_id) + "/VD" + std::to_string(busy) +
                             " could not be stopped: " + std::generic_category().message(EBUSY);
    EXPECT_EQ(reply.failed_vds(0).error_message(), text);
    EXPECT_EQ(count_lines("DeleteVD: " + text), 1u);

    // This must stop the test on failure, because vd is a reference to the group's object and the
    // lines below would use it after it was gone.
    ASSERT_EQ(dg->get_vd(busy), &vd);
    EXPECT_TRUE(vd.started);
    ASSERT_TRUE(machine.recording->vd(dev));
    EXPECT_EQ(machine.recording->vd(dev)->dev_name, device->dev_name);
    // Serializing both messages compares the whole set of ranges at once.
    EXPECT_EQ(dg->get_vd_ranges(busy).SerializeAsString(), ranges.SerializeAsString());
    EXPECT_EQ(config->stored().dg_map().at(dg->dg_id).virtual_drives_map().count(busy), 1u);
    EXPECT_EQ(config->stored().dg_map().at(dg->dg_id).virtual_drives_map().count(idle), 0u);
    EXPECT_EQ(dg->get_vd(idle), nullptr);
    EXPECT_EQ(logged_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_VD_DELETED,
                                         {{"dg_id", std::to_string(dg->dg_id)}, {"vd_id", std::to_string(idle)}}}}));
    // A commit after the failed deletion must not stop the surviving drive either.
    commit();
    EXPECT_TRUE(dg->get_vd(busy)->started);

    // The freed id is taken again; the surviving drive's is not, and the creation succeeds.
    qrapi::VirtualDriveCreateReply made;
    ASSERT_TRUE(create(dg->dg_id, 64ull << 20, {}, false, &made).ok());
    // With busy as id 0 and idle as id 1, the first new drive gets 1. The second must then skip 0,
    // which would collide with the drive that is still running.
    EXPECT_EQ(made.vd_id(), idle);
    ASSERT_TRUE(create(dg->dg_id, 64ull << 20, {}, false, &made).ok());
    EXPECT_NE(made.vd_id(), busy);
    EXPECT_EQ(dg->get_vd(busy), &vd);
    EXPECT_TRUE(machine.recording->vd(dev));

    // Closed, it goes.
    machine.recording->set_busy(dev, false);
    // The injected stop failure is lifted along with the busy mark, so the same forced request now
    // removes both the drive object and its device.
    machine.recording->fail_stop(dev, 0, 0);
    EXPECT_EQ(remove(dg->dg_id, {static_cast<uint32_t>(busy)}, true).failed_vds_size(), 0);
    EXPECT_EQ(dg->get_vd(busy), nullptr);
    EXPECT_FALSE(machine.recording->vd(dev));
}

TEST_F(VirtualDriveHandlersTest, DeleteOfAnUnknownGroupIsRefusedWhole) {
    // The request is sent directly because remove expects an OK status, while an unknown group is
    // refused through the status of the whole call rather than through failed_vds.
    qrapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(6);
    req.add_vd_ids(0);
    qrapi::VirtualDriveDeleteReply reply;
    expect_status(service->VirtualDriveDelete(nullptr, &req, &reply), grpc::NOT_FOUND, "DG6 not found");
}

}  // namespace
