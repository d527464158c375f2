// Editing a virtual drive: its one attribute is the stripe cache in front of it (create, remove,
// status, in-flight list).
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/event_types.h"
#include "server/config/qorin_event_db.h"
#include "server/md/qorin_md_drive.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t VD_BLOCK_BYTES = 4096;
// 1 GiB is 1073741824 bytes, or 262144 blocks of 4096 bytes.
constexpr uint64_t MIN_CACHE_BYTES = 1ull << 30;
// The kernel module takes the iu shift as one byte.
constexpr uint32_t MAX_IU_SHIFT = 255;

// The status answer's read and write counts, at these offsets of the record.
constexpr size_t SC_READNR_OFFSET = 44;
// The two counts are adjacent 32-bit words: 44 + 4 = 48.
constexpr size_t SC_WRITENR_OFFSET = 48;

// Copies the word out byte by byte, which needs neither alignment nor a matching field type at
// that offset. The four bytes from `offset` on must lie inside the record, as they are not checked
// here.
uint32_t record_word(const qorin_stripecache_ioctl& rec, size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&rec) + offset, sizeof(word));
    return word;
}

// In a status answer the labels tell what a field carries, not its name: `data_shift` is printed
// as the stripe width, and the `create_minus1` words as watermarks, job limit and age. The state
// goes through uint8_t so that it prints as a number from 0 to 255, never negative.
void log_sc_status(const qorin_stripecache_ioctl& rec) {
    spdlog::info("= Stripe-Cache at DG{} VD{} =\nstripe_width: {}\nhigh_wm_percent: {}\nlow_wm_percent: {}\n"
                 "max_writeback_jobs: {}\nmax_age_msecs: {}\nstatus: {}\nreadnr: {}\nwritenr: {}\navail_nr: {}\n"
                 "total_nr: {}",
                 rec.cache_dg_id, rec.cache_vd_id, rec.data_shift, rec.create_minus1[0], rec.create_minus1[1],
                 rec.create_minus1[2], rec.create_minus1[3], static_cast<uint32_t>(static_cast<uint8_t>(rec.state)),
                 record_word(rec, SC_READNR_OFFSET), record_word(rec, SC_WRITENR_OFFSET), rec.flushed, rec.total);
}

// The state of a VD's own group, which a VD's state falls back on.
qrapi::DriveGroupState own_group_state(const GPUNVMeDev& vd) {
    return vd.dg != nullptr ? vd.dg->state : qrapi::DGS_OFFLINE;
}

}  // namespace

