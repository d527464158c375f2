// Foreign drive groups and hotspares over the API, on drives that another host wrote: the scans,
// their reasons, the imports with their id choice, damaged configuration copies and the undo of a
// failed import.
#include "server/config/event_types.h"
#include "server/config/metadata_headers.h"
#include "server/config/metadata_layout.h"
#include "server/config/qorin_config.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_ioctl.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"
#include "tests/support/logged_events.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;

// A message's bytes with map entries in key order, so equal messages compare equal.
std::string canonical(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Protobuf leaves the order of map entries open by default, so two equal messages could
    // otherwise give different bytes.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
    // The coded stream claims buffer space from the string ahead of use. Trimming gives the unused
    // part back, without which the result could end in stray bytes.
    coded.Trim();
    return out;
}

// "Another host": a first service run on the machine creates a RAID 1 group of drives 0 and 1 with
// one VD and makes drive 2 a global hotspare; the configuration file is then removed, so the next
// run is a new host that finds the three drives foreign, with the copies and allocation records
// our own code wrote.
class ForeignTest : public ApiServerTest {
protected:
    // Set in the constructor, which runs before SetUp. The drive count must agree with the three
    // drives the tests index and with the disk space declared after the class.
    ForeignTest() {
        machine_drives = 3;
        async_api = false;
    }

