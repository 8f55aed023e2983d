// The codec checked against the conformance tables (tables/*.table): for every
// type row block and each of its dialects the zeroed sizes and tag order, the
// field rows (order, names, kinds, tags, positional offsets), cases derived
// from each value rule, every allocation failing in turn, positional decoding
// of every cut encoding, round trips of filled records; the images and
// decodings written in the tables; every listed union discriminant reaching
// its member; the union header rules of every union the tables dispatch on.
// A family adds its table file and the cases appear; nothing here names a type.
#include "table.h"

#include "../idl_test_util.h"
#include "fuzz_check.h"

#include <quarn/rts_af.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

using quarn::idl::Heap;
using namespace conformance;

namespace {

// The test parameters keep pointers into this object (type blocks, images, decodings, dispatch
// rows), so it has to be one object that stays put and unchanged for the whole run. The
// function-local static gives that, and loads the tables on the first call.
const Tables &tables() {
  static const Tables t = load(QUARN_CONFORMANCE_TABLES);
  return t;
}

// Searches the type list by exact name and returns nullptr when nothing matches. The case builders
// store that null instead of failing, so that Tables.Load can report the bad name with its place
// in the table.
const idl_type *type_named(const std::string &name) {
  static const std::vector<const idl_type *> all = idltest::all_types();
  for (const idl_type *t : all)
    if (name == t->name) return t;
  return nullptr;
}

// Only the dialects in this list can be named in a table; another name gives nullptr. A new
// dialect must be added here before a table can use it.
const idl_dialect *dialect_named(const std::string &name) {
  for (const idl_dialect *d : {&idl_dialect_tlv32, &idl_dialect_idr, &idl_dialect_tlv16,
                               &idl_dialect_tlv32n, &idl_dialect_blob})
    if (name == d->name) return d;
  return nullptr;
}

std::string hexs(const Bytes &b) {
  return idltest::tohex(b);
}

// ---- wire helpers in a dialect's shape ----

Bytes wire(const idl_dialect *d, uint64_t v, unsigned w) {
  // Byte i counts from the low end of v and lands at i, or at w - 1 - i when the dialect is
  // big-endian. With w = 4, 0x0102 becomes 02 01 00 00 or 00 00 01 02. Higher bits are dropped, so
  // a caller can write a value one byte too narrow on purpose. w must not exceed 8, or the shift
  // would pass 64 bits.
  Bytes b(w);
  for (unsigned i = 0; i < w; i++)
    b[d->big_endian ? w - 1 - i : i] = uint8_t(v >> (8 * i));
  return b;
}
// The inverse of wire(): it reads w bytes, at most 8, and widens with zeros. It has no bound of
// its own, so the caller must know that w bytes are there.
uint64_t unwire(const idl_dialect *d, const uint8_t *p, unsigned w) {
  uint64_t v = 0;
  for (unsigned i = 0; i < w; i++)
    v |= uint64_t(p[d->big_endian ? w - 1 - i : i]) << (8 * i);
  return v;
}
// One item: tag, length, value, zero bytes to a multiple of 4.
Bytes item(const idl_dialect *d, uint32_t tag, const Bytes &v) {
  Bytes b = wire(d, tag, d->hdr_width);
  // The length states the value alone, never the padding. With a 4-byte header width, a 5-byte
  // value makes 8 + 5 = 13 bytes, padded to 16, while the length still says 5.
  Bytes l = wire(d, v.size(), d->hdr_width);
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), v.begin(), v.end());
  while (b.size() % 4)
    b.push_back(0);
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}
struct Item {
  uint32_t tag;
  size_t start, vstart, len; // header at start, value [vstart, vstart + len)
};
// The top-level items of a TLV encoding.
std::vector<Item> items(const idl_dialect *d, const Bytes &b) {
  std::vector<Item> out;
  unsigned h = d->hdr_width;
  // The loop needs a whole header before it reads one, so fewer trailing bytes than that are
  // ignored. An item's stated length is not compared with the end of b, so this is for bytes the
  // encoder produced, not for the malformed inputs built below.
  for (size_t p = 0; p + 2 * h <= b.size();) {
    Item it{uint32_t(unwire(d, &b[p], h)), p, p + 2 * h, size_t(unwire(d, &b[p + h], h))};
    out.push_back(it);
    // Steps over the value and its padding: a value at 8 of length 5 ends at 13, and the next item
    // starts at 16. An empty value still advances by the header, so the loop ends.
    p = (it.vstart + it.len + 3) & ~size_t(3);
  }
  return out;
}
// Bytes of a pattern that no rule maps to zero.
Bytes pattern(size_t n, uint8_t seed = 0x11) {
  // The default seed gives 11 33 55 77 99 bb dd ff, then 21 and so on. Neighbouring bytes differ,
  // so a swapped byte order or a wrong offset shows, and the low bit keeps each byte non-zero
  // after the sum wraps.
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t(seed + 0x22 * i) | 1;
  return b;
}

// ---- the codec through a dialect ----

// Every encoding and decoding here runs through the copy plans and through
// the table walk alone, which must agree.
Bytes encode(const idl_dialect *d, const idl_type *t, const void *rec, const void *mask) {
  // The first call has no buffer and only returns the size; the second writes into a block of
  // exactly that size. The two results must agree, since every expectation about encoded length in
  // the suites rests on this vector's size.
  Bytes b(idl_encode(d, t, rec, mask, nullptr, 0));
  uint32_t n = idl_encode(d, t, rec, mask, b.data(), uint32_t(b.size()));
  EXPECT_EQ(n, b.size()) << t->name << " " << d->name << ": size query differs from the write";
  // The second encoding is run for its comparison alone: a disagreement between the two ways of
  // encoding is described in differs, and the bytes returned stay those written above.
  std::string differs;
  fuzzcheck::encode(d, t, rec, mask, &differs);
  EXPECT_EQ(differs, "") << t->name << " " << d->name;
  return b;
}

// A record (and, in TLV, its mask) that a decode fills and a release empties.
struct Decoded {
  // One object stands for one decode: construct, run() once, inspect, release(). The record and
  // mask start zeroed, and the heap has to outlive the release because the blocks the record
  // points to are returned to it.
  const idl_dialect *d;
  const idl_type *t;
  Heap heap;
  Bytes rec, mask;
  // Stays false for a positional dialect even when a mask was asked for, so tests shared by both
  // forms can pass true and have the mask apply in TLV only.
  bool masked;
  // Keeps the destructor from releasing a second time after release() has run.
  bool released = false;
  Decoded(const idl_dialect *dd, const idl_type *tt, bool with_mask)
      : d(dd), t(tt), rec(tt->size), mask(tt->mask_size), masked(with_mask && dd->tlv) {}
  // A null mask pointer is how the codec is told to decode without a mask, which changes what it
  // does with repeated items, as ValueRules shows.
  void *m() { return masked ? mask.data() : nullptr; }
  // Returns the codec's result: the bytes used, or a negative error. The input first goes through
  // both decoding paths for comparison, then into this object's record. fail_at is the zero-based
  // index of the allocation to refuse, and -1 refuses none.
  int32_t run(const Bytes &in, int64_t fail_at = -1) {
    EXPECT_EQ(fuzzcheck::paths_differ(d, t, in, masked, fail_at), "") << t->name << " " << d->name;
    heap.fail_at = fail_at;
    Bytes exact(in.begin(), in.end()); // a block of its own: an over-read is caught
    return idl_decode(d, t, rec.data(), m(), exact.empty() ? nullptr : exact.data(),
                      uint32_t(exact.size()), Heap::alloc_cb, &heap);
  }
  // Releases and reports what was left or freed wrongly.
  ::testing::AssertionResult release() {
    // Tests call this after a failed decode too, because the record may already hold blocks
    // obtained before the error. Leftover live blocks mean a leak; bad frees mean that a pointer
    // was given back that the heap did not expect.
    idl_release(d, t, rec.data(), m(), Heap::free_cb, &heap);
    released = true;
    if (!heap.live.empty() || heap.bad_frees)
      return ::testing::AssertionFailure() << "release left " << heap.live.size() << " blocks, "
                                           << heap.bad_frees << " bad frees";
    return ::testing::AssertionSuccess();
  }
  // A fatal assertion returns from the test body before release() is reached; the blocks are then
  // freed here, without a check. Copying an object would leave two owners of the same blocks, so
  // it is only used in place.
  ~Decoded() {
    if (!released) idl_release(d, t, rec.data(), m(), Heap::free_cb, &heap);
  }
};

// A record built from path=value pairs (the mask from paths), freed at the end.
struct Built {
  // Owns the blocks that set_value and set_mask attach to the record and mask. A copy would carry
  // the same pointers and free them twice, so keep it in place as well.
  const idl_type *t;
  Bytes rec, mask;
  Built(const idl_type *tt) : t(tt), rec(tt->size), mask(tt->mask_size) {}
  // Stops at the first pair that cannot be set and leaves the reason in err. The record is then
  // half built, which is fine because the destructor frees whatever was attached.
  bool set(const Sets &sets, std::string *err) {
    for (const auto &[p, v] : sets)
      if (!quarn::idl::set_value(t, rec.data(), p, v, err)) return false;
    return true;
  }
  // The mask call is handed the record as well, so the image test sets the values first and
  // selects paths afterwards.
  bool set_mask(const std::vector<std::string> &paths, std::string *err) {
    for (const std::string &p : paths)
      if (!quarn::idl::set_mask(t, rec.data(), mask.data(), p, err)) return false;
    return true;
  }
  ~Built() { quarn::idl::free_built(t, rec.data(), mask.data()); }
};

