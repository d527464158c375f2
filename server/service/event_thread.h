// The daemon's event thread: it watches udev and the shutdown event descriptor with epoll (one
// second at a time) and hands every relevant device event to the service, which only queues it.
// Nothing is acted on in this thread.
#pragma once

#include "server/service/event_dispatch.h"

#include <sys/epoll.h>

#include <memory>

class QorinService;

// Where device events come from: a descriptor that epoll watches for input, and one event per
// readiness, or more while the source says it holds further ones already read.
class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    virtual int fd() const = 0;
    // One device event; false when none could be received.
    virtual bool receive(DeviceEvent& event) = 0;
    // True while events already read from the descriptor wait to be received.
    virtual bool buffered() const { return false; }
};

// The udev monitor of the "udev" netlink source, filtered to "qv", "nvme-subsystem", block disks
// and block partitions, receiving. Null (with the error logged) when it cannot be set up.
std::unique_ptr<DeviceEventSource> open_udev_event_source();

// On a simulated machine (a platform root) where the stand-in made the device-event channel
// (common/base/uevent_channel.h): that channel, read in place of udev's netlink; otherwise udev.
// Null (with the error logged) when the one chosen cannot be opened.
std::unique_ptr<DeviceEventSource> open_device_event_source();

// Handles one epoll batch in order: every device event of it is dispatched, also those after an
// event on `shutdown_fd`. True when the batch held that event, so the loop ends after it.
bool handle_event_batch(QorinService& service, DeviceEventSource& source, int shutdown_fd,
                        const epoll_event* events, int count);

// Steps of the thread after the udev set-up: epoll over `source` and `shutdown_fd`, then batches
// until one holds the shutdown event or epoll fails. Set-up failures are logged and end it at once.
void run_event_loop(QorinService& service, DeviceEventSource& source, int shutdown_fd);

// The thread function that `main` starts (argument unused) once the service is initialised, the
// asynchronous service runs and `event_shutdown_fd` exists; it works on `s_qorin`.
void* event_thread_func(void* unused);
