/*
 * Pins the conversions between enum values and their texts, and the state predicates, to exact
 * results. Enum-to-text and text-to-enum are checked through tables of obtained and expected
 * values, including the fallbacks for unknown input. Conversions that end the process on a bad
 * value are run in death-test children, whose exit code and stderr are checked. The predicates are
 * run over a range of state numbers and the matches gathered into a string.
 */
#include "common/domain/enum_conversions.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "common/domain/state_predicates.h"

namespace {

template <typename E>
E as(int n) {
    // Makes values that have no enumerator, such as 5 or -1, to reach the fallback of a
    // conversion.
    return static_cast<E>(n);
}

TEST(EnumToText, EveryMappingAndFallback) {
    struct Row {
        std::string got;
        const char* want;
    };
    // The texts belong to the conversion, not to the value: CTS_FAILED is "FAILURE" for one
    // function and "FAILED" for another. The flag of PDStateToString changes rebuild to "copyback"
    // but leaves online as it is. For group ids -2 alone becomes "NONE", while -1 is printed as a
    // number. An enumerator can land in the fallback too, as PDT_MD_NVME_PCI does.
    const Row rows[] = {
        {CtlrStateToString(qrapi::CTS_INIT), "INIT"},
        {CtlrStateToString(qrapi::CTS_MISSING), "MISSING"},
        {CtlrStateToString(qrapi::CTS_FAILED), "FAILURE"},
        {CtlrStateToString(as<qrapi::ControllerState>(5)), "UNKNOWN"},
        {CXStateToString(qrapi::CTS_ONLINE), "ONLINE"},
        {CXStateToString(qrapi::CTS_OFFLINE), "OFFLINE"},
        {CXStateToString(qrapi::CTS_FAILED), "FAILED"},
        {CXStateToString(as<qrapi::ControllerState>(-1)), "UNKNOWN"},
        {DGModeToString(qrapi::DGM_RAID10), "RAID10"},
        {DGModeToString(qrapi::DGM_RAID6), "RAID6"},
        {DGModeToString(qrapi::DGM_UNKNOWN), "UNKNOWN"},
        {DGStateToString(qrapi::DGS_PARTIALLY_DEGRADED), "partially degraded"},
        {DGStateToString(qrapi::DGS_RESCUE), "rescue"},
        {DGStateToString(qrapi::DGS_UNKNOWN), "unknown"},
        {DGJournalModeToString(qrapi::DGJ_ALWAYS_OFF), "ALWAYS_OFF"},
        {DGJournalModeToString(qrapi::DGJ_DEGRADE_ONLY), "DEGRADE_ONLY"},
        {DGJournalModeToString(qrapi::DGJ_UNKNOWN), "UNKNOWN"},
        {PDStateToString(qrapi::PDS_REBUILD, false), "rebuild"},
        {PDStateToString(qrapi::PDS_REBUILD, true), "copyback"},
        {PDStateToString(qrapi::PDS_ONLINE, true), "online"},
        {PDStateToString(qrapi::PDS_UNCONFIGURED_GOOD, false), "unconfigured good"},
        {PDStateToString(qrapi::PDS_FOREIGN, false), "foreign"},
        {PDStateToString(as<qrapi::PhysicalDriveState>(2), false), "unknown"},
        {PDTypeToString(qrapi::PDT_NVME_FABRIC_NS), "NVME_FABRIC_NS"},
        {PDTypeToString(qrapi::PDT_GENERIC_BLK), "GENERIC_BLK"},
        {PDTypeToString(qrapi::PDT_MD_NVME_PCI), "UNKNOWN"},
        {PDMarkerToString(qrapi::PDM_GOOD), "good"},
        {PDMarkerToString(qrapi::PDM_UNKNOWN), "unknow"},
        {RBSToString(qrapi::RBS_NORMAL), "normal"},
        {RBSToString(qrapi::RBS_EXTREME), "extreme"},
        {RBSToString(qrapi::RBS_PLACE_HOLDER), "(null)"},
        {DGIDToString(-2), "NONE"},
        {DGIDToString(-1), "-1"},
        {DGIDToString(17), "17"},
        {LedTypeToString(qrapi::LT_ATTN), "ATTN"},
        {LedTypeToString(qrapi::LT_UNKNOWN), "UNKNOWN"},
        {LedStateToString(qrapi::LS_BLINK), "BLINK"},
        {LedStateToString(as<qrapi::LedState>(3)), "UNKNOWN"},
        {LedPatternToString(qrapi::LP_HOTSPARE), "hotspare"},
        {LedPatternToString(qrapi::LP_MISSING), "missing"},
        {LedPatternToString(qrapi::LP_NONE), "unknown"},
        {CCPolicyToString(qrapi::CCP_STOP_ON_ERROR), "STOP_ON_ERROR"},
        {CCPolicyToString(as<qrapi::CCPolicy>(3)), "UNKNOWN"},
        {KickLauncherTypeToString(KICK_LAUNCHER_RESTART), "RESTART"},
        {KickLauncherTypeToString(as<KickLauncherType>(0)), "UNKNOWN"},
        {GPUThreadStateToString(GPU_THREAD_PREPARE), "PREPARE"},
        {GPUThreadStateToString(GPU_THREAD_SHUTDOWN), "SHUTDOWN"},
        {GPUThreadStateToString(as<GPUThreadState>(8)), "UNKNOWN"},
        {AutoFailoverToString(true), "ENABLE"},
        {SpdkBdevToString(false), "DISABLE"},
        {CtlrThrottleReasonToString(qrapi::GDEV_THROTTLE_NONE), "GDEV_THROTTLE_NONE"},
        {CtlrThrottleReasonToString(qrapi::GDEV_THROTTLE_SYNC_BOOST), "GDEV_THROTTLE_SYNC_BOOST"},
    };
    // The comparison is by content, since got is a std::string; a mismatch does not stop the
    // remaining rows.
    for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(TextToEnum, CaseRulesAndFallbacks) {
    struct Row {
        int got;
        int want;
        const char* what;
    };
    // The expected values are plain numbers, so renumbering an enumerator fails here even if its
    // name stays. Unknown text gives 0 in these rows. Case handling differs by function: "raid10"
    // and "Degrade_Only" are accepted in mixed or lower case, but the LED state takes "On" and
    // "BLINK" and turns "oN" and "bLink" into 0. Abbreviations do not match either: "power" is 2
    // and "pwr" is 0.
    const Row rows[] = {
        {StringToDGMode("RAID5"), 4, "RAID5"},
        {StringToDGMode("raid10"), 3, "raid10"},
        {StringToDGMode("raid50"), 0, "raid50"},
        {StringToRebuildSpeed("High"), 16, "High"},
        {StringToRebuildSpeed("fast"), 0, "fast"},
        {StringToDGJournalMode("Degrade_Only"), 1, "Degrade_Only"},
        {StringToDGJournalMode("off"), 3, "off"},
        {StringToPDMarker("BAD"), 3, "BAD"},
        {StringToPDMarker(""), 0, "empty"},
        {StringToLedType("attn"), 1, "attn"},
        {StringToLedType("pwr"), 0, "pwr"},
        {StringToLedType("power"), 2, "power"},
        {StringToLedState("On"), 1, "On"},
        {StringToLedState("oN"), 0, "oN"},
        {StringToLedState("BLINK"), 2, "BLINK"},
        {StringToLedState("bLink"), 0, "bLink"},
        {StringToLedPattern("locate"), 3, "locate"},
        {StringToLedPattern("Missing"), 6, "Missing"},
        {StringToLedPattern("none"), 0, "none"},
        {StringToCCPolicy("auto_fix"), 2, "auto_fix"},
        {StringToCCPolicy("fix"), 0, "fix"},
        {SeverityStringToEventSeverity("warning"), 20, "warning"},
        {SeverityStringToEventSeverity("fatal"), 50, "fatal"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

// Covers both ends of the accepted range for event types (1 and 10) and drive states (0 and 9);
// the death test below takes the values just outside.
TEST(StrictCasts, AcceptedValues) {
    EXPECT_EQ(to_LBAAlertStage(2), qrapi::LBA_ALERT_INPROG);
    EXPECT_EQ(to_LBAAlertStage(0), qrapi::LBA_ALERT_IDLE);
    EXPECT_EQ(to_GdevEventType(1), qrapi::GEVT_CC_FOUND_INCONSISTENT);
    EXPECT_EQ(to_GdevEventType(10), qrapi::GEVT_PD_CMD_UNEXPECTED);
    EXPECT_EQ(to_PhysicalDriveState(0), qrapi::PDS_UNKNOWN);
    EXPECT_EQ(to_PhysicalDriveState(9), qrapi::PDS_FOREIGN);
}

// The death-test child logs to stderr, where the test reads it.
template <typename F>
void in_child(F f) {
    // The statement given to EXPECT_EXIT runs in the child alone, so the test process keeps its
    // own default logger.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::stderr_sink_st>()));
    f();
}

// BUGCHECK exits with 999, which a parent sees as 231.
TEST(StrictCastsDeathTest, OutOfRangeEndsTheProcess) {
    // This style starts the test binary afresh for each child instead of carrying on after a bare
    // fork, which is risky when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the low eight bits of an exit code reach the parent: 999 - 3 * 256 = 231.
    const auto bugcheck = testing::ExitedWithCode(231);
    EXPECT_EXIT(in_child([] { to_LBAAlertStage(5); }), bugcheck, "BUGCHECK FAILED: to_LBAAlertStage");
    EXPECT_EXIT(in_child([] { to_GdevEventType(0); }), bugcheck, "BUGCHECK FAILED: to_GdevEventType");
    EXPECT_EXIT(in_child([] { to_GdevEventType(11); }), bugcheck, "BUGCHECK FAILED: to_GdevEventType");
    // 2 lies inside the range 0 to 9 but is no valid drive state, so a plain range check would not
    // be enough. PDStateToString answers "unknown" for the same number.
    EXPECT_EXIT(in_child([] { to_PhysicalDriveState(2); }), bugcheck, "BUGCHECK FAILED: to_PhysicalDriveState");
    EXPECT_EXIT(in_child([] { to_PhysicalDriveState(10); }), bugcheck, "BUGCHECK FAILED: to_PhysicalDriveState");
    // Unlike most conversions to text above, this one has no fallback text for a number outside
    // its set.
    EXPECT_EXIT(in_child([] { CtlrThrottleReasonToString(static_cast<qrapi::ThrottleReason>(10)); }), bugcheck,
                "BUGCHECK FAILED");
    // Here the case matters and there is no fallback: "Info" ends the process, while "warning" and
    // "fatal" convert.
    EXPECT_EXIT(in_child([] { SeverityStringToEventSeverity("Info"); }), bugcheck, "BUGCHECK FAILED");
}

TEST(StatePredicates, TrueExactlyForTheirStates) {
    // Builds a string of the state numbers for which the predicate holds, so one comparison shows
    // both missing and surplus states. This is unambiguous because 0 to 9 are single digits. A
    // predicate that holds for 1 and 5 gives "15".
    auto pd_states = [](bool (*pred)(qrapi::PhysicalDriveState)) {
        std::string out;
        for (int s = 0; s <= 9; ++s)
            if (pred(static_cast<qrapi::PhysicalDriveState>(s))) out += std::to_string(s);
        return out;
    };
    auto dg_states = [](bool (*pred)(qrapi::DriveGroupState)) {
        std::string out;
        for (int s = 0; s <= 9; ++s)
            if (pred(static_cast<qrapi::DriveGroupState>(s))) out += std::to_string(s);
        return out;
    };
    // An active drive state also counts as existing: 1 and 5 are in both sets, and 7 and 9 only in
    // the second.
    EXPECT_EQ(pd_states(ActivePDState), "15");
    EXPECT_EQ(pd_states(ExistedPDState), "1579");
    // The resync and degraded sets both lie inside the active one and share only state 4, so a new
    // group state has to be weighed for each predicate separately.
    EXPECT_EQ(dg_states(ActiveDGState), "2345789");
    EXPECT_EQ(dg_states(CanSetResyncDGState), "2478");
    EXPECT_EQ(dg_states(DegradedDGState), "345");
    std::string ctlr;
    // Only the controller states 0 to 4 are tried, and the predicate must hold for 1 and 2 alone.
    for (int s = 0; s <= 4; ++s)
        if (ActiveCtlrState(static_cast<qrapi::ControllerState>(s))) ctlr += std::to_string(s);
    EXPECT_EQ(ctlr, "12");
}

}  // namespace
