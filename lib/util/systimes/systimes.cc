/*
 * Answers uptime and boot time from a clock page shared by the kernel, or from system calls when
 * that page cannot be used. The first lw_getsystimes() call attaches the page, picks a layout and
 * validates it; a failure is remembered and sends later getsystimes() calls straight to the
 * fallback. Page data is copied between two equal generation numbers and then turned into seconds
 * and microseconds.
 */
#include "quarn/systimes.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "quarn/sysctl.h"
#include "quarn/test_reset.h"

extern "C" {
int lw_getsystimes_unsupported = 0;
}

namespace {

uint32_t read_tsc() {
#if defined(__x86_64__) || defined(__i386__)
  return (uint32_t)__rdtsc();
#else
  return 0;
#endif
}

// Offsets of the records from the start of the page, then of fields inside them. uptime() copies
// whole records into arrays of 80 and 96 bytes, so neither length may grow beyond those.
struct Layout {
  size_t counter, boottime, clock, generation;
  size_t counter_len, clock_len;
  size_t mask, name;              // in the counter record
  size_t scale, count, sec, frac; // in the clock record
  size_t word;                    // width of the boot-time words
};
const Layout kNative = {KUSHMEM_NATIVE_COUNTER,
                        KUSHMEM_NATIVE_BOOTTIME,
                        KUSHMEM_NATIVE_CLOCK,
                        KUSHMEM_NATIVE_GENERATION,
                        52,
                        60,
                        8,
                        36,
                        12,
                        20,
                        24,
                        28,
                        4};
const Layout kWide = {KUSHMEM_WIDE_COUNTER,
                      KUSHMEM_WIDE_BOOTTIME,
                      KUSHMEM_WIDE_CLOCK,
                      KUSHMEM_WIDE_GENERATION,
                      80,
                      96,
                      16,
                      64,
                      16,
                      24,
                      32,
                      40,
                      8};

bool initialised = false;
const unsigned char *page = nullptr;
const Layout *layout = &kNative;
uint32_t (*counter_fn)(void) = read_tsc;
uint32_t (*test_counter)(void) = nullptr;
void (*copied_hook)(void) = nullptr;

void reset() {
  initialised = false;
  page = nullptr;
  layout = &kNative;
  counter_fn = read_tsc;
  test_counter = nullptr;
  copied_hook = nullptr;
  lw_getsystimes_unsupported = 0;
}
QUARN_TEST_RESET(reset);

template <typename T> T get(const unsigned char *p, size_t off) {
  // memcpy because fields need not be aligned: the native scale is 8 bytes wide at offset 12.
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

uint32_t generation() {
  return __atomic_load_n(reinterpret_cast<const uint32_t *>(page + layout->generation),
                         __ATOMIC_ACQUIRE);
}

// Copies len bytes at off between two equal, non-zero generations.
void snapshot(size_t off, size_t len, unsigned char *out, size_t off2 = 0, size_t len2 = 0,
              unsigned char *out2 = nullptr) {
  for (;;) {
    uint32_t g;
    while ((g = generation()) == 0) {
    }
    memcpy(out, page + off, len);
    if (out2) memcpy(out2, page + off2, len2);
    if (copied_hook) copied_hook();
    // Keeps the reads of the copy ahead of the second generation read; otherwise a change during
    // the copy could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (generation() == g) return;
  }
}

int setup() {
  int32_t compat = 0;
  size_t n = sizeof compat;
  if (sysctlbyname("kern.iscompat32", &compat, &n, nullptr, 0) != 0) compat = 0;
  if (!kushmem_attach()) return EOPNOTSUPP;
  // The layout must be set before the check below, which finds the counter's name through it.
  // Comparing 4 bytes includes the NUL, so a longer name does not match.
  layout = compat == 1 ? &kWide : &kNative;
  if (get<uint16_t>(page, 0) != KUSHMEM_MAGIC || page[2] != KUSHMEM_VERSION ||
      memcmp(page + layout->counter + layout->name, "TSC", 4) != 0)
    return EOPNOTSUPP;
  counter_fn = test_counter ? test_counter : read_tsc;
  return 0;
}

void uptime(struct timeval32 *tv) {
  const Layout &L = *layout;
  unsigned char crec[80], clk[96];
  snapshot(L.counter, L.counter_len, crec, L.clock, L.clock_len, clk);
  uint32_t mask = get<uint32_t>(crec, L.mask);
  uint64_t scale = get<uint64_t>(clk, L.scale);
  uint32_t count = get<uint32_t>(clk, L.count);
  int32_t sec = get<int32_t>(clk, L.sec); // the low 32 bits in the wide layout
  uint64_t off_frac = get<uint64_t>(clk, L.frac);
  // The counter is read after the page was copied; unsigned subtraction under the mask gives the
  // right distance even when the counter has wrapped.
  uint32_t delta = (counter_fn() - count) & mask;
  // frac counts in units of 2^-64 second, so a wrap of the sum is one whole second. With scale
  // 2^44, delta 2^19 and no offset, frac is 2^63 and the microseconds are 2^31 * 1000000 >> 32 =
  // 500000.
  uint64_t frac = off_frac + (uint64_t)delta * scale;
  if (frac < off_frac) sec++;
  tv->tv_sec = sec;
  tv->tv_usec = (int32_t)(((frac >> 32) * 1000000u) >> 32);
}

void boottime(struct timeval32 *tv) {
  const Layout &L = *layout;
  unsigned char b[16];
  snapshot(L.boottime, 2 * L.word, b);
  tv->tv_sec = get<int32_t>(b, 0);
  tv->tv_usec = get<int32_t>(b, L.word);
}

int fallback(struct timeval32 *up, struct timeval32 *boot) {
  if (up) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    up->tv_sec = (int32_t)ts.tv_sec;
    up->tv_usec = (int32_t)(ts.tv_nsec / 1000);
  }
  if (boot) {
    int32_t v[2];
    size_t n = sizeof v;
    if (sysctlbyname("kern.boottime", v, &n, nullptr, 0) == 0 && n == sizeof v) {
      boot->tv_sec = v[0];
      boot->tv_usec = v[1];
    } else if (errno == ENOENT) {
      // Linux serves no such value: the kernel's boot time of /proc/stat.
      FILE *f = fopen("/proc/stat", "re");
      long long btime = -1;
      char line[256];
      while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "btime %lld", &btime) == 1) break;
      if (f) fclose(f);
      // A negative value still standing here means the file did not open or no btime line was
      // read.
      if (btime < 0) {
        errno = ENOENT;
        return -1;
      }
      boot->tv_sec = (int32_t)btime;
      boot->tv_usec = 0;
    } else {
      return -1;
    }
  }
  return 0;
}

} // namespace

