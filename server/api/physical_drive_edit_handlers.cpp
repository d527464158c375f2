// PhysicalDriveEdit (one attribute of one drive: marker, hotspare role, locate LED, SED key) and
// HotspareExport (a global hotspare handed to another host). Both hold the state lock for the whole
// request, so each change ends in one commit.
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/platform_root.h"
#include "common/domain/state_predicates.h"
#include "common/base/text_utils.h"
#include "common/opal/sed_ops.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// The range under which keys are looked up and stored, the same value that creation and deletion
// use, so all three reach the same entry.
constexpr uint32_t SED_RANGE_GLOBAL = 0;

// The copy-destination flag is passed beside the state because PDStateToString takes both into
// account; the refusals below share this text.
std::string state_text(const QorinPhysicalDrive& pd) {
    return PDStateToString(pd.state, (pd.flags & qrapi::PDF_COPY_DST) != 0);
}

// A hotspare target as strtol reads it with base 0 (decimal, 0x hexadecimal, leading-0 octal), but
// only when the whole piece is that number: "abc" or "1x" name no group rather than group 0.
std::optional<int> whole_group_id(const std::string& piece) {
    if (piece.empty()) return std::nullopt;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would otherwise be taken for a failure.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(piece.c_str(), &end, 0);
    // The end pointer catches text without digits ("abc") and trailing characters ("1x"). The int
    // limits matter where long is 64 bits wide: 4294967296 would otherwise be cut to 0 and name
    // group 0. "010" passes and gives 8, "0x10" gives 16.
    if (errno != 0 || end == piece.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

grpc::Status QorinService::PhysicalDriveEdit(grpc::ServerContext* /*context*/,
                                             const qrapi::PhysicalDriveEditRequest* req,
                                             qrapi::PhysicalDriveEditReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    // `val` only: the request may carry SED keys.
    spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req->pd_id(), req->attr(), req->val());
    if (grpc::Status st = check_common_preconditions(*this, "PhysicalDriveEdit", true); !st.ok()) return st;

    // The refusals of this request are not logged.
    auto refuse = [](grpc::StatusCode code) { return ErrorStatus(code, false, ""); };

    const int32_t pd_id = req->pd_id();
    std::string guid;
    // An id unknown to the configuration and a guid without a drive object both end as pds.end(),
    // so one NOT_FOUND answer covers the two cases.
    auto it = config->pd_get_guid_by_id(pd_id, guid) == 0 ? pds.find(guid) : pds.end();
    if (it == pds.end()) {
        ErrorStatus err = refuse(grpc::NOT_FOUND);
        err << "PD" << pd_id << " not found";
        return err;
    }
    const std::shared_ptr<QorinPhysicalDrive> pd = it->second;
    if ((pd->flags & qrapi::PDF_FOREIGN) != 0) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "PD" << pd_id << " not in valid state: " << state_text(*pd);
        return err;
    }

    const std::string& attr = req->attr();
    const std::string& val = req->val();
    if (attr == "marker") {
        const qrapi::PhysicalDriveMarker marker = StringToPDMarker(val);
        if (marker == qrapi::PDM_UNKNOWN) {
            ErrorStatus err = refuse(grpc::INVALID_ARGUMENT);
            err << "Unknown marker";
            return err;
        }
        // Stays null on the plain path and is set only when the assume-clean path has found the
        // drive's group; the end of this branch relies on that.
        std::shared_ptr<QorinDriveGroup> dg;
        int rc = 0;
        // A failed member that kept its records (its group could not run without it) is clean
        // already: assuming so is the plain mark, and no unsafe action.
        const bool kept_in_sync = marker == qrapi::PDM_GOOD && (pd->flags & qrapi::PDF_USED) &&
                                  (pd->flags & (qrapi::PDF_ERROR | qrapi::PDF_DEGRADED)) == qrapi::PDF_ERROR;
        // A used drive being marked good with PDF_ERROR but not PDF_DEGRADED counts as in sync and
        // takes the plain path even when assume_clean is set. With both flags the masked value no
        // longer equals PDF_ERROR, so the checks of the other path apply.
        if (!req->assume_clean() || kept_in_sync) {
            rc = pd->mark(marker, false, false);
        } else {
            // Assuming clean is accepted only for a degraded drive; with nothing to skip, the
            // request is refused rather than quietly treated as a plain mark.
            if ((pd->flags & qrapi::PDF_DEGRADED) == 0) {
                ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
                err << "PD" << pd->pdid_str << " does not need assume clean flag.";
                return err;
            }
            auto dg_it = dgs.find(pd->dg_id);
            if (dg_it == dgs.end()) {
                ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
                err << "PD" << pd->pdid_str << " does not belongs to any DG.";
                return err;
            }
            dg = dg_it->second;
            // The override is left for a group that is down and has no other way up: an active
            // group refuses it, and so does one that can still be forced online. Both checks run
            // before the drive is marked.
            if (ActiveDGState(dg->state)) {
                ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
                err << "PD" << pd->pdid_str << " belonging DG" << dg->dg_id << " is already active.";
                return err;
            }
            if (dg->can_force_online()) {
                ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
                err << "PD" << pd->pdid_str << " belonging DG" << dg->dg_id << " can force online.";
                return err;
            }
            // The second argument passes on the assume-clean choice, and the third tells the drive
            // whether its group counts it as a journal-active member.
            rc = pd->mark(marker, true, dg->is_journal_active_pd(pd_id));
        }
        if (rc < 0) {
            ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
            err << "PD" << pd->pdid_str << " not in valid state: " << state_text(*pd);
            return err;
        }
        // Runs only after an assume-clean mark has succeeded, since dg is null on the plain path
        // and a refused mark has already returned.
        if (dg) dg->unmark_inconsistent("on PD" + std::to_string(pd_id));
        return grpc::Status::OK;
    }

    if (attr == "hotspare") {
        const bool hotspare = hotspare_mgr->is_hotspare(guid);
        // A drive that is not yet a hotspare must be UNCONFIGURED_GOOD, whatever the value. An
        // existing hotspare that has turned UNCONFIGURED_BAD may only be released with "none";
        // giving it a new role is refused.
        if ((!hotspare && pd->state != qrapi::PDS_UNCONFIGURED_GOOD) ||
            (hotspare && pd->state == qrapi::PDS_UNCONFIGURED_BAD && val != "none")) {
            ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
            err << "PD" << pd->pdid_str << " not in valid state: " << state_text(*pd);
            return err;
        }
        if (val == "none") {
            hotspare_mgr->unset_hotspare(pd);
            return grpc::Status::OK;
        }
        if (val == "global") {
            // The single target -1 stands for the global role, in place of a list of group ids.
            hotspare_mgr->set_hotspare(pd, {-1});
            return grpc::Status::OK;
        }
        std::vector<std::string> pieces;
        qorinutils::string_split(val, ", ", pieces);
        // A set, so a group named twice, even as "2" and "0x2", counts once. It is handed over
        // only after every piece has passed, so one bad piece leaves the present role unchanged.
        std::set<int> targets;
        for (const std::string& piece : pieces) {
            const std::optional<int> id = whole_group_id(piece);
            // The id may belong to either kind of group, dgs or md_dgs. The number must name an
            // existing group; a well-formed id that neither map holds is refused with the same
            // message as unreadable text.
            if (!id || (dgs.count(*id) == 0 && md_dgs.count(*id) == 0)) {
                ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
                err << "Invalid DG ID for hotspare: " << piece;
                return err;
            }
            targets.insert(*id);
        }
        hotspare_mgr->set_hotspare(pd, targets);
        return grpc::Status::OK;
    }

    if (attr == "locating") {
        if (val == "start") {
            spdlog::info("PD{}: Start locating", pd->pdid_str);
            pd->set_locating();
        } else if (val == "stop") {
            spdlog::info("PD{}: Stop locating", pd->pdid_str);
            pd->unset_locating();
        } else {
            ErrorStatus err = refuse(grpc::INVALID_ARGUMENT);
            err << "Unknown value: " << val;
            return err;
        }
        return grpc::Status::OK;
    }

    if (attr == "sed_key") {
        const qrapi::PhysicalDriveSedKey& keys = req->sed_key();
        // The drive is changed first and the configuration only after success. The other order
        // could leave a stored key that the drive does not accept.
        const int rc = qorin_os_sed_set_password(qorin_platform_path(pd->dev_path), keys.orig_key(), keys.new_key());
        if (rc == -EPERM) {
            ErrorStatus err = refuse(grpc::INVALID_ARGUMENT);
            err << "PD" << pd->pdid_str << " SED authorization failed";
            return err;
        }
        if (rc == -EOPNOTSUPP) {
            ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
            err << "PD" << pd->pdid_str << " does not support SED operstions";
            return err;
        }
        if (rc != 0) {
            ErrorStatus err = refuse(grpc::INTERNAL);
            err << "PD" << pd->pdid_str << " failed to set SED password: rc = " << rc;
            return err;
        }
        spdlog::info("PD{}: Set new SED key", pd->pdid_str);
        // Only a key the daemon keeps is replaced: a drive whose key the operator holds stays so.
        if (config->has_sed_key(guid, SED_RANGE_GLOBAL)) {
            config->set_sed_key(guid, SED_RANGE_GLOBAL, keys.new_key());
            // The new key is written by pd_id as well as by guid and range, so both forms of the
            // setter receive the same key.
            config->set_sed_key(pd_id, keys.new_key());
            spdlog::info("PD{}: Update new SED key to config", pd->pdid_str);
        }
        return grpc::Status::OK;
    }

    // Each known attribute returns from within its own branch, so only an unrecognised name gets
    // this far.
    ErrorStatus err = refuse(grpc::INVALID_ARGUMENT);
    err << "Unknown attribute: " << attr;
    return err;
}