using idltest::Filled;

// Returns nullptr when the type has no field with this tag. ValueRules then skips the row, because
// FieldRows already fails on the mismatch.
const idl_field *field_by_tag(const idl_type *t, uint32_t tag) {
  for (uint32_t i = 0; i < t->nfields; i++)
    if (t->fields[i].tag == tag) return &t->fields[i];
  return nullptr;
}
// Copies w bytes, at most 8, to the start of a zeroed 64-bit value, which widens them correctly on
// a little-endian host. memcpy is used because the base is a plain byte buffer and the offset need
// not suit a wider type.
uint64_t load(const void *base, uint32_t off, unsigned w) {
  uint64_t v = 0;
  memcpy(&v, static_cast<const uint8_t *>(base) + off, w);
  return v;
}
const void *load_ptr(const void *base, uint32_t off) {
  const void *p;
  memcpy(&p, static_cast<const uint8_t *>(base) + off, sizeof p);
  return p;
}
// mw_off locates a 32-bit word in the mask and mbit the bit within it: mbit 3 tests for 0x8 in
// that word.
bool present(const Bytes &mask, const idl_field &f) {
  return (load(mask.data(), f.mw_off, 4) >> f.mbit) & 1;
}
// Keeps the low w bytes: 0x12345 with w = 2 gives 0x2345. Width 8 is handled apart because
// shifting a 64-bit value by 64 is undefined.
uint64_t cut(uint64_t v, unsigned w) {
  return w >= 8 ? v : v & ((uint64_t(1) << (8 * w)) - 1);
}

// Zero means that the name is no plain scalar, and callers use the result as that test as well as
// for the width.
unsigned scalar_width(const std::string &type) {
  static const std::map<std::string, unsigned> w = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8},
                                                    {"i8", 1}, {"i16", 2}, {"i32", 4}, {"i64", 8}};
  auto it = w.find(type);
  return it == w.end() ? 0 : it->second;
}
// "bytes[6]", "u16[4]": element width and count; false otherwise.
bool array_type(const std::string &type, unsigned &w, uint32_t &n) {
  // "u16[4]" gives w = 2 and n = 4. "u64[]" has no count, so n becomes 0 and the result is false,
  // which lets FieldRows go on to its branch for sequences. The outputs may have been written even
  // when the result is false.
  size_t lb = type.find('[');
  if (lb == std::string::npos || type.back() != ']') return false;
  std::string el = type.substr(0, lb);
  w = el == "bytes" ? 1 : scalar_width(el);
  n = uint32_t(strtoul(type.substr(lb + 1).c_str(), nullptr, 10));
  return w && n;
}
// The layer-2 kinds: "u16-list" (one item of all values), "wrapped-u32" (a
// one-field record under inner tag 1), "wrapped-u32-list" (one such item per
// element): the engine kind and width, or false.
bool scalar_kind(const std::string &type, uint8_t &kind, unsigned &w) {
  static const std::map<std::string, std::pair<uint8_t, unsigned>> k = {
      {"u16-list", {IDL_K_PACKED, 2}},
      {"u32-list", {IDL_K_PACKED, 4}},
      {"wrapped-u16", {IDL_K_WRAP, 2}},
      {"wrapped-u32", {IDL_K_WRAP, 4}},
      {"wrapped-u32-list", {IDL_K_USEQ, 4}},
      {"opt-u8", {IDL_K_OPT, 1}},
      {"empty", {IDL_K_EMPTY, 0}}};
  // On a miss neither output is touched, so the caller must not read them unless the result is
  // true.
  auto it = k.find(type);
  if (it == k.end()) return false;
  kind = it->second.first;
  w = it->second.second;
  return true;
}
// Skips the two operator characters: ">=4" gives 4 and "<=16" gives 16. Callers check the prefix
// first, which guarantees that the two characters exist.
uint32_t rule_n(const std::string &rule) {
  return uint32_t(strtoul(rule.c_str() + 2, nullptr, 10));
}

// ---- marking one field in memory (to find where it travels) ----

struct Marks {
  // Holds the blocks that marked fields point to. It must live until the marked record has been
  // encoded, since the record itself frees nothing.
  std::vector<void *> blocks;
  void *take(size_t n) {
    // The block is zeroed so that a nested record differs from a zeroed one only where it is
    // marked. A request for 0 bytes still takes 1, which keeps the pointer usable as a non-null
    // mark.
    void *p = calloc(1, n ? n : 1);
    blocks.push_back(p);
    return p;
  }
  ~Marks() {
    for (void *p : blocks)
      free(p);
  }
};
// Declared ahead because the two functions call each other: a field that holds a record marks that
// record, which in turn marks its first field.
void mark_rec(const idl_type *t, uint8_t *rec, Marks &m, int depth);
void mark_field(const idl_field &f, uint8_t *rec, Marks &m, int depth) {
  // Both helpers write into the record as raw bytes: pointers through memcpy, counts through the
  // codec's own setter, which knows from the field where its count is stored.
  auto put_ptr = [&](uint32_t off, void *p) { memcpy(rec + off, &p, sizeof p); };
  auto put_n = [&](uint32_t n) { idl_count_set(rec, &f, n); };
  switch (f.kind) {
  case IDL_K_SCALAR:
  case IDL_K_WRAP:
    // A non-zero fill makes the encoded value differ from the zeroed one in its very first byte,
    // in either byte order.
    memset(rec + f.off, 0xA5, f.width);
    break;
  case IDL_K_BITS:
    idl_bits_set(rec, f.off, f.n, 0xFFFFFFFFu);
    break;
  case IDL_K_OPT: {
    void *p = m.take(f.width);
    memset(p, 0xA5, f.width);
    put_ptr(f.off, p);
    break;
  }
  case IDL_K_ARRAY:
    memset(rec + f.off, 0xA5, size_t(f.n) * f.width);
    break;
  case IDL_K_STRING:
  case IDL_K_USEQ:
  case IDL_K_PACKED: {
    // A string has single-byte elements, so its block is 1 byte; the others take one element of
    // the field's width. The count must be set to 1 along with the pointer for the element to be
    // encoded.
    unsigned w = f.kind == IDL_K_STRING ? 1 : f.width;
    void *p = m.take(w);
    memset(p, 0xA5, w);
    put_ptr(f.off, p);
    put_n(1);
    break;
  }
  case IDL_K_REC:
  case IDL_K_RECARR:
  case IDL_K_BLOB:
  case IDL_K_BLOBARR:
  case IDL_K_UNION:
    // Embedded storage needs no block. For the array kinds only the first element is marked, which
    // is enough to change the encoding.
    mark_rec(f.sub, rec + f.off, m, depth + 1);
    break;
  case IDL_K_PTR: {
    void *p = m.take(f.sub->size);
    mark_rec(f.sub, static_cast<uint8_t *>(p), m, depth + 1);
    put_ptr(f.off, p);
    break;
  }
  case IDL_K_SEQ:
  case IDL_K_PSEQ: {
    void *e = m.take(f.sub->size);
    mark_rec(f.sub, static_cast<uint8_t *>(e), m, depth + 1);
    // A sequence of pointers needs one more level: a one-entry array holding the element's
    // address, and the field then points to that array rather than to the element.
    if (f.kind == IDL_K_PSEQ) {
      void *arr = m.take(sizeof(void *));
      memcpy(arr, &e, sizeof e);
      e = arr;
    }
    put_ptr(f.off, e);
    put_n(1);
    break;
  }
  }
}
void mark_rec(const idl_type *t, uint8_t *rec, Marks &m, int depth) {
  // Types can contain themselves through pointers or sequences, so the descent is cut off. Beyond
  // this depth the record simply stays zeroed.
  if (depth > 8) return;
  if (t->is_union) {
    uint32_t disc = 1; // a discriminant other than the zeroed record's 0
    // Takes the first member whose discriminant is not 0, so the encoded discriminant is sure to
    // differ from the zeroed union's. If there is none, 1 is used although it names no member.
    for (uint32_t i = 0; i < t->nmembers; i++)
      if (t->members[i].disc) {
        disc = t->members[i].disc;
        break;
      }
    memcpy(rec + t->disc_off, &disc, 4);
    return;
  }
  if (t->nfields) mark_field(t->fields[0], rec, m, depth);
}

// ---- parameters ----

struct TypeCase {
  // The table pointer refers into tables(). t or d is null when the table names something unknown,
  // and TypeSuite::SetUp turns such a case into a skip.
  const TypeTable *table;
  const idl_type *t;
  const idl_dialect *d;
};

// GoogleTest finds this overload by argument type and prints the table position in failure
// messages instead of raw bytes. d may be null here because the case can be printed even though
// its body is skipped.
void PrintTo(const TypeCase &c, std::ostream *os) {
  *os << c.table->at.str() << " " << c.table->name << " " << (c.d ? c.d->name : "?");
}

