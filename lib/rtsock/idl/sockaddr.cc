// Socket addresses: the hand-written codec of sockaddr_idl and the conversion
// between the kernel's link-level layout and its coded form.
#include <quarn/rts_idl_sockaddr.h>
#include <quarn/rts_sdl.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr uint32_t kScratch = 1024;
constexpr uint32_t kVlanFixed = 18; // the tag block of option type 6, before the data
constexpr uint32_t kVpciBlock = 160, kReplBlock = 8, kAtmBlock = kVpciBlock + 3 * kReplBlock;
// Type 15: the aggregate options and the LACP port options' fixed part; the
// kernel's last 8 bytes would be the byte string's pointer and length, which
// mean nothing here and never reach the coded form.
constexpr uint32_t kLacpFixed = 88 + 84;
// The host records of the flat blocks are the kernel's bytes.
static_assert(sizeof(tunnel_vrf_parms) == 4 && sizeof(tcc_ether_info) == 16 &&
                  sizeof(ppp_ifl_sdl_info) == 6 && sizeof(ifka_conf) == 4 &&
                  sizeof(ml_ifl_opt) == 40 && sizeof(mlopt) == 95 && sizeof(agg_opt) == 88 &&
                  sizeof(vpci_info) == 160 && sizeof(iflmi_conf) == 8 && sizeof(ifmfr_conf) == 40 &&
                  sizeof(atm_mpt_repl_info) == 8 && offsetof(sdl_ae_lacp_opt, lacp) == 88 &&
                  offsetof(lacp_port_options, tag36_bytes) >= kLacpFixed - 88,
              "a link-level option record is not its kernel block");
// Bytes of the kernel block that the host record holds as they are.
uint32_t host_part(uint32_t t, uint32_t block) {
  return t == 15 ? kLacpFixed : block;
}

// Block sizes of the flat members by option type (0: no member or not flat).
constexpr uint32_t kBlock[19] = {0, 4, 16, 6, 4, 0, 0, 0, 40, 95, 88, 160, 8, 0, 40, 180, 0, 0, 8};

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

void *take(sdl_scratch *s, uint32_t n) {
  uint32_t at = (s->used + 7) & ~7u;
  if (at > s->size || s->size - at < n) return nullptr;
  s->used = at + n;
  return s->base + at;
}

// The data bytes at `off` (`n` of them) into scratch; NULL when there are none
// and `keep_empty` is false.
bool take_data(sdl_scratch *s, const uint8_t *src, uint32_t n, bool keep_empty,
               idl_sockaddr_dl *dl) {
  if (!n && !keep_empty) return true;
  auto *p = static_cast<uint8_t *>(take(s, (n + 3) & ~3u));
  if (!p) return false;
  if (n) memcpy(p, src, n);
  dl->sdl_data = p;
  dl->sdl_data_len = n;
  return true;
}

sdl_info *take_infos(sdl_scratch *s, uint32_t n, idl_sockaddr_dl *dl) {
  auto *p = static_cast<sdl_info *>(take(s, n * uint32_t(sizeof(sdl_info))));
  if (!p) return nullptr;
  memset(p, 0, n * sizeof(sdl_info));
  dl->sdl_info_list = p;
  dl->sdl_info_count = n;
  return p;
}

// Output of the kernel form, bounded by its size: a list of records of other
// shapes than the converter produces cannot write past it.
struct HostOut {
  uint8_t *p;
  uint64_t size;
  void put(uint64_t off, const void *src, uint64_t n) {
    if (p && off <= size && size - off >= n) memcpy(p + off, src, n);
  }
  void put16(uint64_t off, uint16_t v) { put(off, &v, 2); }
};

uint64_t host_size(const idl_sockaddr_dl *dl) {
  uint64_t s = RTS_SDL_HDR + uint64_t(dl->sdl_data_len);
  for (uint32_t i = 0; dl->sdl_info_list && i < dl->sdl_info_count; i++) {
    uint32_t t = dl->sdl_info_list[i].opt_type;
    if (t == 6) {
      const auto *v = reinterpret_cast<const vlan_tag_map_idl *>(&dl->sdl_info_list[i].u);
      s += kVlanFixed + 8ull * (v->maps ? v->map_count : 0);
      if (s < RTS_SDL_MIN_PADDED) s = RTS_SDL_MIN_PADDED;
    } else if (t < 19) {
      s += kBlock[t];
    }
  }
  if ((!dl->sdl_info_list || !dl->sdl_info_count) && dl->sdl_family == RTS_AF_LINK &&
      dl->sdl_type == RTS_SDL_TYPE_PADDED && s < RTS_SDL_MIN_PADDED)
    s = RTS_SDL_MIN_PADDED;
  return s;
}

} // namespace

