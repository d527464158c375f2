// The event log against bare SQLite on the same file system, in the same run: recording (against a
// bare prepared INSERT of the same rows, same connection settings), the periodic trim (against the
// bare DELETE with the same subquery) and a filtered listing (against stepping the bare SELECT).
//
// The databases are fresh files in a folder next to this program, so the numbers are those of the
// build tree's file system; every commit is SQLite's default: rollback journal, full sync.
#include "server/config/event_message.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/base/scope_cleaner.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Keys = std::map<std::string, std::string>;

constexpr int ROWS = 100'000;
constexpr int BLOCK = 1000;  // events per turn when recording alternates with the bound
const std::string TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER "
    "UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,  "
    "event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";
const std::string INSERT_SQL =
    "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);";
const std::string TRIM_SQL =
    "DELETE FROM events_v2 WHERE id NOT IN (SELECT id FROM events_v2 ORDER BY epoch DESC, id DESC LIMIT ?);";

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "events_bench: %s failed\n", what);
        std::abort();
    }
}

// The events recorded: a drive state change, the most frequent kind.
Keys event_keys(int i) { return {{"pd_id", std::to_string(i % 64)}, {"st_old", "online"}}; }

// A fresh machine root next to this program, with the event log open in it; the daemon log goes to
// a null sink at the daemon's level (info).
class EventLogRoot {
public:
    EventLogRoot() {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        std::string tmpl = exe + "/events-bench-XXXXXX";
        check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        dir = tmpl;
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/var/log/qorin");
        qorin_set_platform_root(dir);
        previous_logger = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
        cleaner = std::make_unique<ScopeCleaner>();
        g_shutdown_cleaner = cleaner.get();
        events = QorinEventDB::get_instance();
        check(events != nullptr, "opening the event log");
    }
    ~EventLogRoot() {
        events.reset();
        g_shutdown_cleaner = nullptr;
        cleaner.reset();
        spdlog::set_default_logger(previous_logger);
        qorin_set_platform_root("");
        std::filesystem::remove_all(dir);
    }

    // A plain connection to a file of this folder (the event log's own file by default).
    sqlite3* connect(const std::string& name = "var/log/qorin/events.db") const {
        sqlite3* db = nullptr;
        check(sqlite3_open((dir + "/" + name).c_str(), &db) == SQLITE_OK, "sqlite3_open");
        return db;
    }

    std::string dir;
    std::shared_ptr<QorinEventDB> events;

private:
    std::unique_ptr<ScopeCleaner> cleaner;
    std::shared_ptr<spdlog::logger> previous_logger;
};

void exec(sqlite3* db, const std::string& sql) {
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql.c_str());
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sql.c_str());
    return stmt;
}

int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(qorin_wall_now().time_since_epoch()).count();
}

// The bound's INSERT of one row, bound as the event log binds it.
void bare_insert(sqlite3_stmt* insert, uint64_t code, const std::string& keys_text) {
    sqlite3_bind_int64(insert, 1, now_epoch());
    sqlite3_bind_int(insert, 2, 40);
    sqlite3_bind_int64(insert, 3, 0);
    sqlite3_bind_int64(insert, 4, static_cast<int64_t>(code));
    sqlite3_bind_text(insert, 5, keys_text.data(), static_cast<int>(keys_text.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert) == SQLITE_DONE, "bare INSERT");
    sqlite3_reset(insert);
}

