// Physical-interface requests, their statistics requests and the raw
// interface TLV conversion.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn/rtslib_if.h>

#include "kl.h"
#include "rtslib_sim_fixture.h"

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;

namespace {

// A message in a request block, as the requests build it.
struct Block {
  // Words of 64 bits keep the start of the block aligned for ifdev_msg and the pointers in it,
  // which a byte vector's type would not promise. The pointers below lead into this vector, so a
  // copied Block would still point into the one it was copied from.
  std::vector<uint64_t> store = std::vector<uint64_t>(RTSLIB_MSG_MAX / 8, 0);
  uint8_t *base = reinterpret_cast<uint8_t *>(store.data());
  ifdev_msg *msg = reinterpret_cast<ifdev_msg *>(base);
  // The message keeps the first 512 bytes. Converted elements are placed from here up to end, and
  // a test can pull end closer to make the space run out.
  uint8_t *cursor = base + 512;
  uint8_t *end = base + RTSLIB_MSG_MAX;
  // The cursor goes in by address so that the conversion can move it past what it has placed.
  int convert(const Bytes &tlvs) {
    return rtslib_ifdm_tlvs_to_info(msg, &cursor, end, tlvs.data(), (uint32_t)tlvs.size());
  }
};

// Keeps the order of the list, which the table compares too. With a count of 0 the loop never
// reads rtsh_info, so a null list is fine.
std::vector<uint32_t> types(const ifdev_msg &m) {
  std::vector<uint32_t> t;
  for (uint32_t i = 0; i < m.header.rtsh_info_len; i++)
    t.push_back(m.header.rtsh_info[i]->info_type);
  return t;
}

// The first element of the type, or null. The pointer leads into the message and is good only as
// long as the message is.
const rts_msg_info *element(const ifdev_msg &m, uint32_t type) {
  for (uint32_t i = 0; i < m.header.rtsh_info_len; i++)
    if (m.header.rtsh_info[i]->info_type == type) return m.header.rtsh_info[i];
  return nullptr;
}

// The words of a list-form element as (low half, high half) pairs.
std::vector<std::pair<uint16_t, uint16_t>> words(const ifdev_msg &m, uint32_t type) {
  // An absent element and one with no words both give an empty vector. The type list of the row is
  // what tells the two apart.
  std::vector<std::pair<uint16_t, uint16_t>> w;
  const rts_msg_info *e = element(m, type);
  if (!e) return w;
  const if_opcode &op = e->member.if_opcode;
  for (uint32_t i = 0; i < op.opcode_count; i++)
    w.emplace_back(op.opcodes[i].tag1_value, op.opcodes[i].tag2_value);
  return w;
}

const uint32_t kGeneric = RTSLIB_INFO_GENERIC;

// One input and its outcome: result is the errno value returned, types the expected elements in
// list order, and more is left empty where the types say enough.
struct Row {
  const char *name;
  const char *tlvs;
  int result;
  std::vector<uint32_t> types;
  std::function<void(const ifdev_msg &)> more; // checks of the members, as built and as received
};

TEST(TlvsToInfo, ConversionTable) {
  // The hex holds TLVs as little-endian 16-bit type, 16-bit length, then the value, padded to four
  // bytes. The length counts its own four header bytes: 05000800 01020304 is type 5, length 8,
  // with four bytes of value. In the first row the length 0 ends the walk with success, so the
  // good TLV behind it is not seen.
  const Row rows[] = {
      {"first TLV of length 0: nothing", "05000000 05000800 01020304", 0, {}},
      {"types 500 and 5 gathered whole, after the other elements",
       "f4010600aabb0000 05000800 01020304 66000500 07000000",
       0,
       {102, kGeneric},
       [](const ifdev_msg &b) {
         // Type 500 is f401 with length 6, so two value bytes and two of padding. The padding is
         // dropped when the TLVs are gathered: 6 + 8 = 14 bytes. Type 102 came last in the input
         // but is listed before the generic element.
         const rts_msg_info *g = element(b, kGeneric);
         EXPECT_EQ("f4 01 06 00 aa bb 05 00 08 00 01 02 03 04",
                   hex(g->member.iftlv_generic.data, g->member.iftlv_generic.len));
         EXPECT_EQ(0, g->member.iftlv_generic.aux);
         auto *crmode = reinterpret_cast<const atm_crmode *>(&element(b, 102)->member);
         // Length 5 leaves a single value byte, 07, which is widened to the member.
         EXPECT_EQ(7, crmode->value);
       }},
      {"list form: count from the length, the words as given",
       "01000c00 0a000000 0b000000",
       0,
       {1},
       [](const ifdev_msg &m) {
         // Length 12 less the 4-byte header is 8 bytes, so two words. Each is split into its low
         // and high 16 bits.
         EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{0x0a, 0}, {0x0b, 0}}), words(m, 1));
       }},
      {"list form: a partial word is left out, both halves kept",
       "08000b00 04030201 0a0b0c",
       0,
       {8},
       [](const ifdev_msg &m) {
         // Length 11 leaves 7 bytes, and 7 / 4 gives one whole word. The bytes 04 03 02 01 read as
         // 0x01020304: low half 0x0304, high half 0x0102.
         EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{0x0304, 0x0102}}), words(m, 8));
       }},
      {"types 19 and 309 take the list form",
       "13000800 01000000 35010800 02000000",
       0,
       {19, 309},
       [](const ifdev_msg &m) {
         // 13000800 is type 0x13, or 19, and 35010800 is type 0x135, or 309. Each carries one
         // word.
         EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}), words(m, 19));
         EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{2, 0}}), words(m, 309));
       }},
      {"list form of length 4: no words",
       "02000400",
       0,
       {2},
       [](const ifdev_msg &m) { EXPECT_TRUE(words(m, 2).empty()); }},
      {"types 10 and 439 are dropped", "0a000800 01000000 b7010800 02000000", 0, {}},
      {"length 2", "05000200", EINVAL, {}},
      {"length 3", "0500030001000000", EINVAL, {}},
      {"length past the buffer", "05000c00 01020304", EINVAL, {}},
      {"a header cut off at the end", "05000800 01020304 0500", EINVAL, {}},
      {"an error after good TLVs lists nothing", "66000500 07000000 05000100", EINVAL, {}},
      {"flat: 16-bit words from the kernel block",
       "6a002400 0081a888 00910000 00000000 00000000 00000000 00000000 00000000 00000000",
       0,
       {106},
       [](const ifdev_msg &b) {
         // Length 0x24 is 36, so 32 bytes of value: sixteen 16-bit entries. The bytes 00 81 read
         // as 0x8100.
         auto *t = reinterpret_cast<const esw_tpid_data *>(&element(b, 106)->member);
         EXPECT_EQ(0x8100, t->value[0]);
         EXPECT_EQ(0x88a8, t->value[1]);
         EXPECT_EQ(0x9100, t->value[2]);
         EXPECT_EQ(0, t->value[15]);
       }},
      {"flat: a bare 32-bit member",
       "17010800 78563412",
       0,
       {279},
       [](const ifdev_msg &b) { EXPECT_EQ(0x12345678u, element(b, 279)->member.s32); }},
      {"flat: a kernel pointer never becomes one here",
       "65000c00 efbeadde 05000000",
       0,
       {101},
       [](const ifdev_msg &b) {
         // The value is a 4-byte kernel pointer followed by a count of 5. The count must drop to 0
         // along with the pointer, or a reader would walk five entries from null.
         auto *l = reinterpret_cast<const aos_red_list *>(&element(b, 101)->member);
         EXPECT_EQ(nullptr, l->tag1_value);
         EXPECT_EQ(0u, l->tag1_count);
       }},
      {"flat: a short value is zero-filled",
       "66000400",
       0,
       {102},
       [](const ifdev_msg &b) {
         // Length 4 is a bare header with no value at all, and still yields an element.
         EXPECT_EQ(0, reinterpret_cast<const atm_crmode *>(&element(b, 102)->member)->value);
       }},
      {"record form: a separate record from the kernel block",
       "14001000 07000000 efbeadde 03000000",
       0,
       {20},
       [](const ifdev_msg &b) {
         // Here the union holds a pointer to the record instead of the record itself. The plain
         // value 7 comes across, while the kernel pointer and its count of 3 are cleared as in the
         // flat form.
         const aos_ioctl_data *d = element(b, 20)->member.aos_ioctl_data;
         ASSERT_NE(nullptr, d);
         EXPECT_EQ(7, d->tag1_value);
         EXPECT_EQ(nullptr, d->tag2_value);
         EXPECT_EQ(0u, d->tag2_count);
       }},
      {"type 438 shorter than its block: what is there, zero after it",
       "b6010800 01020304",
       0,
       {438},
       [](const ifdev_msg &b) {
         // Length 8 gives four bytes for a much larger block. They fill the first word and
         // everything behind them must read as zero.
         const af_fe *fe = element(b, 438)->member.af_fe;
         ASSERT_NE(nullptr, fe);
         EXPECT_EQ(0x04030201u, fe->tag1_vec.words[0]);
         EXPECT_EQ(0u, fe->tag1_vec.words[1]);
         EXPECT_EQ(0u, fe->tag5_value);
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh block for each row, so that elements of an earlier row cannot show up in a later
    // one.
    Block b;
    EXPECT_EQ(r.result, b.convert(unhex(r.tlvs)));
    // For the failing rows this expects an empty list, also where good TLVs came before the bad
    // one.
    EXPECT_EQ(r.types, types(*b.msg));
    // A failed conversion leaves no list to encode, so the round trip below is only for rows that
    // succeed.
    if (r.result) {
      EXPECT_EQ(nullptr, b.msg->header.rtsh_info);
      continue;
    }
    if (r.more) r.more(*b.msg);
    // The elements travel: the IDR message decodes to the same elements.
    b.msg->header.rtsh_type = RTM_TYPE_IFDEV;
    // Encoding and decoding need only a cookie, not an open connection.
    rtslib_cookie *h = rtslib_cookie_create();
    void *out = nullptr, *back = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(0, rtslib_msg_idl_encode(h, b.msg, nullptr, &out, &len));
    ASSERT_EQ(0, rtslib_msg_idl_decode(h, out, len, &back, nullptr));
    const auto *got = static_cast<const ifdev_msg *>(back);
    EXPECT_EQ(r.types, types(*got));
    // The same checks run on the decoded copy, so a member that converts well but is lost in the
    // encoding fails here.
    if (r.more) r.more(*got);
    // The decoded message and the encoded buffer have different release calls, and both need the
    // cookie, so it is destroyed last.
    rtslib_msg_idl_release(h, back);
    rtslib_msg_free(h, out);
    rtslib_cookie_destroy(h);
  }
}