extern "C" {

uint32_t sdl_block_size(uint32_t t) {
  return t == 6 ? kVlanFixed : t < 19 ? kBlock[t] : 0;
}

void sdl_host_to_idl(const uint8_t *sa, uint32_t len, idl_sockaddr_dl *dl, sdl_scratch *s) {
  memset(dl, 0, sizeof *dl);
  uint32_t L = len && sa[0] < len ? sa[0] : len; // never past the bytes that are there
  uint8_t fixed[RTS_SDL_HDR] = {};
  memcpy(fixed, sa, L < RTS_SDL_HDR ? L : RTS_SDL_HDR);
  dl->sdl_family = fixed[1];
  dl->sdl_index.value = rd32(fixed + 4);
  dl->sdl_type = fixed[8];
  dl->sdl_nlen = fixed[9];
  dl->sdl_alen = fixed[10];
  dl->sdl_slen = fixed[11];
  if (L < RTS_SDL_HDR) return; // a short address: the bytes it has, no option record
  uint32_t T = fixed[2], rest = L - RTS_SDL_HDR;
  const uint8_t *data = sa + RTS_SDL_HDR;
  uint32_t B = T == 18 ? kAtmBlock : T < 19 ? kBlock[T] : 0;
  if (B && rest >= B) {
    uint32_t D = rest - B;
    if (!take_data(s, data, D, false, dl)) return;
    const uint8_t *blk = data + D;
    if (T == 18) {
      sdl_info *r = take_infos(s, 4, dl);
      if (!r) return;
      r[0].opt_type = 11;
      memcpy(&r[0].u, blk, kVpciBlock);
      for (int i = 1; i <= 3; i++) {
        r[i].opt_type = 18;
        memcpy(&r[i].u, blk + kVpciBlock + kReplBlock * (i - 1), kReplBlock);
      }
      return;
    }
    sdl_info *r = take_infos(s, 1, dl);
    if (!r) return;
    r->opt_type = T;
    memcpy(&r->u, blk, host_part(T, B));
    if (T == 1) dl->sdl_slen = uint8_t(dl->sdl_slen - 4); // counted in the selector length
    return;
  }
  if (T == 6 && rest >= kVlanFixed && dl->sdl_alen >= kVlanFixed) {
    const uint8_t *b = data;
    uint32_t alen = dl->sdl_alen - kVlanFixed;
    uint32_t n = alen / 8, room = (rest - kVlanFixed) / 8;
    if (n > room) n = room; // entries only from bytes that are there
    sdl_info *r = take_infos(s, 1, dl);
    auto *l1 = static_cast<uint16_t *>(take(s, 4));
    auto *l2 = static_cast<uint16_t *>(take(s, 4));
    vlan_map_idl *maps = n ? static_cast<vlan_map_idl *>(take(s, 8 * n)) : nullptr;
    if (!r || !l1 || !l2 || (n && !maps)) {
      dl->sdl_info_list = nullptr;
      dl->sdl_info_count = 0;
      return;
    }
    r->opt_type = 6;
    auto *v = reinterpret_cast<vlan_tag_map_idl *>(&r->u);
    l1[0] = rd16(b), l1[1] = rd16(b + 2);
    v->tag.tag1_values = l1, v->tag.tag1_count = 2;
    v->tag.tag2_value = rd16(b + 4), v->tag.tag3_value = rd16(b + 6),
    v->tag.tag4_value = rd16(b + 8);
    l2[0] = rd16(b + 10), l2[1] = rd16(b + 12);
    v->tag.tag5_values = l2, v->tag.tag5_count = 2;
    v->tag.tag6_value = rd16(b + 14), v->tag.tag7_value = rd16(b + 16);
    if (n) memcpy(maps, b + kVlanFixed, 8 * n);
    v->maps = maps;
    v->map_count = n;
    dl->sdl_alen = uint8_t(alen - 8 * n);
    uint32_t skip = kVlanFixed + 8 * n;
    take_data(s, data + skip, rest - skip, false, dl);
    return;
  }
  // no option record (or one that the address is too short to hold): all of it is data
  take_data(s, data, rest, true, dl);
}

uint64_t sdl_idl_to_host(const idl_sockaddr_dl *dl, uint8_t *out) {
  uint64_t S = host_size(dl);
  if (S > 0x7FFFFFFF) return 0;
  if (!out) return S;
  HostOut o{out, S};
  memset(out, 0, S);
  uint32_t D = dl->sdl_data_len, idx = dl->sdl_index.value;
  uint8_t alen = dl->sdl_alen, slen = dl->sdl_slen;
  out[1] = dl->sdl_family;
  o.put(4, &idx, 4);
  out[8] = dl->sdl_type;
  out[9] = dl->sdl_nlen;
  if (dl->sdl_data && D) o.put(RTS_SDL_HDR, dl->sdl_data, D);
  for (uint32_t i = 0; dl->sdl_info_list && i < dl->sdl_info_count; i++) {
    const sdl_info &r = dl->sdl_info_list[i];
    out[2] = uint8_t(r.opt_type);
    uint64_t at = RTS_SDL_HDR + uint64_t(D);
    if (r.opt_type == 6) {
      const auto *v = reinterpret_cast<const vlan_tag_map_idl *>(&r.u);
      uint32_t n = v->maps ? v->map_count : 0;
      uint16_t l1[2] = {}, l2[2] = {};
      for (uint32_t k = 0; k < 2 && v->tag.tag1_values && k < v->tag.tag1_count; k++)
        l1[k] = v->tag.tag1_values[k];
      for (uint32_t k = 0; k < 2 && v->tag.tag5_values && k < v->tag.tag5_count; k++)
        l2[k] = v->tag.tag5_values[k];
      if (D) memmove(out + 30 + 8ull * n, out + RTS_SDL_HDR, D); // within S: it counts both
      memset(out + RTS_SDL_HDR, 0, 18 + 8ull * n < D ? 18 + 8ull * n : D);
      o.put16(12, l1[0]), o.put16(14, l1[1]);
      o.put16(16, v->tag.tag2_value), o.put16(18, v->tag.tag3_value),
          o.put16(20, v->tag.tag4_value);
      o.put16(22, l2[0]), o.put16(24, l2[1]);
      o.put16(26, v->tag.tag6_value), o.put16(28, v->tag.tag7_value);
      if (n) o.put(30, v->maps, 8ull * n);
      alen = uint8_t(alen + kVlanFixed + 8 * n);
    } else if (r.opt_type == 18) {
      if (i >= 1 && i <= 3) o.put(at + kVpciBlock + kReplBlock * (i - 1), &r.u, kReplBlock);
    } else if (r.opt_type < 19 && kBlock[r.opt_type]) {
      o.put(at, &r.u, host_part(r.opt_type, kBlock[r.opt_type]));
      if (r.opt_type == 1) slen = uint8_t(slen + 4);
    }
  }
  out[10] = alen;
  out[11] = slen;
  if ((!dl->sdl_info_list || !dl->sdl_info_count) && dl->sdl_family == RTS_AF_LINK &&
      dl->sdl_type == RTS_SDL_TYPE_PADDED && RTS_SDL_HDR + uint64_t(D) < RTS_SDL_MIN_PADDED)
    out[10] = kVlanFixed;
  out[0] = uint8_t(S);
  return S;
}

} // extern "C"

