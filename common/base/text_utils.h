// Text helpers of both daemons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorinutils {

// Each id in ascending order, each preceded by one blank: {1, 3} gives " 1 3".
std::string dgs_to_string(const std::set<int>& ids);
// 8-4-4-4-12 lower-case hex; the bytes of `low` (least significant first) fill the first three
// groups, those of `high` the last two.
std::string uuid_string(uint64_t low, uint64_t high);
// Appends the tokens of `text` between runs of any delimiter character (empty tokens skipped); with
// no token at all, appends the whole text once.
void string_split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);

}  // namespace qorinutils

// Removes from the end of `s` every character that is in `chars`.
void qorin_string_trim(std::string& s, const std::string& chars);
// A copy of `s` without trailing blanks, tabs, CR and LF.
std::string qorin_string_trim_tail(const std::string& s);

// Longest piece of a peer's text that a log line echoes.
inline constexpr size_t QORIN_LOG_PEER_TEXT_MAX = 256;
// `text` as a log line may echo it: unchanged up to QORIN_LOG_PEER_TEXT_MAX bytes; longer text is
// cut there (never inside a UTF-8 character) and followed by "...(<n> bytes)".
std::string qorin_log_peer_text(std::string_view text);
