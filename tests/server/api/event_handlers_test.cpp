// EventList, EventDelete and EventJson over the daemon's server, on an event log holding events of
// chosen times and severities: that every request field reaches the event log, what the handlers
// add, and the catalogue before initialisation.
#include "server/config/event_catalogue.h"
#include "server/config/qorin_event_db.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;

// One recorded event: seconds after the first, code, keys.
struct Recorded {
    // Serves as the key by which listed() finds an event's row, so the values must be distinct,
    // and they must not decrease because the clock is only moved forward.
    uint64_t after;
    uint64_t code;
    std::map<std::string, std::string> keys;
};

// The events lie 10 seconds apart and the codes 30002, 30004 and 30005 occur twice. Filters by
// time, code and severity therefore each pick a different set of rows.
const std::vector<Recorded> RECORDED{
    {0, 30002, {{"dg_id", "1"}, {"vd_id", "0"}}},
    {10, 30003, {{"dg_id", "1"}, {"vd_id", "0"}}},
    {20, 40001, {{"ctlr_id", "0"}, {"curr_temp", "91"}, {"threshold_temp", "90"}}},  // warning
    {30, 30001, {{"dg_id", "1"}, {"vd_id", "2"}, {"vd_offsets", "0-7"}, {"dg_offsets", "0-7"}}},  // critical
    {40, 20000, {{"dg_id", "1"}, {"st_old", "optimal"}}},  // fatal
    {50, 30002, {{"dg_id", "2"}, {"vd_id", "1"}}},
    {60, 30004, {{"dg_id", "2"}, {"vd_id", "1"}}},
    {70, 30005, {{"dg_id", "2"}, {"vd_id", "1"}}},
    {80, 30004, {{"dg_id", "2"}, {"vd_id", "1"}}},
    {90, 30005, {{"dg_id", "2"}, {"vd_id", "1"}}},
};

class EventHandlersTest : public ApiServerTest {
protected:
    // The service online over an event log holding exactly RECORDED, placed in time by the clock.
    void record_events() {
        bring_online();
        // Empties the log of whatever coming online recorded, so that listings can be compared
        // with RECORDED exactly.
        ASSERT_EQ(service->event_db->purge(0, 0), 0);
        // Read from the test's clock after the purge and cut to whole seconds, the unit in which
        // events report their time.
        first = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
        uint64_t at = 0;
        for (const Recorded& r : RECORDED) {
            // The offsets count from the first event while the clock moves by steps, so the
            // difference to the previous row is added: 0, then 10, then 10 again.
            clock.advance(std::chrono::seconds(r.after - at));
            at = r.after;
            ASSERT_EQ(service->event_db->log_event(r.code, r.keys), 0) << r.code;
        }
    }
    // The indexes in RECORDED of the events a request lists, checked field by field.
    std::vector<size_t> listed(const qrapi::EventListRequest& req) {
        qrapi::EventListReply rep;
        const grpc::Status st = call(&Public::EventList, req, &rep);
        EXPECT_TRUE(st.ok()) << st.error_message();
        std::vector<size_t> out;
        // Starting from 0 and demanding a larger id each time checks the order and also catches an
        // event listed twice.
        uint64_t last_id = 0;
        for (const qrapi::EventInfo& e : rep.event_list()) {
            EXPECT_GT(e.id(), last_id) << "recording order";
            last_id = e.id();
            // The subtraction is unsigned: an event earlier than the first wraps to a huge number,
            // matches no row and is reported as unexpected.
            const uint64_t after = e.epoch() - first;
            size_t i = 0;
            while (i < RECORDED.size() && RECORDED[i].after != after) ++i;
            if (i == RECORDED.size()) {
                ADD_FAILURE() << "unexpected event at " << e.epoch();
                // Goes on to the next event, because the checks below would index past the end of
                // RECORDED.
                continue;
            }
            EXPECT_EQ(e.event_type(), RECORDED[i].code);
            const std::map<std::string, std::string> keys(e.event_keys().begin(), e.event_keys().end());
            EXPECT_EQ(keys, RECORDED[i].keys);
            // The expected severity is looked up by code in the service's own catalogue, so the
            // rows need not repeat it.
            EXPECT_EQ(e.severity(), service->event_db->event_types.at(RECORDED[i].code).severity);
            EXPECT_EQ(e.message_version(), 0u);
            out.push_back(i);
        }
        return out;
    }
    // By default neither severity nor code narrows the listing, so a test names only the filter it
    // is about.
    static qrapi::EventListRequest request(uint64_t start, uint64_t end, qrapi::EventSeverity severity = qrapi::EVS_ALL,
                                           std::vector<uint64_t> types = {}) {
        qrapi::EventListRequest req;
        req.set_starttime(start);
        req.set_endtime(end);
        req.set_severity(severity);
        for (uint64_t t : types) req.add_eventtypes(t);
        return req;
    }
    // As the tests below show, an epoch of 0 sets no time limit, a positive entry count keeps that
    // many of the newest events, and 0 for both empties the log.
    grpc::Status purge(int64_t epoch, int32_t entries) {
        qrapi::EventDeleteRequest req;
        req.set_epoch(epoch);
        req.set_entries(entries);
        qrapi::Void rep;
        return call(&Public::EventDelete, req, &rep);
    }

    // Set by record_events(). Before that it is 0 and times computed from it mean nothing.
    uint64_t first = 0;
};

