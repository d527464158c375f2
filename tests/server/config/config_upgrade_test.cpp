#include "tests/server/config/config_fixture.h"

#include "server/config/config_upgrade.h"
#include "server/config/drive_group_basics.h"
#include "server/config/resource_serial.h"
#include "server/config/resource_uuid.h"
#include "server/pd/qorin_physical_drive.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <map>

namespace config_test {
namespace {

using L = spdlog::level::level_enum;

constexpr uint64_t VERSION_1_4 = 1ull << 40 | 4ull << 32 | 2ull << 16 | 100;  // 1.4.2-100
const std::string REMOTE_A = "nqn.2020-01.io.remote:a";
const std::string REMOTE_B = "nqn.2020-01.io.remote:b";
const std::string WWID_A1 = "uuid.4f3a2c1e-0000-4000-8000-00000000a001";
const std::string MD_FILE = "/etc/qorin/qorin_md.conf";

// A group as old releases stored it: members in slots 0..n-1, VDs 0..n-1 of the given sizes, laid
// one after the other unless `offsets` is false (layout 0 had no offsets).
qrapi::DriveGroupConfig group(int id, qrapi::DriveGroupMode mode, const std::vector<std::string>& members,
                              uint64_t block_num, const std::vector<uint64_t>& vds, bool offsets = true) {
    qrapi::DriveGroupConfig dg;
    dg.set_dg_id(id);
    dg.set_mode(mode);
    dg.set_block_num(block_num);
    dg.set_rebuild_speed(qrapi::RBS_HIGH);
    for (size_t i = 0; i < members.size(); ++i) (*dg.mutable_physical_drives_map())[static_cast<int>(i)] = members[i];
    uint64_t offset = 0;
    for (size_t k = 0; k < vds.size(); ++k) {
        auto& vd = (*dg.mutable_virtual_drives_map())[static_cast<int>(k)];
        vd.set_dg_id(id);
        vd.set_vd_id(static_cast<int>(k));
        vd.set_block_num(vds[k]);
        if (offsets) vd.set_block_offset(offset);
        offset += vds[k];
    }
    return dg;
}

qrapi::QorinConfig layout(uint32_t ver) {
    auto c = current_message(5);
    c.set_config_ver(ver);
    return c;
}

// A drive of the old table kept by GUID, and its id.
void add_old_pd(qrapi::QorinConfig& c, int id, const std::string& guid, qrapi::PhysicalDriveType type) {
    auto& pd = (*c.mutable_pd_map())[guid];
    pd.set_pd_id(id);
    pd.set_guid(guid);
    pd.set_pd_type(type);
    pd.set_flags(qrapi::PDF_USED);
    (*c.mutable_pd_id_map())[id] = guid;
}

// A connection held by the upgrade; its release is the disconnect.
struct Connection {
    std::function<void()> on_release;
    ~Connection() { on_release(); }
};

// Every upgrade test runs on a machine root with the host's NVMe class (empty until a test
// presents subsystems), the drives' own GUID lookup, and a fake clock, so the upgrade's second of
// waiting and its uuids' milliseconds pass at once.
class UpgradeTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        root.mkdir("/sys/class/nvme-subsystem");
        qorin_set_pd_guid_resolver(&QorinPhysicalDrive::guid_get_path_type);
    }
    void TearDown() override {
        qorin_set_upgrade_target_connector(nullptr);
        qorin_set_pd_guid_resolver(&QorinPhysicalDrive::guid_get_path_type);
        ConfigTest::TearDown();
    }

    // Presents an NVMe subsystem as the host's NVMe driver shows it: one controller over
    // `transport` with the namespaces `wwids` (by namespace id).
    void present_subsystem(int n, const std::string& nqn, const std::string& transport,
                           const std::map<int, std::string>& wwids) const {
        const std::string dir = subsystem_dir(n), ctrl = "nvme" + std::to_string(n);
        root.write(dir + "/subsysnqn", nqn + "\n");
        root.write(dir + "/model", "Test NVMe\n");
        root.write(dir + "/serial", "S" + std::to_string(n) + "\n");
        root.write(dir + "/firmware_rev", "1.0\n");
        root.write(dir + "/" + ctrl + "/transport", transport + "\n");
        root.write(dir + "/" + ctrl + "/address",
                   transport == "pcie" ? "0000:0" + std::to_string(n) + ":00.0\n" : "traddr=10.0.0.9,trsvcid=4420\n");
        root.write(dir + "/" + ctrl + "/rescan_controller", "");
        for (const auto& [nsid, wwid] : wwids) {
            const std::string ns = dir + "/" + ctrl + "/" + ctrl + "c" + std::to_string(n) + "n" + std::to_string(nsid);
            root.write(ns + "/nsid", std::to_string(nsid) + "\n");
            root.write(ns + "/wwid", wwid + "\n");
            root.write(ns + "/size", "2097152\n");
        }
    }
    static std::string subsystem_dir(int n) { return "/sys/class/nvme-subsystem/nvme-subsys" + std::to_string(n); }

