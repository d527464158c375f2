// The boot-drive mirror's reading of partition tables, EFI system partitions and MD superblocks.
#include "server/md/qorin_md_drive.h"

#include "common/base/command_runner.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/base/qorin_os_realpath.h"
#include "common/storage/device_path.h"
#include "common/storage/md_array.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>

using nlohmann::json;

namespace {

// Runs mdadm and sfdisk on a drive and turns their output into MDDrive records and partition
// tables. get_partition_table passes sfdisk's JSON to the two from_json overloads, and the EFI
// lookups and get_md_partition_map work on the table they fill. get_md_drive_info examines one
// drive or partition; get_md_partition_map calls it for the whole drive first and then for each
// partition, and dump_md_part_map reduces the result to numbers. check_devpath_in_md uses the
// array's sysfs member links instead. The platform root is added only to the path a command
// receives, so records and logged commands hold machine paths.
constexpr size_t MD_DEVPATH_MAX = 255;

// sfdisk names partitions after the path it was given, which lies under the platform root.
std::string machine_path_of(const std::string& path) {
    // With root "/srv/root", "/srv/root/dev/sda1" becomes "/dev/sda1". "/srv/rootfs/dev/sda1"
    // stays as it is, because the character after the root must be a slash.
    const std::string& root = qorin_platform_root();
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return path;
    return path.substr(root.size());
}

// The "node" value of a partition element as a trace line shows it.
std::string node_text(const json& element) {
    // A missing node gives empty text and a non-string one its JSON text, so tracing an odd
    // element does not throw and end the loop before from_json reads it.
    if (!element.is_object() || !element.contains("node")) return "";
    const json& node = element["node"];
    return node.is_string() ? node.get<std::string>() : node.dump();
}

}  // namespace

// Failure shows as an empty uuid, with only `partno` filled in. Level, uuid, events and devpath
// are set together after all checks, so a record with a uuid has the others too. Partition number
// 0 stands for the whole drive.
MDDrive QorinMDDrive::get_md_drive_info(const std::string& path, MDDevType type, int partno) const {
    MDDrive drive;
    drive.partno = partno;
    const std::string examined = md_partition_path(path, type, partno);
    if (examined.empty()) {
        spdlog::error("{} unknow device type: {}", "get_md_drive_info", static_cast<int>(type));
        return drive;
    }
    // Text for the log, holding the machine path; the command run below gets the platform path.
    const std::string cmd = md_command_text({"mdadm", "--examine", "--export", examined});
    // The path reaches mdadm as an argument: only a plain device node.
    if (!qorin_os_is_safe_device_path(examined)) {
        spdlog::error("Get MD drive info failed: cmd={}", cmd);
        return drive;
    }
    std::string out;
    if (qorin_os_run_command({"mdadm", "--examine", "--export", qorin_platform_path(examined)}, out) != 0) {
        spdlog::error("Get MD drive info failed: cmd={}", cmd);
        return drive;
    }
    const std::map<std::string, std::string> kv = parse_kv_pair(out);
    auto uuid = kv.find("MD_UUID");
    auto events = kv.find("MD_EVENTS");
    auto level = kv.find("MD_LEVEL");
    uint64_t count = 0;
    // parse_kv_pair drops empty values: a key found has a value. An event count that is no number
    // counts as missing.
    if (uuid == kv.end() || events == kv.end() || level == kv.end() ||
        !qorin_os_md_parse_number(events->second, count))
        return drive;
    drive.level = level->second;
    drive.uuid = uuid->second;
    drive.events = count;
    drive.devpath = examined;
    return drive;
}

// Hands back sfdisk's dump as printed, a format sfdisk also accepts as input for writing a table.
int QorinMDDrive::dump_part_table(const std::string& path, std::string& out) const {
    if (!qorin_os_is_safe_device_path(path)) {
        spdlog::error("Dump partition table failed, rc = {}", -EINVAL);
        return -1;
    }
    if (int rc = qorin_os_run_command({"sfdisk", "--dump", qorin_platform_path(path)}, out); rc != 0) {
        spdlog::error("Dump partition table failed, rc = {}", rc);
        return -1;
    }
    return 0;
}

