// The VD's stripe cache: a VD in front of another (its backend) holds the backend's data and the
// kernel module writes it back later. Every command is one request with a zeroed 64-byte record.
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/error_status.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

struct CachePair {
    GPUNVMeDev* backend = nullptr;
    GPUNVMeDev* cache = nullptr;
};

// This VD and its cache, or its backend and this VD; nulls when it is in no pair.
CachePair pair_of(GPUNVMeDev& vd) {
    if (vd.cache_vd != nullptr) return {&vd, vd.cache_vd};
    if (vd.backend_vd != nullptr) return {vd.backend_vd, &vd};
    return {};
}

qorin_stripecache_ioctl sc_record(QorinStripecacheOp op, const GPUNVMeDev& backend, const GPUNVMeDev* cache) {
    qorin_stripecache_ioctl rec{};
    rec.op = op;
    rec.backend_dg_id = backend.dg_id;
    rec.backend_vd_id = backend.vd_id;
    if (cache != nullptr) {
        rec.cache_dg_id = cache->dg_id;
        rec.cache_vd_id = cache->vd_id;
    }
    return rec;
}

// The status answer's state word: the cache state in bits 0..7, failed in 8..15, rescue in 16..23.
uint8_t sc_status(const qorin_stripecache_ioctl& rec) { return static_cast<uint8_t>(rec.state); }
bool sc_failed(const qorin_stripecache_ioctl& rec) { return ((rec.state >> 8) & 0xff) != 0; }
bool sc_rescue(const qorin_stripecache_ioctl& rec) { return ((rec.state >> 16) & 0xff) != 0; }

}  // namespace

int GPUNVMeDev::stripecache_get_status(qorin_stripecache_ioctl* rec) {
    if (cache_vd == nullptr) return -EINVAL;
    rec->op = QORIN_SC_STATUS;
    rec->backend_dg_id = dg_id;
    rec->backend_vd_id = vd_id;
    rec->cache_dg_id = cache_vd->dg_id;
    rec->cache_vd_id = cache_vd->vd_id;
    int rc = qorin_os_ctrl_stripecache(handle, rec);
    if (rc < 0) {
        spdlog::error("Stripecache: Failed to check status {}", rc);
        return rc;
    }
    return 0;
}

qrapi::StripeCacheState GPUNVMeDev::get_sc_state() {
    // Only the backend shows the cache's state; a cache VD has no cache of its own.
    if (cache_vd == nullptr) return qrapi::SCS_NOCACHE;
    qorin_stripecache_ioctl rec{};
    if (stripecache_get_status(&rec) < 0) return qrapi::SCS_NA;
    if (sc_rescue(rec)) return qrapi::SCS_RESCUE;
    if (sc_failed(rec)) return qrapi::SCS_FAILED;
    return static_cast<qrapi::StripeCacheState>(sc_status(rec));
}

int GPUNVMeDev::stripecache_start() {
    // Callers refuse inactive VDs first ("The backend VD is inactive", "The cache VD is inactive").
    if (!started || cache_vd == nullptr || !cache_vd->started) BUGCHECK();
    spdlog::info("Stripecache: starting DG{}VD{}", dg_id, vd_id);
    qorin_stripecache_ioctl rec = sc_record(QORIN_SC_START, *this, nullptr);
    int rc = qorin_os_ctrl_stripecache(handle, &rec);
    if (rc < 0) {
        spdlog::error("Failed to start stripe cache: {}", rc);
        return rc;
    }
    spdlog::info("Stripecache: start DG{}VD{} complete", dg_id, vd_id);
    return 0;
}

int GPUNVMeDev::stripecache_list_inflight() {
    CachePair p = pair_of(*this);
    if (p.backend == nullptr) return -ENODEV;
    qorin_stripecache_ioctl rec = sc_record(QORIN_SC_LIST_INFLIGHT, *p.backend, p.cache);
    int rc = qorin_os_ctrl_stripecache(handle, &rec);
    if (rc < 0) spdlog::error("Failed to list {}", rc);
    return rc;
}

int GPUNVMeDev::stripecache_purge() {
    CachePair p = pair_of(*this);
    if (p.backend == nullptr) return -ENODEV;
    spdlog::info("Stripecache: clean DG{}VD{}", dg_id, vd_id);
    qorin_stripecache_ioctl rec = sc_record(QORIN_SC_PURGE, *p.backend, p.cache);
    int rc = qorin_os_ctrl_stripecache(handle, &rec);
    if (rc < 0) spdlog::error("Failed to clean stripe cache: {}", rc);
    return rc;
}

int GPUNVMeDev::stripecache_get_flush_prog(uint32_t* progress) {
    if (cache_vd == nullptr) {
        *progress = 10000;
        return 0;
    }
    qorin_stripecache_ioctl rec{};
    if (stripecache_get_status(&rec) < 0) return -EINVAL;
    if (sc_failed(rec) || sc_rescue(rec)) return -EROFS;
    if (rec.total == 0) {
        spdlog::error("Stripecache: Invalid blocks number");
        return -EINVAL;
    }
    *progress = rec.flushed == rec.total
                    ? 10000
                    : static_cast<uint32_t>(uint64_t{rec.flushed} * 10000 / rec.total);
    return 0;
}

int GPUNVMeDev::stripecache_remove(bool wait, uint32_t* progress) {
    CachePair p = pair_of(*this);
    if (wait) {
        // The write-back is the backend's: waiting through the cache VD waits for the same data.
        uint32_t prog = 0;
        int rc = (p.backend != nullptr ? p.backend : this)->stripecache_get_flush_prog(&prog);
        if (prog != 10000) {
            if (progress != nullptr) *progress = prog;
            return rc < 0 ? rc : -EAGAIN;
        }
    }
    if (p.backend == nullptr) return -ENODEV;
    spdlog::info("Stripecache: Remove bknd:{}/{} cache:{}/{} start", p.backend->dg_id, p.backend->vd_id,
                 p.cache->dg_id, p.cache->vd_id);
    qorin_stripecache_ioctl rec = sc_record(QORIN_SC_REMOVE, *p.backend, p.cache);
    int rc = qorin_os_ctrl_stripecache(handle, &rec);
    // Without waiting, a module that no longer knows the cache has nothing left to remove.
    if (rc < 0 && !(rc == -ENODEV && !wait)) {
        spdlog::error("Stripecache: Remove failed {}", rc);
        return rc;
    }
    p.cache->description.clear();
    p.cache->backend_vd = nullptr;
    p.backend->cache_vd = nullptr;
    p.backend->persist();
    spdlog::info("Stripecache: Remove complete");
    return 0;
}
