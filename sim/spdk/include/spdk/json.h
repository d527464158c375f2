/* Stand-in: the subset of SPDK's JSON writer that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_JSON_H
#define QORIN_SIM_SPDK_JSON_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the writer's output; non-zero fails the writer. */
typedef int (*spdk_json_write_cb)(void *cb_ctx, const void *data, size_t size);

/* Indented output, two spaces a level, a member's name followed by ": ". */
#define SPDK_JSON_WRITE_FLAG_FORMATTED 0x00000001

struct spdk_json_write_ctx;

/* A writer that hands its output to write_cb; null when no memory. */
struct spdk_json_write_ctx *spdk_json_write_begin(spdk_json_write_cb write_cb, void *cb_ctx, uint32_t flags);
/* Flushes and frees w: 0, or -1 when any write failed (a callback error, a name or value out of
 * place, unbalanced objects). */
int spdk_json_write_end(struct spdk_json_write_ctx *w);

/* Each writes one value (or a member's name) and returns 0, or -1 once the writer has failed.
 * Strings are escaped: quote, backslash and control characters. */
int spdk_json_write_uint32(struct spdk_json_write_ctx *w, uint32_t val);
int spdk_json_write_string(struct spdk_json_write_ctx *w, const char *val);
int spdk_json_write_string_fmt(struct spdk_json_write_ctx *w, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int spdk_json_write_object_begin(struct spdk_json_write_ctx *w);
int spdk_json_write_object_end(struct spdk_json_write_ctx *w);
int spdk_json_write_name(struct spdk_json_write_ctx *w, const char *name);

/* A member: its name, then the value. */
int spdk_json_write_named_uint32(struct spdk_json_write_ctx *w, const char *name, uint32_t val);
int spdk_json_write_named_string(struct spdk_json_write_ctx *w, const char *name, const char *val);
int spdk_json_write_named_string_fmt(struct spdk_json_write_ctx *w, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int spdk_json_write_named_object_begin(struct spdk_json_write_ctx *w, const char *name);

#ifdef __cplusplus
}
#endif

#endif
