// The asynchronous management API: a stream of resource-change announcements for clients that follow
// the system, and the snapshot of every managed resource. Changes are collected by the notifier;
// this service's worker has them broadcast about once a second to every open stream.
#pragma once

#include "qorinapi_async_service.grpc.pb.h"
#include "server/config/resource_update_notifier.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QorinService;

// One open resource-change stream: the notifier's listener and the call's write reactor. Changes are
// queued and written one at a time in broadcast order; the stream never finishes with OK. gRPC
// deletes nothing: the reactor deletes itself in OnDone, after it has left the notifier.
class ResourceUpdateReactor final : public grpc::ServerWriteReactor<qrapi::ResourceChangeInfo>,
                                    public ResourceUpdateListener {
public:
    explicit ResourceUpdateReactor(grpc::CallbackServerContext* context);
    ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
    ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

    // Leaves the current notifier, if any, and joins `notifier`. Called before the reactor is handed
    // to gRPC, so no callback of the call can run meanwhile.
    void join_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier);

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;
    void pre_shutdown() override;
    void notify_change(qrapi::ResourceChangeInfo change) override;

private:
    ~ResourceUpdateReactor() override = default;

    // The step operations; callers hold reactor_mu, except for do_leave_notifier (see OnDone).
    void try_send();
    void do_leave_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier);
    std::shared_ptr<ResourceUpdateNotifier> release();

    grpc::CallbackServerContext* const call_context;
    bool write_in_flight = false;
    bool stream_open = true;
    std::mutex reactor_mu;  // guards the two flags, joined_notifier and change_queue
    std::shared_ptr<ResourceUpdateNotifier> joined_notifier;
    // A deque keeps the head at its address while later changes are appended: gRPC reads the message
    // being written until OnWriteDone.
    std::deque<qrapi::ResourceChangeInfo> change_queue;
};

// Test seam: runs at the start of every notify_change, before the reactor takes its lock, so a test
// can hold a broadcast inside a delivery. An empty hook removes it. Set while no broadcast runs.
void resource_update_reactor_set_delivery_hook(std::function<void()> hook);

// Answers a stream opened after the stop began: ends it at once with ABORTED and the message.
class ResourceUpdateAbortReactor final : public grpc::ServerWriteReactor<qrapi::ResourceChangeInfo> {
public:
    explicit ResourceUpdateAbortReactor(const std::string& message);
    void OnDone() override;

private:
    ~ResourceUpdateAbortReactor() override = default;
};

class QorinAsyncAPIService final : public qrapi::QorinAsyncAPI::CallbackService {
public:
    QorinAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<QorinService> service,
                         std::chrono::milliseconds broadcast_interval = std::chrono::seconds(1));
    // Shutdown must have joined the worker: a worker still running ends the process.
    ~QorinAsyncAPIService() override = default;
    QorinAsyncAPIService(const QorinAsyncAPIService&) = delete;
    QorinAsyncAPIService& operator=(const QorinAsyncAPIService&) = delete;

    // Starts the broadcast worker and accepts new streams. Once per service. Returns 0.
    int Initialize();
    // New streams are refused from now on; open ones are ended through the notifier.
    void pre_shutdown();
    // Stops and joins the worker; a second call does nothing.
    void Shutdown();

    grpc::ServerWriteReactor<qrapi::ResourceChangeInfo>* ListenResourceChange(grpc::CallbackServerContext* context,
                                                                              const qrapi::Void* request) override;
    grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context, const qrapi::Void* request,
                                               qrapi::ManagedResourcesInfo* reply) override;

private:
    void worker_thread_func();

    std::shared_ptr<ResourceUpdateNotifier> broadcast_notifier;
    std::shared_ptr<QorinService> owner_service;
    std::thread broadcast_thread;
    std::atomic<bool> broadcasting{false};
    std::atomic<bool> accepting_listeners{false};
    std::mutex lifecycle_mu;  // serialises Initialize, pre_shutdown, Shutdown and ListenResourceChange

    const std::chrono::milliseconds broadcast_interval;
    // The worker's sleep between broadcasts, cut short by Shutdown so the stop does not wait it out.
    std::mutex sleep_mu;
    std::condition_variable sleep_cv;
};
