/* 256-bit sets and conversion between flag values and names through
 * caller tables ended by a row {0, NULL}. */
#ifndef QUARN_BITS_H
#define QUARN_BITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Member n is bit n % 32 of word n / 32. */
typedef struct bitmap {
  uint32_t bm_words[8];
} bitmap_t;

extern const bitmap_t bitmap_none; /* no member */
extern const bitmap_t bitmap_all;  /* all 256 members */

void bitmap_init(bitmap_t *set);
void bitmap_set(bitmap_t *dst, const bitmap_t *src);
void bitmap_from_uint64(uint64_t value, bitmap_t *set);
void bitmap_merge_bit(bitmap_t *set, uint8_t n);
void bitmap_clear_bit(bitmap_t *set, uint8_t n);
int bitmap_is_set(const bitmap_t *set, unsigned n);
void bitmap_merge(bitmap_t *a, const bitmap_t *b);
void bitmap_clear(bitmap_t *a, const bitmap_t *b);
void bitmap_and(bitmap_t *a, const bitmap_t *b);
void bitmap_xor(bitmap_t *dst, const bitmap_t *a, const bitmap_t *b);
int bitmap_is_any_set(const bitmap_t *a, const bitmap_t *b);
int bitmap_equal(const bitmap_t *a, const bitmap_t *b);
int bitmap_is_empty(const bitmap_t *set);
int bitmap_is_all_set(const bitmap_t *set);
char *bitmap_format_id(const bitmap_t *set, char *buf, size_t size);

typedef struct bit_value {
  uint32_t bv_value;
  const char *bv_name;
} bit_value_t;

typedef struct bit64_value {
  uint64_t bv_value;
  const char *bv_name;
} bit64_value_t;

const char *bit_value_encode(const bit_value_t *table, uint32_t value);
const char *bit64_value_encode(const bit64_value_t *table, uint64_t value);
/* 0xffffffff (all ones) when no row has the name (compared without case). */
uint32_t bit_value_decode(const bit_value_t *table, const char *name);
uint64_t bit64_value_decode(const bit64_value_t *table, const char *name);
/* Names of the flags in mask, joined by " " (" | " with bar); the text lives
 * in a ring of four buffers shared by both encoders. */
const char *bits_encode(const bit_value_t *table, uint32_t mask, int bar);
const char *bits64_encode(const bit64_value_t *table, uint64_t mask, int bar);
/* Words split at comma, blank or tab: NULL and *result = their union, or the
 * first word that names no row (*result untouched). */
char *bits_decode(const bit_value_t *table, const char *text, uint32_t *result);
char *bits64_decode(const bit64_value_t *table, const char *text, uint64_t *result);
uint32_t bit32_reverse(uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
