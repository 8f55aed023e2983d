// Interface-family requests (kind 7, IDR) and their statistics request (raw
// type 70).
#include <cerrno>
#include <cstring>

#include <quarn/rtslib_if.h>

#include "ifreq.h"
#include "wire.h"

using rtslib::put32;
using rtslib::ReqBlock;

namespace {

// The longest device name a lookup accepts. A longer one is refused, since a cut name could match
// a different device.
constexpr size_t kNameMax = 59;
// Byte offsets in the raw statistics request. The second selector lies before the first.
constexpr uint32_t kOffIndex = 32, kOffSel2 = 38, kOffSel1 = 41;

// Builds the message at the start of the block and draws the next sequence number. The caller gets
// the number back to match the reply against it.
iff_msg *new_iff(rtslib_cookie *h, ReqBlock *b, uint8_t op, uint32_t iflidx, uint8_t af,
                 uint32_t *seq) {
  auto *m = reinterpret_cast<iff_msg *>(b->base);
  rtslib_seq_get_next(h, seq);
  rtslib::fill_hdr(&m->header, RTM_TYPE_IFFAMILY, op, *seq, 0, RTSLIB_IFF_MSG_LEN);
  m->iflidx.value = iflidx;
  m->af = af;
  return m;
}

// Shared by both lookups. The outputs are cleared before the first check that can fail later, so
// after an error the caller sees a null message. The reply is released with
// rtslib_msg_idl_release.
int iffm_get(rtslib_cookie *h, uint32_t iflidx, uint8_t af, const char *name, uint32_t subunit,
             uint8_t op, iff_msg **msg, uint32_t *len) {
  if (!h || !msg) return EINVAL;
  *msg = nullptr;
  if (len) *len = 0;
  // Checked before new_iff, so a refused name uses up no sequence number. A lookup by index passes
  // null here.
  if (!rtslib::name_fits(name, kNameMax)) return ENAMETOOLONG;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(iff_msg), &b)) return ENOMEM;
  uint32_t seq;
  iff_msg *m = new_iff(h, &b, op, iflidx, af, &seq);
  m->subunit = subunit;
  if (name) rtslib::copy_name(&b, name, kNameMax, &m->tag13_bytes, &m->tag13_len);
  void *rep;
  // The block is handed over here and not used or freed again in this function, unlike in
  // rtslib_iffm_update.
  int r = rtslib::get_exchange(h, &b, RTM_TYPE_IFFAMILY, seq, &rep, nullptr);
  if (r) return r;
  *msg = static_cast<iff_msg *>(rep);
  if (len) *len = (*msg)->header.rtsh_msglen;
  return 0;
}

} // namespace

extern "C" {

int rtslib_iffm_update(rtslib_cookie *h, uint32_t iflidx, uint8_t af, uint32_t flags_low,
                       uint32_t flags_high, uint16_t mtu, uint16_t tbl, const iffilter *filter,
                       uint8_t op) {
  if (!h) return EINVAL;
  const iffilter *f = filter;
  // Checked before the block is taken, so this return has nothing to free.
  if (f && f->iffi_apply_info_blob && f->iffi_apply_info_blob_len > RTSLIB_MSG_MAX / 2)
    return ENOMEM; // would not fit the block
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(iff_msg), &b)) return ENOMEM;
  uint32_t seq;
  iff_msg *m = new_iff(h, &b, op, iflidx, af, &seq);
  // Widened before the shift, as a 32-bit value cannot be shifted by 32. High 2 and low 1 give
  // 0x200000001.
  m->flags = (uint64_t)flags_high << 32 | flags_low;
  m->mtu = mtu;
  m->tbl = tbl;
  if (f) {
    // Marks the filter as present; without a filter the field stays 0.
    m->filter_present = 120;
    m->filter = *f;
    // The struct copy brought the caller's pointer along. It is dropped first, so that the message
    // refers only to bytes inside the block.
    m->filter.iffi_apply_info_blob = nullptr;
    m->filter.iffi_apply_info_blob_len = 0;
    if (f->iffi_apply_info_blob && f->iffi_apply_info_blob_len) {
      // The cursor is not moved on, because the blob is the last thing placed in the block.
      memcpy(b.cursor, f->iffi_apply_info_blob, f->iffi_apply_info_blob_len);
      m->filter.iffi_apply_info_blob = b.cursor;
      m->filter.iffi_apply_info_blob_len = f->iffi_apply_info_blob_len;
    }
  }
  int r = rtslib_msg_write_idl(h, m, nullptr);
  rtslib_msg_free(h, b.base);
  return r;
}

int rtslib_iffm_get_by_index(rtslib_cookie *h, uint32_t iflidx, uint8_t af, uint8_t op,
                             iff_msg **msg, uint32_t *len) {
  return iffm_get(h, iflidx, af, nullptr, 0, op, msg, len);
}

int rtslib_iffm_get_by_dev_name(rtslib_cookie *h, uint8_t af, const char *name, uint32_t subunit,
                                uint8_t op, iff_msg **msg, uint32_t *len) {
  return iffm_get(h, 0, af, name, subunit, op, msg, len);
}

int rtslib_iffsm_get_by_index(rtslib_cookie *h, uint32_t iflidx, uint8_t sel1, uint8_t sel2,
                              uint8_t op, void **reply) {
  if (!h || !reply) return EINVAL;
  *reply = nullptr;
  auto *q = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  if (!q) return ENOMEM;
  // Both buffers are in hand before the request goes out, so no reply can arrive without a place
  // to put it.
  auto *a = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  if (!a) {
    rtslib_msg_free(h, q);
    return ENOMEM;
  }
  rtslib::fill_raw_hdr(q, RTM_TYPE_IFF_VPLS_STATS, op, ++h->seq, RTSLIB_IFFSM_HDRLEN,
                       RTSLIB_IFFSM_HDRLEN);
  put32(q + kOffIndex, iflidx);
  q[kOffSel2] = sel2;
  q[kOffSel1] = sel1;
  int r = rtslib_write(h, q, RTSLIB_IFFSM_HDRLEN);
  if (r == 0) r = rtslib_msg_read(h, a, nullptr);
  // The request buffer is done with on success and on failure alike. The reply buffer goes to the
  // caller only on success, who frees it with rtslib_msg_free.
  rtslib_msg_free(h, q);
  if (r) {
    rtslib_msg_free(h, a);
    return r;
  }
  *reply = a;
  return 0;
}

} // extern "C"
