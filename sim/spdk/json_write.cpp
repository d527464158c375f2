// SPDK's JSON writer: values, names and containers written through a small buffer to the caller's
// callback. The writer checks its own grammar (a name only inside an object and before a value,
// balanced containers), so what it hands out is valid JSON or the writer fails.
#include "sim/spdk/json_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// State of one document. failed is sticky: once set, nothing more reaches the callback and the
// writing calls return -1, so a caller may check only spdk_json_write_end.
struct spdk_json_write_ctx {
    spdk_json_write_cb write_cb;
    void* cb_ctx;
    bool formatted;
    bool failed = false;
    bool first_value = true;  // nothing written yet at this level
    bool after_name = false;  // a name waits for its value
    uint32_t depth = 0;
    // For [{ the depth is 2 and the value is binary 10: level 1 an array, level 2 an object.
    uint64_t in_object = 0;   // bit d: level d + 1 is an object, not an array
    size_t filled = 0;
    char buf[4096];
};

namespace {

// One bit of in_object per level, so this cannot exceed 64 without a wider field.
constexpr uint32_t MAX_DEPTH = 64;

void flush(spdk_json_write_ctx* w)
{
    // A nonzero return from the callback fails the writer for good. The buffer is emptied even
    // then, so emit keeps its room.
    if (w->filled > 0 && !w->failed && w->write_cb(w->cb_ctx, w->buf, w->filled) != 0)
        w->failed = true;
    w->filled = 0;
}

void emit(spdk_json_write_ctx* w, const char* data, size_t len)
{
    // filled is below the buffer's size at each pass, because a full buffer is flushed at once, so
    // n is at least 1. With filled at 4090 and 10 bytes to write, 6 go in, the buffer is flushed,
    // and 4 start the next one.
    while (len > 0 && !w->failed) {
        size_t n = std::min(len, sizeof w->buf - w->filled);
        std::memcpy(w->buf + w->filled, data, n);
        w->filled += n;
        data += n;
        len -= n;
        if (w->filled == sizeof w->buf)
            flush(w);
    }
}

void emit(spdk_json_write_ctx* w, const char* text) { emit(w, text, std::strlen(text)); }

void emit_indent(spdk_json_write_ctx* w)
{
    emit(w, "\n", 1);
    for (uint32_t i = 0; i < w->depth; ++i)
        emit(w, "  ", 2);
}

bool in_object(const spdk_json_write_ctx* w) { return w->depth > 0 && (w->in_object >> (w->depth - 1) & 1) != 0; }

int fail(spdk_json_write_ctx* w)
{
    w->failed = true;
    return -1;
}

// Separator and indentation before a value; a value inside an object needs its name first.
int begin_value(spdk_json_write_ctx* w)
{
    if (w->failed)
        return -1;
    // spdk_json_write_name has already written the comma, the indentation and the colon, so only
    // the flag is cleared.
    if (w->after_name) {
        w->after_name = false;
        return 0;
    }
    if (in_object(w) || (w->depth == 0 && !w->first_value))
        return fail(w);  // a member without its name, or a second document
    if (!w->first_value)
        emit(w, ",", 1);
    if (w->formatted && w->depth > 0)
        emit_indent(w);
    w->first_value = false;
    return 0;
}

// The bytes just emitted may have set off a flush whose callback failed, so the result is taken
// from the flag after them.
int end_value(spdk_json_write_ctx* w) { return w->failed ? -1 : 0; }

// Decodes one UTF-8 sequence at s (n bytes left): its code point and length, or false when the
// bytes are no valid UTF-8 (overlong forms and surrogates included).
bool utf8_next(const unsigned char* s, size_t n, uint32_t* cp, size_t* len)
{
    unsigned char c = s[0];
    // Smallest code point that needs this length. The bytes c0 af decode to 0x2f, which is below
    // 0x80 and so rejected as overlong.
    uint32_t min;
    if (c < 0x80) {
        *cp = c;
        *len = 1;
        return true;
    }
    if ((c & 0xe0) == 0xc0) {
        *cp = c & 0x1f;
        *len = 2;
        min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        *cp = c & 0x0f;
        *len = 3;
        min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        *cp = c & 0x07;
        *len = 4;
        min = 0x10000;
    } else {
        return false;
    }
    if (*len > n)
        return false;
    for (size_t i = 1; i < *len; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return false;
        *cp = *cp << 6 | (s[i] & 0x3f);
    }
    return *cp >= min && *cp <= 0x10ffff && (*cp < 0xd800 || *cp > 0xdfff);
}

void emit_u16(spdk_json_write_ctx* w, uint32_t unit)
{
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04" PRIx32, unit);
    emit(w, esc, 6);
}

int emit_string(spdk_json_write_ctx* w, const char* val, size_t len)
{
    const auto* s = reinterpret_cast<const unsigned char*>(val);
    emit(w, "\"", 1);
    size_t i = 0;
    while (i < len) {
        size_t run = i;
        // ASCII from 0x20 up is copied in one run; the loop stops at a quote, a backslash, a
        // control character below 0x20 or a non-ASCII byte.
        while (run < len && s[run] >= 0x20 && s[run] < 0x80 && s[run] != '"' && s[run] != '\\')
            ++run;
        emit(w, val + i, run - i);
        i = run;
        if (i == len)
            break;
        uint32_t cp;
        size_t n;
        // Bad UTF-8 fails the whole document instead of being replaced, though the part before it
        // may already have reached the callback.
        if (!utf8_next(s + i, len - i, &cp, &n))
            return fail(w);
        i += n;
        switch (cp) {
        case '"': emit(w, "\\\"", 2); break;
        case '\\': emit(w, "\\\\", 2); break;
        case '\b': emit(w, "\\b", 2); break;
        case '\f': emit(w, "\\f", 2); break;
        case '\n': emit(w, "\\n", 2); break;
        case '\r': emit(w, "\\r", 2); break;
        case '\t': emit(w, "\\t", 2); break;
        default:
            if (cp < 0x10000) {
                emit_u16(w, cp);
            } else {
                // Beyond 16 bits JSON needs a surrogate pair. U+1F600 leaves 0xf600; its upper
                // bits 0x3d give d83d and its lower ten bits 0x200 give de00.
                cp -= 0x10000;
                emit_u16(w, 0xd800 | cp >> 10);
                emit_u16(w, 0xdc00 | (cp & 0x3ff));
            }
        }
    }
    emit(w, "\"", 1);
    return w->failed ? -1 : 0;
}

int write_number(spdk_json_write_ctx* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int write_number(spdk_json_write_ctx* w, const char* fmt, ...)
{
    if (begin_value(w))
        return -1;
    // The callers' widest number is a 64-bit one of 20 digits, so the text is not cut and n is its
    // full length.
    char text[32];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    emit(w, text, static_cast<size_t>(n));
    return end_value(w);
}

int container_begin(spdk_json_write_ctx* w, bool object)
{
    if (begin_value(w))
        return -1;
    if (w->depth == MAX_DEPTH)
        return fail(w);
    emit(w, object ? "{" : "[", 1);
    // The bit is cleared first because an earlier container at this level may have left it set, as
    // the second element of [{},[]] would find.
    w->in_object = (w->in_object & ~(uint64_t{1} << w->depth)) | (uint64_t{object} << w->depth);
    ++w->depth;
    w->first_value = true;
    return end_value(w);
}

int container_end(spdk_json_write_ctx* w, bool object)
{
    if (w->failed)
        return -1;
    if (w->depth == 0 || w->after_name || in_object(w) != object)
        return fail(w);
    // Lowered before the indentation, so the closing bracket lines up with the line that opened
    // the container; an empty container stays {} on one line.
    --w->depth;
    if (w->formatted && !w->first_value)
        emit_indent(w);
    emit(w, object ? "}" : "]", 1);
    // The container itself is a value of the outer level, so that level is no longer empty, even
    // if the container was. This is why one first_value is enough for all levels.
    w->first_value = false;
    return end_value(w);
}

}  // namespace

namespace qorin_spdk_sim {

// Only the position is checked here, not the text: it must be one complete JSON value already,
// such as a literal or a parsed number.
int json_write_raw_value(spdk_json_write_ctx* w, std::string_view text)
{
    if (begin_value(w))
        return -1;
    emit(w, text.data(), text.size());
    return end_value(w);
}

int json_write_string_raw(spdk_json_write_ctx* w, const char* val, size_t len)
{
    if (begin_value(w))
        return -1;
    return emit_string(w, val, len);
}

}  // namespace qorin_spdk_sim

using namespace qorin_spdk_sim;

extern "C" struct spdk_json_write_ctx* spdk_json_write_begin(spdk_json_write_cb write_cb, void* cb_ctx, uint32_t flags)
{
    auto* w = new (std::nothrow) spdk_json_write_ctx;
    if (w == nullptr)
        return nullptr;
    w->write_cb = write_cb;
    w->cb_ctx = cb_ctx;
    w->formatted = (flags & SPDK_JSON_WRITE_FLAG_FORMATTED) != 0;
    return w;
}

// Frees the writer whatever the outcome, so it must be called once for each writer, also after an
// error, and w is gone afterwards.
extern "C" int spdk_json_write_end(struct spdk_json_write_ctx* w)
{
    if (w == nullptr)
        return -1;
    if (w->depth != 0 || w->after_name)
        w->failed = true;
    if (w->formatted && !w->first_value)
        emit(w, "\n", 1);
    // The last bytes reach the callback only here, so the result has to be read after this call.
    flush(w);
    int rc = w->failed ? -1 : 0;
    delete w;
    return rc;
}

extern "C" int spdk_json_write_null(struct spdk_json_write_ctx* w) { return json_write_raw_value(w, "null"); }

extern "C" int spdk_json_write_bool(struct spdk_json_write_ctx* w, bool val)
{
    return json_write_raw_value(w, val ? "true" : "false");
}

extern "C" int spdk_json_write_int32(struct spdk_json_write_ctx* w, int32_t val)
{
    return write_number(w, "%" PRId32, val);
}

extern "C" int spdk_json_write_uint32(struct spdk_json_write_ctx* w, uint32_t val)
{
    return write_number(w, "%" PRIu32, val);
}

extern "C" int spdk_json_write_uint64(struct spdk_json_write_ctx* w, uint64_t val)
{
    return write_number(w, "%" PRIu64, val);
}

extern "C" int spdk_json_write_string(struct spdk_json_write_ctx* w, const char* val)
{
    if (val == nullptr)
        return fail(w);
    return json_write_string_raw(w, val, std::strlen(val));
}

// The text is formatted in full first and then escaped like any other string. args is used up by
// the call; va_end stays with the caller.
extern "C" int spdk_json_write_string_fmt_v(struct spdk_json_write_ctx* w, const char* fmt, va_list args)
{
    char* text = nullptr;
    if (vasprintf(&text, fmt, args) < 0)
        return fail(w);
    int rc = spdk_json_write_string(w, text);
    std::free(text);
    return rc;
}

extern "C" int spdk_json_write_string_fmt(struct spdk_json_write_ctx* w, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int rc = spdk_json_write_string_fmt_v(w, fmt, args);
    va_end(args);
    return rc;
}

extern "C" int spdk_json_write_array_begin(struct spdk_json_write_ctx* w) { return container_begin(w, false); }
extern "C" int spdk_json_write_array_end(struct spdk_json_write_ctx* w) { return container_end(w, false); }
extern "C" int spdk_json_write_object_begin(struct spdk_json_write_ctx* w) { return container_begin(w, true); }
extern "C" int spdk_json_write_object_end(struct spdk_json_write_ctx* w) { return container_end(w, true); }

extern "C" int spdk_json_write_name(struct spdk_json_write_ctx* w, const char* name)
{
    if (w->failed)
        return -1;
    if (!in_object(w) || w->after_name || name == nullptr)
        return fail(w);
    if (!w->first_value)
        emit(w, ",", 1);
    if (w->formatted)
        emit_indent(w);
    if (emit_string(w, name, std::strlen(name)) != 0)
        return -1;
    emit(w, w->formatted ? ": " : ":");
    w->first_value = false;
    // Until the value or container follows, another name or a closing bracket fails the writer.
    w->after_name = true;
    return end_value(w);
}

extern "C" int spdk_json_write_named_null(struct spdk_json_write_ctx* w, const char* name)
{
    // If the name fails, the value is not tried; the named writers below work the same way.
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_null(w);
}

extern "C" int spdk_json_write_named_bool(struct spdk_json_write_ctx* w, const char* name, bool val)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_bool(w, val);
}

