// What the drive-group tests share: a machine root with a fresh configuration, event log and
// notifier; member drives on in-memory images; an ONLINE controller on demand; a group built from a
// stored record; and readers of the events and announcements the group left behind.
#pragma once

#include "server/dg/qorin_drive_group.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/qorin_server_config.h"
#include "server/config/resource_update_notifier.h"

#include "common/kmod/qorin_shared_ipc.h"

#include "tests/support/commit_driver.h"
#include "tests/support/kmod_dg_recorder.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_events.h"
#include "tests/support/memory_drive.h"
#include "tests/support/online_controller.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/sim_machine.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dg_test {

using Keys = std::map<std::string, std::string>;

// Counts the DG announcements each broadcast carries.
class DGAnnouncements final : public ResourceUpdateListener {
public:
    void notify_change(qrapi::ResourceChangeInfo info) override {
        std::lock_guard<std::mutex> g(mutex);
        for (int t : info.types()) dg += t == qrapi::QORIN_DG;
    }
    void pre_shutdown() override {}
    std::mutex mutex;
    int dg = 0;
};

// A member of a test group: its state and whether the drive carries PDF_DEGRADED.
struct Member {
    qrapi::PhysicalDriveState state = qrapi::PDS_ONLINE;
    bool degraded = false;
};
inline constexpr Member ON{qrapi::PDS_ONLINE, false};
inline constexpr Member RB{qrapi::PDS_REBUILD, false};
inline constexpr Member MS{qrapi::PDS_MISSING, false};
inline constexpr Member MS_D{qrapi::PDS_MISSING, true};
inline constexpr Member FL{qrapi::PDS_FAILED, false};
inline constexpr Member FL_D{qrapi::PDS_FAILED, true};

// A death test's child still runs the fixture's threads (fake core, heartbeat) while a bugcheck's
// exit destroys static objects, which can crash it first; ending at the start of exit keeps the
// status certain, and the death tests match the bugcheck's line so no other exit passes.
inline void end_children_at_exit() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("death-test", std::make_shared<spdlog::sinks::stderr_sink_st>()));
    std::atexit([] { std::_Exit(999 & 0xff); });
}

