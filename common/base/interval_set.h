// A set of disjoint half-open ranges [start, start + length) of unsigned numbers (LBAs, stripes),
// kept in an ordered map start -> length, with the running total of the lengths.
//
// insert merges a range with the neighbours it touches, so after inserts alone no two ranges touch;
// intersection_of keeps the cut points of both inputs and may leave touching ranges, which every
// operation accepts. Built for T = unsigned long only (instantiated once in interval_set.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>

template <typename T, template <typename...> class Map = std::map>
class interval_set {
public:
    using map_type = Map<T, T>;
    using const_iterator = typename map_type::const_iterator;
    // Called with each piece (start, length) that an erase leaves of the cut range; true removes it.
    using claim_fn = std::function<bool(T, T)>;

    // Adds [start, start + len), which must overlap no range of the set. The out pointers, when not
    // null, receive the range that now holds it. -22 (set unchanged) for an overlapping range or one
    // that passes the top of T; an empty range is a no-op.
    int insert(T start, T len, T* out_start, T* out_len);
    int insert(T start, T len) { return insert(start, len, nullptr, nullptr); }

    // Removes [start, start + len), which must lie inside one range of the set; -22 (set
    // unchanged) otherwise.
    int erase(T start, T len, const claim_fn& claim = {});

    // Erases every range of `other`, each of which must lie inside one range of this set; -22 (set
    // unchanged) otherwise.
    int subtract(const interval_set& other);

    void intersection_of(const interval_set& a, const interval_set& b);
    void union_of(const interval_set& a, const interval_set& b);
    void union_of(const interval_set& b);
    // Adds [start, start + len) even when it overlaps or touches ranges of the set; -22 when it
    // passes the top of T.
    int union_insert(T start, T len);

    T total() const { return total_; }
    const map_type& ranges() const { return ranges_; }
    size_t size() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }
    const_iterator begin() const { return ranges_.begin(); }
    const_iterator end() const { return ranges_.end(); }
    // The lowest and the highest range; end() when the set is empty.
    const_iterator first() const { return ranges_.begin(); }
    const_iterator last() const { return ranges_.empty() ? ranges_.end() : std::prev(ranges_.end()); }
    void clear() {
        ranges_.clear();
        total_ = 0;
    }
    bool operator==(const interval_set&) const = default;

private:
    using iterator = typename map_type::iterator;

    iterator find_holder(T start, T end);
    void erase_at(iterator holder, T start, T len, const claim_fn& claim);

    T total_ = 0;
    map_type ranges_;
};

extern template class interval_set<unsigned long, std::map>;
