// QorinCore: the server side of the core RPC service and owner of everything the daemon builds for
// its controller (control device, GPU device, launcher, IPC pointers and their clean-ups).
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/base/scope_cleaner.h"
#include "core/gpu_device.h"
#include "core/wire/nvme_qp.h"
#include "core/wire/qorin_ipc.h"
#include "qorincore.grpc.pb.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CoreListener;

class QorinCore final : public qrcore::QorinCoreRPC::Service {
public:
    // The GPU kernels' launcher thread and its state.
    struct KernLauncher {
        explicit KernLauncher(QorinCore* core);
        ~KernLauncher();
        KernLauncher(const KernLauncher&) = delete;
        KernLauncher& operator=(const KernLauncher&) = delete;

        std::thread thread;
        int state = qrcore::KLS_INIT;
        std::mutex mutex;
        std::condition_variable cv_launcher;
        std::condition_variable cv_host;
        bool running = true;
        bool pause_req = false;
        bool exited = false;
        // Counts the launcher's reports on cv_host, so a waiting RPC tells a report from a spurious
        // wake-up.
        uint64_t reports = 0;
        // Why the last launch attempt failed; empty when it started the kernels or found nothing to run.
        std::string launch_error;

        // One report on cv_host (lock held).
        void report(bool all);
        // Waits for the next report, ignoring spurious wake-ups (lock held in `lock`).
        void wait_report(std::unique_lock<std::mutex>& lock);
    };

    explicit QorinCore(int ctlr_id);
    ~QorinCore() override;
    QorinCore(const QorinCore&) = delete;
    QorinCore& operator=(const QorinCore&) = delete;

    grpc::Status HandShake(grpc::ServerContext* ctx, const qrcore::CoreVoid* req, qrcore::HandShakeRes* res) override;
    grpc::Status LauncherPause(grpc::ServerContext* ctx, const qrcore::CoreVoid* req, qrcore::CoreVoid* res) override;
    grpc::Status LauncherResume(grpc::ServerContext* ctx, const qrcore::CoreResumeInfo* req,
                                qrcore::CoreVoid* res) override;
    grpc::Status LauncherShutdown(grpc::ServerContext* ctx, const qrcore::CoreVoid* req,
                                  qrcore::CoreVoid* res) override;
    grpc::Status GdevCreate(grpc::ServerContext* ctx, const qrcore::GdevCreateReq* req,
                            qrcore::GdevCreateRes* res) override;
    grpc::Status GdevRemove(grpc::ServerContext* ctx, const qrcore::CoreVoid* req, qrcore::CoreVoid* res) override;
    grpc::Status GdevBreak(grpc::ServerContext* ctx, const qrcore::CoreVoid* req, qrcore::CoreVoid* res) override;
    grpc::Status GdevFetchStatus(grpc::ServerContext* ctx, const qrcore::CoreVoid* req,
                                 qrcore::GdevFetchStatusRes* res) override;
    grpc::Status GdevNsTblSetup(grpc::ServerContext* ctx, const qrcore::GdevNsTblSetupReq* req,
                                qrcore::CoreVoid* res) override;
    grpc::Status GdevNsTblClear(grpc::ServerContext* ctx, const qrcore::GdevNsTblClearReq* req,
                                qrcore::CoreVoid* res) override;
    grpc::Status GdevLegacyOffSetup(grpc::ServerContext* ctx, const qrcore::GdevLegacyOffSetupReq* req,
                                    qrcore::CoreVoid* res) override;
    grpc::Status GdevLegacyOffClear(grpc::ServerContext* ctx, const qrcore::GdevLegacyOffClearReq* req,
                                    qrcore::CoreVoid* res) override;
    grpc::Status GdevStatusFetch(grpc::ServerContext* ctx, const qrcore::CoreVoid* req,
                                 qrcore::GdevStatusFetchRes* res) override;
    grpc::Status GdevClockAdjust(grpc::ServerContext* ctx, const qrcore::CoreVoid* req,
                                 qrcore::GdevClockAdjustRes* res) override;
    grpc::Status GdevLBAAlertSet(grpc::ServerContext* ctx, const qrcore::GdevLBAAlertSetReq2* req,
                                 qrcore::CoreVoid* res) override;
    grpc::Status GdevInjectPDError(grpc::ServerContext* ctx, const qrapi::InjectPDErrorRequest* req,
                                   qrapi::Void* res) override;

