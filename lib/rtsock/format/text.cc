// Text functions of the formatter: prefixes, socket addresses, the opaque
// next-hop records, the class-of-service lists and the MACsec texts.
#include "fmt_internal.h"

#include <quarn/rts_idl_gen.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include "quarn/plat_const.h"

namespace {

// NI_NAMEREQD makes the lookup fail when the address has no name, instead of returning numeric
// text, so a caller can tell the two apart and print the address itself.
int sys_resolve(const uint8_t addr[4], char *name, uint32_t size) {
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  memcpy(&sin.sin_addr, addr, 4);
  if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, name, size, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return -1;
  return 0;
}

// gethostname may leave a cut name without a terminator, so the caller passes one byte less than
// its buffer and ends the string itself.
int sys_hostname(char *name, uint32_t size) {
  return gethostname(name, size) == 0 ? 0 : -1;
}

rtslib_fmt_resolve_fn g_resolve = sys_resolve;
rtslib_fmt_hostname_fn g_hostname = sys_hostname;
// Says that the local domain has been looked up, not that one was found; g_domain stays empty when
// the host name has no dot or can't be read.
bool g_domain_known = false;
char g_domain[256];

uint16_t be16(const uint8_t *p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Address bytes as held: reads beyond them give 0.
struct Bytes {
  const uint8_t *p;
  uint32_t n;
  uint8_t operator[](uint32_t i) const { return i < n ? p[i] : 0; }
  void copy(uint8_t *out, uint32_t off, uint32_t len) const {
    for (uint32_t i = 0; i < len; i++)
      out[i] = (*this)[off + i];
  }
};

// Copies through a local array, so an address held short is filled with zeros: the two bytes 10, 1
// print as 10.1.0.0. On false the caller picks another form.
bool ntop(int af, const Bytes &b, uint32_t off, char *out, uint32_t size) {
  uint8_t a[16];
  b.copy(a, off, af == AF_INET ? 4 : 16);
  if (inet_ntop(af, a, out, size)) return true;
  fprintf(stderr, "inet_ntop failed: %s\n", plat_strerror(errno));
  return false;
}

// The bit length is rounded up to whole bytes. With plen 12 and the bytes 0a 10, mode 2 gives
// "0x0a10/12" and the other modes "10.16/12".
void generic(quarn::rtsfmt::Text &t, const Bytes &b, uint32_t plen, uint8_t mode) {
  uint32_t n = (plen + 7) / 8;
  if (mode == 2) {
    t.add("0x");
    for (uint32_t i = 0; i < n; i++)
      t.add("%02x", b[i]);
  } else {
    for (uint32_t i = 0; i < n; i++)
      t.add(i ? ".%d" : "%d", b[i]);
  }
  t.add("/%u", plen);
}

} // namespace

namespace quarn::rtsfmt {

// Appends at len and keeps len below size. The first piece that doesn't fit is cut and sets full,
// after which later calls add nothing, so no text can follow a gap.
void Text::add(const char *fmt, ...) {
  if (full) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + len, size - len, fmt, ap);
  va_end(ap);
  // A result equal to the room left is a cut too, because the terminator needs one byte.
  if (n < 0 || uint32_t(n) >= size - len) {
    full = true;
    len = size ? size - 1 : 0;
    return;
  }
  len += uint32_t(n);
}

} // namespace quarn::rtsfmt

using quarn::rtsfmt::Text;

