// qorin_spdk_rpc: one JSON-RPC call to a stand-in application, as SPDK's rpc.py makes it. Prints the
// result, or the error on standard error with exit status 1.
#include "common/base/platform_root.h"
#include "sim/spdk/app/rpc_client.h"

#include <nlohmann/json.hpp>

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns a command line into one JSON-RPC call and its outcome into text and an exit status.
// Options are read first, then the method and its optional parameters, and a single blocking call
// follows. Status 2 means a bad command line, 1 a call that failed, 0 a printed result or the help
// text.
void usage(const char* prog)
{
    std::fprintf(stderr,
                 "Usage: %s [-s SOCKET] [-t SECONDS] METHOD [PARAMS]\n"
                 "Calls METHOD of the SPDK application on SOCKET (default /var/tmp/spdk.sock) with PARAMS, a JSON\n"
                 "object, and prints the result.\n"
                 "  -s SOCKET   the application's JSON-RPC socket\n"
                 "  -t SECONDS  how long to wait for the answer (default 60)\n"
                 "  -h          this text\n",
                 prog);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socket = qorin_platform_path("/var/tmp/spdk.sock");
    int timeout_s = 60;
    int opt;
    while ((opt = getopt(argc, argv, "hs:t:")) != -1) {
        switch (opt) {
        case 's': socket = optarg; break;
        case 't': {
            const char* end = optarg + std::strlen(optarg);
            auto [p, ec] = std::from_chars(optarg, end, timeout_s);
            // The whole argument must be a number: for "10s" parsing stops at the s, so p differs
            // from end. The upper limit also keeps the later conversion to milliseconds within
            // int, at most 86,400,000.
            if (ec != std::errc() || p != end || timeout_s <= 0 || timeout_s > 86400) {
                std::fprintf(stderr, "%s: -t %s: seconds from 1 to 86400\n", argv[0], optarg);
                return 2;
            }
            break;
        }
        case 'h': usage(argv[0]); return 0;
        default: usage(argv[0]); return 2;
        }
    }
    // After the options one or two arguments must remain, the method and perhaps its parameters.
    if (optind == argc || argc - optind > 2) {
        usage(argv[0]);
        return 2;
    }
    std::string method = argv[optind];
    std::string params = optind + 1 < argc ? argv[optind + 1] : "";
    std::string result;
    SimSpdkRpcError error;
    int rc = sim_spdk_rpc_call(socket, method, params, timeout_s * 1000, &result, &error);
    // Here the application did answer, with an error object, unlike the other failures below.
    if (rc == -EREMOTEIO) {
        nlohmann::json e = {{"code", error.code}, {"message", error.message}};
        // The replace handler substitutes invalid UTF-8 in the message, where the default one
        // would throw.
        std::fprintf(stderr, "Got JSON-RPC error response\nresponse:\n%s\n",
                     e.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 1;
    }
    if (rc == -EINVAL) {
        std::fprintf(stderr, "%s: PARAMS must be a JSON object or array: %s\n", argv[0], params.c_str());
        return 1;
    }
    if (rc != 0) {
        std::fprintf(stderr, "%s: no answer from %s: %s\n", argv[0], socket.c_str(), std::strerror(-rc));
        return 1;
    }
    // The ordered type prints members in the order they were received, not sorted by name. Passing
    // false makes parse report bad input through its value instead of an exception.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(result, nullptr, false);
    std::printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}
