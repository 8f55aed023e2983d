// Field access by path over the codec descriptors: build records from
// `path=value` pairs, print decoded records, fill records for sweeps.
// C++ only; used by idl-hex and the tests.
#pragma once

#include <quarn/idl.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarn::idl {

// Looks a type up by name in a registry returned by a generated `*_types()` function.
const idl_type *find_type(const idl_type *const *types, size_t n, std::string_view name);

// Sets one field: `a.b[2].c` = value. Sequences grow to the index; blocks come
// from malloc and are freed by idl_tlv_release(..., free_cb) (see Heap).
// Values: integers (decimal, 0x hex, negative for signed fields); byte arrays and
// strings as hex ("0a0b0c" or "0a:0b:0c"); other arrays and scalar lists
// comma-separated; a union's discriminant by its name, its member's fields after it.
bool set_value(const idl_type *t, void *rec, std::string_view path, std::string_view value,
               std::string *err);
// Frees what set_value and set_mask allocated for rec (and mask, may be NULL).
void free_built(const idl_type *t, void *rec, void *mask);
// Hex digits in pairs (blanks, tabs, newlines and ':' ignored) appended to out;
// false on an odd count or a non-hex digit.
bool parse_hex(std::string_view in, std::vector<uint8_t> *out);
// Sets the presence bits along a path in a TLV mask (element masks are allocated
// for the sequence's current count).
bool set_mask(const idl_type *t, const void *rec, void *mask, std::string_view path,
              std::string *err);

// "path=value" for every field: with a mask, the fields it marks present;
// without one, every field that is not zero.
std::string format(const idl_type *t, const void *rec, const void *mask);

// Deterministic pseudo-random content for every field (sequences of 0 to 3
// elements, strings of 0 to 5 bytes), blocks from alloc.
void fill(const idl_type *t, void *rec, std::mt19937_64 &rng, idl_alloc_fn alloc, void *ctx);

// A malloc-backed allocator that counts live blocks and can fail on request.
struct Heap {
  std::unordered_set<void *> live;
  uint64_t allocs = 0, frees = 0, bad_frees = 0;
  int64_t fail_at = -1; // the allocation with this number returns NULL
  static void *alloc_cb(uint32_t size, void *ctx);
  static void free_cb(void *p, void *ctx);
  ~Heap();
};

} // namespace quarn::idl
