/* Bitmap range lock: bits are set and cleared by compare-and-swap on 32-bit words, one word step
 * at a time; contention sleeps 1 ms at a time. */
#include "kernel/range_lock.h"

#include "kernel/kernel_defs.h"
#include "kernel/kernel_glue.h"

#define WORD_BITS 32u
/* A wider map would not fit its word count in 32 bits. */
#define MAX_WORDS (1u << 31)

static inline uint32_t read_word(const uint32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

static inline bool cas_word(uint32_t *word, uint32_t *expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(word, expected, desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

QORIN_KERNEL_EXPORT struct qrlock *qrlock_create(uint64_t size)
{
    struct qrlock *lock = qorin_kzalloc(sizeof(*lock));
    if (!lock)
        return NULL;
    if (size % WORD_BITS) {
        qorin_pr_err("%s: Size must be 32 bits aligned\n", __func__);
        goto fail;
    }
    uint64_t nwords = size / WORD_BITS;
    /* Zero words would leave no lock at all. */
    if (nwords == 0 || (nwords & (nwords - 1)) || nwords > MAX_WORDS) {
        qorin_pr_err("%s: Size must be power of 2\n", __func__);
        goto fail;
    }
    lock->bitmap = qorin_vmalloc(size / 8);
    if (!lock->bitmap)
        goto fail;
    if ((uintptr_t)lock->bitmap % sizeof(uint32_t)) {
        qorin_pr_err("%s: Buffer is not 32 bits aligned\n", __func__);
        qorin_vfree(lock->bitmap);
        goto fail;
    }
    qorin_memset(lock->bitmap, 0, size / 8);
    lock->nwords = (uint32_t)nwords;
    lock->mask = (uint32_t)nwords - 1;
    return lock;
fail:
    qorin_kfree(lock);
    return NULL;
}

QORIN_KERNEL_EXPORT void qrlock_destroy(struct qrlock *lock)
{
    if (!lock)
        return;
    if (lock->bitmap)
        qorin_vfree(lock->bitmap);
    qorin_kfree(lock);
}

/* What one word step does with the word and the step's bits; 0 goes on to the next step. */
typedef int word_step_fn(uint32_t *word, uint32_t bits, qrlock_stop_fn *stop, void *arg);

static int lock_step(uint32_t *word, uint32_t bits, qrlock_stop_fn *stop, void *arg)
{
    (void)stop;
    (void)arg;
    uint32_t v = 0;
    if (cas_word(word, &v, bits))
        return 0;
    for (;;) {
        while (v & bits) {
            qorin_msleep(1);
            v = read_word(word);
        }
        if (cas_word(word, &v, v | bits))
            return 0;
    }
}

static int unlock_step(uint32_t *word, uint32_t bits, qrlock_stop_fn *stop, void *arg)
{
    (void)stop;
    (void)arg;
    uint32_t v = bits;
    if (cas_word(word, &v, 0))
        return 0;
    for (;;) {
        if ((v & bits) != bits)
            return -QORIN_ENOENT;
        if (cas_word(word, &v, v & ~bits))
            return 0;
    }
}

/* Ends once every bit held at the start has been seen free at least once. */
static int wait_step(uint32_t *word, uint32_t bits, qrlock_stop_fn *stop, void *arg)
{
    uint32_t held = read_word(word) & bits;
    while (held) {
        qorin_msleep(1);
        if (stop && stop(arg))
            return -QORIN_EINTR;
        held &= read_word(word);
    }
    return 0;
}

/* Walks bits [first, first + n) of one stretch that does not wrap, a word step at a time. */
static int walk_stretch(struct qrlock *lock, uint64_t first, uint64_t n, word_step_fn *step,
                        qrlock_stop_fn *stop, void *arg)
{
    while (n) {
        uint32_t b = (uint32_t)(first % WORD_BITS);
        uint32_t len = n < WORD_BITS - b ? (uint32_t)n : WORD_BITS - b;
        uint32_t bits = (len == WORD_BITS ? ~0u : ((1u << len) - 1)) << b;
        int rc = step(&lock->bitmap[(first / WORD_BITS) & lock->mask], bits, stop, arg);
        if (rc)
            return rc;
        first += len;
        n -= len;
    }
    return 0;
}

/* Walks a run. Locking goes in ascending address order: a run that wraps past the end of the map
 * takes its part from bit 0 first, so every caller takes words in one global order and two runs cannot
 * deadlock. Unlocking and waiting hold nothing while they go and follow the run's own order, from its
 * first bit, which decides what a failing unlock leaves held. */
static int walk_run(struct qrlock *lock, uint64_t first, uint64_t n, bool address_order, word_step_fn *step,
                    qrlock_stop_fn *stop, void *arg)
{
    if (!lock)
        return -QORIN_EINVAL;
    uint64_t size = (uint64_t)lock->nwords * WORD_BITS;
    if (n > size)
        return -QORIN_EINVAL;
    first %= size;
    if (first + n <= size)
        return walk_stretch(lock, first, n, step, stop, arg);
    uint64_t high = size - first;
    int rc;
    if (address_order) {
        rc = walk_stretch(lock, 0, n - high, step, stop, arg);
        return rc ? rc : walk_stretch(lock, first, high, step, stop, arg);
    }
    rc = walk_stretch(lock, first, high, step, stop, arg);
    return rc ? rc : walk_stretch(lock, 0, n - high, step, stop, arg);
}

QORIN_KERNEL_EXPORT int qrlock_lock(struct qrlock *lock, uint64_t first, uint64_t n)
{
    return walk_run(lock, first, n, true, lock_step, NULL, NULL);
}

QORIN_KERNEL_EXPORT int qrlock_unlock(struct qrlock *lock, uint64_t first, uint64_t n)
{
    return walk_run(lock, first, n, false, unlock_step, NULL, NULL);
}

QORIN_KERNEL_EXPORT int qrlock_wait(struct qrlock *lock, uint64_t first, uint64_t n)
{
    return walk_run(lock, first, n, false, wait_step, NULL, NULL);
}

QORIN_KERNEL_EXPORT int qrlock_wait_fn(struct qrlock *lock, uint64_t first, uint64_t n, qrlock_stop_fn *stop,
                                       void *arg)
{
    return walk_run(lock, first, n, false, wait_step, stop, arg);
}

QORIN_KERNEL_EXPORT int qrlock_wait_full_fn(struct qrlock *lock, qrlock_stop_fn *stop, void *arg)
{
    if (!lock)
        return -QORIN_EINVAL;
    for (uint32_t w = 0; w < lock->nwords; w++) {
        int rc = wait_step(&lock->bitmap[w], ~0u, stop, arg);
        if (rc)
            return rc;
    }
    return 0;
}

QORIN_KERNEL_EXPORT int qrlock_wait_full(struct qrlock *lock)
{
    return qrlock_wait_full_fn(lock, NULL, NULL);
}

QORIN_KERNEL_EXPORT void qrlock_iterate_locked(struct qrlock *lock, qrlock_visit_fn *visit, void *arg)
{
    if (!lock)
        return;
    for (uint32_t w = 0; w < lock->nwords; w++) {
        uint32_t held = read_word(&lock->bitmap[w]);
        while (held) {
            uint32_t pos = (uint32_t)__builtin_ctz(held);
            visit(arg, w * WORD_BITS + pos);
            held &= held - 1;
        }
    }
}
