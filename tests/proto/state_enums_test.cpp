/*
 * Holds the state enums and flag sets to fixed numbers, since a renumbered value would change the
 * meaning of records already stored and of messages between peers. A table of enum, value name and
 * number is checked against the descriptors compiled into the program, first row by row and then
 * by the number of values per enum, so removals, renumberings and additions all fail. Further
 * tests check a few numbers that must stay unused, and which of the two schema files declares an
 * enum and in what relative order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

namespace {

// One expected value. An enum takes as many rows as it has values, because the rows are also
// counted; a row given twice would make the count too high.
struct EnumRow {
    // The name without its package; the test puts "qrapi." in front before the lookup, for enums
    // of both the public and the private file.
    const char* en;
    // Must match the schema letter for letter. The zero value of PhysicalDriveTransientFlag, for
    // instance, is PDRF_ZERO although the other values of that enum begin with PDTF_.
    const char* value;
    int number;
};

// The stored and wire numbers of every state enum and flag set, gaps included.
const EnumRow kRows[] = {
    {"PhysicalDriveState", "PDS_UNKNOWN", 0},
    {"PhysicalDriveState", "PDS_ONLINE", 1},
    {"PhysicalDriveState", "PDS_FAILED", 3},
    {"PhysicalDriveState", "PDS_OFFLINE", 4},
    {"PhysicalDriveState", "PDS_REBUILD", 5},
    {"PhysicalDriveState", "PDS_MISSING", 6},
    {"PhysicalDriveState", "PDS_UNCONFIGURED_GOOD", 7},
    {"PhysicalDriveState", "PDS_UNCONFIGURED_BAD", 8},
    {"PhysicalDriveState", "PDS_FOREIGN", 9},
    {"PhysicalDriveType", "PDT_UNKNOWN", 0},
    {"PhysicalDriveType", "PDT_NVME_PCI", 1},
    {"PhysicalDriveType", "PDT_NVME_FABRIC", 2},
    {"PhysicalDriveType", "PDT_SCSI", 3},
    {"PhysicalDriveType", "PDT_FAKE", 4},
    {"PhysicalDriveType", "PDT_GENERIC_BLK", 5},
    {"PhysicalDriveType", "PDT_NVME_FABRIC_NS", 6},
    {"PhysicalDriveType", "PDT_MD_NVME_PCI", 7},
    {"DriveGroupMode", "DGM_UNKNOWN", 0},
    {"DriveGroupMode", "DGM_RAID0", 1},
    {"DriveGroupMode", "DGM_RAID1", 2},
    {"DriveGroupMode", "DGM_RAID10", 3},
    {"DriveGroupMode", "DGM_RAID5", 4},
    {"DriveGroupMode", "DGM_RAID6", 5},
    {"DriveGroupState", "DGS_UNKNOWN", 0},
    {"DriveGroupState", "DGS_OFFLINE", 1},
    {"DriveGroupState", "DGS_OPTIMAL", 2},
    {"DriveGroupState", "DGS_DEGRADED", 3},
    {"DriveGroupState", "DGS_PARTIALLY_DEGRADED", 4},
    {"DriveGroupState", "DGS_RECOVERY", 5},
    {"DriveGroupState", "DGS_FAILED", 6},
    {"DriveGroupState", "DGS_INIT", 7},
    {"DriveGroupState", "DGS_RESYNC", 8},
    {"DriveGroupState", "DGS_RESCUE", 9},
    {"DriveGroupType", "DGT_UNKNOWN", 0},
    {"DriveGroupType", "DGT_QORIN", 1},
    {"DriveGroupType", "DGT_LINUX_MD", 2},
    {"DriveGroupInitType", "DGIT_DEFAULT", 0},
    {"DriveGroupInitType", "DGIT_BACKGROUND", 1},
    {"DriveGroupInitType", "DGIT_FOREGROUND", 2},
    {"DriveGroupInitType", "DGIT_FORCE_CLEAN", 3},
    {"DriveGroupJournalMode", "DGJ_ALWAYS_OFF", 0},
    {"DriveGroupJournalMode", "DGJ_DEGRADE_ONLY", 1},
    {"DriveGroupJournalMode", "DGJ_ALWAYS_ON", 2},
    {"DriveGroupJournalMode", "DGJ_UNKNOWN", 3},
    {"RebuildSpeed", "RBS_PLACE_HOLDER", 0},
    {"RebuildSpeed", "RBS_LOW", 1},
    {"RebuildSpeed", "RBS_NORMAL", 4},
    {"RebuildSpeed", "RBS_HIGH", 16},
    {"RebuildSpeed", "RBS_EXTREME", 32},
    {"StripeCacheState", "SCS_NOCACHE", 0},
    {"StripeCacheState", "SCS_NA", 1},
    {"StripeCacheState", "SCS_REQUEUE", 2},
    {"StripeCacheState", "SCS_STARTING", 3},
    {"StripeCacheState", "SCS_CLEAN", 4},
    {"StripeCacheState", "SCS_OFFLINE", 5},
    {"StripeCacheState", "SCS_PURGE", 6},
    {"StripeCacheState", "SCS_ACTIVE", 7},
    {"StripeCacheState", "SCS_RESCUE", 8},
    {"StripeCacheState", "SCS_FAILED", 9},
    {"ControllerState", "CTS_INIT", 0},
    {"ControllerState", "CTS_ONLINE", 1},
    {"ControllerState", "CTS_OFFLINE", 2},
    {"ControllerState", "CTS_MISSING", 3},
    {"ControllerState", "CTS_FAILED", 4},
    {"EnableStatus", "ES_DISABLED", 0},
    {"EnableStatus", "ES_ENABLED", 1},
    {"EnableStatus", "ES_UNKNOWN", 2},
    {"CCScheduleMode", "CCS_OFF", 0},
    {"CCScheduleMode", "CCS_CONTINUOUSLY", 1},
    {"CCScheduleMode", "CCS_HOURLY", 2},
    {"CCScheduleMode", "CCS_DAILY", 3},
    {"CCScheduleMode", "CCS_WEEKLY", 4},
    {"CCScheduleMode", "CCS_MONTHLY", 5},
    {"CCPolicy", "CCP_NONE", 0},
    {"CCPolicy", "CCP_STOP_ON_ERROR", 1},
    {"CCPolicy", "CCP_AUTO_FIX", 2},
    {"PhysicalDriveFlag", "PDF_ZERO", 0},
    {"PhysicalDriveFlag", "PDF_USED", 1},
    {"PhysicalDriveFlag", "PDF_ERROR", 2},
    {"PhysicalDriveFlag", "PDF_DISABLED", 4},
    {"PhysicalDriveFlag", "PDF_DEGRADED", 8},
    {"PhysicalDriveFlag", "PDF_VWC_OFF", 16},
    {"PhysicalDriveFlag", "PDF_LOCATING", 64},
    {"PhysicalDriveFlag", "PDF_DIRTY", 128},
    {"PhysicalDriveFlag", "PDF_DBLFWD", 256},
    {"PhysicalDriveFlag", "PDF_WIPE_JOURNAL", 512},
    {"PhysicalDriveFlag", "PDF_WRITE_UNCOR", 1024},
    {"PhysicalDriveFlag", "PDF_VWC_SUPPORTED", 2048},
    {"PhysicalDriveFlag", "PDF_VWC_ALWAYS_ON", 4096},
    {"PhysicalDriveFlag", "PDF_DISABLE_WRUNCOR", 8192},
    {"PhysicalDriveFlag", "PDF_BLKFWD_DISCARD_ZERO", 16384},
    {"PhysicalDriveFlag", "PDF_DISCARD_ZERO_SUPPORTED", 32768},
    {"PhysicalDriveFlag", "PDF_COPY_DST", 65536},
    {"PhysicalDriveFlag", "PDF_UNSAFE_ACTION_TAKEN", 131072},
    {"PhysicalDriveFlag", "PDF_FOREIGN", 1073741824},
    {"PhysicalDriveTransientFlag", "PDRF_ZERO", 0},
    {"PhysicalDriveTransientFlag", "PDTF_DBL_FWD", 1},
    {"PhysicalDriveTransientFlag", "PDTF_USE_KMEM", 2},
    {"PhysicalDriveTransientFlag", "PDTF_ACTIVE_CHANGE", 4},
    {"PhysicalDriveTransientFlag", "PDTF_REWRITE_HDR", 8},
    {"PhysicalDriveTransientFlag", "PDTF_NEED_RESET", 16},
    {"PhysicalDriveTransientFlag", "PDTF_NEED_NOTIFY_RESET", 32},
    {"PhysicalDriveTransientFlag", "PDTF_REWRITE_ALLOC_INFO", 64},
    {"PhysicalDriveOccurredEvent", "PDOE_ZERO", 0},
    {"PhysicalDriveOccurredEvent", "PDOE_SMART_FALLS_BELOW_SPARE_THRESHOLD", 1},
    {"PhysicalDriveOccurredEvent", "PDOE_SMART_DEGRADED", 2},
    {"PhysicalDriveOccurredEvent", "PDOE_SMART_READ_ONLY", 4},
    {"PhysicalDriveOccurredEvent", "PDOE_SMART_PERSISTENT_MEMORY_REGION_READ_ONLY", 8},
    {"PhysicalDriveOccurredEvent", "PDOE_SMART_WEAROUT_WARNING", 16},
    {"PhysicalDriveOccurredEvent", "PDOE_SMART_WEAROUT_CRITICAL", 32},
    {"DriveGroupFlag", "DGF_ZERO", 0},
    {"DriveGroupFlag", "DGF_INCONSISTENT", 1},
    {"DriveGroupFlag", "DGF_INIT", 2},
    {"DriveGroupFlag", "DGF_RESYNC", 4},
    {"DriveGroupFlag", "DGF_DIRTY", 8},
    {"DriveGroupFlag", "DGF_RESCUE", 16},
    {"DriveGroupFlag", "DGF_ZERO_INIT", 32},
    {"DriveGroupFlag", "DGF_ALLOC_TABLE", 64},
    {"DriveGroupFlag", "DGF_AUTO_FAILOVER", 128},
    {"DriveGroupFlag", "DGF_VWC_ON", 256},
    {"DriveGroupFlag", "DGF_SPDK_EXTERNAL", 512},
    {"DriveGroupFlag", "DGF_NEED_TRANSFORM", 1024},
    {"DriveGroupFlag", "DGF_ALLOC_TABLE_CORRUPTED", 2048},
    {"DriveGroupFlag", "DGF_HAS_JOURNAL_SPACE", 4096},
    {"DriveGroupFlag", "DGF_PD_NEED_DISCARD_ZERO", 8192},
    {"DriveGroupFlag", "DGF_PD_VWC_ON", 16384},
    {"DriveGroupFlag", "DGF_READONLY", 32768},
    {"DriveGroupFlag", "DGF_TRANSFORMING", 65536},
    {"DriveGroupFlag", "DGF_HAS_TRANSFORM_JOURNAL_SPACE", 131072},
    {"DriveGroupFlag", "DGF_SPDK_INTERNAL", 262144},
    {"DriveGroupFlag", "DGF_HAS_FIRST_GROUP_RESERVED", 524288},
    {"DriveGroupFlag", "DGF_UNSAFE_ACTION_TAKEN", 1048576},
    {"DriveGroupTransientFlag", "DGTF_ZERO", 0},
    {"DriveGroupTransientFlag", "DGTF_GO_OFFLINE", 1},
    {"DriveGroupTransientFlag", "DGTF_NS_TABLE_SET", 2},
    {"DriveGroupTransientFlag", "DGTF_GONE_OFFLINE", 4},
    {"DriveGroupTransientFlag", "DGTF_NEED_MIGRATE", 8},
    {"DriveGroupTransientFlag", "DGTF_ENABLING_SPDK_EXTERNAL", 16},
    {"DriveGroupTransientFlag", "DGTF_REALTIME_STATE_CHANGE", 32},
    {"DriveGroupTransientFlag", "DGTF_HAS_VD_CHANGE", 64},
    {"DriveGroupTransientFlag", "DGTF_QP_RESET", 128},
    {"DriveGroupTransientFlag", "DGTF_REBUILD_GO_INACTIVE", 256},
    {"DriveGroupTransientFlag", "DGTF_ENABLING_SPDK_INTERNAL", 512},
    {"DriveGroupTransientFlag", "DGTF_MAKE_FOREIGN", 1024},
    {"VirtualDriveFlag", "VDF_ZERO", 0},
    {"VirtualDriveFlag", "VDF_DISABLED", 1},
    {"VirtualDriveFlag", "VDF_NEED_TRANSFORM", 2},
    {"VirtualDriveFlag", "VDF_SPDK_512E", 4},
    {"VirtualDriveTransientFlag", "VDTF_ZERO", 0},
    {"VirtualDriveTransientFlag", "VDTF_NEED_UPDATE", 1},
    {"ControllerFlag", "CTF_NONE", 0},
    {"ControllerFlag", "CTF_DISABLED", 1},
    {"ControllerFlag", "CTF_BAD", 2},
    {"ControllerTransientFlag", "CTTF_ZERO", 0},
    {"ControllerTransientFlag", "CTTF_STATE_CHANGE", 1},
    {"ControllerTransientFlag", "CTTF_OUT", 2},
    {"ControllerTransientFlag", "CTTF_DEL", 4},
    {"ControllerTransientFlag", "CTTF_DISABLING", 8},
};

// To add a value to one of these enums, add its row to kRows as well. A number already in the
// table should stay as it is, because old records keep the old number.
TEST(StateEnums, NumbersAreTheStoredOnes) {
    std::map<std::string, int> counts;
    for (const auto& row : kRows) {
        // The pool finds types by full name only, so PhysicalDriveState is looked up as
        // qrapi.PhysicalDriveState.
        const auto* en = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
            std::string("qrapi.") + row.en);
        // ASSERT leaves the test at the first unknown enum, since the next line reads through the
        // pointer.
        ASSERT_NE(en, nullptr) << row.en;
        // Looking up by name and comparing the number afterwards lets a renumbered value be
        // reported with both its old and its new number, while a renamed or removed one comes back
        // as null.
        const auto* v = en->FindValueByName(row.value);
        ASSERT_NE(v, nullptr) << row.value;
        EXPECT_EQ(v->number(), row.number) << row.value;
        // Counts the rows per enum for the second pass. EnableStatus, for example, ends at 3.
        ++counts[row.en];
    }
    // The rows alone cannot reveal a value that the table lacks, so the totals are compared too: a
    // fourth value in EnableStatus would give 4 against 3. The keys come from the rows, so an enum
    // takes part once it has at least one row.
    for (const auto& [name, count] : counts) {
        // Each of these names was already found in the first loop, which would have ended the test
        // otherwise, so the result is not null here.
        const auto* en = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("qrapi." + name);
        EXPECT_EQ(en->value_count(), count) << name << " has values the table does not list";
    }
}

// Proto3 enums are open, so a number without a name still parses. IsValid is true only for
// declared numbers, which makes it suitable for checking that a gap has not been filled.
TEST(StateEnums, GapsAreNotValues) {
    // The states go from PDS_ONLINE at 1 straight to PDS_FAILED at 3.
    EXPECT_FALSE(qrapi::PhysicalDriveState_IsValid(2));
    // Bit 32 is skipped between PDF_VWC_OFF at 16 and PDF_LOCATING at 64. IsValid knows single
    // declared values, not masks: 3, which is PDF_USED with PDF_ERROR, is refused as well, so it
    // cannot be used to check a stored combination of flags.
    EXPECT_FALSE(qrapi::PhysicalDriveFlag_IsValid(32));
    // The speeds are 0, 1, 4, 16 and 32, so they are not consecutive and cannot be stepped through
    // by adding one.
    EXPECT_FALSE(qrapi::RebuildSpeed_IsValid(2));
    const auto* ctf = qrapi::ControllerTransientFlag_descriptor();
    // Has to be an ASSERT, because reserved_range(0) may only be read when a range exists.
    ASSERT_EQ(ctf->reserved_range_count(), 1);
    // Enum ranges include both ends, so 16 to 16 reserves the single number 16, the next bit after
    // CTTF_DISABLING at 8. The schema compiler then rejects a new value that takes 16. A message
    // range for one number would end at 17 instead.
    EXPECT_EQ(ctf->reserved_range(0)->start, 16);
    EXPECT_EQ(ctf->reserved_range(0)->end, 16);
}

// Takes one enum from each file as a reference, confirms the two file names, and then compares
// other enums with those references.
TEST(StateEnums, DeclaredInTheirFilesInOrder) {
    const auto* pub = qrapi::PhysicalDriveState_descriptor()->file();
    const auto* priv = qrapi::PhysicalDriveFlag_descriptor()->file();
    EXPECT_EQ(pub->name(), "qorinapi_public.proto");
    EXPECT_EQ(priv->name(), "qorinapi_private.proto");
    // The pool holds one descriptor per file, so equal pointers mean the same file. The
    // controller's state is public while its flags are private, the same split as for the physical
    // drive above.
    EXPECT_EQ(qrapi::ControllerState_descriptor()->file(), pub);
    EXPECT_EQ(qrapi::ControllerFlag_descriptor()->file(), priv);
    // Relative order of the enums each file declares.
    EXPECT_LT(qrapi::EnableStatus_descriptor()->index(), qrapi::PhysicalDriveState_descriptor()->index());
    // index() is the zero-based position among the enums of one file, so each pair compared must
    // come from the same file. Only relative order is fixed here, and an enum inserted between the
    // two does not fail this check.
    EXPECT_LT(qrapi::RebuildSpeed_descriptor()->index(), qrapi::DriveGroupJournalMode_descriptor()->index());
    EXPECT_LT(qrapi::ControllerState_descriptor()->index(), qrapi::CCScheduleMode_descriptor()->index());
    EXPECT_LT(qrapi::ControllerFlag_descriptor()->index(), qrapi::DriveGroupFlag_descriptor()->index());
    // For the physical drive the transient flags are declared before the lasting ones.
    EXPECT_LT(qrapi::PhysicalDriveTransientFlag_descriptor()->index(), qrapi::PhysicalDriveFlag_descriptor()->index());
}

}  // namespace
