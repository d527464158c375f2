// The event log: opening (creation, legacy migration, catalogue), recording, listing and purging,
// checked against what a second, plain SQLite connection reads from the same file.
#include "server/config/qorin_event_db.h"

#include "server/config/qorin_config.h"

#include "tests/server/config/config_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Keys = std::map<std::string, std::string>;
using Rows = std::vector<std::vector<std::string>>;

// The moment the fake clock starts at, as a plain number. Epochs are written as offsets from it,
// so a stored value of T0 + 5 means five seconds into the test.
constexpr int64_t T0 = FakeClock::START_WALL.count();

// Base for the tests that need a log file. `open()` returns the object under test, while `exec()`,
// `query()` and `stored()` go round it through connections of their own, so an error made alike in
// its writing and its reading still shows.
class EventDBTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // SQLite creates a missing database file but not a missing folder. Without this directory
        // `open()` returns null, as OpeningFailuresLeaveNoEventLog checks.
        std::filesystem::create_directories(root.path() + "/var/log/qorin");
    }

    std::string db_path() const { return root.path() + QORIN_EVENTDB_PATH; }

    // A second connection of plain SQLite to the same file.
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    // Gives the caller a new connection that closes itself. sqlite3_open can hand back a handle
    // even when it fails, and that handle needs closing too, so it is wrapped whatever the result
    // was.
    std::unique_ptr<sqlite3, Closer> plain() const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        return std::unique_ptr<sqlite3, Closer>(db);
    }
    // Each call has its own connection, open only for the sqlite3_exec call. A transaction must
    // therefore begin and commit within one `sql` string, since closing the connection rolls back
    // whatever is still open.
    void exec(const std::string& sql) const {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(plain().get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << " in " << sql;
        // On success `error` is still null, which sqlite3_free accepts, so no check is needed.
        sqlite3_free(error);
    }
    // Every row of `sql` as texts, NULL as "<null>".
    Rows query(const std::string& sql) const {
        Rows rows;
        auto db = plain();
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        // A failed prepare leaves `stmt` null. The loop is then skipped and an empty result is
        // returned, with the failure already recorded by the expectation above.
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite turns integers into text here, which is why the tests compare numbers as
                // strings. The pointer is valid only until the next step or the finalize, so the
                // text is copied into the row.
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            rows.push_back(row);
        }
        // Must run before `db` goes out of scope, because sqlite3_close refuses to close a
        // connection that still has an unfinalized statement.
        sqlite3_finalize(stmt);
        return rows;
    }
    // The columns come in table order, which the tests index by number: 0 is the id, 1 the epoch,
    // 2 the severity, 3 the message version, 4 the event type and 5 the key JSON.
    Rows stored() const { return query("SELECT * FROM events_v2 ORDER BY id;"); }

    // The id column of the listed events.
    static std::vector<uint64_t> ids(const std::vector<QorinEvent>& events) {
        std::vector<uint64_t> out;
        for (const auto& e : events) out.push_back(e.id);
        return out;
    }

    // Returns null when opening fails, so callers assert on it first. While an instance exists,
    // further calls return that same one.
    std::shared_ptr<QorinEventDB> open() { return QorinEventDB::get_instance(); }

    FakeClock clock;
};

