/* Configuration-schema library, memory part: what the database mapping and
 * page pool call, and the page map from an address to the base of the
 * database mapped there. */
#ifndef QUARN_CFGSCHEMA_MEM_H
#define QUARN_CFGSCHEMA_MEM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The page map behind dbm_vmbase_map: three levels (bits 47-32, 31-22,
 * 21-12 of the address), so mappings anywhere in a 64-bit address space
 * are covered. A leaf holds the value given to dbm_set_vmbase_map. */
#define DBM_VMBASE_L1_BITS 16
#define DBM_VMBASE_L2_BITS 10
#define DBM_VMBASE_L3_BITS 10
typedef struct dbm_vmbase_leaf {
  uintptr_t base[1u << DBM_VMBASE_L3_BITS];
} dbm_vmbase_leaf_t;
typedef struct dbm_vmbase_mid {
  dbm_vmbase_leaf_t *leaf[1u << DBM_VMBASE_L2_BITS];
} dbm_vmbase_mid_t;
typedef struct dbm_vmbase_top {
  dbm_vmbase_mid_t *mid[1u << DBM_VMBASE_L1_BITS];
} dbm_vmbase_top_t;

/* Exported by the program (database mapping). */
extern void *dbm_vmbase_map;
extern unsigned char sequence_number[1024];

/* Maps [base & ~1, + length) to base (set 1) or removes it (set 0);
 * 0 or an errno value. */
int dbm_set_vmbase_map(uintptr_t base, size_t length, int set);
/* The value registered for the page holding addr, 0 when none. */
uintptr_t dbm_vmbase_lookup(const void *addr);

/* Told when a new file-backed database has been initialised. */
void ddl_object_changed(void *dbm, int what);
/* Non-zero when the 1024-byte sequence numbers of a file fit the running
 * software's. */
int ddl_sequence_number_match(const unsigned char *file, const unsigned char *running);
/* Called before a database object is freed. */
void db_free_oid(void *dbm, void *ptr);
/* Reporters of the database library: standard error. */
void ddl_access_config_warning(void *ctx, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ddl_access_config_error(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Test API: calls seen, and a forced answer of the sequence compare
 * (-1: compare the bytes). */
int cfgschema_object_changed_calls(void);
int cfgschema_free_oid_calls(void);
void cfgschema_force_sequence_match(int answer);

#ifdef __cplusplus
}
#endif
#endif
