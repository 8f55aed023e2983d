// Logical-interface statistics requests (raw message type 16).
#include <cerrno>
#include <cstring>

#include <quarn/rtslib.h>

#include "ifreq.h"
#include "wire.h"

using rtslib::get16;
using rtslib::put16;
using rtslib::put32;

namespace {

// Builds raw statistics requests in place: a fixed 72-byte header, then an optional interface name
// padded to 4 bytes. The get variants share rtslib_iflsm_get, which exchanges the request for a
// reply; the clear and the asynchronous get only write. Each request takes the next number from
// the cookie, except asynchronous ones on a statistics connection. The synchronous calls are also
// reachable through replaceable function pointers.
uint32_t round4(uint32_t n) {
  return (n + 3u) & ~3u;
}

// Fills the fixed part of a request in a zeroed buffer of at least 72 bytes.
void fill_fixed(uint8_t *m, uint8_t op, uint32_t seq, uint32_t idx, uint8_t sel) {
  rtslib::fill_raw_hdr(m, RTM_TYPE_IFLSTATS, op, seq, 0, IFLSM_HDRLEN);
  put32(m + IFLSM_OFF_INDEX, idx);
  m[IFLSM_OFF_SEL] = sel;
}

// Header length plus each variable part rounded to 4 bytes.
uint32_t total_len(uint8_t *m) {
  // Reads the part lengths back from the header, so it must run after they are set. A 10-letter
  // name has length 11, rounded to 12, which gives 72 + 12 = 84.
  uint32_t len = IFLSM_HDRLEN + round4(m[41]) + round4(m[42]) + round4(m[43]) +
                 round4(get16(m + 44)) + round4(get16(m + 46));
  put32(m + RTSH_OFF_MSGLEN, len);
  return len;
}

struct Prefix {
  const char *text;
  size_t len;
};
// Compared from the first character, so "sxe" needs its own entry although "xe" is listed.
constexpr Prefix kAsyncPrefixes[] = {{"ae", 2}, {"fe", 2},  {"et", 2},  {"ge", 2},
                                     {"xe", 2}, {"sxe", 3}, {"mge", 3}, {"ot", 2}};

} // namespace

extern "C" {

int rtslib_iflsm_get(rtslib_cookie *h, uint32_t idx, const char *name, uint32_t unit,
                     uint8_t subtype, uint8_t op, void **msg) {
  if (!h || !msg) return EINVAL;
  *msg = nullptr;
  auto *req = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  if (!req) return ENOMEM;
  memset(req, 0, IFLSM_HDRLEN);
  // The number is used up here, even if the exchange fails later.
  fill_fixed(req, op, ++h->seq, idx, subtype);
  if (name) {
    put32(req + IFLSM_OFF_SUBUNIT, unit);
    // Longer names are cut without an error: 70 characters become 60, and the stored length is 61
    // with the terminator.
    size_t n = strnlen(name, IFLSM_NAME_MAX);
    memcpy(req + IFLSM_HDRLEN, name, n);
    req[IFLSM_HDRLEN + n] = 0;
    req[IFLSM_OFF_NAMELEN] = (uint8_t)(n + 1);
  }
  return rtslib::raw_exchange(h, req, total_len(req), msg);
}

int __rtslib_iflsm_get_by_index(rtslib_cookie *h, uint32_t idx, uint8_t subtype, uint8_t op,
                                void **msg) {
  return rtslib_iflsm_get(h, idx, nullptr, 0, subtype, op, msg);
}

// The unnamed third argument is ignored, so the request is the same as from the plain by-index
// call.
int __rtslib_iflsm_get_by_index_and_subtype(rtslib_cookie *h, uint32_t idx, uint32_t,
                                            uint8_t subtype, uint8_t op, void **msg) {
  return rtslib_iflsm_get(h, idx, nullptr, 0, subtype, op, msg);
}

int __rtslib_iflsm_get_by_name(rtslib_cookie *h, const char *name, uint32_t unit, uint8_t subtype,
                               uint8_t op, void **msg) {
  if (!name) return EINVAL;
  return rtslib_iflsm_get(h, 0, name, unit, subtype, op, msg);
}

int __rtslib_iflsm_get_by_name_and_subtype(rtslib_cookie *h, const char *name, uint32_t unit,
                                           uint32_t, uint8_t subtype, uint8_t op, void **msg) {
  if (!name) return EINVAL;
  return rtslib_iflsm_get(h, 0, name, unit, subtype, op, msg);
}

int __rtslib_iflsm_clear_by_index(rtslib_cookie *h, uint32_t idx, uint8_t subtype) {
  if (!h) return EINVAL;
  // No name follows the header, so a buffer on the stack is enough.
  uint8_t req[IFLSM_HDRLEN] = {};
  fill_fixed(req, RTM_OP_CLEAR, ++h->seq, idx, subtype);
  return rtslib_write(h, req, total_len(req));
}

void __rtslib_iflsm_cleanup(void) {}

// Callers go through these pointers, so assigning one redirects them; calling the __ functions
// directly bypasses a replacement.
rtslib_iflsm_get_by_index_t rtslib_iflsm_get_by_index = __rtslib_iflsm_get_by_index;
rtslib_iflsm_get_by_index_and_subtype_t rtslib_iflsm_get_by_index_and_subtype =
    __rtslib_iflsm_get_by_index_and_subtype;
rtslib_iflsm_get_by_name_t rtslib_iflsm_get_by_name = __rtslib_iflsm_get_by_name;
rtslib_iflsm_get_by_name_and_subtype_t rtslib_iflsm_get_by_name_and_subtype =
    __rtslib_iflsm_get_by_name_and_subtype;
rtslib_iflsm_clear_by_index_t rtslib_iflsm_clear_by_index = __rtslib_iflsm_clear_by_index;
rtslib_iflsm_cleanup_t rtslib_iflsm_cleanup = __rtslib_iflsm_cleanup;

int async_rtslib_iflsm_get_by_index_kernel(rtslib_cookie *h, uint32_t idx, const char *name,
                                           uint8_t subtype, uint8_t op, uint32_t context) {
  if (!h || !name) return EINVAL;
  if (op == RTM_OP_CLEAR) return EOPNOTSUPP;
  bool known = false;
  for (const auto &p : kAsyncPrefixes)
    if (strncmp(name, p.text, p.len) == 0) {
      known = true;
      break;
    }
  // All refusals come before the allocation and the numbering, so a refused call leaves h->seq as
  // it was.
  if (!known) return EOPNOTSUPP;
  auto *req = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  if (!req) return ENOMEM;
  memset(req, 0, IFLSM_HDRLEN);
  // Both conditions are needed for number 0. In that case the counter stays put and later requests
  // continue without a gap.
  uint32_t seq = (h->async_ctx && h->used_by_stats) ? 0 : ++h->seq;
  fill_fixed(req, op, seq, idx, subtype);
  put16(req + IFLSM_OFF_FLAGS, IFLSM_FLAG_ASYNC);
  put32(req + IFLSM_OFF_CONTEXT, context);
  int r = rtslib_write(h, req, total_len(req));
  // No reply is awaited here, so the buffer is freed whether or not the write worked.
  rtslib_msg_free(h, req);
  return r;
}

} // extern "C"