TEST_F(EventDBTest, RecordsAnEvent) {
    auto events = open();
    ASSERT_TRUE(events);
    // The number of types in the built-in catalogue, used because this root has no localisation
    // file. Adding or removing a built-in type means changing both counts.
    EXPECT_EQ(events->event_types.size(), 97u);
    EXPECT_EQ(events->event_json.size(), 97u);

    LogCapture log;
    // Moving the clock after opening shows that the epoch is taken when the event is logged: the
    // rows below must hold T0 + 5, not T0.
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "3"}}), 0);
    // Two lines per event: a debug line with the raw template and the keys, then the message with
    // its keys filled in, at the level that belongs to the severity.
    EXPECT_EQ(log.lines(),
              (std::vector<CapturedLine>{
                  {spdlog::level::debug, "log event code:10007 once_event:false severity:10 version:0 message = "
                                         "Physical Drive ${pd_id} has been successfully created. keys = {\"pd_id\":\"3\"}"},
                  {spdlog::level::info, "Physical Drive 3 has been successfully created."}}));
    log.clear();
    // `pd_id` does not occur in this message but is stored all the same. The keys are passed with
    // `pd_id` first and stored in sorted order, `dg_id` first.
    EXPECT_EQ(events->log_event(TQ_RAID_DG_STATE_FAILED, {{"pd_id", "3"}, {"dg_id", "1"}, {"st_old", "optimal"}}), 0);
    EXPECT_EQ(log.lines().back(), (CapturedLine{spdlog::level::err,
                                                "Drive Group 1 state has transitioned from optimal to failed."}));

    EXPECT_EQ(stored(), (Rows{{"1", std::to_string(T0 + 5), "10", "0", "10007", R"({"pd_id":"3"})"},
                              {"2", std::to_string(T0 + 5), "50", "0", "20000",
                               R"({"dg_id":"1","pd_id":"3","st_old":"optimal"})"}}));
    // The declared columns, as every release has had them.
    EXPECT_EQ(query("SELECT sql FROM sqlite_master WHERE name='events_v2';"),
              (Rows{{"CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER "
                     "UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED "
                     "NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT)"}}));

    std::vector<QorinEvent> out;
    // UINT64_MAX does not fit SQLite's signed 64-bit integer. Taken over bit for bit it would
    // become -1 as the upper bound and match no row, yet both events must be listed.
    ASSERT_EQ(events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, {}, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].id, 2u);
    EXPECT_EQ(out[1].epoch, static_cast<uint64_t>(T0 + 5));
    EXPECT_EQ(out[1].severity, qrapi::EVS_FATAL);
    EXPECT_EQ(out[1].message_version, 0u);
    EXPECT_EQ(out[1].event_type, 20000u);
    EXPECT_EQ(out[1].event_keys, (Keys{{"dg_id", "1"}, {"pd_id", "3"}, {"st_old", "optimal"}}));
    EXPECT_EQ(events->num_events(), 2);
}

TEST_F(EventDBTest, UnknownCodeStoresNothing) {
    auto events = open();
    ASSERT_TRUE(events);
    LogCapture log;
    // The type is looked up before anything is written, so an unknown code ends with -2, one error
    // line and no row.
    EXPECT_EQ(events->log_event(1, {{"pd_id", "3"}}), -2);
    EXPECT_EQ(log.lines(),
              (std::vector<CapturedLine>{{spdlog::level::err, "Event type 1 not found. Event will NOT be logged."}}));
    EXPECT_TRUE(stored().empty());
}

TEST_F(EventDBTest, OnceEventsAndTheirFilter) {
    auto events = open();
    ASSERT_TRUE(events);
    const Keys keys = {{"pd_id", "2"}, {"wearout", "96"}, {"threshold_wearout", "95"}};
    std::vector<uint64_t> asked;
    // A filter that turns every event down and notes the code it was asked about, so the test can
    // tell "asked and declined" from "never asked".
    auto decline = [&](const uint64_t& code) {
        asked.push_back(code);
        return false;
    };
    {
        LogCapture log;
        // A declined event is not an error: the call returns 0 although nothing is stored.
        EXPECT_EQ(events->log_event(TQ_RAID_PD_SMART_WEAROUT_WARNING, keys, decline), 0);
        ASSERT_EQ(log.lines().size(), 1u);  // only the debug line: the message itself is not logged
        EXPECT_EQ(log.lines()[0].level, spdlog::level::debug);
        EXPECT_TRUE(stored().empty());
    }
    EXPECT_EQ(asked, std::vector<uint64_t>{10018});

    // An empty filter: stored every time. A filter that accepts: stored.
    EXPECT_EQ(events->log_event(TQ_RAID_PD_SMART_WEAROUT_WARNING, keys), 0);
    EXPECT_EQ(events->log_event(TQ_RAID_PD_SMART_WEAROUT_WARNING, keys, {}), 0);
    EXPECT_EQ(events->log_event(TQ_RAID_PD_SMART_WEAROUT_WARNING, keys, [](const uint64_t&) { return true; }), 0);
    // Three rows from the three calls just above. The declined call added none.
    EXPECT_EQ(stored().size(), 3u);
    // Other types never ask the filter.
    asked.clear();
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "2"}}, decline), 0);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(stored().size(), 4u);
}

