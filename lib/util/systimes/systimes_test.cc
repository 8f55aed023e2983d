/*
 * Runs the clock code against a page built in memory, a counter the test sets by hand and sysctl
 * values served by a shim. Clock holds the values, Page writes them as bytes in either layout, and
 * serve() makes the page visible to the library. The library remembers its page and its failures,
 * so cases in a loop reset the global state first and install their hooks after that, because the
 * reset removes them.
 */
#include "quarn/systimes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quarn/sysctl.h"
#include "quarn/test_reset.h"

namespace {

uint32_t g_counter = 0;
uint32_t counter() {
  return g_counter;
}

struct Clock {
  uint32_t mask = 0xffffffffu;
  uint64_t scale = UINT64_MAX / 1000000; // one tick per microsecond
  uint32_t count = 0;
  int32_t sec = 0;
  uint64_t frac = 0;
  int32_t boot_sec = 0, boot_usec = 0;
};

// A clock page in the native or the wide layout.
struct Page {
  // Aligned because the generation word inside is read and written atomically.
  alignas(8) unsigned char b[4096] = {};
  bool wide;
  explicit Page(bool w) : wide(w) {
    uint16_t magic = KUSHMEM_MAGIC;
    memcpy(b, &magic, 2);
    b[2] = KUSHMEM_VERSION;
    memcpy(b + counter_at() + (wide ? 64 : 36), "TSC", 4);
  }
  size_t counter_at() const { return wide ? KUSHMEM_WIDE_COUNTER : KUSHMEM_NATIVE_COUNTER; }
  size_t clock_at() const { return wide ? KUSHMEM_WIDE_CLOCK : KUSHMEM_NATIVE_CLOCK; }
  uint32_t *gen() {
    return reinterpret_cast<uint32_t *>(
        b + (wide ? KUSHMEM_WIDE_GENERATION : KUSHMEM_NATIVE_GENERATION));
  }
  template <typename T> void put(size_t off, T v) { memcpy(b + off, &v, sizeof v); }
  void set(const Clock &c, uint32_t generation = 1) {
    // Zero marks the page as being changed; the new generation goes in last, with release order,
    // so a reader that sees it also sees the fields.
    __atomic_store_n(gen(), 0, __ATOMIC_RELEASE);
    put(counter_at() + (wide ? 16 : 8), c.mask);
    size_t k = clock_at();
    put(k + (wide ? 16 : 12), c.scale);
    put(k + (wide ? 24 : 20), c.count);
    // The wide layout stores seconds and boot time as 64-bit words, so the values are widened
    // first.
    if (wide)
      put(k + 32, (int64_t)c.sec), put(KUSHMEM_WIDE_BOOTTIME, (int64_t)c.boot_sec),
          put(KUSHMEM_WIDE_BOOTTIME + 8, (int64_t)c.boot_usec);
    else
      put(k + 24, c.sec), put(KUSHMEM_NATIVE_BOOTTIME, c.boot_sec),
          put(KUSHMEM_NATIVE_BOOTTIME + 4, c.boot_usec);
    put(k + (wide ? 40 : 28), c.frac);
    __atomic_store_n(gen(), generation, __ATOMIC_RELEASE);
  }
};

class SysTimes : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("QUARN_SYSCTL_FILE");
    quarn_test_reset_all();
    getsystimes_set_counter(counter);
  }
  void TearDown() override {
    sysctl_shim_set_kushmem(nullptr);
    // The page lived inside the finished test body, so the library's pointer to it has to be
    // dropped.
    quarn_test_reset_all();
  }
  void serve(Page &p) {
    sysctl_shim_set_int("kern.iscompat32", p.wide ? 1 : 0);
    sysctl_shim_set_kushmem(p.b);
  }
};

TEST_F(SysTimes, BothLayoutsGiveUptimeAndBootTime) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "native");
    quarn_test_reset_all();
    getsystimes_set_counter(counter);
    Page p(wide);
    Clock c;
    c.count = 1000, c.sec = 100, c.frac = 1ull << 63;
    c.boot_sec = 1700000000, c.boot_usec = 250000;
    p.set(c);
    serve(p);
    g_counter = 251000;
    timeval32 up{}, boot{};
    ASSERT_EQ(0, lw_getsystimes(&up, &boot));
    EXPECT_EQ(0, errno);
    EXPECT_EQ(100, up.tv_sec);
    // 250000 ticks of a scale that was rounded down add slightly less than a quarter second to the
    // half second, so the result ends one short of 750000.
    EXPECT_EQ(749999, up.tv_usec);
    EXPECT_EQ(1700000000, boot.tv_sec);
    EXPECT_EQ(250000, boot.tv_usec);
    EXPECT_EQ(p.b, kushmem_attach()); // the full pointer, remembered
  }
}

TEST_F(SysTimes, CounterWrapAndFractionCarry) {
  struct {
    const char *name;
    uint32_t mask, count, now;
    uint64_t scale, frac;
    int32_t sec, usec;
  } cases[] = {
      // counter below the offset count: the mask gives the true delta
      {"wrap", 0xffffffffu, 0xfffffff0u, 0x10, UINT64_MAX / 1000000, 0, 10, 31},
      // a narrower counter wraps inside its mask
      {"mask", 0xffffu, 0xfff0, 0x0010, UINT64_MAX / 1000000, 0, 10, 31},
      // upper half all ones plus 2^32 wraps to 0 and carries a second
      {"carry", 0xffffffffu, 0, 1, 1ull << 32, 0xffffffff00000000ull, 11, 0},
  };
  // In both wrapping cases the distance is 0x20, 32 ticks, which the rounded-down scale turns into
  // 31 microseconds.
  for (auto &t : cases) {
    SCOPED_TRACE(t.name);
    quarn_test_reset_all();
    getsystimes_set_counter(counter);
    Page p(false);
    Clock c;
    c.mask = t.mask, c.count = t.count, c.scale = t.scale, c.frac = t.frac, c.sec = 10;
    p.set(c);
    serve(p);
    g_counter = t.now;
    timeval32 up{};
    ASSERT_EQ(0, lw_getsystimes(&up, nullptr));
    EXPECT_EQ(t.sec, up.tv_sec);
    EXPECT_EQ(t.usec, up.tv_usec);
  }
}

