/*
 * Runs a set of emulated NVMe drives as one machine sees them: backing files, sysfs entries,
 * device nodes, BAR0 pages and driver bindings. start() prepares the files and sysfs, shows each
 * local drive under nvme and starts a watcher thread that turns addresses written to the bind and
 * unbind pipes into show() and hide(). Requests that name an instance find their drive through
 * by_instance(), which knows only drives bound to the module. prepare_arena() must precede
 * attach_arena(), which gives each local drive its queue controller. The member `lock` guards
 * bindings and hand-overs, and is released before I/O or queue deletion; fabric drives have nodes
 * but no binding and no queues here.
 */
#include "sim/kmod/drives/emulated_nvme_drives.h"

#include "common/base/text_utils.h"
#include "common/kmod/qorin_drive_records.h"
#include "sim/kmod/sysfs_writer.h"
#include "sim/kmod/uevent_announcer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>

namespace {

// The bound applies to local and to fabric drives separately, so a configuration may hold up to 32
// of each.
constexpr int MAX_DRIVES = 32;

const char* driver_name(int module) { return module ? "qorin-nvme" : "nvme"; }

// The field gets no terminating zero, and longer text is cut at the width: "ABC" in an 8-byte
// field becomes the three letters and five spaces.
void put_padded(char* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Reserves the space of every backing file under `dir`, so that the drives never find their file
// system full, or names the shortfall when it lacks room. 0 or a negative errno (logged).
int reserve_backing(const std::vector<DriveStorage*>& all, const std::string& dir) {
    // Only what the storages still report as unreserved counts. A sum of zero skips the free-space
    // check below.
    uint64_t need = 0;
    for (const DriveStorage* s : all) need += s->unreserved_bytes();
    struct statvfs vfs{};
    if (need > 0 && ::statvfs(dir.c_str(), &vfs) == 0) {
        // Root may also use the blocks a file system keeps back for privileged users, so it is
        // measured against f_bfree and others against f_bavail. Both count units of f_frsize: 1000
        // blocks of 4096 bytes are 4096000 bytes. If statvfs fails, the check is passed over and
        // reserve() itself has to report a lack of room.
        const uint64_t free = uint64_t{::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail} * vfs.f_frsize;
        if (need > free) {
            spdlog::error(
                "Emulated NVMe drives: cannot reserve their space under {}: {} bytes needed, {} free ({} bytes short); "
                "start with fewer or smaller drives (--drives, --drive-size), or with the machine on a file system "
                "with more room",
                dir, need, free, need - free);
            return -ENOSPC;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (DriveStorage* s : all) {
        const int rc = s->reserve();
        // The first storage that cannot reserve ends the loop with success, because the files
        // share one directory and the rest would fare the same. The drives then run on unreserved
        // files.
        if (rc == -EOPNOTSUPP) {
            spdlog::warn(
                "Emulated NVMe drives: the file system under {} cannot reserve space; the drives may find it full", dir);
            return 0;
        }
        if (rc != 0) {
            spdlog::error("Emulated NVMe drives: cannot reserve the space of {}: {}", s->path(), std::strerror(-rc));
            return rc;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    spdlog::info("Emulated NVMe drives: reserved {} bytes under {} in {} ms", need, dir, took.count());
    return 0;
}

}  // namespace

// Returns 0, or -EINVAL for the first rule broken. `why` must not be null; it is written only on
// failure.
int emulated_drives_check_config(const EmulatedDrivesConfig& c, std::string* why) {
    auto bad = [why](const char* text) {
        *why = text;
        return -EINVAL;
    };
    if (c.drives < 0 || c.drives > MAX_DRIVES) return bad("drives must be 0..32");
    if (c.lba_shift != 0 && c.lba_shift != 9 && c.lba_shift != 12) return bad("the LBA size must be 512 or 4096");
    if (c.sed_drives < 0 || c.sed_drives > c.drives) return bad("self-encrypting drives must be 0..drives");
    if (c.npem_drives < 0 || c.npem_drives > c.drives) return bad("NPEM drives must be 0..drives");
    if (c.rotational_drives < 0 || c.rotational_drives > c.drives) return bad("rotational drives must be 0..drives");
    if (c.fabric_drives < 0 || c.fabric_drives > MAX_DRIVES) return bad("fabric drives must be 0..32");
    if (c.fabric_transport != "tcp" && c.fabric_transport != "rdma") return bad("the fabric transport must be tcp or rdma");
    // The size matters only if there is a drive at all. A multiple of 4096 gives whole blocks in
    // both LBA formats: 1 MiB is 2048 blocks of 512 bytes or 256 blocks of 4096.
    if (c.drives + c.fabric_drives > 0 && (c.drive_bytes < (1u << 20) || c.drive_bytes % 4096 != 0))
        return bad("the drive size must be a multiple of 4096 bytes and at least 1 MiB");
    return 0;
}

// Builds the drive objects from the settings; start() is what checks those settings. The drive
// vectors do not change afterwards, so a drive pointer taken under the lock stays valid after it
// is released, until this object is destroyed.
EmulatedNvmeDrives::EmulatedNvmeDrives(EmulatedDrivesConfig config) : cfg(std::move(config)) {
    if (cfg.backing_dir.empty()) cfg.backing_dir = cfg.root + "/var/lib/qorin-sim";
    for (int i = 0; i < cfg.drives; ++i) {
        // With no LBA size configured the formats alternate, so one machine exercises both: drives
        // 0 and 2 use 512-byte blocks, drives 1 and 3 use 4096.
        unsigned shift = cfg.lba_shift != 0 ? cfg.lba_shift : (i % 2 == 0 ? 9 : 12);
        EmulatedNvmeConfig dc = emulated_nvme_default_config(i, cfg.drive_bytes, shift, cfg.backing_dir, cfg.numa_nodes);
        if (static_cast<size_t>(i) < cfg.subnqns.size() && !cfg.subnqns[i].empty()) dc.subnqn = cfg.subnqns[i];
        dc.self_encrypting = i < cfg.sed_drives;
        dc.durable = cfg.durable;
        dc.forced_dblfwd = std::find(cfg.forced_dblfwd.begin(), cfg.forced_dblfwd.end(), i) != cfg.forced_dblfwd.end();
        // Self-encrypting drives are taken from the front of the list, NPEM and rotational ones
        // from its end. With 4 drives, 1 self-encrypting and 2 NPEM, drive 0 is self-encrypting
        // and drives 2 and 3 are NPEM. The groups overlap once their counts add up to more than
        // the drives.
        dc.npem_port = i >= cfg.drives - cfg.npem_drives;
        dc.rotational = i >= cfg.drives - cfg.rotational_drives;
        drives.push_back(std::make_unique<EmulatedNvmeDrive>(std::move(dc)));
    }
    // One binding state per local drive, at the same index. Fabric drives get none, as they are
    // never bound or unbound here.
    states.resize(drives.size());
    for (int j = 0; j < cfg.fabric_drives; ++j) {
        // Fabric indices continue after the local ones, so node names cannot collide: with 4 local
        // drives the first remote one is nvme4. Its default block size follows j instead, so the
        // first remote drive has 512-byte blocks whatever the local count.
        const int index = cfg.drives + j;
        unsigned shift = cfg.lba_shift != 0 ? cfg.lba_shift : (j % 2 == 0 ? 9 : 12);
        EmulatedNvmeConfig dc = emulated_nvme_default_config(index, cfg.drive_bytes, shift, cfg.backing_dir, 1);
        dc.model = "Qorin Emulated Remote NVMe";
        dc.subnqn = "nqn.2024-01.io.qorin:sim:remote-subsys" + std::to_string(j);
        dc.durable = cfg.durable;
        dc.fabric_transport = cfg.fabric_transport;
        dc.fabric_address = "traddr=127.0.0.1,trsvcid=4420";
        fabric.push_back(std::make_unique<EmulatedNvmeDrive>(std::move(dc)));
    }
}

EmulatedNvmeDrives::~EmulatedNvmeDrives() {
    // The watcher thread uses the drives, their states and the queue controllers, so it has to be
    // joined before any of them goes.
    stop();
    io.clear();  // the pollers end before the drives they serve
}

// Only takes arena addresses; attach_arena() fills them. Until this has run `io` is empty, which
// is why other methods compare an index with io.size() before using it.
int EmulatedNvmeDrives::prepare_arena(KmodArena& a) {
    io.resize(drives.size());
    for (auto& d : io) {
        d.bar0 = a.carve(EMULATED_BAR0_LEN, QORIN_PAGE_LEN);
        if (d.bar0 == 0) return -ENOMEM;
    }
    return 0;
}

// Writes each drive's register page and builds its queue controller on the arena. No I/O queues
// exist yet; they come with create_queues(). A failure part way leaves the controllers already
// made in place until detach_arena().
int EmulatedNvmeDrives::attach_arena(KmodArena& a) {
    arena = &a;
    for (size_t i = 0; i < drives.size(); ++i) {
        uint8_t* regs = a.at(io[i].bar0, EMULATED_BAR0_LEN);
        if (regs == nullptr) return -EFAULT;
        const std::vector<uint8_t> page = drives[i]->register_page();
        std::memcpy(regs, page.data(), page.size());
        // The second 4 KiB page of BAR0 holds the doorbells, which start at zero.
        std::memset(regs + 0x1000, 0, 0x1000);
        NvmeQueueControllerConfig qc;
        qc.name = "nvme" + std::to_string(drives[i]->config().index);
        qc.backend = cfg.io_backend;
        io[i].ctl = std::make_unique<NvmeQueueController>(a, drives[i]->storage(), drives[i]->faults(),
                                                          drives[i]->write_blocked_flag(), qc);
    }
    return 0;
}

void EmulatedNvmeDrives::detach_arena() {
    // The controllers were built on the arena, so they end before its pointer is dropped. From
    // then on create_queues() answers -ENODEV.
    for (auto& d : io) d.ctl.reset();
    arena = nullptr;
}

// A pointer that is not a local drive, null or a fabric drive included, gives drives.size(), one
// past the last valid index.
size_t EmulatedNvmeDrives::index_of(const EmulatedNvmeDrive* d) const {
    for (size_t i = 0; i < drives.size(); ++i)
        if (drives[i].get() == d) return i;
    return drives.size();
}

uint32_t* EmulatedNvmeDrives::doorbell_page(size_t i, int instance) {
    // While forwarding is set up the drive watches the fake doorbell page of its instance in the
    // row of the controller's socket, which that controller's core daemon maps.
    const qorin_addr_t page = io[i].forwarding ? arena->mem_addrs().fake_dbs[io[i].fwd_socket][instance]
                                               : io[i].bar0 + 0x1000;
    return reinterpret_cast<uint32_t*>(arena->at(page, QORIN_DOORBELL_PAGE_LEN));
}

// Starts the queues of drive `i` on the doorbell page that its current forwarding settings select,
// so callers change those settings first. Returns -ENODEV while no arena is attached.
int EmulatedNvmeDrives::create_queues(size_t i, int instance, int queue_nr) {
    if (arena == nullptr || i >= io.size() || io[i].ctl == nullptr) return -ENODEV;
    uint32_t* page = doorbell_page(i, instance);
    if (page == nullptr) return -EFAULT;
    // The admin doorbells of a (fake) page a removed device left all ones say nothing of this one.
    const uint32_t admin = io[i].doorbell_ones && !io[i].forwarding ? ~0u : 0u;
    // With 4-byte doorbells, words 0 and 1 are the submission tail and completion head of the
    // admin queue. They are set before the controller gets the page.
    page[0] = page[1] = admin;
    return io[i].ctl->create_queues(instance, queue_nr, page);
}

// Creates the queues again where they were: a forwarding drive keeps its fake doorbell page and
// the queue count given at setup, any other gets EMULATED_IO_QUEUES on its own BAR.
int EmulatedNvmeDrives::reset(const qorin_pd_reset_req& req) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(req.instance);
    }
    if (d == nullptr || d->removed()) return -ENODEV;
    const size_t i = index_of(d);
    return create_queues(i, req.instance, io[i].forwarding ? io[i].fwd_queues : EMULATED_IO_QUEUES);
}

int EmulatedNvmeDrives::internal_io(const qorin_internal_req& req, uint8_t* data) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(req.instance);
    }
    // The transfer runs outside the lock, so slow storage does not hold up binds or other
    // requests.
    return d == nullptr ? -ENODEV : d->internal_io(req, data);
}

int EmulatedNvmeDrives::dealloc(const qorin_dealloc_req& req) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(req.instance);
    }
    return d == nullptr ? -ENODEV : d->module_dealloc(req.first_block, req.block_nr);
}

