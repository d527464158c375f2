// The application around the SPDK stand-in's runtime, as an operator's SPDK application is built:
// its JSON-RPC server on the application thread, the framework (the bdev subsystem) started at once
// or on framework_start_init, a saved configuration replayed once the framework is up, and the
// orderly stop. Its built-in methods are rpc_get_methods, framework_start_init, save_config,
// bdev_get_bdevs, bdev_malloc_create, bdev_malloc_delete, log_set_flag and log_clear_flag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SimSpdkAppOptions {
    std::string rpc_socket;              // the JSON-RPC server's Unix socket; empty: none
    uint64_t rpc_poll_period_us = 1000;  // its poller's period (0: every iteration)
    bool wait_for_rpc = false;           // the framework starts on framework_start_init
    std::string json_config;             // a saved configuration ("subsystems" form) to replay
};

// Starts the application on the current SPDK thread, which becomes its thread: the RPC server,
// then, unless wait_for_rpc, the framework. initialized(rc) follows once, on this thread: 0 when the
// framework is up and the configuration replayed (each call in order, each answer awaited), or the
// error of the framework's start or of the first call that failed. Returns 0, or -EINVAL for a
// configuration file that cannot be read (logged), or -EADDRINUSE when the socket cannot be served.
int sim_spdk_app_start(const SimSpdkAppOptions& options, std::function<void(int rc)> initialized);
// Stops it on its thread: the RPC server closes, then the bdev subsystem stops (every bdev
// unregistered, then every module's fini); done follows on this thread.
void sim_spdk_app_stop(std::function<void()> done);
