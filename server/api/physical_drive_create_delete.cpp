// PhysicalDriveCreate and PhysicalDriveDelete: devices of the host become physical drives, and
// drives that no group uses are given back. Both hold the state lock for the whole request; the drive
// objects are built and torn down on parallel jobs that never take the service mutex and meet the
// handler under a mutex local to the request.
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/base/platform_root.h"
#include "common/base/text_utils.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/opal/sed_ops.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Used only in the text of the refusal. What triggers that refusal is a negative id from
// create_pd_conf, so changing this number alone does not move the limit.
constexpr int MAX_PD_NUMBER = 32;
constexpr uint32_t SED_RANGE_GLOBAL = 0;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Turns the request's three switches into one bit mask, which is applied to every device of the
// request. With none set the result is 0; with door_bell_forward and blkfwd_discard_zero it is
// PDF_DBLFWD | PDF_BLKFWD_DISCARD_ZERO.
uint32_t requested_pd_flags(const qrapi::PhysicalDriveCreateRequest& req) {
    uint32_t flags = 0;
    if (req.door_bell_forward()) flags |= qrapi::PDF_DBLFWD;
    if (req.disable_write_uncor()) flags |= qrapi::PDF_DISABLE_WRUNCOR;
    if (req.blkfwd_discard_zero()) flags |= qrapi::PDF_BLKFWD_DISCARD_ZERO;
    return flags;
}

// The failure of one device; the item's code is set at once, the message when the result goes.
ErrorResult<qrapi::PhysicalDriveCreateResult*> create_failure(qrapi::PhysicalDriveCreateResult*& item,
                                                              grpc::StatusCode code) {
    item->set_code(code);
    return ErrorResult<qrapi::PhysicalDriveCreateResult*>(item, "PDCreate: ", false);
}

}  // namespace

