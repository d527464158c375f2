/*
 * Turns the daemon's argument vector into a filled options struct or an exit code for `main`.
 * getopt_long walks the arguments and each case stores its value at once, so fields set before a
 * failing option stay changed. The port alone is checked here, by a helper that writes its result
 * only on success; the file and root paths are copied unchecked.
 */
#include "server/service/server_command_line.h"

#include "common/base/qorin_build_version.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// The highest port whose core daemons (port + 1, port + 2) still have ports.
constexpr int MAX_SERVER_PORT = 65533;

// The whole text must be a decimal number in range: "abc", "1x", " 1" or "0" would make the daemon
// listen on a port nobody asked for.
bool parse_port(const char* text, int* out) {
    const char* end = text + std::strlen(text);
    int value = 0;
    auto [p, ec] = std::from_chars(text, end, value);
    // from_chars takes a minus sign, so "-5" parses and falls to the range test. "80x" stops short
    // of `end`, and a number too large for int sets `ec`.
    if (ec != std::errc() || p != end || p == text || value < 1 || value > MAX_SERVER_PORT) return false;
    *out = value;
    return true;
}

}  // namespace

void qorin_server_usage(const char* prog) {
    std::printf(
        "\nUsage: %s [options]\n\nOptions\n"
        "\t--root-ca\t\t\tRoot CA for SSL cert\n"
        "\t--server-crt\t\t\tServer Cert for SSL cert\n"
        "\t--server-key\t\t\tServer Key for SSL cert\n"
        "\t-v\t\t\t\tShow program version\n"
        "\t-h\t\t\t\tShow usage\n"
        "\t-p\t\t\t\tPort to listen on\n"
        "\t--root\t\t\t\tRoot directory of a simulated machine\n",
        prog);
}

std::optional<int> qorin_server_parse_args(int argc, char** argv, QorinServerOptions* opts) {
    // Starting at 256 keeps these codes clear of the character codes that short options return.
    enum { OPT_ROOT_CA = 256, OPT_SERVER_CRT, OPT_SERVER_KEY, OPT_ROOT };
    static const option long_options[] = {
        {"root-ca", required_argument, nullptr, OPT_ROOT_CA},
        {"server-crt", required_argument, nullptr, OPT_SERVER_CRT},
        {"server-key", required_argument, nullptr, OPT_SERVER_KEY},
        {"root", required_argument, nullptr, OPT_ROOT},
        {nullptr, 0, nullptr, 0},
    };
    const char* prog = argc > 0 ? argv[0] : "qorin_server";
    optind = 0;  // full re-initialisation, so a second parse in one process starts afresh
    int opt;
    // The first -h, -v or error ends the parse: `-p 0 -h` fails on the port, while `-h -p 0`
    // returns 0.
    while ((opt = getopt_long(argc, argv, "hvp:", long_options, nullptr)) != -1) {
        switch (opt) {
        case OPT_ROOT_CA:
            opts->root_ca_file = optarg;
            break;
        case OPT_SERVER_CRT:
            opts->server_crt_file = optarg;
            break;
        case OPT_SERVER_KEY:
            opts->server_key_file = optarg;
            break;
        case OPT_ROOT:
            opts->root = optarg;
            break;
        case 'p':
            if (!parse_port(optarg, &opts->port)) {
                std::printf("Invalid port: %s (a number from 1 to %d)\n", optarg, MAX_SERVER_PORT);
                qorin_server_usage(prog);
                return -22;
            }
            break;
        case 'v':
            std::printf("%s %s\n", get_driver_product_line_str(), qorin_version_str());
            return 0;
        case 'h':
            qorin_server_usage(prog);
            return 0;
        // getopt_long returns '?' for an unknown option or a missing argument.
        default:
            qorin_server_usage(prog);
            return -22;
        }
    }
    // `optind` now indexes the first argument that is no option, such as `extra` in `-p 5000
    // extra`.
    if (optind < argc) {
        std::printf("Unexpected argument: %s\n", argv[optind]);
        qorin_server_usage(prog);
        return -22;
    }
    return std::nullopt;
}