// Moves a drive's doorbells to the fake page of its instance in the given socket's row and creates
// its queues there. Calling it again while forwarding is on replaces the socket and the queue
// count.
int EmulatedNvmeDrives::setup_doorbell_forwarding(const qorin_dbl_fwd_param& p, int socket) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(p.instance);
    }
    if (d == nullptr || d->removed()) return -ENODEV;
    if (socket < 0 || socket >= QORIN_MAX_NUMA_SLOTS || p.queue_nr > EMULATED_IO_QUEUES + 1) return -EINVAL;
    const size_t i = index_of(d);
    // The controller is a unique pointer and cannot be copied, so the saved copy carries null in
    // its place; only the three forwarding fields are read back from it.
    const Io saved = {io[i].bar0, nullptr, io[i].forwarding, io[i].fwd_socket, io[i].fwd_queues};
    // doorbell_page() reads these fields, so they must hold the new values before create_queues()
    // runs. On failure the old ones return, and a later reset again picks the earlier page and
    // count.
    io[i].forwarding = true;
    io[i].fwd_socket = socket;
    io[i].fwd_queues = static_cast<int>(p.queue_nr);
    int rc = create_queues(i, p.instance, static_cast<int>(p.queue_nr));
    if (rc != 0) {
        io[i].forwarding = saved.forwarding;
        io[i].fwd_socket = saved.fwd_socket;
        io[i].fwd_queues = saved.fwd_queues;
    }
    return rc;
}

