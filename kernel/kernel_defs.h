/* What every kernel-side object shares: the export mark and the fences. Objects are compiled with
 * hidden visibility; only functions marked QORIN_KERNEL_EXPORT stay global in the linked object. */
#ifndef QORIN_KERNEL_DEFS_H
#define QORIN_KERNEL_DEFS_H

#define QORIN_KERNEL_EXPORT __attribute__((visibility("default")))

#define QORIN_EINTR 4
#define QORIN_ENOENT 2
#define QORIN_ENOMEM 12
#define QORIN_EINVAL 22

/* Makes non-temporal stores globally visible before any later store. */
static inline void qorin_store_fence(void) { __asm__ __volatile__("sfence" ::: "memory"); }

static inline void qorin_full_fence(void) { __asm__ __volatile__("mfence" ::: "memory"); }

#endif