extern "C" int spdk_json_write_named_int32(struct spdk_json_write_ctx* w, const char* name, int32_t val)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_int32(w, val);
}

extern "C" int spdk_json_write_named_uint32(struct spdk_json_write_ctx* w, const char* name, uint32_t val)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_uint32(w, val);
}

extern "C" int spdk_json_write_named_uint64(struct spdk_json_write_ctx* w, const char* name, uint64_t val)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_uint64(w, val);
}

extern "C" int spdk_json_write_named_string(struct spdk_json_write_ctx* w, const char* name, const char* val)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_string(w, val);
}

extern "C" int spdk_json_write_named_string_fmt_v(struct spdk_json_write_ctx* w, const char* name, const char* fmt,
                                                 va_list args)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_string_fmt_v(w, fmt, args);
}

extern "C" int spdk_json_write_named_string_fmt(struct spdk_json_write_ctx* w, const char* name, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int rc = spdk_json_write_named_string_fmt_v(w, name, fmt, args);
    va_end(args);
    return rc;
}

extern "C" int spdk_json_write_named_array_begin(struct spdk_json_write_ctx* w, const char* name)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_array_begin(w);
}

extern "C" int spdk_json_write_named_object_begin(struct spdk_json_write_ctx* w, const char* name)
{
    return spdk_json_write_name(w, name) ? -1 : spdk_json_write_object_begin(w);
}