    // Stands in for the NVMe-oF host: connecting any target presents the remote subsystems A (with
    // namespace 1) and B (namespace 2 only); releasing the connection takes them away again.
    void serve_remote_targets() {
        qorin_set_upgrade_target_connector([this](const qrapi::NVMeoFTarget& target, const std::string&) -> std::shared_ptr<void> {
            connected.push_back(target.trans_addr());
            present_subsystem(5, REMOTE_A, "tcp", {{1, WWID_A1}});
            present_subsystem(6, REMOTE_B, "tcp", {{2, "uuid.b2"}});
            auto connection = std::make_shared<Connection>();
            connection->on_release = [this] {
                ++released;
                std::filesystem::remove_all(root.path(subsystem_dir(5)));
                std::filesystem::remove_all(root.path(subsystem_dir(6)));
            };
            return connection;
        });
    }

    // Runs the chain on a copy of `c` and leaves the result in `c`.
    static bool upgrade(qrapi::QorinConfig& c) {
        QorinConfig config;
        *config.mutable_stored() = c;
        const bool ok = config.upgrade_config();
        c = config.stored();
        return ok;
    }

    static std::vector<CapturedLine> at_least(const LogCapture& logs, L level) {
        std::vector<CapturedLine> out;
        for (auto& line : logs.lines())
            if (line.level >= level) out.push_back(line);
        return out;
    }

    FakeClock clock;
    std::vector<std::string> connected;
    int released = 0;
};

TEST_F(UpgradeTest, TheCurrentLayoutIsLeftAlone) {
    auto c = layout(9);
    add_old_pd(c, 0, "eui.a", qrapi::PDT_NVME_PCI);
    (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID5, {"eui.a"}, 1000, {1000});
    const std::string before = c.SerializeAsString();
    EXPECT_TRUE(upgrade(c));
    EXPECT_EQ(c.SerializeAsString(), before);
}

TEST_F(UpgradeTest, Layout0PassesThroughEveryStep) {
    present_subsystem(0, "nqn.2019-01.com.vendor:pci0", "pcie", {{1, "eui.a"}});
    present_subsystem(1, "nqn.2019-01.com.vendor:pci1", "pcie", {{1, "eui.b"}});
    auto c = layout(0);
    c.set_uuid_low(0);
    c.set_uuid_high(0);
    add_old_pd(c, 0, "eui.a", qrapi::PDT_NVME_PCI);
    add_old_pd(c, 1, "eui.b", qrapi::PDT_NVME_PCI);
    auto dg = group(0, qrapi::DGM_RAID1, {"eui.a", "eui.b"}, 180, {100, 50, 30}, false);
    dg.set_flags(qrapi::DGF_AUTO_FAILOVER | qrapi::DGF_INIT);
    dg.set_prefer_controller(1);
    (*c.mutable_dg_map())[0] = dg;
    ASSERT_TRUE(upgrade(c));

    const auto& g = c.dg_map().at(0);
    const uint64_t offsets[] = {0, 100, 150};
    for (int k = 0; k < 3; ++k) {
        const auto& vd = g.virtual_drives_map().at(k);
        EXPECT_EQ(vd.block_offset(), offsets[k]) << k;
        EXPECT_EQ(vd.cache_dg_vd_id(), -1) << k;
        EXPECT_EQ(get_resource_type(vd.uuid()), RES_VD) << k;
    }
    // Identity from mode, members in slot order, id and size, with no separators.
    const std::string serial = serial_of_text("2eui.aeui.b0180");
    EXPECT_EQ(g.serial(), serial);
    EXPECT_EQ(g.nqn(), std::string(QORIN_DG_NQN_PREFIX) + "QORIN-TQ" + serial);
    EXPECT_EQ(g.model(), "QORIN-TQ");
    EXPECT_EQ(g.fw_rev(), "0.01");
    EXPECT_EQ(g.flags(), static_cast<uint32_t>(qrapi::DGF_INIT));
    EXPECT_EQ(g.prefer_controller(), 0);
    EXPECT_EQ(g.init_type(), qrapi::DGIT_DEFAULT) << "sync_pos 0";
    EXPECT_EQ(g.block_num(), 180u);
    EXPECT_EQ(get_resource_type(g.uuid()), RES_DG);
    for (auto speed : {g.cc_speed(), g.init_speed(), g.resync_speed(), g.copyback_speed(), g.transform_speed()})
        EXPECT_EQ(speed, qrapi::RBS_HIGH);
    ASSERT_TRUE(g.has_copyback_config());
    EXPECT_FALSE(g.copyback_config().running());

    ASSERT_EQ(c.pd_map_v3().size(), 2u);
    for (const auto& [id, pd] : c.pd_map_v3()) {
        EXPECT_EQ(pd.guid(), id == 0 ? "eui.a" : "eui.b");
        EXPECT_EQ(pd.pd_type(), qrapi::PDT_NVME_PCI);
        EXPECT_EQ(pd.timeout_ms(), 120000u);
        EXPECT_EQ(pd.flags(), static_cast<uint32_t>(qrapi::PDF_USED));
        EXPECT_EQ(get_resource_type(pd.uuid()), RES_PD);
    }
    EXPECT_TRUE(c.pd_map().empty());
    EXPECT_TRUE(c.pd_id_map().empty());
    ASSERT_EQ(c.controller_map().count(0), 1u);
    EXPECT_EQ(c.controller_map().at(0).flags(), 0u);
    EXPECT_EQ(get_resource_type(c.controller_map().at(0).uuid()), RES_CONTROLLER);
    EXPECT_NE(c.uuid_low(), 0u);
    EXPECT_NE(c.uuid_high(), 0u);
    EXPECT_TRUE(c.has_cc_conf());
}

