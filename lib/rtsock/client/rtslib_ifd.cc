// Physical-interface requests (kind 5, IDR), their statistics requests (raw
// type 15) and the conversion of raw interface TLVs into info elements.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <quarn/rtslib_if.h>

#include "ifreq.h"
#include "kl.h"
#include "wire.h"

using rtslib::get16;
using rtslib::put16;
using rtslib::put32;
using rtslib::ReqBlock;
using rtslib::round4;

namespace {

constexpr size_t kNameMax = 59;      // characters of a name in ifdev_msg
constexpr size_t kStatsNameMax = 60; // characters of a name in a statistics request
// Also bounds the lookup table. A type above it in one of the lists below would index past the
// table while it is built at compile time, which the compiler rejects.
constexpr uint32_t kMaxType = 444;   // highest type the conversion knows
constexpr uint32_t kAfFeLen = 588;   // type 438: a whole af_fe block

// ---- raw TLV conversion ----

enum Form : uint8_t { kUnknown, kList, kFlat, kRecord, kDropped };

// List types: the value is an array of 32-bit words, copied behind the element, and a sequence
// field of the member points at the copy.
constexpr uint16_t kListTypes[] = {1,  2,  3,  8,  14, 19,  26,  32, 43,
                                   47, 51, 58, 73, 91, 228, 261, 309};
// Flat types: the value ends up inside the element itself, as a bare word or a converted
// structure. The assertion below pins the number of entries, so adding or removing one means
// changing that number too.
constexpr uint16_t kFlatTypes[] = {
    4,   9,   15,  22,  27,  33,  37,  48,  52,  69,  70,  71,  74,  92,  93,  94,  101,
    102, 106, 109, 112, 113, 114, 118, 132, 133, 134, 138, 143, 147, 169, 170, 176, 177,
    185, 197, 198, 202, 213, 221, 222, 229, 237, 238, 239, 240, 241, 245, 246, 253, 254,
    257, 260, 265, 269, 270, 279, 280, 281, 282, 283, 284, 285, 293, 301, 305, 306, 307,
    310, 317, 319, 321, 322, 324, 325, 326, 337, 352, 353, 354, 366, 367, 369, 376, 377,
    378, 379, 385, 389, 392, 398, 399, 400, 407, 412, 421, 428, 429, 431, 444};
// Held by pointer: a record placed after the element.
constexpr uint16_t kRecordTypes[] = {20, 21, 298, 413, 415, 438};
// Dropped types are skipped altogether. They get no element of their own and, unlike unknown
// types, are not gathered into the generic element either.
constexpr uint16_t kDroppedTypes[] = {10, 230, 231, 355, 363, 439};
static_assert(sizeof kFlatTypes / sizeof *kFlatTypes == 100);

// Filled at compile time from the four lists. Entries that no list names keep the value zero,
// which is kUnknown, so that enumerator has to stay first. A type put in two lists would take the
// form of the later loop.
struct FormTable {
  Form f[kMaxType + 1] = {};
  constexpr FormTable() {
    for (uint16_t t : kListTypes)
      f[t] = kList;
    for (uint16_t t : kFlatTypes)
      f[t] = kFlat;
    for (uint16_t t : kRecordTypes)
      f[t] = kRecord;
    for (uint16_t t : kDroppedTypes)
      f[t] = kDropped;
  }
};
constexpr FormTable kForms;

Form form_of(uint32_t type) {
  // The range test must come first: TLV types are 16 bits wide and can lie far beyond the end of
  // the table.
  return type <= kMaxType ? kForms.f[type] : kUnknown;
}

// Binary search over the union's members, so the description must keep them in ascending order of
// `disc`. Returns null for a type with no member; callers then leave the element with its type
// alone.
const idl_member *member_of(uint32_t info_type) {
  const idl_type &u = idl_type_rts_msg_info;
  const idl_member *b = u.members, *e = u.members + u.nmembers;
  const idl_member *m =
      std::lower_bound(b, e, info_type, [](const idl_member &x, uint32_t d) { return x.disc < d; });
  return m != e && m->disc == info_type ? m : nullptr;
}

uint8_t *member_ptr(rts_msg_info *e) {
  return reinterpret_cast<uint8_t *>(e) + idl_type_rts_msg_info.member_off;
}

// `value` points into the caller's buffer, 4 bytes past the start of the TLV, and is valid only
// while that buffer is.
struct Tlv {
  uint32_t type, len; // len: the whole TLV, header included
  const uint8_t *value;
};

// Walks the TLVs: stops at the end or at a length of 0. EINVAL for a
// length of 1-3, a header or value past the buffer.
template <class F> int walk(const uint8_t *p, uint32_t n, F f) {
  // 64 bits wide so that adding a rounded length near the top of the 32-bit range cannot wrap and
  // restart the walk.
  uint64_t at = 0;
  while (at < n) {
    if (n - at < 4) return EINVAL;
    uint32_t type = get16(p + at), len = get16(p + at + 2);
    // A zero length ends the walk successfully and whatever follows it is ignored. It is tested
    // before the range check, which would otherwise turn it into EINVAL.
    if (len == 0) break;
    if (len < 4 || len > n - at) return EINVAL;
    // A nonzero result from the callback stops the walk and becomes its result.
    if (int r = f(Tlv{type, len, p + at + 4})) return r;
    // The next TLV starts on a 4-byte boundary, but the last one may come without its padding: a
    // TLV of length 6 in a 6-byte buffer passes the check above, moves `at` to 8 and ends the
    // loop.
    at += round4(len);
  }
  return 0;
}

// An element holds its info type and its own member, not the whole union
// (the codec reads only the member of the element's type): the bytes it takes.
uint32_t element_size(uint32_t info_type) {
  // A type without a member gets only the space in front of the union. Because elements can be
  // shorter than rts_msg_info, code must not copy or clear one as a whole structure, nor write a
  // member other than its own.
  const idl_member *m = member_of(info_type);
  uint32_t member = 0;
  if (m && m->form == IDL_M_INLINE && m->type)
    member = m->type->size;
  else if (m && m->form == IDL_M_POINTER)
    member = sizeof(void *);
  else if (m)
    member = 4; // a bare 32- or 16-bit word
  uint32_t n = idl_type_rts_msg_info.member_off + member;
  return n < sizeof(rts_msg_info) ? n : (uint32_t)sizeof(rts_msg_info);
}

// Room an element and what it points to may take at the cursor.
uint64_t element_room(uint32_t info_type, uint64_t data) {
  // The two alignment allowances cover the two times new_element rounds the cursor up, once before
  // the element and once before its data. Changing the layout there means changing this sum as
  // well.
  return element_size(info_type) + 2 * alignof(rts_msg_info) + data;
}

// Bytes of data an element of this TLV places after itself.
uint64_t data_of(const Tlv &t) {
  // A list counts whole words only: a TLV of length 11 has 7 bytes of value and takes 4. A record
  // takes the size of its decoded structure, however long the value was. Flat types need nothing
  // behind the element.
  Form f = form_of(t.type);
  if (f == kList) return (t.len - 4) / 4 * 4;
  if (f == kRecord) {
    const idl_member *m = member_of(t.type);
    return m && m->type ? m->type->size : 0;
  }
  return 0;
}

// Lays out an element and `data` zeroed bytes behind it, both aligned, and moves the cursor past
// them. It knows nothing of the block's end, so the caller must establish the room beforehand.
// `out` receives the data address even when `data` is 0.
rts_msg_info *new_element(uint8_t **cursor, uint32_t info_type, uint64_t data, uint8_t **out) {
  *cursor = rtslib::align_up(*cursor, alignof(rts_msg_info));
  auto *e = reinterpret_cast<rts_msg_info *>(*cursor);
  uint32_t size = element_size(info_type);
  // Clears only the bytes this type owns; the rest of a full rts_msg_info may lie beyond the room
  // that was counted.
  memset(e, 0, size);
  e->info_type = info_type;
  *cursor += size;
  *cursor = rtslib::align_up(*cursor, alignof(rts_msg_info));
  *out = *cursor;
  memset(*cursor, 0, data);
  *cursor += data;
  return e;
}

// A kernel block of the member's layout from the value: what the value
// holds, zero-filled to the block's size; false when the member cannot be
// converted (not built here): the element then carries no member.
bool kernel_to_member(const idl_type *t, const uint8_t *v, uint32_t n, void *dst) {
  uint32_t size, align;
  // Without a type or a known kernel layout there is nothing to convert, and `dst` is left
  // untouched.
  if (!t || !rtslib::kl_layout(t, &size, &align)) return false;
  std::vector<uint8_t> block(size, 0);
  // Tolerates values of another length than the block: with a block of 16 bytes, a value of 10
  // gets six zero bytes at its end and a value of 20 loses its last four.
  memcpy(block.data(), v, std::min(n, size));
  return rtslib::kl_to_host(t, block.data(), dst);
}

// Builds the element of one known TLV at the cursor.
rts_msg_info *convert_one(const Tlv &t, uint8_t **cursor) {
  uint8_t *data;
  // Takes its data size from the same data_of call that the room was counted with, so the two
  // passes agree on how far the cursor moves.
  rts_msg_info *e = new_element(cursor, t.type, data_of(t), &data);
  const idl_member *m = member_of(t.type);
  const uint8_t *v = t.value;
  uint32_t vlen = t.len - 4;
  uint8_t *mem = member_ptr(e);
  switch (form_of(t.type)) {
  case kList: {
    // The same rounding as in data_of: up to three stray bytes at the end of the value are left
    // out, so the copy fits the space reserved for it.
    uint32_t count = vlen / 4;
    memcpy(data, v, (size_t)count * 4);
    // The member's word list: its first sequence of 4-byte elements (32-bit
    // words, or records of two 16-bit halves as `opcodes` holds them).
    if (!m || !m->type || m->form != IDL_M_INLINE) break;
    // The codec's field descriptions are searched instead of naming a structure per type, so one
    // branch serves all list types. If no field matches, the element is still listed, but nothing
    // refers to its words.
    for (uint32_t i = 0; i < m->type->nfields; i++) {
      const idl_field &f = m->type->fields[i];
      bool words = (f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED) && f.width == 4;
      bool records = f.kind == IDL_K_SEQ && f.sub && f.sub->size == 4;
      if (words || records) {
        // The field is reached through a byte offset, so the pointer is stored by memcpy. The
        // count goes in next to it, and the search ends there: later sequences of the same member
        // stay empty.
        memcpy(mem + f.off, &data, sizeof data);
        idl_count_set(mem, &f, count);
        break;
      }
    }
    break;
  }
  case kFlat:
    if (!m) break;
    if (m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) {
      // A value shorter than the word leaves the remaining bytes at zero, since the element was
      // cleared; a longer one is cut to 4 or 2 bytes.
      memcpy(mem, v, std::min<uint32_t>(vlen, m->form == IDL_M_SCALAR32 ? 4 : 2));
    } else if (m->form == IDL_M_INLINE) {
      kernel_to_member(m->type, v, vlen, mem);
    }
    break;
  case kRecord:
    // The pointer is stored only once the record behind the element has been converted. Otherwise
    // it stays null and the element carries just its type.
    if (m && m->form == IDL_M_POINTER && m->type && kernel_to_member(m->type, v, vlen, data))
      memcpy(mem, &data, sizeof data);
    break;
  default:
    break;
  }
  return e;
}

} // namespace

