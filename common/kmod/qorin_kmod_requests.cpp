/*
 * Turns typed calls into single requests to the kernel module: each function picks a request code,
 * shapes the argument and hands both to qorin_kmod_request on the caller's handle. The argument
 * takes one of three forms: the address of a record, an int widened without sign, or an int
 * widened with sign. Small records are built on the stack and larger ones come from the caller,
 * who also finds the module's answers in them. Results pass through result_of, except in
 * qorin_os_get_adgq_nr, which accepts positive values.
 */
#include "common/kmod/qorin_kmod_requests.h"

#include "common/pci/pci_access.h"

#include "common/kmod/qorin_kmod_ioctl.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

namespace {

// A request that reports success by 0 and failure by -1 and errno. A positive result has no errno
// to report; it is still a failure.
int result_of(int rc) { return rc == 0 ? 0 : (rc < 0 ? rc : -EIO); }

// The handle is dereferenced unchecked, so it must not be null. The const on `arg` is only a
// convenience for callers: for codes with the read direction the module writes into the same
// memory, which therefore has to be writable.
int request(const QorinHandlePtr& h, uint32_t code, const void* arg, const QorinKmodGate& gate = {}) {
    return result_of(qorin_kmod_request(*h, code, reinterpret_cast<unsigned long>(arg), gate));
}

// Value requests pass the int as an unsigned 32-bit value...
int request_u32(const QorinHandlePtr& h, uint32_t code, int value) {
    // Going through uint32_t first keeps the upper half of a 64-bit argument zero: -1 is sent as
    // 0x00000000ffffffff.
    return result_of(qorin_kmod_request(*h, code, static_cast<unsigned long>(static_cast<uint32_t>(value))));
}

// ...except those that take a PD id that may be negative, which is sign-extended.
int request_signed(const QorinHandlePtr& h, uint32_t code, int value) {
    // Widening to long first copies the sign into the upper half: on a 64-bit machine -1 is sent
    // as 0xffffffffffffffff, where request_u32 would send 0x00000000ffffffff.
    return result_of(qorin_kmod_request(*h, code, static_cast<unsigned long>(static_cast<long>(value))));
}

// Completes a record whose other fields the caller has already set. A name that cannot be stored
// ends the call with -EINVAL before anything is sent to the module.
int pd_info_request(const QorinHandlePtr& h, uint32_t code, qorin_pd_info* info, std::string_view name) {
    if (qorin_record_set_text(info->name, sizeof(info->name), name, false) != 0) return -EINVAL;
    return request(h, code, info);
}

}  // namespace

int qorin_os_get_dma_pool(const QorinHandlePtr& h, QORIN_DMA_Pool* pool) {
    return request(h, QORIN_IOC_GET_DMA_POOL, pool);
}

// Two counts come back packed in one word, the low half first: 0x0000000400000010 yields adgq_nr
// 16 and amd_nps 4.
int qorin_os_get_adgq_nr(const QorinHandlePtr& h, uint32_t* adgq_nr, uint32_t* amd_nps) {
    uint64_t word = 0;
    int rc = qorin_kmod_request(*h, QORIN_IOC_GET_ADGQ_NR, reinterpret_cast<unsigned long>(&word));
    if (rc < 0) return rc;
    *adgq_nr = static_cast<uint32_t>(word);
    *amd_nps = static_cast<uint32_t>(word >> 32);
    return 0;
}

int qorin_os_dma_get_prealloc(const QorinHandlePtr& h, qorin_mem_addrs* table) {
    return request(h, QORIN_IOC_DMA_GET_PREALLOC, table);
}

int qorin_os_gpu_setup_numa(const QorinHandlePtr& h, int node, int* socket_idx, int* polling_core) {
    // The node goes in as the first field; the other two are placeholders that the module fills.
    // They reach the caller's pointers only after the result has been checked.
    qorin_numa_req req{node, 0, 0};
    int rc = request(h, QORIN_IOC_GPU_SETUP_NUMA, &req);
    if (rc != 0) return rc;
    *socket_idx = req.socket_idx;
    *polling_core = req.polling_core;
    return 0;
}

int qorin_os_get_cpu_socket_idx_by_numa(const QorinHandlePtr& h, int node) {
    int32_t word = node;
    // The particular errno is dropped, because the return value doubles as the index.
    return request(h, QORIN_IOC_GET_CPU_SOCKET_IDX_BY_NUMA, &word) == 0 ? word : -1;
}

int qorin_os_dma_set_bar1(const QorinHandlePtr& h, int controller, qorin_mem_addrs* table) {
    qorin_bar1_table_req req{};
    req.ctlr_id = controller;
    // Only the address travels in the record, so the caller's table has to stay alive and in place
    // during the request.
    req.table = reinterpret_cast<uintptr_t>(table);
    return request(h, QORIN_IOC_DMA_SET_BAR1, &req);
}