// Returns -ENOENT if the drive is not forwarding. The queue count from setup is kept for the new
// queues. For a removed drive only the flag changes, because its queues are already gone.
int EmulatedNvmeDrives::clear_doorbell_forwarding(int instance) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(instance);
    }
    if (d == nullptr) return -ENODEV;
    const size_t i = index_of(d);
    if (!io[i].forwarding) return -ENOENT;
    io[i].forwarding = false;
    // The drive watches its own doorbells again; its queues start over there.
    return d->removed() ? 0 : create_queues(i, instance, io[i].fwd_queues);
}

// Hands the operation, offset and length to the drive's fault settings, which its queue controller
// shares. The pause therefore reaches I/O without any queue being created again.
int EmulatedNvmeDrives::pause_doorbell_forwarding(const qorin_dbl_fwd_pause_param& p) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(p.instance);
    }
    if (d == nullptr) return -ENODEV;
    d->faults().pause_io(IoPause{p.op, p.offset, p.length});
    return 0;
}

int EmulatedNvmeDrives::resume_doorbell_forwarding(int instance) {
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(instance);
    }
    if (d == nullptr) return -ENODEV;
    d->faults().resume_io();
    // The pause is lifted before the poke, so that the controller, once woken, no longer finds it
    // in force.
    if (NvmeQueueController* c = queues(index_of(d))) c->poke();
    return 0;
}

// Matches the namespace node only, without the root prefix: "/dev/nvme3n1" finds drive 3, local or
// fabric, while "/dev/nvme3" finds nothing. The driver a local drive is bound to plays no part; a
// removed drive gives null.
DriveStorage* EmulatedNvmeDrives::storage_of_node(std::string_view path) {
    std::lock_guard<std::mutex> g(lock);
    for (const auto* set : {&drives, &fabric})
        for (auto& d : *set)
            if (!d->removed() && path == "/dev/nvme" + std::to_string(d->config().index) + "n1") return &d->storage();
    return nullptr;
}

