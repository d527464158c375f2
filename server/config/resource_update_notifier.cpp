#include "server/config/resource_update_notifier.h"

#include "common/domain/error_status.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::instance;
std::mutex ResourceUpdateNotifier::instance_mu;

namespace {

constexpr std::array<const char*, 11> RT_NAMES{"QORIN_PD", "QORIN_DG", "QORIN_VD", "QORIN_CX",
                                               "QORIN_ET", "QORIN_RT", "QORIN_ND", "QORIN_SD",
                                               "QORIN_CC", nullptr,    "SERVICE_STATUS"};

const char* rt_name(ResourceType rt) {
    auto v = static_cast<int32_t>(rt);
    return v >= 0 && v < static_cast<int32_t>(RT_NAMES.size()) ? RT_NAMES[v] : nullptr;
}

grpc::Status unknown_resource_type() { return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown ResourceType."}; }

}  // namespace

grpc::Status rt_to_string(ResourceType rt, std::string& text) {
    const char* name = rt_name(rt);
    if (name == nullptr) return unknown_resource_type();
    text = name;
    return grpc::Status::OK;
}

grpc::Status to_grpc_resource_type(ResourceType rt, qrapi::ResourceType& out) {
    if (rt_name(rt) == nullptr || !qrapi::ResourceType_IsValid(static_cast<int>(rt))) return unknown_resource_type();
    out = static_cast<qrapi::ResourceType>(rt);
    return grpc::Status::OK;
}

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::get_instance() {
    std::lock_guard<std::mutex> g(instance_mu);
    if (instance) return instance;
    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any singleton
    instance = std::make_shared<ResourceUpdateNotifier>();
    // Runs at shutdown, when no first get_instance can race with it.
    g_shutdown_cleaner->add([] { instance.reset(); });
    return instance;
}

void ResourceUpdateNotifier::push_change(std::initializer_list<ResourceType> kinds) {
    std::lock_guard<std::mutex> g(mutex);
    pending.insert(kinds.begin(), kinds.end());
}

void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
    std::lock_guard<std::mutex> g(mutex);
    listeners.insert(listener);
    spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
    std::unique_lock<std::mutex> g(mutex);
    listeners.erase(listener);
    spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
    // The caller's own delivery is not waited for: it is the one that called us.
    const auto self = std::this_thread::get_id();
    delivery_done.wait(g, [&] {
        return std::none_of(in_delivery.begin(), in_delivery.end(),
                            [&](const auto& d) { return d.first == listener && d.second != self; });
    });
}

template <typename Call>
void ResourceUpdateNotifier::deliver(const std::vector<ResourceUpdateListener*>& targets, Call&& call) {
    const auto self = std::this_thread::get_id();
    for (ResourceUpdateListener* listener : targets) {
        {
            std::lock_guard<std::mutex> g(mutex);
            // Removed since the snapshot: its remove_listener may already have returned.
            if (listeners.count(listener) == 0) continue;
            in_delivery.emplace_back(listener, self);
        }
        call(listener);
        std::lock_guard<std::mutex> g(mutex);
        in_delivery.erase(std::find(in_delivery.begin(), in_delivery.end(), std::make_pair(listener, self)));
        delivery_done.notify_all();
    }
}

void ResourceUpdateNotifier::try_broadcast() {
    qrapi::ResourceChangeInfo info;
    std::vector<ResourceUpdateListener*> targets;
    {
        std::lock_guard<std::mutex> g(mutex);
        if (pending.empty()) return;
        for (ResourceType kind : pending) {
            qrapi::ResourceType out;
            if (!to_grpc_resource_type(kind, out).ok()) {
                spdlog::error("[ResourceUpdateNotifier] Unknown ResourceType {} dropped", static_cast<int32_t>(kind));
                continue;
            }
            info.add_types(out);
        }
        // Kinds pushed from here on go out with the next broadcast.
        pending.clear();
        targets.assign(listeners.begin(), listeners.end());
    }
    if (info.types_size() == 0) return;
    deliver(targets, [&](ResourceUpdateListener* l) { l->notify_change(info); });
}

void ResourceUpdateNotifier::pre_shutdown() {
    std::vector<ResourceUpdateListener*> targets;
    {
        std::lock_guard<std::mutex> g(mutex);
        targets.assign(listeners.begin(), listeners.end());
    }
    deliver(targets, [](ResourceUpdateListener* l) { l->pre_shutdown(); });
}
