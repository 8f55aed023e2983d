/* libsecacts: the schema action table of the security package, read by the
 * management daemon, and the daemon functions its handlers call. */
#ifndef QUARN_SECACTS_H
#define QUARN_SECACTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Action kinds (one bit per entry). */
#define ACTION_KIND_EXECUTE 0x1u
#define ACTION_KIND_EXPAND 0x2u
#define ACTION_KIND_KEYCHAINS 0x10u
#define ACTION_KIND_VALIDATE 0x40u
#define ACTION_KIND_ACCEPTABLE 0x800u
#define ACTION_KIND_WARN 0x1000u
#define ACTION_KIND_RANGE 0x2000u
#define ACTION_KIND_MANDATORY 0x100000u

#define SECACTS_TABLE_SIZE 256
#define SECACTS_TABLE_USED 255
#define SECACTS_LOCAL_PREFIX "dda_cvcrypto_quarn_kvd_"

/* A handler takes the host's evaluation context. */
typedef int (*action_handler_t)(void *ctx);

/* Five pointer-wide words. */
typedef struct action_function_entry {
  const char *name;
  uintptr_t kind;
  uintptr_t used;           /* 1 in every used entry */
  uintptr_t zero;           /* 0 in every used entry */
  action_handler_t handler; /* NULL: the host's function of that name */
} action_function_entry_t;

typedef struct dnai_node_entry {
  uint32_t node;
  uint32_t value;
} dnai_node_entry_t;
#define DNAI_NODE_END 0xffffffffu

/* An entry of the host's interface mask table. */
typedef struct interface_mask_entry {
  const char *name;
  uint64_t mask;
} interface_mask_entry_t;
#define SECACTS_INTERFACE_MASK_DEFAULT 0x2000u

#ifndef SECACTS_DEFINING_TABLE
extern const action_function_entry_t cvcrypto_quarn_action_functions[SECACTS_TABLE_SIZE];
#endif
extern const uint32_t cvcrypto_quarn_action_functions_count;
extern const dnai_node_entry_t cvcrypto_quarn_dnai_node[16];
extern const char **cvcrypto_quarn_action_lib_names;
extern uint32_t rad_attr_class;
const char *library_version(void);
const char *library_version_xml(void);

/* Supplied by the host. */
int ddl_path_match(void *ctx, const char *pattern);
int gram_match_input(void *ctx, const char *pattern);
int os_is_zeno(void);
int kvd_product_lseries(void);
int kvd_sibling_present(void *ctx, const char *name);
int kvd_keyxd_expand(void *ctx, int which);
int kvd_x509_pki_expand_list(void *ctx, int list, int flags);
int kvd_expand_interface_name(void *ctx, int kind, interface_mask_entry_t *entry);
extern interface_mask_entry_t interface_mask_table[];
int mgmt_commandv_xml(void *ctx, const char *program, const char *arg, void *a, void *b);
const char *xml_version_str(const unsigned char *record, int flags);

#ifdef __cplusplus
}
#endif
#endif
