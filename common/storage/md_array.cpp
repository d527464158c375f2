/*
 * Reads Linux MD arrays out of sysfs: finds an array by UUID or by component device, and reports
 * its state, members and partitions. An array is identified throughout by the digits after "md",
 * which the lookups return and the query functions take. Query functions check that those digits
 * really are digits before building a path or pattern from them. Nothing is cached, so each call
 * sees sysfs as it is then, and an array that vanishes between lookup and query shows up as an
 * error.
 */
#include "common/storage/md_array.h"

#include "common/storage/device_path.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

constexpr const char* MD_BLOCK_DIR = "/sys/devices/virtual/block/";

// The number "127" gives the directory ".../virtual/block/md127" under the platform root.
std::string md_dir(const std::string& devname) { return qorin_platform_path(MD_BLOCK_DIR) + "md" + devname; }

int read_attr(const std::string& path, std::string& out) { return qorin_os_read(path, out, true, true); }

// Every entry of `dir` in which `part` occurs; -2 with the walk's message when it cannot be opened.
int list_entries(const std::string& dir, const std::string& part, std::set<std::string>& names) {
    int rc = qorin_os_lsdir(dir, part, names);
    if (rc != 0) {
        spdlog::error("Failed to open {}: {}", dir, std::strerror(-rc));
        return -ENOENT;
    }
    return 0;
}

std::string without_chars(std::string text, const char* chars) {
    std::erase_if(text, [chars](char c) { return std::strchr(chars, c) != nullptr; });
    return text;
}

template <typename T>
bool parse_decimal(std::string_view text, T& value) {
    // from_chars accepts a minus sign for signed types, so the first character is checked here.
    // Trailing text and overflow are refused as well, and `value` changes only on success.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;  // no sign
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = v;
    return true;
}

// "<done> / <total>"; leading blanks of each number skipped.
bool parse_sync_completed(const std::string& text, uint64_t& done, uint64_t& total) {
    // Exactly one slash is allowed. "1024 / 2048" splits into "1024 " and " 2048", whose blanks
    // are trimmed before parsing. Both counts are stored only when both parse, so the pair is
    // never half updated.
    size_t slash = text.find('/');
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return false;
    auto number = [](std::string_view part, uint64_t& out) {
        size_t first = part.find_first_not_of(' ');
        size_t last = part.find_last_not_of(' ');
        return first != std::string_view::npos && parse_decimal(part.substr(first, last + 1 - first), out);
    };
    std::string_view all(text);
    uint64_t d = 0;
    uint64_t t = 0;
    if (!number(all.substr(0, slash), d) || !number(all.substr(slash + 1), t)) return false;
    done = d;
    total = t;
    return true;
}

}  // namespace

bool qorin_os_md_parse_number(std::string_view text, uint64_t& value) { return parse_decimal(text, value); }
bool qorin_os_md_parse_number(std::string_view text, int32_t& value) { return parse_decimal(text, value); }

bool qorin_os_is_md_number(const std::string& devname) {
    return !devname.empty() && devname.find_first_not_of("0123456789") == std::string::npos;
}

int qorin_os_get_md_devname(const std::string& uuid, std::string& devname) {
    // UUIDs are compared without separators, because the caller's may be grouped by colons or
    // dashes while sysfs uses dashes. Letter case still has to match.
    std::string wanted = without_chars(uuid, ":-");
    std::string dir = qorin_platform_path(MD_BLOCK_DIR);
    std::set<std::string> names;
    if (int rc = list_entries(dir, "md", names); rc != 0) return rc;
    // `devname` changes only on a match: a value the caller left in it is no answer.
    for (const auto& name : names) {
        std::string text;
        // An entry without a readable UUID is passed over, so one such array does not end the
        // search.
        if (read_attr(dir + name + "/md/uuid", text) != 0) continue;
        if (without_chars(text, "-") == wanted && name.size() > 2) {
            devname = name.substr(2);
            return 0;
        }
    }
    return -ENOENT;
}

int qorin_os_scan_md_devnames(std::set<std::string>& devnames) {
    std::set<std::string> names;
    if (int rc = list_entries(qorin_platform_path(MD_BLOCK_DIR), "md", names); rc != 0) return rc;
    // Adds to the caller's set without clearing it. Every listed name contains "md", so it has the
    // two characters that substr(2) skips.
    for (const auto& name : names) devnames.insert(name.substr(2));
    return 0;
}

int qorin_os_get_md_devname_by_slave(const std::string& slave, std::string& devname) {
    std::string component = qorin_os_device_name(slave);
    std::set<std::string> numbers;
    if (int rc = qorin_os_scan_md_devnames(numbers); rc != 0) {
        spdlog::error("can not get MD device names on host");
        return rc;
    }
    // Cleared once the scan has succeeded, so -ENOENT comes with an empty name, whereas a failed
    // scan leaves the old value. Should several arrays list the component, the first in string
    // order is returned, where "10" precedes "9".
    devname.clear();
    for (const auto& number : numbers) {
        std::set<std::string> slaves;
        if (list_entries(md_dir(number) + "/slaves", "", slaves) != 0) continue;
        if (slaves.count(component) != 0) {
            devname = number;
            return 0;
        }
    }
    return -ENOENT;
}

