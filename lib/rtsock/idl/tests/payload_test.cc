// The payload dialects: TLV16 (every rule of the dialect), TLV32N, the
// big-endian scheduler blobs and the blob items that carry them; bounded
// nesting; the growable-buffer encoder; the class-of-service scheduling
// payloads (large maps, repeated array runs, NULL element masks); the DHCP
// lists' storage and the longest DHCP text.
#include "idl_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// Shorthand for the allocator pair. Decoding takes A and release takes F, each followed by a
// context pointer. With these two the context must be a Heap, whose live blocks and bad frees the
// tests check afterwards.
const auto A = Heap::alloc_cb;
const auto F = Heap::free_cb;

// Looks a type up by name in the library's registry first and then in the test registry, so a name
// present in both resolves to the library's type. An unknown name records a test failure and
// returns null. Built and most tests use the result at once, so a name passed here has to be
// registered.
const idl_type *type_named(const std::string &name) {
  for (auto reg : {rts_idl_types, rts_idl_test_types}) {
    size_t n;
    const idl_type *const *t = reg(&n);
    if (const idl_type *x = quarn::idl::find_type(t, n, name)) return x;
  }
  ADD_FAILURE() << "no type " << name;
  return nullptr;
}

// A record built from path=value pairs, with a mask of the paths given (or none).
struct Built {
  // The order of these members matters: they are initialised in declaration order, and rec and
  // mask take their sizes from t, so t has to come first.
  const idl_type *t;
  Bytes rec, mask;
  bool masked;
  // Fills the record by path and, when mask paths are given, the mask as well. With no mask paths
  // `masked` stays false and m() returns null, which makes the encoder write the whole record. An
  // all-zero mask would select nothing instead.
  Built(const std::string &type, const std::vector<std::string> &kv,
        const std::vector<std::string> &mask_paths = {})
      : t(type_named(type)), rec(t->size), mask(t->mask_size), masked(!mask_paths.empty()) {
    std::string err;
    for (const std::string &s : kv) {
      // Splits at the first '=', so "dp[0].at0_value=1" becomes the path "dp[0].at0_value" and the
      // value "1". The value text itself may contain further '=' signs.
      size_t eq = s.find('=');
      EXPECT_TRUE(quarn::idl::set_value(t, rec.data(), s.substr(0, eq), s.substr(eq + 1), &err))
          << s << ": " << err;
    }
    // Masks are set after the values because set_mask also receives the record. A path such as
    // var[1].b names an element that the record has to hold by then.
    for (const std::string &p : mask_paths)
      EXPECT_TRUE(quarn::idl::set_mask(t, rec.data(), mask.data(), p, &err)) << p << ": " << err;
  }
  // Gives back what set_value and set_mask built behind the record. The mask is passed on only if
  // one was filled, matching what m() hands to the encoder.
  ~Built() { quarn::idl::free_built(t, rec.data(), masked ? mask.data() : nullptr); }
  const void *m() const { return masked ? mask.data() : nullptr; }
};

// The first `room` bytes an encoding into `room` bytes leaves ("..": not
// written), and the size it returns.
std::string show(const idl_dialect *d, const idl_type *t, const void *rec, const void *mask,
                 uint32_t room, uint32_t *size) {
  // The two buffers start with different bytes, so a position that is equal in both after encoding
  // must have been written. This detects a written byte whatever its value, even 0xEE or 0x11. The
  // four extra bytes past `room` are guards.
  Bytes a(room + 4, 0xEE), b(room + 4, 0x11);
  *size = idl_encode(d, t, rec, mask, a.data(), room);
  // The same record goes into the second buffer, and the returned size must not depend on what the
  // buffer held before.
  EXPECT_EQ(idl_encode(d, t, rec, mask, b.data(), room), *size);
  std::string s;
  for (uint32_t k = 0; k < room + 4; k++) {
    if (k >= room) {
      // A guard byte still has to differ between the buffers. If the encoder had written there,
      // both would hold the same value.
      EXPECT_NE(a[k], b[k]) << "byte " << k << " written past room " << room;
      continue;
    }
    char x[4];
    snprintf(x, sizeof x, "%02x", a[k]);
    // Each byte takes three characters, two digits or ".." and a space before all but the first.
    // Byte k therefore starts at character 3*k, which the blob size test uses to find a field in
    // the text.
    s += (k ? " " : "") + std::string(a[k] == b[k] ? x : "..");
  }
  return s;
}

// ---- TLV16 encoding ----

struct EncCase {
  // One row: the record as path=value pairs, the paths to select (an empty list means a null
  // mask), the room offered, and the expected size and bytes.
  const char *what, *type;
  std::vector<std::string> kv, mask;
  // `size` is what the whole encoding needs, even where `room` is smaller. A u16 item offered 6 or
  // 5 bytes still reports 8.
  uint32_t room, size;
  const char *bytes;
};

// Pins the layout byte by byte. An item is a 2-byte tag, a 2-byte length without padding, the
// value, and zeros up to a multiple of 4. The p_scal row adds up as 8+8+8+12+8+8 = 52. Scalar
// items go out whole or not at all, but a nested record's header may go out alone. With room 14,
// the header (4) and item a (8) fill 12 bytes, and the remaining 2 cannot take the next item.
TEST(Tlv16, Encoding) {
  const EncCase cases[] = {
      {"a u16 alone: tag, length 2, value, two zero bytes",
       "p_u16",
       {"v=0x1234"},
       {},
       8,
       8,
       "00 01 00 02 12 34 00 00"},
      {"a buffer of 6 takes the item without its pad",
       "p_u16",
       {"v=0x1234"},
       {},
       6,
       8,
       "00 01 00 02 12 34"},
      {"a buffer of 5 takes nothing", "p_u16", {"v=0x1234"}, {}, 5, 8, ".. .. .. .. .."},
      {"headers and values big-endian",
       "p_scal",
       {"a=0x12", "b=0x3456", "c=0x789abcde", "d=0x0102030405060708", "e=-2", "f=7"},
       {},
       52,
       52,
       "00 01 00 01 12 00 00 00 00 02 00 02 34 56 00 00 00 03 00 04 78 9a bc de "
       "00 04 00 08 01 02 03 04 05 06 07 08 00 05 00 02 ff fe 00 00 00 06 00 04 00 00 00 07"},
      {"items go out in memory order, whatever their tags",
       "p_order",
       {"ifl=1", "x=2", "ifd=3", "set=4"},
       {},
       32,
       32,
       "00 01 00 04 00 00 00 01 00 04 00 04 00 00 00 02 00 02 00 02 00 03 00 00 "
       "00 03 00 04 00 00 00 04"},
      {"count tags never travel; an empty string is an item of length 0",
       "p_var",
       {"id=1", "s=616263", "v=1,2"},
       {},
       32,
       32,
       "00 01 00 04 00 00 00 01 00 03 00 03 61 62 63 00 00 05 00 08 00 00 00 01 00 00 00 02 "
       "00 06 00 00"},
      {"fixed arrays of scalars: every element big-endian",
       "p_arr",
       {"h=1,2,3"},
       {"h"},
       12,
       12,
       "00 03 00 06 00 01 00 02 00 03 00 00"},
      {"a blob item: the header, then the blob's positional form",
       "p_nest",
       {"shp.shaping_rate=0x0102030405060708", "shp.at16_value=9"},
       {"shp"},
       24,
       24,
       "00 05 00 14 01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00 09 00 00 00"},
      {"four drop-profile blobs back to back in one item",
       "p_nest",
       {"dp[0].at0_value=1", "dp[3].at2_value=0x0203"},
       {"dp"},
       20,
       20,
       "00 06 00 10 00 01 00 00 00 00 00 00 00 00 00 00 00 00 02 03"},
      {"a blob-array item that does not fit whole is left out",
       "p_nest",
       {},
       {"dp"},
       19,
       20,
       ".. .. .. .. .. .. .. .. .. .. .. .. .. .. .. .. .. .. .."},
      {"a nested header goes out when only it fits",
       "p_nest",
       {"one.a=5"},
       {"one.a", "one.b"},
       4,
       20,
       "00 02 00 10"},
      {"a nested item as far as it fits",
       "p_nest",
       {"one.a=5", "one.b=6"},
       {"one.a", "one.b"},
       14,
       20,
       "00 02 00 10 00 01 00 02 00 05 00 00 .. .."},
      {"records of a sequence: one item each, none when empty",
       "p_nest",
       {"var[0].a=1", "var[1].b=2"},
       {"var"},
       40,
       40,
       "00 04 00 10 00 01 00 02 00 01 00 00 00 02 00 04 00 00 00 00 "
       "00 04 00 10 00 01 00 02 00 00 00 00 00 02 00 04 00 00 00 02"},
      {"the sequence's element masks select within each element",
       "p_nest",
       {"var[0].a=1", "var[1].b=2"},
       {"var[0].a", "var[1].b"},
       24,
       24,
       "00 04 00 08 00 01 00 02 00 01 00 00 00 04 00 08 00 02 00 04 00 00 00 02"},
  };
  for (const EncCase &c : cases) {
    SCOPED_TRACE(c.what);
    Built r(c.type, c.kv, c.mask);
    uint32_t size;
    EXPECT_EQ(show(r.t->tlv, r.t, r.rec.data(), r.m(), c.room, &size), c.bytes);
    EXPECT_EQ(size, c.size);
    // With a null buffer and no room the encoder only measures. Callers rely on this size to
    // allocate before the real call, so it must agree with the size returned above.
    EXPECT_EQ(idl_encode(r.t->tlv, r.t, r.rec.data(), r.m(), nullptr, 0), c.size); // size query
  }
}