int qorin_os_dma_reset_bar1(const QorinHandlePtr& h, int controller) {
    return request_u32(h, QORIN_IOC_DMA_RESET_BAR1, controller);
}

int qorin_os_gpu_pin_bar1(const QorinHandlePtr& h, int controller, uint64_t gpu_va, uint32_t count,
                          uint64_t* page_addrs_out) {
    // Three words for the head of the record, then one per page: a count of 2 makes 5 words, or 40
    // bytes. The cast comes before the addition so that a count near the 32-bit limit cannot wrap
    // to a tiny buffer. Using uint64_t elements gives the record its 8-byte alignment and starts
    // every word at zero.
    std::vector<uint64_t> buf(3 + static_cast<size_t>(count));
    auto* req = reinterpret_cast<qorin_bar1_pin_req*>(buf.data());
    req->ctlr_id = controller;
    req->count = count;
    req->page_size = QORIN_BAR1_PAGE_LEN;
    req->gpu_va = gpu_va;
    int rc = request(h, QORIN_IOC_GPU_PIN_BAR1, req);
    // The addresses start right after the three head words. `page_addrs_out` needs room for
    // `count` entries, but it is left untouched on failure and may be null when `count` is 0.
    if (rc == 0 && count != 0) std::memcpy(page_addrs_out, buf.data() + 3, count * sizeof(uint64_t));
    return rc;
}

int qorin_os_gpu_unpin_bar1(const QorinHandlePtr& h, int controller, uint64_t gpu_va) {
    qorin_bar1_unpin_req req{};
    req.ctlr_id = controller;
    req.gpu_va = gpu_va;
    return request(h, QORIN_IOC_GPU_UNPIN_BAR1, &req);
}

int qorin_os_set_bar1_range(const QorinHandlePtr& h, int controller, uint64_t addr, uint64_t size) {
    qorin_bar1_range_req req{};
    req.ctlr_id = controller;
    req.start = addr;
    req.size = size;
    return request(h, QORIN_IOC_SET_BAR1_RANGE, &req);
}

int qorin_os_clear_bar1_range(const QorinHandlePtr& h, int controller) {
    // Start and size stay 0, so the controller id is the only thing that tells the module which
    // range to clear.
    qorin_bar1_range_req req{};
    req.ctlr_id = controller;
    return request(h, QORIN_IOC_CLEAR_BAR1_RANGE, &req);
}

int qorin_os_query_pci_nvme(const QorinHandlePtr& h, qorin_pci_nvme_dev* dev) {
    return request(h, QORIN_IOC_QUERY_PCI_NVME, dev);
}

int qorin_os_nvme_cmd_passthru(const QorinHandlePtr& h, qorin_pd_passthru_req* req) {
    return request(h, QORIN_IOC_NVME_CMD_PASSTHRU, req);
}

int qorin_os_writezeros_pci_nvme(const QorinHandlePtr& h, qorin_internal_req* req, const QorinKmodGate& gate) {
    return request(h, QORIN_IOC_WRITEZEROS_PCI_NVME, req, gate);
}

int qorin_os_reset_pci_nvme(const QorinHandlePtr& h, int ctlr_id, int pd_instance) {
    // The fields are filled by position, controller id first and PD instance second. Both are
    // ints, so swapping them would still compile.
    qorin_pd_reset_req req{ctlr_id, pd_instance};
    return request(h, QORIN_IOC_RESET_PCI_NVME, &req);
}

int qorin_os_dealloc_pci_nvme(const QorinHandlePtr& h, qorin_dealloc_req* req) {
    return request(h, QORIN_IOC_DEALLOC_PCI_NVME, req);
}

int qorin_os_internal_io_pci_nvme(const QorinHandlePtr& h, qorin_internal_req* req, const QorinKmodGate& gate) {
    return request(h, QORIN_IOC_INTERNAL_IO_PCI_NVME, req, gate);
}

int qorin_os_setup_dbl_fwd(const QorinHandlePtr& h, qorin_dbl_fwd_param* param) {
    return request(h, QORIN_IOC_SETUP_DBL_FWD, param);
}

int qorin_os_clear_dbl_fwd(const QorinHandlePtr& h, int pd_id) {
    return request_signed(h, QORIN_IOC_CLEAR_DBL_FWD, pd_id);
}

int qorin_os_pause_dbl_fwd(const QorinHandlePtr& h, qorin_dbl_fwd_pause_param* param) {
    return request(h, QORIN_IOC_PAUSE_DBL_FWD, param);
}

int qorin_os_resume_dbl_fwd(const QorinHandlePtr& h, int pd_id) {
    return request_signed(h, QORIN_IOC_RESUME_DBL_FWD, pd_id);
}

