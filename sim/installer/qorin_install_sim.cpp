// qorin_install_sim: plays the installer on a simulated machine; it enters the controller records
// of the machine's GPUs into a configuration that has none.
#include "sim/installer/install_controllers.h"

#include "common/base/platform_root.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// PCI buses 0x3b upwards, one per GPU.
constexpr unsigned MAX_GPUS = 16;

// strtoul reports overflow only through errno, so errno is cleared first. end == text catches text
// without digits and *end catches trailing characters, so "4x" is refused. "*out" is written only
// on success, which keeps the caller's default otherwise.
bool parse_gpus(const char* text, unsigned* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > MAX_GPUS) return false;
    *out = static_cast<unsigned>(n);
    return true;
}

void usage() {
    std::printf(
        "Usage: qorin_install_sim --root DIR [--gpus N]\n"
        "Writes a controller record for each of the first two GPUs of the simulated machine DIR\n"
        "(controller ids 0 and 1) into its configuration, when the configuration has none.\n"
        "  --gpus N  GPUs of a machine that has no GPU description yet, 1..%u (default 2); a\n"
        "            machine keeps the GPUs it was described with\n",
        MAX_GPUS);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    unsigned gpus = 2;
    // An option whose value is missing or refused matches no branch and ends in the usage text
    // with exit code 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--gpus") == 0 && i + 1 < argc && parse_gpus(argv[i + 1], &gpus)) {
            ++i;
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
    // Must come before sim_install_controllers, which resolves paths under the platform root from
    // its start.
    qorin_set_platform_root(root);
    spdlog::set_level(spdlog::level::warn);
    int rc = 0;
    {
        // The cleaner is in place before the configuration singleton is asked for, and its
        // destructor runs at the end of this block, while the global pointer still refers to it.
        // rc is declared outside so the result outlives the block.
        ScopeCleaner cleaner;
        g_shutdown_cleaner = &cleaner;
        rc = sim_install_controllers(gpus);
    }
    g_shutdown_cleaner = nullptr;
    if (rc > 0) std::printf("Controller records written: %d\n", rc);
    return rc < 0 ? 1 : 0;
}
