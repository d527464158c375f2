#include "tests/support/sim_machine.h"

#include "common/nvme/nvme_binding.h"
#include "common/base/platform_root.h"
#include "tests/support/test_disk.h"

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

SimMachine::SimMachine() {
    // mkdtemp() replaces the six X's in place. On failure `root` stays empty, which the destructor
    // takes as nothing to clean up on disk.
    std::string tmpl = test_disk_machines_dir() + "/qorin-machine-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) root = tmpl;
    qorin_set_platform_root(root);
    // Made after the platform root is set, because the singletons load from that root.
    cleaner = std::make_unique<FreshShutdownCleaner>();
    config.root = root;
    config.version_text = "1.0.0-1.gabcdef12.x64";
    config.kern_pgnr = 16;
    config.gpu_pgnr = 8;
    config.bar1_pages = 4;
    drives_config.root = root;
    // 64 << 20 is 67108864 bytes; with a shift of 12, so 4096-byte blocks, that makes 16384 blocks
    // per drive.
    drives_config.drive_bytes = 64u << 20;
    drives_config.lba_shift = 12;
}

SimMachine::~SimMachine() {
    cleaner.reset();
    nvmet.reset();
    remote.reset();
    // The hook captures `this` and uses `drives`, so it is cleared before the drives go.
    qorin_os_nvme_set_settle_sleep({});
    // Stopped before the handle closes: the teardown is no daemon that leaves.
    if (sim != nullptr) sim->stop();
    server.reset();
    sim.reset();
    recording.reset();
    block.reset();
    drives.reset();
    qorin_set_platform_root("");
    // With an empty root the paths below would name the host's own /run/qorin/vd and
    // /sys/kernel/config.
    if (root.empty()) return;
    // A stand-in process a test killed may have left its file export or configfs mounted.
    ::umount2((root + "/run/qorin/vd").c_str(), MNT_DETACH);
    ::umount2((root + "/sys/kernel/config").c_str(), MNT_DETACH);
    test_disk_give_back(disk_taken);
    test_disk_remove_root(root, disk_taken);
}

// Reserves only the growth since the last call: after two drives of 64 MiB, a third takes 64 MiB
// more, not 192. A smaller need keeps what was taken, and the destructor gives the whole sum back.
bool SimMachine::take_disk() {
    const uint64_t need = static_cast<uint64_t>(drives_config.drives + drives_config.fabric_drives) *
                          drives_config.drive_bytes;
    if (need <= disk_taken) return true;
    if (!test_disk_take(need - disk_taken)) return false;
    disk_taken = need;
    return true;
}

int SimMachine::start_nvmet() {
    nvmet = std::make_unique<NvmetConfigfs>(root);
    int rc = nvmet->start();
    // Dropped on failure, so a non-null `nvmet` means that it started.
    if (rc != 0) nvmet.reset();
    return rc;
}

int SimMachine::start_remote_targets(std::vector<RemoteTargetConfig> targets) {
    RemoteTargetsConfig c;
    c.root = root;
    // With three local and one fabric drive the remote controllers start at instance 4, so both
    // counts must be final before this call.
    c.first_instance = drives_config.drives + drives_config.fabric_drives;
    c.targets = std::move(targets);
    remote = std::make_unique<RemoteTargets>(std::move(c));
    int rc = remote->start();
    if (rc != 0) remote.reset();
    return rc;
}

bool SimMachine::make_daemon_dirs() {
    for (const char* dir : {"/etc", "/var/log/qorin"}) {
        std::error_code ec;
        std::filesystem::create_directories(root + dir, ec);
        if (ec) return false;
    }
    return true;
}

bool SimMachine::start_sim(const std::string& kmod_version) {
    KmodSimConfig c = config;
    // The overload below stores this copy in `config`, so the version also holds for later starts.
    c.version_text = kmod_version;
    return start_sim(c);
}

bool SimMachine::start_sim(KmodSimConfig c) {
    c.root = root;
    config = c;
    if (drives_config.drives + drives_config.fabric_drives > 0 && drives == nullptr) {
        if (!take_disk()) return false;
        drives_config.root = root;
        drives_config.numa_nodes = c.numa_nodes;
        drives = std::make_unique<EmulatedNvmeDrives>(drives_config);
        if (drives->start() != 0) return false;
        qorin_os_nvme_set_settle_sleep([this] { drives->settle(); });
    }
    // `block_front` wins over `recording`, which wins over `block`; when none is set the result is
    // null, meaning no block layer. The cast gives both branches a common pointer type.
    KmodBlockLayer* seam = block_front ? block_front
                           : recording ? static_cast<KmodBlockLayer*>(recording.get())
                                       : block.get();
    return start_sim(c, drives.get(), seam);
}

