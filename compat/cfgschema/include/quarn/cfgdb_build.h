// Writes configuration databases: schema nodes and objects, in order, into
// a new database file. The fixture tool and the tests build with it.
#ifndef QUARN_CFGDB_BUILD_H
#define QUARN_CFGDB_BUILD_H

#include <cstdint>
#include <string>
#include <vector>

namespace cfgdb {

// Namespace of the attributes that set what an element cannot show.
constexpr const char *kAttrNs = "urn:quarn:cfgdb";

struct Schema {
  std::string name;
  std::string alt_name; // empty: none
  uint16_t type = 1;
  uint16_t count = 0;
  uint32_t flags1 = 0, flags2 = 0;
  uint8_t kind = 0, key = 0;
  int ref = -1;
};

struct Object {
  int parent = -1;
  int schema = 0;
  uint32_t flags = 0;
  uint8_t model = 1;
  bool has_value = false;
  std::string value, group;
  std::vector<int> children;
};

class Builder {
public:
  Builder(); // schema node 0 and object 0: the root "configuration"
  int schema(const Schema &s);
  // A child of parent (appended after its other children).
  int object(int parent, int schema, uint32_t flags = 0, uint8_t model = 1);
  int leaf(int parent, int schema, const std::string &value, uint32_t flags = 0);
  Object &at(int i) { return objects_[(size_t)i]; }
  static constexpr int root = 0;
  // Elements below a "configuration" document element; false with *err.
  bool from_xml_file(const std::string &path, std::string *err);
  bool from_xml_text(const std::string &text, std::string *err);
  // A new database file (an existing one is replaced); false with *err.
  bool write(const std::string &path, std::string *err) const;

private:
  std::vector<Schema> schemas_;
  std::vector<Object> objects_;
};

} // namespace cfgdb

#endif
