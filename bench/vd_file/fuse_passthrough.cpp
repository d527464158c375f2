// Serves a one-file FUSE file system whose reads, writes and syncs are passed on to a backing
// file. start() opens that file, mounts the session and hands it to a loop thread; libfuse workers
// then run the callbacks, which find the object through the request's user data. The descriptor
// and size they use are set before the loop starts, and stop() joins the loop before it closes the
// descriptor.
#define FUSE_USE_VERSION 312

#include "bench/vd_file/fuse_passthrough.h"

#include "sim/kmod/vd_fuse_export.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// The VD export's worker count and largest request.
constexpr unsigned MAX_THREADS = 64;
constexpr unsigned IDLE_THREADS = 16;
constexpr size_t MAX_IO = 1u << 20;
// Inode 1 is FUSE_ROOT_ID, so the file takes the next number.
constexpr fuse_ino_t DATA = 2;

// The user data is the `this` that start() passes to fuse_session_new.
FusePassthrough* self(fuse_req_t req) { return static_cast<FusePassthrough*>(fuse_req_userdata(req)); }

void on_init(void*, fuse_conn_info* conn) { vd_fuse_conn_settings(conn); }

bool attr(FusePassthrough* x, fuse_ino_t ino, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    if (ino != DATA) return false;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = x->size();
    st->st_blksize = 4096;
    // st_blocks counts 512-byte units whatever st_blksize says: a 1 MiB file gives 2048.
    st->st_blocks = st->st_size / 512;
    return true;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // The zeroed entry leaves both timeouts at 0, so the kernel asks again instead of caching the
    // name or its attributes.
    fuse_entry_param e{};
    e.ino = DATA;
    if (parent != FUSE_ROOT_ID || std::strcmp(name, "data") != 0 || !attr(self(req), DATA, &e.attr))
        return static_cast<void>(fuse_reply_err(req, ENOENT));
    fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    if (!attr(self(req), ino, &st)) return static_cast<void>(fuse_reply_err(req, ENOENT));
    fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != DATA) return static_cast<void>(fuse_reply_err(req, ENOENT));
    // Direct I/O bypasses the page cache, so repeated reads still reach on_read and the backing
    // file.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    // Each worker reads into its own buffer; the reply copies it to the caller.
    thread_local std::unique_ptr<char[]> buf(new char[MAX_IO]);
    // Keeps pread within the buffer; max_read in start() is the same 1048576 bytes.
    if (size > MAX_IO) size = MAX_IO;
    const ssize_t n = ::pread(self(req)->backing_fd(), buf.get(), size, off);
    if (n < 0) return static_cast<void>(fuse_reply_err(req, errno));
    // At end of file n is 0, and the empty reply tells the caller so.
    fuse_reply_buf(req, buf.get(), static_cast<size_t>(n));
}

void on_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info*) {
    const ssize_t n = ::pwrite(self(req)->backing_fd(), buf, size, off);
    if (n < 0) return static_cast<void>(fuse_reply_err(req, errno));
    fuse_reply_write(req, static_cast<size_t>(n));
}

// The datasync argument is ignored: fsync and fdatasync callers both get fdatasync.
void on_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    fuse_reply_err(req, ::fdatasync(self(req)->backing_fd()) == 0 ? 0 : errno);
}

void on_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

}  // namespace

int FusePassthrough::start(const std::string& mount_point, const std::string& backing) {
    mount_ = mount_point;
    std::error_code ec;
    std::filesystem::create_directories(mount_, ec);
    fd_ = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return -errno;
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return -errno;
    // Read once, so attr() keeps reporting this size for the life of the mount.
    size_ = st.st_size;
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = on_init;
        o.lookup = on_lookup;
        o.getattr = on_getattr;
        o.open = on_open;
        o.release = on_release;
        o.read = on_read;
        o.write = on_write;
        o.fsync = on_fsync;
        o.flush = on_flush;
        return o;
    }();
    const char* argv[] = {"fuse_passthrough", "-o", "max_read=1048576", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return -EIO;
    if (fuse_session_mount(session_, mount_.c_str()) != 0) {
        fuse_session_destroy(session_);
        // Cleared so that a later stop() skips the session and only closes the descriptor.
        session_ = nullptr;
        return -ENODEV;
    }
    loop_ = std::thread([this] {
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, MAX_THREADS);
        fuse_loop_cfg_set_idle_threads(cfg, IDLE_THREADS);
        fuse_session_loop_mt(session_, cfg);
        fuse_loop_cfg_destroy(cfg);
    });
    return 0;
}

void FusePassthrough::stop() {
    if (session_ != nullptr) {
        // The exit flag alone does not wake workers blocked on the FUSE device; the unmount does,
        // so it must come before the join. The session is destroyed only after the join, because
        // the loop still uses it until then.
        fuse_session_exit(session_);
        fuse_session_unmount(session_);
        if (loop_.joinable()) loop_.join();
        fuse_session_destroy(session_);
        session_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    // With both fields reset, a second stop() does nothing.
    fd_ = -1;
}
