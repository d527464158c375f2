// The stand-in application: start, the framework's initialisation (by start or framework_start_init),
// the replay of a saved configuration, save_config and the stop.
#include "sim/spdk/app/sim_spdk_app.h"

#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev_module.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"
#include "spdk/string.h"
#include "spdk/thread.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// Carries the application from start to stop on the SPDK thread that called sim_spdk_app_start.
// The start reads the saved configuration into s_app and opens the RPC socket; then, at once or on
// framework_start_init, framework_init brings up the bdev subsystem and replay issues the saved
// calls one after another, each after the answer to the one before. The outcome goes to the
// start's callback through report_initialized, at most once per start. save_config writes the
// layout that load_config reads. The steps share s_app, whose stopping flag breaks off a replay
// still under way.
struct ConfigCall {
    std::string method;
    std::string params;  // JSON text; empty: none
};

struct App {
    // Set once the start has got past the configuration and the socket, so a start that failed on
    // either can be tried again.
    bool running = false;
    bool stopping = false;
    // True from framework_init until the last replayed call has answered or a step has failed.
    bool initializing = false;
    bool framework_started = false;  // the bdev subsystem was started (it may have failed)
    spdk_thread* thread = nullptr;
    spdk_poller* rpc_poller = nullptr;
    spdk_rpc_server* rpc_server = nullptr;
    std::function<void(int)> initialized;
    // Must not change during a replay, which refers to its entries by index, also when it logs a
    // failure.
    std::vector<ConfigCall> config;
    std::string config_path;
};
App s_app;  // the application thread's

int rpc_poll(void*) { return sim_spdk_rpc_poll() > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE; }

// Reads a saved configuration: {"subsystems": [{"subsystem": "bdev", "config": [calls] or null}]}.
int load_config(const std::string& path, std::vector<ConfigCall>* calls)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened shows here; an empty one passes and is refused below as
    // invalid JSON.
    if (!in) {
        SPDK_ERRLOG("Cannot read the configuration file %s\n", path.c_str());
        return -EINVAL;
    }
    // The false turns exceptions off: bad text yields a discarded value instead of a throw.
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    const char* bad = nullptr;
    if (doc.is_discarded())
        bad = "it is no valid JSON";
    else if (!doc.is_object() || !doc.contains("subsystems") || !doc["subsystems"].is_array())
        bad = "it has no \"subsystems\" array";
    // Once bad is set the loop gets an empty array, so doc is not indexed when it lacks the
    // expected shape.
    for (const auto& sub : bad == nullptr ? doc["subsystems"] : nlohmann::json::array()) {
        if (!sub.is_object() || !sub.contains("subsystem") || !sub["subsystem"].is_string()) {
            bad = "a subsystem has no name";
            break;
        }
        // Checked before the config, so an unknown subsystem fails the load even when its config
        // is null.
        if (sub["subsystem"] != "bdev") {
            SPDK_ERRLOG("Configuration file %s: unknown subsystem %s\n", path.c_str(),
                        sub["subsystem"].get<std::string>().c_str());
            return -EINVAL;
        }
        // A missing config counts as null, the form save_config writes while the bdev subsystem is
        // not running: nothing to replay.
        const auto config = sub.contains("config") ? sub["config"] : nlohmann::json();
        if (config.is_null())
            continue;
        if (!config.is_array()) {
            bad = "a subsystem's config is no array";
            break;
        }
        for (const auto& call : config) {
            if (!call.is_object() || !call.contains("method") || !call["method"].is_string() ||
                (call.contains("params") && !call["params"].is_object() && !call["params"].is_array())) {
                bad = "a call has no method, or params that are no object";
                // Leaves the inner loop only; bad stays set, and the calls gathered so far are
                // dropped at the end.
                break;
            }
            calls->push_back(ConfigCall{call["method"], call.contains("params") ? call["params"].dump() : ""});
        }
    }
    if (bad != nullptr) {
        SPDK_ERRLOG("Configuration file %s: %s\n", path.c_str(), bad);
        calls->clear();
        return -EINVAL;
    }
    return 0;
}

