// Every RPC of both management services answers bad input with its documented status, in each of
// the three service states, through the daemon's server and a client that shares no code with it.
// One table, rows grouped by RPC in the services' declaration order; each row gives the answer of
// the service with an online controller and no resources, and the other states follow from the
// common preconditions the RPC tests (or from the row's own answer without a controller).
#include "tests/server/api/conformance_fixture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Code = grpc::StatusCode;

// What an answer must be: the code, and the exact message where the handler's rules fix one.
struct Expect {
    // The default is OK with any message, which is what `ok` in table() stands for.
    Code code = Code::OK;
    // Null means the message is not compared; {Code::NOT_FOUND} therefore fixes the code alone.
    const char* message = nullptr;
};

// The common preconditions an RPC tests before its own checks.
enum class Needs { Nothing, Initialised, OnlineController };

// expected() derives the answers of the two states without an online controller from this map, so
// a wrong entry shows up as failures in those states only. OnlineController includes Initialised:
// on a service that is not initialised such an RPC answers "Service not activated", not the
// message about the controller. The controller RPCs stand at Nothing because they answer from
// their own lookup in every state.
const std::map<std::string, Needs>& preconditions() {
    static const std::map<std::string, Needs> needs = {
        {"Version", Needs::Nothing},
        {"Ping", Needs::Nothing},
        {"ServiceStatus", Needs::Nothing},
        {"ConfigEdit", Needs::Initialised},
        {"ConfigDescribe", Needs::Initialised},
        {"ConfigDelete", Needs::Initialised},
        {"NVMeDriveList", Needs::Nothing},
        {"NVMeDriveListPath", Needs::Nothing},
        {"SCSIDriveList", Needs::Nothing},
        {"PhysicalDriveCreate", Needs::OnlineController},
        {"PhysicalDriveList", Needs::Initialised},
        {"PhysicalDriveListID", Needs::Initialised},
        {"PhysicalDriveDescribe", Needs::Initialised},
        {"PhysicalDriveDelete", Needs::Initialised},
        {"PhysicalDriveReplace", Needs::OnlineController},
        {"PhysicalDriveEdit", Needs::OnlineController},
        {"HotspareExport", Needs::OnlineController},
        {"DriveGroupCreate", Needs::OnlineController},
        {"DriveGroupEdit", Needs::OnlineController},
        {"DriveGroupList", Needs::Initialised},
        {"DriveGroupListID", Needs::Initialised},
        {"DriveGroupDescribe", Needs::Initialised},
        {"DriveGroupDelete", Needs::Initialised},
        {"DGStartCopyback", Needs::Nothing},
        {"DGStopCopyback", Needs::Nothing},
        {"DriveGroupExport", Needs::OnlineController},
        {"VirtualDriveCreate", Needs::OnlineController},
        {"VirtualDriveEdit", Needs::OnlineController},
        {"VirtualDriveList", Needs::Initialised},
        {"VirtualDriveListID", Needs::Initialised},
        {"VirtualDriveDescribe", Needs::Initialised},
        {"VirtualDriveDelete", Needs::Initialised},
        {"NVMeoFTargetCreate", Needs::OnlineController},
        {"NVMeoFTargetDelete", Needs::Initialised},
        {"RemoteTargetConnect", Needs::OnlineController},
        {"RemoteTargetDisconnect", Needs::OnlineController},
        {"RemoteTargetList", Needs::Initialised},
        {"NVMeoFTargetExport", Needs::OnlineController},
        {"NVMeoFTargetUnexport", Needs::OnlineController},
        {"NVMeoFTargetList", Needs::Initialised},
        {"NVMeoFTargetDescribe", Needs::Initialised},
        {"ControllerList", Needs::Nothing},
        {"ControllerEnable", Needs::Nothing},
        {"ControllerDisable", Needs::Nothing},
        {"ControllerReplace", Needs::Nothing},
        {"ControllerDelete", Needs::Nothing},
        {"ControllerDescribe", Needs::Nothing},
        {"MDDriveImport", Needs::Initialised},  // the mirror manager exists once initialised
        {"EventList", Needs::Initialised},
        {"EventDelete", Needs::Initialised},
        {"EventJson", Needs::Nothing},
        {"CCSetScheduleMode", Needs::Initialised},
        {"CCSetPolicy", Needs::Initialised},
        {"CCSetExcludedDGs", Needs::Initialised},
        {"CCDescribe", Needs::Initialised},
        {"CCStartManualTask", Needs::OnlineController},
        {"CCStopCurrentTask", Needs::Initialised},
        {"ForeignDGScan", Needs::Initialised},
        {"ForeignDGImport", Needs::OnlineController},
        {"ForeignHSScan", Needs::Initialised},
        {"ForeignHSImport", Needs::OnlineController},
        {"MDDriveImportV2", Needs::Initialised},
        {"LogLevelSet", Needs::Initialised},
        {"InjectPDError", Needs::Nothing},
        {"PhysicalDriveDebugIOPauseOn", Needs::Initialised},
        {"PhysicalDriveDebugIOPauseOff", Needs::Initialised},
    };
    return needs;
}

