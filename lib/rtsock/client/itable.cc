// Index tables: three-level sparse arrays over 16-bit indexes, and a 16-bit
// table of 16-bit sub-tables for 32-bit indexes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <quarn/itable.h>

namespace {

// Stores pointers under 16-bit indexes in arrays obtained on demand: 4 bits of the index pick a
// chunk, 6 bits a level-2 slot and 6 bits a level-3 slot, and level3() walks that path for readers
// and writers alike. The chunk counts kept by store() tell removal when a chunk's arrays can go.
// The end mark `next` bounds the scans and is where appending continues. A 32-bit table is built
// from the same parts: its top table maps the high half of an index to a 16-bit sub-table. Stored
// values are not owned, so destroying a table only counts them.
constexpr uint32_t kChunkShift = 12;
constexpr uint32_t kSpan = 65536;

uint32_t chunk_of(uint32_t i) {
  return i >> kChunkShift;
}
// Index 5000 splits into chunk 1, level-2 slot 14 and level-3 slot 8, since 4096 + 14 * 64 + 8 =
// 5000.
uint32_t l2_of(uint32_t i) {
  return (i >> 6) & 63;
}
uint32_t l3_of(uint32_t i) {
  return i & 63;
}

// A NULL slot means "absent" at every level, so memory from the callback has to be cleared before
// it is linked in.
void *zalloc(itable16 *t, uint32_t size) {
  void *p = t->alloc_fn(t->ctx, size);
  if (p) memset(p, 0, size);
  return p;
}

// The level-3 array holding index i, obtained when `create` is set; NULL when
// it does not exist (or cannot be had).
void **level3(itable16 *t, uint32_t i, bool create) {
  uint32_t c = chunk_of(i);
  bool new_chunk = false;
  if (!t->chunks[c]) {
    if (!create) return nullptr;
    t->chunks[c] = static_cast<void ***>(zalloc(t, ITABLE_SLOTS * sizeof(void **)));
    if (!t->chunks[c]) return nullptr;
    new_chunk = true;
  }
  void ***l2 = t->chunks[c];
  if (!l2[l2_of(i)] && create) {
    l2[l2_of(i)] = static_cast<void **>(zalloc(t, ITABLE_SLOTS * sizeof(void *)));
    if (!l2[l2_of(i)]) {
      // Only a chunk obtained by this very call is undone; an older one may hold other values.
      if (new_chunk) { // leave the table as it was
        t->free_fn(t->ctx, l2);
        t->chunks[c] = nullptr;
      }
      return nullptr;
    }
  }
  return l2[l2_of(i)];
}

// Releases the level-3 arrays before the level-2 array that points to them. Clearing the chunk
// pointer makes later lookups see an absent chunk. The count is not touched, so a caller that goes
// on using the table must have brought it to 0.
void free_chunk(itable16 *t, uint32_t c) {
  void ***l2 = t->chunks[c];
  if (!l2) return;
  for (uint32_t s = 0; s < ITABLE_SLOTS; s++)
    if (l2[s]) t->free_fn(t->ctx, l2[s]);
  t->free_fn(t->ctx, l2);
  t->chunks[c] = nullptr;
}

// Stores v in slot, keeping the chunk count.
void store(itable16 *t, uint32_t i, void **slot, void *v) {
  // A NULL value is the same as an empty slot, so the count moves only when a slot changes between
  // empty and filled; overwriting one value with another leaves it alone.
  if (!*slot && v) t->chunk_count[chunk_of(i)]++;
  if (*slot && !v) t->chunk_count[chunk_of(i)]--;
  *slot = v;
}

// The first index in [from, end) whose slot holds a value, or end.
uint32_t scan_up(itable16 *t, uint32_t from, uint32_t end, void **value) {
  uint32_t i = from;
  while (i < end) {
    void ***l2 = t->chunks[chunk_of(i)];
    if (!l2) {
      // A missing chunk is skipped whole: from 5000 the scan jumps to 8192. The jump may pass
      // `end`, which is why the function returns `end` and not i when nothing is found.
      i = (chunk_of(i) + 1) << kChunkShift;
      continue;
    }
    void **l3 = l2[l2_of(i)];
    if (!l3) {
      // A missing level-3 array skips the rest of its 64 indexes, so 70 leads to 128.
      i = (i | 63) + 1;
      continue;
    }
    if (l3[l3_of(i)]) {
      *value = l3[l3_of(i)];
      return i;
    }
    i++;
  }
  return end;
}

// One past the highest index below `below` holding a value, or 0.
uint32_t scan_down(itable16 *t, uint32_t below) {
  uint32_t i = below;
  while (i > 0) {
    // i is exclusive, so the slot examined is i - 1; this lets the loop end at 0 without an
    // unsigned value going below it.
    uint32_t j = i - 1;
    void ***l2 = t->chunks[chunk_of(j)];
    if (!l2 || !t->chunk_count[chunk_of(j)]) {
      i = chunk_of(j) << kChunkShift;
      continue;
    }
    void **l3 = l2[l2_of(j)];
    if (!l3) {
      // Drops to the first index of the missing array: j = 4095 gives i = 4032, and the next slot
      // examined is 4031.
      i = j & ~63u;
      continue;
    }
    if (l3[l3_of(j)]) return j + 1;
    i = j;
  }
  return 0;
}

// ENOMEM stands for a full table as well as for a failed allocation. itable16_alloc relies on that
// to try the holes in both cases.
int alloc_append(itable16 *t, void *v, uint16_t *index) {
  if (t->next >= t->maxindex || t->next >= kSpan) return ENOMEM;
  void **l3 = level3(t, t->next, true);
  if (!l3) return ENOMEM;
  store(t, t->next, &l3[l3_of(t->next)], v);
  *index = (uint16_t)t->next;
  t->next++;
  return 0;
}

// The lowest empty slot below the end mark (and the limit).
int alloc_first_free(itable16 *t, void *v, uint16_t *index, bool create) {
  // Slots from the end mark upwards are left to alloc_append.
  uint32_t end = t->next < t->maxindex ? t->next : t->maxindex;
  uint32_t i = 0;
  while (i < end) {
    void **l3 = level3(t, i, false);
    if (!l3) {
      // Without `create`, ranges that have no array are passed over although their indexes are
      // free, so the search costs no memory. With it, the first such range gets an array and its
      // first slot is taken.
      if (!create) {
        i = t->chunks[chunk_of(i)] ? (i | 63) + 1 : (chunk_of(i) + 1) << kChunkShift;
        continue;
      }
      l3 = level3(t, i, true);
      if (!l3) return ENOMEM;
    }
    if (!l3[l3_of(i)]) {
      store(t, i, &l3[l3_of(i)], v);
      *index = (uint16_t)i;
      return 0;
    }
    i++;
  }
  return ENOMEM;
}

itable16 *sub_of(itable32 *t, uint32_t hi) {
  uint16_t h = (uint16_t)hi;
  return static_cast<itable16 *>(itable16_lookup(t->top, &h));
}

// Limit of the sub-table of high half `hi`: the table's own in the high half
// of maxindex. Index 0xFFFFFFFF is never held: `next` would wrap to 0.
uint32_t sub_limit(const itable32 *t, uint32_t hi) {
  // The 32-bit limit is inclusive and a sub-table's is exclusive, hence the + 1. A maxindex of
  // 65541 (0x10005) gives sub-table 1 a limit of 6, and other sub-tables the full 65536.
  uint32_t lim = hi == (t->maxindex >> 16) ? (t->maxindex & 0xFFFF) + 1 : kSpan;
  return hi == 0xFFFF && lim > 0xFFFF ? 0xFFFF : lim;
}

// The sub-table of high half `hi`, created when needed and allowed.
itable16 *sub_create(itable32 *t, uint32_t hi) {
  if (itable16 *s = sub_of(t, hi)) return s;
  // The limit is tested only for a new sub-table; one that already exists is returned whatever its
  // high half.
  if (hi > (t->maxindex >> 16)) return nullptr;
  itable16 *s = itable16_create_ext(t->alloc_fn, t->free_fn, t->ctx);
  if (!s) return nullptr;
  s->packed = t->packed;
  s->maxindex = sub_limit(t, hi);
  uint16_t h = (uint16_t)hi;
  // Until the top table holds it, nothing else refers to the new sub-table, so it must be
  // destroyed here on failure.
  if (itable16_insert(t->top, s, &h)) {
    itable16_destroy(s);
    return nullptr;
  }
  return s;
}

// An end mark of 0 means the sub-table holds nothing. It is unlinked from the top table before it
// is destroyed, so `s` must not be used after this call.
void drop_if_empty(itable32 *t, uint32_t hi, itable16 *s) {
  if (s->next != 0) return;
  uint16_t h = (uint16_t)hi;
  itable16_remove(t->top, &h);
  itable16_destroy(s);
}

// Relies on removal having dropped emptied sub-tables first: the top table's end mark then names
// the highest one left. With sub-table 0 ending at 6 the result is 6.
void recompute_next(itable32 *t) {
  if (t->top->next == 0) {
    t->next = 0;
    return;
  }
  uint32_t hh = t->top->next - 1;
  t->next = hh * kSpan + sub_of(t, hh)->next;
}

} // namespace

