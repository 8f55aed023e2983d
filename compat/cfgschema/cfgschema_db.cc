#include "quarn/cfgschema_db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cfgdb_format.h"
#include "quarn/cfgschema_mem.h"
#include "quarn/dbm.h"

using namespace cfgdb_format;

struct db_handle {
  dbm_t dbm;
  db_obj_t root;
  std::vector<ddc_node_t> nodes;
  std::map<db_obj_t, int> refs;
};

namespace {

int g_invalid_models, g_refreshes;

const uint32_t *word(const void *rec, uint32_t off) {
  return reinterpret_cast<const uint32_t *>(static_cast<const char *>(rec) + off);
}

void *ref(const void *rec, uint32_t off) {
  const uint32_t *f = word(rec, off);
  return *f ? ddl_resolve(f) : nullptr;
}

size_t value_length(const ddc_node_t *, const void *value, size_t *length, int) {
  return value && length ? *length : 0;
}

int value_format(const ddc_node_t *, const void *value, char *buffer, size_t length, int) {
  if (!buffer) return -1;
  if (value) memcpy(buffer, value, length);
  buffer[value ? length : 0] = '\0';
  return 0;
}

const void *stored_value(db_obj_t object, const ddc_node_t *, size_t *length) {
  const void *v = object ? ref(object, O_VALUE) : nullptr;
  if (length) *length = v ? *word(object, O_VALUE_LEN) : 0;
  return v;
}

struct Tables {
  Tables() {
    for (auto &t : type_info)
      t = {0, value_length, value_format};
    type_info[DDC_TYPE_CONTAINER].ti_flags = TYPE_NO_TEXT;
    type_info[DDC_TYPE_ALIAS].ti_flags = TYPE_NO_TEXT;
    for (auto &m : dom_model_table)
      m.dm_value = stored_value;
  }
};

} // namespace