// One request and its answer. Rows are written as positional initialisers, so the order of the
// members is part of the table's format: a new member belongs at the end, with a default, or every
// row that sets a later member changes meaning.
struct Row {
    // The method name as the service declares it. It is the key into preconditions(), the argument
    // of served() and the way to the method's descriptor, so a misspelt name stops the test.
    const char* rpc;
    // Used only in failure traces, to tell the rows of one RPC apart.
    std::string name;
    // An empty string is a valid request with every field at its default, which is why many
    // "empty" rows are answered as if they named id 0.
    std::string request;  // text format of the request message
    // Also the answer in the other states when neither the preconditions nor `without_controller`
    // decides.
    Expect online;        // with one online controller
    // Failed entries of a batch reply (its first repeated message field), each with `entry_code`
    // (OK: any failure code); -1: not looked at.
    int entries = -1;
    // Has no effect while `entries` is -1. Rows that set only the members after it still have to
    // spell out both, which is why some end in -1, Code::NOT_FOUND and then their own answer.
    Code entry_code = Code::NOT_FOUND;
    // The answer without an online controller, where it differs from `online` and the RPC's
    // preconditions do not decide it.
    std::optional<Expect> without_controller{};
    // The row's own check comes before the common preconditions (the pause handlers' guard value).
    bool before_preconditions = false;
};

// Hostile strings, as text-format literals.
const std::string LONG_TEXT = "\"" + std::string(4096, 'x') + "\"";
// Each value carries its own quotes, so it can be placed directly after a field name. The control
// characters are escaped twice: C++ leaves \001 in the text, and the text-format parser turns that
// into the byte. The list copies LONG_TEXT and so must be defined after it.
const std::vector<std::pair<const char*, std::string>> HOSTILE = {
    {"empty", "\"\""},
    {"4 KiB", LONG_TEXT},
    {"dot-dot", "\"../\""},
    {"shell", "\"/dev/sda;reboot\""},
    {"control characters", "\"\\001\\n\\t\\033[2J\""},
};

// `field: value` `n` times.
std::string repeated(const std::string& field, const std::string& value, int n) {
    // repeated("pd_ids", "40", 3) gives "pd_ids: 40 pd_ids: 40 pd_ids: 40 ". The parser appends
    // one element for each, so the field must be a repeated one; a singular field given twice is a
    // parse error.
    std::string text;
    for (int i = 0; i < n; ++i) text += field + ": " + value + " ";
    return text;
}

