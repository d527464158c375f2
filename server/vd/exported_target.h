// One NVMe-oF target: an nvmet port (/sys/kernel/config/nvmet/ports/P) with its address, and the
// links through which it exports VD subsystems. Shared between the service's target list and the
// VDs it exports; destroyed with its last holder. `mutex` guards `links`, `retry` and `exported`;
// everything else runs under the service's state lock.
#pragma once

#include "common/fstree/fs_directory.h"
#include "common/fstree/fs_symlink.h"

#include "qorinapi_private.pb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class GPUNVMeDev;

class ExportedTarget {
public:
    static const std::set<std::string> PORT_FILE_PATHS;

    // Makes the port with the lowest free number and writes its address; null (logged) when no
    // number is free or configfs refuses a step, with whatever was built removed again.
    static std::shared_ptr<ExportedTarget> create(const qrapi::ExportedTargetConfig& cfg);
    // The lowest n in 0..65535 without /sys/kernel/config/nvmet/ports/n, or -28 when all are taken.
    static int get_avail_port_id();

    ExportedTarget() = default;
    ExportedTarget(const ExportedTarget&) = delete;
    ExportedTarget& operator=(const ExportedTarget&) = delete;
    // Removes the links first, then the port.
    ~ExportedTarget();

    // Links the VD's subsystem into the port; 0, or -5 with the VD entered in `retry`.
    int link_subsystem(GPUNVMeDev* vd);
    // Removes the VD's link and its retry entry; 0.
    int unlink_subsystem(GPUNVMeDev* vd);
    // Tries every link in `retry` again; those that succeed leave it.
    void retry_link_subsys();

    void add_exported(GPUNVMeDev* vd);
    void remove_exported(GPUNVMeDev* vd);
    // A VD going away (or moving): it leaves `exported` and `retry`; with `to`, `to` takes its place.
    void replace_vd(GPUNVMeDev* vd, GPUNVMeDev* to);
    bool is_exported(GPUNVMeDev* vd);
    bool in_retry(GPUNVMeDev* vd);

    int32_t id = -1;
    int32_t port_id = -1;
    uint64_t uuid = 0;
    std::string trans_type;
    std::string ip;
    std::string addr_fam;
    std::string interface;
    std::string srvc_id;
    std::unique_ptr<Directory> port_dir;
    std::map<uint32_t, std::unique_ptr<Symlink>> links;  // by VD dev_id
    std::set<GPUNVMeDev*> retry;
    std::set<GPUNVMeDev*> exported;
    std::mutex mutex;
};