class DGTest : public testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/etc");
        root.mkdir("/var/log/qorin");
        config = QorinConfig::get_instance();
        ASSERT_TRUE(config);
        ASSERT_TRUE(QorinEventDB::get_instance());
        notifier = ResourceUpdateNotifier::get_instance();
        notifier->add_listener(&announcements);
        g_shared_ipc = &page;
    }
    void TearDown() override {
        group.reset();
        online.reset();
        g_gsconf.reset();
        g_shared_ipc = nullptr;
        notifier->remove_listener(&announcements);
    }

    std::shared_ptr<QorinController> controller() {
        if (!online) {
            online = std::make_unique<OnlineController>(0);
            EXPECT_TRUE(online->online());
        }
        return online->ctlr;
    }
    // A controller without a core, in `state` (its record says disabled, so it never binds).
    std::shared_ptr<QorinController> bare_controller(uint32_t id, qrapi::ControllerState state) {
        qrapi::ControllerConfig rec;
        rec.set_id(id);
        rec.set_flags(qrapi::CTF_DISABLED);
        (*config->mutable_stored()->mutable_controller_map())[static_cast<int32_t>(id)] = rec;
        auto c = std::make_shared<QorinController>(id, 900 + id, nullptr, nullptr);
        c->state = state;
        return c;
    }
    // The daemon's settings: the defaults with these "key=value" lines over them.
    void settings(const std::string& lines) {
        root.write(QORIN_SERVER_CONFIG_PATH, "[global]\n" + lines);
        g_gsconf = std::make_shared<QorinServerConfig>();
    }
    // The members as a group's members are when the service commits: used by the group, so the
    // state the commit derives from their flags is the one the test gave them.
    void mark_members_used() {
        for (const auto& pd : drives) {
            pd->flags |= qrapi::PDF_USED;
            pd->dg_id = 0;
        }
    }
    // What the service core does at the end of a commit: every transient bit that a consumer marked
    // is cleared from both words of the group, its controller and its members.
    void end_commit() {
        auto clear = &CommitDriver::unset_transient;
        clear(group->transient_flags, group->transient_clear_mask);
        if (group->ctlr) clear(group->ctlr->transient_flags, group->ctlr->transient_clear_mask);
        for (const auto& pd : group->all_member_pds()) clear(pd->transient_flags, pd->transient_clear_mask);
    }
    std::vector<std::shared_ptr<MemoryDrive>> make_members(const std::vector<Member>& list) {
        std::vector<std::shared_ptr<MemoryDrive>> out;
        for (const Member& m : list) {
            auto pd = make_memory_drive(*config, "nqn.test:m" + std::to_string(next_drive++), m.state,
                                        m.degraded ? qrapi::PDF_DEGRADED : 0);
            EXPECT_TRUE(pd);
            out.push_back(pd);
        }
        return out;
    }
    qrapi::DriveGroupConfig record(qrapi::DriveGroupMode mode, uint64_t block_num = 1 << 20) {
        qrapi::DriveGroupConfig cfg;
        cfg.set_dg_id(0);
        cfg.set_mode(mode);
        cfg.set_block_num(block_num);
        cfg.set_prefer_controller(0);
        cfg.set_nqn("nqn.test:dg0");
        // The record layout a new group gets: two 8 KiB slots below the metadata of 1 GiB members.
        cfg.set_alloc_tbl_off1(-16384);
        cfg.set_alloc_tbl_off2(-8192);
        cfg.set_alloc_tbl_aval1(8192);
        cfg.set_alloc_tbl_aval2(8192);
        return cfg;
    }
    // A group of `mode` over members in these states; on the ONLINE controller unless `no_ctlr`.
    QorinDriveGroup& build(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t flags = 0,
                           bool no_ctlr = false) {
        return build_from(record(mode), make_members(list), flags, no_ctlr);
    }
    QorinDriveGroup& build_from(const qrapi::DriveGroupConfig& cfg, const std::vector<std::shared_ptr<MemoryDrive>>& pds,
                                uint32_t flags = 0, bool no_ctlr = false) {
        // The records of the previous group's members go with it.
        for (const auto& pd : drives)
            if (std::find(pds.begin(), pds.end(), pd) == pds.end()) config->remove_pd_conf(pd->pd_id);
        drives = pds;
        PDList list(pds.begin(), pds.end());
        auto running = no_ctlr ? nullptr : controller();
        group.reset();
        settle();  // what building the group logs stays for the test
        group = std::make_unique<QorinDriveGroup>(cfg, list, CopybackTask{}, running, nullptr, flags, 0);
        // As at the group's creation: the first allocation record (epoch 1, no entries) on every
        // member that has none yet.
        qrapi::DGAllocInfo first;
        first.set_version(1);
        PDList bare;
        for (const auto& pd : pds)
            if (pd->image_at(pd->nr_sects * 512 + 0x200000, 16).find_first_not_of('\0') == std::string::npos)
                bare.push_back(pd);
        EXPECT_EQ(group->write_meta_alloc_info(1, first, bare), 0);
        return *group;
    }
    // Forgets what has been recorded so far.
    void settle() {
        events_from += events().size();
        dg_announcements();
        log.clear();
    }

    std::vector<std::pair<uint64_t, Keys>> events() { return logged_events(events_from); }
    std::vector<uint64_t> event_codes() { return logged_event_codes(events_from); }
    int dg_announcements() {
        notifier->try_broadcast();
        std::lock_guard<std::mutex> g(announcements.mutex);
        return std::exchange(announcements.dg, 0);
    }
    const qrapi::DriveGroupConfig& stored() { return config->stored().dg_map().at(0); }
    size_t count_lines(const std::string& text) {
        size_t n = 0;
        for (const auto& line : log.texts()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Whether a line of exactly `text` was logged at `level`.
    bool has_line(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    // The group's events since the last settle; the drives' own state changes left out.
    std::vector<std::pair<uint64_t, Keys>> dg_events() {
        std::vector<std::pair<uint64_t, Keys>> out;
        for (auto& e : events())
            if (e.first / 10000 == 2) out.push_back(e);
        return out;
    }

    TempPlatformRoot root;
    FreshShutdownCleaner cleaner;
    LogCapture log;
    std::shared_ptr<QorinConfig> config;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    DGAnnouncements announcements;
    SharedIPC page{};
    std::unique_ptr<OnlineController> online;
    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::unique_ptr<QorinDriveGroup> group;
    size_t events_from = 0;
    int next_drive = 0;
};

// The same, with the kernel-module stand-in serving /dev/qorin and recording every drive-group
// request it accepts and starting VDs on the recording block layer; groups come from the factory
// over the stored record of the test.
class DGKmodTest : public DGTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.make_daemon_dirs());
        DGTest::SetUp();
        vd_layer = std::make_unique<RecordingBlockLayer>(machine.root);
        recorder.hand_vds_to(vd_layer.get());
        ASSERT_TRUE(machine.start_sim(machine.config, nullptr, &recorder));
    }

    // A record of `mode` over `pds`, member i at index i.
    qrapi::DriveGroupConfig record_over(qrapi::DriveGroupMode mode, const std::vector<std::shared_ptr<MemoryDrive>>& pds,
                                        uint32_t flags = qrapi::DGF_ALLOC_TABLE) {
        qrapi::DriveGroupConfig cfg = record(mode);
        cfg.set_flags(flags);
        for (size_t i = 0; i < pds.size(); ++i) (*cfg.mutable_physical_drives_map())[static_cast<int32_t>(i)] = pds[i]->guid;
        drives = pds;
        return cfg;
    }
    // VDs 0 .. count - 1 in `cfg`: VD i of `blocks` + i * `step` blocks, serial "5E<i>".
    static void add_vds(qrapi::DriveGroupConfig& cfg, int count, uint64_t blocks = 256, uint64_t step = 0) {
        for (int i = 0; i < count; ++i) {
            auto& vd = (*cfg.mutable_virtual_drives_map())[i];
            vd.set_vd_id(i);
            vd.set_block_num(blocks + static_cast<uint64_t>(i) * step);
            vd.set_serial("5E" + std::to_string(i));
        }
    }
    PDMap drive_map() const {
        PDMap out;
        for (const auto& pd : drives) out[pd->guid] = pd;
        return out;
    }
    // The factory's result; the group, when built, becomes the test's group. The previous one
    // leaves the module, and the recorder starts afresh.
    int create(const qrapi::DriveGroupConfig& cfg, bool is_new = false, bool skip_dealloc = false) {
        if (group) group->destroy_module_instance(true);  // the previous group leaves the module
        group.reset();
        recorder.clear();
        settle();
        auto [made, rc] =
            QorinDriveGroup::create(cfg, drive_map(), {{0u, controller()}}, machine.server, is_new, skip_dealloc);
        EXPECT_EQ(made == nullptr, rc != 0);
        group = std::move(made);
        return rc;
    }
    KmodDriver& kmod() { return machine.sim->requests(); }
    // Takes the new group's allocation record as loaded without entries, so the VDs of the test's
    // stored record are kept (a reconciliation would drop VDs without ranges); the test gives them
    // their ranges.
    void take_record_as_loaded() {
        ASSERT_EQ(group->allocator->initialize(VDRangeMap{}), 0);
        group->alloc_meta_loaded = true;
    }

    std::unique_ptr<RecordingBlockLayer> vd_layer;  // VDs start here, moving no data
    KmodDGRecorder recorder;
    SimMachine machine;
};

}  // namespace dg_test
