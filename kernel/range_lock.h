/* A range lock over a power-of-two number of bits, for the kernel module: callers lock runs of
 * consecutive bits, wait for runs or the whole map to be free, and list the held bits. Bit numbers
 * wrap at the map's size. Locking and waiting sleep in 1 ms steps; unlocking never sleeps. */
#ifndef QORIN_RANGE_LOCK_H
#define QORIN_RANGE_LOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qrlock {
    uint32_t *bitmap;
    uint32_t nwords;
    uint32_t mask;
};

/* Non-zero asks a waiter to stop. */
typedef int qrlock_stop_fn(void *arg);
typedef void qrlock_visit_fn(void *arg, uint32_t bit);

/* size: bits, a power of two from 32 upward. Null on a bad size or no memory. */
struct qrlock *qrlock_create(uint64_t size);
void qrlock_destroy(struct qrlock *lock);
/* 0; -22 for a null lock or a run longer than the map. */
int qrlock_lock(struct qrlock *lock, uint64_t first, uint64_t n);
/* 0; -2 when a bit of the run was not held (earlier words stay cleared); -22 as above. */
int qrlock_unlock(struct qrlock *lock, uint64_t first, uint64_t n);
/* Wait until every bit of the run that is held now has been seen free; nothing is set. */
int qrlock_wait(struct qrlock *lock, uint64_t first, uint64_t n);
/* As qrlock_wait; -4 when stop (arg) answers non-zero after a sleep. */
int qrlock_wait_fn(struct qrlock *lock, uint64_t first, uint64_t n, qrlock_stop_fn *stop, void *arg);
int qrlock_wait_full(struct qrlock *lock);
int qrlock_wait_full_fn(struct qrlock *lock, qrlock_stop_fn *stop, void *arg);
/* Calls visit (arg, bit) for each held bit, lowest first; a snapshot per word. */
void qrlock_iterate_locked(struct qrlock *lock, qrlock_visit_fn *visit, void *arg);

#ifdef __cplusplus
}
#endif

#endif
