// qorin_install_sim: plays the installer on a simulated machine; it enters the controller records
// of the machine's GPUs into a configuration that has none.
#include "sim/installer/install_controllers.h"

#include "common/base/platform_root.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void usage() {
    std::printf(
        "Usage: qorin_install_sim --root DIR\n"
        "Writes a controller record for each of the first two GPUs of the simulated machine DIR\n"
        "(controller ids 0 and 1) into its configuration, when the configuration has none.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
            continue;
        }
        usage();
        return 2;
    }
    // Without a root this would write the host's own /etc/qorin.conf.
    if (root.empty()) {
        usage();
        return 2;
    }
    qorin_set_platform_root(root);
    spdlog::set_level(spdlog::level::warn);
    int rc = 0;
    {
        ScopeCleaner cleaner;
        g_shutdown_cleaner = &cleaner;
        rc = sim_install_controllers();
    }
    g_shutdown_cleaner = nullptr;
    if (rc > 0) std::printf("Controller records written: %d\n", rc);
    return rc < 0 ? 1 : 0;
}