grpc::Status QorinService::PhysicalDriveCreate(grpc::ServerContext*, const qrapi::PhysicalDriveCreateRequest* req,
                                               qrapi::PhysicalDriveCreateReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status s = check_common_preconditions(*this, "PhysicalDriveCreate", true); !s.ok()) return s;

    // Ids and attribute names only: the request may carry SED keys.
    spdlog::debug("PDCreate: {} device(s), sed_init_type {}, wipe_meta {}", req->nvme_devs_size(),
                  static_cast<int>(req->sed_init_type()), req->wipe_meta());

    NVMeRoot scan;
    NVMeRoot* scan_ptr = qorin_nvme_scan(scan) == 0 ? &scan : nullptr;  // else each check scans itself
    // Both sets live as long as the request and are passed to every pre_create_check, so what is
    // gathered for one device is still there when the next is checked.
    std::set<std::string> root_guids;
    std::set<std::string> seen_guids;
    const uint32_t flags = requested_pd_flags(*req);
    // Bytes to 512-byte sectors, rounding down: 1000000 bytes become 1953 sectors and the
    // remaining 64 bytes are dropped. A size of 0, or any below 512, gives 0.
    const uint64_t restricted_nr_sects = req->restricted_size() / 512;
    const auto sed_type = req->sed_init_type();
    // Fixed for the whole request, since one SED mode covers all devices. The jobs use it to tell
    // whether a failed creation has a stored key to take back.
    const bool sed_key_stored_on_success =
        sed_type == qrapi::PDIT_SED_TAKE_OWNERSHIP || sed_type == qrapi::PDIT_SED_IMPORT_KEY;
    const auto mode = req->wipe_meta() ? QorinPhysicalDrive::PDCM_NEW_REWRITE : QorinPhysicalDrive::PDCM_NEW;
    const qrapi::PhysicalDriveSedKey& keys = req->sed_key();

    std::mutex req_mutex;  // the configuration, `pds` and the event log between handler and jobs
    ParallelRunner runner;

    // Checks, SED work and the configuration record are done here one device after another; only
    // building the drive object goes to a job. A refused device gets its result and the loop moves
    // on.
    for (const std::string& dev : req->nvme_devs()) {
        const std::string name = qorin_string_trim_tail(dev);
        qrapi::PhysicalDriveCreateResult* item = rep->add_pds();
        // The id stays -1 unless the job succeeds, so a failed device never shows a valid id. The
        // name is the trimmed one, which is also what is checked below.
        item->set_pd_id(-1);
        item->set_reqname(name);

        QorinPhysicalDrive::PDAttrs attrs;
        std::string err;
        if (int rc = QorinPhysicalDrive::pre_create_check(name, req->blkfwd_discard_zero(), attrs, err, &root_guids,
                                                          &seen_guids, scan_ptr);
            rc < 0) {
            create_failure(item, rc == -2 ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::FAILED_PRECONDITION)
                << err;
            continue;
        }
        const std::string& guid = attrs.guid;
        item->set_guid(guid);
        const std::string node = qorin_platform_path(attrs.path);

        // Needed from the second device on: jobs started for earlier devices may already be
        // changing pds and the configuration. It is held through the SED calls, up to the release
        // before the job starts.
        std::unique_lock<std::mutex> req_lock(req_mutex);
        // The refusal of this entry: the request mutex goes before the result is written.
        auto refuse = [&](grpc::StatusCode code) {
            req_lock.unlock();
            return create_failure(item, code);
        };
        if (pds.count(guid) != 0) {
            refuse(grpc::StatusCode::ALREADY_EXISTS) << "Device " << guid << " has been created already";
            continue;
        }
        if (sed_type != qrapi::PDIT_SED_NONE && attrs.type != qrapi::PDT_NVME_PCI) {
            refuse(grpc::StatusCode::INVALID_ARGUMENT)
                << "Device " << quoted(guid) << ": SED is supported only for NVMe PCI drives";
            continue;
        }
        // Only import is refused when a key is already stored for this device, so an import cannot
        // overwrite it. This comes before any SED command is sent to the drive.
        if (sed_type == qrapi::PDIT_SED_IMPORT_KEY && config->has_sed_key(guid, SED_RANGE_GLOBAL)) {
            refuse(grpc::StatusCode::FAILED_PRECONDITION) << "Device " << quoted(guid) << " already has SED key";
            continue;
        }
        bool key_stored = false;
        if (sed_type == qrapi::PDIT_SED_IMPORT_KEY || sed_type == qrapi::PDIT_SED_TAKE_OWNERSHIP) {
            const bool import = sed_type == qrapi::PDIT_SED_IMPORT_KEY;
            int rc;
            // Import only verifies that the given key opens the drive and leaves the drive's key
            // as it is. Taking ownership uses the PSID or original key from the request together
            // with the new key.
            if (import) {
                spdlog::info("CreatePD: import SED key for device \"{}\"", guid);
                rc = qorin_os_sed_verify_key(node, keys.orig_key());
            } else {
                spdlog::info("CreatePD: SED take ownership with new key for device \"{}\"", guid);
                rc = qorin_os_sed_take_ownership(node, keys.psid(), keys.orig_key(), keys.new_key());
            }
            // The results -1 and -95 are -EPERM and -EOPNOTSUPP on Linux, the names under which
            // PhysicalDriveEdit tests its SED call. They get their own status codes; any other
            // non-zero value is reported as INTERNAL with the number in the text.
            if (rc == -1) {
                refuse(grpc::StatusCode::INVALID_ARGUMENT) << "SED authorization failed for device " << quoted(guid);
                continue;
            }
            if (rc == -95) {
                refuse(grpc::StatusCode::FAILED_PRECONDITION)
                    << "Device " << quoted(guid) << " does not support SED operstions";
                continue;
            }
            if (rc != 0) {
                refuse(grpc::StatusCode::INTERNAL)
                    << (import ? "Failed to import sed_key for device " : "Failed to take ownership for device ")
                    << quoted(guid) << ": rc = " << rc;
                continue;
            }
            // Stores the key that now opens the drive: the original one after an import, since
            // nothing changed on the drive, and the new one after taking ownership. It is written
            // only once the SED call has succeeded.
            config->set_sed_key(guid, SED_RANGE_GLOBAL, import ? keys.orig_key() : keys.new_key());
            key_stored = true;
        }

        // Reserves the id by writing the drive's record before the drive object exists; the job
        // reads the record back by this id. A negative id means there was no room.
        const int id = config->create_pd_conf(guid, attrs.type, flags, restricted_nr_sects, attrs.timeout_ms);
        if (id < 0) {
            // A refused device keeps no key of this request, as a failed creation job does.
            if (key_stored) config->remove_sed_key(guid, SED_RANGE_GLOBAL);
            refuse(grpc::StatusCode::RESOURCE_EXHAUSTED) << "Exceed max PD number: " << MAX_PD_NUMBER;
            continue;
        }
        // The job locks this same mutex, so it is released before the job is handed over.
        req_lock.unlock();

        // The guid is copied because attrs ends with this pass of the loop. The item pointer stays
        // good, as a protobuf repeated message field does not move its elements when more are
        // added. The request mutex is taken by reference, which holds because gather() runs before
        // the handler returns.
        runner.run([this, &req_mutex, id, guid, item, mode, sed_key_stored_on_success]() mutable {
            qrapi::PhysicalDriveConfig record;
            {
                std::lock_guard<std::mutex> g(req_mutex);
                // The record is copied under the mutex and the mutex dropped again, so that
                // QorinPhysicalDrive::create, the slow part, runs side by side for several
                // devices.
                record = config->get_pd_conf(id);
            }
            std::shared_ptr<QorinPhysicalDrive> pd = QorinPhysicalDrive::create(handle, record, mode);

            // Held to the end of the job: it covers the insertion into pds, the event, the reply
            // item and, on failure, the removal of the configuration entries.
            std::lock_guard<std::mutex> g(req_mutex);
            // Two outcomes count as failure: no object at all, and an object that was built but
            // whose drive is MISSING. Neither reaches pds.
            if (pd && pd->state != qrapi::PDS_MISSING) {
                pds[guid] = pd;
                event_db->log_event(TQ_RAID_PD_CREATED, {{"pd_id", pd->pdid_str}});
                item->set_pd_id(id);
                item->set_code(0);
                item->set_pd_uuid(pd->uuid);
                return 0;
            }
            pd.reset();  // a drive built MISSING is dropped
            create_failure(item, grpc::StatusCode::NOT_FOUND) << "Failed to create PD with " << quoted(guid);
            // Undoes what the handler wrote before the job started, so a failed device leaves
            // neither a drive record nor a key of this request in the configuration.
            config->remove_pd_conf(id);
            if (sed_key_stored_on_success) config->remove_sed_key(guid, SED_RANGE_GLOBAL);
            return 0;
        });
    }
    // Must stay ahead of the return: the jobs use the request mutex and the reply, and they change
    // pds while only this handler holds the state lock for them.
    runner.gather();
    return grpc::Status::OK;
}

