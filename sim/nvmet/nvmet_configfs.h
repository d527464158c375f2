// The kernel's NVMe target configuration tree as a FUSE file system (libfuse3) mounted at
// DIR/sys/kernel/config, for what the daemon touches: nvmet/subsystems and nvmet/ports. Making a
// subsystem, a namespace or a port creates its attribute files and default directories at once;
// plain files cannot be created or removed; attribute writes are parsed as the kernel parses them
// (EINVAL otherwise); a port's address is fixed while it has links; a link is accepted only from
// ports/P/subsystems/NAME to subsystems/NAME of a port with a transport; a directory holding made
// directories or links cannot be removed (ENOTEMPTY). All state is in memory and goes with stop().
#pragma once

#include "sim/fuse/fuse_mount.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

struct fuse;

class NvmetConfigfs {
public:
    explicit NvmetConfigfs(std::string root);
    NvmetConfigfs(const NvmetConfigfs&) = delete;
    NvmetConfigfs& operator=(const NvmetConfigfs&) = delete;
    ~NvmetConfigfs();

    // Mounts; 0 or a negative errno (logged). -ENODEV where FUSE is not available.
    int start();
    void stop();
    const std::string& mount_point() const { return mount_; }

    // Faults. `rel` is a path below the mount point, e.g. "nvmet/ports/0/addr_trtype".
    // The next write to that attribute fails with -`err` (a positive errno) and stores nothing.
    void fail_next_write(const std::string& rel, int err);
    // The next link made at `rel` fails with -`err`.
    void fail_next_link(const std::string& rel, int err);
    // Removes an entry (a made directory with everything below it, or a link) as if someone else had
    // done it; ignores the rules. 0 or -ENOENT.
    int remove_behind(const std::string& rel);

    // The file system's calls (public for the C callbacks); paths as FUSE passes them ("/nvmet/...").
    struct Node;
    int getattr(const char* path, struct stat* st);
    int readdir(const char* path, std::map<std::string, bool>* names);
    int mkdir(const char* path);
    int rmdir(const char* path);
    int unlink(const char* path);
    int symlink(const char* text, const char* path);
    int readlink(const char* path, char* buf, size_t size);
    int open(const char* path);
    int read(const char* path, char* buf, size_t size, off_t off);
    int write(const char* path, const char* buf, size_t size);

private:
    Node* find(const std::string& path, Node** parent = nullptr, std::string* leaf = nullptr);
    int store(Node& dir, const std::string& name, Node& attr, std::string value);

    const std::string root_;
    const std::string mount_;
    std::mutex lock_;
    std::unique_ptr<Node> top_;
    std::map<std::string, int> write_faults_;  // "/nvmet/..." -> errno
    std::map<std::string, int> link_faults_;
    fuse* fuse_ = nullptr;
    FuseMount mount_point_{"nvmet configfs"};
};