namespace {

// The coded form that an encoding of `r` carries: its own, or one built from `sa`.
struct Coded {
  uint8_t scratch[kScratch];
  sockaddr_idl_int local;
  const sockaddr_idl_int *of(const sockaddr_idl *r) {
    // a decoded generic form (sa aliases its bytes) goes back byte for byte as
    // received, whatever its length byte says
    if (!r->sa || (r->sa_int.sa_kind == 0 && r->sa == r->sa_int.u.gen.sa_bytes)) return &r->sa_int;
    // so does a decoded link-level form whose kernel bytes are still the ones
    // built from it (the kernel form holds one option record, the coded form a list)
    if (r->sa_int.sa_kind == 1 && r->sa_int.u.dl.sdl_family == RTS_AF_LINK) {
      uint64_t S = sdl_idl_to_host(&r->sa_int.u.dl, nullptr);
      if (S && S == r->sa_len && S <= kScratch && sdl_idl_to_host(&r->sa_int.u.dl, scratch) &&
          memcmp(scratch, r->sa, S) == 0)
        return &r->sa_int;
    }
    uint32_t L = r->sa_len && r->sa[0] > r->sa_len ? r->sa_len : r->sa[0];
    memset(&local, 0, sizeof local);
    if (L >= 2 && r->sa[1] == RTS_AF_LINK) {
      sdl_scratch s{scratch, kScratch, 0};
      local.sa_kind = 1;
      sdl_host_to_idl(r->sa, L, &local.u.dl, &s);
    } else {
      local.sa_kind = 0;
      local.u.gen.sa_bytes = L ? r->sa : nullptr;
      local.u.gen.sa_bytes_len = L;
    }
    return &local;
  }
};

const sockaddr_idl_int_mask *int_mask(const void *m) {
  return m ? &static_cast<const sockaddr_idl_mask *>(m)->sa_int_mask : nullptr;
}

uint32_t tlv_enc(const void *rec, const void *mask, uint8_t *buf, uint32_t len) {
  Coded c;
  return tlv_encode_sockaddr_idl_int_0(c.of(static_cast<const sockaddr_idl *>(rec)), int_mask(mask),
                                       buf, len);
}
uint32_t idr_enc(const void *rec, uint8_t *buf, uint32_t len) {
  Coded c;
  return idr_encode_sockaddr_idl_int_0(c.of(static_cast<const sockaddr_idl *>(rec)), buf, len);
}

// After the coded form is decoded: the kernel form.
int32_t rebuild(sockaddr_idl *r, int32_t got, idl_alloc_fn alloc, void *ctx) {
  if (got <= 0) return got;
  if (r->sa_int.sa_kind == 0) {
    r->sa = r->sa_int.u.gen.sa_bytes;
    r->sa_len = r->sa ? r->sa_int.u.gen.sa_bytes_len : 0;
  } else if (r->sa_int.sa_kind == 1 && r->sa_int.u.dl.sdl_family == RTS_AF_LINK) {
    uint64_t S = sdl_idl_to_host(&r->sa_int.u.dl, nullptr);
    if (!S) return IDL_ERR_GARBLED;
    if (!alloc) return IDL_ERR_ALLOC;
    auto *p = static_cast<uint8_t *>(alloc(uint32_t(S), ctx));
    if (!p) return IDL_ERR_ALLOC;
    sdl_idl_to_host(&r->sa_int.u.dl, p);
    r->sa = p;
    r->sa_len = uint32_t(S);
  }
  return got;
}

int32_t tlv_dec(void *rec, void *mask, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,
                void *ctx) {
  auto *r = static_cast<sockaddr_idl *>(rec);
  memset(r, 0, sizeof *r);
  auto *m = static_cast<sockaddr_idl_mask *>(mask);
  if (m) memset(m, 0, sizeof *m);
  int32_t got = tlv_decode_sockaddr_idl_int_0(&r->sa_int, m ? &m->sa_int_mask : nullptr, buf, len,
                                              alloc, ctx);
  got = rebuild(r, got, alloc, ctx);
  if (m && got > 0) {
    m->w0 = 1;
    m->w5 = r->sa ? 1 : 0;
  }
  return got;
}
int32_t idr_dec(void *rec, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *ctx) {
  auto *r = static_cast<sockaddr_idl *>(rec);
  memset(r, 0, sizeof *r);
  int32_t got = idr_decode_sockaddr_idl_int_0(&r->sa_int, buf, len, alloc, ctx);
  // a union whose header or member is cut short decodes to 0: positionally
  // the address is missing, which a record holding it must not take as read
  if (got >= 0 && got < 12) return IDL_ERR_GARBLED;
  return rebuild(r, got, alloc, ctx);
}

// The kernel form is a block of its own unless it aliases the generic bytes.
void free_sa(sockaddr_idl *r, idl_free_fn fr, void *ctx) {
  if (r->sa && !(r->sa_int.sa_kind == 0 && r->sa == r->sa_int.u.gen.sa_bytes)) fr(r->sa, ctx);
}
void tlv_rel(void *rec, void *mask, idl_free_fn fr, void *ctx) {
  auto *r = static_cast<sockaddr_idl *>(rec);
  free_sa(r, fr, ctx);
  auto *m = static_cast<sockaddr_idl_mask *>(mask);
  tlv_release_sockaddr_idl_int_0(&r->sa_int, m ? &m->sa_int_mask : nullptr, fr, ctx);
}
void idr_rel(void *rec, idl_free_fn fr, void *ctx) {
  auto *r = static_cast<sockaddr_idl *>(rec);
  free_sa(r, fr, ctx);
  idr_release_sockaddr_idl_int_0(&r->sa_int, fr, ctx);
}

} // namespace

extern "C" const idl_codec sockaddr_idl_codec = {tlv_enc, tlv_dec, tlv_rel,
                                                 idr_enc, idr_dec, idr_rel};
