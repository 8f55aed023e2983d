// Routing-table requests (kind 1): adds, updates and lookups, written in
// the IDR dialect.
#include <cerrno>
#include <cstring>

#include <quarn/rtslib_idl.h>

#include "ifreq.h"
#include "quarn/vrfshim.h"

namespace {

// A request while it is being built. begin fills all three members, with m pointing at the start
// of the block in b. send frees that block, so m must not be used afterwards; seq is a separate
// copy and stays good for matching the reply.
struct Request {
  rtslib::ReqBlock b;
  rtb_msg *m = nullptr;
  uint32_t seq = 0;
};

// A zero-filled request with its header filled in.
int begin(rtslib_cookie *h, uint8_t op, uint32_t msglen, uint8_t flag, Request *r) {
  // No block exists when this fails, so the callers return at once and do not go through send,
  // which would free one.
  if (!rtslib::req_block(h, sizeof(rtb_msg), &r->b)) return ENOMEM;
  r->m = reinterpret_cast<rtb_msg *>(r->b.base);
  rtslib_seq_get_next(h, &r->seq);
  auto *hd = reinterpret_cast<rts_hdr *>(r->m);
  hd->rtsh_version = RTBM_VERSION;
  hd->rtsh_type = RTBM_TYPE;
  hd->rtsh_op = op;
  hd->rtsh_flags = flag;
  hd->rtsh_seq = r->seq;
  hd->rtsh_msglen = msglen;
  hd->rtsh_hdrlen = RTBM_MSG_LEN;
  return 0;
}

// A null name leaves the name and its length at the zeros of the block. A long name is cut on the
// way in, which is why get checks the length before it calls this.
void set_name(Request *r, const char *name) {
  if (name) rtslib::copy_name(&r->b, name, RTBM_NAME_MAX, &r->m->name, &r->m->name_len);
}

int send(rtslib_cookie *h, Request *r) {
  int e = rtslib_msg_write_idl(h, r->m, nullptr);
  // The block is freed whether or not the write succeeded, so callers just return the result and
  // have nothing to clean up.
  rtslib_msg_free(h, r->b.base);
  return e;
}

int get(rtslib_cookie *h, uint16_t tid, uint8_t af, uint32_t w11, const char *name, uint8_t op,
        void **reply, void **mask) {
  // *reply is cleared ahead of the checks that can still fail, so a refused name or a request that
  // cannot be built leaves null there and not an old pointer.
  if (!h || !reply) return EINVAL;
  *reply = nullptr;
  // A lookup by a name the request cannot hold whole would find another table.
  if (!rtslib::name_fits(name, RTBM_NAME_MAX)) return ENAMETOOLONG;
  Request r;
  if (begin(h, op, 0, 0, &r)) return ENOMEM;
  r.m->tid = tid;
  r.m->af = af;
  r.m->tag11_rec.value = w11;
  set_name(&r, name);
  int e = send(h, &r);
  if (e) return e;
  // The reply is the routing-table message of this request.
  return rtslib::read_reply(h, RTBM_TYPE, r.seq, reply, mask);
}

// Number of 4-byte units, rounded up: 0 gives 0, 1 to 4 give 1, 5 gives 2.
uint32_t words(uint32_t n) {
  return (n + 3) / 4;
}

} // namespace