int qorin_os_nvme_set_pd_info(const QorinHandlePtr& h, uint64_t bdf, int pd_id, std::string_view name,
                              bool use_kmem) {
    spdlog::debug("set pd info PD[{}] {} bdf={} use_kmem={}", pd_id, name,
                  qorin_os_pci_dev_addr(pci_bdf_t::from_value(bdf)), use_kmem);
    // Zeroes the whole record first; the name is added later by pd_info_request.
    qorin_pd_info info{};
    info.bdf = bdf;
    info.pd_id = pd_id;
    info.use_kmem = use_kmem ? 1 : 0;
    return pd_info_request(h, QORIN_IOC_NVME_SET_PD_INFO, &info, name);
}

int qorin_os_nvme_unset_pd_info(const QorinHandlePtr& h, std::string_view name) {
    spdlog::debug("unset pd info {}", name);
    // Only the name gets filled in. The address, the PD id and the kmem flag go out as 0, and that
    // 0 is not a reference to PD 0.
    qorin_pd_info info{};
    return pd_info_request(h, QORIN_IOC_NVME_UNSET_PD_INFO, &info, name);
}

int qorin_os_create_blk_dev(const QorinHandlePtr& h, qorin_blk_dev_param* param) {
    return request(h, QORIN_IOC_CREATE_BLK_DEV, param);
}

int qorin_os_destroy_blk_dev(const QorinHandlePtr& h, int pd_id) {
    // The id is widened without sign here, unlike in the doorbell-forwarding calls, so a negative
    // id would reach the module as a large positive 64-bit number.
    return request_u32(h, QORIN_IOC_DESTROY_BLK_DEV, pd_id);
}

int qorin_os_reset_blk_dev(const QorinHandlePtr& h, int ctlr_id, int pd_instance) {
    qorin_pd_reset_req req{ctlr_id, pd_instance};
    return request(h, QORIN_IOC_RESET_BLK_DEV, &req);
}

int qorin_os_drop_cache_blk_dev(const QorinHandlePtr& h, int pd_id) {
    return request_u32(h, QORIN_IOC_DROP_CACHE_BLK_DEV, pd_id);
}

int qorin_os_create_dg(const QorinHandlePtr& h, qorin_dg_nvme_dev* dev) {
    return request(h, QORIN_IOC_CREATE_DG, dev);
}

int qorin_os_destroy_dg(const QorinHandlePtr& h, int dg_id, int forced) {
    // `forced` is passed on as it is, not reduced to 0 or 1. The second field of this record has
    // no fixed meaning: qorin_os_offline_dg uses it for its flags.
    qorin_dg_id_req req{dg_id, static_cast<uint32_t>(forced)};
    return request(h, QORIN_IOC_DESTROY_DG, &req);
}

int qorin_os_reset_dg(const QorinHandlePtr& h, qorin_dg_reset_req* req) {
    return request(h, QORIN_IOC_RESET_DG, req);
}

int qorin_os_resume_dg(const QorinHandlePtr& h, qorin_dg_resume_req* req) {
    // Passes the record's address, so `req` must point to a complete qorin_dg_resume_req and not
    // just to a group id.
    return request(h, QORIN_IOC_RESUME_DG, req);
}

int qorin_os_pause_dg(const QorinHandlePtr& h, int dg_id) { return request_u32(h, QORIN_IOC_PAUSE_DG, dg_id); }

int qorin_os_requeue_dg(const QorinHandlePtr& h, int dg_id) {
    return request_u32(h, QORIN_IOC_REQUEUE_DG, dg_id);
}

int qorin_os_offline_dg(const QorinHandlePtr& h, int dg_id, int flags) {
    qorin_dg_id_req req{dg_id, static_cast<uint32_t>(flags)};
    return request(h, QORIN_IOC_OFFLINE_DG, &req);
}

int qorin_os_ctrl_stripecache(const QorinHandlePtr& h, qorin_stripecache_ioctl* req) {
    return request(h, QORIN_IOC_CTRL_STRIPECACHE, req);
}

int qorin_os_create_vd(const QorinHandlePtr& h, qorin_vd_ns_dev* dev) { return request(h, QORIN_IOC_CREATE_VD, dev); }

int qorin_os_destroy_vd(const QorinHandlePtr& h, int vd_dev_id) {
    return request_u32(h, QORIN_IOC_DESTROY_VD, vd_dev_id);
}

int qorin_os_check_vd(const QorinHandlePtr& h, int vd_dev_id) {
    // The answer is the return value alone: 0 when the request succeeds, a negative errno
    // otherwise, and a positive result from the module turns into -EIO.
    return request_u32(h, QORIN_IOC_CHECK_VD, vd_dev_id);
}

// Takes the same record type as qorin_os_create_vd, so only the request code tells the module
// which of the two operations is meant.
int qorin_os_add_disk(const QorinHandlePtr& h, qorin_vd_ns_dev* dev) { return request(h, QORIN_IOC_ADD_DISK, dev); }

int qorin_os_vd_update(const QorinHandlePtr& h, qorin_vd_update_param* param) {
    return request(h, QORIN_IOC_VD_UPDATE, param);
}
