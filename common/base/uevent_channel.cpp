/*
 * Converts between property maps and the text records of the event channel. The encoder refuses
 * what the decoder could not split again, and the decoder consumes a byte stream one record at a
 * time.
 */
#include "common/base/uevent_channel.h"

#include <climits>

namespace {

// The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
bool carriable(std::string_view text) { return text.find_first_of(std::string_view("\n\0", 2)) == text.npos; }

}  // namespace

std::string uevent_encode(const UeventProperties& properties) {
    std::string record;
    for (const auto& [key, value] : properties) {
        if (key.empty() || key.find('=') != key.npos || !carriable(key) || !carriable(value)) return {};
        record += key;
        record += '=';
        record += value;
        record += '\n';
    }
    if (record.empty()) return {};
    record += '\n';
    return record.size() <= PIPE_BUF ? record : std::string();
}

bool uevent_take_record(std::string& stream, UeventProperties& properties) {
    properties.clear();
    if (!stream.empty() && stream.front() == '\n') {
        // An empty line alone is an empty record.
        stream.erase(0, 1);
        return true;
    }
    const size_t end = stream.find("\n\n");
    if (end == stream.npos) return false;
    // Keeps the first of the two line feeds, so every line in the record has an end. From
    // "A=1\n\nB=2\n\n" it takes "A=1\n" and leaves "B=2\n\n" in the stream.
    const std::string_view record(stream.data(), end + 1);
    bool good = true;
    for (size_t at = 0; at < record.size();) {
        const size_t eol = record.find('\n', at);
        const std::string_view line = record.substr(at, eol - at);
        // Only the first '=' splits, so a value may contain more of them.
        const size_t eq = line.find('=');
        if (eq == 0 || eq == line.npos || !carriable(line)) {
            good = false;
            break;
        }
        properties[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
        at = eol + 1;
    }
    if (!good) properties.clear();
    stream.erase(0, end + 2);
    return true;
}