TEST_F(UpgradeTest, StripeAlignmentOfLayout3) {
    struct Case {
        const char* name;
        uint64_t block_num;
        std::vector<uint64_t> vds;
        bool ok;
        uint64_t dg_blocks;
        std::vector<uint64_t> vd_blocks;
        std::vector<CapturedLine> lines;
    };
    const Case cases[] = {
        {"group and its one VD unaligned", 1000, {1000}, true, 1002, {1002},
         {{L::info, "DG0: dg_block_num (1000) is not stripe aligned, changed to 1002"},
          {L::info, "DG0/VD0: legacy format and can be upgraded (lba range 0~1002 to 1002)"}}},
        {"only the last VD's end unaligned", 2001, {999, 1000}, true, 2001, {999, 1002},
         {{L::info, "DG0/VD1: legacy format and can be upgraded (lba range 999~1002 to 1002)"}}},
        {"a VD before the last ends unaligned", 1002, {1000, 2}, false, 0, {},
         {{L::err, "DG0/VD0: legacy format but cannot be upgraded due to incompatible lba range 0~1000"}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto c = layout(3);
        (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID5, {"g0", "g1", "g2", "g3"}, t.block_num, t.vds);
        LogCapture logs;
        ASSERT_EQ(upgrade(c), t.ok);
        EXPECT_EQ(at_least(logs, L::info), t.lines);
        if (!t.ok) continue;
        EXPECT_EQ(c.dg_map().at(0).block_num(), t.dg_blocks);
        for (size_t k = 0; k < t.vd_blocks.size(); ++k)
            EXPECT_EQ(c.dg_map().at(0).virtual_drives_map().at(static_cast<int>(k)).block_num(), t.vd_blocks[k]);
    }
}

TEST_F(UpgradeTest, AFailedUpgradeLeavesTheFileAsItWas) {
    auto c = layout(3);
    (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID5, {"g0", "g1", "g2", "g3"}, 1002, {1000, 2});
    const std::string bytes = file_form(c);
    put_file(bytes);
    LogCapture logs;
    EXPECT_FALSE(reload());
    EXPECT_TRUE(logs.contains("Failed to upgrade config from version 3 to 9"));
    EXPECT_EQ(file(), bytes);
}

// Layout 2 kept drives by GUID, remote ones by their subsystem's NQN.
TEST_F(UpgradeTest, Layout2DrivesAreKeptByIdAndRemoteOnesByTheirWWID) {
    serve_remote_targets();
    present_subsystem(0, "nqn.2019-01.com.vendor:pci0", "pcie", {{1, "eui.pci0"}});
    auto c = layout(2);
    auto& target = (*c.mutable_target_map())[0];
    target.set_trans_type("tcp");
    target.set_trans_addr("10.0.0.9");
    target.set_addr_fam("ipv4");
    target.set_srvc_id("4420");
    add_old_pd(c, 0, "eui.pci0", qrapi::PDT_NVME_PCI);
    add_old_pd(c, 1, REMOTE_A, qrapi::PDT_NVME_FABRIC);
    add_old_pd(c, 2, REMOTE_B, qrapi::PDT_NVME_FABRIC);
    add_old_pd(c, 3, "nqn.2020-01.io.remote:gone", qrapi::PDT_NVME_FABRIC);
    (*c.mutable_pd_map())["eui.orphan"].set_guid("eui.orphan");  // no id names it
    auto mirror = group(0, qrapi::DGM_RAID1, {"eui.pci0", REMOTE_A}, 100, {100});
    mirror.set_flags(qrapi::DGF_INIT);
    mirror.set_sync_pos(10);
    (*c.mutable_dg_map())[0] = mirror;
    auto stripe = group(1, qrapi::DGM_RAID0, {REMOTE_B}, 100, {100});
    stripe.set_flags(qrapi::DGF_INIT);
    (*c.mutable_dg_map())[1] = stripe;

    LogCapture logs;
    ASSERT_TRUE(upgrade(c));
    EXPECT_EQ(connected, std::vector<std::string>{"10.0.0.9"});
    EXPECT_EQ(released, 1) << "released at the end of the step";
    const auto sleeps = clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)), sleeps.end());

    struct Expected {
        int id;
        std::string guid;
        qrapi::PhysicalDriveType type;
        uint32_t timeout_ms;
    };
    const Expected expected[] = {
        {0, "eui.pci0", qrapi::PDT_NVME_PCI, 120000},
        {1, WWID_A1, qrapi::PDT_NVME_FABRIC, 20000},
        {2, "uuid.xxx-upgrade-failed-pd-2", qrapi::PDT_NVME_FABRIC, 20000},
        {3, "uuid.xxx-upgrade-failed-pd-3", qrapi::PDT_NVME_FABRIC, 20000},
    };
    ASSERT_EQ(c.pd_map_v3().size(), 4u) << "the record no id names is dropped";
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const auto& pd = c.pd_map_v3().at(e.id);
        EXPECT_EQ(pd.guid(), e.guid);
        EXPECT_EQ(pd.pd_type(), e.type);
        EXPECT_EQ(pd.timeout_ms(), e.timeout_ms);
    }
    EXPECT_TRUE(c.pd_map().empty());
    EXPECT_EQ(c.dg_map().at(0).physical_drives_map().at(1), WWID_A1);
    EXPECT_EQ(c.dg_map().at(0).init_type(), qrapi::DGIT_BACKGROUND) << "an initialisation under way";
    EXPECT_EQ(c.dg_map().at(1).physical_drives_map().at(0), "uuid.xxx-upgrade-failed-pd-2");
    EXPECT_EQ(c.dg_map().at(1).init_type(), qrapi::DGIT_DEFAULT);
    EXPECT_EQ(c.dg_map().at(0).flags() & qrapi::DGF_PD_VWC_ON, static_cast<uint32_t>(qrapi::DGF_PD_VWC_ON));
    EXPECT_EQ(c.pd_map_v3().at(1).flags() & qrapi::PDF_VWC_ALWAYS_ON, static_cast<uint32_t>(qrapi::PDF_VWC_ALWAYS_ON));

    const std::vector<CapturedLine> lines{
        {L::info, "Qorin config upgrading, and trying to connect target tcp 10.0.0.9 ipv4 4420."},
        {L::warn, "Cannot find NS1 of " + REMOTE_B + " within nvme fabric"},
        {L::warn, "Changed the uuid to uuid.xxx-upgrade-failed-pd-2"},
        {L::warn, "Not found guid: nqn.2020-01.io.remote:gone, directly specify the type 2"},
        {L::warn, "Cannot find NS1 of nqn.2020-01.io.remote:gone within nvme fabric"},
        {L::warn, "Changed the uuid to uuid.xxx-upgrade-failed-pd-3"},
    };
    EXPECT_EQ(at_least(logs, L::info), lines);
}