// Follows awkward key values through both directions: the JSON text that reaches the table, and
// the value that `list_events` makes of it again.
TEST_F(EventDBTest, KeyTextsAndHostileValues) {
    auto events = open();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {}), 0);
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xc3\xa9", "\xc3\xa9"}}), 0);

    struct Case {
        std::string value;
        std::string stored;  // inside the key JSON
        std::string listed;
    };
    // The listed value can differ from the one logged, because listing drops double quotes and
    // keeps the backslashes of the JSON escapes. `say "hi"` is stored as `say \"hi\"` and listed
    // as `say \hi\`, and `a\b` comes back with two backslashes. A byte that is not valid UTF-8 is
    // already replaced by U+FFFD when stored.
    const Case cases[] = {
        {"it's", R"("it's")", "it's"},
        {"say \"hi\"", R"("say \"hi\"")", R"(say \hi\)"},
        {"'); DROP TABLE events_v2;--", R"("'); DROP TABLE events_v2;--")", "'); DROP TABLE events_v2;--"},
        {"a\\b", R"("a\\b")", R"(a\\b)"},
        {"bad \xff utf-8", "\"bad \xef\xbf\xbd utf-8\"", "bad \xef\xbf\xbd utf-8"},
    };
    for (const Case& c : cases) ASSERT_EQ(events->log_event(TQ_RAID_PD_UNSAFE_ACTION, {{"pd_id", "1"}, {"action", c.value}}), 0);

    const Rows rows = stored();
    ASSERT_EQ(rows.size(), 2u + std::size(cases));
    // An event without keys stores an empty JSON object, not NULL.
    EXPECT_EQ(rows[0][5], "{}");
    // Byte order puts `B` (0x42) before `a` (0x61), and the two-byte letter, which starts with
    // 0xc3, last.
    EXPECT_EQ(rows[1][5], "{\"B\":\"3\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"\xc3\xa9\"}");  // byte order, UTF-8 as is
    std::vector<QorinEvent> out;
    // The type filter leaves out the two events logged first, so `out[i]` belongs to `cases[i]`,
    // while the unfiltered `rows` need the offset of 2.
    ASSERT_EQ(events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, {TQ_RAID_PD_UNSAFE_ACTION}, out), 0);
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].value);
        EXPECT_EQ(rows[2 + i][5], R"({"action":)" + cases[i].stored + R"(,"pd_id":"1"})");
        EXPECT_EQ(out[i].event_keys.at("action"), cases[i].listed);
    }
    // The value with DROP TABLE in it must have been stored as text only, so the table still
    // exists.
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='events_v2';"), (Rows{{"1"}}));
}

