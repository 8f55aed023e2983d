// The dynamic-firewall renderer: one table of cases per minor type, version-2
// blobs built by the payload encoders and legacy blobs laid out byte by byte,
// every blob in a block of exactly its size. A counting allocator checks that
// every decode gives back all it took.
#include "gencfg_decode.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format_gencfg.h>
#include <quarn/rts_idl_gen.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the counting allocator the renderer decodes with ----

struct Counted {
  // Blocks handed out and not yet given back. A block is erased on its first free, so a second
  // free or a foreign pointer finds nothing to erase and fails the test.
  std::set<void *> live;
  // Requests so far, refused ones included. It doubles as the zero-based index that fail_at is
  // compared with, and gencfg_decode asks for the record itself first, so index 0 is the record.
  int allocs = 0;
  // With -1 no request is refused, since allocs starts at 0 and only grows.
  int fail_at = -1; // this allocation returns NULL
  // Sticky: one call with a non-null context, on either side, marks the whole run until the counts
  // are reset.
  bool ctx_seen = false;
} g_heap;

void *counted_alloc(uint32_t size, void *ctx) {
  g_heap.ctx_seen |= ctx != nullptr;
  // The count moves on even when the request is refused, so after a failure at index 2 allocs is
  // 3.
  if (g_heap.allocs++ == g_heap.fail_at) return nullptr;
  // malloc(0) may return null, which the decoder would take for a failed allocation, so at least
  // one byte is requested.
  void *p = malloc(size ? size : 1);
  g_heap.live.insert(p);
  return p;
}
void counted_free(void *p, void *ctx) {
  g_heap.ctx_seen |= ctx != nullptr;
  // The expectation does not end the function, so the block is passed to free even when it was not
  // in the set.
  EXPECT_EQ(g_heap.live.erase(p), 1u) << "freed a block it did not take";
  free(p);
}

// ---- blobs ----

Bytes hex(const char *s) {
  Bytes b;
  EXPECT_TRUE(quarn::idl::parse_hex(s, &b)) << s;
  return b;
}

// The version word 2 and the TLV encoding of exactly the fields given.
Bytes v2(const char *type, const std::vector<std::string> &kv) {
  // Each kv entry is "field=value" with a byte string's value in hex: "key.name=703100" is the
  // text p1 with its zero. Fields left out get no mask bit and are not encoded, which is how the
  // cases produce absent texts.
  size_t n;
  const idl_type *const *all = rts_idl_types(&n);
  const idl_type *t = quarn::idl::find_type(all, n, type);
  EXPECT_TRUE(t) << type;
  // EXPECT_TRUE only records the failure, so an unknown type has to leave here before t is
  // dereferenced.
  if (!t) return {};
  Bytes rec(t->size), mask(t->mask_size);
  std::string err;
  for (const std::string &s : kv) {
    // Splits at the first '='. An entry needs one: without it eq + 1 wraps to 0 and the whole
    // string would serve as both name and value.
    size_t eq = s.find('=');
    EXPECT_TRUE(quarn::idl::set_value(t, rec.data(), s.substr(0, eq), s.substr(eq + 1), &err))
        << s << ": " << err;
    EXPECT_TRUE(quarn::idl::set_mask(t, rec.data(), mask.data(), s.substr(0, eq), &err)) << err;
  }
  // The first call has no buffer and only yields the size; the second writes that many bytes
  // behind the four of the version word.
  uint32_t size = idl_tlv_encode(t, rec.data(), mask.data(), nullptr, 0);
  Bytes out = hex("00000002");
  out.resize(4 + size);
  idl_tlv_encode(t, rec.data(), mask.data(), out.data() + 4, size);
  // The vectors free only their own bytes. Storage that set_value hung on the record is released
  // here, after the second encode has read through it.
  quarn::idl::free_built(t, rec.data(), mask.data());
  return out;
}