TEST_F(UpgradeTest, WithoutAnNVMeoFHostRemoteTargetsAreOnlyReported) {
    auto c = layout(2);
    auto& target = (*c.mutable_target_map())[0];
    target.set_trans_type("rdma");
    target.set_trans_addr("10.0.0.9");
    target.set_addr_fam("ipv4");
    target.set_srvc_id("4420");
    LogCapture logs;
    ASSERT_TRUE(upgrade(c));
    EXPECT_TRUE(logs.contains("No NVMe-oF host here to connect target rdma 10.0.0.9 ipv4 4420; only drives already "
                              "connected are found"));
}

TEST_F(UpgradeTest, AFabricNamespaceGuidLosesItsPrefix) {
    qorin_set_pd_guid_resolver([](const std::string&, std::string&, qrapi::PhysicalDriveType& type, NVMeRoot*) {
        type = qrapi::PDT_NVME_FABRIC_NS;
        return 0;
    });
    auto c = layout(2);
    add_old_pd(c, 0, "nvmf.ns.wwid:uuid.1234", qrapi::PDT_NVME_FABRIC_NS);
    (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID0, {"nvmf.ns.wwid:uuid.1234"}, 10, {10});
    ASSERT_TRUE(upgrade(c));
    EXPECT_EQ(c.pd_map_v3().at(0).guid(), "uuid.1234");
    EXPECT_EQ(c.pd_map_v3().at(0).pd_type(), qrapi::PDT_NVME_FABRIC);
    EXPECT_EQ(c.dg_map().at(0).physical_drives_map().at(0), "uuid.1234");
}

