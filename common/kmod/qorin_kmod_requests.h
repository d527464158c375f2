// One function per request of the kernel module's control devices. Each returns 0, or minus the
// errno of a failed request, and writes its outputs only on success. None logs: what a failure
// means is the caller's to say. They keep no state and take no lock of their own, so requests on one
// handle may come from several threads.
#pragma once

#include "common/kmod/qorin_drive_records.h"
#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_kernel_records.h"

#include <cstdint>
#include <memory>
#include <string_view>

using QorinHandlePtr = std::shared_ptr<QorinHandle>;

// Tables, queue counts and NUMA.
int qorin_os_get_dma_pool(const QorinHandlePtr& h, QORIN_DMA_Pool* pool);
// Only a negative request result counts as failure here.
int qorin_os_get_adgq_nr(const QorinHandlePtr& h, uint32_t* adgq_nr, uint32_t* amd_nps);
int qorin_os_dma_get_prealloc(const QorinHandlePtr& h, qorin_mem_addrs* table);
int qorin_os_gpu_setup_numa(const QorinHandlePtr& h, int node, int* socket_idx, int* polling_core);
// The CPU socket index of `node`, or -1 when the request fails.
int qorin_os_get_cpu_socket_idx_by_numa(const QorinHandlePtr& h, int node);

// BAR1 (core daemon).
int qorin_os_dma_set_bar1(const QorinHandlePtr& h, int controller, qorin_mem_addrs* table);
int qorin_os_dma_reset_bar1(const QorinHandlePtr& h, int controller);
int qorin_os_gpu_pin_bar1(const QorinHandlePtr& h, int controller, uint64_t gpu_va, uint32_t count,
                          uint64_t* page_addrs_out);
int qorin_os_gpu_unpin_bar1(const QorinHandlePtr& h, int controller, uint64_t gpu_va);
int qorin_os_set_bar1_range(const QorinHandlePtr& h, int controller, uint64_t addr, uint64_t size);
int qorin_os_clear_bar1_range(const QorinHandlePtr& h, int controller);

// PCIe NVMe drives owned by the module.
int qorin_os_query_pci_nvme(const QorinHandlePtr& h, qorin_pci_nvme_dev* dev);
int qorin_os_nvme_cmd_passthru(const QorinHandlePtr& h, qorin_pd_passthru_req* req);
int qorin_os_writezeros_pci_nvme(const QorinHandlePtr& h, qorin_internal_req* req, const QorinKmodGate& gate = {});
int qorin_os_reset_pci_nvme(const QorinHandlePtr& h, int ctlr_id, int pd_instance);
int qorin_os_dealloc_pci_nvme(const QorinHandlePtr& h, qorin_dealloc_req* req);
int qorin_os_internal_io_pci_nvme(const QorinHandlePtr& h, qorin_internal_req* req, const QorinKmodGate& gate = {});
int qorin_os_setup_dbl_fwd(const QorinHandlePtr& h, qorin_dbl_fwd_param* param);
int qorin_os_clear_dbl_fwd(const QorinHandlePtr& h, int pd_id);  // sign-extended
int qorin_os_pause_dbl_fwd(const QorinHandlePtr& h, qorin_dbl_fwd_pause_param* param);
int qorin_os_resume_dbl_fwd(const QorinHandlePtr& h, int pd_id);  // sign-extended
// Hand-over to and hand-back from the module; `name` must be shorter than 223 characters (-22).
int qorin_os_nvme_set_pd_info(const QorinHandlePtr& h, uint64_t bdf, int pd_id, std::string_view name,
                              bool use_kmem);
int qorin_os_nvme_unset_pd_info(const QorinHandlePtr& h, std::string_view name);

// Block, SCSI and NVMe-oF drives that the module wraps.
int qorin_os_create_blk_dev(const QorinHandlePtr& h, qorin_blk_dev_param* param);
int qorin_os_destroy_blk_dev(const QorinHandlePtr& h, int pd_id);
int qorin_os_reset_blk_dev(const QorinHandlePtr& h, int ctlr_id, int pd_instance);
int qorin_os_drop_cache_blk_dev(const QorinHandlePtr& h, int pd_id);

// Drive groups.
int qorin_os_create_dg(const QorinHandlePtr& h, qorin_dg_nvme_dev* dev);
int qorin_os_destroy_dg(const QorinHandlePtr& h, int dg_id, int forced);
int qorin_os_reset_dg(const QorinHandlePtr& h, qorin_dg_reset_req* req);
int qorin_os_resume_dg(const QorinHandlePtr& h, qorin_dg_resume_req* req);
int qorin_os_pause_dg(const QorinHandlePtr& h, int dg_id);
int qorin_os_requeue_dg(const QorinHandlePtr& h, int dg_id);
int qorin_os_offline_dg(const QorinHandlePtr& h, int dg_id, int flags);
int qorin_os_ctrl_stripecache(const QorinHandlePtr& h, qorin_stripecache_ioctl* req);

// Virtual drives.
int qorin_os_create_vd(const QorinHandlePtr& h, qorin_vd_ns_dev* dev);
int qorin_os_destroy_vd(const QorinHandlePtr& h, int vd_dev_id);
int qorin_os_check_vd(const QorinHandlePtr& h, int vd_dev_id);
int qorin_os_add_disk(const QorinHandlePtr& h, qorin_vd_ns_dev* dev);
int qorin_os_vd_update(const QorinHandlePtr& h, qorin_vd_update_param* param);
