/*
 * Ties one stored controller record to a running core process and keeps the two in step.
 * Construction loads the record, looks up the GPU and binds it; binding pins the core process,
 * publishes its pid, creates the device and starts a heartbeat thread. That thread just raises an
 * atomic flag, which the status pass later reads together with the kernel error word to decide
 * whether to drop the core. Operations record their outcome in flags, missing and dirty, and the
 * visible state moves when revalidate_state next runs, so a caller that changes them must run it
 * afterwards.
 */
#include "server/controller/qorin_controller.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"
#include "common/base/run_thread.h"
#include "common/kmod/qorin_ipc_page.h"
#include "server/config/qorin_config.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/gpu_ids.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <utility>

namespace {

constexpr uint32_t CTF_DISABLED = qrapi::CTF_DISABLED;
constexpr uint32_t CTF_BAD = qrapi::CTF_BAD;
constexpr uint32_t CTTF_DISABLING = qrapi::CTTF_DISABLING;
// How often a pause's caller does its part while the core drains.
constexpr std::chrono::milliseconds PAUSE_POLL{5};

}  // namespace

// A dash goes before bytes 4, 6, 8 and 10, which gives groups of 4, 2, 2, 2 and 6 bytes, or
// 8-4-4-4-12 digits. The constructor uses the result as an exact key into the GPU map, so letter
// case and dash positions matter.
std::string gpu_uuid_text(const std::array<uint8_t, 16>& uuid) {
    std::string text = "GPU-";
    // Two digits and the terminating NUL; byte 0x0a becomes "0a", so the leading zero is kept.
    char hex[3];
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof(hex), "%02x", uuid[i]);
        text += hex;
    }
    return text;
}

// The order matters: the GPU's address, NUMA node and MIG profile must be filled in before
// bind_gpu, which passes them to the core, and the state is worked out last from what binding left
// behind.
QorinController::QorinController(uint32_t id, uint64_t uuid, std::shared_ptr<QorinCoreClient> core_client,
                                 std::shared_ptr<QorinHandle> kernel_handle)
    : id(id),
      uuid(uuid),
      kick_out_time(qorin_mono_now()),
      core_client(std::move(core_client)),
      kernel_handle(std::move(kernel_handle)),
      config(QorinConfig::get_instance()),
      notifier(ResourceUpdateNotifier::get_instance()) {
    // The service creates controllers only for stored records.
    if (config == nullptr) BUGCHECK();
    const auto& records = config->stored().controller_map();
    const auto record = records.find(static_cast<int32_t>(id));
    if (record == records.end()) BUGCHECK();
    fullname = record->second.fullname();
    serial = record->second.sn();
    mig_uuid = record->second.mig_uuid();
    flags = record->second.flags();
    const std::string& raw = record->second.gpu_uuid();
    // A record of another length leaves gpu_uuid zeroed and uuid_str empty; bind_gpu then refuses
    // before it contacts the core.
    gpu_uuid_valid = raw.size() == gpu_uuid.size();
    if (gpu_uuid_valid) {
        std::copy(raw.begin(), raw.end(), gpu_uuid.begin());
        uuid_str = gpu_uuid_text(gpu_uuid);
        spdlog::info("Controller{}: GPU UUID {}", id, uuid_str);

        DevCommonLib::GPUIDMap gpus;
        // When the enumeration failed, the map is still empty and end() stands for "not found".
        // The controller then keeps an empty PCI address and -1 for both numbers, and binding is
        // still tried.
        const auto gpu = DevCommonLib::get_gpuid_map(gpus) ? gpus.find(uuid_str) : gpus.end();
        if (gpu != gpus.end()) {
            pci_addr = gpu->second.pci_addr;
            numa_node = gpu->second.numa_node;
            mig_profile = gpu->second.mig_profile;
        } else {
            spdlog::warn("Controller{}: GPU {} not found among the host's GPUs", id, uuid_str);
        }
    }

    if ((flags & (CTF_DISABLED | CTF_BAD)) == 0) bind_gpu();  // a failure has set missing
    // Set even when binding was skipped or succeeded, because revalidate_state does nothing
    // without it and the state would stay at its initial value.
    dirty = true;
    register_throttle_handler();
    revalidate_state();
    spdlog::info("Controller{}: Initialized state {}", id, CtlrStateToString(state));
}