TEST_F(EventHandlersTest, EachListFieldReachesTheEventLog) {
    record_events();
    const uint64_t last = first + RECORDED.back().after;
    struct Case {
        const char* what;
        qrapi::EventListRequest req;
        std::vector<size_t> want;
    };
    // The last case combines the filters: the two codes alone give rows 0, 1 and 5, and the start
    // bound 10 seconds in drops row 0. The severity cases include everything above the level asked
    // for.
    const std::vector<Case> cases{
        {"everything", request(0, last), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"both bounds included", request(first + 10, first + 30), {1, 2, 3}},
        {"before every event", request(0, first - 1), {}},
        {"error and above", request(0, UINT64_MAX, qrapi::EVS_ERROR), {3, 4}},
        {"warning and above", request(0, UINT64_MAX, qrapi::EVS_WARN), {2, 3, 4}},
        {"two codes", request(0, UINT64_MAX, qrapi::EVS_ALL, {30002, 30003}), {0, 1, 5}},
        {"all three fields", request(first + 10, last, qrapi::EVS_INFO, {30002, 30003}), {1, 5}},
    };
    for (const Case& c : cases) EXPECT_EQ(listed(c.req), c.want) << c.what;
}

TEST_F(EventHandlersTest, DeleteKeepsTheNewestOrNone) {
    record_events();
    ASSERT_TRUE(purge(0, 5).ok());
    EXPECT_EQ(listed(request(0, UINT64_MAX)), (std::vector<size_t>{5, 6, 7, 8, 9}));
    // Five events are left, fewer than the 10 allowed, so only the time limit acts. Rows 5 and 6
    // at 50 and 60 seconds go, while row 7 at exactly 70 seconds stays.
    ASSERT_TRUE(purge(static_cast<int64_t>(first + 70), 10).ok());
    EXPECT_EQ(listed(request(0, UINT64_MAX)), (std::vector<size_t>{7, 8, 9}));
    ASSERT_TRUE(purge(0, 0).ok());
    EXPECT_EQ(listed(request(0, UINT64_MAX)), (std::vector<size_t>{}));
}

TEST_F(EventHandlersTest, AFailingEventLogIsInternalAndLoggedOnlyByTheLog) {
    record_events();
    sqlite3* db = nullptr;
    // A second connection to the same database file removes the table behind the service's back,
    // so that its next query fails while the service itself stays online.
    ASSERT_EQ(sqlite3_open((machine.root + QORIN_EVENTDB_PATH).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE events_v2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // The counts below must cover only the two failing requests.
    log.clear();
    qrapi::EventListReply rep;
    expect_status(call(&Public::EventList, request(0, UINT64_MAX), &rep), grpc::INTERNAL,
                  "Failed to retrieve events from Event DB");
    EXPECT_EQ(rep.event_list_size(), 0);
    expect_status(purge(0, 0), grpc::INTERNAL, "Failed to purge events from Event DB");
    EXPECT_EQ(count_lines("Failed to list events: "), 1u);
    EXPECT_EQ(count_lines("Failed to purge events: "), 1u);
    EXPECT_EQ(count_lines("Event DB"), 0u) << "the handlers add no line of their own";
}

TEST_F(EventHandlersTest, BeforeInitialisationOnlyTheCatalogueAnswers) {
    // The server already answers here, but record_events() has not been called, so the service is
    // not yet initialised.
    qrapi::EventListReply listed_rep;
    expect_status(call(&Public::EventList, request(0, UINT64_MAX), &listed_rep), grpc::UNAVAILABLE,
                  "Service not activated");
    expect_status(purge(0, 0), grpc::UNAVAILABLE, "Service not activated");
    EXPECT_TRUE(log.contains("EventList: Service not activated"));
    EXPECT_TRUE(log.contains("EventDelete: Service not activated"));

    qrapi::EventJsonReply json;
    ASSERT_TRUE(call(&Public::EventJson, qrapi::EventJsonRequest{}, &json).ok());
    EXPECT_EQ(static_cast<size_t>(json.eventjson_map_size()), service->event_db->event_json.size());
    // Asserted first because at() on a missing key would end the test less clearly.
    ASSERT_TRUE(json.eventjson_map().contains("tq.raid.vd.created"));
    EXPECT_EQ(json.eventjson_map().at("tq.raid.vd.created").code(), 30002u);
    EXPECT_EQ(json.eventjson_map().at("tq.raid.vd.created").severity(), "info");

    // A localisation file replaces the built-in catalogue when the event log is opened.
    const std::string l10n = machine.root + QORIN_L10N_PATH;
    std::filesystem::create_directories(std::filesystem::path(l10n).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the log is opened again. It holds a single entry on purpose.
    std::ofstream(l10n) << R"({"tq.raid.vd.created":{"code":30002,"severity":"info",)"
                        << R"("messages":{"0":"VD ${vd_id} of DG ${dg_id} ist erstellt."}}})";
    {
        // The server is running, so the event log is exchanged under the service's lock.
        std::unique_lock<StateLock> lock(service->state_lock);
        // Without dropping the shared instance, get_instance() would hand back the log that was
        // opened with the built-in catalogue.
        QorinEventDB::instance.reset();
        service->event_db = QorinEventDB::get_instance();
        ASSERT_TRUE(service->event_db);
    }
    qrapi::EventJsonReply localised;
    ASSERT_TRUE(call(&Public::EventJson, qrapi::EventJsonRequest{}, &localised).ok());
    // One entry and no more: the file replaces the built-in catalogue and is not merged into it.
    ASSERT_EQ(localised.eventjson_map_size(), 1);
    EXPECT_EQ(localised.eventjson_map().at("tq.raid.vd.created").messages().at("0"), "VD ${vd_id} of DG ${dg_id} ist erstellt.");
}

}  // namespace
