// A temporary machine root for one test: set as the platform root while alive, removed afterwards.
#pragma once

#include "common/base/platform_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The platform root is one setting for the whole process, so two of these must not be alive at
// once: the first to go would clear the root for the other.
class FixtureMachineRoot {
public:
    FixtureMachineRoot() {
        // mkdtemp replaces the X characters in place, so the string has to be writable and holds
        // the real name afterwards.
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "qorin_root_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        dir_ = pattern;
        qorin_set_platform_root(dir_);
    }
    ~FixtureMachineRoot() {
        // Clears the root before the tree is deleted, so it never names a removed directory.
        qorin_set_platform_root("");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would delete the same directory a second time.
    FixtureMachineRoot(const FixtureMachineRoot&) = delete;
    FixtureMachineRoot& operator=(const FixtureMachineRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // `rel` is an absolute machine path such as "/sys/class/dmi/id/sys_vendor".
    std::string path(const std::string& rel) const { return dir_ + rel; }

    void write(const std::string& rel, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary) << content;
    }
    // The target is stored as given and need not exist; a relative one resolves from the link's
    // own directory.
    void symlink(const std::string& target, const std::string& rel) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::filesystem::create_symlink(target, path(rel));
    }

private:
    std::string dir_;
};