TEST_F(EventDBTest, SelfNamingValueIsRecordedWithOneWarning) {
    auto events = open();
    ASSERT_TRUE(events);
    LogCapture log;
    // The value contains the very placeholder it replaces, so substituting until no placeholder is
    // left would never end. Rendering has to stop and leave `${pd_id}` in the message.
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "${pd_id}"}}), 0);
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "${pd_id}"}}), 0);
    int warnings = 0;
    for (const auto& line : log.lines()) warnings += line.level == spdlog::level::warn ? 1 : 0;
    // Two events but a single warning, while both are stored.
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(log.contains("Physical Drive ${pd_id} has been successfully created."));
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(EventDBTest, ListFilters) {
    auto events = open();
    ASSERT_TRUE(events);
    // ids 1..5: (epoch offset, code) with severities info, warning, critical, info, fatal.
    const std::pair<int, uint64_t> recorded[] = {{0, TQ_RAID_PD_CREATED},
                                                 {10, TQ_RAID_PD_HOT_REMOVED},
                                                 {10, TQ_RAID_PD_STATE_FAILED},
                                                 {20, TQ_RAID_DG_CREATED},
                                                 {30, TQ_RAID_DG_STATE_FAILED}};
    for (const auto& [offset, code] : recorded) {
        // Sets the wall clock outright instead of advancing it, so each offset counts from T0. Ids
        // 2 and 3 share the same second on purpose, for the "one second" case.
        clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(T0 + offset)));
        ASSERT_EQ(events->log_event(code, {}), 0);
    }
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t end;
        qrapi::EventSeverity severity;
        std::vector<uint64_t> types;
        std::vector<uint64_t> ids;
    };
    const uint64_t t0 = static_cast<uint64_t>(T0);
    // The severity is a minimum, and an empty type list means no type filter. All conditions must
    // hold together: in "types and severity" the types select ids 2, 3 and 4, and id 4 drops out
    // because it is only info. A range or type that matches nothing gives an empty list and still
    // returns 0.
    const Case cases[] = {
        {"everything", 0, UINT64_MAX, qrapi::EVS_ALL, {}, {1, 2, 3, 4, 5}},
        {"bounds inclusive", t0 + 10, t0 + 20, qrapi::EVS_ALL, {}, {2, 3, 4}},
        {"one second", t0 + 10, t0 + 10, qrapi::EVS_ALL, {}, {2, 3}},
        {"start above end", t0 + 20, t0 + 10, qrapi::EVS_ALL, {}, {}},
        {"warning and above", 0, UINT64_MAX, qrapi::EVS_WARN, {}, {2, 3, 5}},
        {"error and above", 0, UINT64_MAX, qrapi::EVS_ERROR, {}, {3, 5}},
        {"types in any order", 0, UINT64_MAX, qrapi::EVS_ALL, {20009, 10007}, {1, 4}},
        {"types and severity", 0, UINT64_MAX, qrapi::EVS_WARN, {20009, 10001, 10010}, {2, 3}},
        {"unknown type", 0, UINT64_MAX, qrapi::EVS_ALL, {424242}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QorinEvent> out = {QorinEvent{}};  // cleared first
        EXPECT_EQ(events->list_events(c.start, c.end, c.severity, c.types, out), 0);
        EXPECT_EQ(ids(out), c.ids);
    }
}

TEST_F(EventDBTest, ListStopsAtKeysThatAreNotJson) {
    auto events = open();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "1"}}), 0);
    // Written by the plain connection, since `log_event` produces JSON. The epoch of 5 lies far
    // before T0, so finding id 1 ahead of this row below also shows that listing goes by id and
    // not by time.
    exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
         "VALUES (5, 10, 0, 10007, 'not json');");
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "3"}}), 0);
    LogCapture log;
    std::vector<QorinEvent> out;
    // The bad row is not skipped: listing ends there with -4. Event 1, read before it, stays in
    // `out`, and event 3 is never reached. A caller must not take a filled list for success.
    EXPECT_EQ(events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, {}, out), -4);
    EXPECT_EQ(ids(out), std::vector<uint64_t>{1});
    ASSERT_EQ(log.lines().size(), 3u);
    // `rfind(..., 0) == 0` tests for a prefix. What follows it is the JSON parser's own wording,
    // which the test does not pin down.
    EXPECT_EQ(log.lines()[1].text.rfind("Parse event keys failed: ", 0), 0u);
    EXPECT_EQ(log.lines()[2], (CapturedLine{spdlog::level::err, "Failed to list events: query aborted"}));
}

