// Page pool: pages of database files copied on demand into a private pool
// database, with access scopes and a leak tracker of retained objects.
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbm_internal.h"
#include "quarn/logging.h"
#include "quarn/patricia.h"
#include "quarn/plat_const.h"
#include "quarn/sw_version.h"

using namespace dbm_internal;

namespace {

// Turns file offsets into pointers: ppool_fetch looks up the bucket for the offset's page, or
// reads the page with pread into a bucket taken from the pool, and pins it. The environment, file
// records, buckets and page table live inside the pool mapping and vanish with it, while the
// access log and the leak tree belong to the process. ppool_access_stop takes back the pins of its
// scope and ppool_release_object that of a retain; only unpinned buckets of the file being read
// are evicted. A pool is opened first, then scopes are started and stopped around fetches, and
// ppool_close runs before the mapping is closed.
constexpr uint32_t kPage = DBM_PAGE_SIZE;
constexpr uint32_t kPinned = 1;
// Frames kept per call chain. Buffers hold one entry more for the closing NULL, and the 16 entries
// first given to a trace are that same 15 + 1.
constexpr int kChain = 15;

struct Slot {
  ppool_bkt_t *bkt;
  // Fetches of bkt within one scope, taken off its refcount in one go when the scope stops.
  int uses;
};

// One log for the whole process. slots[used] is kept as an empty entry that ends the list, and
// saved[level] is the value of used when that scope began, so a scope owns the slots from there
// on. Opening a new pool or closing one resets the log together with any open scope.
struct AccessLog {
  Slot *slots = nullptr;
  size_t capacity = 0, used = 0;
  int idx = -1;
  size_t saved[PPOOL_ACCESS_STACK_MAXDEPTH] = {};
  bool active = false;
  dbm_t owner = nullptr; // the pool whose buckets the slots name
} g_log;

struct LeakNode {
  // Must stay the first member: the tree hands back patnode pointers that are cast straight to
  // LeakNode.
  patnode hdr;
  const void *addr; // key, right behind the header
  int count;
  void **trace; // chains one after the other, ended by NULL
  size_t len;   // entries before the NULL
  size_t cap;
};

bool g_leak;
patroot g_tree;

// ---- records in the pool: blocks start 4 bytes into a word, so records
// holding pointers are moved up to the next 8-byte boundary, with a mark in
// the word they skip. ----

constexpr uint32_t kShifted = 0x5a1167edu;

// Example: a block at an address ending in hex 4 gets the mark there and the record starts at the
// one ending in 8; the 4 extra bytes requested pay for the shift. The record is zeroed, and
// callers rely on that for NULL pointers and zero counts.
void *rec_alloc(dbm_t pool, size_t size) {
  if (size > UINT32_MAX - 8) return nullptr;
  char *p = static_cast<char *>(dbm_malloc(pool, (uint32_t)size + 4));
  if (!p) return nullptr;
  if (reinterpret_cast<uintptr_t>(p) % 8) {
    wr32(p, 0, kShifted);
    p += 4;
  }
  memset(p, 0, size);
  return p;
}

void rec_free(dbm_t pool, void *rec) {
  if (!rec) return;
  char *p = static_cast<char *>(rec);
  // For a record that was not shifted, the word in front is the size word of its block, so it can
  // be read in both cases.
  dbm_free(pool, rd32(p - 4, 0) == kShifted ? p - 4 : p);
}

// ---- queues of buckets: (first, pointer to the last link field) ----

using Link = ppool_link_t ppool_bkt_t::*;

void q_init(ppool_queue_t *q) {
  q->first = nullptr;
  q->lastp = &q->first;
}
void q_head(ppool_queue_t *q, ppool_bkt_t *b, Link l) {
  (b->*l).next = q->first;
  // The old first bucket is now reached through b's next field. In an empty queue b is also the
  // last one, so the tail pointer moves instead.
  if (q->first)
    (q->first->*l).prevp = &(b->*l).next;
  else
    q->lastp = &(b->*l).next;
  q->first = b;
  (b->*l).prevp = &q->first;
}
void q_tail(ppool_queue_t *q, ppool_bkt_t *b, Link l) {
  (b->*l).next = nullptr;
  (b->*l).prevp = q->lastp;
  *q->lastp = b;
  q->lastp = &(b->*l).next;
}
void q_remove(ppool_queue_t *q, ppool_bkt_t *b, Link l) {
  // The bucket behind inherits the back pointer. Without one the queue's tail does, and for the
  // only bucket that is &q->first, the empty state again.
  if ((b->*l).next)
    ((b->*l).next->*l).prevp = (b->*l).prevp;
  else
    q->lastp = (b->*l).prevp;
  *(b->*l).prevp = (b->*l).next;
}

ppool_queue_t *chain_of(ppool_db_t *f, uint32_t p) {
  // Pages 1 and 1025 both land in chain 0 and page 0 in chain 1023, so a lookup must still compare
  // page_number.
  return &f->hash[(p - 1) & (PPOOL_HASH_SIZE - 1)];
}

// ---- page table ----

ppool_bkt_t **table_slot(ppool_env_t *env, const void *address) {
  uintptr_t base = reinterpret_cast<uintptr_t>(env->base), a = reinterpret_cast<uintptr_t>(address);
  if (a < base + env->header_size || a >= base + env->limit) return nullptr;
  // With a header of 8192 bytes, an address 12300 bytes into the pool gives 12300 / 4096 - 2 = 1,
  // the second entry.
  return &env->page_table[(a - base) / kPage - env->header_size / kPage];
}

void table_set(ppool_env_t *env, ppool_bkt_t *b, ppool_bkt_t *value) {
  // Every page of the bucket is entered, so an address anywhere in a multi-page object leads to
  // it.
  for (uint32_t i = 0; i < b->page_count; i++)
    if (ppool_bkt_t **s = table_slot(env, b->page + (size_t)i * kPage)) *s = value;
}

ppool_bkt_t *bucket_of(ppool_env_t *env, const void *address) {
  ppool_bkt_t **s = table_slot(env, address);
  return s ? *s : nullptr;
}

// The pool whose page holds address (registered with the pool bit), or NULL.
ppool_env_t *pool_env_at(const void *address) {
  uintptr_t v = dbm_vmbase_lookup(address);
  // Mappings start on a page boundary, which leaves bit 0 of the base free as the pool mark; it is
  // masked off before the value is used as a handle.
  if (!(v & 1)) return nullptr;
  return ppool_env_of(reinterpret_cast<dbm_t>(v & ~(uintptr_t)1));
}

// ---- file reads ----

bool read_page(ppool_db_t *f, void *buf, uint32_t page) {
  if (f->flags & 1) flock(f->fd, LOCK_EX);
  ssize_t n = pread(f->fd, buf, kPage, (off_t)page * kPage);
  // Saved before the unlock, which may change errno.
  int err = errno;
  if (f->flags & 1) flock(f->fd, LOCK_UN);
  if (n == (ssize_t)kPage) return true;
  // A short read, as on a partial last page, counts as a failure and needs an errno of its own,
  // because pread sets none for it.
  errno = n < 0 ? err : QUARN_EFTYPE;
  return false;
}

// ---- access log ----

void access_update(ppool_bkt_t *b) {
  // Outside a scope nothing is logged, so no later stop takes back the pin of a fetch made there.
  if (!g_log.active || !g_log.slots) return;
  // The newest record is from this scope: count one more use of its slot. A bucket last used in an
  // outer scope gets a record of its own below, so each scope gives back just its own uses.
  if (b->access && b->access->level == g_log.idx) {
    g_log.slots[b->access->slot].uses++;
    return;
  }
  // The new entry and the empty one behind it must both fit: with capacity 2 and used 1, the log
  // grows to 4.
  if (g_log.used + 2 > g_log.capacity) {
    size_t cap = g_log.capacity ? g_log.capacity * 2 : 16;
    while (cap < g_log.used + 2)
      cap *= 2;
    Slot *s = static_cast<Slot *>(realloc(g_log.slots, cap * sizeof(Slot)));
    INSIST(s != nullptr);
    g_log.slots = s;
    g_log.capacity = cap;
  }
  g_log.slots[g_log.used] = {b, 1};
  auto *rec = static_cast<ppool_access_rec_t *>(malloc(sizeof(ppool_access_rec_t)));
  INSIST(rec != nullptr);
  rec->next = b->access;
  rec->level = g_log.idx;
  rec->slot = (unsigned)g_log.used;
  b->access = rec;
  g_log.used++;
  g_log.slots[g_log.used] = {nullptr, 0};
}

// Frees the log and the access records of the buckets named in it.
void access_log_free() {
  bool mapped = g_log.owner && dbm_is_pool(g_log.owner);
  for (size_t s = 0; mapped && g_log.slots && s < g_log.used; s++)
    if (ppool_bkt_t *b = g_log.slots[s].bkt)
      while (ppool_access_rec_t *rec = b->access) {
        b->access = rec->next;
        free(rec);
      }
  free(g_log.slots);
  g_log = AccessLog{};
}

bool access_log_init(dbm_t owner, uint32_t slots) {
  access_log_free();
  g_log.owner = owner;
  g_log = AccessLog{};
  g_log.capacity = slots > 2 ? slots : 2;
  g_log.slots = static_cast<Slot *>(calloc(g_log.capacity, sizeof(Slot)));
  return g_log.slots != nullptr;
}

// ---- buckets ----

void bucket_release(ppool_env_t *env, ppool_bkt_t *b) {
  // The table entries are cleared first, while b can still be read for its address and page count.
  table_set(env, b, nullptr);
  dbm_free_pages(env->base, b->page, b->page_count);
  rec_free(env->base, b);
}

// A bucket of n pages for file f: fresh pool space while there is room, else
// the least recently used unpinned bucket of f is given back first. NULL
// (ENOMEM) when every bucket is pinned.
ppool_bkt_t *alloc_bucket(ppool_env_t *env, uint32_t n) {
  auto *b = static_cast<ppool_bkt_t *>(rec_alloc(env->base, sizeof(ppool_bkt_t)));
  if (!b) return nullptr;
  b->page = static_cast<char *>(dbm_alloc_pages(env->base, n));
  if (!b->page) {
    rec_free(env->base, b);
    return nullptr;
  }
  return b;
}

ppool_bkt_t *take_bucket(ppool_env_t *env, ppool_db_t *f, uint32_t n) {
  uint64_t need = (uint64_t)n * kPage + sizeof(ppool_bkt_t);
  uint32_t top = dbm_get_top(env->base);
  // limit > top is tested first, as the unsigned difference would wrap. The allocation can fail
  // even when this sum says there is room, and then the loop evicts too.
  ppool_bkt_t *b = env->limit > top && env->limit - top > need ? alloc_bucket(env, n) : nullptr;
  // One eviction may not free a long enough run, so buckets go until the allocation succeeds or
  // only pinned ones are left. Victims come from f alone; buckets of other files are not touched.
  while (!b) {
    ppool_bkt_t *victim = f->lru.first;
    while (victim && (victim->flags & kPinned))
      victim = victim->lru.next;
    if (!victim) {
      errno = ENOMEM;
      return nullptr;
    }
    q_remove(chain_of(f, victim->page_number), victim, &ppool_bkt_t::hash);
    q_remove(&f->lru, victim, &ppool_bkt_t::lru);
    bucket_release(env, victim);
    env->bucket_count--;
    b = alloc_bucket(env, n);
  }
  env->bucket_count++;
  // table_set walks page_count pages, so the count is set before the call.
  b->page_count = n;
  table_set(env, b, b);
  return b;
}

ppool_env_t *make_env(dbm_t pool, uint32_t limit, uint32_t header, uint32_t data, int mode) {
  auto *env = static_cast<ppool_env_t *>(rec_alloc(pool, sizeof(ppool_env_t)));
  if (!env) return nullptr;
  wr32(pool, DM_OFF_PPOOL_ENV,
       (uint32_t)(reinterpret_cast<char *>(env) - static_cast<char *>(pool)));
  env->base = pool;
  env->page_size = kPage;
  env->limit = limit;
  env->header_size = header;
  env->page_table_mode = mode;
  // One entry per data page and at least one: 65536 bytes give 16.
  env->page_table = static_cast<ppool_bkt_t **>(
      rec_alloc(pool, (data / kPage ? data / kPage : 1) * sizeof(void *)));
  // Nothing is freed here; the callers close the whole pool and the records go with it.
  if (!env->page_table) return nullptr;
  return env;
}

// Only the array of pointers is replaced when a file is added. The ppool_db_t records stay where
// they are, because their empty queues point into themselves and buckets point at their owner. The
// 1024 chains of 16 bytes on a 64-bit platform make each file cost over 16 KB of the pool.
ppool_db_t *new_file(ppool_env_t *env, void *dbmp, int fd, uint32_t flags, uint64_t file_size) {
  auto **files = static_cast<ppool_db_t **>(
      rec_alloc(env->base, (env->file_count + 1) * sizeof(ppool_db_t *)));
  if (!files) return nullptr;
  if (env->file_count) memcpy(files, env->files, env->file_count * sizeof(ppool_db_t *));
  rec_free(env->base, env->files);
  env->files = files;
  auto *f = static_cast<ppool_db_t *>(rec_alloc(env->base, sizeof(ppool_db_t)));
  if (!f) return nullptr;
  f->dbmp = dbmp;
  q_init(&f->lru);
  for (auto &h : f->hash)
    q_init(&h);
  f->page_count = (uint32_t)(file_size / kPage);
  f->fd = fd;
  f->flags = flags;
  f->open_seq = (int)env->file_count;
  env->files[env->file_count++] = f;
  return f;
}

// ---- call chains ----

int call_chain(void **out) {
  void *frames[kChain + 2];
  // The two innermost frames, normally call_chain and the tracker function calling it, are skipped
  // below, so 17 are asked for to keep 15. The caller's array must hold kChain + 1 entries.
  int n = backtrace(frames, kChain + 2);
  int k = 0;
  for (int i = 2; i < n && k < kChain; i++)
    out[k++] = frames[i];
  out[k] = nullptr;
  return k;
}

std::string lower(const char *s) {
  std::string r(s);
  for (char &c : r)
    c = (char)tolower((unsigned char)c);
  return r;
}

// "addr2line -f -e" commands for the entries of a chain, up to its NULL.
void print_chain(void *const *trace) {
  std::string build = sw_version_field(sw_version, SW_VERSION_OFF_BUILD_PATH);
  std::string root = build;
  size_t obj = build.find("obj-");
  // The root ends with the path part containing obj-: /b/obj-x/sbin gives /b/obj-x. It is the
  // prefix for libraries, while the program is looked up under the full build path.
  if (obj != std::string::npos) {
    size_t slash = build.find('/', obj);
    if (slash != std::string::npos) root = build.substr(0, slash);
  }
  std::string prog = build + "/" + lower(sw_version_field(sw_version, SW_VERSION_OFF_COMPONENT));
  for (size_t i = 0; trace[i]; i++) {
    Dl_info info;
    // An address that dladdr cannot place ends the listing, and the entries after it are not
    // printed.
    if (!dladdr(trace[i], &info) || !info.dli_fname) break;
    char line[1024];
    uintptr_t a = reinterpret_cast<uintptr_t>(trace[i]);
    uintptr_t load = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (fnmatch("*/lib*.so.*", info.dli_fname, 0) == 0) {
      snprintf(line, sizeof line, "%s %s%s %p", "addr2line -f -e", root.c_str(), info.dli_fname,
               reinterpret_cast<void *>(a - load));
    } else {
      // A position-independent program is loaded at a random base.
      bool pie = load && reinterpret_cast<const Elf64_Ehdr *>(load)->e_type == ET_DYN;
      snprintf(line, sizeof line, "%s %s %p", "addr2line -f -e", prog.c_str(),
               reinterpret_cast<void *>(pie ? a - load : a));
    }
    ddl_access_config_error(nullptr, "%s", line);
  }
}

LeakNode *leak_find(const void *address) {
  // The key is the bytes of the pointer value itself, hence the address of the parameter.
  return reinterpret_cast<LeakNode *>(patricia_get(&g_tree, sizeof address, &address));
}

void leak_free(LeakNode *n) {
  free(n->trace);
  free(n);
}

} // namespace

