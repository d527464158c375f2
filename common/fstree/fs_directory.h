// A declared directory with its files and nested subdirectories: constructing it makes them exist
// (the directory, then its files in name order, then each subdirectory in name order), destroying
// it removes them in the same order (files, subdirectories, then the directory itself). No lock:
// the owner serialises use.
#pragma once

#include "common/fstree/fs_file.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class Directory {
public:
    // Throw EntrySyncException when an entry cannot be made to exist; whatever was built before is
    // removed again. `names` are relative: "a" is a file here, "d/rest" a name inside subdirectory d.
    Directory(std::string path, int mode, bool flush);
    Directory(std::string path, const std::set<std::string>& names, int mode, bool flush);
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // Writes the declared file `name` (relative, may hold "/"); 0, or throws EntrySyncException.
    int write(const std::string& name, const std::string& content);
    // The declared file `name`; an undeclared name is our own fault and ends the process.
    std::shared_ptr<File> get_file(const std::string& name);
    bool is_sync(const std::string& name);
    bool is_sync() const;
    // Makes the directory, then its files, then its subdirectories exist.
    void sync();

    const std::string path;
    const int mode;
    const bool flush;
    std::map<std::string, std::unique_ptr<Directory>> subdirs;
    std::map<std::string, std::shared_ptr<File>> files;

private:
    void _sync();
    void build(const std::set<std::string>& names);
    void release();
};