// A legacy blob of `size` bytes: version word 1, zeros, and the pieces given.
Bytes legacy(uint32_t size, const std::vector<std::pair<uint32_t, Bytes>> &at) {
  Bytes b(size);
  // Any fourth byte other than 2 selects the legacy layout. Pieces are clipped at the blob's end,
  // so legacy(33, {{31, "pol"}}) keeps just "po", and a cut field can be written as if it were
  // whole.
  if (size >= 4) b[3] = 1;
  for (const auto &[off, bytes] : at)
    for (size_t k = 0; k < bytes.size() && off + k < size; k++)
      b[off + k] = bytes[k];
  return b;
}
// The most significant byte comes first: be(7, 4) gives 00 00 00 07. With w at most 8 the shift
// stays at 56 bits or below.
Bytes be(uint64_t v, unsigned w) {
  Bytes b(w);
  for (unsigned k = 0; k < w; k++)
    b[k] = uint8_t(v >> 8 * (w - 1 - k));
  return b;
}
// No zero is appended. A text placed by legacy() ends at the zero fill after it, or at the blob's
// end when nothing follows.
Bytes str(const std::string &s) {
  return Bytes(s.begin(), s.end());
}
// Client ids and their count are read in the host's byte order, unlike the other legacy numbers,
// so they are copied as stored and not built with be().
Bytes host16(const std::vector<uint16_t> &v) {
  Bytes b(2 * v.size());
  memcpy(b.data(), v.data(), b.size());
  return b;
}
// Turns raw bytes into the hex form that v2() takes as a value.
std::string hexof(const Bytes &b) {
  std::string s;
  char x[3];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// Gives each test fresh counts and the counting allocator, and lets render() and run() compare the
// exact text for a minor type and a blob.
struct Dfw : ::testing::Test {
  void SetUp() override {
    g_heap = Counted{};
    quarn::rtsfmt::gencfg_set_allocator(counted_alloc, counted_free);
  }
  void TearDown() override {
    // The counting functions must go only after every counted block is back: a block freed after
    // this point would bypass counted_free and stay in the live set.
    quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr);
    EXPECT_TRUE(g_heap.live.empty()) << g_heap.live.size() << " blocks left";
    EXPECT_FALSE(g_heap.ctx_seen) << "the allocator is called with a null context";
  }

  // The text appended for (minor, blob), the blob in a block of exactly its size.
  static std::string render(uint16_t minor, const Bytes &blob, int32_t room = 4096) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[blob.size() ? blob.size() : 1]);
    if (!blob.empty()) memcpy(copy.get(), blob.data(), blob.size());
    gencfg_msg m{};
    m.major_type = 15;
    m.minor_type = minor;
    // An empty blob is passed as a null pointer, so it exercises the renderer's null test as well
    // as its length test.
    m.blob = blob.empty() ? nullptr : copy.get();
    m.blob_len = uint32_t(blob.size());
    // One byte more than the renderer is told about, and zero-filled, so the text is terminated
    // whatever the renderer leaves in its room.
    std::string out(size_t(room) + 1, '\0');
    char *cur = out.data();
    int32_t rem = room;
    rtslib_gencfg_format_dfw(&m, &cur, &rem);
    if (!blob.empty()) {
      EXPECT_EQ(memcmp(copy.get(), blob.data(), blob.size()), 0) << "the blob was written";
    }
    // Checked after each call as well as at teardown, so that a leak is reported with the minor
    // type that caused it.
    EXPECT_TRUE(g_heap.live.empty()) << "minor " << minor << " kept blocks";
    // Going through c_str() cuts the string at its first zero and drops the unused room.
    return out.c_str();
  }

  struct Case {
    const char *what;
    Bytes blob;
    std::string want;
  };
  // Compares whole lines, newline included, and carries on after a mismatch so that one run shows
  // every failing case.
  static void run(uint16_t minor, const std::vector<Case> &cases) {
    for (const Case &c : cases)
      EXPECT_EQ(render(minor, c.blob), c.want) << "minor " << minor << ": " << c.what;
  }
};

