// The hotspare manager: registration, its inverted form in the configuration, group deletion and
// the choice of a hotspare for a degraded group.
#include "tests/server/pd/pd_fixture.h"

namespace pd_test {
namespace {

using Stored = std::map<int, std::set<std::string>>;

class HotspareTest : public PDTest {
protected:
    void SetUp() override {
        PDTest::SetUp();
        mgr = QorinHotspareManager::get_instance();
    }
    // The hotspares as the configuration keeps them.
    Stored stored() const {
        Stored out;
        for (const auto& [dg, pds] : config->stored().hotspares())
            for (const auto& guid : pds.pd_guids()) out[dg].insert(guid);
        return out;
    }
    // An unconfigured good drive with an LED, in the service's map.
    std::shared_ptr<TestDrive> drive(const std::string& guid, uint32_t flags = 0) {
        auto pd = ready_drive(flags, guid);
        pd->led_supported = true;
        pd->dev_path = "/dev/" + guid;
        pds[guid] = pd;
        return pd;
    }
    std::string pick(int dg_id, const QorinHotspareManager::CheckFn& check = accept) {
        std::string guid;
        const int rc = mgr->get_hotspare(dg_id, check, nullptr, pds, guid);
        return rc == 0 ? guid : std::to_string(rc);
    }
    static int accept(const std::shared_ptr<QorinPhysicalDrive>&, QorinPhysicalDrive::PDAttrs&, std::string&) {
        return 0;
    }