// `purge` works in two steps: rows older than `epoch` go first, then the rest is cut down to the
// newest `entries`.
TEST_F(EventDBTest, Purge) {
    struct Case {
        const char* name;
        std::vector<int> epochs;  // of ids 1, 2, ...
        int64_t epoch;
        int32_t entries;
        std::vector<std::string> kept;  // ids left
    };
    // In "epoch e and 5" the first step removes 10 and 20, which leaves six rows, and the second
    // removes 30, which leaves ids 4 to 8. "epoch e and 10" shows that a row exactly at the epoch
    // survives. In "newest by epoch, not by id" the epochs 50 and 40 win, which are ids 1 and 3.
    const Case cases[] = {
        {"0 and 0 empties", {1, 2, 3}, 0, 0, {}},
        {"epoch e and 5", {10, 20, 30, 40, 50, 60, 70, 80}, 30, 5, {"4", "5", "6", "7", "8"}},
        {"epoch e and 10", {10, 20, 30, 40}, 30, 10, {"3", "4"}},
        {"epoch e and 2", {10, 20, 30, 40, 50}, 30, 2, {"4", "5"}},
        {"epoch e and 0", {10, 20, 30}, 30, 0, {}},
        {"negative epoch is ignored", {10, 20, 30}, -5, 2, {"2", "3"}},
        {"newest by epoch, not by id", {50, 10, 40, 20}, 0, 2, {"1", "3"}},
        {"equal epochs: lower id goes first", {10, 10, 10}, 0, 2, {"2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the shared instance before its file is deleted. Otherwise `open()` would return
        // the old object with the deleted file behind it. The new file also starts its ids at 1
        // again, which `kept` relies on.
        cleaner.restart();
        std::filesystem::remove(db_path());
        auto events = open();
        ASSERT_TRUE(events);
        for (int epoch : c.epochs) {
            clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(epoch)));
            ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {}), 0);
        }
        EXPECT_EQ(events->purge(c.epoch, c.entries), 0);
        std::vector<std::string> kept;
        for (const auto& row : stored()) kept.push_back(row[0]);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(events->num_events(), static_cast<int64_t>(c.kept.size()));
    }
}

TEST_F(EventDBTest, PeriodicTrimKeepsTheNewestThousand) {
    auto events = open();
    ASSERT_TRUE(events);
    // Written in one transaction by the plain connection: a thousand commits would only be slow.
    std::string sql = "BEGIN;";
    // The epochs rise with the ids, so the oldest three rows are exactly ids 1 to 3.
    for (int i = 0; i < 1003; ++i) {
        sql += "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
               std::to_string(T0 + i) + ", 10, 0, 10007, '{}');";
    }
    exec(sql + "COMMIT;");
    EXPECT_EQ(events->num_events(), 1003);
    // A negative `entries` selects the built-in limit of 1000 rather than "keep nothing", and
    // epoch 0 removes nothing by age. Of 1003 rows the oldest three go, leaving ids 4 to 1003.
    EXPECT_EQ(events->purge(0, -1), 0);
    EXPECT_EQ(events->num_events(), 1000);
    EXPECT_EQ(query("SELECT min(id), max(id) FROM events_v2;"), (Rows{{"4", "1003"}}));
    // Ids are never reused, even after every row went.
    EXPECT_EQ(events->purge(0, 0), 0);
    ASSERT_EQ(events->log_event(TQ_RAID_PD_CREATED, {}), 0);
    // AUTOINCREMENT remembers the highest id ever given, here 1003, even when the table is empty.
    EXPECT_EQ(stored()[0][0], "1004");
}

TEST_F(EventDBTest, FailedStatementsReportAndTheLogStaysUsable) {
    // The table is created by hand so that its triggers are in place before the log opens, which
    // uses an existing table as it finds it. The triggers make a chosen statement fail without
    // damaging the file.
    exec("CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED "
         "NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,  "
         "event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);"
         "CREATE TRIGGER no_insert BEFORE INSERT ON events_v2 BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
         "CREATE TRIGGER no_delete BEFORE DELETE ON events_v2 BEGIN SELECT RAISE(ABORT, 'keep them'); END;");
    auto events = open();
    ASSERT_TRUE(events);
    LogCapture log;
    // Errors from SQLite come back as the negated primary result code. RAISE(ABORT) yields
    // SQLITE_CONSTRAINT, which is 19, so the call returns -19.
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {}), -SQLITE_CONSTRAINT);
    EXPECT_TRUE(log.contains("Failed to insert event: disk says no"));
    exec("DROP TRIGGER no_insert;");
    // The same object must work again once the trigger is gone. Two rows are needed: with only
    // one, `purge(0, 1)` below would have nothing to delete and its trigger would not fire.
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {}), 0);
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {}), 0);

    log.clear();
    // A failed removal of old rows skips the trim.
    EXPECT_EQ(events->purge(T0 + 100, 0), -SQLITE_CONSTRAINT);
    // Exactly one line proves that the trim was not tried: with 0 entries to keep it would have
    // hit the same trigger and logged a second failure.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to purge events: keep them"});
    EXPECT_EQ(events->purge(0, 1), -SQLITE_CONSTRAINT);
    exec("DROP TRIGGER no_delete;");
    EXPECT_EQ(events->purge(0, 1), 0);
    EXPECT_EQ(events->num_events(), 1);
}

