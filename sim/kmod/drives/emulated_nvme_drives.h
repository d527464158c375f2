// The emulated PCIe NVMe drives of a simulated machine, as the kernel-module stand-in's drive seam
// (KmodDrives): their sysfs view, their drive nodes, the moves between the drivers "nvme" and
// "qorin-nvme" that writes to the drivers' bind and unbind files ask for, the hand-over records of
// the module and the identity query. Drives start bound to "nvme", as on a host that just booted.
//
// A bind or unbind write lands in a FIFO and is applied by the watcher thread shortly after, in the
// order unbind before bind; settle() waits until everything written so far has been applied.
//
// In the arena each drive has a BAR0 window (its register page, its doorbell page at +0x1000) and
// an NvmeQueueController that serves its I/O queues once a reset (0x0f) or doorbell forwarding
// (0x2c) has created them. Internal I/O and module deallocation reach the same drive storage.
#pragma once

#include "sim/kmod/drives/emulated_nvme_drive.h"
#include "sim/kmod/kmod_arena.h"
#include "sim/kmod/kmod_seams.h"
#include "sim/kmod/drives/nvme_node_server.h"
#include "sim/kmod/drives/nvme_queue_controller.h"
#include "sim/kmod/settle_signal.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct EmulatedDrivesConfig {
    std::string root;              // the simulated machine
    int drives = 0;                // 0..32
    uint64_t drive_bytes = 1ull << 30;
    unsigned lba_shift = 0;        // 9 or 12 for every drive; 0: 512 for even, 4096 for odd indexes
    int sed_drives = 0;            // the first N drives are self-encrypting (TCG Opal)
    int npem_drives = 0;           // the last N drives sit behind NPEM ports
    int rotational_drives = 0;     // the last N drives report a rotating disk in queue/rotational
    int numa_nodes = 1;
    std::string backing_dir;       // empty: <root>/var/lib/qorin-sim
    bool durable = false;          // flush and FUA also fdatasync the backing files
    std::vector<int> forced_dblfwd;  // indexes of drives whose forwarding the module forces
    std::vector<std::string> subnqns;  // by drive index: a subsystem NQN in place of the default
    // Namespaces of remote NVMe-oF subsystems this host is connected to, one subsystem and
    // controller each (nvme<drives + j>), over `fabric_transport` ("tcp" or "rdma"). They stay with
    // the operating system's driver: never bound to "qorin-nvme".
    int fabric_drives = 0;
    std::string fabric_transport = "tcp";
    IoBackendKind io_backend = IoBackendKind::automatic;
};

inline constexpr uint64_t EMULATED_BAR0_LEN = 0x2000;
// The metadata area after a drive's usable capacity, which the module keeps out of the capacity it
// reports (internal I/O still reaches it).
inline constexpr uint64_t EMULATED_METADATA_BYTES = 64ull << 20;

// What the identity query of one drive answers beyond the drive's own description; set by tests.
struct EmulatedQueryKnobs {
    int not_ready_queries = 0;  // the next N queries report the record still setting up (ready 0)
    int32_t ready = 1;          // the ready word after that: 1, or a failed value
    uint32_t retry_ms = 20000;  // the controller's time-out
    bool dealloc_limits_given = false;
    uint32_t max_dealloc_blocks = 0;
    uint16_t max_dsm_ranges = 0;
    // Changes the answer last, e.g. to report a field the daemon must refuse.
    std::function<void(qorin_pci_nvme_dev&)> edit;
};
inline constexpr uint32_t EMULATED_IO_QUEUES = 63;

// 0, or -22 with `why` set.
int emulated_drives_check_config(const EmulatedDrivesConfig& config, std::string* why);

class EmulatedNvmeDrives final : public KmodDrives {
public:
    explicit EmulatedNvmeDrives(EmulatedDrivesConfig config);
    ~EmulatedNvmeDrives() override;

    // Backing files, sysfs view, nodes and the bind watcher. 0 or a negative errno (logged).
    int start();
    // Stops the watcher and the nodes and removes the bind and unbind files, so that a write to
    // them fails instead of waiting for a reader; backing files stay.
    void stop();
    // Returns when every bind and unbind write made before the call has been applied.
    void settle();

