// A temporary simulated machine root for one test: created empty and made the platform root,
// removed (and the root reset) at the end; and the builders of a fixture tree inside it.
#pragma once

#include "common/base/platform_root.h"
#include "tests/support/test_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

// The builders of a fixture tree under a machine root that someone else owns (a SimMachine's).
class PlatformTree {
public:
    explicit PlatformTree(std::string root = "") : path_(std::move(root)) {}

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    // The machine path `abs` (e.g. "/sys/block/sda") inside the root.
    std::string path(const std::string& abs) const { return path_ + abs; }

    // Builders of a fixture tree; machine paths, parent folders made as needed.
    void mkdir(const std::string& abs) const { std::filesystem::create_directories(path(abs)); }
    void write(const std::string& abs, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(path(abs)).parent_path());
        std::ofstream(path(abs), std::ios::binary) << content;
    }
    // A relative link, as sysfs makes them, so it resolves inside the root.
    void symlink(const std::string& target_abs, const std::string& abs) const {
        std::filesystem::path link(abs);
        std::filesystem::create_directories(path(link.parent_path().string()));
        std::filesystem::create_symlink(std::filesystem::path(target_abs).lexically_relative(link.parent_path()),
                                        path(abs));
    }
    // A device node; only root can make one (false otherwise).
    bool mknod(const std::string& abs, bool block, unsigned major, unsigned minor) const {
        std::filesystem::create_directories(std::filesystem::path(path(abs)).parent_path());
        return ::mknod(path(abs).c_str(), (block ? S_IFBLK : S_IFCHR) | 0600, makedev(major, minor)) == 0;
    }

protected:
    std::string path_;
};

class TempPlatformRoot : public PlatformTree {
public:
    TempPlatformRoot() {
        // In the test run's folder, which goes at its end with what a test's killed child left.
        std::string tmpl = test_disk_machines_dir() + "/qorin-root-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        qorin_set_platform_root(path_);
    }
    ~TempPlatformRoot() {
        qorin_set_platform_root("");
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempPlatformRoot(const TempPlatformRoot&) = delete;
    TempPlatformRoot& operator=(const TempPlatformRoot&) = delete;
};
