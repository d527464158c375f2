// The check of a DG record from the SPDK page, which the daemon may write at any time, before
// anything of it reaches a DG: values that index the module's tables, and what a served DG keeps.
#include "spdk/bdev_qorin/bdev_qorin_dg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// Table-driven: each case changes one baseline record, runs the check once and compares the field
// name it returns, or null for a usable record. Nearly every case breaks a single rule, so the
// name shows which rule refused it.
TEST(DgRecordTest, RefusesValuesOutsideTheTablesAndChangesOfWhatAServedDgKeeps)
{
    constexpr uint32_t D = 3;
    struct Case {
        const char* name;
        std::function<void(spdk_dg_info&)> change;
        // False passes a null config to the check, as at a takeover, so only the record's own
        // values are judged.
        bool served;
        // The kind of reload decides what may change: another controller is refused at SERVED but
        // accepted at RESET, while another queue count or stride is refused even at RESET.
        qorin_dg_reload how;
        const char* refused;  // null: usable
    } cases[] = {
        {"as written at takeover", [](spdk_dg_info&) {}, false, QORIN_RELOAD_TAKEOVER, nullptr},
        {"handed back", [](spdk_dg_info& r) { r.dg_id = SPDK_DG_INFO_NO_DG; }, false, QORIN_RELOAD_TAKEOVER, "dg_id"},
        {"another DG's", [](spdk_dg_info& r) { r.dg_id = 2; }, true, QORIN_RELOAD_SERVED, "dg_id"},
        {"no queue", [](spdk_dg_info& r) { r.max_qid = 0; }, false, QORIN_RELOAD_TAKEOVER, "max_qid"},
        {"129 queues", [](spdk_dg_info& r) { r.max_qid = 129; }, false, QORIN_RELOAD_TAKEOVER, "max_qid"},
        {"128 queues", [](spdk_dg_info& r) { r.max_qid = 128; }, false, QORIN_RELOAD_TAKEOVER, nullptr},
        {"controller -1", [](spdk_dg_info& r) { r.ctlr_id = -1; }, false, QORIN_RELOAD_TAKEOVER, "ctlr_id"},
        {"controller 2", [](spdk_dg_info& r) { r.ctlr_id = 2; }, false, QORIN_RELOAD_TAKEOVER, "ctlr_id"},
        {"stride 0", [](spdk_dg_info& r) { r.db_stride = 0; }, false, QORIN_RELOAD_TAKEOVER, "db_stride"},
        {"128 queues, stride 3: the last doorbell ends at 3,088",
         [](spdk_dg_info& r) {
             // Two doorbells per queue, with queue 0 before them: the last has index 2 * 128 + 1 =
             // 257, starts at 257 * 3 * 4 = 3,084 and is 4 bytes long.
             r.max_qid = 128;
             r.db_stride = 3;
         },
         false, QORIN_RELOAD_TAKEOVER, nullptr},
        {"128 queues, stride 4: past the page",
         [](spdk_dg_info& r) {
             // Here the last doorbell starts at 257 * 4 * 4 = 4,112, beyond a 4,096-byte page,
             // though 128 queues alone are accepted.
             r.max_qid = 128;
             r.db_stride = 4;
         },
         false, QORIN_RELOAD_TAKEOVER, "db_stride"},
        {"served, unchanged", [](spdk_dg_info&) {}, true, QORIN_RELOAD_SERVED, nullptr},
        {"served, another queue count", [](spdk_dg_info& r) { r.max_qid = 5; }, true, QORIN_RELOAD_RESET, "max_qid"},
        {"served, another stride", [](spdk_dg_info& r) { r.db_stride = 2; }, true, QORIN_RELOAD_RESET, "db_stride"},
        {"served, another controller", [](spdk_dg_info& r) { r.ctlr_id = 0; }, true, QORIN_RELOAD_SERVED, "ctlr_id"},
        {"served, another controller at RESET", [](spdk_dg_info& r) { r.ctlr_id = 0; }, true, QORIN_RELOAD_RESET,
         nullptr},
    };
    auto record = std::make_unique<spdk_dg_info>();
    auto served = std::make_unique<qorin_dg_cfg>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both structures are rebuilt for every case, so one case's change can't leak into the
        // next.
        std::memset(record.get(), 0, sizeof(*record));
        record->dg_id = D;
        record->max_qid = 4;
        record->db_stride = 1;
        record->ctlr_id = 1;
        std::memset(served.get(), 0, sizeof(*served));
        served->max_qid = 4;
        served->db_stride = 1;
        // Controller 1, so that the served cases can move to 0, which is itself a valid index:
        // only the change can be refused.
        served->ctlr_id = 1;
        c.change(*record);
        const char* refused = qorin_dg_record_refusal(record.get(), D, c.served ? served.get() : nullptr, c.how);
        // Compared as strings, since two char pointers would compare by address; null becomes
        // "usable" first because a std::string can't be built from it.
        EXPECT_EQ(refused == nullptr ? std::string("usable") : std::string(refused),
                  c.refused == nullptr ? std::string("usable") : std::string(c.refused));
    }
}

}  // namespace