grpc::Status QorinService::HotspareExport(grpc::ServerContext* /*context*/, const qrapi::HotspareExportRequest* req,
                                          qrapi::HotspareExportReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "HotspareExport", true); !st.ok()) return st;

    static const std::string tag = "HotspareExport: ";
    const int32_t pd_id = req->pd_id();
    std::string guid;
    auto it = config->pd_get_guid_by_id(pd_id, guid) == 0 ? pds.find(guid) : pds.end();
    if (it == pds.end()) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << "PD" << pd_id << " not found";
        return err;
    }
    // Only the global role qualifies. A drive that is hotspare just for certain groups is answered
    // NOT_FOUND, as is one with no role.
    if (!hotspare_mgr->is_global_hotspare(guid)) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << "PD" << pd_id << " is not global hotspare";
        return err;
    }
    const std::shared_ptr<QorinPhysicalDrive>& pd = it->second;
    // Holding the role is not enough: a global hotspare in any state other than UNCONFIGURED_GOOD
    // is not handed over.
    if (pd->state != qrapi::PDS_UNCONFIGURED_GOOD) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "PD" << pd_id << " is not in valid state";
        return err;
    }
    // The last step that changes the drive, taken after all checks have passed; the event is
    // logged afterwards, and only if there is an event log.
    pd->make_foreign();
    if (event_db) event_db->log_event(TQ_RAID_PD_HOTSPARE_EXPORTED, {{"pd_id", std::to_string(pd_id)}});
    return grpc::Status::OK;
}
