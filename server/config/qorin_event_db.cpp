/*
 * Writes events to the text log and to an SQLite table, and lists, counts and purges them.
 * log_event looks the code up in the event catalogue, expands the message for the text log and
 * passes a row to store, or to a waiting list between hold and release. The waiting rows are later
 * stored in one transaction. The object is a singleton: its first use opens the database, creates
 * the table if needed and copies in the rows of the older table. Threads share one connection and
 * its kept statements, so each use of them runs under the connection's own mutex.
 */
#include "server/config/qorin_event_db.h"

#include "server/config/event_message.h"
#include "server/config/qorin_config.h"

#include "common/domain/error_status.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/base/scope_cleaner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

std::shared_ptr<QorinEventDB> QorinEventDB::instance;

namespace {

using json = nlohmann::json;

const std::string s_table = QORIN_EVENT_TABLE_NAME;
const std::string s_table_check = "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;";
// The declaration as the table has always been created, so databases of every release read alike.
const std::string s_create = "CREATE TABLE IF NOT EXISTS " + s_table +
                             " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT "
                             "NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT "
                             "NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";
const std::string s_insert =
    "INSERT INTO " + s_table + " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);";
// legacy_keys and migrate_legacy_events read these columns by position, so the order here must
// match theirs.
const std::string s_legacy_select = "SELECT epoch, severity, component_type, component_id, detail FROM events;";
const std::string s_count = "SELECT COUNT(*) FROM " + s_table + ";";
const std::string s_delete_older = "DELETE FROM " + s_table + " WHERE epoch < ?;";
const std::string s_delete_all = "DELETE FROM " + s_table + ";";
// Events in the same second are ordered by id, so the later ones count as newer. With a limit of 2
// and the epochs 10, 12, 12, 11 for the ids 1 to 4, ids 2 and 3 stay.
const std::string s_keep_newest = "DELETE FROM " + s_table + " WHERE id NOT IN (SELECT id FROM " + s_table +
                                  " ORDER BY epoch DESC, id DESC LIMIT ?);";

// Invalid UTF-8 in a value is replaced, never a failure: the values come from drives and peers.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Holds the connection's own mutex (in SQLite's default, serialized mode) while a statement kept
// for the connection's lifetime is bound, stepped and reset, so that calls from two threads
// cannot interleave on it.
class ConnectionLock {
public:
    // This mutex is recursive, so a thread that already holds it through a Batch can enter again
    // in store.
    explicit ConnectionLock(sqlite3* db) : mutex(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex); }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex;
};

// Finalizes a statement prepared for one call.
struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// On failure the result is empty and `rc` holds the SQLite code; the connection keeps the matching
// error text until its next call.
Statement prepare(sqlite3* db, const std::string& sql, int& rc) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    return Statement(rc == SQLITE_OK ? stmt : nullptr);
}

// Binds an unsigned number as the SQL text of its decimal digits would read: as an integer when it
// fits one, else as a real.
void bind_u64(sqlite3_stmt* stmt, int index, uint64_t value) {
    // The largest value bound as an integer is 9223372036854775807; one more is bound as a double,
    // since SQLite integers are signed 64-bit.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        sqlite3_bind_int64(stmt, index, static_cast<int64_t>(value));
    } else {
        sqlite3_bind_double(stmt, index, static_cast<double>(value));
    }
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call. Callers depend on it: the
    // string from legacy_keys is gone before the statement is stepped.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A column's text; NULL reads as the empty text.
