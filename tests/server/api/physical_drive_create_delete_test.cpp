// PhysicalDriveCreate and PhysicalDriveDelete on the service fixture, handlers called directly: fake
// drives for the bookkeeping, emulated self-encrypting NVMe drives (TPer stand-in) for the SED cases.
#include "server/api/qorin_front_ends.h"
#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/base/platform_root.h"
#include "common/opal/sed_ops.h"

#include "tests/support/logged_events.h"
#include "tests/support/service_fixture.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <set>

namespace {

// Calls the create and delete handlers directly and checks each reply against the service's pds
// map, the records in config and the event log. A refusal of one drive travels inside the reply
// while the call itself returns OK, so the create and remove helpers check the status and the
// tests read the entries. The events_from cursor is shared by successive new_events calls, which
// makes each call return only what was logged since the one before. The SED tests add a fourth
// place to check, the key on the emulated drive itself, and the last test sends the same two
// requests through an in-process gRPC server.
class PDRequestTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        load_controllers();
        commit();
        service->initialized = true;
        // A fatal failure in SetUp makes the framework skip the test body, so no handler runs
        // without its controllers.
        ASSERT_TRUE(service->is_controllers_available());
    }
    // The request is taken by value, so a test can preset flags or keys in it and the names are
    // appended to a copy. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    qrapi::PhysicalDriveCreateReply create(const std::vector<std::string>& names,
                                           qrapi::PhysicalDriveCreateRequest req = {}) {
        for (const auto& n : names) req.add_nvme_devs(n);
        qrapi::PhysicalDriveCreateReply rep;
        const grpc::Status s = service->PhysicalDriveCreate(nullptr, &req, &rep);
        EXPECT_TRUE(s.ok()) << s.error_message();
        // Tests index rep.pds(i) by the position of the name in the request, which holds only when
        // refused names get an entry too.
        EXPECT_EQ(rep.pds_size(), static_cast<int>(names.size())) << "one result per requested name";
        return rep;
    }
    // The reply lists failures only, so an empty failed_pds means that every requested id was
    // deleted.
    qrapi::PhysicalDriveDeleteReply remove(const std::vector<uint32_t>& ids, bool secure_erase = false) {
        qrapi::PhysicalDriveDeleteRequest req;
        for (uint32_t id : ids) req.add_pd_ids(id);
        req.set_secure_erase(secure_erase);
        qrapi::PhysicalDriveDeleteReply rep;
        const grpc::Status s = service->PhysicalDriveDelete(nullptr, &req, &rep);
        EXPECT_TRUE(s.ok()) << s.error_message();
        return rep;
    }
    // The "pd_id" parameters of the events of `code` logged since the last call.
    std::multiset<std::string> new_events(uint64_t code) {
        // A multiset keeps duplicates, so a drive announced twice fails a comparison, while the
        // order of the events is not compared.
        std::multiset<std::string> out;
        auto events = logged_events(events_from);
        // The cursor passes every event read, not just those of the wanted code. With 5 events
        // logged and the cursor at 3, two are read and the next call starts at 5; events of
        // another code among those two are gone for later calls as well.
        events_from += events.size();
        for (const auto& [c, keys] : events)
            if (c == code) out.insert(keys.at("pd_id"));
        return out;
    }
    // Expected labels are built by the same function as the drive's own, so the tests do not fix
    // its format.
    static std::string label(int id, const std::string& guid) { return QorinPhysicalDrive::gen_pdid_str(id, guid); }
};