    void SetUp() override {
        ApiServerTest::SetUp();
        // A failed assertion in the base SetUp leaves only that function, so this one has to stop
        // by itself.
        if (HasFatalFailure()) return;
        ASSERT_EQ(initialize(), 0);
        int dg_id = -1;
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            const std::vector<PDConfView> views = claim_drives(3);
            ASSERT_EQ(views.size(), 3u);
            dg_id = add_group(qrapi::DGM_RAID1, {views[0], views[1]});
            ASSERT_GE(dg_id, 0);
        }
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            add_vds(dg_id, 1);
            // The target list {-1} registers the drive as a global hotspare, not as one tied to a
            // certain group.
            service->hotspare_mgr->set_hotspare(service->pds.at(guid(2)), {-1});
        }
        // The uuid is kept because it is what identifies the group on the drives. The group id
        // belongs to this run and may differ after an import.
        dg_uuid = service->dgs.at(dg_id)->uuid;
        ASSERT_TRUE(ActiveDGState(service->dgs.at(dg_id)->state));
        // The order matters: the file is removed only after the first run has shut down and before
        // the second one initialises, so the second starts without any configuration while the
        // drives keep their copies.
        stop_serving();
        shutdown();
        forget_configuration();
        ASSERT_EQ(initialize(), 0);
        serve_restarted();

        qrapi::PhysicalDriveCreateRequest req;
        for (size_t i = 0; i < 3; ++i) req.add_nvme_devs(guid(i));
        qrapi::PhysicalDriveCreateReply rep;
        ASSERT_TRUE(call(&Public::PhysicalDriveCreate, req, &rep).ok());
        // The call can succeed as a whole while single drives fail, so each drive's own code is
        // checked.
        for (const auto& pd : rep.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();
        // All tests rely on this starting point: three drives known to the service, none of them
        // in use.
        for (size_t i = 0; i < 3; ++i) ASSERT_EQ(service->pds.at(guid(i))->state, qrapi::PDS_FOREIGN) << i;
    }

    // Read from the simulated machine, so it is available even when the service does not know the
    // drive.
    std::string guid(size_t i) const { return machine.drives->drive(i).nqn(); }
    // Ids are given anew by the second run, so they are looked up each time and not carried over
    // from the first host.
    int32_t pd_id(size_t i) const { return service->pds.at(guid(i))->pd_id; }

    qrapi::ForeignDGScanReply dg_scan() {
        qrapi::ForeignDGScanReply rep;
        const grpc::Status st = call(&Public::ForeignDGScan, qrapi::ForeignDGScanRequest{}, &rep);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return rep;
    }
    qrapi::ForeignHSScanReply hs_scan() {
        qrapi::ForeignHSScanReply rep;
        const grpc::Status st = call(&Public::ForeignHSScan, qrapi::ForeignHSScanRequest{}, &rep);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return rep;
    }
    // Returns the status unjudged, since many tests expect a refusal. The reply itself is not
    // used.
    grpc::Status import_dg(uint64_t uuid) {
        qrapi::ForeignDGImportRequest req;
        req.set_dg_uuid(uuid);
        qrapi::ForeignDGImportReply rep;
        return call(&Public::ForeignDGImport, req, &rep);
    }
    grpc::Status import_hs(const std::string& g) {
        qrapi::ForeignHSImportRequest req;
        req.set_guid(g);
        qrapi::ForeignHSImportReply rep;
        return call(&Public::ForeignHSImport, req, &rep);
    }
    // The result points into the reply, so the caller must keep the reply in a variable for as
    // long as it uses the pointer. It is null when the group is not listed.
    static const qrapi::ForeignDGInfo* listed_dg(const qrapi::ForeignDGScanReply& rep, uint64_t uuid) {
        for (const auto& dg : rep.foreign_dgs())
            if (dg.dg_uuid() == uuid) return &dg;
        return nullptr;
    }
    // Null when the drive is not listed, and bound to the lifetime of the reply like listed_dg().
    static const qrapi::ForeignHSInfo* listed_hs(const qrapi::ForeignHSScanReply& rep, const std::string& g) {
        for (const auto& hs : rep.hotspares())
            if (hs.guid() == g) return &hs;
        return nullptr;
    }

    // Reads the file byte for byte for comparisons. A missing file gives an empty string.
    std::string config_file() const {
        std::ifstream in(machine.root + QORIN_CONFIG_PATH, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Parses what follows the fixed header. A file no longer than the header gives an empty
    // configuration, so callers see a missing group and not a parse failure.
    qrapi::QorinConfig stored_file() const {
        qrapi::QorinConfig conf;
        const std::string content = config_file();
        if (content.size() > sizeof(qorin_meta_config_hdr)) {
            EXPECT_TRUE(conf.ParseFromString(content.substr(sizeof(qorin_meta_config_hdr))));
        }
        return conf;
    }

    // The configuration copy on drive `i`, in its backing file.
    uint64_t meta_start(size_t i) const { return qorin_meta_start(service->pds.at(guid(i))->nr_sects); }
    // The tests read and write the backing file directly, past the service, which is how damage
    // gets onto a drive without the service noticing.
    int fd(size_t i) const { return machine.drives->drive(i).storage().fd(); }
    std::string read_bytes(size_t i, uint64_t at, size_t len) const {
        std::string out(len, '\0');
        EXPECT_EQ(::pread(fd(i), out.data(), len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
        return out;
    }
    void write_bytes(size_t i, uint64_t at, const std::string& bytes) const {
        ASSERT_EQ(::pwrite(fd(i), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }
    // The bytes are copied into a header object, which avoids reading the struct through a pointer
    // that may be misaligned.
    qorin_meta_config_hdr copy_header(size_t i) const {
        qorin_meta_config_hdr hdr;
        const std::string raw = read_bytes(i, meta_start(i) + QORIN_META_CONFIG_HDR_OFFSET, sizeof(hdr));
        std::memcpy(&hdr, raw.data(), sizeof(hdr));
        return hdr;
    }
    // Writes the header exactly as given and does not seal it, so a test can also store one whose
    // checksum is wrong.
    void put_header(size_t i, const qorin_meta_config_hdr& hdr) const {
        write_bytes(i, meta_start(i) + QORIN_META_CONFIG_HDR_OFFSET,
                    std::string(reinterpret_cast<const char*>(&hdr), sizeof(hdr)));
    }
    // Takes the length from the header on the drive, so it is meant for a copy whose header is
    // still valid.
    std::string copy_payload(size_t i) const {
        return read_bytes(i, meta_start(i) + QORIN_META_CONFIG_PAYLOAD_OFFSET, copy_header(i).payload_size);
    }
    // Drive `i`'s copy changed by `edit` and written back whole, sealed as a writer seals it; its
    // epoch raised by `epoch_step` so that it is the copy the scan keeps.
    void rewrite_copy(size_t i, const std::function<void(qrapi::QorinConfig&)>& edit, uint64_t epoch_step = 1) {
        qrapi::QorinConfig conf;
        ASSERT_TRUE(conf.ParseFromString(copy_payload(i)));
        edit(conf);
        // The scan prefers the higher epoch. Without the step, an edit on one drive could lose to
        // the unedited copy on another.
        conf.set_config_epoch(conf.config_epoch() + epoch_step);
        std::string payload;
        ASSERT_TRUE(conf.SerializeToString(&payload));
        // Starts from the header on the drive so that unrelated fields survive. Epoch, size and
        // payload checksum must all be filled in before sealing, because a later change to the
        // header would break the seal.
        qorin_meta_config_hdr hdr = copy_header(i);
        hdr.epoch = conf.config_epoch();
        hdr.payload_size = payload.size();
        hdr.payload_crc = qorin_meta_crc(payload.data(), payload.size());
        qorin_meta_seal(hdr);
        write_bytes(i, meta_start(i) + QORIN_META_CONFIG_PAYLOAD_OFFSET, payload);
        put_header(i, hdr);
    }
    // The record of `g` in a copy.
    static qrapi::PhysicalDriveConfig* record_of(qrapi::QorinConfig& conf, const std::string& g) {
        for (auto& [id, pd] : *conf.mutable_pd_map_v3())
            if (pd.guid() == g) return &pd;
        return nullptr;
    }
    // Finds the group by uuid, whatever id the copy files it under. Callers use the result
    // unchecked, so the copy they edit must contain the group.
    qrapi::DriveGroupConfig* group_of(qrapi::QorinConfig& conf) const {
        for (auto& [id, dg] : *conf.mutable_dg_map())
            if (dg.uuid() == dg_uuid) return &dg;
        return nullptr;
    }

    uint64_t dg_uuid = 0;
};
// Three drives of the service's test size, matching machine_drives in the fixture.
QORIN_TEST_DISK("ForeignTest.*", 3 * SERVICE_DRIVE_BYTES);

TEST_F(ForeignTest, ScansListTheGroupAndHotspareAndImportsTakeThemOver) {
    const qrapi::ForeignDGScanReply dgs = dg_scan();
    ASSERT_EQ(dgs.foreign_dgs_size(), 1);
    const qrapi::ForeignDGInfo& dg = dgs.foreign_dgs(0);
    EXPECT_EQ(dg.dg_uuid(), dg_uuid);
    EXPECT_EQ(dg.dg_mode(), qrapi::DGM_RAID1);
    EXPECT_TRUE(dg.importable()) << dg.notes();
    EXPECT_EQ(dg.notes(), "");
    ASSERT_EQ(dg.pd_info_size(), 2);
    for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(dg.pd_info(m).guid(), guid(static_cast<size_t>(m)));
        EXPECT_EQ(dg.pd_info(m).pd_id(), pd_id(static_cast<size_t>(m)));
        EXPECT_EQ(dg.pd_info(m).state(), "foreign");
    }

    const qrapi::ForeignHSScanReply hss = hs_scan();
    ASSERT_EQ(hss.hotspares_size(), 3);
    // The order is by GUID and need not be that of the drive indexes, so the entries below are
    // looked up and not taken by position.
    for (int k = 1; k < 3; ++k) EXPECT_LT(hss.hotspares(k - 1).guid(), hss.hotspares(k).guid()) << "GUID order";
    for (size_t i = 0; i < 3; ++i) {
        const qrapi::ForeignHSInfo* hs = listed_hs(hss, guid(i));
        ASSERT_NE(hs, nullptr) << i;
        EXPECT_EQ(hs->pd_id(), pd_id(i));
        EXPECT_EQ(hs->state(), "foreign");
        // Group members are listed too, but with a reason. Only drive 2 was registered as a
        // hotspare by the first host.
        EXPECT_EQ(hs->importable(), i == 2);
        EXPECT_EQ(hs->notes(), i == 2 ? "" : guid(i) + " is not hotspare in foreign config.");
    }
    const grpc::Status member = import_hs(guid(0));
    EXPECT_EQ(member.error_code(), grpc::FAILED_PRECONDITION);
    // The refusal repeats the scan's reason with a trailing line feed, which the notes of the scan
    // leave out.
    EXPECT_EQ(member.error_message(), "PD GUID " + guid(0) + " is not importable: " + guid(0) +
                                          " is not hotspare in foreign config.\n");

    new_event_codes();
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    auto group = service->get_dg(dg_uuid);
    ASSERT_TRUE(group);
    // This host has no groups yet, so the import gets id 0.
    EXPECT_EQ(group->dg_id, 0);
    EXPECT_TRUE(ActiveDGState(group->state)) << group->state;
    EXPECT_EQ(group->vds.size(), 1u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& pd = service->pds.at(guid(i));
        EXPECT_EQ(pd->dg_id, 0);
        EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
        // The state alone is not enough: a flag left behind would still mark the drive as foreign.
        EXPECT_EQ(pd->flags & qrapi::PDF_FOREIGN, 0u);
    }
    // The group must also be in the file on disk, not just in memory.
    EXPECT_EQ(stored_file().dg_map().at(0).uuid(), dg_uuid);
    // The commit that follows logs the group's state events after it.
    auto events = logged_events(events_from);
    const LoggedEvent imported{TQ_RAID_DG_IMPORTED, {{"dg_uuid", std::to_string(dg_uuid)}, {"dg_id", "0"}}};
    // Counted and not compared with the whole list, because the import causes other events besides
    // this one.
    EXPECT_EQ(std::count(events.begin(), events.end(), imported), 1);
    // Moves past the events already read, so that the hotspare's import below is looked for only
    // among newer ones.
    events_from += events.size();

    // Once imported, the group is no longer among the foreign ones, so a second attempt finds
    // nothing instead of importing twice.
    expect_status(import_dg(dg_uuid), grpc::NOT_FOUND, "DG UUID " + std::to_string(dg_uuid) + " not found");

    ASSERT_TRUE(import_hs(guid(2)).ok());
    EXPECT_TRUE(service->hotspare_mgr->is_global_hotspare(guid(2)));
    EXPECT_EQ(service->pds.at(guid(2))->state, qrapi::PDS_UNCONFIGURED_GOOD);
    events = logged_events(events_from);
    const LoggedEvent spare{TQ_RAID_PD_HOTSPARE_IMPORTED, {{"pd_id", std::to_string(pd_id(2))}}};
    EXPECT_EQ(std::count(events.begin(), events.end(), spare), 1);
    EXPECT_EQ(dg_scan().foreign_dgs_size(), 0);
    EXPECT_EQ(hs_scan().hotspares_size(), 0);
}

TEST_F(ForeignTest, ReasonLinesNameEveryFailingMemberAndKeepTheirLineFeedsInRefusals) {
    const std::string gone = "nqn.test:gone";
    // Only drive 0's copy is changed. Its raised epoch makes it win over drive 1's unchanged copy,
    // so the scan reports the edited members.
    rewrite_copy(0, [&](qrapi::QorinConfig& conf) {
        auto& members = *group_of(conf)->mutable_physical_drives_map();
        members.clear();
        members[0] = gone;
        members[1] = guid(0);
        // The error flag is added to the existing ones, so the record differs in nothing else.
        record_of(conf, guid(0))->set_flags(record_of(conf, guid(0))->flags() | qrapi::PDF_ERROR);
    });
    // One line for each failing member, in the order of the member map: index 0 is the absent
    // drive and index 1 is drive 0.
    const std::string lines = gone + " does not exist or has not been created as a PD.\nPD" + std::to_string(pd_id(0)) +
                              " is marked bad in foregin config.\n";
    const qrapi::ForeignDGScanReply rep = dg_scan();
    const qrapi::ForeignDGInfo* dg = listed_dg(rep, dg_uuid);
    ASSERT_NE(dg, nullptr);
    EXPECT_FALSE(dg->importable());
    // The notes are the same lines without the final line feed, while the refusal below keeps it.
    EXPECT_EQ(dg->notes(), lines.substr(0, lines.size() - 1));
    ASSERT_EQ(dg->pd_info_size(), 2);
    // A member that is not a known drive still takes its place in the list, with -1 as its id.
    EXPECT_EQ(dg->pd_info(0).pd_id(), -1);
    EXPECT_EQ(dg->pd_info(0).state(), "unknown");
    expect_status(import_dg(dg_uuid), grpc::FAILED_PRECONDITION,
                  "DG UUID " + std::to_string(dg_uuid) + " is not importable: " + lines);

    // This edit builds on the previous one, so the absent member and the error flag are still in
    // the copy. The notes nevertheless name only the exported VD, which shows that this reason is
    // given without the member lines.
    rewrite_copy(0, [&](qrapi::QorinConfig& conf) {
        (*group_of(conf)->mutable_virtual_drives_map()->begin()).second.add_exported_targets(0);
    });
    const qrapi::ForeignDGScanReply exported = dg_scan();
    dg = listed_dg(exported, dg_uuid);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->notes(), "Some VD has been exported to NVMe-oF target.");
}

TEST_F(ForeignTest, ActiveLocalGroupWithTheSameUuidIsTheOnlyReason) {
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    // Drive 2, still foreign, now carries a copy that names it a member of the imported group.
    rewrite_copy(2, [&](qrapi::QorinConfig& conf) {
        qrapi::DriveGroupConfig* dg = group_of(conf);
        (*dg->mutable_physical_drives_map())[2] = guid(2);
        // The record has to name the same group as the member map, so that the copy is consistent
        // and the active local group is the only thing in the way.
        record_of(conf, guid(2))->set_dg_id(dg->dg_id());
    });
    const qrapi::ForeignDGScanReply rep = dg_scan();
    ASSERT_EQ(rep.foreign_dgs_size(), 1);
    EXPECT_FALSE(rep.foreign_dgs(0).importable());
    // Drives 0 and 1 are no longer foreign either, yet no line about them appears: the active
    // group ends the search for reasons.
    EXPECT_EQ(rep.foreign_dgs(0).notes(), "DG0 with same UUID is active now.");
}

TEST_F(ForeignTest, DamagedCopiesAreSkippedOrRefusedAndChangeNothing) {
    const uint64_t start = meta_start(0);
    // The whole configuration range is saved, header and payload, so that each row can start from
    // an undamaged copy.
    const std::string pristine = read_bytes(0, start, QORIN_META_CONFIG_RANGE_SIZE);
    const std::string pd0 = "PD" + std::to_string(pd_id(0));
    const std::string skipped = "Failed to read config from foreign " + pd0;
    // Returns the damage as a function to be run later, once the row's turn has come and the copy
    // is restored. Without sealing, the changed field no longer agrees with the header's checksum.
    // With it, the header is valid and only the field's value can be refused.
    auto header_edit = [this](std::function<void(qorin_meta_config_hdr&)> edit, bool seal) {
        return [this, edit, seal] {
            qorin_meta_config_hdr hdr = copy_header(0);
            edit(hdr);
            if (seal) qorin_meta_seal(hdr);
            put_header(0, hdr);
        };
    };
    // Content damage goes through rewrite_copy(), so checksums and size are right and the epoch
    // wins. What the scan reports is then due to the content alone.
    auto copy_edit = [this](std::function<void(qrapi::QorinConfig&)> edit) {
        return [this, edit] { rewrite_copy(0, edit); };
    };
    // Two kinds of damage are covered. A copy that cannot be read or is too new is skipped with a
    // warning, and drive 0 then does not count as foreign. A copy that reads well but contradicts
    // itself is kept, and the group's notes carry the reason.
    const struct Row {
        const char* name;
        std::function<void()> damage;
        std::string warning;  // a skipped copy's log line, else empty
        std::string dg_notes;  // the group's notes
        bool hs_listed;       // drive 0 in ForeignHSScan
    } rows[] = {
        {"header CRC", header_edit([](auto& h) { h.time ^= 1; }, false), skipped, pd0 + " is not foreign.", false},
        {"payload CRC",
         [&] {
             // Changes a single payload byte. An exclusive or with a nonzero value always alters
             // it, while the header stays valid, so only the payload checksum can notice.
             std::string byte = read_bytes(0, start + QORIN_META_CONFIG_PAYLOAD_OFFSET + 3, 1);
             byte[0] = static_cast<char>(byte[0] ^ 0x5a);
             write_bytes(0, start + QORIN_META_CONFIG_PAYLOAD_OFFSET + 3, byte);
         },
         skipped,
         pd0 + " is not foreign.", false},
        {"payload size 0", header_edit([](auto& h) { h.payload_size = 0; }, true), skipped, pd0 + " is not foreign.",
         false},
        {"payload past the area", header_edit([](auto& h) { h.payload_size = QORIN_META_CONFIG_PAYLOAD_SPACE + 1; }, true),
         skipped, pd0 + " is not foreign.", false},
        {"payload cut",
         [&] {
             // Half the size plus one, such as 51 bytes of 100. Size and checksum are set to match
             // the shorter payload, so the damage can show only when the message is parsed.
             const std::string half = copy_payload(0).substr(0, copy_header(0).payload_size / 2 + 1);
             qorin_meta_config_hdr hdr = copy_header(0);
             hdr.payload_size = half.size();
             hdr.payload_crc = qorin_meta_crc(half.data(), half.size());
             qorin_meta_seal(hdr);
             put_header(0, hdr);
         },
         skipped, pd0 + " is not foreign.", false},
        {"newer layout", copy_edit([](qrapi::QorinConfig& c) { c.set_config_ver(c.config_ver() + 1); }),
         pd0 + ": foreign config version " + std::to_string(QorinConfig::config_version + 1) + " is newer than " +
             std::to_string(QorinConfig::config_version),
         pd0 + " is not foreign.", false},
        {"drive names no group", copy_edit([this](qrapi::QorinConfig& c) { record_of(c, guid(0))->set_dg_id(77); }), "",
         pd0 + " has been used in another foreign DG.", true},
        {"member without record",
         copy_edit([this](qrapi::QorinConfig& c) { c.mutable_pd_map_v3()->erase(record_of(c, guid(1))->pd_id()); }),
         "", guid(1) + " has no record in foreign config.", true},
        {"duplicate GUID records",
         copy_edit([this](qrapi::QorinConfig& c) {
             // Copied by value, because inserting into the map below may move the record it was
             // taken from. The twin has another id and no group, so only the shared GUID is at
             // fault.
             qrapi::PhysicalDriveConfig twin = *record_of(c, guid(0));
             twin.set_pd_id(20);
             twin.set_dg_id(-1);
             (*c.mutable_pd_map_v3())[20] = twin;
         }),
         "", guid(0) + " has more than one record in foreign config.", true},
        {"hotspare without record",
         copy_edit([this](qrapi::QorinConfig& c) { c.mutable_pd_map_v3()->erase(record_of(c, guid(2))->pd_id()); }),
         "", "", true},
    };
    const std::string file = config_file();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes the previous row, including its raised epoch, before the next damage is applied.
        write_bytes(0, start, pristine);
        row.damage();
        // Cleared after the damage so that only lines written by the two scans are searched.
        log.clear();
        const qrapi::ForeignDGScanReply dgs = dg_scan();
        const qrapi::ForeignHSScanReply hss = hs_scan();
        // Both lines are expected: a newer layout logs its version line and the general line about
        // the skipped copy. In the other skipped rows the two texts are the same.
        if (!row.warning.empty()) {
            EXPECT_TRUE(log.contains(row.warning));
            EXPECT_TRUE(log.contains(skipped));
        }
        EXPECT_EQ(listed_hs(hss, guid(0)) != nullptr, row.hs_listed);
        const qrapi::ForeignDGInfo* dg = listed_dg(dgs, dg_uuid);
        // The group stays listed even when drive 0's copy is skipped, because drive 1 still
        // carries an intact one.
        ASSERT_NE(dg, nullptr);
        if (row.dg_notes.empty()) {
            // The hotspare's own record went: the copy no longer lists it, the group is untouched.
            EXPECT_TRUE(dg->importable()) << dg->notes();
            EXPECT_EQ(listed_hs(hss, guid(2)), nullptr);
            // Only the hotspare is tried here. Importing the group would succeed and leave drives
            // that are no longer foreign for the checks below.
            expect_status(import_hs(guid(2)), grpc::NOT_FOUND, "PD GUID " + guid(2) + " not found");
        } else {
            EXPECT_FALSE(dg->importable());
            EXPECT_EQ(dg->notes(), row.dg_notes);
            EXPECT_EQ(import_dg(dg_uuid).error_code(), grpc::FAILED_PRECONDITION);
        }
        // Neither scans nor refused imports may write the configuration or change a drive's state,
        // whichever damage they met.
        EXPECT_EQ(config_file(), file);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(service->pds.at(guid(i))->state, qrapi::PDS_FOREIGN) << i;
    }
}

TEST_F(ForeignTest, GroupIdsStayWithinTheModuleSlots) {
    // Records of groups that never started, in every slot but 5; the MD range above does not count.
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        // The free slot lies between taken ones, so the import has to search for it: one past the
        // highest id would give 10, and the number of records would give 8.
        for (int id : {0, 1, 2, 3, 4, 6, 7, 9}) {
            qrapi::DriveGroupConfig rec;
            // The uuids differ from each other, so that every record stands for a group of its
            // own.
            rec.set_uuid(1000 + static_cast<uint64_t>(id));
            config->import_dg_conf(id, rec);
        }
    }
    // A member registered here as a hotspare leaves the hotspares before it joins.
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        service->hotspare_mgr->set_hotspare(service->pds.at(guid(0)), {-1});
    }
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    EXPECT_EQ(service->get_dg(dg_uuid)->dg_id, 5);
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(guid(0)));
    EXPECT_TRUE(log.contains("PD" + std::to_string(pd_id(0)) + ": removed from hotspare for DG import"));

    // Export it again: an inactive local copy with the same uuid, whose id the import takes back
    // although every slot is taken.
    qrapi::DriveGroupExportRequest exp;
    exp.set_dg_id(5);
    qrapi::DriveGroupExportReply exp_rep;
    ASSERT_TRUE(call(&Public::DriveGroupExport, exp, &exp_rep).ok());
    // The export leaves the group in the service, only inactive, and this is what the second
    // import has to deal with.
    ASSERT_FALSE(ActiveDGState(service->get_dg(dg_uuid)->state));
    const qrapi::ForeignDGScanReply scanned = dg_scan();
    const qrapi::ForeignDGInfo* listed = listed_dg(scanned, dg_uuid);
    ASSERT_NE(listed, nullptr);
    // An inactive local group with the same uuid is no obstacle, unlike an active one.
    EXPECT_TRUE(listed->importable()) << listed->notes();
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    EXPECT_EQ(service->get_dg(dg_uuid)->dg_id, 5);
    EXPECT_TRUE(ActiveDGState(service->get_dg(dg_uuid)->state));
    // The local copy was replaced: a second group beside it would make the count 2.
    EXPECT_EQ(service->dgs.size(), 1u);
}

