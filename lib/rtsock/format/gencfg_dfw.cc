// Trace text of the dynamic-firewall payloads (generic-configuration major
// type 15): one line per payload, chosen by the minor type. A blob opens with
// a version word whose fourth byte is the version: 2 means the rest is the
// payload type's TLV encoding, anything else a fixed legacy layout, which is
// read only inside the blob (a value past its end prints as 0 or an empty
// text).
//
// Each line is one row of data: its format, the values it prints and where
// each value lies in the decoded record and in the legacy layout. The formats
// keep their traditional conversions and are interpreted here: %qu is a u64,
// %hu a u16, and an absent text prints as "(null)".
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>
#include <quarn/rts_idl_gen.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn::rtsfmt {
namespace {

// Where one value lies: in the decoded record (offset and width of a number;
// for a text the offsets of its pointer and its count) and in the legacy
// layout (offset from the start of the blob, width, big-endian unless host,
// a text's longest extent, 0 to the blob's end). legacy -1: not read there
// (a number 0, a text absent).
struct Val {
  uint16_t off;
  uint8_t width; // 0: a text
  uint16_t len_off;
  int16_t legacy;
  uint8_t lwidth; // 0: a text
  uint8_t lmax;
  bool host = false;
};

constexpr uint8_t kText = 0;

// A value read from either form.
struct Got {
  uint64_t n = 0;
  bool absent = false; // a text without bytes: "(null)"
  Str s{0, ""};        // a text, in place in the record or the blob
};

struct Source {
  const uint8_t *rec; // the decoded record, or null for a legacy blob
  const uint8_t *blob;
  uint32_t len;
};

template <typename T> uint64_t host(const uint8_t *p) {
  T x;
  memcpy(&x, p, sizeof x);
  return x;
}

// A number of w bytes (1, 2, 4 or 8), big-endian or as the host stores it.
uint64_t load(const uint8_t *p, unsigned w, bool big) {
  if (!big)
    return w == 1   ? p[0]
           : w == 2 ? host<uint16_t>(p)
           : w == 4 ? host<uint32_t>(p)
                    : host<uint64_t>(p);
  uint64_t v = 0;
  for (unsigned k = 0; k < w; k++)
    v = v << 8 | p[k];
  return v;
}

Got get(const Val &v, const Source &s) {
  Got g;
  if (s.rec) {
    if (v.width != kText) {
      g.n = load(s.rec + v.off, v.width, false);
      return g;
    }
    const uint8_t *p;
    uint32_t n;
    memcpy(&p, s.rec + v.off, sizeof p);
    memcpy(&n, s.rec + v.len_off, sizeof n);
    g.absent = !p;
    if (p)
      g.s = {int(strnlen(reinterpret_cast<const char *>(p), n)), reinterpret_cast<const char *>(p)};
    return g;
  }
  if (v.legacy < 0) {
    g.absent = v.lwidth == kText;
    return g;
  }
  uint32_t at = uint32_t(v.legacy);
  uint32_t avail = at < s.len ? s.len - at : 0;
  if (v.lwidth != kText) {
    if (avail >= v.lwidth) g.n = load(s.blob + at, v.lwidth, !v.host);
    return g;
  }
  if (v.lmax && avail > v.lmax) avail = v.lmax;
  if (avail) {
    const char *t = reinterpret_cast<const char *>(s.blob + at);
    g.s = {int(strnlen(t, avail)), t};
  }
  return g;
}

// Appends one text: fmt with its conversions filled from vals in turn, piece
// by piece (a cut text ends where the whole one would).
void emit(char **cursor, int32_t *remaining, const char *fmt, const Got *vals, size_t nvals) {
  size_t k = 0;
  char num[32];
  for (const char *p = fmt; *p; p++) {
    if (*p != '%' || !p[1]) {
      size_t run = strcspn(p + 1, "%") + 1; // up to the next conversion
      rtslib_fill_format_buf(cursor, remaining, "%.*s", int(run), p);
      p += run - 1;
      continue;
    }
    Got g = k < nvals ? vals[k] : Got{};
    k++;
    switch (*++p) {
    case 'd':
      snprintf(num, sizeof num, "%d", int32_t(uint32_t(g.n)));
      break;
    case 'u':
      snprintf(num, sizeof num, "%u", uint32_t(g.n));
      break;
    case 'x':
      snprintf(num, sizeof num, "%x", uint32_t(g.n));
      break;
    case 'q': // %qu
      p += p[1] != 0;
      snprintf(num, sizeof num, "%" PRIu64, g.n);
      break;
    case 'h': // %hu
      p += p[1] != 0;
      snprintf(num, sizeof num, "%u", unsigned(uint16_t(g.n)));
      break;
    case 's':
      if (g.absent)
        rtslib_fill_format_buf(cursor, remaining, "(null)");
      else
        rtslib_fill_format_buf(cursor, remaining, "%.*s", STR_ARGS(g.s));
      continue;
    default:
      continue;
    }
    rtslib_fill_format_buf(cursor, remaining, "%s", num);
  }
}

enum class Tail { none, client_ids, psa_words };

struct Row;
void render(const Row &row, uint16_t minor, const Source &s, char **cursor, int32_t *remaining);

struct Row {
  uint16_t minor;
  // decodes a version-2 blob and renders the record
  void (*v2)(const Row &row, const gencfg_msg *m, char **cursor, int32_t *remaining);
  const char *fmt;
  Val vals[13];     // one per conversion of fmt after the minor type
  bool need_decode; // version 2: only after a positive decode result
  bool legacy_line; // the legacy layout prints a line
  Tail tail;
};

template <auto Dec, auto Rel>
void decode_v2(const Row &row, const gencfg_msg *m, char **cursor, int32_t *remaining) {
  gencfg_decode(View{m->blob + 4, m->blob_len - 4}, Dec, Rel, [&](const auto &rec, int32_t r) {
    if (r > 0 || !row.need_decode)
      render(row, m->minor_type,
             Source{reinterpret_cast<const uint8_t *>(&rec), m->blob, m->blob_len}, cursor,
             remaining);
  });
}

#define DFW_CODEC(T) decode_v2<tlv_decode_##T##_0, tlv_release_##T##_0>

#define NUM(T, f, legacy, lw)                                                                      \
  Val {                                                                                            \
    uint16_t(offsetof(T, f)), uint8_t(sizeof(T::f)), 0, legacy, lw, 0                              \
  }
#define HOST(T, f, legacy, lw)                                                                     \
  Val {                                                                                            \
    uint16_t(offsetof(T, f)), uint8_t(sizeof(T::f)), 0, legacy, lw, 0, true                        \
  }
#define TEXT(T, f, legacy, lmax)                                                                   \
  Val {                                                                                            \
    uint16_t(offsetof(T, f)), kText, uint16_t(offsetof(T, f##_len)), legacy, kText, lmax           \
  }

using Pol = _dfw_policer;
using Tri = _dfw_tricolor;
using Ses = _dfw_client_session_info;
using Hier = _dfw_hierpolicer;
using Psa = _dfw_psa;
using Tim = _dfw_timer;
using Nh = _dfw_filter_notify_host;
using Head = _dfw_filter_head;
using Term = _dfw_filter_term;
using St = _dfw_filter_state;
using Fiu = _dfw_fiu;
using Oiu = _dfw_oiu;

// clang-format off
const Row kRows[] = {
    {10, DFW_CODEC(_dfw_policer), "\nDFW minor type %d [POLICER] name %s",
     {TEXT(Pol, key.name, 31, 0)}, false, true, Tail::none},
    {11, DFW_CODEC(_dfw_tricolor),
     "\nDFW minor type %d [TRICOLOR] name %s(%d) mode %d color %d CIR %qu CBS %qu EBS %qu "
     "PIR %qu PBS %qu flags %d",
     {TEXT(Tri, key.name, 53, 128), NUM(Tri, key.key_id, 52, 1), NUM(Tri, mode, 181, 1),
      NUM(Tri, color, 182, 1), NUM(Tri, cir, 8, 8), NUM(Tri, cbs, 16, 8), NUM(Tri, ebs, 24, 8),
      NUM(Tri, pir, 32, 8), NUM(Tri, pbs, 40, 8), NUM(Tri, flags, 48, 4)},
     false, true, Tail::none},
    {12, DFW_CODEC(_dfw_client_session_info),
     "\nDFW minor type %d [SESSION INFO] num-client-ids %hu [ ",
     {HOST(Ses, client_id_count, 8, 2)}, false, true, Tail::client_ids},
    {13, DFW_CODEC(_dfw_hierpolicer),
     "\nDFW minor type %d [HIER POLICER]name %s NON_EF (BW %qu BURST %qu PLP %u QUEUE %u ACTION "
     "%u OPTIONS %u) EF (BW %qu BURST %qu PLP %u QUEUE %u) ACTION %u OPTIONS %u)",
     {TEXT(Hier, key.name, 49, 128), NUM(Hier, non_ef_bw, 8, 8), NUM(Hier, non_ef_burst, 16, 8),
      NUM(Hier, non_ef_plp, 178, 1), NUM(Hier, non_ef_queue, 179, 1),
      NUM(Hier, non_ef_action, 177, 1), NUM(Hier, non_ef_options, 44, 2), NUM(Hier, ef_bw, 24, 8),
      NUM(Hier, ef_burst, 32, 8), NUM(Hier, ef_plp, 181, 1), NUM(Hier, ef_queue, 182, 1),
      NUM(Hier, ef_action, 180, 1), NUM(Hier, ef_options, 46, 2)},
     false, true, Tail::none},
    {15, DFW_CODEC(_dfw_psa), "\nDFW minor type %d [PSA] name %s (app %d) ",
     {TEXT(Psa, key.name, 2, 128), NUM(Psa, key.app, 1, 1)}, false, true, Tail::psa_words},
    {16, DFW_CODEC(_dfw_timer), "\nDFW minor type %d [TIMER] name %s",
     {TEXT(Tim, key.name, 21, 128)}, false, true, Tail::none},
    {17, DFW_CODEC(_dfw_filter_notify_host),
     "\nDFW minor type %d [NOTIFY HOST] filter index %d host id %d",
     {NUM(Nh, key.filter_index, 4, 4), NUM(Nh, host_id, 8, 2)}, true, true, Tail::none},
    {21, DFW_CODEC(_dfw_filter_head),
     "\nDFW minor type %d [FILTER HEAD] filter index %d NAME: %s optimization %d type %d "
     "semantic %d app-type %d af %d",
     {NUM(Head, key.filter_index, 4, 4), TEXT(Head, name, 18, 128), NUM(Head, optimization, 13, 1),
      NUM(Head, type, 8, 1), NUM(Head, semantic, 9, 1), NUM(Head, app_type, 14, 1),
      NUM(Head, af, 15, 1)},
     false, true, Tail::none},
    {22, DFW_CODEC(_dfw_filter_term), "\nDFW minor type %d [FILTER TERM] filter index %d term %s",
     {NUM(Term, key.filter_index, 4, 4), TEXT(Term, key.term, 8, 128)}, false, true, Tail::none},
    {23, DFW_CODEC(_dfw_filter_state),
     "\nDFW minor type %d [FILTER STATE] filter index %d flags 0x%x",
     {NUM(St, key.filter_index, 4, 4), NUM(St, flags, 8, 1)}, true, true, Tail::none},
    // the legacy layout of a FIU is not read: zeros and an absent name
    {24, DFW_CODEC(_dfw_fiu), "\nDFW minor type %d [FIU] filter index %d name %s (af %u, style %d)",
     {NUM(Fiu, key.filter_index, -1, 4), TEXT(Fiu, name, -1, 0), NUM(Fiu, af, -1, 1),
      NUM(Fiu, style, -1, 1)},
     true, true, Tail::none},
    {25, DFW_CODEC(_dfw_oiu), "\nDFW minor type %d [OIU] type %d name %s",
     {NUM(Oiu, type, -1, 4), TEXT(Oiu, name, -1, 0)}, true, false, Tail::none},
};
// clang-format on

// The values the tails read besides their row's.
const Val kClientIds = TEXT(Ses, client_ids, 10, 0);
const Val kPsaPolicer = TEXT(Psa, policer, 130, 128);
const Val kPsaFlags = NUM(Psa, flags, 258, 1);
const Val kPsaPrefix = NUM(Psa, prefix_len, 259, 1);
const Val kPsaSubnet = NUM(Psa, subnet_len, 260, 1);

// One "%hu " per client id the bytes hold, at most the stated count, then "]".
void client_ids(char **cursor, int32_t *remaining, const Source &s, uint64_t count) {
  const uint8_t *p = nullptr;
  uint32_t n = 0;
  if (s.rec) {
    memcpy(&p, s.rec + kClientIds.off, sizeof p);
    memcpy(&n, s.rec + kClientIds.len_off, sizeof n);
  } else if (s.len > uint32_t(kClientIds.legacy)) {
    p = s.blob + kClientIds.legacy;
    n = s.len - uint32_t(kClientIds.legacy);
  }
  uint64_t ids = p ? n / 2 : 0;
  for (uint64_t k = 0; k < ids && k < count; k++) {
    Got id;
    id.n = load(p + 2 * k, 2, false);
    emit(cursor, remaining, "%hu ", &id, 1);
  }
  emit(cursor, remaining, "]", nullptr, 0);
}

void psa_words(char **cursor, int32_t *remaining, const Source &s) {
  Got flags = get(kPsaFlags, s), policer = get(kPsaPolicer, s);
  if (flags.n & 0x08)
    emit(cursor, remaining, "policer %s ", &policer, 1);
  else
    emit(cursor, remaining, "policer NULL ", nullptr, 0);
  if (flags.n & 0x10) emit(cursor, remaining, "count ", nullptr, 0);
  emit(cursor, remaining, flags.n & 0x20 ? "source " : "destination ", nullptr, 0);
  const Got last[] = {get(kPsaPrefix, s), get(kPsaSubnet, s), flags};
  emit(cursor, remaining, "prefix_len %d subnet_len %d flags 0x%x", last, 3);
}

void render(const Row &row, uint16_t minor, const Source &s, char **cursor, int32_t *remaining) {
  constexpr size_t kMax = sizeof row.vals / sizeof row.vals[0];
  Got vals[1 + kMax];
  vals[0].n = minor;
  size_t n = 0; // the conversions after the minor type's
  for (const char *p = strchr(row.fmt, '%'); p; p = strchr(p + 1, '%'))
    n++;
  n = n ? std::min(n - 1, kMax) : 0;
  for (size_t k = 0; k < n; k++)
    vals[1 + k] = get(row.vals[k], s);
  emit(cursor, remaining, row.fmt, vals, 1 + n);
  if (row.tail == Tail::client_ids) client_ids(cursor, remaining, s, vals[1].n);
  if (row.tail == Tail::psa_words) psa_words(cursor, remaining, s);
}

} // namespace

} // namespace quarn::rtsfmt

using namespace quarn::rtsfmt;

void rtslib_gencfg_format_dfw(const void *msg, char **cursor, int32_t *remaining) {
  if (!msg) return;
  const auto *m = static_cast<const gencfg_msg *>(msg);
  const Row *row = nullptr;
  for (const Row &r : kRows)
    if (r.minor == m->minor_type) row = &r;
  if (!row) {
    Got minor;
    minor.n = m->minor_type;
    emit(cursor, remaining, "\nDFW minor type %d", &minor, 1);
    return;
  }
  if (!m->blob || m->blob_len < 4) return;
  if (m->blob[3] != 2) {
    if (row->legacy_line)
      render(*row, m->minor_type, Source{nullptr, m->blob, m->blob_len}, cursor, remaining);
    return;
  }
  row->v2(*row, m, cursor, remaining);
}
