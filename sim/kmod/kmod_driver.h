// The stand-in's request handling: what the kernel module keeps about drive groups, virtual drives,
// wrapped block devices, stripe caches and BAR1, and its answer to every request of the control
// devices. Invalid records get the errno a driver would give (EINVAL, ENODEV, EEXIST, EBUSY).
#pragma once

#include "common/kmod/qorin_drive_records.h"
#include "common/kmod/qorin_kernel_records.h"
#include "sim/kmod/kmod_arena.h"
#include "sim/kmod/kmod_config.h"
#include "sim/kmod/kmod_seams.h"
#include "sim/kmod/drives/nvme_queue_controller.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KmodDriver {
public:
    // `arena` must be mapped; the seams stay owned by the caller and outlive the driver.
    KmodDriver(const KmodSimConfig& config, KmodArena& arena, KmodDrives& drives, KmodBlockLayer& block);

    // Handles request `code`: `value` for value requests, else `record` (the bytes at the argument's
    // address, updated in place) and `extra` (the buffer the record points to). `ctlr` is the
    // controller whose device the request came on (-1: /dev/qorin or the SPDK device). `owner`
    // names the open control device the request came through (0: none that can be released).
    // 0 or a negative errno.
    int handle(uint32_t code, uint64_t value, std::vector<uint8_t>& record, std::vector<uint8_t>& extra,
               int ctlr = -1, uint64_t owner = 0);
    // The last holder of open control device `owner` closed it (or died): as the module's release
    // does, the drive groups (with their virtual drives), the wrapped block devices and the drive
    // hand-overs made through it go, so a new management daemon starts from the drives alone.
    void release(uint64_t owner);

    // The socket index the stand-in knows for controller `ctlr` (from its request 0x37; 0 before).
    int ctlr_socket(int ctlr);
    // Fault settings and queues of block-path PD `pd` (null when there is none).
    DriveFaults* blk_faults(int pd);
    NvmeQueueController* blk_queues(int pd);

    // What a controller holds of BAR1 now: pinned allocations, a set range, a published table.
    struct Bar1Holdings {
        size_t pins = 0;
        bool range_set = false;
        bool table_set = false;
    };
    Bar1Holdings bar1_holdings(int ctlr);
    // How often the cache of wrapped block device `pd_id` was dropped (request 0x51); -1 when there is no such device.
    int blk_cache_drops(int pd_id);
    // Fault injection: the next request `code` (after `after` more of them ran) fails with `error`
    // (a negative errno) untouched.
    void fail_next(uint32_t code, int error, int after = 0);
    // Fault injection: the answer record of the next successful request `code` is passed through
    // `edit` before it goes back (a module that writes a malformed answer).
    void edit_next_answer(uint32_t code, std::function<void(std::vector<uint8_t>& record)> edit);
    // Fault injection: every internal I/O request (0x13) that `refusal` answers with a negative
    // errno is refused with it before it reaches the drive, as a module refuses a request it cannot
    // take (no memory for it, say); an empty function lifts it.
    void refuse_internal_io(std::function<int(const qorin_internal_req& req)> refusal);

    // The stripe cache in front of backend VD `backend_dev_id` (a VD device id) as the module holds
    // it; false when there is none.
    struct StripeCacheView {
        uint32_t cache_dev_id = 0;
        bool started = false;
        bool rescue = false;
        uint32_t flushed = 0;  // the status answer: blocks written back,
        uint32_t total = 0;    // dirty blocks when the write-back began,
        uint32_t state = 0;    // state bits (0..7 state, 8..15 failed, 16..23 rescue)
    };
    bool stripecache_of(uint32_t backend_dev_id, StripeCacheView* out);
    // What that cache reports from now on to a status request, as its data path would; -19 when
    // there is no such cache.
    int set_stripecache_status(uint32_t backend_dev_id, uint32_t flushed, uint32_t total, uint32_t state);
    // Every stripe-cache request as it arrived, oldest first.
    std::vector<qorin_stripecache_ioctl> stripecache_requests();

    // The SPDK control device was opened or closed by process `pid`: the SPDK page's pid word names
    // the latest opener still attached, -1 once none is.
    void spdk_opened(pid_t pid);
    void spdk_closed(pid_t pid);

