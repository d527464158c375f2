/*
 * Builds a QorinService inside the test process on a simulated machine, under a clock that the
 * test moves. SetUp starts the machine, maps the shared page, stores one controller record per
 * core and constructs the service on top, in that order, because each step uses what the one
 * before it made. A test then either fills the service's maps by hand or initialises the service
 * and claims emulated drives under its state lock, whose release commits. A restart drops the
 * service and the singletons but keeps the machine, the port and the configuration file, so what
 * was committed is what the next service finds.
 */
#include "tests/support/service_fixture.h"

#include "server/config/qorin_server_config.h"
#include "server/controller/controller_record.h"
#include "server/controller/gpu_ids.h"
#include "server/pd/md_nvme_pci_drive.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/base/qorin_build_version.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "common/nvme/nvme_binding.h"

#include "tests/support/core_process.h"
#include "tests/support/logged_events.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

// The clock is process-wide, so code under test reads this object from here until the destructor
// puts null back.
ServiceClock::ServiceClock() { qorin_set_clock(this); }

ServiceClock::~ServiceClock() { qorin_set_clock(nullptr); }

std::chrono::system_clock::time_point ServiceClock::wall_now() {
    std::lock_guard<std::mutex> g(mutex);
    return wall;
}

std::chrono::steady_clock::time_point ServiceClock::mono_now() {
    std::lock_guard<std::mutex> g(mutex);
    return mono;
}

// Sleeping moves the clock instead of waiting. A 200 ms sleep on any thread adds 200 ms to both
// times and returns, while a 5 s sleep on a thread other than the owner really waits 50 ms and
// adds nothing.
void ServiceClock::sleep_for(std::chrono::nanoseconds duration) {
    // Settling comes before the mutex is taken, so other threads can still read the time while the
    // drives catch up.
    if (EmulatedNvmeDrives* drives = settle.load()) drives->settle();
    // The inner scope has to release the mutex before advance() below, which locks the same
    // non-recursive mutex.
    if (std::this_thread::get_id() == owner) {
        std::lock_guard<std::mutex> g(mutex);
        own_sleeps.push_back(duration);
    }
    if (std::this_thread::get_id() != owner && duration >= std::chrono::seconds(1)) {
        // A thread that paces itself: a short real wait, and time stays where the test put it.
        std::this_thread::sleep_for(PACE);
        return;
    }
    advance(duration);
}

void ServiceClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> g(mutex);
    // Both clocks move by the same step under one lock. The cast is there because the system
    // clock's tick may be coarser than a nanosecond.
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    mono += duration;
}

std::vector<std::chrono::nanoseconds> ServiceClock::owner_sleeps() {
    std::lock_guard<std::mutex> g(mutex);
    return own_sleeps;
}

void ChangeCounter::notify_change(qrapi::ResourceChangeInfo info) {
    std::lock_guard<std::mutex> g(mutex);
    // One call counts once however many kinds it carries: a broadcast with three different types
    // adds 1 to the count and up to three entries to the set.
    ++broadcasts;
    for (int kind : info.types()) kinds.insert(kind);
}

int ChangeCounter::take(ResourceUpdateNotifier& notifier) {
    // The broadcast goes out before the lock is taken: notify_change locks the same mutex and
    // would deadlock if it were called on this thread.
    notifier.try_broadcast();
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(broadcasts, 0);
}

