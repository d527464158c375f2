/*
 * Translates device events into service calls in two steps. The first looks only at the event and
 * picks a call with its arguments; events that match no rule, or lack a property they need, yield
 * a default-constructed call. The second carries the call out on the service, reading sysfs first
 * where the event itself does not carry the NQN.
 */
#include "server/service/event_dispatch.h"

#include "server/service/qorin_service.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Null means the property is absent, which callers tell apart from an empty value. The pointer
// refers into the event's map, so it is valid only as long as the event is.
const std::string* property(const DeviceEvent& event, const char* key) {
    const auto it = event.properties.find(key);
    return it == event.properties.end() ? nullptr : &it->second;
}

// The kernel module's event type as strtol reads it in base 10. A text without a number, or one
// beyond an int, is no type at all: read as 0 or truncated it would pass for "drive added".
bool parse_event_type(const std::string& text, int& type) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // "abc" leaves `end` at the start and is refused, while "3x" passes as 3. 99999999999 fits a
    // 64-bit long without ERANGE, so the int limits are needed too.
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    type = static_cast<int>(value);
    return true;
}

DeviceEventCall block_call(const DeviceEvent& event) {
    DeviceEventCall call;
    const bool add = event.action == "add", remove = event.action == "remove";
    if (!add && !remove) return call;
    if (event.devtype == "disk") {
        const std::string* devname = property(event, "DEVNAME");
        if (devname == nullptr) return call;
        call.kind = add ? DeviceEventCall::DISK_ADDED : DeviceEventCall::DISK_REMOVED;
        call.text = *devname;
        if (add) call.devlinks = event.devlinks;
    } else if (event.devtype == "partition") {
        // Partitions are identified by their partition entry uuid, not by device name as disks
        // are.
        const std::string* uuid = property(event, "ID_PART_ENTRY_UUID");
        if (uuid == nullptr) return call;
        call.kind = add ? DeviceEventCall::PART_ADDED : DeviceEventCall::PART_REMOVED;
        call.text = *uuid;
    }
    return call;
}

}  // namespace

DeviceEventCall device_event_call(const DeviceEvent& event) {
    DeviceEventCall call;
    if (event.subsystem == "nvme-subsystem" && event.action == "add") {
        const std::string* devpath = property(event, "DEVPATH");
        call.kind = DeviceEventCall::NVME_SUBSYS_ADD;
        call.text = devpath == nullptr ? std::string() : *devpath;
    } else if (event.subsystem == "qv" && event.action == "change") {
        const std::string* nqn = property(event, "QORIN_EV_PCI_NQN");
        const std::string* type = property(event, "QORIN_EV_TYPE");
        // The kind is set only after both properties are present and the type has parsed, so an
        // incomplete event is not passed on as a module event.
        if (nqn == nullptr || type == nullptr || !parse_event_type(*type, call.type)) return call;
        call.kind = DeviceEventCall::QORIN_EVENT;
        call.text = *nqn;
    } else if (event.subsystem == "block") {
        call = block_call(event);
    }
    return call;
}

void make_device_event_call(QorinService& service, const DeviceEventCall& call) {
    switch (call.kind) {
    case DeviceEventCall::NONE: break;
    case DeviceEventCall::NVME_SUBSYS_ADD: {
        std::string nqn;
        // The event names only the sysfs directory, so the NQN is read from its `subsysnqn` file.
        // If that fails, the service is not called.
        if (qorin_os_read(qorin_platform_path("/sys" + call.text + "/subsysnqn"), nqn, true, true) != 0) {
            spdlog::error("event thread: faile to get subnqn of {}", call.text);
            break;
        }
        service.handle_nvme_subsys_add_event(nqn);
        break;
    }
    case DeviceEventCall::QORIN_EVENT: service.handle_qorin_event(call.type, call.text); break;
    case DeviceEventCall::DISK_ADDED: service.handle_disk_added(call.text, call.devlinks); break;
    case DeviceEventCall::DISK_REMOVED: service.handle_disk_removed(call.text); break;
    case DeviceEventCall::PART_ADDED: service.handle_part_added(call.text); break;
    case DeviceEventCall::PART_REMOVED: service.handle_part_removed(call.text); break;
    }
}