TEST(TlvsToInfo, BoundsOfBlockListAndWalk) {
  // Type 0x117, or 279, with length 8 and the value 1: the smallest input that makes one element
  // each time it is repeated.
  Bytes one = unhex("17010800 01000000");
  Bytes many;
  for (int i = 0; i < RTSLIB_INFO_MAX; i++)
    many.insert(many.end(), one.begin(), one.end());
  Block b;
  // Exactly the maximum still fits; the limit is inclusive.
  EXPECT_EQ(0, b.convert(many));
  EXPECT_EQ((uint32_t)RTSLIB_INFO_MAX, b.msg->header.rtsh_info_len);
  // A 129th element fails the request; nothing of it is listed.
  many.insert(many.end(), one.begin(), one.end());
  // A new block, since the first one already holds a full list.
  Block c;
  EXPECT_EQ(ENOMEM, c.convert(many));
  EXPECT_EQ(0u, c.msg->header.rtsh_info_len);

  // Input whose elements would pass the end of the block.
  Bytes big(4 + 400, 0x11);
  // Type 5 goes into the generic element whole. The length is 404, or 0x194, stored as the bytes
  // 94 01.
  big[0] = 0x05, big[1] = 0, big[2] = (uint8_t)big.size(), big[3] = (uint8_t)(big.size() >> 8);
  Block d;
  // Only 300 bytes are left behind the cursor, so the 404 bytes of the TLV cannot be placed and
  // the conversion has to give ENOMEM.
  d.end = d.cursor + 300;
  EXPECT_EQ(ENOMEM, d.convert(big));
  EXPECT_EQ(nullptr, d.msg->header.rtsh_info);

  // A length that rounds up to 0x10000 ends the walk (sums are not 16-bit).
  Bytes huge(0xfffd, 0);
  // Type 10 is a dropped type, so only the walk itself is tested. 0xfffd rounded up to four is
  // 0x10000; held in 16 bits that would be 0, and the walk would stay on the same TLV.
  huge[0] = 10, huge[2] = 0xfd, huge[3] = 0xff;
  Block e;
  EXPECT_EQ(0, e.convert(huge));
  EXPECT_EQ(0u, e.msg->header.rtsh_info_len);
}