extern "C" {

void rtslib_format_set_resolver(rtslib_fmt_resolve_fn fn) {
  g_resolve = fn ? fn : sys_resolve;
}
void rtslib_format_set_hostname(rtslib_fmt_hostname_fn fn) {
  g_hostname = fn ? fn : sys_hostname;
  // The cached domain came from the previous host name function, so it is dropped and the next
  // trim asks again.
  g_domain_known = false;
  g_domain[0] = 0;
}

// Prints one prefix by family and mode. A case that knows the layout returns its own text; one
// that breaks out leaves the work to the generic form at the end. A null address or a zero plen
// gives an empty string.
char *rtslib_format_prefix_n(char *text, uint32_t size, const uint8_t *addr, uint32_t addr_len,
                             uint32_t plen, uint8_t family, uint8_t mode) {
  if (!text || !size) return text;
  memset(text, 0, size);
  if (!addr || !plen) return text;
  // plen counts bits and is clipped to the bytes held: 64 with a 4-byte address becomes 32.
  if (plen > 8 * addr_len) plen = 8 * addr_len;
  if (!plen) return text;
  Bytes b{addr, addr_len};
  Text t{text, size};
  char a1[INET6_ADDRSTRLEN], a2[INET6_ADDRSTRLEN];
  uint8_t w[24]; // the fixed layouts, zero beyond the bytes held
  b.copy(w, 0, sizeof w);
  // a MAC address in bytes 0-5, an address of the family from byte 6, an id after it
  auto mac_addr_id = [&](int af, uint32_t id_off) {
    inet_ntop(af, w + 6, a1, sizeof a1);
    t.add("%u/%02x:%02x:%02x:%02x:%02x:%02x/%s", be16(w + id_off), w[0], w[1], w[2], w[3], w[4],
          w[5], a1);
  };
  switch (family) {
  case 2:
  case 28:
    if (mode == 0) {
      int af = family == 2 ? AF_INET : AF_INET6;
      uint32_t width = family == 2 ? 32 : 128;
      if (!ntop(af, b, 0, a1, sizeof a1)) break;
      // A length beyond one address means that a second follows directly: family 2 with plen 64
      // prints bytes 0-3, a comma, then bytes 4-7.
      if (plen <= width) {
        t.add("%s", a1);
        return text;
      }
      if (!ntop(af, b, width / 8, a2, sizeof a2)) break;
      t.add("%s,%s", a1, a2);
      return text;
    }
    break;
  case 39:
    if (mode == 0 && plen >= 20) {
      if (plen == 32) {
        t.add("%u", be32(w));
        return text;
      }
      // The label's three bytes start at an offset told by the length alone: 2 for 36 or 40 bits,
      // 4 for 52 or 56, otherwise 0.
      uint32_t o = plen == 36 || plen == 40 ? 2 : plen == 52 || plen == 56 ? 4 : 0;
      // The label is the top 20 of those 24 bits. Bytes 00 3e 81 give 0 + 62 * 16 + 8 = 1000, and
      // the lowest bit of the third byte is the S shown for 40 and 56.
      uint32_t label = b[o] * 4096u + b[o + 1] * 16u + b[o + 2] / 16u;
      if (plen == 40 || plen == 56)
        t.add("%u(S=%d)", label, b[o + 2] & 1);
      else
        t.add("%u", label);
      return text;
    }
    break;
  case 63:
  case 127: {
    if (plen == 32) {
      t.add("%u", be32(w));
    } else {
      for (uint32_t i = 0; i < (plen + 7) / 8; i++)
        t.add(i ? ".%x" : "%x", b[i]);
    }
    return text;
  }
  case 73: {
    t.add("%u", be16(w));
    if (plen == 64) {
      t.add(", %02x:%02x:%02x:%02x:%02x:%02x", w[2], w[3], w[4], w[5], w[6], w[7]);
    } else if (plen == 48) {
      // The leading number is already in the text when this conversion fails, so the failure
      // branch clears it and starts a new Text before printing the generic form.
      if (ntop(AF_INET, b, 2, a1, sizeof a1)) {
        t.add(", %s", a1);
      } else {
        memset(text, 0, size);
        t = Text{text, size};
        generic(t, b, 48, mode);
      }
    } else if (plen == 20) {
      // Only four bits follow the number here, so the low half of the byte is masked off: e5
      // prints as 224.0.0.0.
      t.add(", %u.0.0.0", w[2] & 0xf0u);
    } else {
      t.add(", *");
    }
    return text;
  }
  case 75:
  case 91: {
    // Without a 1 in bytes 4-5 the text stays empty; there is no generic fallback for these
    // families.
    if (be16(w + 4) == 1) t.add("%u, %d", be32(w), int(be16(w + 8)));
    return text;
  }
  case 83: {
    t.add("%u, %d", be32(w), int(be16(w + 4)));
    return text;
  }
  case 85:
    mac_addr_id(AF_INET, 10);
    return text;
  case 89: {
    t.add("%u", be16(w));
    if (plen < 3)
      t.add(", *");
    else
      t.add(", %02x, %02x:%02x:%02x", w[2], w[3], w[4], w[5]);
    return text;
  }
  case 93: {
    t.add("%u:%u", be32(w), be32(w + 4));
    return text;
  }
  case 95: {
    t.add("%u:%u:%u", be32(w), be32(w + 4), be32(w + 8));
    return text;
  }
  case 123:
    mac_addr_id(AF_INET6, 22);
    return text;
  default:
    break;
  }
  memset(text, 0, size);
  Text g{text, size};
  generic(g, b, plen, mode);
  return text;
}

// Without a length the caller vouches for (plen + 7) / 8 bytes and for the
// bytes a fixed layout names; the widest layout reads 24.
char *rtslib_format_prefix(char *text, uint32_t size, const uint8_t *addr, uint32_t plen,
                           uint8_t family, uint8_t mode) {
  uint32_t n = (plen + 7) / 8;
  auto fixed = [](uint8_t f) -> uint32_t {
    switch (f) {
    case 63:
    case 127:
      return 4;
    case 73:
    case 93:
      return 8;
    case 75:
    case 91:
      return 10;
    case 83:
    case 89:
      return 6;
    case 85:
    case 95:
      return 12;
    case 123:
      return 24;
    default:
      return 0;
    }
  };
  // Raises the length to what the layout reads. Family 93 with plen 32 would otherwise hold 4
  // bytes, and its second number would print as 0.
  if (fixed(family) > n) n = fixed(family);
  return rtslib_format_prefix_n(text, size, addr, n, plen, family, mode);
}

// The text must have room for RTSLIB_FMT_TEXT_LEN bytes. A nonzero flag leaves it empty; otherwise
// it gets the resolved name without the local domain, or the dotted address when no name is found.
char *rtslib_format_inet_host(char *text, const uint8_t *addr, uint32_t len, uint8_t flag) {
  memset(text, 0, RTSLIB_FMT_TEXT_LEN);
  if (!addr || len < 4 || flag) return text;
  char name[RTSLIB_FMT_TEXT_LEN] = {0};
  if (g_resolve(addr, name, sizeof name - 1) == 0 && name[0]) {
    name[sizeof name - 1] = 0;
    rtslib_trim_local_domain(name);
    snprintf(text, RTSLIB_FMT_TEXT_LEN, "%.256s", name);
  } else {
    snprintf(text, RTSLIB_FMT_TEXT_LEN, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  }
  return text;
}

char *rtslib_format_sockaddr(char *text, const uint8_t *sa, uint32_t salen, uint8_t flag) {
  memset(text, 0, RTSLIB_FMT_TEXT_LEN);
  if (!sa || !salen) return text;
  uint32_t n = sa[0] < salen ? sa[0] : salen; // the dump never passes the stored bytes
  uint8_t family = n > 1 ? sa[1] : 0;
  // Fewer than 8 bytes don't hold the whole address, so null is passed and the text stays empty.
  if (family == 2) return rtslib_format_inet_host(text, n >= 8 ? sa + 4 : nullptr, 4, flag);
  Text t{text, RTSLIB_FMT_TEXT_LEN};
  if (family == 41) {
    uint32_t w = 0;
    if (n >= 8) memcpy(&w, sa + 4, 4);
    t.add("0x%02x/8", w);
    return text;
  }
  t.add(" af=0x%x", family);
  // Bytes are dumped in pairs after length and family: 01 02 03 become " 0102 03".
  for (uint32_t i = 2; i < n && !t.full; i++)
    t.add((i - 2) % 2 ? "%02x" : " %02x", sa[i]);
  if (t.full) text[t.len] = 0;
  return text;
}

// Cuts the name in place at the first dot whose remainder equals the local domain, ignoring case.
// With the domain example.net, r1.lab.example.net becomes r1.lab.
void rtslib_trim_local_domain(char *name) {
  if (!name) return;
  if (!g_domain_known) {
    // Set before the lookup, so a failed one isn't repeated for each name.
    g_domain_known = true;
    char host[256] = {0};
    g_domain[0] = 0;
    if (g_hostname(host, sizeof host - 1) == 0) {
      host[sizeof host - 1] = 0;
      if (const char *dot = strchr(host, '.')) snprintf(g_domain, sizeof g_domain, "%s", dot + 1);
    }
  }
  if (!g_domain[0]) return;
  for (char *p = strchr(name, '.'); p; p = strchr(p + 1, '.'))
    if (strcasecmp(p + 1, g_domain) == 0) {
      *p = 0;
      return;
    }
}

// Walks the records of a next hop of type 3 or 5 and prints those of types 10 to 12. The text must
// hold 2048 bytes. Each printed record starts again at the beginning of the text, so the last one
// remains.
void rnh_decode_opaque_tlv(const uint8_t *value, uint32_t len, char *text, uint8_t nh_type) {
  if (!text) return;
  memset(text, 0, 2048);
  uint16_t total = uint16_t(len);
  if (!value || (nh_type != 3 && nh_type != 5) || !total) return;
  uint16_t sum = 0;
  uint32_t pos = 0;
  while (sum < total && pos + 4 <= total) {
    uint16_t type, ilen;
    memcpy(&type, value + pos, 2);
    memcpy(&ilen, value + pos + 2, 2);
    // The record length includes its 4-byte header and is padded to a multiple of 4, so 33
    // advances by 36. A step of 0, from a zero length or from 65533 and up wrapping in 16 bits,
    // must end the loop or it would never advance.
    uint16_t step = uint16_t((ilen + 3u) & ~3u);
    if (!step) break;
    if (type >= 10 && type <= 12) {
      // The last field read is the four bytes at offset 29, so 33 bytes must be present.
      if (pos + 33 > total || ilen < 33) break;
      const uint8_t *r = value + pos;
      uint32_t rtb, vid;
      uint16_t kind;
      memcpy(&rtb, r + 4, 4);
      memcpy(&kind, r + 8, 2);
      memcpy(&vid, r + 29, 4);
      char peer[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, r + 12, peer, sizeof peer);
      char esi[32];
      snprintf(esi, sizeof esi, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", r[16], r[17],
               r[18], r[19], r[20], r[21], r[22], r[23], r[24], r[25]);
      snprintf(text, 2048, "protod-tlv: %s, rtb-id %d, esi %s, %s %d, peer-id %s ",
               get_indr_nh_evpn_tlv_str(kind), int(rtb), esi, r[28] == 2 ? "isid" : "vlan",
               int(vid), peer);
    }
    // Checked after printing, so a final record lacking only its padding is still shown: 33 bytes
    // in total print, then the walk ends.
    if (pos + step > total) break;
    sum = uint16_t(sum + step);
    pos += step;
  }
}

// An empty or null list prints "NA "; otherwise each index is followed by a space, and the loop
// stops once the text is full.
char *rtslib_format_cos_parent_list(char *text, uint32_t size, const cos_parent *e,
                                    uint32_t count) {
  if (!text || !size) return text;
  memset(text, 0, size);
  Text t{text, size};
  if (!count || !e) {
    t.add("NA ");
    return text;
  }
  for (uint32_t i = 0; i < count && !t.full; i++)
    t.add("%d ", int32_t(e[i].index));
  return text;
}

char *rtslib_format_cos_pps_rates(char *text, uint32_t size, const cos_pps_rate_s *e,
                                  uint32_t count) {
  static const char *const kLevels[] = {"gh",   "gm",   "gl",   "eh",  "el",
                                        "gs-h", "gm-l", "em-h", "em-l"};
  if (!text || !size) return text;
  memset(text, 0, size);
  if (!e) return text;
  Text t{text, size};
  t.add("(");
  for (uint32_t i = 0; i < count && !t.full; i++) {
    // Fits the longest piece exactly: a comma, "unknown", a colon, 20 digits and the terminator
    // make 30.
    char piece[30];
    snprintf(piece, sizeof piece, "%s%s:%" PRIu64, i ? "," : "",
             e[i].priority < 9 ? kLevels[e[i].priority] : "unknown", e[i].rate);
    t.add("%s", piece);
  }
  t.add(")");
  return text;
}

char *rtslib_format_cos_oh_level(char *text, uint32_t size, uint32_t flags) {
  if (!text || !size) return text;
  memset(text, 0, size);
  Text t{text, size};
  // Both bits are independent: 0x60 gives "(rem,level-2)" and 0 gives "(level-3)".
  t.add("(%s%s)", flags & 0x20 ? "rem," : "", flags & 0x40 ? "level-2" : "level-3");
  return text;
}

// Returns a static buffer that the next call overwrites, so a caller must use or copy the text
// first. Null gives an empty string.
const char *rtslib_format_macsec_sci(const uint8_t *b) {
  static char s[24];
  memset(s, 0, sizeof s);
  if (b)
    snprintf(s, sizeof s, "%x:%x:%x:%x:%x:%x/%x%x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  return s;
}

const char *rtslib_format_macsec_salt(const uint8_t *b) {
  // Twelve bytes take 24 digits, 11 colons and a terminator, exactly 36. The next call overwrites
  // this buffer.
  static char s[36];
  memset(s, 0, sizeof s);
  if (!b) return s;
  Text t{s, sizeof s};
  for (int i = 0; i < 12; i++)
    t.add(i ? ":%02x" : "%02x", b[i]);
  return s;
}

const char *rtslib_format_macsec_ssci(const uint8_t *b) {
  static char s[12];
  memset(s, 0, sizeof s);
  if (b) snprintf(s, sizeof s, "%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3]);
  return s;
}

// The type decides how many bytes v must have: four for types 3 and 4, six for 1 and 2. Type 4 is
// signed, so ff ff ff ff prints as -1. Other types give an empty string.
const char *rtslib_format_macsec_filter_value(uint32_t filter_type, const uint8_t *v) {
  static char s[128];
  memset(s, 0, sizeof s);
  if (!v) return s;
  if (filter_type == 3)
    snprintf(s, sizeof s, "0x%x", be32(v));
  else if (filter_type == 4)
    snprintf(s, sizeof s, "%d", int32_t(be32(v)));
  else if (filter_type == 1 || filter_type == 2)
    snprintf(s, sizeof s, "%x%x%x%x%x%x", v[0], v[1], v[2], v[3], v[4], v[5]);
  return s;
}

} // extern "C"
