/*
 * Plain string helpers without shared state: formatting of id sets and UUIDs, splitting, trimming
 * at the end, and shortening of foreign text for logs.
 */
#include "common/base/text_utils.h"

namespace qorinutils {

std::string dgs_to_string(const std::set<int>& ids) {
    std::string out;
    for (int id : ids) {
        out += ' ';
        out += std::to_string(id);
    }
    return out;
}

std::string uuid_string(uint64_t low, uint64_t high) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const uint64_t half = i < 8 ? low : high;
        // Takes byte i % 8 counted from the low end: low = 0x0706050403020100 begins the text with
        // "00010203-0405-0607-".
        const unsigned byte = (half >> (8 * (i % 8))) & 0xff;
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

void string_split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out) {
    bool any = false;
    size_t pos = text.find_first_not_of(delimiters);
    while (pos != std::string::npos) {
        const size_t stop = text.find_first_of(delimiters, pos);
        out.push_back(text.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos));
        any = true;
        // After the last token `stop` is npos; searching from there finds nothing and ends the
        // loop.
        pos = text.find_first_not_of(delimiters, stop);
    }
    if (!any) out.push_back(text);
}

}  // namespace qorinutils

void qorin_string_trim(std::string& s, const std::string& chars) {
    const size_t keep = s.find_last_not_of(chars);
    // When every character is in `chars`, the whole string goes.
    s.erase(keep == std::string::npos ? 0 : keep + 1);
}

std::string qorin_string_trim_tail(const std::string& s) {
    std::string out = s;
    qorin_string_trim(out, " \t\r\n");
    return out;
}

std::string qorin_log_peer_text(std::string_view text) {
    if (text.size() <= QORIN_LOG_PEER_TEXT_MAX) return std::string(text);
    // text[cut] is the first byte dropped. If it is a continuation byte, its character began
    // earlier: a three-byte character starting at 255 moves the cut from 256 to 255.
    size_t cut = QORIN_LOG_PEER_TEXT_MAX;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size()) + " bytes)";
}