namespace {

// Two consecutive free core ports; the service's port is the one before them.
int free_service_port() {
    for (;;) {
        // Core `id` listens at the service's port + id + 1, so both ports must be adjacent. If the
        // calls give 50001 and 50002, the service gets 50000; if they give 50001 and 50007, the
        // search starts over.
        const int first = free_core_port();
        if (free_core_port() == first + 1) return first - 1;
    }
}

// The record of controller `id` behind a fake core.
qrapi::ControllerConfig fake_controller_record(int id) {
    qrapi::ControllerConfig record;
    record.set_id(static_cast<uint32_t>(id));
    record.set_fullname("Emulated GPU");
    record.set_sn("SN" + std::to_string(id));
    // Not among the emulated GPUs, so no enumeration ever finds it.
    record.set_gpu_uuid(std::string("\xab\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15) +
                        static_cast<char>(id));
    // 900 for controller 0 and 901 for controller 1, the same formula SetUp uses for a real core's
    // record, so a controller's number does not depend on which kind of core stands behind it.
    record.set_uuid(900 + static_cast<uint64_t>(id));
    return record;
}

}  // namespace

void ServiceTest::start_real_core() {
    // Also called by restart_service, where the new process takes the place of the old one in
    // `real_core`. The port is the one a fake core would have had: base 50000 and controller 1
    // give 50002.
    real_core = machine.start_core(real_core_ctlr, port + real_core_ctlr + 1);
    ASSERT_TRUE(real_core);
    ASSERT_TRUE(wait_listening(*real_core, port + real_core_ctlr + 1, 30)) << real_core->output();
}

void ServiceTest::SetUp() {
    ASSERT_TRUE(machine.make_daemon_dirs());
    // A real core refuses a kernel module of another version.
    if (real_core_ctlr >= 0) machine.config.version_text = qorin_version_str();
    if (machine_drives > 0) {
        // The drive settings must be in place before start_recording, which brings up the machine
        // with them. 256 MiB at a shift of 12 makes 65536 blocks of 4 KiB.
        machine.drives_config.drive_bytes = SERVICE_DRIVE_BYTES;
        machine.drives_config.lba_shift = 12;
    }
    ASSERT_TRUE(machine.start_recording(machine_drives, &dg_requests));
    if (machine_drives > 0) {
        // Two hooks keep this raw pointer, the clock's and the NVMe code's settle sleep. TearDown
        // clears both, since they would otherwise point at drives that go away with the machine.
        EmulatedNvmeDrives* drives = machine.drives.get();
        clock.settle = drives;
        qorin_os_nvme_set_settle_sleep([drives] { drives->settle(); });
    }

    // As main maps it: entry 0 of the module's preallocated-memory table.
    auto table = std::make_unique<qorin_mem_addrs>();
    ASSERT_EQ(qorin_os_dma_get_prealloc(machine.server, table.get()), 0);
    page = static_cast<SharedIPC*>(qorin_os_map_address(machine.server, table->shared_ipc, sizeof(SharedIPC)));
    ASSERT_NE(page, nullptr);
    // The global is set before the service is constructed and set back to null before the page is
    // unmapped, so it does not outlive the mapping.
    g_shared_ipc = page;

    config = QorinConfig::get_instance();
    ASSERT_TRUE(config);
    notifier = ResourceUpdateNotifier::get_instance();
    notifier->add_listener(&changes);

    port = free_service_port();
    for (int id = 0; id < CORES; ++id) {
        if (id == real_core_ctlr) {
            // The process must carry the management daemon's name before the core starts, because
            // a real core serves only a process named so.
            server_name.emplace();
            start_real_core();
            // The map is reset so that the lookup is made against this machine's GPUs and not
            // answered from an earlier test's.
            DevCommonLib::reset_gpuid_map();
            DevCommonLib::GPUIDMap gpus;
            ASSERT_TRUE(DevCommonLib::get_gpuid_map(gpus));
            (*config->mutable_stored()->mutable_controller_map())[id] = controller_record_from_gpu(
                static_cast<uint32_t>(id), gpus.at(machine.gpus[static_cast<size_t>(id)].uuid),
                900 + static_cast<uint64_t>(id));
            // The null entries keep both vectors indexed by controller id. Code that walks them
            // has to skip the null, as clear_calls and restart_service do.
            cores.push_back(nullptr);
            children.push_back(nullptr);
            continue;
        }
        cores.push_back(std::make_unique<FakeCore>(port + id + 1));
        children.push_back(std::make_unique<CoreChild>());
        ASSERT_TRUE(cores.back()->serving());
        ASSERT_TRUE(children.back()->started());
        qrcore::HandShakeRes res;
        // The handshake reports the pid of a real child process, because stopping the service ends
        // the process behind a core. A made-up number could belong to an unrelated process.
        res.set_core_pid(static_cast<uint32_t>(children.back()->pid));
        cores.back()->reply("HandShake", res);

        (*config->mutable_stored()->mutable_controller_map())[id] = fake_controller_record(id);
    }
    // The records must reach the disk here: restart_service empties the singletons and does not
    // add them again, so a later service knows its controllers only from this file.
    ASSERT_EQ(config->write(nullptr, false), 0);

    service = std::make_shared<QorinService>(machine.server, config, notifier, port);
    ASSERT_EQ(service->PrepareMgrs(), 0);
    // Events logged during the set-up are skipped, so the first new_event_codes() returns only
    // what the test caused.
    events_from = logged_events(0).size();
}

void ServiceTest::TearDown() {
    // A started service stops as main's clean-up stops it: its worker must be joined.
    if (service && (service->initialized || service->worker.joinable())) service->Shutdown();
    if (service) {
        // The heartbeats end at their next paced sleep; the controllers join them as they go.
        for (auto& [id, c] : service->ctlrs) c->heartbeat_running = false;
        // The groups leave their maps first, while the controllers and drives they were built over
        // are still in the service.
        service->dgs.clear();
        service->md_dgs.clear();
        service.reset();
    }
    if (notifier) notifier->remove_listener(&changes);  // SetUp may have failed before it
    g_shared_ipc = nullptr;
    // Settings that a test wrote through settings() must not carry over into the next test.
    g_gsconf.reset();
    if (page) qorin_os_unmap_address(machine.server, page, sizeof(SharedIPC));
    qorin_os_nvme_set_settle_sleep({});
    clock.settle = nullptr;
    if (real_core_ctlr >= 0) DevCommonLib::reset_gpuid_map();
}

void ServiceTest::load_controllers() {
    for (const auto& [id, record] : config->stored().controller_map()) {
        auto client = std::make_shared<QorinCoreClient>(id, port + id + 1);
        // A disabled or bad controller is not bound, so it may have no core at all.
        if ((record.flags() & (qrapi::CTF_DISABLED | qrapi::CTF_BAD)) == 0) {
            ASSERT_TRUE(client->try_connect(5));
        }
        // The client is registered even when it was not connected, and the controller shares this
        // same object.
        service->core_clients[id] = client;
        service->ctlrs.emplace(static_cast<uint32_t>(id),
                               std::make_shared<QorinController>(static_cast<uint32_t>(id), record.uuid(), client,
                                                                 machine.server));
    }
}

std::shared_ptr<QorinMDDriveGroup> ServiceTest::add_degraded_md_pair(
    uint64_t nr_sects, int first_dev, std::vector<std::shared_ptr<MemoryDrive>>& members) {
    std::vector<PDConfView> views;
    for (int i = 0; i < 2; ++i) {
        const std::string guid = "nqn.test:md" + std::to_string(i);
        const int id = config->create_md_pd_conf(guid, qrapi::PDT_MD_NVME_PCI);
        auto pd = std::make_shared<MemoryDrive>(nullptr, config->get_pd_conf(id));
        pd->nr_sects = nr_sects;
        pd->dev_path = "/dev/nvme" + std::to_string(first_dev + i) + "n1";
        // The drive has to be in the map before the group is created below, because create is
        // given that map to find its members.
        service->pds[guid] = pd;
        members.push_back(pd);
        views.push_back(pd->conf_view());
    }
    const qrapi::DriveGroupConfig rec =
        config->create_md_dg_conf("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9", views, qrapi::DGM_RAID1, 1 << 20);
    // `members` may already hold drives from an earlier call, so only the two just appended join.
    // The group id exists only once the record has been made.
    for (auto it = members.end() - 2; it != members.end(); ++it) (*it)->join_dg(rec.dg_id(), false, 0, 0);
    auto md = QorinMDDriveGroup::create(rec, nullptr, service->pds);
    if (!md) return nullptr;
    // No mdadm runs here, so the array name and the states are set by hand: one member online and
    // one failed make a RAID 1 degraded.
    md->md_info.devname = "127";
    md->state = qrapi::DGS_DEGRADED;
    members[members.size() - 2]->state = qrapi::PDS_ONLINE;
    members.back()->state = qrapi::PDS_FAILED;
    service->md_dgs[md->dg_id] = md;
    return md;
}

std::vector<std::shared_ptr<MemoryDrive>> ServiceTest::add_drives(int n) {
    std::vector<std::shared_ptr<MemoryDrive>> out;
    for (int i = 0; i < n; ++i) {
        // The counter runs on across calls, which keeps the names unique: add_drives(2) makes svc0
        // and svc1, and the next call starts at svc2.
        auto pd = make_memory_drive(*config, "nqn.test:svc" + std::to_string(next_drive++),
                                    qrapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_TRUE(pd);
        if (!pd) break;
        service->pds[pd->guid] = pd;
        out.push_back(pd);
    }
    return out;
}

std::shared_ptr<QorinDriveGroup> ServiceTest::create_group(qrapi::DriveGroupMode mode,
                                                           const std::vector<std::shared_ptr<MemoryDrive>>& members,
                                                           int ctlr, uint32_t strip_shift) {
    std::vector<PDConfView> views;
    for (const auto& pd : members) views.push_back(pd->conf_view());
    const qrapi::DriveGroupConfig cfg =
        config->create_dg_conf(mode, qrapi::DGIT_DEFAULT, strip_shift, false, views, ctlr);
    // Members join before the group is created, with the journal offsets of the new record. If the
    // creation fails they are taken out again below, so the caller can use the drives for another
    // group.
    for (const auto& pd : members) pd->join_dg(cfg.dg_id(), false, cfg.journal_offset(), cfg.transform_journal_offset());
    auto [made, rc] = QorinDriveGroup::create(cfg, service->pds, service->ctlrs, machine.server, true, true);
    EXPECT_EQ(rc, 0);
    if (!made) {
        for (const auto& pd : members) pd->leave_dg(cfg.dg_id(), true);
        return nullptr;
    }
    std::shared_ptr<QorinDriveGroup> dg(std::move(made));
    dg->request_revalidate();
    service->dgs[dg->dg_id] = dg;
    return dg;
}

void ServiceTest::commit() {
    // The empty scope is the whole point: the commit runs when the lock is released at its end.
    std::unique_lock<StateLock> lock(service->state_lock);
}

ServiceTest::MDTools& ServiceTest::md_tools() {
    if (!md_tools_) md_tools_ = std::make_unique<MDTools>(machine.root);
    return *md_tools_;
}

std::shared_ptr<QorinMDDriveGroup> ServiceTest::add_md_group(int n, qrapi::DriveGroupMode mode) {
    // The fake tools must be on PATH before the group code below runs mdadm.
    md_tools();
    // The first array is md127, the second md126. The count comes from md_arrays, which grows only
    // when a group was built, so a failed attempt leaves its number to the next one.
    const int number = 127 - static_cast<int>(md_arrays.size());
    const std::string array = "md" + std::to_string(number);
    // One UUID per array, told apart by the array number in its last digits.
    char last[8];
    std::snprintf(last, sizeof(last), "%04x", number);
    // The same identifier is spelled twice, with colons for the stored record and with dashes for
    // sysfs. For md127 the last digits are 007f, so both end in c6d7007f.
    const std::string uuid = std::string("0a1b2c3d:4e5f6071:8293a4b5:c6d7") + last;
    md_test::MDSysfsTree::GroupArray attrs;
    attrs.uuid = std::string("0a1b2c3d-4e5f-6071-8293-a4b5c6d7") + last;
    // Any mode other than RAID 1 and RAID 5 is presented as raid0.
    attrs.level = mode == qrapi::DGM_RAID1 ? "raid1" : mode == qrapi::DGM_RAID5 ? "raid5" : "raid0";
    attrs.raid_disks = n;
    md_sysfs.set_group_array(array, attrs);

    std::vector<std::shared_ptr<QorinPhysicalDrive>> members;
    std::vector<PDConfView> views;
    for (int i = 0; i < n; ++i) {
        // Numbers start at 100 and run on across groups: two members get nvme100n1 and nvme101n1,
        // and the next group starts at nvme102n1.
        const std::string dev = "nvme" + std::to_string(100 + next_md_member++) + "n1";
        const std::string guid = "nqn.test:" + array + "-" + std::to_string(i);
        const int id = config->create_md_pd_conf(guid, qrapi::PDT_MD_NVME_PCI);
        EXPECT_GE(id, 0);
        if (id < 0) return nullptr;
        md_sysfs.set_group_member(array, dev, "in_sync");
        // No PCI function stands behind it: only its MD member entry is read.
        auto pd = std::make_shared<MDNVMePCIDrive>(nullptr, config->get_pd_conf(id));
        pd->dev_path = "/dev/" + dev;
        pd->nr_sects = 1000000;
        service->pds[guid] = pd;
        members.push_back(pd);
        views.push_back(pd->conf_view());
    }
    const qrapi::DriveGroupConfig record = config->create_md_dg_conf(uuid, views, mode, 4u << 20);
    for (const auto& pd : members) pd->join_dg(record.dg_id(), false, 0, 0);
    auto md = QorinMDDriveGroup::create(record, nullptr, service->pds);
    EXPECT_TRUE(md);
    if (!md) return nullptr;
    md->unset_foreign();
    // Members are revalidated before the group, so that the group is judged on their fresh states.
    for (const auto& pd : members) {
        pd->state_dirty = true;
        pd->revalidate_state(false);
    }
    md->revalidate_state();
    md_arrays[md->dg_id] = array;
    service->md_dgs[md->dg_id] = md;
    return md;
}

void ServiceTest::settings(const std::string& lines) {
    const std::string path = machine.root + QORIN_SERVER_CONFIG_PATH;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when the configuration object below reads it. Each call replaces the earlier settings as a
    // whole.
    std::ofstream(path) << "[global]\n" << lines;
    g_gsconf = std::make_shared<QorinServerConfig>();
}

void ServiceTest::clear_calls() {
    for (auto& c : cores)
        if (c) c->clear_calls();
}

std::vector<std::string> ServiceTest::rpcs(int id) {
    std::vector<std::string> out;
    // Only for a controller with a fake core: the entry of a real core is null. The dropped calls
    // come at times set by other threads and would make an exact comparison of the list unstable.
    for (const auto& call : core(id).calls())
        if (call.rpc != "GdevFetchStatus" && call.rpc != "HandShake") out.push_back(call.rpc);
    return out;
}

size_t ServiceTest::count_lines(const std::string& text) {
    size_t n = 0;
    // Each matching line adds 1, however often the text occurs in it.
    for (const auto& line : log.texts()) n += line.find(text) != std::string::npos;
    return n;
}

std::vector<uint64_t> ServiceTest::new_event_codes() {
    auto codes = logged_event_codes(events_from);
    // The position moves by what was just returned: from 5, two new events are handed out and the
    // next call starts at 7.
    events_from += codes.size();
    return codes;
}

std::vector<PDConfView> ServiceTest::claim_drives(int n, int first) {
    // What the drive creation request does after its checks; the next commit writes the headers.
    std::vector<PDConfView> views;
    for (int i = first; i < first + n; ++i) {
        const std::string guid = machine.drives->drive(static_cast<size_t>(i)).nqn();
        const int id = config->create_pd_conf(guid, qrapi::PDT_NVME_PCI, 0, 0, 20000);
        EXPECT_GE(id, 0);
        // A failure ends the loop with the views gathered so far, so callers compare the size with
        // `n` to notice it.
        if (id < 0) break;
        auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id),
                                             QorinPhysicalDrive::PDCM_NEW_REWRITE);
        EXPECT_TRUE(pd && pd->state == qrapi::PDS_UNCONFIGURED_GOOD) << "drive " << i;
        if (!pd) break;
        service->pds[guid] = pd;
        views.push_back(pd->conf_view());
    }
    return views;
}