// Covers a mask that selects a sequence but gives no per-element masks. The result has to match an
// encoding whose element masks select both fields explicitly.
TEST(Tlv16, NullElementMaskPointerSelectsTheWholeElement) {
  p_elem el[2] = {{1, 2}, {3, 4}};
  p_nest r{};
  r.var = el;
  r.nvar = 2;
  p_nest_mask m{};
  m.w6 = 1; // the sequence's bit, no element masks
  // The size of the unmasked record serves as room for both masked encodings, which are shorter:
  // two elements of 4 + 16 bytes make 40.
  uint32_t full = tlv_encode_p_nest_0(&r, nullptr, nullptr, 0);
  Bytes a(full), b(full);
  EXPECT_EQ(tlv_encode_p_nest_0(&r, &m, a.data(), full), 40u);
  r.x = r.tail = 0;
  p_nest_mask only{};
  only.w6 = 1;
  // The value 3 sets both bits of each element's mask, so this mask states explicitly what the
  // null pointer above implies.
  p_elem_mask em[2] = {{3}, {3}};
  only.var_emask = em;
  EXPECT_EQ(tlv_encode_p_nest_0(&r, &only, b.data(), full), 40u);
  EXPECT_EQ(tohex(a.data(), 40), tohex(b.data(), 40));
}

TEST(Tlv16, ValueTooLongForItsHeaderIsLeftOutAndReported) {
  // Static because the log hook takes a plain function pointer: the lambda cannot capture, but it
  // can use a variable with static storage.
  static std::string logged;
  idl_set_debug_log([](const char *msg) { logged = msg; });
  // 70000 does not fit the 16-bit length word, whose largest value is 65535. Cut to 16 bits it
  // would read 4464, and a decoder would take the rest of the text for items.
  Bytes big(70000, 'x');
  p_var r{};
  r.id = 1;
  r.s = big.data();
  r.s_len = uint32_t(big.size());
  Bytes out(64, 0xEE);
  uint32_t n = tlv_encode_p_var_0(&r, nullptr, out.data(), uint32_t(out.size()));
  // The hook is process-wide, so it is removed as soon as the call is done and later tests do not
  // write into this string.
  idl_set_debug_log(nullptr);
  // id, v (empty) and b (empty); never a truncated length
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(tohex(out.data(), 16), "00 01 00 04 00 00 00 01 00 05 00 00 00 06 00 00");
  EXPECT_NE(logged.find("field s (tag 3): value of 70000 bytes left out"), std::string::npos)
      << logged;
  Heap h;
  p_var d;
  // The shortened encoding is still well formed: 8 bytes for id plus two empty items of 4. The
  // record starts uninitialised, so the zero length checked next comes from the decoder.
  EXPECT_EQ(tlv_decode_p_var_0(&d, nullptr, out.data(), n, A, &h), 16);
  EXPECT_EQ(d.s_len, 0u);
  tlv_release_p_var_0(&d, nullptr, F, &h);
}

// The ep byte strings keep a 16-bit length: the longest value an item can
// carry fits it whole and encodes back to the same item.
TEST(Tlv16, SixteenBitStringLengthHoldsTheLongestItem) {
  // The test is about a length field of exactly two bytes. With a wider field the conditions below
  // would still hold without testing that limit.
  static_assert(sizeof(ep_device::model_len) == 2);
  // Four header bytes, 65535 value bytes and one pad byte. 65535 is one short of a multiple of 4,
  // so the item ends at 65540.
  Bytes in(4 + 65536, 'M');
  // Tag 2 and length 0xffff, the largest the header can state.
  in[0] = 0x00, in[1] = 0x02, in[2] = 0xff, in[3] = 0xff;
  in.back() = 0;
  Heap h;
  ep_device d;
  ASSERT_EQ(tlv_decode_ep_device_0(&d, nullptr, in.data(), uint32_t(in.size()), A, &h),
            int32_t(in.size()));
  // The last value byte is checked along with the length, so a value stored short would show up.
  EXPECT_EQ(d.model_len, 65535u);
  EXPECT_EQ(d.model[65534], 'M');
  // the zeroed encoding's empty model item, plus the 65535 bytes and a pad byte
  EXPECT_EQ(tlv_encode_ep_device_0(&d, nullptr, nullptr, 0), 148u + 65536u);
  tlv_release_ep_device_0(&d, nullptr, F, &h);
}

// ---- TLV16 decoding ----

struct DecCase {
  // `in` is hex text. With `masked` false the decoder gets a null mask, which changes how repeated
  // items are treated: some rows give the same input both ways and expect different results.
  const char *what, *type, *in;
  bool masked;
  // The number of bytes consumed, or a negative error. Bytes that are left over or belong to a
  // truncated last item are not counted.
  int32_t result;
  std::string fields; // what the decoded record holds (mask: the fields it marks)
};

// Builds one item as hex text. The length comes from the decoded value, so spaces in the text do
// not count. item16(1, "0001") gives "0001" "0002" "0001" "0000". Calls can be nested to form
// record items.
std::string item16(unsigned tag, const std::string &value_hex) {
  Bytes v = hex(value_hex);
  char h[16];
  snprintf(h, sizeof h, "%04x%04zx", tag, v.size());
  std::string s = h + value_hex;
  // Pads the value to a multiple of 4 without changing the stated length: 6 bytes get two zeros, 8
  // or 0 bytes get none.
  for (size_t n = v.size(); n % 4; n++)
    s += "00";
  return s;
}

