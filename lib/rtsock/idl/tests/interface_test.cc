// The interface messages: logical interface, device, family with its filter
// binding, address and destination.
#include "idl_test_util.h"

#include <quarn/rts_ifl.h>
#include <quarn/rts_sdl.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// A and F are the two halves of the leak check: a block taken through A on one Heap must go back
// through F with that same Heap, or its live set is not empty when the case ends.
constexpr auto A = Heap::alloc_cb;
constexpr auto F = Heap::free_cb;

// Lists the top-level tags in the order they were written, separated by blanks. The value of each
// item is skipped unread, so a nested record shows as its one outer tag, and the walk stops when
// fewer than 8 bytes, one header, are left.
std::string tag_list(const Bytes &b) {
  std::ostringstream o;
  for (size_t p = 0; p + 8 <= b.size();) {
    uint32_t tag, len;
    memcpy(&tag, &b[p], 4);
    memcpy(&len, &b[p + 4], 4);
    o << (p ? " " : "") << tag;
    // The length in the header leaves out the padding, so it is rounded up to 4 to find the next
    // header: a length of 1 moves p by 8 + 4 = 12.
    p += 8 + ((len + 3) & ~3u);
  }
  return o.str();
}

// With a null mask every field travels even when it is zero, so these sizes and tag lists pin the
// full encoding. The tags follow the order of encoding and not their numbers: in ifl_msg tag 38
// goes out between 4 and 5. The smallest case is one item, 8 bytes of header and a 4-byte value,
// hence 12 against 4 in IDR.
TEST(InterfaceMsgs, ZeroedSizesAndTagOrder) {
  struct Case {
    const idl_type *t;
    size_t tlv, idr;
    const char *tags;
  } cases[] = {
      {&idl_type_ifl_msg, 592, 172,
       "1 2 3 4 38 5 6 7 8 9 10 11 12 13 14 16 17 18 19 20 21 22 23 24 26 27 28 29 30 31 33 34 37 "
       "39"},
      {&idl_type_ifl_msg_pfe_addr, 12, 4, "2"},
      {&idl_type_ifdev_msg, 420, 132, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 21 22 23 24 25"},
      {&idl_type_iff_msg, 852, 272,
       "1 2 3 4 31 5 6 21 7 23 25 8 9 10 11 12 13 14 16 17 18 19 20 22 24 26 27 28 29 30 32"},
      {&idl_type_iffilter, 344, 116,
       "1 2 3 4 5 6 7 8 9 10 11 12 13 23 24 25 14 15 16 17 26 27 28 18 19 20 31 32 29"},
      {&idl_type_ifa_msg, 412, 120, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"},
      {&idl_type_ifdest_msg, 276, 68, "1 2 3 4 5 6 7 8 9 10 11"},
  };
  for (const Case &c : cases) {
    Bytes rec(c.t->size);
    Bytes t = enc_tlv(c.t, rec.data(), nullptr);
    EXPECT_EQ(t.size(), c.tlv) << c.t->name;
    EXPECT_EQ(enc_idr(c.t, rec.data()).size(), c.idr) << c.t->name;
    EXPECT_EQ(tag_list(t), c.tags) << c.t->name;
    Heap h;
    Bytes back(c.t->size), mask(c.t->mask_size);
    // The result must equal the whole input size, which shows that no trailing item was left
    // unread. This is an ASSERT because the steps after it use the decoded record.
    ASSERT_EQ(idl_tlv_decode(c.t, back.data(), mask.data(), t.data(), uint32_t(t.size()), A, &h),
              int32_t(t.size()))
        << c.t->name;
    EXPECT_EQ(tohex(enc_tlv(c.t, back.data(), nullptr)), tohex(t)) << c.t->name;
    // The release gets the mask that the decode filled, since blocks for nested masks can hang
    // from it as well as from the record.
    idl_tlv_release(c.t, back.data(), mask.data(), F, &h);
    EXPECT_TRUE(h.live.empty()) << c.t->name;
  }
}

// The by-index request of the interface lookup: IDR, only the header and idx.
TEST(InterfaceMsgs, LookupRequestByIndex) {
  ifl_msg r{};
  r.header.rtsh_version = 'k';
  r.header.rtsh_type = 6;
  r.header.rtsh_op = 4;
  // The constant is 196: it shows up as c4 at bytes 20 and 32 of the expected output. It is a
  // field value of the message and not the encoded size, which is 184.
  r.header.rtsh_msglen = RTS_IFL_MSG_FIXED_LEN;
  r.header.rtsh_seq = 2;
  r.header.rtsh_hdrlen = RTS_IFL_MSG_FIXED_LEN;
  r.idx.value = 77;
  // The 6 picks the union member and travels as the discriminant at byte 8; the header's own
  // rtsh_type is a separate field and lands at byte 17.
  rts_msg m{6, &r};
  Bytes b = enc_idr(&idl_type_rts_msg, &m);
  // A union header of 12 bytes comes before the 172 bytes of a zeroed ifl_msg. That same 172 is
  // the ac at byte 4.
  ASSERT_EQ(b.size(), 184u);
  EXPECT_EQ(tohex(Bytes(b.begin(), b.begin() + 40)),
            "22 50 00 00 ac 00 00 00 06 00 00 00 00 00 00 00 6b 06 04 00 c4 00 00 00 02 00 00 00 "
            "00 00 00 00 c4 00 00 00 00 00 00 00");
  // Past the header only idx may be set: 77 is 0x4d, at byte 56 of the message and so at byte 44
  // of the member.
  for (size_t i = 40; i < b.size(); i++)
    EXPECT_EQ(b[i], i == 56 ? 0x4d : 0) << "byte " << i;
  // The TLV form has the same 12 bytes of union header in front of the 592 bytes of a full
  // ifl_msg.
  EXPECT_EQ(enc_tlv(&idl_type_rts_msg, &m, nullptr).size(), 604u);
}

// Each row is one hand-built input and the result expected for it: the bytes consumed, padding
// included, or -1. A flexible field accepts any length, staying 0 below four bytes and taking the
// first four of a longer value, so eight bytes 88 77 66 55 44 33 22 11 give 0x55667788. A strict
// field fails when it is too short.
TEST(InterfaceMsgs, LogicalInterfaceValueRules) {
  struct Case {
    const char *what;
    Bytes in;
    bool mask;
    int32_t result;
    uint32_t privf, subunit;
  } cases[] = {
      {"flexible privf, 3 bytes", tlv(23, hex("010203")), true, 12, 0, 0},
      {"flexible privf, 8 bytes", tlv(23, le(0x1122334455667788ull, 8)), true, 16, 0x55667788, 0},
      {"strict subunit, 3 bytes", tlv(3, hex("010203")), true, -1, 0, 0},
      {"inner record, bare 4 bytes", tlv(5, le(77, 4)), true, -1, 0, 0},
      {"inner record, empty", tlv(5, {}), true, 8, 0, 0},
      {"subunit twice, mask keeps first", cat({tlv(3, le(1, 4)), tlv(3, le(2, 4))}), true, 24, 0,
       1},
      {"subunit twice, no mask takes second", cat({tlv(3, le(1, 4)), tlv(3, le(2, 4))}), false, 24,
       0, 2},
      {"name twice without a mask", cat({tlv(14, hex("6162")), tlv(14, hex("6364"))}), false, -1, 0,
       0},
      {"unused tags skipped", cat({tlv(25, le(1, 4)), tlv(35, {}), tlv(40, le(9, 4))}), false, 32,
       0, 0},
  };
  for (const Case &c : cases) {
    Heap h;
    ifl_msg r{};
    ifl_msg_mask m{};
    // The mask decides what a repeated tag does, so it is passed or left out per row. With it, the
    // bit set by the first subunit makes the second one skipped, yet both count in the 24 bytes;
    // without it the second overwrites the first.
    int32_t got =
        tlv_decode_ifl_msg_0(&r, c.mask ? &m : nullptr, c.in.data(), uint32_t(c.in.size()), A, &h);
    EXPECT_EQ(got, c.result) << c.what;
    // The fields are compared only after a successful decode; a failed one makes no promise here
    // about what the record holds.
    if (got > 0) {
      EXPECT_EQ(r.privf, c.privf) << c.what;
      EXPECT_EQ(r.subunit, c.subunit) << c.what;
    }
    // The release runs after a failure too, because a decode that gives -1 may already have taken
    // blocks, as with the first of two names. It needs the same choice of mask as the decode.
    tlv_release_ifl_msg_0(&r, c.mask ? &m : nullptr, F, &h);
    EXPECT_TRUE(h.live.empty()) << c.what;
  }
}

// A name carried without its NUL keeps its length; IDR strings grow the body.
TEST(InterfaceMsgs, NameAndStringsInIdr) {
  uint8_t name[3] = {'g', 'e', '0'};
  ifl_msg r{};
  r.name = name;
  r.name_len = 3;
  Bytes b = enc_idr(&idl_type_ifl_msg, &r);
  // The three name bytes are padded to four and added to the fixed 172. The length comes back as
  // 3, so the padding is not counted as part of the name.
  EXPECT_EQ(b.size(), 176u);
  Heap h;
  ifl_msg d{};
  ASSERT_EQ(idr_decode_ifl_msg_0(&d, b.data(), uint32_t(b.size()), A, &h), 176);
  ASSERT_EQ(d.name_len, 3u);
  EXPECT_EQ(memcmp(d.name, "ge0", 3), 0);
  idr_release_ifl_msg_0(&d, F, &h);
  uint8_t one = 7;
  // Starting from an empty record drops the name, so the next size is compared with the plain 172
  // again. Nothing is released for r, as its pointers lead to local arrays.
  r = ifl_msg{};
  r.tag16_bytes = &one;
  r.tag16_len = 1;
  // Setting tag16_bytes leaves the IDR size at 172, whereas one byte of the filter's blob below
  // grows 116 to 120 with its padding.
  EXPECT_EQ(enc_idr(&idl_type_ifl_msg, &r).size(), 172u);
  iffilter f{};
  f.iffi_apply_info_blob = &one;
  f.iffi_apply_info_blob_len = 1;
  EXPECT_EQ(enc_idr(&idl_type_iffilter, &f).size(), 120u);
  iff_msg fm{};
  fm.filter = f;
  // The blob of a nested filter grows the record around it by the same four bytes, 272 to 276.
  EXPECT_EQ(enc_idr(&idl_type_iff_msg, &fm).size(), 276u);
}

// af travels mapped in TLV and as the host number in IDR.
TEST(InterfaceMsgs, AddressFamilies) {
  // The offset of af in the host record, its offset in the IDR bytes, its TLV tag, the host number
  // and the number sent in TLV. A wire value of 0 marks a host family without a mapping, here 21.
  struct Case {
    const idl_type *t;
    size_t af_off, idr_off;
    uint32_t tag;
    uint8_t host, wire;
  } cases[] = {
      {&idl_type_iff_msg, offsetof(iff_msg, af), 84, 12, 39, 37},
      {&idl_type_iff_msg, offsetof(iff_msg, af), 84, 12, 21, 0},
      {&idl_type_iff_msg, offsetof(iff_msg, af), 84, 12, 2, 2},
      {&idl_type_ifa_msg, offsetof(ifa_msg, af), 56, 8, 39, 37},
      {&idl_type_ifdest_msg, offsetof(ifdest_msg, af), 45, 7, 41, 38},
  };
  for (const Case &c : cases) {
    Bytes rec(c.t->size), mask(c.t->mask_size);
    rec[c.af_off] = c.host;
    Bytes idr = enc_idr(c.t, rec.data());
    // IDR does not map the family: host 39 is found as 39 at its offset, although TLV sends it as
    // 37.
    EXPECT_EQ(idr[c.idr_off], c.host) << c.t->name;
    Bytes t = enc_tlv(c.t, rec.data(), nullptr);
    Heap h;
    Bytes back(c.t->size);
    ASSERT_GT(idl_tlv_decode(c.t, back.data(), mask.data(), t.data(), uint32_t(t.size()), A, &h),
              0);
    // An unmapped family loses its number on the way through TLV, so only the mapped ones have to
    // come back equal.
    if (c.wire) {
      EXPECT_EQ(back[c.af_off], c.host) << c.t->name;
    }
    idl_tlv_release(c.t, back.data(), mask.data(), F, &h);
    // An item with nothing but the wire number must decode by itself, and that includes the 0 of
    // the unmapped family.
    Bytes only = tlv(c.tag, Bytes{c.wire});
    Bytes one(c.t->size);
    ASSERT_GT(idl_tlv_decode(c.t, one.data(), nullptr, only.data(), uint32_t(only.size()), A, &h),
              0);
    idl_tlv_release(c.t, one.data(), nullptr, F, &h);
  }
}

// A link-level coded form whose family byte is not the link level has no
// kernel form: decoding leaves sa NULL so that it encodes back unchanged.
TEST(InterfaceMsgs, LinkLevelFormOfAnotherFamilyRoundTrips) {
  uint8_t data[3] = {1, 2, 3};
  for (uint8_t fam : {uint8_t(RTS_AF_LINK), uint8_t(135)}) {
    sockaddr_idl s{};
    // Kind 1 selects the dl member, the link-level form. The family byte inside it is set on its
    // own, which is how the two can disagree.
    s.sa_int.sa_kind = 1;
    s.sa_int.u.dl.sdl_family = fam;
    s.sa_int.u.dl.sdl_data = data;
    s.sa_int.u.dl.sdl_data_len = 3;
    ifdev_msg r{};
    r.addr = &s;
    r.addr_count = 1;
    for (bool tlv_form : {true, false}) {
      Bytes b =
          tlv_form ? enc_tlv(&idl_type_ifdev_msg, &r, nullptr) : enc_idr(&idl_type_ifdev_msg, &r);
      Heap h;
      ifdev_msg d{};
      int32_t got = tlv_form
                        ? tlv_decode_ifdev_msg_0(&d, nullptr, b.data(), uint32_t(b.size()), A, &h)
                        : idr_decode_ifdev_msg_0(&d, b.data(), uint32_t(b.size()), A, &h);
      ASSERT_EQ(got, int32_t(b.size())) << int(fam);
      ASSERT_EQ(d.addr_count, 1u);
      // Only the matching family gets a kernel address; for 135 sa stays null and the coded form
      // in sa_int is what the next encode has to work from.
      EXPECT_EQ(d.addr[0].sa != nullptr, fam == RTS_AF_LINK) << int(fam);
      // The second encode must come before the release, as d still points at the blocks the decode
      // took.
      Bytes again =
          tlv_form ? enc_tlv(&idl_type_ifdev_msg, &d, nullptr) : enc_idr(&idl_type_ifdev_msg, &d);
      EXPECT_EQ(tohex(again), tohex(b)) << int(fam) << (tlv_form ? " tlv" : " idr");
      if (tlv_form)
        tlv_release_ifdev_msg_0(&d, nullptr, F, &h);
      else
        idr_release_ifdev_msg_0(&d, F, &h);
      EXPECT_TRUE(h.live.empty());
    }
  }
}

// Lists of union pointers (services, PPP link state, PPP options): TLV leaves
// a NULL entry out; IDR carries it as an element without a member, so the
// count stays true, and decodes it as such.
template <class T, class U> void null_entry(const idl_type *t) {
  // T needs tag1_value, tag2_list and tag2_count, and U a disc. The two real entries carry a
  // discriminant but no member, and the null one sits between them so that a shift of the later
  // entry shows.
  U a{}, c{};
  a.disc = c.disc = 1;
  U *list[3] = {&a, nullptr, &c};
  T r{};
  r.tag1_value = 7;
  r.tag2_list = list;
  r.tag2_count = 3;
  Bytes tlv = enc_tlv(t, &r, nullptr), idr = enc_idr(t, &r);
  EXPECT_EQ(tag_list(tlv), "1 2 2") << t->name;
  for (bool tlv_form : {true, false}) {
    const Bytes &b = tlv_form ? tlv : idr;
    Heap h;
    T d{};
    ASSERT_EQ(tlv_form ? idl_tlv_decode(t, &d, nullptr, b.data(), uint32_t(b.size()), A, &h)
                       : idl_idr_decode(t, &d, b.data(), uint32_t(b.size()), A, &h),
              int32_t(b.size()))
        << t->name;
    ASSERT_EQ(d.tag2_count, tlv_form ? 2u : 3u) << t->name;
    EXPECT_EQ(d.tag2_list[0]->disc, 1u);
    // In TLV the entry at index 1 is c, moved up by the omission, with disc 1. In IDR it is the
    // null entry, now a real element with disc 0, so it can be read through its pointer.
    EXPECT_EQ(d.tag2_list[1]->disc, tlv_form ? 1u : 0u) << t->name;
    if (tlv_form)
      idl_tlv_release(t, &d, nullptr, F, &h);
    else
      idl_idr_release(t, &d, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
  // an IDR element cut inside its union header is garbled, not an empty element
  for (size_t cut = 9; cut < 20; cut++) {
    Heap h;
    T d{};
    EXPECT_EQ(idl_idr_decode(t, &d, idr.data(), uint32_t(cut), A, &h), -1) << t->name << cut;
    idl_idr_release(t, &d, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

TEST(InterfaceOptions, NullListEntries) {
  null_entry<if_services_tlv, services_config_info>(&idl_type_if_services_tlv);
  null_entry<if_uppp_tlv, uppp_config_info>(&idl_type_if_uppp_tlv);
  null_entry<if_ppp_options, ppp_options_info>(&idl_type_if_ppp_options);
}

} // namespace

// ---- interface info members ----

namespace {

// Encodings into short buffers: a value goes out when its own bytes fit, a run
// of zeros (TLV padding, IDR padding) only when all of it fits.
TEST(InterfaceInfo, ShortBuffersGetWholeValuesAndWholePads) {
  if_mpls_max_labels_info u8v{3};
  if_ifl_link_down_reason_msg u16v{0x1234};
  if_lsi_options u32v{0x11223344};
  // A 3-byte pad with only two bytes of room is left out whole, which is why room 3 gives "03 ..
  // .." and room 4 gives "03 00 00 00". In TLV the header goes with its value: a 4-byte value in a
  // room of 10 writes nothing, not even the 8 header bytes that would fit.
  struct Case {
    const idl_type *t;
    const void *rec;
    bool tlv;
    uint32_t room;
    const char *want; // the buffer after the encode, ".." never written
  } cases[] = {
      {&idl_type_if_mpls_max_labels_info, &u8v, false, 3, "03 .. .."},
      {&idl_type_if_mpls_max_labels_info, &u8v, false, 4, "03 00 00 00"},
      {&idl_type_if_ifl_link_down_reason_msg, &u16v, false, 3, "34 12 .."},
      {&idl_type_if_lsi_options, &u32v, false, 3, ".. .. .."},
      {&idl_type_if_mpls_max_labels_info, &u8v, true, 9, "01 00 00 00 01 00 00 00 03"},
      {&idl_type_if_mpls_max_labels_info, &u8v, true, 11, "01 00 00 00 01 00 00 00 03 .. .."},
      {&idl_type_if_ifl_link_down_reason_msg, &u16v, true, 10, "01 00 00 00 02 00 00 00 34 12"},
      {&idl_type_if_lsi_options, &u32v, true, 10, ".. .. .. .. .. .. .. .. .. .."},
  };
  for (const Case &c : cases) {
    // 0xEE marks the bytes that were not written, so no expected value may itself be ee.
    Bytes b(c.room, 0xEE);
    uint32_t n = c.tlv ? idl_tlv_encode(c.t, c.rec, nullptr, b.data(), c.room)
                       : idl_idr_encode(c.t, c.rec, b.data(), c.room);
    // The return value is the full size whatever the room, so a caller can tell a short buffer by
    // comparing the two.
    EXPECT_EQ(n, c.tlv ? 12u : 4u) << c.t->name;
    std::string got;
    for (size_t i = 0; i < b.size(); i++) {
      char w[4];
      snprintf(w, sizeof w, "%02x", b[i]);
      got += (i ? " " : "") + std::string(b[i] == 0xEE ? ".." : w);
    }
    EXPECT_EQ(got, c.want) << c.t->name << (c.tlv ? " tlv " : " idr ") << c.room;
  }
}

// A positional value is stored before a short padding fails the decode.
TEST(InterfaceInfo, IdrValueStoredBeforeShortPadding) {
  Bytes in = hex("07000000");
  ifftlv_viff_seq_no s;
  // Two bytes hold the value but not its padding, so the field is set although the result is -1.
  EXPECT_EQ(idr_decode_ifftlv_viff_seq_no_0(&s, in.data(), 2, A, nullptr), -1);
  EXPECT_EQ(s.value, 7);
  if_mpls_max_labels_info m;
  EXPECT_EQ(idr_decode_if_mpls_max_labels_info_0(&m, in.data(), 3, A, nullptr), -1);
  EXPECT_EQ(m.value, 7);
  if_cfm_options_msg c;
  EXPECT_EQ(idr_decode_if_cfm_options_msg_0(&c, in.data(), 2, A, nullptr), -1);
  // Here two bytes are too few for the value itself, and it reads as 0. As c starts uninitialized,
  // this also shows that the decoder clears the record first.
  EXPECT_EQ(c.value, 0u);
}

// A NULL entry of the per-pic list: left out in TLV, a zeroed element in IDR
// (the count stays true); the release frees the elements there and the list.
TEST(InterfaceInfo, FpcAccountWithANullEntry) {
  Heap h;
  // The list and its first element come from the Heap so that the generated release can free this
  // hand-built record as it would a decoded one.
  auto *list = static_cast<pic_ifl_account_stats **>(Heap::alloc_cb(2 * sizeof(void *), &h));
  list[0] = static_cast<pic_ifl_account_stats *>(Heap::alloc_cb(sizeof **list, &h));
  *list[0] = {};
  list[0]->tag6_value = 7;
  list[1] = nullptr;
  fpc_ifl_account r{};
  r.tag1_value = 5;
  r.pics = list;
  r.pic_count = 2;
  Bytes t = enc_tlv(&idl_type_fpc_ifl_account, &r, nullptr);
  EXPECT_EQ(t.size(), 12u + 8 + 84);
  EXPECT_EQ(tag_list(t), "1 2");
  Bytes i = enc_idr(&idl_type_fpc_ifl_account, &r);
  // The value and the count take 8 bytes and each element 28, so the null entry occupies bytes 36
  // to 63, all zero.
  ASSERT_EQ(i.size(), 64u);
  EXPECT_EQ(tohex(Bytes(i.begin(), i.begin() + 16)),
            "05 00 00 00 02 00 00 00 00 00 00 00 07 00 00 00");
  EXPECT_EQ(tohex(Bytes(i.begin() + 36, i.end())), tohex(Bytes(28)));
  fpc_ifl_account d;
  // The decoded copy gets a Heap of its own, which keeps the count of frees on h down to the
  // blocks of r.
  Heap dh;
  ASSERT_EQ(idr_decode_fpc_ifl_account_0(&d, i.data(), uint32_t(i.size()), A, &dh), 64);
  ASSERT_EQ(d.pic_count, 2u);
  ASSERT_NE(d.pics[1], nullptr);
  EXPECT_EQ(d.pics[0]->tag6_value, 7u);
  idr_release_fpc_ifl_account_0(&d, F, &dh);
  EXPECT_TRUE(dh.live.empty());
  tlv_release_fpc_ifl_account_0(&r, nullptr, F, &h);
  EXPECT_TRUE(h.live.empty());
  // Two frees: the one element and the list. The null entry must not reach the free callback.
  EXPECT_EQ(h.frees, 2u);
}

// Decodes whose value needs no block allocate nothing; one that needs a block
// and has no allocator gives -2.
TEST(InterfaceInfo, BlocksOnlyForWhatTravels) {
  // A missing allocator matters only once a block is needed, and its -2 is distinct from the -1 of
  // garbled input. The last two rows show this with the same bytes: -2 without an allocator, 24
  // bytes and one block with it.
  struct Case {
    const idl_type *t;
    bool tlv;
    const char *in;
    bool allocator;
    int32_t result;
    uint64_t allocs;
  } cases[] = {
      // tag 30 of 7 bytes: count 0; an empty device name; a name of 1 byte
      {&idl_type_ifvc_msg, true, "1e000000 07000000 01020304 05060700", true, 16, 0},
      {&idl_type_ifvc_msg, true, "16000000 00000000", true, 8, 0},
      {&idl_type_ifvc_msg, true, "16000000 01000000 61000000", false, -2, 0},
      {&idl_type_ifl_svcs_lb_info, false, "03000000 02000000 61620000 00000000 04000000 05000000",
       false, -2, 0},
      {&idl_type_ifl_svcs_lb_info, false, "03000000 02000000 61620000 00000000 04000000 05000000",
       true, 24, 1},
  };
  for (const Case &c : cases) {
    Bytes in = hex(c.in);
    Heap h;
    Bytes rec(c.t->size);
    int32_t r = c.tlv ? idl_tlv_decode(c.t, rec.data(), nullptr, in.data(), uint32_t(in.size()),
                                       c.allocator ? A : nullptr, &h)
                      : idl_idr_decode(c.t, rec.data(), in.data(), uint32_t(in.size()),
                                       c.allocator ? A : nullptr, &h);
    EXPECT_EQ(r, c.result) << c.t->name << " " << c.in;
    EXPECT_EQ(h.allocs, c.allocs) << c.t->name << " " << c.in;
    if (c.tlv)
      idl_tlv_release(c.t, rec.data(), nullptr, F, &h);
    else
      idl_idr_release(c.t, rec.data(), F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

// A cut inside an address's coded form (a union header and member) fails the
// whole message, also where the bytes left would hold the fields after it.
TEST(InterfaceMsgs, AddressCutShortInIdrIsGarbled) {
  // The address holds 400 bytes, far more than the 132 of a whole zeroed ifdev_msg. A cut inside
  // it can therefore leave enough bytes for the later fields, and a decoder that carried on would
  // wrongly succeed.
  uint8_t data[400] = {1, 2, 3};
  sockaddr_idl s{};
  s.sa_int.sa_kind = 1;
  s.sa_int.u.dl.sdl_family = 135;
  s.sa_int.u.dl.sdl_data = data;
  s.sa_int.u.dl.sdl_data_len = sizeof data;
  ifdev_msg r{};
  r.altaddr = &s;
  r.altaddr_count = 1;
  Bytes b = enc_idr(&idl_type_ifdev_msg, &r);
  // Every proper prefix is tried, the empty one included, and each must fail and still give its
  // blocks back.
  for (size_t n = 0; n < b.size(); n++) {
    Heap h;
    ifdev_msg d{};
    EXPECT_EQ(idr_decode_ifdev_msg_0(&d, b.data(), uint32_t(n), A, &h), -1) << n << " bytes";
    idr_release_ifdev_msg_0(&d, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

} // namespace