std::shared_ptr<QorinPhysicalDrive> ServiceTest::claim_drive(int i) {
    {
        // The inner scope ends the first hold, and with it runs the commit that writes the drive's
        // header, before the object is looked up.
        std::unique_lock<StateLock> lock(service->state_lock);
        if (claim_drives(1, i).size() != 1) return nullptr;
    }
    // This locks the bare mutex inside the state lock, so its release runs no second commit.
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    return service->pds.at(machine.drives->drive(static_cast<size_t>(i)).nqn());
}

void ServiceTest::store_drives(int n) {
    ASSERT_EQ(initialize(), 0);
    {
        // The scope must close before the shutdown: its release commits the claimed drives, which
        // is what the restarted service reads back.
        std::unique_lock<StateLock> lock(service->state_lock);
        ASSERT_EQ(claim_drives(n).size(), static_cast<size_t>(n));
    }
    shutdown();
    restart_service();
}

int ServiceTest::store_group(qrapi::DriveGroupMode mode, int n, int vds) {
    EXPECT_EQ(initialize(), 0);
    int dg_id = -1;
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        const std::vector<PDConfView> members = claim_drives(n);
        if (members.size() != static_cast<size_t>(n)) return -1;
        dg_id = add_group(mode, members);
        if (dg_id < 0) return -1;
    }
    {
        // A second hold, so the group is already committed when its VDs are added. An early return
        // above leaves the service running, and TearDown then shuts it down.
        std::unique_lock<StateLock> lock(service->state_lock);
        add_vds(dg_id, vds);
    }
    shutdown();
    restart_service();
    return dg_id;
}