TEST(KernelLayout, TypeFourThirtyEightIsTheWholeBlock) {
  // The union's description lists a member for each info type, picked by its discriminator. The
  // type is found through it just as a conversion has to find it.
  const idl_type &u = idl_type_rts_msg_info;
  const idl_member *m = nullptr;
  for (uint32_t i = 0; i < u.nmembers; i++)
    if (u.members[i].disc == RTSLIB_INFO_AF_FE) m = &u.members[i];
  ASSERT_TRUE(m && m->type);
  uint32_t size = 0, align = 0;
  ASSERT_TRUE(rtslib::kl_layout(m->type, &size, &align));
  // 588 is not a multiple of eight, so in the kernel block a 64-bit field may lie on a 4-byte
  // boundary.
  EXPECT_EQ(588u, size);
  Bytes block(588, 0);
  // The last eight bytes, 580 to 587, become 1 to 8. They are the final 64-bit field, so a wrong
  // offset anywhere before it would show in the value.
  for (int i = 0; i < 8; i++)
    block[580 + i] = (uint8_t)(i + 1);
  // Rounded up to whole 64-bit words, which also gives the host record its alignment.
  std::vector<uint64_t> host(m->type->size / 8 + 1, 0);
  ASSERT_TRUE(rtslib::kl_to_host(m->type, block.data(), host.data()));
  const idl_field *f5 = nullptr;
  // Looked up by name because the offset wanted is the one in the host record, not byte 580 of the
  // kernel block.
  for (uint32_t i = 0; i < m->type->nfields; i++)
    if (std::string(m->type->fields[i].name) == "tag5_value") f5 = &m->type->fields[i];
  ASSERT_NE(nullptr, f5);
  uint64_t v;
  memcpy(&v, reinterpret_cast<uint8_t *>(host.data()) + f5->off, 8);
  EXPECT_EQ(0x0807060504030201ull, v);
}

