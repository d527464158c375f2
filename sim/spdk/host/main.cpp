// qorin_spdk_host: an operator's SPDK application played on the SPDK stand-in. It starts the
// reactors, loads module libraries, serves JSON-RPC, replays a saved configuration, runs a workload
// when asked, and on SIGINT or SIGTERM stops in order: the bdev subsystem with every module's fini,
// then the reactors.
#include "common/base/platform_root.h"
#include "sim/spdk/app/host_options.h"
#include "sim/spdk/app/sim_spdk_app.h"
#include "sim/spdk/app/workload.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev.h"
#include "spdk/log.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// What the application thread and the workload tell the main thread.
struct HostState {
    std::mutex lock;
    std::condition_variable cv;
    int init_rc = INT_MIN;  // not yet known
    bool stopped = false;
    bool workload_done = false;
};

// Waits for a signal for up to 100 ms; the signal, or 0.
int wait_signal(const sigset_t& set)
{
    timespec tick{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &tick);
    return sig > 0 ? sig : 0;
}

// The orderly stop; 0 when nothing was left behind.
int stop(spdk_thread* app, HostState& st)
{
    sim_spdk_run_on(app, [&st] {
        sim_spdk_app_stop([&st] {
            std::lock_guard<std::mutex> g(st.lock);
            st.stopped = true;
            st.cv.notify_all();
        });
    });
    {
        std::unique_lock<std::mutex> lk(st.lock);
        st.cv.wait(lk, [&st] { return st.stopped; });
    }
    return sim_spdk_fini();
}

// Whether every bdev of `names` exists, asked on the application thread.
bool bdevs_present(spdk_thread* app, const std::vector<std::string>& names)
{
    bool all = true;
    sim_spdk_run_on(app, [&] {
        for (const std::string& name : names) {
            spdk_bdev_desc* desc = nullptr;
            auto event = [](spdk_bdev_event_type, spdk_bdev*, void*) {};
            if (spdk_bdev_open_ext(name.c_str(), false, event, nullptr, &desc) != 0) {
                all = false;
                return;
            }
            spdk_bdev_close(desc);
        }
    });
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    SimSpdkHostOptions o;
    std::string error;
    if (sim_spdk_host_parse(argc, argv, &o, &error) != 0) {
        std::fprintf(stderr, "%s: %s\n%s", argv[0], error.c_str(), sim_spdk_host_usage(argv[0]).c_str());
        return 2;
    }
    if (o.help) {
        std::printf("%s", sim_spdk_host_usage(argv[0]).c_str());
        return 0;
    }
    if (!o.root.empty())
        qorin_set_platform_root(o.root);
    SimSpdkAppOptions app_options;
    app_options.rpc_socket = !o.rpc_socket.empty() ? o.rpc_socket : qorin_platform_path("/var/tmp/spdk.sock");
    app_options.json_config = o.json_config;
    app_options.wait_for_rpc = o.wait_for_rpc;

    // Blocked before any thread starts, so that only the main thread receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SimSpdkOptions runtime;
    runtime.mode = SimSpdkMode::reactors;
    runtime.cores = o.cores;
    runtime.machine_memory = !o.root.empty();
    runtime.memory_part = o.memory_part;
    runtime.memory_parts = o.memory_parts;
    if (sim_spdk_init(runtime) != 0) {
        std::fprintf(stderr, "%s: the SPDK stand-in cannot start\n", argv[0]);
        return 1;
    }
    SPDK_NOTICELOG("Total cores available: %zu\n", o.cores.size());
    // Loaded as an operator preloads a module: its constructors register it, and its SPDK names
    // resolve to this program's. A module that reaches the machine learns its root through its
    // root setter.
    for (const std::string& lib : o.loads) {
        void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) {
            SPDK_ERRLOG("Cannot load %s: %s\n", lib.c_str(), dlerror());
            sim_spdk_fini();
            return 1;
        }
        auto set_root = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "qorin_spdk_set_platform_root"));
        if (set_root != nullptr && !o.root.empty() && set_root(o.root.c_str()) != 0) {
            SPDK_ERRLOG("%s refuses the machine root %s\n", lib.c_str(), o.root.c_str());
            sim_spdk_fini();
            return 1;
        }
    }
    for (const std::string& flag : o.log_flags) {
        if (spdk_log_set_flag(flag.c_str()) != 0) {
            SPDK_ERRLOG("Unknown log flag %s\n", flag.c_str());
            sim_spdk_fini();
            return 1;
        }
        spdk_log_set_print_level(SPDK_LOG_DEBUG);
    }

    HostState st;
    spdk_thread* app = sim_spdk_thread_create("app_thread", o.cores.front().id);
    int rc = 0;
    sim_spdk_run_on(app, [&] {
        rc = sim_spdk_app_start(app_options, [&st](int init_rc) {
            std::lock_guard<std::mutex> g(st.lock);
            st.init_rc = init_rc;
            st.cv.notify_all();
        });
    });
    if (rc != 0) {
        SPDK_ERRLOG("The application cannot start: %d\n", rc);
        stop(app, st);
        return 1;
    }
    auto init_rc = [&st] {
        std::lock_guard<std::mutex> g(st.lock);
        return st.init_rc;
    };
    while (init_rc() == INT_MIN) {
        if (wait_signal(signals) != 0)
            return stop(app, st) == 0 ? 0 : 1;
    }
    if (init_rc() != 0) {
        SPDK_ERRLOG("The application failed to start: %d\n", init_rc());
        stop(app, st);
        return 1;
    }
    if (!o.workload) {
        while (wait_signal(signals) == 0) {
        }
        return stop(app, st) == 0 ? 0 : 1;
    }

    // A standby starts its workload once another application's end gave it the bdevs.
    if (o.wait_bdevs) {
        while (!bdevs_present(app, o.workload_options.bdevs)) {
            if (wait_signal(signals) != 0)
                return stop(app, st) == 0 ? 0 : 1;
        }
        std::printf("Workload: bdevs present, starting\n");
        std::fflush(stdout);
    }
    std::atomic<bool> interrupt{false};
    o.workload_options.stop = &interrupt;
    SimWorkloadResult result;
    int workload_rc = 0;
    std::thread runner([&] {
        workload_rc = sim_workload_run(o.workload_options, &result);
        std::lock_guard<std::mutex> g(st.lock);
        st.workload_done = true;
    });
    for (;;) {
        {
            std::lock_guard<std::mutex> g(st.lock);
            if (st.workload_done)
                break;
        }
        if (wait_signal(signals) != 0)
            interrupt = true;
    }
    runner.join();
    if (workload_rc == 0)
        std::printf("%s", sim_workload_report(o.workload_options, result).c_str());
    std::fflush(stdout);
    int stop_rc = stop(app, st);
    return workload_rc == 0 && result.passed() && stop_rc == 0 ? 0 : 1;
}