int ServiceTest::add_group(qrapi::DriveGroupMode mode, const std::vector<PDConfView>& members, uint32_t strip_shift) {
    // What the group creation request does after its checks.
    const qrapi::DriveGroupConfig record =
        config->create_dg_conf(mode, qrapi::DGIT_DEFAULT, strip_shift, false, members, 0);
    // The members must already be in `pds`, as claim_drives leaves them: at() throws for an
    // unknown drive.
    for (const auto& [index, guid] : record.physical_drives_map())
        service->pds.at(guid)->join_dg(record.dg_id(), false, record.journal_offset(),
                                       record.transform_journal_offset());
    auto [made, rc] = QorinDriveGroup::create(record, service->pds, service->ctlrs, machine.server, true, false);
    EXPECT_EQ(rc, 0);
    if (!made) return -1;
    // This has to come before the move below, which leaves `made` empty.
    made->request_revalidate();
    service->dgs[record.dg_id()] = std::move(made);
    return record.dg_id();
}

int ServiceTest::claim_group(qrapi::DriveGroupMode mode, int n, int first) {
    // Drives and group are made under one hold, so a single commit covers both.
    std::unique_lock<StateLock> lock(service->state_lock);
    const std::vector<PDConfView> views = claim_drives(n, first);
    if (views.size() != static_cast<size_t>(n)) return -1;
    return add_group(mode, views);
}