TEST_F(Dfw, Policer) {
  const std::string h = "\nDFW minor type 10 [POLICER] name ";
  // In the failing blob the name precedes the short u64, so it is already in the record, and this
  // row prints whatever the decode result. In the legacy cases, a name at 31 in 33 bytes has two
  // left, "po"; in 20 bytes it is empty, not "(null)", because only a legacy offset of -1 makes a
  // text absent.
  run(10, {
              {"version 2", v2("_dfw_policer", {"key.name=703100"}), h + "p1"},
              {"no name: absent text", v2("_dfw_policer", {"tag3_value=1"}), h + "(null)"},
              {"a failed decode prints what it got (u64 of 7 bytes)",
               hex("00000002 0007 0008 0002 0002 70310000 0003 0007 01020304050607 00"), h + "p1"},
              {"legacy: the name at 31", legacy(40, {{31, str("pol")}}), h + "pol"},
              {"legacy: it ends at the blob's end", legacy(33, {{31, str("pol")}}), h + "po"},
              {"legacy: beyond the blob, an empty text", legacy(20, {}), h},
          });
}

TEST_F(Dfw, Tricolor) {
  const std::string h = "\nDFW minor type 11 [TRICOLOR] name ";
  // 183 bytes end just after color at 182. The CIR does not fit in 32 bits, so a truncated read or
  // print would show.
  Bytes full = legacy(183, {{8, be(10000000000, 8)},
                            {16, be(2, 8)},
                            {24, be(3, 8)},
                            {32, be(4, 8)},
                            {40, be(5, 8)},
                            {48, be(0xFFFFFFFF, 4)},
                            {52, {4}},
                            {53, str("tc")},
                            {181, {1, 2}}});
  Bytes long_name = full;
  // The name field runs from 53 to 180, directly before mode at 181. With all 128 bytes filled
  // there is no zero to stop at, so only the 128-byte limit keeps the mode byte out of the text.
  memset(long_name.data() + 53, 'a', 128);
  // A number counts only when all its bytes are present. Cut at 20, CBS at 16 has four of its
  // eight bytes and prints 0, and the name at 53 is an empty text, which leaves "(0)" right after
  // the heading.
  run(11,
      {
          {"version 2",
           v2("_dfw_tricolor", {"key.name=746300", "key.key_id=4", "mode=1", "color=2",
                                "cir=10000000000", "cbs=2", "ebs=3", "pir=4", "pbs=5", "flags=6"}),
           h + "tc(4) mode 1 color 2 CIR 10000000000 CBS 2 EBS 3 PIR 4 PBS 5 flags 6"},
          {"legacy; flags print signed as %d does", full,
           h + "tc(4) mode 1 color 2 CIR 10000000000 CBS 2 EBS 3 PIR 4 PBS 5 flags -1"},
          {"legacy: a name of 128 bytes stops there", long_name,
           h + std::string(128, 'a') +
               "(4) mode 1 color 2 CIR 10000000000 CBS 2 EBS 3 PIR 4 PBS 5 flags -1"},
          {"legacy cut at 100: mode and color beyond it", Bytes(full.begin(), full.begin() + 100),
           h + "tc(4) mode 0 color 0 CIR 10000000000 CBS 2 EBS 3 PIR 4 PBS 5 flags -1"},
          {"legacy cut inside CBS", Bytes(full.begin(), full.begin() + 20),
           h + "(0) mode 0 color 0 CIR 10000000000 CBS 0 EBS 0 PIR 0 PBS 0 flags 0"},
      });
}

