// Rendering of an event's message template: each placeholder "${name}" is replaced by the value of
// that name, searching again from the start after every replacement.
#pragma once

#include <map>
#include <string>

// Placeholders whose name is not among `keys` become "???". A value that holds a placeholder is
// expanded in turn; after EVENT_MESSAGE_MAX_SUBSTITUTIONS replacements the rest stays as it is and
// `capped` (when given) is set, so that a value naming itself cannot expand without end.
inline constexpr int EVENT_MESSAGE_MAX_SUBSTITUTIONS = 64;
std::string parse_and_replace_message(const std::string& message, const std::map<std::string, std::string>& keys,
                                      bool* capped = nullptr);
