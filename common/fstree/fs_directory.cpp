/*
 * Mirrors a set of relative names as a tree of owned objects, one Directory per path level and one
 * File per leaf. Construction and sync() work from the parent down, because an entry needs its
 * directory first; removal empties a directory before removing it. Lookups peel off one path
 * component per level and recurse.
 */
#include "common/fstree/fs_directory.h"

#include "common/fstree/entry_sync_exception.h"

#include "common/base/bugcheck.h"
#include "common/base/log_line.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Directory::Directory(std::string p, int m, bool f) : path(std::move(p)), mode(m), flush(f) { _sync(); }

Directory::Directory(std::string p, const std::set<std::string>& names, int m, bool f)
    : path(std::move(p)), mode(m), flush(f) {
    // Stays outside the try block: if this throws, nothing has been built, and release() would act
    // on a path this object did not establish.
    _sync();
    try {
        build(names);
    } catch (const EntrySyncException&) {
        // The destructor does not run for an object whose constructor throws: undo by hand.
        release();
        throw;
    }
}

// With {"a", "d/x", "d/y/z"}, "a" becomes a file here and "d" a subdirectory given {"x", "y/z"},
// whose own build() splits "y/z" again. Grouping first means that each subdirectory is constructed
// once with all its names.
void Directory::build(const std::set<std::string>& names) {
    std::map<std::string, std::set<std::string>> nested;
    for (const std::string& name : names) {
        size_t slash = name.find('/');
        if (slash == std::string::npos) {
            files[name] = std::make_shared<File>(path + "/" + name, mode, flush);
        } else {
            nested[name.substr(0, slash)].insert(name.substr(slash + 1));
        }
    }
    for (const auto& [name, rest] : nested) subdirs[name] = std::make_unique<Directory>(path + "/" + name, rest, mode, flush);
}

Directory::~Directory() { release(); }

void Directory::release() {
    // Name order, which clear() does not promise.
    while (!files.empty()) files.erase(files.begin());
    while (!subdirs.empty()) subdirs.erase(subdirs.begin());
    // Removes only an empty directory, so entries that were never declared keep it in place; that
    // failure is logged, not thrown, since the destructor also comes through here.
    int rc = rmdir(path.c_str());
    Log log(spdlog::level::debug, "DirResourceDestruct: ");
    log << "path: " << path;
    if (rc == 0) {
        log << " remove successfully";
    } else {
        log << " remove failed, rc: " << rc;
    }
}

void Directory::_sync() {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Creates a single level, so the parent must already exist, and the process umask can
        // clear bits of the mode.
        int rc = mkdir(path.c_str(), static_cast<mode_t>(mode));
        if (rc != 0) {
            std::string message = "path: " + path + " create failed, rc=" + std::to_string(rc);
            Log(spdlog::level::debug, "DirResourceSync: ") << message;
            throw EntrySyncException(message.c_str());
        }
        Log(spdlog::level::debug, "DirResourceSync: ") << "path: " << path << " create successfully";
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::string message = "path: " + path + " exits, but not a directory";
        Log(spdlog::level::debug, "DirResourceSync: ") << message;
        throw EntrySyncException(message.c_str());
    }
}

void Directory::sync() {
    _sync();
    for (auto& [name, file] : files) file->sync();
    for (auto& [name, dir] : subdirs) dir->sync();
}

std::shared_ptr<File> Directory::get_file(const std::string& name) {
    size_t slash = name.find('/');
    if (slash == std::string::npos) {
        auto it = files.find(name);
        if (it == files.end()) BUGCHECK();
        return it->second;
    }
    auto it = subdirs.find(name.substr(0, slash));
    if (it == subdirs.end()) BUGCHECK();
    return it->second->get_file(name.substr(slash + 1));
}

int Directory::write(const std::string& name, const std::string& content) { return get_file(name)->write(content); }

bool Directory::is_sync(const std::string& name) { return get_file(name)->is_sync(); }

// Checks the whole tree without repairing it and stops at the first mismatch.
bool Directory::is_sync() const {
    for (const auto& [name, dir] : subdirs)
        if (!dir->is_sync()) return false;
    for (const auto& [name, file] : files)
        if (!file->is_sync()) return false;
    return is_directory(path);
}