TEST_F(UpgradeTest, Layout4ExportsAreListedByPort) {
    auto c = layout(4);
    (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID1, {"a", "b"}, 200, {100, 100});
    auto& target = (*c.mutable_exported_map())[3];
    target.set_port_id(7);
    target.set_id(3);
    (*target.mutable_subsystems())["dg0/vd1"].set_dg_id(0);
    (*target.mutable_subsystems())["dg7/vd0"].set_dg_id(7);
    (*target.mutable_subsystems())["xdg0/vd0"].set_dg_id(0);  // not the whole key
    LogCapture logs;
    ASSERT_TRUE(upgrade(c));
    const auto& vds = c.dg_map().at(0).virtual_drives_map();
    EXPECT_TRUE(vds.at(0).exported_targets().empty());
    ASSERT_EQ(vds.at(1).exported_targets_size(), 1);
    EXPECT_EQ(vds.at(1).exported_targets(0), 7u);
    EXPECT_EQ(c.exported_map().at(3).id(), 7);
    EXPECT_TRUE(c.exported_map().at(3).subsystems().empty());
    EXPECT_EQ(at_least(logs, L::warn),
              (std::vector<CapturedLine>{{L::warn, "Got non-existent DG7 during target config upgrade"}}));
}

TEST_F(UpgradeTest, Layout5MigratesTheOldMDFileAndTidiesTheExclusions) {
    qrapi::MDConfig md;
    (*md.mutable_dg_map())[0].set_mode("raid1");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool ok;
        std::vector<CapturedLine> lines;
    };
    const Case cases[] = {
        {"no old file", [] {}, true, {}},
        {"an empty old file", [&] { root.write(MD_FILE, ""); }, true, {}},
        {"an old file", [&] { root.write(MD_FILE, md.SerializeAsString()); }, true,
         {{L::info, "Detected config of deprecated qorin_md.conf"},
          {L::info, "Migrate deprecated qorin_md.conf into qorin.conf done"}}},
        {"an old file that does not parse", [&] { root.write(MD_FILE, "\xff\xff\xff"); }, false,
         {{L::info, "Detected config of deprecated qorin_md.conf"},
          {L::err, "Parse qorin md config failed"},
          {L::err, "Failed to migrate deprecated qorin_md.conf into qorin.conf"}}},
        {"an old file that cannot be read", [&] { root.mkdir(MD_FILE); }, false,
         {{L::err, "Failed to open config file " + root.path(MD_FILE) + ": Is a directory"}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove_all(root.path(MD_FILE));
        t.prepare();
        const bool had_file = std::filesystem::exists(root.path(MD_FILE));
        auto c = layout(5);
        for (int id : {1, 3}) (*c.mutable_dg_map())[id].set_dg_id(id);
        for (uint32_t id : {3u, 1u, 3u, 9u}) c.mutable_cc_conf()->add_excluded_dgs(id);
        LogCapture logs;
        ASSERT_EQ(upgrade(c), t.ok);
        EXPECT_EQ(at_least(logs, L::info), t.lines);
        EXPECT_EQ(std::filesystem::exists(root.path(MD_FILE)), had_file) << "the chain itself never removes the file";
        if (!t.ok) continue;
        EXPECT_EQ(std::vector<uint32_t>(c.cc_conf().excluded_dgs().begin(), c.cc_conf().excluded_dgs().end()),
                  (std::vector<uint32_t>{1, 3}));
    }
}

TEST_F(UpgradeTest, Layout6RemoteDrivesCarryAnAlwaysOnWriteCache) {
    auto c = layout(6);
    const std::pair<qrapi::PhysicalDriveType, const char*> drives[] = {
        {qrapi::PDT_NVME_FABRIC, "remote"}, {qrapi::PDT_SCSI, "scsi"}, {qrapi::PDT_NVME_PCI, "pci"}};
    for (int id = 0; id < 3; ++id) {
        auto& pd = (*c.mutable_pd_map_v3())[id];
        pd.set_pd_type(drives[id].first);
        pd.set_guid(drives[id].second);
    }
    (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID1, {"pci", "remote"}, 10, {10});
    (*c.mutable_dg_map())[1] = group(1, qrapi::DGM_RAID1, {"pci", "scsi", "unknown"}, 10, {10});
    ASSERT_TRUE(upgrade(c));
    const uint32_t flags[] = {qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON, qrapi::PDF_VWC_SUPPORTED, 0};
    for (int id = 0; id < 3; ++id) EXPECT_EQ(c.pd_map_v3().at(id).flags(), flags[id]) << id;
    EXPECT_EQ(c.dg_map().at(0).flags(), static_cast<uint32_t>(qrapi::DGF_PD_VWC_ON));
    EXPECT_EQ(c.dg_map().at(1).flags(), 0u);
}

TEST_F(UpgradeTest, ReleasesBefore1_5_0_678ResynchroniseTheirRedundantGroups) {
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        uint32_t flags;
        uint64_t sync_pos;
        uint32_t flags_after;
        uint64_t sync_pos_after;
    };
    const Case cases[] = {
        {"RAID1 without flags", qrapi::DGM_RAID1, 0, 0, qrapi::DGF_RESYNC, 0},
        {"RAID0", qrapi::DGM_RAID0, 0, 7, 0, 7},
        {"inconsistent RAID1", qrapi::DGM_RAID1, qrapi::DGF_INCONSISTENT, 7, qrapi::DGF_INCONSISTENT, 7},
        {"RAID5 initialising", qrapi::DGM_RAID5, qrapi::DGF_INIT, 5000, qrapi::DGF_INIT, 0},
        {"RAID6 resynchronising", qrapi::DGM_RAID6, qrapi::DGF_RESYNC, 9, qrapi::DGF_RESYNC, 0},
    };
    for (uint64_t version : {VERSION_1_4, uint64_t{0x105000002A6}}) {
        const bool old = version < 0x105000002A6;
        QorinConfig config;
        auto& c = *config.mutable_stored();
        c.set_qorin_ver(version);
        for (int i = 0; i < 5; ++i) {
            auto& dg = (*c.mutable_dg_map())[i];
            dg.set_mode(cases[i].mode);
            dg.set_flags(cases[i].flags);
            dg.set_sync_pos(cases[i].sync_pos);
        }
        EXPECT_TRUE(config.upgrade_qorin());
        EXPECT_EQ(c.qorin_ver(), version);
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + (old ? " of 1.4" : " of 1.5.0-678"));
            EXPECT_EQ(c.dg_map().at(i).flags(), old ? cases[i].flags_after : cases[i].flags);
            EXPECT_EQ(c.dg_map().at(i).sync_pos(), old ? cases[i].sync_pos_after : cases[i].sync_pos);
        }
    }
}