struct IfdRequests : Recorded {
  // at() throws for a request that was never sent, where an index would read past the list.
  const Bytes &req(size_t i) { return k.session.requests.at(i); }
};

TEST_F(IfdRequests, AddAsSent) {
  ifmedia media{};
  media.mtu = 1514;
  // Longer than the 59 characters a request holds, so the add has to cut it.
  std::string name(70, 'n');
  uint8_t addr[8] = {8, 18, 1, 2, 3, 4, 5, 6};
  // The TLV buffer is a temporary that lives only until this call returns. Its first length is 0,
  // so the conversion runs and makes no element.
  ASSERT_EQ(0, rtslib_ifdm_add_with_tlvs(h, name.c_str(), 9, 11, 0x10, 0x20, &media, addr, nullptr,
                                         unhex("05000000").data(), 4));
  ASSERT_EQ(EINVAL, rtslib_ifdm_add(h, nullptr, 9, 11, &media, nullptr, nullptr));
  // One request for two calls: the add without a name was refused before anything was sent.
  ASSERT_EQ(1u, k.session.requests.size());
  // The message body starts at byte 12 of the request, so body offsets are written as 12 + n.
  EXPECT_EQ(0u, u32(req(0), 12 + 8));  // length 0
  EXPECT_EQ(0u, u32(req(0), 12 + 12)); // seq 0
  ifdev_msg *m = decode<ifdev_msg>(0);
  EXPECT_EQ(RTM_OP_ADD, m->header.rtsh_op);
  EXPECT_EQ(RTSLIB_IFDEV_MSG_LEN, m->header.rtsh_hdrlen);
  EXPECT_EQ(1, m->ifdm_dinfotype); // the conversion ran, though it made nothing
  EXPECT_EQ(0u, m->header.rtsh_info_len);
  EXPECT_EQ(9u, m->ifdm_index);
  EXPECT_EQ(11u, m->tag11_value);
  EXPECT_EQ(0x10u, m->ifdm_flags);
  EXPECT_EQ(0x20u, m->sflags);
  // The stored length counts the terminator: 59 characters and a NUL, 60 bytes.
  EXPECT_EQ(std::string(59, 'n') + '\0', std::string((char *)m->name, m->name_len));
  ASSERT_EQ(1u, m->media_count);
  EXPECT_EQ(1514u, m->media[0].mtu);
  EXPECT_EQ(1u, m->addr_count);
  // The second address was passed as null and takes up no entry.
  EXPECT_EQ(0u, m->haddr_count);
}

