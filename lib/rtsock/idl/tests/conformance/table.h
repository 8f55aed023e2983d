// Conformance tables: what a message family's field tables and examples
// state, one file per family (format in docs/codec.md, "Conformance tables").
// The harness derives its cases from these rows and checks the generated
// codec against them; nothing here is read from the descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace conformance {

using Bytes = std::vector<uint8_t>;

struct Where {
  std::string file;
  int line = 0;
  std::string str() const { return file + ":" + std::to_string(line); }
};

// One row of a field table.
struct FieldRow {
  Where at;
  uint32_t tag = 0;
  std::string name; // "-": named freely
  // u8..u64, i8..i64, bytes, bytes[N], u16-list, u32-list, wrapped-u16, wrapped-u32,
  // wrapped-u32-list, or a record, union or element type
  std::string type;
  std::string rule; // >=N, 1/2/4/8, <=N, str, nest, elem, ptr, union, packed, list, wrap, any
  int64_t idr = -1; // IDR offset with every variable part empty; -1: not stated
  bool af = false;  // an address family: mapped in TLV, the host number in positional forms
};

struct TypeTable {
  Where at;
  std::string name;
  std::vector<std::string> dialects{"tlv32", "idr"};
  std::map<std::string, uint32_t> size;              // dialect -> zeroed encoding
  std::map<std::string, std::vector<uint32_t>> tags; // dialect -> top-level tags, zeroed
  int32_t truncated = -1;                            // positional decode of a cut encoding
  bool truncated_short = false; // or: -1, or a result within the cut (elements left out)
  std::vector<FieldRow> fields;
};

// A discriminant of a union (envelope kind, info type number) and its member.
struct Dispatch {
  Where at;
  std::string union_name;
  uint32_t disc = 0;
  std::string type;
};

using Sets = std::vector<std::pair<std::string, std::string>>;

// A record built from field values and its encoding: encodes to `hex` (or to
// `length` bytes) and, unless one-way, decodes back to the same values.
struct Image {
  Where at;
  std::string type, dialect;
  bool masked = false;
  std::vector<std::string> mask; // paths whose bits are set
  bool oneway = false;
  Sets sets;
  bool has_hex = false;
  Bytes hex;
  int64_t length = -1;
};

// Wire bytes and what decoding them gives: the result and field values.
struct Decode {
  Where at;
  std::string type, dialect;
  bool masked = true;
  int32_t result = 0;
  Bytes hex;
  Sets expect;
};

struct Tables {
  std::vector<TypeTable> types;
  std::vector<Dispatch> dispatch;
  std::vector<Image> images;
  std::vector<Decode> decodes;
  std::vector<std::string> errors; // file:line: message
  std::vector<std::string> files;
};

// Reads every *.table file of dir (sorted by name).
Tables load(const std::string &dir);
// Parses one file's text; errors go to t.errors.
void parse(const std::string &file, const std::string &text, Tables &t);
// "0a 0b", "0a0b", "00*16" (a byte repeated): false on bad input.
bool parse_hex(const std::string &word, Bytes &out);

} // namespace conformance