// Works in up to three walks over the same input: measure and check, convert the known types, then
// gather the unknown ones into one generic element. `msg` must begin with the message header, and
// `cursor` and `end` must belong to the same block. An empty input adds nothing and returns 0.
extern "C" int rtslib_ifdm_tlvs_to_info(void *msg, uint8_t **cursor, const uint8_t *end,
                                        const void *tlvs, uint32_t tlv_len) {
  if (!msg || !cursor || !*cursor || !end || (!tlvs && tlv_len)) return EINVAL;
  auto *p = static_cast<const uint8_t *>(tlvs);
  auto *hd = static_cast<rts_hdr *>(msg);
  // First pass: check the input and what it takes, so that nothing is listed
  // unless all of it fits.
  uint64_t room = 0, unknown = 0;
  uint32_t elements = 0;
  int r = walk(p, tlv_len, [&](const Tlv &t) {
    Form f = form_of(t.type);
    if (f == kUnknown) {
      // Counts each unknown TLV with its header but without padding: two of length 6 and 9 add up
      // to 15.
      unknown += t.len;
    } else if (f != kDropped) {
      elements++;
      room += element_room(t.type, data_of(t));
    }
    return 0;
  });
  if (r) return r;
  // All unknown TLVs share one element, so together they use a single slot of the list.
  if (unknown) {
    elements++;
    room += element_room(RTSLIB_INFO_GENERIC, unknown);
  }
  // The first element added also places the pointer array at the cursor, at its full size of
  // RTSLIB_INFO_MAX entries. The extra 8 bytes leave room for aligning it.
  if (elements && !hd->rtsh_info) room += RTSLIB_INFO_MAX * sizeof(rts_msg_info *) + 8;
  // Up to here neither the message nor the cursor has changed, so a malformed or oversized input
  // leaves both as they were. Elements already listed in the message count towards the limit.
  if (room > (uint64_t)(end - *cursor) || hd->rtsh_info_len + elements > RTSLIB_INFO_MAX)
    return ENOMEM;

  r = walk(p, tlv_len, [&](const Tlv &t) {
    Form f = form_of(t.type);
    if (f == kUnknown || f == kDropped) return 0;
    // The element is built before it is added, so with an empty list the pointer array lands
    // behind the first element and its data.
    rts_msg_info *e = convert_one(t, cursor);
    return rtsm_info_user_add(msg, e, cursor);
  });
  if (r) return r;
  if (unknown) {
    // Unknown TLVs whole (header and `length` bytes, without the padding), in order.
    uint8_t *data;
    // Being added last, the generic element follows all the converted ones. The order between
    // known and unknown TLVs is not kept, only the order within each group.
    rts_msg_info *e = new_element(cursor, RTSLIB_INFO_GENERIC, unknown, &data);
    uint8_t *at = data;
    // The result needs no check: the same bytes have already passed this walk, and this callback
    // returns only 0.
    walk(p, tlv_len, [&](const Tlv &t) {
      if (form_of(t.type) == kUnknown) {
        // `value` lies 4 bytes into the TLV, so stepping back by 4 copies the header too and a
        // reader can split the string again. `at` advances by the bare length, in step with the
        // sum taken in the first walk.
        memcpy(at, t.value - 4, t.len);
        at += t.len;
      }
      return 0;
    });
    e->member.iftlv_generic.data = data;
    e->member.iftlv_generic.len = (uint32_t)unknown;
    e->member.iftlv_generic.aux = 0;
    r = rtsm_info_user_add(msg, e, cursor);
  }
  return r;
}

