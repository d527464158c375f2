/* Stand-in: the subset of SPDK's UUID API that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_UUID_H
#define QORIN_SIM_SPDK_UUID_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_uuid {
    union {
        uint8_t raw[16];
    } u;
};

#define SPDK_UUID_STRING_LEN 37 /* 36 characters and the terminating zero */

/* The 36-character lower-case text of uuid; 0, or -EINVAL when uuid_str_size is below 37. */
int spdk_uuid_fmt_lower(char *uuid_str, size_t uuid_str_size, const struct spdk_uuid *uuid);

#ifdef __cplusplus
}
#endif

#endif