TEST_F(ForeignTest, EveryGroupSlotTakenIsRefusedAndChangesNothing) {
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        // Ids 0 to 7 fill all eight slots, and none of these records is the foreign group's, so
        // there is no id to take back.
        for (int id = 0; id < 8; ++id) {
            qrapi::DriveGroupConfig rec;
            rec.set_uuid(1000 + static_cast<uint64_t>(id));
            config->import_dg_conf(id, rec);
        }
    }
    // Taken after the records were added, so the comparison below shows only what the refused
    // import did.
    const std::string file = config_file();
    expect_status(import_dg(dg_uuid), grpc::RESOURCE_EXHAUSTED, "The number of DGs have reached maximum 8");
    EXPECT_EQ(config_file(), file);
    const qrapi::ForeignDGScanReply scanned = dg_scan();
    ASSERT_NE(listed_dg(scanned, dg_uuid), nullptr);
    // The scan does not look at free slots, so the group is still offered as importable after the
    // refusal.
    EXPECT_TRUE(listed_dg(scanned, dg_uuid)->importable());
}

// A drive group the kernel module refuses to create: the import is undone step by step.
TEST_F(ForeignTest, FailedImportLeavesEverythingAsItWas) {
    // Collects what an import touches: both scan replies, each drive's stored record, and its
    // flags, state, group and hotspare registration in memory. Messages go through canonical(), as
    // map order could otherwise make equal snapshots differ.
    auto snapshot = [this] {
        std::vector<std::string> out{canonical(dg_scan()), canonical(hs_scan())};
        for (size_t i = 0; i < 3; ++i) {
            const auto& pd = service->pds.at(guid(i));
            out.push_back(canonical(config->get_pd_conf(pd->pd_id)));
            out.push_back(std::to_string(pd->flags) + "/" + std::to_string(pd->state) + "/" +
                          std::to_string(pd->dg_id) + "/" + std::to_string(service->hotspare_mgr->is_hotspare(pd->guid)));
        }
        return out;
    };
    // A member that is a hotspare here gets its registration back.
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        service->hotspare_mgr->set_hotspare(service->pds.at(guid(1)), {-1});
    }
    // Taken after the hotspare registration, so the undo has to restore that as well.
    const std::vector<std::string> before = snapshot();
    // Only the next creation request fails. By then the import has already changed its members,
    // and the later attempt goes through without further preparation.
    machine.sim->requests().fail_next(QORIN_IOC_CREATE_DG, -EIO);
    expect_status(import_dg(dg_uuid), grpc::FAILED_PRECONDITION,
                  "Failed to import DG UUID " + std::to_string(dg_uuid) + " to DG0");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(service->dgs.empty());
    // The file is checked apart from the snapshot, which reads the configuration in memory.
    EXPECT_EQ(stored_file().dg_map().count(0), 0u);

    // A clean second import shows that the undo left nothing behind that would block it.
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    EXPECT_TRUE(ActiveDGState(service->get_dg(dg_uuid)->state));
}