extern "C" {

int rtslib_rtbm_add_lr(rtslib_cookie *h, const char *name, uint16_t tid, uint8_t af,
                       const char *lrname, uint8_t lrid, uint8_t flag, uint32_t prflags) {
  if (!h) return EINVAL;
  Request r;
  if (begin(h, RTBM_OP_ADD, RTBM_MSG_LEN, flag, &r)) return ENOMEM;
  r.m->tid = tid;
  r.m->af = af;
  r.m->prflags = prflags;
  r.m->lrid = lrid;
  if (!name) {
    name = "default";
    // The flag tells a missing name from a caller who passed "default" outright; the name text
    // sent is the same in both cases.
    r.m->flags |= RTBM_FLAG_NO_NAME;
  }
  set_name(&r, name);
  if (lrname) rtslib::copy_name(&r.b, lrname, RTBM_NAME_MAX, &r.m->lrname, &r.m->lrname_len);
  return send(h, &r);
}

int rtslib_rtbm_add_prflag(rtslib_cookie *h, const char *name, uint16_t tid, uint8_t af,
                           uint8_t flag, uint32_t prflags) {
  return rtslib_rtbm_add_lr(h, name, tid, af, "null", 0, flag, prflags);
}

int rtslib_rtbm_add(rtslib_cookie *h, const char *name, uint16_t tid, uint8_t af, uint8_t flag) {
  return rtslib_rtbm_add_lr(h, name, tid, af, "null", 0, flag, 1);
}

// The operation is the caller's and goes into the header unchecked. A name that is too long is cut
// here, not refused as in a lookup.
int rtslib_rtbm_update(rtslib_cookie *h, uint16_t tid, uint8_t af, uint32_t w11, const char *name,
                       uint32_t w20, uint16_t v21, uint8_t op) {
  if (!h) return EINVAL;
  Request r;
  if (begin(h, op, RTBM_MSG_LEN, 0, &r)) return ENOMEM;
  r.m->tid = tid;
  r.m->af = af;
  r.m->tag11_rec.value = w11;
  r.m->tag20_rec.value = w20;
  r.m->tag21_value = v21;
  set_name(&r, name);
  return send(h, &r);
}

int rtslib_rtbm_update_svcs_chan(rtslib_cookie *h, uint16_t tid, uint8_t af, uint32_t w11,
                                 const char *name, uint32_t w20, uint16_t v21, uint16_t chan,
                                 uint32_t prflags) {
  if (!h) return EINVAL;
  Request r;
  // The length starts as 0 because it depends on the element and the name, and is filled in once
  // both are in place.
  if (begin(h, RTBM_OP_ADD, 0, 0, &r)) return ENOMEM;
  r.m->tid = tid;
  r.m->af = af;
  r.m->tag11_rec.value = w11;
  r.m->tag20_rec.value = w20;
  r.m->tag21_value = v21;
  r.m->prflags = prflags;
  // One info element: the services channel in the eleventh entry.
  uint8_t *cur = r.b.cursor;
  auto *info = reinterpret_cast<rts_msg_info *>(cur);
  cur = rtslib::align_up(cur + sizeof(rts_msg_info), alignof(iftlv_type_id_idx_idl));
  auto *entries = reinterpret_cast<iftlv_type_id_idx_idl *>(cur);
  cur = rtslib::align_up(cur + RTBM_SVCS_ENTRIES * sizeof(iftlv_type_id_idx_idl), alignof(void *));
  // The entries before this one keep the zeros of the block but are still counted in seq_len.
  entries[RTBM_SVCS_ENTRIES - 1] = {2, 10, chan};
  info->info_type = RTBM_SVCS_INFO_TYPE;
  info->member.iftlv_type_id_idx_seq.seq = entries;
  info->member.iftlv_type_id_idx_seq.seq_len = RTBM_SVCS_ENTRIES;
  int e = rtsm_info_user_add(r.m, info, &cur);
  if (e) {
    // send is not reached on this path, so the block has to be freed here.
    rtslib_msg_free(h, r.b.base);
    return e;
  }
  // This must come before set_name, which copies into the same block: the name then lands after
  // the element and not over it.
  r.b.cursor = cur;
  set_name(&r, name);
  auto *hd = reinterpret_cast<rts_hdr *>(r.m);
  // Worked out last, from lengths that the steps above have stored. With the name "t", name_len is
  // 2 including the NUL and gives one unit, the info element gives another and the rest are zero:
  // 200 + 32 * 2 = 264.
  hd->rtsh_msglen = RTBM_MSG_LEN +
                    32 * (words(r.m->lrname_len) + words(r.m->name_len) + words(hd->rtsh_info_len) +
                          words(r.m->tlv_count) + words(r.m->tag23_value));
  return send(h, &r);
}

int rtslib_rtbm_get_by_index(rtslib_cookie *h, uint8_t af, uint16_t tid, uint8_t op, void **reply,
                             void **mask) {
  return get(h, tid, af, 0, nullptr, op, reply, mask);
}

int rtslib_rtbm_get_by_name(rtslib_cookie *h, uint8_t af, const char *name, void **reply,
                            void **mask) {
  return get(h, RTBM_TID_BY_NAME, af, 0, name, RTBM_OP_GET, reply, mask);
}

} // extern "C"
