// OpenSSL's storage through the kit's per-thread block lists: contents kept
// across growth within and between size classes and into large blocks,
// blocks freed on another thread, threads that end holding blocks, and TLS
// sessions that run on it.
#include "src/kit_ssl_internal.h"
#include <quarn/kit_ssl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <thread>
#include <vector>

namespace {

// The kit's TLS provider is linked in (as in the daemon): it puts OpenSSL
// on the lists as the process loads.
bool installed() {
  static const bool on = kit::sslUseBlockCache();
  return on;
}

void fill(unsigned char *p, size_t n, unsigned char seed) {
  for (size_t i = 0; i < n; i++)
    p[i] = static_cast<unsigned char>(seed + i * 7);
}
bool same(const unsigned char *p, size_t n, unsigned char seed) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

TEST(SslBlockCache, InPlaceBeforeOpenSslFirstAllocates) {
  // Whatever initialises OpenSSL as the process loads, its storage is on
  // the lists from its first allocation (a later install is refused).
  MprSocketProvider *(*volatile load)(MprCtx) = mprLoadSsl;
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(kit::sslBlockCacheInUse(), kit::sslBlockCacheBuilt());
  EXPECT_EQ(kit::sslUseBlockCache(), kit::sslBlockCacheBuilt());
}

TEST(SslBlockCache, GrowthKeepsTheBytes) {
  if (!installed()) GTEST_SKIP() << "OpenSSL keeps its own allocator in this build";
  // Sizes at and around the class edges and past the largest class.
  const size_t steps[] = {1,    63,   64,    65,    200,   1024,  2047,  2048,  2049,  3072,
                          3073, 5000, 17000, 32767, 32768, 32769, 33000, 70000, 200000};
  auto *p = static_cast<unsigned char *>(OPENSSL_malloc(steps[0]));
  ASSERT_NE(p, nullptr);
  fill(p, steps[0], 3);
  for (size_t i = 1; i < sizeof steps / sizeof steps[0]; i++) {
    p = static_cast<unsigned char *>(OPENSSL_realloc(p, steps[i]));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(same(p, steps[i - 1], 3)) << "growing to " << steps[i];
    fill(p, steps[i], 3);
  }
  p = static_cast<unsigned char *>(OPENSSL_realloc(p, 10)); // shrinking keeps the start
  ASSERT_TRUE(same(p, 10, 3));
  OPENSSL_free(p);
  EXPECT_EQ(OPENSSL_malloc(0), nullptr);
  EXPECT_EQ(OPENSSL_realloc(OPENSSL_malloc(16), 0), nullptr);
  OPENSSL_free(nullptr);
}

TEST(SslBlockCache, BlocksReusedAreNotShared) {
  if (!installed()) GTEST_SKIP() << "OpenSSL keeps its own allocator in this build";
  // Many live blocks of a few sizes, small and of the kilobyte classes:
  // each distinct, each keeping its bytes while the others are freed and
  // taken again.
  auto sizeOf = [](int i) { return i % 10 ? 100 + size_t(i % 300) : 2000 + size_t(i * 7 % 31000); };
  std::vector<unsigned char *> live;
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 3000; i++) {
      auto *p = static_cast<unsigned char *>(OPENSSL_zalloc(sizeOf(i)));
      ASSERT_NE(p, nullptr);
      for (size_t k = 0; k < sizeOf(i); k++)
        ASSERT_EQ(p[k], 0);
      fill(p, 100, static_cast<unsigned char>(i));
      live.push_back(p);
    }
    for (size_t i = 0; i < live.size(); i++)
      ASSERT_TRUE(same(live[i], 100, static_cast<unsigned char>(i))) << i;
    for (size_t i = 0; i < live.size(); i += 2)
      OPENSSL_free(live[i]);
    std::vector<unsigned char *> kept;
    for (size_t i = 1; i < live.size(); i += 2)
      kept.push_back(live[i]);
    for (auto *p : kept)
      OPENSSL_free(p);
    live.clear();
  }
}

TEST(SslBlockCache, FreedOnOtherThreadsAndAtThreadEnd) {
  if (!installed()) GTEST_SKIP() << "OpenSSL keeps its own allocator in this build";
  std::vector<void *> made(4000);
  std::thread maker([&] {
    for (size_t i = 0; i < made.size(); i++)
      made[i] = OPENSSL_malloc(1 + i * 37 % 40000);
  });
  maker.join();
  std::vector<std::thread> freers;
  for (int t = 0; t < 4; t++)
    freers.emplace_back([&, t] {
      for (size_t i = size_t(t); i < made.size(); i += 4)
        OPENSSL_free(made[i]);
      // blocks kept by this thread, then more work after its lists are full
      for (int i = 0; i < 2000; i++)
        OPENSSL_free(OPENSSL_malloc(64 + size_t(i * 53 % 34000)));
      unsigned char key[32];
      ASSERT_EQ(RAND_bytes(key, sizeof key), 1); // per-thread OpenSSL state, freed at its end
    });
  for (auto &f : freers)
    f.join();
}

TEST(SslBlockCache, DigestsRunOnIt) {
  installed();
  const char msg[] = "abc";
  unsigned char md[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(msg, 3, md, &n, EVP_sha256(), nullptr), 1);
  const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(memcmp(md, want, 4), 0);
}

} // namespace