namespace {

ifdev_msg *new_ifdev(ReqBlock *b, uint8_t op, uint32_t seq, uint32_t msglen, uint16_t idx) {
  auto *m = reinterpret_cast<ifdev_msg *>(b->base);
  rtslib::fill_hdr(&m->header, RTM_TYPE_IFDEV, op, seq, msglen, RTSLIB_IFDEV_MSG_LEN);
  m->ifdm_index = idx;
  return m;
}

// Ends the life of the block: it is freed whether or not the write succeeded, so the caller must
// not touch it or its message afterwards.
int send_and_free(rtslib_cookie *h, ReqBlock *b) {
  int r = rtslib_msg_write_idl(h, b->base, nullptr);
  rtslib_msg_free(h, b->base);
  return r;
}

// Common path of the lookups by name, index and SNMP index: the caller sets one key and passes 0
// or null for the others. On success the reply belongs to the caller, who gives it back with
// rtslib_msg_idl_release as change_from_current does.
int ifdm_get(rtslib_cookie *h, uint16_t idx, uint32_t snmp, const char *name, uint8_t op,
             ifdev_msg **msg, uint32_t *len) {
  if (!h || !msg) return EINVAL;
  *msg = nullptr;
  // Outputs are cleared before the remaining checks, so a failure from here on leaves a null
  // message and a zero length.
  if (len) *len = 0;
  if (!rtslib::name_fits(name, kNameMax)) return ENAMETOOLONG;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifdev_msg), &b)) return ENOMEM;
  uint32_t seq;
  rtslib_seq_get_next(h, &seq);
  ifdev_msg *m = new_ifdev(&b, op, seq, RTSLIB_IFDEV_MSG_LEN, idx);
  m->ifdm_snmp_id.value = snmp;
  if (name) rtslib::copy_name(&b, name, kNameMax, &m->name, &m->name_len);
  void *rep;
  // The block is handed to get_exchange, so no path below frees it. `seq` is passed along with the
  // expected type as well as being in the request.
  int r = rtslib::get_exchange(h, &b, RTM_TYPE_IFDEV, seq, &rep, nullptr);
  if (r) return r;
  *msg = static_cast<ifdev_msg *>(rep);
  if (len) *len = (*msg)->header.rtsh_msglen;
  return 0;
}