// Fields are stored as they are read, so a failure part-way leaves a mixture of new and old values
// in `info`. qorin_os_get_md_drive_info resets the record in that case; a direct caller must
// discard it.
int _qorin_os_get_md_drive_info(const std::string& devname, qorin_os_md_info& info) {
    if (!qorin_os_is_md_number(devname)) return -EINVAL;
    std::string base = md_dir(devname) + "/md/";
    struct stat st;
    if (stat(base.c_str(), &st) != 0) return -ENOENT;
    info.devname = devname;

    std::string text;
    if (read_attr(base + "uuid", info.uuid) != 0) return -ENOENT;
    if (read_attr(base + "array_state", info.array_state) != 0) return -ENOENT;
    if (read_attr(base + "component_size", text) != 0) return -ENOENT;
    if (!qorin_os_md_parse_number(text, info.size)) return -EINVAL;
    if (read_attr(base + "degraded", text) != 0) return -ENOENT;
    info.degraded = text == "1";
    if (read_attr(base + "level", info.level) != 0) return -ENOENT;
    if (read_attr(base + "metadata_version", info.version) != 0) return -ENOENT;
    if (read_attr(base + "raid_disks", text) != 0) return -ENOENT;
    if (!qorin_os_md_parse_number(text, info.raid_devices)) return -EINVAL;

    if (read_attr(base + "sync_completed", text) != 0) return -ENOENT;
    // Besides "none" and "<done> / <total>" the kernel writes "delayed" for a resync that waits:
    // that counts as syncing, with the counts left as they were.
    info.syncing = text != "none";
    // The result is ignored on purpose: text that is not a pair of counts still means syncing.
    if (info.syncing) parse_sync_completed(text, info.sync_done, info.sync_total);

    std::set<std::string> entries;
    if (list_entries(base, "dev-", entries) != 0) return -ENOENT;
    // The list is the array's, not added to what a reused record held.
    info.members.clear();
    // Member entries are named "dev-" plus the device, so "dev-sda1" becomes "/dev/sda1".
    for (const auto& name : entries) info.members.push_back("/dev/" + name.substr(4));
    return 0;
}

int qorin_os_get_md_drive_info(const std::string& uuid, qorin_os_md_info& info) {
    std::string devname;
    if (qorin_os_get_md_devname(uuid, devname) != 0) {
        spdlog::debug("cannot get md device name via uuid: {}", uuid);
        // The record is reset on both failures, so a reused one cannot pass off an earlier array's
        // data as this one's.
        info = qorin_os_md_info();
        return -ENOENT;
    }
    if (int rc = _qorin_os_get_md_drive_info(devname, info); rc != 0) {
        spdlog::error("cannot get md info by device name: {}", devname);
        info = qorin_os_md_info();
        return rc;
    }
    return 0;
}

int qorin_os_get_md_pd_drive_info(const std::string& devname, const std::string& slave,
                                  qorin_os_md_slave_info& slave_info) {
    if (!qorin_os_is_md_number(devname)) return -EINVAL;
    // `slave` may be a path or a bare name: for array "0", both "/dev/sda" and "sda" lead to
    // "md0/md/dev-sda/".
    std::string dir = md_dir(devname) + "/md/dev-" + qorin_os_device_name(slave) + "/";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        spdlog::error("cannot stat directory of MD slave: {}", dir);
        return -ENOENT;
    }
    if (read_attr(dir + "state", slave_info.state) != 0) return -ENOENT;
    if (read_attr(dir + "recovery_start", slave_info.recovery_start) != 0) return -ENOENT;
    return 0;
}

int qorin_os_get_md_partitions(const std::string& devname, std::vector<qorin_os_md_partition_info>& partitions) {
    // The number becomes part of the entry pattern, so it must be digits only.
    if (!qorin_os_is_md_number(devname)) return -EINVAL;
    std::string dir = md_dir(devname);
    std::set<std::string> entries;
    if (list_entries(dir, "^md" + devname, entries) != 0) return -ENOENT;
    // Partitions are appended to what the vector already holds. A failure ends the loop and leaves
    // those added before it, so the list is complete only when 0 is returned.
    for (const auto& name : entries) {
        qorin_os_md_partition_info part;
        std::string size;
        if (read_attr(dir + "/" + name + "/partition", part.partition) != 0) return -ENOENT;
        if (read_attr(dir + "/" + name + "/size", size) != 0) return -ENOENT;
        // The sysfs number is kept as it stands, in 512-byte sectors.
        if (!qorin_os_md_parse_number(size, part.size)) return -EINVAL;
        partitions.push_back(std::move(part));
    }
    return 0;
}
