// Where the later parts of the kernel-module stand-in plug in: the emulated NVMe drives (hand-over,
// identity, commands, doorbells) and the block layer (the virtual drives' block devices). Without
// them the stand-in answers as a module with no such drive and no block layer would: it refuses,
// it never pretends.
#pragma once

#include "common/kmod/qorin_drive_records.h"
#include "common/kmod/qorin_kernel_records.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

class DriveStorage;
class KmodArena;
struct KmodSimConfig;

// PCIe NVMe drives owned by the module. Every call is made under the driver's lock; results are 0
// or a negative errno.
class KmodDrives {
public:
    virtual ~KmodDrives() = default;
    // Before the arena is mapped: carve what the drives need (their BAR0 windows).
    virtual int prepare_arena(KmodArena&) { return 0; }
    // After it is mapped: start serving queues in it.
    virtual int attach_arena(KmodArena&) { return 0; }
    // Before the arena goes: stop touching it.
    virtual void detach_arena() {}
    // The storage behind a machine path that names a drive's namespace node, or null.
    virtual DriveStorage* storage_of_node(std::string_view) { return nullptr; }
    virtual bool has_instance(int instance) = 0;
    virtual int hand_over(const qorin_pd_info& info) = 0;   // request 0x2f
    // Request 0x30: the drive is withdrawn from the system. One the module drives is disabled (its
    // I/O queues go), so that nothing it fetched moves data any more, until a reset creates them.
    virtual int hand_back(std::string_view name) = 0;
    // The hand-over of a control device that closed is forgotten; its drive runs on for the core
    // daemons that still serve its queues.
    virtual void forget_hand_over(std::string_view name) = 0;
    virtual int query(qorin_pci_nvme_dev* dev) = 0;          // request 0x0c
    virtual int passthru(qorin_pd_passthru_req* req, uint8_t* data, size_t len) = 0;
    // Read, write, flush, write zeroes and write uncorrectable; `data` holds req.length bytes for
    // read and write, else null.
    virtual int internal_io(const qorin_internal_req& req, uint8_t* data) = 0;
    virtual int dealloc(const qorin_dealloc_req& req) = 0;
    virtual int reset(const qorin_pd_reset_req& req) = 0;
    // Doorbell forwarding: the module copies the GPU's writes on a fake doorbell page to the drive.
    // `socket`: the socket index of the controller, whose fake doorbell row the drive then reads.
    virtual int setup_doorbell_forwarding(const qorin_dbl_fwd_param& param, int socket) = 0;
    virtual int clear_doorbell_forwarding(int instance) = 0;
    virtual int pause_doorbell_forwarding(const qorin_dbl_fwd_pause_param& param) = 0;
    virtual int resume_doorbell_forwarding(int instance) = 0;
};

// A machine with no PCIe NVMe drive handed to the module.
class KmodNoDrives final : public KmodDrives {
public:
    bool has_instance(int) override { return false; }
    int hand_over(const qorin_pd_info&) override { return -ENODEV; }
    int hand_back(std::string_view) override { return -ENODEV; }
    void forget_hand_over(std::string_view) override {}
    int query(qorin_pci_nvme_dev*) override { return -ENODEV; }
    int passthru(qorin_pd_passthru_req*, uint8_t*, size_t) override { return -ENODEV; }
    int internal_io(const qorin_internal_req&, uint8_t*) override { return -ENODEV; }
    int dealloc(const qorin_dealloc_req&) override { return -ENODEV; }
    int reset(const qorin_pd_reset_req&) override { return -ENODEV; }
    int setup_doorbell_forwarding(const qorin_dbl_fwd_param&, int) override { return -ENODEV; }
    int clear_doorbell_forwarding(int) override { return -ENODEV; }
    int pause_doorbell_forwarding(const qorin_dbl_fwd_pause_param&) override { return -ENODEV; }
    int resume_doorbell_forwarding(int) override { return -ENODEV; }
};

// One started virtual drive as the block layer gets it.
struct KmodVdStart {
    int dg_id;
    int vd_id;
    uint64_t block_num;
    uint32_t flags;
    const char* dev_name;  // the machine path the module reports ("/dev/qv<dg>n<vd>")
    const qorin_vd_range* ranges;
    uint32_t range_nr;
    uint64_t transformed_pos;
    const uint8_t* nguid;  // 16 bytes, as the request carries them
    const uint8_t* eui64;  // 8 bytes
};

// The block layer: the drive groups' queues and the block devices of started virtual drives.
// Called under the driver's lock, after the driver checked the request; results are 0 or a
// negative errno.
class KmodBlockLayer {
public:
    virtual ~KmodBlockLayer() = default;
    virtual int attach_arena(KmodArena&, const KmodSimConfig&) { return 0; }
    virtual void detach_arena() {}
    virtual int create_dg(const qorin_dg_nvme_dev&) { return 0; }
    virtual void destroy_dg(int) {}
    virtual int reset_dg(int /*dg*/, int /*ctlr*/, int /*socket*/) { return 0; }
    virtual int pause_dg(int) { return 0; }
    virtual int requeue_dg(int) { return 0; }
    virtual int resume_dg(int /*dg*/, int32_t /*state*/, uint32_t /*flags*/, const uint32_t* /*members*/) { return 0; }
    virtual int offline_dg(int /*dg*/, uint32_t /*flags*/) { return 0; }
    virtual int update_vd(int /*dg*/, int /*vd*/, uint32_t /*flags*/, uint64_t /*transformed_pos*/) { return 0; }
    virtual int start_vd(const KmodVdStart& vd) = 0;
    // -EBUSY while the device is open or has I/O in flight.
    virtual int check_vd(uint32_t vd_dev_id) = 0;
    virtual int stop_vd(uint32_t vd_dev_id) = 0;
    // Takes the device away even while it is open (a forced group destroy); its I/O fails from then on.
    virtual void remove_vd(uint32_t vd_dev_id) { stop_vd(vd_dev_id); }
};

// A module build without its block layer: no virtual drive can be started.
class KmodNoBlockLayer final : public KmodBlockLayer {
public:
    int start_vd(const KmodVdStart&) override { return -EOPNOTSUPP; }
    int check_vd(uint32_t) override { return 0; }
    int stop_vd(uint32_t) override { return 0; }
};