    void update_last_rpc_ts();
    // The watcher's test: true when the process must end.
    bool have_to_die();
    void increase_ipc_version();
    // On a stand-in machine: wakes the engine's sleeping warps to see a stop or break request.
    void ring_engine();
    void update_assert_status(qrcore::GdevFetchStatusRes* res);
    void fetch_rebuild_status(qrcore::GdevFetchStatusRes* res);
    void fetch_event_list(qrcore::GdevFetchStatusRes* res);
    int gdev_memcpy_host2dev(void* dst, const void* src, size_t len);
    int gdev_memcpy_dev2host(void* dst, const void* src, size_t len);
    // Orderly stop: launcher shut down, GPU device released.
    void shutdown();

    // Launcher.
    int _launcher_shutdown();
    // The launcher thread's body; `l` is the record that started it.
    void kern_launcher_func(KernLauncher* l);
    void process_resume_info(const qrcore::CoreResumeInfo* info);
    void clear_old_dg_maps(unsigned dg);
    void mark_need_reset(const qrcore::CoreDGInfo& dg);
    // Refuses what the drive-group maps cannot hold before anything changes; empty when acceptable.
    // Why the drive-group maps cannot hold `info` (empty when they can); `refused` receives the group
    // named.
    static std::string check_resume_info(const qrcore::CoreResumeInfo& info, uint32_t* refused = nullptr);

    // Private IPC area, queue pairs and doorbells (launcher thread, launcher lock held).
    void prepare_ipc_info();
    void prepare_ipc_dg_info(DriveGroupMap* map, const qrcore::CoreDGInfo& dg);
    void prepare_ipc_pd_info(unsigned pos, DriveGroupMap::PDMap* pd, const qrcore::CorePDInfo& info);
    void reset_dg_qps(int dg);
    void reset_pd_qps(const DriveGroupMap::PDMap& pd, const Ptr& dbl, bool use_kmem);
    void update_pd_dbls(const DriveGroupMap::PDMap& pd, const Ptr& dbl);
    bool prepare_dbls_and_qps(int& pd_queue_nr, std::set<std::pair<uint64_t, uint64_t>>& mapped);
    int map_pd_dbls(const DriveGroupMap::PDMap& pd, Ptr* dbl, std::set<std::pair<uint64_t, uint64_t>>& mapped);
    void unmap_dbls(const std::set<std::pair<uint64_t, uint64_t>>& mapped);

    // Peers: the listener that accepted each connection vouches for its credentials. Calls made
    // in-process (no server context) are not network peers and pass.
    void set_listener(CoreListener* l) { listener = l; }
    bool peer_allowed(const grpc::ServerContext* ctx) const;

    int ctlr_id;
    std::atomic<uint32_t> server_pid{0};
    std::unique_ptr<ScopeCleaner> gdev_cleaner;
    std::shared_ptr<QorinHandle> core_handle;
    std::mutex mutex;
    std::shared_ptr<GPUDevice> gdev;
    std::unique_ptr<KernLauncher> launcher;
    SharedIPC* shared_ipc = nullptr;
    PrivateIPC* priv_ipc = nullptr;
    uint32_t adgq_nr = ~0u;
    uint32_t nps = ~0u;
    std::atomic<time_t> last_rpc_ts;
    std::atomic<time_t> last_warn_ts;
    std::atomic<bool> dying{false};
    uint32_t clock_mhz = 2100;
    bool dg_active[QORIN_IPC_DGS] = {};
    std::map<uint32_t, qrcore::CoreDGInfo> pending_dg_info;
    std::set<uint32_t> dg_qp_reset;
    std::map<uint32_t, std::vector<bool>> pd_qp_reset;
    // PD instances whose descriptors point into a doorbell page mapped for the current run (launcher).
    uint32_t dbl_mapped_pds = 0;

private:
    // The refusals every call but HandShake and GdevCreate starts with; OK when the call may go on.
    grpc::Status device_refusal(const char* rpc) const;
    grpc::Status peer_refusal(const grpc::ServerContext* ctx, const char* rpc) const;
    // Common frame of the device calls: peer check, `mutex` taken into `lock` for the whole call,
    // time stamps, device refusals.
    grpc::Status device_frame(const grpc::ServerContext* ctx, const char* rpc, std::unique_lock<std::mutex>& lock);
    // The same for the launcher calls, which also need the launcher record.
    grpc::Status launcher_frame(const grpc::ServerContext* ctx, const char* rpc, std::unique_lock<std::mutex>& lock);

    CoreListener* listener = nullptr;
};

// Launches the GPU kernels and watches them until they stop (launcher thread, lock held).
// Reports on the launcher record `l` (its cv_host and report counter); waits on its cv_launcher.
void gpu_raid_nvme(std::shared_ptr<GPUDevice> gdev, NVMeQP* qps, std::unique_lock<std::mutex>& lock,
                   QorinCore::KernLauncher& l, uint64_t adgq_nr, uint64_t pd_queue_nr);