// GoogleTest accepts only letters, digits and underscores in a parameter name. The cast keeps a
// negative char from reaching isalnum, where it would be undefined.
std::string ident(std::string s) {
  for (char &c : s)
    if (!isalnum(uint8_t(c))) c = '_';
  return s;
}
std::string stem(const Where &w) {
  return ident(std::filesystem::path(w.file).stem().string());
}

// Every type block in each of its dialects; `form` 1 keeps the TLV ones only,
// 2 the positional ones.
std::vector<TypeCase> type_cases(int form = 0) {
  std::vector<TypeCase> v;
  for (const TypeTable &tt : tables().types)
    for (const std::string &dn : tt.dialects) {
      const idl_dialect *d = dialect_named(dn);
      // With a form given, unknown dialects are dropped, as their form cannot be told. With form 0
      // they are kept with a null pointer and show up as skipped.
      if (form && (!d || d->tlv != (form == 1))) continue;
      v.push_back({&tt, type_named(tt.name), d});
    }
  return v;
}

struct TypeSuite : ::testing::TestWithParam<TypeCase> {
  void SetUp() override {
    const TypeCase &c = GetParam();
    // A skip in SetUp stops the test body from running, so the bodies below can use t and d
    // without a null check.
    if (!c.t || !c.d) GTEST_SKIP() << "reported by Tables.Load";
  }
};
// Separate fixture types let each group have its own parameter list: tests on TypeSuite are not
// repeated for the derived suites.
struct TlvTypeSuite : TypeSuite {};
struct PosTypeSuite : TypeSuite {};

// The zeroed record: its size and tags as stated; it decodes back to zeros.
TEST_P(TypeSuite, ZeroedSizeAndTags) {
  const auto &[tt, t, d] = GetParam();
  Bytes zero(t->size);
  Bytes enc = encode(d, t, zero.data(), nullptr);
  // Size and tag lines are optional for each dialect; where the table has none, only the decoding
  // back is checked.
  auto sz = tt->size.find(d->name);
  if (sz != tt->size.end()) {
    EXPECT_EQ(enc.size(), sz->second) << tt->at.str();
  }
  auto tg = tt->tags.find(d->name);
  if (tg != tt->tags.end()) {
    std::vector<uint32_t> got;
    for (const Item &it : items(d, enc))
      got.push_back(it.tag);
    EXPECT_EQ(::testing::PrintToString(got), ::testing::PrintToString(tg->second)) << tt->at.str();
  }
  Decoded back(d, t, true);
  // Fatal, because the comparisons below read the decoded record and would mean nothing after a
  // failed or partial decode.
  ASSERT_EQ(back.run(enc), int32_t(enc.size())) << tt->at.str();
  // a positional optional value always travels, so it decodes present (zero)
  bool opt = !d->tlv && std::any_of(t->fields, t->fields + t->nfields,
                                    [](const idl_field &f) { return f.kind == IDL_K_OPT; });
  if (!opt) {
    EXPECT_EQ(quarn::idl::format(t, back.rec.data(), nullptr),
              quarn::idl::format(t, zero.data(), nullptr))
        << tt->at.str();
  }
  // Comparing the printed form would miss something the printer leaves out, so the decoded record
  // is also encoded again and must give the same bytes.
  EXPECT_EQ(hexs(encode(d, t, back.rec.data(), nullptr)), hexs(enc));
  EXPECT_TRUE(back.release());
}

// The rows match the type's fields one by one, and each field travels under
// its tag (TLV) or at its offset (positional).
TEST_P(TypeSuite, FieldRows) {
  const auto &[tt, t, d] = GetParam();
  // Fatal because the loop below pairs row i with field i and would index past the shorter list.
  ASSERT_EQ(t->nfields, tt->fields.size()) << tt->at.str() << ": rows and fields differ in number";
  Bytes zero(t->size);
  Bytes zenc = encode(d, t, zero.data(), nullptr);
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    const FieldRow &r = tt->fields[i];
    SCOPED_TRACE(r.at.str());
    EXPECT_EQ(f.tag, r.tag) << "field " << i << " (" << f.name << ")";
    if (r.name != "-") {
      EXPECT_EQ(std::string(f.name), r.name);
    }
    EXPECT_EQ(bool(f.flags & IDL_F_AF), r.af) << f.name << ": address family";
    // Zero when the row's type is not a plain scalar, which selects among the branches below. aw,
    // an and kind are filled only by the helper that succeeds.
    unsigned w = scalar_width(r.type), aw;
    uint32_t an;
    uint8_t kind;
    if (r.rule == "any") {
      // the kind is not stated: tag, name and place only
    } else if (scalar_kind(r.type, kind, aw)) {
      EXPECT_TRUE(f.kind == kind && f.width == aw) << f.name << " is not a " << r.type;
    } else if (w && (r.rule == "elem" || r.rule == "packed")) {
      // The same type word means different things by rule: "u32" under elem or packed names the
      // element of a list, not a single value. That is why this branch comes before the plain
      // scalar one.
      int lkind = r.rule == "elem" ? IDL_K_USEQ : IDL_K_PACKED;
      EXPECT_TRUE(f.kind == lkind && f.width == w) << f.name << ": not a list of " << r.type;
    } else if (w) {
      EXPECT_TRUE(f.kind == IDL_K_SCALAR && f.width == w) << f.name << " is not a " << r.type;
      EXPECT_EQ(bool(f.flags & IDL_F_SIGNED), r.type[0] == 'i') << f.name;
    } else if (r.type == "bytes") {
      EXPECT_EQ(f.kind, IDL_K_STRING) << f.name << " is not a byte string";
    } else if (array_type(r.type, aw, an)) {
      EXPECT_TRUE(f.kind == IDL_K_ARRAY && f.width == aw && f.n == an) << f.name;
    } else if (r.type.size() > 2 && r.type.substr(r.type.size() - 2) == "[]") { // "u64[]"
      EXPECT_TRUE((f.kind == IDL_K_PACKED || f.kind == IDL_K_USEQ) &&
                  f.width == scalar_width(r.type.substr(0, r.type.size() - 2)))
          << f.name << " is not a sequence of " << r.type;
    } else {
      // Fatal because the next line reads the name through the pointer. What reaches this branch
      // must be a record or union type.
      ASSERT_NE(f.sub, nullptr) << f.name << " is no " << r.type;
      EXPECT_EQ(std::string(f.sub->name), r.type) << f.name;
    }
    // The branches above checked the stated type; these check that the stated rule fits the
    // field's kind. A rule that has no branch here, such as "any", adds nothing.
    const std::string &rule = r.rule;
    if (rule == "1/2/4/8") {
      EXPECT_TRUE(f.kind == IDL_K_SCALAR && (f.flags & IDL_F_FLEX)) << f.name << " is not flexible";
    } else if (rule.rfind(">=", 0) == 0) {
      EXPECT_TRUE(f.kind == IDL_K_SCALAR && !(f.flags & IDL_F_FLEX)) << f.name;
      // For a scalar the bound is its own width, so a u32 row has to say ">=4".
      EXPECT_EQ(rule_n(rule), w) << f.name << ": the rule's n is the width";
    } else if (rule.rfind("<=", 0) == 0) {
      // The bound counts bytes, not elements: u16[4] must be written with "<=8".
      EXPECT_TRUE(f.kind == IDL_K_ARRAY && f.n * f.width == rule_n(rule)) << f.name;
    } else if (rule == "str") {
      EXPECT_EQ(f.kind, IDL_K_STRING) << f.name;
    } else if (rule == "nest") {
      EXPECT_TRUE(f.kind == IDL_K_REC || f.kind == IDL_K_RECARR) << f.name;
    } else if (rule == "elem") {
      EXPECT_TRUE(f.kind == IDL_K_SEQ || f.kind == IDL_K_PSEQ || f.kind == IDL_K_USEQ) << f.name;
    } else if (rule == "packed") {
      EXPECT_EQ(f.kind, IDL_K_PACKED) << f.name;
    } else if (rule == "ptr") {
      EXPECT_EQ(f.kind, IDL_K_PTR) << f.name;
    } else if (rule == "union") {
      EXPECT_EQ(f.kind, IDL_K_UNION) << f.name;
    } else if (rule == "list") {
      EXPECT_EQ(f.kind, IDL_K_PACKED) << f.name;
    } else if (rule == "wrap") {
      EXPECT_EQ(f.kind, IDL_K_WRAP) << f.name;
    } else if (rule == "opt") {
      EXPECT_EQ(f.kind, IDL_K_OPT) << f.name;
    } else if (rule == "empty") {
      EXPECT_EQ(f.kind, IDL_K_EMPTY) << f.name;
    }
    if (f.kind == IDL_K_EMPTY) { // nothing to mark: the zeroed record carries it, of length 0
      if (!d->tlv) continue;     // and it has no positional bytes (ZeroedSizeAndTags)
      std::vector<Item> a = items(d, zenc);
      auto it = std::find_if(a.begin(), a.end(), [&](const Item &x) { return x.tag == r.tag; });
      ASSERT_NE(it, a.end()) << f.name << ": the marker does not travel";
      EXPECT_EQ(it->len, 0u) << f.name << ": the marker has a value";
      continue;
    }
    // where the field travels
    Bytes rec(t->size);
    Marks m;
    mark_field(f, rec.data(), m, 0);
    Bytes enc = encode(d, t, rec.data(), nullptr);
    if (d->tlv) {
      // Both encodings are walked in step until an item differs in tag, length or bytes, padding
      // left out. A field absent from the zeroed form, such as a NULL pointer, appears in b as an
      // extra item: the tags then differ at k, and b[k] is the new one.
      std::vector<Item> a = items(d, zenc), b = items(d, enc);
      size_t k = 0;
      while (k < a.size() && k < b.size() && a[k].tag == b[k].tag && a[k].len == b[k].len &&
             std::equal(zenc.begin() + a[k].start, zenc.begin() + a[k].vstart + a[k].len,
                        enc.begin() + b[k].start))
        k++;
      ASSERT_LT(k, b.size()) << f.name << ": setting it changed no item";
      EXPECT_EQ(b[k].tag, r.tag) << f.name << " travels under another tag";
    } else if (r.idr >= 0) {
      size_t k = 0;
      while (k < zenc.size() && k < enc.size() && zenc[k] == enc[k])
        k++;
      // The first changed byte need not be the field's first. A count of 1 in big-endian order
      // changes its fourth byte, so with a stated offset of 8 the difference is at 11, inside 8 to
      // 12. A union's discriminant sits at 8 in its 12-byte header, hence the wider span.
      size_t span = f.kind == IDL_K_UNION ? 12 : std::max<size_t>(f.width, 4);
      EXPECT_TRUE(k >= size_t(r.idr) && k < size_t(r.idr) + span)
          << f.name << " starts at " << k << ", stated " << r.idr;
    }
  }
}

