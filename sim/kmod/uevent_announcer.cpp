/*
 * Sends simulated device events as encoded records through a FIFO under the simulated root. The
 * channel is created once and may be created again without harm; each announcement then opens it,
 * writes one record and closes it. Delivery is best effort: callers get no result, and an event
 * without a reader is lost. The specific event functions only fill in properties and pass them to
 * the common sender.
 */
#include "sim/kmod/uevent_announcer.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

int uevent_channel_create(const std::string& root) {
    const std::string path = root + UEVENT_CHANNEL_PATH;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode)) return 0;
        spdlog::error("Device events: {} is there and no FIFO", path);
        return -EEXIST;
    }
    // EEXIST is accepted because another process may have made the entry since the lstat above.
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        // Kept before logging, which may overwrite errno.
        const int rc = -errno;
        spdlog::error("Device events: cannot make {}: {}", path, std::strerror(errno));
        return rc;
    }
    return 0;
}

void uevent_announce(const std::string& root, const UeventProperties& properties) {
    const std::string record = uevent_encode(properties);
    // An empty encoding means the properties could not be turned into a record, so nothing is
    // written.
    if (record.empty()) {
        spdlog::warn("Device events: an event of {} cannot be sent", properties.count("SUBSYSTEM") ? properties.at("SUBSYSTEM") : "");
        return;
    }
    const std::string path = root + UEVENT_CHANNEL_PATH;
    // Write-only and non-blocking: with no reader the open fails (ENXIO) and the event is lost.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No reader and no channel are ordinary conditions here and pass silently; other errors
        // are logged.
        if (errno != ENXIO && errno != ENOENT) spdlog::warn("Device events: cannot open {}: {}", path, std::strerror(errno));
        return;
    }
    const ssize_t n = ::write(fd, record.data(), record.size());
    // A full pipe makes the non-blocking write fail with EAGAIN instead of stalling the caller.
    // The event is then dropped and not retried.
    if (n != static_cast<ssize_t>(record.size()))
        spdlog::warn("Device events: {} dropped: {}", properties.count("ACTION") ? properties.at("ACTION") : "",
                     n < 0 ? std::strerror(errno) : "short write");
    ::close(fd);
}

void uevent_nvme_subsystem(const std::string& root, bool add, int index) {
    uevent_announce(root, {{"ACTION", add ? "add" : "remove"},
                           {"SUBSYSTEM", "nvme-subsystem"},
                           {"DEVPATH", "/devices/virtual/nvme-subsystem/nvme-subsys" + std::to_string(index)}});
}

// DEVNAME is sent as given, while DEVPATH takes the part after the last slash: "/dev/nvme0n1"
// gives "nvme0n1". Without a slash rfind returns npos, npos + 1 wraps to 0 and the whole name is
// used.
void uevent_block_disk(const std::string& root, bool add, const std::string& devname) {
    uevent_announce(root, {{"ACTION", add ? "add" : "remove"},
                           {"SUBSYSTEM", "block"},
                           {"DEVTYPE", "disk"},
                           {"DEVNAME", devname},
                           {"DEVPATH", "/devices/virtual/block/" + devname.substr(devname.rfind('/') + 1)}});
}

// DEVPATH is the same for each drive, so a receiver has to tell drives apart by the NQN property.
void uevent_module_drive(const std::string& root, int type, const std::string& nqn) {
    uevent_announce(root, {{"ACTION", "change"},
                           {"SUBSYSTEM", "qv"},
                           {"DEVPATH", "/devices/virtual/qv/qorin"},
                           {"QORIN_EV_TYPE", std::to_string(type)},
                           {"QORIN_EV_PCI_NQN", nqn}});
}
