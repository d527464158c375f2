#define FUSE_USE_VERSION 312

#include "sim/kmod/vd_fuse_export.h"

#include "sim/kmod/kmod_block_layer.h"
#include "sim/fuse/fuse_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;
// The kernel sends asynchronous direct I/O as background requests: this many may be out at once
// (its default of 12 would cap every application's depth); workers only hand requests on.
constexpr unsigned MAX_BACKGROUND = 256;
constexpr unsigned WORKERS = 64;
constexpr uint32_t RMW_HELD = 1u << 31;

VdFuseExport* self(fuse_req_t req) { return static_cast<VdFuseExport*>(fuse_req_userdata(req)); }

// Set while the calling worker holds the device.
thread_local bool t_reading = false;

// Files are inodes 2 and up: the drive's device id + 2 (1 is the root).
uint32_t id_of(fuse_ino_t ino) { return static_cast<uint32_t>(ino - 2); }
fuse_ino_t ino_of(uint32_t id) { return fuse_ino_t{id} + 2; }

void on_init(void*, fuse_conn_info* conn) { vd_fuse_conn_settings(conn); }

// The start of the drive a descriptor opened (its file handle).
VdFuseExport::File* opened(const fuse_file_info* fi) { return reinterpret_cast<VdFuseExport::File*>(fi->fh); }

// A drive gone under an open file gives I/O errors, as a host's deleted disk does.
int file_result(int rc) { return rc == -ENODEV ? -EIO : rc; }

bool file_attr(VdFuseExport* x, fuse_ino_t ino, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    if (ino < 2 || ino - 2 > UINT32_MAX || x->find(id_of(ino)) == nullptr) return false;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(x->block().vd_bytes(id_of(ino)));
    st->st_blksize = BLOCK;
    st->st_blocks = st->st_size / 512;
    return true;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    VdFuseExport::File* f = nullptr;
    if (parent != FUSE_ROOT_ID || !self(req)->lookup(name, &f)) return static_cast<void>(fuse_reply_err(req, ENOENT));
    // No attribute or entry cache: every access sees the drive as it is now.
    fuse_entry_param e{};
    e.ino = ino_of(f->vd.dev_id);
    if (!file_attr(self(req), e.ino, &e.attr)) return static_cast<void>(fuse_reply_err(req, ENOENT));
    fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    if (!file_attr(self(req), ino, &st)) return static_cast<void>(fuse_reply_err(req, ENOENT));
    fuse_reply_attr(req, &st, 0);
}

