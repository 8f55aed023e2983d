/* Configuration-schema library, object store: the configuration objects of a
 * database file, their schema nodes, the type and data-model tables, and
 * the walk over an object's children. */
#ifndef QUARN_CFGSCHEMA_DB_H
#define QUARN_CFGSCHEMA_DB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object flags */
#define DDL_DELETED 0x1u
#define DDL_GROUP 0x2u
#define DDL_CHANGED 0x4u
#define DDL_ALT_VALUE 0x10000u

/* Schema node flag word 1 */
#define DDC_IDENTIFIER 0x4u
#define DDC_VALUE_CHILD 0x10u
#define DDC_KEYWORD_NAMED 0x400u
/* Schema node flag word 2 */
#define DDC_HIDDEN 0x1000u
#define DDC_UNDOCUMENTED 0x2000u

/* Type codes */
#define DDC_TYPE_STRING 1
#define DDC_TYPE_CONTAINER 2
#define DDC_TYPE_ALIAS 20
#define DDC_TYPE_KEYWORD 21
#define DDC_TYPE_GROUP_ID 40
#define DDC_TYPE_ALT 70
#define DDC_TYPE_ALT_GROUP_ID 71
#define DDC_TYPE_COUNT 128

/* The field holding a node's alternative name. */
#define DDC_FIELD_ALT_NAME 11

/* type_info flag: values of the type have no text. */
#define TYPE_NO_TEXT 0x2

/* The deepest object tree db_open takes: the walks recurse once a level. */
#define DDL_MAX_DEPTH 1024u

/* Debug word bit: lock and unlock of the database are written out. */
#define DDL_DEBUG_LOCK 0x80000u

typedef struct ddc_field {
  int df_id;
  const char *df_value;
} ddc_field_t;

typedef struct ddc_node {
  const char *dn_name;
  uint32_t dn_bitmap[6]; /* fields present */
  ddc_field_t dn_alt_name;
  uint16_t dn_type;
  uint16_t dn_count;
  uint32_t dn_flags1;
  uint32_t dn_flags2;
  uint8_t dn_kind;
  uint8_t dn_key;
  int32_t dn_ref; /* node that the node refers to, -1 none */
} ddc_node_t;

/* An object: a record in the mapped database. */
typedef void *db_obj_t;
typedef struct db_handle *db_handle_t;

typedef size_t (*type_len_fn)(const ddc_node_t *node, const void *value, size_t *length,
                              int options);
typedef int (*type_fmt_fn)(const ddc_node_t *node, const void *value, char *buffer, size_t length,
                           int options);
typedef struct type_info {
  uint8_t ti_flags;
  type_len_fn ti_length;
  type_fmt_fn ti_format;
} type_info_t;

typedef const void *(*dom_value_fn)(db_obj_t object, const ddc_node_t *node, size_t *length);
typedef struct dom_model {
  dom_value_fn dm_value;
} dom_model_t;

extern ddc_node_t *ddc_node;
extern size_t ddc_node_count;
extern type_info_t type_info[DDC_TYPE_COUNT];
extern dom_model_t dom_model_table[26];
extern uint32_t ddl_debug;

/* Database. db_open checks every object the walks can reach (links, values,
 * groups, schema names; no loop, at most DDL_MAX_DEPTH deep) and fails on
 * any fault. */
db_handle_t db_open(const char *path, int a, int b, int c, int d);
void db_close(db_handle_t db);
void *db_dbm(db_handle_t db); /* the dbm mapping */
db_obj_t db_root_get(db_handle_t db);
/* Children that are not deleted, in order. */
db_obj_t db_first_element(db_handle_t db, db_obj_t parent, int a, int b, int c);
db_obj_t db_next_element(db_handle_t db, db_obj_t parent, db_obj_t previous, int a, int b, int c);
/* Every child, deleted ones too. */
db_obj_t db_get_next_traverse(db_handle_t db, db_obj_t object, db_obj_t previous);
void db_make_ref(db_handle_t db, db_obj_t object, int n);
void db_clear_ref(db_handle_t db, db_obj_t object, int n);
void db_user_refresh(void);

/* Schema and groups */
int ddl_schema_open(void *ctx, const char *name, uint32_t id);
db_obj_t ddl_groups_create(db_handle_t db, db_obj_t object, int size);
int ddl_groups_get_name(db_handle_t db, db_obj_t object, char *buffer, size_t size, int flags);
int ddl_object_is_variable(db_obj_t object, const void *value, size_t length);

/* Fields and flags */
int dop_test_flags_version(db_obj_t object, uint32_t flag, int options);
const ddc_field_t *dsf_find_field(const ddc_node_t *node, int id);
int bmapz_is_set(const uint32_t *bitmap, int words, int bit);
int is_undocumented(db_obj_t object, const ddc_node_t *node);
void dom_invalid_model(int model);

/* Object fields */
uint32_t ddl_object_flags(db_obj_t object);
int ddl_object_test_flag(db_obj_t object, uint32_t flag); /* through the version record */
int ddl_object_has_version(db_obj_t object);
uint32_t ddl_object_parent_ref(db_obj_t object); /* all bits set: none */
db_obj_t ddl_object_parent(db_obj_t object);
int ddl_object_model(db_obj_t object);
const ddc_node_t *ddl_object_schema(db_obj_t object); /* NULL when out of range */
/* The one way from a database offset to an address: the offset held at
 * field, added to the base the page map gives for the field's page. NULL for
 * offset 0, a field on no database page or in a page pool, or unless
 * [offset, offset + size) lies inside that database (its mapping and its
 * size word) and the offset is a multiple of align. */
void *ddl_resolve(const uint32_t *field, size_t size, size_t align);

/* The fixed identifier of the schema, and the test API. */
#define DDL_SCHEMA_ID 0x51434442u
int db_ref_count(db_handle_t db, db_obj_t object);
int cfgschema_invalid_model_calls(void);
int cfgschema_refresh_calls(void);

#ifdef __cplusplus
}
#endif
#endif
