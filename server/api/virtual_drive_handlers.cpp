// Carving a virtual drive out of a drive group's free space, and deleting virtual drives.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/md/qorin_md_drive.h"
#include "server/vd/gpu_nvme_dev.h"
#include "server/vd/vd_identifiers.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace {

// Virtual drives a group holds at most.
constexpr size_t MAX_VDS_PER_DG = 1023;
constexpr uint64_t VD_BLOCK_BYTES = 4096;

// A block count in bytes, in decimal; a size asked near 2^64 rounds up past 64 bits.
std::string block_bytes_text(uint64_t blocks) {
    // 2^52 blocks already make 2^64 bytes, one more than 64 bits can hold, hence the wider type
    // and the hand-made conversion to text.
    auto bytes = static_cast<unsigned __int128>(blocks) * VD_BLOCK_BYTES;
    std::string text;
    // Digits come out lowest first and are put in front: 3 blocks are 12288 bytes, giving 8, 88,
    // 288, 2288, 12288. The test at the end of the loop lets 0 print as "0".
    do {
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(bytes % 10)));
        bytes /= 10;
    } while (bytes != 0);
    return text;
}

}  // namespace

// Everything that can be refused is tested before anything is stored. Then the configuration
// record is made, because it supplies the id and uuid, and the drive is created from it; if that
// fails, the record is taken back.
grpc::Status QorinService::VirtualDriveCreate(grpc::ServerContext* /*context*/,
                                              const qrapi::VirtualDriveCreateRequest* req,
                                              qrapi::VirtualDriveCreateReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "VirtualDriveCreate", true); !st.ok()) return st;

    static const std::string tag = "CreateVD: ";
    const int32_t dg_id = req->dg_id();
    if (md_drive && md_drive->dg_map.count(static_cast<uint32_t>(dg_id)) != 0) {
        ErrorStatus err(grpc::NOT_FOUND, true, tag);
        err << "DG" << dg_id << " is imported bootable drive";
        return err;
    }
    auto it = dgs.find(dg_id);
    if (it == dgs.end()) {
        ErrorStatus err(grpc::NOT_FOUND, true, tag);
        err << "DG" << dg_id << " not found";
        return err;
    }
    // Holds a share of the group, so it stays alive for the rest of the request.
    const std::shared_ptr<QorinDriveGroup> dg = it->second;
    if (dg->vds.size() >= MAX_VDS_PER_DG) {
        ErrorStatus err(grpc::RESOURCE_EXHAUSTED, true, tag);
        err << "DG" << dg_id << ": Exceed max VD number " << MAX_VDS_PER_DG;
        return err;
    }
    // A group in rescue is refused even if ActiveDGState accepts that state.
    if (!ActiveDGState(dg->state) || dg->state == qrapi::DGS_RESCUE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, true, tag);
        err << "DG" << dg_id << ": is in inactive state";
        return err;
    }
    // Past this test the ranges are empty, so the create_vd call below is never given an explicit
    // placement.
    if (req->stripe_group_ranges().ranges_size() != 0) {
        ErrorStatus err(grpc::INVALID_ARGUMENT, true, tag);
        err << "DG" << dg_id << ": allocation ranges can be assigned only for DEBUG builds.";
        return err;
    }

    const uint64_t free_blocks = dg->get_free_block_num();
    uint64_t blocks = 0;
    // With `all_size` the requested size is ignored, and the drive takes whatever is free. Zero
    // needs its own refusal here, as there is no comparison with a requested size to catch it.
    if (req->all_size()) {
        if (free_blocks == 0) {
            ErrorStatus err(grpc::RESOURCE_EXHAUSTED, true, tag);
            err << "DG" << dg_id << ": No enough size, free = 0";
            return err;
        }
        blocks = free_blocks;
    } else {
        blocks = dg->get_aligned_block_num(req->size());
        // The aligned count is compared, not the size as asked, because that count is what goes
        // into the drive's configuration. An exact fit is allowed.
        if (blocks > free_blocks) {
            ErrorStatus err(grpc::RESOURCE_EXHAUSTED, true, tag);
            err << "DG" << dg_id << ": No enough size, free = " << free_blocks * VD_BLOCK_BYTES
                << ", need = " << block_bytes_text(blocks);
            return err;
        }
    }

    // Stays empty when the request names no serial, and create_vd_conf is told so.
    std::optional<std::string> serial;
    if (!req->serial().empty()) {
        // The serial becomes the EUI-64 and NGUID hosts see: it must read whole and be unique in
        // the whole system, not only in its group.
        if (!is_valid_vd_serial(req->serial())) {
            ErrorStatus err(grpc::INVALID_ARGUMENT, true, tag);
            err << "DG" << dg_id << ": Serial " << req->serial() << " is not a hexadecimal number of at most 16 digits";
            return err;
        }
        // Serials are compared as numbers, so "0A" and "a" are the same one. Sixteen hexadecimal
        // digits fill 64 bits exactly, so a valid serial loses nothing.
        const uint64_t wanted = vd_serial_int(req->serial());
        for (const auto& [other_id, other] : dgs) {
            for (const auto& [vd_id, vd] : other->vds) {
                if (vd.get_serial_int() != wanted) continue;
                ErrorStatus err(grpc::ALREADY_EXISTS, true, tag);
                err << "DG" << dg_id << ": Serial " << req->serial() << " is duplicated";
                return err;
            }
        }
        serial = req->serial();
    }

    // The record exists from here on, before the drive does, so each failure below has to decide
    // whether it stays.
    const qrapi::VirtualDriveConfig cfg = config->create_vd_conf(dg->conf_view(), blocks, serial);
    const int32_t vd_id = cfg.vd_id();
    // A VD the group still runs under this id is not this creation's to clean up.
    const bool id_in_use = dg->get_vd(vd_id) != nullptr;
    if (dg->create_vd(cfg, req->stripe_group_ranges(), req->legacy()) < 0) {
        // A new VD that cannot be taken down again keeps its record, as a deleted one does.
        if (!id_in_use && dg->get_vd(vd_id) != nullptr) dg->remove_vd(vd_id);
        // If creation left no drive, or remove_vd took it down, the record goes. If the new drive
        // is still there, the record stays with it. If the id was in use beforehand, the new
        // record goes and the running drive is not touched.
        if (id_in_use || dg->get_vd(vd_id) == nullptr) config->remove_vd_conf(dg_id, vd_id);
        ErrorStatus err(grpc::INTERNAL, true, tag);
        err << "DG" << dg_id << ": Failed to create VD" << vd_id;
        return err;
    }

    // The reply is filled only after success, so a failed creation hands out no id.
    rep->set_vd_uuid(cfg.uuid());
    rep->set_vd_id(vd_id);
    if (event_db)
        event_db->log_event(TQ_RAID_VD_CREATED, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
    return grpc::Status::OK;
}

