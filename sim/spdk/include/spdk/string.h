/* Stand-in: the subset of SPDK's string helpers that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_STRING_H
#define QORIN_SIM_SPDK_STRING_H

#ifdef __cplusplus
extern "C" {
#endif

/* The text of errnum (a positive errno), valid until the calling thread's next call. */
const char *spdk_strerror(int errnum);
/* A formatted string from the heap (free() it), or null. */
char *spdk_sprintf_alloc(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
