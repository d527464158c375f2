// EventList, EventDelete and EventJson: the event log read, trimmed, and its catalogue, with which
// a client turns an event's code and keys into text. The event log logs its own failures.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/qorin_event_db.h"

#include "common/domain/error_status.h"

#include <mutex>
#include <vector>

grpc::Status QorinService::EventList(grpc::ServerContext* /*context*/, const qrapi::EventListRequest* req,
                                     qrapi::EventListReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "EventList", false); !st.ok()) return st;

    const std::vector<uint64_t> types(req->eventtypes().begin(), req->eventtypes().end());
    std::vector<QorinEvent> events;
    if (!event_db || event_db->list_events(req->starttime(), req->endtime(), req->severity(), types, events) != 0) {
        ErrorStatus err(grpc::INTERNAL, false, "");
        err << "Failed to retrieve events from Event DB";
        return err;
    }
    rep->mutable_event_list()->Reserve(static_cast<int>(events.size()));
    for (QorinEvent& event : events) {
        qrapi::EventInfo* info = rep->add_event_list();
        info->set_id(event.id);
        info->set_epoch(event.epoch);
        info->set_severity(event.severity);
        info->set_message_version(event.message_version);
        info->set_event_type(event.event_type);
        auto* keys = info->mutable_event_keys();
        for (auto& [name, value] : event.event_keys) (*keys)[name] = std::move(value);
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::EventDelete(grpc::ServerContext* /*context*/, const qrapi::EventDeleteRequest* req,
                                       qrapi::Void* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "EventDelete", false); !st.ok()) return st;

    if (!event_db || event_db->purge(req->epoch(), req->entries()) < 0) {
        ErrorStatus err(grpc::INTERNAL, false, "");
        err << "Failed to purge events from Event DB";
        return err;
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::EventJson(grpc::ServerContext* /*context*/, const qrapi::EventJsonRequest* /*req*/,
                                     qrapi::EventJsonReply* rep) {
    // No initialised check: a client reads the catalogue before the service is up.
    std::unique_lock<StateLock> lock(state_lock);
    if (event_db) rep->mutable_eventjson_map()->insert(event_db->event_json.begin(), event_db->event_json.end());
    return grpc::Status::OK;
}
