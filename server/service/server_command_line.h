// The management daemon's command line.
#pragma once

#include "server/service/qorin_service.h"

#include <optional>
#include <string>

struct QorinServerOptions {
    int port = QORIN_SERVER_DEFAULT_PORT;
    // TLS files named on the command line, taken as given; empty when not given.
    std::string root_ca_file;
    std::string server_crt_file;
    std::string server_key_file;
    std::string root;  // stand-in option: the simulated machine's root, empty on a real host
};

// Reads the command line into `opts`, options in order (a later one of a kind wins). Empty when the
// daemon goes on; otherwise the result of `main` after what had to be printed: 0 for -h and -v,
// -22 for an unknown option, a missing argument, a stray argument or a port that is not a decimal
// number from 1 to 65533.
std::optional<int> qorin_server_parse_args(int argc, char** argv, QorinServerOptions* opts);
// The usage text on standard output, with `prog` as the invocation name.
void qorin_server_usage(const char* prog);