// The error code of a failed answer, as an errno when it is one.
int answer_rc(const std::string& response, std::string* message)
{
    nlohmann::json doc = nlohmann::json::parse(response, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return -EPROTO;
    if (!doc.contains("error"))
        return 0;
    const auto& error = doc["error"];
    int code = error.contains("code") && error["code"].is_number_integer() ? error["code"].get<int>() : -EINVAL;
    *message = error.contains("message") && error["message"].is_string() ? error["message"].get<std::string>() : "";
    // Only -1 to -4095 passes as an errno: -17 stays -17, while the JSON-RPC code -32602 becomes
    // -EINVAL.
    return code < 0 && code > -4096 ? code : -EINVAL;
}

void replay(size_t next, std::function<void(int)> done)
{
    // After the stop has begun the chain ends here without a call to done.
    if (s_app.stopping)
        return;
    // An empty configuration succeeds here on the first step.
    if (next == s_app.config.size()) {
        done(0);
        return;
    }
    const ConfigCall& call = s_app.config[next];
    sim_spdk_rpc_call_local(call.method, call.params, [next, done](const std::string& response) {
        // The answer may come from any thread; the replay goes on on the application's.
        sim_spdk_post(s_app.thread, [next, done, response] {
            std::string message;
            // The first failure ends the replay: if the second of three calls fails, the third is
            // not issued and the effect of the first stays.
            if (int rc = answer_rc(response, &message); rc != 0) {
                SPDK_ERRLOG("Configuration %s: %s failed: %s (%d)\n", s_app.config_path.c_str(),
                            s_app.config[next].method.c_str(), message.c_str(), rc);
                done(rc);
                return;
            }
            replay(next + 1, done);
        });
    });
}

void framework_init(std::function<void(int)> done)
{
    s_app.initializing = true;
    sim_spdk_bdev_subsystem_init([done](int rc) {
        // Set on failure too, so that framework_start_init refuses a second try.
        s_app.framework_started = true;
        if (rc != 0) {
            SPDK_ERRLOG("Initialization of the bdev subsystem failed: %d\n", rc);
            s_app.initializing = false;
            done(rc);
            return;
        }
        // Comes before the replay and the report of success; a failed initialisation leaves the
        // state at startup.
        spdk_rpc_set_state(SPDK_RPC_RUNTIME);
        replay(0, [done](int replay_rc) {
            s_app.initializing = false;
            done(replay_rc);
        });
    });
}

void report_initialized(int rc)
{
    // Moved out before the call, so the callback runs once even if it starts or stops the
    // application itself. The explicit null is needed because a moved-from function has no
    // specified content.
    auto initialized = std::move(s_app.initialized);
    s_app.initialized = nullptr;
    if (initialized)
        initialized(rc);
}

void rpc_framework_start_init(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    if (params != nullptr) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS,
                                         "framework_start_init requires no parameters");
        return;
    }
    // The startup-only registration does not cover this: the state is still startup while the
    // subsystem initialises and after it has failed.
    if (s_app.initializing || s_app.framework_started) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_STATE,
                                         "The framework is being initialized already");
        return;
    }
    // The request stays open until the replay is through, so the client's answer covers the saved
    // calls as well.
    framework_init([request](int rc) {
        if (rc == 0)
            spdk_jsonrpc_send_bool_response(request, true);
        else
            spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
        report_initialized(rc);
    });
}
SPDK_RPC_REGISTER("framework_start_init", rpc_framework_start_init, SPDK_RPC_STARTUP)

// As SPDK composes the bdev subsystem's part: each module's calls, then each bdev's own.
void write_bdev_config(spdk_json_write_ctx* w)
{
    // The order matters because a replay issues the calls as written: module-wide settings take
    // effect before the bdevs are made.
    spdk_json_write_named_array_begin(w, "config");
    for (spdk_bdev_module* m : sim_spdk_bdev_modules())
        if (m->config_json != nullptr)
            m->config_json(w);
    sim_spdk_for_each_bdev([w](spdk_bdev* bdev, spdk_bdev_module*) {
        if (bdev->fn_table->write_config_json != nullptr)
            bdev->fn_table->write_config_json(bdev, w);
    });
    spdk_json_write_array_end(w);
}

void rpc_save_config(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    if (params != nullptr) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS,
                                         "save_config requires no parameters");
        return;
    }
    spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_array_begin(w, "subsystems");
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "subsystem", "bdev");
    if (sim_spdk_bdev_subsystem_running())
        write_bdev_config(w);
    else
        spdk_json_write_named_null(w, "config");
    spdk_json_write_object_end(w);
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("save_config", rpc_save_config, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

}  // namespace

// A zero return means only that the application runs; whether the initialisation worked is told to
// the callback, which under wait_for_rpc waits for framework_start_init.
int sim_spdk_app_start(const SimSpdkAppOptions& options, std::function<void(int rc)> initialized)
{
    if (s_app.running) {
        SPDK_ERRLOG("The application is running already\n");
        return -EBUSY;
    }
    // Drops all that an earlier run left, so the fields have to be filled after this line.
    s_app = App{};
    s_app.thread = spdk_get_thread();
    s_app.initialized = std::move(initialized);
    s_app.config_path = options.json_config;
    if (!options.json_config.empty())
        if (int rc = load_config(options.json_config, &s_app.config))
            return rc;
    // Set before the socket opens, so that no client meets the runtime state of an earlier run.
    spdk_rpc_set_state(SPDK_RPC_STARTUP);
    if (!options.rpc_socket.empty()) {
        s_app.rpc_server = spdk_rpc_server_listen(options.rpc_socket.c_str());
        if (s_app.rpc_server == nullptr)
            return -EADDRINUSE;
        s_app.rpc_poller = spdk_poller_register_named(rpc_poll, nullptr, options.rpc_poll_period_us, "rpc_subsystem_poll");
    }
    // Precedes framework_init, so the application counts as running even if the initialisation
    // reports at once.
    s_app.running = true;
    if (!options.wait_for_rpc)
        framework_init(report_initialized);
    return 0;
}

void sim_spdk_app_stop(std::function<void()> done)
{
    s_app.stopping = true;
    s_app.initialized = nullptr;
    // The poller goes before the server, since rpc_poll must not run on a closed one.
    spdk_poller_unregister(&s_app.rpc_poller);
    spdk_rpc_server_close(s_app.rpc_server);
    s_app.rpc_server = nullptr;
    // A bdev subsystem whose pools could not even be made never started.
    bool started = s_app.framework_started && sim_spdk_bdev_subsystem_running();
    s_app.running = false;
    // With no subsystem to take down, done runs before this function returns.
    if (!started) {
        done();
        return;
    }
    sim_spdk_bdev_subsystem_fini([done] { done(); });
}
