// The core daemon's command line.
#pragma once

#include <optional>
#include <string>

struct QorinCoreOptions {
    int ctlr_id = -1;
    int port = -1;     // 50057 + ctlr_id when not given
    std::string root;  // stand-in option: the simulated machine's root, empty on a real host
};

// Reads the command line into `opts`. Empty when the daemon goes on; otherwise the exit status after
// what had to be printed (0 for -h and -v, -22 for a bad command line).
std::optional<int> qorin_core_parse_args(int argc, char** argv, QorinCoreOptions* opts);
void qorin_core_usage();