void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    struct stat st;
    if (!file_attr(self(req), ino, &st)) return static_cast<void>(fuse_reply_err(req, ENOENT));
    // A drive's size is its own; only a truncate to that size (as tools do) is accepted.
    if ((to_set & FUSE_SET_ATTR_SIZE) && attr->st_size != st.st_size) return static_cast<void>(fuse_reply_err(req, EINVAL));
    if (to_set & ~FUSE_SET_ATTR_SIZE) return static_cast<void>(fuse_reply_err(req, ENOSYS));
    fuse_reply_attr(req, &st, 0);
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
    std::vector<std::pair<std::string, fuse_ino_t>> names{{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
    {
        std::lock_guard<std::mutex> g(self(req)->files_lock());
        for (const auto& [id, f] : self(req)->files()) names.emplace_back(f->name, ino_of(id));
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        struct stat st{};
        st.st_ino = names[i].second;
        st.st_mode = names[i].second == FUSE_ROOT_ID ? S_IFDIR : S_IFREG;
        const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(), &st,
                                           static_cast<off_t>(i + 1));
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    VdFuseExport::File* f = ino < 2 ? nullptr : self(req)->find(id_of(ino));
    if (f == nullptr) return static_cast<void>(fuse_reply_err(req, ENOENT));
    if (int rc = self(req)->block().open_vd(f->vd)) return static_cast<void>(fuse_reply_err(req, -rc));
    // The descriptor keeps this start of the drive, never just its number, which another drive
    // may take once this one is removed.
    fi->fh = reinterpret_cast<uintptr_t>(f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    self(req)->block().close_vd(opened(fi)->vd);
    fuse_reply_err(req, 0);
}

// Whole blocks, or the partial edges read and patched under the file's write gate.
int transfer_sync(VdFuseExport* x, VdFuseExport::File* f, bool write, char* buf, size_t size, uint64_t start) {
    KmodQueueBlockLayer& b = x->block();
    if (start % BLOCK == 0 && size % BLOCK == 0) {
        if (write) f->enter_aligned();
        int rc = b.io(f->vd, write ? BlockOp::write : BlockOp::read, start, size, buf);
        if (write) f->leave_aligned();
        return rc == 0 ? static_cast<int>(size) : file_result(rc);
    }
    const uint64_t first = start / BLOCK * BLOCK;
    const uint64_t last = (start + size + BLOCK - 1) / BLOCK * BLOCK;
    std::unique_ptr<char[]> tmp(new (std::nothrow) char[last - first]);
    if (!tmp) return -ENOMEM;
    if (write) f->enter_rmw();
    int rc = b.io(f->vd, BlockOp::read, first, last - first, tmp.get());
    if (rc == 0 && write) {
        std::memcpy(tmp.get() + (start - first), buf, size);
        rc = b.io(f->vd, BlockOp::write, first, last - first, tmp.get());
    } else if (rc == 0) {
        std::memcpy(buf, tmp.get() + (start - first), size);
    }
    if (write) f->leave_rmw();
    return rc == 0 ? static_cast<int>(size) : file_result(rc);
}

// The part of [off, off + size) inside the drive: false with `err` set when nothing is.
bool clip(VdFuseExport* x, KmodVdRef vd, bool write, size_t* size, off_t off, int* err) {
    const uint64_t end_of_drive = x->block().vd_bytes(vd);
    const uint64_t start = static_cast<uint64_t>(off);
    *err = 0;
    // No drive has no bytes: the block layer has forgotten it, and a file still open on a deleted
    // disk gets I/O errors, never an end of file or a full disk that would pass for its data.
    if (end_of_drive == 0) {
        *err = EIO;
        return false;
    }
    if (off < 0) {
        *err = EINVAL;
        return false;
    }
    if (start >= end_of_drive || start + *size > end_of_drive) {
        if (write) {
            *err = ENOSPC;
            return false;
        }
        *size = start >= end_of_drive ? 0 : end_of_drive - start;
    }
    return *size != 0;
}

void io_done(void* c, int result) {
    auto* r = static_cast<VdFuseExport::Request*>(c);
    VdFuseExport* x = r->owner;
    if (r->file != nullptr) r->file->leave_aligned();
    if (result != 0)
        fuse_reply_err(r->req, -file_result(result));
    else if (r->op == BlockOp::read)
        fuse_reply_buf(r->req, r->buf.data() + r->skip, r->size);
    else if (r->op == BlockOp::write)
        fuse_reply_write(r->req, r->size);
    else
        fuse_reply_err(r->req, 0);
    x->give(r);
}

// Hands the request to the block layer; the completion callback answers it. The block layer never
// waits for pages or queue room (the request waits on its group's list); only when every request
// record is out does the reader hand reading on before it waits for one.
void submit(VdFuseExport* x, VdFuseExport::Request* r, KmodVdRef vd, uint64_t off, uint64_t len) {
    void* buf = r->op == BlockOp::flush ? nullptr : r->buf.data();
    int rc = x->block().submit(vd, r->op, off, len, buf, io_done, r, false);
    if (rc == -EAGAIN) {
        x->pass_reading();
        rc = x->block().submit(vd, r->op, off, len, buf, io_done, r, true);
    }
    if (rc != 0) io_done(r, rc);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    VdFuseExport* x = self(req);
    const KmodVdRef vd = opened(fi)->vd;
    int err;
    if (!clip(x, vd, false, &size, off, &err)) return static_cast<void>(err ? fuse_reply_err(req, err) : fuse_reply_buf(req, nullptr, 0));
    // Unaligned edges read the whole blocks around them.
    const uint64_t start = static_cast<uint64_t>(off);
    const uint64_t first = start / BLOCK * BLOCK, last = (start + size + BLOCK - 1) / BLOCK * BLOCK;
    VdFuseExport::Request* r = x->take(req, BlockOp::read, last - first);
    if (r == nullptr) return static_cast<void>(fuse_reply_err(req, ENOMEM));
    r->size = size;
    r->skip = start - first;
    submit(x, r, vd, first, last - first);
}

void on_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    VdFuseExport* x = self(req);
    VdFuseExport::File* f = opened(fi);
    int err;
    if (!clip(x, f->vd, true, &size, off, &err)) return static_cast<void>(err ? fuse_reply_err(req, err) : fuse_reply_write(req, 0));
    const uint64_t start = static_cast<uint64_t>(off);
    if (start % BLOCK != 0 || size % BLOCK != 0) {
        x->pass_reading();
        const int rc = transfer_sync(x, f, true, const_cast<char*>(buf), size, start);
        return static_cast<void>(rc < 0 ? fuse_reply_err(req, -rc) : fuse_reply_write(req, static_cast<size_t>(rc)));
    }
    // The request's buffer is libfuse's until this call returns: the data moves to our own.
    VdFuseExport::Request* r = x->take(req, BlockOp::write, size);
    if (r == nullptr) return static_cast<void>(fuse_reply_err(req, ENOMEM));
    std::memcpy(r->buf.data(), buf, size);
    r->size = size;
    if (!f->try_enter_aligned()) {
        x->pass_reading();
        f->enter_aligned();
    }
    r->file = f;
    submit(x, r, f->vd, start, size);
}

void on_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    VdFuseExport::Request* r = self(req)->take(req, BlockOp::flush, 0);
    if (r == nullptr) return static_cast<void>(fuse_reply_err(req, ENOMEM));
    submit(self(req), r, opened(fi)->vd, 0, 0);
}

