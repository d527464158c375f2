// One virtual drive (VD) of a drive group: a namespace carved from the group's stripe ranges. The
// group holds it by value in its map of VDs and is the only one to create, move and destroy it.
// No lock of its own: it is used under the service's state lock.
#pragma once

#include "qorinapi_private.pb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ExportedTarget;
class QorinConfig;
class QorinDriveGroup;
class QorinHandle;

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
    // Does not stop the kernel device: the group stops a VD before it removes it.
    ~GPUNVMeDev();

    // The kernel module's device id of a VD: group id in the high half, VD id in the low half.
    static uint32_t make_dev_id(int32_t dg_id, int32_t vd_id) {
        return (static_cast<uint32_t>(dg_id) << 16) | (static_cast<uint32_t>(vd_id) & 0xFFFF);
    }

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
    bool started = false;     // the kernel device exists
    bool disk_added = false;  // set together with started
    bool ns_table_failed = false;
    uint32_t transient_flags = 0;  // qrapi::VirtualDriveTransientFlag bits
    GPUNVMeDev* cache_vd = nullptr;    // stripe cache in front of this VD, not owned
    GPUNVMeDev* backend_vd = nullptr;  // the VD this one caches, not owned
    std::string description;
    std::string dev_path;  // empty while not started
};
