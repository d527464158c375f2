#include "server/api/qorin_async_api_service.h"

#include "server/service/qorin_service.h"

#include "common/domain/error_status.h"
#include "common/base/run_thread.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace {
std::function<void()> s_delivery_hook;
}  // namespace

void resource_update_reactor_set_delivery_hook(std::function<void()> hook) { s_delivery_hook = std::move(hook); }

// Lock order: the notifier delivers to a reactor outside its own mutex, and its remove_listener waits
// for a delivery to that reactor in progress on another thread. The reactor therefore never holds
// reactor_mu while it joins or leaves the notifier: a stream ending during a broadcast would wait for
// the broadcast while the broadcast waits for reactor_mu.

ResourceUpdateReactor::ResourceUpdateReactor(grpc::CallbackServerContext* context) : call_context(context) {}

void ResourceUpdateReactor::join_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier) {
    std::shared_ptr<ResourceUpdateNotifier> previous;
    {
        std::lock_guard<std::mutex> g(reactor_mu);
        previous = std::exchange(joined_notifier, notifier);
    }
    if (previous) do_leave_notifier(std::move(previous));
    notifier->add_listener(this);
}

void ResourceUpdateReactor::notify_change(qrapi::ResourceChangeInfo change) {
    if (s_delivery_hook) s_delivery_hook();
    std::lock_guard<std::mutex> g(reactor_mu);
    if (!stream_open) return;
    change_queue.push_back(std::move(change));
    if (!write_in_flight) try_send();
}

void ResourceUpdateReactor::OnWriteDone(bool ok) {
    std::lock_guard<std::mutex> g(reactor_mu);
    write_in_flight = false;
    if (ok) {
        change_queue.pop_front();
        if (stream_open && !change_queue.empty()) try_send();
        return;
    }
    // A cancelled call fails its outstanding write after OnCancel has finished it already; a call
    // is finished once only.
    if (!stream_open) return;
    stream_open = false;
    Finish(grpc::Status(grpc::StatusCode::ABORTED, "client cancelled"));
}

void ResourceUpdateReactor::OnCancel() {
    std::lock_guard<std::mutex> g(reactor_mu);
    if (!stream_open) return;
    stream_open = false;
    Finish(grpc::Status::CANCELLED);
}

void ResourceUpdateReactor::OnDone() {
    std::shared_ptr<ResourceUpdateNotifier> leaving;
    {
        std::lock_guard<std::mutex> g(reactor_mu);
        leaving = release();
    }
    // Outside reactor_mu: waits for a delivery to this reactor still running, which sees the stream
    // closed and returns; after that the notifier never calls this reactor again.
    if (leaving) do_leave_notifier(std::move(leaving));
    delete this;
}

void ResourceUpdateReactor::pre_shutdown() {
    // gRPC answers with OnCancel and then OnDone.
    call_context->TryCancel();
}

void ResourceUpdateReactor::try_send() {
    write_in_flight = true;
    StartWrite(&change_queue.front());
}

void ResourceUpdateReactor::do_leave_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier) {
    notifier->remove_listener(this);
}

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateReactor::release() {
    write_in_flight = false;
    stream_open = false;
    return std::move(joined_notifier);
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor(const std::string& message) {
    Finish(grpc::Status(grpc::StatusCode::ABORTED, message));
}

void ResourceUpdateAbortReactor::OnDone() { delete this; }

QorinAsyncAPIService::QorinAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<QorinService> service,
                                           std::chrono::milliseconds broadcast_interval)
    : broadcast_notifier(std::move(notifier)),
      owner_service(std::move(service)),
      broadcast_interval(broadcast_interval) {}

int QorinAsyncAPIService::Initialize() {
    std::lock_guard<std::mutex> g(lifecycle_mu);
    if (broadcasting) BUGCHECK();
    broadcasting = true;
    accepting_listeners = true;
    auto worker = [this] { worker_thread_func(); };
    broadcast_thread = RunThread(worker);
    return 0;
}

void QorinAsyncAPIService::worker_thread_func() {
    while (broadcasting) {
        broadcast_notifier->try_broadcast();
        std::unique_lock<std::mutex> g(sleep_mu);
        sleep_cv.wait_for(g, broadcast_interval, [this] { return !broadcasting; });
    }
}

void QorinAsyncAPIService::pre_shutdown() {
    std::lock_guard<std::mutex> g(lifecycle_mu);
    accepting_listeners = false;
}

void QorinAsyncAPIService::Shutdown() {
    std::lock_guard<std::mutex> g(lifecycle_mu);
    if (!broadcasting) return;
    {
        // Under sleep_mu, so the worker cannot miss the wake-up between its test and its wait.
        std::lock_guard<std::mutex> s(sleep_mu);
        broadcasting = false;
    }
    sleep_cv.notify_all();
    broadcast_thread.join();
}

grpc::ServerWriteReactor<qrapi::ResourceChangeInfo>* QorinAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const qrapi::Void* /*request*/) {
    std::lock_guard<std::mutex> g(lifecycle_mu);
    if (!accepting_listeners) return new ResourceUpdateAbortReactor("service is closing");
    auto* reactor = new ResourceUpdateReactor(context);
    reactor->join_notifier(broadcast_notifier);
    return reactor;
}

grpc::ServerUnaryReactor* QorinAsyncAPIService::ManagedResources(grpc::CallbackServerContext* context,
                                                                 const qrapi::Void* /*request*/,
                                                                 qrapi::ManagedResourcesInfo* reply) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    if (!owner_service) {
        reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is closing"));
        return reactor;
    }
    owner_service->get_managed_resources(reply);
    reactor->Finish(grpc::Status::OK);
    return reactor;
}