TEST_F(Dfw, SessionInfo) {
  const std::string h = "\nDFW minor type 12 [SESSION INFO] num-client-ids ";
  Bytes ids = host16({1, 2, 3});
  Bytes count3 = host16({3}), count4 = host16({4});
  // The printed count is the one stated, while the list stops at the smaller of that count and
  // half the bytes held. Three bytes with a count of 65535 give one id; a 13-byte legacy blob has
  // three bytes from offset 10, also one id. In 9 bytes the count itself is cut, reads as 0 and
  // lists nothing.
  run(12,
      {
          {"three ids",
           v2("_dfw_client_session_info", {"client_id_count=3", "client_ids=" + hexof(ids)}),
           h + "3 [ 1 2 3 ]"},
          {"count 0", v2("_dfw_client_session_info", {"client_id_count=0"}), h + "0 [ ]"},
          {"no more ids than the string holds",
           v2("_dfw_client_session_info",
              {"client_id_count=65535", "client_ids=" + hexof(host16({9})) + "07"}),
           h + "65535 [ 9 ]"},
          {"fewer ids than the string holds",
           v2("_dfw_client_session_info", {"client_id_count=1", "client_ids=" + hexof(ids)}),
           h + "1 [ 1 ]"},
          {"legacy", legacy(16, {{8, count3}, {10, ids}}), h + "3 [ 1 2 3 ]"},
          {"legacy: ids up to the blob's end", legacy(13, {{8, count4}, {10, ids}}), h + "4 [ 1 ]"},
          {"legacy: the count beyond the blob", legacy(9, {{8, count3}}), h + "0 [ ]"},
      });
}

TEST_F(Dfw, HierPolicer) {
  const std::string h = "\nDFW minor type 13 [HIER POLICER]name ";
  // The values run from 1 to 12 in print order, so two swapped fields change the text. The legacy
  // bytes from 177 on are stored as action, plp, queue, hence 5, 3, 4 and 11, 9, 10 below.
  const std::string tail = " NON_EF (BW 1 BURST 2 PLP 3 QUEUE 4 ACTION 5 OPTIONS 6) EF "
                           "(BW 7 BURST 8 PLP 9 QUEUE 10) ACTION 11 OPTIONS 12)";
  run(13, {
              {"version 2",
               v2("_dfw_hierpolicer",
                  {"key.name=683100", "non_ef_bw=1", "non_ef_burst=2", "non_ef_plp=3",
                   "non_ef_queue=4", "non_ef_action=5", "non_ef_options=6", "ef_bw=7", "ef_burst=8",
                   "ef_plp=9", "ef_queue=10", "ef_action=11", "ef_options=12"}),
               h + "h1" + tail},
              {"legacy",
               legacy(183, {{8, be(1, 8)},
                            {16, be(2, 8)},
                            {24, be(7, 8)},
                            {32, be(8, 8)},
                            {44, be(6, 2)},
                            {46, be(12, 2)},
                            {49, str("h1")},
                            {177, {5, 3, 4, 11, 9, 10}}}),
               h + "h1" + tail},
              {"version 2, nothing decoded", hex("00000002"),
               h + "(null) NON_EF (BW 0 BURST 0 PLP 0 QUEUE 0 ACTION 0 OPTIONS 0) EF (BW 0 BURST 0 "
                   "PLP 0 QUEUE 0) ACTION 0 OPTIONS 0)"},
          });
}

TEST_F(Dfw, Psa) {
  const std::string h = "\nDFW minor type 15 [PSA] name ps (app 3) ";
  // Varies only the flags: 0x08 prints the policer's name, 0x10 adds "count", and 0x20 chooses
  // "source" over "destination".
  auto psa = [](const char *flags) {
    return v2("_dfw_psa", {"key.name=707300", "key.app=3", "policer=706f6c00",
                           std::string("flags=") + flags, "prefix_len=24", "subnet_len=16"});
  };
  // 261 bytes end with the subnet length at 260. Cutting at 258 keeps the policer's name at 130
  // but loses the flags, which then read as 0, so the line says "policer NULL".
  Bytes full = legacy(261, {{1, {3}}, {2, str("ps")}, {130, str("pol")}, {258, {0x38, 24, 16}}});
  run(15,
      {
          {"policer set", psa("0x08"),
           h + "policer pol destination prefix_len 24 subnet_len 16 flags 0x8"},
          {"count and source, no policer", psa("0x30"),
           h + "policer NULL count source prefix_len 24 subnet_len 16 flags 0x30"},
          {"policer flag without a policer",
           v2("_dfw_psa", {"key.name=707300", "key.app=3", "flags=8"}),
           h + "policer (null) destination prefix_len 0 subnet_len 0 flags 0x8"},
          {"legacy", full, h + "policer pol count source prefix_len 24 subnet_len 16 flags 0x38"},
          {"legacy cut before the flags", Bytes(full.begin(), full.begin() + 258),
           h + "policer NULL destination prefix_len 0 subnet_len 0 flags 0x0"},
      });
}

