// One GPU acting as a RAID controller: its stored record, the GPU's identity, the core daemon that
// drives the GPU (bound through the core client, watched by a heartbeat thread, killed by the kill
// policy when it misbehaves) and the state the management API shows. The service core calls every
// operation but the heartbeat under its state lock.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "server/config/config_views.h"
#include "server/config/control_temperature.h"
#include "server/config/event_types.h"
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
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QorinConfig;
class QorinPhysicalDrive;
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

// The GPU clock the core is assumed locked to before its first GdevClockAdjust.
inline constexpr uint32_t GPU_CLOCK_TARGET_INITIAL_MHZ = 2100;
// A locked clock at or above the baseline is reported as a clock adjustment, below it as throttling.
inline constexpr uint32_t GPU_CLOCK_BASELINE_MHZ = 1650;
inline constexpr uint32_t GPU_CLOCK_BASELINE_ARCH_A_MHZ = 1065;  // test "gpu_arch" 1000, 1001, 1007
inline constexpr uint32_t GPU_CLOCK_BASELINE_ARCH_B_MHZ = 1200;  // test "gpu_arch" 1010, 1011, 1017, 1019, 1027
inline constexpr uint32_t GPU_CLOCK_NONE = 0xffffffffu;
// A temperature event re-arms once the temperature is below its threshold by more than this.
inline constexpr uint32_t TEMPERATURE_HYSTERESIS = 2;
// A stopped-fan report is cleared only by a speed above this.
inline constexpr uint32_t FAN_RUNNING_SPEED = 3;

// The working record of one status pass: the fetched status, then the clocks in MHz.
struct GdevStatusData {
    qrapi::GdevStatus status;
    uint32_t clock_baseline_mhz = GPU_CLOCK_BASELINE_MHZ;
    uint32_t adjusted_gpu_clock_mhz = GPU_CLOCK_NONE;  // only test data sets it
    uint32_t curr_gpu_clock_mhz = 0;
};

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
    // The core drains before it answers, which may take a member's time-out: `meanwhile`, when
    // given, runs on the caller's thread every few milliseconds until then.
    int pause(const std::function<void()>& meanwhile = {});
    // A refusal of the records (RESUME_REFUSED, the core's reason and group in `refusal`) leaves the
    // core paused, bound and usable; any other failure kicks it out.
    int resume(const qrcore::CoreResumeInfo& info, QorinCoreClient::ResumeRefusal* refusal = nullptr);
    static constexpr int RESUME_REFUSED = -3;  // INVALID_ARGUMENT
    int shutdown();
    int break_gdev();

    int setup_ns_table(uint32_t dg_id, uint32_t ns_id, uint32_t stripe_width, uint32_t flags, uint64_t block_num,
                       const qrapi::AllocRanges& ranges, uint64_t transformed_pos);
    int clear_ns_table(uint32_t dg_id, uint32_t ns_id);
    int setup_legacy_offset(uint32_t dg_id, const qrapi::DGLegacyOffsetList& list);
    int clear_legacy_offset(uint32_t dg_id);

    // Fetches the core's status and files it into core_status: 0 or the client's code.
    int update_core_status();

    // One pass of the GPU status check: temperature events, clock throttling, the fan.
    void handle_controller_status();
    // -1 unless online or when the fetch fails; on success the temperature thresholds are refreshed.
    int fetch_status(qrapi::GdevStatus& status);
    // A changed threshold re-arms its event; an unchanged one keeps the record as it is.
    void update_temp_threshold(uint64_t code, uint32_t threshold);
    // 1 when the code's event was raised (adding "threshold_temp" to `params`), else 0.
    int handle_hysteresis_control_temperature(uint64_t code, uint32_t temperature,
                                              std::map<std::string, std::string>& params);
    void register_throttle_handler();
    // The handler's answer as 1 or 0; -1 when the reason has no handler.
    int handle_throttle(qrapi::ThrottleReason reason);
    // Reasons outside the enumeration are skipped with a warning.
    void update_throttle_reasons(const std::vector<int32_t>& reasons);
    // GdevClockAdjust: `clock` becomes the core's locked clock on success; 0 or the client's code.
    int adjust_clock_mhz(uint32_t& clock);
    // Applies the test-event file's values for this controller, when there is such a file.
    void mock_controller_status_data(GdevStatusData& data);
    // Records the LBA range fix and starts it in the core; 0 or the client's code (the core is then
    // kicked out and the record is empty). Only while online.
    int set_lba_alert(std::shared_ptr<QorinPhysicalDrive> pd, uint32_t pd_qp_id, uint64_t slba, uint32_t nlb);
    void unset_lba_alert();
    grpc::Status inject_pd_error(const qrapi::InjectPDErrorRequest& req);
    void finish_rebuild() { update_pending = true; }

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
    // The pending update renews every group of the controller (a new core, a new card): none of
    // them rides through it unpaused.
    bool update_all_groups = false;
    bool dirty = false;
    bool paused = false;
    bool missing = false;

    // What the listings report: a controller with the missing mark reads MISSING on NUMA node -99.
    qrapi::ControllerState reported_state() const { return missing ? qrapi::CTS_MISSING : state; }
    int32_t reported_numa_node() const { return missing ? -99 : numa_node; }

    // Shared with the heartbeat thread.
    std::atomic<bool> heartbeat_running{false};
    std::atomic<bool> heartbeat_failed{false};
    std::atomic<int32_t> core_pid{0};

    bool pending_kill = false;
    int32_t pending_kill_pid = 0;
    std::chrono::steady_clock::time_point kick_out_time;

    CoreStatus core_status;

    uint32_t gpu_clock_mhz = GPU_CLOCK_TARGET_INITIAL_MHZ;  // what the core last locked the GPU to
    std::map<qrapi::ThrottleReason, std::function<bool()>> throttle_handlers;
    std::map<uint64_t, ControlTemperature> control_temperature;  // by temperature event code
    std::set<qrapi::ThrottleReason> curr_throttle_reasons;
    bool fan_shutdown_reported = false;

    // The one LBA range fix the core may be running; the stage follows the core's reports.
    std::shared_ptr<QorinPhysicalDrive> lba_alert_pd;
    uint64_t lba_alert_slba = 0;
    uint32_t lba_alert_nlb = 0;
    qrapi::LBAAlertStage lba_alert_stage = qrapi::LBA_ALERT_IDLE;

private:
    // Handles the pass's reasons after GdevClockAdjust; false when the pass must stop.
    bool handle_throttle_reasons(const std::vector<qrapi::ThrottleReason>& reasons, const GdevStatusData& data,
                                 std::map<std::string, std::string>& params);
    // False (with a warning) for a number outside the throttle-reason enumeration.
    bool known_throttle_reason(int64_t reason) const;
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