// A delayed kill cannot wait any longer, since the pin and the timer go with the object. The
// shared error word is cleared so that a later controller with the same id does not inherit it.
QorinController::~QorinController() {
    if (pending_kill) do_pending_kill();
    qorin_ipc_clear_kern_error(g_shared_ipc, id);
    // The owner stops the heartbeat first; a thread still running here must not outlive the object.
    stop_heartbeat();
}

// Gathers the fields that persist writes back to the configuration. A change to flags outlives the
// process only if persist follows it.
ControllerConfView QorinController::conf_view() const {
    ControllerConfView view;
    view.id = id;
    view.flags = flags;
    view.fullname = fullname;
    view.sn = serial;
    view.mig_uuid = mig_uuid;
    view.gpu_uuid = gpu_uuid;
    view.uuid = uuid;
    return view;
}

void QorinController::persist() { config->update_controller(conf_view()); }

// A controller being disabled counts as running until disable finishes: its state may already read
// OFFLINE while its core still has to be shut down.
bool QorinController::online_or_disabling() const {
    return state == qrapi::CTS_ONLINE || has_transient(CTTF_DISABLING);
}

// Checks run from cheapest to most telling: a valid UUID, a socket, a pid from the handshake, then
// a pin on that pid. The pin is held in a local until it is accepted, so a failure before that
// leaves core_process as it was and ends in the shared -107 exit.
int QorinController::bind_gpu() {
    int pid = 0;
    std::string reason;
    CoreProcessPin process;
    if (!gpu_uuid_valid) {
        // A wrong identity must never reach the core.
        spdlog::error("Controller{}: invalid GPU uuid in configuration", id);
    } else if (!core_client->try_connect(core_connect_wait_secs)) {
        spdlog::error("Failed to connect Core{}", id);
    } else if (core_client->handshake(pid) != 0) {
        spdlog::error("Controller{}: Failed to get Core PID", id);
    } else if (process.pin(pid, reason) != 0) {
        // Whoever answered on the core's socket is not our core: neither published nor signalled.
        spdlog::error("Controller{}: Failed to get Core PID", id);
        spdlog::error("Controller{}: Core PID {} refused: {}", id, pid, reason);
    } else {
        spdlog::info("Controller{}: Binding GPU on Core{} PID {}", id, id, pid);
        // The pin and the pid are stored before the device is created because kick_out needs both:
        // with core_pid still 0 it would return at once and leave a refused core running.
        core_process = std::move(process);
        core_pid = pid;
        qorin_ipc_set_core_pid(g_shared_ipc, id, pid);
        const int rc = core_client->gdev_create(static_cast<int>(id), numa_node, uuid_str, pci_addr, mig_profile,
                                                mig_uuid);
        if (rc < 0) {
            spdlog::error("Controller{}: bind gpu error {}", id, rc);
            // kick_out sets missing and dirty itself, so this path returns without passing through
            // the shared exit below.
            kick_out(false, true);
            return -121;
        }
        spdlog::info("Controller{}: GPU bound on Core{} PCI address {}", id, id, pci_addr);
        // Both flags are set before the thread starts: the loop ends at once if running is false,
        // and a failure left from the previous core would get the new one dropped.
        heartbeat_running = true;
        heartbeat_failed = false;
        heartbeat = std::thread(&QorinController::heartbeat_thread_func, this);
        update_pending = true;
        update_all_groups = true;
        return 0;
    }
    missing = true;
    dirty = true;
    return -107;
}