TEST_F(IfdRequests, PointChange) {
  // Type 438 in a buffer of exactly its bytes: what is there, nothing past it.
  auto *fe = new uint8_t[10]{0xb6, 0x01, 0x0a, 0x00, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(0, rtslib_ifdm_pointchange(h, 4, 3, nullptr, fe, 10));
  delete[] fe;
  // Length 9 with no padding behind it: the last TLV may end where the buffer ends.
  Bytes raw = unhex("0500090001020304 05");
  // The callback gets the finished message and can still change it before it is sent.
  ASSERT_EQ(0, rtslib_ifdm_pointchange(
                   h, 4, 0, [](rtslib_cookie *, ifdev_msg *m) { m->sflags = 0x99; }, raw.data(),
                   (uint32_t)raw.size()));
  // Flags 0, no callback and no TLVs: refused with EINVAL.
  ASSERT_EQ(EINVAL, rtslib_ifdm_pointchange(h, 4, 0, nullptr, nullptr, 0));
  ifdev_msg *a = decode<ifdev_msg>(0), *b = decode<ifdev_msg>(1);
  EXPECT_EQ(0x2000u, a->tag13_value);
  EXPECT_EQ(3u, a->ifdm_flags);
  // The flags of the first call, 3, are sent twice, with tag22_value at 1. In the second call the
  // flags are 0 and tag22_value stays 0.
  EXPECT_EQ(3u, a->tag23_value);
  EXPECT_EQ(1u, a->tag22_value);
  // Type 438 leaves this field at 0, where the generic element of the second request sets it to 1.
  EXPECT_EQ(0, a->ifdm_dinfotype);
  ASSERT_EQ(1u, a->header.rtsh_info_len);
  EXPECT_EQ(RTSLIB_INFO_AF_FE, a->header.rtsh_info[0]->info_type);
  const af_fe *got = a->header.rtsh_info[0]->member.af_fe;
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0x04030201u, got->tag1_vec.words[0]);
  // The bytes 5 and 6 fill half of the second word, 0x0605, and the rest of it is zero.
  EXPECT_EQ(0x0605u, got->tag1_vec.words[1]);
  EXPECT_EQ(0u, got->tag1_vec.words[2]);
  EXPECT_EQ(1, b->ifdm_dinfotype);
  EXPECT_EQ(0x99u, b->sflags);
  EXPECT_EQ(0u, b->tag22_value);
  ASSERT_EQ(1u, b->header.rtsh_info_len);
  const rts_msg_info *g = b->header.rtsh_info[0];
  EXPECT_EQ(kGeneric, g->info_type);
  EXPECT_EQ(hex(raw), hex(g->member.iftlv_generic.data, g->member.iftlv_generic.len));
}

