/* The plain page copy that every XOR routine uses for a single source. It lives outside the SIMD
 * routines so the compiler never turns it into vector moves outside an FPU section. */
#ifndef QORIN_RAID_PARITY_COPY_H
#define QORIN_RAID_PARITY_COPY_H

void qorin_parity_page_copy(void *dst, const void *src) __attribute__((noinline));

#endif
