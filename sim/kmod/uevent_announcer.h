// The stand-in's side of the machine's device-event channel (common/base/uevent_channel.h): what a
// host's udev would announce when the kernel adds or removes a device, written to the channel's
// FIFO. As on netlink, an event nobody listens for is lost: with no reader, or a reader that does
// not keep up, it is dropped and the stand-in goes on.
#pragma once

#include "common/base/uevent_channel.h"

#include <string>

// Makes the FIFO under `root` unless it is there. 0 or a negative errno (logged).
int uevent_channel_create(const std::string& root);

// Writes one event to the FIFO under `root`, without waiting.
void uevent_announce(const std::string& root, const UeventProperties& properties);

// The events of one device, as udev names them.
void uevent_nvme_subsystem(const std::string& root, bool add, int index);  // nvme-subsys<index>
void uevent_block_disk(const std::string& root, bool add, const std::string& devname);
// The module's report on a drive it drives (QORIN_EV_TYPE: 0 added, 1 removed).
void uevent_module_drive(const std::string& root, int type, const std::string& nqn);