TEST_F(Dfw, Timer) {
  const std::string h = "\nDFW minor type 16 [TIMER] name ";
  run(16, {
              {"version 2", v2("_dfw_timer", {"tag1_value=1", "key.name=743100"}), h + "t1"},
              {"legacy", legacy(30, {{21, str("tim")}}), h + "tim"},
          });
}

TEST_F(Dfw, NotifyHost) {
  const std::string h = "\nDFW minor type 17 [NOTIFY HOST] filter index ";
  // This row prints a version-2 blob only after a positive decode result, so both a failed and an
  // empty decode give no text. The legacy form has no such condition: with 9 bytes the two-byte
  // host id at 8 is incomplete and prints as 0.
  run(17, {
              {"version 2", v2("_dfw_filter_notify_host", {"key.filter_index=7", "host_id=5"}),
               h + "7 host id 5"},
              {"a failed decode prints nothing (u16 of 1 byte)", hex("00000002 0003 0001 05000000"),
               ""},
              {"nothing decoded prints nothing", hex("00000002"), ""},
              {"legacy", legacy(10, {{4, be(7, 4)}, {8, be(5, 2)}}), h + "7 host id 5"},
              {"legacy cut inside the host id", legacy(9, {{4, be(7, 4)}, {8, be(5, 2)}}),
               h + "7 host id 0"},
          });
}

TEST_F(Dfw, FilterHead) {
  const std::string h = "\nDFW minor type 21 [FILTER HEAD] filter index ";
  // Unlike the notify-host row, this one prints after a failed decode too: the index and type
  // decoded before the bad field show, and the rest keeps the zeros the record started with.
  run(21, {
              {"version 2",
               v2("_dfw_filter_head", {"key.filter_index=9", "name=6631", "optimization=1",
                                       "type=2", "semantic=3", "app_type=4", "af=5"}),
               h + "9 NAME: f1 optimization 1 type 2 semantic 3 app-type 4 af 5"},
              {"a decode failing half-way prints what came before (u32 of 2 bytes)",
               hex("00000002 0002 0008 0001 0004 00000009 0003 0001 02000000 0015 0002 0000 0000"),
               h + "9 NAME: (null) optimization 0 type 2 semantic 0 app-type 0 af 0"},
              {"legacy", legacy(30, {{4, be(9, 4)}, {8, {2, 3}}, {13, {1, 4, 5}}, {18, str("f1")}}),
               h + "9 NAME: f1 optimization 1 type 2 semantic 3 app-type 4 af 5"},
          });
}

TEST_F(Dfw, FilterTerm) {
  const std::string h = "\nDFW minor type 22 [FILTER TERM] filter index ";
  // After the version word comes an outer field of 24 bytes holding the index and the three-byte
  // term, padded to four. Any cut from 4 to 35 bytes leaves that outer field incomplete, so
  // nothing inside it is taken, even when only the last padding byte is missing.
  Bytes term =
      hex("00000002 00000002 00000018 00000001 00000004 00000007 00000002 00000003 74310000");
  run(22,
      {
          {"version 2 in TLV32N", term, h + "7 term t1"},
          {"a term without its zero ends at its bytes",
           v2("_dfw_filter_term", {"key.filter_index=7", "key.term=7465726d"}), h + "7 term term"},
          {"legacy", legacy(12, {{4, be(7, 4)}, {8, str("t9")}}), h + "7 term t9"},
      });
  // cut at every length: the term, whole or not at all
  for (size_t cut = 0; cut <= term.size(); cut++)
    EXPECT_EQ(render(22, Bytes(term.begin(), term.begin() + cut)), cut < 4 ? ""
                                                                   : cut < term.size()
                                                                       ? h + "0 term (null)"
                                                                       : h + "7 term t1")
        << cut;
}