    size_t size() const { return drives.size(); }
    EmulatedNvmeDrive& drive(size_t i) { return *drives[i]; }
    size_t fabric_size() const { return fabric.size(); }
    EmulatedNvmeDrive& fabric_drive(size_t j) { return *fabric[j]; }
    // Surprise removal: the drive answers nothing more, its BAR reads all ones, its I/O queues go
    // (what it had fetched and not run never runs) and it leaves sysfs and /dev.
    void remove_drive(size_t i);
    // A removed drive put back: a new arrival with fresh registers and no I/O queues (it runs
    // nothing until they are created again), bound to "nvme" as at boot; false when the drive was
    // not removed.
    bool insert_drive(size_t i);
    // A live drive whose doorbell page reads all ones, as some controllers answer doorbell reads:
    // the admin doorbells of its BAR's doorbell page (words a reader looks at without writing them)
    // read all ones, while its registers and its I/O doorbells work on.
    void set_doorbell_ones(size_t i, bool on);
    // The power of drives `set` goes after `writes` more writes to any of them; a drive whose
    // volatile write cache is on then loses what no flush or FUA committed.
    void power_cut(const std::vector<size_t>& set, int64_t writes);
    // Makes the next binds of drive `i` to "qorin-nvme" fail (the module refuses the device).
    void refuse_module_bind(size_t i, bool refuse);
    void set_query_knobs(size_t i, EmulatedQueryKnobs knobs);
    // The identity queries of drive `i` answered so far.
    int query_count(size_t i);
    // The drive bound to the module as PD instance `instance`; -1 when none is.
    int index_of_instance(int instance);

    bool has_instance(int instance) override;
    int hand_over(const qorin_pd_info& info) override;
    int hand_back(std::string_view name) override;
    void forget_hand_over(std::string_view name) override;
    int query(qorin_pci_nvme_dev* dev) override;
    int passthru(qorin_pd_passthru_req* req, uint8_t* data, size_t len) override;
    int internal_io(const qorin_internal_req& req, uint8_t* data) override;
    int dealloc(const qorin_dealloc_req& req) override;
    int reset(const qorin_pd_reset_req& req) override;
    int setup_doorbell_forwarding(const qorin_dbl_fwd_param& param, int socket) override;
    int clear_doorbell_forwarding(int instance) override;
    int pause_doorbell_forwarding(const qorin_dbl_fwd_pause_param& param) override;
    int resume_doorbell_forwarding(int instance) override;
    int prepare_arena(KmodArena& arena) override;
    int attach_arena(KmodArena& arena) override;
    void detach_arena() override;
    DriveStorage* storage_of_node(std::string_view path) override;

    // The I/O queues of drive `i` (null before the arena is attached).
    NvmeQueueController* queues(size_t i) { return i < io.size() ? io[i].ctl.get() : nullptr; }
    qorin_addr_t bar0(size_t i) const { return i < io.size() ? io[i].bar0 : 0; }

private:
    enum class Driver { none, nvme, module };
    struct State {
        Driver driver = Driver::nvme;
        int instance = -1;  // qpd<instance> while bound to the module
        bool refuse_bind = false;
        EmulatedQueryKnobs query;
        int queries = 0;
    };
    struct HandOver {
        uint64_t bdf;
        int pd_id;
        bool use_kmem;
    };

    void watch();
    void drain();
    void apply(Driver driver, bool bind, const std::string& text);
    void show(size_t i, Driver driver);
    void hide(size_t i);
    int free_instance(uint64_t bdf) const;
    EmulatedNvmeDrive* by_instance(int instance);

    // The data path of one drive: its BAR0 window, its queue controller, its forwarding.
    struct Io {
        qorin_addr_t bar0 = 0;
        std::unique_ptr<NvmeQueueController> ctl;
        bool forwarding = false;
        int fwd_socket = 0;
        int fwd_queues = 0;
        bool doorbell_ones = false;
    };
    uint32_t* doorbell_page(size_t i, int instance);
    int create_queues(size_t i, int instance, int queue_nr);
    size_t index_of(const EmulatedNvmeDrive* d) const;

    EmulatedDrivesConfig cfg;
    std::vector<std::unique_ptr<EmulatedNvmeDrive>> drives;
    std::vector<std::unique_ptr<EmulatedNvmeDrive>> fabric;
    int show_fabric(EmulatedNvmeDrive& d);
    KmodArena* arena = nullptr;
    std::vector<Io> io;
    NvmeNodeServer nodes;

    std::mutex lock;  // guards states and hand-overs
    std::vector<State> states;
    std::map<std::string, HandOver> hand_overs;  // by device name

    // FIFOs in the order they are drained: unbinds before binds.
    struct Fifo {
        Driver driver;
        bool bind;
        int fd = -1;
    };
    std::vector<Fifo> fifos;
    SettleSignal settle_signal;
    std::thread watcher;
    bool started = false;
};