// A burst of events (a failed member's held commands, each completed unexpectedly) in one batch:
// every event is stored and rendered, and all of them reach the file in one transaction, so another
// connection sees none of them until the batch ends; a refused insert inside costs only itself.
TEST_F(EventDBTest, ABatchStoresItsEventsInOneTransaction) {
    auto events = open();
    ASSERT_TRUE(events);
    // The quotes in the pattern make it match only the value 9 of `sc`, not 19 or 90, so just one
    // of the 300 inserts is refused.
    exec("CREATE TRIGGER no_sc_9 BEFORE INSERT ON events_v2 WHEN NEW.event_keys LIKE '%\"sc\":\"9\"%' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    LogCapture log;
    {
        // The transaction lasts as long as this object and is committed at the closing brace. It
        // takes a plain pointer, so `events` has to outlive it.
        QorinEventDB::Batch batch(events.get());
        for (int i = 0; i < 300; ++i) {
            const int rc = events->log_event(TQ_RAID_PD_CMD_UNEXPECTED, {{"pd_id", "0"}, {"dnr", "0"}, {"more", "0"},
                                                                         {"crd", "0"}, {"sct", "0"},
                                                                         {"sc", std::to_string(i)}});
            // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so
            // the events before and after number 9 are kept.
            EXPECT_EQ(rc, i == 9 ? -SQLITE_CONSTRAINT : 0) << i;
        }
        EXPECT_EQ(query("SELECT COUNT(*) FROM events_v2;"), (Rows{{"0"}}));
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM events_v2;"), (Rows{{"299"}}));
    const auto texts = log.texts();
    // 300 messages against 299 rows: the refused event is still rendered to the daemon log.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Physical Drive 0 received unexpected command") != std::string::npos; }),
              300);
    EXPECT_TRUE(log.contains("Failed to insert event: disk says no"));
    // Without a log the batch does nothing; afterwards each event is its own transaction again.
    { QorinEventDB::Batch none(nullptr); }
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "3"}}), 0);
    EXPECT_EQ(events->num_events(), 300);
}

TEST_F(EventDBTest, AnExistingTableIsUsedAsItIs) {
    // Both tables exist here. If the legacy row were migrated anyway, the listing below would hold
    // two events instead of one.
    exec("CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED "
         "NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,  "
         "event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);"
         "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
         "VALUES (7, 20, 3, 10010, '{\"pd_id\":\"9\"}');"
         "CREATE TABLE events (epoch, severity, component_type, component_id, detail);"
         "INSERT INTO events VALUES (1, 10, 'pd', '1', 'legacy');");
    LogCapture log;
    auto events = open();
    ASSERT_TRUE(events);
    // The messages about creating, migrating and finding no legacy table all contain the word
    // "table", so its absence shows that none of those steps ran.
    for (const auto& text : log.texts()) EXPECT_EQ(text.find("table"), std::string::npos) << text;
    std::vector<QorinEvent> out;
    ASSERT_EQ(events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, {}, out), 0);
    ASSERT_EQ(out.size(), 1u);
    // The version comes from the row itself, not from the catalogue.
    EXPECT_EQ(out[0].message_version, 3u);
    EXPECT_EQ(out[0].event_keys, (Keys{{"pd_id", "9"}}));
}