// Cases derived from each row's value rule, decoded alone with and without a mask.
TEST_P(TlvTypeSuite, ValueRules) {
  const auto &[tt, t, d] = GetParam();
  std::set<uint32_t> used;
  for (const FieldRow &r : tt->fields)
    used.insert(r.tag);
  // Finds the lowest tag from 1 upwards that no row uses: with rows 1, 2 and 4 it is 3. It serves
  // as the unknown item and as the separator that breaks up runs.
  uint32_t spare = 1;
  while (used.count(spare))
    spare++;
  auto ok_size = [](const Bytes &in) { return int32_t(in.size()); };
  // Decodes in, expects result want; then check(record, mask) when it succeeded.
  auto run = [&](const FieldRow &r, const char *what, const Bytes &in, int32_t want, bool masked,
                 const std::function<void(const Decoded &)> &check = nullptr) {
    // Each input gets a fresh record, so presence bits and blocks of one case cannot affect the
    // next.
    Decoded dec(d, t, masked);
    int32_t got = dec.run(in);
    EXPECT_EQ(got, want) << r.at.str() << ": tag " << r.tag << " " << r.rule << ", " << what
                         << (masked ? ", mask" : ", no mask") << ": " << hexs(in);
    // The check has to come before the release, as it follows pointers in the record to blocks
    // that the release frees. It is left out when the decode failed, even if that was expected.
    if (got >= 0 && check) check(dec);
    EXPECT_TRUE(dec.release()) << r.at.str() << " " << what;
  };
  // an undefined tag is skipped
  for (bool masked : {true, false}) {
    Bytes in = item(d, spare, pattern(4));
    Bytes zero(t->size);
    // The row passed here carries only a table position for the messages; its other members play
    // no part.
    run(FieldRow{tt->at}, "undefined tag", in, ok_size(in), masked, [&](const Decoded &dec) {
      EXPECT_EQ(quarn::idl::format(t, dec.rec.data(), nullptr),
                quarn::idl::format(t, zero.data(), nullptr))
          << "tag " << spare;
    });
  }
  for (const FieldRow &r : tt->fields) {
    const idl_field *fp = field_by_tag(t, r.tag);
    if (!fp) continue; // FieldRows reports it
    const idl_field &f = *fp;
    // Tells nothing without a mask, since presence is recorded there alone.
    auto is_present = [&](const Decoded &dec) {
      if (dec.masked) {
        EXPECT_TRUE(present(dec.mask, f)) << r.at.str() << ": presence bit of tag " << r.tag;
      }
    };
    auto value_is = [&](uint64_t want, const char *what) {
      // The returned check refers to f, r and is_present of this loop pass, so it must be used
      // before the pass ends; want and what are copied.
      return [&, want, what](const Decoded &dec) {
        is_present(dec);
        EXPECT_EQ(load(dec.rec.data(), f.off, f.width), want) << r.at.str() << " " << what;
      };
    };
    // 1, 2, 4 and 8 are the lengths a flexible scalar accepts; 0, 3 and 9 lie around them and must
    // leave the value 0 while still counting as a successful decode.
    uint32_t wlen[] = {0, 1, 2, 3, 4, 8, 9};
    for (bool masked : {true, false}) {
      if (r.rule.rfind(">=", 0) == 0 && f.kind == IDL_K_SCALAR) {
        uint32_t n = rule_n(r.rule);
        // For n = 1 this is an empty value, which must fail just like a longer one that is cut
        // short.
        Bytes in = item(d, r.tag, pattern(n - 1));
        run(r, "one byte short", in, -1, masked);
        Bytes v = pattern(n + 3);
        uint64_t want = unwire(d, v.data(), n);
        // The record holds the family after conversion, not the number on the wire, so the
        // expected value goes through the same conversion and is then narrowed to the field.
        if (r.af) want = cut(rts_decode_af(uint32_t(want)), f.width);
        in = item(d, r.tag, v);
        run(r, "longer", in, ok_size(in), masked, value_is(want, "takes the first n bytes"));
      } else if (r.rule == "1/2/4/8" && f.kind == IDL_K_SCALAR) {
        for (uint32_t len : wlen) {
          Bytes v = pattern(len);
          bool flex = len == 1 || len == 2 || len == 4 || len == 8;
          // A value wider than the field keeps its low bytes: 8 bytes read into a 4-byte field
          // leave the low 32 bits.
          uint64_t want = flex ? cut(unwire(d, v.data(), len), f.width) : 0;
          Bytes in = item(d, r.tag, v);
          std::string what = "length " + std::to_string(len);
          run(r, what.c_str(), in, ok_size(in), masked, value_is(want, "flexible width"));
        }
      } else if (r.rule.rfind("<=", 0) == 0 && f.kind == IDL_K_ARRAY) {
        uint32_t n = rule_n(r.rule);
        // Covers nothing, one byte too few and three too many. A short value leaves the rest of
        // the array zero, a long one is cut at n, and neither is an error.
        for (uint32_t len : {0u, n - 1, n + 3}) {
          Bytes v = pattern(len);
          Bytes in = item(d, r.tag, v);
          run(r, "array", in, ok_size(in), masked, [&, v, n](const Decoded &dec) {
            is_present(dec);
            Bytes want(n);
            std::copy(v.begin(), v.begin() + std::min<size_t>(v.size(), n), want.begin());
            // The record holds elements in host order, so a byte-for-byte comparison does not
            // apply to wide elements of a big-endian dialect.
            if (f.width > 1 && d->big_endian) return; // elements in the dialect's order
            EXPECT_EQ(hexs(Bytes(dec.rec.begin() + f.off, dec.rec.begin() + f.off + n)), hexs(want))
                << r.at.str() << " length " << v.size();
          });
        }
      } else if (r.rule == "str" && f.kind == IDL_K_STRING) {
        for (size_t len : {size_t(0), size_t(5)}) {
          Bytes v = pattern(len);
          Bytes in = item(d, r.tag, v);
          run(r, "string", in, ok_size(in), masked, [&, v](const Decoded &dec) {
            is_present(dec);
            const uint8_t *p = static_cast<const uint8_t *>(load_ptr(dec.rec.data(), f.off));
            ASSERT_EQ(idl_count_get(dec.rec.data(), &f), v.size()) << r.at.str();
            if (v.empty()) {
              EXPECT_EQ(p, nullptr) << r.at.str() << ": an empty string allocates nothing";
            } else {
              EXPECT_EQ(hexs(Bytes(p, p + v.size())), hexs(v)) << r.at.str();
            }
          });
        }
        Bytes first = pattern(3, 0x31),
              in = join({item(d, r.tag, first), item(d, r.tag, pattern(2))});
        // With a mask the repeat is passed over and the first value stays; without one the decode
        // fails. The lengths 3 and 2 differ so that the count tells which value was kept.
        run(r, "met twice", in, masked ? ok_size(in) : -1, masked, [&](const Decoded &dec) {
          const uint8_t *p = static_cast<const uint8_t *>(load_ptr(dec.rec.data(), f.off));
          ASSERT_EQ(idl_count_get(dec.rec.data(), &f), 3u) << r.at.str() << ": first kept";
          EXPECT_EQ(hexs(Bytes(p, p + 3)), hexs(first)) << r.at.str();
        });
      } else if (r.rule == "elem" && (f.kind == IDL_K_SEQ || f.kind == IDL_K_PSEQ)) {
        Bytes ez(f.sub->size);
        // A zeroed element is enough here, since these cases look at how many elements arrive and
        // not at their contents.
        Bytes ev = encode(d, f.sub, ez.data(), nullptr);
        Bytes e = item(d, r.tag, ev);
        Bytes run2 = join({e, e});
        auto count_is = [&](uint64_t n) {
          return [&, n](const Decoded &dec) {
            is_present(dec);
            EXPECT_EQ(idl_count_get(dec.rec.data(), &f), n) << r.at.str() << ": elements";
          };
        };
        run(r, "run of two", run2, ok_size(run2), masked, count_is(2));
        // Elements have to be adjacent. The spare item ends the run, so the third element counts
        // as a repeat of the field: skipped with a mask, leaving 2, or refused without one.
        Bytes in = join({run2, item(d, spare, {}), e});
        run(r, "met again after its run", in, masked ? ok_size(in) : -1, masked, count_is(2));
        if (f.sub->is_union) { // elements are union forms: empty keeps -1, cut short fails
          in = item(d, r.tag, {});
          run(r, "empty union element", in, ok_size(in), masked, [&](const Decoded &dec) {
            count_is(1)(dec);
            const uint8_t *el = static_cast<const uint8_t *>(load_ptr(dec.rec.data(), f.off));
            // A sequence of pointers has one more step from the field to the element.
            if (f.kind == IDL_K_PSEQ) el = static_cast<const uint8_t *>(load_ptr(el, 0));
            EXPECT_EQ(load(el, f.sub->disc_off, 4), 0xFFFFFFFFu) << r.at.str();
          });
          // Both lengths stop short of the 12-byte union header. As an item's value this is an
          // error, while HeaderRules expects 0 for the same cut when the union is decoded by
          // itself.
          for (size_t n : {size_t(1), size_t(11)})
            run(r, "union element cut short", item(d, r.tag, Bytes(ev.begin(), ev.begin() + n)), -1,
                masked);
        }
      } else if (r.rule == "elem" && f.kind == IDL_K_USEQ) {
        // elements are wrapped values: 12 bytes, or empty when unselected
        Bytes one = item(d, r.tag, item(d, 1, wire(d, 7, f.width))), none = item(d, r.tag, {});
        Bytes in = join({one, none, one});
        run(r, "run of three", in, ok_size(in), masked, [&](const Decoded &dec) {
          is_present(dec);
          ASSERT_EQ(idl_count_get(dec.rec.data(), &f), 3u) << r.at.str();
          const uint8_t *v = static_cast<const uint8_t *>(load_ptr(dec.rec.data(), f.off));
          // The values are 7, 0 and 7, so the sum is 14; the empty element keeps its place in the
          // array with value 0.
          EXPECT_EQ(load(v, 0, f.width) + load(v, f.width, f.width) + load(v, 2 * f.width, f.width),
                    14u)
              << r.at.str();
          if (!dec.masked) return;
          // For this kind the mask holds a pointer to one 32-bit word per element. The words read
          // 1, 0, 1, and weighting them by 1, 2 and 4 gives 5, so one comparison also proves their
          // order.
          const uint8_t *em = static_cast<const uint8_t *>(load_ptr(dec.mask.data(), f.msub_off));
          ASSERT_NE(em, nullptr) << r.at.str();
          EXPECT_EQ(load(em, 0, 4) + 2 * load(em, 4, 4) + 4 * load(em, 8, 4), 5u) << r.at.str();
        });
        in = join({one, item(d, spare, {}), one});
        run(r, "met again after its run", in, masked ? ok_size(in) : -1, masked);
        in = item(d, r.tag, item(d, 1, wire(d, 7, f.width - 1)));
        run(r, "inner value short", in, -1, masked);
      } else if (r.rule == "list" && f.kind == IDL_K_PACKED) {
        unsigned w = f.width;
        // For w = 4 the lengths are 0, 3 and 9, which give 0, 0 and 2 elements: bytes that do not
        // fill an element are ignored.
        for (uint32_t len : {0u, w - 1, 2 * w + 1}) {
          Bytes v = pattern(len);
          Bytes in = item(d, r.tag, v);
          run(r, "list", in, ok_size(in), masked, [&, len](const Decoded &dec) {
            is_present(dec);
            EXPECT_EQ(idl_count_get(dec.rec.data(), &f), len / w) << r.at.str() << " " << len;
            if (len < w) {
              EXPECT_EQ(load_ptr(dec.rec.data(), f.off), nullptr) << r.at.str() << ": no block";
              EXPECT_EQ(dec.heap.allocs, 0u) << r.at.str();
            }
          });
        }
        Bytes first = item(d, r.tag, pattern(w)), empty = item(d, r.tag, {});
        Bytes in = join({first, item(d, r.tag, pattern(2 * w))});
        run(r, "met twice", in, masked ? ok_size(in) : -1, masked, [&](const Decoded &dec) {
          EXPECT_EQ(idl_count_get(dec.rec.data(), &f), 1u) << r.at.str() << ": first kept";
        });
        in = join({empty, item(d, r.tag, pattern(2 * w))});
        run(r, "after an empty one", in, ok_size(in), masked, [&](const Decoded &dec) {
          // The empty first item sets the presence bit but holds no block. With a mask that bit
          // makes the second item a repeat, so the count stays 0; without one nothing is held yet,
          // and the second item's 2 elements are taken.
          EXPECT_EQ(idl_count_get(dec.rec.data(), &f), masked ? 0u : 2u) << r.at.str();
        });
      } else if (r.rule == "wrap" && f.kind == IDL_K_WRAP) {
        unsigned w = f.width;
        auto inner = [&](uint32_t tag, uint64_t v, unsigned n) {
          return item(d, tag, wire(d, v, n));
        };
        Bytes in = item(d, r.tag, inner(1, 0x0102, w));
        run(r, "wrapped", in, ok_size(in), masked, [&](const Decoded &dec) {
          is_present(dec);
          EXPECT_EQ(load(dec.rec.data(), f.off, w), 0x0102u) << r.at.str();
          if (dec.masked) {
            // Unlike the list of wrapped values, the mask here holds the inner word itself at
            // msub_off. An empty wrapper sets the outer presence bit but leaves this word 0.
            EXPECT_EQ(load(dec.mask.data(), f.msub_off, 4), 1u) << r.at.str() << ": inner bit";
          }
        });
        in = item(d, r.tag, {});
        run(r, "empty", in, ok_size(in), masked, [&](const Decoded &dec) {
          is_present(dec);
          EXPECT_EQ(load(dec.rec.data(), f.off, w), 0u) << r.at.str();
          if (dec.masked) {
            EXPECT_EQ(load(dec.mask.data(), f.msub_off, 4), 0u) << r.at.str();
          }
        });
        in = item(d, r.tag, join({inner(9, 5, 4), inner(1, 3, w)}));
        run(r, "other inner tag", in, ok_size(in), masked, value_is(3, "inner tag 1 taken"));
        run(r, "inner value short", item(d, r.tag, inner(1, 3, w - 1)), -1, masked);
        Bytes longer = inner(1, 3, w);
        // One byte less than a header: 7 bytes for a header width of 4, 3 for a width of 2. It can
        // form no item, so the wrapper's value is left partly unread and must be refused.
        longer.insert(longer.end(), 2 * d->hdr_width - 1, 0xEE);
        run(r, "not used up", item(d, r.tag, longer), -1, masked);
        // owns nothing: no probe; without a mask the second is decoded over the first
        in = join({item(d, r.tag, inner(1, 3, w)), item(d, r.tag, inner(1, 4, w))});
        run(r, "met twice", in, ok_size(in), masked, value_is(masked ? 3 : 4, "repeat"));
      } else if (r.rule == "nest" && f.kind == IDL_K_REC) {
        Bytes sz(f.sub->size);
        Bytes v = encode(d, f.sub, sz.data(), nullptr);
        Bytes in = item(d, r.tag, v);
        run(r, "exact", in, ok_size(in), masked, [&](const Decoded &dec) { is_present(dec); });
        in = item(d, r.tag, {});
        run(r, "empty", in, ok_size(in), masked, [&](const Decoded &dec) { is_present(dec); });
        std::vector<Item> inner = items(d, v);
        if (!inner.empty()) { // the last inner item one byte short
          const Item &last = inner.back();
          // Drops the last value byte, or the last header byte when the value is empty. Padding is
          // not counted: an item at 8 with a 4-byte header width and a 4-byte value ends at 20, so
          // 19 bytes are kept.
          size_t keep = last.len ? last.vstart + last.len - 1 : last.vstart - 1;
          run(r, "short", item(d, r.tag, Bytes(v.begin(), v.begin() + keep)), -1, masked);
        }
        Bytes longer = v;
        longer.insert(longer.end(), 2 * d->hdr_width - 1, 0xEE); // an item header cut short
        run(r, "long", item(d, r.tag, longer), -1, masked);
        // met again while it holds blocks: the release probe refuses it without a mask
        for (uint64_t seed = 0; f.sub->owns && seed < 16; seed++) {
          Filled sub(f.sub, seed);
          Bytes value = encode(d, f.sub, sub.rec.data(), nullptr);
          Decoded probe(d, f.sub, false);
          if (probe.run(value) < 0 || !probe.heap.allocs) continue;
          Bytes one = item(d, r.tag, value);
          in = join({one, one});
          run(r, "met twice holding blocks", in, masked ? ok_size(in) : -1, masked);
          break;
        }
      } else if (r.rule == "union" && f.kind == IDL_K_UNION) {
        Bytes in = item(d, r.tag, {});
        run(r, "empty union", in, ok_size(in), masked, [&](const Decoded &dec) {
          is_present(dec);
          EXPECT_EQ(load(dec.rec.data(), f.off + f.sub->disc_off, 4), 0xFFFFFFFFu)
              << r.at.str() << ": the discriminant reads -1";
        });
        uint32_t unknown = 0xFFFFFFF0u;
        // Moves on until no member has the number, so the case remains an unknown discriminant
        // whatever members the union has.
        while (std::any_of(f.sub->members, f.sub->members + f.sub->nmembers,
                           [&](const idl_member &mb) { return mb.disc == unknown; }))
          unknown++;
        Bytes hdr = join({wire(d, f.sub->magic_tlv, 4), wire(d, 0, 4), wire(d, unknown, 4)});
        in = item(d, r.tag, hdr);
        run(r, "unknown discriminant", in, ok_size(in), masked, [&](const Decoded &dec) {
          EXPECT_EQ(load(dec.rec.data(), f.off + f.sub->disc_off, 4), unknown) << r.at.str();
        });
        // Adding the 12-byte header to this length in 32 bits gives 4, which would look as if it
        // fitted. The decoder has to refuse it rather than compare the wrapped sum.
        hdr = join({wire(d, f.sub->magic_tlv, 4), wire(d, 0xFFFFFFF8u, 4), wire(d, unknown, 4)});
        run(r, "wrapping member length", item(d, r.tag, hdr), -1, masked);
      } else if (r.rule == "opt" && f.kind == IDL_K_OPT) {
        Bytes zero(t->size);
        for (const Item &it : items(d, encode(d, t, zero.data(), nullptr)))
          EXPECT_NE(it.tag, r.tag) << r.at.str() << ": a NULL pointer is left out";
        // An optional value that is present must have its full width, so an empty item is an error
        // and not a way to say absent.
        run(r, "empty", item(d, r.tag, {}), -1, masked);
        auto holds = [&](uint64_t want) {
          return [&, want](const Decoded &dec) {
            is_present(dec);
            const void *p = load_ptr(dec.rec.data(), f.off);
            ASSERT_NE(p, nullptr) << r.at.str();
            EXPECT_EQ(load(p, 0, f.width), want) << r.at.str();
          };
        };
        Bytes v = pattern(f.width + 2);
        Bytes in = item(d, r.tag, v);
        // Only the first width bytes count; the two extra ones are ignored.
        run(r, "longer", in, ok_size(in), masked, holds(unwire(d, v.data(), f.width)));
        in = join({item(d, r.tag, wire(d, 3, f.width)), item(d, r.tag, wire(d, 4, f.width))});
        run(r, "met twice", in, masked ? ok_size(in) : -1, masked, holds(3));
      } else if (r.rule == "empty" && f.kind == IDL_K_EMPTY) {
        // any value length is taken for the marker; met twice it is still one
        for (size_t len : {size_t(0), size_t(5)}) {
          Bytes in = item(d, r.tag, pattern(len));
          run(r, "marker", in, ok_size(in), masked, is_present);
        }
        Bytes in = join({item(d, r.tag, {}), item(d, r.tag, pattern(3))});
        run(r, "met twice", in, ok_size(in), masked, is_present);
      } else if (r.rule == "ptr" && f.kind == IDL_K_PTR) {
        Bytes zero(t->size);
        for (const Item &it : items(d, encode(d, t, zero.data(), nullptr)))
          EXPECT_NE(it.tag, r.tag) << r.at.str() << ": a NULL pointer is left out";
        Bytes sz(f.sub->size);
        Bytes in = item(d, r.tag, encode(d, f.sub, sz.data(), nullptr));
        run(r, "pointer", in, ok_size(in), masked, [&](const Decoded &dec) {
          EXPECT_NE(load_ptr(dec.rec.data(), f.off), nullptr) << r.at.str();
        });
        Bytes twice = join({in, in});
        // A repeat would replace a pointer that is already held, so it is refused without a mask
        // and skipped with one.
        run(r, "pointer met twice", twice, masked ? ok_size(twice) : -1, masked);
      }
    }
  }
}