// The fixed rows come first, then one set of rows for each hostile string. All of them run in
// order against the same service, so a row must leave no resource behind: later rows count on the
// ids they name being unknown.
std::vector<Row> table() {
    // Says nothing of the reply's content; rows for batch RPCs add an entry count to check the
    // items.
    const Expect ok{};
    const Expect not_found{Code::NOT_FOUND};
    // Several rows pin the order of a handler's checks. Strip shift 5 is refused as
    // INVALID_ARGUMENT although the drives do not exist either, while strip shift 4 gets through
    // to "PD1 does not exist", so the shift is tested before the members. ControllerDescribe
    // prints id -1 as 4294967295, the same 32 bits read as unsigned, where the other RPCs print
    // -1. Batch rows with repeated ids leave `entries` at -1, so the table does not fix whether a
    // duplicate is reported once or each time.
    std::vector<Row> rows = {
        {"Version", "empty", "", ok},
        {"Ping", "largest seed", "seed: 4294967295", ok},
        {"ServiceStatus", "empty", "", ok},

        {"ConfigEdit", "empty is an LED type the edit does not take", "", {Code::NOT_FOUND, "Unknown config type: 0"}},
        {"ConfigEdit", "type out of range", "type: 99", {Code::NOT_FOUND, "Unknown config type: 99"}},
        {"ConfigEdit", "negative type", "type: -1", {Code::NOT_FOUND, "Unknown config type: -1"}},
        {"ConfigEdit", "SED key under an empty GUID", "type: CT_SED sed_conf { key_map { key: \"\" value { range_key { key: 0 value: \"k\" } } } }",
         {Code::INVALID_ARGUMENT, "Invalid GUID in SED config"}},
        {"ConfigEdit", "no SED key at all", "type: CT_SED sed_conf { }", ok},
        {"ConfigDescribe", "empty asks for an LED configuration there is none of", "", {Code::NOT_FOUND, "LED config does not exist"}},
        {"ConfigDescribe", "type out of range", "type: 2147483647", {Code::NOT_FOUND, "Unknown config type: 2147483647"}},
        {"ConfigDescribe", "SED keys of no drive", "type: CT_SED", ok},
        {"ConfigDelete", "empty clears the LED configuration", "", ok},
        {"ConfigDelete", "type out of range", "type: 5", {Code::NOT_FOUND, "Unknown config type: 5"}},
        {"ConfigDelete", "unknown guid", "type: CT_SED sed_req { guid: \"nqn.2014-08.org.nvmexpress:none\" }",
         {Code::NOT_FOUND, "nqn.2014-08.org.nvmexpress:none not found in SED key map"}},
        {"ConfigDelete", "every key when there are none", "type: CT_SED sed_req { flags: 1 }", ok},

        {"NVMeDriveList", "empty", "", ok},
        {"NVMeDriveListPath", "empty", "", ok},
        {"SCSIDriveList", "empty", "", ok},

        {"PhysicalDriveCreate", "empty", "", ok},
        {"PhysicalDriveCreate", "1,000 devices that do not exist", repeated("nvme_devs", "\"/dev/nvme9n9\"", 1000), ok},
        {"PhysicalDriveCreate", "SED type out of range", "nvme_devs: \"/dev/nvme9n9\" sed_init_type: 77", ok, 1, Code::OK},

        {"PhysicalDriveList", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"PhysicalDriveList", "group -1", "dg_id: -1", {Code::NOT_FOUND, "DG-1 not found"}},
        {"PhysicalDriveList", "largest group id", "dg_id: 2147483647", {Code::NOT_FOUND, "DG2147483647 not found"}},
        {"PhysicalDriveList", "every drive", "all: true", ok},
        {"PhysicalDriveListID", "empty", "", ok},
        {"PhysicalDriveDescribe", "empty names drive 0", "", {Code::NOT_FOUND, "PD0 not found"}},
        {"PhysicalDriveDescribe", "drive -1", "pd_id: -1", {Code::NOT_FOUND, "PD-1 not found"}},
        {"PhysicalDriveDescribe", "largest drive id", "pd_id: 2147483647", {Code::NOT_FOUND, "PD2147483647 not found"}},
        {"PhysicalDriveDelete", "empty", "", ok, 0},
        {"PhysicalDriveDelete", "largest id", "pd_ids: 4294967295", ok, 1},
        {"PhysicalDriveDelete", "an id twice", "pd_ids: [7, 7]", ok, -1},
        {"PhysicalDriveDelete", "1,000 ids", repeated("pd_ids", "40", 1000), ok, -1},
        {"PhysicalDriveReplace", "empty names drive 0", "", {Code::NOT_FOUND, "PD0 not found"}},
        {"PhysicalDriveReplace", "drive -1 with a shell device",
         "old_pd_id: -1 new_dev: \"/dev/sda;reboot\"", {Code::NOT_FOUND, "PD-1 not found"}},
        {"PhysicalDriveEdit", "empty names drive 0", "", {Code::NOT_FOUND, "PD0 not found"}},
        {"PhysicalDriveEdit", "drive -1", "pd_id: -1 attr: \"hotspare\" val: \"global\"", {Code::NOT_FOUND, "PD-1 not found"}},
        {"HotspareExport", "empty names drive 0", "", {Code::NOT_FOUND, "PD0 not found"}},
        {"HotspareExport", "largest drive id", "pd_id: 2147483647", {Code::NOT_FOUND, "PD2147483647 not found"}},

        {"DriveGroupCreate", "empty has no members", "", {Code::FAILED_PRECONDITION}},
        {"DriveGroupCreate", "a drive that does not exist", "mode: DGM_RAID1 pd_ids: [4294967295, 4294967294]",
         {Code::NOT_FOUND, "PD4294967295 does not exist"}},
        {"DriveGroupCreate", "mode out of range", "mode: 99 pd_ids: [1, 2]", not_found},
        {"DriveGroupCreate", "a drive twice", "mode: DGM_RAID1 pd_ids: [3, 3]", {Code::NOT_FOUND, "PD3 does not exist"}},
        {"DriveGroupCreate", "1,000 members", "mode: DGM_RAID5 " + repeated("pd_ids", "9", 1000),
         {Code::NOT_FOUND, "PD9 does not exist"}},
        {"DriveGroupCreate", "strip shift the engine cannot serve", "mode: DGM_RAID5 pd_ids: [1, 2, 3] strip_shift: 40",
         {Code::INVALID_ARGUMENT, "Strip shift 40 is not supported, at most 4"}},
        {"DriveGroupCreate", "strip shift one past the largest", "mode: DGM_RAID6 pd_ids: [1, 2, 3, 4] strip_shift: 5",
         {Code::INVALID_ARGUMENT, "Strip shift 5 is not supported, at most 4"}},
        {"DriveGroupCreate", "largest strip shift", "mode: DGM_RAID1 pd_ids: [1, 2] strip_shift: 4294967295",
         {Code::INVALID_ARGUMENT, "Strip shift 4294967295 is not supported, at most 4"}},
        {"DriveGroupCreate", "the largest served strip shift", "mode: DGM_RAID5 pd_ids: [1, 2, 3] strip_shift: 4",
         {Code::NOT_FOUND, "PD1 does not exist"}},
        {"DriveGroupEdit", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"DriveGroupEdit", "group -1", "dg_id: -1 attr: \"controller\" val: \"../\"", {Code::NOT_FOUND, "DG-1 not found"}},
        {"DriveGroupList", "empty", "", ok},
        {"DriveGroupList", "group -1", "dg_ids: -1", {Code::NOT_FOUND, "DG-1 not found"}},
        {"DriveGroupList", "1,000 ids", repeated("dg_ids", "5", 1000), {Code::NOT_FOUND, "DG5 not found"}},
        {"DriveGroupListID", "empty", "", ok},
        {"DriveGroupDescribe", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"DriveGroupDescribe", "largest uuid", "is_uuid: true dg_uuid: 18446744073709551615",
         {Code::NOT_FOUND, "DG UUID18446744073709551615 not found"}},
        {"DriveGroupDelete", "empty", "", ok, 0},
        {"DriveGroupDelete", "largest id", "dg_ids: 4294967295", ok, 1},
        {"DriveGroupDelete", "1,000 ids", repeated("dg_ids", "3", 1000), ok, -1},
        {"DGStartCopyback", "empty names drive 0", "", {Code::NOT_FOUND, "Src PD0 does not exist"}},
        {"DGStartCopyback", "drive -1", "src_pdid: -1 dst_pdid: -1 spare: true", {Code::NOT_FOUND, "Src PD-1 does not exist"}},
        {"DGStopCopyback", "empty names drive 0", "", {Code::NOT_FOUND, "PD0 does not exist"}},
        {"DGStopCopyback", "largest drive id", "src_pdid: 2147483647", {Code::NOT_FOUND, "PD2147483647 does not exist"}},
        {"DriveGroupExport", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"DriveGroupExport", "largest uuid", "is_uuid: true dg_uuid: 18446744073709551615",
         {Code::NOT_FOUND, "DG UUID18446744073709551615 not found"}},

        {"VirtualDriveCreate", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"VirtualDriveCreate", "group -1 with a 4 KiB serial", "dg_id: -1 serial: " + LONG_TEXT,
         {Code::NOT_FOUND, "DG-1 not found"}},
        {"VirtualDriveEdit", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"VirtualDriveEdit", "group -1", "dg_id: -1 vd_id: -1 attr: \"sc\" value: \"none\"", {Code::NOT_FOUND, "DG-1 not found"}},
        {"VirtualDriveList", "empty", "", ok},
        {"VirtualDriveList", "groups and drives that do not exist", "dg_ids: [-1, 2147483647] vd_ids: [-1]", ok},
        {"VirtualDriveListID", "a group that does not exist", "dg_id: 4294967295", ok},
        {"VirtualDriveDescribe", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"VirtualDriveDescribe", "group -1", "dg_id: -1 vd_id: -1", {Code::NOT_FOUND, "DG-1 not found"}},
        {"VirtualDriveDelete", "empty names group 0", "", {Code::NOT_FOUND, "DG0 not found"}},
        {"VirtualDriveDelete", "largest group id", "dg_id: 4294967295 vd_ids: 0", {Code::NOT_FOUND, "DG4294967295 not found"}},

        {"NVMeoFTargetCreate", "empty", "", {Code::INVALID_ARGUMENT}},
        {"NVMeoFTargetDelete", "empty", "", ok, 0},
        {"NVMeoFTargetDelete", "id -1 and the largest id", "ids: [-1, 2147483647]", ok, 2},
        {"NVMeoFTargetDelete", "1,000 ids", repeated("ids", "3", 1000), ok, -1},
        {"RemoteTargetConnect", "empty", "", {Code::INVALID_ARGUMENT}},
        {"RemoteTargetDisconnect", "empty", "", ok, 0},
        {"RemoteTargetDisconnect", "largest id", "target_ids: 4294967295", ok, 1},
        {"RemoteTargetDisconnect", "1,000 ids", repeated("target_ids", "1", 1000), ok, -1},
        {"RemoteTargetList", "empty", "", ok},
        {"NVMeoFTargetExport", "empty lists no port", "", {Code::NOT_FOUND, "Not found any NVMeoF ports."}},
        {"NVMeoFTargetExport", "every port when there are none", "all: true", {Code::NOT_FOUND, "Not found any NVMeoF ports."}},
        {"NVMeoFTargetExport", "port -1 of group -1", "dg_id: -1 vd_id: -1 ids: -1", {Code::NOT_FOUND, "DG-1 not found"}},
        {"NVMeoFTargetUnexport", "empty lists no port", "", {Code::NOT_FOUND, "Not found any NVMeoF ports."}},
        {"NVMeoFTargetUnexport", "1,000 ports of group 0", repeated("ids", "2", 1000), {Code::NOT_FOUND, "DG0 not found"}},
        {"NVMeoFTargetList", "empty", "", ok},
        {"NVMeoFTargetDescribe", "empty names port 0", "", {Code::NOT_FOUND, "Port ID: 0 not found"}},
        {"NVMeoFTargetDescribe", "port -1", "id: -1", {Code::NOT_FOUND, "Port ID: -1 not found"}},

        // The controller requests test no precondition: without controllers every id is unknown.
        {"ControllerList", "empty", "", ok},
        {"ControllerEnable", "empty names controller 0", "", {Code::NOT_FOUND, "Not found controller 0"}},
        {"ControllerEnable", "the online controller", "id: 1", {Code::FAILED_PRECONDITION, "Controller 1 is already enabled"},
         -1, Code::NOT_FOUND, Expect{Code::NOT_FOUND, "Not found controller 1"}},
        {"ControllerDisable", "controller -1, forced", "id: -1 force: true", not_found},
        {"ControllerReplace", "largest id", "id: 2147483647", {Code::NOT_FOUND, "Not found controller 2147483647"}},
        {"ControllerReplace", "the online controller", "id: 1", {Code::FAILED_PRECONDITION, "Cannot replace ONLINE Controller 1"},
         -1, Code::NOT_FOUND, Expect{Code::NOT_FOUND, "Not found controller 1"}},
        {"ControllerDelete", "controller -1", "id: -1", not_found},
        {"ControllerDelete", "the online controller", "id: 1",
         {Code::FAILED_PRECONDITION, "Controller 1 is still online, please disable it first"}, -1, Code::NOT_FOUND,
         Expect{Code::NOT_FOUND, "Not found controller 1"}},
        {"ControllerDescribe", "empty names controller 0", "", {Code::NOT_FOUND, "Not found controller 0"}},
        {"ControllerDescribe", "controller -1", "ctlr_id: -1", {Code::NOT_FOUND, "Not found controller 4294967295"}},
        {"MDDriveImport", "empty paths", "", {Code::NOT_FOUND, "Import MD Failed:: device path  not found."}},
        {"MDDriveImport", "a path outside /dev", "dev_path1: \"../\" dev_path2: \"/dev/nvme0n1\"",
         {Code::NOT_FOUND, "Import MD Failed:: device path ../ not found."}},
        {"MDDriveImport", "a shell path", "dev_path1: \"/dev/sda;reboot\" dev_path2: \"/dev/sdb\"",
         {Code::FAILED_PRECONDITION, "Import MD Failed: parse device path /dev/sda;reboot failed"}},

        {"EventList", "empty", "", ok},
        {"EventList", "end before start, severity out of range",
         "starttime: 18446744073709551615 endtime: 1 severity: 99", ok},
        {"EventList", "1,000 event types", repeated("eventtypes", "18446744073709551615", 1000), ok},
        {"EventDelete", "negative epoch keeps the newest thousand", "epoch: -1 entries: -1", ok},
        {"EventDelete", "empty empties the event log", "", ok},
        {"EventJson", "empty", "", ok},

        {"CCSetScheduleMode", "empty", "", ok},
        {"CCSetScheduleMode", "mode out of range", "mode: 99", {Code::INVALID_ARGUMENT, "Invalid schedule mode 99"}},
        {"CCSetPolicy", "empty is no policy to store", "", {Code::INVALID_ARGUMENT, "Invalid policy 0"}},
        {"CCSetPolicy", "policy out of range", "policy: -1", {Code::INVALID_ARGUMENT, "Invalid policy -1"}},
        {"CCSetExcludedDGs", "empty clears the list", "", ok},
        {"CCSetExcludedDGs", "a group that does not exist", "dg_ids: 4294967295", {Code::FAILED_PRECONDITION, "DG:4294967295 not found"}},
        {"CCSetExcludedDGs", "1,000 ids", repeated("dg_ids", "3", 1000), {Code::FAILED_PRECONDITION, "DG:3 not found"}},
        {"CCDescribe", "empty", "", ok},
        {"CCStartManualTask", "no group qualifies", "", {Code::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC."}},
        {"CCStartManualTask", "a group that does not exist, twice", "dg_ids: [4294967295, 4294967295] policy: CCP_AUTO_FIX",
         {Code::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC."}},
        {"CCStopCurrentTask", "nothing runs", "", {Code::NOT_FOUND, "Failed to stop current CC: No running CC task."}},
        {"ForeignDGScan", "empty", "", ok},
        {"ForeignDGImport", "empty names uuid 0", "", {Code::NOT_FOUND, "DG UUID 0 not found"}},
        {"ForeignDGImport", "largest uuid", "dg_uuid: 18446744073709551615",
         {Code::NOT_FOUND, "DG UUID 18446744073709551615 not found"}},
        {"ForeignHSScan", "empty", "", ok},
        {"ForeignHSImport", "unknown guid", "guid: \"nqn.2014-08.org.nvmexpress:none\"",
         {Code::NOT_FOUND, "PD GUID nqn.2014-08.org.nvmexpress:none not found"}},
        {"MDDriveImportV2", "empty uuid", "", {Code::FAILED_PRECONDITION, "The UUID of MD is not found on the host."}},

        {"LogLevelSet", "target out of range changes nothing", "target: 2147483647 level: -2147483648", ok},
        {"InjectPDError", "empty, injection not enabled", "", {Code::FAILED_PRECONDITION, "PD0 error injection function not enabled"}},
        {"InjectPDError", "largest id and bounds", "pd_id: 4294967295 count: 4294967295 sct: 4294967295",
         {Code::FAILED_PRECONDITION, "PD4294967295 error injection function not enabled"}},
        {"PhysicalDriveDebugIOPauseOn", "empty has no guard value", "",
         {Code::FAILED_PRECONDITION, "No permission to pause physical drive"}, -1, Code::NOT_FOUND, std::nullopt, true},
        {"PhysicalDriveDebugIOPauseOff", "wrong guard value", "magic: 4294967295 pd_ids: -1",
         {Code::FAILED_PRECONDITION, "No permission to resume physical drive"}, -1, Code::NOT_FOUND, std::nullopt, true},
    };
    // Hostile strings wherever a request carries a name, path or address.
    for (const auto& [label, text] : HOSTILE) {
        // Batch creation answers OK and reports the device in its reply, so the row expects one
        // failed entry. Code::OK as the entry code accepts any failure, since the five strings
        // need not fail for the same reason.
        rows.push_back({"PhysicalDriveCreate", label, "nvme_devs: " + text, ok, 1, Code::OK});
        // The missing drive decides the answer before the device path matters, so all five strings
        // get the same message.
        rows.push_back({"PhysicalDriveReplace", label, "old_pd_id: 4 new_dev: " + text, {Code::NOT_FOUND, "PD4 not found"}});
        // Only the code is fixed, because the message quotes the guid and would differ for each
        // string.
        rows.push_back({"ConfigDelete", label, "type: CT_SED sed_req { guid: " + text + " }", not_found});
        // The same string serves as attribute and value; the unknown group is reported first, so
        // neither may change the answer.
        rows.push_back({"DriveGroupEdit", label, "dg_id: 7 attr: " + text + " val: " + text, {Code::NOT_FOUND, "DG7 not found"}});
        rows.push_back({"DriveGroupDescribe", label, "md_uuid: " + text, not_found});
        // Name and serial are both hostile, yet the group lookup answers first. A request refused
        // here must not have created a drive, which the comparison of resources() confirms.
        rows.push_back({"VirtualDriveCreate", label, "dg_id: 3 name: " + text + " serial: " + text,
                        {Code::NOT_FOUND, "DG3 not found"}});
        // Every text field of the target is hostile at once, so the row fixes that the target is
        // refused but not which field is named first.
        rows.push_back({"NVMeoFTargetCreate", label,
                        "target { trans_type: " + text + " addr_fam: " + text + " srvc_id: " + text +
                            " iface_ip { interface: " + text + " ip: " + text + " } }",
                        {Code::INVALID_ARGUMENT}});
        rows.push_back({"ForeignHSImport", label, "guid: " + text, not_found});
        // The message does not quote the uuid, so it can be compared for all five strings and
        // equals the one for an empty request.
        rows.push_back({"MDDriveImportV2", label, "md_uuid: " + text,
                        {Code::FAILED_PRECONDITION, "The UUID of MD is not found on the host."}});
        // Transport, family and port are well formed here, so the refusal has to come from the
        // address.
        rows.push_back({"RemoteTargetConnect", label,
                        "trans_type: \"tcp\" addr_fam: \"ipv4\" srvc_id: \"4420\" trans_addr: " + text,
                        {Code::INVALID_ARGUMENT}});
        // The counterpart of the row above: the address is a proper loopback one, so the refusal
        // has to come from the transport. The label is made a std::string first because two
        // character pointers cannot be joined with +.
        rows.push_back({"RemoteTargetConnect", std::string(label) + " transport",
                        "trans_type: " + text + " addr_fam: \"ipv4\" srvc_id: \"4420\" trans_addr: \"127.0.0.2\"",
                        {Code::INVALID_ARGUMENT}});
    }
    return rows;
}

// For failure output, for example 5 "DG0 not found", where 5 is the number of NOT_FOUND.
std::string describe(const grpc::Status& status) {
    return std::to_string(status.error_code()) + " \"" + status.error_message() + "\"";
}

// The failed entries of a batch reply: the size of its first repeated message field, and whether
// every entry's `code` is `code`.
std::pair<int, bool> failed_entries(const google::protobuf::Message& reply, Code code) {
    // Works through reflection because each batch reply is a different message type. The first
    // repeated message field in declaration order is taken as the list of failures, so a batch
    // reply that gains another such field ahead of it would change what the rows count.
    const auto* type = reply.GetDescriptor();
    const auto* reflection = reply.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const auto* field = type->field(i);
        // Repeated scalars, such as a list of ids, are passed over. A map field would count as a
        // match, since reflection shows it as repeated messages.
        if (!field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        const int n = reflection->FieldSize(reply, field);
        // An empty list keeps this true, so rows that expect no failures rest on the count alone.
        bool all = true;
        for (int k = 0; k < n; ++k) {
            const auto& entry = reflection->GetRepeatedMessage(reply, field, k);
            const auto* code_field = entry.GetDescriptor()->FindFieldByName("code");
            // Entries without a `code` field are counted but not judged.
            if (code_field == nullptr) continue;
            // A `code` field has to be int32 or uint32, as reflection treats a getter of the wrong
            // type as a fatal error. long long holds the full range of both, so the comparison
            // below needs no sign conversion.
            const long long value = code_field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32
                                        ? entry.GetReflection()->GetInt32(entry, code_field)
                                        : entry.GetReflection()->GetUInt32(entry, code_field);
            // Code::OK serves as a wildcard for any non-zero code, since an entry in the failure
            // list would never be expected to carry OK itself. With NOT_FOUND every entry must
            // hold exactly 5.
            all = all && (code == Code::OK ? value != 0 : value == static_cast<long long>(code));
        }
        // Leaves at the first match, so later repeated fields are never looked at.
        return {n, all};
    }
    // A reply type with no such field looks like a batch without failures.
    return {0, true};
}

// The whole table runs once per service state, each time on a fixture of its own, so nothing
// carries over from one state to the next.
class ConformanceTableTest : public ConformanceTest, public testing::WithParamInterface<ServiceState> {
protected:
    // GetParam() may be used this early because GoogleTest sets the parameter before it constructs
    // the fixture.
    ConformanceTableTest() : ConformanceTest(GetParam()) {}

    // Follows the order in which a request is tested: the row's own early check, activation, the
    // online controller, then the handler's rules. DriveGroupCreate thus answers "Service not
    // activated", then "There is no available online controller", and only with a controller
    // online what its row says.
    Expect expected(const Row& row) const {
        // The pause handlers refuse a wrong guard value even on a service that is not initialised,
        // so their rows hold in all three states.
        if (row.before_preconditions) return row.online;
        // at() throws for an unknown RPC; the test asserts that the entry exists before it calls
        // here.
        const Needs needs = preconditions().at(row.rpc);
        if (state == ServiceState::NotInitialised && needs != Needs::Nothing)
            return {Code::UNAVAILABLE, "Service not activated"};
        // Covers both states without an online controller. A service that is not initialised gets
        // here only with Needs::Nothing, so the first test below can apply only to an initialised
        // service without a controller.
        if (state != ServiceState::OneOnlineController) {
            if (needs == Needs::OnlineController) return {Code::UNAVAILABLE, "There is no available online controller"};
            // Needed where the handler itself answers differently: ControllerEnable for id 1 finds
            // the controller already enabled in one state, and in the other two finds no
            // controller 1 at all.
            if (row.without_controller) return *row.without_controller;
        }
        return row.online;
    }
};

// For each row: parse the request, call the daemon, then compare the status, the message, the
// batch entries, the configuration epoch and the resources. Most checks are non-fatal, so one run
// reports all the rows that fail; only a broken row or an unknown RPC ends it.
TEST_P(ConformanceTableTest, EveryRowAnswersItsDocumentedStatusAndChangesNothing) {
    const std::vector<Row> rows = table();
    // resources() is asked only of an initialised service. In the remaining state `before` stays
    // empty and is not compared.
    const bool initialised = state != ServiceState::NotInitialised;
    // What preparing the service left unwritten goes with the first commit, refusal or not.
    {
        // Has to come before the first epoch is read, or the setup's own write would count against
        // the first refused row.
        std::unique_lock lock(service->state_lock);
    }
    // Taken once and compared after every row, so a row that leaves something behind makes all
    // later comparisons fail too; the first failure is the one to look at.
    const std::string before = initialised ? resources() : "";
    // A set, so an RPC with several rows is reported once.
    std::set<std::string> waiting;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.rpc) + ": " + row.name);
        // Fatal, because expected() would otherwise throw on the missing entry.
        ASSERT_EQ(preconditions().count(row.rpc), 1u) << "every row's RPC has its preconditions";
        // Rows of an RPC whose handler is not on the front ends' list yet wait for it.
        if (!served(row.rpc)) {
            // A skipped row is neither a failure nor silent: its RPC is printed at the end, and
            // the row still counts towards the coverage check.
            waiting.insert(row.rpc);
            continue;
        }
        const auto* method = ConformanceClient::method(row.rpc);
        ASSERT_NE(method, nullptr);
        auto request = ConformanceClient::new_request(method);
        // A misspelt field or a value too large for its type fails here and prints the request
        // text: the row is wrong then, not the daemon. Undeclared enum numbers such as 99 must be
        // written as numbers, since there is no name for them.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.request, request.get())) << row.request;
        auto reply = ConformanceClient::new_reply(method);
        // Read per row, because rows that expect OK, such as ConfigDelete, may store a new
        // configuration.
        const long long epoch = config_epoch();

        const grpc::Status status = client->call(method, *request, reply.get());

        const Expect want = expected(row);
        // Goes by the expected code, not the one received. A request that should have been refused
        // but was accepted is therefore also checked for having written something.
        if (want.code != Code::OK) {
            EXPECT_EQ(config_epoch(), epoch) << "a refused request wrote no configuration";
        }
        EXPECT_EQ(status.error_code(), want.code) << describe(status);
        // Compares the text, not the pointer, since error_message() is a std::string.
        if (want.message != nullptr) {
            EXPECT_EQ(status.error_message(), want.message);
        }
        // Entries mean something only in a reply that was really sent. In a state where a
        // precondition refuses the RPC the expected code is not OK, so the same row skips this
        // check.
        if (status.ok() && want.code == Code::OK && row.entries >= 0) {
            // n must match exactly: NVMeoFTargetDelete with ids -1 and 2147483647 expects two
            // entries, each with NOT_FOUND.
            const auto [n, codes] = failed_entries(*reply, row.entry_code);
            EXPECT_EQ(n, row.entries) << reply->ShortDebugString().substr(0, 400);
            EXPECT_TRUE(codes) << reply->ShortDebugString().substr(0, 400);
        }
        // Not fatal here, so the remaining rows still run and report.
        EXPECT_EQ(still_serving(), "");
        if (initialised) {
            // Applies to rows that answer OK as well: the table holds no request that may create a
            // resource.
            EXPECT_EQ(resources(), before) << "a refused or empty request created nothing";
        }
    }
    // The rows cover every RPC the services declare.
    std::set<std::string> covered;
    // Taken from the table and not from the calls made, so an RPC whose rows were skipped still
    // counts as covered.
    for (const Row& row : rows) covered.insert(row.rpc);
    // Makes a newly declared RPC fail the test until it has at least one row, and through the
    // check above an entry in preconditions() too.
    for (const auto* method : ConformanceClient::methods()) {
        EXPECT_EQ(covered.count(method->name()), 1u) << method->name() << " has no row";
    }
    for (const std::string& rpc : waiting) std::cout << "rows waiting for a handler: " << rpc << "\n";
}

// state_name() supplies the suffix of each test's name; GoogleTest requires these suffixes to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, ConformanceTableTest,
                         testing::Values(ServiceState::NotInitialised, ServiceState::NoOnlineController,
                                         ServiceState::OneOnlineController),
                         [](const testing::TestParamInfo<ServiceState>& info) { return state_name(info.param); });

}  // namespace