TEST_F(EventDBTest, LegacyRowsAreMigratedOnce) {
    exec("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT, detail TEXT);"
         "INSERT INTO events VALUES (1600000000, 20, 'pd', '3', 'drive removed');"
         "INSERT INTO events VALUES (1600000001, 40, 'dg', '1', 'it''s \"gone\"');"
         "INSERT INTO events VALUES (1600000002, 10, 'ctlr', NULL, 'no id');");
    // Creates the configuration before the capture starts, so that anything it logs stays out of
    // the exact comparison of lines below.
    ASSERT_TRUE(QorinConfig::get_instance());
    LogCapture log;
    auto events = open();
    ASSERT_TRUE(events);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Creating new events_v2 table ...", "Created new events_v2 table",
                                                     "Migrating data from table events ...", "Migration completed",
                                                     "No L10N file found, using built-in EN-US"}));
    // Migrated rows get event type 0 and version 0, and the old columns become keys. A NULL id
    // turns into an empty string. This JSON has a space after each colon and comma, unlike the
    // text `log_event` writes, so the two forms differ when compared as strings.
    EXPECT_EQ(stored(),
              (Rows{{"1", "1600000000", "20", "0", "0",
                     R"({"component_type": "pd", "component_id": "3", "detail": "drive removed"})"},
                    {"2", "1600000001", "40", "0", "0",
                     R"({"component_type": "dg", "component_id": "1", "detail": "it's \"gone\""})"},
                    {"3", "1600000002", "10", "0", "0",
                     R"({"component_type": "ctlr", "component_id": "", "detail": "no id"})"}}));
    // `stored()` reads everything as text and cannot tell the number 20 from the string "20", so
    // the storage class is checked separately.
    EXPECT_EQ(query("SELECT typeof(epoch), typeof(severity) FROM events_v2 WHERE id=1;"), (Rows{{"integer", "integer"}}));
    std::vector<QorinEvent> out;
    ASSERT_EQ(events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, {TQ_RAID_LEGACY}, out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].severity, qrapi::EVS_WARN);
    EXPECT_EQ(out[0].event_keys, (Keys{{"component_type", "pd"}, {"component_id", "3"}, {"detail", "drive removed"}}));
    EXPECT_EQ(out[1].event_keys.at("detail"), R"(it's \gone\)");
    EXPECT_EQ(out[2].event_keys.at("component_id"), "");

    // A restart finds the table: nothing is migrated twice, the legacy table stays as it was.
    events.reset();
    cleaner.restart();
    log.clear();
    events = open();
    ASSERT_TRUE(events);
    EXPECT_FALSE(log.contains("Migration completed"));
    EXPECT_EQ(events->num_events(), 3);
    EXPECT_EQ(query("SELECT count(*) FROM events;"), (Rows{{"3"}}));
}

TEST_F(EventDBTest, NoLegacyTable) {
    LogCapture log;
    ASSERT_TRUE(open());
    EXPECT_TRUE(log.contains("No legacy table 'events' found"));
    EXPECT_FALSE(log.contains("Migrating data from table events ..."));
}

TEST_F(EventDBTest, OpeningFailuresLeaveNoEventLog) {
    LogCapture log;
    // A legacy table of another shape: the migration fails, and a later start keeps the table as it is.
    exec("CREATE TABLE events (when_ INTEGER, what TEXT); INSERT INTO events VALUES (1, 'x');");
    EXPECT_FALSE(open());
    EXPECT_FALSE(QorinEventDB::instance);
    EXPECT_TRUE(log.contains("Failed to migrate data: no such column: epoch"));
    // The failed attempt had already created `events_v2` before the migration broke off. This time
    // the table is found, no migration is tried, and the log opens empty.
    ASSERT_TRUE(open());
    EXPECT_EQ(QorinEventDB::instance->num_events(), 0);

    // A file that is no database.
    cleaner.restart();
    // SQLite does not read the file when opening it, so 4096 bytes of `x` are noticed only by the
    // first query, the table check.
    ASSERT_EQ(qorin_os_write(db_path(), std::string(4096, 'x'), false, true, 0644), 0);
    log.clear();
    EXPECT_FALSE(open());
    EXPECT_TRUE(log.contains("Table check failed: file is not a database"));

    // No folder for the file.
    std::filesystem::remove_all(root.path() + "/var/log/qorin");
    log.clear();
    EXPECT_FALSE(open());
    // 14 is SQLITE_CANTOPEN.
    EXPECT_TRUE(log.contains("Failed to open event database: 14"));
    EXPECT_FALSE(QorinEventDB::instance);

    // Each call starts again: with the folder back, the log opens.
    std::filesystem::create_directories(root.path() + "/var/log/qorin");
    EXPECT_TRUE(open());
}