// The altaddr element of the current message, when its host address is set.
void copy_altaddr(ReqBlock *b, ifdev_msg *m, const ifdev_msg *cur) {
  if (cur->altaddr_count && cur->altaddr && cur->altaddr[0].sa)
    rtslib::place_addr(b, cur->altaddr[0].sa, cur->altaddr[0].sa_len, &m->altaddr,
                       &m->altaddr_count);
}

// The change requests that start from the interface's current message.
template <class F> int change_from_current(rtslib_cookie *h, uint16_t idx, F fill) {
  if (!h) return EINVAL;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifdev_msg), &b)) return ENOMEM;
  uint32_t seq;
  // The change request takes its number before the lookup below takes its own, so it goes out with
  // the earlier of the two although it is sent second.
  rtslib_seq_get_next(h, &seq);
  ifdev_msg *m = new_ifdev(&b, RTM_OP_CHANGE, seq, 0, idx);
  ifdev_msg *cur = nullptr;
  int r = ifdm_get(h, idx, 0, nullptr, RTM_OP_GET, &cur, nullptr);
  // A lookup that succeeds without a message must not reach `fill`, which reads `cur`
  // unconditionally.
  if (r == 0 && !cur) r = ENOMEM;
  if (r == 0) r = fill(&b, m, cur);
  // Exactly one of the two branches frees the block: send_and_free does so itself, and a request
  // that is not sent is freed here.
  if (r == 0)
    r = send_and_free(h, &b);
  else
    rtslib_msg_free(h, b.base);
  // Released only after the send, so `fill` may leave pointers into the current message in the
  // request.
  if (cur) rtslib_msg_idl_release(h, cur);
  return r;
}

