/* The kernel module's functions that the kernel-side objects call back into. The module (outside
 * Qorin) provides them; sim/kernel provides a user-space version for tests and benchmarks. Only
 * what the objects rely on is stated here: booleans are tested on their low byte. */
#ifndef QORIN_KERNEL_GLUE_H
#define QORIN_KERNEL_GLUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CPU features and FPU sections (parity library). */
bool qorin_cpu_has_popcnt(void);
bool qorin_cpu_has_avx(void);
bool qorin_cpu_has_avx2(void);
bool qorin_cpu_has_osxsave(void);
bool qorin_cpu_is_intel(void);
void qorin_fpu_begin(void);
void qorin_fpu_end(void);

/* Memory, sleeping and the kernel log. */
void *qorin_kzalloc(size_t size);
void *qorin_kmalloc_node(size_t size, int node);
void *qorin_vmalloc(size_t size);
void *qorin_vmalloc_node(size_t size, int node);
void qorin_kfree(void *ptr);
void qorin_vfree(void *ptr);
void *qorin_memset(void *ptr, int value, size_t size);
void qorin_msleep(unsigned int ms);
int qorin_pr_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
int qorin_pr_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Interrupt and preemption control of the calling CPU. */
void qorin_irq_save(uint64_t *flags);
void qorin_irq_restore(uint64_t *flags);
void qorin_preempt_disable(void);
void qorin_preempt_enable(void);

/* Atomics. */
void qorin_atomic_set_u64(uint64_t *ptr, uint64_t value);
uint64_t qorin_atomic_read_u64(uint64_t *ptr);
bool qorin_atomic_cmpxchg_u64(uint64_t *ptr, uint64_t old_value, uint64_t new_value);
void qorin_atomic_set_u32(uint32_t *ptr, uint32_t value);
uint32_t qorin_atomic_inc_return_u32(uint32_t *ptr);
void qorin_atomic_set_s32(int32_t *ptr, int32_t value);
int32_t qorin_atomic_read_s32(int32_t *ptr);
void qorin_atomic_inc_s32(int32_t *ptr);
/* Takes n from *ptr and answers true, or answers false and leaves *ptr as it was. */
bool qorin_atomic_sub_test(int32_t *ptr, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
