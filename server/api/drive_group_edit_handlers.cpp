// Changing one attribute of one drive group per request: background-task speeds, the members' locate
// LEDs, rescue mode, the preferred controller, automatic failover, forced and manual online, the
// group's and the members' write caches, SPDK hand-over and the journal mode. Every check of an
// attribute runs before anything changes, so a refusal leaves the group as it was.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"
#include "server/controller/qorin_controller.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

namespace {

const std::string TAG = "DriveGroupEdit: ";

// The request's attribute name is handed on to `set_speed` unchanged, so these spellings must be
// ones it knows. The array length is fixed and has to grow with the list.
constexpr std::array<std::string_view, 6> SPEED_ATTRS{"rebuild_speed", "init_speed",     "cc_speed",
                                                      "resync_speed",  "copyback_speed", "transform_speed"};

bool is_speed_attr(const std::string& attr) {
    for (const auto name : SPEED_ATTRS)
        if (attr == name) return true;
    return false;
}

// The values are matched exactly: "Normal" is not a speed.
qrapi::RebuildSpeed exact_speed(const std::string& val) {
    const qrapi::RebuildSpeed speed = StringToRebuildSpeed(val);
    // Converting back and comparing refuses any spelling the first conversion tolerates but does
    // not itself produce. Zero stands for no match, which the caller tests.
    return speed != 0 && RBSToString(speed) == val ? speed : static_cast<qrapi::RebuildSpeed>(0);
}

// An empty optional marks an unknown text, so no mode value has to double as the error.
std::optional<qrapi::DriveGroupJournalMode> exact_journal_mode(const std::string& val) {
    if (val == "always_off") return qrapi::DGJ_ALWAYS_OFF;
    if (val == "degrade_only") return qrapi::DGJ_DEGRADE_ONLY;
    if (val == "always_on") return qrapi::DGJ_ALWAYS_ON;
    return std::nullopt;
}

// A controller id as strtol reads it (leading blanks and a sign, up to the first non-digit); none
// when no digit leads or the value is outside the int range.
std::optional<int> parse_leading_int(const std::string& text) {
    // For " +12abc" the blank and the plus are skipped and 12 is returned. For "+-3" the plus
    // stays, because no digit follows it, and the parse then fails.
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    // from_chars takes a minus but not a plus.
    if (pos + 1 < text.size() && text[pos] == '+' && std::isdigit(static_cast<unsigned char>(text[pos + 1]))) ++pos;
    int value = 0;
    const char* first = text.data() + pos;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value, 10);
    // The error code covers both a missing number, as in "abc" or a lone "-", and one past the int
    // range, as in "99999999999". Text after the digits is ignored.
    if (ec != std::errc() || end == first) return std::nullopt;
    return value;
}

}  // namespace

