/*
 * Lookups by start find the neighbours that a change can affect, and the code adjusts total_ along
 * with the map entries. insert and erase validate before they change anything, and subtract checks
 * the whole other set before it cuts through erase_at. union_of is built from intersection_of,
 * subtract and insert, while union_insert edits the map directly. intersection_of and union_of
 * build their result aside and move it in last, so an input may be the set itself.
 */
#include "common/base/interval_set.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

namespace {

// Subtracts instead of adding because start + len could wrap. With a top of 255 and start 250, len
// 5 passes and len 6 is refused. After this check start + len can be computed as is.
template <typename T>
bool passes_top(T start, T len) {
    return len > std::numeric_limits<T>::max() - start;
}

}  // namespace

template <typename T, template <typename...> class Map>
int interval_set<T, Map>::insert(T start, T len, T* out_start, T* out_len) {
    if (passes_top(start, len)) return -EINVAL;
    T end = start + len;
    T held_start = start;
    T held_len = len;
    if (len != 0) {
        auto next = ranges_.lower_bound(start);
        // Ranges are disjoint and sorted, so only the first one at or after start and the one
        // before it need testing for overlap.
        if (next != ranges_.end() && next->first < end) return -EINVAL;
        auto prev = next == ranges_.begin() ? ranges_.end() : std::prev(next);
        if (prev != ranges_.end() && prev->first + prev->second > start) return -EINVAL;

        total_ += len;
        bool joins_next = next != ranges_.end() && next->first == end;
        // With [0, 10) and [20, 30) held, inserting start 10, len 10 grows the first to 20, then
        // takes in the second's 10, leaving the single range [0, 30).
        if (prev != ranges_.end() && prev->first + prev->second == start) {
            prev->second += len;
            if (joins_next) {
                prev->second += next->second;
                ranges_.erase(next);
            }
            held_start = prev->first;
            held_len = prev->second;
        } else if (joins_next) {
            // A map key cannot change, so joining only the next range means erasing it and adding
            // it again under the lower start.
            held_len = len + next->second;
            ranges_.emplace_hint(ranges_.erase(next), start, held_len);
        } else {
            ranges_.emplace_hint(next, start, len);
        }
    }
    // An empty range skips the block above and is reported back as given, with length 0.
    if (out_start != nullptr) *out_start = held_start;
    if (out_len != nullptr) *out_len = held_len;
    return 0;
}

// The range that holds all of [start, end), or end().
template <typename T, template <typename...> class Map>
typename interval_set<T, Map>::iterator interval_set<T, Map>::find_holder(T start, T end) {
    // The only candidate is the last range starting at or before start. upper_bound and one step
    // back also find a range that starts exactly there.
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return ranges_.end();
    --it;
    return it->first + it->second >= end ? it : ranges_.end();
}

// The caller must have found holder with find_holder; nothing is checked here. Cutting start 40,
// len 20 from [0, 100) gives before 40 and after 40, leaving [0, 40) and [60, 100). A claimed
// piece comes off total_ as well. claim runs in the middle of the change, so it must not touch
// this set.
template <typename T, template <typename...> class Map>
void interval_set<T, Map>::erase_at(iterator holder, T start, T len, const claim_fn& claim) {
    T holder_start = holder->first;
    T end = start + len;
    // Both leftover lengths are taken before the holder is shortened or erased.
    T before = start - holder_start;
    T after = holder_start + holder->second - end;
    total_ -= len;
    auto hint = std::next(holder);
    if (before == 0) {
        hint = ranges_.erase(holder);
    } else if (claim && claim(holder_start, before)) {
        total_ -= before;
        hint = ranges_.erase(holder);
    } else {
        holder->second = before;
    }
    if (after != 0) {
        if (claim && claim(end, after)) total_ -= after;
        else ranges_.emplace_hint(hint, end, after);
    }
}

template <typename T, template <typename...> class Map>
int interval_set<T, Map>::erase(T start, T len, const claim_fn& claim) {
    if (passes_top(start, len)) return -EINVAL;
    if (len == 0) return 0;
    auto holder = find_holder(start, start + len);
    if (holder == ranges_.end()) return -EINVAL;
    erase_at(holder, start, len, claim);
    return 0;
}

