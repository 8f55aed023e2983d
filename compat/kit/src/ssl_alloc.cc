// OpenSSL's storage through per-thread lists of small blocks.
//
// A TLS handshake makes and frees several hundred small blocks and a few
// of some kilobytes (key and digest state, the record buffers), many on
// another worker than the one that made them (a connection moves between
// workers). In a process of many threads each of those takes the C
// library's slower, locked path; here a block freed on a worker joins that
// worker's own list and the next request of its size takes it back. Each
// thread keeps at most kKeepBytes; blocks above kMaxClass bytes, and any
// block once the lists are full or the thread is ending, go to the C
// library. Address-sanitised builds keep OpenSSL's own allocator, so that
// a use after free is still found.
#include "kit_ssl_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#if defined(__SANITIZE_ADDRESS__)
#define KIT_SSL_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_SSL_BLOCK_CACHE 0
#endif
#endif
#ifndef KIT_SSL_BLOCK_CACHE
#define KIT_SSL_BLOCK_CACHE 1
#endif

namespace {

// Classes 64 bytes apart up to 2 KiB, then 1 KiB apart up to 32 KiB (a
// session's record buffers are some 17-22 KiB).
constexpr size_t kStep = 64;
constexpr size_t kSmallMax = 2048;
constexpr size_t kLargeStep = 1024;
constexpr size_t kMaxClass = 32 * 1024;
constexpr size_t kSmallClasses = kSmallMax / kStep;
constexpr size_t kClasses = kSmallClasses + (kMaxClass - kSmallMax) / kLargeStep;
constexpr size_t kKeepBytes = 512 * 1024;

// Before each payload: its capacity (a class's size, or the exact size of
// a larger block). 16 bytes keep the payload aligned as malloc's.
struct alignas(16) Head {
  size_t capacity;
};
static_assert(sizeof(Head) == 16, "the head keeps malloc's alignment");

Head *headOf(void *p) {
  return static_cast<Head *>(p) - 1;
}

// Plain data, so that it outlives the guard below: OpenSSL frees its
// thread state after the thread's C++ objects are gone, and those blocks
// go to free().
struct Lists {
  void *head[kClasses];
  size_t kept;
  bool open;
  bool closed;
};
thread_local Lists tLists;

struct ListsGuard {
  bool armed = false;
  ~ListsGuard() {
    tLists.closed = true;
    tLists.open = false;
    for (void *&h : tLists.head)
      while (void *p = h) {
        memcpy(&h, p, sizeof h);
        free(headOf(p));
      }
    tLists.kept = 0;
  }
};
thread_local ListsGuard tGuard;

// The class of a payload of n bytes (up to kMaxClass) and its size.
size_t classOf(size_t n) {
  if (n <= kSmallMax) return n ? (n - 1) / kStep : 0;
  return kSmallClasses + (n - kSmallMax - 1) / kLargeStep;
}
size_t classSize(size_t c) {
  return c < kSmallClasses ? (c + 1) * kStep : kSmallMax + (c - kSmallClasses + 1) * kLargeStep;
}

void *blockAlloc(size_t n, const char *, int) {
  if (n == 0) return nullptr; // as OpenSSL's own allocator
  size_t c = classOf(n);
  if (c < kClasses) {
    if (void *p = tLists.head[c]) {
      memcpy(&tLists.head[c], p, sizeof(void *));
      tLists.kept -= classSize(c);
      return p;
    }
    n = classSize(c);
  } else if (n > SIZE_MAX - sizeof(Head)) {
    return nullptr;
  }
  auto *h = static_cast<Head *>(malloc(sizeof(Head) + n));
  if (!h) return nullptr;
  h->capacity = n;
  return h + 1;
}

void blockFree(void *p, const char *, int) {
  if (!p) return;
  Head *h = headOf(p);
  size_t cap = h->capacity;
  if (cap <= kMaxClass && !tLists.closed) {
    if (!tLists.open) {
      tGuard.armed = true; // registers the cleanup at the thread's end
      tLists.open = true;
    }
    if (tLists.kept + cap <= kKeepBytes) {
      size_t c = classOf(cap);
      memcpy(p, &tLists.head[c], sizeof(void *));
      tLists.head[c] = p;
      tLists.kept += cap;
      return;
    }
  }
  free(h);
}

void *blockRealloc(void *p, size_t n, const char *file, int line) {
  if (!p) return blockAlloc(n, file, line);
  if (n == 0) {
    blockFree(p, file, line);
    return nullptr;
  }
  Head *h = headOf(p);
  size_t cap = h->capacity;
  if (n <= cap) return p;
  if (cap > kMaxClass && n > kMaxClass) { // both large: the C library moves it
    if (n > SIZE_MAX - sizeof(Head)) return nullptr;
    auto *g = static_cast<Head *>(realloc(h, sizeof(Head) + n));
    if (!g) return nullptr;
    g->capacity = n;
    return g + 1;
  }
  void *q = blockAlloc(n, file, line);
  if (!q) return nullptr;
  memcpy(q, p, cap);
  blockFree(p, file, line);
  return q;
}

} // namespace

namespace kit {

bool sslBlockCacheBuilt() {
  return KIT_SSL_BLOCK_CACHE != 0;
}

bool sslBlockCacheInUse() {
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  return m == blockAlloc;
}

bool sslUseBlockCache() {
  if (!KIT_SSL_BLOCK_CACHE) return false;
  if (sslBlockCacheInUse()) return true;
  // Refused once OpenSSL has allocated anything: its own allocator stays.
  return CRYPTO_set_mem_functions(blockAlloc, blockRealloc, blockFree) == 1;
}

} // namespace kit