// Returns 0 or a negative errno. Backing files come first, then sysfs and nodes, then the pipes,
// and the watcher thread last, so that it finds everything it uses in place.
int EmulatedNvmeDrives::start() {
    std::string why;
    if (int rc = emulated_drives_check_config(cfg, &why)) {
        spdlog::error("Emulated NVMe drives: {}", why);
        return rc;
    }
    std::error_code ec;
    // Errors here are not checked; a missing directory shows up when the files inside it are
    // opened.
    std::filesystem::create_directories(cfg.backing_dir, ec);
    std::filesystem::create_directories(cfg.root + "/dev", ec);
    // The space first: a file system without room stops the start before anything shows.
    std::vector<DriveStorage*> storages;
    int rc = 0;
    for (auto* set : {&drives, &fabric}) {
        for (size_t i = 0; rc == 0 && i < set->size(); ++i) {
            rc = (*set)[i]->open_backing();
            // The storage is listed even if its open failed, so the cleanup covers a file that was
            // made but not completed.
            storages.push_back(&(*set)[i]->storage());
        }
    }
    // A start that fails leaves no file it made behind: they hold nothing yet.
    auto failed = [&storages](int err) {
        for (DriveStorage* s : storages) s->remove_made();
        return err;
    };
    if (rc != 0) {
        // A drive of another size has said so itself.
        if (rc != -EEXIST)
            spdlog::error("Emulated NVMe drives: cannot open the backing files under {}: {}", cfg.backing_dir,
                          std::strerror(-rc));
        return failed(rc);
    }
    if (rc = reserve_backing(storages, cfg.backing_dir); rc != 0) return failed(rc);
    // A machine whose stand-in was killed keeps its sysfs view; this one starts as after a boot.
    sysfs_writer::clear_bindings(cfg.root);
    for (const auto& d : drives) sysfs_writer::clear_drive(cfg.root, *d);
    for (const char* d : {"nvme", "qorin-nvme"})
        if (rc == 0) rc = sysfs_writer::write_driver(cfg.root, d);
    for (size_t i = 0; rc == 0 && i < drives.size(); ++i) {
        rc = sysfs_writer::write_pci_function(cfg.root, *drives[i]);
        if (rc == 0) {
            std::lock_guard<std::mutex> g(lock);
            // Each local drive begins under the nvme driver. show() reports its own failure and
            // leaves that drive unbound, and the start goes on.
            show(i, Driver::nvme);
        }
    }
    for (size_t j = 0; rc == 0 && j < fabric.size(); ++j) rc = show_fabric(*fabric[j]);
    if (rc != 0) {
        spdlog::error("Emulated NVMe drives: cannot set up the drives under {}: {}", cfg.root, std::strerror(-rc));
        return failed(rc);
    }
    // Unbinds are drained before binds, so a move between drivers written in that order is applied
    // in that order even when both writes are read in one pass.
    for (bool bind : {false, true}) {
        // The list ends up as nvme unbind, qorin-nvme unbind, nvme bind, qorin-nvme bind. drain()
        // relies on both unbinds standing before both binds.
        for (int module : {0, 1}) {
            std::string path = cfg.root + "/sys/bus/pci/drivers/" + driver_name(module) + (bind ? "/bind" : "/unbind");
            const int fd = sysfs_writer::open_attribute_fifo(path);
            if (fd < 0) {
                rc = fd;
                spdlog::error("Emulated NVMe drives: cannot open {}: {}", path, std::strerror(-rc));
                // Closes the pipes opened so far and takes down the nodes. `started` is still
                // false, so there is no thread to join.
                stop();
                return failed(rc);
            }
            fifos.push_back(Fifo{module ? Driver::module : Driver::nvme, bind, fd});
        }
    }
    if (rc = settle_signal.open(); rc != 0) {
        stop();
        return failed(rc);
    }
    started = true;
    watcher = std::thread([this] { watch(); });
    spdlog::info("Emulated NVMe drives: {} drive(s) of {} bytes under {}", drives.size(), cfg.drive_bytes, cfg.root);
    return 0;
}

// May be called again, as the destructor does after an explicit stop: the thread is joined only if
// it was started, and the pipe list is empty by then.
void EmulatedNvmeDrives::stop() {
    if (started) {
        if (!settle_signal.stop()) spdlog::warn("Cannot wake the bind watcher");
        watcher.join();
        started = false;
    }
    // The watcher polls copies of these descriptor numbers, so they are closed only once it has
    // ended; otherwise it could read an unrelated file that was given the same number.
    for (auto& f : fifos) ::close(f.fd);
    fifos.clear();
    settle_signal.close();
    nodes.close_all();
    for (const char* d : {"nvme", "qorin-nvme"}) sysfs_writer::remove_driver_files(cfg.root, d);
}

void EmulatedNvmeDrives::settle() { settle_signal.settle(); }