TEST_F(SysTimes, ForeignPageFallsBackForGood) {
  struct {
    const char *name;
    size_t off;
    unsigned char byte;
  } cases[] = {{"magic", 0, 0x21}, {"version", 2, 2}, {"counter", 4 + 36, 'H'}};
  // Each case spoils one byte that setup() checks; 4 + 36 is where the native counter record keeps
  // its name.
  for (auto &t : cases) {
    SCOPED_TRACE(t.name);
    quarn_test_reset_all();
    Page p(false);
    p.set(Clock{});
    p.b[t.off] = t.byte;
    serve(p);
    // Two int32 words: fallback() accepts this value only at that size.
    uint8_t boot[8] = {0x00, 0xf1, 0x53, 0x65, 0x90, 0xd0, 0x03, 0x00};
    sysctl_shim_set_blob("kern.boottime", boot, sizeof boot);
    timeval32 up{}, bt{};
    EXPECT_EQ(-1, lw_getsystimes(&up, &bt));
    EXPECT_EQ(EOPNOTSUPP, errno);
    EXPECT_EQ(1, lw_getsystimes_unsupported);
    // The page is set right now, but the fast path stays off.
    p.set(Clock{});
    memcpy(p.b, "\x34\x12\x01", 3);
    EXPECT_EQ(-1, lw_getsystimes(nullptr, nullptr));
    EXPECT_EQ(0, getsystimes(&up, &bt));
    EXPECT_EQ(1700000000, bt.tv_sec);
    EXPECT_EQ(250000, bt.tv_usec);
  }
}

TEST_F(SysTimes, NoPageAndFallbackFailures) {
  timeval32 up{}, bt{};
  EXPECT_EQ(-1, lw_getsystimes(nullptr, nullptr));
  EXPECT_EQ(EOPNOTSUPP, errno);
  EXPECT_EQ(nullptr, kushmem_attach());
  // An error other than ENOENT, so the fallback fails at once and does not turn to /proc/stat.
  sysctl_shim_set_error("kern.boottime", EIO);
  EXPECT_EQ(-1, getsystimes(&up, &bt));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, getsystimes(&up, nullptr)); // the monotonic clock alone
}

TEST_F(SysTimes, NullOutputsStillSetUpOnce) {
  Page p(false);
  p.set(Clock{});
  serve(p);
  EXPECT_EQ(0, lw_getsystimes(nullptr, nullptr));
  // Setup happens even with nothing to fill in, and the second call finds it done: the count stays
  // at 1.
  EXPECT_EQ(1, sysctl_shim_read_count("vm.kushmem"));
  EXPECT_EQ(0, lw_getsystimes(nullptr, nullptr));
  EXPECT_EQ(1, sysctl_shim_read_count("vm.kushmem"));
}

Page *g_page = nullptr;
Clock g_next;
int g_updates = 0;
void update_once() {
  // Counts each copy but changes the page only at the first, or the reader would keep retrying.
  // Generation 2 differs from the 1 that set() uses by default.
  if (g_updates++ == 0) g_page->set(g_next, 2);
}

// The kernel rewrites the page while a copy is taken: the copy is thrown
// away and taken again, so the answer is the new state, never a mix.
TEST_F(SysTimes, ChangedGenerationRetriesTheCopy) {
  for (bool boot : {false, true}) {
    SCOPED_TRACE(boot ? "boot time" : "uptime");
    quarn_test_reset_all();
    getsystimes_set_counter(counter);
    Page p(false);
    Clock a;
    a.sec = 100, a.boot_sec = 1, a.boot_usec = 1;
    g_next.sec = 200, g_next.frac = 1ull << 63, g_next.boot_sec = 2, g_next.boot_usec = 2;
    p.set(a);
    serve(p);
    g_counter = 0;
    ASSERT_EQ(0, lw_getsystimes(nullptr, nullptr));
    g_page = &p, g_updates = 0;
    getsystimes_set_copy_hook(update_once);
    timeval32 t{};
    // One output per call means one snapshot, which makes the expected copy count exactly 2.
    ASSERT_EQ(0, boot ? lw_getsystimes(nullptr, &t) : lw_getsystimes(&t, nullptr));
    EXPECT_EQ(2, g_updates); // copied twice
    EXPECT_EQ(boot ? 2 : 200, t.tv_sec);
    EXPECT_EQ(boot ? 2 : 500000, t.tv_usec);
  }
}

TEST_F(SysTimes, ZeroGenerationIsWaitedOut) {
  Page p(false);
  Clock c;
  c.sec = 7;
  p.set(c, 0); // being updated
  serve(p);
  std::thread w([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The fields are already in place, so publishing a non-zero generation is enough to release
    // the spinning reader.
    __atomic_store_n(p.gen(), 5, __ATOMIC_RELEASE);
  });
  timeval32 up{};
  // EXPECT, not ASSERT: returning early would destroy a thread that is still joinable, which ends
  // the program.
  EXPECT_EQ(0, lw_getsystimes(&up, nullptr));
  EXPECT_EQ(7, up.tv_sec);
  w.join();
}

} // namespace