extern "C" {

ddc_node_t *ddc_node;
size_t ddc_node_count;
type_info_t type_info[DDC_TYPE_COUNT];
dom_model_t dom_model_table[26];
uint32_t ddl_debug;

static Tables tables;

void *ddl_resolve(const uint32_t *field) {
  uintptr_t base = dbm_vmbase_lookup(field);
  if (!base) return nullptr; // not on a database page: nothing to add the offset to
  if (base & 1) return ppool_fetch(reinterpret_cast<dbm_t>(base & ~(uintptr_t)1), field);
  return reinterpret_cast<void *>(base + *field);
}

db_handle_t db_open(const char *path, int, int, int, int) {
  // Opened for writing: the private copy takes the exclusive lock.
  uint32_t opts = DBMF_WRITE | DBMF_QUIET;
  dbm_t dbm = dbm_open(path, nullptr, 0, 0, &opts);
  if (!dbm) return nullptr;
  const char *h = static_cast<const char *>(dbm_header(dbm));
  uint32_t size = dbm_size(dbm);
  uint32_t count = *word(h, H_SCHEMA_COUNT), table = *word(h, H_SCHEMA);
  if (*word(h, H_MAGIC) != kMagic || !*word(h, H_ROOT) || *word(h, H_ROOT) >= size ||
      table >= size || (uint64_t)count * S_SIZE > size - table) {
    dbm_close(dbm);
    return nullptr;
  }
  auto *db = new db_handle{dbm, ref(h, H_ROOT), {}, {}};
  db->nodes.resize(count);
  const char *base = static_cast<const char *>(dbm);
  for (uint32_t i = 0; i < count; i++) {
    const char *s = base + table + (size_t)i * S_SIZE;
    ddc_node_t &n = db->nodes[i];
    n.dn_name = static_cast<const char *>(ref(s, S_NAME));
    if (!n.dn_name) n.dn_name = "";
    if (const char *alt = static_cast<const char *>(ref(s, S_ALT))) {
      n.dn_bitmap[0] |= 1u << DDC_FIELD_ALT_NAME;
      n.dn_alt_name = {DDC_FIELD_ALT_NAME, alt};
    }
    n.dn_type = (uint16_t)*word(s, S_TYPE);
    n.dn_count = (uint16_t)(*word(s, S_TYPE) >> 16);
    n.dn_flags1 = *word(s, S_FLAGS1);
    n.dn_flags2 = *word(s, S_FLAGS2);
    n.dn_kind = (uint8_t)*word(s, S_KIND);
    n.dn_key = (uint8_t)(*word(s, S_KIND) >> 8);
    uint32_t r = *word(s, S_REF);
    n.dn_ref = r < count ? (int32_t)r : -1;
  }
  ddc_node = db->nodes.data();
  ddc_node_count = count;
  return db;
}

void db_close(db_handle_t db) {
  if (!db) return;
  if (ddc_node == db->nodes.data()) {
    ddc_node = nullptr;
    ddc_node_count = 0;
  }
  dbm_close(db->dbm);
  delete db;
}

void *db_dbm(db_handle_t db) {
  return db ? db->dbm : nullptr;
}

db_obj_t db_root_get(db_handle_t db) {
  return db ? db->root : nullptr;
}

static db_obj_t live(db_obj_t o) {
  while (o && (ddl_object_flags(o) & DDL_DELETED))
    o = ref(o, O_NEXT);
  return o;
}

db_obj_t db_first_element(db_handle_t, db_obj_t parent, int, int, int) {
  return parent ? live(ref(parent, O_CHILD)) : nullptr;
}

db_obj_t db_next_element(db_handle_t, db_obj_t, db_obj_t previous, int, int, int) {
  return previous ? live(ref(previous, O_NEXT)) : nullptr;
}

db_obj_t db_get_next_traverse(db_handle_t, db_obj_t object, db_obj_t previous) {
  if (previous) return ref(previous, O_NEXT);
  return object ? ref(object, O_CHILD) : nullptr;
}

void db_make_ref(db_handle_t db, db_obj_t object, int n) {
  if (db && object) db->refs[object] += n;
}

void db_clear_ref(db_handle_t db, db_obj_t object, int n) {
  if (!db || !object) return;
  auto it = db->refs.find(object);
  if (it == db->refs.end()) return;
  it->second -= n;
  if (it->second <= 0) db->refs.erase(it);
}

int db_ref_count(db_handle_t db, db_obj_t object) {
  if (!db) return 0;
  auto it = db->refs.find(object);
  return it == db->refs.end() ? 0 : it->second;
}

void db_user_refresh(void) {
  g_refreshes++;
}

int ddl_schema_open(void *, const char *, uint32_t id) {
  return id == DDL_SCHEMA_ID ? 0 : -1;
}

db_obj_t ddl_groups_create(db_handle_t, db_obj_t object, int) {
  return object;
}

int ddl_groups_get_name(db_handle_t, db_obj_t object, char *buffer, size_t size, int) {
  if (!buffer || !size) return -1;
  buffer[0] = '\0';
  const char *g = object ? static_cast<const char *>(ref(object, O_GROUP)) : nullptr;
  if (!g) return -1;
  snprintf(buffer, size, "%s", g);
  return (int)strlen(buffer);
}

int ddl_object_is_variable(db_obj_t, const void *value, size_t) {
  return value != nullptr;
}

uint32_t ddl_object_flags(db_obj_t object) {
  return object ? *word(object, O_FLAGS) : 0;
}

int ddl_object_has_version(db_obj_t) {
  return 0;
}

int dop_test_flags_version(db_obj_t object, uint32_t flag, int) {
  return (ddl_object_flags(object) & flag) != 0;
}

int ddl_object_test_flag(db_obj_t object, uint32_t flag) {
  if (ddl_object_has_version(object)) return dop_test_flags_version(object, flag, 0);
  return (ddl_object_flags(object) & flag) != 0;
}

uint32_t ddl_object_parent_ref(db_obj_t object) {
  return object ? *word(object, O_PARENT) : DM_NONE;
}

db_obj_t ddl_object_parent(db_obj_t object) {
  if (ddl_object_parent_ref(object) == DM_NONE) return nullptr;
  return ddl_resolve(word(object, O_PARENT));
}

int ddl_object_model(db_obj_t object) {
  return object ? (int)((*word(object, O_SCHEMA) >> 16) & 0xff) : 0;
}

const ddc_node_t *ddl_object_schema(db_obj_t object) {
  if (!object || !ddc_node) return nullptr;
  uint32_t i = *word(object, O_SCHEMA) & 0xffff;
  return i < ddc_node_count ? &ddc_node[i] : nullptr;
}

const ddc_field_t *dsf_find_field(const ddc_node_t *node, int id) {
  if (!node || id != DDC_FIELD_ALT_NAME || !node->dn_alt_name.df_value) return nullptr;
  return &node->dn_alt_name;
}

int bmapz_is_set(const uint32_t *bitmap, int words, int bit) {
  if (!bitmap || bit < 0 || bit >= words * 32) return 0;
  return (bitmap[bit / 32] >> (bit % 32)) & 1;
}

int is_undocumented(db_obj_t, const ddc_node_t *node) {
  return node && (node->dn_flags2 & DDC_UNDOCUMENTED) ? 1 : 0;
}

void dom_invalid_model(int model) {
  g_invalid_models++;
  fprintf(stderr, "invalid data model %d\n", model);
}

int cfgschema_invalid_model_calls(void) {
  return g_invalid_models;
}
int cfgschema_refresh_calls(void) {
  return g_refreshes;
}

} // extern "C"
