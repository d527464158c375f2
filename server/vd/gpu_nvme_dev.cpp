#include "server/vd/gpu_nvme_dev.h"

#include "server/config/qorin_config.h"

#include "common/kmod/qorin_handle.h"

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
      exported_targets(std::move(other.exported_targets)) {}

GPUNVMeDev::~GPUNVMeDev() = default;
