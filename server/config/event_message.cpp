#include "server/config/event_message.h"

namespace {

// The first "${name}" of `text` with a non-empty name (which holds no '}'), as the expression
// \$\{([^}]+)\} would find it: its start and the position of its closing brace.
bool find_placeholder(const std::string& text, size_t& start, size_t& close) {
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1)) {
        const size_t end = text.find('}', at + 2);
        if (end == std::string::npos) return false;  // no later placeholder can close either
        if (end > at + 2) {
            start = at;
            close = end;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string parse_and_replace_message(const std::string& message, const std::map<std::string, std::string>& keys,
                                      bool* capped) {
    static const std::string unknown = "???";
    std::string text = message;
    size_t start = 0;
    size_t close = 0;
    for (int done = 0; find_placeholder(text, start, close); ++done) {
        if (done == EVENT_MESSAGE_MAX_SUBSTITUTIONS) {
            if (capped != nullptr) *capped = true;
            break;
        }
        const auto it = keys.find(text.substr(start + 2, close - start - 2));
        text.replace(start, close - start + 1, it != keys.end() ? it->second : unknown);
    }
    return text;
}