// Reports trouble through heartbeat_failed and never calls kick_out, which joins this thread and
// would have it wait for itself. sync_core_state acts on the flag in its next pass.
void QorinController::heartbeat_thread_func() {
    while (heartbeat_running) {
        const int32_t pid = core_pid;
        // The name and the pin are checked as well as the handshake, so a pid that now belongs to
        // another program counts as a lost core.
        if (process_comm(pid).find("qorin_core") == std::string::npos || !core_process.exists()) {
            spdlog::error("Core{}({}) process gone", id, pid);
            heartbeat_failed = true;
        } else if (int answered = 0; core_client->handshake(answered) != 0) {
            spdlog::error("Core{}({}) handshake failed", id, pid);
            heartbeat_failed = true;
        } else if (answered != pid) {
            spdlog::error("Core{}({}) pid changed: {}", id, pid, answered);
            heartbeat_failed = true;
        }
        qorin_sleep_for(HEARTBEAT_PERIOD);
    }
}

// The flag is read once per round, so the join can take a handshake plus a full HEARTBEAT_PERIOD.
// Calling it again, or for a controller that was never bound, does nothing.
void QorinController::stop_heartbeat() {
    heartbeat_running = false;
    if (heartbeat.joinable()) heartbeat.join();
}

// Drops the bound core without asking it. `now` kills it at once; otherwise the kill is left to
// kill_pending_pid. `fatal` marks the controller bad in the stored record, so it is not bound at
// the next start, while a non-fatal drop sets missing, which is not stored. The state itself
// changes at the next revalidate_state.
void QorinController::kick_out(bool fatal, bool now) {
    const int32_t pid = core_pid;
    // No core is bound, so a second call after a kick-out changes nothing.
    if (pid == 0) return;
    spdlog::debug("Kick out Controller{} (PID {}): {} {}", id, pid, fatal ? "IsFatal" : "NonFatal",
                  now ? "kill now" : "delayed kill");
    if (now) {
        // A core under a debugger is left alive, though it is still unpublished and forgotten
        // below.
        if (core_process.exists() && !debuggerIsAttached(pid)) {
            spdlog::warn("Force kill qorin_core pid: {}", pid);
            core_process.kill();
        }
    } else {
        // There is room for one waiting core, so an earlier delayed kill must be carried out or
        // dropped before another is scheduled.
        if (pending_kill) BUGCHECK();
        pending_kill = true;
        pending_kill_pid = pid;
        kick_out_time = qorin_mono_now();
    }
    // The heartbeat reads the pin: it stops before the pin moves or goes.
    stop_heartbeat();
    if (now)
        core_process.release();
    else
        pending_process = std::move(core_process);
    qorin_ipc_set_core_pid(g_shared_ipc, id, 0);
    core_pid = 0;
    update_pending = false;
    update_all_groups = false;
    if (fatal) {
        flags |= CTF_BAD;
        dirty = true;
        persist();
    } else {
        missing = true;
        dirty = true;
    }
    raise_transient(qrapi::CTTF_OUT);
}

// With the 120-second delay, a core kicked out at second 1000 is still left alone at 1119 and
// killed by the first call from 1120 on. `force` skips the wait.
void QorinController::kill_pending_pid(bool force) {
    if (!pending_kill) return;
    // Measured on the monotonic clock: a stepped wall clock must neither hurry nor hold the kill.
    if (!force && qorin_mono_now() - kick_out_time < CORE_PENDING_KILL_DELAY) return;
    do_pending_kill();
}

void QorinController::do_pending_kill() {
    // The check goes through the pin kept since the kick-out, because the core may have exited
    // during the delay. The pending mark is dropped whether or not a kill was sent.
    if (pending_process.exists() && !debuggerIsAttached(pending_kill_pid)) {
        spdlog::warn("Force kill qorin_core pid: {}", pending_kill_pid);
        pending_process.kill();
    }
    pending_process.release();
    pending_kill = false;
    qorin_ipc_clear_kern_error(g_shared_ipc, id);
}