extern "C" {

// Asks for the address by writing 1 and keeps it; a failed request is not remembered here, so a
// later call asks again.
const void *kushmem_attach(void) {
  if (page) return page;
  int32_t req = 1;
  const void *addr = nullptr; // the full host pointer
  size_t n = sizeof addr;
  if (sysctlbyname("vm.kushmem", &addr, &n, &req, sizeof req) != 0 || n != sizeof addr)
    return nullptr;
  page = static_cast<const unsigned char *>(addr);
  return page;
}

int lw_getsystimes(struct timeval32 *up, struct timeval32 *boot) {
  errno = 0;
  if (!lw_getsystimes_unsupported && !initialised) {
    int rc = setup();
    if (rc != 0) {
      lw_getsystimes_unsupported = 1;
    } else {
      initialised = true;
    }
  }
  if (lw_getsystimes_unsupported) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (up) uptime(up);
  if (boot) boottime(boot);
  return 0;
}

int getsystimes(struct timeval32 *up, struct timeval32 *boot) {
  if (!lw_getsystimes_unsupported && lw_getsystimes(up, boot) == 0) return 0;
  return fallback(up, boot);
}

#ifdef QUARN_TEST_HOOKS
void getsystimes_set_counter(uint32_t (*fn)(void)) {
  // Kept apart from counter_fn, because setup() assigns that one again and would otherwise lose a
  // counter installed before the first call.
  test_counter = fn;
  counter_fn = fn ? fn : read_tsc;
}
void getsystimes_set_copy_hook(void (*fn)(void)) {
  copied_hook = fn;
}
#endif

} // extern "C"
