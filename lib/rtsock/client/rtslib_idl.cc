// Enveloped message input and output: encoding into a growing block, decoding
// into one arena block, decode results as errno values, info-element lists.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <quarn/rtslib_idl.h>

#include "wire.h"

using rtslib::get32;

extern "C" {
uint32_t rtslib_msglen;
}

namespace {

// Arena blocks hold records with pointers and 64-bit words.
constexpr uint32_t kArenaAlign = alignof(void *) > 4 ? alignof(void *) : 4;

rts_hdr *hdr_of(void *msg) {
  return static_cast<rts_hdr *>(msg);
}

} // namespace

// True when the envelope has a body type for the kind in this build.
bool rtslib::kind_has_body(uint32_t kind) {
  const idl_type &t = idl_type_rts_msg;
  uint32_t lo = 0, hi = t.nmembers;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (t.members[mid].disc == kind) return t.members[mid].type != nullptr;
    if (t.members[mid].disc < kind)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

namespace {
using rtslib::kind_has_body;

// The envelope of a message, or EINVAL when its kind cannot be encoded:
// the envelope would go out as a bare header and the caller think it sent one.
int envelope_of(rtslib_cookie *h, void *msg, rts_msg *env) {
  if (!msg) return EINVAL;
  uint32_t kind = hdr_of(msg)->rtsh_type;
  if (!kind_has_body(kind)) {
    rtslib_err(h, RTSLIB_ERROR, "Message kind %u has no envelope body", kind);
    return EINVAL;
  }
  env->kind = kind;
  env->body = msg;
  return 0;
}

const idl_error_row &row_of(const idl_error_row *table, int rows, int32_t r, int *err) {
  static const idl_error_row unknown = {"Unknown", EINVAL};
  if (-r >= rows) {
    *err = EINVAL;
    return unknown;
  }
  *err = table[-r].err;
  return table[-r];
}

int tlv_status(rtslib_cookie *h, int32_t r) {
  if (r > 0) return 0;
  int err;
  const idl_error_row &row = row_of(idl_tlv_error_table, 6, r, &err);
  rtslib_err(h, RTSLIB_ERROR, "IDL TLV Decode Error %d(%s)", (int)r, row.msg);
  return err;
}

int idr_status(rtslib_cookie *h, int32_t r, bool growing) {
  if (r > 0) return 0;
  int err;
  const idl_error_row &row = row_of(idl_idr_error_table, 5, r, &err);
  if (growing && r == IDL_ERR_ALLOC) return ENOMEM;
  rtslib_err(h, RTSLIB_DEBUG, "IDL IDR Decode Error %d(%s)", (int)r, row.msg);
  return err;
}

// One decode into an arena block. The body is the arena's first allocation,
// so on success *msg is the block itself.
int decode_into(rtslib_cookie *h, const uint8_t *buf, uint32_t len, void **msg, void **mask,
                uint8_t *block, uint32_t size, bool growing) {
  if (len < 4) return EINVAL;
  rtslib_idl_arena arena{block, size, 0};
  rts_msg env{};
  rts_msg_mask em{};
  int32_t r;
  int st;
  bool tlv = false;
  uint32_t magic = get32(buf);
  if (magic == RTSLIB_MAGIC_TLV) {
    tlv = true;
    r = tlv_decode_rts_msg_0(&env, mask ? &em : nullptr, buf, len, rtslib_arena_alloc, &arena);
    st = tlv_status(h, r);
  } else if (magic == RTSLIB_MAGIC_IDR) {
    r = idr_decode_rts_msg_0(&env, buf, len, rtslib_arena_alloc, &arena);
    st = idr_status(h, r, growing);
  } else {
    return EOPNOTSUPP;
  }
  if (st) return st;
  if (!env.body) return EOPNOTSUPP; // a kind without a body type: nothing to hand out
  hdr_of(env.body)->rtsh_msglen = (uint32_t)r;
  *msg = env.body;
  if (mask) *mask = tlv ? em.body : nullptr;
  return 0;
}

// One read (bounded, or exactly sized when `exact`) and the decode of what it
// gave: into a growing arena, or into the caller's when one is given.
int read_and_decode(rtslib_cookie *h, bool exact, void **msg, void **mask, void *arena,
                    uint32_t arena_size) {
  if (!h || !msg) return EINVAL;
  void *raw = nullptr;
  uint32_t len = 0;
  int r;
  if (exact) {
    r = rtslib_long_msg_read(h, &raw, &len);
  } else {
    raw = rtslib_msg_malloc(h);
    if (!raw) return ENOMEM;
    r = rtslib_msg_read(h, raw, &len);
  }
  if (r == 0)
    r = arena ? rtslib_msg_idl_decode_pa(h, raw, len, msg, mask, arena, arena_size)
              : rtslib_msg_idl_decode(h, raw, len, msg, mask);
  rtslib_msg_free(h, raw);
  return r;
}

} // namespace

extern "C" {

void *rtslib_arena_alloc(uint32_t size, void *ctx) {
  auto *a = static_cast<rtslib_idl_arena *>(ctx);
  uint64_t rounded = ((uint64_t)size + kArenaAlign - 1) & ~(uint64_t)(kArenaAlign - 1);
  if ((uint64_t)a->used + rounded > a->size) return nullptr;
  void *p = a->base + a->used;
  a->used += (uint32_t)rounded;
  return p;
}

uint32_t *rtslib_idl_peek_magic(uint32_t *out, const void *buf, uint32_t len) {
  if (!out || !buf || len < 4) return nullptr;
  *out = get32(buf);
  return out;
}

uint32_t *rtslib_idl_peek_length(uint32_t *out, const void *buf, uint32_t len) {
  if (!out || !buf || len < 8) return nullptr;
  *out = get32(static_cast<const uint8_t *>(buf) + 4) + RTSLIB_ENV_HDR_LEN;
  return out;
}

int rtslib_msg_idl_encode(rtslib_cookie *h, void *msg, void *mask, void **buf, uint32_t *len) {
  if (!h || !buf || !len) return EINVAL;
  *buf = nullptr;
  *len = 0;
  rts_msg env{};
  if (int e = envelope_of(h, msg, &env)) return e;
  rts_msg_mask em{mask};
  auto *block = static_cast<uint8_t *>(rtslib_size_alloc(h, RTSLIB_MSG_MAX));
  if (!block) {
    rtslib_err(h, RTSLIB_ERROR, "Allocation Failure for (%d) bytes", RTSLIB_MSG_MAX);
    return ENOMEM;
  }
  // One walk: the block grows as items are written, never a second encode.
  idl_growbuf g{block, 0, RTSLIB_MSG_MAX, nullptr, nullptr};
  int32_t r = mask ? idl_encode_grow(&idl_dialect_tlv32, &idl_type_rts_msg, &env, &em, &g)
                   : idl_encode_grow(&idl_dialect_idr, &idl_type_rts_msg, &env, nullptr, &g);
  if (r) {
    rtslib_err(h, RTSLIB_ERROR, "Allocation Failure for (%u) bytes", g.cap);
    free(g.data);
    return ENOMEM;
  }
  *buf = g.data;
  *len = g.len;
  rtslib_msglen = g.len;
  return 0;
}

int rtslib_msg_idl_encode_pa(rtslib_cookie *h, void *msg, void *buf, uint32_t *len) {
  if (!h) return EINVAL;
  if (!buf || !len || *len == 0) {
    rtslib_err(h, RTSLIB_ERROR, "Invalid parameters");
    return EINVAL;
  }
  rts_msg env{};
  if (int e = envelope_of(h, msg, &env)) return e;
  uint32_t room = *len;
  uint32_t need = idr_encode_rts_msg_0(&env, static_cast<uint8_t *>(buf), room);
  *len = need;
  return need > room ? ENOMEM : 0;
}

int rtslib_msg_write_idl(rtslib_cookie *h, void *msg, void *mask) {
  void *buf;
  uint32_t len;
  int r = rtslib_msg_idl_encode(h, msg, mask, &buf, &len);
  if (r) return r;
  r = rtslib_write(h, buf, len);
  rtslib_msg_free(h, buf);
  return r;
}

int rtslib_msg_idl_decode_pa(rtslib_cookie *h, const void *buf, uint32_t len, void **msg,
                             void **mask, void *arena, uint32_t arena_size) {
  if (!h || !buf || !msg || !arena) return EINVAL;
  memset(arena, 0, arena_size);
  return decode_into(h, static_cast<const uint8_t *>(buf), len, msg, mask,
                     static_cast<uint8_t *>(arena), arena_size, false);
}

int rtslib_msg_idl_decode_grow(rtslib_cookie *h, const void *buf, uint32_t len, void **msg,
                               void **mask, uint32_t *total) {
  if (total) *total = 0;
  if (!h || !msg) return EINVAL;
  uint32_t w;
  if (!rtslib_idl_peek_magic(&w, buf, len)) {
    rtslib_err(h, RTSLIB_ERROR, "Failed to peek magic");
    return EOPNOTSUPP;
  }
  if (w == 0) return EOPNOTSUPP; // a raw message
  uint64_t stated = (uint64_t)get32(static_cast<const uint8_t *>(buf) + 4) + RTSLIB_ENV_HDR_LEN;
  if (len < 8) {
    rtslib_err(h, RTSLIB_ERROR, "Failed to peek message");
    return EOPNOTSUPP;
  }
  if (total) *total = stated > UINT32_MAX ? UINT32_MAX : (uint32_t)stated;
  // The arena is sized by what is really there: a length claiming more fails
  // the decode anyway and must not decide the allocation.
  uint64_t have = stated < len ? stated : len;
  uint64_t size = have <= RTSLIB_MSG_MAX ? RTSLIB_MSG_MAX : have + RTSLIB_ARENA_STEP;
  for (int pass = 0; pass < RTSLIB_ARENA_MAX_PASSES; pass++) {
    if (size > UINT32_MAX) break;
    auto *block = static_cast<uint8_t *>(rtslib_size_alloc(h, (uint32_t)size));
    if (!block) {
      rtslib_err(h, RTSLIB_ERROR, "Allocation Failure");
      return ENOMEM;
    }
    void *m = nullptr, *mk = nullptr;
    int r = decode_into(h, static_cast<const uint8_t *>(buf), len, &m, mask ? &mk : nullptr, block,
                        (uint32_t)size, true);
    if (r == 0) {
      *msg = m;
      if (mask) *mask = mk;
      return 0;
    }
    rtslib_msg_free(h, block);
    if (r != ENOMEM) return r;
    rtslib_err(h, RTSLIB_DEBUG, "Insufficient buffer. Growing the buffer and retrying");
    size += RTSLIB_ARENA_STEP;
  }
  rtslib_err(h, RTSLIB_ERROR, "Decode arena limit reached at %llu bytes", (unsigned long long)size);
  return ENOMEM;
}

int rtslib_msg_idl_decode(rtslib_cookie *h, const void *buf, uint32_t len, void **msg,
                          void **mask) {
  return rtslib_msg_idl_decode_grow(h, buf, len, msg, mask, nullptr);
}

int rtslib_msg_read_idl(rtslib_cookie *h, void **msg, void **mask) {
  return read_and_decode(h, false, msg, mask, nullptr, 0);
}

int rtslib_msg_read_idl_pa(rtslib_cookie *h, void **msg, void **mask, void *arena,
                           uint32_t arena_size) {
  return read_and_decode(h, false, msg, mask, arena, arena_size);
}

int rtslib_long_msg_read_idl(rtslib_cookie *h, void **msg, void **mask) {
  return read_and_decode(h, true, msg, mask, nullptr, 0);
}

int rtslib_long_msg_read_idl_pa(rtslib_cookie *h, void **msg, void **mask, void *arena,
                                uint32_t arena_size) {
  return read_and_decode(h, true, msg, mask, arena, arena_size);
}

void rtslib_msg_idl_release(rtslib_cookie *h, void *msg) {
  rtslib_msg_free(h, msg);
}

int rtsm_info_user_add(void *msg, rts_msg_info *info, uint8_t **cursor) {
  if (!msg) return EINVAL;
  rts_hdr *hd = hdr_of(msg);
  if (!hd->rtsh_info) {
    if (!cursor || !*cursor) return ENOMEM;
    // The list holds pointers: it starts at their alignment.
    uintptr_t at = reinterpret_cast<uintptr_t>(*cursor);
    *cursor += (alignof(rts_msg_info *) - at % alignof(rts_msg_info *)) % alignof(rts_msg_info *);
    hd->rtsh_info = reinterpret_cast<rts_msg_info **>(*cursor);
    *cursor += RTSLIB_INFO_MAX * sizeof(rts_msg_info *); // pointer-wide slots
    hd->rtsh_info_len = 0;
  } else if (hd->rtsh_info_len >= RTSLIB_INFO_MAX) {
    return ENOMEM;
  }
  hd->rtsh_info[hd->rtsh_info_len++] = info;
  return 0;
}

} // extern "C"
