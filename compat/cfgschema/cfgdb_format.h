// Layout of the configuration objects inside a database file. Every field
// is a little-endian 32-bit word; offsets count from the mapping's start
// and 0 stands for none.
#ifndef QUARN_CFGDB_FORMAT_H
#define QUARN_CFGDB_FORMAT_H

#include <cstdint>

namespace cfgdb_format {

constexpr uint32_t kMagic = 0x42444351; // "QCDB"
constexpr uint32_t kHeaderSize = 64;

// Header (in the database header area)
enum : uint32_t { H_MAGIC = 0, H_ROOT = 4, H_SCHEMA = 8, H_SCHEMA_COUNT = 12 };

// Object record
enum : uint32_t {
  O_FLAGS = 0,
  O_PARENT = 4, // all bits set: no parent
  O_CHILD = 8,
  O_NEXT = 12,
  O_SCHEMA = 16, // bits 0-15 schema node, 16-23 data model
  O_VALUE = 20,
  O_VALUE_LEN = 24,
  O_GROUP = 28,
  O_SIZE = 32
};

// Schema node record
enum : uint32_t {
  S_NAME = 0,
  S_ALT = 4,
  S_TYPE = 8, // bits 0-15 type code, 16-31 count
  S_FLAGS1 = 12,
  S_FLAGS2 = 16,
  S_KIND = 20, // bits 0-7 kind, 8-15 key
  S_REF = 24,  // all bits set: none
  S_SIZE = 28
};

} // namespace cfgdb_format

#endif