const char* column_text(sqlite3_stmt* stmt, int column) {
    // The pointer belongs to the statement and lasts until the next step or reset, so callers
    // convert or copy the text at once.
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Steps a statement that returns no rows and makes it ready for its next run: 0, or the SQLite
// code (the connection's error text then describes it).
int run(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    // A reset alone keeps the bound values; clearing them frees the copied key text that a kept
    // statement would otherwise hold until its next use.
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? 0 : rc;
}

// The number of tables named `name`: 0 or the SQLite code.
int count_tables(sqlite3* db, const std::string& name, int64_t& count) {
    int rc = 0;
    Statement stmt = prepare(db, s_table_check, rc);
    if (!stmt) return rc;
    bind_text(stmt.get(), 1, name);
    rc = sqlite3_step(stmt.get());
    // A count query yields exactly one row, even for no match, so any other result is an error.
    // `count` is then left untouched.
    if (rc != SQLITE_ROW) return rc;
    count = sqlite3_column_int64(stmt.get(), 0);
    return 0;
}

// The legacy row's three texts as the object {"component_type": .., "component_id": .., "detail": ..}.
std::string legacy_keys(sqlite3_stmt* row) {
    // Doubled braces are literal ones in the format string. Each text passes through compact,
    // which quotes and escapes it, so quotes or backslashes in a detail still give valid JSON.
    return fmt::format(R"({{"component_type": {}, "component_id": {}, "detail": {}}})",
                       compact(column_text(row, 2)), compact(column_text(row, 3)), compact(column_text(row, 4)));
}

// Copies every row of the legacy table "events" into the new table, as type 0 with message
// version 0. 0, or -1 when a row or the reading failed (rows copied before stay).
int migrate_legacy_events(sqlite3* db) {
    int rc = 0;
    Statement select = prepare(db, s_legacy_select, rc);
    // Prepared only if the select was, so the one test below covers both failures and the error
    // text still belongs to the first.
    Statement insert = select ? prepare(db, s_insert, rc) : Statement();
    if (!insert) {
        spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
        return -1;
    }
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = select.get();
        // The legacy epoch and severity are bound as their text: the columns' integer affinity
        // turns digits into numbers, as the old table's text form always did.
        bind_text(insert.get(), 1, column_text(row, 0));
        bind_text(insert.get(), 2, column_text(row, 1));
        sqlite3_bind_int64(insert.get(), 3, 0);
        sqlite3_bind_int64(insert.get(), 4, TQ_RAID_LEGACY);
        bind_text(insert.get(), 5, legacy_keys(row));
        const int inserted = sqlite3_step(insert.get());
        if (inserted != SQLITE_DONE) {
            spdlog::error("Failed to migrate event: {}", sqlite3_errmsg(db));
            spdlog::error("Failed to migrate data: {}", sqlite3_errstr(SQLITE_ABORT));
            return -1;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset. The old
        // bindings need no clearing, as all five are set again for the next row.
        sqlite3_reset(insert.get());
    }
    if (rc != SQLITE_DONE) {
        spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

// Creates the table first, since the insert of the migration can only be prepared once it exists.
// A database without the legacy table is complete at that point and returns 0. The legacy table
// itself is only read.
int events_v2_creation_and_migration(sqlite3* db) {
    spdlog::info("Creating new {} table ...", s_table);
    char* error = nullptr;
    if (sqlite3_exec(db, s_create.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fputs(("Failed to create events_v2 table: " + std::string(error != nullptr ? error : "")).c_str(), stdout);
        std::fflush(stdout);
        // sqlite3_exec allocates the message, so it has to be given back; a null pointer is
        // accepted.
        sqlite3_free(error);
        return -1;
    }
    spdlog::info("Created new {} table", s_table);

    int64_t legacy = 0;
    if (count_tables(db, "events", legacy) != 0) {
        spdlog::error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
        return -1;
    }
    if (legacy == 0) {
        spdlog::debug("No legacy table 'events' found");
        return 0;
    }
    spdlog::info("Migrating data from table events ...");
    if (migrate_legacy_events(db) != 0) return -1;
    spdlog::info("Migration completed");
    return 0;
}

// One listed row; false (logged) when its keys are not JSON.
bool convert_row(sqlite3_stmt* row, QorinEvent& event) {
    // The positions follow the column order in s_create, because list_events selects all columns
    // with a star. A NULL number reads as the empty text and so becomes 0.
    event.id = std::strtoull(column_text(row, 0), nullptr, 0);
    event.epoch = std::strtoull(column_text(row, 1), nullptr, 0);
    event.severity =
        static_cast<qrapi::EventSeverity>(static_cast<int32_t>(std::strtoul(column_text(row, 2), nullptr, 0)));
    event.message_version = std::strtoul(column_text(row, 3), nullptr, 0);
    event.event_type = static_cast<uint64_t>(std::strtol(column_text(row, 4), nullptr, 0));
    try {
        // A row whose keys are NULL reaches the parser as the empty text, which is not JSON, and
        // is reported like any other malformed one.
        const json keys = json::parse(column_text(row, 5));
        for (const auto& member : keys.items()) {
            // Values come out as plain text: the string "PD1" loses its quotes and the number 7
            // becomes the text 7.
            std::string text = compact(member.value());
            text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
            event.event_keys.emplace(member.key(), std::move(text));
        }
    } catch (const json::exception& e) {
        spdlog::error("Parse event keys failed: {}", e.what());
        return false;
    }
    return true;
}

}  // namespace

// The three highest severities share the error level. A value outside the enumeration's five is a
// bugcheck, so a new severity has to be added here as well.
spdlog::level::level_enum severity_to_level(qrapi::EventSeverity severity) {
    switch (severity) {
        case qrapi::EVS_INFO: return spdlog::level::info;
        case qrapi::EVS_WARN: return spdlog::level::warn;
        case qrapi::EVS_ERROR:
        case qrapi::EVS_CRITICAL:
        case qrapi::EVS_FATAL: return spdlog::level::err;
        default: BUGCHECK();
    }
}

// Opens the database on the first successful call and returns the same object afterwards. Any
// failure gives an empty pointer and leaves `instance` unset, so callers must check the result and
// a later call starts over.
std::shared_ptr<QorinEventDB> QorinEventDB::get_instance() {
    // Before the singleton lock, which the configuration's own accessor takes.
    std::shared_ptr<QorinConfig> config = QorinConfig::get_instance();
    std::lock_guard<std::mutex> g(g_singleton_lock);
    if (instance) return instance;

    const std::string path = qorin_platform_path(QORIN_EVENTDB_PATH);
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open(path.c_str(), &opened);
    // sqlite3_open usually hands out a handle even when it fails, and that one has to be closed
    // too, so it gets its owner before the result is checked.
    Connection db(opened);  // closed on every way out but success
    if (rc != SQLITE_OK) {
        spdlog::error("Failed to open event database: {}", rc);
        return {};
    }
    int64_t tables = 0;
    if (count_tables(db.get(), s_table, tables) != 0) {
        spdlog::error("Table check failed: {}", sqlite3_errmsg(db.get()));
        return {};
    }
    if (tables == 0 && events_v2_creation_and_migration(db.get()) < 0) return {};

    EventTypeMap types;
    EventJsonMap entities;
    if (load_event_catalogue(types, entities) != 0) return {};

    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any singleton
    // From here the new object owns the connection and closes it in its destructor.
    instance = std::make_shared<QorinEventDB>(db.release(), std::move(types), std::move(entities), std::move(config));
    // Runs at shutdown, when no first get_instance can race with it: no lock, so the cleaner's
    // mutex and g_singleton_lock are never taken in the opposite order.
    g_shutdown_cleaner->add([] { instance.reset(); });
    return instance;
}

QorinEventDB::QorinEventDB(sqlite3* connection, EventTypeMap types, EventJsonMap json,
                           std::shared_ptr<QorinConfig> configuration)
    : event_types(std::move(types)), event_json(std::move(json)), db(connection), config(std::move(configuration)) {}

QorinEventDB::~QorinEventDB() {
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones. Slots that were never used are null, which sqlite3_finalize ignores.
    for (sqlite3_stmt* stmt : {insert_stmt, count_stmt, delete_older_stmt, delete_all_stmt, keep_newest_stmt}) {
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

// Prepares a statement at its first use and keeps it in the member passed as `slot`. After a
// failure the slot stays null, so the next call tries again. The caller holds the connection's
// mutex, for this call and for as long as it uses the statement.
sqlite3_stmt* QorinEventDB::kept(sqlite3_stmt*& slot, const std::string& sql, int& rc) {
    rc = SQLITE_OK;
    if (slot == nullptr) rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                                 SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    return slot;
}

// Returns 0 when the event is stored, held or filtered out, -2 for a code missing from the
// catalogue, and otherwise the negated SQLite code. The text log is written before the row, so a
// database failure does not cost the message there.
int QorinEventDB::log_event(uint64_t code, const std::map<std::string, std::string>& keys,
                            const EventFilter& filter) {
    const std::string keys_text = compact(json(keys));
    const auto type = event_types.find(code);
    if (type == event_types.end()) {
        spdlog::error("Event type {} not found. Event will NOT be logged.", code);
        return -2;
    }
    const EventTypeContent& content = type->second;
    spdlog::debug("log event code:{} once_event:{} severity:{} version:{} message = {} keys = {}", code,
                  content.once_event, static_cast<int>(content.severity), content.message_version, content.message,
                  keys_text);
    // Only events marked once_event ask the filter, and only if one was given. A refusal skips
    // both the text log and the table, and counts as success.
    if (content.once_event && filter && !filter(code)) return 0;

    bool capped = false;
    const std::string message = parse_and_replace_message(content.message, keys, &capped);
    if (capped) {
        std::lock_guard<std::mutex> g(capped_mutex);
        // insert reports whether the code is new, so the warning appears once per event type and
        // not with each event.
        if (capped_codes.insert(code).second) {
            spdlog::warn("Message of event type {} left partly unexpanded after {} substitutions", code,
                         EVENT_MESSAGE_MAX_SUBSTITUTIONS);
        }
    }
    spdlog::log(severity_to_level(content.severity), "{}", message);

    // The time is taken here and not in store, so a held event keeps the second in which it was
    // logged.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(qorin_wall_now().time_since_epoch()).count();
    Row row{now, static_cast<int>(content.severity), content.message_version, code, keys_text};
    {
        // The block ends before store is called, so this mutex is never held while waiting for the
        // connection's.
        std::lock_guard<std::mutex> g(held_mutex);
        if (holding) {
            held.push_back(std::move(row));
            return 0;
        }
    }
    return store(row);
}

int QorinEventDB::store(const Row& row) {
    // Held to the end of the function, because the error text belongs to the connection and
    // another thread's call could replace it before it is logged.
    ConnectionLock lock(db);
    int rc = 0;
    sqlite3_stmt* stmt = kept(insert_stmt, s_insert, rc);
    if (stmt != nullptr) {
        sqlite3_bind_int64(stmt, 1, row.time);
        sqlite3_bind_int(stmt, 2, row.severity);
        bind_u64(stmt, 3, row.message_version);
        bind_u64(stmt, 4, row.code);
        bind_text(stmt, 5, row.keys);
        rc = run(stmt);
    }
    if (rc != 0) {
        spdlog::error("Failed to insert event: {}", sqlite3_errmsg(db));
        return -rc;
    }
    return 0;
}

// From here on log_event only queues rows. This is a switch and not a count: a single release ends
// it, however often hold was called.
void QorinEventDB::hold() {
    std::lock_guard<std::mutex> g(held_mutex);
    holding = true;
}

void QorinEventDB::release() {
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> g(held_mutex);
        holding = false;
        // Done under the same lock as the switch, so no event can join the queue after it has been
        // taken; later ones go straight to store.
        rows.swap(held);
    }
    if (rows.empty()) return;
    // Puts all queued rows into one transaction instead of one each. A row that fails is logged by
    // store and the others still follow.
    Batch batch(this);
    for (const Row& row : rows) store(row);
}

// Holds the connection's mutex until the destructor runs, so no other thread's statement can slip
// into the open transaction. It therefore has to be destroyed on the thread that made it. A null
// log makes the whole object do nothing.
QorinEventDB::Batch::Batch(QorinEventDB* log) : log(log) {
    if (log == nullptr) return;
    sqlite3_mutex_enter(sqlite3_db_mutex(log->db));
    if (sqlite3_exec(log->db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK) {
        open = true;
    } else {
        // The events are still stored, one transaction each.
        spdlog::error("Failed to begin a batch of events: {}", sqlite3_errmsg(log->db));
    }
}

QorinEventDB::Batch::~Batch() {
    if (log == nullptr) return;
    if (open && sqlite3_exec(log->db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        spdlog::error("Failed to store a batch of events: {}", sqlite3_errmsg(log->db));
        // A failed commit can leave the transaction open, and the next BEGIN would then fail. The
        // rollback ends it and gives up the rows of this batch.
        sqlite3_exec(log->db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    sqlite3_mutex_leave(sqlite3_db_mutex(log->db));
}

// Lists events of at least the given severity with an epoch from `start` to `end`, both included;
// an empty `types` means no restriction by type. `out` is cleared first, and after an error it can
// hold the rows read up to then.
int QorinEventDB::list_events(uint64_t start, uint64_t end, qrapi::EventSeverity severity,
                              const std::vector<uint64_t>& types, std::vector<QorinEvent>& out) {
    spdlog::debug("list_events st {} et {} severity {}", start, end, static_cast<int>(severity));
    std::string sql = "SELECT * FROM " + s_table + " WHERE severity >= ? AND epoch BETWEEN ? AND ?";
    if (!types.empty()) {
        // Only placeholders go into the text, one per type: three types give "IN (?,?,?)".
        sql += " AND event_type IN (?";
        for (size_t i = 1; i < types.size(); ++i) sql += ",?";
        sql += ")";
    }
    sql += ";";
    out.clear();

    ConnectionLock lock(db);
    int rc = 0;
    Statement stmt = prepare(db, sql, rc);
    if (stmt) {
        sqlite3_bind_int(stmt.get(), 1, static_cast<int>(severity));
        bind_u64(stmt.get(), 2, start);
        bind_u64(stmt.get(), 3, end);
        // Parameters count from 1 and the first three are taken, so type i goes to i + 4.
        for (size_t i = 0; i < types.size(); ++i) bind_u64(stmt.get(), static_cast<int>(i) + 4, types[i]);
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            QorinEvent event;
            if (!convert_row(stmt.get(), event)) {
                spdlog::error("Failed to list events: {}", sqlite3_errstr(SQLITE_ABORT));
                return -SQLITE_ABORT;
            }
            out.push_back(std::move(event));
        }
        if (rc == SQLITE_DONE) return 0;
    }
    spdlog::error("Failed to list events: {}", sqlite3_errmsg(db));
    return -rc;
}

// Returns the count, or the negated SQLite code on failure, so a negative result is an error.
int64_t QorinEventDB::num_events() {
    ConnectionLock lock(db);
    int rc = 0;
    sqlite3_stmt* stmt = kept(count_stmt, s_count, rc);
    int64_t count = 0;
    if (stmt != nullptr) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
    }
    if (rc != SQLITE_ROW) {
        spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db));
        if (stmt != nullptr) sqlite3_reset(stmt);
        return -rc;
    }
    // Comes after the value has been read, as a reset discards the row. A kept select that is not
    // reset would also keep its read transaction open.
    sqlite3_reset(stmt);
    return count;
}

// Runs one of the kept delete statements and returns 0 or the negated SQLite code. `bind` is false
// for a statement without a parameter, and `value` is then ignored. The caller holds the
// connection's mutex.
int QorinEventDB::run_purge_step(sqlite3_stmt*& slot, const std::string& sql, int64_t value, bool bind) {
    int rc = 0;
    sqlite3_stmt* stmt = kept(slot, sql, rc);
    if (stmt != nullptr) {
        if (bind) sqlite3_bind_int64(stmt, 1, value);
        rc = run(stmt);
    }
    if (rc != 0) spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db));
    return -rc;
}

// Deletes by age first and then by number; a failure in the first step skips the second. An epoch
// of 0 or less leaves out the age step, 0 entries empties the table, and a negative number means
// 1000: purge(0, -1) keeps the newest 1000 events.
int QorinEventDB::purge(int64_t epoch, int32_t entries) {
    if (entries < 0) entries = 1000;
    // One lock spans both steps, so no other thread can add an event between them.
    ConnectionLock lock(db);
    if (epoch > 0) {
        const int rc = run_purge_step(delete_older_stmt, s_delete_older, epoch, true);
        if (rc != 0) return rc;
    }
    if (entries == 0) return run_purge_step(delete_all_stmt, s_delete_all, 0, false);
    return run_purge_step(keep_newest_stmt, s_keep_newest, entries, true);
}
