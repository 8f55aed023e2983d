// Direct configuration access: a private copy of the configuration database,
// the walk callbacks, and the XML form of a database object.
#include "direct_access.h"

#include <fcntl.h>
#include <libxml/xmlmemory.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quarn/dbm.h"
#include "quarn/xmlout.h"
#include "scriptrun.h"
#include "xml_hooks.h"

extern "C" {
// Presents a configuration database to an XML path engine as XML nodes built on demand.
// cs_direct_access_init copies and locks the database, then registers the walk callbacks;
// cs_direct_access_final undoes the lock and the mapping. A walk starts at cs_get_first_node, and
// every later step reads the cursor kept in the node's _private field, finds the next database
// object, and has cs_build_node turn it into an element or text. This global holds the database,
// root and namespace shared by the callbacks, so it must be filled before a walk begins. Nodes
// with cursors are reference counted and go back through cs_delete_node.
cs_db_info_t cs_db_info;
}

namespace {

const char kUndocumented[] = "undocumented";

void dbgout(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  js_dbgout(fmt, ap);
  va_end(ap);
}

// A null node and a node without a cursor both give null, so callers need one test for the two
// cases.
cs_cursor_t *cursor_of(xmlNodePtr node) {
  return node ? static_cast<cs_cursor_t *>(node->_private) : nullptr;
}

bool named(xmlNodePtr node, const char *name) {
  return node && node->name && !strcmp((const char *)node->name, name);
}

// Copies the smallest of count, src->depth and capacity path entries, so neither array is overrun.
// With capacity 0 the path stays null and depth 0. The new cursor starts with one reference and
// takes none on object itself: the caller must own the one that cursor_free later releases.
cs_cursor_t *cursor_new(const cs_cursor_t *src, int capacity, int count, db_obj_t object,
                        db_obj_t parent) {
  auto *c = static_cast<cs_cursor_t *>(xmlMalloc(sizeof(cs_cursor_t)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  if (capacity > 0) {
    c->path = static_cast<db_obj_t *>(xmlMalloc(sizeof(db_obj_t) * (size_t)capacity));
    if (!c->path) {
      xmlFree(c);
      return nullptr;
    }
    int n = src && src->path ? (count < src->depth ? count : src->depth) : 0;
    if (n > capacity) n = capacity;
    if (n > 0) memcpy(c->path, src->path, sizeof(db_obj_t) * (size_t)n);
    c->depth = n;
  }
  c->object = object;
  c->parent = parent;
  c->references = 1;
  return c;
}

// Releases one database reference on object, but none for parent or the path entries. It ignores
// the cursor's own count, so callers decide first whether the cursor is finished with.
void cursor_free(cs_cursor_t *c) {
  if (!c) return;
  if (c->object) db_clear_ref(cs_db_info.database, c->object, 1);
  xmlFree(c->path);
  xmlFree(c);
}

// Attaches a cursor; without one the node is dropped and NULL given.
xmlNodePtr with_cursor(xmlNodePtr node, cs_cursor_t *c) {
  if (!c) {
    xerr_error("out of memory");
    xmlFreeNode(node);
    return nullptr;
  }
  node->_private = c;
  return node;
}

// dn_ref is an index into ddc_node; a negative or too large value means there is no referenced
// entry and gives null.
const ddc_node_t *ref_of(const ddc_node_t *s) {
  if (!s || s->dn_ref < 0 || (size_t)s->dn_ref >= ddc_node_count) return nullptr;
  return &ddc_node[s->dn_ref];
}

// Follows one reference only, and only for an alias. An alias whose reference is out of range
// stands for itself, so a non-null argument never gives null.
const ddc_node_t *target_of(const ddc_node_t *s) {
  const ddc_node_t *r = ref_of(s);
  return s && s->dn_type == DDC_TYPE_ALIAS && r ? r : s;
}

// A flag counts whether it is set on the entry or on the one it refers to, for entries of any
// type, not just aliases.
bool either1(const ddc_node_t *s, uint32_t flag) {
  const ddc_node_t *r = ref_of(s);
  return s && ((s->dn_flags1 & flag) || (r && (r->dn_flags1 & flag)));
}

bool either2(const ddc_node_t *s, uint32_t flag) {
  const ddc_node_t *r = ref_of(s);
  return s && ((s->dn_flags2 & flag) || (r && (r->dn_flags2 & flag)));
}

// Types outside the table use the string row, so the index stays in range for any number.
const type_info_t &type_row(unsigned type) {
  return type_info[type < DDC_TYPE_COUNT ? type : DDC_TYPE_STRING];
}

bool no_text(const ddc_node_t *s) {
  return s && (type_row(s->dn_type).ti_flags & TYPE_NO_TEXT);
}

// Null covers both a missing field and a field without a value; cs_build_node then falls back to
// dn_name.
const char *alt_name(const ddc_node_t *s) {
  if (!s || !bmapz_is_set(s->dn_bitmap, 6, DDC_FIELD_ALT_NAME)) return nullptr;
  const ddc_field_t *f = dsf_find_field(s, DDC_FIELD_ALT_NAME);
  return f && f->df_value ? f->df_value : nullptr;
}

// The range guards indexing of dom_model_table, so it and the table have to change together.
bool valid_model(int model) {
  return model >= 1 && model <= 25;
}

// Collections get no element of their own in the output: finish and expand_children put their
// entries in their place. An invalid model is reported and treated as not a collection.
bool is_collection(db_obj_t object) {
  int m = ddl_object_model(object);
  if (!valid_model(m)) {
    dom_invalid_model(m);
    return false;
  }
  switch (m) {
  case 4:
  case 6:
  case 8:
  case 10:
  case 13:
  case 14:
  case 17:
  case 21:
  case 24:
    return true;
  default:
    return false;
  }
}

// When the model is invalid or has no value handler, the result is null with length 0, so the
// length is defined on every path.
const void *model_value(db_obj_t object, const ddc_node_t *s, size_t *length) {
  int m = ddl_object_model(object);
  *length = 0;
  if (!valid_model(m) || !dom_model_table[m].dm_value) return nullptr;
  return dom_model_table[m].dm_value(object, s, length);
}

// The value of an object as text, in a buffer of xmlMalloc.
char *value_text(db_obj_t object, const ddc_node_t *s) {
  unsigned type;
  bool group = ddl_object_test_flag(object, DDL_GROUP);
  bool alt = ddl_object_test_flag(object, DDL_ALT_VALUE);
  // The order of tests matters. An identifier of a group takes a group type first, even when
  // DDL_ALT_VALUE is also set; that flag alone selects DDC_TYPE_ALT only for kinds 1 and 18.
  // Anything else is formatted by its declared type.
  if (group && either1(s, DDC_IDENTIFIER) && !either1(s, DDC_VALUE_CHILD))
    type = alt ? DDC_TYPE_ALT_GROUP_ID : DDC_TYPE_GROUP_ID;
  else if (alt && (s->dn_kind == 1 || s->dn_kind == 18))
    type = DDC_TYPE_ALT;
  else
    type = s->dn_type;
  const type_info_t &row = type_row(type);
  size_t len = 0;
  const void *value = model_value(object, s, &len);
  // Measures first, then allocates one byte more for the terminator. A type without a length
  // function gives n = 0, hence an empty string rather than null; null is left to mean that
  // allocation failed.
  size_t n = row.ti_length ? row.ti_length(s, value, &len, 0x80) : 0;
  auto *buf = static_cast<char *>(xmlMalloc(n + 1));
  if (!buf) return nullptr;
  buf[0] = '\0';
  // The length function was handed len by pointer, so value and len are fetched again as a
  // matching pair before the copy.
  value = model_value(object, s, &len);
  if (ddl_object_is_variable(object, value, len)) {
    // With n = 12 and len = 8, eight bytes are copied and the terminator goes to buf[8]; with n =
    // 5 and len = 8, five are copied and it goes to buf[5].
    size_t k = n < len ? n : len; // never past the stored value
    memcpy(buf, value, k);
    buf[k] = '\0';
  } else if (row.ti_format) {
    row.ti_format(s, value, buf, n, 0x80);
    buf[n] = '\0';
  }
  return buf;
}

// An element named by a value: the value must be a name.
xmlNodePtr value_named(const char *text) {
  xmlNodePtr e = nullptr;
  // xmlValidateName returns 0 for a valid name, and its second argument 0 permits no surrounding
  // blanks. A value such as "10" starts with a digit, so it is reported and gives null.
  if (text && *text && xmlValidateName(BAD_CAST text, 0) == 0)
    e = xmlNewNode(nullptr, BAD_CAST text);
  if (!e) xerr_error("Unable to create xml node");
  return e;
}

// A null object counts as documented, which covers the cursor of the top node, where object is
// null.
bool undocumented_object(db_obj_t object) {
  return object && is_undocumented(object, ddl_object_schema(object));
}

// Steps shared by the child and next callbacks once X stands for K.
xmlNodePtr finish(db_obj_t k, xmlNodePtr x) {
  // Takes over x, which must already carry its cursor. The node returned may be x, a wrapper
  // around it, or an entry of the collection it stood for; on null, x has been released.
  xmlNodePtr result = x;
  const ddc_node_t *ks = ddl_object_schema(k);
  if (is_undocumented(k, ks)) {
    xmlNodePtr w = cs_wrap_undocumented(cursor_of(x));
    if (!w) {
      cs_delete_node(x);
      return nullptr;
    }
    // Wrapper and element each have a cursor of their own, so cs_delete_node must release them one
    // by one.
    xmlAddChild(w, x);
    result = w;
  }
  if (is_collection(k)) {
    // The entry is fetched before the collection's node is deleted, because the fetch reads that
    // node's cursor. cs_get_child_node calls finish again, so a collection directly inside another
    // is resolved by the same steps. An empty one gives null.
    xmlNodePtr entry = cs_get_child_node(result);
    cs_delete_node(result);
    result = entry;
    if (!result) return nullptr;
    // The entry may itself be wrapped; x then moves to the inner element, while result keeps the
    // wrapper for the caller.
    x = named(result, kUndocumented) && result->children ? result->children : result;
  }
  // A value goes into an element (a text node cannot hold one).
  if (x->type == XML_ELEMENT_NODE && either1(target_of(ks), DDC_VALUE_CHILD)) {
    db_obj_t g = db_first_element(cs_db_info.database, k, 0, 0, 1);
    // The first element below k supplies the value. Because its parent has DDC_VALUE_CHILD,
    // cs_build_node normally returns bare text for it, which becomes the content of x.
    if (g && !no_text(target_of(ddl_object_schema(g)))) {
      if (xmlNodePtr v = cs_build_node(g)) xmlAddChild(x, v);
    }
  }
  return result;
}

// The private copy: a new file (never through a link planted at the name),
// readable by its owner only. The source is a regular file no larger than a
// database can be (its size is a 32-bit word); a FIFO or a device is refused
// at once, never waited for.
bool copy_private(const char *dst, const char *src) {
  // O_NONBLOCK lets the open of a FIFO return without a writer. The fstat that follows examines
  // the opened descriptor, so the type and size checked belong to the file that is read.
  int in = open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > UINT32_MAX) {
    close(in);
    return false;
  }
  // O_EXCL makes an existing name an error, which is why open_private_copy unlinks the name
  // beforehand.
  int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may accept fewer bytes than asked, so the loop resumes at done: after 4096 of 65536
    // bytes, the next call offers the remaining 61440. An interrupted call is repeated and adds
    // nothing to done.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // Some write errors surface only at close, so its result counts too. A failed copy is removed
  // and no partial file stays behind.
  if (close(out) != 0) ok = false;
  if (!ok) unlink(dst);
  return ok;
}

db_handle_t open_private_copy(const char *path) {
  char copy[1024];
  // The process id keeps names of concurrent processes apart: path "/var/db" in process 42 gives
  // "/var/db-42". A result of 1024 or more means the name was cut short, and it is refused before
  // anything is unlinked.
  int n = snprintf(copy, sizeof copy, "%s-%d", path ? path : "", (int)getpid());
  if (!path || n < 0 || (size_t)n >= sizeof copy) {
    xerr_error("file copy of database failed");
    return nullptr;
  }
  // Clears a file left under the same name by an earlier process with this id; otherwise the
  // exclusive create would fail.
  unlink(copy);
  if (!copy_private(copy, path)) {
    xerr_error("file copy of database failed");
    return nullptr;
  }
  ddl_schema_open(nullptr, "dbroot", DDL_SCHEMA_ID);
  db_handle_t db = db_open(copy, 0, 1, 1, 0);
  unlink(copy); // the copy lives on as the open mapping only
  if (!db) {
    xerr_error("error in opening database");
    return nullptr;
  }
  if (ddl_debug & DDL_DEBUG_LOCK) dbgout("flocking database");
  // The lock is held beyond this function, until cs_direct_access_final releases it.
  dbm_lock(static_cast<dbm_t>(db_dbm(db)));
  cs_db_info.database = db;
  // Walks start from the root that ddl_groups_create returns, not from db_root_get directly.
  cs_db_info.root = ddl_groups_create(db, db_root_get(db), 16);
  return db;
}

// Children of object into parent, as a complete copy shows them.
void expand_children(db_obj_t object, xmlNodePtr parent) {
  // Recurses depth first. A deleted object is skipped with everything below it, and a collection's
  // entries go straight into parent. The nodes made here get no cursor, so freeing the top of the
  // copy frees them all.
  db_handle_t db = cs_db_info.database;
  for (db_obj_t c = db_get_next_traverse(db, object, nullptr); c;
       c = db_get_next_traverse(db, object, c)) {
    if (ddl_object_flags(c) & DDL_DELETED) continue;
    if (is_collection(c)) {
      expand_children(c, parent);
      continue;
    }
    xmlNodePtr x = cs_build_node(c);
    if (!x) continue;
    // A text node has no children, and adding it may merge it into the
    // text before it (which frees it): nothing is expanded into it.
    bool element = x->type == XML_ELEMENT_NODE;
    if (undocumented_object(c)) {
      xmlNodePtr w = xmlNewNode(nullptr, BAD_CAST kUndocumented);
      if (!w) {
        xmlFreeNode(x);
        continue;
      }
      xmlAddChild(w, x);
      xmlAddChild(parent, w);
    } else {
      xmlAddChild(parent, x);
    }
    // Children go into x even when it was wrapped, so they end up inside the element and not
    // beside it. The type was read earlier because x may no longer exist here.
    if (element) expand_children(c, x);
  }
}

// The configuration attributes of a copy point at the namespace the
// original's do (a copy drops a namespace declared nowhere).
void restore_ns(xmlNodePtr from, xmlNodePtr to) {
  // Walks both trees in step, so they must have the same shape: it has to run straight after the
  // copy, before expand_children adds nodes. The copied top node has no next sibling, which ends
  // the outer loop after one round.
  for (; from && to; from = from->next, to = to->next) {
    xmlAttrPtr a = from->properties, b = to->properties;
    for (; a && b; a = a->next, b = b->next)
      b->ns = a->ns;
    restore_ns(from->children, to->children);
  }
}

} // namespace

extern "C" {

// The returned handle is the context to pass to cs_direct_access_final.
void *cs_direct_access_init(const char *path) {
  db_handle_t db = open_private_copy(path);
  if (!db) {
    xerr_error("Error in opening database");
    return nullptr;
  }
  register_get_first_node(cs_get_first_node);
  register_get_next_node(cs_get_next_node);
  register_get_child_node(cs_get_child_node);
  register_get_parent_node(cs_get_parent_node);
  register_get_all_nodes(cs_get_all_nodes);
  register_get_ref_node(cs_get_ref_node);
  register_delete_node(cs_delete_node);
  register_delete_all_nodes(cs_delete_all_nodes);
  register_is_node_container(cs_is_node_container);
  register_is_node_equal(cs_is_node_equal);
  register_get_all_nodeset(cs_get_all_nodeset);
  register_delete_nodeset(cs_delete_nodeset);
  // Created with no owning node, so freeing a tree does not free it. The attributes set by
  // cs_build_node point to it, and it must outlive their use.
  cs_db_info.ns = xmlNewNs(nullptr, BAD_CAST ns_quarn_config(), BAD_CAST "quarn");
  if (!cs_db_info.ns) {
    xerr_error("Unable to create namespace node");
    return nullptr;
  }
  return db;
}

void cs_direct_access_final(void *ctx) {
  if (ctx) {
    auto db = static_cast<db_handle_t>(ctx);
    if (ddl_debug & DDL_DEBUG_LOCK) dbgout("funlocking database");
    // The lock belongs to the open database, so it is released before db_close ends the handle.
    dbm_unlock(static_cast<dbm_t>(db_dbm(db)));
    db_close(db);
    db_user_refresh();
    // The shared pointers are cleared only if they still refer to this handle, so closing one
    // database leaves another current one in place.
    if (cs_db_info.database == db) {
      cs_db_info.database = nullptr;
      cs_db_info.root = nullptr;
    }
  }
  if (cs_db_info.ns) {
    xmlFreeNsList(cs_db_info.ns);
    cs_db_info.ns = nullptr;
  }
}

// Returns a node without a cursor; walk callbacks attach one, while expand_children leaves it
// bare. Null means the object has no parent reference or schema, its name is unusable, or memory
// ran out.
xmlNodePtr cs_build_node(db_obj_t object) {
  if (!object || ddl_object_parent_ref(object) == DM_NONE) return nullptr;
  const ddc_node_t *s = ddl_object_schema(object);
  if (!s) return nullptr;
  const ddc_node_t *t = target_of(s);
  db_obj_t po = ddl_object_parent(object);
  const ddc_node_t *p = po ? target_of(ddl_object_schema(po)) : nullptr;
  const char *alt = alt_name(s);
  const char *name = alt ? alt : s->dn_name;
  bool changed = ddl_object_test_flag(object, DDL_CHANGED);
  bool group = ddl_object_test_flag(object, DDL_GROUP);
  char gname[1024] = "";
  if (group) ddl_groups_get_name(cs_db_info.database, object, gname, sizeof gname, 1);

  char *text = value_text(object, s);
  if (!text) {
    xerr_error("out of memory");
    return nullptr;
  }
  xmlNodePtr e;
  bool with_text = false;
  // The value itself becomes the element name here: a keyword with value "static" gives an empty
  // element static, with no text. This test precedes the text case, so a keyword under a
  // value-child parent is still an element.
  if (s->dn_type == DDC_TYPE_KEYWORD ||
      (s->dn_count && either1(s, DDC_KEYWORD_NAMED) && !either1(s, DDC_IDENTIFIER))) {
    // Under a parent with DDC_VALUE_CHILD the result is plain text. It returns at once because a
    // text node cannot carry the group and changed attributes added below.
    e = value_named(text);
  } else if (p && either1(p, DDC_VALUE_CHILD) && !no_text(t)) {
    e = xmlNewText(BAD_CAST text);
    xmlFree(text);
    // An identifier under such a parent is shown as a name element, for example name with text
    // "eth0", unless the schema gives an alternative name, which then wins.
    return e;
  } else if (either1(s, DDC_IDENTIFIER) && p && p->dn_key == 1 && !alt) {
    e = xmlNewNode(nullptr, BAD_CAST "name");
    with_text = true;
  } else {
    e = name && *name ? xmlNewNode(nullptr, BAD_CAST name) : nullptr;
    with_text = true;
  }
  if (e) {
    // gname starts out empty, so a group whose name was not filled in gets no attribute.
    if (group && gname[0]) xmlNewNsProp(e, cs_db_info.ns, BAD_CAST "group", BAD_CAST gname);
    if (changed) xmlNewNsProp(e, cs_db_info.ns, BAD_CAST "changed", BAD_CAST "changed");
    if (with_text && !no_text(t)) xmlAddChild(e, xmlNewText(BAD_CAST text));
  }
  // libxml2 copies names and text content, so the buffer can be freed once the node is built.
  xmlFree(text);
  return e;
}

xmlNodePtr cs_wrap_undocumented(cs_cursor_t *cursor) {
  if (!cursor) return nullptr;
  // The wrapper's cursor will release a reference of its own on the object, so one is taken first
  // and given back if the cursor cannot be made. The wrapper is returned empty; finish puts the
  // element inside.
  db_make_ref(cs_db_info.database, cursor->object, 1);
  cs_cursor_t *c = cursor_new(cursor, cursor->depth, cursor->depth, cursor->object, cursor->parent);
  if (!c) {
    xerr_error("out of memory");
    db_clear_ref(cs_db_info.database, cursor->object, 1);
    return nullptr;
  }
  xmlNodePtr w = xmlNewNode(nullptr, BAD_CAST kUndocumented);
  if (!w) {
    cursor_free(c);
    return nullptr;
  }
  w->_private = c;
  return w;
}

xmlNodePtr cs_get_first_node(void) {
  if (!cs_db_info.database) return nullptr;
  xmlNodePtr e = xmlNewNode(nullptr, BAD_CAST "configuration");
  if (!e) return nullptr;
  // A null object marks the top of the tree; the callbacks then use cs_db_info.root in its place.
  cs_cursor_t *c = cursor_new(nullptr, 1, 0, nullptr, cs_db_info.root);
  if (!c) {
    xerr_error("out of memory");
    xmlFreeNode(e);
    return nullptr;
  }
  c->path[0] = cs_db_info.root;
  c->depth = 1;
  e->_private = c;
  db_make_ref(cs_db_info.database, cs_db_info.root, 1);
  return e;
}

xmlNodePtr cs_get_child_node(xmlNodePtr node) {
  // A filled wrapper answers from its own content: the element is detached and handed over with
  // the cursor it already has, so the caller now owns it separately.
  if (named(node, kUndocumented) && node->children) {
    xmlNodePtr child = node->children;
    xmlUnlinkNode(child);
    return child;
  }
  cs_cursor_t *cur = cursor_of(node);
  db_handle_t db = cs_db_info.database;
  if (!cur || !db) return nullptr;
  db_obj_t p = cur->object ? cur->object : cs_db_info.root;
  db_obj_t k = db_first_element(db, p, 0, 0, 1);
  if (!k) return nullptr;
  // A hidden element is passed over by taking its first child, with the hidden element as parent.
  // If it has no children, the step finds nothing.
  if (either2(target_of(ddl_object_schema(k)), DDC_HIDDEN)) {
    db_make_ref(db, k, 1);
    db_obj_t k2 = db_first_element(db, k, 0, 0, 1);
    if (!k2) return nullptr;
    p = k;
    k = k2;
  }
  xmlNodePtr x = cs_build_node(k);
  if (!x) return nullptr;
  cs_cursor_t *c = cursor_new(cur, cur->depth + 1, cur->depth, k, p);
  if (!with_cursor(x, c)) return nullptr;
  // The last path entry is the parent of the node's object. From a cursor of depth 2, two entries
  // are copied into room for three, p goes to path[2] and depth becomes 3.
  c->path[c->depth++] = p; // capacity depth + 1: room for one more
  db_make_ref(db, p, 1);
  return finish(k, x);
}

xmlNodePtr cs_get_next_node(xmlNodePtr node) {
  cs_cursor_t *cur = cursor_of(node);
  db_handle_t db = cs_db_info.database;
  if (!cur || !db) return nullptr;
  // Siblings share their ancestors, so the path is copied unchanged and only object moves on. From
  // the top node, whose object is null, the step yields the first element under the root.
  db_obj_t p = cur->parent ? cur->parent : cs_db_info.root;
  db_obj_t o = cur->object, n;
  if (!o)
    n = db_first_element(db, p, 0, 0, 1);
  else if (named(node, kUndocumented))
    n = db_next_element(db, p, o, 0, 0, 1);
  else if (undocumented_object(o))
    return nullptr; // asked of the wrapper instead
  else
    n = db_next_element(db, p, o, 0, 0, 1);
  if (!n) return nullptr;
  xmlNodePtr x = cs_build_node(n);
  if (!x) return nullptr;
  if (!with_cursor(x, cursor_new(cur, cur->depth, cur->depth, n, p))) return nullptr;
  return finish(n, x);
}

xmlNodePtr cs_get_parent_node(xmlNodePtr node) {
  cs_cursor_t *cur = cursor_of(node);
  // A complete copy's cursor has no path: it has no parent to give.
  if (!cur || cur->depth == 0 || !cur->path || !cs_db_info.database) return nullptr;
  // The parent of an element inside a wrapper is the wrapper, made anew with the same object and
  // path. Asking again from that wrapper moves up to the real parent.
  if (!named(node, kUndocumented) && undocumented_object(cur->object))
    return cs_wrap_undocumented(cur);
  // With path [r, a, b] and depth 3, the new node stands for b, its parent is a, and its path is
  // [r, a]. At depth 1 there is no grandparent and the parent field is null.
  db_obj_t pp = cur->path[cur->depth - 1];
  db_obj_t gp = cur->depth >= 2 ? cur->path[cur->depth - 2] : nullptr;
  if (!pp) return nullptr;
  xmlNodePtr x = cs_build_node(pp);
  if (!x) return nullptr;
  if (!with_cursor(x, cursor_new(cur, cur->depth - 1, cur->depth - 1, pp, gp))) return nullptr;
  db_make_ref(cs_db_info.database, pp, 1);
  return x;
}

// Returns a detached deep copy with the whole subtree filled in. A node without a cursor is
// returned as it is, so the result is not always a new node.
xmlNodePtr cs_get_all_nodes(xmlNodePtr node) {
  cs_cursor_t *cur = cursor_of(node);
  if (!cur) return node;
  db_obj_t o = cur->object ? cur->object : cs_db_info.root;
  xmlNodePtr copy = xmlCopyNode(node, 1);
  if (!copy) return nullptr;
  restore_ns(node, copy);
  // Cursors stay with the original nodes; sharing one would let two nodes free it.
  copy->_private = nullptr;
  for (xmlNodePtr c = copy->children; c; c = c->next)
    c->_private = nullptr;
  // A wrapper's children belong inside the element it wraps.
  xmlNodePtr into = copy;
  if (named(copy, kUndocumented) && copy->children && copy->children->type == XML_ELEMENT_NODE)
    into = copy->children;
  // An element that already starts with text holds its value and is not expanded.
  if (into->type == XML_ELEMENT_NODE && (!into->children || into->children->type != XML_TEXT_NODE))
    expand_children(o, into);
  // The copy needs a cursor so that the delete callbacks will free it, but it holds no object and
  // so releases no database reference.
  cs_cursor_t *fresh = cursor_new(nullptr, 0, 0, nullptr, nullptr);
  if (!fresh) {
    xmlFreeNode(copy);
    return nullptr;
  }
  fresh->depth = 1;
  copy->_private = fresh;
  return copy;
}

xmlNodePtr cs_get_ref_node(xmlNodePtr node) {
  // The same node is shared, not copied; each call must be matched by one more cs_delete_node.
  if (cs_cursor_t *c = cursor_of(node)) c->references++;
  return node;
}

// Drops one reference and frees the node at zero. A node without a cursor is left alone, since it
// has no count to go by.
void cs_delete_node(xmlNodePtr node) {
  cs_cursor_t *c = cursor_of(node);
  if (!c) return;
  if (--c->references > 0) return;
  if (named(node, kUndocumented) && node->children) {
    xmlNodePtr child = node->children;
    // The wrapped element is detached first because xmlFreeNode would free it along with the
    // wrapper, regardless of its cursor or any references still held on it.
    xmlUnlinkNode(child);
    if (cursor_of(child))
      cs_delete_node(child);
    else
      xmlFreeNode(child);
  }
  cursor_free(c);
  node->_private = nullptr;
  xmlFreeNode(node);
}

// Frees at once, whatever the reference count. Only the top node's cursor is released, which suits
// a complete copy, whose inner nodes have none.
void cs_delete_all_nodes(xmlNodePtr node) {
  if (!node) return;
  if (cs_cursor_t *c = cursor_of(node)) {
    node->_private = nullptr;
    cursor_free(c);
  }
  xmlFreeNode(node);
}

int cs_is_node_container(xmlNodePtr node) {
  cs_cursor_t *c = cursor_of(node);
  if (!c) return 0;
  return is_collection(c->object ? c->object : cs_db_info.root) ? 1 : 0;
}

// Compares database positions, not node addresses, so two nodes built separately for one object
// are equal, as are a wrapper and the element inside it.
int cs_is_node_equal(xmlNodePtr a, xmlNodePtr b) {
  cs_cursor_t *x = cursor_of(a), *y = cursor_of(b);
  return x && y && x->object == y->object && x->parent == y->parent ? 1 : 0;
}

xmlNodeSetPtr cs_get_all_nodeset(xmlNodeSetPtr set) {
  if (!set) return nullptr;
  auto *out = static_cast<xmlNodeSetPtr>(xmlMalloc(sizeof(xmlNodeSet)));
  if (!out) {
    xerr_error("out of memory");
    return nullptr;
  }
  out->nodeNr = set->nodeNr;
  // For nodeNr 3 and nodeMax 10, ten slots are allocated, three are filled and seven stay null. A
  // capacity below the count is raised to the count.
  out->nodeMax = set->nodeMax > set->nodeNr ? set->nodeMax : set->nodeNr;
  out->nodeTab = nullptr;
  if (out->nodeMax > 0) {
    // The table holds the whole capacity: a set grown in place stays inside it.
    out->nodeTab = static_cast<xmlNodePtr *>(xmlMalloc(sizeof(xmlNodePtr) * (size_t)out->nodeMax));
    if (!out->nodeTab) {
      xerr_error("out of memory");
      xmlFree(out);
      return nullptr;
    }
    memset(out->nodeTab, 0, sizeof(xmlNodePtr) * (size_t)out->nodeMax);
  }
  // A slot is null where a copy failed; cs_delete_nodeset copes, because cs_delete_node ignores
  // null.
  for (int i = 0; i < set->nodeNr; i++)
    out->nodeTab[i] = cs_get_all_nodes(set->nodeTab[i]);
  return out;
}

void cs_delete_nodeset(xmlNodeSetPtr set) {
  if (!set) return;
  if (set->nodeTab) {
    for (int i = 0; i < set->nodeNr; i++) {
      // Each node loses one reference, so a node also held elsewhere survives the set.
      cs_delete_node(set->nodeTab[i]);
      set->nodeTab[i] = nullptr;
    }
    xmlFree(set->nodeTab);
    set->nodeTab = nullptr;
  }
  set->nodeNr = set->nodeMax = 0;
  xmlFree(set); // an empty set too: nothing else frees it
}

} // extern "C"