TEST(IfdChanges, FlagsFromTheCurrentMessage) {
  struct Case {
    // What is sent is worked out from the current flags: 3 with 1 cleared is 2, 3 with 4 set is 7,
    // and clearing 4, which is not set in 3, leaves 3.
    uint32_t current, flags, clear, sent;
  } cases[] = {{0x3, 0x1, 1, 0x2}, {0x3, 0x4, 0, 0x7}, {0x3, 0x4, 1, 0x3}};
  // The current flags are read from a reply, so both reply formats have to give the same result.
  for (auto dialect : {Config::kIdr, Config::kTlv})
    for (auto &c : cases) {
      Config cfg;
      cfg.reply_dialect = dialect;
      rts::sim::Ifd d;
      ASSERT_TRUE(rts::sim::parse_ifd("3:ge-1:flags=" + std::to_string(c.current), &d));
      cfg.ifds.push_back(d);
      Kernel k(cfg);
      rtslib_cookie *h = k.open();
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(0, rtslib_ifdm_change_flags(h, 3, c.flags, c.clear));
      ASSERT_EQ(2u, k.session.requests.size()); // the fetch, then the change
      EXPECT_EQ(c.sent, u32(k.session.requests[1], 12 + 40)) << c.flags;
      EXPECT_EQ(EAGAIN, rtslib_ifdm_change_tlvs(h, 4, 0, "", 0)); // no such device
      EXPECT_EQ(EINVAL, rtslib_ifdm_change_addr(h, 3, 0, nullptr, nullptr));
      // Only one more than before: the failed change of device 4 sent its fetch and stopped there,
      // and the address change without an address sent nothing.
      EXPECT_EQ(3u, k.session.requests.size());
    }
}

TEST_F(IfdRequests, GetsAndStatistics) {
  ifdev_msg *m = nullptr;
  uint32_t len = 0;
  // GETNEXT is not accepted for a lookup by SNMP index.
  EXPECT_EQ(EINVAL, rtslib_ifdm_get_by_snmp_index(h, 7, RTM_OP_GETNEXT, &m, &len));
  EXPECT_TRUE(k.session.requests.empty());
  // Answered with itself (no model): the lookup's fixed length and seq.
  ASSERT_EQ(0, rtslib_ifdm_get_by_name(h, "ge-1", RTM_OP_GET, &m, &len));
  EXPECT_EQ(RTSLIB_IFDEV_MSG_LEN, u32(req(0), 12 + 8));
  EXPECT_EQ(h->seq, m->header.rtsh_seq);
  EXPECT_EQ(len, m->header.rtsh_msglen);
  rtslib_msg_idl_release(h, m);
  // A lookup by a name longer than a request holds (59) is refused, unsent.
  EXPECT_EQ(ENAMETOOLONG,
            rtslib_ifdm_get_by_name(h, std::string(60, 'g').c_str(), RTM_OP_GET, &m, &len));
  // The output was left over from the lookup above and must be cleared by the refusal.
  EXPECT_EQ(nullptr, m);
  EXPECT_EQ(1u, k.session.requests.size());

  std::string name(70, 's');
  void *rep = nullptr;
  ASSERT_EQ(0, rtslib_ifdsm_get_by_name(h, name.c_str(), 2, RTM_OP_GET, &rep)) << k.rec.joined();
  rtslib_msg_free(h, rep);
  const Bytes &s = req(1);
  // The size comes from the full name: 70 characters and a NUL make 71, rounded up to 72, and 72 +
  // 72 = 144.
  ASSERT_EQ(144u, s.size()); // 72 + the whole name rounded up
  EXPECT_EQ(144u, u32(s, 8));
  EXPECT_EQ(99, s[4]);
  EXPECT_EQ(15, s[5]);
  // The name itself is cut to 60 characters, so its stored length with the NUL is 61, although the
  // request has room for more.
  EXPECT_EQ(61, s[31]);
  EXPECT_EQ(std::string(60, 's'), std::string((const char *)&s[72]));
  ASSERT_EQ(0, rtslib_ifdsm_voq_get_by_index(h, 6, 1, RTM_OP_GET, &rep));
  rtslib_msg_free(h, rep);
  EXPECT_EQ("06 00 01", hex(&req(2)[26], 3));
  EXPECT_EQ("00 01", hex(&req(2)[58], 2));
  ASSERT_EQ(0, rtslib_ifdsm_clear_by_index(h, 6, 1));
  EXPECT_EQ(RTM_OP_CLEAR, req(3)[6]);
  // A clear by index carries no name, so only the fixed 72 bytes go out.
  EXPECT_EQ(72u, req(3).size());
  // A name that would not fit the block is refused before anything is sent.
  std::string huge(RTSLIB_MSG_MAX, 'x');
  EXPECT_EQ(EINVAL, rtslib_ifdsm_get_by_name(h, huge.c_str(), 0, RTM_OP_GET, &rep));
  EXPECT_EQ(nullptr, rep);
  EXPECT_EQ(4u, k.session.requests.size());
}

} // namespace
