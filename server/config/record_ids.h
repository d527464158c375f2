// The id search of the configuration's record maps.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

// The smallest id >= `from` that is not a key of `map`, or -28 when every id up to `last` is one.
template <typename Map>
int first_free_id(const Map& map, int from, int last = INT_MAX) {
    for (int id = from; id <= last; ++id) {
        if (!map.contains(id)) return id;
    }
    return -ENOSPC;
}

// The keys of a record map in ascending order: a message's maps keep no order of their own, and
// work whose effects are seen (log lines, uuids minted in turn, the last of several writes) must
// not depend on the hash order.
template <typename Map>
std::vector<typename Map::key_type> keys_in_order(const Map& map) {
    std::vector<typename Map::key_type> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}
