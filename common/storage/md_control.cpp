/*
 * Runs mdadm for Linux MD arrays: arguments bound for it are checked, placed in an argument vector
 * and run, and the text reports of two commands are parsed. The checks see the caller's own number
 * or path; the platform root is added only afterwards, when the vector is built. Stopping an array
 * first asks the sysfs lookup for its number, because the commands that follow name a node, not a
 * UUID. Both parsers split the output into lines and touch the caller's result only after mdadm
 * returned zero.
 */
#include "common/storage/md_control.h"

#include "common/base/command_runner.h"
#include "common/storage/device_path.h"
#include "common/base/platform_root.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <regex>

namespace {

constexpr const char* MDADM = "mdadm";

std::string md_node(const std::string& devname) { return qorin_platform_path("/dev/md" + devname); }

// Arguments that reach mdadm are checked here; a refused one is named in the log, escaped.
bool check_number(const char* func, const std::string& devname) {
    if (qorin_os_is_md_number(devname)) return true;
    spdlog::error("{}: invalid MD array number {:?}", func, devname);
    return false;
}

bool check_device(const char* func, const std::string& dev) {
    if (qorin_os_is_safe_device_path(dev)) return true;
    spdlog::error("{}: invalid device path {:?}", func, dev);
    return false;
}

int run(const std::vector<std::string>& argv, std::string& out) { return qorin_os_run_command(argv, out); }

// For commands whose output nobody parses: the text is dropped and only the status is kept.
int run(const std::vector<std::string>& argv) {
    std::string out;
    return run(argv, out);
}

// The non-empty pieces of `text` between `sep` characters.
std::vector<std::string> pieces_of(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(sep, begin);
        if (end == std::string::npos) end = text.size();
        // An empty piece is skipped, so "a,,b" gives "a" and "b", and a trailing separator adds
        // nothing. After the last piece `begin` lies past the end, which stops the loop.
        if (end > begin) pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

}  // namespace

bool qorin_os_is_md_uuid(const std::string& uuid) {
    if (uuid.size() != 35) return false;
    for (size_t i = 0; i < uuid.size(); ++i) {
        char c = uuid[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Four groups of 8 digits and 3 colons make 35 characters. Each group with its colon spans
        // 9, so the colons must sit at indexes 8, 17 and 26, where i % 9 is 8.
        if (i % 9 == 8 ? c != ':' : !hex) return false;
    }
    return true;
}

int qorin_os_add_md_slave(const std::string& devname, const std::string& dev) {
    if (!check_number(__func__, devname) || !check_device(__func__, dev)) return -EINVAL;
    return run({MDADM, "--add", md_node(devname), qorin_platform_path(dev)});
}

int qorin_os_remove_md_slave(const std::string& devname, const std::string& dev) {
    if (!check_number(__func__, devname) || !check_device(__func__, dev)) return -EINVAL;
    int removed = run({MDADM, "--remove", md_node(devname), qorin_platform_path(dev)});
    // The superblock is wiped even when the removal failed (the member may already be gone).
    int wiped = run({MDADM, "--zero-superblock", qorin_platform_path(dev)});
    // Zero only when both commands returned zero. Otherwise the bits are mixed and need not match
    // either status (256 | 512 is 768), so compare the result with zero and do not decode it.
    return removed | wiped;
}

int qorin_os_assemble_md_drive(const std::string& uuid) {
    if (!qorin_os_is_md_uuid(uuid)) {
        spdlog::error("{}: invalid MD UUID {:?}", __func__, uuid);
        return -EINVAL;
    }
    int rc = run({MDADM, "--assemble", "--scan", "--uuid=" + uuid});
    if (rc != 0) spdlog::debug("{} failed", __func__);
    return rc;
}

int qorin_os_stop_md_drive(const std::string& uuid) {
    std::string devname;
    // The UUID is only compared here and never reaches mdadm, so it is not checked for mdadm's
    // form; one that matches no array ends the call with the lookup's result.
    if (int rc = qorin_os_get_md_devname(uuid, devname); rc != 0) {
        spdlog::debug("could not get MD device name from uuid, {}", rc);
        return rc;
    }
    if (!check_number(__func__, devname)) return -EINVAL;
    int rc = run({MDADM, "--stop", md_node(devname)});
    // Skipped after a failed stop, so the result is then the status of --stop; otherwise it is
    // that of --remove.
    if (rc == 0) rc = run({MDADM, "--remove", md_node(devname)});
    if (rc != 0) spdlog::debug("{} failed", __func__);
    return rc;
}

int qorin_os_get_md_metadata_info(const std::string& dev, qorin_os_md_metadata_info& meta) {
    if (!check_device(__func__, dev)) return -EINVAL;
    std::string out;
    int rc = run({MDADM, "--examine", qorin_platform_path(dev)}, out);
    if (rc != 0) {
        spdlog::debug("{} failed", __func__);
        return rc;
    }
    // The patterns are static, so they are compiled once, on the first call that gets this far.
    // Each captures the bare value in group 1.
    static const std::regex version(R"(\s*Version\s*:\s*(\d+(\.\d+)*)\s*)");
    static const std::regex level(R"(\s*Raid Level\s*:\s*([a-zA-Z0-9]+)\s*)");
    static const std::regex devices(R"(\s*Raid Devices\s*:\s*(\d+)\s*)");
    static const std::regex uuid(R"(\s*Array UUID\s*:\s*([a-fA-F0-9]{8}(:[a-fA-F0-9]{8}){3})\s*)");
    // Nothing is required after the digits, because mdadm follows the number with the same size in
    // readable units.
    static const std::regex size(R"(\s*Array Size\s*:\s*(\d+))");
    std::smatch m;
    for (const auto& line : pieces_of(out, '\n')) {
        // Each line sets at most one field, the first whose pattern matches; if a field appears on
        // several lines, the last one wins.
        if (std::regex_search(line, m, version)) meta.version = m[1];
        else if (std::regex_search(line, m, level)) meta.level = m[1];
        // A number too large for its field leaves the field as it was.
        else if (std::regex_search(line, m, devices)) qorin_os_md_parse_number(m[1].str(), meta.raid_devices);
        else if (std::regex_search(line, m, uuid)) meta.uuid = m[1];
        else if (std::regex_search(line, m, size)) qorin_os_md_parse_number(m[1].str(), meta.size);
    }
    return 0;
}

int qorin_os_scan_mds(std::map<std::string, std::vector<std::string>>& arrays) {
    const std::vector<std::string> argv = {MDADM, "--examine", "--scan", "--verbose"};
    std::string out;
    int rc = run(argv, out);
    if (rc != 0) {
        spdlog::debug("{} with cmd {} failed", __func__, "mdadm --examine --scan --verbose");
        return rc;
    }
    static const std::regex array_uuid(R"(UUID=([0-9a-fA-F]{8}(:[0-9a-fA-F]{8}){3}))");
    // The leading spaces are part of the key: they keep "num-devices=2" on an ARRAY line from
    // being taken for a member list.
    constexpr std::string_view devices_key = "   devices=";
    std::string current;
    std::smatch m;
    for (const auto& line : pieces_of(out, '\n')) {
        if (std::regex_search(line, m, array_uuid)) {
            current = m[1];
            // Makes the entry even if no member line follows. A UUID that is already present keeps
            // its members, and new ones are appended, so scanning twice into the same map lists
            // members twice.
            arrays.try_emplace(current);
        } else if (size_t at = line.find(devices_key); at != std::string::npos) {
            // Members belong to the UUID line seen last. The key is 11 characters long, so "
            // devices=/dev/sda,/dev/sdb" is cut at 11 and split into two paths.
            std::vector<std::string>& members = arrays[current];
            for (auto& member : pieces_of(line.substr(at + devices_key.size()), ',')) members.push_back(std::move(member));
        } else {
            spdlog::debug("{} not recognized line: {}", __func__, line);
        }
    }
    return 0;
}