TEST_F(Dfw, FilterState) {
  const std::string h = "\nDFW minor type 23 [FILTER STATE] filter index ";
  // The flags are the single byte at offset 8: the 9-byte blob has it, and the 8-byte one prints
  // 0x0. Three bytes do not even hold the version word.
  run(23, {
              {"legacy", hex("00000001000000072a"), h + "7 flags 0x2a"},
              {"version 2", hex("00000002000200080001000400000007000300012a000000"),
               h + "7 flags 0x2a"},
              {"a failed decode prints nothing (u32 of 3 bytes)",
               hex("00000002 0002 0007 0001 0003 000000 00"), ""},
              {"three bytes print nothing", hex("000000"), ""},
              {"legacy: the flags beyond the blob", hex("0000000100000007"), h + "7 flags 0x0"},
          });
}

TEST_F(Dfw, FiuAndOiu) {
  // A legacy FIU prints a line of zeros whatever its bytes are, because its values have no legacy
  // offset. An undecoded version-2 blob prints nothing.
  run(24, {
              {"version 2", v2("_dfw_fiu", {"key.filter_index=4", "name=6631", "af=2", "style=1"}),
               "\nDFW minor type 24 [FIU] filter index 4 name f1 (af 2, style 1)"},
              {"legacy: nothing is read", legacy(40, {{4, be(4, 4)}, {8, str("f1")}}),
               "\nDFW minor type 24 [FIU] filter index 0 name (null) (af 0, style 0)"},
              {"legacy version word alone", hex("00000001"),
               "\nDFW minor type 24 [FIU] filter index 0 name (null) (af 0, style 0)"},
              {"nothing decoded prints nothing", hex("00000002"), ""},
          });
  // This row has no legacy line, so version 1 gives no text at all, where the FIU row still prints
  // one.
  run(25, {
              {"version 2", v2("_dfw_oiu", {"type=3", "name=6f00"}),
               "\nDFW minor type 25 [OIU] type 3 name o"},
              {"legacy prints nothing", legacy(40, {{4, be(4, 4)}}), ""},
              {"a failed decode prints nothing", hex("00000002 0002 0001 03000000"), ""},
          });
}

TEST_F(Dfw, OtherMinorTypesAndShortBlobs) {
  // The minor type is looked up before the blob is examined, so an unknown one prints its number
  // even though three bytes are too few for a version word.
  for (uint16_t minor : {0, 14, 18, 19, 20, 26, 65535})
    EXPECT_EQ(render(minor, hex("000000")), "\nDFW minor type " + std::to_string(minor));
  for (uint16_t minor : {10, 11, 12, 13, 15, 16, 17, 21, 22, 23, 24, 25}) {
    EXPECT_EQ(render(minor, hex("000002")), "") << minor;
    EXPECT_EQ(render(minor, {}), "") << minor;
  }
}

