// Hierarchical memory contexts: every block knows its parent and children,
// so freeing a context frees everything allocated under it, after running
// the block's destructor.
#include <quarn/kit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace {

constexpr uint32_t kMagic = 0x6b6d656d; // block is live
constexpr uint32_t kFreed = 0x66726565;

struct Block {
  uint32_t magic;
  uint32_t lock; // guards this block's list of children
  Block *parent;
  Block *children; // newest first
  Block *next;
  Block *prev;
  MprDestructor destructor;
  size_t size;
  size_t capacity; // payload bytes the allocation holds
};
static_assert(sizeof(Block) % 16 == 0, "payload alignment");

// Small blocks are kept per thread for reuse: one request allocates and
// frees some thirty of them, more of one size than the C library keeps at
// hand, so most would go through its slow path. A block freed on another
// thread than the one that made it simply joins that thread's lists.
// Address-sanitised builds allocate every block anew, so that a use after
// free is still found.
#if defined(__SANITIZE_ADDRESS__)
#define KIT_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_BLOCK_CACHE 0
#endif
#endif
#ifndef KIT_BLOCK_CACHE
#define KIT_BLOCK_CACHE 1
#endif

constexpr size_t kClassStep = 32;
constexpr size_t kClasses = 16; // payloads up to 512 bytes
constexpr int kKeepPerClass = 64;

size_t classOf(size_t size) {
  return size ? (size - 1) / kClassStep : 0;
}

// Plain data, so that it outlives the guard below (blocks freed by static
// destructors after the thread's cleanup go to free()).
struct FreeLists {
  Block *head[kClasses];
  int count[kClasses];
  bool open;   // the lists take blocks
  bool closed; // the thread is ending: no more
};
thread_local FreeLists tFree;

struct FreeListsGuard {
  bool armed = false;
  ~FreeListsGuard() {
    tFree.closed = true;
    tFree.open = false;
    for (size_t c = 0; c < kClasses; c++) {
      while (Block *bp = tFree.head[c]) {
        tFree.head[c] = bp->next;
        free(bp);
      }
      tFree.count[c] = 0;
    }
  }
};
thread_local FreeListsGuard tFreeGuard;

Block *newBlock(size_t size) {
  size_t cls = classOf(size);
  if (KIT_BLOCK_CACHE && cls < kClasses) {
    if (Block *bp = tFree.head[cls]) {
      tFree.head[cls] = bp->next;
      tFree.count[cls]--;
      size_t capacity = bp->capacity;
      memset(bp, 0, sizeof(Block) + size);
      bp->capacity = capacity;
      return bp;
    }
    size_t capacity = (cls + 1) * kClassStep;
    Block *bp = static_cast<Block *>(calloc(1, sizeof(Block) + capacity));
    if (bp) bp->capacity = capacity;
    return bp;
  }
  Block *bp = static_cast<Block *>(calloc(1, sizeof(Block) + size));
  if (bp) bp->capacity = size;
  return bp;
}

void releaseBlock(Block *bp) {
  size_t cls = classOf(bp->capacity);
  if (KIT_BLOCK_CACHE && cls < kClasses && bp->capacity >= (cls + 1) * kClassStep) {
    if (!tFree.open && !tFree.closed) {
      tFreeGuard.armed = true; // registers the cleanup at the thread's end
      tFree.open = true;
    }
    if (tFree.open && tFree.count[cls] < kKeepPerClass) {
      bp->next = tFree.head[cls];
      tFree.head[cls] = bp;
      tFree.count[cls]++;
      return;
    }
  }
  free(bp);
}

// Each block's lock guards its own list of children, and an operation holds
// one lock at a time (counting goes parent before child). So contexts that
// one worker owns (a request, a connection) never contend, and only blocks
// that several threads allocate below (the service, a host) synchronise.
void lockBlock(Block *bp) {
  for (int spins = 0; __atomic_exchange_n(&bp->lock, 1u, __ATOMIC_ACQUIRE); spins++) {
    while (__atomic_load_n(&bp->lock, __ATOMIC_RELAXED)) {
      if (spins++ < 64)
        __builtin_ia32_pause();
      else
        sched_yield();
    }
  }
}

void unlockBlock(Block *bp) {
  __atomic_store_n(&bp->lock, 0u, __ATOMIC_RELEASE);
}

struct BlockGuard {
  Block *bp;
  explicit BlockGuard(Block *b) : bp(b) {
    if (bp) lockBlock(bp);
  }
  ~BlockGuard() {
    if (bp) unlockBlock(bp);
  }
  BlockGuard(const BlockGuard &) = delete;
  BlockGuard &operator=(const BlockGuard &) = delete;
};

Block *toBlock(const void *ptr) {
  Block *bp =
      reinterpret_cast<Block *>(const_cast<char *>(static_cast<const char *>(ptr)) - sizeof(Block));
  if (bp->magic != kMagic) {
    fprintf(stderr, "kit: bad memory block %p\n", ptr);
    abort();
  }
  return bp;
}

void *payload(Block *bp) {
  return reinterpret_cast<char *>(bp) + sizeof(Block);
}

// Callers hold the parent's lock.
void unlinkLocked(Block *bp) {
  if (bp->parent) {
    if (bp->prev)
      bp->prev->next = bp->next;
    else
      bp->parent->children = bp->next;
    if (bp->next) bp->next->prev = bp->prev;
  }
  bp->parent = bp->next = bp->prev = nullptr;
}

