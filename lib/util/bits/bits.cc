/*
 * Handles sets of bits in two forms: a 256-bit bitmap held as eight 32-bit words, and 32-bit or
 * 64-bit masks translated to and from names through caller-supplied tables. The bitmap calls
 * accept null pointers, mostly doing nothing or reporting false. The table calls are thin wrappers
 * over templates shared by both widths. Text they return lives in static buffers or in the table
 * itself, so callers never free it, and later calls can overwrite the buffered kind.
 */
#include "quarn/bits.h"

#include <bsd/string.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "quarn/str.h"

extern "C" {

const bitmap_t bitmap_none = {{0, 0, 0, 0, 0, 0, 0, 0}};
const bitmap_t bitmap_all = {{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}};

void bitmap_init(bitmap_t *set) {
  if (set) *set = bitmap_none;
}

// A null src empties dst instead of leaving it alone.
void bitmap_set(bitmap_t *dst, const bitmap_t *src) {
  if (dst) *dst = src ? *src : bitmap_none;
}

// Fills bits 0 to 63 and clears the rest: bit 40 of value lands in word 1 as bit 8.
void bitmap_from_uint64(uint64_t value, bitmap_t *set) {
  if (!set) return;
  *set = bitmap_none;
  set->bm_words[0] = (uint32_t)value;
  set->bm_words[1] = (uint32_t)(value >> 32);
}

// n is eight bits wide, so n / 32 cannot go past word 7.
void bitmap_merge_bit(bitmap_t *set, uint8_t n) {
  if (set) set->bm_words[n / 32] |= 1u << (n % 32);
}

void bitmap_clear_bit(bitmap_t *set, uint8_t n) {
  if (set) set->bm_words[n / 32] &= ~(1u << (n % 32));
}

// n is a full unsigned here, so values of 256 and up need the explicit test and read as not set.
int bitmap_is_set(const bitmap_t *set, unsigned n) {
  return set && n < 256 && (set->bm_words[n / 32] >> (n % 32)) & 1;
}

void bitmap_merge(bitmap_t *a, const bitmap_t *b) {
  if (a && b)
    for (int i = 0; i < 8; i++)
      a->bm_words[i] |= b->bm_words[i];
}

void bitmap_clear(bitmap_t *a, const bitmap_t *b) {
  if (a && b)
    for (int i = 0; i < 8; i++)
      a->bm_words[i] &= ~b->bm_words[i];
}

void bitmap_and(bitmap_t *a, const bitmap_t *b) {
  if (a && b)
    for (int i = 0; i < 8; i++)
      a->bm_words[i] &= b->bm_words[i];
}

void bitmap_xor(bitmap_t *dst, const bitmap_t *a, const bitmap_t *b) {
  if (dst && a && b)
    for (int i = 0; i < 8; i++)
      dst->bm_words[i] = a->bm_words[i] ^ b->bm_words[i];
}

int bitmap_is_any_set(const bitmap_t *a, const bitmap_t *b) {
  if (!a || !b) return 0;
  for (int i = 0; i < 8; i++)
    if (a->bm_words[i] & b->bm_words[i]) return 1;
  return 0;
}

int bitmap_equal(const bitmap_t *a, const bitmap_t *b) {
  return a && b && memcmp(a->bm_words, b->bm_words, sizeof a->bm_words) == 0;
}

// A null set counts as empty, though bitmap_equal treats null as equal to nothing.
int bitmap_is_empty(const bitmap_t *set) {
  return !set || bitmap_equal(set, &bitmap_none);
}

int bitmap_is_all_set(const bitmap_t *set) {
  return set && bitmap_equal(set, &bitmap_all);
}

// Writes the words from lowest to highest in hex, each followed by a space, including the last.
char *bitmap_format_id(const bitmap_t *set, char *buf, size_t size) {
  if (!set || !buf || size == 0) return nullptr;
  buf[0] = '\0';
  size_t n = 0;
  for (int i = 0; i < 8 && n < size; i++)
    n += (size_t)snprintf_safe(buf + n, size - n, "%#x ", set->bm_words[i]);
  return buf;
}

} // extern "C"