TEST_F(ForeignTest, FailedImportOverALocalCopyBringsTheCopyBack) {
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    qrapi::DriveGroupExportRequest exp;
    // Exporting turns the imported group into an inactive local copy, so the failed import has an
    // old state to bring back and not just a new one to remove.
    exp.set_dg_id(0);
    qrapi::DriveGroupExportReply exp_rep;
    ASSERT_TRUE(call(&Public::DriveGroupExport, exp, &exp_rep).ok());
    const std::string before_dg = canonical(dg_scan());
    // The record comes from the file and is compared there again, so the undo must also have
    // restored what is on disk.
    const std::string before_record = canonical(stored_file().dg_map().at(0));

    machine.sim->requests().fail_next(QORIN_IOC_CREATE_DG, -EIO);
    expect_status(import_dg(dg_uuid), grpc::FAILED_PRECONDITION,
                  "Failed to import DG UUID " + std::to_string(dg_uuid) + " to DG0");
    EXPECT_EQ(canonical(dg_scan()), before_dg);
    auto local = service->get_dg(0);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->uuid, dg_uuid);
    EXPECT_FALSE(ActiveDGState(local->state));
    EXPECT_EQ(canonical(stored_file().dg_map().at(0)), before_record);
    // The members must point to the local group again, although it is inactive.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(service->pds.at(guid(i))->dg_id, 0);

    ASSERT_TRUE(import_dg(dg_uuid).ok());
    EXPECT_TRUE(ActiveDGState(service->get_dg(dg_uuid)->state));
}