void EmulatedNvmeDrives::watch() {
    // The poll list is built once. That holds because start() fills the pipe list before the
    // thread begins and stop() empties it after the join.
    std::vector<pollfd> fds;
    for (const auto& f : fifos) fds.push_back(pollfd{f.fd, POLLIN, 0});
    fds.push_back(pollfd{settle_signal.fd(), POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        // The round begins before the pipes are read and ends after their text is applied, so
        // whatever was written before a round began has taken effect when it ends. The last round
        // drains too.
        const uint64_t round = settle_signal.begin_round();
        drain();
        settle_signal.end_round(round);
        if (SettleSignal::last_round(round)) return;
    }
}

void EmulatedNvmeDrives::drain() {
    // Binds are read before unbinds and applied after them. A writer writes an unbind before the
    // bind that follows it, so every bind read here has its unbind in what is read next, and an
    // unbind that arrives later belongs to a bind that is not read yet.
    std::vector<std::string> texts(fifos.size());
    // Counts down from the last pipe, so slots 3 and 2 (binds) are read before 1 and 0 (unbinds).
    // Each pipe is read until it yields nothing, which needs descriptors that do not block when
    // empty.
    for (size_t k = fifos.size(); k-- > 0;) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fifos[k].fd, buf, sizeof(buf))) > 0) texts[k].append(buf, static_cast<size_t>(n));
    }
    // Applied upwards, unbinds first. For a move from nvme to qorin-nvme the unbind text sits in
    // slot 0 and the bind text in slot 3, so the drive is free when its bind is applied.
    for (size_t k = 0; k < fifos.size(); ++k)
        if (!texts[k].empty()) apply(fifos[k].driver, fifos[k].bind, texts[k]);
}

// Handles each address in the text on its own: one that is unknown, removed, bound elsewhere or
// refused is logged and skipped, and the rest still take effect.
void EmulatedNvmeDrives::apply(Driver driver, bool bind, const std::string& text) {
    // Writes carry no separator; each is one address in the written form, and the pipe keeps
    // concurrent writes of that size whole.
    static const std::regex address("[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]");
    const char* name = driver_name(driver == Driver::module);
    std::vector<NvmeQueueController*> disabled;
    std::unique_lock<std::mutex> g(lock);
    size_t matched = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator(); ++it) {
        // Adds up the characters that belonged to addresses, to detect other text afterwards. One
        // address is 12 characters; with a newline after it the text has 13, so the address is
        // applied and the text is still reported.
        matched += it->length();
        const std::string a = it->str();
        size_t i = 0;
        while (i < drives.size() && drives[i]->address() != a) ++i;
        if (i == drives.size() || drives[i]->removed()) {
            spdlog::warn("Emulated NVMe drives: {} {}: no such device", bind ? "bind" : "unbind", a);
            continue;
        }
        State& s = states[i];
        if (!bind) {
            if (s.driver != driver) {
                spdlog::warn("Emulated NVMe drives: {} is not bound to {}", a, name);
                continue;
            }
            // The module's remove disables a controller it drove: its I/O queues go, and nothing it
            // fetched moves data later.
            if (driver == Driver::module && i < io.size() && io[i].ctl) disabled.push_back(io[i].ctl.get());
            hide(i);
            continue;
        }
        // A bound drive is not taken from its driver: it has to be unbound first, even to bind it
        // again to the same one.
        if (s.driver != Driver::none) {
            spdlog::warn("Emulated NVMe drives: {} already has a driver; not bound to {}", a, name);
            continue;
        }
        if (driver == Driver::module && s.refuse_bind) {
            spdlog::warn("Emulated NVMe drives: {} refuses {}", name, a);
            continue;
        }
        show(i, driver);
    }
    if (matched != text.size())
        spdlog::warn("Emulated NVMe drives: ignored '{}' written to {}", qorin_log_peer_text(text), name);
    // Nothing creates an unbound drive's queues again meanwhile, so this may run outside the lock.
    g.unlock();
    for (NvmeQueueController* ctl : disabled) ctl->delete_queues();
}

// The handler refers to the drive itself, so the nodes must close before the drive is destroyed;
// stop() does that. A failure leaves what was already made for stop() to close.
int EmulatedNvmeDrives::show_fabric(EmulatedNvmeDrive& d) {
    auto handler = [&d](bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                        uint32_t in_len) { return d.command(admin, cmd, out, out_len, in, in_len); };
    const std::string n = std::to_string(d.config().index);
    int rc = sysfs_writer::show_fabric(cfg.root, d);
    if (rc == 0) rc = nodes.open(cfg.root + "/dev/nvme" + n, handler);
    if (rc == 0) rc = nodes.open(cfg.root + "/dev/nvme" + n + "n1", handler);
    return rc;
}

