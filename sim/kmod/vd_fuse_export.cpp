#define FUSE_USE_VERSION 31

#include "sim/kmod/vd_fuse_export.h"

#include "sim/kmod/kmod_block_layer.h"

#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;

VdFuseExport* self() { return static_cast<VdFuseExport*>(fuse_get_context()->private_data); }

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
    // Every access reaches the block layer: no page cache, no attribute cache to go stale.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    conn->max_write = 1u << 20;
    conn->max_read = 1u << 20;
    conn->max_readahead = 0;
    return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof(*st));
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    VdFuseExport::File* f;
    if (!self()->lookup(path, &f)) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(self()->block().vd_bytes(f->id));
    st->st_blksize = BLOCK;
    st->st_blocks = st->st_size / 512;
    return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    std::lock_guard<std::mutex> g(self()->files_lock());
    for (const auto& [id, f] : self()->files()) fill(buf, f->name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
    VdFuseExport::File* f;
    if (!self()->lookup(path, &f)) return -ENOENT;
    if (int rc = self()->block().open_vd(f->id)) return rc;
    fi->fh = f->id;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int on_release(const char*, fuse_file_info* fi) {
    self()->block().close_vd(static_cast<uint32_t>(fi->fh));
    return 0;
}

// Reads or writes [off, off + size) of a drive; unaligned edges go through whole blocks.
int transfer(uint32_t id, bool write, char* buf, size_t size, off_t off) {
    KmodQueueBlockLayer& b = self()->block();
    const uint64_t end_of_drive = b.vd_bytes(id);
    const uint64_t start = static_cast<uint64_t>(off);
    if (start >= end_of_drive) return write ? -ENOSPC : 0;
    if (start + size > end_of_drive) {
        if (write) return -ENOSPC;
        size = end_of_drive - start;
    }
    if (size == 0) return 0;
    if (start % BLOCK == 0 && size % BLOCK == 0) {
        int rc = b.io(id, write ? BlockOp::write : BlockOp::read, start, size, buf);
        return rc == 0 ? static_cast<int>(size) : rc;
    }
    const uint64_t first = start / BLOCK * BLOCK;
    const uint64_t last = (start + size + BLOCK - 1) / BLOCK * BLOCK;
    std::unique_ptr<char[]> tmp(new (std::nothrow) char[last - first]);
    if (!tmp) return -ENOMEM;
    std::unique_lock<std::mutex> rmw;
    if (write) {
        VdFuseExport::File* f = nullptr;
        {
            std::lock_guard<std::mutex> g(self()->files_lock());
            auto it = self()->files().find(id);
            if (it != self()->files().end()) f = it->second;
        }
        if (f == nullptr) return -ENOENT;
        rmw = std::unique_lock<std::mutex>(f->rmw);
    }
    if (int rc = b.io(id, BlockOp::read, first, last - first, tmp.get())) return rc;
    if (!write) {
        std::memcpy(buf, tmp.get() + (start - first), size);
        return static_cast<int>(size);
    }
    std::memcpy(tmp.get() + (start - first), buf, size);
    int rc = b.io(id, BlockOp::write, first, last - first, tmp.get());
    return rc == 0 ? static_cast<int>(size) : rc;
}

int on_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    return transfer(static_cast<uint32_t>(fi->fh), false, buf, size, off);
}

int on_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    return transfer(static_cast<uint32_t>(fi->fh), true, const_cast<char*>(buf), size, off);
}

int on_fsync(const char*, int, fuse_file_info* fi) {
    return self()->block().io(static_cast<uint32_t>(fi->fh), BlockOp::flush, 0, 0, nullptr);
}

int on_flush(const char*, fuse_file_info*) { return 0; }