    std::shared_ptr<QorinHotspareManager> mgr;
    QorinHotspareManager::PDMap pds;
};

TEST_F(HotspareTest, RegistrationIsPersistedInvertedAndLightsTheLed) {
    auto a = drive("a");
    auto b = drive("b");
    mgr->set_hotspare(a, {1, 2});
    mgr->set_hotspare(b, {-1});
    EXPECT_TRUE(mgr->is_hotspare("a"));
    EXPECT_FALSE(mgr->is_global_hotspare("a"));
    EXPECT_TRUE(mgr->is_global_hotspare("b"));
    std::set<int> dgs{9};
    mgr->get_target_dgs("b", dgs);
    EXPECT_EQ(dgs, std::set<int>{-1});
    mgr->get_target_dgs("c", dgs);
    EXPECT_TRUE(dgs.empty());
    EXPECT_EQ(stored(), (Stored{{-1, {"b"}}, {1, {"a"}}, {2, {"a"}}}));
    EXPECT_EQ(path_pattern("/dev/a"), qrapi::LP_HOTSPARE);

    mgr->set_hotspare(a, {2});  // replaces the set
    EXPECT_EQ(stored(), (Stored{{-1, {"b"}}, {2, {"a"}}}));
    config->changed = false;
    mgr->set_hotspare(a, {});  // an empty set unregisters
    EXPECT_FALSE(mgr->is_hotspare("a"));
    EXPECT_EQ(stored(), (Stored{{-1, {"b"}}}));
    EXPECT_TRUE(config->changed);
    EXPECT_EQ(path_pattern("/dev/a"), qrapi::LP_NORMAL);
    mgr->unset_hotspare(b);
    mgr->unset_hotspare(b);  // not registered: nothing more
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(path_pattern("/dev/b"), qrapi::LP_NORMAL);
}

TEST_F(HotspareTest, LoadingGathersTheGroupsOfEachGuidAndARestartKeepsThem) {
    config->update_hotspares({{1, {"g", "h"}}, {3, {"g"}}});
    QorinHotspareManager loaded(config);
    EXPECT_EQ(loaded.hotspares, (std::map<std::string, std::set<int>>{{"g", {1, 3}}, {"h", {1}}}));

    ASSERT_EQ(config->write(nullptr, true), 0);
    cleaner.restart();
    config = QorinConfig::get_instance();
    EXPECT_EQ(QorinHotspareManager::get_instance()->hotspares, loaded.hotspares);
    EXPECT_NE(QorinHotspareManager::get_instance(), mgr);
}

TEST_F(HotspareTest, DeletingAGroupUnregistersOnlyWhatServedItAlone) {
    auto only1 = drive("only1");
    auto both = drive("both");
    auto global = drive("global");
    mgr->set_hotspare(only1, {1});
    mgr->set_hotspare(both, {1, 2});
    mgr->set_hotspare(global, {-1});
    mgr->unset_hotspare(1, pds);
    EXPECT_FALSE(mgr->is_hotspare("only1"));
    EXPECT_EQ(mgr->hotspares.at("both"), std::set<int>{2});
    EXPECT_TRUE(mgr->is_global_hotspare("global"));
    EXPECT_EQ(stored(), (Stored{{-1, {"global"}}, {2, {"both"}}}));
    // The LED asks after the drive is unregistered, so it no longer shows a hotspare.
    EXPECT_EQ(path_pattern("/dev/only1"), qrapi::LP_NORMAL);
    EXPECT_EQ(path_pattern("/dev/both"), qrapi::LP_HOTSPARE);

    // A registration whose drive is not in the map is dropped with a warning.
    mgr->set_hotspare(drive("gone"), {2});
    pds.erase("gone");
    mgr->unset_hotspare(2, pds);
    EXPECT_FALSE(mgr->is_hotspare("gone"));
    EXPECT_FALSE(mgr->is_hotspare("both"));
    EXPECT_GE(line_of("Hotspare gone has no drive, skipped"), 0);
}

TEST_F(HotspareTest, SelectionTakesTheFirstFittingGoodDriveInGuidOrder) {
    auto a = drive("nqn.a");
    auto b = drive("nqn.b");
    mgr->set_hotspare(a, {1});
    mgr->set_hotspare(b, {-1});
    EXPECT_EQ(pick(1), "nqn.a");
    EXPECT_EQ(pick(2), "nqn.b");
    mgr->set_hotspare(a, {-1});
    mgr->set_hotspare(b, {1});
    EXPECT_EQ(pick(1), "nqn.a");  // a dedicated hotspare has no precedence

    // Neither a bad nor a missing drive is chosen; the check decides among the rest.
    a->set_flag(qrapi::PDF_ERROR);
    EXPECT_EQ(a->state, qrapi::PDS_UNCONFIGURED_BAD);
    b->set_missing();
    EXPECT_EQ(pick(1), "-2");
    auto c = drive("nqn.c", qrapi::PDF_WRITE_UNCOR | qrapi::PDF_DISCARD_ZERO_SUPPORTED);
    auto d = drive("nqn.d", qrapi::PDF_WRITE_UNCOR | qrapi::PDF_DISABLE_WRUNCOR | qrapi::PDF_VWC_ALWAYS_ON);
    c->nr_sects = 1000;
    d->nr_sects = 2000;
    d->lba_shift = 12;
    mgr->set_hotspare(c, {1});
    mgr->set_hotspare(d, {1});
    std::vector<QorinPhysicalDrive::PDAttrs> seen;
    auto big_enough = [&](const std::shared_ptr<QorinPhysicalDrive>&, QorinPhysicalDrive::PDAttrs& attrs,
                          std::string& err) {
        EXPECT_TRUE(err.empty());
        err = "too small";
        seen.push_back(attrs);
        return attrs.nr_sects >= 1500 ? 0 : -22;
    };
    EXPECT_EQ(pick(1, big_enough), "nqn.d");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/dev/nqn.c");
    EXPECT_EQ(seen[0].type, qrapi::PDT_NVME_PCI);
    EXPECT_TRUE(seen[0].write_uncor);
    EXPECT_TRUE(seen[0].discard_zero);
    EXPECT_FALSE(seen[0].vwc_always_on);
    EXPECT_FALSE(seen[1].write_uncor);  // disabled by the operator
    EXPECT_TRUE(seen[1].vwc_always_on);
    EXPECT_EQ(seen[1].lba_shift, 12u);
    EXPECT_EQ(seen[1].timeout_ms, 20000u);

    // A registered GUID missing from the map is skipped.
    pds.erase("nqn.c");
    EXPECT_EQ(pick(1), "nqn.d");
    EXPECT_EQ(pick(5), "-2");
}

}  // namespace
}  // namespace pd_test
