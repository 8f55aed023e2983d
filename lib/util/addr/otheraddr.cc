// MAC, delimited, ESI, ISO, route-distinguisher and ATM VPN addresses.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quarn/addr.h>
#include <quarn/logging.h>
#include <quarn/str.h>

#include "addr_internal.h"

#include "quarn/plat_const.h"

namespace {

// The format attribute has the compiler check each call's arguments against fmt, the fourth
// parameter.
int fail(int rc, char *err, size_t err_size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Hands rc straight back so a caller can report and leave in one return statement. With a null err
// or a zero err_size the message is dropped, but the code still reaches the caller.
int fail(int rc, char *err, size_t err_size, const char *fmt, ...) {
  if (err && err_size) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
  }
  return rc;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; isx relies on that negative value.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isx(char c) {
  return hexval(c) >= 0;
}
bool isd(char c) {
  return c >= '0' && c <= '9';
}
bool all_digits(const char *s) {
  // An empty string is refused, so callers may pass an accepted string to strtoul or read_dec
  // knowing it has at least one digit.
  if (!*s) return false;
  for (; *s; s++)
    if (!isd(*s)) return false;
  return true;
}

// Reads count bytes of one or two hex digits with optional ':' or '.'
// between them. Returns a pointer past the last byte, or NULL after writing
// the error code to *rc.
const char *hex_bytes(const char *p, uint8_t *out, int count, bool slash_ends, int *rc, char *err,
                      size_t err_size, const char *incomplete) {
  int i = 0;
  while (i < count) {
    if (!isx(*p)) {
      // Running out of text is not a bad character: leave the loop and let the count check below
      // report the address as incomplete.
      if (*p == '\0' || (slash_ends && *p == '/')) break;
      *rc = fail(-1, err, err_size, "Invalid character '%c'", *p);
      return nullptr;
    }
    // Takes up to two digits greedily, so "0011.2233.4455" and "0:11:22:33:44:55" give the same
    // six bytes. A byte of one digit must be followed by a separator or the end, as nothing else
    // shows where it stops.
    int v = hexval(*p++);
    if (isx(*p)) {
      out[i++] = (uint8_t)(v * 16 + hexval(*p++));
      // A separator is consumed only between bytes. One after the last byte stays in place, so the
      // caller sees it as trailing text and refuses it.
      if (i < count && (*p == ':' || *p == '.')) p++;
    } else {
      out[i++] = (uint8_t)v;
      if (*p == ':' || *p == '.') {
        if (i < count) p++;
      } else if (!(*p == '\0' || (slash_ends && *p == '/'))) {
        *rc = fail(-1, err, err_size, "Invalid character '%c'", *p);
        return nullptr;
      }
    }
  }
  if (i < count) {
    *rc = fail(-1, err, err_size, "%s", incomplete);
    return nullptr;
  }
  return p;
}

} // namespace

// Returns 0, -1 for malformed text, or -2 for a well-formed address that the flags or the prefix
// range rule out. mac is cleared first and filled as digits are read, so it may hold a partial
// address after a failure. has_prefix and prefix may be null.
extern "C" int parse_mac_addr(const char *str, uint8_t flags, uint8_t *mac, uint32_t *has_prefix,
                              uint8_t *prefix, char *err, size_t err_size) {
  if (!str || !mac) return fail(-1, err, err_size, "Incomplete mac address");
  memset(mac, 0, 6);
  if (has_prefix) *has_prefix = 0;
  int rc = 0;
  const char *p = hex_bytes(str, mac, 6, true, &rc, err, err_size, "Incomplete mac address");
  if (!p) return rc;
  if (*p == '/') {
    if (!(flags & PARSE_MAC_PFX_ALLOWED))
      return fail(-2, err, err_size, "Address prefix not allowed");
    const char *s = p + 1;
    // strtoul would accept leading blanks or a sign, so a digit is demanded first.
    if (!isd(*s)) return fail(-1, err, err_size, "Missing mac prefix");
    char *end = nullptr;
    unsigned long v = strtoul(s, &end, 10);
    if (*end) return fail(-1, err, err_size, "Unexpected trailing characters");
    if (v > 48) return fail(-2, err, err_size, "Invalid mac prefix '%s'", s);
    if (has_prefix) *has_prefix = 1;
    if (prefix) *prefix = (uint8_t)v;
  } else if (*p) {
    return fail(-1, err, err_size, "Unexpected characters");
  } else if (flags & PARSE_MAC_PFX_ALLOWED) {
    // When prefixes are allowed but none was written, the address counts as a full-length one,
    // /48. Without the flag, has_prefix stays 0 and prefix is left untouched.
    if (has_prefix) *has_prefix = 1;
    if (prefix) *prefix = 48;
  }
  // The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 is multicast,
  // 00:11:22:33:44:55 is unicast.
  if ((flags & PARSE_MAC_MULTICAST) && !(mac[0] & 1))
    return fail(-2, err, err_size, "Invalid multicast mac address");
  if ((flags & PARSE_MAC_UNICAST) && (mac[0] & 1))
    return fail(-2, err, err_size, "Invalid unicast mac address");
  return 0;
}

// Reads up to count decimal fields. Missing trailing fields stay zero from the memset and an empty
// field counts as zero, so with count 4 "1.2" gives 1,2,0,0 and "1..2" gives 1,0,2,0. The hex
// variant below instead insists on all count bytes.
extern "C" int parse_delim_dec_addr(const char *str, uint8_t *out, char *err, size_t err_size,
                                    int count) {
  if (count <= 0 || !out || !str) return -2;
  memset(out, 0, (size_t)count);
  int field = 0;
  unsigned val = 0;
  size_t i = 0;
  // A field takes at most three digits plus a separator, which bounds the text at 4 * count
  // characters; whatever remains is reported after the loop.
  for (; str[i] && i < 4 * (size_t)count; i++) {
    char c = str[i];
    if (isd(c)) {
      val = val * 10 + (unsigned)(c - '0');
      // Checked after every digit, so val cannot grow far enough to wrap.
      if (val > 255) return fail(-1, err, err_size, "Address out-of-range");
    } else if (c == ':' || c == '.') {
      // Keeps field at or below count - 1, which also makes the final store after the loop stay
      // inside out.
      if (field >= count - 1) return fail(-1, err, err_size, "Unexpected character '%c'", c);
      out[field++] = (uint8_t)val;
      val = 0;
    } else {
      return fail(-1, err, err_size, "Invalid character '%c'", c);
    }
  }
  if (str[i]) return fail(-1, err, err_size, "Unexpected characters");
  out[field] = (uint8_t)val;
  return 0;
}

// Shares hex_bytes with the MAC parser but passes slash_ends as false, so '/' is an invalid
// character here.
extern "C" int parse_delim_hex_addr(const char *str, uint8_t *out, char *err, size_t err_size,
                                    int count) {
  if (count <= 0 || !out || !str) return -2;
  memset(out, 0, (size_t)count);
  int rc = 0;
  const char *p =
      hex_bytes(str, out, count, false, &rc, err, err_size, "Incomplete delimited address");
  if (!p) return rc;
  if (*p) return fail(-1, err, err_size, "Unexpected characters");
  return 0;
}

// Collects octets into oct and remembers in mark where "::" stood, then widens that gap to reach
// ten octets. The result is copied to esi only after every check passes, and a null esi turns the
// call into pure validation.
extern "C" int parse_esi(const char *str, uint8_t *esi, char *err, size_t err_size,
                         int user_defined) {
  if (!str) return fail(-1, err, err_size, "ESI is too short; length must be exactly 10 octets");
  uint8_t oct[ESI_LEN] = {};
  int n = 0, mark = -1;
  unsigned cur = 0;
  bool have = false;
  const char *p = str;
  // A leading colon is valid only as part of "::". Skipping the first one lets the loop meet the
  // second with no digits pending and record a gap at position 0.
  if (*p == ':') {
    if (p[1] != ':') return fail(-1, err, err_size, "Unexpected ':' character");
    p++;
  }
  for (; *p; p++) {
    if (isx(*p)) {
      cur = cur * 16 + (unsigned)hexval(*p);
      if (cur > 0xff)
        return fail(-1, err, err_size,
                    "Values delimited by ':' characters must be in the range 0 to 0xff");
      have = true;
    } else if (*p == ':') {
      // A colon after digits closes an octet; a colon with none pending is the second half of
      // "::". In "1:2::3" the colon after 2 stores the octet and the next one sets mark to 2.
      if (have) {
        if (n == ESI_LEN)
          return fail(-1, err, err_size, "ESI is too long; length must be exactly 10 octets");
        oct[n++] = (uint8_t)cur;
        cur = 0;
        have = false;
        // Catches a single trailing colon. In "1::" the next character is another colon, so the
        // gap form passes.
        if (p[1] == '\0') return fail(-1, err, err_size, "Unexpected ':' character");
      } else {
        if (mark >= 0)
          return fail(-1, err, err_size,
                      "Only one '::' sequence can appear in the ESI and it may not follow a "
                      "':' character");
        mark = n;
      }
    } else {
      return fail(-1, err, err_size, "Invalid non-hexidecimal character found in ESI");
    }
  }
  if (have) {
    if (n == ESI_LEN)
      return fail(-1, err, err_size, "ESI is too long; length must be exactly 10 octets");
    oct[n++] = (uint8_t)cur;
  }
  if (mark >= 0) {
    // "::" has to stand for at least one zero octet, so it is refused when ten octets are already
    // written out.
    if (n == ESI_LEN) return fail(-1, err, err_size, "Unexpected '::' sequence");
    // Slides the octets after the gap to the end and zeroes what they left. For "1:2::3", n is 3
    // and mark is 2, so after is 1: oct[2] moves to oct[9] and oct[2] to oct[8] are cleared. The
    // ranges can overlap, hence memmove.
    int after = n - mark;
    memmove(oct + ESI_LEN - after, oct + mark, (size_t)after);
    memset(oct + mark, 0, (size_t)(ESI_LEN - after - mark));
  } else if (n < ESI_LEN) {
    return fail(-1, err, err_size, "ESI is too short; length must be exactly 10 octets");
  }
  bool all0 = true, allff = true;
  for (uint8_t b : oct) {
    all0 = all0 && b == 0;
    allff = allff && b == 0xff;
  }
  if (all0 || allff) return fail(-1, err, err_size, "ESI value is reserved");
  // Only the exact value 1 turns this rule on; other values of user_defined skip it.
  if (user_defined == 1 && oct[0] != 0)
    return fail(-1, err, err_size, "The first octet of a user-defined ESI must be 0");
  if (esi) memcpy(esi, oct, ESI_LEN);
  return 0;
}

// Parses a prefix with a mandatory "/len", or a full address without one when PARSE_ISO_NSAP is
// set. If out is given, out_len is its capacity on entry and becomes the number of bytes used.
// Both may already be changed when a later check fails.
extern "C" int parse_iso_addr(const char *str, uint8_t flags, uint8_t *out, uint8_t *out_len,
                              uint32_t *has_prefix, uint16_t *prefix_len, char *err,
                              size_t err_size) {
  const char *kind = (flags & PARSE_ISO_NSAP) ? "ISO NSAP" : "ISO prefix";
  if (!str || !*str) return fail(-1, err, err_size, "Invalid %s", kind);
  if (!isx(*str)) return fail(-1, err, err_size, "Unexpected character in %s", kind);
  // One byte more than the 20 allowed for an address, so that a 21-byte one can still be stored
  // and then reported as too long.
  uint8_t scratch[21];
  uint8_t *buf = scratch;
  size_t cap = sizeof scratch;
  if (out) {
    if (!out_len) return -1;
    buf = out;
    cap = *out_len;
  }
  if (strlen(str) > 60) return fail(-1, err, err_size, "Invalid %s --- too long", kind);
  // Clearing the whole buffer matters because an odd digit count leaves the low half of the last
  // byte unwritten.
  memset(buf, 0, cap);
  size_t nib = 0;
  bool prevdot = false;
  const char *p = str;
  for (; *p && *p != '/'; p++) {
    // Stops before a new byte would pass the capacity. The digit that did not fit is then reported
    // as an unexpected character.
    if (nib % 2 == 0 && nib / 2 >= cap) break;
    if (isx(*p)) {
      int v = hexval(*p);
      // The first digit of a pair assigns the high half and the second ORs in the low half, so nib
      // counts digits and nib / 2 is the current byte.
      if (nib % 2 == 0)
        buf[nib / 2] = (uint8_t)(v << 4);
      else
        buf[nib / 2] |= (uint8_t)v;
      nib++;
      prevdot = false;
    } else if (*p == '.') {
      if (prevdot) return fail(-1, err, err_size, "consecutive '.' not allowed");
      if (nib % 2) return fail(-1, err, err_size, "'.' character not on byte boundary");
      prevdot = true;
    } else {
      break;
    }
  }
  if (*p && *p != '/') return fail(-1, err, err_size, "Unexpected character in %s", kind);
  size_t nbytes = (nib + 1) / 2;
  if (out_len) *out_len = (uint8_t)nbytes;
  if (!(flags & PARSE_ISO_NSAP)) {
    if (*p != '/') return fail(-1, err, err_size, "Missing prefix length");
    // Each digit is four bits, so 38 digits make 152 bits and pass, while 39 make 156 and fail.
    if (4 * nib >= 153) return fail(-2, err, err_size, "%s too long", kind);
    if (prefix_len) *prefix_len = (uint16_t)(4 * nib);
    const char *s = p + 1;
    if (!all_digits(s)) return fail(-1, err, err_size, "Invalid prefix length");
    // More than four digits are replaced by 1000, which fails the next check without converting a
    // huge number.
    unsigned long v = strlen(s) > 4 ? 1000 : strtoul(s, nullptr, 10);
    if (v > 152) return fail(-2, err, err_size, "Prefix length too long");
    // Every bit beyond the prefix must be zero. "49.0001/24" passes, but "49.0001/16" fails
    // because the third byte, 01, lies past bit 16. Bits are numbered from the top of the first
    // byte.
    for (size_t bit = v; bit < 8 * nbytes; bit++)
      if (buf[bit / 8] & (0x80 >> (bit % 8)))
        return fail(-1, err, err_size, "host portion is not all zeroes");
    if (has_prefix) *has_prefix = 1;
    if (prefix_len) *prefix_len = (uint16_t)v;
    return 0;
  }
  if (*p == '/') return fail(-1, err, err_size, "ISO address should not have prefix length");
  // The minimum of eight bytes also keeps nbytes - 7 below from wrapping, as it is unsigned.
  if (nbytes < 8 || nib % 2)
    return fail(-1, err, err_size, "%s should be at least 8 bytes with even number of nibbles\n",
                kind);
  if (nbytes > 20) return fail(-1, err, err_size, "%s too long", kind);
  bool area0 = true, sys0 = true;
  // The last seven bytes are a six-byte system id and one final byte; everything before them is
  // the area. In 49.0001.0000.0000.0001.00 the area is 49 00 01 and the system id 00 00 00 00 00
  // 01. The final byte is not tested.
  for (size_t i = 0; i + 7 < nbytes; i++)
    area0 = area0 && buf[i] == 0;
  for (size_t i = nbytes - 7; i < nbytes - 1; i++)
    sys0 = sys0 && buf[i] == 0;
  if (area0) return fail(-2, err, err_size, "Invalid area address in %s", kind);
  if (sys0) return fail(-2, err, err_size, "Invalid system-id in %s", kind);
  return 0;
}

// Accepts three dot-separated hex groups of up to 16 bits. Short groups are padded on the left, so
// "1.2.3" becomes 0001.0002.0003. out is written only on success and may be null.
extern "C" int parse_iso_sysid(const char *str, uint8_t *out, int out_size, char *err,
                               size_t err_size) {
  // The full form "xxxx.xxxx.xxxx" has 14 characters, the longest text allowed.
  if (!str || strlen(str) >= 15) return fail(-1, err, err_size, "Passed sysid string too large");
  if (out_size < ISO_SYSID_LEN) return fail(-1, err, err_size, "Passed sysid size too small");
  uint8_t id[ISO_SYSID_LEN] = {};
  const char *p = str;
  int groups = 0;
  for (;;) {
    // Demanding a digit here rejects empty groups, a trailing dot and a fourth group, and keeps
    // strtoul from skipping blanks or a sign.
    if (groups == 3 || !isx(*p)) return fail(-1, err, err_size, "Invalid system-id string");
    char *end = nullptr;
    unsigned long v = strtoul(p, &end, 16);
    if (*end && *end != '.')
      return fail(-1, err, err_size, "Unexpected character in system-id '%c'", *end);
    if (v > 0xffff)
      return fail(-1, err, err_size, "Unexpected number of hex characters in system-id");
    id[2 * groups] = (uint8_t)(v >> 8);
    id[2 * groups + 1] = (uint8_t)v;
    groups++;
    if (!*end) break;
    p = end + 1;
  }
  if (groups < 3) return fail(-1, err, err_size, "Invalid system-id string");
  static const uint8_t zero[ISO_SYSID_LEN] = {};
  if (!memcmp(id, zero, sizeof id)) return fail(-2, err, err_size, "system-id cannot be all zeros");
  if (out) memcpy(out, id, sizeof id);
  return 0;
}

// A cheap look at the shape: at least 16 hex digits (eight bytes) and four dots, with at most one
// slash. It ignores where they stand, so a match may still fail in parse_iso_addr.
extern "C" int parse_is_iso_addr(const char *str) {
  if (!str || !*str) return 0;
  int slashes = 0, dots = 0, hex = 0;
  for (const char *p = str; *p; p++) {
    if (isx(*p))
      hex++;
    else if (*p == '.')
      dots++;
    else if (*p == '/')
      slashes++;
    else
      return 0;
  }
  return slashes <= 1 && dots >= 4 && hex >= 16;
}

// True for exactly three groups of one to four hex digits. The terminating NUL closes the last
// group just as a dot would, so a trailing dot leaves an empty group and fails.
extern "C" int parse_is_iso_sysid(const char *str) {
  if (!str) return 0;
  int groups = 0, len = 0;
  for (const char *p = str;; p++) {
    if (isx(*p)) {
      if (++len > 4) return 0;
    } else if (*p == '.' || *p == '\0') {
      if (len == 0) return 0;
      groups++;
      len = 0;
      if (!*p) break;
    } else {
      return 0;
    }
  }
  return groups == 3;
}

namespace {

int range_fail(char *err, size_t err_size, const char *what, unsigned long long v,
               unsigned long long lo, unsigned long long hi) {
  return fail(1, err, err_size, "Invalid %s value at '%u' not in range %u to %u", what, (unsigned)v,
              (unsigned)lo, (unsigned)hi);
}

// Reads the digits in [s, end), which callers have already checked. Stopping early on large values
// keeps the 64-bit total from wrapping back into a valid range.
unsigned long long read_dec(const char *s, const char *end) {
  unsigned long long v = 0;
  for (; s < end; s++) {
    v = v * 10 + (unsigned)(*s - '0');
    if (v > 0xffffffffffULL) return v; // large enough to fail every range
  }
  return v;
}

} // namespace

// Splits "admin:number" and packs it into two host-order words. The form of admin picks the type:
// plain digits give 0, an IP address 1, and "70000L" or "1.10" 2. Returns 0 or 1, and the outputs,
// each of which may be null, are set only on success.
extern "C" int parse_inetvpn_rd(const char *str, uint32_t *type, uint32_t *word1, uint32_t *word2,
                                char *err, size_t err_size) {
  if (!str || !strchr(str, ':')) return fail(1, err, err_size, "Invalid RD format: '%s'", str);
  char text[130];
  snprintf(text, sizeof text, "%s", str);
  // Splitting at the first colon leaves any later one in num, where the digit check refuses it.
  char *colon = strchr(text, ':');
  if (!colon) return fail(1, err, err_size, "Invalid RD format: '%s'", str);
  *colon = '\0';
  const char *admin = text, *num = colon + 1;
  size_t alen = strlen(admin);
  uint32_t t;
  unsigned long long as = 0, limit_as = 0, limit_num;
  const char *dot = strchr(admin, '.');
  bool digits = true;
  for (const char *q = admin; *q; q++)
    digits = digits && isd(*q);
  // The trailing L makes even a small number type 2; at least one digit must precede it.
  bool ldigits = alen >= 2 && admin[alen - 1] == 'L';
  for (size_t i = 0; ldigits && i + 1 < alen; i++)
    ldigits = isd(admin[i]);
  bool asdot = false;
  // Exactly one dot with digits on both sides is an AS number in two halves. A dotted quad has
  // more dots and falls through to the IP case.
  if (dot && dot > admin && dot[1] && !strchr(dot + 1, '.')) {
    asdot = true;
    for (const char *q = admin; *q; q++)
      asdot = asdot && (isd(*q) || q == dot);
  }
  if (digits) {
    t = 0;
    as = read_dec(admin, admin + alen);
    limit_as = 65535;
    limit_num = 4294967295ULL;
  } else if (ldigits) {
    t = 2;
    as = read_dec(admin, admin + alen - 1);
    limit_as = 4294967295ULL;
    limit_num = 65535;
  } else if (asdot) {
    t = 2;
    unsigned long long hi = read_dec(admin, dot), lo = read_dec(dot + 1, admin + alen);
    // Each half must fit 16 bits before they are joined, or a large low half would spill into the
    // high one. "1.10" becomes 1 << 16 | 10, which is 65546.
    if (hi > 65535) return range_fail(err, err_size, "autonomous system", hi, 0, 65535);
    if (lo > 65535) return range_fail(err, err_size, "autonomous system", lo, 0, 65535);
    as = hi << 16 | lo;
    limit_as = 4294967295ULL;
    limit_num = 65535;
  } else {
    t = 1;
    limit_num = 65535;
  }
  // AS number 0 is refused. An empty admin part also ends here, since it passes as digits and
  // reads as 0.
  if (t != 1 && (as < 1 || as > limit_as))
    return range_fail(err, err_size, "autonomous system", as, 1, limit_as);
  if (!all_digits(num)) return fail(1, err, err_size, "Invalid route-distinguisher: %s", str);
  unsigned long long n = read_dec(num, num + strlen(num));
  if (n > limit_num) return range_fail(err, err_size, "RD number", n, 0, limit_num);
  uint32_t adm = (uint32_t)as;
  if (t == 1) {
    struct in_addr ia;
    if (!inet_aton(admin, &ia))
      return fail(1, err, err_size, "Invalid IP address in route-distingusher: %s", str);
    // Converted to host order because the packing below works with shifts.
    adm = ntohl(ia.s_addr);
  }
  uint32_t w1, w2;
  if (t == 0) {
    w1 = adm;
    w2 = (uint32_t)n;
  } else {
    w1 = t << 16 | adm >> 16;
    w2 = (adm & 0xffff) << 16 | (uint32_t)n;
  }
  if (type) *type = t;
  if (word1) *word1 = w1;
  if (word2) *word2 = w2;
  return 0;
}

// Counts "::" pairs after an optional leading one. Two separate the route distinguisher, type and
// address, as in "1:2::1::10"; a third can be the zero gap inside the address.
extern "C" int parse_is_atmvpn(const char *str) {
  if (!str) return 0;
  const char *p = str;
  if (p[0] == ':' && p[1] == ':') p += 2;
  int n = 0;
  while ((p = strstr(p, "::"))) {
    n++;
    p += 2;
  }
  return n == 2 || n == 3;
}

// Cuts a private copy of the text at its separators, parses each part, and fills rec only once
// everything has passed. rec and pfxlen may both be null.
extern "C" int parse_atmvpn(const char *str, atmvpn_addr_t *rec, uint32_t *pfxlen, char *err,
                            size_t err_size) {
  if (!parse_is_atmvpn(str)) return fail(1, err, err_size, "Invalid ATM VPN address '%s'", str);
  char text[130];
  snprintf(text, sizeof text, "%s", str);
  unsigned total = 255;
  if (char *slash = strchr(text, '/')) {
    *slash = '\0';
    const char *s = slash + 1;
    // The written length covers only the address, while total also counts the 64 distinguisher
    // bits and 8 type bits before it. "/24" becomes 96, and "/183" is the largest accepted since
    // 183 + 72 is 255.
    if (!all_digits(s) || strlen(s) > 3 || strtoul(s, nullptr, 10) + 72 > 255)
      return fail(1, err, err_size, "Invalid prefix length");
    total = (unsigned)strtoul(s, nullptr, 10) + 72;
  }
  char *sep1 = text[0] == ':' && text[1] == ':' ? strstr(text + 2, "::") : strstr(text, "::");
  if (!sep1) return fail(1, err, err_size, "Invalid ATM VPN address '%s'", str);
  *sep1 = '\0';
  char *typ = sep1 + 2;
  char *sep2 = strstr(typ, "::");
  if (!sep2) return fail(1, err, err_size, "Invalid ATM VPN address '%s'", str);
  *sep2 = '\0';
  char *addr = sep2 + 2;
  atmvpn_addr_t scratch;
  atmvpn_addr_t *r = rec ? rec : &scratch;
  uint32_t rdtype, w1, w2;
  // parse_inetvpn_rd has already written the message, so only the code is returned.
  if (parse_inetvpn_rd(text, &rdtype, &w1, &w2, err, err_size)) return 1;
  if (!all_digits(typ)) return fail(1, err, err_size, "Invalid address type '%s'", typ);
  unsigned long tv = strlen(typ) > 4 ? 100000 : strtoul(typ, nullptr, 0);
  if (tv < 1 || tv > 255) return range_fail(err, err_size, "Address type", tv, 1, 255);
  uint8_t bytes[ATMVPN_ADDR_LEN] = {};
  int nb = 0, gap = -1;
  char *save = nullptr;
  // Split at every ':' keeping empty components.
  for (char *c = addr;; c = save + 1) {
    save = strchr(c, ':');
    if (save) *save = '\0';
    // An empty component comes from "::" and marks where zeros go; only one is allowed.
    if (!*c) {
      if (gap >= 0) return fail(1, err, err_size, "Too many double colons in address");
      gap = nb;
    } else if (strchr(c, '.')) {
      struct in_addr ia;
      if (!inet_aton(c, &ia)) return fail(1, err, err_size, "Invalid address component '%s'", c);
      if (nb + 4 > ATMVPN_ADDR_LEN) return fail(1, err, err_size, "Invalid address length");
      // A dotted component supplies four bytes at once; s_addr is already in network order, so it
      // is copied as it stands.
      memcpy(bytes + nb, &ia.s_addr, 4);
      nb += 4;
    } else {
      char *end = nullptr;
      // A component must start with a digit, so hex needs the 0x prefix: "0x1f" is 31, while "ff"
      // leaves end null and is refused.
      unsigned long v = isd(*c) ? strtoul(c, &end, 0) : 256;
      if (!end || *end || v > 255)
        return fail(1, err, err_size, "Invalid address component '%s'", c);
      if (nb + 1 > ATMVPN_ADDR_LEN) return fail(1, err, err_size, "Invalid address length");
      bytes[nb++] = (uint8_t)v;
    }
    if (!save) break;
  }
  // Moves the bytes after the gap to the end and zeroes the space between. With no gap, a short
  // address keeps its bytes at the front and zeros behind them.
  if (gap >= 0) {
    int after = nb - gap;
    memmove(bytes + ATMVPN_ADDR_LEN - after, bytes + gap, (size_t)after);
    memset(bytes + gap, 0, (size_t)(ATMVPN_ADDR_LEN - after - gap));
  }
  // Takes the 72 leading bits off again to index the address alone; a set bit past the prefix
  // rejects the text.
  for (unsigned bit = total - 72; bit < 8 * ATMVPN_ADDR_LEN; bit++)
    if (bytes[bit / 8] & (0x80 >> (bit % 8)))
      return fail(1, err, err_size, "Address does not match prefix");
  r->rd_word1 = w1;
  r->rd_word2 = w2;
  r->type = (uint8_t)tv;
  memcpy(r->addr, bytes, sizeof bytes);
  if (pfxlen) *pfxlen = total;
  return 0;
}

extern "C" int format_mac_addr(char *buf, size_t size, const uint8_t *m, int has_prefix,
                               uint8_t prefix) {
  if (has_prefix)
    return snprintf(buf, size, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x/%d", m[0], m[1], m[2], m[3],
                    m[4], m[5], prefix);
  return snprintf(buf, size, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
}

// The return value counts the final '\0', which is printed through %c as the last byte's
// delimiter: three bytes in 'x' style give 9. Any style other than 'x' prints decimal.
extern "C" int format_delim_addr(char *buf, size_t size, const uint8_t *bytes, char delim,
                                 int count, char style) {
  if (count <= 0) return 0;
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    char c = i + 1 < count ? delim : '\0';
    // Once the buffer is full or absent, snprintf gets a null pointer and size 0, so it only
    // measures and total still ends up as the full length needed.
    bool room = buf && total < size;
    int n =
        style == 'x'
            ? snprintf(room ? buf + total : nullptr, room ? size - total : 0, "%02x%c", bytes[i], c)
            : snprintf(room ? buf + total : nullptr, room ? size - total : 0, "%d%c", bytes[i], c);
    if (n < 0) return (int)total;
    total += (size_t)n;
  }
  return (int)total;
}

namespace {

// Adds one piece through snprintf_safe; pieces after a cut write nothing.
struct Pieces {
  char *buf;
  size_t size;
  size_t pos = 0;
  void add(const char *fmt, unsigned v, const char *tail = "") {
    if (pos >= size) return;
    pos += (size_t)snprintf_safe(buf + pos, (unsigned)(size - pos), fmt, v, tail);
  }
};

} // namespace

extern "C" int format_esi(char *buf, size_t size, const uint8_t *esi) {
  if (!buf || !size) return 0;
  Pieces p{buf, size};
  for (int i = 0; i < ESI_LEN; i++)
    p.add("%2.2x%s", esi[i], i + 1 < ESI_LEN ? ":" : "");
  return (int)p.pos;
}

// Puts a dot after the first byte and then after every second one, so 49 00 01 prints as
// "49.0001". A zero-length prefix prints as "0/0" whatever the bytes are.
extern "C" int format_iso_addr(const uint8_t *bytes, uint8_t len, uint8_t has_prefix,
                               uint16_t prefix_len, char *buf, size_t size) {
  if (!buf || !size) return 0;
  Pieces p{buf, size};
  buf[0] = '\0';
  if (has_prefix && prefix_len == 0) {
    p.add("%u/0%s", 0);
    return (int)p.pos;
  }
  if (len == 0) p.add("%u%s", 0);
  for (unsigned i = 0; i < len; i++)
    p.add("%02x%s", bytes[i], (i % 2 == 0 && i + 1 < len) ? "." : "");
  if (has_prefix) p.add("/%d%s", prefix_len);
  return (int)p.pos;
}

extern "C" int format_iso_sysid(const uint8_t *id, char *buf, size_t size) {
  if (!buf || !size) return 0;
  Pieces p{buf, size};
  for (int i = 0; i < ISO_SYSID_LEN; i++)
    p.add("%02x%s", id[i], (i == 1 || i == 3) ? "." : "");
  return (int)p.pos;
}

// Ends the process through abort after logging the failed expression and the current errno text,
// so code after a failed check never runs.
[[noreturn]] void addr_insist_failed(const char *file, int line, const char *expr) {
  logging(0, "%s:%d: insist '%s' failed: %s", file, line, expr, plat_strerror(errno));
  abort();
}