TEST_F(PDRequestTest, ResultsFollowTheRequestWithRecordsAndEvents) {
    qrapi::PhysicalDriveCreateRequest req;
    req.set_door_bell_forward(true);
    req.set_disable_write_uncor(true);
    req.set_blkfwd_discard_zero(true);
    // This is 512511 bytes, or 1000 whole sectors of 512 with 511 bytes over. The record must hold
    // 1000: the remainder is dropped, where rounding up would give 1001.
    req.set_restricted_size(1000 * 512 + 511);
    // The first name ends in a blank and a newline. The reply must show it trimmed, and the fourth
    // name counts as its duplicate only because the comparison uses the trimmed form.
    const auto rep = create({"qorin.fake:a \n", "qorin.blk:/dev/disk/by-partuuid/none", "qorin.fake:b", "qorin.fake:a"},
                            req);

    // Refused names carry pd_id -1 and use up no id: the missing device stands between the two
    // fakes, yet they get 0 and 1.
    const struct {
        std::string reqname;
        int pd_id;
        grpc::StatusCode code;
        std::string message;
    } want[] = {
        {"qorin.fake:a", 0, grpc::StatusCode::OK, ""},
        {"qorin.blk:/dev/disk/by-partuuid/none", -1, grpc::StatusCode::NOT_FOUND,
         "Device qorin.blk:/dev/disk/by-partuuid/none not found"},
        {"qorin.fake:b", 1, grpc::StatusCode::OK, ""},
        {"qorin.fake:a", -1, grpc::StatusCode::FAILED_PRECONDITION, "Device qorin.fake:a is duplicatedly created"},
    };
    for (int i = 0; i < rep.pds_size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = rep.pds(i);
        EXPECT_EQ(r.reqname(), want[i].reqname);
        EXPECT_EQ(r.pd_id(), want[i].pd_id);
        EXPECT_EQ(r.code(), want[i].code);
        EXPECT_EQ(r.error_message(), want[i].message);
        // The GUID is known once the check has resolved the device.
        EXPECT_EQ(r.guid(), want[i].code == grpc::StatusCode::OK ? want[i].reqname : "");
        // A refused name has no drive and no record to look up.
        if (want[i].pd_id < 0) continue;
        // This has to be fatal, since at() below throws when the drive is missing from the map.
        ASSERT_EQ(service->pds.count(r.guid()), 1u);
        const auto& pd = service->pds.at(r.guid());
        EXPECT_EQ(pd->pd_id, r.pd_id());
        EXPECT_NE(r.pd_uuid(), 0u);
        EXPECT_EQ(pd->uuid, r.pd_uuid());
        const auto& record = config->get_pd_conf(r.pd_id());
        EXPECT_EQ(record.guid(), r.guid());
        // A drive that is no PCIe NVMe drive drops the doorbell forwarding when it is built.
        EXPECT_EQ(record.flags(), static_cast<uint32_t>(qrapi::PDF_DISABLE_WRUNCOR | qrapi::PDF_BLKFWD_DISCARD_ZERO));
        EXPECT_EQ(record.restricted_nr_sects(), 1000u);
    }
    // Two events for four names: the refused ones log no creation. Reading them also moves the
    // cursor for the check at the end of the test.
    EXPECT_EQ(new_events(TQ_RAID_PD_CREATED),
              (std::multiset<std::string>{label(0, "qorin.fake:a"), label(1, "qorin.fake:b")}));
    EXPECT_EQ(count_lines("PDCreate: Device qorin.fake:a is duplicatedly created"), 1u);

    // A name repeated within one request gives FAILED_PRECONDITION, but a name left from an
    // earlier request gives ALREADY_EXISTS.
    const auto again = create({"qorin.fake:b"});
    EXPECT_EQ(again.pds(0).code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(again.pds(0).error_message(), "Device qorin.fake:b has been created already");
    EXPECT_TRUE(new_events(TQ_RAID_PD_CREATED).empty());
}

TEST_F(PDRequestTest, TheThirtySecondDriveIsTheLast) {
    // The 31 drives hold ids 0 to 30, so x takes 31, the last one below the limit of 32, and y
    // finds none left.
    add_drives(31);
    const auto rep = create({"qorin.fake:x", "qorin.fake:y"});
    EXPECT_EQ(rep.pds(0).pd_id(), 31);
    EXPECT_EQ(rep.pds(0).code(), 0);
    EXPECT_EQ(rep.pds(1).pd_id(), -1);
    EXPECT_EQ(rep.pds(1).code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(rep.pds(1).error_message(), "Exceed max PD number: 32");
    // The GUID is filled in although y is refused, because the device was resolved before the
    // search for an id failed. A name that fails the earlier check is answered without one.
    EXPECT_EQ(rep.pds(1).guid(), "qorin.fake:y");
    EXPECT_EQ(service->pds.count("qorin.fake:y"), 0u);
}

TEST_F(PDRequestTest, SedOnAnotherKindThanNVMePciIsRefusedBeforeAnyKeyIsKept) {
    // Both ways of supplying a key must be refused alike, with neither a key nor a drive left
    // behind for the next round.
    for (auto type : {qrapi::PDIT_SED_TAKE_OWNERSHIP, qrapi::PDIT_SED_IMPORT_KEY}) {
        qrapi::PhysicalDriveCreateRequest req;
        req.set_sed_init_type(type);
        // Both keys contain the word searched for at the end of the test, so one count over the
        // log covers them.
        req.mutable_sed_key()->set_orig_key("secret-orig");
        req.mutable_sed_key()->set_new_key("secret-new");
        const auto rep = create({"qorin.fake:s"}, req);
        EXPECT_EQ(rep.pds(0).code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(rep.pds(0).error_message(), "Device \"qorin.fake:s\": SED is supported only for NVMe PCI drives");
        EXPECT_FALSE(config->has_sed_key("qorin.fake:s", 0));
        EXPECT_EQ(service->pds.count("qorin.fake:s"), 0u);
    }
    EXPECT_EQ(count_lines("secret"), 0u) << "no key in any log line";
}

// A drive whose teardown notes how many deletion events the log already held.
class TornDownDrive : public MemoryDrive {
public:
    using MemoryDrive::MemoryDrive;
    // The whole log is read from its start, and each deletion event adds 1. The counter stays 0
    // only if this teardown ran before the first deletion event was logged.
    ~TornDownDrive() override {
        for (const auto& [code, keys] : logged_events(0)) *deleted_events_seen += code == TQ_RAID_PD_DELETED;
    }
    // Shared with the test, which reads the count after the drive is gone. The member still exists
    // while the destructor body runs, so writing through it there is valid.
    std::shared_ptr<int> deleted_events_seen = std::make_shared<int>(0);
};

TEST_F(PDRequestTest, DeletionSkipsMembersAndUnknownIdsAndLogsEventsAfterEveryTeardown) {
    auto members = add_drives(2);
    auto dg = create_group(qrapi::DGM_RAID1, members, 0);
    ASSERT_TRUE(dg);
    auto keep_member = members[0];
    auto spare = add_drives(1)[0];
    // A target of -1 makes the drive a global hotspare. Unlike group membership, this does not
    // block deletion.
    service->hotspare_mgr->set_hotspare(spare, {-1});
    std::vector<std::shared_ptr<int>> seen;
    std::vector<int> torn_ids;
    for (int i = 0; i < 2; ++i) {
        const std::string guid = "nqn.test:torn" + std::to_string(i);
        // The record comes first because the drive is built from it and takes its id from there.
        const int id = config->create_pd_conf(guid, qrapi::PDT_NVME_PCI, 0, 0, 20000);
        auto pd = std::make_shared<TornDownDrive>(nullptr, config->get_pd_conf(id));
        pd->state = qrapi::PDS_UNCONFIGURED_GOOD;
        // The counter has to be copied out before pd is moved away below.
        seen.push_back(pd->deleted_events_seen);
        torn_ids.push_back(id);
        // Moving the pointer leaves the test without a reference of its own. With one kept, the
        // destructor would not run during the request and the counter would prove nothing.
        service->pds[guid] = std::move(pd);
    }
    // A record without a drive object, to tell the two NOT_FOUND cases apart: id 30 is missing
    // from the config, this one only from the map.
    const int orphan = config->create_pd_conf("nqn.test:orphan", qrapi::PDT_NVME_PCI, 0, 0, 20000);
    const uint32_t member_id = static_cast<uint32_t>(keep_member->pd_id);
    const uint32_t spare_id = static_cast<uint32_t>(spare->pd_id);
    // Copied now because the test gives up its spare pointer before the request, and the labels
    // are needed afterwards.
    const std::string spare_label = spare->pdid_str, spare_guid = spare->guid, member_label = keep_member->pdid_str;
    // The result is dropped on purpose; the call just moves the cursor past what the setup logged.
    new_events(TQ_RAID_PD_DELETED);
    spare.reset();

    // Good and bad ids alternate, so a refusal must not stop the ids after it. The two watched
    // drives stand third and last, with the spare deleted between them.
    const auto rep = remove({member_id, 30, static_cast<uint32_t>(torn_ids[0]), spare_id,
                             static_cast<uint32_t>(orphan), static_cast<uint32_t>(torn_ids[1])});

    ASSERT_EQ(rep.failed_pds_size(), 3);
    // Failures are expected in request order, with the deleted drives left out.
    const struct {
        uint32_t id;
        grpc::StatusCode code;
        std::string message;
    } want[] = {
        {member_id, grpc::StatusCode::FAILED_PRECONDITION,
         "PD" + member_label + " is still used by DG" + std::to_string(dg->dg_id)},
        {30, grpc::StatusCode::NOT_FOUND, "PD30 not in qorin config"},
        {static_cast<uint32_t>(orphan), grpc::StatusCode::NOT_FOUND,
         "PD" + std::to_string(orphan) + " not in physical_drives"},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rep.failed_pds(i).id(), want[i].id);
        EXPECT_EQ(rep.failed_pds(i).code(), static_cast<uint32_t>(want[i].code));
        EXPECT_EQ(rep.failed_pds(i).error_message(), want[i].message);
        EXPECT_EQ(count_lines("DeletePD: " + want[i].message), 1u);
    }
    EXPECT_EQ(service->pds.count(keep_member->guid), 1u);
    EXPECT_EQ(config->get_pd_conf(keep_member->pd_id).guid(), keep_member->guid);
    // Five drives were in the map and three went: the spare and the two watched ones. The orphan
    // was never in it.
    EXPECT_EQ(service->pds.size(), 2u) << "only the group's members remain";
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(spare_guid));
    std::string guid;
    // The lookup returns -2 for an id that has no record.
    for (int id : torn_ids) EXPECT_EQ(config->pd_get_guid_by_id(id, guid), -2);
    // If an event were logged right after each teardown, the last drive would already see those of
    // the first watched drive and the spare, and count 2.
    for (const auto& s : seen) EXPECT_EQ(*s, 0) << "events come after every teardown";
    EXPECT_EQ(new_events(TQ_RAID_PD_DELETED),
              (std::multiset<std::string>{label(torn_ids[0], "nqn.test:torn0"), spare_label,
                                          label(torn_ids[1], "nqn.test:torn1")}));
}

// Secure erase depends on a stored key. Without one the deletion is refused as a whole instead of
// falling back to a plain one: the drive stays and no event is logged.
TEST_F(PDRequestTest, SecureEraseWithoutAKeyKeepsTheDrive) {
    auto pd = add_drives(1)[0];
    const auto rep = remove({static_cast<uint32_t>(pd->pd_id)}, true);
    ASSERT_EQ(rep.failed_pds_size(), 1);
    EXPECT_EQ(rep.failed_pds(0).code(), static_cast<uint32_t>(grpc::StatusCode::FAILED_PRECONDITION));
    EXPECT_EQ(rep.failed_pds(0).error_message(), "PD" + pd->pdid_str + " has no SED key so cannot do secure erase");
    EXPECT_EQ(service->pds.count(pd->guid), 1u);
    EXPECT_TRUE(new_events(TQ_RAID_PD_DELETED).empty());
}

// Two emulated self-encrypting NVMe drives.
class SedRequestTest : public PDRequestTest {
protected:
    static constexpr const char* KEY = "owner-key-0123";
    static constexpr const char* WRONG = "wrong-key-9876";

    // Set in the constructor because it runs before SetUp.
    SedRequestTest() {
        machine_drives = 2;
        machine.drives_config.sed_drives = 2;
    }
    std::string nqn(size_t i) { return machine.drives->drive(i).nqn(); }
    // The Opal helpers address a drive by its device node, while the service requests use its NQN.
    // Index 0 gives nvme0n1.
    std::string node(size_t i) { return qorin_platform_path("/dev/nvme" + std::to_string(i) + "n1"); }
    // Taking ownership passes the key as fresh, an import passes it as orig.
    qrapi::PhysicalDriveCreateRequest sed_request(qrapi::PhysicalDriveSedInitType type, const std::string& orig,
                                                  const std::string& fresh) {
        qrapi::PhysicalDriveCreateRequest req;
        req.set_sed_init_type(type);
        req.mutable_sed_key()->set_orig_key(orig);
        req.mutable_sed_key()->set_new_key(fresh);
        return req;
    }
    void expect_no_key_logged() {
        EXPECT_EQ(count_lines(KEY), 0u);
        EXPECT_EQ(count_lines(WRONG), 0u);
    }
};

TEST_F(SedRequestTest, ImportChecksTheKeyAndRefusesASecondImport) {
    // Ownership is taken behind the service's back, so the drive has a key that the config does
    // not know, which is the starting point for an import.
    ASSERT_EQ(qorin_os_sed_take_ownership(node(0), "", "", KEY), 0);

    auto rep = create({nqn(0)}, sed_request(qrapi::PDIT_SED_IMPORT_KEY, WRONG, ""));
    EXPECT_EQ(rep.pds(0).code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(rep.pds(0).error_message(), "SED authorization failed for device \"" + nqn(0) + "\"");
    EXPECT_FALSE(config->has_sed_key(nqn(0), 0));

    // Even the right key is refused while one is stored. It is removed again below so that the
    // last import succeeds on its own merits.
    config->set_sed_key(nqn(0), 0, KEY);
    rep = create({nqn(0)}, sed_request(qrapi::PDIT_SED_IMPORT_KEY, KEY, ""));
    EXPECT_EQ(rep.pds(0).code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(rep.pds(0).error_message(), "Device \"" + nqn(0) + "\" already has SED key");
    config->remove_sed_key(nqn(0), 0);

    rep = create({nqn(0)}, sed_request(qrapi::PDIT_SED_IMPORT_KEY, KEY, ""));
    EXPECT_EQ(rep.pds(0).code(), 0) << rep.pds(0).error_message();
    EXPECT_EQ(config->get_sed_key(nqn(0), 0), KEY);
    expect_no_key_logged();
}

TEST_F(SedRequestTest, RefusedOrFailedCreationLeavesNoKey) {
    // No free id after taking ownership: the key just stored goes again.
    add_drives(32);
    auto rep = create({nqn(0)}, sed_request(qrapi::PDIT_SED_TAKE_OWNERSHIP, "", KEY));
    EXPECT_EQ(rep.pds(0).code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_FALSE(config->has_sed_key(nqn(0), 0));
    // Both the records and the drive objects have to go: the records to free the ids, the map to
    // match them. The next creation then starts at id 0, which is looked up further down.
    for (int id = 0; id < 32; ++id) config->remove_pd_conf(id);
    service->pds.clear();

    // The drive object cannot be built: the record and the key go.
    auto& kinds = QorinPhysicalDrive::kinds();
    // The table of factories is shared beyond this test, so the entry is saved here and put back
    // right after the one call that needs the failing factory.
    const auto pci = kinds.at(qrapi::PDT_NVME_PCI);
    kinds[qrapi::PDT_NVME_PCI] = [](std::shared_ptr<QorinHandle>, const qrapi::PhysicalDriveConfig&) {
        return std::shared_ptr<QorinPhysicalDrive>();
    };
    rep = create({nqn(1)}, sed_request(qrapi::PDIT_SED_TAKE_OWNERSHIP, "", KEY));
    kinds[qrapi::PDT_NVME_PCI] = pci;
    EXPECT_EQ(rep.pds(0).code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(rep.pds(0).error_message(), "Failed to create PD with \"" + nqn(1) + "\"");
    // The reply gives no id although a record had been created for the attempt.
    EXPECT_EQ(rep.pds(0).pd_id(), -1);
    EXPECT_FALSE(config->has_sed_key(nqn(1), 0));
    std::string guid;
    // Id 0 is the one the failed attempt would have used, so finding no record there shows the
    // rollback.
    EXPECT_EQ(config->pd_get_guid_by_id(0, guid), -2);
    // Only the bookkeeping is rolled back: the drive still accepts the key that the config has
    // dropped.
    EXPECT_EQ(qorin_os_sed_verify_key(node(1), KEY), 0) << "the ownership itself was taken";
    expect_no_key_logged();
}

TEST_F(SedRequestTest, TakeOwnershipThenSecureEraseByRevert) {
    auto rep = create({nqn(0)}, sed_request(qrapi::PDIT_SED_TAKE_OWNERSHIP, "", KEY));
    ASSERT_EQ(rep.pds(0).code(), 0) << rep.pds(0).error_message();
    EXPECT_EQ(config->get_sed_key(nqn(0), 0), KEY);
    const uint32_t id = static_cast<uint32_t>(rep.pds(0).pd_id());

    // The request carries only the flag, so the erase has to use the key stored in the config at
    // creation.
    const auto del = remove({id}, true);
    // The message is evaluated only when the check fails, and then there is an element 0 to read.
    EXPECT_EQ(del.failed_pds_size(), 0) << del.failed_pds(0).error_message();
    EXPECT_EQ(service->pds.count(nqn(0)), 0u);
    EXPECT_FALSE(config->has_sed_key(nqn(0), 0));
    // A failing verification is the proof wanted here: the drive no longer accepts the key that
    // was valid before the deletion.
    EXPECT_NE(qorin_os_sed_verify_key(node(0), KEY), 0) << "reverted to its factory state";
    expect_no_key_logged();
}

TEST_F(PDRequestTest, ClientCreatesAndDeletesThroughThePublicFrontEnd) {
    QorinPublicService front_end(service);
    grpc::ServerBuilder builder;
    builder.RegisterService(&front_end);
    // No port is added to the builder, so the server is reachable through the in-process channel
    // alone. It is declared after front_end and therefore destroyed before it, as gRPC requires of
    // a registered service.
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto stub = qrapi::QorinAPIPublic::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

    qrapi::PhysicalDriveCreateRequest create_req;
    create_req.add_nvme_devs("qorin.fake:rpc");
    qrapi::PhysicalDriveCreateReply create_rep;
    // A ClientContext serves one call, hence a second one for the deletion.
    grpc::ClientContext create_ctx;
    ASSERT_TRUE(stub->PhysicalDriveCreate(&create_ctx, create_req, &create_rep).ok());
    ASSERT_EQ(create_rep.pds_size(), 1);
    EXPECT_EQ(create_rep.pds(0).code(), 0) << create_rep.pds(0).error_message();
    EXPECT_EQ(service->pds.count("qorin.fake:rpc"), 1u);

    qrapi::PhysicalDriveDeleteRequest delete_req;
    delete_req.add_pd_ids(static_cast<uint32_t>(create_rep.pds(0).pd_id()));
    // An unknown id beside a good one: the call still ends OK over gRPC and the failure arrives in
    // the reply.
    delete_req.add_pd_ids(9);
    qrapi::PhysicalDriveDeleteReply delete_rep;
    grpc::ClientContext delete_ctx;
    ASSERT_TRUE(stub->PhysicalDriveDelete(&delete_ctx, delete_req, &delete_rep).ok());
    ASSERT_EQ(delete_rep.failed_pds_size(), 1);
    EXPECT_EQ(delete_rep.failed_pds(0).error_message(), "PD9 not in qorin config");
    EXPECT_EQ(service->pds.count("qorin.fake:rpc"), 0u);
    server->Shutdown();
}

}  // namespace
