// ConfigEdit, ConfigDescribe and ConfigDelete: the SED keys kept per drive GUID and locking range,
// and the LED configuration in force. Keys go into the store masked and never come back out: no
// reply, log line or event carries one.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"
#include "server/led/qorin_led_manager.h"

#include "common/domain/error_status.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

grpc::Status unknown_config_type(qrapi::ConfigType type) {
    ErrorStatus err(grpc::NOT_FOUND, false, "");
    err << "Unknown config type: " << static_cast<int>(type);
    return err;
}

// The drive records' plain range-0 copies of `guid` (of every drive when empty) follow the SED
// store again, as start-up sets them; a deleted key leaves no copy behind for the next commit.
void refresh_plain_sed_keys(QorinConfig& config, const std::string& guid) {
    std::vector<std::pair<int, std::string>> records;
    for (const auto& [id, record] : config.stored().pd_map_v3())
        if (guid.empty() || record.guid() == guid) records.emplace_back(id, record.guid());
    for (const auto& [id, record_guid] : records) config.set_sed_key(id, config.get_sed_key(record_guid, 0));
}

}  // namespace

grpc::Status QorinService::ConfigEdit(grpc::ServerContext* /*context*/, const qrapi::ConfigEditRequest* req,
                                      qrapi::ConfigEditReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "ConfigEdit", false); !st.ok()) return st;
    if (req->type() != qrapi::CT_SED) return unknown_config_type(req->type());

    // A request carrying led_conf reads as an empty SED part.
    const qrapi::SedConfig& sed = req->sed_conf();
    // The key is masked with the GUID, so a GUID must have a character; checked for every entry
    // before any is stored, so the request is all or nothing.
    for (const auto& [guid, key] : sed.key_map()) {
        if (guid.empty()) {
            ErrorStatus err(grpc::INVALID_ARGUMENT, true, "ConfigEdit: ");
            err << "Invalid GUID in SED config";
            return err;
        }
    }
    for (const auto& [guid, key] : sed.key_map())
        for (const auto& [range, value] : key.range_key()) config->set_sed_key(guid, range, value);
    return grpc::Status::OK;
}

grpc::Status QorinService::ConfigDescribe(grpc::ServerContext* /*context*/, const qrapi::ConfigDescribeRequest* req,
                                          qrapi::ConfigDescribeReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "ConfigDescribe", false); !st.ok()) return st;

    switch (req->type()) {
    case qrapi::CT_LED: {
        if (led_mgr) {
            std::lock_guard<std::mutex> g(led_mgr->mutex);
            if (led_mgr->conf.configured) {
                *rep->mutable_led_conf() = led_mgr->applied_conf;
                return grpc::Status::OK;
            }
        }
        ErrorStatus err(grpc::NOT_FOUND, false, "");
        err << "LED config does not exist";
        return err;
    }
    case qrapi::CT_SED:
        for (const auto& [guid, key] : config->stored().sed_conf().key_map())
            rep->mutable_sed_reply()->add_guids(guid);
        return grpc::Status::OK;
    default:
        return unknown_config_type(req->type());
    }
}

grpc::Status QorinService::ConfigDelete(grpc::ServerContext* /*context*/, const qrapi::ConfigDeleteRequest* req,
                                        qrapi::ConfigDeleteReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "ConfigDelete", false); !st.ok()) return st;

    switch (req->type()) {
    case qrapi::CT_LED:
        if (led_mgr) {
            led_mgr->clear_conf();
        } else {
            // No manager, nothing in force: the stored configuration still goes, as the request asks.
            config->mutable_stored()->clear_led_conf();
            config->changed = true;
        }
        return grpc::Status::OK;
    case qrapi::CT_SED: {
        const qrapi::SedDeleteRequest& sed = req->sed_req();
        if (sed.flags() == 1) {
            config->mutable_stored()->clear_sed_conf();
            config->changed = true;
            refresh_plain_sed_keys(*config, {});
            return grpc::Status::OK;
        }
        // The range the client names; an old client that sends none means range 0.
        if (!config->has_sed_key(sed.guid(), sed.range())) {
            ErrorStatus err(grpc::NOT_FOUND, false, "");
            err << sed.guid() << " not found in SED key map";
            return err;
        }
        config->remove_sed_key(sed.guid(), sed.range());
        if (!sed.guid().empty()) refresh_plain_sed_keys(*config, sed.guid());
        return grpc::Status::OK;
    }
    default:
        return unknown_config_type(req->type());
    }
}
