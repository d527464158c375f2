/*
 * Takes device events from udev, or from a FIFO that stands in for it, and turns them into service
 * calls. Both sources share one interface: epoll reports the descriptor readable, receive() fills
 * a DeviceEvent, and buffered() tells the batch handler whether to ask again before the next wait.
 * device_event_call then picks the call and make_device_event_call makes it. The loop ends on the
 * shutdown descriptor, which must stay open, like the service, until the thread is joined.
 */
#include "server/service/event_thread.h"

#include "server/service/daemon_globals.h"
#include "server/service/qorin_service.h"

#include "common/base/platform_root.h"
#include "common/base/uevent_channel.h"

#include <libudev.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace {

constexpr int EPOLL_SIZE_HINT = 256;
constexpr int MAX_BATCH = 32;
constexpr int WAIT_MS = 1000;

// libudev returns null for a value the device lacks, and a std::string must not be built from
// null.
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
        // The strings belong to the device, so they are copied before it is released below. The
        // caller reuses the event, hence the clears.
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

// Records of the simulated machine's channel, split out of what the FIFO delivers.
class ChannelEventSource final : public DeviceEventSource {
public:
    explicit ChannelEventSource(int fd) : fd_(fd) {}
    ~ChannelEventSource() override { ::close(fd_); }
    ChannelEventSource(const ChannelEventSource&) = delete;
    ChannelEventSource& operator=(const ChannelEventSource&) = delete;

    int fd() const override { return fd_; }

    bool receive(DeviceEvent& event) override {
        UeventProperties properties;
        for (;;) {
            // Records left from an earlier read go out before more is read, which keeps their
            // order. An empty property set marks a malformed record, and the search goes on past
            // it.
            while (uevent_take_record(pending_, properties)) {
                if (properties.empty()) {
                    spdlog::warn("event thread: malformed device event dropped");
                    continue;
                }
                fill(properties, event);
                return true;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof(buf));
            // The descriptor is non-blocking, so a drained FIFO ends the call here instead of
            // stalling the thread, which could then not see the shutdown event. A half-received
            // record stays in pending_ for a later read to complete.
            if (n <= 0) return false;
            pending_.append(buf, static_cast<size_t>(n));
            // Whole records are at most one pipe write; more without an end is no record.
            if (pending_.size() > MAX_PENDING && pending_.find("\n\n") == std::string::npos) {
                spdlog::warn("event thread: {} bytes without a device event dropped", pending_.size());
                pending_.clear();
            }
        }
    }

    // epoll sees only the FIFO, not pending_. If one read brings three whole records, this is true
    // until the third is taken; without it the last two would wait until something more was
    // written.
    bool buffered() const override {
        return !pending_.empty() && (pending_.front() == '\n' || pending_.find("\n\n") != std::string::npos);
    }

private:
    static constexpr size_t MAX_PENDING = 1 << 16;

    static void fill(UeventProperties& properties, DeviceEvent& event) {
        auto take = [&](const char* key) {
            const auto it = properties.find(key);
            return it == properties.end() ? std::string() : it->second;
        };
        event.action = take("ACTION");
        event.subsystem = take("SUBSYSTEM");
        event.devtype = take("DEVTYPE");
        // udev's device links, space separated as in its DEVLINKS property.
        event.devlinks.clear();
        const std::string links = take("DEVLINKS");
        // Empty pieces are skipped: for "a  b" with two spaces, `at` goes 0, 2, 3, 5 and only a
        // and b are stored. For the last link, min turns npos into the end of the string.
        for (size_t at = 0; at < links.size();) {
            const size_t end = std::min(links.find(' ', at), links.size());
            if (end > at) event.devlinks.push_back(links.substr(at, end - at));
            at = end + 1;
        }
        event.properties = std::move(properties);
    }

    int fd_;
    std::string pending_;
};

}  // namespace

std::unique_ptr<DeviceEventSource> open_device_event_source() {
    if (qorin_platform_root().empty()) return open_udev_event_source();
    const std::string path = qorin_platform_path(UEVENT_CHANNEL_PATH);
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path, like a missing or ordinary
    // file, leads to udev.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return open_udev_event_source();
    // Read-write: the FIFO then always has a writer, so the stand-in's writes coming and going
    // never read as an end of file.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        spdlog::error("event thread: failed to open {}: {}", path, std::strerror(errno));
        return nullptr;
    }
    spdlog::info("Event thread: device events from {}", path);
    return std::make_unique<ChannelEventSource>(fd);
}

std::unique_ptr<DeviceEventSource> open_udev_event_source() {
    udev* context = udev_new();
    if (context == nullptr) {
        spdlog::error("event thread: failed to create udev");
        return nullptr;
    }
    // "udev" selects the events sent on after udev's rules have run, so the properties and links
    // those rules set are present; the kernel's own events come earlier.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr) {
        spdlog::error("event thread: failed to create udev monitor");
        udev_unref(context);
        return nullptr;
    }
    // From here the source owns context and monitor, so the failure return below releases both;
    // before this point the context is released by hand.
    auto source = std::make_unique<UdevEventSource>(context, monitor);
    // The filters are added first so that receiving starts with them in force. An event passes if
    // it matches one of the four; a null devtype matches any.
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
            // One readiness report can stand for several buffered records, so they are all taken
            // here. The break leaves only this inner loop; the rest of the batch is still handled.
            do {
                if (!source.receive(event)) break;
                spdlog::debug("event thread: got action {} subsystem {} devtype {}", event.action, event.subsystem,
                              event.devtype);
                make_device_event_call(service, device_event_call(event));
            } while (source.buffered());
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
    // epoll_ctl copied the first registration, so `watch` can be reused. A shutdown signalled
    // before this point is not lost: the eventfd count stays non-zero and the first wait reports
    // it.
    watch.data.fd = shutdown_fd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, shutdown_fd, &watch) != 0) {
        spdlog::error("event thread: failed to add event fd to epoll");
        close(epfd);
        return;
    }
    spdlog::info("Event thread: started");

    epoll_event events[MAX_BATCH];
    for (;;) {
        // With nothing ready the wait ends after a second and simply starts again. Only two
        // descriptors are registered, so a batch holds at most two entries.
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
        std::unique_ptr<DeviceEventSource> source = open_device_event_source();
        // s_qorin must already point to the service. Without a source the thread just ends. The
        // enclosing block destroys the source before pthread_exit, which does not return.
        if (source != nullptr) run_event_loop(*s_qorin, *source, event_shutdown_fd);
    }
    pthread_exit(nullptr);
}
