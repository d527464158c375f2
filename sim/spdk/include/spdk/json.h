/* Stand-in: the subset of SPDK's JSON API (decoding of parsed values, the writer) that Qorin's SPDK
 * modules use. */
#ifndef QORIN_SIM_SPDK_JSON_H
#define QORIN_SIM_SPDK_JSON_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum spdk_json_val_type {
    SPDK_JSON_VAL_INVALID = 0,
#define SPDK_JSON_VAL_ANY SPDK_JSON_VAL_INVALID
    SPDK_JSON_VAL_NULL = 1U << 1,
    SPDK_JSON_VAL_TRUE = 1U << 2,
    SPDK_JSON_VAL_FALSE = 1U << 3,
    SPDK_JSON_VAL_NUMBER = 1U << 4,
    SPDK_JSON_VAL_STRING = 1U << 5,
    SPDK_JSON_VAL_ARRAY_BEGIN = 1U << 6,
    SPDK_JSON_VAL_ARRAY_END = 1U << 7,
    SPDK_JSON_VAL_OBJECT_BEGIN = 1U << 8,
    SPDK_JSON_VAL_OBJECT_END = 1U << 9,
    SPDK_JSON_VAL_NAME = 1U << 10,
};

/* One parsed value. A parsed text is an array of them in document order: an object or array is its
 * _BEGIN value, its members (a NAME before each value of an object) and its _END value. */
struct spdk_json_val {
    /* STRING and NAME: the decoded UTF-8 bytes, without quotes; NUMBER: the number's text. */
    char *start;
    /* STRING, NAME, NUMBER: bytes at start; _BEGIN: the values inside, nested ones included and the
     * _END value not, so that the _END value lies len + 1 values after the _BEGIN value. */
    uint32_t len;
    enum spdk_json_val_type type;
};

typedef int (*spdk_json_decode_fn)(const struct spdk_json_val *val, void *out);

/* One member of an object: decode_func writes the member's value at out + offset. */
struct spdk_json_object_decoder {
    const char *name;
    size_t offset;
    spdk_json_decode_fn decode_func;
    bool optional;
};

/* Decodes the object at values into out: every member must have a decoder, every decoder that is
 * not optional a member, and no member may appear twice. 0, or non-zero on failure (also for values
 * null or not an object); members decoded before a failure stay in out (free their strings). */
int spdk_json_decode_object(const struct spdk_json_val *values, const struct spdk_json_object_decoder *decoders,
                            size_t num_decoders, void *out);
/* bool from true or false. */
int spdk_json_decode_bool(const struct spdk_json_val *val, void *out);
/* Integers only (no fraction, exponent or quotes), in the range of the type. */
int spdk_json_decode_int32(const struct spdk_json_val *val, void *out);
int spdk_json_decode_uint32(const struct spdk_json_val *val, void *out);
int spdk_json_decode_uint64(const struct spdk_json_val *val, void *out);
/* out is a char *: frees what it holds and stores a copy of the string from the heap, which the
 * caller frees. A string with a zero byte inside fails. */
int spdk_json_decode_string(const struct spdk_json_val *val, void *out);

/* Receives the writer's output; non-zero fails the writer. */
typedef int (*spdk_json_write_cb)(void *cb_ctx, const void *data, size_t size);

/* Indented output, two spaces a level, a member's name followed by ": ". */
#define SPDK_JSON_WRITE_FLAG_FORMATTED 0x00000001

struct spdk_json_write_ctx;

/* A writer that hands its output to write_cb; null when no memory. */
struct spdk_json_write_ctx *spdk_json_write_begin(spdk_json_write_cb write_cb, void *cb_ctx, uint32_t flags);
/* Flushes and frees w: 0, or -1 when any write failed (a callback error, a string that is not valid
 * UTF-8, a name or value out of place, unbalanced objects or arrays). */
int spdk_json_write_end(struct spdk_json_write_ctx *w);

/* Each writes one value (or a member's name) and returns 0, or -1 once the writer has failed.
 * Strings are escaped: quote, backslash and control characters, and every character beyond ASCII
 * as \uXXXX. */
int spdk_json_write_null(struct spdk_json_write_ctx *w);
int spdk_json_write_bool(struct spdk_json_write_ctx *w, bool val);
int spdk_json_write_int32(struct spdk_json_write_ctx *w, int32_t val);
int spdk_json_write_uint32(struct spdk_json_write_ctx *w, uint32_t val);
int spdk_json_write_uint64(struct spdk_json_write_ctx *w, uint64_t val);
int spdk_json_write_string(struct spdk_json_write_ctx *w, const char *val);
int spdk_json_write_string_fmt(struct spdk_json_write_ctx *w, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int spdk_json_write_string_fmt_v(struct spdk_json_write_ctx *w, const char *fmt, va_list args);
int spdk_json_write_array_begin(struct spdk_json_write_ctx *w);
int spdk_json_write_array_end(struct spdk_json_write_ctx *w);
int spdk_json_write_object_begin(struct spdk_json_write_ctx *w);
int spdk_json_write_object_end(struct spdk_json_write_ctx *w);
int spdk_json_write_name(struct spdk_json_write_ctx *w, const char *name);

/* A member: its name, then the value. */
int spdk_json_write_named_null(struct spdk_json_write_ctx *w, const char *name);
int spdk_json_write_named_bool(struct spdk_json_write_ctx *w, const char *name, bool val);
int spdk_json_write_named_int32(struct spdk_json_write_ctx *w, const char *name, int32_t val);
int spdk_json_write_named_uint32(struct spdk_json_write_ctx *w, const char *name, uint32_t val);
int spdk_json_write_named_uint64(struct spdk_json_write_ctx *w, const char *name, uint64_t val);
int spdk_json_write_named_string(struct spdk_json_write_ctx *w, const char *name, const char *val);
int spdk_json_write_named_string_fmt(struct spdk_json_write_ctx *w, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int spdk_json_write_named_string_fmt_v(struct spdk_json_write_ctx *w, const char *name, const char *fmt,
                                      va_list args);
int spdk_json_write_named_array_begin(struct spdk_json_write_ctx *w, const char *name);
int spdk_json_write_named_object_begin(struct spdk_json_write_ctx *w, const char *name);

#ifdef __cplusplus
}
#endif

#endif