void on_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void on_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info* fi) {
    if (mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) return static_cast<void>(fuse_reply_err(req, EOPNOTSUPP));
    if (off < 0 || len <= 0) return static_cast<void>(fuse_reply_err(req, EINVAL));
    VdFuseExport* x = self(req);
    VdFuseExport::File* f = opened(fi);
    const uint64_t start = static_cast<uint64_t>(off), end = start + static_cast<uint64_t>(len);
    const uint64_t end_of_drive = x->block().vd_bytes(f->vd);
    if (end_of_drive == 0) return static_cast<void>(fuse_reply_err(req, EIO));
    if (end > end_of_drive) return static_cast<void>(fuse_reply_err(req, EINVAL));
    const uint64_t a = (start + BLOCK - 1) / BLOCK * BLOCK, z = end / BLOCK * BLOCK;
    x->pass_reading();
    // Whole blocks are deallocated; the partial edges are written with zeroes.
    if (a < z) {
        if (int rc = x->block().io(f->vd, BlockOp::discard, a, z - a, nullptr))
            return static_cast<void>(fuse_reply_err(req, -file_result(rc)));
    }
    std::vector<char> zero(BLOCK, 0);
    if (start < std::min(a, end)) {
        int rc = transfer_sync(x, f, true, zero.data(), std::min(a, end) - start, start);
        if (rc < 0) return static_cast<void>(fuse_reply_err(req, -rc));
    }
    if (z >= a && z < end && z >= start) {
        int rc = transfer_sync(x, f, true, zero.data(), end - z, z);
        if (rc < 0) return static_cast<void>(fuse_reply_err(req, -rc));
    }
    fuse_reply_err(req, 0);
}

}  // namespace

void vd_fuse_conn_settings(fuse_conn_info* conn) {
    conn->max_write = 1u << 20;
    conn->max_read = 1u << 20;  // as the mount option says
    conn->max_readahead = 0;
    conn->max_background = MAX_BACKGROUND;
    conn->congestion_threshold = MAX_BACKGROUND * 3 / 4;
}

VdFuseExport::VdFuseExport(KmodQueueBlockLayer& block, std::string root)
    : block_(block), root_(std::move(root)), mount_(root_ + "/run/qorin/vd") {}

VdFuseExport::~VdFuseExport() {
    stop();
    for (Request* r : free_requests_) delete r;
}

