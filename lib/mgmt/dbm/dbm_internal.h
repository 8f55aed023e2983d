// Shared by the database mapping, allocator and page pool.
#ifndef QUARN_DBM_INTERNAL_H
#define QUARN_DBM_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "quarn/dbm.h"

namespace dbm_internal {

// Control-block and in-file words are little-endian at their offsets.
inline uint32_t rd32(const void *base, uint64_t off) {
  const unsigned char *p = static_cast<const unsigned char *>(base) + off;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void wr32(void *base, uint64_t off, uint32_t v) {
  unsigned char *p = static_cast<unsigned char *>(base) + off;
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}
inline uint64_t round_up(uint64_t v, uint64_t to) {
  return (v + to - 1) / to * to;
}

// The in-use entry whose mapping is at address (highest first), or NULL.
dbm_mmap_t *find_entry(const void *address);
// Passes a message to the installed error reporter.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Closes and frees the entry of a file registered by dbm_file_open whose
// address is not set yet.
void file_entry_release(const char *name);

} // namespace dbm_internal

#endif