bool SimMachine::start_sim(KmodSimConfig c, KmodDrives* drive_seam, KmodBlockLayer* block_seam) {
    c.root = root;
    config = c;
    server.reset();
    sim = std::make_unique<KmodSim>(c, drive_seam, block_seam);
    if (sim->start() != 0) return false;
    server = qorin_os_open_server();
    return server != nullptr;
}

bool SimMachine::start(int drive_nr, bool with_block, bool with_fuse) {
    drives_config.drives = drive_nr;
    // The layer must exist before start_sim() picks its seam.
    if (with_block) {
        block_config.root = root;
        block_config.fuse = with_fuse;
        block = std::make_unique<KmodQueueBlockLayer>(block_config);
    }
    return start_sim(config);
}

bool SimMachine::start_recording(int drive_nr, KmodDGRecorder* front) {
    drives_config.drives = drive_nr;
    recording = std::make_unique<RecordingBlockLayer>(root);
    if (front != nullptr) {
        front->hand_vds_to(recording.get());
        block_front = front;
    }
    return start_sim(config);
}

int SimMachine::hand_over(size_t i, int pd) {
    EmulatedNvmeDrive& d = drives->drive(i);
    const std::string name = "nvme" + std::to_string(d.config().index);
    if (int rc = qorin_os_nvme_set_pd_info(server, d.address_value(), pd, name, false)) return rc;
    if (int rc = qorin_os_nvme_bind(d.nqn())) return rc;
    drives->settle();
    qorin_pci_nvme_dev dev{};
    // The query finds the drive by its NQN. `dev` starts zeroed, so the bytes after the copied
    // name stay zero.
    std::memcpy(dev.guid, d.nqn().data(), d.nqn().size());
    if (int rc = qorin_os_query_pci_nvme(server, &dev)) return rc;
    return dev.instance;
}

int SimMachine::bring_up_dg(int dg, int pd, uint64_t blocks, int ctlr, int socket) {
    if (int rc = qorin_os_reset_pci_nvme(server, ctlr, pd)) return rc;
    qorin_dg_nvme_dev rec{};
    rec.dg_id = dg;
    rec.ctlr_id = ctlr;
    rec.socket_idx = socket;
    rec.block_num = blocks;
    rec.state = 1;
    rec.const_2048 = 2048;
    std::snprintf(rec.nqn, sizeof(rec.nqn), "nqn.2024-01.io.qorin:dg%d", dg);
    rec.raid_mode = qrapi::DGM_RAID0;
    // The shift binds tighter than the or: 1 | (7 << 8) is 1793, with 1 in the low byte and 7 in
    // the next.
    rec.members_shift = 1 | 7 << 8;
    rec.members[0] = qorin_dg_member_entry(pd, qrapi::PDS_ONLINE);
    if (int rc = qorin_os_create_dg(server, &rec)) return rc;
    // The group's queues are reset between creation and resume; the first step that fails ends the
    // sequence with its error.
    if (int rc = reset_dg(dg, ctlr, socket)) return rc;
    qorin_dg_resume_req r{dg, 1, 0, {}};
    r.members[0] = qorin_dg_member_entry(pd, qrapi::PDS_ONLINE);
    return qorin_os_resume_dg(server, &r);
}

int SimMachine::reset_dg(int dg, int ctlr, int socket) {
    qorin_dg_reset_req req{ctlr, socket, dg};
    return qorin_os_reset_dg(server, &req);
}

uint32_t* SimMachine::bar0_doorbells(size_t i) {
    // NVMe places the doorbell registers at offset 0x1000 of BAR0, so element 0 of the result is
    // the first doorbell.
    return reinterpret_cast<uint32_t*>(arena().at(drives->bar0(i) + 0x1000, 4096));
}

uint32_t* SimMachine::fake_doorbells(int socket, int pd) {
    return reinterpret_cast<uint32_t*>(arena().at(arena().mem_addrs().fake_dbs[socket][pd], 4096));
}

NvmeHostQueue SimMachine::reset_queue(int pd, int qid) {
    EXPECT_EQ(qorin_os_reset_pci_nvme(server, 0, pd), 0);
    // Looks for the drive whose instance is `pd`, as instance numbers need not follow drive order.
    // A drive whose query fails is passed over. `pd` must belong to a bound drive, because `i` is
    // the drive index afterwards.
    size_t i = 0;
    for (; i < drives->size(); ++i) {
        qorin_pci_nvme_dev dev{};
        std::memcpy(dev.guid, drives->drive(i).nqn().data(), drives->drive(i).nqn().size());
        if (qorin_os_query_pci_nvme(server, &dev) == 0 && dev.instance == pd) break;
    }
    return NvmeHostQueue::pd(arena(), pd, qid, bar0_doorbells(i));
}

bool wait_until(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the clock, so one that already holds succeeds without
    // sleeping, even with `seconds` 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
