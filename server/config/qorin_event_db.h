// The event log: one SQLite database, /var/log/qorin/events.db, whose table events_v2 holds one row
// per event (time, severity, message version, code and the event's named values as JSON), with
// the event-type catalogue that gives each code its severity and message. One object per process.
//
// Every statement is prepared with its values bound; the ones used on every call are kept for the
// connection's lifetime. Calls normally come under the service mutex; a call made outside it is
// still safe, since each takes the connection's own mutex while it uses a kept statement.
#pragma once

#include "server/config/event_catalogue.h"
#include "server/config/event_types.h"

#include "qorinapi_public.pb.h"

#include <spdlog/common.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class QorinConfig;

inline constexpr const char* QORIN_EVENTDB_PATH = "/var/log/qorin/events.db";
inline constexpr const char* QORIN_EVENT_TABLE_NAME = "events_v2";

// One row as listed.
struct QorinEvent {
    uint64_t id = 0;
    uint64_t epoch = 0;
    qrapi::EventSeverity severity = qrapi::EVS_ALL;
    uint64_t message_version = 0;
    uint64_t event_type = 0;
    std::map<std::string, std::string> event_keys;
};

// Asked before a once-event is stored; false suppresses it.
using EventFilter = std::function<bool(const uint64_t& code)>;

class QorinEventDB {
public:
    // Empty until the first successful get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<QorinEventDB> instance;
    // Opens the database (creating the table and taking over a legacy one), loads the catalogue and
    // registers the clean-up; an empty pointer (reason logged, nothing kept) when any step fails.
    static std::shared_ptr<QorinEventDB> get_instance();

    // Stores an event of type `code` now, with `keys` as its named values, and writes its rendered
    // message to the daemon log at the type's level. A once-event whose filter declines is neither
    // stored nor logged. 0, -2 for a code the catalogue lacks, or the negated SQLite code.
    int log_event(uint64_t code, const std::map<std::string, std::string>& keys, const EventFilter& filter = {});
    // Events logged while one lives, from any thread, go to the database in one transaction that its
    // end commits: a burst of events costs one write to the disk instead of one each. It holds the
    // connection, so other threads' events wait for its end. A null log makes it do nothing.
    class Batch {
    public:
        explicit Batch(QorinEventDB* log);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        QorinEventDB* const log;
        bool open = false;
    };

    // While held, events are rendered and written to the daemon log at once but stored only when
    // released, together in one transaction, each with the time it was logged: a step that must not
    // wait for the disk (a drive's removal, until its groups' losses are checked) holds the log.
    // Calls from any thread; releasing a log not held does nothing.
    void hold();
    void release();

    // Replaces `out` with the events of severity `severity` or above from epoch `start` to `end`
    // (both inclusive), of the `types` given (all when empty), in the order recorded. 0, or the
    // negated SQLite code (-4 when a row's keys are not JSON; `out` keeps the rows before it).
    int list_events(uint64_t start, uint64_t end, qrapi::EventSeverity severity, const std::vector<uint64_t>& types,
                    std::vector<QorinEvent>& out);
    // The number of stored events, or the negated SQLite code.
    int64_t num_events();
    // Removes the events older than `epoch` (when above 0), then all but the `entries` newest
    // (1000 when below 0, every one when 0). 0, or the negated SQLite code.
    int purge(int64_t epoch, int32_t entries);

    QorinEventDB(sqlite3* db, EventTypeMap types, EventJsonMap json, std::shared_ptr<QorinConfig> config);
    ~QorinEventDB();
    QorinEventDB(const QorinEventDB&) = delete;
    QorinEventDB& operator=(const QorinEventDB&) = delete;

    // The catalogue, fixed at construction.
    const EventTypeMap event_types;
    const EventJsonMap event_json;

private:
    // The kept statement in `slot`, prepared on its first use; nullptr (error in the connection)
    // when it cannot be prepared.
    sqlite3_stmt* kept(sqlite3_stmt*& slot, const std::string& sql, int& rc);
    // One event as stored: its time, severity, message version, code and keys (JSON).
    struct Row {
        int64_t time = 0;
        int severity = 0;
        uint64_t message_version = 0;
        uint64_t code = 0;
        std::string keys;
    };
    int store(const Row& row);
    int run_purge_step(sqlite3_stmt*& slot, const std::string& sql, int64_t value, bool bind);

    sqlite3* db;
    std::shared_ptr<QorinConfig> config;  // the configuration outlives the event log
    sqlite3_stmt* insert_stmt = nullptr;
    sqlite3_stmt* count_stmt = nullptr;
    sqlite3_stmt* delete_older_stmt = nullptr;
    sqlite3_stmt* delete_all_stmt = nullptr;
    sqlite3_stmt* keep_newest_stmt = nullptr;

    std::mutex held_mutex;
    bool holding = false;
    std::vector<Row> held;  // logged while held, oldest first

    std::mutex capped_mutex;
    std::set<uint64_t> capped_codes;  // codes already warned about an unfinished rendering
};

// The daemon-log level of an event severity: info, warning, or error for the three above; any
// other value is a BUGCHECK (the catalogue never yields one).
spdlog::level::level_enum severity_to_level(qrapi::EventSeverity severity);