// Filled records whose decoding allocates: each allocation failing in turn
// gives -2, and the release frees everything that was obtained.
TEST_P(TypeSuite, AllocationFailures) {
  const auto &[tt, t, d] = GetParam();
  int tried = 0;
  // Stops after a few useful cases. The limit is tested between seeds, and one seed can count
  // twice, with and without a mask, so tried may end at 4.
  for (uint64_t seed = 0; seed < 24 && tried < 3; seed++) {
    Filled src(t, seed);
    Bytes enc = encode(d, t, src.rec.data(), nullptr);
    for (bool masked : {true, false}) {
      Decoded probe(d, t, masked);
      ASSERT_EQ(probe.run(enc), int32_t(enc.size())) << tt->at.str() << " seed " << seed;
      // The successful run tells how many allocations this input needs; the loop below then
      // refuses each of them in turn, from 0 to n - 1.
      uint64_t n = probe.heap.allocs;
      if (!n) continue;
      tried++;
      for (uint64_t k = 0; k < n; k++) {
        Decoded dec(d, t, masked);
        EXPECT_EQ(dec.run(enc, int64_t(k)), IDL_ERR_ALLOC)
            << tt->at.str() << " seed " << seed << ", allocation " << k << " of " << n;
        // Whatever was obtained before allocation k must already be reachable from the record, or
        // it would be reported here as a leftover block.
        EXPECT_TRUE(dec.release()) << "seed " << seed << ", allocation " << k;
      }
    }
  }
  if (!t->owns) {
    EXPECT_EQ(tried, 0) << t->name << " owns nothing but its decoder allocated";
  }
}