void VdFuseExport::File::enter_aligned() {
    uint32_t v = gate.load(std::memory_order_acquire);
    for (;;) {
        if (v & RMW_HELD) {
            if (waits != nullptr) waits->fetch_add(1, std::memory_order_relaxed);
            gate.wait(v, std::memory_order_acquire);
            v = gate.load(std::memory_order_acquire);
            continue;
        }
        if (gate.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return;
    }
}

bool VdFuseExport::File::try_enter_aligned() {
    uint32_t v = gate.load(std::memory_order_acquire);
    while (!(v & RMW_HELD))
        if (gate.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return true;
    return false;
}

void VdFuseExport::File::leave_aligned() {
    if (gate.fetch_sub(1, std::memory_order_acq_rel) == (RMW_HELD | 1u)) gate.notify_all();
}

void VdFuseExport::File::enter_rmw() {
    rmw.lock();
    gate.fetch_or(RMW_HELD, std::memory_order_acq_rel);
    // Aligned writes already out finish first: one landing between our read and write would be lost.
    for (uint32_t v = gate.load(std::memory_order_acquire); v != RMW_HELD; v = gate.load(std::memory_order_acquire))
        gate.wait(v, std::memory_order_acquire);
}

void VdFuseExport::File::leave_rmw() {
    gate.fetch_and(~RMW_HELD, std::memory_order_acq_rel);
    gate.notify_all();
    rmw.unlock();
}

VdFuseExport::Request* VdFuseExport::take(fuse_req_t req, BlockOp op, size_t bytes) {
    Request* r = nullptr;
    {
        std::lock_guard<std::mutex> g(requests_lock_);
        if (!free_requests_.empty()) {
            r = free_requests_.back();
            free_requests_.pop_back();
        }
    }
    if (r == nullptr) r = new (std::nothrow) Request();
    if (r == nullptr) return nullptr;
    // Buffers keep their size: after the first requests of each size nothing is allocated.
    if (r->buf.size() < bytes) {
        try {
            r->buf.resize(bytes);
        } catch (...) {
            give(r);
            return nullptr;
        }
    }
    r->owner = this;
    r->req = req;
    r->op = op;
    r->file = nullptr;
    r->size = 0;
    r->skip = 0;
    return r;
}

void VdFuseExport::give(Request* r) {
    std::lock_guard<std::mutex> g(requests_lock_);
    free_requests_.push_back(r);
}

VdFuseExport::File* VdFuseExport::find(uint32_t id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second;
}

bool VdFuseExport::lookup(const char* name, File** out) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [id, f] : files_)
        if (f->name == name) {
            *out = f;
            return true;
        }
    return false;
}

std::string VdFuseExport::file_of(uint32_t id) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(id);
    return it == files_.end() ? std::string() : mount_ + "/" + it->second->name;
}

int VdFuseExport::start() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = on_init;
        o.lookup = on_lookup;
        o.getattr = on_getattr;
        o.setattr = on_setattr;
        o.readdir = on_readdir;
        o.open = on_open;
        o.release = on_release;
        o.read = on_read;
        o.write = on_write;
        o.fsync = on_fsync;
        o.flush = on_flush;
        o.fallocate = on_fallocate;
        return o;
    }();
    const char* argv[] = {"qorin_kmod_sim", "-o", "max_read=1048576", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) {
        spdlog::error("VD export: cannot create the file system");
        return -EIO;
    }
    if (int rc = mount_point_.mount(session_, mount_); rc != 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        return rc;
    }
    {
        std::lock_guard<std::mutex> l(reader_lock_);
        reading_ = false;
        ended_ = false;
    }
    mount_point_.run(WORKERS, [this] { work(); });
    spdlog::info("VD export: virtual drives as files under {}", mount_);
    return 0;
}

void VdFuseExport::unmount() {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [id, f] : files_) ids.push_back(id);
    }
    for (uint32_t id : ids) detach_loop(id);
    // Workers waiting for their turn at the device leave too.
    mount_point_.stop([this] {
        {
            std::lock_guard<std::mutex> l(reader_lock_);
            ended_ = true;
        }
        reader_cond_.notify_all();
    });
}

void VdFuseExport::stop() {
    unmount();
    // Requests still out were answered by their completions (or the block layer failed them).
    if (session_ != nullptr) {
        fuse_session_destroy(session_);
        session_ = nullptr;
    }
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, f] : files_) {
        ::unlink(f->dev_link.c_str());
        delete f;
    }
    files_.clear();
    for (File* f : retired_) delete f;
    retired_.clear();
}