TEST_F(EventDBTest, LocalisationFileDecidesTheTypes) {
    std::filesystem::create_directories(root.path() + "/usr/share/qorin/l10n");
    const std::string l10n = root.path() + "/usr/share/qorin/l10n/en-us.json";
    ASSERT_EQ(qorin_os_write(l10n, R"({"tq.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"PD ${pd_id}.","2":"Drive ${pd_id} v2."}}})",
                             false, true, 0644),
              0);
    auto events = open();
    ASSERT_TRUE(events);
    EXPECT_EQ(events->log_event(TQ_RAID_PD_CREATED, {{"pd_id", "4"}}), 0);
    // The file's types take the place of the built-in ones instead of adding to them. It names
    // only code 10007, so any other code is unknown.
    EXPECT_EQ(events->log_event(TQ_RAID_PD_DELETED, {{"pd_id", "4"}}), -2);
    // The type has messages for versions 0 and 2, and the event is stored with the higher one.
    EXPECT_EQ(stored(), (Rows{{"1", std::to_string(T0), "10", "2", "10007", R"({"pd_id":"4"})"}}));

    // A file that cannot be read, or a type with an unknown severity word: no event log.
    events.reset();
    // The types are read when the log opens, so a changed file takes effect only after a restart.
    cleaner.restart();
    ASSERT_EQ(qorin_os_write(l10n, R"({"tq.raid.x":{"code":1,"severity":"loud","messages":{"0":""}}})", false, true, 0644),
              0);
    LogCapture log;
    EXPECT_FALSE(open());
    EXPECT_TRUE(log.contains("Parsing L10N json file failed: type tq.raid.x: unknown severity 'loud'"));
    std::filesystem::remove(l10n);
    // A directory of the same name exists but cannot be read as a file. Only an absent file leads
    // to the built-in types; one that is there but unreadable makes opening fail.
    std::filesystem::create_directories(l10n);
    EXPECT_FALSE(open());
    EXPECT_TRUE(log.contains("Failed to open file " + l10n + ": Is a directory"));
}

TEST_F(EventDBTest, LifetimeAndShutdown) {
    auto events = open();
    ASSERT_TRUE(events);
    EXPECT_EQ(open(), events);
    // A weak reference watches the configuration without keeping it alive, so the checks below see
    // only what the event log itself holds.
    std::weak_ptr<QorinConfig> config = QorinConfig::instance;
    ASSERT_FALSE(config.expired());
    cleaner.restart();
    EXPECT_FALSE(QorinEventDB::instance);
    EXPECT_FALSE(config.expired());  // the event log keeps the configuration alive
    // Releases the last reference to the event log, and the configuration goes with it.
    events.reset();
    EXPECT_TRUE(config.expired());
}

TEST(EventSeverity, DaemonLogLevels) {
    // Critical and fatal share the level of error, so the daemon log alone cannot tell these three
    // apart.
    EXPECT_EQ(severity_to_level(qrapi::EVS_INFO), spdlog::level::info);
    EXPECT_EQ(severity_to_level(qrapi::EVS_WARN), spdlog::level::warn);
    EXPECT_EQ(severity_to_level(qrapi::EVS_ERROR), spdlog::level::err);
    EXPECT_EQ(severity_to_level(qrapi::EVS_CRITICAL), spdlog::level::err);
    EXPECT_EQ(severity_to_level(qrapi::EVS_FATAL), spdlog::level::err);
    // EVS_ALL is a filter value, not the severity of an event, and passing it ends the process
    // with code 231. EXPECT_EXIT runs the call in a child process, so the test program itself goes
    // on.
    EXPECT_EXIT(severity_to_level(qrapi::EVS_ALL), testing::ExitedWithCode(231), "");
}

}  // namespace
