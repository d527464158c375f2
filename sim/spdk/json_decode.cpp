// SPDK's decoders of parsed JSON values: objects by a table of members, and the scalar types.
#include "sim/spdk/json_internal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using namespace qorin_spdk_sim;

namespace {

// A NUMBER that is a plain integer (digits, a leading minus at most): its value within T's range.
template <typename T>
bool integer_of(const spdk_json_val* val, T* out)
{
    if (val == nullptr || val->type != SPDK_JSON_VAL_NUMBER || val->len == 0)
        return false;
    const char* first = val->start;
    const char* last = val->start + val->len;
    // The check goes by spelling, not value: 1.0 and 1e3 are refused although both are whole
    // numbers.
    for (const char* p = *first == '-' ? first + 1 : first; p < last; ++p)
        if (*p < '0' || *p > '9')
            return false;  // a fraction or an exponent
    // This also refuses -0 for an unsigned T, although its value would fit.
    if (std::numeric_limits<T>::is_signed == false && *first == '-')
        return false;
    T v{};
    // from_chars reports overflow instead of wrapping, so 4294967296 fails for uint32_t; a lone
    // minus fails here too, having no digits.
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last)
        return false;
    *out = v;
    return true;
}

// Gives integer_of the untyped decoder signature; out is written only on success, so a preset
// value survives a refusal.
template <typename T>
int decode_integer(const spdk_json_val* val, void* out)
{
    T v;
    if (!integer_of(val, &v))
        return -1;
    std::memcpy(out, &v, sizeof v);
    return 0;
}

}  // namespace

extern "C" int spdk_json_decode_object(const struct spdk_json_val* values,
                                       const struct spdk_json_object_decoder* decoders, size_t num_decoders, void* out)
{
    if (values == nullptr || values[0].type != SPDK_JSON_VAL_OBJECT_BEGIN)
        return -1;
    std::vector<bool> seen(num_decoders, false);
    // len counts the values between the object's begin and end. For {"a":1,"b":[2]} it is 6, so
    // end is 7: i goes from name 1 to name 3, then json_skip passes the whole array and returns 7.
    size_t end = values[0].len + 1;
    for (size_t i = 1; i < end; i = json_skip(values, i + 1)) {
        const spdk_json_val* name = &values[i];
        size_t d = 0;
        while (d < num_decoders && !json_equals(name, decoders[d].name))
            ++d;
        if (d == num_decoders || seen[d])
            return -1;  // unknown or repeated member
        seen[d] = true;
        // Members are stored as they are met, so a later failure leaves the earlier ones in out,
        // including strings the caller must still free.
        if (decoders[d].decode_func(&values[i + 1], static_cast<char*>(out) + decoders[d].offset) != 0)
            return -1;
    }
    // A missing optional member leaves its field untouched, so the caller's preset acts as the
    // default.
    for (size_t d = 0; d < num_decoders; ++d)
        if (!seen[d] && !decoders[d].optional)
            return -1;
    return 0;
}

extern "C" int spdk_json_decode_bool(const struct spdk_json_val* val, void* out)
{
    if (val->type != SPDK_JSON_VAL_TRUE && val->type != SPDK_JSON_VAL_FALSE)
        return -1;
    *static_cast<bool*>(out) = val->type == SPDK_JSON_VAL_TRUE;
    return 0;
}

extern "C" int spdk_json_decode_int32(const struct spdk_json_val* val, void* out)
{
    return decode_integer<int32_t>(val, out);
}

extern "C" int spdk_json_decode_uint32(const struct spdk_json_val* val, void* out)
{
    return decode_integer<uint32_t>(val, out);
}

extern "C" int spdk_json_decode_uint64(const struct spdk_json_val* val, void* out)
{
    return decode_integer<uint64_t>(val, out);
}

extern "C" int spdk_json_decode_string(const struct spdk_json_val* val, void* out)
{
    auto** s = static_cast<char**>(out);
    // The old string is released first, so *out must be null or a heap pointer on entry; after a
    // failure it is null.
    std::free(*s);
    *s = nullptr;
    // A zero byte would cut the copy short and make it a different name.
    if (val->type != SPDK_JSON_VAL_STRING || std::memchr(val->start, '\0', val->len) != nullptr)
        return -1;
    *s = strndup(val->start, val->len);
    return *s != nullptr ? 0 : -1;
}