// Every legacy layout and every version-2 payload cut at every length reads
// only inside the blob (ASan: the blob is a block of exactly the cut) and
// gives back what it decoded.
TEST_F(Dfw, BlobsCutAtEveryLength) {
  // One byte beyond the furthest fixed field, the PSA subnet length at 260, so the cuts fall
  // before, inside and after every fixed field.
  Bytes lay(262);
  // Letters with a zero at every multiple of 7, so a text can end at a zero or at the cut. The
  // policer's name at 31 reads "fghi" up to the zero at 35, but only "fg" when the blob is cut at
  // 33. The version word is left alone.
  for (size_t k = 4; k < lay.size(); k++)
    lay[k] = uint8_t(k % 7 ? 'a' + k % 26 : 0);
  lay[3] = 1;
  // Every entry here has to print a line at any cut of 4 bytes or more. That rules out type 25,
  // which has no legacy line, and version-2 blobs of the rows that need a positive decode result.
  const std::vector<std::pair<uint16_t, Bytes>> full = {
      {10, lay},
      {11, lay},
      {12, lay},
      {13, lay},
      {15, lay},
      {16, lay},
      {17, lay},
      {21, lay},
      {22, lay},
      {23, lay},
      {24, lay},
      {12, v2("_dfw_client_session_info",
              {"client_id_count=3", "client_ids=010002000300", "tag5_data=0102"})},
      {15, v2("_dfw_psa", {"key.name=707300", "policer=706f6c00", "flags=0x38"})},
      {21, v2("_dfw_filter_head",
              {"key.filter_index=9", "name=6631", "tag15_bytes=01", "tag17_bytes=0203", "af=5"})},
      {22, v2("_dfw_filter_term", {"key.filter_index=7", "key.term=743100", "tag5_bytes=01",
                                   "tag8_bytes=02", "tag7_value=1"})},
  };
  for (const auto &[minor, blob] : full) {
    // Only the heading is compared, since the values change with the cut. The checks for leaked
    // blocks and a modified blob are made inside render().
    std::string head = "\nDFW minor type " + std::to_string(minor) + " [";
    for (size_t cut = 0; cut <= blob.size(); cut++) {
      std::string out = render(minor, Bytes(blob.begin(), blob.begin() + cut));
      if (cut < 4)
        EXPECT_EQ(out, "") << minor << " cut " << cut;
      else
        EXPECT_EQ(out.substr(0, head.size()), head) << minor << " cut " << cut;
    }
  }
}

// Each allocation failing in turn: without the record nothing prints; a
// decode that fails for its storage still prints, and nothing is left.
TEST_F(Dfw, AllocationFailures) {
  Bytes head = v2("_dfw_filter_head",
                  {"key.filter_index=9", "name=6631", "tag15_bytes=01", "tag17_bytes=0203"});
  // The record is allocation 0; the name and the two tagged byte strings need storage as well,
  // which gives indexes 1 to 3 something to fail.
  for (int fail = 0; fail < 4; fail++) {
    // The counts run on across renders within a test, so they restart here to make fail_at count
    // from this decode's first request.
    g_heap = Counted{};
    g_heap.fail_at = fail;
    std::string out = render(21, head);
    // 45 is the length of the expected prefix with its newline. The comparison stops there because
    // the values after it depend on how far the decode got.
    EXPECT_EQ(out.substr(0, 45), fail ? "\nDFW minor type 21 [FILTER HEAD] filter index" : "")
        << fail;
    EXPECT_EQ(g_heap.allocs, fail + 1) << "the decode stops at the failure";
  }
}

// A line goes out in one append: one byte short of its room, the append
// spends the cursor; with room for the terminator it leaves the cursor after it.
TEST_F(Dfw, LineThatDoesNotFit) {
  uint8_t blob[] = {0, 0, 0, 1, 0, 0, 0, 7, 0x2a};
  // Calls the renderer directly, because render() hides the cursor. The major type stays 0: the
  // renderer looks only at the minor type.
  gencfg_msg m{};
  m.minor_type = 23;
  m.blob = blob;
  m.blob_len = sizeof blob;
  const std::string line = "\nDFW minor type 23 [FILTER STATE] filter index 7 flags 0x2a";
  // The first room holds the characters but not the terminating zero; the second holds both.
  for (int32_t room : {int32_t(line.size()), int32_t(line.size() + 1)}) {
    // Eight guard bytes follow the room, and any of them changed means a write past the stated
    // size.
    std::string out(size_t(room) + 8, '#');
    char *cur = out.data();
    int32_t rem = room;
    rtslib_gencfg_format_dfw(&m, &cur, &rem);
    if (room == int32_t(line.size())) {
      EXPECT_EQ(cur, nullptr);
    } else {
      // The cursor rests on the terminator, so a following append would continue the text there.
      EXPECT_EQ(cur, out.data() + line.size());
      EXPECT_EQ(out.substr(0, line.size()), line);
    }
    EXPECT_EQ(out.substr(size_t(room)), std::string(8, '#')) << "written past the room";
  }
}

} // namespace
