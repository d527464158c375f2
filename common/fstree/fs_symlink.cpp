/*
 * Ties a symbolic link on disk to the lifetime of an object and checks on demand that it still
 * leads to its source. The constructor and destructor use the host paths as given, while is_sync
 * takes the platform root off both paths before it resolves and compares them. No result is
 * cached, so each check asks the file system again.
 */
#include "common/fstree/fs_symlink.h"

#include "common/fstree/entry_sync_exception.h"

#include "common/base/log_line.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_realpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Tree paths are host paths; the resolver speaks machine paths, so the platform root comes off first.
std::string machine_path(const std::string& host) {
    const std::string& root = qorin_platform_root();
    // Only whole path components match: with root /a/b, /a/b/c becomes /c, while /a/bc and /a/b
    // itself come back unchanged.
    if (root.empty() || host.compare(0, root.size(), root) != 0 || host.size() <= root.size() || host[root.size()] != '/')
        return host;
    return host.substr(root.size());
}

}  // namespace

Symlink::Symlink(std::string s, std::string t) : src(std::move(s)), target(std::move(t)) {
    struct stat st {};
    // lstat does not follow the link, so a dangling one counts as present and is kept.
    if (lstat(target.c_str(), &st) != 0) {
        int rc = symlink(src.c_str(), target.c_str());
        if (rc != 0) {
            std::string message = "src: " + src + " target: " + target + " link failed, rc: " + std::to_string(rc);
            Log(spdlog::level::debug, "SymlinkResourceSync: ") << message;
            throw EntrySyncException(message.c_str());
        }
        Log(spdlog::level::debug, "SymlinkResourceSync: ") << "src: " << src << " target: " << target << " link successfully";
        return;
    }
    if (!S_ISLNK(st.st_mode)) {
        std::string message = "path: " + target + " exists, but not a symlink";
        Log(spdlog::level::debug, "SymlinkResourceSync: ") << message;
        // Throwing from the constructor means the destructor never runs, so whatever holds the
        // path stays.
        throw EntrySyncException(message.c_str());
    }
}

Symlink::~Symlink() {
    bool removed = std::remove(target.c_str()) == 0;
    Log(spdlog::level::debug, "SymlinkResourceDestruct: ") << "path: " << target
                                                            << (removed ? " remove successfully" : " remove failed");
}

bool Symlink::is_sync() const {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return qorin_os_get_realpath(machine_path(target)) == machine_path(src);
}