// Tables that break what the old layouts guaranteed: the upgrade stops with what is wrong, or
// skips the one reference that cannot be followed; it never crashes.
TEST_F(UpgradeTest, BrokenOldTables) {
    auto raid5 = [](std::vector<std::string> members) {
        return group(0, qrapi::DGM_RAID5, members, 100, {100});
    };
    struct Case {
        const char* name;
        uint32_t ver;
        std::function<void(qrapi::QorinConfig&)> build;
        bool ok;
        CapturedLine line;
    };
    const Case cases[] = {
        {"an id names a GUID without its record", 2,
         [](auto& c) { (*c.mutable_pd_id_map())[4] = "eui.none"; }, false,
         {L::err, "Cannot upgrade config: PD4 names GUID eui.none without a drive record"}},
        {"VD ids with a gap", 3,
         [&](auto& c) {
             auto dg = raid5({"a", "b", "c"});
             (*dg.mutable_virtual_drives_map())[2] = dg.virtual_drives_map().at(0);
             (*c.mutable_dg_map())[0] = dg;
             c.mutable_dg_map()->at(0).mutable_virtual_drives_map()->erase(0);
         },
         false, {L::err, "Cannot upgrade config: DG0 has VD ids other than 0 to 0"}},
        {"member slots with a gap", 3,
         [&](auto& c) {
             auto dg = raid5({"a", "b", "c"});
             dg.mutable_physical_drives_map()->erase(1);
             (*c.mutable_dg_map())[0] = dg;
         },
         false, {L::err, "Cannot upgrade config: DG0 has member slots other than 0 to 1"}},
        {"a mode that is no RAID level", 3,
         [&](auto& c) {
             auto dg = raid5({"a", "b", "c"});
             dg.set_mode(static_cast<qrapi::DriveGroupMode>(42));
             (*c.mutable_dg_map())[0] = dg;
         },
         false, {L::err, "Cannot upgrade config: DG0 has mode 42, not a RAID level"}},
        {"RAID5 of one member", 3, [&](auto& c) { (*c.mutable_dg_map())[0] = raid5({"a"}); }, false,
         {L::err, "Cannot upgrade config: DG0 has 1 members, too few for its mode"}},
        {"a fabric namespace GUID of 13 characters", 2,
         [](auto& c) {
             qorin_set_pd_guid_resolver([](const std::string&, std::string&, qrapi::PhysicalDriveType& type,
                                           NVMeRoot*) {
                 type = qrapi::PDT_NVME_FABRIC_NS;
                 return 0;
             });
             add_old_pd(c, 0, "nvmf.ns.wwid:", qrapi::PDT_NVME_FABRIC_NS);
         },
         false, {L::err, "Cannot upgrade config: PD0 GUID nvmf.ns.wwid: is too short for an NVMe-oF namespace"}},
        {"a subsystem key past 32 bits", 4,
         [&](auto& c) {
             (*c.mutable_dg_map())[0] = raid5({"a", "b", "c"});
             auto& t = (*c.mutable_exported_map())[0];
             t.set_port_id(2);
             (*t.mutable_subsystems())["dg4294967296/vd0"].set_dg_id(0);
         },
         true, {L::warn, "Skipped subsystem dg4294967296/vd0 of port 2 during target config upgrade: id out of range"}},
        {"a subsystem of a missing group before layout 4", 3,
         [&](auto& c) {
             (*c.mutable_dg_map())[0] = raid5({"a", "b", "c"});
             auto& t = (*c.mutable_exported_map())[0];
             t.set_port_id(2);
             (*t.mutable_subsystems())["x"].set_dg_id(5);
         },
         true, {L::warn, "Skipped subsystem x of port 2 during target config upgrade: DG5 does not exist"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        qorin_set_pd_guid_resolver(&QorinPhysicalDrive::guid_get_path_type);
        auto c = layout(t.ver);
        t.build(c);
        LogCapture logs;
        EXPECT_EQ(upgrade(c), t.ok);
        EXPECT_EQ(at_least(logs, L::warn), std::vector<CapturedLine>{t.line});
    }
}

// The whole start-up on the simulated machine over a file from before layout 3 and before
// 1.5.0-678, with the old MD file, a PCIe drive and a namespace of a connected remote subsystem as
// the stand-in presents them: one pass through the layout steps, then the product-version step.
class UpgradeOnSimMachineTest : public SimMachineTest {
protected:
    void SetUp() override {
        machine.drives_config.fabric_drives = 1;
        ASSERT_TRUE(machine.start(1));
        ASSERT_TRUE(machine.make_daemon_dirs());
        qorin_set_pd_guid_resolver(&QorinPhysicalDrive::guid_get_path_type);
        qorin_set_stop_service_hook([this] { ++stops; });
        // The remote subsystem is already connected on the machine: the connection is only recorded.
        qorin_set_upgrade_target_connector([this](const qrapi::NVMeoFTarget& target, const std::string&) -> std::shared_ptr<void> {
            connected.push_back(target.trans_addr());
            return std::make_shared<int>(0);
        });
    }
    void TearDown() override {
        qorin_set_upgrade_target_connector(nullptr);
        qorin_set_stop_service_hook(nullptr);
    }

    void write_file(const std::string& abs, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(machine.root + abs).parent_path());
        ASSERT_EQ(qorin_os_write(machine.root + abs, bytes, false, true, 0600), 0);
    }

    FakeClock clock;
    std::vector<std::string> connected;
    std::atomic<int> stops{0};
};

TEST_F(UpgradeOnSimMachineTest, AnOldInstallationStartsUpgraded) {
    const std::string local = machine.drives->drive(0).wwid();
    const std::string remote_nqn = "nqn.2024-01.io.qorin:sim:remote-subsys0";
    const std::string remote = machine.drives->fabric_drive(0).wwid();
    auto c = layout(2);
    c.set_qorin_ver(VERSION_1_4);
    auto& target = (*c.mutable_target_map())[0];
    target.set_trans_type("tcp");
    target.set_trans_addr("127.0.0.1");
    add_old_pd(c, 0, local, qrapi::PDT_NVME_PCI);
    add_old_pd(c, 1, remote_nqn, qrapi::PDT_NVME_FABRIC);
    add_old_pd(c, 2, "nqn.2024-01.io.qorin:sim:remote-subsys9", qrapi::PDT_NVME_FABRIC);  // not connected
    (*c.mutable_dg_map())[0] = group(0, qrapi::DGM_RAID1, {local, remote_nqn}, 100, {100});
    write_file(QORIN_CONFIG_PATH, c.SerializeAsString());  // bare, as releases before the header wrote it
    qrapi::MDConfig md;
    (*md.mutable_dg_map())[0].set_mode("raid1");
    write_file(MD_FILE, md.SerializeAsString());

    LogCapture logs;
    machine.restart_singletons();
    auto config = QorinConfig::get_instance();
    ASSERT_TRUE(config);
    std::string bytes;
    ASSERT_EQ(qorin_os_read(machine.root + QORIN_CONFIG_PATH, bytes, false, false), 0);
    qorin_meta_config_hdr hdr;
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(parse_copy(bytes, hdr, on_disk));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(on_disk, config->stored()));
    EXPECT_EQ(on_disk.config_ver(), 9u);
    EXPECT_EQ(on_disk.qorin_ver(), qorin_running_version());
    EXPECT_EQ(on_disk.config_epoch(), 7u) << "one write for the layout, one for the version";
    EXPECT_EQ(connected, std::vector<std::string>{"127.0.0.1"});

    const auto& pci = on_disk.pd_map_v3().at(0);
    EXPECT_EQ(pci.guid(), local);
    EXPECT_EQ(pci.pd_type(), qrapi::PDT_NVME_PCI);
    EXPECT_EQ(pci.timeout_ms(), 120000u);
    const auto& fabric = on_disk.pd_map_v3().at(1);
    EXPECT_EQ(fabric.guid(), remote) << "the remote drive is known by its namespace's WWID";
    EXPECT_EQ(fabric.pd_type(), qrapi::PDT_NVME_FABRIC);
    EXPECT_EQ(fabric.timeout_ms(), 20000u);
    EXPECT_EQ(on_disk.pd_map_v3().at(2).guid(), "uuid.xxx-upgrade-failed-pd-2");
    EXPECT_TRUE(logs.contains("Changed the uuid to uuid.xxx-upgrade-failed-pd-2"));
    const auto& dg = on_disk.dg_map().at(0);
    EXPECT_EQ(dg.physical_drives_map().at(1), remote);
    EXPECT_EQ(dg.flags() & qrapi::DGF_RESYNC, static_cast<uint32_t>(qrapi::DGF_RESYNC));
    EXPECT_EQ(dg.flags() & qrapi::DGF_PD_VWC_ON, static_cast<uint32_t>(qrapi::DGF_PD_VWC_ON));
    EXPECT_EQ(on_disk.mdconfig().dg_map().at(8).mode_v2(), qrapi::DGM_RAID1);
    EXPECT_FALSE(std::filesystem::exists(machine.root + MD_FILE)) << "removed once the upgrade is on disk";
    EXPECT_EQ(stops.load(), 0);

    std::vector<std::string> steps;
    for (const auto& line : logs.lines()) {
        if (line.text.rfind("Detected", 0) == 0 || line.text.rfind("QORIN", 0) == 0) steps.push_back(line.text);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "Detected config of previous version 2; upgrade config to v9...",
                         "Detected config of deprecated qorin_md.conf",
                         "QORIN config upgrade done",
                         "Detected old Qorin version 1.4.2-100; upgrade Qorin version to v" +
                             qorin_version_string(qorin_running_version()) + "...",
                         "QORIN running version upgrade done",
                     }));
}