extern "C" {

ppool_env_t *ppool_env_of(dbm_t pool) {
  if (!pool) return nullptr;
  uint32_t off = rd32(pool, DM_OFF_PPOOL_ENV);
  return off ? reinterpret_cast<ppool_env_t *>(static_cast<char *>(pool) + off) : nullptr;
}

dbm_t ppool_init_env(void *address, uint32_t size, int leak) {
  size = (uint32_t)round_up(size, kPage);
  uint32_t opt =
      DBMF_WRITE | DBMF_PRIVATE | DBMF_POOL | DBMF_ANONYMOUS | (address ? DBMF_FIXED : 0);
  dbm_t pool = dbm_open("anonymous DB", address, 1444, size, &opt);
  if (!pool) return nullptr;
  // Header size 0 gives every page of the mapping a table entry, and mode 1 makes a fetch take its
  // file from the reference.
  ppool_env_t *env = make_env(pool, size, 0, size, 1);
  if (!env || !access_log_init(pool, size / kPage)) {
    dbm_close(pool);
    // Set after dbm_close, which could overwrite it.
    errno = ENOMEM;
    return nullptr;
  }
  if (leak) ppool_leak_init();
  return pool;
}

void *ppool_open_in_env(const char *path, dbm_t pool, uint32_t flags) {
  ppool_env_t *env = ppool_env_of(pool);
  if (!env || !dbm_is_anonymous(pool)) return nullptr;
  int fd = dbm_file_open(path, O_RDONLY, DBMF_POOL);
  if (fd < 0) return nullptr;
  struct stat st;
  uint64_t file_size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
  // dbmp stays NULL until the first pages are in memory, since the handle is their address in the
  // pool.
  ppool_db_t *f = new_file(env, nullptr, fd, flags, file_size);
  if (!f) {
    file_entry_release(path);
    errno = ENOMEM;
    return nullptr;
  }
  // (5464 + 1444) / 4096 + 1 = 2 pages hold the control block and header; a file shorter than two
  // full pages fails in read_page.
  uint32_t n = (DM_CONTROL_SIZE + 1444) / kPage + 1;
  ppool_bkt_t *b = take_bucket(env, f, n);
  bool ok = b != nullptr;
  for (uint32_t i = 0; ok && i < n; i++)
    ok = read_page(f, b->page + (size_t)i * kPage, i);
  if (!ok) {
    int err = errno;
    if (b) bucket_release(env, b);
    // f was appended last, so lowering the count drops just this entry; the next new_file copies
    // only the counted ones.
    env->file_count--;
    rec_free(pool, f);
    file_entry_release(path);
    errno = err;
    return nullptr;
  }
  b->page_number = 0;
  b->flags = kPinned;
  b->refcount = 1;
  b->owner = f;
  access_update(b);
  // The bucket joins neither a hash chain nor the LRU queue, so eviction cannot reach it and the
  // handle stays good even after a scope takes back its pin.
  f->dbmp = b->page;
  dbm_set_dbmp(path, b->page);
  return b->page;
}

dbm_t ppool_open_by_address(const char *path, void *address, uint32_t header_size,
                            uint32_t data_size, int leak) {
  struct stat st;
  if (stat(path, &st) != 0) {
    logging_event(LOG_ERR, "UI_DBASE_OPEN_FAILED", errmsg_memory_tags[15],
                  "UI_DBASE_OPEN_FAILED: Database open failed for file '%s': %s", path,
                  plat_strerror(errno));
    return nullptr;
  }
  uint32_t opt = address ? DBMF_FIXED : 0;
  // A file within the budget is mapped directly, and leak is then not used. The sum is made in 64
  // bits so that it cannot wrap.
  if ((uint64_t)st.st_size <= (uint64_t)header_size + data_size)
    return dbm_open(path, address, 1444, 0, &opt);
  uint64_t header = round_up(header_size, kPage), data = round_up(data_size, kPage);
  if (header + data > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  opt |= DBMF_WRITE | DBMF_PRIVATE | DBMF_POOL;
  dbm_t pool = dbm_open(path, address, 1444, (uint32_t)(header + data), &opt);
  if (!pool) return nullptr;
  // The allocator starts over above the header, so the buckets land in the range the page table
  // covers. The mapping is private, so these writes do not reach the file, whose pages are read
  // through the descriptor instead.
  dbm_set_top(pool, (uint32_t)header);
  dbm_malloc_init(pool);
  ppool_env_t *env = make_env(pool, (uint32_t)(header + data), (uint32_t)header, (uint32_t)data, 0);
  if (!env || !new_file(env, pool, dbm_fd(pool), 0, (uint64_t)st.st_size) ||
      !access_log_init(pool, (uint32_t)(data / kPage))) {
    dbm_close(pool);
    errno = ENOMEM;
    return nullptr;
  }
  if (leak) ppool_leak_init();
  return pool;
}

dbm_t ppool_open(const char *path, uint32_t header_size, uint32_t data_size, int leak) {
  return ppool_open_by_address(path, reinterpret_cast<void *>((uintptr_t)dbm_compat_address()),
                               header_size, data_size, leak);
}

void *ppool_fetch(dbm_t pool, const uint32_t *reference) {
  ppool_env_t *env = ppool_env_of(pool);
  if (!env || !reference) return nullptr;
  // Copied now, because take_bucket may evict the page that holds the reference.
  uint32_t o = *reference;
  ppool_db_t *f;
  if (env->page_table_mode) {
    ppool_bkt_t *rb = bucket_of(env, reference);
    if (!rb) return nullptr;
    f = rb->owner;
  } else {
    if (!env->file_count) return nullptr;
    f = env->files[0];
  }
  // Such offsets lie in the mapped file itself: with a header of 8192, offset 5464 gives pool +
  // 5464 without a read or a pin.
  if (o < env->header_size) return static_cast<char *>(pool) + o;
  uint32_t p = o / kPage, r = o % kPage;
  ppool_queue_t *chain = chain_of(f, p);
  for (ppool_bkt_t *b = chain->first; b; b = b->hash.next) {
    // Only the first file page of a bucket is compared, so a page read as the tail of a longer
    // object can be cached again in a bucket of its own.
    if (b->page_number != p) continue;
    if (chain->first != b) {
      q_remove(chain, b, &ppool_bkt_t::hash);
      q_head(chain, b, &ppool_bkt_t::hash);
    }
    // Without a next the bucket is already the most recent one. Otherwise it moves to the tail,
    // away from the end where victims are sought.
    if (b->lru.next) {
      q_remove(&f->lru, b, &ppool_bkt_t::lru);
      q_tail(&f->lru, b, &ppool_bkt_t::lru);
    }
    b->flags |= kPinned;
    b->refcount++;
    access_update(b);
    // A word of DM_NONE before the object: the cached page is stale.
    if (r >= 4 && rd32(b->page, r - 4) == DM_NONE && !read_page(f, b->page, p)) return nullptr;
    return b->page + r;
  }
  // How many pages to take is known only from the size word on this page, so it goes to a local
  // buffer first; a failed read then evicts nothing.
  alignas(8) unsigned char first[kPage];
  if (!read_page(f, first, p)) return nullptr;
  // The block's size word says how many further pages the object spans; a
  // word from the file never asks for more than a run or the file holds.
  uint32_t more = r >= 4 ? rd32(first, r - 4) / kPage : 0;
  // A size word of 12288 gives 3 further pages, 4 in all. With page_count 10 and p 8 the second
  // cap leaves 1; it does not apply to a page beyond the size seen at open.
  if (more >= DBM_MAX_CONTIG_PAGES) more = DBM_MAX_CONTIG_PAGES - 1;
  if (f->page_count > p && more > f->page_count - p - 1) more = f->page_count - p - 1;
  ppool_bkt_t *b = take_bucket(env, f, more + 1);
  if (!b) return nullptr;
  memcpy(b->page, first, kPage);
  for (uint32_t i = 1; i <= more; i++)
    if (!read_page(f, b->page + (size_t)i * kPage, p + i)) {
      int err = errno;
      // The bucket is in no queue yet, so releasing it and lowering the count is all the cleanup
      // it needs.
      bucket_release(env, b);
      env->bucket_count--;
      errno = err;
      return nullptr;
    }
  b->page_number = p;
  b->flags = kPinned;
  b->refcount = 1;
  b->owner = f;
  access_update(b);
  q_head(chain, b, &ppool_bkt_t::hash);
  q_tail(&f->lru, b, &ppool_bkt_t::lru);
  return b->page + r;
}

int ppool_access_start(void) {
  // Without a log there are no scopes, and the matching stop returns early as well.
  if (!g_log.slots) return 0;
  // The alias puts this name into the text of a failed INSIST, which the scope test matches. The
  // check lets levels 0 to 63 open.
  int &ppool_access_stack_idx = g_log.idx;
  INSIST(ppool_access_stack_idx < PPOOL_ACCESS_STACK_MAXDEPTH - 1);
  g_log.active = true;
  ppool_access_stack_idx++;
  g_log.saved[ppool_access_stack_idx] = g_log.used;
  return ppool_access_stack_idx;
}

void ppool_access_stop(int stack_idx) {
  if (!g_log.active || !g_log.slots) return;
  int ppool_access_stack_idx = g_log.idx;
  INSIST(stack_idx == ppool_access_stack_idx);
  // A bucket fetched three times in this scope has uses 3 and loses 3 at once. It stays pinned
  // while an outer scope or a retain still counts on it.
  for (size_t s = g_log.saved[stack_idx]; s < g_log.used && g_log.slots[s].bkt; s++) {
    ppool_bkt_t *b = g_log.slots[s].bkt;
    b->refcount -= g_log.slots[s].uses;
    // Scopes nest, so the first record of the bucket is the one this scope added.
    if (ppool_access_rec_t *rec = b->access) {
      b->access = rec->next;
      free(rec);
    }
    g_log.slots[s] = {nullptr, 0};
    if (b->refcount < 1) b->flags &= ~kPinned;
  }
  g_log.used = g_log.saved[stack_idx];
  g_log.idx--;
  if (g_log.idx < 0) g_log.active = false;
}

// Retains are not logged, so the pin outlives the scope of the fetch and each one needs its own
// release. Addresses outside a bucket are ignored.
void ppool_retain_object(const void *address) {
  ppool_env_t *env = pool_env_at(address);
  if (!env) return;
  ppool_bkt_t *b = bucket_of(env, address);
  if (!b) return;
  // A retained object stays pinned until its count falls to 0.
  b->refcount++;
  b->flags |= kPinned;
  ppool_leak_add_page(address);
}

void ppool_release_object(const void *address) {
  ppool_env_t *env = pool_env_at(address);
  if (!env) return;
  ppool_bkt_t *b = bucket_of(env, address);
  if (!b) return;
  if (--b->refcount < 1) b->flags &= ~kPinned;
  ppool_leak_delete_page(address);
}

void *ppool_get_dbmp(dbm_t pool, const void *address) {
  ppool_env_t *env = ppool_env_of(pool);
  ppool_bkt_t *b = env ? bucket_of(env, address) : nullptr;
  return b && b->owner ? b->owner->dbmp : nullptr;
}

// Returns the number of handles written, at most size, in the order the files were opened.
int ppool_get_dbmps(dbm_t pool, void **out, int size) {
  ppool_env_t *env = ppool_env_of(pool);
  if (!env || !out) return 0;
  int n = 0;
  for (uint32_t i = 0; i < env->file_count && n < size; i++)
    out[n++] = env->files[i]->dbmp;
  return n;
}

void *ppool_get_dbmp_by_path(dbm_t pool, const char *path) {
  ppool_env_t *env = ppool_env_of(pool);
  if (!env || !path) return nullptr;
  for (uint32_t i = 0; i < env->file_count; i++) {
    const char *name = dbm_filename(env->files[i]->dbmp);
    if (name && strcmp(name, path) == 0) return env->files[i]->dbmp;
  }
  return nullptr;
}

int ppool_get_open_seq(const void *address) {
  ppool_env_t *env = pool_env_at(address);
  ppool_bkt_t *b = env ? bucket_of(env, address) : nullptr;
  return b && b->owner ? b->owner->open_seq : -1;
}

// Must run before dbm_close, because the LRU queues it walks lie in the mapping, which it leaves
// open.
void ppool_close(dbm_t pool) {
  if (!dbm_is_pool(pool)) return;
  ppool_env_t *env = ppool_env_of(pool);
  if (g_leak && env)
    for (uint32_t i = 0; i < env->file_count; i++)
      for (ppool_bkt_t *b = env->files[i]->lru.first; b; b = b->lru.next)
        if (b->flags & kPinned)
          ddl_access_config_warning(nullptr, "pinned-page found for bucket %p,refcount %d",
                                    static_cast<void *>(b->page), b->refcount);
  access_log_free();
  ppool_leak_dump();
}

void ppool_close_env(dbm_t pool) {
  ppool_env_t *env = ppool_env_of(pool);
  // The files are closed while the pool is still mapped, since env->files and the records it names
  // are pool memory.
  if (env)
    for (uint32_t i = env->file_count; i-- > 0;)
      dbm_file_close(env->files[i]->dbmp);
  ppool_close(pool);
  dbm_close(pool);
}

void ppool_leak_init(void) {
  // Nodes of a tracker already running are freed first, as setting up the root anew would lose
  // them.
  if (g_leak)
    while (patnode *p = patricia_find_next(&g_tree, nullptr)) {
      patricia_delete(&g_tree, p);
      leak_free(reinterpret_cast<LeakNode *>(p));
    }
  patricia_root_init(&g_tree, false, sizeof(void *), 0);
  g_leak = true;
}

void ppool_leak_add_page(const void *address) {
  if (!g_leak) return;
  void *chain[kChain + 1];
  int k = call_chain(chain);
  if (LeakNode *n = leak_find(address)) {
    // The new chain starts on the old closing NULL. With 10 entries held and 10 more to add, 21
    // are needed, so cap goes from 16 to 32 and len becomes 20.
    if (n->len + k + 1 > n->cap) {
      size_t cap = n->cap + 16;
      while (cap < n->len + k + 1)
        cap += 16;
      void **t = static_cast<void **>(realloc(n->trace, cap * sizeof(void *)));
      if (!t) {
        ddl_access_config_warning(nullptr, "could not allocate memory for pp-leak");
        return;
      }
      n->trace = t;
      n->cap = cap;
    }
    memcpy(n->trace + n->len, chain, (k + 1) * sizeof(void *));
    n->len += k;
    n->count++;
    return;
  }
  auto *n = static_cast<LeakNode *>(calloc(1, sizeof(LeakNode)));
  void **t = static_cast<void **>(malloc(16 * sizeof(void *)));
  if (!n || !t) {
    free(n);
    free(t);
    ddl_access_config_warning(nullptr, "could not allocate memory for pp-leak");
    return;
  }
  memcpy(t, chain, (k + 1) * sizeof(void *));
  n->addr = address;
  n->count = 1;
  n->trace = t;
  n->len = k;
  n->cap = 16;
  patricia_node_init_length(&n->hdr, 0);
  if (!patricia_add(&g_tree, &n->hdr)) {
    ddl_access_config_warning(nullptr, "%p not added in pp-leak", address);
    leak_free(n);
  }
}

void ppool_leak_delete_page(const void *address) {
  if (!g_leak) return;
  LeakNode *n = leak_find(address);
  if (!n) {
    ddl_access_config_warning(nullptr, "%p not found in pp-leak", address);
    void *chain[kChain + 1];
    call_chain(chain);
    print_chain(chain);
    return;
  }
  // Releases are not matched to single chains: those of all retains stay until the count reaches
  // 0, so a report of 1 can list two chains.
  if (--n->count == 0) {
    patricia_delete(&g_tree, &n->hdr);
    leak_free(n);
  }
}

void ppool_leak_dump(void) {
  if (!g_leak) return;
  const char *host = sw_version_field(sw_version, SW_VERSION_OFF_BUILD_HOST);
  // Each node leaves the tree before it is printed and freed, so the tree is empty when its root
  // is deleted. Tracking is then off until the next ppool_leak_init.
  while (patnode *p = patricia_find_next(&g_tree, nullptr)) {
    LeakNode *n = reinterpret_cast<LeakNode *>(p);
    patricia_delete(&g_tree, p);
    if (n->trace) {
      char head[512];
      snprintf(head, sizeof head, "pp-leak addresses %d (host %s)", n->count, host);
      ddl_access_config_error(nullptr, "\n%s", head);
      print_chain(n->trace);
    }
    leak_free(n);
  }
  patricia_root_delete(&g_tree);
  g_leak = false;
}

int get_pp_check_leak(void) {
  return g_leak;
}

} // extern "C"
