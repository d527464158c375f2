#include "server/controller/core_status.h"

#include <utility>

namespace {

bool is_cc_type(qrapi::GdevEventType type) {
    return type == qrapi::GEVT_CC_FOUND_INCONSISTENT || type == qrapi::GEVT_CC_FORCE_RESYNCED ||
           type == qrapi::GEVT_CC_REPAIRED;
}

template <typename Event>
std::list<Event> pop_list(std::map<uint32_t, std::list<Event>>& lists, uint32_t dg_id) {
    auto it = lists.find(dg_id);
    if (it == lists.end()) return {};
    std::list<Event> out = std::move(it->second);
    lists.erase(it);
    return out;
}

}  // namespace

void CoreStatus::update_rebuild_status(const qrcore::GdevRebuildStatus& status) {
    std::lock_guard<std::mutex> g(mutex);
    rebuild_status[static_cast<uint32_t>(status.dg_id())] = status;
}

int CoreStatus::pop_rebuild_status(uint32_t dg_id, uint32_t type_mask, qrcore::GdevRebuildStatus& out) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = rebuild_status.find(dg_id);
    if (it == rebuild_status.end() || (it->second.rebuild_type() & type_mask) == 0) return -2;
    out = std::move(it->second);
    rebuild_status.erase(it);
    return 0;
}

void CoreStatus::clear_rebuild_status() {
    std::lock_guard<std::mutex> g(mutex);
    rebuild_status.clear();
}

void CoreStatus::append_dg_event(const qrapi::GdevDGEvent& event) {
    std::lock_guard<std::mutex> g(mutex);
    dg_events[event.dg_id()].push_back(event);
    if (is_cc_type(event.event_type())) _inc_cc_event_counter(event.event_type(), 1);
}

std::list<qrapi::GdevDGEvent> CoreStatus::pop_dg_events(uint32_t dg_id) {
    std::lock_guard<std::mutex> g(mutex);
    return pop_list(dg_events, dg_id);
}

void CoreStatus::append_pd_event(const qrapi::GdevPDEvent& event) {
    std::lock_guard<std::mutex> g(mutex);
    pd_events[event.dg_id()].push_back(event);
}

std::list<qrapi::GdevPDEvent> CoreStatus::pop_pd_events(uint32_t dg_id) {
    std::lock_guard<std::mutex> g(mutex);
    return pop_list(pd_events, dg_id);
}

void CoreStatus::inc_dropped_event(qrapi::GdevEventType type, uint32_t count) {
    std::lock_guard<std::mutex> g(mutex);
    dropped_events[type] += count;
    if (is_cc_type(type)) _inc_cc_event_counter(type, count);
}

void CoreStatus::_inc_cc_event_counter(qrapi::GdevEventType type, uint32_t count) { cc_event_counter[type] += count; }

CoreStatus::EventCounts CoreStatus::pop_dropped_events() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(dropped_events, {});
}

CoreStatus::EventCounts CoreStatus::pop_cc_event_counter() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(cc_event_counter, {});
}

void CoreStatus::clear_events() {
    std::lock_guard<std::mutex> g(mutex);
    dg_events.clear();
    pd_events.clear();
    dropped_events.clear();
    cc_event_counter.clear();
}