// The value selects the action: "none" removes the cache, "stat" and "infl" inspect it, and the
// rest of the function creates one. Creation first runs through all its tests without touching
// either drive, then links the pair, then starts it, and takes the link back if the start fails.
grpc::Status QorinService::VirtualDriveEdit(grpc::ServerContext* /*context*/,
                                            const qrapi::VirtualDriveEditRequest* req,
                                            qrapi::VirtualDriveEditReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "VirtualDriveEdit", true); !st.ok()) return st;

    static const std::string tag = "EditVD: ";
    // `tag` is static, so the lambda can use it without capturing it.
    auto refuse = [](grpc::StatusCode code, bool is_error, const std::string& text) -> grpc::Status {
        ErrorStatus err(code, is_error, tag);
        err << text;
        return err;
    };
    const int32_t dg_id = req->dg_id();
    const int32_t vd_id = req->vd_id();
    const std::string dg_name = "DG" + std::to_string(dg_id);
    const std::string vd_name = dg_name + "/VD" + std::to_string(vd_id);
    // The MD map has unsigned keys: without the sign test, -1 would be looked up as 4294967295.
    // The test stands before get_dg so that an imported group is refused with its own reason.
    if (md_drive && dg_id >= 0 && md_drive->dg_map.count(static_cast<uint32_t>(dg_id)) != 0)
        return refuse(grpc::NOT_FOUND, true, dg_name + "is imported bootable drive");
    const std::shared_ptr<QorinDriveGroup> dg = get_dg(dg_id);
    if (!dg) return refuse(grpc::NOT_FOUND, false, dg_name + " not found");
    GPUNVMeDev* vd = dg->get_vd(vd_id);
    if (vd == nullptr) return refuse(grpc::NOT_FOUND, false, vd_name + " not found");
    if (req->attr() != "stripecache" && req->attr() != "sc")
        return refuse(grpc::INVALID_ARGUMENT, true, "Unknown VD attribute " + req->attr());
    if (dg->spdk_mode())
        return refuse(grpc::FAILED_PRECONDITION, false, vd_name + " is exclusively used by SPDK bdev_qorin module");

    // The comparisons are exact and case-sensitive, so "None" would be taken as a request to
    // create a cache.
    const std::string& value = req->value();
    if (value == "none") {
        if (vd->cache_vd == nullptr) return refuse(grpc::NOT_FOUND, false, "No stripe cache configured");
        uint32_t progress = 0;
        int rc = 0;
        // Force skips the purge and removes at once. Otherwise the removal runs only after a purge
        // that returned 0; `progress` is handed to that second step alone and stays 0 if the purge
        // itself fails.
        if (req->force()) {
            rc = vd->stripecache_remove(false);
        } else {
            rc = vd->stripecache_purge();
            if (rc == 0) rc = vd->stripecache_remove(true, &progress);
        }
        if (rc == -EAGAIN)
            return refuse(grpc::INTERNAL, true,
                          "Cached data not completely write back to backend: " + std::to_string(progress / 100) + "." +
                              std::to_string(progress % 100) + "%");
        // This and the -EAGAIN case must come before the general test below, which would replace
        // their advice with a bare failure text.
        if (rc == -EROFS)
            return refuse(grpc::INTERNAL, true, "Stripe cache in unavailable state. Use -f to do unclean remove.");
        if (rc < 0) return refuse(grpc::INTERNAL, true, "Failed to remove stripe cache");
        // Logged only after a successful removal; the event database is optional and may be null.
        if (event_db)
            event_db->log_event(TQ_RAID_VD_STRIPE_CACHE_DELETED,
                                {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
        return grpc::Status::OK;
    }
    if (value == "stat") {
        qorin_stripecache_ioctl rec{};
        // The figures go to the log, not into the reply, and the request answers OK even when the
        // status cannot be read.
        if (vd->stripecache_get_status(&rec) == 0) log_sc_status(rec);
        return grpc::Status::OK;
    }
    if (value == "infl") {
        vd->stripecache_list_inflight();
        return grpc::Status::OK;
    }

    // Any other value creates a cache in front of this VD.
    if (vd->cache_vd != nullptr)
        return refuse(grpc::FAILED_PRECONDITION, true, vd_name + " has configured stripe-cache already");
    const int32_t cache_dg_id = req->cache_dg_id();
    const std::string cache_dg_name = "DG" + std::to_string(cache_dg_id);
    const std::string cache_name = cache_dg_name + "/VD" + std::to_string(req->cache_vd_id());
    const std::shared_ptr<QorinDriveGroup> cache_dg = get_dg(cache_dg_id);
    if (!cache_dg) return refuse(grpc::NOT_FOUND, false, cache_dg_name + " not found");
    GPUNVMeDev* cache = cache_dg->get_vd(req->cache_vd_id());
    if (cache == nullptr) return refuse(grpc::NOT_FOUND, true, "Failed to find the corresponding " + cache_name);
    // `backend_vd` is the link from a cache back to the drive it serves. A cache serves one
    // backend, so a drive with this link set cannot be taken a second time.
    if (const GPUNVMeDev* other = cache->backend_vd; other != nullptr)
        return refuse(grpc::FAILED_PRECONDITION, true,
                      cache_name + " is already a stripe cache for DG" + std::to_string(other->dg_id) + "/VD" +
                          std::to_string(other->vd_id));
    // Kept in a variable because the refusal names the side at fault; when both are inactive, the
    // backend is named.
    const bool backend_active = ActiveDGState(vd->get_state(own_group_state));
    if (!backend_active || !ActiveDGState(cache->get_state(own_group_state)))
        return refuse(grpc::FAILED_PRECONDITION, true,
                      std::string(backend_active ? "Cache" : "Backend") + " VD not in active state.");
    // Both drives must be unexported before they are paired; if both are exported, the text names
    // the backend.
    if (!vd->exported_targets.empty() || !cache->exported_targets.empty())
        return refuse(grpc::FAILED_PRECONDITION, true,
                      std::string("Cannot configure stripe cache with ") +
                          (!vd->exported_targets.empty() ? "backend" : "cache") + " VD already exported.");
    // 262144 blocks pass, 262143 are refused.
    if (cache->block_num * VD_BLOCK_BYTES < MIN_CACHE_BYTES)
        return refuse(grpc::FAILED_PRECONDITION, true, "stripe cache cannot be smaller than 1 GiB");
    // A zero iu_shift asks for a backend group with HDDs, here, and for RAID5 or RAID6, below. A
    // non-zero one lifts both demands, but never the all-SSD demand on the cache group.
    if (req->iu_shift() == 0 && dg->is_all_ssd())
        return refuse(grpc::FAILED_PRECONDITION, true, "The backend VD's DG must be configured with HDDs");
    if (!cache_dg->is_all_ssd()) return refuse(grpc::FAILED_PRECONDITION, true, "The cache VD's DG cannot have HDD");
    if (req->iu_shift() == 0 && dg->mode != qrapi::DGM_RAID5 && dg->mode != qrapi::DGM_RAID6)
        return refuse(grpc::FAILED_PRECONDITION, true, "Backend DG of stripe cache must be RAID5 or RAID6");
    // An active group state is not enough: each of the two drives must itself be started.
    if (!vd->started) return refuse(grpc::FAILED_PRECONDITION, true, "The backend VD is inactive");
    if (!cache->started) return refuse(grpc::FAILED_PRECONDITION, true, "The cache VD is inactive");
    // One byte goes to the module: a larger value would reach it as another shift.
    if (req->iu_shift() > MAX_IU_SHIFT)
        return refuse(grpc::INVALID_ARGUMENT, true,
                      "iu_shift " + std::to_string(req->iu_shift()) + " is larger than " + std::to_string(MAX_IU_SHIFT));

    // A pair the module already held is not linked by the create: nothing here may start it.
    if (stripecache_create(vd, cache, static_cast<int>(req->iu_shift()), true) < 0 || vd->cache_vd != cache)
        return refuse(grpc::INTERNAL, true, "Failed to add stripe cache");
    if (vd->stripecache_start() != 0) {
        // The module forgets the pair first (while both objects still name it), then the objects
        // and the stored record lose the link whatever the module answered.
        vd->stripecache_remove(false);
        // Both directions have to be cleared. A leftover `backend_vd` would keep this drive from
        // serving as a cache or being deleted, and a leftover `cache_vd` would make the next
        // attempt fail as already configured. Persisting comes last, so the record is written from
        // the cleared state.
        cache->set_backend_vd(nullptr);
        vd->cache_vd = nullptr;
        vd->persist();
        return refuse(grpc::INTERNAL, true, "Failed to start stripe cache");
    }
    if (event_db)
        event_db->log_event(TQ_RAID_VD_STRIPE_CACHE_CREATED,
                            {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
    return grpc::Status::OK;
}