// ---- statistics (raw type 15) ----
constexpr uint32_t kOffIndex = 26, kOffSel = 28, kOffNameLen = 31, kOffFlags = 58, kOffContext = 64;

// Sets the raw header, index and selector and leaves all other bytes as they are. Callers that
// build the request in a local array therefore zero it first.
void fill_stats(uint8_t *q, uint8_t op, uint32_t seq, uint16_t idx, uint8_t sel, uint32_t total) {
  rtslib::fill_raw_hdr(q, RTM_TYPE_IFDSTATS, op, seq, total, RTSLIB_IFDSM_HDRLEN);
  put16(q + kOffIndex, idx);
  q[kOffSel] = sel;
}

int ifdsm_get(rtslib_cookie *h, uint16_t idx, const char *name, uint8_t sel, uint8_t op,
              uint16_t flags, void **reply) {
  if (!h || !reply) return EINVAL;
  *reply = nullptr;
  // The length counts the whole name: one that would pass the block is refused.
  size_t full = name ? strlen(name) + 1 : 0;
  // The 3 bytes held back are the most that rounding to a multiple of 4 can add, so the rounded
  // total still fits the block.
  if (full > RTSLIB_MSG_MAX - RTSLIB_IFDSM_HDRLEN - 3) return EINVAL;
  auto *q = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  if (!q) return ENOMEM;
  // The name's share is its length with the terminator, rounded up: an 8-character name counts 9
  // and takes 12 bytes after the header.
  uint32_t total = RTSLIB_IFDSM_HDRLEN + round4((uint32_t)full);
  fill_stats(q, op, ++h->seq, idx, sel, total);
  put16(q + kOffFlags, flags);
  if (name) {
    // At most 60 characters are copied, whatever the total above says, and the length byte counts
    // one more for the terminator: 9 for a name of 8 characters, 61 for the longest. Without a
    // name it is not written.
    size_t n = strnlen(name, kStatsNameMax);
    memcpy(q + RTSLIB_IFDSM_HDRLEN, name, n);
    q[kOffNameLen] = (uint8_t)(n + 1);
  }
  return rtslib::raw_exchange(h, q, total, reply);
}

} // namespace

