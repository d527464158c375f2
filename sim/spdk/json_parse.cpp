// JSON text into SPDK's value array. nlohmann-json's SAX parser does the parsing (grammar, escapes,
// UTF-8); this file only lays its events out as SPDK does, with the decoded strings and the numbers'
// texts in one buffer of the result. A stream framer finds where each request ends.
#include "sim/spdk/json_internal.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <string>

using namespace qorin_spdk_sim;

namespace {

// Each parser event appends one value in document order, and offsets_ grows in step with it, so
// index i means the same value in both. Text values carry a null start until finish() runs, since
// the buffer can still move.
class ValuesSax {
public:
    using json = nlohmann::json;

    explicit ValuesSax(SimSpdkJson* out) : out_(out) {}

    bool null() { return push(SPDK_JSON_VAL_NULL); }
    bool boolean(bool v) { return push(v ? SPDK_JSON_VAL_TRUE : SPDK_JSON_VAL_FALSE); }
    bool number_integer(json::number_integer_t v) { return number(v); }
    bool number_unsigned(json::number_unsigned_t v) { return number(v); }
    // The parser's own text of the number, so that fractions and exponents stay as written.
    bool number_float(json::number_float_t, const json::string_t& text) { return text_value(SPDK_JSON_VAL_NUMBER, text); }
    bool string(json::string_t& s) { return text_value(SPDK_JSON_VAL_STRING, s); }
    bool binary(json::binary_t&) { return false; }
    bool key(json::string_t& s) { return text_value(SPDK_JSON_VAL_NAME, s); }
    bool start_object(std::size_t) { return open(SPDK_JSON_VAL_OBJECT_BEGIN); }
    bool end_object() { return close(SPDK_JSON_VAL_OBJECT_END); }
    bool start_array(std::size_t) { return open(SPDK_JSON_VAL_ARRAY_BEGIN); }
    bool end_array() { return close(SPDK_JSON_VAL_ARRAY_END); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Points the values into the finished buffer (it may have moved while growing).
    void finish()
    {
        for (size_t i = 0; i < out_->values.size(); ++i)
            if (offsets_[i] != NO_TEXT)
                out_->values[i].start = out_->storage.data() + offsets_[i];
    }

private:
    static constexpr size_t NO_TEXT = ~size_t{0};

    // offset is where the value's text begins in the storage; NO_TEXT leaves start null for good,
    // as for null, booleans and brackets.
    bool push(spdk_json_val_type type, size_t offset = NO_TEXT, uint32_t len = 0)
    {
        out_->values.push_back(spdk_json_val{nullptr, len, type});
        offsets_.push_back(offset);
        return true;
    }

    template <typename T>
    bool number(T v)
    {
        // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
        // characters, so 24 is enough without a terminator.
        char text[24];
        auto [end, ec] = std::to_chars(text, text + sizeof text, v);
        return ec == std::errc() && text_value(SPDK_JSON_VAL_NUMBER, std::string_view(text, end - text));
    }

    bool text_value(spdk_json_val_type type, std::string_view text)
    {
        // The value's len has only 32 bits.
        if (text.size() > UINT32_MAX)
            return false;
        // An offset is kept, not a pointer, because the inserts below may reallocate the storage.
        size_t at = out_->storage.size();
        out_->storage.insert(out_->storage.end(), text.begin(), text.end());
        out_->storage.push_back('\0');  // not part of the value; convenient for readers
        return push(type, at, static_cast<uint32_t>(text.size()));
    }

    bool open(spdk_json_val_type type)
    {
        open_.push_back(out_->values.size());
        return push(type);
    }

    bool close(spdk_json_val_type type)
    {
        size_t begin = open_.back();
        open_.pop_back();
        // The begin value's len counts the values between the brackets. For {"a":1} the begin is 0
        // and the name and number make the size 3, so len is 3 - 0 - 1 = 2 and the end lands at
        // index 3.
        out_->values[begin].len = static_cast<uint32_t>(out_->values.size() - begin - 1);
        return push(type);
    }

    SimSpdkJson* out_;
    std::vector<size_t> offsets_;
    std::vector<size_t> open_;
};

}  // namespace

// Returns 0, -EINVAL for text that is not exactly one JSON value, or -ENOMEM. After a failure both
// vectors of the result are empty, so no half-parsed values are left behind.
int sim_spdk_json_parse(std::string_view text, SimSpdkJson* out)
{
    out->values.clear();
    out->storage.clear();
    try {
        ValuesSax sax(out);
        // The last argument makes the parser reject anything but white space after the value.
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true)) {
            out->values.clear();
            out->storage.clear();
            return -EINVAL;
        }
        sax.finish();
    } catch (const std::bad_alloc&) {
        out->values.clear();
        out->storage.clear();
        return -ENOMEM;
    } catch (const std::exception&) {
        out->values.clear();
        out->storage.clear();
        return -EINVAL;
    }
    return 0;
}

namespace qorin_spdk_sim {

// Counts brackets outside strings until the depth returns to 0. The kinds of bracket are not
// matched, so [} is complete here and fails in the parser. For one space followed by {"a":"}"}
// begin is 1 and end is 10, as the } inside the string does not count; end is set only for a
// complete frame.
JsonFrame json_frame(std::string_view text, size_t* begin, size_t* end)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    *begin = i;
    if (i == text.size())
        return JsonFrame::incomplete;
    if (text[i] != '{' && text[i] != '[')
        return JsonFrame::invalid;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > JSON_MAX_DEPTH)
                return JsonFrame::invalid;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                *end = i + 1;
                return JsonFrame::complete;
            }
        }
    }
    return JsonFrame::incomplete;
}

bool json_equals(const spdk_json_val* val, std::string_view text)
{
    return (val->type == SPDK_JSON_VAL_STRING || val->type == SPDK_JSON_VAL_NAME) &&
           std::string_view(val->start, val->len) == text;
}

// Index of the value after the one at i. A container spans its len inner values plus its two
// brackets, so {"a":1} at 0 with len 2 gives 0 + 2 + 2 = 4.
size_t json_skip(const spdk_json_val* values, size_t i)
{
    const spdk_json_val& v = values[i];
    if (v.type == SPDK_JSON_VAL_OBJECT_BEGIN || v.type == SPDK_JSON_VAL_ARRAY_BEGIN)
        return i + v.len + 2;
    return i + 1;
}

}  // namespace qorin_spdk_sim