int on_fallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
    if (mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
    const auto id = static_cast<uint32_t>(fi->fh);
    const uint64_t start = static_cast<uint64_t>(off), end = start + static_cast<uint64_t>(len);
    const uint64_t a = (start + BLOCK - 1) / BLOCK * BLOCK, z = end / BLOCK * BLOCK;
    // Whole blocks are deallocated; the partial edges are written with zeroes.
    if (a < z) {
        if (int rc = self()->block().io(id, BlockOp::discard, a, z - a, nullptr)) return rc;
    }
    std::vector<char> zero(BLOCK, 0);
    if (start < std::min(a, end)) {
        int rc = transfer(id, true, zero.data(), std::min(a, end) - start, off);
        if (rc < 0) return rc;
    }
    if (z >= a && z < end && z >= start) {
        int rc = transfer(id, true, zero.data(), end - z, static_cast<off_t>(z));
        if (rc < 0) return rc;
    }
    return 0;
}

int on_truncate(const char* path, off_t size, fuse_file_info*) {
    VdFuseExport::File* f;
    if (!self()->lookup(path, &f)) return -ENOENT;
    // A drive's size is its own; only a truncate to that size (as tools do) is accepted.
    return static_cast<uint64_t>(size) == self()->block().vd_bytes(f->id) ? 0 : -EINVAL;
}

bool mounted(const std::string& path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        // Field 5 is the mount point.
        size_t pos = 0;
        for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(' ', pos + 1);
        if (pos == std::string::npos) continue;
        size_t end = line.find(' ', pos + 1);
        if (line.substr(pos + 1, end - pos - 1) == path) return true;
    }
    return false;
}

}  // namespace

VdFuseExport::VdFuseExport(KmodQueueBlockLayer& block, std::string root)
    : block_(block), root_(std::move(root)), mount_(root_ + "/run/qorin/vd") {}

VdFuseExport::~VdFuseExport() { stop(); }

bool VdFuseExport::lookup(const char* path, File** out) {
    if (path[0] != '/') return false;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [id, f] : files_)
        if (f->name == path + 1) {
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
    std::error_code ec;
    std::filesystem::create_directories(mount_, ec);
    if (mounted(mount_)) {
        // Left by an earlier run that ended without unmounting.
        spdlog::warn("VD export: removing a stale mount at {}", mount_);
        if (::umount2(mount_.c_str(), MNT_DETACH) != 0)
            spdlog::warn("VD export: cannot unmount {}: {}", mount_, std::strerror(errno));
    }
    std::filesystem::create_directories(mount_, ec);
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = on_init;
        o.getattr = on_getattr;
        o.readdir = on_readdir;
        o.open = on_open;
        o.release = on_release;
        o.read = on_read;
        o.write = on_write;
        o.fsync = on_fsync;
        o.flush = on_flush;
        o.fallocate = on_fallocate;
        o.truncate = on_truncate;
        return o;
    }();
    const char* argv[] = {"qorin_kmod_sim", "-o", "max_read=1048576", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        spdlog::error("VD export: cannot create the file system");
        return -EIO;
    }
    if (fuse_mount(fuse_, mount_.c_str()) != 0) {
        spdlog::error("VD export: cannot mount {} (is FUSE available?)", mount_);
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return -ENODEV;
    }
    loop_ = std::thread([this] { fuse_loop_mt(fuse_, 1); });
    spdlog::info("VD export: virtual drives as files under {}", mount_);
    return 0;
}

void VdFuseExport::stop() {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [id, f] : files_) ids.push_back(id);
    }
    for (uint32_t id : ids) detach_loop(id);
    if (fuse_ != nullptr) {
        fuse_exit(fuse_);
        fuse_unmount(fuse_);
        if (loop_.joinable()) loop_.join();
        fuse_destroy(fuse_);
        fuse_ = nullptr;
    }
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, f] : files_) {
        ::unlink(f->dev_link.c_str());
        delete f;
    }
    files_.clear();
}

void VdFuseExport::link_dev(File& f, const std::string& target) {
    ::unlink(f.dev_link.c_str());
    if (::symlink(target.c_str(), f.dev_link.c_str()) != 0)
        spdlog::warn("VD export: cannot link {} to {}: {}", f.dev_link, target, std::strerror(errno));
}

int VdFuseExport::add(uint32_t id, int dg, int vd, const char* dev_name) {
    auto* f = new File();
    f->id = id;
    f->name = "qv" + std::to_string(dg) + "n" + std::to_string(vd);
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
    delete f;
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
