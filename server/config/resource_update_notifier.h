// Announcement of changed resources to the streaming clients of the asynchronous API. Any part of
// the daemon records the kinds it changed with push_change; the API's worker calls try_broadcast
// about once a second, which hands one message with every kind recorded since the last broadcast to
// each registered listener (one per open stream).
#pragma once

#include "qorinapi_async.pb.h"

#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The kinds of resources, numbered as the schema's qrapi::ResourceType. 9 is reserved: nothing
// announces it.
enum class ResourceType : int32_t {
    QORIN_PD = 0,
    QORIN_DG = 1,
    QORIN_VD = 2,
    QORIN_CX = 3,
    QORIN_ET = 4,
    QORIN_RT = 5,
    QORIN_ND = 6,
    QORIN_SD = 7,
    QORIN_CC = 8,
    SERVICE_STATUS = 10,
};

// The text of a kind ("QORIN_PD", ..., "SERVICE_STATUS"); for 9 and any number outside the table an
// INVALID_ARGUMENT status "Unknown ResourceType." and `text` untouched.
grpc::Status rt_to_string(ResourceType rt, std::string& text);
// The schema's kind of the same number; the same error as rt_to_string.
grpc::Status to_grpc_resource_type(ResourceType rt, qrapi::ResourceType& out);

// One open resource-change stream. Listeners are owned elsewhere; the notifier keeps addresses.
class ResourceUpdateListener {
public:
    virtual void notify_change(qrapi::ResourceChangeInfo info) = 0;
    virtual void pre_shutdown() = 0;

protected:
    ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
public:
    // Empty until the first get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<ResourceUpdateNotifier> instance;
    static std::mutex instance_mu;
    static std::shared_ptr<ResourceUpdateNotifier> get_instance();

    // Records the kinds; sends nothing and wakes nobody. Any thread.
    void push_change(std::initializer_list<ResourceType> kinds);
    template <typename... Kinds>
    void push_change(ResourceType kind, Kinds... more) {
        push_change({kind, more...});
    }

    void add_listener(ResourceUpdateListener* listener);
    // Returns only after a delivery to the listener in progress on another thread has returned;
    // from then on the listener is never called again. May be called from inside the listener's
    // own notify_change or pre_shutdown.
    void remove_listener(ResourceUpdateListener* listener);

    // One message with the recorded kinds in ascending order to every listener, in address order;
    // the kinds are cleared even when nobody listens.
    void try_broadcast();
    // Tells every listener that the daemon stops.
    void pre_shutdown();

private:
    // Listeners are called outside `mutex`: a listener takes its own lock inside the call and may
    // hold it while it joins or leaves, so calling it under `mutex` would invert the two locks.
    template <typename Call>
    void deliver(const std::vector<ResourceUpdateListener*>& targets, Call&& call);

    std::set<ResourceUpdateListener*> listeners;
    std::set<ResourceType> pending;
    std::mutex mutex;  // guards listeners, pending and in_delivery

    // Deliveries under way: listener and the thread calling it.
    std::vector<std::pair<ResourceUpdateListener*, std::thread::id>> in_delivery;
    std::condition_variable delivery_done;
};
