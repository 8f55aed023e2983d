/*
 * Keeps a three-level table from a page's address to the base of the mapping registered there, and
 * answers the calls that the mapping and page pool make. dbm_set_vmbase_map fills the table and
 * dbm_vmbase_lookup walks it by the same three indexes from split. Change and free notices are
 * only counted, for the test API to read.
 */
#include "quarn/cfgschema_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_changed, g_freed, g_force = -1;

constexpr uintptr_t kPage = 4096;

dbm_vmbase_top_t *top() {
  return static_cast<dbm_vmbase_top_t *>(dbm_vmbase_map);
}

// 0x7f0012345000 gives 0x7f00, 0x48 and 0x345. The low 12 bits play no part, so a whole page
// shares one entry.
void split(uintptr_t a, unsigned *i1, unsigned *i2, unsigned *i3) {
  *i1 = (unsigned)(a >> 32) & ((1u << DBM_VMBASE_L1_BITS) - 1);
  *i2 = (unsigned)(a >> 22) & ((1u << DBM_VMBASE_L2_BITS) - 1);
  *i3 = (unsigned)(a >> 12) & ((1u << DBM_VMBASE_L3_BITS) - 1);
}

void vreport(const char *fmt, va_list ap) {
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

} // namespace

extern "C" {

int dbm_set_vmbase_map(uintptr_t base, size_t length, int set) {
  uintptr_t start = base & ~(uintptr_t)1;
  // The second test catches a sum that wraps round; the third keeps the range within the 48 bits
  // that split can index.
  if (start & (kPage - 1) || start + length < start || (start + length) >> 48) return EINVAL;
  if (!dbm_vmbase_map) {
    if (!set) return 0;
    dbm_vmbase_map = calloc(1, sizeof(dbm_vmbase_top_t));
    if (!dbm_vmbase_map) return ENOMEM;
  }
  for (uintptr_t a = start; a < start + length; a += kPage) {
    unsigned i1, i2, i3;
    split(a, &i1, &i2, &i3);
    dbm_vmbase_mid_t *&mid = top()->mid[i1];
    if (!mid) {
      // Nothing was registered under a missing table, so clearing does not create one.
      if (!set) continue;
      mid = static_cast<dbm_vmbase_mid_t *>(calloc(1, sizeof *mid));
      if (!mid) return ENOMEM;
    }
    dbm_vmbase_leaf_t *&leaf = mid->leaf[i2];
    if (!leaf) {
      if (!set) continue;
      leaf = static_cast<dbm_vmbase_leaf_t *>(calloc(1, sizeof *leaf));
      if (!leaf) return ENOMEM;
    }
    // The low bit of base is stored too: ddl_resolve tests it to refuse such a mapping.
    leaf->base[i3] = set ? base : 0;
  }
  return 0;
}

uintptr_t dbm_vmbase_lookup(const void *addr) {
  if (!dbm_vmbase_map) return 0;
  unsigned i1, i2, i3;
  uintptr_t a = (uintptr_t)addr;
  // Otherwise split would drop the high bits and another page's entry could match.
  if (a >> 48) return 0;
  split(a, &i1, &i2, &i3);
  dbm_vmbase_mid_t *mid = top()->mid[i1];
  if (!mid || !mid->leaf[i2]) return 0;
  return mid->leaf[i2]->base[i3];
}

void ddl_object_changed(void *, int) {
  g_changed++;
}

int ddl_sequence_number_match(const unsigned char *file, const unsigned char *running) {
  if (g_force >= 0) return g_force;
  return memcmp(file, running, 1024) == 0;
}

void db_free_oid(void *, void *) {
  g_freed++;
}

void ddl_access_config_warning(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fmt, ap);
  va_end(ap);
}

void ddl_access_config_error(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fmt, ap);
  va_end(ap);
}

int cfgschema_object_changed_calls(void) {
  return g_changed;
}
int cfgschema_free_oid_calls(void) {
  return g_freed;
}
void cfgschema_force_sequence_match(int answer) {
  g_force = answer;
}

} // extern "C"
