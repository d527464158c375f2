// The id search of the configuration's record maps.
#pragma once

#include <cerrno>
#include <climits>

// The smallest id >= `from` that is not a key of `map`, or -28 when every id up to `last` is one.
template <typename Map>
int first_free_id(const Map& map, int from, int last = INT_MAX) {
    for (int id = from; id <= last; ++id) {
        if (!map.contains(id)) return id;
    }
    return -ENOSPC;
}