// Positional decoding of every cut of an encoding fails without reading past it.
TEST_P(PosTypeSuite, Truncation) {
  const auto &[tt, t, d] = GetParam();
  for (uint64_t seed : {0, 1, 2, 3}) {
    Filled src(t, seed);
    Bytes enc = encode(d, t, src.rec.data(), nullptr);
    for (size_t n = 0; n < enc.size(); n++) {
      Decoded dec(d, t, false);
      int32_t r = dec.run(Bytes(enc.begin(), enc.begin() + n));
      // Some types have forms shorter than the full one, so a cut may decode as such a form. The
      // result must then not claim more bytes than were given. Other types must return the one
      // result their table states.
      if (tt->truncated_short) {
        EXPECT_TRUE(r == -1 || (r >= 0 && size_t(r) <= n))
            << tt->at.str() << " seed " << seed << ": " << n << " of " << enc.size()
            << " bytes gave " << r;
      } else {
        EXPECT_EQ(r, tt->truncated)
            << tt->at.str() << " seed " << seed << ": " << n << " of " << enc.size() << " bytes";
      }
      EXPECT_TRUE(dec.release()) << n << " bytes";
    }
  }
}

// A byte string's length or a list's count that the input cannot hold is
// refused before anything is allocated: over the remaining bytes by one, and
// near 2^32.
TEST_P(PosTypeSuite, LengthsPastTheInput) {
  const auto &[tt, t, d] = GetParam();
  Bytes zero(t->size);
  Bytes enc = encode(d, t, zero.data(), nullptr);
  for (const FieldRow &r : tt->fields) {
    if ((r.rule != "str" && r.rule != "elem" && r.rule != "packed") || r.idr < 0) continue;
    // Also keeps the subtraction below from wrapping when the stated offset is too near the end.
    if (size_t(r.idr) + 4 > enc.size()) continue; // FieldRows reports the offset
    // With 20 bytes and the length word at 8, 20 - 8 - 4 = 8 bytes follow it, so the first value
    // tried is 9. The second is large enough to wrap if the decoder adds an offset or multiplies
    // by an element size in 32 bits.
    for (uint32_t n : {uint32_t(enc.size() - r.idr - 4 + 1), 0xFFFFFFF0u}) {
      Bytes in = enc;
      Bytes w = wire(d, n, 4);
      std::copy(w.begin(), w.end(), in.begin() + r.idr);
      Decoded dec(d, t, false);
      EXPECT_EQ(dec.run(in), -1) << r.at.str() << ": length " << n;
      EXPECT_EQ(dec.heap.allocs, 0u) << r.at.str() << ": allocated for length " << n;
      EXPECT_TRUE(dec.release());
    }
  }
}