TEST_F(ForeignTest, TheNewestCopyDescribesTheGroupAndEqualEpochsKeepTheSmallerGuid) {
    // The scan reads drives in GUID order, which need not be the index order, so the cases are
    // phrased as first and second and work either way round.
    const size_t first = guid(0) < guid(1) ? 0 : 1, second = 1 - first;  // in the scan's GUID order
    const std::string pristine[2] = {read_bytes(0, meta_start(0), QORIN_META_CONFIG_RANGE_SIZE),
                                     read_bytes(1, meta_start(1), QORIN_META_CONFIG_RANGE_SIZE)};
    // The steps are added to each copy's own epoch. The equal case therefore relies on both
    // undamaged copies carrying the same epoch, as steps of 3 and 3 keep them level.
    const struct Case {
        const char* name;
        size_t winner;
        uint64_t winner_step, loser_step;
    } cases[] = {
        {"newer read first", first, 4, 2},
        {"newer read last", second, 4, 2},
        {"equal epochs", first, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both copies are restored, so the steps count from the same start in every case and do
        // not add up over the loop.
        for (size_t i = 0; i < 2; ++i) write_bytes(i, meta_start(i), pristine[i]);
        // The losing copy names a member that is nowhere: had it been kept, the group would not
        // be importable.
        rewrite_copy(
            1 - c.winner,
            [this](qrapi::QorinConfig& conf) {
                (*group_of(conf)->mutable_physical_drives_map())[2] = "nqn.test:stale";
                // The two descriptions tell the copies apart once the group has been imported.
                group_of(conf)->set_description("stale");
            },
            c.loser_step);
        rewrite_copy(c.winner, [this](qrapi::QorinConfig& conf) { group_of(conf)->set_description("kept"); },
                     c.winner_step);
        const qrapi::ForeignDGScanReply scanned = dg_scan();
        const qrapi::ForeignDGInfo* dg = listed_dg(scanned, dg_uuid);
        ASSERT_NE(dg, nullptr);
        EXPECT_TRUE(dg->importable()) << dg->notes();
        // The stale copy lists a third member, so a count of 2 shows that the members come from
        // the winner alone and are not merged.
        EXPECT_EQ(dg->pd_info_size(), 2);
    }
    // The drives still hold the copies of the last case, with equal epochs. The stored description
    // shows that the import chooses the same copy as the scan.
    ASSERT_TRUE(import_dg(dg_uuid).ok());
    EXPECT_EQ(stored_file().dg_map().at(0).description(), "kept");
}

}  // namespace