extern "C" {

int rtslib_ifdm_add_with_tlvs(rtslib_cookie *h, const char *name, uint16_t ifd_index,
                              uint16_t value11, uint32_t flags, uint32_t sflags,
                              const ifmedia *media, const void *addr, const void *haddr,
                              const void *tlvs, uint32_t tlv_len) {
  if (!h || !name || !media) return EINVAL;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifdev_msg), &b)) return ENOMEM;
  ifdev_msg *m = new_ifdev(&b, RTM_OP_ADD, 0, 0, ifd_index);
  m->tag11_value = value11;
  m->ifdm_flags = flags;
  m->sflags = sflags;
  rtslib::copy_name(&b, name, kNameMax, &m->name, &m->name_len);
  rtslib::place_addr(&b, addr, 0xff, &m->addr, &m->addr_count);
  rtslib::place_addr(&b, haddr, 0xff, &m->haddr, &m->haddr_count);
  // Names and addresses placed before this can leave the cursor at any offset, and the structure
  // is accessed through a typed pointer.
  b.cursor = rtslib::align_up(b.cursor, alignof(ifmedia));
  // The media record is copied into the block, so the caller's own needs to live only for the
  // duration of this call.
  m->media = reinterpret_cast<ifmedia *>(b.cursor);
  *m->media = *media;
  m->media_count = 1;
  b.cursor += sizeof(ifmedia);
  m->ifdm_dinfotype = 1;
  // A null `tlvs` is turned into a length of 0, which the conversion accepts as empty input
  // instead of refusing it with EINVAL.
  int r = rtslib_ifdm_tlvs_to_info(m, &b.cursor, b.end, tlvs, tlvs ? tlv_len : 0);
  // The request has not been handed to send_and_free yet, so this path has to free the block
  // itself.
  if (r) {
    rtslib_msg_free(h, b.base);
    return r;
  }
  return send_and_free(h, &b);
}

int rtslib_ifdm_add(rtslib_cookie *h, const char *name, uint16_t ifd_index, uint16_t value11,
                    const ifmedia *media, const void *addr, const void *haddr) {
  return rtslib_ifdm_add_with_tlvs(h, name, ifd_index, value11, 0, 0, media, addr, haddr, nullptr,
                                   0);
}

