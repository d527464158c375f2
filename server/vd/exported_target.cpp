/*
 * Keeps an nvmet port and its subsystem links in configfs in step with the objects held here.
 * create() picks a number, builds the port directory and hands it to the new target;
 * link_subsystem() then adds a symlink for each VD. A link that fails puts its VD in `retry`,
 * which retry_link_subsys() works through later. `retry` and `exported` hold plain VD pointers, so
 * a VD that moves or dies has to report it through replace_vd().
 */
#include "server/vd/exported_target.h"

#include "server/vd/exported_target_subsystem.h"
#include "server/vd/gpu_nvme_dev.h"
#include "server/vd/nvmeof_address.h"

#include "common/fstree/entry_sync_exception.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace {

constexpr int MAX_PORT = 65535;

std::string port_path(int port) { return ExportedTargetSubsystem::nvmet_path("ports/" + std::to_string(port)); }

// nvmet needs the zone of a link-local IPv6 address in the address itself.
std::string traddr(const qrapi::ExportedTargetConfig& cfg) {
    const std::string& ip = cfg.iface_ip().ip();
    // With interface eth0, fe80::1 is written as "fe80::1%eth0".
    if (nvmeof_needs_interface(cfg.addr_fam(), ip)) return ip + "%" + cfg.iface_ip().interface();
    return ip;
}

}  // namespace

const std::set<std::string> ExportedTarget::PORT_FILE_PATHS = {"addr_trtype", "addr_traddr", "addr_trsvcid",
                                                               "addr_adrfam"};

int ExportedTarget::get_avail_port_id() {
    for (int n = 0; n <= MAX_PORT; ++n) {
        struct stat st {};
        // Only ENOENT proves a number free. After another stat error the port may exist, so the
        // search goes on to the next number.
        if (stat(port_path(n).c_str(), &st) != 0 && errno == ENOENT) return n;
    }
    return -ENOSPC;
}

std::shared_ptr<ExportedTarget> ExportedTarget::create(const qrapi::ExportedTargetConfig& cfg) {
    int port = get_avail_port_id();
    if (port < 0) {
        spdlog::error("ExportedTarget create fail, no free port");
        return nullptr;
    }
    // Declared outside the try so that the handler can release a partly filled port before it logs
    // and returns.
    std::unique_ptr<Directory> dir;
    try {
        dir = std::make_unique<Directory>(port_path(port), PORT_FILE_PATHS, 0755, false);
        // The address is written before any subsystem is linked, because nvmet refuses to change
        // it on an enabled port.
        dir->write("addr_trtype", cfg.trans_type());
        dir->write("addr_traddr", traddr(cfg));
        dir->write("addr_trsvcid", cfg.srvc_id());
        dir->write("addr_adrfam", cfg.addr_fam());
    } catch (const EntrySyncException& e) {
        dir.reset();
        spdlog::error("ExportedTarget create fail, {}", e.what());
        return nullptr;
    }
    auto target = std::make_shared<ExportedTarget>();
    target->id = cfg.id();
    target->port_id = port;
    target->uuid = cfg.uuid();
    target->trans_type = cfg.trans_type();
    target->ip = cfg.iface_ip().ip();
    target->addr_fam = cfg.addr_fam();
    target->interface = cfg.iface_ip().interface();
    target->srvc_id = cfg.srvc_id();
    target->port_dir = std::move(dir);
    spdlog::info("ExportedTarget create port {} successfully: {} {} {} {}", port, target->trans_type, target->ip,
                 target->addr_fam, target->srvc_id);
    return target;
}

// Runs when the last shared_ptr goes, so no other holder is left and the mutex is not taken.
ExportedTarget::~ExportedTarget() {
    spdlog::info("ExportedTarget delete port {} successfully", port_id);
    exported.clear();
    retry.clear();
    // The port can only go once nothing links through it.
    while (!links.empty()) links.erase(links.begin());
    port_dir.reset();
}

int ExportedTarget::link_subsystem(GPUNVMeDev* vd) {
    std::lock_guard<std::mutex> g(mutex);
    const std::string name = vd->get_nvmet_subsys_name();
    const std::string link = port_path(port_id) + "/subsystems/" + name;
    const std::string dest = ExportedTargetSubsystem::nvmet_path("subsystems/" + name);
    auto found = links.find(vd->dev_id);
    if (found != links.end()) {
        // A link that is still in place makes a repeated call a cheap success.
        if (found->second->is_sync()) return 0;
        // The stale entry must go first: it and its replacement stand for the same configfs path.
        links.erase(found);
    }
    std::unique_ptr<Symlink> made;
    try {
        made = std::make_unique<Symlink>(dest, link);
    } catch (const EntrySyncException&) {
        spdlog::error("Create Symbolic link of subsystem failed, path: {}", link);
        retry.insert(vd);
        return -EIO;
    }
    if (!made->is_sync()) {
        // A link already there points elsewhere: remove it, the next attempt makes ours.
        retry.insert(vd);
        return -EIO;
    }
    // An earlier `retry` entry is not cleared here. The next retry_link_subsys() finds the link in
    // sync, gets 0 and drops the VD.
    links[vd->dev_id] = std::move(made);
    return 0;
}

int ExportedTarget::unlink_subsystem(GPUNVMeDev* vd) {
    std::lock_guard<std::mutex> g(mutex);
    // Erasing an absent key does nothing, so a VD whose link was never made can be passed too.
    links.erase(vd->dev_id);
    retry.erase(vd);
    return 0;
}

void ExportedTarget::retry_link_subsys() {
    // Works on a copy because link_subsystem() locks the same non-recursive mutex and may insert
    // into `retry`. The mutex is free between steps, so the caller must keep the VDs alive until
    // the loop ends.
    std::vector<GPUNVMeDev*> pending;
    {
        std::lock_guard<std::mutex> g(mutex);
        pending.assign(retry.begin(), retry.end());
    }
    for (GPUNVMeDev* vd : pending) {
        spdlog::debug("Target{}: retry linking DG{}/VD{}", id, vd->dg_id, vd->vd_id);
        if (link_subsystem(vd) == 0) {
            std::lock_guard<std::mutex> g(mutex);
            retry.erase(vd);
        }
    }
}

void ExportedTarget::add_exported(GPUNVMeDev* vd) {
    std::lock_guard<std::mutex> g(mutex);
    exported.insert(vd);
}

void ExportedTarget::remove_exported(GPUNVMeDev* vd) {
    std::lock_guard<std::mutex> g(mutex);
    exported.erase(vd);
}

void ExportedTarget::replace_vd(GPUNVMeDev* vd, GPUNVMeDev* to) {
    std::lock_guard<std::mutex> g(mutex);
    // `to` enters only the sets that held `vd`: a VD that was exported but not waiting for a retry
    // passes on just its `exported` place. `links` needs no change, being keyed by dev_id, which a
    // move copies.
    if (exported.erase(vd) != 0 && to != nullptr) exported.insert(to);
    if (retry.erase(vd) != 0 && to != nullptr) retry.insert(to);
}

bool ExportedTarget::is_exported(GPUNVMeDev* vd) {
    std::lock_guard<std::mutex> g(mutex);
    return exported.count(vd) != 0;
}

bool ExportedTarget::in_retry(GPUNVMeDev* vd) {
    std::lock_guard<std::mutex> g(mutex);
    return retry.count(vd) != 0;
}