// Causes are tested in order and the first one decides. A kernel error gives the delayed kill, so
// it is looked at before the heartbeat, whose failure kills at once; a core showing both keeps its
// delay.
int QorinController::sync_core_state() {
    // Runs before the state test because a kicked-out controller is normally no longer online, and
    // its delayed kill would otherwise never come due.
    kill_pending_pid(false);
    if (!online_or_disabling()) return 0;
    const int32_t kernel_error = qorin_ipc_kern_error(g_shared_ipc, id);
    if (kernel_error == CORE_KERNEL_ERROR_FATAL) {
        spdlog::error("Controller{}: kernel fatal error; set FAILED", id);
        kick_out(true, false);
        return 1;
    }
    if (kernel_error != 0) {
        spdlog::error("Controller{}: kernel non-fatal error; set MISSING", id);
        kick_out(false, false);
        return 1;
    }
    if (heartbeat_failed) {
        spdlog::error("Controller{}: heartbeat failed; set MISSING", id);
        kick_out(false, true);
        return 1;
    }
    if (update_core_status() != 0) {
        spdlog::error("Controller{}: failed to fetch core status; set MISSING", id);
        kick_out(false, true);
        return 1;
    }
    return 0;
}

// Derives the state from missing and flags, in that order of precedence: disabled and bad together
// give OFFLINE, and with missing set as well the result is MISSING.
void QorinController::revalidate_state() {
    if (!dirty) {
        spdlog::trace("Controller{}: no need to ravalidate state", id);
        return;
    }
    spdlog::debug("Controller{}: do ravalidate state", id);
    qrapi::ControllerState next = qrapi::CTS_ONLINE;
    if (missing)
        next = qrapi::CTS_MISSING;
    else if (flags & CTF_DISABLED)
        next = qrapi::CTS_OFFLINE;
    else if (flags & CTF_BAD)
        next = qrapi::CTS_FAILED;
    if (next != state) {
        spdlog::info("Controller{}: State transitted from {} to {}", id, CXStateToString(state), CXStateToString(next));
        // Raised for a real transition alone, whereas the notification further down goes out
        // whenever the controller was dirty.
        raise_transient(qrapi::CTTF_STATE_CHANGE);
        state = next;
    }
    if (state == qrapi::CTS_ONLINE) {
        // Online again: the core is trusted, a delayed kill is dropped unsent.
        pending_kill = false;
        pending_process.release();
        qorin_ipc_clear_kern_error(g_shared_ipc, id);
    }
    dirty = false;
    notifier->push_change(ResourceType::QORIN_CX, ResourceType::SERVICE_STATUS);
    spdlog::debug("[ResourceChange] push resource changes: CX. reason: cx state reval");
}

// Asks the core to remove the device and waits for it to exit. The heartbeat stops first, since it
// would take the expected exit for a failure; it is not restarted if removal is refused, and
// shut_core then kicks the core out.
int QorinController::unbind_gpu() {
    stop_heartbeat();
    if (int rc = core_client->gdev_remove(); rc < 0) {
        spdlog::error("Controller{}: unbind gpu error {}", id, rc);
        return -121;
    }
    const int32_t pid = core_pid;
    if (pid != 0) {
        // The core ends itself after GdevRemove.
        bool gone = !core_process.exists();
        // At most 100 waits of 100 ms, about 10 seconds. A core that has already gone costs no
        // wait.
        for (int i = 0; !gone && i < CORE_EXIT_POLLS; ++i) {
            qorin_sleep_for(CORE_EXIT_POLL);
            gone = !core_process.exists();
        }
        if (!gone && !debuggerIsAttached(pid)) {
            spdlog::warn("Timed out waiting for core{} force kill pid {}", id, pid);
            core_process.kill();
        }
    }
    qorin_ipc_set_core_pid(g_shared_ipc, id, 0);
    core_pid = 0;
    core_process.release();
    spdlog::info("Controller{}: GPU unbound from core({}) successfully", id, pid);
    return 0;
}