private:
    enum class DgRun { running, paused, offline };
    struct Dg {
        qorin_dg_nvme_dev rec{};
        DgRun run = DgRun::running;
        int32_t state = 0;
        uint32_t flags = 0;
        std::array<uint32_t, QORIN_MAX_DG_MEMBERS> members{};
        int resets = 0;
        int requeues = 0;
    };
    struct Vd {
        qorin_vd_ns_dev rec{};
        std::vector<qorin_vd_range> ranges;
        bool disk_added = false;
    };
    struct BlkPd {
        std::string path;
        int queue_nr = 0;
        int resets = 0;
        int cache_drops = 0;
        std::unique_ptr<DriveStorage> own;  // null when the path names an emulated drive's node
        DriveStorage* storage = nullptr;
        DriveFaults faults;
        std::unique_ptr<NvmeQueueController> ctl;
    };
    using StripeCache = StripeCacheView;
    struct Bar1 {
        std::map<uint64_t, std::vector<uint32_t>> pins;  // GPU virtual address -> window pages
        std::vector<bool> page_used;
        bool range_set = false;
        uint64_t range_start = 0;
        uint64_t range_size = 0;
        std::unique_ptr<qorin_mem_addrs> table;  // the BAR1 variant the core daemon handed in
    };

    int socket_of(int node) const;
    bool pd_exists(int instance);
    bool valid_ctlr(int ctlr) const { return ctlr >= 0 && ctlr < config.controllers; }
    bool valid_node(int node) const { return node >= 0 && node < config.numa_nodes; }

    int handle_locked(uint32_t code, uint64_t value, std::vector<uint8_t>& record, std::vector<uint8_t>& extra,
                      int ctlr);
    int numa(qorin_numa_req* req);
    int create_dg(const qorin_dg_nvme_dev& rec);
    int destroy_dg(const qorin_dg_id_req& req);
    int dg_request(uint32_t code, int dg_id, const std::vector<uint8_t>& record);
    int create_vd(qorin_vd_ns_dev* rec, const std::vector<uint8_t>& extra);
    int vd_request(uint32_t code, uint32_t dev_id, const std::vector<uint8_t>& record);
    int stripecache(qorin_stripecache_ioctl* req);
    int create_blk_dev(qorin_blk_dev_param* param);
    int blk_request(uint32_t code, int pd_id, int ctlr);
    int blk_queues_on(BlkPd& pd, int instance, int socket);
    int bar1_request(uint32_t code, uint64_t value, std::vector<uint8_t>& record, std::vector<uint8_t>& extra);
    int drive_request(uint32_t code, uint64_t value, std::vector<uint8_t>& record, std::vector<uint8_t>& extra);

    const KmodSimConfig config;
    KmodArena& arena;
    KmodDrives& drives;
    KmodBlockLayer& block;
    std::string version;

    std::mutex lock;
    std::array<std::unique_ptr<Dg>, QORIN_MAX_DG> dgs;
    std::map<uint32_t, Vd> vds;  // by VD device id
    std::array<std::unique_ptr<BlkPd>, QORIN_MAX_PD> blk_pds;
    std::map<uint32_t, StripeCache> caches;  // by the backend's VD device id
    std::array<Bar1, QORIN_MAX_CTLR> bar1;
    struct InjectedFailure {
        int error = 0;
        int after = 0;  // requests of the code still to run first
    };
    std::map<uint32_t, InjectedFailure> injected_failures;  // by request code, once
    std::map<uint32_t, std::function<void(std::vector<uint8_t>&)>> answer_edits;  // request code -> edit, once
    std::function<int(const qorin_internal_req&)> internal_io_refusal;
    std::vector<qorin_stripecache_ioctl> sc_requests;
    // Which open control device made each object that its release takes down.
    std::map<int, uint64_t> dg_owners;           // by drive-group id
    std::map<int, uint64_t> blk_owners;          // by PD id
    std::map<std::string, uint64_t> hand_owners;  // by the hand-over's device name
    void note_owner(uint32_t code, const std::vector<uint8_t>& record, uint64_t value, uint64_t owner);
    std::array<int, QORIN_MAX_CTLR> sockets{};   // learnt from request 0x37 on each controller's device
    std::vector<pid_t> spdk_openers;             // one entry per open SPDK control device, oldest first
};
