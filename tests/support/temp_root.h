// A temporary simulated machine root for one test: created empty and made the platform root,
// removed (and the root reset) at the end.
#pragma once

#include "common/base/platform_root.h"

#include <cstdlib>
#include <filesystem>
#include <string>

class TempPlatformRoot {
public:
    TempPlatformRoot() {
        char tmpl[] = "/tmp/qorin-root-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
        qorin_set_platform_root(path_);
    }
    ~TempPlatformRoot() {
        qorin_set_platform_root("");
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempPlatformRoot(const TempPlatformRoot&) = delete;
    TempPlatformRoot& operator=(const TempPlatformRoot&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
