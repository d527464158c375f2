/*
 * Covers the stored side of a virtual drive: building it from its record, moving it into place,
 * deriving its identifiers and display path, and writing it back. Bound targets keep this object's
 * address, so the move constructor and the destructor both correct them through replace_vd().
 * Persisting takes a snapshot with conf_view() and passes it to the configuration.
 */
#include "server/vd/gpu_nvme_dev.h"

#include "server/config/qorin_config.h"
#include "server/vd/exported_target.h"
#include "server/vd/exported_target_subsystem.h"
#include "server/vd/vd_identifiers.h"

#include "common/kmod/qorin_handle.h"

#include <cstdio>
#include <cstring>

GPUNVMeDev::GPUNVMeDev(QorinDriveGroup* group, int32_t group_id, const qrapi::VirtualDriveConfig& cfg,
                       std::shared_ptr<QorinHandle> h)
    : dg(group),
      dg_id(group_id),
      vd_id(cfg.vd_id()),
      dev_id(make_dev_id(group_id, cfg.vd_id())),
      flags(cfg.flags()),
      block_num(cfg.block_num()),
      serial(cfg.serial()),
      uuid(cfg.uuid()),
      transformed_pos(cfg.transformed_pos()),
      handle(std::move(h)),
      config(QorinConfig::get_instance()) {
    // A repeated id collapses into one map entry.
    for (uint32_t target : cfg.exported_targets()) exported_targets.emplace(static_cast<int32_t>(target), nullptr);
}

GPUNVMeDev::GPUNVMeDev(GPUNVMeDev&& other) noexcept
    : dg(other.dg),
      dg_id(other.dg_id),
      vd_id(other.vd_id),
      dev_id(other.dev_id),
      flags(other.flags),
      block_num(other.block_num),
      serial(other.serial),
      uuid(other.uuid),
      transformed_pos(other.transformed_pos),
      handle(std::move(other.handle)),
      config(QorinConfig::get_instance()),
      exported_targets(std::move(other.exported_targets)) {
    // A moved-from map has unspecified contents; clearing it ensures that the destructor of
    // `other` finds no targets to visit.
    other.exported_targets.clear();
    // Bound targets know the VD by address.
    for (auto& [id, target] : exported_targets)
        if (target) target->replace_vd(&other, this);
}

GPUNVMeDev::~GPUNVMeDev() {
    // A target outlives its VDs (the service holds it): it must not keep a pointer to this one.
    for (auto& [id, target] : exported_targets)
        if (target) target->replace_vd(this, nullptr);
}

// The EUI-64 and both NGUID forms start from this number, so they stay the same as long as
// `serial` does.
uint64_t GPUNVMeDev::get_serial_int() const { return vd_serial_int(serial); }

void GPUNVMeDev::get_eui64(uint8_t out[8]) const {
    std::array<uint8_t, 8> eui = vd_eui64(get_serial_int());
    std::memcpy(out, eui.data(), eui.size());
}

void GPUNVMeDev::get_nguid(uint8_t out[16]) const {
    std::array<uint8_t, 16> nguid = vd_nguid(get_serial_int());
    std::memcpy(out, nguid.data(), nguid.size());
}

std::string GPUNVMeDev::get_display_nguid() const { return vd_display_nguid(vd_nguid(get_serial_int())); }

std::string GPUNVMeDev::get_display_dev_path(bool spdk_took_over) const {
    if (backend_vd != nullptr) return description;
    if (spdk_took_over) {
        char path[32];
        // DG 2, VD 0 gives "bdev:qdg2n1". The longest text is 8 + 11 + 1 + 11 = 31 characters,
        // which with the terminator just fills the buffer.
        std::snprintf(path, sizeof(path), "bdev:qdg%dn%d", dg_id, vd_id + 1);
        return path;
    }
    return dev_path;
}

void GPUNVMeDev::set_block_num(uint64_t blocks) {
    // Changes the stored size only; the kernel module is given block_num in start().
    block_num = blocks;
    persist();
}

void GPUNVMeDev::set_backend_vd(GPUNVMeDev* backend) {
    backend_vd = backend;
    // For a backend in DG 1 with id 3 the text is "Cache of DG1 VD3"; unpairing empties it.
    description = backend != nullptr
                      ? "Cache of DG" + std::to_string(backend->dg_id) + " VD" + std::to_string(backend->vd_id)
                      : std::string();
}

VDConfView GPUNVMeDev::conf_view() const {
    VDConfView v;
    v.dg_id = dg_id;
    v.vd_id = vd_id;
    v.block_num = block_num;
    v.flags = flags;
    v.transformed_pos = transformed_pos;
    // Unbound ids are included, so persisting before the export binds them does not lose them.
    for (const auto& entry : exported_targets) v.exported_targets.push_back(static_cast<uint32_t>(entry.first));
    // The pair is recorded on the backend's side; a VD that is itself the cache adds nothing about
    // it here.
    if (cache_vd != nullptr) v.cache_vd = VDConfView::Link{cache_vd->dg_id, cache_vd->vd_id};
    return v;
}

void GPUNVMeDev::persist() {
    // Without a configuration object the change stays in memory and no error is reported.
    if (config) config->update_vd_conf(conf_view());
}