// Partitions are appended to the wrapper's table, so pass a fresh wrapper; a reused one would keep
// its old entries and shift the numbers that callers derive from position.
int QorinMDDrive::get_partition_table(const std::string& path, PartitionTableWrapper* wrapper) const {
    const std::string cmd = md_command_text({"sfdisk", "-J", path});
    if (!qorin_os_is_safe_device_path(path)) {
        spdlog::error("Get partition table failed: {}, rc = {}", cmd, -EINVAL);
        return -1;
    }
    std::string out;
    if (int rc = qorin_os_run_command({"sfdisk", "-J", qorin_platform_path(path)}, out); rc != 0) {
        spdlog::error("Get partition table failed: {}, rc = {}", cmd, rc);
        return -1;
    }
    // The library reports bad JSON by exception; it ends here as a failed read.
    try {
        const json doc = json::parse(out);
        if (!doc.is_object()) {
            spdlog::error("Get partition table failed: {}", "sfdisk output is not a JSON object");
            return -1;
        }
        // A missing "partitiontable" key throws here and makes the call fail. Errors in the fields
        // below it are caught and logged inside from_json.
        from_json(doc.at("partitiontable"), wrapper->table);
    } catch (const json::exception& e) {
        spdlog::error("Get partition table failed: {}", e.what());
        return -1;
    }
    return 0;
}

// Fields are read in order, and the first missing or mistyped one ends the reading: those before
// it are set, those after it keep their earlier values. The exception does not reach the caller.
void QorinMDDrive::from_json(const json& j, Partition& partition) const {
    spdlog::trace("from json schema is Partition");
    try {
        partition.node = machine_path_of(j.at("node").get<std::string>());
        partition.start = j.at("start").get<uint64_t>();
        partition.size = j.at("size").get<uint64_t>();
        partition.type = j.at("type").get<std::string>();
        partition.uuid = j.at("uuid").get<std::string>();
    } catch (const json::exception& e) {
        spdlog::error("Parse Json failed: {}", e.what());
    }
}

void QorinMDDrive::from_json(const json& j, PartitionTable& table) const {
    spdlog::trace("from json schema is PartitionTable");
    try {
        table.label = j.at("label").get<std::string>();
        table.id = j.at("id").get<std::string>();
        table.device = machine_path_of(j.at("device").get<std::string>());
        table.unit = j.at("unit").get<std::string>();
        table.firstlba = j.at("firstlba").get<uint64_t>();
        table.lastlba = j.at("lastlba").get<uint64_t>();
        // The overload for one partition catches its own exceptions, so an element with a bad
        // field is still appended. That keeps list position and partition number in step for the
        // entries after it.
        for (const json& element : j.at("partitions")) {
            spdlog::trace("pt={}", node_text(element));
            Partition partition;
            from_json(element, partition);
            table.partitions.push_back(std::move(partition));
        }
    } catch (const json::exception& e) {
        spdlog::error("Parse Json failed: {}", e.what());
    }
}

// A superblock on the whole drive takes precedence, and the partitions are then not examined. An
// unreadable table gives an empty map, just like a drive without MD members.
std::map<std::string, MDDrive> QorinMDDrive::get_md_partition_map(const std::string& path, MDDevType type) const {
    std::map<std::string, MDDrive> map;
    MDDrive whole = get_md_drive_info(path, type, 0);
    if (!whole.uuid.empty()) {
        map.emplace(whole.uuid, std::move(whole));
        return map;
    }
    PartitionTableWrapper wrapper;
    if (get_partition_table(path, &wrapper) != 0) return map;
    // Numbered by position in the table, as the partition nodes are named.
    const int count = static_cast<int>(wrapper.table.partitions.size());
    for (int i = 1; i <= count; ++i) {
        MDDrive part = get_md_drive_info(path, type, i);
        // Should two partitions carry the same array UUID, the later one replaces the earlier.
        if (!part.uuid.empty()) map[part.uuid] = std::move(part);
    }
    return map;
}

