/*
 * Translates enum values to display text and text back to enum values. Most conversions hold a
 * small constant table and hand it to one of two helpers, which scan it in order and return a
 * fallback when no row matches. The tables of the two directions are separate, so a new value
 * needs a row in each. The severity, throttle reason and number conversions at the end accept no
 * unknown input and stop at BUGCHECK instead.
 */
#include "common/domain/enum_conversions.h"

#include <strings.h>

#include <array>
#include <utility>

#include "common/domain/error_status.h"

namespace {

// Compares plain numbers, so a table may have gaps or leave values out; a value without a row gets
// the fallback text.
template <typename E, size_t N>
std::string to_text(const std::array<std::pair<int, const char*>, N>& table, E value, const char* fallback) {
    for (const auto& [number, text] : table) {
        if (number == static_cast<int>(value)) return text;
    }
    return fallback;
}

// Case-blind match of the table's texts; the fallback for anything else.
template <typename E, size_t N>
E from_text(const std::array<std::pair<const char*, int>, N>& table, const std::string& text, int fallback) {
    for (const auto& [name, number] : table) {
        // The whole text must match apart from case: "Raid5" finds "raid5", but "raid5 " with a
        // trailing blank does not.
        if (strcasecmp(name, text.c_str()) == 0) return static_cast<E>(number);
    }
    // The fallback need not be a number in the table, so a caller can pick one that marks unknown
    // text.
    return static_cast<E>(fallback);
}

// Shared by the two controller conversions below. The failed state has no row because they spell
// it differently.
constexpr std::array<std::pair<int, const char*>, 4> kCtlrStates{{{0, "INIT"}, {1, "ONLINE"}, {2, "OFFLINE"}, {3, "MISSING"}}};

}  // namespace

// Gives "FAILURE" for the failed state where CXStateToString gives "FAILED"; the other states read
// the same in both.
std::string CtlrStateToString(qrapi::ControllerState state) {
    return state == qrapi::CTS_FAILED ? "FAILURE" : to_text(kCtlrStates, state, "UNKNOWN");
}

std::string CXStateToString(qrapi::ControllerState state) {
    return state == qrapi::CTS_FAILED ? "FAILED" : to_text(kCtlrStates, state, "UNKNOWN");
}