int rtslib_ifdm_pointchange(rtslib_cookie *h, uint16_t ifd_index, uint32_t flags,
                            rtslib_ifdm_fill_t fill, const void *tlv, uint32_t tlv_len) {
  if (!h || !tlv) return EINVAL;
  auto *t = static_cast<const uint8_t *>(tlv);
  // The 4-byte minimum guards the read of the type here and also keeps `tlv_len - 4` further down
  // from wrapping around.
  bool fe = tlv_len >= 4 && get16(t) == RTSLIB_INFO_AF_FE;
  // The generic branch copies the input whole through new_element, which does not check the
  // block's end, so its size is limited here. The af_fe branch cuts its input to kAfFeLen and
  // needs no such limit.
  if (!fe && tlv_len > RTSLIB_MSG_MAX / 2) return ENOMEM;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifdev_msg), &b)) return ENOMEM;
  uint32_t seq;
  rtslib_seq_get_next(h, &seq);
  ifdev_msg *m = new_ifdev(&b, RTM_OP_CHANGE, seq, 0, ifd_index);
  m->tag13_value = 0x2000;
  if (flags) {
    m->ifdm_flags |= flags;
    m->tag23_value |= flags;
    m->tag22_value |= 1;
  }
  // Runs after the fixed fields are set, so the callback sees them and can override them, and
  // before the info elements are added.
  if (fill) fill(h, m);
  int r = 0;
  if (fe) {
    // One record-form element from what the TLV holds (zero-filled to the block).
    uint32_t vlen = std::min<uint32_t>(tlv_len - 4, kAfFeLen);
    // A private copy, since the length in its header is rewritten to match what is kept. Input of
    // 1,000 bytes is cut to 588 of value and gets length 592; input of 100 bytes keeps length 100.
    std::vector<uint8_t> one(4 + vlen);
    memcpy(one.data(), t, one.size());
    put16(one.data() + 2, (uint16_t)one.size());
    // Put back after the conversion, so this branch keeps the value that `fill` may have chosen,
    // whereas the generic branch sets it to 1.
    uint8_t save = m->ifdm_dinfotype;
    r = rtslib_ifdm_tlvs_to_info(m, &b.cursor, b.end, one.data(), (uint32_t)one.size());
    m->ifdm_dinfotype = save;
  } else if (tlv_len > 0) {
    m->ifdm_dinfotype = 1;
    uint8_t *data;
    // The input goes in unconverted, header included. Space is rounded up but the recorded length
    // is exact: 10 bytes take 12, the last two zero, and `len` says 10.
    rts_msg_info *e = new_element(&b.cursor, RTSLIB_INFO_GENERIC, round4(tlv_len), &data);
    memcpy(data, t, tlv_len);
    e->member.iftlv_generic.data = data;
    e->member.iftlv_generic.len = tlv_len;
    // The add below may place the list of pointers at the cursor, which the byte string can leave
    // on a 4-byte boundary only.
    b.cursor = rtslib::align_up(b.cursor, alignof(void *));
    r = rtsm_info_user_add(m, e, &b.cursor);
  }
  if (r) {
    rtslib_msg_free(h, b.base);
    return r;
  }
  return send_and_free(h, &b);
}

int rtslib_ifdm_change_addr(rtslib_cookie *h, uint16_t ifd_index, uint32_t, const void *addr,
                            const void *haddr) {
  // With neither address there is nothing to change, so the call is refused before the current
  // message is fetched. The unnamed 32-bit parameter is ignored.
  if (!addr && !haddr) return EINVAL;
  return change_from_current(h, ifd_index, [&](ReqBlock *b, ifdev_msg *m, ifdev_msg *cur) {
    m->ifdm_devflags = cur->ifdm_devflags;
    m->ifdm_flags = cur->ifdm_flags;
    rtslib::place_addr(b, addr, 0xff, &m->addr, &m->addr_count);
    rtslib::place_addr(b, haddr, 0xff, &m->haddr, &m->haddr_count);
    m->ifdm_dinfotype = 1;
    return 0;
  });
}

int rtslib_ifdm_change_flags(rtslib_cookie *h, uint16_t ifd_index, uint32_t flags, uint32_t clear) {
  return change_from_current(h, ifd_index, [&](ReqBlock *b, ifdev_msg *m, ifdev_msg *cur) {
    m->ifdm_devflags = cur->ifdm_devflags;
    // `clear` selects the direction for the bits in `flags`; the other bits keep their current
    // state. From a current 0x5, clearing 0x4 gives 0x1 and setting 0x2 gives 0x7.
    m->ifdm_flags = clear ? cur->ifdm_flags & ~flags : cur->ifdm_flags | flags;
    copy_altaddr(b, m, cur);
    return 0;
  });
}

int rtslib_ifdm_change_tlvs(rtslib_cookie *h, uint16_t ifd_index, uint32_t, const void *tlvs,
                            uint32_t tlv_len) {
  if (!tlvs) return EINVAL;
  return change_from_current(h, ifd_index, [&](ReqBlock *b, ifdev_msg *m, ifdev_msg *cur) {
    m->ifdm_devflags = cur->ifdm_devflags;
    m->ifdm_flags = cur->ifdm_flags;
    m->sflags = cur->sflags;
    copy_altaddr(b, m, cur);
    m->ifdm_dinfotype = 1;
    // The conversion continues at the cursor that copy_altaddr may have advanced. An error from it
    // becomes the result of `fill`, so the request is freed instead of sent.
    return rtslib_ifdm_tlvs_to_info(m, &b->cursor, b->end, tlvs, tlv_len);
  });
}

