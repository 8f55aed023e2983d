#include "quarn/cfgschema_db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <libxml/tree.h>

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

// A word of a record that was resolved with room for it.
const uint32_t *word(const void *rec, uint32_t off) {
  return reinterpret_cast<const uint32_t *>(static_cast<const char *>(rec) + off);
}

// The bytes a database mapping holds for its objects: what is mapped, and no
// more than its size word says. 0 for an address that starts no database.
size_t extent_of(uintptr_t base) {
  for (dbm_mmap_t *e = dbm_mmap_table; e < dbm_mmap_top; e++) {
    if (!e->dmm_file_name || reinterpret_cast<uintptr_t>(e->dmm_address) != base) continue;
    if (e->dmm_size < DM_OFF_SIZE + 4) return 0;
    size_t size = dbm_size(e->dmm_address);
    return size < e->dmm_size ? size : e->dmm_size;
  }
  return 0;
}

// The one way from an offset read in the file to an address (see
// ddl_resolve); *room is what the database holds from there on.
void *resolve(const uint32_t *field, size_t size, size_t align, size_t *room) {
  if (!field) return nullptr;
  uintptr_t base = dbm_vmbase_lookup(field);
  // Not on a database page: nothing to add the offset to. A page-pool
  // mapping has no extent to check against, and db_open maps none.
  if (!base || (base & 1)) return nullptr;
  uint64_t extent = extent_of(base), at = reinterpret_cast<uintptr_t>(field) - base;
  if (at + sizeof *field > extent) return nullptr;
  uint64_t off = *field;
  if (!off || off >= extent || size > extent - off || (align > 1 && off % align)) return nullptr;
  if (room) *room = (size_t)(extent - off);
  return reinterpret_cast<void *>(base + off);
}

// The record an offset field names, with room for size bytes.
void *ref(const void *rec, uint32_t off, size_t size = O_SIZE) {
  return ddl_resolve(word(rec, off), size, 4);
}

// A string an offset field names: its terminating NUL inside the database.
const char *text(const void *rec, uint32_t off) {
  size_t room = 0;
  auto *s = static_cast<const char *>(resolve(word(rec, off), 1, 1, &room));
  return s && memchr(s, 0, room) ? s : nullptr;
}

// A name for an element: empty (no element is made) or an XML name.
bool xml_name(const char *s) {
  return !*s || xmlValidateName(BAD_CAST s, 0) == 0;
}

bool link_sound(const void *rec, uint32_t off, size_t size, size_t align) {
  return !*word(rec, off) || ddl_resolve(word(rec, off), size, align);
}

// Every object a walk can reach, checked once before any walk: each link
// names a whole, aligned record of this database and each value and group
// lies inside it; no object is reached twice (a link that loops or joins),
// at most as many as the database can hold and DDL_MAX_DEPTH levels deep.
bool tree_sound(const char *base, size_t extent, db_obj_t root) {
  std::vector<bool> seen(extent / 4);
  auto first_visit = [&](const void *o) {
    size_t i = (size_t)(static_cast<const char *>(o) - base) / 4;
    if (seen[i]) return false;
    seen[i] = true;
    return true;
  };
  size_t left = extent / O_SIZE;
  std::vector<std::pair<db_obj_t, unsigned>> todo{{root, 1u}};
  first_visit(root);
  while (!todo.empty()) {
    auto [o, depth] = todo.back();
    todo.pop_back();
    if (!left--) return false;
    if (*word(o, O_PARENT) != DM_NONE && !link_sound(o, O_PARENT, O_SIZE, 4)) return false;
    if (!link_sound(o, O_VALUE, *word(o, O_VALUE_LEN), 1)) return false;
    if (*word(o, O_GROUP) && !text(o, O_GROUP)) return false;
    for (uint32_t link : {O_NEXT, O_CHILD}) {
      if (!*word(o, link)) continue;
      db_obj_t next = ref(o, link);
      unsigned d = link == O_CHILD ? depth + 1 : depth;
      if (!next || d > DDL_MAX_DEPTH || !first_visit(next)) return false;
      todo.push_back({next, d});
    }
  }
  return true;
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
  uint32_t n = object ? *word(object, O_VALUE_LEN) : 0;
  const void *v = object ? ddl_resolve(word(object, O_VALUE), n, 1) : nullptr;
  if (length) *length = v ? n : 0;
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

void *ddl_resolve(const uint32_t *field, size_t size, size_t align) {
  return resolve(field, size, align, nullptr);
}

db_handle_t db_open(const char *path, int, int, int, int) {
  // Opened for writing: the private copy takes the exclusive lock.
  uint32_t opts = DBMF_WRITE | DBMF_QUIET;
  dbm_t dbm = dbm_open(path, nullptr, 0, 0, &opts);
  if (!dbm) return nullptr;
  auto fail = [&]() -> db_handle_t {
    dbm_close(dbm);
    return nullptr;
  };
  const char *base = static_cast<const char *>(dbm);
  size_t extent = extent_of(reinterpret_cast<uintptr_t>(dbm));
  const char *h = static_cast<const char *>(dbm_header(dbm));
  if (extent < (size_t)(h - base) + H_SCHEMA_COUNT + 4 || *word(h, H_MAGIC) != kMagic)
    return fail();
  db_obj_t root = ref(h, H_ROOT);
  uint32_t count = *word(h, H_SCHEMA_COUNT);
  const char *table =
      count ? static_cast<const char *>(ref(h, H_SCHEMA, (size_t)count * S_SIZE)) : nullptr;
  if (!root || (count && !table) || !tree_sound(base, extent, root)) return fail();
  auto *db = new db_handle{dbm, root, {}, {}};
  db->nodes.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    const char *s = table + (size_t)i * S_SIZE;
    ddc_node_t &n = db->nodes[i];
    const char *name = *word(s, S_NAME) ? text(s, S_NAME) : "";
    const char *alt = *word(s, S_ALT) ? text(s, S_ALT) : nullptr;
    if (!name || !xml_name(name) || (*word(s, S_ALT) && (!alt || !xml_name(alt)))) {
      delete db;
      return fail();
    }
    n.dn_name = name;
    if (alt) {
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

// Links were checked at db_open: every chain ends, inside the database.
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
  const char *g = object ? text(object, O_GROUP) : nullptr;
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
  return ref(object, O_PARENT);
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