namespace {

template <class Row> const char *value_encode(const Row *t, decltype(Row::bv_value) v) {
  if (!t) return nullptr;
  for (; t->bv_name; t++)
    if (t->bv_value == v) return t->bv_name;
  return nullptr;
}

// All ones means not found, so a row holding that same value cannot be told from a miss.
template <class Row> decltype(Row::bv_value) value_decode(const Row *t, const char *name) {
  using V = decltype(Row::bv_value);
  if (!t || !name) return ~V(0);
  for (; t->bv_name; t++)
    if (strcasecmp(t->bv_name, name) == 0) return t->bv_value;
  return ~V(0);
}

// Both encode widths take turns with these four buffers, so a returned string lasts until the
// fourth encode call after it.
char g_ring[4][256];
unsigned g_ring_next;

template <class Row> const char *encode(const Row *t, decltype(Row::bv_value) mask, int bar) {
  using V = decltype(Row::bv_value);
  char *out = g_ring[g_ring_next++ % 4];
  size_t n = 0, budget = 255; // one byte stays for the NUL
  auto put = [&](const char *s) {
    for (; *s && n < budget; s++)
      out[n++] = *s;
  };
  V covered = 0;
  // A zero value ends the table here, whereas the name lookups stop at a null name.
  for (; t && t->bv_value != 0; t++) {
    V v = t->bv_value;
    // A row is used only if all its bits are in mask and it adds something new. With rows rw=3,
    // r=1, w=2, a mask of 3 prints just "rw", so wider rows must come first.
    if ((v & mask) != v || (v & covered) == v) continue;
    covered |= v;
    if (n) put(bar ? " | " : " ");
    if (t->bv_name) put(t->bv_name);
  }
  out[n] = '\0';
  return out;
}

template <class Row> const Row *lookup(const Row *t, const char *word) {
  for (; t && t->bv_name; t++)
    if (strcasecmp(t->bv_name, word) == 0) return t;
  return nullptr;
}

constexpr const char *kDelims = ", \t";

} // namespace

extern "C" {

const char *bit_value_encode(const bit_value_t *table, uint32_t value) {
  return value_encode(table, value);
}
const char *bit64_value_encode(const bit64_value_t *table, uint64_t value) {
  return value_encode(table, value);
}
uint32_t bit_value_decode(const bit_value_t *table, const char *name) {
  return value_decode(table, name);
}
uint64_t bit64_value_decode(const bit64_value_t *table, const char *name) {
  return value_decode(table, name);
}
const char *bits_encode(const bit_value_t *table, uint32_t mask, int bar) {
  return encode(table, mask, bar);
}
const char *bits64_encode(const bit64_value_t *table, uint64_t mask, int bar) {
  return encode(table, mask, bar);
}

// Returns null once every word is known, or else the first unknown word, which points into the
// static buf. result is written only on success.
char *bits_decode(const bit_value_t *table, const char *text, uint32_t *result) {
  static char buf[256];
  strlcpy(buf, text ? text : "", sizeof buf);
  uint32_t v = 0;
  char *rest = buf;
  while (rest) {
    char *w = strsep(&rest, kDelims);
    const bit_value_t *row = lookup(table, w);
    if (!row) return w;
    v |= row->bv_value;
  }
  if (result) *result = v;
  return nullptr;
}

char *bits64_decode(const bit64_value_t *table, const char *text, uint64_t *result) {
  static char unknown[256];
  char *copy = strdup(text ? text : "");
  if (!copy) return nullptr;
  uint64_t v = 0;
  char *rest = copy;
  while (rest) {
    char *w = strsep(&rest, kDelims);
    const bit64_value_t *row = lookup(table, w);
    if (!row) {
      // The word points into copy, so it has to be saved before copy is freed.
      strlcpy(unknown, w, sizeof unknown);
      free(copy);
      return unknown;
    }
    v |= row->bv_value;
  }
  free(copy);
  if (result) *result = v;
  return nullptr;
}

// Shifts the lowest bit of v into r 32 times, so bit 0 ends up as bit 31: 1 becomes 0x80000000.
uint32_t bit32_reverse(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++, v >>= 1)
    r = (r << 1) | (v & 1);
  return r;
}

} // extern "C"
