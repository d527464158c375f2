// Stripe-cache pairs: a cache VD in front of a backend VD, linked in the kernel module and in the
// two VD objects, and linked again at start-up from the backends' stored records.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <map>
#include <utility>

namespace {

// The stored record's cache link: the cache's group id in the upper 16 bits, its VD id in the lower.
constexpr int32_t NO_CACHE = -1;

// The create command's tuning words: -1 leaves each to the kernel module's default.
constexpr int32_t MODULE_DEFAULT = -1;

}  // namespace

int QorinService::stripecache_create(GPUNVMeDev* backend, GPUNVMeDev* cache, int iu_shift, bool new_cache) {
    if (backend == nullptr || cache == nullptr || backend->dg == nullptr) {
        spdlog::error("Stripecache: VD not init while setting up stripe-cache");
        return -EINVAL;
    }
    if (backend->cache_vd != nullptr || backend->backend_vd != nullptr || cache->cache_vd != nullptr ||
        cache->backend_vd != nullptr) {
        spdlog::error("Stripecache: backend or cache VD already a member of stripe-cache");
        return -EINVAL;
    }

    const QorinDriveGroup& group = *backend->dg;
    qorin_stripecache_ioctl rec{};
    rec.op = QORIN_SC_CREATE;
    rec.backend_dg_id = backend->dg_id;
    rec.backend_vd_id = backend->vd_id;
    rec.cache_dg_id = cache->dg_id;
    rec.cache_vd_id = cache->vd_id;
    for (int32_t& word : rec.create_minus1) word = MODULE_DEFAULT;
    rec.data_shift = QorinDriveGroup::get_data_pd_num(group.mode, static_cast<uint32_t>(group.members.size()))
                     << group.strip_shift;
    rec.by_user = new_cache ? 1 : 0;
    rec.iu_shift = static_cast<uint8_t>(iu_shift);
    spdlog::info("Stripecache: Create bknd:{}/{} cache:{}/{}", backend->dg_id, backend->vd_id, cache->dg_id,
                 cache->vd_id);
    const int rc = qorin_os_ctrl_stripecache(handle, &rec);
    if (rc == -EEXIST) {
        spdlog::info("Stripecache: bknd:{}/{} cache:{}/{} already exist: {}", backend->dg_id, backend->vd_id,
                     cache->dg_id, cache->vd_id, rc);
        return 0;
    }
    if (rc != 0) {
        spdlog::error("Failed to create stripe cache: {}", rc);
        return rc;
    }

    backend->cache_vd = cache;
    backend->persist();
    cache->set_backend_vd(backend);
    spdlog::info("Stripecache: Create bknd:{}/{} cache:{}/{} complete.", backend->dg_id, backend->vd_id,
                 cache->dg_id, cache->vd_id);
    return 0;
}

int QorinService::stripecache_initialize() {
    // The stored maps have no order of their own: pairs are linked in group and VD id order, so the
    // pair that stops start-up is always the same one.
    std::map<std::pair<int32_t, int32_t>, int32_t> pairs;
    for (const auto& [dg_key, record] : config->stored().dg_map()) {
        if (dgs.count(record.dg_id()) == 0) continue;
        for (const auto& [vd_key, vd] : record.virtual_drives_map()) {
            const int32_t link = vd.cache_dg_vd_id();
            if (link == NO_CACHE) continue;
            if (link < 0) {
                spdlog::warn("Stripecache: DG{}/VD{} has a malformed cache link {}, skipped", record.dg_id(),
                             vd.vd_id(), link);
                continue;
            }
            pairs[{record.dg_id(), vd.vd_id()}] = link;
        }
    }

    for (const auto& [ids, link] : pairs) {
        GPUNVMeDev* backend = dgs.at(ids.first)->get_vd(ids.second);
        GPUNVMeDev* cache = nullptr;
        // A link naming no live VD is the missing-drive case of the create.
        if (auto it = dgs.find(link >> 16); it != dgs.end()) cache = it->second->get_vd(link & 0xFFFF);
        if (int rc = stripecache_create(backend, cache, UINT8_MAX, false); rc != 0) {
            spdlog::error("Failed to alloc stripe cache for DG{}/VD{}", ids.first, ids.second);
            return rc;
        }
    }
    return 0;
}
