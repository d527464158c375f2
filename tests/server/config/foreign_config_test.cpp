// Configuration copies of foreign drives: parsing, the indexes for import and the lookups, on
// copies as another system writes them, broken ones included.
#include "server/config/foreign_config.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// The two halves differ, so a copy whose halves were swapped while parsing would not match the
// expected system uuid.
constexpr uint64_t HIGH = 0x2000000000000002;
constexpr uint64_t LOW = 0x2000000000000001;
constexpr uint64_t UUID0 = 0x1000, UUID1 = 0x1001, UUID2 = 0x1002;

// The position in `guids` becomes the key in the group's drive map, so {"a", "b", "c"} is stored
// as 0, 1 and 2, the same keys that `ForeignDG::pds` is expected to show. An empty list makes a
// group without members.
qrapi::DriveGroupConfig& add_dg(qrapi::QorinConfig& c, int id, uint64_t uuid, qrapi::DriveGroupMode mode,
                                std::vector<std::string> guids) {
    auto& dg = (*c.mutable_dg_map())[id];
    dg.set_dg_id(id);
    dg.set_uuid(uuid);
    dg.set_mode(mode);
    for (size_t i = 0; i < guids.size(); ++i) (*dg.mutable_physical_drives_map())[static_cast<int>(i)] = guids[i];
    return dg;
}

// `cache` packs a place into one number: the group id in the upper 16 bits, the virtual drive id
// in the lower 16, and -1 for no cache. The group's own id is read from `dg`, so it must be set
// before this call.
qrapi::VirtualDriveConfig& add_vd(qrapi::DriveGroupConfig& dg, int id, int32_t cache) {
    auto& vd = (*dg.mutable_virtual_drives_map())[id];
    vd.set_dg_id(dg.dg_id());
    vd.set_vd_id(id);
    vd.set_cache_dg_vd_id(cache);
    return vd;
}

// Fills the id-keyed map of the newer layouts. `dg_id` is the group's number within this copy, not
// its uuid; -1 stands for no group.
void add_pd(qrapi::QorinConfig& c, int id, const std::string& guid, int dg_id) {
    auto& pd = (*c.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_guid(guid);
    pd.set_dg_id(dg_id);
}

// Three groups: 0 (RAID5) has a virtual drive behind the stripe cache of group 1; group 2's
// virtual drive is exported. Drives of groups 0 and 1, one unconfigured, one hotspare under two keys.
qrapi::QorinConfig sample() {
    qrapi::QorinConfig c;
    c.set_config_ver(9);
    c.set_config_epoch(12);
    c.set_uuid_high(HIGH);
    c.set_uuid_low(LOW);
    auto& dg0 = add_dg(c, 0, UUID0, qrapi::DGM_RAID5, {"a", "b", "c"});
    add_vd(dg0, 0, -1);
    // (1 << 16) | 0 is 65536, virtual drive 0 of group 1. This one link puts group 0 among the
    // cached groups and group 1 among the cache groups.
    add_vd(dg0, 1, (1 << 16) | 0);
    auto& dg1 = add_dg(c, 1, UUID1, qrapi::DGM_RAID1, {"d", "e"});
    add_vd(dg1, 0, -1);
    auto& dg2 = add_dg(c, 2, UUID2, qrapi::DGM_RAID0, {"f"});
    add_vd(dg2, 0, -1).add_exported_targets(3);
    add_pd(c, 0, "a", 0);
    add_pd(c, 1, "b", 0);
    // Members "c", "e" and "f" get no drive record, so the copy has five drive records for six
    // group members. The group index must still list "c", since it comes from the group's own map.
    add_pd(c, 2, "d", 1);
    add_pd(c, 3, "free", -1);
    add_pd(c, 4, "spare", -1);
    (*c.mutable_hotspares())[-1].add_pd_guids("spare");
    (*c.mutable_hotspares())[1].add_pd_guids("spare");
    (*c.mutable_hotspares())[1].add_pd_guids("free");
    return c;
}

// Goes through the serialized bytes, so each test sees what a reader of a drive would get. The
// result is null when the bytes do not parse.
std::shared_ptr<ForeignConfig> parsed(const qrapi::QorinConfig& c) { return ForeignConfig::parse(c.SerializeAsString()); }

TEST(ForeignConfig, IndexesOfACopy) {
    auto f = parsed(sample());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->conf().config_epoch(), 12u) << "every field of the copy stays readable";
    const qorin_conf_uuid_t conf_uuid{HIGH, LOW};

    ASSERT_EQ(f->foreign_pds.size(), 5u);
    EXPECT_EQ(f->foreign_pds.at("a").conf_uuid, conf_uuid);
    EXPECT_EQ(f->foreign_pds.at("a").dg_uuid, UUID0);
    EXPECT_EQ(f->foreign_pds.at("d").dg_uuid, UUID1);
    EXPECT_EQ(f->foreign_pds.at("free").dg_uuid, 0u) << "dg_id -1: in no group";

    ASSERT_EQ(f->foreign_dgs.size(), 3u);
    const ForeignDG& dg0 = f->foreign_dgs.at(UUID0);
    EXPECT_EQ(dg0.conf_uuid, conf_uuid);
    EXPECT_EQ(dg0.dg_uuid, UUID0);
    EXPECT_EQ(dg0.mode, qrapi::DGM_RAID5);
    EXPECT_EQ(dg0.pds, (std::map<int32_t, std::string>{{0, "a"}, {1, "b"}, {2, "c"}}));

    EXPECT_EQ(f->stripe_cached_dgs, std::set<uint64_t>{UUID0});
    EXPECT_EQ(f->stripe_cache_dgs, std::set<uint64_t>{UUID1});
    EXPECT_EQ(f->exported_dgs, std::set<uint64_t>{UUID2});
    // The copy maps a group key to GUIDs and the index turns that round: "spare", listed under -1
    // and 1, gets both keys, while "free" gets only 1.
    EXPECT_EQ(f->hotspare_guids, (std::map<std::string, std::set<int32_t>>{{"spare", {-1, 1}}, {"free", {1}}}));
}

