/* Stand-in: the subset of SPDK's utilities that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_UTIL_H
#define QORIN_SIM_SPDK_UTIL_H

#include <stddef.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies from the source vector into the destination vector until either ends; the bytes copied. */
size_t spdk_iovcpy(struct iovec *siov, size_t siovcnt, struct iovec *diov, size_t diovcnt);

#ifdef __cplusplus
}
#endif

#endif