// Filled records decode to what encodes to the same bytes; in TLV the decoded
// mask selects everything that travelled. (Values are not compared: a filled
// socket address holds a kernel form that its coded form does not match.)
TEST_P(TypeSuite, RoundTrips) {
  const auto &[tt, t, d] = GetParam();
  for (uint64_t seed = 0; seed < 8; seed++) {
    Filled src(t, seed);
    Bytes enc = encode(d, t, src.rec.data(), nullptr);
    Decoded dec(d, t, true);
    ASSERT_EQ(dec.run(enc), int32_t(enc.size())) << tt->at.str() << " seed " << seed;
    EXPECT_EQ(hexs(encode(d, t, dec.rec.data(), nullptr)), hexs(enc)) << "seed " << seed;
    if (d->tlv) {
      // Encoding through the decoded mask must give the same bytes as encoding without one; a
      // presence bit the decoder failed to set would drop an item here.
      EXPECT_EQ(hexs(encode(d, t, dec.rec.data(), dec.m())), hexs(enc)) << "seed " << seed;
    }
    EXPECT_TRUE(dec.release());
  }
}

std::string type_case_name(const ::testing::TestParamInfo<TypeCase> &info) {
  const TypeCase &c = info.param;
  // The running index keeps names unique when a table has several blocks for one type and dialect.
  return stem(c.table->at) + "_" + ident(c.table->name) + "_" + (c.d ? c.d->name : "unknown") +
         "_" + std::to_string(info.index);
}
INSTANTIATE_TEST_SUITE_P(Tables, TypeSuite, ::testing::ValuesIn(type_cases()), type_case_name);
INSTANTIATE_TEST_SUITE_P(Tables, TlvTypeSuite, ::testing::ValuesIn(type_cases(1)), type_case_name);
INSTANTIATE_TEST_SUITE_P(Tables, PosTypeSuite, ::testing::ValuesIn(type_cases(2)), type_case_name);

// ---- images and decodings as written ----

struct ImageSuite : ::testing::TestWithParam<const Image *> {};

TEST_P(ImageSuite, EncodesAndDecodesBack) {
  const Image &im = *GetParam();
  const idl_type *t = type_named(im.type);
  const idl_dialect *d = dialect_named(im.dialect);
  if (!t || !d) GTEST_SKIP() << "reported by Tables.Load";
  SCOPED_TRACE(im.at.str());
  Built b(t);
  std::string err;
  ASSERT_TRUE(b.set(im.sets, &err)) << err;
  // The mask paths are applied only when the image states a mask; otherwise the encoder gets a
  // null mask, which is not the same as a mask that selects nothing.
  ASSERT_TRUE(!im.masked || b.set_mask(im.mask, &err)) << err;
  const void *mask = im.masked ? b.mask.data() : nullptr;
  Bytes enc = encode(d, t, b.rec.data(), mask);
  if (im.has_hex) {
    EXPECT_EQ(hexs(enc), hexs(im.hex));
  }
  if (im.length >= 0) {
    EXPECT_EQ(enc.size(), size_t(im.length));
  }
  // Some images are stated for encoding only, because decoding them does not give the same record
  // back.
  if (im.oneway) return;
  Decoded dec(d, t, true);
  ASSERT_EQ(dec.run(enc), int32_t(enc.size()));
  EXPECT_EQ(quarn::idl::format(t, dec.rec.data(), nullptr),
            quarn::idl::format(t, b.rec.data(), nullptr));
  EXPECT_EQ(hexs(encode(d, t, dec.rec.data(), d->tlv ? dec.m() : nullptr)), hexs(enc));
  EXPECT_TRUE(dec.release());
}

// Blocks of the tables as test parameters, named by file and line.
template <class T> std::vector<const T *> blocks(const std::vector<T> &all) {
  // The result points into the vector passed in, which therefore has to outlive the tests. The
  // vectors inside tables() do; a temporary would not.
  std::vector<const T *> v;
  for (const T &b : all)
    v.push_back(&b);
  return v;
}
template <class T> std::string block_name(const ::testing::TestParamInfo<const T *> &info) {
  return stem(info.param->at) + "_line" + std::to_string(info.param->at.line);
}
INSTANTIATE_TEST_SUITE_P(Tables, ImageSuite, ::testing::ValuesIn(blocks(tables().images)),
                         block_name<Image>);

struct DecodeSuite : ::testing::TestWithParam<const Decode *> {};

TEST_P(DecodeSuite, GivesResultAndValues) {
  const Decode &dc = *GetParam();
  const idl_type *t = type_named(dc.type);
  const idl_dialect *d = dialect_named(dc.dialect);
  if (!t || !d) GTEST_SKIP() << "reported by Tables.Load";
  SCOPED_TRACE(dc.at.str());
  Decoded dec(d, t, dc.masked);
  int32_t r = dec.run(dc.hex);
  ASSERT_EQ(r, dc.result);
  if (r >= 0) {
    // each stated value, printed as a record built from it alone prints it
    auto token = [](const std::string &printed, const std::string &path) {
      // Splits the printed record at white space and returns the first word that begins with the
      // path and an equals sign. The sign keeps a path from matching a longer one that starts the
      // same way.
      std::istringstream in(printed);
      for (std::string w; in >> w;)
        if (w.rfind(path + "=", 0) == 0) return w;
      return std::string(); // a zero prints nothing
    };
    std::string got = quarn::idl::format(t, dec.rec.data(), nullptr), err;
    for (const auto &[path, value] : dc.expect) {
      // Putting the expected value through the same setter and printer makes the spelling in the
      // table irrelevant. If it is zero, neither record prints it, and the two empty tokens match.
      Built one(t);
      ASSERT_TRUE(one.set({{path, value}}, &err)) << err;
      EXPECT_EQ(token(got, path), token(quarn::idl::format(t, one.rec.data(), nullptr), path))
          << path << "=" << value << " in " << got;
    }
  }
  EXPECT_TRUE(dec.release());
}

INSTANTIATE_TEST_SUITE_P(Tables, DecodeSuite, ::testing::ValuesIn(blocks(tables().decodes)),
                         block_name<Decode>);

// ---- dispatch: each listed discriminant reaches its member type ----

struct DispatchCase {
  const Dispatch *row;
  const idl_dialect *d;
};
struct DispatchSuite : ::testing::TestWithParam<DispatchCase> {};

// Returns nullptr when no member has the discriminant. HeaderRules relies on this to find a number
// that is not in use.
const idl_member *member_of(const idl_type *u, uint32_t disc) {
  for (uint32_t i = 0; i < u->nmembers; i++)
    if (u->members[i].disc == disc) return &u->members[i];
  return nullptr;
}

// The union's form of the discriminant with a filled member: header, then
// exactly the member type's own encoding; decoding gives the discriminant and
// a member that encodes the same.
TEST_P(DispatchSuite, ReachesItsMember) {
  const auto &[row, d] = GetParam();
  const idl_type *u = type_named(row->union_name);
  ASSERT_TRUE(u && u->is_union) << row->at.str() << ": no union " << row->union_name;
  const idl_member *m = member_of(u, row->disc);
  ASSERT_NE(m, nullptr) << row->at.str() << ": " << row->disc << " has no built member";
  if (row->type == "scalar32" || row->type == "scalar16") { // a bare word
    // A scalar member has no type of its own to encode, so its bytes are written straight into the
    // member storage and compared there after decoding.
    unsigned w = row->type == "scalar32" ? 4 : 2;
    ASSERT_EQ(m->form, w == 4 ? IDL_M_SCALAR32 : IDL_M_SCALAR16) << row->at.str();
    Bytes rec(u->size);
    memcpy(rec.data() + u->disc_off, &row->disc, 4);
    memcpy(rec.data() + u->member_off, "\x5a\xa5\x3c\xc3", w);
    Bytes enc = encode(d, u, rec.data(), nullptr);
    ASSERT_GE(enc.size(), 12u) << row->at.str();
    EXPECT_EQ(unwire(d, &enc[8], 4), row->disc) << row->at.str();
    Decoded dec(d, u, true);
    ASSERT_EQ(dec.run(enc), int32_t(enc.size())) << row->at.str();
    EXPECT_EQ(load(dec.rec.data(), u->member_off, w), load(rec.data(), u->member_off, w));
    EXPECT_TRUE(dec.release());
    return;
  }
  const idl_type *mt = type_named(row->type);
  ASSERT_NE(mt, nullptr) << row->at.str() << ": no type " << row->type;
  ASSERT_EQ(std::string(m->type->name), row->type) << row->at.str();
  for (uint64_t seed = 0; seed < 3; seed++) {
    Filled member(mt, seed);
    Bytes rec(u->size);
    memcpy(rec.data() + u->disc_off, &row->disc, 4);
    uint8_t *storage = rec.data() + u->member_off;
    // A pointer member stores the address of the filled record, an inline one a shallow copy of
    // its bytes. In both cases the nested blocks still belong to member, which must outlive the
    // encoding; rec is never released.
    if (m->form == IDL_M_POINTER) {
      void *p = member.rec.data();
      memcpy(storage, &p, sizeof p);
    } else {
      memcpy(storage, member.rec.data(), mt->size);
    }
    Bytes body = encode(d, mt, member.rec.data(), nullptr);
    Bytes enc = encode(d, u, rec.data(), nullptr);
    SCOPED_TRACE(row->at.str() + " seed " + std::to_string(seed));
    // The header is three 32-bit words: magic at 0, member length at 4 and discriminant at 8. The
    // member starts at 12.
    ASSERT_EQ(enc.size(), 12 + body.size());
    EXPECT_EQ(unwire(d, &enc[4], 4), body.size());
    EXPECT_EQ(unwire(d, &enc[8], 4), row->disc);
    EXPECT_EQ(hexs(Bytes(enc.begin() + 12, enc.end())), hexs(body));
    Decoded dec(d, u, true);
    ASSERT_EQ(dec.run(enc), int32_t(enc.size()));
    EXPECT_EQ(load(dec.rec.data(), u->disc_off, 4), row->disc);
    const void *got = dec.rec.data() + u->member_off;
    // For a pointer member the decoder has allocated the record, so the address has to be read out
    // of the storage first.
    if (m->form == IDL_M_POINTER) got = load_ptr(dec.rec.data(), u->member_off);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hexs(encode(d, mt, got, nullptr)), hexs(body));
    EXPECT_TRUE(dec.release());
  }
}

