// What a controller's core daemon reported through its status fetch, kept until the consumers
// take it: drive-group and drive events per group, the latest rebuild status per group, dropped
// event counts and consistency-check counters. Every operation takes the store's own mutex, a leaf
// lock: nothing else is called while it is held.
#pragma once

#include "qorincore.pb.h"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>

class CoreStatus {
public:
    using EventCounts = std::map<qrapi::GdevEventType, uint32_t>;

    CoreStatus() = default;
    CoreStatus(const CoreStatus&) = delete;
    CoreStatus& operator=(const CoreStatus&) = delete;

    // Stored under the status's own dg_id, replacing that group's previous status.
    void update_rebuild_status(const qrcore::GdevRebuildStatus& status);
    // 0 with the group's status moved to `out` when its rebuild_type shares a bit with `type_mask`;
    // -2 and nothing changed otherwise.
    int pop_rebuild_status(uint32_t dg_id, uint32_t type_mask, qrcore::GdevRebuildStatus& out);
    void clear_rebuild_status();

    void append_dg_event(const qrapi::GdevDGEvent& event);
    std::list<qrapi::GdevDGEvent> pop_dg_events(uint32_t dg_id);
    void append_pd_event(const qrapi::GdevPDEvent& event);
    std::list<qrapi::GdevPDEvent> pop_pd_events(uint32_t dg_id);

    void inc_dropped_event(qrapi::GdevEventType type, uint32_t count);
    EventCounts pop_dropped_events();
    EventCounts pop_cc_event_counter();
    // Every event list and counter; the rebuild statuses stay.
    void clear_events();

private:
    void _inc_cc_event_counter(qrapi::GdevEventType type, uint32_t count);  // under mutex

    std::mutex mutex;
    std::map<uint32_t, qrcore::GdevRebuildStatus> rebuild_status;
    std::map<uint32_t, std::list<qrapi::GdevDGEvent>> dg_events;
    std::map<uint32_t, std::list<qrapi::GdevPDEvent>> pd_events;
    EventCounts dropped_events;
    EventCounts cc_event_counter;  // consistency-check types only, delivered and dropped
};