int rtslib_ifdm_get_by_name(rtslib_cookie *h, const char *name, uint8_t op, ifdev_msg **msg,
                            uint32_t *len) {
  if (!name) return EINVAL;
  return ifdm_get(h, 0, 0, name, op, msg, len);
}

int rtslib_ifdm_get_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t op, ifdev_msg **msg,
                             uint32_t *len) {
  return ifdm_get(h, ifd_index, 0, nullptr, op, msg, len);
}

int rtslib_ifdm_get_by_snmp_index(rtslib_cookie *h, uint32_t snmp_index, uint8_t op,
                                  ifdev_msg **msg, uint32_t *len) {
  // Checked before ifdm_get runs, so this refusal leaves `msg` and `len` unwritten, unlike
  // failures inside the lookup.
  if (op != RTM_OP_GET) return EINVAL;
  return ifdm_get(h, 0, snmp_index, nullptr, op, msg, len);
}

int rtslib_ifdm_get_all(rtslib_cookie *h, rtslib_msg_list **list) {
  return rtslib_ifxm_get_all(h, list, 1);
}

int rtslib_ifdsm_get_by_name(rtslib_cookie *h, const char *name, uint8_t sel, uint8_t op,
                             void **reply) {
  if (!name) return EINVAL;
  return ifdsm_get(h, 0, name, sel, op, 0, reply);
}

int rtslib_ifdsm_get_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t sel, uint8_t op,
                              void **reply) {
  return ifdsm_get(h, ifd_index, nullptr, sel, op, 0, reply);
}

int rtslib_ifdsm_voq_get_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t sel, uint8_t op,
                                  void **reply) {
  return ifdsm_get(h, ifd_index, nullptr, sel, op, RTSLIB_IFDSM_VOQ, reply);
}

// Sends a bare header without a name and does not wait for an answer: the result tells only
// whether the write succeeded.
int rtslib_ifdsm_clear_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t sel) {
  if (!h) return EINVAL;
  uint8_t q[RTSLIB_IFDSM_HDRLEN] = {};
  fill_stats(q, RTM_OP_CLEAR, ++h->seq, ifd_index, sel, RTSLIB_IFDSM_HDRLEN);
  return rtslib_write(h, q, sizeof q);
}

// Writes the request and returns without reading a reply. The sequence number is 0 and the
// handle's counter does not move, so `context` is the one value by which a caller can tell its
// requests apart.
int async_rtslib_ifdsm_get_by_index_kernel(rtslib_cookie *h, uint16_t kind_flag, uint16_t ifd_index,
                                           const char *name, uint8_t sel, uint8_t op,
                                           uint32_t context) {
  static const char *const kPrefixes[] = {"xle", "ae", "af",  "et",  "fe",
                                          "ge",  "xe", "sxe", "mge", "ot"};
  if (!h || !name) return EINVAL;
  if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
  bool known = false;
  // Only the beginning of the name is compared: "ge-0/0/0" and "ae1" pass, "lo0" does not. The
  // name serves this check alone and is not put into the request, which identifies the interface
  // by its index.
  for (const char *p : kPrefixes)
    known = known || strncmp(name, p, strlen(p)) == 0;
  // Exactly one of the two kind bits must be given; 0 and the combination 0xc0 are both refused.
  if (!known || (kind_flag != 0x40 && kind_flag != 0x80)) return EOPNOTSUPP;
  uint8_t q[RTSLIB_IFDSM_HDRLEN] = {};
  fill_stats(q, op, 0, ifd_index, sel, RTSLIB_IFDSM_HDRLEN);
  put16(q + kOffFlags, (uint16_t)(RTSLIB_IFDSM_ASYNC | kind_flag));
  put32(q + kOffContext, context);
  return rtslib_write(h, q, sizeof q);
}

} // extern "C"
