/* Index tables: sparse maps from 16- and 32-bit indexes to opaque pointers,
 * with ascending iteration and free-index allocation. Results: 0, 1 (index
 * out of range), 12 (no storage or no free index). */
#ifndef QUARN_ITABLE_H
#define QUARN_ITABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares sparse maps from 16- and 32-bit indexes to opaque pointers. Both table types store an
   allocation function, a release function and the ctx pointer those functions take, and the _ext
   creators accept such a set from the caller. Indexes are passed by address, and the getnext and
   alloc calls have an output parameter for the index they report. */
typedef void *(*itable_alloc_fn)(void *ctx, uint32_t size);
typedef void (*itable_free_fn)(void *ctx, void *ptr);
void *itable_def_alloc(void *ctx, uint32_t size);
void itable_def_free(void *ctx, void *ptr);

/* 16 chunks of 64 arrays of 64 values make 65536 slots, one for each 16-bit index. The two
   constants must change together to keep that coverage. */
#define ITABLE16_CHUNKS 16
#define ITABLE_SLOTS 64

typedef struct itable16 {
  uint32_t next;
  uint32_t maxindex;
  itable_alloc_fn alloc_fn;
  itable_free_fn free_fn;
  void *ctx;
  uint8_t packed;
  /* One chunk spans 64 * 64 = 4096 indexes, a number that fits in 16 bits. */
  uint16_t chunk_count[ITABLE16_CHUNKS];
  /* Three dereferences lead to a value: chunk, then array, then slot, as in chunks[c][a][s]. */
  void ***chunks[ITABLE16_CHUNKS]; /* 64 level-3 arrays of 64 values each */
} itable16;

typedef struct itable32 {
  uint32_t next;
  uint32_t maxindex;
  itable_alloc_fn alloc_fn;
  itable_free_fn free_fn;
  void *ctx;
  uint8_t packed;
  /* The 32-bit table has no value slots of its own; its contents are reached through this 16-bit
     table, whose values are themselves opaque pointers. */
  itable16 *top;
} itable32;

itable16 *itable16_create(void);
itable16 *itable16_create_ext(itable_alloc_fn a, itable_free_fn f, void *ctx);
int itable16_insert(itable16 *t, void *value, const uint16_t *index);
void *itable16_lookup(itable16 *t, const uint16_t *index);
void *itable16_replace(itable16 *t, const uint16_t *index, void *value);
void itable16_remove(itable16 *t, const uint16_t *index);
void *itable16_getnext(itable16 *t, const uint16_t *after, uint16_t *found);
int itable16_alloc(itable16 *t, void *value, uint16_t *index);
uint32_t itable16_destroy(itable16 *t);
void itable16_set_maxindex(itable16 *t, uint32_t n);
void itable16_set_packed(itable16 *t, uint8_t packed);

itable32 *itable32_create(void);
itable32 *itable32_create_ext(itable_alloc_fn a, itable_free_fn f, void *ctx);
int itable32_insert(itable32 *t, void *value, const uint32_t *index);
void *itable32_lookup(itable32 *t, const uint32_t *index);
void *itable32_replace(itable32 *t, const uint32_t *index, void *value);
void itable32_remove(itable32 *t, const uint32_t *index);
void *itable32_getnext(itable32 *t, const uint32_t *after, uint32_t *found);
int itable32_alloc(itable32 *t, void *value, uint32_t *index);
uint32_t itable32_destroy(itable32 *t);
void itable32_set_maxindex(itable32 *t, uint32_t n);
void itable32_set_packed(itable32 *t, uint8_t packed);

#ifdef __cplusplus
}
#endif
#endif
