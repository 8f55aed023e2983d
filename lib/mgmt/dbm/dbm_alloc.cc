// Page runs and fixed-size chunks inside a mapped database; every list link
// is an offset from the start of the mapping.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbm_internal.h"
#include "quarn/logging.h"

using namespace dbm_internal;

namespace {

// Hands out memory inside the mapped database, as runs of whole pages or as chunks cut from a
// single page. dbm_malloc stores the block's full size in the four bytes before the returned
// pointer, and dbm_free and dbm_realloc read it back to tell the two kinds apart. Free blocks
// carry their own list links, while the list heads sit in the control block and must be set by
// dbm_malloc_init first. Pages come from the free lists before the mapping is grown, and a page
// whose last chunk is freed returns to them as a run of one.
constexpr uint32_t kPage = DBM_PAGE_SIZE;
// The bitmap at the start of a chunk page: 32 bytes give 256 bits, one per chunk, set while the
// chunk is in use.
constexpr uint32_t kBitmap = 32;

char *at(dbm_t db, uint32_t off) {
  return static_cast<char *>(db) + off;
}
// Every link and size read from the file is checked before it is used: a
// block of `need` bytes at `off` lies inside the database, past its control
// block. A list that fails it is corrupt and is not followed.
bool in_db(dbm_t db, uint32_t off, uint64_t need) {
  // The sum is taken in 64 bits because a corrupt offset such as 0xFFFFFFF0 plus 32 would wrap to
  // 16 and pass.
  return off >= DM_CONTROL_SIZE && (uint64_t)off + need <= rd32(db, DM_OFF_SIZE);
}
bool link_ok(dbm_t db, uint32_t off, uint64_t need) {
  return off == DM_NONE || in_db(db, off, need);
}
bool corrupt() {
  report("database free list corrupt");
  return false;
}

// One list head per run length, four bytes apart: length 1 uses the first slot, length 3 the one 8
// bytes on. A length of 0 must not reach this.
uint32_t page_head(uint32_t pages) {
  return DM_OFF_PAGE_FREE + 4 * (pages - 1);
}

// List head offset of a chunk class, 0 for a size that is no class.
uint32_t chunk_head(uint32_t c) {
  switch (c) {
  case 52:
    return DM_OFF_ODD_FREE;
  case 56:
    return DM_OFF_ODD_FREE + 4;
  case 60:
    return DM_OFF_ODD_FREE + 8;
  }
  // Covers the powers of two from 16 (k = 2) to 1024 (k = 8). dbm_free passes in a size read from
  // the file, so the 0 below is what rejects a damaged header.
  for (uint32_t k = 2; k <= 8; k++)
    if (c == 4u << k) return DM_OFF_CHUNK_FREE + 4 * k;
  return 0;
}

// The block for s bytes (header included): a chunk class, or 0 for a page run.
uint32_t chunk_class(uint64_t s) {
  // Sizes arrive rounded up to a multiple of 4, so a request for 45 bytes comes as 52 and takes
  // the 52 class instead of 64. 44 bytes come as 48 and take 64; 1024 is still a chunk, 1028 a
  // page run.
  if (s > 1024) return 0;
  if (s == 52 || s == 56 || s == 60) return (uint32_t)s;
  uint32_t c = 16;
  while (c < s)
    c <<= 1;
  return c;
}

uint32_t chunks_per_page(uint32_t c) {
  return (kPage - kBitmap) / c;
}

// A free run keeps its previous link in bytes 0 to 3 and its next link in bytes 4 to 7. Runs are
// filed by their own length and not joined with free neighbours.
void push_run(dbm_t db, uint32_t off, uint32_t pages) {
  uint32_t head = rd32(db, page_head(pages));
  if (!link_ok(db, head, 8)) {
    corrupt();
    head = DM_NONE; // the corrupt list is dropped, not followed
  }
  wr32(db, off, DM_NONE);
  wr32(db, off + 4, head);
  if (head != DM_NONE) wr32(db, head, off);
  wr32(db, page_head(pages), off);
}

bool unlink_run(dbm_t db, uint32_t off, uint32_t pages) {
  uint32_t prev = rd32(db, off), next = rd32(db, off + 4);
  // Both links are checked before either neighbour is written, so a refused unlink leaves the list
  // as it was.
  if (!link_ok(db, prev, 8) || !link_ok(db, next, 8)) return corrupt();
  if (prev == DM_NONE)
    wr32(db, page_head(pages), next);
  else
    wr32(db, prev + 4, next);
  if (next != DM_NONE) wr32(db, next, prev);
  return true;
}

void free_pages(dbm_t db, uint32_t start, uint32_t page_count) {
  INSIST(!(start & UI_PAGE_MASK) && page_count > 0 && page_count <= DBM_MAX_CONTIG_PAGES);
  push_run(db, start, page_count);
}

// A free chunk uses 12 bytes: DM_NONE in place of the size header, then the previous and next
// links. The smallest class, 16, has room for them, but the start of the caller's old data is
// overwritten.
void push_chunk(dbm_t db, uint32_t head_off, uint32_t off) {
  uint32_t head = rd32(db, head_off);
  if (!link_ok(db, head, 12)) {
    corrupt();
    head = DM_NONE;
  }
  wr32(db, off, DM_NONE);
  wr32(db, off + 4, DM_NONE);
  wr32(db, off + 8, head);
  if (head != DM_NONE) wr32(db, head + 4, off);
  wr32(db, head_off, off);
}

void unlink_chunk(dbm_t db, uint32_t head_off, uint32_t off) {
  uint32_t prev = rd32(db, off + 4), next = rd32(db, off + 8);
  if (!link_ok(db, prev, 12) || !link_ok(db, next, 12)) {
    corrupt();
    return;
  }
  if (prev == DM_NONE)
    wr32(db, head_off, next);
  else
    wr32(db, prev + 8, next);
  if (next != DM_NONE) wr32(db, next + 4, prev);
}

// Chunk 37, for example, is bit 5 of the second word, at page + 4.
void set_bit(dbm_t db, uint32_t page, uint32_t i, bool on) {
  uint32_t w = rd32(db, page + 4 * (i / 32));
  w = on ? w | 1u << (i % 32) : w & ~(1u << (i % 32));
  wr32(db, page + 4 * (i / 32), w);
}

bool bit(dbm_t db, uint32_t page, uint32_t i) {
  return rd32(db, page + 4 * (i / 32)) >> (i % 32) & 1;
}

// Sum of the block sizes on one list, bounded by the database's size.
uint64_t list_bytes(dbm_t db, uint32_t head_off, uint32_t link, uint64_t each) {
  // No block is smaller than 16 bytes, so a sound list cannot have more entries than this. The
  // bound ends the walk when links form a loop; a bad link ends it too, with the sum so far.
  uint64_t total = 0, steps = rd32(db, DM_OFF_SIZE) / 16 + 1;
  for (uint32_t o = rd32(db, head_off); o != DM_NONE && in_db(db, o, link + 4) && steps--;
       o = rd32(db, o + link))
    total += each;
  return total;
}

} // namespace

