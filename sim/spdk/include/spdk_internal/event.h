/* Stand-in: the one declaration of SPDK's internal event header that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_INTERNAL_EVENT_H
#define QORIN_SIM_SPDK_INTERNAL_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_reactor;

/* The reactor of core lcore, or null when the application runs none there. */
struct spdk_reactor *spdk_reactor_get(uint32_t lcore);

#ifdef __cplusplus
}
#endif

#endif
