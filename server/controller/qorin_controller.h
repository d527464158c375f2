// One GPU acting as a RAID controller: its stored record, the GPU's identity, the core daemon that
// drives the GPU (bound through the core client, watched by a heartbeat thread, killed by the kill
// policy when it misbehaves) and the state the management API shows. The service core calls every
// operation but the heartbeat under its state lock.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "server/config/config_views.h"
#include "server/controller/core_process_pin.h"
#include "server/controller/core_status.h"
#include "server/controller/qorin_core_client.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"
#include "qorincore.pb.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class QorinConfig;
class ResourceUpdateNotifier;

// A kicked-out core that raised a GPU kernel error is left running unbound this long before it is
// killed.
inline constexpr std::chrono::nanoseconds CORE_PENDING_KILL_DELAY{120'000'000'000};
// After GdevRemove the core ends itself: up to this many waits of CORE_EXIT_POLL for it to go.
inline constexpr int CORE_EXIT_POLLS = 100;
inline constexpr std::chrono::milliseconds CORE_EXIT_POLL{100};
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{1};
// Shared word 2 + id: the GPU kernels' fatal error.
inline constexpr int32_t CORE_KERNEL_ERROR_FATAL = 2;

// "GPU-" and the 16 bytes as lower-case hexadecimal in 8-4-4-4-12 groups.
std::string gpu_uuid_text(const std::array<uint8_t, 16>& uuid);

class QorinController {
public:
    // How long binding waits for the core's socket; tests shorten it.
    static inline int core_connect_wait_secs = 5;

    // Binds the GPU unless the record says disabled or bad; the record of `id` must exist. The
    // controller words are those of g_shared_ipc (none while no page is mapped).
    QorinController(uint32_t id, uint64_t uuid, std::shared_ptr<QorinCoreClient> core_client,
                    std::shared_ptr<QorinHandle> kernel_handle);
    // Carries out a pending kill at once. The owner has stopped the heartbeat before.
    ~QorinController();
    QorinController(const QorinController&) = delete;
    QorinController& operator=(const QorinController&) = delete;

    // 0, -107 (no core, no valid pid, or no valid GPU uuid) or -121 (device creation refused).
    int bind_gpu();
    // 0 or -121 (GdevRemove failed: the core stays bound and published).
    int unbind_gpu();
    void heartbeat_thread_func();
    void kick_out(bool fatal, bool now);
    void kill_pending_pid(bool force);
    void do_pending_kill();
    // 1 when it kicked the core out, else 0.
    int sync_core_state();
    void revalidate_state();

    int mark_disable();
    int disable();
    int enable();
    int pause();
    int resume(const qrcore::CoreResumeInfo& info);
    int shutdown();
    int break_gdev();

    int setup_ns_table(uint32_t dg_id, uint32_t ns_id, uint32_t stripe_width, uint32_t flags, uint64_t block_num,
                       const qrapi::AllocRanges& ranges, uint64_t transformed_pos);
    int clear_ns_table(uint32_t dg_id, uint32_t ns_id);
    int setup_legacy_offset(uint32_t dg_id, const qrapi::DGLegacyOffsetList& list);
    int clear_legacy_offset(uint32_t dg_id);

    // Fetches the core's status and files it into core_status: 0 or the client's code.
    int update_core_status();

    void raise_transient(uint32_t bits) { transient_flags |= bits; }
    void mark_transient_done(uint32_t bits) { transient_clear_mask |= bits; }
    bool has_transient(uint32_t bits) const { return (transient_flags & bits) != 0; }
    ControllerConfView conf_view() const;

    const uint32_t id;
    const uint64_t uuid;
    uint32_t flags = 0;                 // qrapi::ControllerFlag bits, persisted
    uint32_t transient_flags = 0;       // qrapi::ControllerTransientFlag bits
    uint32_t transient_clear_mask = 0;  // transient bits whose work is done
    std::string fullname;
    std::array<uint8_t, 16> gpu_uuid{};
    bool gpu_uuid_valid = false;  // the record held exactly 16 bytes
    std::string uuid_str;
    std::string mig_uuid;
    std::string serial;
    std::string pci_addr;
    int32_t numa_node = -1;
    int32_t mig_profile = -1;
    qrapi::ControllerState state = qrapi::CTS_INIT;
    bool update_pending = false;
    bool dirty = false;
    bool paused = false;
    bool missing = false;

    // Shared with the heartbeat thread.
    std::atomic<bool> heartbeat_running{false};
    std::atomic<bool> heartbeat_failed{false};
    std::atomic<int32_t> core_pid{0};

    bool pending_kill = false;
    int32_t pending_kill_pid = 0;
    std::chrono::steady_clock::time_point kick_out_time;

    CoreStatus core_status;
    qrapi::LBAAlertStage lba_alert_stage = qrapi::LBA_ALERT_IDLE;

private:
    // Handlers of the GPU's clock-throttle reasons; none is registered yet.
    void register_throttle_handlers() {}
    void stop_heartbeat();
    void persist();
    // A failed core call of a running controller: logged, and the core is dropped at once.
    int check_forwarded(int rc, const char* operation);
    // shutdown and disable: LauncherShutdown and unbind while online or disabling.
    int shut_core(const char* operation);
    bool online_or_disabling() const;

    std::shared_ptr<QorinCoreClient> core_client;
    std::shared_ptr<QorinHandle> kernel_handle;
    std::shared_ptr<QorinConfig> config;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    std::thread heartbeat;
    CoreProcessPin core_process;     // the bound core
    CoreProcessPin pending_process;  // the core a pending kill is for
};
