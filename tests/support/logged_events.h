// The entries of the event log as tests read them back: from the `from`-th on, as (code, keys).
#pragma once

#include "server/config/qorin_event_db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

using LoggedEvent = std::pair<uint64_t, std::map<std::string, std::string>>;

inline std::vector<LoggedEvent> logged_events(size_t from) {
    std::vector<QorinEvent> rows;
    EXPECT_EQ(QorinEventDB::get_instance()->list_events(0, ~0ull, qrapi::EVS_ALL, {}, rows), 0);
    std::vector<LoggedEvent> out;
    for (size_t i = from; i < rows.size(); ++i) out.emplace_back(rows[i].event_type, rows[i].event_keys);
    return out;
}

inline std::vector<uint64_t> logged_event_codes(size_t from) {
    std::vector<uint64_t> codes;
    for (const auto& [code, keys] : logged_events(from)) codes.push_back(code);
    return codes;
}