extern "C" {

// For a new database only: run on one in use, it would forget each block on the free lists.
void dbm_malloc_init(dbm_t db) {
  for (uint32_t i = 0; i < DBM_MAX_CONTIG_PAGES; i++)
    wr32(db, DM_OFF_PAGE_FREE + 4 * i, DM_NONE);
  for (uint32_t k = 0; k < 9; k++)
    wr32(db, DM_OFF_CHUNK_FREE + 4 * k, DM_NONE);
  for (uint32_t k = 0; k < 4; k++)
    wr32(db, DM_OFF_ODD_FREE + 4 * k, DM_NONE);
  wr32(db, DM_OFF_RESERVED2, 0);
}

uint32_t alloc_pages(dbm_t db, uint32_t count) {
  if (count < 1 || count > DBM_MAX_CONTIG_PAGES) return DM_NONE;
  // Tries the exact length first and then longer ones, so the shortest run that fits is taken.
  for (uint32_t n = count; n <= DBM_MAX_CONTIG_PAGES; n++) {
    uint32_t run = rd32(db, page_head(n));
    if (run == DM_NONE) continue;
    // Alignment and extent are checked before unlink_run reads the run's links; the order of the
    // conditions matters.
    if ((run & UI_PAGE_MASK) || !in_db(db, run, (uint64_t)n * kPage) || !unlink_run(db, run, n)) {
      corrupt();
      return DM_NONE;
    }
    // The front is handed out and the rest filed under its own length: 2 pages from a run of 5
    // leave 3 pages, starting 2 pages in.
    if (n > count) push_run(db, run + count * kPage, n - count);
    return run;
  }
  uint32_t top_pages = (uint32_t)round_up(rd32(db, DM_OFF_TOP), kPage) / kPage;
  // The limit is tested before growing, so a request that would pass it fails without touching the
  // mapping.
  if ((uint64_t)count + top_pages > DBM_MEMORY_PAGE_COUNT) return DM_NONE;
  char *p = static_cast<char *>(dbm_mmap(db, count * kPage));
  if (!p) return DM_NONE;
  uint32_t free_page = (uint32_t)(p - static_cast<char *>(db));
  INSIST(!(free_page & UI_PAGE_MASK));
  INSIST(free_page / kPage + count <= DBM_MEMORY_PAGE_COUNT);
  return free_page;
}

void *dbm_alloc_pages(dbm_t db, uint32_t count) {
  uint32_t off = alloc_pages(db, count);
  return off == DM_NONE ? nullptr : at(db, off);
}

void dbm_free_pages(dbm_t db, void *address, uint32_t count) {
  free_pages(db, (uint32_t)(static_cast<char *>(address) - static_cast<char *>(db)), count);
}

void *dbm_malloc(dbm_t db, uint32_t size) {
  // Adds the header in 64 bits, so a size near UINT32_MAX cannot wrap to a small block. 10 bytes
  // become 14, then 16.
  uint64_t s = round_up((uint64_t)size + 4, 4);
  uint32_t c = chunk_class(s);
  if (!c) {
    uint64_t pages = round_up(s, kPage) / kPage;
    uint32_t run = pages <= DBM_MAX_CONTIG_PAGES ? alloc_pages(db, (uint32_t)pages) : DM_NONE;
    if (run == DM_NONE) {
      errno = ENOMEM;
      return nullptr;
    }
    // The header holds whole pages, so it is at least kPage, while a chunk's is at most 1024.
    // dbm_free tells the two apart by this.
    wr32(db, run, (uint32_t)pages * kPage);
    return at(db, run + 4);
  }
  uint32_t head_off = chunk_head(c);
  uint32_t h = rd32(db, head_off);
  if (h != DM_NONE) {
    uint32_t page = h & ~UI_PAGE_MASK, rel = h - page;
    // A chunk of a data page (never the control block's), at a chunk slot.
    bool slot =
        in_db(db, page, kPage) && rel >= kBitmap && (rel - kBitmap) % c == 0 && rel + c <= kPage;
    // The next link is read only once the slot is known to be good, and checked before it becomes
    // the new head.
    if (!slot || !link_ok(db, rd32(db, h + 8), 12)) {
      corrupt();
      errno = ENOMEM;
      return nullptr;
    }
    set_bit(db, page, (rel - kBitmap) / c, true);
    uint32_t next = rd32(db, h + 8);
    wr32(db, head_off, next);
    if (next != DM_NONE) wr32(db, next + 4, DM_NONE);
    // Replaces the DM_NONE mark with the class size, without which dbm_free would take the chunk
    // for one already freed.
    wr32(db, h, c);
    return at(db, h + 4);
  }
  uint32_t page = alloc_pages(db, 1);
  if (page == DM_NONE) {
    errno = ENOMEM;
    return nullptr;
  }
  // A page from the free lists still holds old contents, which would otherwise read as chunks in
  // use.
  memset(at(db, page), 0, kBitmap);
  set_bit(db, page, 0, true);
  uint32_t n = chunks_per_page(c);
  uint32_t first = page + kBitmap;
  wr32(db, first, c);
  // Chunk 0 goes to the caller and the others are chained in address order. With a page of 4096
  // bytes and class 1024, n is 3, so chunks 1 and 2 go on the list. That list was empty on this
  // path, so setting its head below loses nothing.
  for (uint32_t i = 1; i < n; i++) {
    uint32_t o = first + i * c;
    wr32(db, o, DM_NONE);
    wr32(db, o + 4, i == 1 ? DM_NONE : o - c);
    wr32(db, o + 8, i + 1 < n ? o + c : DM_NONE);
  }
  wr32(db, head_off, n > 1 ? first + c : DM_NONE);
  return at(db, first + 4);
}

void *dbm_calloc(dbm_t db, uint32_t count, uint32_t size) {
  // 65536 times 65536 would wrap to 0 in 32 bits; in 64 bits it is seen as too large and refused.
  uint64_t total = (uint64_t)count * size;
  if (total > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = dbm_malloc(db, (uint32_t)total);
  if (p) memset(p, 0, total);
  return p;
}

// A header, alignment or slot that does not fit a block from dbm_malloc makes the call return with
// nothing changed.
void dbm_free(dbm_t db, void *ptr) {
  if (!ptr) return;
  uint32_t off = (uint32_t)(static_cast<char *>(ptr) - static_cast<char *>(db)) - 4;
  uint32_t v = rd32(db, off);
  // A freed chunk starts with DM_NONE: a second free finds it and is ignored.
  if (v == DM_NONE) return;
  if (v >= kPage) {
    if (v % kPage || v / kPage > DBM_MAX_CONTIG_PAGES || off & UI_PAGE_MASK) return;
    free_pages(db, off, v / kPage);
    return;
  }
  uint32_t head_off = chunk_head(v);
  if (!head_off) return;
  uint32_t page = off & ~UI_PAGE_MASK;
  uint32_t rel = off - page;
  if (rel < kBitmap || (rel - kBitmap) % v) return;
  uint32_t i = (rel - kBitmap) / v;
  // A clear bit means the chunk is already free; listing it twice would let two callers receive
  // the same memory.
  if (!bit(db, page, i)) return;
  set_bit(db, page, i, false);
  push_chunk(db, head_off, off);
  for (uint32_t w = 0; w < 8; w++)
    if (rd32(db, page + 4 * w)) return;
  // With no bit set, the page's chunks are all free and listed, including the one just pushed.
  // They must leave the list before the page does, or dbm_malloc could hand out pieces of a page
  // reused for something else.
  uint32_t n = chunks_per_page(v);
  for (uint32_t k = 0; k < n; k++)
    unlink_chunk(db, head_off, page + kBitmap + k * v);
  free_pages(db, page, 1);
}

// A block that is large enough stays where it is, even when shrinking: a 16-byte block serves
// sizes up to 12, and 13 moves it. When no new block can be had, the old one stays allocated and
// unchanged.
void *dbm_realloc(dbm_t db, void *ptr, uint32_t size) {
  if (!ptr) return dbm_malloc(db, size);
  uint32_t have = rd32(static_cast<char *>(ptr) - 4, 0);
  uint32_t off = (uint32_t)(static_cast<char *>(ptr) - static_cast<char *>(db)) - 4;
  if (have < 4 || !in_db(db, off, have)) {
    corrupt();
    errno = ENOMEM;
    return nullptr;
  }
  if ((uint64_t)size + 4 <= have) return ptr;
  void *p = dbm_malloc(db, size);
  if (!p) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(p, ptr, have - 4);
  dbm_free(db, ptr);
  return p;
}

int dbm_get_db_stats(dbm_t db, uint32_t *size, uint32_t *used, uint32_t *available,
                     uint32_t *maximum) {
  // Returns 1 for a null argument and 0 otherwise. Used space is the current size less what the
  // free lists hold, so headers and bitmaps count as used. Available space includes room to grow:
  // with 100 pages now, 20 of them free, and a maximum of 1000, used is 80 and available 920.
  if (!db || !size || !used || !available || !maximum) return 1;
  uint64_t free_bytes = 0;
  for (uint32_t n = 1; n <= DBM_MAX_CONTIG_PAGES; n++)
    free_bytes += list_bytes(db, page_head(n), 4, (uint64_t)n * kPage);
  for (uint32_t k = 0; k < 9; k++)
    free_bytes += list_bytes(db, DM_OFF_CHUNK_FREE + 4 * k, 8, 4u << k);
  for (uint32_t k = 0; k < 3; k++)
    free_bytes += list_bytes(db, DM_OFF_ODD_FREE + 4 * k, 8, 52 + 4 * k);
  *size = rd32(db, DM_OFF_SIZE);
  *maximum = (uint32_t)dbm_max_size(db);
  *used = (uint32_t)(*size - free_bytes);
  *available = *maximum - *used;
  return 0;
}

// Tells whether an object's memory belongs to the database or the process heap. The object's own
// flag decides first; without it, the record at the offset stored in byte 36 is asked. In a
// little-endian word at 16, bit 15 is the same bit as 0x80 in byte 17.
int ddl_is_dbm(dbm_t db, const void *object) {
  if (!db || !object) return 0;
  const unsigned char *o = static_cast<const unsigned char *>(object);
  if (o[17] & 0x80) return 1;
  uint32_t off = rd32(o, 36);
  if (!off) return 0;
  uintptr_t base = schema_base_address ? schema_base_address : dbm_vmbase_lookup(o + 36);
  // An unregistered page has no record (not one at the bare offset).
  if (!base) return 0;
  const unsigned char *rec = reinterpret_cast<const unsigned char *>(base + off);
  return rd32(rec, 16) >> 15 & 1;
}

// The object picks the allocator here and again in ddl_free, so its answer from ddl_is_dbm must
// not change while the block lives, or the pointer would go to the wrong one.
void *ddl_malloc(dbm_t db, const void *object, uint32_t size) {
  return ddl_is_dbm(db, object) ? dbm_malloc(db, size) : malloc(size);
}

void *ddl_calloc(dbm_t db, const void *object, uint32_t count, uint32_t size) {
  return ddl_is_dbm(db, object) ? dbm_calloc(db, count, size) : calloc(count, size);
}

void ddl_free(dbm_t db, const void *object, void *ptr) {
  if (!ddl_is_dbm(db, object)) {
    free(ptr);
    return;
  }
  db_free_oid(db, ptr);
  // Space is about to come back, so an earlier failure to extend no longer stands for the next
  // request.
  wr32(db, DM_OFF_FLAGS, rd32(db, DM_OFF_FLAGS) & ~DM_EXTEND_FAILED);
  dbm_free(db, ptr);
}

// Inspects nothing, so its 0 says nothing about the state of the lists.
int dbm_mal_verify(void) {
  return 0;
}
void dbm_mal_debug(void) {}
void dbm_mal_trace(void) {}
void dbm_mal_setstatsfile(void) {}

} // extern "C"
