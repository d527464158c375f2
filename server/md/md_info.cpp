// Read-only helpers over MD member drives: identity, path kind, mdadm's KEY=VALUE output, udev.
#include "server/md/md_info.h"

#include "common/base/command_runner.h"
#include "common/domain/error_status.h"
#include "common/nvme/nvme_identify.h"
#include "common/storage/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <climits>
#include <regex>
#include <string_view>

// Classifies member device paths, queries drive identity and takes command output apart.
// verify_md_devpath turns a path into the MDDevType that get_device_info switches on, so a path it
// refused must not be passed on: MD_DEV_NONE ends in BUGCHECK. The SCSI and NVMe queries also
// yield details that are dropped here. split_string is the shared base for text output, and
// parse_kv_pair builds its map on it.
int get_device_info(const std::string& devpath, MDDevType type, std::string& guid, std::string& model,
                    uint64_t& size) {
    switch (type) {
    case MD_DEV_NVME: {
        std::string serial;
        std::string firmware;
        std::string transport;
        int nsid = 0;
        return qorin_os_nvme_get_info(devpath, guid, model, serial, firmware, nsid, size, transport, nullptr);
    }
    case MD_DEV_SD: {
        bool rotational = false;
        uint64_t write_zeroes_max = 0;
        uint64_t discard_max = 0;
        return qorin_os_scsi_get_info(devpath, guid, model, size, rotational, write_zeroes_max, discard_max);
    }
    default:
        BUGCHECK();
    }
}

// The two kinds differ on partitions: /dev/sda1 is accepted, while /dev/nvme0n1p2 is not, because
// the pattern ends after the namespace number.
bool verify_md_devpath(const std::string& devpath, MDDevType& type) {
    static const std::regex nvme("^/dev/(nvme[0-9]*)(n[0-9]*)$");
    // These paths reach mdadm and sfdisk: a SCSI disk or one of its partitions, nothing more.
    static const std::regex sd("^/dev/sd[a-z]+[0-9]*$");
    // No node name is longer than a file name may be. Checked first: the matcher recurses per
    // character, and request text of any length arrives here.
    if (devpath.size() > std::string_view("/dev/").size() + NAME_MAX) return false;
    if (std::regex_match(devpath, nvme)) {
        type = MD_DEV_NVME;
        return true;
    }
    if (std::regex_match(devpath, sd)) {
        type = MD_DEV_SD;
        return true;
    }
    return false;
}

// Works on the text alone and opens no device. The directory is split off first so that a "p" or a
// digit in it cannot cut the name short.
std::string md_member_disk(const std::string& member) {
    size_t slash = member.rfind('/');
    std::string dir = slash == std::string::npos ? "" : member.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? member : member.substr(slash + 1);
    if (name.compare(0, 4, "nvme") == 0) {
        // The first "p" can only start the partition suffix, as "nvme0n1" has none. Without one,
        // find gives npos and substr keeps the whole name.
        name = name.substr(0, name.find('p'));
    } else if (name.compare(0, 2, "sd") == 0) {
        name = name.substr(0, name.find_first_of("0123456789"));
    }
    return dir + name;
}

std::map<std::string, std::string> parse_kv_pair(const std::string& text) {
    std::map<std::string, std::string> out;
    std::vector<std::string> lines;
    split_string(text, lines, '\n');
    for (const std::string& line : lines) {
        // The first "=" divides the line, so a value may contain more of them: "A=b=c" gives key
        // "A" and value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 == line.size()) continue;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

void split_string(const std::string& text, std::vector<std::string>& out, char delim) {
    size_t begin = 0;
    // "a,,b," split at commas gives "a", an empty piece and "b": after the last comma begin equals
    // the size and the loop ends.
    while (begin < text.size()) {
        size_t end = text.find(delim, begin);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// A failure is only logged, so callers carry on whether or not the queue has drained.
void wait_for_udev_settle() {
    std::string out;
    if (qorin_os_run_command({"udevadm", "settle"}, out) != 0) spdlog::error("Wait udev settle failed");
}