std::vector<DispatchCase> dispatch_cases() {
  std::vector<DispatchCase> v;
  for (const Dispatch &row : tables().dispatch) {
    const idl_type *u = type_named(row.union_name);
    // A union may lack either form; only the dialects it has give a case.
    for (const idl_dialect *d : {u ? u->tlv : nullptr, u ? u->idr : nullptr})
      if (d) v.push_back({&row, d});
    // Without this the row would produce no test at all. Any dialect would do, as the body fails
    // on the missing union before using it.
    if (!u) v.push_back({&row, &idl_dialect_tlv32}); // reports the missing union
  }
  return v;
}
std::string dispatch_name(const ::testing::TestParamInfo<DispatchCase> &info) {
  const DispatchCase &c = info.param;
  return stem(c.row->at) + "_" + ident(c.row->union_name) + "_" + std::to_string(c.row->disc) +
         "_" + c.d->name;
}
INSTANTIATE_TEST_SUITE_P(Tables, DispatchSuite, ::testing::ValuesIn(dispatch_cases()),
                         dispatch_name);

// ---- the union header rules of every union the tables dispatch on ----

struct UnionCase {
  const idl_type *u;
  const idl_dialect *d;
};
struct UnionSuite : ::testing::TestWithParam<UnionCase> {};

// The discriminant reads -1 until a header is there; a header cut short
// decodes nothing (0); a member length that wraps past 2^32 is -1; an unknown
// discriminant is kept with its member skipped.
TEST_P(UnionSuite, HeaderRules) {
  const auto &[u, d] = GetParam();
  // The two forms carry different magic numbers, so the header must be built for the dialect under
  // test.
  uint32_t magic = d->tlv ? u->magic_tlv : u->magic_idr;
  uint32_t unknown = 0xFFFFFFF0u;
  while (member_of(u, unknown))
    unknown++;
  auto hdr = [&](uint32_t len, uint32_t disc) {
    return join({wire(d, magic, 4), wire(d, len, 4), wire(d, disc, 4)});
  };
  // A complete form of 16 bytes: the 12-byte header, then a member of 4. The cuts below are taken
  // from it.
  Bytes full = join({hdr(4, unknown), pattern(4)});
  for (size_t n = 0; n < 12; n++) {
    Decoded dec(d, u, true);
    EXPECT_EQ(dec.run(Bytes(full.begin(), full.begin() + n)), 0) << n << " bytes";
    EXPECT_EQ(load(dec.rec.data(), u->disc_off, 4), 0xFFFFFFFFu) << n << " bytes";
    EXPECT_TRUE(dec.release());
  }
  {
    Decoded dec(d, u, true);
    // 0xFFFFFFF8 + 12 is 4 in 32 bits, less than the 16 bytes given, so a check on the wrapped sum
    // would let it through.
    EXPECT_EQ(dec.run(join({hdr(0xFFFFFFF8u, unknown), pattern(4)})), -1) << "wrapping length";
    EXPECT_TRUE(dec.release());
  }
  {
    Decoded dec(d, u, true);
    // 15 of 16 bytes: the header is whole but its member is not, which yields 0, like a cut
    // header, and not the error given for a wrapping length.
    EXPECT_EQ(dec.run(Bytes(full.begin(), full.end() - 1)), 0) << "member cut short";
    EXPECT_TRUE(dec.release());
  }
  Decoded dec(d, u, true);
  EXPECT_EQ(dec.run(full), int32_t(full.size())) << "unknown discriminant";
  EXPECT_EQ(load(dec.rec.data(), u->disc_off, 4), unknown);
  EXPECT_TRUE(dec.release());
}

std::vector<UnionCase> union_cases() {
  std::vector<UnionCase> v;
  std::set<std::string> seen;
  for (const Dispatch &row : tables().dispatch) {
    const idl_type *u = type_named(row.union_name);
    // The name is entered in the set only after the union is known to exist, and a failed insert
    // means it was met before, so many rows for one union still give one case per dialect.
    if (!u || !u->is_union || !seen.insert(row.union_name).second) continue;
    for (const idl_dialect *d : {u->tlv, u->idr})
      if (d) v.push_back({u, d});
  }
  return v;
}
std::string union_name(const ::testing::TestParamInfo<UnionCase> &info) {
  return ident(info.param.u->name) + "_" + info.param.d->name;
}
INSTANTIATE_TEST_SUITE_P(Tables, UnionSuite, ::testing::ValuesIn(union_cases()), union_name);

// ---- the tables themselves ----

// Every file parses, and everything it names exists: types, dialects, unions.
TEST(Tables, Load) {
  // The other suites skip or drop blocks with unknown names, so this test is the one that turns
  // such a name, or a parse error, into a failure.
  const Tables &t = tables();
  for (const std::string &e : t.errors)
    ADD_FAILURE() << e;
  auto type_ok = [](const Where &at, const std::string &n) {
    EXPECT_NE(type_named(n), nullptr) << at.str() << ": no type " << n;
  };
  auto dialect_ok = [](const Where &at, const std::string &n, const idl_type *ty) {
    const idl_dialect *d = dialect_named(n);
    EXPECT_NE(d, nullptr) << at.str() << ": no dialect " << n;
    // Knowing the dialect is not enough: it must be the TLV or the positional one that this type
    // was built with.
    if (d && ty) {
      EXPECT_TRUE(d == ty->tlv || d == ty->idr) << at.str() << ": " << ty->name << " has no " << n;
    }
  };
  for (const TypeTable &tt : t.types) {
    type_ok(tt.at, tt.name);
    for (const std::string &d : tt.dialects)
      dialect_ok(tt.at, d, type_named(tt.name));
    for (const auto &kv : tt.size)
      dialect_ok(tt.at, kv.first, type_named(tt.name));
    for (const auto &kv : tt.tags)
      dialect_ok(tt.at, kv.first, type_named(tt.name));
    std::set<uint32_t> tags;
    // Tags have to be unique within a type, as ValueRules looks its fields up by tag.
    for (const FieldRow &r : tt.fields)
      EXPECT_TRUE(tags.insert(r.tag).second) << r.at.str() << ": tag " << r.tag << " twice";
  }
  for (const Image &im : t.images) {
    type_ok(im.at, im.type);
    dialect_ok(im.at, im.dialect, type_named(im.type));
    EXPECT_TRUE(im.has_hex || im.length >= 0) << im.at.str() << ": an image needs hex or length";
  }
  for (const Decode &dc : t.decodes) {
    type_ok(dc.at, dc.type);
    dialect_ok(dc.at, dc.dialect, type_named(dc.type));
  }
  for (const Dispatch &row : t.dispatch) {
    const idl_type *u = type_named(row.union_name);
    EXPECT_TRUE(u && u->is_union) << row.at.str() << ": no union " << row.union_name;
    // The two scalar words are not type names; DispatchSuite handles them by width.
    if (row.type != "scalar32" && row.type != "scalar16") type_ok(row.at, row.type);
  }
}

// The parser's own rules on bad lines.
TEST(Tables, ParseErrors) {
  struct {
    const char *text, *error;
  } cases[] = {
      {"typo x\n", "t:1: unknown line 'typo'"},
      {"type a\n  field 1 x u8 >=x 0\nend\n", "t:2: unknown value rule '>=x'"},
      {"type a\n  size tlv32\nend\n", "t:2: size takes DIALECT=N, not 'tlv32'"},
      {"image a idr\n  hex 0g\nend\n", "t:2: bad hex '0g'"},
      {"decode a idr nomask\nend\n", "t:1: decode needs result=N"},
      {"image a idr\n  set x=1\n", "t:1: block not closed by end"},
      {"kind six a\n", "t:1: bad number 'six'"},
  };
  for (const auto &c : cases) {
    Tables t;
    parse("t", c.text, t);
    ASSERT_FALSE(t.errors.empty()) << c.text;
    // Only the first error is compared, so a line may cause further ones. Errors found at the end
    // of a block, such as a missing result or a missing end, are stated at the line that opened
    // it.
    EXPECT_EQ(t.errors[0], c.error);
  }
  Bytes b;
  // Covers the separator and repeat forms of hex text. The second call appends to what the first
  // one left in b, which is why all five bytes are expected together.
  ASSERT_TRUE(parse_hex("0a:0b", b) && parse_hex("ff*3", b));
  EXPECT_EQ(hexs(b), "0a 0b ff ff ff");
}

} // namespace