TEST(ForeignConfig, Lookups) {
    auto c = sample();
    // A second record with a known uuid and GUID under higher keys: the first in key order wins.
    add_dg(c, 7, UUID1, qrapi::DGM_RAID6, {});
    // Group 7 carries UUID1, so if this later record won, drive "a" would show UUID1 instead of
    // UUID0. Protobuf maps iterate in no defined order, so the parser has to establish key order
    // itself for the first record to win reliably.
    add_pd(c, 9, "a", 7);
    auto f = parsed(c);
    ASSERT_TRUE(f);
    // The argument's type picks the lookup: a 32-bit value is a group id, a 64-bit one a uuid. The
    // explicit types matter, as a bare 0x9999 is an int and would be looked up as an id.
    ASSERT_NE(f->get_dg_conf(int32_t{2}), nullptr);
    EXPECT_EQ(f->get_dg_conf(int32_t{2})->uuid(), UUID2);
    EXPECT_EQ(f->get_dg_conf(int32_t{5}), nullptr);
    ASSERT_NE(f->get_dg_conf(UUID1), nullptr);
    EXPECT_EQ(f->get_dg_conf(UUID1)->dg_id(), 1);
    EXPECT_EQ(f->get_dg_conf(uint64_t{0x9999}), nullptr);
    ASSERT_NE(f->get_pd_conf("a"), nullptr);
    EXPECT_EQ(f->get_pd_conf("a")->pd_id(), 0);
    EXPECT_EQ(f->get_pd_conf("absent"), nullptr);
    EXPECT_EQ(f->foreign_pds.at("a").dg_uuid, UUID0) << "the earlier record of a GUID stays";
    EXPECT_EQ(f->foreign_dgs.at(UUID1).mode, qrapi::DGM_RAID1) << "the earlier group of a uuid stays";
}

TEST(ForeignConfig, EmptyAndOldCopies) {
    auto empty = ForeignConfig::parse("");
    ASSERT_TRUE(empty) << "an empty payload is an empty configuration";
    EXPECT_TRUE(empty->foreign_pds.empty() && empty->foreign_dgs.empty() && empty->stripe_cache_dgs.empty() &&
                empty->stripe_cached_dgs.empty() && empty->exported_dgs.empty() && empty->hotspare_guids.empty());

    // Layouts below 3 keep their drives in the GUID-keyed map only.
    qrapi::QorinConfig old;
    old.set_config_ver(2);
    (*old.mutable_pd_map())["a"].set_guid("a");
    // Groups are indexed whatever the layout version, so this group is found although its drive is
    // not.
    add_dg(old, 0, UUID0, qrapi::DGM_RAID1, {"a"});
    auto f = parsed(old);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->foreign_pds.empty());
    EXPECT_EQ(f->foreign_dgs.size(), 1u);
}

// References to groups that the copy lacks come from another system's drive: skipped, never fatal.
TEST(ForeignConfig, BrokenReferencesAreSkipped) {
    auto c = sample();
    // The sample has groups 0 to 2, so group 6 resolves to nothing and the drive gets uuid 0, just
    // like a drive with `dg_id` -1.
    add_pd(c, 5, "orphan", 6);
    add_vd(c.mutable_dg_map()->at(2), 1, (6 << 16) | 1);  // cache in a group the copy lacks
    add_vd(c.mutable_dg_map()->at(1), 1, -2);             // a negative group id
    auto f = parsed(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->foreign_pds.at("orphan").dg_uuid, 0u);
    // Only -1 means no cache. Groups 1 and 2 therefore count as cached even though their cache
    // group cannot be found, while the set of cache groups takes only those that resolve.
    EXPECT_EQ(f->stripe_cached_dgs, (std::set<uint64_t>{UUID0, UUID1, UUID2}));
    EXPECT_EQ(f->stripe_cache_dgs, std::set<uint64_t>{UUID1});
}

TEST(ForeignConfig, APayloadThatDoesNotParseGivesNothingAndLogsNothing) {
    LogCapture logs;
    // Every 0xff byte says that another byte follows, so the four never complete a field tag.
    EXPECT_FALSE(ForeignConfig::parse(std::string("\xff\xff\xff\xff", 4)));
    std::string cut = sample().SerializeAsString();
    // The cut must land inside a field: a protobuf message that ends exactly between two fields
    // still parses.
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(ForeignConfig::parse(cut));
    EXPECT_TRUE(logs.lines().empty());
}

TEST(ForeignConfig, SystemUuidsOrderByHighThenLow) {
    // The larger low half must not outweigh the smaller high half.
    EXPECT_LT((qorin_conf_uuid_t{1, 9}), (qorin_conf_uuid_t{2, 0}));
    EXPECT_LT((qorin_conf_uuid_t{2, 0}), (qorin_conf_uuid_t{2, 1}));
    EXPECT_EQ((qorin_conf_uuid_t{2, 1}), (qorin_conf_uuid_t{2, 1}));
}

}  // namespace