// Unbinding is tried only after the launcher has shut down cleanly. Failure of either step ends in
// an immediate kill, and the first error code is returned. A controller that is not running counts
// as success.
int QorinController::shut_core(const char* operation) {
    if (!online_or_disabling()) {
        spdlog::debug("Controller{}: Cannot {} in state {}.", id, operation, CtlrStateToString(state));
        return 0;
    }
    spdlog::debug("Controller{}: shutdown", id);
    int rc = core_client->launcher_shutdown();
    if (rc == 0) rc = unbind_gpu();
    if (rc == 0) {
        spdlog::debug("Controller{}: shutdown successfully", id);
        return 0;
    }
    kick_out(false, true);
    return rc;
}

int QorinController::shutdown() { return shut_core("shutdown"); }

int QorinController::disable() {
    const int rc = shut_core("disable");
    // Cleared after shut_core, which relies on this bit to treat the controller as running, and
    // cleared on failure too, so the disabling phase always ends here.
    transient_flags &= ~CTTF_DISABLING;
    transient_clear_mask &= ~CTTF_DISABLING;
    return rc;
}

// Returns 0 without a call when the controller is not running or is already paused, so repeated
// pauses reach the core once.
int QorinController::pause(const std::function<void()>& meanwhile) {
    if (!online_or_disabling()) {
        spdlog::debug("Controller{}: Cannot {} in state {}", id, "pause", CtlrStateToString(state));
        return 0;
    }
    if (paused) return 0;
    spdlog::debug("Controller{}: pause", id);
    // With `meanwhile`, the core call and the caller's work overlap, the latter repeated at
    // PAUSE_POLL; without it, the caller simply blocks.
    const int rc = meanwhile ? run_meanwhile([this] { return core_client->launcher_pause(); }, meanwhile, PAUSE_POLL)
                             : core_client->launcher_pause();
    if (rc != 0) kick_out(false, true);
    paused = true;
    return rc;
}

int QorinController::resume(const qrcore::CoreResumeInfo& info, QorinCoreClient::ResumeRefusal* refusal) {
    if (state != qrapi::CTS_ONLINE) {
        spdlog::debug("Controller{}: Cannot {} in state {}", id, "resume", CtlrStateToString(state));
        return 0;
    }
    if (!paused) {
        spdlog::warn("Controller{}: Not paused, cannot {}", id, "resume");
        return 0;
    }
    // Cleared before the call and set again only on a refusal. After any other failure the core is
    // gone, so there is nothing left to resume.
    paused = false;
    spdlog::debug("Controller{}: resume", id);
    const int rc = core_client->launcher_resume(info, refusal);
    if (rc == RESUME_REFUSED) {
        // The core checked the records and changed nothing: it is still paused and serves the
        // controller's other groups once resumed without the ones it refused.
        paused = true;
        return rc;
    }
    if (rc != 0) {
        kick_out(false, true);
        return rc;
    }
    return 0;
}

// First half of disabling; disable is the second. The flag is stored before the core is shut down,
// so a restart in between finds the controller disabled and does not bind it. The transient bit
// keeps the core reachable for disable once the state reads OFFLINE.
int QorinController::mark_disable() {
    if ((flags & CTF_DISABLED) != 0 || state != qrapi::CTS_ONLINE) BUGCHECK();
    dirty = true;
    flags |= CTF_DISABLED;
    persist();
    raise_transient(CTTF_DISABLING);
    return 0;
}

int QorinController::enable() {
    if ((flags & CTF_DISABLED) == 0) BUGCHECK();
    // Bound first: if that fails, the disabled flag stays set and stored, and the caller gets
    // bind_gpu's code.
    if (int rc = bind_gpu(); rc != 0) return rc;
    flags &= ~CTF_DISABLED;
    dirty = true;
    persist();
    return 0;
}