grpc::Status QorinService::PhysicalDriveDelete(grpc::ServerContext*, const qrapi::PhysicalDriveDeleteRequest* req,
                                               qrapi::PhysicalDriveDeleteReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status s = check_common_preconditions(*this, "PhysicalDriveDelete", false); !s.ok()) return s;

    // Adds the failed entry, points the caller's item at it and returns the result that takes the
    // message. Drives that were deleted get no entry.
    auto failure = [rep](qrapi::FailedIDStatus*& item, grpc::StatusCode code, uint32_t id) {
        item = rep->add_failed_pds();
        item->set_id(id);
        item->set_code(static_cast<uint32_t>(code));
        return ErrorResult<qrapi::FailedIDStatus*>(item, "DeletePD: ", false);
    };

    ParallelRunner runner;
    std::vector<std::string> deleted;  // labels, in request order
    for (const uint32_t id : req->pd_ids()) {
        qrapi::FailedIDStatus* item = nullptr;
        std::string guid;
        // Two lookups in turn, id to guid in the configuration and guid to object in pds, with
        // separate texts so that a mismatch between the two can be seen. A repeated id fails here
        // or at the next lookup, because the first pass removed the drive from both.
        if (config->pd_get_guid_by_id(static_cast<int>(id), guid) != 0) {
            failure(item, grpc::StatusCode::NOT_FOUND, id) << "PD" << id << " not in qorin config";
            continue;
        }
        auto it = pds.find(guid);
        if (it == pds.end()) {
            failure(item, grpc::StatusCode::NOT_FOUND, id) << "PD" << id << " not in physical_drives";
            continue;
        }
        // A copy of the pointer, not a reference into the map, because the map entry is erased
        // before the pointer is handed to the job.
        std::shared_ptr<QorinPhysicalDrive> pd = it->second;
        // A drive that belongs to a group is refused before anything is changed, and the message
        // names the group.
        if ((pd->flags & qrapi::PDF_USED) != 0) {
            failure(item, grpc::StatusCode::FAILED_PRECONDITION, id)
                << "PD" << pd->pdid_str << " is still used by DG" << pd->dg_id;
            continue;
        }
        // The revert is authorised with the key kept in the configuration, so a drive without a
        // stored key cannot be erased this way. Any failure leaves the drive in place: it keeps
        // its record, its hotspare role and its key.
        if (req->secure_erase()) {
            const std::string key = config->get_sed_key(guid, SED_RANGE_GLOBAL);
            if (key.empty()) {
                failure(item, grpc::StatusCode::FAILED_PRECONDITION, id)
                    << "PD" << pd->pdid_str << " has no SED key so cannot do secure erase";
                continue;
            }
            const int rc = qorin_os_sed_revert(qorin_platform_path(pd->dev_path), key);
            if (rc == -95) {
                failure(item, grpc::StatusCode::FAILED_PRECONDITION, id)
                    << "PD" << pd->pdid_str << " does not support SED operations";
                continue;
            }
            if (rc != 0) {
                failure(item, grpc::StatusCode::FAILED_PRECONDITION, id)
                    << "PD" << pd->pdid_str << " failed to do SED secure erase: " << rc;
                continue;
            }
            // Removed only after the revert has succeeded; until then the key is still needed for
            // another attempt.
            config->remove_sed_key(guid, SED_RANGE_GLOBAL);
        }

        // The role and the record are withdrawn while pd is still valid here. The label is saved
        // as well, since the object may be gone by the time the events are written.
        hotspare_mgr->unset_hotspare(pd);
        config->remove_pd_conf(pd->pd_id);
        deleted.push_back(pd->pdid_str);
        pds.erase(it);
        // The job holds the last reference, so the drives are torn down in parallel.
        runner.run([pd = std::move(pd)]() mutable {
            pd.reset();
            return 0;
        });
    }
    runner.gather();
    // Logged after all teardowns have finished and from this thread only, which is why no request
    // mutex is needed here, unlike in creation.
    for (const std::string& label : deleted) event_db->log_event(TQ_RAID_PD_DELETED, {{"pd_id", label}});
    return grpc::Status::OK;
}