void ServiceTest::add_vds(int dg_id, int vds) {
    QorinDriveGroup& dg = *service->dgs.at(dg_id);
    for (int v = 0; v < vds; ++v) {
        const qrapi::VirtualDriveConfig cfg =
            config->create_vd_conf(dg.conf_view(), dg.get_aligned_block_num(64ull << 20), std::nullopt);
        EXPECT_EQ(dg.create_vd(cfg, qrapi::AllocRanges{}, false), 0) << "VD " << v;
    }
}

// Expects a service that was already shut down. Pointers a test kept to the old service,
// configuration or notifier do not refer to the new ones.
void ServiceTest::restart_service() {
    for (auto& [id, c] : service->ctlrs) c->heartbeat_running = false;
    service.reset();
    // The listener must leave the old notifier before the singletons are emptied; it is added to
    // the new one below.
    notifier->remove_listener(&changes);
    machine.restart_singletons();
    // The stop ended the core processes; their daemons come back with new ones.
    for (int id = 0; id < CORES; ++id) {
        if (id == real_core_ctlr) {
            start_real_core();
            continue;
        }
        children[static_cast<size_t>(id)] = std::make_unique<CoreChild>();
        ASSERT_TRUE(children[static_cast<size_t>(id)]->started());
        qrcore::HandShakeRes res;
        res.set_core_pid(static_cast<uint32_t>(children[static_cast<size_t>(id)]->pid));
        // The fake core itself keeps running on its port; only the pid in its handshake answer
        // changes to that of the new child.
        core(id).reply("HandShake", res);
    }
    config = QorinConfig::get_instance();
    ASSERT_TRUE(config);
    notifier = ResourceUpdateNotifier::get_instance();
    notifier->add_listener(&changes);
    service = std::make_shared<QorinService>(machine.server, config, notifier, port);
    ASSERT_EQ(service->PrepareMgrs(), 0);
    events_from = logged_events(0).size();
}

void ServiceTest::forget_configuration() {
    ASSERT_LT(real_core_ctlr, 0) << "a real core's record comes from its GPU";
    // The file must be gone before the restart, which would otherwise load it again. The drives
    // are not touched, so what was written on them stays.
    std::filesystem::remove(machine.root + QORIN_CONFIG_PATH);
    restart_service();
    for (int id = 0; id < CORES; ++id)
        (*config->mutable_stored()->mutable_controller_map())[id] = fake_controller_record(id);
    // The restart replaced the configuration object, so the records could only be added after it;
    // writing them lets a further restart find them.
    ASSERT_EQ(config->write(nullptr, false), 0);
}