// Binds drive `i` to `driver` and makes it visible. The caller holds the lock, and the drive must
// have no driver. Failure is logged and undone rather than returned.
void EmulatedNvmeDrives::show(size_t i, Driver driver) {
    EmulatedNvmeDrive* d = drives[i].get();
    auto handler = [d](bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                       uint32_t in_len) { return d->command(admin, cmd, out, out_len, in, in_len); };
    State& s = states[i];
    int rc;
    if (driver == Driver::nvme) {
        const std::string n = std::to_string(d->config().index);
        rc = sysfs_writer::show_nvme(cfg.root, *d);
        if (rc == 0) rc = nodes.open(cfg.root + "/dev/nvme" + n, handler);
        if (rc == 0) rc = nodes.open(cfg.root + "/dev/nvme" + n + "n1", handler);
    } else {
        // Chosen while this drive's state is still unbound, so its own old number does not count
        // as used.
        s.instance = free_instance(d->address_value());
        rc = s.instance < 0 ? -ENOSPC : sysfs_writer::show_qv(cfg.root, *d, s.instance);
        if (rc == 0) rc = nodes.open(cfg.root + "/dev/qpd" + std::to_string(s.instance), handler);
    }
    // Set even when a step failed, because hide() decides by this field what to take down, and so
    // clears a half-made set of entries.
    s.driver = driver;
    if (rc != 0) {
        spdlog::error("Emulated NVMe drives: cannot show {} under {}: {}", d->address(),
                      driver_name(driver == Driver::module), std::strerror(-rc));
        hide(i);
    } else if (driver == Driver::nvme) {
        // Announced only after the sysfs entries and nodes exist, so that a listener can open them
        // at once.
        uevent_nvme_subsystem(cfg.root, true, d->config().index);
        uevent_block_disk(cfg.root, true, "/dev/nvme" + std::to_string(d->config().index) + "n1");
    } else {
        uevent_module_drive(cfg.root, 0, d->nqn());
    }
}

// Undoes show() in reverse: nodes, sysfs entries, then for nvme the events, disk before subsystem.
// The caller holds the lock. For an unbound drive it only resets the state.
void EmulatedNvmeDrives::hide(size_t i) {
    EmulatedNvmeDrive& d = *drives[i];
    State& s = states[i];
    const std::string n = std::to_string(d.config().index);
    if (s.driver == Driver::nvme) {
        nodes.close(cfg.root + "/dev/nvme" + n);
        nodes.close(cfg.root + "/dev/nvme" + n + "n1");
        sysfs_writer::hide_nvme(cfg.root, d);
        uevent_block_disk(cfg.root, false, "/dev/nvme" + n + "n1");
        uevent_nvme_subsystem(cfg.root, false, d.config().index);
    } else if (s.driver == Driver::module) {
        nodes.close(cfg.root + "/dev/qpd" + std::to_string(s.instance));
        sysfs_writer::hide_qv(cfg.root, d, s.instance);
    }
    s.driver = Driver::none;
    s.instance = -1;
}

// Returns -1 when all numbers are taken. A handed-over PD id that another drive holds falls
// through to the search: with 0 and 2 in use the result is 1. Only drives bound to the module
// count as users.
int EmulatedNvmeDrives::free_instance(uint64_t bdf) const {
    auto used = [this](int instance) {
        for (const auto& s : states)
            if (s.driver == Driver::module && s.instance == instance) return true;
        return false;
    };
    // The module numbers a drive by the PD id handed over for its address, else the lowest free.
    for (const auto& [name, h] : hand_overs)
        if (h.bdf == bdf && !used(h.pd_id)) return h.pd_id;
    for (int i = 0; i < QORIN_MAX_PD; ++i)
        if (!used(i)) return i;
    return -1;
}

void EmulatedNvmeDrives::remove_drive(size_t i) {
    std::unique_lock<std::mutex> g(lock);
    // Marked removed before anything else, so commands are refused before the registers and nodes
    // change.
    drives[i]->set_removed(true);
    // Reads of a device that left the bus complete with all ones; a forwarded device's fake doorbell
    // page, which its engine reads in place of the BAR, says the same.
    if (uint8_t* regs = arena != nullptr && i < io.size() ? arena->at(io[i].bar0, EMULATED_BAR0_LEN) : nullptr)
        std::memset(regs, 0xFF, EMULATED_BAR0_LEN);
    if (arena != nullptr && i < io.size() && io[i].forwarding && states[i].instance >= 0)
        if (uint32_t* page = doorbell_page(i, states[i].instance)) std::memset(page, 0xFF, QORIN_DOORBELL_PAGE_LEN);
    // The module reports a drive it drove that left the bus; a hand-back by unbind is no removal.
    if (states[i].driver == Driver::module) uevent_module_drive(cfg.root, 1, drives[i]->nqn());
    // This clears the driver and the instance, so the steps above that read them have to come
    // first.
    hide(i);
    sysfs_writer::remove_pci_function(cfg.root, *drives[i]);
    // A device that left the bus has no queues: nothing it fetched moves data later. Nothing creates
    // them again while it is removed, so this may run outside the lock.
    NvmeQueueController* ctl = i < io.size() ? io[i].ctl.get() : nullptr;
    g.unlock();
    if (ctl != nullptr) ctl->delete_queues();
}

// Returns false only for a drive that was not removed. If its sysfs entry cannot be written it
// still returns true: the drive is present again but bound to no driver.
bool EmulatedNvmeDrives::insert_drive(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    if (!drives[i]->removed()) return false;
    if (uint8_t* regs = arena != nullptr && i < io.size() ? arena->at(io[i].bar0, EMULATED_BAR0_LEN) : nullptr) {
        const std::vector<uint8_t> page = drives[i]->register_page();
        std::memcpy(regs, page.data(), page.size());
        std::memset(regs + 0x1000, 0, 0x1000);
    }
    // Forwarding and the all-ones doorbells do not survive removal; the drive returns on its own
    // zeroed doorbell page.
    if (i < io.size()) io[i].forwarding = io[i].doorbell_ones = false;
    drives[i]->set_removed(false);
    if (int rc = sysfs_writer::write_pci_function(cfg.root, *drives[i]); rc != 0) {
        spdlog::error("Emulated NVMe drives: cannot put {} back: {}", drives[i]->address(), std::strerror(-rc));
        return true;
    }
    // A drive comes back under nvme whichever driver it had before, as at start(), and must be
    // bound to the module anew.
    show(i, Driver::nvme);
    return true;
}