void VdFuseExport::work() {
    fuse_buf buf{};
    for (;;) {
        if (!t_reading) {
            std::unique_lock<std::mutex> l(reader_lock_);
            reader_cond_.wait(l, [this] { return !reading_ || ended_; });
            if (ended_) break;
            reading_ = true;
            t_reading = true;
        }
        const int res = mount_point_.receive(&buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) {
            // Unmounted (or the device failed): every worker leaves.
            t_reading = false;
            std::lock_guard<std::mutex> l(reader_lock_);
            ended_ = true;
            reader_cond_.notify_all();
            break;
        }
        fuse_session_process_buf(session_, &buf);
    }
    std::free(buf.mem);
}

void VdFuseExport::pass_reading() {
    if (!t_reading) return;
    t_reading = false;
    {
        std::lock_guard<std::mutex> l(reader_lock_);
        reading_ = false;
    }
    reader_cond_.notify_one();
}

void VdFuseExport::link_dev(File& f, const std::string& target) {
    ::unlink(f.dev_link.c_str());
    if (::symlink(target.c_str(), f.dev_link.c_str()) != 0)
        spdlog::warn("VD export: cannot link {} to {}: {}", f.dev_link, target, std::strerror(errno));
}

int VdFuseExport::add(KmodVdRef vd, int dg, int vd_id, const char* dev_name) {
    const uint32_t id = vd.dev_id;
    auto* f = new File();
    f->vd = vd;
    f->waits = &gate_waits_;
    f->name = "qv" + std::to_string(dg) + "n" + std::to_string(vd_id);
    f->dev_link = root_ + dev_name;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (files_.count(id) != 0) {
            delete f;
            return -EEXIST;
        }
        files_[id] = f;
    }
    std::error_code ec;
    std::filesystem::create_directories(root_ + "/dev", ec);
    link_dev(*f, mount_ + "/" + f->name);
    return 0;
}

void VdFuseExport::remove(uint32_t id) {
    detach_loop(id);
    File* f = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = files_.find(id);
        if (it == files_.end()) return;
        f = it->second;
        files_.erase(it);
    }
    ::unlink(f->dev_link.c_str());
    // A completion may still be on its way out of the gate: the record stays until the export ends.
    std::lock_guard<std::mutex> g(lock_);
    retired_.push_back(f);
}

int VdFuseExport::attach_loop(uint32_t id, std::string* dev) {
    const std::string file = file_of(id);
    if (file.empty()) return -ENOENT;
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) return -ENODEV;
    const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
    ::close(ctl);
    if (n < 0) return -ENODEV;
    const std::string loop = "/dev/loop" + std::to_string(n);
    int lfd = ::open(loop.c_str(), O_RDWR | O_CLOEXEC);
    if (lfd < 0) return -ENODEV;
    // Direct I/O where the file allows it; buffered otherwise.
    int rc = -1;
    for (bool direct : {true, false}) {
        int ffd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0));
        if (ffd < 0) continue;
        loop_config lc{};
        lc.fd = static_cast<__u32>(ffd);
        lc.block_size = BLOCK;
        lc.info.lo_flags = direct ? LO_FLAGS_DIRECT_IO : 0;
        rc = ::ioctl(lfd, LOOP_CONFIGURE, &lc);
        ::close(ffd);
        if (rc == 0) break;
    }
    if (rc != 0) {
        ::close(lfd);
        return -ENODEV;
    }
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) {
        ::ioctl(lfd, LOOP_CLR_FD, 0);
        ::close(lfd);
        return -ENOENT;
    }
    it->second->loop = loop;
    it->second->loop_fd = lfd;
    link_dev(*it->second, loop);
    *dev = loop;
    return 0;
}

int VdFuseExport::detach_loop(uint32_t id) {
    int lfd = -1;
    File* f = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = files_.find(id);
        if (it == files_.end() || it->second->loop_fd < 0) return 0;
        f = it->second;
        lfd = f->loop_fd;
        f->loop_fd = -1;
        f->loop.clear();
    }
    // The loop lets go of the file once its last opener closes; the kernel may be busy a moment.
    for (int i = 0; i < 100 && ::ioctl(lfd, LOOP_CLR_FD, 0) != 0 && errno == EBUSY; ++i) ::usleep(10000);
    ::close(lfd);
    link_dev(*f, mount_ + "/" + f->name);
    return 0;
}