// Adds rows up to `rows` in one transaction (set-up, not measured): events of two types, ids and
// epochs ascending.
void fill(sqlite3* db, int rows, int64_t& next_epoch) {
    int64_t have = 0;
    sqlite3_stmt* count = prepare(db, "SELECT COUNT(*) FROM events_v2;");
    check(sqlite3_step(count) == SQLITE_ROW, "COUNT");
    have = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    exec(db, "BEGIN;");
    sqlite3_stmt* insert = prepare(db, INSERT_SQL);
    for (int64_t i = have; i < rows; ++i) {
        const std::string keys = nlohmann::json(event_keys(static_cast<int>(i))).dump();
        sqlite3_bind_int64(insert, 1, next_epoch++);
        sqlite3_bind_int(insert, 2, 10);
        sqlite3_bind_int64(insert, 3, 0);
        sqlite3_bind_int64(insert, 4, i % 2 ? TQ_RAID_PD_CREATED : TQ_RAID_PD_HOT_REMOVED);
        sqlite3_bind_text(insert, 5, keys.data(), static_cast<int>(keys.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "fill INSERT");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT;");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// log_event of ROWS events against the bare INSERT of the same rows into a second fresh file, in
// alternating blocks; then the share of an event spent outside SQLite (key JSON, rendering, the
// daemon-log line into the null sink).
void BM_LogEvent(benchmark::State& state) {
    // The callers' maps and the JSON texts the bound stores are made before the clock runs.
    std::vector<Keys> keys;
    std::vector<std::string> texts;
    for (int i = 0; i < ROWS; ++i) {
        keys.push_back(event_keys(i));
        texts.push_back(nlohmann::json(keys.back()).dump());
    }
    for (auto _ : state) {
        EventLogRoot root;
        sqlite3* bound_db = root.connect("bound.db");
        exec(bound_db, TABLE_SQL);
        sqlite3_stmt* insert = prepare(bound_db, INSERT_SQL);
        const uint64_t code = TQ_RAID_PD_STATE_FAILED;

        Clock::duration ours{}, bound{};
        bool ours_first = true;
        for (int start = 0; start < ROWS; start += BLOCK) {
            for (int turn = 0; turn < 2; ++turn) {
                const auto t0 = Clock::now();
                if ((turn == 0) == ours_first) {
                    for (int i = start; i < start + BLOCK; ++i) {
                        check(root.events->log_event(code, keys[i]) == 0, "log_event");
                    }
                    ours += Clock::now() - t0;
                } else {
                    for (int i = start; i < start + BLOCK; ++i) bare_insert(insert, code, texts[i]);
                    bound += Clock::now() - t0;
                }
            }
            ours_first = !ours_first;
        }
        sqlite3_finalize(insert);
        sqlite3_close(bound_db);

        // What log_event does besides its INSERT.
        const std::string& message = root.events->event_types.at(code).message;
        const auto c0 = Clock::now();
        for (int i = 0; i < ROWS; ++i) {
            benchmark::DoNotOptimize(
                nlohmann::json(keys[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            spdlog::log(spdlog::level::err, "{}", parse_and_replace_message(message, keys[i]));
        }
        const Clock::duration outside = Clock::now() - c0;

        state.SetIterationTime(seconds(ours));
        state.counters["events_per_s"] = ROWS / seconds(ours);
        state.counters["bound_events_per_s"] = ROWS / seconds(bound);
        state.counters["vs_bound"] = seconds(bound) / seconds(ours);  // throughput ratio; target >= 0.8
        state.counters["outside_sqlite_us"] = 1e6 * seconds(outside) / ROWS;
        state.counters["outside_share"] = seconds(outside) / seconds(ours);
    }
}

// num_events and purge(0, -1) of a table of ROWS rows against the bare DELETE with the same
// subquery on a copy of the same rows; both tables are refilled before every turn.
void BM_PeriodicTrim(benchmark::State& state) {
    EventLogRoot root;
    // Both tables are refilled through connections of their own, so that both measured
    // connections find a file that another one changed.
    sqlite3* ours_fill = root.connect();
    sqlite3* bound_db = root.connect("bound.db");
    exec(bound_db, TABLE_SQL);
    sqlite3* bound_fill = root.connect("bound.db");
    sqlite3_stmt* trim = prepare(bound_db, TRIM_SQL);
    int64_t ours_epoch = 1'700'000'000, bound_epoch = 1'700'000'000;
    Clock::duration ours{}, bound{};
    bool ours_first = true;
    for (auto _ : state) {
        fill(ours_fill, ROWS, ours_epoch);
        fill(bound_fill, ROWS, bound_epoch);
        Clock::duration spent{};
        for (int turn = 0; turn < 2; ++turn) {
            const auto t0 = Clock::now();
            if ((turn == 0) == ours_first) {
                check(root.events->num_events() == ROWS, "num_events");
                check(root.events->purge(0, -1) == 0, "purge");
                spent = Clock::now() - t0;
                ours += spent;
            } else {
                sqlite3_bind_int(trim, 1, 1000);
                check(sqlite3_step(trim) == SQLITE_DONE, "bare DELETE");
                sqlite3_reset(trim);
                bound += Clock::now() - t0;
            }
        }
        ours_first = !ours_first;
        state.SetIterationTime(seconds(spent));
    }
    sqlite3_finalize(trim);
    sqlite3_close(bound_fill);
    sqlite3_close(bound_db);
    sqlite3_close(ours_fill);
    const double n = static_cast<double>(state.iterations());
    state.counters["trim_ms"] = 1e3 * seconds(ours) / n;
    state.counters["bound_ms"] = 1e3 * seconds(bound) / n;
    state.counters["vs_bound"] = seconds(ours) / seconds(bound);  // time ratio; target <= 1.5
}

// list_events of ROWS rows filtered by their two types, against stepping the bare SELECT.
void BM_ListEvents(benchmark::State& state) {
    EventLogRoot root;
    sqlite3* db = root.connect();
    int64_t epoch = 1'700'000'000;
    fill(db, ROWS, epoch);
    sqlite3_stmt* select = prepare(db, "SELECT * FROM events_v2 WHERE severity >= ? AND epoch BETWEEN ? AND ? AND "
                                       "event_type IN (?,?);");
    const std::vector<uint64_t> types = {TQ_RAID_PD_CREATED, TQ_RAID_PD_HOT_REMOVED};
    std::vector<QorinEvent> out;
    Clock::duration ours{}, bound{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        check(root.events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, types, out) == 0 && out.size() == ROWS,
              "list_events");
        const Clock::duration spent = Clock::now() - t0;
        ours += spent;
        t0 = Clock::now();
        sqlite3_bind_int(select, 1, 0);
        sqlite3_bind_int64(select, 2, 0);
        sqlite3_bind_double(select, 3, static_cast<double>(UINT64_MAX));
        sqlite3_bind_int64(select, 4, types[0]);
        sqlite3_bind_int64(select, 5, types[1]);
        int rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            for (int c = 0; c < 6; ++c) benchmark::DoNotOptimize(sqlite3_column_text(select, c));
            ++rows;
        }
        sqlite3_reset(select);
        check(rows == ROWS, "bare SELECT");
        bound += Clock::now() - t0;
        state.SetIterationTime(seconds(spent));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    const double n = static_cast<double>(state.iterations());
    state.counters["rows_per_s"] = ROWS * n / seconds(ours);
    state.counters["bound_rows_per_s"] = ROWS * n / seconds(bound);
    state.counters["vs_bound"] = seconds(ours) / seconds(bound);  // time ratio; reported
}

// For a journal-mode proposal only (the event log keeps the default): bare INSERTs, one commit
// each, with the rollback journal (0) and with write-ahead logging (1).
void BM_BareInsertJournalMode(benchmark::State& state) {
    constexpr int EVENTS = ROWS / 10;
    const bool wal = state.range(0) == 1;
    for (auto _ : state) {
        EventLogRoot root;
        sqlite3* db = root.connect(wal ? "wal.db" : "delete.db");
        if (wal) exec(db, "PRAGMA journal_mode=WAL;");
        exec(db, TABLE_SQL);
        sqlite3_stmt* insert = prepare(db, INSERT_SQL);
        const auto t0 = Clock::now();
        const std::string text = nlohmann::json(event_keys(0)).dump();
        for (int i = 0; i < EVENTS; ++i) bare_insert(insert, TQ_RAID_PD_STATE_FAILED, text);
        const Clock::duration spent = Clock::now() - t0;
        sqlite3_finalize(insert);
        sqlite3_close(db);
        state.SetIterationTime(seconds(spent));
        state.counters["events_per_s"] = EVENTS / seconds(spent);
    }
}

// A burst of 355 unexpected-command events (a failed member's held commands, as the core reports
// them) recorded one commit each against the same burst in one batch, in alternating turns: the
// time a commit spends on them while its controller is paused.
void BM_EventBurst(benchmark::State& state) {
    constexpr int BURST = 355;
    EventLogRoot root;
    std::vector<Keys> keys;
    for (int i = 0; i < BURST; ++i)
        keys.push_back({{"pd_id", "0"}, {"dnr", "0"}, {"more", "0"}, {"crd", "0"}, {"sct", "0"}, {"sc", std::to_string(i % 8)}});
    Clock::duration single{}, batched{};
    bool single_first = true;
    for (auto _ : state) {
        Clock::duration spent{};
        for (int turn = 0; turn < 2; ++turn) {
            const auto t0 = Clock::now();
            if ((turn == 0) == single_first) {
                for (const auto& k : keys) check(root.events->log_event(TQ_RAID_PD_CMD_UNEXPECTED, k) == 0, "log_event");
                single += Clock::now() - t0;
            } else {
                {
                    QorinEventDB::Batch batch(root.events.get());
                    for (const auto& k : keys)
                        check(root.events->log_event(TQ_RAID_PD_CMD_UNEXPECTED, k) == 0, "log_event");
                }
                spent = Clock::now() - t0;
                batched += spent;
            }
        }
        single_first = !single_first;
        state.SetIterationTime(seconds(spent));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_commit_each_ms"] = 1e3 * seconds(single) / n;
    state.counters["batch_ms"] = 1e3 * seconds(batched) / n;
    state.counters["vs_one_each"] = seconds(batched) / seconds(single);  // time ratio; reported
}

BENCHMARK(BM_LogEvent)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PeriodicTrim)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEvents)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventBurst)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInsertJournalMode)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
