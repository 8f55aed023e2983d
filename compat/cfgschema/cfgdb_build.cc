/*
 * Builds a configuration tree in memory and writes it as one binary database file. The tree comes
 * from direct calls to schema(), object() and leaf(), or from an XML document that XmlLoader
 * walks. Schemas and objects sit in two vectors and refer to one another by index; write() turns
 * object links into byte offsets from the start of the mapping. A parent has to be added before
 * its children, which write() relies on when it works out depths.
 */
#include "quarn/cfgdb_build.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "cfgdb_format.h"
#include "quarn/cfgschema_db.h"
#include "quarn/dbm.h"
#include "quarn/plat_const.h"

using namespace cfgdb_format;

namespace cfgdb {

// Entry 0 of both vectors stands for the document element, so the XML loader adds only what lies
// below it.
Builder::Builder() {
  Schema top;
  top.name = "configuration";
  top.type = DDC_TYPE_CONTAINER;
  schemas_.push_back(top);
  objects_.push_back(Object{});
}

int Builder::schema(const Schema &s) {
  schemas_.push_back(s);
  return (int)schemas_.size() - 1;
}

// The parent is looked up by index after the push_back, which may move the vector; a reference
// taken earlier would dangle. parent must be the index of an existing object.
int Builder::object(int parent, int schema, uint32_t flags, uint8_t model) {
  Object o;
  o.parent = parent;
  o.schema = schema;
  o.flags = flags;
  o.model = model;
  objects_.push_back(o);
  int i = (int)objects_.size() - 1;
  objects_[(size_t)parent].children.push_back(i);
  return i;
}

int Builder::leaf(int parent, int schema, const std::string &value, uint32_t flags) {
  int i = object(parent, schema, flags);
  objects_[(size_t)i].has_value = true;
  objects_[(size_t)i].value = value;
  return i;
}

namespace {

// Looks only at attributes in the kAttrNs namespace. NULL means absent, while a present attribute
// without text gives "".
const char *attr(xmlNodePtr e, const char *name) {
  for (xmlAttrPtr a = e->properties; a; a = a->next)
    if (a->ns && !strcmp((const char *)a->ns->href, kAttrNs) &&
        !strcmp((const char *)a->name, name))
      return a->children && a->children->content ? (const char *)a->children->content : "";
  return nullptr;
}

bool on(xmlNodePtr e, const char *name) {
  const char *v = attr(e, name);
  return v && !strcmp(v, "1");
}

// Trims blanks at both ends and keeps those inside: " a b " becomes "a b". The content is a copy
// that has to be freed here.
std::string text_of(xmlNodePtr e) {
  xmlChar *c = xmlNodeGetContent(e);
  std::string s = c ? (const char *)c : "";
  xmlFree(c);
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool has_elements(xmlNodePtr e) {
  for (xmlNodePtr c = e->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

} // namespace

struct XmlLoader {
  Builder &b;
  std::string *err;

  // Adds one element with a schema of its own, then its children. entry says that the element is a
  // member of a collection: its schema is marked as a key and children() looks for its identifier.
  bool element(int parent, xmlNodePtr e, bool entry) {
    Schema s;
    s.name = (const char *)e->name;
    uint32_t flags = 0;
    if (on(e, "changed")) flags |= DDL_CHANGED;
    if (on(e, "deleted")) flags |= DDL_DELETED;
    const char *group = attr(e, "group");
    if (group) flags |= DDL_GROUP;
    if (on(e, "hidden")) s.flags2 |= DDC_HIDDEN;
    if (on(e, "undocumented")) s.flags2 |= DDC_UNDOCUMENTED;
    bool nested = has_elements(e);
    if (on(e, "keyword"))
      s.type = DDC_TYPE_KEYWORD;
    else if (nested)
      s.type = DDC_TYPE_CONTAINER;
    if (entry) s.key = 1;
    int o = b.object(parent, b.schema(s), flags);
    if (group) b.at(o).group = group;
    // An element without child elements holds its text as a value, even when that text is empty.
    if (!nested) {
      b.at(o).has_value = true;
      b.at(o).value = text_of(e);
      return true;
    }
    return children(o, e, entry);
  }

  // Sibling elements of one name become one collection, where the first
  // stands; an entry's first child "name" is its identifier.
  bool children(int parent, xmlNodePtr e, bool entry) {
    // Names are counted ahead because the first element of a name must already be placed
    // differently when others follow it.
    std::map<std::string, int> seen;
    for (xmlNodePtr c = e->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) seen[(const char *)c->name]++;
    std::map<std::string, bool> done;
    bool first = true;
    for (xmlNodePtr c = e->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      std::string name = (const char *)c->name;
      // Only the very first child element can be the identifier; a later "name", or one with
      // elements inside, is added like any other.
      bool ident = entry && first && name == "name" && !has_elements(c);
      first = false;
      if (ident) {
        Schema s;
        s.name = "identifier";
        s.flags1 = DDC_IDENTIFIER;
        uint32_t flags = on(c, "changed") ? DDL_CHANGED : 0;
        b.leaf(parent, b.schema(s), text_of(c), flags);
        continue;
      }
      // Two "user" elements, each starting with a "name", become one "user" container holding two
      // "user" entries, each with an "identifier" leaf. A single "user" goes straight under the
      // parent and keeps "name" as an ordinary child.
      if (seen[name] == 1) {
        if (!element(parent, c, false)) return false;
        continue;
      }
      if (done[name]) continue;
      done[name] = true;
      Schema s;
      s.name = name;
      s.type = DDC_TYPE_CONTAINER;
      int coll = b.object(parent, b.schema(s), 0, 4);
      for (xmlNodePtr d = c; d; d = d->next)
        if (d->type == XML_ELEMENT_NODE && name == (const char *)d->name && !element(coll, d, true))
          return false;
    }
    return true;
  }
};

static bool load(Builder &b, xmlDocPtr doc, std::string *err) {
  xmlNodePtr top = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!top) {
    *err = "not an XML document";
    return false;
  }
  if (strcmp((const char *)top->name, "configuration") != 0) {
    *err = "document element is not configuration";
    return false;
  }
  XmlLoader l{b, err};
  return l.children(Builder::root, top, false);
}

// Adds to what the builder already holds; nothing is cleared first.
bool Builder::from_xml_file(const std::string &path, std::string *err) {
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  bool ok = load(*this, doc, err);
  // Replaces the general message from load() with one that names the file.
  if (!doc) *err = path + ": cannot be parsed";
  xmlFreeDoc(doc);
  return ok;
}

bool Builder::from_xml_text(const std::string &text, std::string *err) {
  xmlDocPtr doc = xmlReadMemory(text.data(), (int)text.size(), "fixture.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  bool ok = load(*this, doc, err);
  if (!doc) *err = "fixture cannot be parsed";
  xmlFreeDoc(doc);
  return ok;
}

namespace {

// Bytes of the page run, put together in memory. Places are given as offsets from the start of the
// mapping, not as pointers, because the vector moves as it grows.
struct Image {
  std::vector<uint8_t> bytes;
  uint32_t base;
  uint32_t here() const { return base + (uint32_t)bytes.size(); }
  uint32_t reserve(size_t n) {
    uint32_t at = here();
    // Rounds up to a multiple of 4, so 5 bytes take 8. The new bytes are zero, so fields never put
    // read as 0.
    bytes.resize(bytes.size() + ((n + 3) & ~size_t{3}), 0);
    return at;
  }
  void put(uint32_t at, uint32_t v) { memcpy(&bytes[at - base], &v, 4); }
  uint32_t str(const std::string &s) {
    uint32_t at = reserve(s.size() + 1);
    memcpy(&bytes[at - base], s.c_str(), s.size() + 1);
    return at;
  }
};

// An upper bound on what write() lays out. A string takes its length plus at most 4 bytes for the
// terminator and padding, hence 8 for the two strings of each schema or object.
size_t image_size(const std::vector<Schema> &ss, const std::vector<Object> &os) {
  size_t n = ss.size() * S_SIZE + os.size() * O_SIZE;
  for (auto &s : ss)
    n += s.name.size() + s.alt_name.size() + 8;
  for (auto &o : os)
    n += o.value.size() + o.group.size() + 8;
  return n;
}

} // namespace

bool Builder::write(const std::string &path, std::string *err) const {
  // Objects follow their parents: a depth is one more than the parent's.
  std::vector<uint32_t> depth(objects_.size(), 1);
  // The root has depth 1 and its children 2. One pass is enough because object() appends a child
  // after its parent.
  for (size_t i = 1; i < objects_.size(); i++)
    if ((depth[i] = depth[(size_t)objects_[i].parent] + 1) > DDL_MAX_DEPTH) {
      *err = "configuration nested too deep";
      return false;
    }
  size_t need = image_size(schemas_, objects_);
  uint32_t pages = (uint32_t)((need + 4095) / 4096);
  if (pages > DBM_MAX_CONTIG_PAGES) {
    *err = "configuration too large";
    return false;
  }
  // The file grows in steps of 512 KiB: made as large as the objects need,
  // the mapping never moves while they are written.
  uint32_t size = ((pages + 2) * 4096u + 0x7ffffu) & ~0x7ffffu;
  // A process that has the old file open keeps its contents; the new database is a separate file.
  unlink(path.c_str());
  uint32_t opts = DBMF_CREATE | DBMF_WRITE | DBMF_EXCLUSIVE | DBMF_QUIET;
  dbm_t dbm = dbm_open(path.c_str(), nullptr, kHeaderSize, size, &opts);
  if (!dbm) {
    *err = path + ": " + plat_strerror(errno);
    return false;
  }
  void *run = dbm_alloc_pages(dbm, pages);
  if (!run) {
    *err = path + ": no room for the objects";
    dbm_close(dbm);
    unlink(path.c_str());
    return false;
  }
  // The base is the distance of the run from the start of the mapping, so offsets in the image
  // hold unchanged once it is copied there.
  Image im{{}, (uint32_t)(static_cast<char *>(run) - static_cast<char *>(dbm))};
  uint32_t table = im.reserve(schemas_.size() * S_SIZE);
  for (size_t i = 0; i < schemas_.size(); i++) {
    const Schema &s = schemas_[i];
    uint32_t at = table + (uint32_t)(i * S_SIZE);
    uint32_t name = im.str(s.name);
    uint32_t alt = s.alt_name.empty() ? 0 : im.str(s.alt_name);
    im.put(at + S_NAME, name);
    im.put(at + S_ALT, alt);
    // Two values share one word: the type in the low half, the count from bit 16 up. A count of 2
    // adds 0x20000.
    im.put(at + S_TYPE, s.type | (uint32_t)s.count << 16);
    im.put(at + S_FLAGS1, s.flags1);
    im.put(at + S_FLAGS2, s.flags2);
    im.put(at + S_KIND, s.kind | (uint32_t)s.key << 8);
    im.put(at + S_REF, s.ref < 0 ? DM_NONE : (uint32_t)s.ref);
  }
  uint32_t objs = im.reserve(objects_.size() * O_SIZE);
  // Objects have a fixed size, so an offset follows from the index alone and can point to an
  // object not yet filled in. A negative index gives 0.
  auto off = [&](int i) { return i < 0 ? 0u : objs + (uint32_t)i * O_SIZE; };
  for (size_t i = 0; i < objects_.size(); i++) {
    const Object &o = objects_[i];
    uint32_t at = off((int)i);
    im.put(at + O_FLAGS, o.flags);
    im.put(at + O_PARENT, o.parent < 0 ? DM_NONE : off(o.parent));
    im.put(at + O_CHILD, o.children.empty() ? 0 : off(o.children.front()));
    if (o.parent >= 0) {
      auto &sib = objects_[(size_t)o.parent].children;
      // Links the object to the sibling after it in the parent's list. The last child finds no
      // match and keeps the 0 from reserve(), which ends the chain.
      for (size_t k = 0; k + 1 < sib.size(); k++)
        if (sib[k] == (int)i) im.put(at + O_NEXT, off(sib[k + 1]));
    }
    im.put(at + O_SCHEMA, (uint32_t)o.schema | (uint32_t)o.model << 16);
    if (o.has_value) {
      uint32_t v = im.str(o.value);
      im.put(at + O_VALUE, v);
      im.put(at + O_VALUE_LEN, (uint32_t)o.value.size());
    }
    if (!o.group.empty()) im.put(at + O_GROUP, im.str(o.group));
  }
  // The image fits the run because image_size() counted at least as many bytes as were reserved.
  memcpy(run, im.bytes.data(), im.bytes.size());
  char *h = static_cast<char *>(dbm_header(dbm));
  // The header leads a reader to the rest: the root object's offset, then the schema table's
  // offset and its number of entries. It is filled in after the objects are in place.
  uint32_t hv[4] = {kMagic, off(0), table, (uint32_t)schemas_.size()};
  memcpy(h, hv, sizeof hv);
  dbm_sync(dbm);
  dbm_close(dbm);
  return true;
}

} // namespace cfgdb