// A stop after the upgraded file reached the disk but before the old MD file was removed: the
// next start reads the upgraded file and never looks at the leftover again.
TEST_F(UpgradeTest, AStopBeforeTheOldMDFileIsRemovedLosesNothing) {
    auto c = layout(5);
    put_file(file_form(c));
    qrapi::MDConfig md;
    (*md.mutable_dg_map())[0].set_mode("raid1");
    root.write(MD_FILE, md.SerializeAsString());

    qorin_os_set_replace_hook([](ReplaceStep step) { return step != ReplaceStep::DIR_SYNCED; });
    auto first = reload();
    qorin_os_set_replace_hook(nullptr);
    ASSERT_TRUE(first);
    EXPECT_GE(stops.load(), 1) << "the daemon stops after a failed write";
    ASSERT_TRUE(std::filesystem::exists(root.path(MD_FILE)));
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.config_ver(), 9u);
    const uint64_t md_dg_uuid = on_disk.mdconfig().dg_map().at(8).uuid();

    LogCapture logs;
    auto second = reload();
    ASSERT_TRUE(second);
    EXPECT_FALSE(logs.contains("Detected config of deprecated qorin_md.conf"));
    EXPECT_EQ(second->stored().mdconfig().dg_map().at(8).uuid(), md_dg_uuid);
    EXPECT_TRUE(std::filesystem::exists(root.path(MD_FILE))) << "a leftover is never read again";
}

}  // namespace
}  // namespace config_test