// Works in two passes. The first tests each id and either reports a failure or queues it, changing
// no drive; the second removes the queued ones as one batch and then drops record by record.
// Failures of single drives travel in the reply, while the request answers OK.
grpc::Status QorinService::VirtualDriveDelete(grpc::ServerContext* /*context*/,
                                              const qrapi::VirtualDriveDeleteRequest* req,
                                              qrapi::VirtualDriveDeleteReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    // No controller is asked for, so drives can be deleted while none is online.
    if (grpc::Status st = check_common_preconditions(*this, "VirtualDriveDelete", false); !st.ok()) return st;

    static const std::string tag = "DeleteVD: ";
    const uint32_t dg_id = req->dg_id();
    // The request carries unsigned ids but the map has signed keys: 2147483648 would turn into a
    // negative key, so it is answered as not found without a lookup.
    auto it = dg_id > static_cast<uint32_t>(INT32_MAX) ? dgs.end() : dgs.find(static_cast<int32_t>(dg_id));
    if (it == dgs.end()) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << "DG" << dg_id << " not found";
        return err;
    }
    const std::shared_ptr<QorinDriveGroup> dg = it->second;

    // Adds a failure entry with id and code; the caller writes the message through the returned
    // pointer.
    auto fail = [&](uint32_t id, int32_t code) {
        auto* entry = rep->add_failed_vds();
        entry->set_id(id);
        entry->set_code(static_cast<uint32_t>(code));
        return entry;
    };

    std::vector<int32_t> queued;
    // A repeated id is answered once: the drive is removed, and its event logged, only once.
    std::set<uint32_t> seen;
    for (const uint32_t id : req->vd_ids()) {
        // For the ids 5, 5, 7 only 5 and 7 are handled, so a repeated bad id also gives just one
        // failure entry.
        if (!seen.insert(id).second) continue;
        GPUNVMeDev* vd = id > static_cast<uint32_t>(INT32_MAX) ? nullptr : dg->get_vd(static_cast<int32_t>(id));
        // The first cause that applies is the one reported, so a cache drive that is also exported
        // is reported as a cache. Links to other drives are tested before the busy check, and
        // force does not lift them.
        if (vd == nullptr) {
            auto* entry = fail(id, QRSC_NOT_FOUND);
            ErrorResult err(entry, tag, false);
            err << "VD" << id << " not found in " << "DG" << dg_id;
        } else if (vd->backend_vd != nullptr) {
            auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
            ErrorResult err(entry, tag, false);
            err << "DG" << dg_id << "/VD" << id << " is a cache VD for DG" << vd->backend_vd->dg_id << "/VD"
                << vd->backend_vd->vd_id;
        } else if (vd->cache_vd != nullptr) {
            auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
            ErrorResult err(entry, tag, false);
            err << "DG" << dg_id << "/VD" << id << " enabled stripe cache DG" << vd->cache_vd->dg_id << "/VD"
                << vd->cache_vd->vd_id;
        } else if (!vd->exported_targets.empty()) {
            const std::string text = "DG" + std::to_string(dg_id) + "/VD" + std::to_string(id) +
                                     " is exported. Please unexport DG" + std::to_string(dg_id) + "/VD" +
                                     std::to_string(id) + " at first.";
            spdlog::warn("{}{}", tag, text);
            auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
            entry->set_error_message(text);
        } else if (!req->force() && vd->check() < 0) {
            // Force skips only this check; a drive that is really in use then shows up as a
            // failure of the removal below.
            spdlog::warn("{}DG{}/VD{} is busy", tag, dg_id, id);
            auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
            ErrorResult err(entry, tag, false);
            err << "VD" << id << " is busy";
        } else if ((vd->flags & qrapi::VDF_NEED_TRANSFORM) != 0 && dg->state != qrapi::DGS_OPTIMAL &&
                   dg->state != qrapi::DGS_RESYNC) {
            // Such a drive can go only while its group is optimal or resyncing, and force makes no
            // difference.
            auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
            ErrorResult err(entry, tag, false);
            err << "DG" << dg_id << "/VD" << id << " needs transform, can not delete VD when DG is not optimal";
        } else {
            queued.push_back(static_cast<int32_t>(id));
        }
    }

    // Reached also when every id was refused; the reasons are already in the reply.
    if (queued.empty()) return grpc::Status::OK;
    // A VD's record, event and id go only once its device and export are down: a VD still in use
    // (forced past the busy test) stays whole and is reported with its cause.
    std::map<int32_t, int> not_removed;
    // The overall result is only logged. What happens to each drive below depends on whether
    // `not_removed` names it.
    if (int rc = dg->remove_vds(queued, &not_removed); rc != 0)
        spdlog::warn("{}DG{}: VD removal ended with {}", tag, dg_id, rc);
    for (const int32_t vd_id : queued) {
        if (auto failed = not_removed.find(vd_id); failed != not_removed.end()) {
            // -EBUSY is a condition the client can clear, so it gets the same code as the refusals
            // above; other causes are internal errors.
            auto* entry = fail(static_cast<uint32_t>(vd_id),
                               failed->second == -EBUSY ? QRSC_FAILED_PRECONDITION : QRSC_INTERNAL);
            ErrorResult err(entry, tag, false);
            // The map holds negative errno values, so the sign is turned for the message: -16 is
            // looked up as 16.
            err << "DG" << dg_id << "/VD" << vd_id << " could not be stopped: " << std::generic_category().message(-failed->second);
            continue;
        }
        // Only drives that are really gone get here, so a drive that could not be stopped keeps
        // its record and no deletion is logged for it.
        config->remove_vd_conf(dg->dg_id, vd_id);
        if (event_db)
            event_db->log_event(TQ_RAID_VD_DELETED,
                                {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
    }
    return grpc::Status::OK;
}