grpc::Status QorinService::DriveGroupEdit(grpc::ServerContext* /*context*/, const qrapi::DriveGroupEditRequest* req,
                                          qrapi::DriveGroupEditReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupEdit", true); !st.ok()) return st;

    const int32_t id = req->dg_id();
    const std::string& attr = req->attr();
    const std::string& val = req->val();
    // Builds a refusal with the common tag in front; the branches below return its result
    // directly, which ends the request.
    auto refuse = [&](grpc::StatusCode code, const std::string& message) -> grpc::Status {
        ErrorStatus err(code, false, TAG);
        err << message;
        return err;
    };
    const std::string dg_name = "DG" + std::to_string(id);

    // The id is looked up among both kinds of group; either pointer may be null.
    std::shared_ptr<QorinDriveGroup> dg = get_dg(id);
    std::shared_ptr<QorinMDDriveGroup> md = get_md_dg(id);
    if (!dg && !md) return refuse(grpc::NOT_FOUND, dg_name + " not found");
    // This line lets the rest use `dg` unchecked: past it, any attribute other than "locating"
    // implies that `md` is null, and then `dg` is not. Only the locating branch has to handle both
    // kinds, so an attribute newly opened to MD groups needs its own null check.
    if (md && attr != "locating") return refuse(grpc::FAILED_PRECONDITION, "Action is not supported for MD " + dg_name);

    if (is_speed_attr(attr)) {
        const qrapi::RebuildSpeed speed = exact_speed(val);
        if (speed == 0) return refuse(grpc::INVALID_ARGUMENT, TAG + "invalid speed value: " + val);
        dg->set_speed(attr, speed);
        spdlog::info("DG{}: {} changed to {}", id, attr, val);
        return grpc::Status::OK;
    }

    if (attr == "locating") {
        const bool start = val == "start";
        if (!start && val != "stop") return refuse(grpc::INVALID_ARGUMENT, attr + ": Invalid value: " + val);
        spdlog::info("DG{}: {} locating", id, start ? "Start" : "Stop");
        // `dg` is preferred; `md` is read only when `dg` is null, in which case the checks above
        // guarantee it exists.
        const std::vector<std::shared_ptr<QorinPhysicalDrive>>& members = dg ? dg->members : md->pds;
        for (const auto& pd : members) {
            // A member slot can be empty; the LEDs of the others are still switched.
            if (!pd) continue;
            if (start)
                pd->set_locating();
            else
                pd->unset_locating();
        }
        return grpc::Status::OK;
    }

    if (attr == "rescue_mode") {
        // Only "on" is accepted, so rescue mode cannot be left through this attribute.
        if (val != "on") return refuse(grpc::INVALID_ARGUMENT, attr + ": Invalid value: " + val);
        // Tested first, so a corrupted table is the reason given even when the group is not in
        // failed state or is already in rescue mode.
        if (dg->flags & qrapi::DGF_ALLOC_TABLE_CORRUPTED)
            return refuse(grpc::FAILED_PRECONDITION, dg_name + "'s allocation table is corrupted");
        // The inconsistent flag is what the messages here call the failed state.
        if (!(dg->flags & qrapi::DGF_INCONSISTENT))
            return refuse(grpc::FAILED_PRECONDITION, dg_name + " is not in failed state");
        if (dg->flags & qrapi::DGF_RESCUE)
            return refuse(grpc::FAILED_PRECONDITION, dg_name + " is already in rescue mode");
        dg->set_rescue();
        return grpc::Status::OK;
    }

    if (attr == "controller") {
        // A value without digits or past the int range is refused as such; it never escapes as an
        // exception.
        const std::optional<int> ctlr_id = parse_leading_int(val);
        if (!ctlr_id) return refuse(grpc::INVALID_ARGUMENT, attr + ": Invalid value: " + val);
        const std::string ctlr_name = "Controller" + std::to_string(*ctlr_id);
        // Negative ids are sorted out before the cast, which would turn -1 into 4294967295. They
        // end up as "does not exist", like any other unknown id.
        auto it = *ctlr_id < 0 ? ctlrs.end() : ctlrs.find(static_cast<uint32_t>(*ctlr_id));
        if (it == ctlrs.end() || !it->second) return refuse(grpc::FAILED_PRECONDITION, ctlr_name + " does not exist");
        // Naming the current preference again is refused, so it does not trigger a migration.
        if (*ctlr_id == dg->prefer_controller)
            return refuse(grpc::FAILED_PRECONDITION, ctlr_name + " is already the preferred controller of " + dg_name);
        if (it->second->state != qrapi::CTS_ONLINE)
            return refuse(grpc::FAILED_PRECONDITION, ctlr_name + " is unavailable");
        // The group is not moved here. The handler records the preference, raises the migrate flag
        // and updates the stored configuration; `dg->ctlr` stays as it is.
        dg->prefer_controller = *ctlr_id;
        dg->transient_flags |= qrapi::DGTF_NEED_MIGRATE;
        config->update_dg_conf(dg->conf_view());
        return grpc::Status::OK;
    }

    if (attr == "auto_failover") {
        // Asking for the setting already in force is an error here, whereas "vwc" below accepts it
        // silently.
        const bool on = (dg->flags & qrapi::DGF_AUTO_FAILOVER) != 0;
        if (val == "enable") {
            if (on) return refuse(grpc::FAILED_PRECONDITION, dg_name + " is already enable auto failover.");
            dg->flags |= qrapi::DGF_AUTO_FAILOVER;
        } else if (val == "disable") {
            if (!on) return refuse(grpc::FAILED_PRECONDITION, dg_name + " is already disable auto failover.");
            dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_AUTO_FAILOVER);
        } else {
            return refuse(grpc::INVALID_ARGUMENT, attr + ": Invalid value: " + val);
        }
        // Reached only when the flag has really changed, as every other path has returned.
        config->update_dg_conf(dg->conf_view());
        return grpc::Status::OK;
    }

    if (attr == "marker") {
        if (val == "forced_online") {
            if (!(dg->flags & qrapi::DGF_INCONSISTENT))
                return refuse(grpc::FAILED_PRECONDITION, dg_name + " is not in failed state");
            // Asked before `set_forced_online`, so a group with too few healthy members is refused
            // untouched.
            if (!dg->can_force_online())
                return refuse(grpc::FAILED_PRECONDITION, dg_name + " does not have enough healthy PDs to go online.");
            dg->set_forced_online();
            return grpc::Status::OK;
        }
        // The method checks the group itself, and its result selects the answer: 0 is success,
        // -EINVAL concerns the journal or the state, and any other value is reported as too few
        // available members.
        switch (dg->set_manual_online()) {
        case 0: return grpc::Status::OK;
        case -EINVAL:
            return refuse(grpc::FAILED_PRECONDITION, dg_name + " Journal did not enabled or not in OFFLINE state.");
        default: return refuse(grpc::FAILED_PRECONDITION, dg_name + " Insufficient available PD to go online.");
        }
    }

    if (attr == "vwc") {
        if (val != "on" && val != "off") return refuse(grpc::INVALID_ARGUMENT, "Unknown value: " + val);
        const bool on = val == "on";
        // Compares the present bit with the wanted one; a repeated request answers OK without
        // writing the configuration.
        if (((dg->flags & qrapi::DGF_VWC_ON) != 0) != on) {
            if (on)
                dg->flags |= qrapi::DGF_VWC_ON;
            else
                dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_VWC_ON);
            config->update_dg_conf(dg->conf_view());
        }
        return grpc::Status::OK;
    }

    if (attr == "pd_vwc") {
        if (val != "on" && val != "off") return refuse(grpc::INVALID_ARGUMENT, "Unknown value: " + val);
        // The method reports in negative errno values, and the three cases below turn them into
        // the text the client sees.
        switch (dg->set_pd_vwc(val == "on")) {
        case -EALREADY: return refuse(grpc::FAILED_PRECONDITION, "PD volatile write cache setting already set.");
        case -EOPNOTSUPP: return refuse(grpc::FAILED_PRECONDITION, "Member PD does not support volatile write cache.");
        case -EINVAL:
            return refuse(grpc::FAILED_PRECONDITION, "Member PD does not support toggling volatile write cache.");
        default: return grpc::Status::OK;
        }
    }

    if (attr == "spdk_bdev") {
        if (val == "enable") {
            // Already enabled and busy have their own messages; any other failure points the user
            // to the kernel parameter.
            switch (dg->enable_spdk_bdev()) {
            case 0: return grpc::Status::OK;
            case -EALREADY: return refuse(grpc::FAILED_PRECONDITION, dg_name + " is already enabled for SPDK.");
            case -EBUSY: return refuse(grpc::FAILED_PRECONDITION, dg_name + " is busy.");
            default:
                return refuse(grpc::FAILED_PRECONDITION, "Cannot enable 'spdk_bdev' for " + dg_name +
                                                             ". Does kernel param 'allow_spdk_bdev' enabled?");
            }
        }
        if (val == "disable") {
            switch (dg->disable_spdk_bdev()) {
            case 0: return grpc::Status::OK;
            case -EALREADY: return refuse(grpc::FAILED_PRECONDITION, dg_name + " is already disabled for SPDK.");
            case -EBUSY: return refuse(grpc::FAILED_PRECONDITION, dg_name + " is in use by some SPDK app.");
            default: return refuse(grpc::FAILED_PRECONDITION, "Cannot disable 'spdk_bdev' for " + dg_name);
            }
        }
        // Every case of both switches returns, so only a value other than "enable" and "disable"
        // gets here.
        return refuse(grpc::INVALID_ARGUMENT, "Unknown value: " + val);
    }

    if (attr == "journal") {
        const std::optional<qrapi::DriveGroupJournalMode> mode = exact_journal_mode(val);
        if (!mode) return refuse(grpc::INVALID_ARGUMENT, "Unknown value: " + val);
        // Applies to all three modes: without journal space even "always_off" is refused.
        if (!(dg->flags & qrapi::DGF_HAS_JOURNAL_SPACE))
            return refuse(grpc::FAILED_PRECONDITION, dg_name + " is not capable to enable journal.");
        // The mode must not change under a running resync, so the client has to repeat the request
        // once it is over.
        if (dg->state == qrapi::DGS_RESYNC)
            return refuse(grpc::FAILED_PRECONDITION, dg_name + "  Cannot edit journal mode when RESYNC.");
        dg->set_journal_mode(*mode);
        return grpc::Status::OK;
    }

    // Each branch above returns on all its paths, so only an unmatched name arrives here. For an
    // MD group such a name was already refused near the top, with a different message.
    return refuse(grpc::INVALID_ARGUMENT, "Unknown attribute: " + attr);
}
