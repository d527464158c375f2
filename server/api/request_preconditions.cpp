/*
 * Refuses a request while the service is uninitialised or, if the caller asks, while no controller
 * is online.
 */
#include "server/api/request_preconditions.h"

#include "server/controller/qorin_controller.h"
#include "server/service/qorin_service.h"

#include "common/base/error_status.h"

#include <string>

grpc::Status check_common_preconditions(const QorinService& service, const char* rpc, bool need_controller) {
    if (!service.initialized) {
        ErrorStatus err(grpc::UNAVAILABLE, true, std::string(rpc) + ": ");
        err << "Service not activated";
        return err;
    }
    // The answer comes from walking the map itself, so it must not change meanwhile; an empty map
    // counts as no online controller.
    if (need_controller) {
        bool online = false;
        for (const auto& [id, c] : service.ctlrs) online = online || c->state == qrapi::CTS_ONLINE;
        if (!online) {
            ErrorStatus err(grpc::UNAVAILABLE, true, std::string(rpc) + ": ");
            err << "There is no available online controller";
            return err;
        }
    }
    return grpc::Status::OK;
}