extern "C" {

void *itable_def_alloc(void *, uint32_t size) {
  return malloc(size);
}

void itable_def_free(void *, void *ptr) {
  free(ptr);
}

itable16 *itable16_create(void) {
  return itable16_create_ext(itable_def_alloc, itable_def_free, nullptr);
}

itable16 *itable16_create_ext(itable_alloc_fn a, itable_free_fn f, void *ctx) {
  if (!a || !f) return nullptr;
  auto *t = static_cast<itable16 *>(a(ctx, sizeof(itable16)));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  // The limit is exclusive, so 65536 admits every 16-bit index.
  t->maxindex = kSpan;
  t->alloc_fn = a;
  t->free_fn = f;
  t->ctx = ctx;
  return t;
}

int itable16_insert(itable16 *t, void *value, const uint16_t *index) {
  if (!t || !index) return EINVAL;
  uint32_t i = *index;
  if (i >= t->maxindex) return 1;
  void **l3 = level3(t, i, true);
  if (!l3) return ENOMEM;
  store(t, i, &l3[l3_of(i)], value);
  // The end mark moves only after the store has succeeded, so a failed insertion leaves it as it
  // was.
  if (i >= t->next) t->next = i + 1;
  return 0;
}

void *itable16_lookup(itable16 *t, const uint16_t *index) {
  if (!t || !index) return nullptr;
  void **l3 = level3(t, *index, false);
  return l3 ? l3[l3_of(*index)] : nullptr;
}

// Works only below the end mark and where a level-3 array exists; otherwise nothing is stored.
// NULL is returned both then and when the slot was empty. Replacing with NULL lowers the chunk
// count but keeps the arrays and the end mark.
void *itable16_replace(itable16 *t, const uint16_t *index, void *value) {
  if (!t || !index || *index >= t->next) return nullptr;
  void **l3 = level3(t, *index, false);
  if (!l3) return nullptr;
  void *old = l3[l3_of(*index)];
  store(t, *index, &l3[l3_of(*index)], value);
  return old;
}

void itable16_remove(itable16 *t, const uint16_t *index) {
  if (!t || !index) return;
  uint32_t i = *index;
  void **l3 = level3(t, i, false);
  if (!l3 || !l3[l3_of(i)]) return;
  store(t, i, &l3[l3_of(i)], nullptr);
  // The count must already be lowered by store() here. Freeing the chunk first also lets scan_down
  // step over it in one move.
  if (t->chunk_count[chunk_of(i)] == 0) free_chunk(t, chunk_of(i));
  if (i + 1 == t->next) t->next = scan_down(t, i);
}

void *itable16_getnext(itable16 *t, const uint16_t *after, uint16_t *found) {
  if (!t || t->next == 0) return nullptr;
  uint32_t from = 0;
  if (after) {
    // `next` is not 0 at this point, so the subtraction cannot wrap. `after` is read before
    // `found` is written, which lets callers pass the same variable for both.
    if (*after >= t->next - 1) return nullptr;
    from = (uint32_t)*after + 1;
  }
  void *v = nullptr;
  uint32_t i = scan_up(t, from, t->next, &v);
  if (i >= t->next) return nullptr;
  if (found) *found = (uint16_t)i;
  return v;
}

int itable16_alloc(itable16 *t, void *value, uint16_t *index) {
  if (!t || !index) return EINVAL;
  // Packed tables fill holes in existing arrays first and then append. Others append first and
  // search for holes once that fails, creating arrays if need be.
  if (t->packed)
    return alloc_first_free(t, value, index, false) == 0 ? 0 : alloc_append(t, value, index);
  return alloc_append(t, value, index) == 0 ? 0 : alloc_first_free(t, value, index, true);
}

uint32_t itable16_destroy(itable16 *t) {
  if (!t) return 0;
  uint32_t n = 0;
  for (uint32_t c = 0; c < ITABLE16_CHUNKS; c++) {
    n += t->chunk_count[c];
    free_chunk(t, c);
  }
  t->free_fn(t->ctx, t);
  return n;
}

// Values already stored above a lowered limit stay and can still be looked up. A limit outside
// 1..65536 is ignored.
void itable16_set_maxindex(itable16 *t, uint32_t n) {
  if (t && n >= 1 && n <= kSpan) t->maxindex = n;
}

void itable16_set_packed(itable16 *t, uint8_t packed) {
  if (t) t->packed = packed;
}

itable32 *itable32_create(void) {
  return itable32_create_ext(itable_def_alloc, itable_def_free, nullptr);
}

itable32 *itable32_create_ext(itable_alloc_fn a, itable_free_fn f, void *ctx) {
  if (!a || !f) return nullptr;
  auto *t = static_cast<itable32 *>(a(ctx, sizeof(itable32)));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  t->maxindex = 0xFFFFFFFFu;
  t->alloc_fn = a;
  t->free_fn = f;
  t->ctx = ctx;
  t->top = itable16_create_ext(a, f, ctx);
  if (!t->top) {
    f(ctx, t);
    return nullptr;
  }
  return t;
}

int itable32_insert(itable32 *t, void *value, const uint32_t *index) {
  if (!t || !index) return EINVAL;
  uint32_t i = *index;
  if (i == 0xFFFFFFFFu) return EINVAL;
  if (i > t->maxindex) return 1;
  // Remembered so that a failed insertion removes only a sub-table this call has created.
  bool existed = sub_of(t, i >> 16) != nullptr;
  itable16 *s = sub_create(t, i >> 16);
  if (!s) return ENOMEM;
  uint16_t lo = (uint16_t)i;
  int r = itable16_insert(s, value, &lo);
  if (r) {
    if (!existed) drop_if_empty(t, i >> 16, s);
    return r;
  }
  if (i >= t->next) t->next = i + 1;
  return 0;
}

void *itable32_lookup(itable32 *t, const uint32_t *index) {
  if (!t || !index) return nullptr;
  itable16 *s = sub_of(t, *index >> 16);
  uint16_t lo = (uint16_t)*index;
  return s ? itable16_lookup(s, &lo) : nullptr;
}

void *itable32_replace(itable32 *t, const uint32_t *index, void *value) {
  if (!t || !index) return nullptr;
  itable16 *s = sub_of(t, *index >> 16);
  uint16_t lo = (uint16_t)*index;
  return s ? itable16_replace(s, &lo, value) : nullptr;
}

void itable32_remove(itable32 *t, const uint32_t *index) {
  if (!t || !index) return;
  uint32_t i = *index;
  itable16 *s = sub_of(t, i >> 16);
  if (!s) return;
  uint16_t lo = (uint16_t)i;
  itable16_remove(s, &lo);
  // Must come before recompute_next, which takes the highest sub-table in the top table to be
  // non-empty.
  drop_if_empty(t, i >> 16, s);
  if (i + 1 == t->next) recompute_next(t);
}

void *itable32_getnext(itable32 *t, const uint32_t *after, uint32_t *found) {
  if (!t) return nullptr;
  // 64 bits keep 0xFFFFFFFF + 1 from wrapping to 0 and restarting the walk.
  uint64_t from = after ? (uint64_t)*after + 1 : 0;
  if (from > 0xFFFFFFFFu) return nullptr;
  uint16_t hh = (uint16_t)(from >> 16);
  uint32_t lo = (uint32_t)from & 0xFFFF;
  itable16 *s = sub_of(t, hh);
  for (;;) {
    if (s) {
      // itable16_getnext starts after the index it is given, so lo - 1 is passed, or no index for
      // lo = 0. After 65535 the walk resumes at high half 1 with lo = 0.
      uint16_t a = (uint16_t)(lo - 1), f = 0;
      void *v = itable16_getnext(s, lo ? &a : nullptr, &f);
      if (v) {
        if (found) *found = (uint32_t)hh << 16 | f;
        return v;
      }
    }
    // The next sub-table above this high half.
    uint16_t nh = 0;
    s = static_cast<itable16 *>(itable16_getnext(t->top, &hh, &nh));
    if (!s) return nullptr;
    hh = nh;
    lo = 0;
  }
}

int itable32_alloc(itable32 *t, void *value, uint32_t *index) {
  if (!t || !index) return EINVAL;
  // Unpacked allocation starts in the sub-table the end mark falls in: a `next` of 131072 starts
  // at high half 2.
  uint32_t start = t->packed ? 0 : t->next >> 16;
  uint32_t h = start;
  for (;;) {
    itable16 *s = sub_of(t, h);
    uint16_t lo = 0;
    int r;
    if (s) {
      r = itable16_alloc(s, value, &lo);
      // A full sub-table passes the search to the next high half, wrapping after 0xFFFF. Coming
      // back to the start means each one was tried.
      if (r == ENOMEM) {
        h = (h + 1) % kSpan;
        if (h == start) return ENOMEM;
        continue;
      }
      if (r) return r;
    } else {
      s = sub_create(t, h);
      if (!s) return ENOMEM;
      r = itable16_alloc(s, value, &lo);
      if (r) {
        drop_if_empty(t, h, s);
        return r;
      }
    }
    uint32_t i = h * kSpan + lo;
    if (i >= t->next) t->next = i + 1;
    *index = i;
    return 0;
  }
}

uint32_t itable32_destroy(itable32 *t) {
  if (!t) return 0;
  uint32_t n = 0;
  uint16_t h = 0;
  // The top table still holds pointers to destroyed sub-tables during this walk. That works
  // because itable16_getnext tests and returns them without following them.
  for (void *s = itable16_getnext(t->top, nullptr, &h); s; s = itable16_getnext(t->top, &h, &h))
    n += itable16_destroy(static_cast<itable16 *>(s));
  itable16_destroy(t->top);
  t->free_fn(t->ctx, t);
  return n;
}

void itable32_set_maxindex(itable32 *t, uint32_t n) {
  if (!t || n == 0) return;
  uint32_t old = t->maxindex;
  t->maxindex = n;
  // Both high halves are recomputed after the limit has changed: the old one may regain its full
  // range and the new one may become bounded. Going from 65541 to 131071 raises sub-table 1 from 6
  // to 65536.
  if (itable16 *s = sub_of(t, old >> 16)) s->maxindex = sub_limit(t, old >> 16);
  if (itable16 *s = sub_of(t, n >> 16)) s->maxindex = sub_limit(t, n >> 16);
}

void itable32_set_packed(itable32 *t, uint8_t packed) {
  // Nothing to pass on when the flag is unchanged, since sub_create gives new sub-tables the
  // current one.
  if (!t || t->packed == packed) return;
  t->packed = packed;
  uint16_t h = 0;
  for (void *s = itable16_getnext(t->top, nullptr, &h); s; s = itable16_getnext(t->top, &h, &h))
    static_cast<itable16 *>(s)->packed = packed;
}

} // extern "C"