// A whole-drive member appears with number 0, the value replace_md takes to mean that no partition
// table needs writing.
std::map<std::string, uint32_t> QorinMDDrive::dump_md_part_map(const std::string& path, MDDevType type) const {
    std::map<std::string, uint32_t> out;
    for (const auto& [uuid, drive] : get_md_partition_map(path, type)) out[uuid] = static_cast<uint32_t>(drive.partno);
    return out;
}

// The outputs are reset first, so a failure leaves -1 and an empty uuid. replace_md relies on
// this: it does not check the result, and -1 equals no real partition number.
int QorinMDDrive::find_EFI_partition(const std::string& path, int& number, std::string& uuid) const {
    number = -1;
    uuid.clear();
    PartitionTableWrapper wrapper;
    if (get_partition_table(path, &wrapper) != 0) {
        spdlog::debug("Find EFI partition failed");
        return -1;
    }
    const std::vector<Partition>& parts = wrapper.table.partitions;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].type != EFI_PARTITION_UUID) continue;
        uuid = parts[i].uuid;
        // Indexes start at 0 and partition numbers at 1: a match at index 2 is partition 3.
        number = static_cast<int>(i) + 1;
        return 0;
    }
    spdlog::error("Find EFI partition failed: not found any uuid and partition number");
    return -1;
}

// Considers only the first EFI partition. A table without one also returns 0 and leaves `node`
// untouched, unlike find_EFI_partition, which returns -1; callers should pass an empty `node` and
// test it afterwards.
int QorinMDDrive::get_EFI_Partition(const std::string& path, std::string& node) const {
    PartitionTableWrapper wrapper;
    if (int rc = get_partition_table(path, &wrapper); rc != 0) {
        spdlog::error("Get EFI partition failed, rc = {}", rc);
        return rc;
    }
    for (const Partition& part : wrapper.table.partitions) {
        if (part.type != EFI_PARTITION_UUID) continue;
        // The node goes on to mdadm and mount: only a partition of this very drive.
        if (!is_partition_of(path, part.node)) {
            spdlog::error("Get EFI partition failed, rc = {}", -EINVAL);
            return -EINVAL;
        }
        node = part.node;
        break;
    }
    return 0;
}

// Returns 0 when `path` is exactly the device node of a member in slot 0 or 1. For a member sda2,
// "/dev/sda2" matches and "/dev/sda" does not. `message` is set only on failure.
int QorinMDDrive::check_devpath_in_md(const std::string& uuid, const std::string& path, std::string& message) const {
    std::string md_path;
    if (get_devpath_by_md_uuid(uuid, md_path) != 0 || md_path.size() > MD_DEVPATH_MAX) {
        message = "Import MD Failed: get MD path of UUID " + uuid + " failed";
        return -EINVAL;
    }
    const std::string name = qorin_os_basename(md_path);
    for (int slot = 0; slot < 2; ++slot) {
        const std::string link = "/sys/devices/virtual/block/" + name + "/md/rd" + std::to_string(slot);
        const std::string target = qorin_os_get_realpath(link);
        // An unfilled slot is passed over, not treated as an error, so a degraded array whose
        // remaining member sits in slot 1 is still recognised.
        if (target.empty()) continue;
        // The kernel names the target dev-<member>; a target without "-" names no member.
        std::vector<std::string> pieces;
        split_string(target, pieces, '-');
        if (pieces.size() < 2) continue;
        const std::string member = "/dev/" + pieces[1];
        spdlog::debug("constituent_dev={} devpath={}", member, path);
        if (member == path) return 0;
    }
    message = "Import MD Failed: invalid device path " + path + " for improt MD " + name;
    return -EINVAL;
}
