/*
 * Turns the daemon's command line into a QorinCoreOptions, or into an exit status once a message
 * has been printed. The getopt_long loop checks and stores each option as it comes; requirements
 * that span options, the mandatory controller ID and the port default, are settled after the loop.
 * The options may be partly filled when a status is returned.
 */
#include "core/core_options.h"

#include "common/base/qorin_build_version.h"

#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// The whole text must be a decimal int: "abc", "1x", " 1" or a value beyond int are not numbers.
bool parse_int(const char* text, int* out) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, *out);
    // A false result can still have written *out: "1x" stores 1 first, so callers use the value
    // only on success.
    return ec == std::errc() && p == end && p != text;
}

}  // namespace

void qorin_core_usage() {
    std::printf(
        "\nUsage: %s [options]\n\nOptions\n"
        "\t-c, --ctlr-id=<CONTROLLER_ID>\tSpecify controller ID\n"
        "\t-p, --port=<PORT_NUM>\t\tRPC port to listen on\n"
        "\t\t\t\t\t(default to use port 50056 + CONTROLLER_ID + 1)\n"
        "\t-v, --version\t\t\tShow program version\n"
        "\t-h, --help\t\t\tShow usage\n"
        "\t    --root=<DIR>\t\tRoot directory of a simulated machine\n",
        "qorin_core");
}

std::optional<int> qorin_core_parse_args(int argc, char** argv, QorinCoreOptions* opts) {
    // Lies above every character code, so the long-only option cannot clash with a short letter.
    enum { OPT_ROOT = 256 };
    static const option long_options[] = {
        {"ctlr-id", required_argument, nullptr, 'c'},
        {"port", required_argument, nullptr, 'p'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"root", required_argument, nullptr, OPT_ROOT},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;  // full re-initialisation, so a second parse in one process starts afresh
    bool have_ctlr = false;
    bool have_port = false;
    int opt;
    while ((opt = getopt_long(argc, argv, "c:p:vh", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'c': {
            int id = 0;
            if (!parse_int(optarg, &id)) {
                std::printf("[%d]: Invalid controller ID = %s\n", ::getpid(), optarg);
                qorin_core_usage();
                return -22;
            }
            // The cast folds both bounds into one test: -1 becomes 4294967295, so only 0 and 1
            // pass.
            if (static_cast<unsigned>(id) > 1) {
                std::printf("[%d]: Invalid controller ID = %d\n", ::getpid(), id);
                return -22;
            }
            opts->ctlr_id = id;
            have_ctlr = true;
            break;
        }
        case 'p': {
            int port = 0;
            if (!parse_int(optarg, &port)) {
                std::printf("[%d]: Invalid port number = %s\n", ::getpid(), optarg);
                qorin_core_usage();
                return -22;
            }
            if (port < 0) {
                std::printf("[%d]: Invalid port number = %d\n", ::getpid(), port);
                return -22;
            }
            opts->port = port;
            have_port = true;
            break;
        }
        // Ends the parse at once: later options are not read and the controller ID is not
        // required, but a bad option before it has already returned -22.
        case 'v':
            std::printf("%s %s\n", get_driver_product_line_str(), qorin_version_str());
            return 0;
        case 'h':
            qorin_core_usage();
            return 0;
        case OPT_ROOT:
            opts->root = optarg;
            break;
        default:
            qorin_core_usage();
            return -22;
        }
    }
    // getopt_long moves plain arguments behind the options, so whatever remains at optind belongs
    // to no option.
    if (optind < argc) {
        std::printf("[%d]: Unexpected argument: %s\n", ::getpid(), argv[optind]);
        qorin_core_usage();
        return -22;
    }
    if (!have_ctlr) {
        std::printf("[%d]: Must specify controller ID\n", ::getpid());
        qorin_core_usage();
        return -22;
    }
    // Waits until the loop is over because -p and -c may come in either order; controller 0 gets
    // 50057 and controller 1 gets 50058.
    if (!have_port) opts->port = 50057 + opts->ctlr_id;
    return std::nullopt;
}
