/* Time since boot and boot time, from the kernel's shared clock page when
 * there is one ("vm.kushmem"), else from the monotonic clock and the
 * "kern.boottime" value. */
#ifndef QUARN_SYSTIMES_H
#define QUARN_SYSTIMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A time as 32-bit seconds and microseconds. */
struct timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
};

/* 1 once the shared page was found unusable; then only the fallback runs. */
extern int lw_getsystimes_unsupported;

/* Either output may be NULL. 0, or -1 with errno. */
int getsystimes(struct timeval32 *uptime, struct timeval32 *boottime);
/* The page only: errno 0 on entry, EOPNOTSUPP when the page is unusable. */
int lw_getsystimes(struct timeval32 *uptime, struct timeval32 *boottime);
/* The page's address (mapped at the first successful call), or NULL. */
const void *kushmem_attach(void);

/* Page layout (byte offsets): native when "kern.iscompat32" is 0, wide
 * when it is 1. */
#define KUSHMEM_MAGIC 0x1234
#define KUSHMEM_VERSION 1
#define KUSHMEM_NATIVE_COUNTER 4
#define KUSHMEM_NATIVE_BOOTTIME 56
#define KUSHMEM_NATIVE_CLOCK 64
#define KUSHMEM_NATIVE_GENERATION 124
#define KUSHMEM_WIDE_COUNTER 8
#define KUSHMEM_WIDE_BOOTTIME 88
#define KUSHMEM_WIDE_CLOCK 104
#define KUSHMEM_WIDE_GENERATION 200

#ifdef QUARN_TEST_HOOKS
/* Replaces the processor's counter read (NULL restores it). */
void getsystimes_set_counter(uint32_t (*fn)(void));
/* Runs fn after each copy from the page, before the generation is read
 * again: a test stands in for a concurrent kernel update there. */
void getsystimes_set_copy_hook(void (*fn)(void));
#endif

#ifdef __cplusplus
}
#endif
#endif