TEST(Tlv16, Decoding) {
  // `seventy` is a run of 70 record items, each 4 + 16 = 20 bytes. `name10` is the expected text
  // of a 64-byte field of which an item of 10 bytes filled the start.
  std::string seventy, name10 = "name=41:42:43:44:45:46:47:48:49:50";
  for (int i = 0; i < 70; i++)
    seventy += item16(5, item16(1, "0001") + item16(2, "00000001"));
  // The remaining 54 bytes of the field print as zeros, showing that the decoder clears what a
  // short item does not reach.
  for (int i = 10; i < 64; i++)
    name10 += ":00";
  // How leniently a length is read depends on the field. A fixed u32 fails below 4 bytes and reads
  // the first four of a longer item, while a flexible one reads the last four of 8 and stores 0
  // for 3. The end of the input matters too: stray bytes at top level just stop the decoding, but
  // a nested item of 9 bytes holding an 8-byte item fails on the ninth.
  const DecCase cases[] = {
      {"a u16 item without its padding", "p_u16", "0001 0002 1234", true, 6, "v=4660"},
      {"fewer bytes than a header", "p_u16", "0001 00", true, 0, ""},
      {"a truncated item is left undecoded", "p_scal", "0003 0004 00000007 0004 0008 0102", true, 8,
       "c=7"},
      {"stray bytes after the last item are not consumed", "p_u16", "0001 0002 1234 0000 ff", true,
       8, "v=4660"},
      {"the first of repeated tags wins with a mask", "p_u16",
       "0001 0002 0001 0000 0001 0002 0002 0000", true, 16, "v=1"},
      {"the last wins without one", "p_u16", "0001 0002 0001 0000 0001 0002 0002 0000", false, 16,
       "v=2"},
      {"a u32 item of 2 bytes fails", "p_scal", "0003 0002 0102 0000", true, -1, ""},
      {"a u32 item of 8 bytes gives its first four", "p_scal", "0003 0008 01020304 05060708", true,
       12, "c=16909060"},
      {"an empty u8 item fails", "p_scal", "0001 0000", true, -1, ""},
      {"a flexible u32 of 8 bytes takes the last four", "p_scal", "0006 0008 00000000 00000009",
       true, 12, "f=9"},
      {"a flexible u32 of 3 bytes stores 0 and is present", "p_scal", "0006 0003 010203 00", true,
       8, "f=0"},
      {"fixed bytes: an item of 10 fills 10, no failure", "p_arr",
       "0001 000a 41424344454647484950 0000", true, 16, name10},
      {"a fixed u32 array item of 6 bytes fills element 0", "p_arr", "0002 0006 00000005 0102 0000",
       true, 12, "w=5,0,0,0,0,0,0,0"},
      {"a u32 list item of length 0: present, empty", "p_var", "0005 0000", true, 4, "v="},
      {"a u32 list item of 10 bytes: two elements", "p_var",
       "0005 000a 00000001 00000002 0102 0000", true, 16, "v=1,2"},
      {"a second string item without a mask fails", "p_var",
       "0003 0001 61 000000 0003 0001 62 000000", false, -1, ""},
      {"with a mask it is skipped", "p_var", "0003 0001 61 000000 0003 0001 62 000000", true, 16,
       "s=61"},
      {"unknown tags, tag 0 and the count tags are skipped", "p_var",
       "0009 0001 ff 000000 0000 0000 0002 0004 00000003 0001 0004 00000007", true, 28, "id=7"},
      {"an enum of 1 byte", "p_order", "0003 0001 09 000000", true, 8, "set=9"},
      {"an enum of 2 bytes, big-endian", "p_order", "0003 0002 0102 0000", true, 8, "set=258"},
      {"an enum of 8 bytes takes the low half", "p_order", "0003 0008 01020304 05060708", true, 12,
       "set=84281096"},
      {"an enum of 0 bytes stores 0 and is present", "p_order", "0003 0000", true, 4, "set=0"},
      {"items in any order find their fields by tag", "p_order",
       "0003 0004 00000004 0002 0002 0003 0000 0001 0004 00000001", true, 24, "ifl=1 ifd=3 set=4"},
      {"a nested record must use its item exactly", "p_nest",
       "0002 0009 0001 0002 0005 0000 ff 000000", true, -1, ""},
      {"an element of a run that overruns the buffer fails", "p_nest",
       "0004 0008 0001 0002 0005 0000 0004 0010 0001 0002", true, -1, ""},
  };
  for (const DecCase &c : cases) {
    SCOPED_TRACE(c.what);
    const idl_type *t = type_named(c.type);
    Bytes in = hex(c.in), rec(t->size), mask(t->mask_size);
    Heap h;
    void *m = c.masked ? mask.data() : nullptr;
    int32_t r = idl_decode(t->tlv, t, rec.data(), m, in.data(), uint32_t(in.size()), A, &h);
    EXPECT_EQ(r, c.result);
    // The fields are compared only on success. After an error the record may be partly filled, and
    // only its release is checked.
    if (r >= 0) {
      EXPECT_EQ(quarn::idl::format(t, rec.data(), m), c.fields);
    }
    // Release is called after failures as well as successes. A failed decode can leave blocks
    // attached to the record, and the caller is expected to give them back in the same way.
    idl_release(t->tlv, t, rec.data(), m, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
  // record arrays: 70 back-to-back items fill 64 elements and are all consumed
  const idl_type *red = type_named("p_red");
  // 70 * 20 bytes of run and one 8-byte item make 1408. The item behind the run is reached only if
  // the six surplus elements are skipped rather than ending the decode or running past the
  // 64-element table. Null allocators suffice because the table lies inside the record.
  Bytes in = hex(seventy + item16(1, "0007")), rec(red->size), mask(red->mask_size);
  ASSERT_EQ(idl_decode(red->tlv, red, rec.data(), mask.data(), in.data(), uint32_t(in.size()),
                       nullptr, nullptr),
            int32_t(in.size()));
  const p_red *pr = reinterpret_cast<const p_red *>(rec.data());
  EXPECT_EQ(pr->a, 7);
  // The last slot of the table was filled, so the run was not stopped early.
  EXPECT_EQ(pr->tab[63].b, 1u);
  // a variable record array with count 0 encodes to nothing and stays clear
  p_nest empty{};
  p_nest_mask em{};
  EXPECT_EQ(tlv_decode_p_nest_0(&empty, &em, nullptr, 0, nullptr, nullptr), 0);
  // No input means no item was seen, so the sequence's presence bit must stay clear even though
  // the decode succeeds.
  EXPECT_EQ(em.w6, 0u);
}

// ---- scheduler blobs ----

TEST(Blob, WireSizes) {
  // The second column is the size on the wire, trailing pad included. It is a property of the
  // format and is independent of the C struct's size.
  const struct {
    const char *type;
    uint32_t size;
  } blobs[] = {{"cos_shaper_info_idr", 20},
               {"cos_sched_policy_idr", 32},
               {"cos_sched_policy_excess_params_idr", 8},
               {"cos_sched_drop_profile_id_idr", 4},
               {"cos_sched_policy_node_params_idr", 96}};
  for (const auto &b : blobs) {
    SCOPED_TRACE(b.type);
    const idl_type *t = type_named(b.type);
    // The input starts one byte short on purpose and is completed further down, so the same record
    // sees both the failing and the passing length.
    Bytes rec(t->size), in(b.size - 1, 0x5A);
    // A zeroed record encodes to the full size, because a blob is positional and has no optional
    // parts.
    EXPECT_EQ(idl_idr_encode(t, rec.data(), nullptr, 0), b.size);
    EXPECT_EQ(t->idr_size, b.size);
    // Blobs have no TLV form of their own. They travel positionally, for instance as the value of
    // an item in another record.
    EXPECT_EQ(t->tlv, nullptr);
    // one byte fewer than the wire size
    EXPECT_EQ(idl_idr_decode(t, rec.data(), in.data(), uint32_t(in.size()), nullptr, nullptr),
              IDL_ERR_GARBLED);
    in.push_back(0x5A);
    EXPECT_EQ(idl_idr_decode(t, rec.data(), in.data(), uint32_t(in.size()), nullptr, nullptr),
              int32_t(b.size));
    // a buffer one byte short of the last field: the fields before it, the full size
    const idl_field &last = t->fields[t->nfields - 1];
    // This room holds the last field except for its final byte. In the 4-byte drop-profile blob
    // the last field is 2 bytes at offset 2, so the room is 3 and the text is "00 00 ..", with the
    // first gap at character 6. A last field of one byte leaves no gap, as the room then ends just
    // before it.
    uint32_t room = last.idr_off + last.width - 1, size;
    std::string shown = show(&idl_dialect_blob, t, rec.data(), nullptr, room, &size);
    EXPECT_EQ(size, b.size);
    // (shown: the room's bytes; of the last field only its first bytes lie in it)
    EXPECT_EQ(shown.find(".."), last.width > 1 ? size_t(3 * last.idr_off) : std::string::npos)
        << shown;
    EXPECT_EQ(shown.size(), size_t(3 * room - 1));
  }
  // The generated constant gives the size of the C struct, which is what a caller allocates for
  // the record.
  EXPECT_EQ(idr_rtti_sizeof_cos_shaper_info_idr_0, sizeof(cos_shaper_info_idr));
}

TEST(Blob, ShortBuffersAndShortInputs) {
  // Every byte of the first two fields differs, so a swapped byte or a shifted field is visible in
  // the output.
  cos_shaper_info_idr s{0x0102030405060708ull, 0x11121314, 0x21222324, 0x31, 0x41};
  const idl_type *st = type_named("cos_shaper_info_idr");
  uint32_t size;
  // The 8-byte field fits in 10 bytes. The next field would need bytes 8 to 11 and is left out
  // whole, so no field goes out in part.
  EXPECT_EQ(show(&idl_dialect_blob, st, &s, nullptr, 10, &size), "01 02 03 04 05 06 07 08 .. ..");
  EXPECT_EQ(size, 20u);
  // The fields end at byte 18 and two pad bytes follow. With room 19 the pad does not fit, so byte
  // 18 stays unwritten too.
  EXPECT_EQ(show(&idl_dialect_blob, st, &s, nullptr, 19, &size),
            "01 02 03 04 05 06 07 08 11 12 13 14 21 22 23 24 31 41 ..");
  EXPECT_EQ(size, 20u);
  Bytes enc(20);
  EXPECT_EQ(idr_encode_cos_shaper_info_idr_0(&s, enc.data(), 20), 20u);
  cos_shaper_info_idr d;
  // An input short by part of the pad still returns an error, but the fields have been read by
  // then. A caller has to go by the result and not by the record's contents.
  EXPECT_EQ(idr_decode_cos_shaper_info_idr_0(&d, enc.data(), 19, nullptr, nullptr), -1);
  EXPECT_EQ(d.at17_value, 0x41); // every field filled, the pad missing
  EXPECT_EQ(idr_decode_cos_shaper_info_idr_0(&d, enc.data(), 20, nullptr, nullptr), 20);
  EXPECT_EQ(d.shaping_rate, s.shaping_rate);
  EXPECT_EQ(d.at12_value, s.at12_value);

  // Seven of these 8 bytes are passed below, so again only padding is missing and all four fields
  // are filled despite the error.
  Bytes ex = hex("05 06 0708 09 000000");
  cos_sched_policy_excess_params_idr e;
  EXPECT_EQ(idr_decode_cos_sched_policy_excess_params_idr_0(&e, ex.data(), 7, nullptr, nullptr),
            -1);
  EXPECT_EQ(e.excess_type, 5);
  EXPECT_EQ(e.excess_priority, 6);
  EXPECT_EQ(e.excess_rate, 0x0708);
  EXPECT_EQ(e.at4_value, 9);

  // Here a field itself is cut: the second one needs bytes 2 and 3, and only byte 2 is there.
  Bytes dp = hex("0102 03");
  // Starts at 7 and 7 so that the zeros expected below must be the decoder's work. The first field
  // reads as zero although its two bytes were in the input, unlike the cases above where just the
  // pad was missing.
  cos_sched_drop_profile_id_idr p{7, 7};
  EXPECT_EQ(idr_decode_cos_sched_drop_profile_id_idr_0(&p, dp.data(), 3, nullptr, nullptr), -1);
  EXPECT_EQ(p.at0_value, 0);
  EXPECT_EQ(p.at2_value, 0);
}

TEST(Blob, CarryingItems) {
  // 8 + 4 + 4 + 1 + 1 bytes of fields and 2 of padding, the exact wire size of the shaper blob.
  const std::string blob20 = "0102030405060708 11121314 21222324 3141 0000";
  // A single blob needs an item of exactly its size: 20 passes, 16 and 24 fail. An array of blobs
  // takes any whole number of elements: 8 bytes fill two of the four, 20 bytes fill four and drop
  // the fifth, and 6 bytes fail because they end inside an element.
  const struct {
    const char *what;
    std::string in;
    int32_t result;
    const char *fields;
  } cases[] = {
      {"a shaper item of the blob's size", item16(5, blob20), 24,
       "shp.shaping_rate=72623859790382856 shp.at8_value=286397204 shp.at12_value=555885348 "
       "shp.at16_value=49 shp.at17_value=65"},
      {"a shaper item of 24 bytes fails", item16(5, blob20 + "00000000"), -1, ""},
      {"a shaper item of 16 bytes fails", item16(5, "0102030405060708 11121314 21222324"), -1, ""},
      {"a drop-profile item of 8 bytes fills elements 0 and 1", item16(6, "0001 0002 0003 0004"),
       12, "dp[0].at0_value=1 dp[0].at2_value=2 dp[1].at0_value=3 dp[1].at2_value=4"},
      {"one of 20 fills all four and ignores the rest",
       item16(6, "0001 0002 0003 0004 0005 0006 0007 0008 ffff ffff"), 24,
       "dp[0].at0_value=1 dp[0].at2_value=2 dp[1].at0_value=3 dp[1].at2_value=4 "
       "dp[2].at0_value=5 dp[2].at2_value=6 dp[3].at0_value=7 dp[3].at2_value=8"},
      {"one of 6 fails", item16(6, "0001 0002 0003"), -1, ""},
      {"one of 0 leaves all four zero", item16(6, ""), 4, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = hex(c.in);
    p_nest r;
    p_nest_mask m;
    // The record and the mask are uninitialised on entry, so the expected values also show that
    // the decoder clears both. Null allocators do, since these blobs lie inside the record.
    int32_t got = tlv_decode_p_nest_0(&r, &m, in.data(), uint32_t(in.size()), nullptr, nullptr);
    EXPECT_EQ(got, c.result);
    if (got >= 0) {
      // Formatted without a mask, the text leaves out zero fields. That is why the empty
      // drop-profile item expects an empty string although the item was present.
      EXPECT_EQ(quarn::idl::format(type_named("p_nest"), &r, nullptr), c.fields);
      // Presence is recorded once for the item, whether it carried one blob or up to four, and
      // even when it carried none.
      EXPECT_TRUE(m.w8 == 1 || m.w10 == 1); // the blob's bit
    }
  }
}

// ---- TLV32N ----

TEST(Tlv32n, Encoding) {
  // Three bytes, the last of them zero, so the term item needs one pad byte.
  Bytes term = hex("743100");
  n_term r{};
  r.key.filter_index = 7;
  r.key.term = term.data();
  r.key.term_len = 3;
  n_term_mask m{};
  // Selecting a nested record takes two steps: the key's own bit in the outer mask and the bits of
  // its fields in the inner one.
  m.w0 = 1;
  m.key_mask.w0 = 3;
  // TLV32N headers are 8 bytes, a 32-bit tag and a 32-bit length. The key's value is 12 bytes for
  // the index item plus 8 + 3 + 1 for the term, 24 or 0x18 in all, and its own header makes 32.
  const char *full = "00 00 00 02 00 00 00 18 00 00 00 01 00 00 00 04 00 00 00 07 "
                     "00 00 00 02 00 00 00 03 74 31 00 00";
  const idl_type *t = type_named("n_term");
  // With 31 bytes only the final pad byte is missing, and all value bytes still go out. Eight
  // bytes take the nested header alone, and four cannot hold any header.
  const struct {
    uint32_t room;
    std::string bytes;
  } cases[] = {
      {32, full},
      {31, std::string(full).substr(0, 31 * 3 - 1)},
      {8, "00 00 00 02 00 00 00 18"},
      {4, ".. .. .. .."},
  };
  for (const auto &c : cases) {
    uint32_t size;
    EXPECT_EQ(show(&idl_dialect_tlv32n, t, &r, &m, c.room, &size), c.bytes) << c.room;
    EXPECT_EQ(size, 32u);
  }
  Bytes in = hex(full);
  n_term d;
  n_term_mask dm;
  Heap h;
  EXPECT_EQ(tlv_decode_n_term_0(&d, &dm, in.data(), 32, A, &h), 32);
  EXPECT_EQ(dm.w0, 1u);
  EXPECT_EQ(dm.key_mask.w0, 3u);
  EXPECT_EQ(d.key.term_len, 3u);
  tlv_release_n_term_0(&d, &dm, F, &h);
  EXPECT_TRUE(h.live.empty());
  // every field, a 3-byte term and empty strings
  EXPECT_EQ(tlv_encode_n_term_0(&r, nullptr, nullptr, 0), 96u);
}

TEST(Tlv32n, Decoding) {
  // The length ffffffff would wrap a 32-bit position once the 8-byte header is added. The row
  // expects it to be treated like any truncated item: the first 12 bytes are consumed and the rest
  // is left. The last two rows differ in whether the first key holds an allocated term, whose only
  // pointer a second key would overwrite.
  const struct {
    const char *what, *in;
    bool masked;
    int32_t result;
    const char *fields;
  } cases[] = {
      {"a u32 item of length 3 fails", "00000003 00000003 010203 00", true, -1, ""},
      {"a u8[16] item of 20 bytes fills the 16",
       "00000006 00000014 0102030405060708090a0b0c0d0e0f10 11121314", true, 28,
       "b16=01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10"},
      {"one of 5 bytes fills 5", "00000006 00000005 0102030405 000000", true, 16,
       "b16=01:02:03:04:05:00:00:00:00:00:00:00:00:00:00:00"},
      {"a length past 4 GiB is a truncated item", "00000003 00000004 00000009 00000003 ffffffff",
       true, 12, "a=9"},
      {"a second key without a mask fails when the first holds its term",
       "00000002 00000010 00000002 00000001 61 000000 00000002 00000000", false, -1, ""},
      {"and replaces it when the first term was empty",
       "00000002 00000008 00000002 00000000 00000002 0000000c 00000001 00000004 00000005", false,
       36, "key.filter_index=5"},
  };
  const idl_type *t = type_named("n_term");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = hex(c.in), rec(t->size), mask(t->mask_size);
    Heap h;
    void *m = c.masked ? mask.data() : nullptr;
    int32_t r =
        idl_decode(&idl_dialect_tlv32n, t, rec.data(), m, in.data(), uint32_t(in.size()), A, &h);
    EXPECT_EQ(r, c.result);
    if (r >= 0) {
      EXPECT_EQ(quarn::idl::format(t, rec.data(), m), c.fields);
    }
    // The repeated-key row fails while the first key's term is still allocated, so this release
    // has to find and free it.
    idl_release(&idl_dialect_tlv32n, t, rec.data(), m, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

// The dynamic-firewall term cut at every length: decoding keeps the items
// that lie whole inside the cut (the last one without its padding), reads no
// byte past it, and what it kept encodes to the same leading bytes.
TEST(Tlv32n, FilterTermCutAtEveryLength) {
  // The values have lengths such as 2, 3 and 5, so several items end in padding and some of the
  // cuts fall inside it.
  Built full("_dfw_filter_term",
             {"key.filter_index=7", "key.term=743100", "tag3_value=9", "tag5_bytes=6162",
              "tag6_data=0102030405", "tag7_value=5", "tag8_bytes=78797a"});
  uint32_t size = idl_encode(&idl_dialect_tlv32n, full.t, full.rec.data(), nullptr, nullptr, 0);
  Bytes enc(size);
  ASSERT_EQ(idl_encode(&idl_dialect_tlv32n, full.t, full.rec.data(), nullptr, enc.data(), size),
            size);
  // the top-level items as the wire states them: (end of value, end of padding)
  std::vector<std::pair<uint32_t, uint32_t>> items;
  // Walks the encoding independently of the decoder under test, using just the header layout and
  // the padding rule.
  for (uint32_t p = 0; p < size;) {
    // The big-endian length word at offset 4 of the header. The first byte is widened before the
    // shift by 24, which could otherwise reach the sign bit of an int.
    uint32_t len = uint32_t(enc[p + 4]) << 24 | enc[p + 5] << 16 | enc[p + 6] << 8 | enc[p + 7];
    // An item at p with a 2-byte value ends at p + 10 and its padding at p + 12. The next header
    // starts at the second position.
    items.push_back({p + 8 + len, (p + 8 + len + 3) / 4 * 4});
    p = items.back().second;
  }
  // The key and its two fields count as one item here, followed by the five tagged fields. A
  // different count would mean that the walk or the encoding went wrong.
  ASSERT_EQ(items.size(), 6u);
  for (uint32_t cut = 0; cut <= size; cut++) {
    SCOPED_TRACE(cut);
    uint32_t want = 0;
    for (auto [end, next] : items) {
      // Finds what a decoder given `cut` bytes should consume. For the item above, a cut at p + 11
      // gives p + 10, and a cut at p + 12 gives p + 12. If the value itself is cut, the total
      // stays at the previous item's padded end.
      if (end > cut) break;
      want = next > cut ? end : next;
      if (next > cut) break;
    }
    // A block of exactly the cut's size lets a sanitizer notice a read of even one byte more. A
    // larger vector would hide it.
    std::unique_ptr<uint8_t[]> in(new uint8_t[cut ? cut : 1]); // exactly the cut (ASan)
    memcpy(in.get(), enc.data(), cut);
    Bytes rec(full.t->size), mask(full.t->mask_size);
    Heap h;
    EXPECT_EQ(
        idl_decode(&idl_dialect_tlv32n, full.t, rec.data(), mask.data(), in.get(), cut, A, &h),
        int32_t(want));
    // Encoding writes the padding again, so the size is rounded up: 10 consumed bytes come back as
    // 12.
    uint32_t kept = (want + 3) / 4 * 4;
    Bytes again(kept);
    // The mask from the decoding is what limits the output to the items received. A null mask
    // would encode every field of the record.
    EXPECT_EQ(idl_encode(&idl_dialect_tlv32n, full.t, rec.data(), mask.data(), again.data(), kept),
              kept);
    EXPECT_EQ(tohex(again), tohex(enc.data(), kept));
    idl_release(&idl_dialect_tlv32n, full.t, rec.data(), mask.data(), F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

// The words that open the firewall objects never travel, and a decoder
// zeroes them with the rest of the record.
TEST(DfwPayload, LeadingWordsNeverTravel) {
  const struct {
    const char *type, *field;
    const idl_dialect *d;
    // The number of leading bytes to scribble over, taken from the struct because the word is not
    // the same size in all of these types.
    size_t lead;
  } cases[] = {
      {"_dfw_filter_term", "key.filter_index=7", &idl_dialect_tlv32n,
       sizeof(_dfw_filter_term::leading_word)},
      {"_dfw_filter_head", "af=2", &idl_dialect_tlv16, sizeof(_dfw_filter_head::leading_word)},
      {"_dfw_filter_state", "flags=1", &idl_dialect_tlv16, sizeof(_dfw_filter_state::leading_word)},
      {"_dfw_filter_notify_host", "host_id=3", &idl_dialect_tlv16,
       sizeof(_dfw_filter_notify_host::leading_word)},
      {"_dfw_policer", "tag3_value=1", &idl_dialect_tlv16, sizeof(_dfw_policer::leading_word)},
      {"_dfw_tricolor", "cir=1", &idl_dialect_tlv16, sizeof(_dfw_tricolor::leading_word)},
      {"_dfw_hierpolicer", "ef_bw=1", &idl_dialect_tlv16, sizeof(_dfw_hierpolicer::leading_word)},
      {"_dfw_psa", "flags=8", &idl_dialect_tlv16, sizeof(_dfw_psa::leading_word)},
  };
  // Pins the two sizes, 8 and 4, so that the table keeps covering both kinds of leading word.
  static_assert(sizeof(_dfw_policer::leading_word) == 8 && sizeof(_dfw_psa::leading_word) == 4);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Built b(c.type, {c.field});
    uint32_t n = idl_encode(c.d, b.t, b.rec.data(), nullptr, nullptr, 0);
    Bytes plain(n), led(n);
    idl_encode(c.d, b.t, b.rec.data(), nullptr, plain.data(), n);
    // Changes only the leading word between the two encodings, so any difference in size or bytes
    // could come from nowhere else.
    memset(b.rec.data(), 0xA5, c.lead); // the words open the record
    EXPECT_EQ(idl_encode(c.d, b.t, b.rec.data(), nullptr, led.data(), n), n);
    EXPECT_EQ(tohex(led), tohex(plain));
    // Starts as all ones. The zeros found in the leading bytes after decoding must then have been
    // written by the decoder, as the input carries nothing for them.
    Bytes rec(b.t->size, 0xFF);
    Heap h;
    EXPECT_EQ(idl_decode(c.d, b.t, rec.data(), nullptr, led.data(), n, A, &h), int32_t(n));
    EXPECT_EQ(tohex(rec.data(), c.lead), tohex(Bytes(c.lead, 0)));
    idl_release(c.d, b.t, rec.data(), nullptr, F, &h);
  }
}

// ---- bounded nesting ----

TEST(Depth, HostileNestsStopAtTheLimit) {
  // Each input nests far deeper than the limit. The types are run in every listed dialect because
  // each has its own framing for a nested record.
  const struct {
    const char *type;
    const idl_dialect *d;
    uint32_t levels;
  } cases[] = {
      {"t_node", &idl_dialect_tlv32, 10000}, {"t_node", &idl_dialect_idr, 10000},
      {"t_nest", &idl_dialect_tlv32, 10000}, {"t_nest", &idl_dialect_idr, 10000},
      {"p_tree", &idl_dialect_tlv16, 5000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.d->name);
    const idl_type *t = type_named(c.type);
    Bytes in = deep_input(c.type, c.d, c.levels), rec(t->size), mask(t->mask_size);
    for (bool masked : {false, true}) {
      Heap h;
      // Only the TLV dialects take a presence mask. For the others both rounds of the loop run
      // with a null one.
      void *m = masked && c.d->tlv ? mask.data() : nullptr;
      // The clock covers decoding and release together. A decoder that rescanned the inner data at
      // every level would take time growing with the square of the depth, which this bound is
      // there to catch.
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(idl_decode(c.d, t, rec.data(), m, in.data(), uint32_t(in.size()), A, &h),
                IDL_ERR_DEPTH);
      idl_release(c.d, t, rec.data(), m, F, &h);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_LT(s, 0.25);
      EXPECT_TRUE(h.live.empty());
    }
  }
  // the limit itself: IDL_MAX_DEPTH records inside each other decode
  const idl_type *t = type_named("t_node");
  // One input exactly at the limit and one a single level beyond it, so an off-by-one in the depth
  // count fails in one direction or the other.
  for (uint32_t levels : {uint32_t(IDL_MAX_DEPTH), uint32_t(IDL_MAX_DEPTH + 1)}) {
    Bytes in = deep_input("t_node", &idl_dialect_tlv32, levels), rec(t->size);
    Heap h;
    EXPECT_EQ(idl_tlv_decode(t, rec.data(), nullptr, in.data(), uint32_t(in.size()), A, &h),
              levels <= IDL_MAX_DEPTH ? int32_t(in.size()) : IDL_ERR_DEPTH)
        << levels;
    idl_tlv_release(t, rec.data(), nullptr, F, &h);
  }
}

// A block comes from the allocator holding what was there before: here an
// earlier record of the same size, whose pointers lead to blocks this
// decoding never handed out. A decoding stopped at the limit in a record
// pointer, a pointer-sequence element or a union's pointer member leaves such
// a block behind, and the release must take none of its pointers.
TEST(Depth, ReleaseAfterTheLimitTakesNothingStale) {
  // Wraps a Heap and fills new blocks with old contents. It is itself the context pointer, so its
  // own alloc and free have to be used as a pair. Heap::free_cb given this context directly would
  // take the wrong object.
  struct Stale {
    Heap h;
    std::map<uint32_t, Bytes> was; // by block size
    static void *alloc(uint32_t size, void *ctx) {
      auto *s = static_cast<Stale *>(ctx);
      void *p = Heap::alloc_cb(size, &s->h);
      // Old contents are chosen by block size alone. Sizes without an entry, such as those of byte
      // strings or pointer arrays, are handed on as the Heap made them.
      auto it = s->was.find(size);
      if (p && it != s->was.end()) memcpy(p, it->second.data(), size);
      return p;
    }
    static void free(void *p, void *ctx) { Heap::free_cb(p, &static_cast<Stale *>(ctx)->h); }
  };
  // Copies an object's raw bytes, padding and pointers included, to serve as the old contents of a
  // block.
  auto image = [](const auto &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    return Bytes(p, p + sizeof v);
  };
  // what the stale blocks point at: nothing this decoding allocated
  static uint8_t old_byte;
  static t_leaf old_leaf;
  static t_nest_box old_box;
  old_box.inner.kind = 0xFFFFFFFFu;
  t_leaf was_leaf{&old_byte, 1};
  t_pnode was_node{7, nullptr, 0, &old_leaf};
  t_nest_box was_box{};
  // Kind 1 selects the union's t_nest_box pointer, so this stale record looks as if it owned
  // old_box.
  was_box.inner.kind = 1;
  was_box.inner.u.t_nest_box = &old_box;

  // chains of `levels` records, each holding the next
  auto pnodes = [](uint32_t levels, std::vector<t_pnode> &n, std::vector<t_pnode *> &kid,
                   std::vector<t_leaf> &leaf) {
    static uint8_t byte = 0x5A;
    // All three vectors get their full size before any address is taken. Growing them later would
    // move the elements and leave the pointers between them dangling.
    n.assign(levels, t_pnode{});
    kid.assign(levels, nullptr);
    leaf.assign(levels, t_leaf{&byte, 1});
    for (uint32_t i = 0; i < levels; i++) {
      n[i].v = i;
      // Each node also has a leaf, one level below the node. Node i is at depth i + 1 and its leaf
      // at i + 2, so the deepest record is the last leaf, at depth levels + 1.
      n[i].leaf = &leaf[i];
      // The last node has no successor, so it keeps its null `kids` and a count of 0.
      if (i + 1 == levels) break;
      kid[i] = &n[i + 1];
      n[i].kids = &kid[i];
      n[i].nkids = 1;
    }
  };
  auto boxes = [](uint32_t levels, std::vector<t_nest_box> &b) {
    b.assign(levels, t_nest_box{});
    for (uint32_t i = 0; i < levels; i++) {
      b[i].inner.kind = 1;
      // The last box keeps kind 1 with a null pointer, so the chain ends without another record.
      b[i].inner.u.t_nest_box = i + 1 < levels ? &b[i + 1] : nullptr;
    }
  };
  // With IDL_MAX_DEPTH - 1 nodes the last leaf sits exactly at the limit and all of it decodes.
  // One node more puts that leaf past the limit, and a second one puts the node itself there. A
  // box uses two levels, itself and its inner record, so 40 boxes reach a depth of about 80.
  const struct {
    const char *type;
    uint32_t levels;
    bool whole; // decodes whole, else stops at the limit
  } cases[] = {
      {"t_pnode", IDL_MAX_DEPTH - 1, true},  // the last leaf is at the limit
      {"t_pnode", IDL_MAX_DEPTH, false},     // the last leaf's record pointer
      {"t_pnode", IDL_MAX_DEPTH + 1, false}, // the last element
      {"t_nest_box", 40, false},             // boxes at odd depths: the limit in a pointer member
  };
  // Turns plans back on when the test leaves this scope, including when an ASSERT returns early.
  // The setting is global and would otherwise affect the tests that follow.
  struct Plans {
    ~Plans() { idl_set_plans(1); }
  } restore;
  for (const auto &c : cases) {
    const idl_type *t = type_named(c.type);
    bool pnode = std::string(c.type) == "t_pnode";
    std::vector<t_pnode> n;
    std::vector<t_pnode *> kid;
    std::vector<t_leaf> leaf;
    std::vector<t_nest_box> b;
    if (pnode)
      pnodes(c.levels, n, kid, leaf);
    else
      boxes(c.levels, b);
    const void *top = pnode ? static_cast<const void *>(n.data()) : b.data();
    for (const idl_dialect *d : {&idl_dialect_tlv32, &idl_dialect_idr}) {
      Bytes in(idl_encode(d, t, top, nullptr, nullptr, 0));
      ASSERT_EQ(idl_encode(d, t, top, nullptr, in.data(), uint32_t(in.size())), in.size());
      // Both ways of processing a type, with plans and without, must stop at the same place and
      // leave a record that can be released.
      for (int plans : {1, 0}) {
        for (bool masked : {false, true}) {
          if (masked && !d->tlv) continue;
          SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.levels) + " " + d->name +
                       (plans ? " plans" : " walk") + (masked ? " masked" : ""));
          idl_set_plans(plans);
          // A fresh allocator for each combination, so a block or bad free left by one run cannot
          // be counted against another.
          Stale s;
          // Every record block of this decoding starts as an old record of its own type, with
          // pointers that look valid until the decoder overwrites or clears them.
          if (pnode)
            s.was = {{sizeof(t_pnode), image(was_node)}, {sizeof(t_leaf), image(was_leaf)}};
          else
            s.was = {{sizeof(t_nest_box), image(was_box)}};
          Bytes rec(t->size), mask(t->mask_size);
          void *m = masked ? mask.data() : nullptr;
          EXPECT_EQ(
              idl_decode(d, t, rec.data(), m, in.data(), uint32_t(in.size()), Stale::alloc, &s),
              c.whole ? int32_t(in.size()) : IDL_ERR_DEPTH);
          // The release gets the same mask and context as the decoding. After a depth error it
          // walks a partly built record, so it depends on the decoder having left no unset pointer
          // in reach.
          idl_release(d, t, rec.data(), m, Stale::free, &s);
          // No pointer was freed that this Heap did not hand out. Together with the empty live
          // list this means each block went back and nothing else did.
          EXPECT_EQ(s.h.bad_frees, 0u);
          EXPECT_TRUE(s.h.live.empty());
        }
      }
    }
  }
}

// ---- growable buffer ----

TEST(GrowBuf, OneWalkAppendsWhatTheFixedBufferWouldHold) {
  size_t n;
  const idl_type *const *types = rts_idl_types(&n);
  // Starts with no storage. The first append has to allocate, and with no grow function set the
  // block is released by free() at the end.
  idl_growbuf g{};
  Bytes want;
  for (size_t i = 0; i < n; i++) { // every type, appended one after the other
    const idl_type *t = types[i];
    Heap heap;
    Bytes rec(t->size);
    // Seeding with the type's index makes each record the same on every run, so a failure can be
    // repeated.
    std::mt19937_64 rng(i);
    quarn::idl::fill(t, rec.data(), rng, A, &heap);
    for (bool tlv : {true, false}) {
      // Some types have only one of the two forms, and a missing one has no dialect to encode
      // with.
      if (!has_form(t, tlv)) continue;
      const idl_dialect *d = tlv ? t->tlv : t->idr;
      Bytes one(idl_encode(d, t, rec.data(), nullptr, nullptr, 0));
      idl_encode(d, t, rec.data(), nullptr, one.data(), uint32_t(one.size()));
      want.insert(want.end(), one.begin(), one.end());
      // Each call appends behind what is already there. The final comparison therefore also shows
      // that growing the buffer kept the earlier bytes intact.
      ASSERT_EQ(idl_encode_grow(d, t, rec.data(), nullptr, &g), 0) << t->name;
      ASSERT_EQ(g.len, want.size()) << t->name;
    }
    // One release covers both encodings, since encoding only reads the record and its strings and
    // arrays belong to `heap`.
    idl_idr_release(t, rec.data(), F, &heap);
  }
  EXPECT_EQ(tohex(g.data, g.len), tohex(want));
  free(g.data);

  // a buffer that cannot grow: an error, the length unchanged
  struct Grow {
    static void *none(void *, uint32_t, void *) { return nullptr; }
  };
  uint8_t small[8];
  // Existing storage of 8 bytes, with length 0 and a grow function that always refuses.
  idl_growbuf f{small, 0, sizeof small, Grow::none, nullptr};
  rts_hdr h{};
  // The header's encoding needs more than 8 bytes, so the buffer has to grow and the call fails. A
  // partly written encoding must not count towards the length.
  EXPECT_EQ(idl_encode_grow(&idl_dialect_tlv32, type_named("rts_hdr"), &h, nullptr, &f),
            IDL_ERR_ALLOC);
  EXPECT_EQ(f.len, 0u);
  p_u16 u{0x0102};
  // This item takes exactly 8 bytes and needs no growth. It lands at the start of the buffer,
  // which shows the failed call left the buffer usable.
  EXPECT_EQ(idl_encode_grow(&idl_dialect_tlv16, type_named("p_u16"), &u, nullptr, &f), 0);
  EXPECT_EQ(tohex(f.data, f.len), "00 01 00 02 01 02 00 00");
}

// ---- class-of-service payloads through their generated C functions ----
// Records are sized by the generated constants, never by fixed numbers.

// A scheduler map of 3,000 queue schedulers is 768,032 bytes: every scheduler
// is an item of its own (252 bytes), so nothing nears a 16-bit length, nothing
// is left out, and the whole map decodes back.
TEST(CosPayload, SchedulerMapOfThreeThousandQueues) {
  static std::string logged;
  idl_set_debug_log([](const char *msg) { logged = msg; });
  constexpr uint32_t n = 3000;
  // The trailing () zeroes the array, so every field not set below has a defined value.
  std::unique_ptr<cos_sched_policy_def[]> q(new cos_sched_policy_def[n]());
  for (uint32_t i = 0; i < n; i++) {
    q[i].id = i;
    q[i].qnum = uint16_t(i);
  }
  cos_scheduler_map_def map{};
  map.sched_map_id = 7;
  // The queue number in the message and the element count of the array are separate fields. The
  // encoder takes the array's length from queue_schedulers_count.
  map.num_queues = uint16_t(n);
  map.queue_schedulers = q.get();
  map.queue_schedulers_count = n;
  uint32_t size = tlv_encode_cos_scheduler_map_def_0(&map, nullptr, nullptr, 0);
  // A zeroed record of the generated size gives the length of one element. It holds for every
  // element here because they differ only in scalar values, which do not change the size.
  Bytes zero_el(tlv_rtti_sizeof_cos_sched_policy_def_0);
  uint32_t el = tlv_encode_cos_sched_policy_def_0(
      reinterpret_cast<const cos_sched_policy_def *>(zero_el.data()), nullptr, nullptr, 0);
  EXPECT_EQ(el, 252u);
  EXPECT_EQ(size, 32u + n * (4 + el));
  Bytes out(size);
  EXPECT_EQ(tlv_encode_cos_scheduler_map_def_0(&map, nullptr, out.data(), size), size);
  idl_set_debug_log(nullptr);
  EXPECT_EQ(logged, "") << "nothing is left out";
  // the items after the four scalars: n of tag 4, each of the element's length
  uint32_t items = 0;
  // Each step is 4 + 252 = 256 bytes. 252 is a multiple of 4, so there is no padding between the
  // items.
  for (size_t p = 32; p + 4 <= out.size(); items++) {
    ASSERT_EQ(out[p] << 8 | out[p + 1], 4) << "item " << items;
    ASSERT_EQ(uint32_t(out[p + 2] << 8 | out[p + 3]), el) << "item " << items;
    p += 4 + el;
  }
  EXPECT_EQ(items, n);

  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "mask" : "no mask");
    Heap h;
    Bytes rec(tlv_rtti_sizeof_cos_scheduler_map_def_0),
        mask(tlv_rtti_sizeof_map_cos_scheduler_map_def_0);
    auto *d = reinterpret_cast<cos_scheduler_map_def *>(rec.data());
    auto *m = masked ? reinterpret_cast<cos_scheduler_map_def_mask *>(mask.data()) : nullptr;
    ASSERT_EQ(tlv_decode_cos_scheduler_map_def_0(d, m, out.data(), size, A, &h), int32_t(size));
    ASSERT_EQ(d->queue_schedulers_count, n);
    EXPECT_EQ(d->sched_map_id, 7u);
    EXPECT_EQ(d->queue_schedulers[n - 1].id, n - 1);
    EXPECT_EQ(d->queue_schedulers[n - 1].qnum, uint16_t(n - 1));
    // 3000 elements in a single block means the decoder sizes the array for the whole run at once
    // instead of enlarging it element by element.
    EXPECT_EQ(h.allocs, masked ? 2u : 1u) << "one element array (and one element-mask array)";
    Bytes again(size);
    EXPECT_EQ(tlv_encode_cos_scheduler_map_def_0(d, m, again.data(), size), size);
    // The masked round gives the same bytes as well, so the decoded mask marks every field that
    // was in the input.
    EXPECT_EQ(again, out);
    tlv_release_cos_scheduler_map_def_0(d, m, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

// A variable array met again after another item: without a mask the decode
// fails with -1 and allocates nothing for the second run; with a mask the
// second run is skipped. Each case: the array's tag, an element's encoding,
// and an unrelated scalar item of the same type.
struct RunCase {
  const char *type;
  unsigned tag;
  const char *element, *other;
};

TEST(CosPayload, RepeatedRunOfAVariableArray) {
  const RunCase cases[] = {
      {"cos_scheduler_map_def", 4, "0005000400000001", "0002000200030000"},
      {"cos_sched_policy_msg_inline", 24, "0016000101000000", "001f000105000000"},
      {"cos_sched_policy_msg_inline", 29, "0001000102000000", "001f000105000000"},
      {"cos_sched_policy_msg_inline", 30, "0001000102000000", "001f000105000000"},
      {"cos_tcp_def", 4, "0001000102000000", "0001000400000009"},
      {"cos_ifl_tcp_msg", 21, "0002000400000005", "0003000400000001"},
      {"cos_ifl_tcp_msg", 30, "0001000200070000", "0003000400000001"},
      {"cos_ifl_tcp_msg", 31, "0001000102000000", "0003000400000001"},
      {"cos_iflset_tc_profile_map", 29, "0001000102000000", "0007000400000001"},
      {"cos_iflset_tc_profile_map", 34, "0002000400000005", "0007000400000001"},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " tag " + std::to_string(c.tag));
    const idl_type *t = type_named(c.type);
    ASSERT_NE(t, nullptr);
    Bytes v = hex(c.element);
    char h[16];
    snprintf(h, sizeof h, "%04x%04zx", c.tag, v.size());
    // The listed elements are already multiples of 4 bytes long, so header and value make a
    // complete item with no padding to add.
    std::string item = h + std::string(c.element);
    // A run of two elements, the unrelated item that ends it, and one more element. If the decoder
    // did not treat the last item as a second run, it would have no room in the array it had
    // already allocated.
    Bytes in = hex(item + item + c.other + item);
    for (bool masked : {false, true}) {
      Heap heap;
      Bytes rec(t->size), mask(t->mask_size);
      void *m = masked ? mask.data() : nullptr;
      int32_t r = idl_tlv_decode(t, rec.data(), m, in.data(), uint32_t(in.size()), A, &heap);
      if (masked) {
        // The skipped run still counts as consumed, so the result covers the whole input.
        EXPECT_EQ(r, int32_t(in.size()));
        EXPECT_EQ(heap.allocs, 2u) << "the first run: elements and element masks";
      } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(heap.allocs, 1u) << "the first run's elements only";
      }
      idl_tlv_release(t, rec.data(), m, F, &heap);
      EXPECT_TRUE(heap.live.empty());
      EXPECT_EQ(heap.bad_frees, 0u);
    }
  }
}

// A mask whose array bits are set but whose element-mask pointers are NULL
// selects every field of every element, as a NULL mask does.
TEST(CosPayload, NullElementMasksSelectWholeElements) {
  // Nonzero values are spread over different elements, so the later checks would notice elements
  // being dropped, swapped or cleared.
  cos_parent parents[2] = {{1, 10}, {2, 20}};
  tcp_remaining rem[2]{};
  rem[0].id = 3;
  rem[1].shaper.shaper.shaping_rate = 0x0102030405060708ull;
  cos_pps_rate_s pps[1]{};
  pps[0].priority = 4;
  pps[0].rate = 99;
  cos_ifl_tcp_msg msg{};
  msg.parents = parents;
  msg.parents_count = 2;
  msg.remaining = rem;
  msg.remaining_count = 2;
  msg.pps_rates = pps;
  msg.pps_rates_count = 1;
  const idl_type *t = type_named("cos_ifl_tcp_msg");
  ASSERT_NE(t, nullptr);
  std::string err;
  Bytes mask(tlv_rtti_sizeof_map_cos_ifl_tcp_msg_0);
  // Naming an array without an index or field sets only the array's own bit in the mask.
  for (const char *p : {"parents", "remaining", "pps_rates"})
    ASSERT_TRUE(quarn::idl::set_mask(t, &msg, mask.data(), p, &err)) << err;
  auto *m = reinterpret_cast<cos_ifl_tcp_msg_mask *>(mask.data());
  // These are preconditions. If set_mask had created element masks, the test would pass without
  // covering the null pointers.
  ASSERT_EQ(m->parents_emask, nullptr);
  ASSERT_EQ(m->remaining_emask, nullptr);
  ASSERT_EQ(m->pps_rates_emask, nullptr);
  uint32_t n = tlv_encode_cos_ifl_tcp_msg_0(&msg, m, nullptr, 0);
  // 2 parents of 16, 2 profiles of 132 and a rate of 28, each behind its header
  Bytes zero_rem(tlv_rtti_sizeof_tcp_remaining_0);
  uint32_t rem_full = tlv_encode_tcp_remaining_0(
      reinterpret_cast<const tcp_remaining *>(zero_rem.data()), nullptr, nullptr, 0);
  EXPECT_EQ(n, 2 * (4 + 16) + 2 * (4 + rem_full) + (4 + 28));
  Bytes out(n);
  ASSERT_EQ(tlv_encode_cos_ifl_tcp_msg_0(&msg, m, out.data(), n), n);
  Heap h;
  Bytes rec(tlv_rtti_sizeof_cos_ifl_tcp_msg_0), dmask(tlv_rtti_sizeof_map_cos_ifl_tcp_msg_0);
  auto *d = reinterpret_cast<cos_ifl_tcp_msg *>(rec.data());
  auto *dm = reinterpret_cast<cos_ifl_tcp_msg_mask *>(dmask.data());
  // Decoding with a mask allocates element masks even though the sender had none, and the release
  // below needs the same mask to find them.
  ASSERT_EQ(tlv_decode_cos_ifl_tcp_msg_0(d, dm, out.data(), n, A, &h), int32_t(n));
  ASSERT_EQ(d->remaining_count, 2u);
  EXPECT_EQ(d->remaining[0].id, 3u);
  EXPECT_EQ(d->remaining[1].shaper.shaper.shaping_rate, 0x0102030405060708ull);
  ASSERT_EQ(d->parents_count, 2u);
  EXPECT_EQ(d->parents[1].index, 20u);
  ASSERT_EQ(d->pps_rates_count, 1u);
  EXPECT_EQ(d->pps_rates[0].rate, 99u);
  tlv_release_cos_ifl_tcp_msg_0(d, dm, F, &h);
  EXPECT_TRUE(h.live.empty());
}

// ---- DHCP payloads through their generated C functions ----

// An allocator that records the size of every block it hands out.
struct SizedHeap {
  // The sizes are kept in call order, so a test can check which blocks were requested and in what
  // sequence.
  Heap heap;
  std::vector<uint32_t> sizes;
  static void *alloc(uint32_t size, void *ctx) {
    auto *s = static_cast<SizedHeap *>(ctx);
    s->sizes.push_back(size);
    return Heap::alloc_cb(size, &s->heap);
  }
};

// A MAC list with a four-byte name and two addresses: the name, one element
// array of two 6-byte MACs and, with a mask, one array of two element masks;
// the release gives all of them back.
TEST(DhcpPayload, ListStorageComesFromTheCallerAndGoesBack) {
  // The name item takes 8 bytes. Each address item has a 12-byte value, a 4-byte header plus 6
  // address bytes and 2 pad bytes, and so takes 16. Together that is 40.
  const Bytes in = hex("00010004 61626300 0002000c 00010006 01020304 05060000"
                       "0002000c 00010006 0a0b0c0d 0e0f0000");
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "mask" : "no mask");
    SizedHeap h;
    Bytes rec(tlv_rtti_sizeof_cvdhcp_mac_list_0), mask(tlv_rtti_sizeof_map_cvdhcp_mac_list_0);
    auto *d = reinterpret_cast<cvdhcp_mac_list *>(rec.data());
    auto *m = masked ? reinterpret_cast<cvdhcp_mac_list_mask *>(mask.data()) : nullptr;
    ASSERT_EQ(
        tlv_decode_cvdhcp_mac_list_0(d, m, in.data(), uint32_t(in.size()), SizedHeap::alloc, &h),
        40);
    ASSERT_EQ(d->macs_count, 2u);
    EXPECT_EQ(tohex(d->macs[1].mac, 6), "0a 0b 0c 0d 0e 0f");
    EXPECT_EQ(d->name_len, 4u);
    // The 4-byte name comes first, then 2 * 6 bytes for the addresses. With a mask a block of 8
    // follows, two element masks of 4 bytes each.
    std::vector<uint32_t> want = {4, 12};
    if (masked) {
      want.push_back(8);
      EXPECT_EQ(m->w0, 3u);
      EXPECT_EQ(m->macs_emask[0].w0, 1u);
    }
    EXPECT_EQ(h.sizes, want);
    // Free takes the inner Heap as its context, not the SizedHeap: F casts the pointer to Heap,
    // while the allocator above expected the wrapper.
    tlv_release_cvdhcp_mac_list_0(d, m, F, &h.heap);
    EXPECT_TRUE(h.heap.live.empty());
    EXPECT_EQ(h.heap.bad_frees, 0u);
  }
}

// The 44 bytes of a prefix set bit 0 of the first segment, the four bits of
// the address's mask and bit 0 of the segment after it.
TEST(DhcpPayload, PrefixDecodingSetsEverySegment) {
  cvdhcp_in6_prefix p{};
  p.addr.addr_word0 = 0x20010db8;
  p.prefix_len = 64;
  Bytes out(44);
  ASSERT_EQ(tlv_encode_cvdhcp_in6_prefix_0(&p, nullptr, out.data(), 44), 44u);
  cvdhcp_in6_prefix d;
  cvdhcp_in6_prefix_mask m;
  // No allocator is needed because the prefix and its address hold no strings or variable arrays.
  // The record and the mask are uninitialised, so exact equality in the checks below also proves
  // that no stray bit was left set.
  ASSERT_EQ(tlv_decode_cvdhcp_in6_prefix_0(&d, &m, out.data(), 44, nullptr, nullptr), 44);
  EXPECT_EQ(m.w0, 1u);
  EXPECT_EQ(m.addr_mask.w0, 0xfu);
  EXPECT_EQ(m.w2, 1u);
  EXPECT_EQ(d.addr.addr_word0, 0x20010db8u);
  EXPECT_EQ(d.prefix_len, 64);
}

// A DHCP text's length word is 16 bits, so the longest text a record holds,
// 65,535 bytes, still fits its item: it travels whole, never with a wrapped
// length, nothing is left out, and it decodes back.
TEST(DhcpPayload, LongestTextTravelsWhole) {
  static std::string logged;
  idl_set_debug_log([](const char *msg) { logged = msg; });
  // The longest text the 16-bit length can describe. One byte more would turn into a length of 0
  // in the cast below.
  Bytes big(65535, 'r');
  cvdhcp_msg_rag_policy r{};
  r.policy_name = big.data();
  r.policy_name_len = uint16_t(big.size());
  r.rt_index = 9;
  uint32_t n = tlv_encode_cvdhcp_msg_rag_policy_0(&r, nullptr, nullptr, 0);
  Bytes out(n);
  EXPECT_EQ(tlv_encode_cvdhcp_msg_rag_policy_0(&r, nullptr, out.data(), n), n);
  // The hook is removed before the checks, and an empty log then means that neither the size query
  // nor the encoding left a field out.
  idl_set_debug_log(nullptr);
  EXPECT_EQ(logged, "");
  EXPECT_EQ(n, 68u + 65535 + 1) << "the empty policy, the text and one pad byte";
  // The text item starts at offset 8, behind one 8-byte item. Its length word is read directly
  // from the output, since a wrapped length could still give a plausible total size.
  EXPECT_EQ(tohex(out.data() + 8, 4), "00 03 ff ff") << "tag 3, length 65535";
  Heap h;
  cvdhcp_msg_rag_policy d;
  ASSERT_EQ(tlv_decode_cvdhcp_msg_rag_policy_0(&d, nullptr, out.data(), n, A, &h), int32_t(n));
  EXPECT_EQ(d.policy_name_len, 65535u);
  // This field lies outside the text, so its value shows that the decoder kept its place across
  // the longest item and its pad byte.
  EXPECT_EQ(d.rt_index, 9u);
  tlv_release_cvdhcp_msg_rag_policy_0(&d, nullptr, F, &h);
  EXPECT_TRUE(h.live.empty());
}

} // namespace
