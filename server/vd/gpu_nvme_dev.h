// One virtual drive (VD) of a drive group: a namespace carved from the group's stripe ranges. The
// group holds it by value in its map of VDs and is the only one to create, move and destroy it.
// No lock of its own: it is used under the service's state lock.
#pragma once

#include "server/config/config_views.h"

#include "common/kmod/qorin_kernel_records.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ExportedTarget;
class ExportedTargetSubsystem;
class QorinConfig;
class QorinDriveGroup;
class QorinHandle;

// What a VD reads of its owning group. This library never sees the group: the group fills this in
// when it calls the VD.
struct VDGroupView {
    qrapi::DriveGroupState state = qrapi::DGS_UNKNOWN;
    uint32_t flags = 0;           // qrapi::DriveGroupFlag bits
    bool spdk_took_over = false;  // an SPDK application serves the group's VDs
};

class GPUNVMeDev {
public:
    // `dg_id` is the owning group's id; the rest comes from the stored record. The record's targets
    // are entered unbound (null) until the export binds them.
    GPUNVMeDev(QorinDriveGroup* dg, int32_t dg_id, const qrapi::VirtualDriveConfig& cfg,
               std::shared_ptr<QorinHandle> handle);
    // Places a freshly built VD into the group's map: identity, handle and targets move over; the
    // run-time state (kernel device, cache links, transient flags) starts afresh.
    GPUNVMeDev(GPUNVMeDev&& other) noexcept;
    GPUNVMeDev(const GPUNVMeDev&) = delete;
    GPUNVMeDev& operator=(const GPUNVMeDev&) = delete;
    GPUNVMeDev& operator=(GPUNVMeDev&&) = delete;
    // Does not stop the kernel device: the group stops a VD before it removes it. Leaves the sets of
    // its targets and removes its nvmet subsystem.
    ~GPUNVMeDev();

    // The kernel module's device id of a VD: group id in the high half, VD id in the low half.
    static uint32_t make_dev_id(int32_t dg_id, int32_t vd_id) {
        return (static_cast<uint32_t>(dg_id) << 16) | (static_cast<uint32_t>(vd_id) & 0xFFFF);
    }

    // Identifiers derived from `serial` (vd_identifiers.h).
    uint64_t get_serial_int() const;
    void get_eui64(uint8_t out[8]) const;
    void get_nguid(uint8_t out[16]) const;
    std::string get_display_nguid() const;

    // Without a cache VD, the state of this VD's group; with one, the cache chain's state when that
    // is not OPTIMAL, else this VD's group's. `group_state_of(const GPUNVMeDev&)` gives the state of
    // a VD's group.
    template <typename GroupStateOf>
    qrapi::DriveGroupState get_state(const GroupStateOf& group_state_of) const {
        if (cache_vd != nullptr) {
            qrapi::DriveGroupState cache_state = cache_vd->get_state(group_state_of);
            if (cache_state != qrapi::DGS_OPTIMAL) return cache_state;
        }
        return group_state_of(*this);
    }
    // The cache description while this VD caches another; "bdev:qdg<dg>n<vd + 1>" while an SPDK
    // application serves the group; else the kernel device's path.
    std::string get_display_dev_path(bool spdk_took_over) const;
    // Stores the size and persists the VD.
    void set_block_num(uint64_t blocks);
    // Pairs (or, with null, unpairs) the cache side; not persisted here.
    void set_backend_vd(GPUNVMeDev* backend);
    // The persisted part of the VD, as the configuration stores it.
    VDConfView conf_view() const;
    void persist();

    // The kernel device. 0 or a negative errno; refusals because of the group's state are 0.
    // `ranges`: the group's allocation ranges of this VD, in their list order.
    int start(const VDGroupView& group, const qrapi::AllocRanges& ranges);
    int add_disk(const VDGroupView& group);
    // `quiet`: a stop asked again, whose failure the caller logs.
    int stop(bool quiet = false);
    // 0 when the kernel module lets the device go (or it was never started), else a negative errno.
    int check();
    int update();

    // NVMe-oF export through nvmet (gpu_nvme_dev_nvmet.cpp); all on the calling thread, under the
    // service's state lock.
    // The subsystem name: the group's stored NQN followed by ":dg<group>vd<vd>".
    std::string get_nvmet_subsys_name() const;
    // Makes the subsystem of a started VD; 0 or -5.
    int create_nvmet();
    // Subsystem and links to every target; 0, the creation error, or the first link error (that
    // link is retried by the target).
    int start_nvmet();
    // Links and subsystem go; the targets stay, so start_nvmet restores the export. 0.
    int stop_nvmet();
    // Exports through `target` and persists; on failure nothing stays and nothing is persisted.
    int export_to_target(const std::shared_ptr<ExportedTarget>& target);
    void unexport_from_target(const std::shared_ptr<ExportedTarget>& target);
    // Binds the stored target ids to the live targets; ids naming no target here are dropped.
    void init_exported_targets(const std::map<int32_t, std::shared_ptr<ExportedTarget>>& targets);
    int try_enable_nvmet();
    void try_disable_nvmet();
    void delete_nvmet();

    // Stripe cache: this VD as backend (`cache_vd` set) or as cache (`backend_vd` set).
    // The status answer in `rec`, which the caller passes zeroed; -22 without a cache VD.
    int stripecache_get_status(qorin_stripecache_ioctl* rec);
    qrapi::StripeCacheState get_sc_state();
    int stripecache_start();
    int stripecache_list_inflight();
    int stripecache_purge();
    // Write-back progress in hundredths of a percent, 10000 when nothing is left.
    int stripecache_get_flush_prog(uint32_t* progress);
    // With `wait`, refuses (-11, or the progress error) while data remains, giving the progress.
    int stripecache_remove(bool wait, uint32_t* progress = nullptr);

    QorinDriveGroup* dg = nullptr;  // owning group, not owned
    int32_t dg_id = -1;
    int32_t vd_id = -1;
    uint32_t dev_id = 0;
    uint32_t flags = 0;      // qrapi::VirtualDriveFlag bits
    uint64_t block_num = 0;  // 4 KiB blocks
    std::string serial;
    uint64_t uuid = 0;
    uint64_t transformed_pos = 0;
    bool transforming = false;
    std::shared_ptr<QorinHandle> handle;
    std::shared_ptr<QorinConfig> config;
    std::map<int32_t, std::shared_ptr<ExportedTarget>> exported_targets;  // by target id, ascending
    std::unique_ptr<ExportedTargetSubsystem> nvmet_subsys;  // while started and exported
    bool started = false;     // the kernel device exists
    bool disk_added = false;  // set together with started
    bool ns_table_failed = false;
    uint32_t transient_flags = 0;  // qrapi::VirtualDriveTransientFlag bits
    GPUNVMeDev* cache_vd = nullptr;    // stripe cache in front of this VD, not owned
    GPUNVMeDev* backend_vd = nullptr;  // the VD this one caches, not owned
    std::string description;
    std::string dev_path;  // empty while not started

private:
    // Creates the subsystem when the VD is exported, started and has none; 0 or the error (logged).
    int nvmet_creation_step();
    std::string dg_nqn() const;
};