template <typename T, template <typename...> class Map>
int interval_set<T, Map>::subtract(const interval_set& other) {
    // Erasing from the map while walking it would invalidate the loop's iterator, so the set minus
    // itself is handled apart.
    if (&other == this) {
        clear();
        return 0;
    }
    // Checking against the set as it is suffices: the ranges of `other` are disjoint, so erasing one
    // never cuts through another's holder.
    for (const auto& [start, len] : other.ranges_) {
        if (find_holder(start, start + len) == ranges_.end()) return -EINVAL;
    }
    for (const auto& [start, len] : other.ranges_) erase_at(find_holder(start, start + len), start, len, {});
    return 0;
}

template <typename T, template <typename...> class Map>
void interval_set<T, Map>::intersection_of(const interval_set& a, const interval_set& b) {
    interval_set result;
    auto add = [&result](T start, T end) {
        // Pieces arrive in ascending order, which makes the end the right hint. They are appended
        // without merging, and that is what keeps the cut points.
        result.ranges_.emplace_hint(result.ranges_.end(), start, end - start);
        result.total_ += end - start;
    };
    const interval_set& small = a.total_ < b.total_ ? a : b;
    const interval_set& large = a.total_ < b.total_ ? b : a;
    // Also keeps the division below from dividing by zero.
    if (small.total_ == 0) {
        // empty
    } else if (large.total_ / small.total_ >= 10) {
        // A short list against a long one: look each short range up instead of walking the long one.
        for (const auto& [start, len] : small.ranges_) {
            T end = start + len;
            auto it = large.ranges_.upper_bound(start);
            // upper_bound skips a range that starts at or before start, so step back when that
            // range still reaches past start.
            if (it != large.ranges_.begin() && std::prev(it)->first + std::prev(it)->second > start) --it;
            for (; it != large.ranges_.end() && it->first < end; ++it)
                add(std::max(start, it->first), std::min(end, it->first + it->second));
        }
    } else {
        auto i = a.ranges_.begin();
        auto j = b.ranges_.begin();
        while (i != a.ranges_.end() && j != b.ranges_.end()) {
            T i_end = i->first + i->second;
            T j_end = j->first + j->second;
            T start = std::max(i->first, j->first);
            T end = std::min(i_end, j_end);
            if (start < end) add(start, end);
            // The range that ends first can meet nothing more and is passed; on equal ends both
            // move on. For [0, 10) and [5, 15) the piece is [5, 10) and only the first side
            // advances.
            if (i_end <= j_end) ++i;
            if (j_end <= i_end) ++j;
        }
    }
    *this = std::move(result);
}

template <typename T, template <typename...> class Map>
void interval_set<T, Map>::union_of(const interval_set& a, const interval_set& b) {
    interval_set result = a;
    interval_set common;
    common.intersection_of(a, b);
    // Each common piece lies inside one range of a, so subtract accepts it, and afterwards no
    // range of b overlaps the result. With a = [0, 10) and b = [5, 15), a shrinks to [0, 5) and
    // inserting b gives [0, 15).
    result.subtract(common);
    for (const auto& [start, len] : b.ranges_) result.insert(start, len);
    *this = std::move(result);
}

template <typename T, template <typename...> class Map>
void interval_set<T, Map>::union_of(const interval_set& b) {
    union_of(*this, b);
}

// The same result as union_of with the one range, without copying the set: the range absorbs every
// range it overlaps and joins the range that ends at its start (or holds it) and the one that
// starts at its end (or holds it).
template <typename T, template <typename...> class Map>
int interval_set<T, Map>::union_insert(T start, T len) {
    if (passes_top(start, len)) return -EINVAL;
    if (len == 0) return 0;
    T end = start + len;
    T new_start = start;
    T new_end = end;
    auto first = ranges_.lower_bound(start);
    if (first != ranges_.begin()) {
        auto before = std::prev(first);
        // The >= also takes in a range that ends exactly at start.
        if (before->first + before->second >= start) {
            new_start = before->first;
            first = before;
        }
    }
    auto after = ranges_.upper_bound(end);
    if (after != ranges_.begin()) {
        auto last = std::prev(after);
        T last_end = last->first + last->second;
        // Adding [5, 20) to [0, 10) and [20, 30) sets new_start to 0 here above and new_end to 30,
        // so both old ranges are replaced by [0, 30).
        if (last->first == end || last_end > end) new_end = std::max(new_end, last_end);
    }
    auto stop = ranges_.lower_bound(new_end);
    for (auto it = first; it != stop;) {
        total_ -= it->second;
        it = ranges_.erase(it);
    }
    ranges_.emplace_hint(stop, new_start, new_end - new_start);
    total_ += new_end - new_start;
    return 0;
}

// The member bodies are visible only in this file, so another T or Map needs its own instantiation
// here to link.
template class interval_set<unsigned long, std::map>;
