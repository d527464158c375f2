// The device-event channel of a simulated machine: the kernel-module stand-in announces the device
// events a host's udev would send (drives that come and go, the module's drive reports, block
// disks) through the FIFO UEVENT_CHANNEL_PATH under the machine's root, and the management daemon
// reads it there in place of udev's netlink socket.
//
// One record per write, small enough that the pipe keeps it whole (PIPE_BUF): "KEY=VALUE" lines as
// udev names its properties (ACTION, SUBSYSTEM, DEVTYPE, DEVPATH, DEVNAME, ...), each ended by a
// line feed, and an empty line after the last.
#pragma once

#include <map>
#include <string>
#include <string_view>

inline constexpr const char* UEVENT_CHANNEL_PATH = "/run/qorin/uevent";

using UeventProperties = std::map<std::string, std::string>;

// The record of `properties`; empty when a key or value cannot be carried (empty key, '=' in a
// key, a line feed or NUL anywhere) or the record would not fit one atomic pipe write.
std::string uevent_encode(const UeventProperties& properties);

// Takes the first whole record off the front of `stream` into `properties`. False when `stream`
// holds no whole record yet (nothing is taken). A record with a line that is no "KEY=VALUE" is
// taken and leaves `properties` empty, so the caller drops it.
bool uevent_take_record(std::string& stream, UeventProperties& properties);
