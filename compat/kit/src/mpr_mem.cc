// Hierarchical memory contexts: every block knows its parent and children,
// so freeing a context frees everything allocated under it, after running
// the block's destructor.
#include <quarn/kit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kMagic = 0x6b6d656d; // block is live
constexpr uint32_t kFreed = 0x66726565;

struct Block {
  uint32_t magic;
  uint32_t pad;
  Block *parent;
  Block *children; // newest first
  Block *next;
  Block *prev;
  MprDestructor destructor;
  size_t size;
  size_t pad2;
};
static_assert(sizeof(Block) % 16 == 0, "payload alignment");

// Links between blocks are shared by threads (a request allocates below the
// connection, the connection below the host); one lock keeps them sound.
std::recursive_mutex &treeLock() {
  static std::recursive_mutex m;
  return m;
}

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

void unlink(Block *bp) {
  if (bp->parent) {
    if (bp->prev)
      bp->prev->next = bp->next;
    else
      bp->parent->children = bp->next;
    if (bp->next) bp->next->prev = bp->prev;
  }
  bp->parent = bp->next = bp->prev = nullptr;
}

void link(Block *parent, Block *bp) {
  bp->parent = parent;
  bp->prev = nullptr;
  bp->next = parent ? parent->children : nullptr;
  if (parent) {
    if (parent->children) parent->children->prev = bp;
    parent->children = bp;
  }
}

int countBelow(Block *bp) {
  int n = 0;
  for (Block *c = bp->children; c; c = c->next)
    n += 1 + countBelow(c);
  return n;
}

} // namespace

extern "C" {

void *mprAllocWithDestructor(MprCtx parent, size_t size, MprDestructor destructor) {
  Block *bp = static_cast<Block *>(calloc(1, sizeof(Block) + size));
  if (!bp) return nullptr;
  bp->magic = kMagic;
  bp->size = size;
  bp->destructor = destructor;
  if (parent) {
    Block *pp = toBlock(parent);
    std::lock_guard<std::recursive_mutex> g(treeLock());
    link(pp, bp);
  }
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
  std::lock_guard<std::recursive_mutex> g(treeLock());
  Block *parentBlock = bp->parent;
  Block *prev = bp->prev, *next = bp->next;
  Block *nb = static_cast<Block *>(realloc(bp, sizeof(Block) + size));
  if (!nb) return nullptr;
  memset(reinterpret_cast<char *>(nb) + sizeof(Block) + nb->size, 0, size - nb->size);
  nb->size = size;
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
      std::lock_guard<std::recursive_mutex> g(treeLock());
      c = bp->children;
    }
    if (!c) break;
    if (mprFree(payload(c)) != 0) {
      // A child refused: detach it so that this block can still go.
      std::lock_guard<std::recursive_mutex> g(treeLock());
      unlink(c);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(treeLock());
    unlink(bp);
  }
  bp->magic = kFreed;
  free(bp);
  return 0;
}

MprCtx mprGetParent(MprCtx ptr) {
  if (!ptr) return nullptr;
  std::lock_guard<std::recursive_mutex> g(treeLock());
  Block *bp = toBlock(ptr);
  return bp->parent ? payload(bp->parent) : nullptr;
}

void mprStealBlock(MprCtx newParent, void *ptr) {
  if (!ptr) return;
  std::lock_guard<std::recursive_mutex> g(treeLock());
  Block *bp = toBlock(ptr);
  unlink(bp);
  link(newParent ? toBlock(newParent) : nullptr, bp);
}

int mprGetChildCount(MprCtx ptr) {
  std::lock_guard<std::recursive_mutex> g(treeLock());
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
  va_list ap;
  va_copy(ap, args);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  size_t len = static_cast<size_t>(n);
  if (maxSize > 0 && len >= static_cast<size_t>(maxSize)) len = maxSize - 1;
  char *p = static_cast<char *>(mprAlloc(ctx, static_cast<size_t>(n) + 1));
  if (!p) return nullptr;
  va_copy(ap, args);
  vsnprintf(p, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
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
