// Device events as the event thread reads them from udev, and the one service entry each asks for.
// The choice is a pure function of the event, so it is tested without udev; the call itself only
// queues work for the service (the worker acts on it).
#pragma once

#include <map>
#include <string>
#include <vector>

class QorinService;

// One udev device event: its action, subsystem and devtype (empty when absent), its properties
// and its device links in udev's list order.
struct DeviceEvent {
    std::string action;
    std::string subsystem;
    std::string devtype;
    std::map<std::string, std::string> properties;
    std::vector<std::string> devlinks;
};

// The service entry that a device event asks for, with its arguments.
struct DeviceEventCall {
    enum Kind {
        NONE,             // not handled, or a required property is missing
        NVME_SUBSYS_ADD,  // handle_nvme_subsys_add_event with the NQN read below `text` (the DEVPATH)
        QORIN_EVENT,      // handle_qorin_event(type, text = the drive's NQN)
        DISK_ADDED,       // handle_disk_added(text = DEVNAME, devlinks)
        DISK_REMOVED,     // handle_disk_removed(text = DEVNAME)
        PART_ADDED,       // handle_part_added(text = partition uuid)
        PART_REMOVED,     // handle_part_removed(text = partition uuid)
    };
    Kind kind = NONE;
    int type = 0;
    std::string text;
    std::vector<std::string> devlinks;
    bool operator==(const DeviceEventCall&) const = default;
};

DeviceEventCall device_event_call(const DeviceEvent& event);

// Makes the call on `service`. For an NVMe subsystem the NQN is read from the machine's
// "/sys" DEVPATH "/subsysnqn"; when that fails the event is logged and dropped.
void make_device_event_call(QorinService& service, const DeviceEventCall& call);