void unlink(Block *bp) {
  Block *parent = __atomic_load_n(&bp->parent, __ATOMIC_ACQUIRE);
  BlockGuard g(parent);
  unlinkLocked(bp);
}

void link(Block *parent, Block *bp) {
  BlockGuard g(parent);
  bp->parent = parent;
  bp->prev = nullptr;
  bp->next = parent ? parent->children : nullptr;
  if (parent) {
    if (parent->children) parent->children->prev = bp;
    parent->children = bp;
  }
}

int countBelow(Block *bp) {
  BlockGuard g(bp);
  int n = 0;
  for (Block *c = bp->children; c; c = c->next)
    n += 1 + countBelow(c);
  return n;
}

} // namespace

extern "C" {

void *mprAllocWithDestructor(MprCtx parent, size_t size, MprDestructor destructor) {
  Block *bp = newBlock(size);
  if (!bp) return nullptr;
  bp->magic = kMagic;
  bp->size = size;
  bp->destructor = destructor;
  if (parent) link(toBlock(parent), bp);
  return payload(bp);
}

void *mprAlloc(MprCtx parent, size_t size) {
  return mprAllocWithDestructor(parent, size, nullptr);
}

void *mprAllocZeroed(MprCtx parent, size_t size) {
  return mprAllocWithDestructor(parent, size, nullptr);
}

void *mprRealloc(MprCtx parent, void *ptr, size_t size) {
  if (!ptr) return mprAlloc(parent, size);
  Block *bp = toBlock(ptr);
  if (size <= bp->size) return ptr;
  if (size <= bp->capacity) {
    memset(static_cast<char *>(ptr) + bp->size, 0, size - bp->size);
    bp->size = size;
    return ptr;
  }
  Block *parentBlock = bp->parent;
  BlockGuard g(parentBlock);
  Block *prev = bp->prev, *next = bp->next;
  Block *nb = static_cast<Block *>(realloc(bp, sizeof(Block) + size));
  if (!nb) return nullptr;
  memset(reinterpret_cast<char *>(nb) + sizeof(Block) + nb->size, 0, size - nb->size);
  nb->size = size;
  nb->capacity = size;
  // Re-point neighbours at the moved header.
  if (prev)
    prev->next = nb;
  else if (parentBlock)
    parentBlock->children = nb;
  if (next) next->prev = nb;
  for (Block *c = nb->children; c; c = c->next)
    c->parent = nb;
  return payload(nb);
}

void mprSetDestructor(void *ptr, MprDestructor destructor) {
  if (ptr) toBlock(ptr)->destructor = destructor;
}

int mprFree(void *ptr) {
  if (!ptr) return 0;
  Block *bp = toBlock(ptr);
  if (bp->destructor) {
    MprDestructor d = bp->destructor;
    bp->destructor = nullptr;
    if (d(ptr) != 0) {
      bp->destructor = d;
      return 1;
    }
  }
  // Children first, newest first; each may own grandchildren.
  for (;;) {
    Block *c;
    {
      BlockGuard g(bp);
      c = bp->children;
    }
    if (!c) break;
    if (mprFree(payload(c)) != 0) {
      // A child refused: detach it so that this block can still go.
      unlink(c);
    }
  }
  unlink(bp);
  bp->magic = kFreed;
  releaseBlock(bp);
  return 0;
}

MprCtx mprGetParent(MprCtx ptr) {
  if (!ptr) return nullptr;
  Block *parent = __atomic_load_n(&toBlock(ptr)->parent, __ATOMIC_ACQUIRE);
  return parent ? payload(parent) : nullptr;
}

void mprStealBlock(MprCtx newParent, void *ptr) {
  if (!ptr) return;
  Block *bp = toBlock(ptr);
  unlink(bp);
  link(newParent ? toBlock(newParent) : nullptr, bp);
}

int mprGetChildCount(MprCtx ptr) {
  return countBelow(toBlock(ptr));
}

char *mprStrndup(MprCtx ctx, cchar *s, size_t len) {
  if (!s) s = "";
  size_t n = strnlen(s, len);
  char *p = static_cast<char *>(mprAlloc(ctx, n + 1));
  if (p) memcpy(p, s, n);
  return p;
}

char *mprStrdup(MprCtx ctx, cchar *s) {
  return mprStrndup(ctx, s ? s : "", s ? strlen(s) : 0);
}

void *mprMemdup(MprCtx ctx, const void *ptr, size_t size) {
  void *p = mprAlloc(ctx, size);
  if (p && size) memcpy(p, ptr, size);
  return p;
}

char *mprVasprintf(MprCtx ctx, int maxSize, cchar *fmt, va_list args) {
  // Most texts fit the stack buffer: formatted once, then copied.
  char small[256];
  va_list ap;
  va_copy(ap, args);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  size_t len = static_cast<size_t>(n);
  if (maxSize > 0 && len >= static_cast<size_t>(maxSize)) len = maxSize - 1;
  char *p = static_cast<char *>(mprAlloc(ctx, static_cast<size_t>(n) + 1));
  if (!p) return nullptr;
  if (static_cast<size_t>(n) < sizeof small) {
    memcpy(p, small, len);
  } else {
    va_copy(ap, args);
    vsnprintf(p, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
  }
  p[len] = '\0';
  return p;
}

char *mprAsprintf(MprCtx ctx, int maxSize, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = mprVasprintf(ctx, maxSize, fmt, ap);
  va_end(ap);
  return p;
}

} // extern "C"
