// What the MD tests share: a machine root with a fresh configuration and event log, one MD array
// (md127) in the kernel's sysfs shape, fake mdadm and pcs first on PATH, an instant clock, MD-backed
// member drives under MD drive records (their state follows their member entry in md127), and
// readers of what the group left behind.
#pragma once

#include "server/md/qorin_md_drive_group.h"

#include "server/pd/md_nvme_pci_drive.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"

#include "common/kmod/qorin_shared_ipc.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/support/block_device_tree.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_events.h"
#include "tests/support/md_sysfs_fixture.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_drive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace md_test {

using Calls = std::vector<std::vector<std::string>>;
using Keys = std::map<std::string, std::string>;
using nlohmann::json;

inline const std::string MD_UUID = "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9";
inline const std::string MD_UUID_DASHED = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// The attributes of md127 that the group's state is derived from.
struct ArrayAttrs {
    std::string array_state = "clean";
    std::string degraded = "0";
    std::string sync_completed = "none";
};

class MDTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        root.mkdir("/etc");
        root.mkdir("/var/log/qorin");
        config = QorinConfig::get_instance();
        ASSERT_TRUE(config);
        ASSERT_TRUE(QorinEventDB::get_instance());
        g_shared_ipc = &page;
        set_array({});
    }
    void TearDown() override { g_shared_ipc = nullptr; }

    // md127 with `attrs`, a RAID 1 of two members.
    void set_array(const ArrayAttrs& attrs) {
        array_attrs = attrs;
        MDSysfsTree::GroupArray array;
        array.uuid = MD_UUID_DASHED;
        array.array_state = attrs.array_state;
        array.degraded = attrs.degraded;
        array.sync_completed = attrs.sync_completed;
        MDSysfsTree(root.path()).set_group_array("md127", array);
    }
    // The array is gone from the host (stopped, or never assembled).
    void remove_array() { std::filesystem::remove_all(root.path(MD_DIR)); }

    // Member `dev` (/dev/<name>) of md127 in `state`.
    void set_md_member(const std::string& dev, const std::string& state = "in_sync") {
        ASSERT_TRUE(tree.set_md_member("127", dev.substr(5), state, "none"));
        set_array(array_attrs);  // the tree writes its own array state
    }
    // A drive under a new MD drive record, with the state its record gives (foreign); an MD-backed
    // drive is also listed in md127. No PCI function stands behind it, so it is built missing and
    // nothing but its MD member entry is read.
    template <typename Drive = MDNVMePCIDrive>
    std::shared_ptr<Drive> make_member(const std::string& guid, const std::string& dev,
                                       qrapi::PhysicalDriveType type = qrapi::PDT_MD_NVME_PCI) {
        const int id = config->create_md_pd_conf(guid, type);
        EXPECT_GE(id, 0);
        auto pd = std::make_shared<Drive>(nullptr, config->get_pd_conf(id));
        if (std::is_same_v<Drive, MDNVMePCIDrive>) set_md_member(dev);
        pd->dev_path = dev;
        pd->nr_sects = 1000000;
        pd->timeout_ms = 20000 + static_cast<uint32_t>(id);
        pd->state_dirty = true;
        pd->revalidate_state(false);
        return pd;
    }
    // Members m0.. on /dev/nvme<i>n1, each already in group `dg_id`, and the group's stored record.
    std::vector<std::shared_ptr<QorinPhysicalDrive>> make_members(int count) {
        std::vector<std::shared_ptr<QorinPhysicalDrive>> out;
        for (int i = 0; i < count; ++i)
            out.push_back(make_member("nqn.test:m" + std::to_string(i), "/dev/nvme" + std::to_string(i) + "n1"));
        return out;
    }
    qrapi::DriveGroupConfig store_record(const std::vector<std::shared_ptr<QorinPhysicalDrive>>& members,
                                         qrapi::DriveGroupMode mode = qrapi::DGM_RAID1) {
        std::vector<PDConfView> views;
        for (const auto& pd : members) views.push_back(pd->conf_view());
        qrapi::DriveGroupConfig rec = config->create_md_dg_conf(MD_UUID, views, mode, 4 * 1024 * 1024);
        for (const auto& pd : members) pd->join_dg(rec.dg_id(), false, 0, 0);
        return rec;
    }
    static QorinMDDriveGroup::PDMap map_of(const std::vector<std::shared_ptr<QorinPhysicalDrive>>& members) {
        QorinMDDriveGroup::PDMap map;
        for (const auto& pd : members) map[pd->guid] = pd;
        return map;
    }
    // A group over `count` new members, constructed as at start-up, then taken back (array
    // assembled and read) unless `foreign`; what it logged and ran on the way is forgotten.
    std::shared_ptr<QorinMDDriveGroup> make_group(int count = 2, qrapi::DriveGroupMode mode = qrapi::DGM_RAID1,
                                                  bool foreign = false) {
        members = make_members(count);
        auto group = QorinMDDriveGroup::create(store_record(members, mode), nullptr, map_of(members));
        EXPECT_TRUE(group);
        if (group && !foreign) group->unset_foreign();
        settle();
        return group;
    }
    void settle() {
        log.clear();
        mdadm_from = mdadm.calls().size();
        pcs_from = pcs.calls().size();
        events_from += events().size();
    }

    // "md_dgs" as the store holds it (the whole pcs resource configuration around it).
    void store_md_dgs(const json& value) {
        json doc = {{"primitives",
                     {{{"id", "qorin-kv"},
                       {"meta_attributes", {{{"nvpairs", {{{"name", "md_dgs"}, {"value", value.dump()}}}}}}}}}}};
        pcs.answer("resource", doc.dump());
    }
    void store_without_md_dgs() { pcs.answer("resource", R"({"primitives":[]})"); }
    // The value of the last write of "md_dgs", null when there was none.
    json written_md_dgs() const {
        json out;
        for (const auto& call : pcs.calls())
            if (call.size() == 5 && call[1] == "update" && call[4].rfind("md_dgs=", 0) == 0)
                out = json::parse(call[4].substr(7));
        return out;
    }
    int pcs_writes() const {
        int n = 0;
        for (size_t i = pcs_from; i < pcs.calls().size(); ++i) n += pcs.calls()[i][1] == "update";
        return n;
    }
    // mdadm's calls since the last settle, device paths as machine paths.
    Calls mdadm_calls() const {
        Calls out;
        const Calls all = mdadm.calls();
        for (size_t i = mdadm_from; i < all.size(); ++i) {
            std::vector<std::string> call;
            for (const std::string& arg : all[i])
                call.push_back(arg.rfind(root.path(), 0) == 0 ? arg.substr(root.path().size()) : arg);
            out.push_back(call);
        }
        return out;
    }
    std::vector<LoggedEvent> events() { return logged_events(events_from); }
    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }

    inline static const std::string MD_DIR = "/sys/devices/virtual/block/md127";

    TempPlatformRoot root;
    BlockDeviceTree tree{root.path()};
    FreshShutdownCleaner cleaner;
    LogCapture log;
    FakeClock clock;
    FixtureFakeCommand mdadm{root.path("/fake/mdadm"), "mdadm"};
    FixtureFakeCommand pcs{root.path("/fake/pcs"), "pcs"};
    std::shared_ptr<QorinConfig> config;
    SharedIPC page{};
    std::vector<std::shared_ptr<QorinPhysicalDrive>> members;
    ArrayAttrs array_attrs;
    size_t mdadm_from = 0;
    size_t pcs_from = 0;
    size_t events_from = 0;
};

}  // namespace md_test
