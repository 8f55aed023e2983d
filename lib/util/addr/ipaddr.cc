// IPv4 and IPv6 address parsing and formatting.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quarn/addr.h>
#include <quarn/plat_const.h>

#include "addr_internal.h"

namespace {

// Set while the IPv4 parser reads the mask (the address part is parsed).
bool g_addr_parsed = false;

constexpr size_t kV4Len = 4;
constexpr size_t kV6Len = 16;

// Several address family numbers share the four-byte IPv4 layout and are parsed alike. The numeric
// checks further down, such as the martian one, compare against QUARN_AF_INET itself and are not
// widened by this test.
bool is_v4_family(int af) {
  return af == QUARN_AF_INET || af == 73 || af == 119 || af == 129 || af == 139;
}
bool is_v6_family(int af) {
  return af == QUARN_AF_INET6 || af == 121 || af == 131;
}

uint32_t be32(const uint8_t *b) {
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
// Writes the low bytes of v with the most significant first, ending at b[count - 1]. With count 4,
// 0x0a000001 becomes 10, 0, 0, 1. At most four bytes are written, so in a longer buffer the
// leading ones keep their old contents.
void put_be(uint8_t *b, size_t count, uint32_t v) {
  for (size_t i = 0; i < count && i < 4; i++)
    b[count - 1 - i] = (uint8_t)(v >> (8 * i));
}

int fail(int rc, char *err, size_t err_size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Hands rc back unchanged so that a caller can report and return in one statement. errno is set
// after the text is formatted, so arguments that read errno, such as plat_strerror(errno), are
// evaluated before it is overwritten. Long texts are cut to err_size.
int fail(int rc, char *err, size_t err_size, const char *fmt, ...) {
  if (err && err_size) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
  }
  errno = EINVAL;
  return rc;
}

// An empty string counts as true, so a lone "300" is still classed as a dotted number with a value
// out of range.
bool only_digits_dots(const char *s) {
  for (; *s; s++)
    if (!isdigit((unsigned char)*s) && *s != '.') return false;
  return true;
}

// Reads the dotted (or 0x-hex) form into count bytes.
int parse_ipv4_bytes(const char *text, uint32_t flags, uint8_t *buf, size_t count, bool is_mask,
                     char *err, size_t err_size) {
  ADDR_INSIST(buf != NULL, "parse_ipv4_bytes", "bytes != NULL");
  const char *kind = is_mask ? "ip netmask" : "ip address";
  if (!text || !*text) return fail(-1, err, err_size, "%s is not specified", kind);
  // Clearing first gives short forms their meaning: "10.1" fills two bytes and the rest stay zero,
  // giving 10.1.0.0.
  memset(buf, 0, count);
  const char *p = text;
  size_t n = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    const char *digits = p + 2;
    char *end = nullptr;
    errno = 0;
    // The first character is tested because strtoull would otherwise skip blanks and take a sign.
    // The hex digits stand for the whole address, not one byte: 0x0a000001 is 10.0.0.1. When the
    // test fails, end stays null, but the function returns before using it.
    unsigned long long v = isxdigit((unsigned char)*digits) ? strtoull(digits, &end, 16) : 0;
    if (!isxdigit((unsigned char)*digits) || errno == ERANGE || v > 0xffffffffULL)
      return fail(-1, err, err_size, "invalid hexadecimal %s: '%s'", kind, text);
    put_be(buf, count, (uint32_t)v);
    n = count;
    p = end;
  } else {
    while (*p && n < count) {
      // Tested at the start of each byte, which refuses signs, blanks and an empty component such
      // as the one in "1..2".
      if (!isdigit((unsigned char)*p))
        return fail(-1, err, err_size, "invalid input at '%s' in %s: '%s'", p, kind, text);
      char *end = nullptr;
      errno = 0;
      unsigned long long v = strtoull(p, &end, 10);
      if (errno == ERANGE || v > 0xffffffffULL)
        return fail(-1, err, err_size, "invalid input at '%s' in %s: '%s'", p, kind, text);
      if (n == 0 && (flags & PARSE_IP_NUMBER) && *end == '\0') {
        put_be(buf, count, (uint32_t)v);
        n = count;
        p = end;
        break;
      }
      if (v > 255) {
        int rc = (g_addr_parsed || only_digits_dots(end)) ? -2 : -1;
        return fail(rc, err, err_size, "invalid value '%llu' in %s: '%s'", v, kind, text);
      }
      buf[n++] = (uint8_t)v;
      p = end;
      // A dot is consumed only while bytes are still wanted. In "1.2.3.4." the last dot therefore
      // stays at p and is refused below as trailing input.
      if (*p == '.' && n < count)
        p++;
      else
        break;
    }
  }
  // A "/" is left here when the caller did not allow a suffix, since the text is then not split.
  // The address itself was good, so this gives -2 instead of -1.
  if (*p)
    return fail(*p == '/' ? -2 : -1, err, err_size, "invalid input at '%s' in %s '%s'", p, kind,
                text);
  if ((flags & PARSE_IP_FULL) && n < count)
    return fail(-2, err, err_size, "missing information in %s: '%s'", kind, text);
  return 0;
}

void v4_text(const uint8_t *b, char *out, size_t size) {
  snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Reads a prefix length; 0 on success.
int parse_pfxlen(const char *suffix, const char *str, int base, unsigned long limit,
                 unsigned long *out, char *err, size_t err_size) {
  const char *s = suffix;
  // Blanks are skipped by hand so that the minus sign can be seen. strtoul would accept "-1" and
  // turn it into a huge unsigned value.
  while (isspace((unsigned char)*s))
    s++;
  char *end = nullptr;
  errno = 0;
  unsigned long v = (*s == '-' || !*s) ? 0 : strtoul(s, &end, base);
  // The order matters: end is still null when the text is empty or starts with a minus, and those
  // cases are decided first. end == s means that no digit was found.
  if (*s == '-' || !*s || end == s) {
    bool q = *suffix != '\0';
    return fail(-2, err, err_size, "missing or invalid prefix length %s%s%sin address '%s'",
                q ? "'" : "", q ? suffix : "", q ? "' " : "", str);
  }
  if (*end) return fail(-2, err, err_size, "invalid input at '%s' in address '%s'", end, str);
  if (errno == ERANGE || v > limit)
    return fail(-2, err, err_size, "prefix length '%lu' is larger than %u in address '%s'", v,
                (unsigned)limit, str);
  *out = v;
  return 0;
}

int parse_ipv4addr(const char *str, uint32_t flags, uint8_t *address, int *pfxseen, int *pfxlen,
                   int *maskseen, uint8_t *mask, char *err, size_t err_size) {
  ADDR_INSIST(str != NULL, "parse_ipv4addr", "str != NULL");
  ADDR_INSIST(address != NULL, "parse_ipv4addr", "address != NULL");
  ADDR_INSIST(pfxseen != NULL, "parse_ipv4addr", "pfxseen != NULL");
  ADDR_INSIST(pfxlen != NULL, "parse_ipv4addr", "pfxlen != NULL");
  ADDR_INSIST(maskseen != NULL, "parse_ipv4addr", "maskseen != NULL");
  ADDR_INSIST(mask != NULL, "parse_ipv4addr", "mask != NULL");
  *pfxseen = 0;
  *maskseen = 0;
  *pfxlen = 32;
  // The keywords count as a seen prefix of length 0, so they satisfy PARSE_IP_PFX_REQUIRED. The
  // early return is harmless to the host bits test, as the address is all zero.
  if ((flags & PARSE_IP_DEFAULT) && (!strcmp(str, "default") || !strcmp(str, "all"))) {
    memset(address, 0, kV4Len);
    *pfxlen = 0;
    *pfxseen = 1;
    return 0;
  }
  if (flags & PARSE_IP_ANY_KEYWORDS) {
    uint32_t kw = !strcmp(str, "any-unicast")     ? PARSE_IP_MASK_ANY_UNICAST
                  : !strcmp(str, "any-multicast") ? PARSE_IP_MASK_ANY_MULTICAST
                                                  : 0;
    if (kw) {
      memset(address, 0, kV4Len);
      // The keyword value is copied in host byte order, unlike a real mask, which is stored in
      // network order. format_ipaddr reads it back with the same memcpy, so both sides must change
      // together.
      memcpy(mask, &kw, sizeof kw);
      *maskseen = 1;
      return 0;
    }
  }
  char addrpart[32];
  const char *suffix = nullptr;
  const char *slash = (flags & PARSE_IP_PFX_ALLOWED) ? strchr(str, '/') : nullptr;
  if (slash) {
    if (strlen(str) >= sizeof addrpart)
      return fail(-1, err, err_size, "too long to be a valid ip address: '%s'", str);
    memcpy(addrpart, str, (size_t)(slash - str));
    addrpart[slash - str] = '\0';
    suffix = slash + 1;
  }
  // Cleared here as well as at the end, because a refused prefix length returns while the flag is
  // still set.
  g_addr_parsed = false;
  int rc = parse_ipv4_bytes(slash ? addrpart : str, flags, address, kV4Len, false, err, err_size);
  if (rc) return rc;
  g_addr_parsed = true;
  if (suffix) {
    if (!strchr(suffix, '.')) {
      unsigned long v = 0;
      // Base 0 lets strtoul choose the radix, so "/0x18" is 24 and "/010" is 8. The IPv6 parser
      // uses base 10 instead.
      rc = parse_pfxlen(suffix, str, 0, 32, &v, err, err_size);
      if (rc) return rc;
      *pfxlen = (int)v;
      *pfxseen = 1;
    } else {
      if (!(flags & PARSE_IP_MASK_ALLOWED))
        return fail(-2, err, err_size, "invalid input at '%c%s' in address '%s'", '/', suffix, str);
      // The same flags apply to the mask, so PARSE_IP_FULL also demands all four mask bytes.
      rc = parse_ipv4_bytes(suffix, flags, mask, kV4Len, true, err, err_size);
      g_addr_parsed = false;
      if (rc) return rc;
      *maskseen = 1;
    }
  }
  g_addr_parsed = false;
  if ((flags & PARSE_IP_PFX_REQUIRED) && !*pfxseen && !*maskseen)
    return fail(-2, err, err_size, "missing required prefix length %sin address '%s'",
                (flags & PARSE_IP_MASK_ALLOWED) ? "or mask " : "", str);
  if (flags & PARSE_IP_HOST_ZERO) {
    uint32_t a = be32(address);
    char t1[16], t2[16];
    if (*pfxseen && *pfxlen < 32) {
      uint32_t m = *pfxlen == 0 ? 0 : ~0u << (32 - *pfxlen);
      if (a & ~m) {
        uint8_t masked[4];
        put_be(masked, 4, a & m);
        v4_text(masked, t1, sizeof t1);
        return fail(-2, err, err_size, "host portion is not zero (%s%c%lu)", t1, '/',
                    (unsigned long)*pfxlen);
      }
    } else if (*maskseen) {
      // The mask is applied bit by bit and need not be contiguous.
      uint32_t m = be32(mask);
      if (a & ~m) {
        uint8_t masked[4];
        put_be(masked, 4, a & m);
        v4_text(masked, t1, sizeof t1);
        v4_text(mask, t2, sizeof t2);
        return fail(-2, err, err_size, "masked bits are not zero (%s%c%s)", t1, '/', t2);
      }
    }
  }
  return 0;
}

// Tells whether a has a bit set outside the mask m or, when m is null, outside the first pfx bits.
// With a mask, pfx is ignored.
bool bits_beyond(const uint8_t *a, const uint8_t *m, size_t len, int pfx) {
  for (size_t i = 0; i < len; i++) {
    uint8_t keep;
    if (m) {
      keep = m[i];
    } else {
      // bits is how much of the prefix is left at this byte. For pfx 20, bytes 0 and 1 keep 0xff,
      // byte 2 has 4 bits left and keeps 0xf0, and later bytes go negative and keep nothing.
      int bits = pfx - (int)(8 * i);
      keep = bits >= 8 ? 0xff : bits <= 0 ? 0 : (uint8_t)(0xff << (8 - bits));
    }
    if (a[i] & ~keep) return true;
  }
  return false;
}

int parse_ipv6addr(const char *str, uint32_t flags, uint8_t *address, int *pfxseen, int *pfxlen,
                   int *maskseen, uint8_t *mask, char *err, size_t err_size) {
  ADDR_INSIST(str != NULL, "parse_ipv6addr", "str != NULL");
  ADDR_INSIST(address != NULL, "parse_ipv6addr", "address != NULL");
  ADDR_INSIST(pfxseen != NULL, "parse_ipv6addr", "pfxseen != NULL");
  ADDR_INSIST(pfxlen != NULL, "parse_ipv6addr", "pfxlen != NULL");
  ADDR_INSIST(maskseen != NULL, "parse_ipv6addr", "maskseen != NULL");
  ADDR_INSIST(mask != NULL, "parse_ipv6addr", "mask != NULL");
  *pfxseen = 0;
  *maskseen = 0;
  *pfxlen = 128;
  if (!*str) return fail(-1, err, err_size, "ip address is not specified");
  if ((flags & PARSE_IP_DEFAULT) && (!strcmp(str, "default") || !strcmp(str, "all"))) {
    memset(address, 0, kV6Len);
    *pfxlen = 0;
    *pfxseen = 1;
    return 0;
  }
  char addrpart[92];
  const char *suffix = nullptr;
  const char *slash = (flags & PARSE_IP_PFX_ALLOWED) ? strchr(str, '/') : nullptr;
  if (slash) {
    // Two IPv6 texts of up to 45 characters and the slash make 91, which fits with the NUL.
    if (strlen(str) >= sizeof addrpart)
      return fail(-1, err, err_size, "too long to be a valid ipv6 address: '%s'", str);
    memcpy(addrpart, str, (size_t)(slash - str));
    addrpart[slash - str] = '\0';
    suffix = slash + 1;
  }
  const char *a = slash ? addrpart : str;
  errno = 0;
  int r = inet_pton(AF_INET6, a, address);
  if (r != 1) {
    // inet_pton returns 0 for malformed text without setting errno, and a negative value for a
    // system error. Only the latter adds the errno text.
    bool e = r < 0;
    return fail(-1, err, err_size, "'%s' is not a valid ipv6 address%s%s", a, e ? ": " : "",
                e ? plat_strerror(errno) : "");
  }
  if (suffix) {
    if (!strchr(suffix, ':')) {
      unsigned long v = 0;
      // In base 10, "0x40" stops at the "x" and is refused as invalid input.
      int rc = parse_pfxlen(suffix, str, 10, 128, &v, err, err_size);
      if (rc) return rc;
      *pfxlen = (int)v;
      *pfxseen = 1;
    } else {
      if (!(flags & PARSE_IP_MASK_ALLOWED))
        return fail(-2, err, err_size, "invalid input at '%c%s' in address '%s'", '/', suffix, str);
      errno = 0;
      r = inet_pton(AF_INET6, suffix, mask);
      if (r != 1) {
        bool e = r < 0;
        return fail(-2, err, err_size, "'%s' is not a valid ipv6 mask%s%s", suffix, e ? ": " : "",
                    e ? plat_strerror(errno) : "");
      }
      *maskseen = 1;
    }
  }
  if ((flags & PARSE_IP_PFX_REQUIRED) && !*pfxseen && !*maskseen)
    return fail(-2, err, err_size, "missing required prefix length %sin address '%s'",
                (flags & PARSE_IP_MASK_ALLOWED) ? "or mask " : "", str);
  if (flags & PARSE_IP_HOST_ZERO) {
    if (*pfxseen && *pfxlen < 128 && bits_beyond(address, nullptr, kV6Len, *pfxlen))
      return fail(-2, err, err_size, "host portion of '%s' must be zero", str);
    if (*maskseen && bits_beyond(address, mask, kV6Len, 0))
      return fail(-2, err, err_size, "masked bits of '%s' must be zero", str);
  }
  return 0;
}

bool v4_martian(uint32_t a) {
  return a == 0 || (a >> 24) == 127 || (a & 0xffffff00u) == 0xc0000000u || (a >> 28) == 0xe ||
         (a >> 28) == 0xf || a == 0xffffffffu;
}

} // namespace

extern "C" int parse_ipaddr_is_unicast(int af, const void *address) {
  const uint8_t *b = static_cast<const uint8_t *>(address);
  if (!b) return 0;
  if (af == QUARN_AF_INET) {
    uint32_t a = be32(b);
    return a != 0 && a != 0xffffffffu && (a >> 28) != 0xe;
  }
  if (af == QUARN_AF_INET6) {
    static const uint8_t zero[16] = {};
    return b[0] != 0xff && memcmp(b, zero, 16) != 0;
  }
  return 0;
}

extern "C" int ipv6_address_type(const uint8_t *a) {
  static const uint8_t zero[16] = {};
  if (!a || !memcmp(a, zero, 16)) return IPV6_ADDR_UNSPECIFIED;
  // The top two bits of the second byte complete a ten-bit prefix. fe80 to febf mask to 0x80 and
  // are link-local; fec0 to feff mask to 0xc0 and are site-local.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return IPV6_ADDR_LINK_LOCAL;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return IPV6_ADDR_SITE_LOCAL;
  if (a[0] == 0xff) return IPV6_ADDR_MULTICAST;
  return IPV6_ADDR_OTHER;
}

extern "C" int parse_ipaddr(int *af, const char *str, uint32_t flags, void *address,
                            size_t address_size, int *pfxseen, int *pfxlen, int *maskseen,
                            void *mask, size_t mask_size, char *err, size_t err_size) {
  ADDR_INSIST(af != NULL, "parse_ipaddr", "af != NULL");
  ADDR_INSIST(str != NULL, "parse_ipaddr", "str != NULL");
  // The chosen family is written back to the caller, even if parsing then fails. A text without a
  // colon, "default" included, is taken as IPv4.
  if (*af == QUARN_AF_UNSPEC) *af = strchr(str, ':') ? QUARN_AF_INET6 : QUARN_AF_INET;
  bool v4 = is_v4_family(*af);
  if (!v4 && !is_v6_family(*af)) {
    if (err && err_size) snprintf(err, err_size, "unsupported address family");
    errno = EAFNOSUPPORT;
    return -1;
  }
  size_t need = v4 ? kV4Len : kV6Len;
  // Sizes are checked before parsing, so a buffer that is too small is never touched. A null
  // buffer means the caller does not want that result. These errors set their own errno and so do
  // not go through fail().
  if (address && address_size < need) {
    if (err && err_size) snprintf(err, err_size, "'address' not large enough to hold result");
    errno = ENOSPC;
    return -2;
  }
  if (mask && mask_size < need) {
    if (err && err_size) snprintf(err, err_size, "'mask' not large enough to hold result");
    errno = ENOSPC;
    return -2;
  }
  // Parsing into locals lets callers pass null for results they do not need, while the parsers can
  // insist on non-null pointers.
  uint8_t a[kV6Len] = {}, m[kV6Len] = {};
  int ps = 0, pl = 0, ms = 0;
  int rc = v4 ? parse_ipv4addr(str, flags, a, &ps, &pl, &ms, m, err, err_size)
              : parse_ipv6addr(str, flags, a, &ps, &pl, &ms, m, err, err_size);
  // Results are copied before rc is tested, so a failed parse still overwrites the address,
  // possibly with zeros or only the leading bytes. The mask is written only if one was read.
  if (address) memcpy(address, a, need);
  if (mask && ms) memcpy(mask, m, need);
  if (pfxseen) *pfxseen = ps;
  if (pfxlen) *pfxlen = pl;
  if (maskseen) *maskseen = ms;
  if (rc) return rc;
  // The high four bits 0xe cover first bytes 224 to 239 in IPv4; in IPv6 the first byte must be
  // 0xff.
  if ((flags & PARSE_IP_MULTICAST) && (v4 ? (a[0] & 0xf0) != 0xe0 : a[0] != 0xff))
    return fail(-2, err, err_size, "invalid multicast address - '%s'", str);
  if ((flags & PARSE_IP_NO_MARTIAN) && *af == QUARN_AF_INET && v4_martian(be32(a)))
    return fail(-2, err, err_size, "martian address not allowed - '%s'", str);
  if ((flags & PARSE_IP_UNICAST) && !parse_ipaddr_is_unicast(*af, a))
    return fail(-2, err, err_size, "invalid unicast address - '%s'", str);
  return 0;
}

namespace {

size_t nospace() {
  errno = ENOSPC;
  return 0;
}

// Appends with snprintf; false when the text with its NUL does not fit.
bool put(char *buf, size_t size, size_t *pos, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool put(char *buf, size_t size, size_t *pos, const char *fmt, ...) {
  // Keeps size - *pos from wrapping around. pos moves only on success, so several calls can be
  // chained to build one text.
  if (*pos >= size) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *pos, size - *pos, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted without the NUL, so a length equal to the room left
  // already means the text was cut. The buffer may then hold a partial text.
  if (n < 0 || (size_t)n >= size - *pos) return false;
  *pos += (size_t)n;
  return true;
}

} // namespace

extern "C" size_t _format_ipv6addr(const void *address, uint8_t fixed_width, int has_prefix,
                                   unsigned pfxlen, int has_mask, const void *mask, char *buf,
                                   size_t size) {
  ADDR_INSIST(address != NULL, "_format_ipv6addr", "address != NULL");
  if (!buf || !size) return nospace();
  const uint8_t *a = static_cast<const uint8_t *>(address);
  const uint8_t *m = static_cast<const uint8_t *>(mask);
  size_t pos = 0;
  // Joins two bytes into one 16-bit group: 0x20 and 0x01 give 0x2001.
  auto w = [](const uint8_t *b, int i) { return (unsigned)(b[2 * i] << 8 | b[2 * i + 1]); };
  if (fixed_width) {
    // Clears the whole buffer, so the bytes after the fixed-width text are zero too. The address
    // takes 39 characters and a prefix such as "/0064" makes it 44. A prefix takes precedence over
    // a mask.
    memset(buf, 0, size);
    if (!put(buf, size, &pos, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", w(a, 0), w(a, 1), w(a, 2),
             w(a, 3), w(a, 4), w(a, 5), w(a, 6), w(a, 7)))
      return nospace();
    if (has_prefix && !put(buf, size, &pos, "%c%04lu", '/', (unsigned long)pfxlen))
      return nospace();
    if (!has_prefix && has_mask && m &&
        !put(buf, size, &pos, "%c%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", '/', w(m, 0), w(m, 1),
             w(m, 2), w(m, 3), w(m, 4), w(m, 5), w(m, 6), w(m, 7)))
      return nospace();
    return pos;
  }
  char t[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, a, t, sizeof t) || !put(buf, size, &pos, "%s", t)) return nospace();
  if (has_prefix && !put(buf, size, &pos, "%c%lu", '/', (unsigned long)pfxlen)) return nospace();
  if (!has_prefix && has_mask && m) {
    if (!inet_ntop(AF_INET6, m, t, sizeof t) || !put(buf, size, &pos, "/%s", t)) return nospace();
  }
  return pos;
}

extern "C" size_t format_ipaddr(int af, const void *address, uint8_t fixed_width, int has_prefix,
                                unsigned pfxlen, int has_mask, const void *mask, char *buf,
                                size_t size) {
  if (af == QUARN_AF_INET6)
    return _format_ipv6addr(address, fixed_width, has_prefix, pfxlen, has_mask, mask, buf, size);
  if (af != QUARN_AF_INET || !address) {
    errno = EINVAL;
    return 0;
  }
  if (!buf || !size) return nospace();
  const uint8_t *a = static_cast<const uint8_t *>(address);
  const uint8_t *m = static_cast<const uint8_t *>(mask);
  if (has_mask && m) {
    uint32_t v;
    // Read in host order, matching how the parser stores the keywords. This comes before the
    // ordinary formatting, so a keyword replaces the whole text, address and prefix included.
    memcpy(&v, m, sizeof v);
    const char *kw = v == PARSE_IP_MASK_ANY_UNICAST     ? "any-unicast"
                     : v == PARSE_IP_MASK_ANY_MULTICAST ? "any-multicast"
                                                        : nullptr;
    if (kw) {
      size_t len = strlen(kw);
      if (size < len + 1) return nospace();
      memcpy(buf, kw, len + 1);
      return len;
    }
  }
  size_t pos = 0;
  if (fixed_width) memset(buf, 0, size);
  const char *f = fixed_width ? "%03u.%03u.%03u.%03u" : "%u.%u.%u.%u";
  if (!put(buf, size, &pos, f, a[0], a[1], a[2], a[3])) return nospace();
  if (has_prefix) {
    if (!put(buf, size, &pos, fixed_width ? "/%03u" : "/%u", pfxlen)) return nospace();
  } else if (has_mask && m) {
    if (!put(buf, size, &pos, "/")) return nospace();
    if (!put(buf, size, &pos, f, m[0], m[1], m[2], m[3])) return nospace();
  }
  return pos;
}