// The numbers are not RAID levels: 4 stands for RAID5 and 5 for RAID6. Zero has no row and gives
// "UNKNOWN".
std::string DGModeToString(qrapi::DriveGroupMode mode) {
    static constexpr std::array<std::pair<int, const char*>, 5> t{
        {{1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"}, {4, "RAID5"}, {5, "RAID6"}}};
    return to_text(t, mode, "UNKNOWN");
}

// Numbering starts at 1, so a zero state gives "unknown".
std::string DGStateToString(qrapi::DriveGroupState state) {
    static constexpr std::array<std::pair<int, const char*>, 9> t{{{1, "offline"},
                                                                   {2, "optimal"},
                                                                   {3, "degraded"},
                                                                   {4, "partially degraded"},
                                                                   {5, "recovery"},
                                                                   {6, "failed"},
                                                                   {7, "init"},
                                                                   {8, "resync"},
                                                                   {9, "rescue"}}};
    return to_text(t, state, "unknown");
}

// Zero is a real mode here, not a missing one. The number 3, which StringToDGJournalMode returns
// for unknown text, comes out as "UNKNOWN".
std::string DGJournalModeToString(qrapi::DriveGroupJournalMode mode) {
    static constexpr std::array<std::pair<int, const char*>, 3> t{
        {{0, "ALWAYS_OFF"}, {1, "DEGRADE_ONLY"}, {2, "ALWAYS_ON"}}};
    return to_text(t, mode, "UNKNOWN");
}

// Number 2 has no row and to_PhysicalDriveState refuses it. `copyback` changes the text only while
// the drive is rebuilding; in any other state it is ignored.
std::string PDStateToString(qrapi::PhysicalDriveState state, bool copyback) {
    static constexpr std::array<std::pair<int, const char*>, 8> t{{{1, "online"},
                                                                   {3, "failed"},
                                                                   {4, "offline"},
                                                                   {5, "rebuild"},
                                                                   {6, "missing"},
                                                                   {7, "unconfigured good"},
                                                                   {8, "unconfigured bad"},
                                                                   {9, "foreign"}}};
    // Has to come before the lookup, which knows nothing of the flag.
    if (state == qrapi::PDS_REBUILD && copyback) return "copyback";
    return to_text(t, state, "unknown");
}

std::string PDTypeToString(qrapi::PhysicalDriveType type) {
    static constexpr std::array<std::pair<int, const char*>, 6> t{{{1, "NVME_PCI"},
                                                                   {2, "NVME_FABRIC"},
                                                                   {3, "SCSI"},
                                                                   {4, "FAKE"},
                                                                   {5, "GENERIC_BLK"},
                                                                   {6, "NVME_FABRIC_NS"}}};
    return to_text(t, type, "UNKNOWN");
}

// Markers number differently from drive states: 1 is "offline" here but "online" in
// PDStateToString, so the two must not be cast into each other.
std::string PDMarkerToString(qrapi::PhysicalDriveMarker marker) {
    static constexpr std::array<std::pair<int, const char*>, 4> t{
        {{1, "offline"}, {2, "online"}, {3, "bad"}, {4, "good"}}};
    return to_text(t, marker, "unknow");
}

// The speeds are matched exactly, not as ranges: 16 gives "high", while 8 has no row and gives
// "(null)".
std::string RBSToString(qrapi::RebuildSpeed speed) {
    static constexpr std::array<std::pair<int, const char*>, 4> t{
        {{1, "low"}, {4, "normal"}, {16, "high"}, {32, "extreme"}}};
    return to_text(t, speed, "(null)");
}

// Only -2 has a name; other negative ids are printed as numbers, so -1 gives "-1".
std::string DGIDToString(int dg_id) { return dg_id == -2 ? "NONE" : std::to_string(dg_id); }

// The number 2, which StringToLedType returns for unknown text, has no row and reads "UNKNOWN".
std::string LedTypeToString(qrapi::LedType type) {
    static constexpr std::array<std::pair<int, const char*>, 2> t{{{0, "PWR"}, {1, "ATTN"}}};
    return to_text(t, type, "UNKNOWN");
}

std::string LedStateToString(qrapi::LedState state) {
    static constexpr std::array<std::pair<int, const char*>, 3> t{{{0, "OFF"}, {1, "ON"}, {2, "BLINK"}}};
    return to_text(t, state, "UNKNOWN");
}

// Number 5 is skipped, so "missing" is 6; StringToLedPattern keeps the same gap.
std::string LedPatternToString(qrapi::LedPattern pattern) {
    static constexpr std::array<std::pair<int, const char*>, 6> t{
        {{0, "normal"}, {1, "failure"}, {2, "rebuild"}, {3, "locate"}, {4, "hotspare"}, {6, "missing"}}};
    return to_text(t, pattern, "unknown");
}

std::string CCPolicyToString(qrapi::CCPolicy policy) {
    static constexpr std::array<std::pair<int, const char*>, 3> t{{{0, "NONE"}, {1, "STOP_ON_ERROR"}, {2, "AUTO_FIX"}}};
    return to_text(t, policy, "UNKNOWN");
}

// Numbering starts at 1, so a zero value gives "UNKNOWN".
std::string KickLauncherTypeToString(KickLauncherType type) {
    static constexpr std::array<std::pair<int, const char*>, 3> t{{{1, "PAUSE"}, {2, "RESUME"}, {3, "RESTART"}}};
    return to_text(t, type, "UNKNOWN");
}

std::string GPUThreadStateToString(GPUThreadState state) {
    static constexpr std::array<std::pair<int, const char*>, 7> t{{{1, "INIT"},
                                                                   {2, "STANDBY"},
                                                                   {3, "PREPARE"},
                                                                   {4, "RUN"},
                                                                   {5, "RELEASE"},
                                                                   {6, "PAUSE"},
                                                                   {7, "SHUTDOWN"}}};
    return to_text(t, state, "UNKNOWN");
}

std::string AutoFailoverToString(bool enabled) { return enabled ? "ENABLE" : "DISABLE"; }

std::string SpdkBdevToString(bool enabled) { return enabled ? "ENABLE" : "DISABLE"; }

std::string CtlrThrottleReasonToString(qrapi::ThrottleReason reason) {
    // An unlisted reason is treated as a program error here, not turned into a fallback text, so
    // the name is looked up only for valid values.
    if (!qrapi::ThrottleReason_IsValid(reason)) BUGCHECK();
    return qrapi::ThrottleReason_Name(reason);
}

// Reads the output of DGModeToString back, since case does not matter. Unknown text gives 0, which
// is no mode in the table: "raid7" gives 0 and then prints as "UNKNOWN".
qrapi::DriveGroupMode StringToDGMode(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 5> t{
        {{"raid0", 1}, {"raid1", 2}, {"raid10", 3}, {"raid5", 4}, {"raid6", 5}}};
    return from_text<qrapi::DriveGroupMode>(t, text, 0);
}

// Accepts the names only: "high" gives 16, but the text "16" gives 0, like any other unknown word.
qrapi::RebuildSpeed StringToRebuildSpeed(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 4> t{
        {{"low", 1}, {"normal", 4}, {"high", 16}, {"extreme", 32}}};
    return from_text<qrapi::RebuildSpeed>(t, text, 0);
}

qrapi::DriveGroupJournalMode StringToDGJournalMode(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 3> t{
        {{"always_off", 0}, {"degrade_only", 1}, {"always_on", 2}}};
    // Falls back to 3 because 0 already means always_off; with 0, a misspelt mode would look like
    // a request to turn the journal off.
    return from_text<qrapi::DriveGroupJournalMode>(t, text, 3);
}

// The rows start at 1, so the fallback 0 stays distinct from every real marker.
qrapi::PhysicalDriveMarker StringToPDMarker(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 4> t{
        {{"offline", 1}, {"online", 2}, {"bad", 3}, {"good", 4}}};
    return from_text<qrapi::PhysicalDriveMarker>(t, text, 0);
}

qrapi::LedType StringToLedType(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 2> t{{{"PWR", 0}, {"ATTN", 1}}};
    // Both 0 and 1 are real LEDs, so 2 marks unknown text; check for it before using the result as
    // a LED.
    return from_text<qrapi::LedType>(t, text, 2);
}

qrapi::LedState StringToLedState(const std::string& text) {
    // Only these written forms: LED configuration files spell them so.
    if (text == "on" || text == "ON" || text == "On") return qrapi::LS_ON;
    if (text == "blink" || text == "BLINK" || text == "Blink") return qrapi::LS_BLINK;
    // Everything else is off, including an empty text and mixed forms such as "oN", so a caller
    // cannot tell a misspelling from "off".
    return qrapi::LS_OFF;
}

// Unknown text gives 0, the same as "NORMAL", so a misspelt pattern shows as normal. That includes
// the "unknown" that LedPatternToString can produce.
qrapi::LedPattern StringToLedPattern(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 6> t{{{"NORMAL", 0},
                                                                   {"FAILURE", 1},
                                                                   {"REBUILD", 2},
                                                                   {"LOCATE", 3},
                                                                   {"HOTSPARE", 4},
                                                                   {"MISSING", 6}}};
    return from_text<qrapi::LedPattern>(t, text, 0);
}

// Unknown text gives 0, which is also "NONE", so a caller that must reject bad input has to check
// the text itself.
qrapi::CCPolicy StringToCCPolicy(const std::string& text) {
    static constexpr std::array<std::pair<const char*, int>, 3> t{{{"NONE", 0}, {"STOP_ON_ERROR", 1}, {"AUTO_FIX", 2}}};
    return from_text<qrapi::CCPolicy>(t, text, 0);
}

// Matches exact lower case, unlike the table lookups: "Warning" ends in BUGCHECK. Callers must
// pass one of the five words.
qrapi::EventSeverity SeverityStringToEventSeverity(const std::string& text) {
    if (text == "info") return qrapi::EVS_INFO;
    if (text == "warning") return qrapi::EVS_WARN;
    if (text == "error") return qrapi::EVS_ERROR;
    if (text == "critical") return qrapi::EVS_CRITICAL;
    if (text == "fatal") return qrapi::EVS_FATAL;
    BUGCHECK();
}

// The argument is unsigned, so the upper bound is enough: a negative number passed in turns into a
// huge one and is refused.
qrapi::LBAAlertStage to_LBAAlertStage(unsigned value) {
    if (value > qrapi::LBA_ALERT_FAILED) BUGCHECK();
    return static_cast<qrapi::LBAAlertStage>(value);
}

// Both named ends are accepted; the numbers between them are not checked one by one.
qrapi::GdevEventType to_GdevEventType(unsigned value) {
    if (value < qrapi::GEVT_CC_FOUND_INCONSISTENT || value > qrapi::GEVT_PD_CMD_UNEXPECTED) BUGCHECK();
    return static_cast<qrapi::GdevEventType>(value);
}

qrapi::PhysicalDriveState to_PhysicalDriveState(unsigned value) {
    // Number 2 lies inside the range but is no drive state, so it needs its own test. Zero passes,
    // and PDStateToString shows it as "unknown".
    if (value > qrapi::PDS_FOREIGN || value == 2) BUGCHECK();
    return static_cast<qrapi::PhysicalDriveState>(value);
}