int QorinController::break_gdev() {
    if (state != qrapi::CTS_ONLINE) {
        spdlog::debug("Controller{}: Cannot {} in state {}", id, "break_gdev", CtlrStateToString(state));
        return 0;
    }
    // The result goes straight back to the caller; unlike the table calls below, a failure here
    // does not cost the controller its core.
    return core_client->gdev_break();
}

// Any non-zero code drops the core at once, because its tables may no longer match what the server
// expects. The state still reads ONLINE until revalidate_state runs.
int QorinController::check_forwarded(int rc, const char* operation) {
    if (rc != 0) {
        spdlog::error("Controller{} ({}): Failed to {}", id, CtlrStateToString(state), operation);
        kick_out(false, true);
    }
    return rc;
}

int QorinController::setup_ns_table(uint32_t dg_id, uint32_t ns_id, uint32_t stripe_width, uint32_t flags,
                                    uint64_t block_num, const qrapi::AllocRanges& ranges, uint64_t transformed_pos) {
    // Callers must check the state themselves; this and the three calls after it treat a
    // controller that is not online as a programming error, not as a failure to return.
    if (state != qrapi::CTS_ONLINE) BUGCHECK();
    return check_forwarded(
        core_client->ns_table_setup(dg_id, ns_id, stripe_width, flags, block_num, ranges, transformed_pos),
        "setup_ns_table");
}

int QorinController::clear_ns_table(uint32_t dg_id, uint32_t ns_id) {
    if (state != qrapi::CTS_ONLINE) BUGCHECK();
    return check_forwarded(core_client->ns_table_clear(dg_id, ns_id), "clear_ns_table");
}

int QorinController::setup_legacy_offset(uint32_t dg_id, const qrapi::DGLegacyOffsetList& list) {
    if (state != qrapi::CTS_ONLINE) BUGCHECK();
    return check_forwarded(core_client->legacy_offset_setup(dg_id, list), "setup_legacy_offset");
}

int QorinController::clear_legacy_offset(uint32_t dg_id) {
    if (state != qrapi::CTS_ONLINE) BUGCHECK();
    return check_forwarded(core_client->legacy_offset_clear(dg_id), "clear_legacy_offset");
}

// A failed fetch returns before anything is filed, so core_status keeps its previous contents;
// sync_core_state then drops the core.
int QorinController::update_core_status() {
    if (!online_or_disabling()) BUGCHECK();
    qrcore::GdevFetchStatusRes res;
    if (int rc = core_client->fetch_core_status(&res); rc != 0) {
        spdlog::error("Controller{} ({}): Failed to {}", id, CtlrStateToString(state), "update_core_status");
        return rc;
    }
    uint64_t events = 0;
    uint64_t dropped = 0;
    for (const auto& event : res.dg_events()) {
        core_status.append_dg_event(event);
        ++events;
    }
    for (const auto& event : res.pd_events()) {
        core_status.append_pd_event(event);
        ++events;
    }
    for (const auto& [type, count] : res.dropped_events()) {
        // The key comes from another process: a wrong one is skipped, never fatal.
        if (type < qrapi::GEVT_CC_FOUND_INCONSISTENT || type > qrapi::GEVT_PD_CMD_UNEXPECTED) {
            spdlog::warn("Controller{}: dropped-event type {} out of range", id, type);
            continue;
        }
        // The conversion relies on the range test above. Skipped types are left out of the logged
        // total as well.
        core_status.inc_dropped_event(to_GdevEventType(type), count);
        dropped += count;
    }
    for (const auto& [key, status] : res.rebuild_status()) core_status.update_rebuild_status(status);
    // Overwritten on each successful fetch, so the core's report replaces whatever stage was held
    // here.
    lba_alert_stage = res.lba_alert_stage();
    if (events != 0 || dropped != 0)
        spdlog::info("Controller{}: got {} events and {} events dropped", id, events, dropped);
    return 0;
}