void EmulatedNvmeDrives::set_doorbell_ones(size_t i, bool on) {
    std::lock_guard<std::mutex> g(lock);
    if (i >= io.size()) return;
    // Kept beyond the store below, because create_queues() writes the admin doorbells again and
    // takes their value from this flag when the drive is not forwarding.
    io[i].doorbell_ones = on;
    if (arena == nullptr || drives[i]->removed()) return;
    if (auto* page = reinterpret_cast<uint32_t*>(arena->at(io[i].bar0 + 0x1000, QORIN_DOORBELL_PAGE_LEN)))
        for (int w : {0, 1}) std::atomic_ref<uint32_t>(page[w]).store(on ? ~0u : 0u, std::memory_order_release);
}

void EmulatedNvmeDrives::power_cut(const std::vector<size_t>& set, int64_t writes) {
    // The drives of the set share one cut object, so `writes` is a single count across them and
    // not one for each.
    auto cut = std::make_shared<PowerCut>(writes);
    for (size_t i : set) {
        EmulatedNvmeDrive& d = *drives[i];
        // Takes the cache setting as it is now; a later change of the drive's write cache feature
        // is not passed on from here.
        d.storage().model_cache(d.volatile_write_cache());
        d.faults().power_cut(cut);
    }
}

// Affects later binds to the module only; a drive that is already bound to it stays, and nvme
// still accepts it.
void EmulatedNvmeDrives::refuse_module_bind(size_t i, bool refuse) {
    std::lock_guard<std::mutex> g(lock);
    states[i].refuse_bind = refuse;
}

// The caller holds the lock. Null for an instance that no module-bound drive has, so a drive under
// nvme cannot be reached this way.
EmulatedNvmeDrive* EmulatedNvmeDrives::by_instance(int instance) {
    for (size_t i = 0; i < drives.size(); ++i)
        if (states[i].driver == Driver::module && states[i].instance == instance) return drives[i].get();
    return nullptr;
}

int EmulatedNvmeDrives::index_of_instance(int instance) {
    std::lock_guard<std::mutex> g(lock);
    const EmulatedNvmeDrive* d = by_instance(instance);
    for (size_t i = 0; d != nullptr && i < drives.size(); ++i)
        if (drives[i].get() == d) return static_cast<int>(i);
    return -1;
}

bool EmulatedNvmeDrives::has_instance(int instance) {
    std::lock_guard<std::mutex> g(lock);
    return by_instance(instance) != nullptr;
}

// Records a drive's name and PD id, which free_instance() uses when the drive is bound later.
// Returns -ENODEV if no present drive has the address and -EEXIST if the name is already recorded.
int EmulatedNvmeDrives::hand_over(const qorin_pd_info& info) {
    std::lock_guard<std::mutex> g(lock);
    bool known = false;
    // The module reads the Linux PCI device number (domain << 16 | bus << 8 | device << 3 |
    // function); the address value is still taken from the machine fixture's own hand-over. The two
    // forms of the emulated drives' addresses never coincide.
    uint64_t bdf = 0;
    for (const auto& d : drives) {
        const uint64_t v = d->address_value();  // function, device, bus, then the domain, a byte each
        // Drive 2 at 0000:03:00.0 has the address value 0x30000 (bus 3 in the third byte) and the
        // packed number 0x300 (3 << 8). Either one finds it.
        const uint64_t packed = (v >> 24 & 0xFFFFFFFF) << 16 | (v >> 16 & 0xFF) << 8 | (v >> 8 & 0xFF) << 3 | (v & 0xFF);
        if ((d->address_value() == info.bdf || packed == info.bdf) && !d->removed()) {
            known = true;
            bdf = d->address_value();
        }
    }
    if (!known) return -ENODEV;
    // A name may fill its field with no terminating zero, so its length is bounded by the field.
    std::string name(info.name, strnlen(info.name, sizeof(info.name)));
    if (hand_overs.count(name) != 0) return -EEXIST;
    // The address value is stored whichever form was given, since free_instance() compares it with
    // address_value().
    hand_overs.emplace(name, HandOver{bdf, info.pd_id, info.use_kmem != 0});
    return 0;
}

// Drops the record and deletes the queues of the module-bound drive whose NQN is `name`; the drive
// stays bound. Either one is enough for success, and -ENODEV means that neither was found.
int EmulatedNvmeDrives::hand_back(std::string_view name) {
    NvmeQueueController* ctl = nullptr;
    bool known;
    {
        std::lock_guard<std::mutex> g(lock);
        known = hand_overs.erase(std::string(name)) != 0;
        for (size_t i = 0; i < drives.size() && i < io.size(); ++i)
            if (states[i].driver == Driver::module && drives[i]->nqn() == name) ctl = io[i].ctl.get();
    }
    if (ctl == nullptr) return known ? 0 : -ENODEV;
    // Disabled as a controller whose commands were given up: what it fetched goes unrun. Requests
    // come one at a time, so nothing creates its queues again meanwhile; this may run outside the lock.
    ctl->delete_queues();
    return 0;
}

