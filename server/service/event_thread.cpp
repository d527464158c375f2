#include "server/service/event_thread.h"

#include "server/service/daemon_globals.h"
#include "server/service/qorin_service.h"

#include <libudev.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace {

constexpr int EPOLL_SIZE_HINT = 256;
constexpr int MAX_BATCH = 32;
constexpr int WAIT_MS = 1000;

const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

class UdevEventSource final : public DeviceEventSource {
public:
    UdevEventSource(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
    ~UdevEventSource() override {
        if (monitor_ != nullptr) udev_monitor_unref(monitor_);
        udev_unref(context_);
    }
    UdevEventSource(const UdevEventSource&) = delete;
    UdevEventSource& operator=(const UdevEventSource&) = delete;

    int fd() const override { return udev_monitor_get_fd(monitor_); }

    bool receive(DeviceEvent& event) override {
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (device == nullptr) return false;
        event.action = text_or_empty(udev_device_get_action(device));
        event.subsystem = text_or_empty(udev_device_get_subsystem(device));
        event.devtype = text_or_empty(udev_device_get_devtype(device));
        event.properties.clear();
        for (udev_list_entry* e = udev_device_get_properties_list_entry(device); e != nullptr;
             e = udev_list_entry_get_next(e))
            event.properties[udev_list_entry_get_name(e)] = text_or_empty(udev_list_entry_get_value(e));
        event.devlinks.clear();
        for (udev_list_entry* e = udev_device_get_devlinks_list_entry(device); e != nullptr;
             e = udev_list_entry_get_next(e))
            event.devlinks.emplace_back(udev_list_entry_get_name(e));
        udev_device_unref(device);
        return true;
    }

private:
    udev* context_;
    udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<DeviceEventSource> open_udev_event_source() {
    udev* context = udev_new();
    if (context == nullptr) {
        spdlog::error("event thread: failed to create udev");
        return nullptr;
    }
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr) {
        spdlog::error("event thread: failed to create udev monitor");
        udev_unref(context);
        return nullptr;
    }
    auto source = std::make_unique<UdevEventSource>(context, monitor);
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "qv", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "nvme-subsystem", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "partition");
    if (udev_monitor_enable_receiving(monitor) < 0) {
        spdlog::error("event thread: failed to enable the udev monitor");
        return nullptr;
    }
    return source;
}

bool handle_event_batch(QorinService& service, DeviceEventSource& source, int shutdown_fd,
                        const epoll_event* events, int count) {
    bool exit_seen = false;
    DeviceEvent event;
    for (int i = 0; i < count; ++i) {
        if ((events[i].events & EPOLLIN) == 0) {
            spdlog::warn("event thread: unexpected event");
        } else if (events[i].data.fd == shutdown_fd) {
            // Not read: the descriptor only says "stop", once.
            spdlog::debug("event thread: got exit signal");
            exit_seen = true;
        } else if (events[i].data.fd == source.fd()) {
            if (!source.receive(event)) continue;
            spdlog::debug("event thread: got action {} subsystem {} devtype {}", event.action, event.subsystem,
                          event.devtype);
            make_device_event_call(service, device_event_call(event));
        } else {
            spdlog::warn("event thread: unexpected event fd {}", events[i].data.fd);
        }
    }
    return exit_seen;
}

void run_event_loop(QorinService& service, DeviceEventSource& source, int shutdown_fd) {
    const int epfd = epoll_create(EPOLL_SIZE_HINT);
    if (epfd < 0) {
        spdlog::error("event thread: failed to create epoll fd: {}", std::strerror(errno));
        return;
    }
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = source.fd();
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, source.fd(), &watch) != 0) {
        spdlog::error("event thread: failed to add uevent fd to epoll");
        close(epfd);
        return;
    }
    watch.data.fd = shutdown_fd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, shutdown_fd, &watch) != 0) {
        spdlog::error("event thread: failed to add event fd to epoll");
        close(epfd);
        return;
    }
    spdlog::info("Event thread: started");

    epoll_event events[MAX_BATCH];
    for (;;) {
        const int count = epoll_wait(epfd, events, MAX_BATCH, WAIT_MS);
        if (count < 0) {
            if (errno == EINTR) continue;
            spdlog::debug("event thread: epoll_wait returned with errno {}", errno);
            break;
        }
        if (count == 0) continue;
        spdlog::debug("event thread: got {} events...", count);
        if (handle_event_batch(service, source, shutdown_fd, events, count)) break;
    }
    close(epfd);
    spdlog::info("event thread: exited");
}

void* event_thread_func(void*) {
    {
        std::unique_ptr<DeviceEventSource> source = open_udev_event_source();
        if (source != nullptr) run_event_loop(*s_qorin, *source, event_shutdown_fd);
    }
    pthread_exit(nullptr);
}