// Drops only the record, without touching the queues as hand_back() does.
void EmulatedNvmeDrives::forget_hand_over(std::string_view name) {
    std::lock_guard<std::mutex> g(lock);
    hand_overs.erase(std::string(name));
}

void EmulatedNvmeDrives::set_query_knobs(size_t i, EmulatedQueryKnobs knobs) {
    std::lock_guard<std::mutex> g(lock);
    if (i < states.size()) states[i].query = std::move(knobs);
}

int EmulatedNvmeDrives::query_count(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return i < states.size() ? states[i].queries : 0;
}

// Fills `dev` for the module-bound drive whose NQN equals its guid, and returns -ENODEV if there
// is none. Each match counts as a query, including those answered as not ready.
int EmulatedNvmeDrives::query(qorin_pci_nvme_dev* dev) {
    std::lock_guard<std::mutex> g(lock);
    const std::string guid(dev->guid, strnlen(dev->guid, sizeof(dev->guid)));
    for (size_t i = 0; i < drives.size(); ++i) {
        const EmulatedNvmeDrive& d = *drives[i];
        if (states[i].driver != Driver::module || d.nqn() != guid) continue;
        const auto& c = d.config();
        dev->bar0_phys = i < io.size() ? io[i].bar0 : 0;
        dev->bar0_size = EMULATED_BAR0_LEN;
        State& st = states[i];
        ++st.queries;
        // The metadata area is left out of the capacity, in logical blocks: each 4096 bytes of it
        // are 8 blocks at shift 9 and 1 block at shift 12. The minimum keeps a drive smaller than
        // that area at 0 instead of wrapping around.
        dev->capacity = c.blocks - std::min<uint64_t>(c.blocks, EMULATED_METADATA_BYTES >> c.lba_shift);
        dev->instance = states[i].instance;
        dev->io_queue_nr = EMULATED_IO_QUEUES;
        dev->dbl_stride = 4;  // CAP.DSTRD 0
        dev->forced_dbl_fwd = c.forced_dblfwd ? 1 : 0;
        // The PD queue areas hold 512 entries: a larger shift would let a host overrun them.
        dev->qlen_shift = 9;
        // 32 pages of the smallest page size; mpsmin 0 means 4 KiB, so one transfer carries at
        // most 128 KiB.
        dev->mdts_pages = 1u << 5;
        dev->lba_shift = static_cast<uint16_t>(c.lba_shift);
        dev->mpsmin = 0;
        std::memset(dev->kname, 0, sizeof(dev->kname));
        std::snprintf(dev->kname, sizeof(dev->kname), "qpd%d", states[i].instance);
        put_padded(dev->model, sizeof(dev->model), c.model);
        put_padded(dev->serial, sizeof(dev->serial), c.serial);
        put_padded(dev->fw_rev, sizeof(dev->fw_rev), c.firmware);
        dev->nsid = 1;
        dev->retry_ms = st.query.retry_ms;
        dev->dealloc_limits_given = st.query.dealloc_limits_given ? 1 : 0;
        dev->max_dealloc_blocks = st.query.max_dealloc_blocks;
        dev->max_dsm_ranges = st.query.max_dsm_ranges;
        // Counts down per query: with 2 set, the first two answers say not ready and the third
        // gives the configured value.
        if (st.query.not_ready_queries > 0) {
            --st.query.not_ready_queries;
            dev->ready = 0;
        } else {
            dev->ready = st.query.ready;
        }
        // Runs last, so it can override any field set above. The lock is held and is not
        // recursive, so the callback must not call a method of this class that takes it.
        if (st.query.edit) st.query.edit(*dev);
        return 0;
    }
    return -ENODEV;
}

int EmulatedNvmeDrives::passthru(qorin_pd_passthru_req* req, uint8_t* data, size_t len) {
    static_assert(sizeof(qorin_nvme_passthru_cmd) == sizeof(nvme_passthru_cmd));
    EmulatedNvmeDrive* d;
    {
        std::lock_guard<std::mutex> g(lock);
        d = by_instance(req->instance);
    }
    if (d == nullptr) return -ENODEV;
    nvme_passthru_cmd cmd;
    std::memcpy(&cmd, &req->cmd, sizeof(cmd));
    // The smaller of the two lengths bounds both directions: a 4096-byte buffer with a data_len of
    // 512 moves 512 bytes.
    const auto n = static_cast<uint32_t>(std::min<size_t>(len, cmd.data_len));
    // The caller's buffer serves as input and output, so the bytes to send are copied first; the
    // drive may then write its answer over them.
    std::vector<uint8_t> out(data, data + n);
    // The module's passthrough carries I/O commands for reservations; the rest goes to the
    // administration queue.
    const bool io = cmd.opcode == nvme_cmd_resv_register || cmd.opcode == nvme_cmd_resv_report ||
                    cmd.opcode == nvme_cmd_resv_acquire || cmd.opcode == nvme_cmd_resv_release;
    int rc = d->command(!io, cmd, out.data(), n, data, n);
    // Dword 0 is passed back whether or not the command succeeded; the other command fields of the
    // request stay as the caller set them.
    req->cmd.result = cmd.result;
    // The request reports errnos only; a refused command is an I/O error to the caller.
    return rc > 0 ? -EIO : rc;
}
