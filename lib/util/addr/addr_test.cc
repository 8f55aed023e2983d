/*
 * Fixes the behaviour of the address library down to return codes, errno and exact error texts,
 * mostly through tables of input text and expected result. In the IP, MAC, ESI and ISO tables a
 * successful parse is formatted back and compared as text, so a failing row can point to either
 * the parser or the formatter. The other tables compare the parsed bytes or words directly.
 * Parsers of route distinguishers and ATM VPN addresses report failure as 1, the others shown here
 * as -1 or -2. Each test has its own buffers and depends on no other test.
 */
#include <quarn/addr.h>

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <quarn/plat_const.h>

namespace {

// The outcome of one parse_ipaddr() call. af holds the family asked for and then the one decided
// on; addr is set only on success.
struct IpResult {
  int rc, af;
  std::string addr, err;
  int pfxseen, pfxlen, maskseen;
  uint8_t mask[16];
};

// With af 0 the text decides the family. The address is formatted without prefix or mask, so those
// are checked through their own fields. The formatter runs only after a success, so it cannot
// disturb the errno that a failed parse leaves for the caller to check.
IpResult Ip(const char *text, uint32_t flags, int af = 0) {
  IpResult r{};
  uint8_t a[16] = {};
  char err[256] = "";
  r.af = af;
  r.rc = parse_ipaddr(&r.af, text, flags, a, sizeof a, &r.pfxseen, &r.pfxlen, &r.maskseen, r.mask,
                      sizeof r.mask, err, sizeof err);
  r.err = err;
  char t[64] = "";
  if (!r.rc) format_ipaddr(r.af, a, 0, 0, 0, 0, nullptr, t, sizeof t);
  r.addr = t;
  return r;
}

TEST(ParseIpaddr, FlagTable) {
  struct Case {
    const char *text;
    uint32_t flags;
    int rc;
    const char *addr_or_err; // formatted address on success, else the error text
    // Compared only when rc is 0. A text without a prefix expects the full length, 32 or 128, but
    // the keywords default and all expect 0.
    int pfxlen;
  } cases[] = {
      {"10.1/16", 0x1, 0, "10.1.0.0", 16},
      {"10.1/16", 0x5, -2, "missing information in ip address: '10.1'", 0},
      {"10.1.2.3", 0x4, 0, "10.1.2.3", 32},
      {"10.0.0.1/24", 0x81, -2, "host portion is not zero (10.0.0.0/24)", 0},
      {"10.0.0.0/24", 0x81, 0, "10.0.0.0", 24},
      {"10.0.0.1/0", 0x81, -2, "host portion is not zero (0.0.0.0/0)", 0},
      {"0.0.0.0/0", 0x81, 0, "0.0.0.0", 0},
      {"10.0.0.1/24", 0x0, -2, "invalid input at '/24' in ip address '10.0.0.1/24'", 0},
      {"300.1.1.1", 0, -2, "invalid value '300' in ip address: '300.1.1.1'", 0},
      {"300.1.1.x", 0, -1, "invalid value '300' in ip address: '300.1.1.x'", 0},
      {"1.2.3.4.5", 0, -1, "invalid input at '.5' in ip address '1.2.3.4.5'", 0},
      {"1..2", 0, -1, "invalid input at '.2' in ip address: '1..2'", 0},
      {"", 0, -1, "ip address is not specified", 0},
      {"0xffffffff", 0, 0, "255.255.255.255", 32},
      {"0xFFFFFFFF", 0, 0, "255.255.255.255", 32},
      {"0x1ffffffff", 0, -1, "invalid hexadecimal ip address: '0x1ffffffff'", 0},
      {"0x", 0, -1, "invalid hexadecimal ip address: '0x'", 0},
      {"167772161", 0x20, 0, "10.0.0.1", 32},
      {"167772161", 0, -2, "invalid value '167772161' in ip address: '167772161'", 0},
      {"10.1.", 0, 0, "10.1.0.0", 32},
      {"default", 0x10, 0, "0.0.0.0", 0},
      {"all", 0x10, 0, "0.0.0.0", 0},
      {"default", 0, -1, "invalid input at 'default' in ip address: 'default'", 0},
      {"10.0.0.0", 0x2, -2, "missing required prefix length in address '10.0.0.0'", 0},
      {"10.0.0.0", 0xa, -2, "missing required prefix length or mask in address '10.0.0.0'", 0},
      {"10.0.0.0/33", 0x1, -2, "prefix length '33' is larger than 32 in address '10.0.0.0/33'", 0},
      {"10.0.0.0/", 0x1, -2, "missing or invalid prefix length in address '10.0.0.0/'", 0},
      {"10.0.0.0/-1", 0x1, -2, "missing or invalid prefix length '-1' in address '10.0.0.0/-1'", 0},
      {"10.0.0.0/8x", 0x1, -2, "invalid input at 'x' in address '10.0.0.0/8x'", 0},
      {"10.0.0.0/0x8", 0x1, 0, "10.0.0.0", 8}, // base 0
      {"10.0.0.0/255.0.0.0", 0x1, -2,
       "invalid input at '/255.0.0.0' in address '10.0.0.0/255.0.0.0'", 0},
      {"10.0.0.1/255.0.0.0", 0x89, -2, "masked bits are not zero (10.0.0.0/255.0.0.0)", 0},
      {"10.0.0.0/255.300.0.0", 0x9, -2, "invalid value '300' in ip netmask: '255.300.0.0'", 0},
      {"10.0.0.0/24/5", 0x1, -2, "invalid input at '/5' in address '10.0.0.0/24/5'", 0},
      {"1.2.3.4/123456789012345678901234", 0x1, -1,
       "too long to be a valid ip address: '1.2.3.4/123456789012345678901234'", 0},
      {"1.2.3.4/12345678901234567890123", 0x1, -2,
       "prefix length '18446744073709551615' is larger than 32 in address "
       "'1.2.3.4/12345678901234567890123'",
       0},
      {"224.1.1.1", 0x100, 0, "224.1.1.1", 32},
      {"10.1.1.1", 0x100, -2, "invalid multicast address - '10.1.1.1'", 0},
      {"127.0.0.1", 0x400, -2, "martian address not allowed - '127.0.0.1'", 0},
      {"192.0.0.9", 0x400, -2, "martian address not allowed - '192.0.0.9'", 0},
      {"240.0.0.1", 0x400, -2, "martian address not allowed - '240.0.0.1'", 0},
      {"192.0.1.9", 0x400, 0, "192.0.1.9", 32},
      {"255.255.255.255", 0x800, -2, "invalid unicast address - '255.255.255.255'", 0},
      {"239.1.1.1", 0x800, -2, "invalid unicast address - '239.1.1.1'", 0},
      {"8.8.8.8", 0xc00, 0, "8.8.8.8", 32},
      {"fe80::/64", 0x81, 0, "fe80::", 64},
      {"fe80::1/64", 0x81, -2, "host portion of 'fe80::1/64' must be zero", 0},
      {"fe80::1/129", 0x1, -2, "prefix length '129' is larger than 128 in address 'fe80::1/129'",
       0},
      {"fe80::1/ffff::", 0x1, -2, "invalid input at '/ffff::' in address 'fe80::1/ffff::'", 0},
      {"fe80::1/ffff::", 0x89, -2, "masked bits of 'fe80::1/ffff::' must be zero", 0},
      {"fe80::/ffff::", 0x89, 0, "fe80::", 128},
      {"fe80::/ffff:::", 0x9, -2, "'ffff:::' is not a valid ipv6 mask", 0},
      {"fe80::zz", 0, -1, "'fe80::zz' is not a valid ipv6 address", 0},
      {"ff02::1", 0x100, 0, "ff02::1", 128},
      {"::", 0x800, -2, "invalid unicast address - '::'", 0},
      {"fe80::1", 0x2, -2, "missing required prefix length in address 'fe80::1'", 0},
  };
  for (const auto &c : cases) {
    IpResult r = Ip(c.text, c.flags);
    EXPECT_EQ(r.rc, c.rc) << c.text << " flags " << c.flags << ": " << r.err;
    if (c.rc == 0) {
      EXPECT_EQ(r.addr, c.addr_or_err) << c.text;
      EXPECT_EQ(r.pfxlen, c.pfxlen) << c.text;
    } else {
      EXPECT_EQ(r.err, c.addr_or_err) << c.text;
      // Both -1 and -2 leave EINVAL for the rows of this table; other errno values are covered in
      // BufferAndFamilyErrors.
      EXPECT_EQ(errno, EINVAL) << c.text;
    }
  }
}

// The family goes in as 0 and comes back decided: dotted text gives inet and text with colons
// inet6.
TEST(ParseIpaddr, FamilyDecisionAndOutputs) {
  IpResult r = Ip("10.1/16", 0x1);
  EXPECT_EQ(r.af, QUARN_AF_INET);
  EXPECT_EQ(r.pfxseen, 1);
  EXPECT_EQ(Ip("::1", 0).af, QUARN_AF_INET6);
  // Other families only choose the syntax.
  EXPECT_EQ(Ip("1.2.3.4", 0, 73).rc, 0);
  // 131 takes the colon syntax, so the dotted text on the next line fails under it, although 73
  // accepts the same text.
  EXPECT_EQ(Ip("::1", 0, 131).rc, 0);
  EXPECT_EQ(Ip("1.2.3.4", 0, 131).rc, -1);
  // Null outputs use scratch.
  int af = 0;
  EXPECT_EQ(parse_ipaddr(&af, "10.0.0.0/8", 0x1, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0,
                         nullptr, 0),
            0);
  // A keyword comes back through the mask: maskseen is 1 and the first four bytes hold a special
  // value instead of a netmask. They are copied out because a byte array need not be aligned for a
  // uint32_t.
  r = Ip("any-unicast", 0x200);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.maskseen, 1);
  uint32_t m;
  memcpy(&m, r.mask, 4);
  EXPECT_EQ(m, PARSE_IP_MASK_ANY_UNICAST);
  r = Ip("10.0.0.0/255.255.0.0", 0x9);
  EXPECT_EQ(r.maskseen, 1);
  EXPECT_EQ(r.pfxseen, 0);
  EXPECT_EQ(r.mask[1], 255);
  EXPECT_EQ(r.mask[2], 0);
}

// Lack of room gives -2 with ENOSPC, an unknown family -1 with EAFNOSUPPORT. af is set again
// before each call because the parser can write to it.
TEST(ParseIpaddr, BufferAndFamilyErrors) {
  char err[128];
  uint8_t a[16];
  int af = QUARN_AF_INET6;
  // Four bytes would hold an IPv4 address, but an IPv6 one needs 16.
  EXPECT_EQ(
      parse_ipaddr(&af, "::1", 0, a, 4, nullptr, nullptr, nullptr, nullptr, 0, err, sizeof err),
      -2);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(err, "'address' not large enough to hold result");
  af = QUARN_AF_INET;
  // The mask size is checked even though this text has no mask: 3 bytes are one short of an IPv4
  // mask.
  EXPECT_EQ(parse_ipaddr(&af, "1.2.3.4", 0, a, 4, nullptr, nullptr, nullptr, a, 3, err, sizeof err),
            -2);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(err, "'mask' not large enough to hold result");
  af = 5;
  EXPECT_EQ(parse_ipaddr(&af, "1.2.3.4", 0, a, 16, nullptr, nullptr, nullptr, nullptr, 0, err,
                         sizeof err),
            -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_STREQ(err, "unsupported address family");
  // A NULL error buffer keeps the failure.
  af = 0;
  EXPECT_EQ(
      parse_ipaddr(&af, "300.1.1.1", 0, a, 16, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
      -2);
}

// A null text or family pointer ends the process instead of returning a code, unlike null outputs,
// which are allowed. EXPECT_DEATH runs the call in a child process and matches the pattern against
// its stderr. The DeathTest ending makes GoogleTest run this suite ahead of ordinary ones.
TEST(ParseIpaddrDeathTest, NullArgumentsAreInvariants) {
  int af = 0;
  EXPECT_DEATH(
      parse_ipaddr(&af, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
      "insist 'str != NULL' failed");
  EXPECT_DEATH(parse_ipaddr(nullptr, "1.2.3.4", 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                            0, nullptr, 0),
               "insist 'af != NULL' failed");
}

// One byte changes at a time, so each step shows which leading bits decide the type: fe80 is
// link-local, fec0 site-local, ffc0 multicast and 20c0 none of these. A null address counts as
// unspecified. Family 73 is not unicast even with an address that passes as inet.
TEST(AddrTypes, UnicastAndIpv6Type) {
  uint8_t v4[4] = {10, 0, 0, 1}, bc[4] = {255, 255, 255, 255};
  EXPECT_TRUE(parse_ipaddr_is_unicast(QUARN_AF_INET, v4));
  EXPECT_FALSE(parse_ipaddr_is_unicast(QUARN_AF_INET, bc));
  EXPECT_FALSE(parse_ipaddr_is_unicast(73, v4));
  uint8_t v6[16] = {0xfe, 0x80};
  EXPECT_EQ(ipv6_address_type(v6), IPV6_ADDR_LINK_LOCAL);
  v6[1] = 0xc0;
  EXPECT_EQ(ipv6_address_type(v6), IPV6_ADDR_SITE_LOCAL);
  v6[0] = 0xff;
  EXPECT_EQ(ipv6_address_type(v6), IPV6_ADDR_MULTICAST);
  v6[0] = 0x20;
  EXPECT_EQ(ipv6_address_type(v6), IPV6_ADDR_OTHER);
  uint8_t z[16] = {};
  EXPECT_EQ(ipv6_address_type(z), IPV6_ADDR_UNSPECIFIED);
  EXPECT_EQ(ipv6_address_type(nullptr), IPV6_ADDR_UNSPECIFIED);
}

TEST(FormatIpaddr, RoomAndForms) {
  uint8_t a[4] = {10, 0, 0, 1};
  char buf[64];
  // The fill makes a write beyond the stated size visible: buf[8] must still be Z after the call
  // that is given 8 bytes.
  memset(buf, 'Z', sizeof buf);
  errno = 0;
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 0, nullptr, buf, 8), 0u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(buf[8], 'Z');
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 0, nullptr, buf, 9), 8u);
  EXPECT_STREQ(buf, "10.0.0.1");
  // The argument after the address asks for padding: 15 characters of address, a slash and three
  // digits of prefix make 19.
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 1, 1, 8, 0, nullptr, buf, sizeof buf), 19u);
  EXPECT_STREQ(buf, "010.000.000.001/008");
  uint8_t m[4] = {255, 255, 0, 0};
  format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 1, m, buf, sizeof buf);
  EXPECT_STREQ(buf, "10.0.0.1/255.255.0.0");
  // A keyword value in the mask replaces the whole output, so the address is not printed.
  // any-multicast has 13 characters and needs a size of 14; any-unicast has 11 and fits in 12.
  uint32_t kw = PARSE_IP_MASK_ANY_MULTICAST;
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 1, &kw, buf, 13), 0u);
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 1, &kw, buf, 14), 13u);
  EXPECT_STREQ(buf, "any-multicast");
  kw = PARSE_IP_MASK_ANY_UNICAST;
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 1, &kw, buf, 12), 11u);
  errno = 0;
  EXPECT_EQ(format_ipaddr(7, a, 0, 0, 0, 0, nullptr, buf, sizeof buf), 0u);
  EXPECT_EQ(errno, EINVAL);
  // A null buffer counts as having no room, whatever size is given with it.
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET, a, 0, 0, 0, 0, nullptr, nullptr, 10), 0u);
  EXPECT_EQ(errno, ENOSPC);
  uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // fe80::1 has 7 characters and /64 adds 3. The same address without its prefix fails further
  // down with a size of 7, which leaves no place for the terminator.
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET6, v6, 0, 1, 64, 0, nullptr, buf, sizeof buf), 10u);
  EXPECT_STREQ(buf, "fe80::1/64");
  // Padding writes all eight groups with four digits and also widens the prefix to four digits,
  // where IPv4 uses three.
  format_ipaddr(QUARN_AF_INET6, v6, 1, 1, 64, 0, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "fe80:0000:0000:0000:0000:0000:0000:0001/0064");
  EXPECT_EQ(format_ipaddr(QUARN_AF_INET6, v6, 0, 0, 0, 0, nullptr, buf, 7), 0u);
  EXPECT_EQ(errno, ENOSPC);
  // The parse of any-multicast formats back as the keyword.
  IpResult r = Ip("any-multicast", 0x200);
  uint8_t zero[4] = {};
  format_ipaddr(QUARN_AF_INET, zero, 0, 0, 0, r.maskseen, r.mask, buf, sizeof buf);
  EXPECT_STREQ(buf, "any-multicast");
}

// A prefix is refused with flags 0 and read with flag 1, where a text without one gets /48. Flag 4
// accepts only multicast and flag 2 only unicast; the lowest bit of the first octet makes the
// difference, set in 01 and clear in 00.
TEST(Mac, ParseTable) {
  struct Case {
    const char *text;
    uint8_t flags;
    int rc;
    const char *out_or_err;
  } cases[] = {
      {"0:1:2:3:4:5", 0, 0, "00:01:02:03:04:05"},
      {"0012.3456.789a", 0, 0, "00:12:34:56:78:9a"},
      {"00:12:34:56:78:9A", 0, 0, "00:12:34:56:78:9a"},
      {"001234567890", 0, 0, "00:12:34:56:78:90"},
      {"00:12:34:56:78", 0, -1, "Incomplete mac address"},
      {"00:12:34:56:78:9g", 0, -1, "Invalid character 'g'"},
      {"00:12:34:56:78:90:", 0, -1, "Unexpected characters"},
      {"00:12:34:56:78:90/48", 0, -2, "Address prefix not allowed"},
      {"00:12:34:56:78:90/24", 1, 0, "00:12:34:56:78:90/24"},
      {"00:12:34:56:78:90", 1, 0, "00:12:34:56:78:90/48"},
      {"00:12:34:56:78:90/49", 1, -2, "Invalid mac prefix '49'"},
      {"00:12:34:56:78:90/", 1, -1, "Missing mac prefix"},
      {"00:12:34:56:78:90/4x", 1, -1, "Unexpected trailing characters"},
      {"00:12:34:56:78:90", 4, -2, "Invalid multicast mac address"},
      {"01:00:5e:00:00:01", 4, 0, "01:00:5e:00:00:01"},
      {"01:00:5e:00:00:01", 2, -2, "Invalid unicast mac address"},
  };
  for (const auto &c : cases) {
    uint8_t m[6];
    // Starts nonzero so that a successful parse has to clear it: the formatter is given this
    // value, and rows with flags 0 expect no prefix in the output.
    uint32_t hp = 7;
    uint8_t pfx = 0;
    char err[128] = "", out[64] = "";
    int rc = parse_mac_addr(c.text, c.flags, m, &hp, &pfx, err, sizeof err);
    EXPECT_EQ(rc, c.rc) << c.text << ": " << err;
    if (!rc) {
      format_mac_addr(out, sizeof out, m, (int)hp, pfx);
      EXPECT_STREQ(out, c.out_or_err) << c.text;
    } else {
      EXPECT_STREQ(err, c.out_or_err) << c.text;
    }
  }
}

// count means different things to the two parsers. For decimal it is an upper limit, so 1:2 passes
// with a count of 4; for hex it is the exact number of bytes, so 0a is incomplete with a count of
// 2. An empty decimal part reads as zero, and hex digits may also come without delimiters.
TEST(Delim, ParseAndFormat) {
  struct Case {
    const char *text;
    bool hex;
    int count, rc;
    const char *err;
    uint8_t b0, b1;
  } cases[] = {
      {"10.0.0.1", false, 4, 0, "", 10, 0},
      {"1:2", false, 4, 0, "", 1, 2},
      {"1..2", false, 4, 0, "", 1, 0},
      {"256.1", false, 4, -1, "Address out-of-range", 0, 0},
      {"1.2.3.4.", false, 4, -1, "Unexpected character '.'", 0, 0},
      {"1.x", false, 4, -1, "Invalid character 'x'", 0, 0},
      {"1.2.3.4", false, 1, -1, "Unexpected character '.'", 0, 0},
      {"1234", false, 1, -1, "Address out-of-range", 0, 0},
      {"1.2", false, 0, -2, "", 0, 0},
      {"0a:ff", true, 2, 0, "", 0x0a, 0xff},
      {"a:f", true, 2, 0, "", 0x0a, 0x0f},
      {"0aff", true, 2, 0, "", 0x0a, 0xff},
      {"0a", true, 2, -1, "Incomplete delimited address", 0, 0},
      {"0a:ff:", true, 2, -1, "Unexpected characters", 0, 0},
      {"0a:fg", true, 2, -1, "Invalid character 'g'", 0, 0},
  };
  for (const auto &c : cases) {
    uint8_t b[8];
    // The fill proves that expected zeros were really written, such as the middle byte of 1..2.
    memset(b, 0x55, sizeof b);
    char err[64] = "";
    int rc = c.hex ? parse_delim_hex_addr(c.text, b, err, sizeof err, c.count)
                   : parse_delim_dec_addr(c.text, b, err, sizeof err, c.count);
    EXPECT_EQ(rc, c.rc) << c.text;
    EXPECT_STREQ(err, c.err) << c.text;
    if (!rc) {
      EXPECT_EQ(b[0], c.b0) << c.text;
      EXPECT_EQ(b[1], c.b1) << c.text;
    }
  }
  uint8_t v[4] = {10, 0, 0, 1};
  char buf[32];
  EXPECT_EQ(format_delim_addr(buf, sizeof buf, v, '.', 4, 'd'), 9);
  EXPECT_STREQ(buf, "10.0.0.1");
  EXPECT_EQ(format_delim_addr(buf, sizeof buf, v, ':', 4, 'x'), 12);
  EXPECT_STREQ(buf, "0a:00:00:01");
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(format_delim_addr(buf, 5, v, '.', 4, 'd'), 9); // cut, full size needed
  EXPECT_STREQ(buf, "10.0");
  EXPECT_EQ(buf[5], 'Z');
  EXPECT_EQ(format_delim_addr(buf, sizeof buf, v, '.', 0, 'd'), 0);
}

// "::" stands for as many zero octets as it takes to reach 10: 1:2::9:a names four octets and
// gains six. With ten octets already given it is refused. All zeros and all ff are reserved, and a
// nonzero user argument also demands a first octet of 0.
TEST(Esi, ParseTable) {
  struct Case {
    const char *text;
    int user;
    const char *out_or_err;
  } cases[] = {
      {"::1", 0, "00:00:00:00:00:00:00:00:00:01"},
      {"1::", 0, "01:00:00:00:00:00:00:00:00:00"},
      {"1:2::9:a", 0, "01:02:00:00:00:00:00:00:09:0a"},
      {"0:1:2:3:4:5:6:7:8:9", 1, "00:01:02:03:04:05:06:07:08:09"},
      {"0:0:0:0:0:0:0:0:0:0", 0, "ESI value is reserved"},
      {"ff:ff:ff:ff:ff:ff:ff:ff:ff:ff", 0, "ESI value is reserved"},
      {"0:1:2:3:4:5:6:7:8:9:a", 0, "ESI is too long; length must be exactly 10 octets"},
      {"0:1:2:3:4:5:6:7:8", 0, "ESI is too short; length must be exactly 10 octets"},
      {":1", 0, "Unexpected ':' character"},
      {"1:2:", 0, "Unexpected ':' character"},
      {"1::2::3", 0,
       "Only one '::' sequence can appear in the ESI and it may not follow a ':' character"},
      {"1:::2", 0,
       "Only one '::' sequence can appear in the ESI and it may not follow a ':' character"},
      {"100::1", 0, "Values delimited by ':' characters must be in the range 0 to 0xff"},
      {"1::x", 0, "Invalid non-hexidecimal character found in ESI"},
      {"0:1:2:3:4:5:6:7:8:9::", 0, "Unexpected '::' sequence"},
      {"1:1:2:3:4:5:6:7:8:9", 1, "The first octet of a user-defined ESI must be 0"},
  };
  for (const auto &c : cases) {
    uint8_t e[ESI_LEN];
    char err[128] = "", out[64] = "";
    int rc = parse_esi(c.text, e, err, sizeof err, c.user);
    if (!rc) {
      // Ten octets make 20 digits and 9 colons; the terminator is not counted.
      EXPECT_EQ(format_esi(out, sizeof out, e), 29);
      EXPECT_STREQ(out, c.out_or_err) << c.text;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, c.out_or_err) << c.text;
    }
  }
  uint8_t e[ESI_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  char small[8];
  EXPECT_EQ(format_esi(small, sizeof small, e), 8); // cut: the result is the size
  EXPECT_STREQ(small, "01:02:0");
}

// PARSE_ISO_NSAP asks for a whole address and refuses a prefix length, while flags 0 demands one.
// The 18 digits of 490001192168001001 are 9 bytes and print without a selector; a tenth byte is
// printed as the selector. 49.0001 is 24 bits, so /24 fits, while /16 leaves the last byte 01 in
// the host portion and fails.
TEST(Iso, AddressPrefixAndSysid) {
  struct Case {
    const char *text;
    uint8_t flags;
    int rc;
    const char *out_or_err;
  } cases[] = {
      {"49.0001.1921.6800.1001.00", PARSE_ISO_NSAP, 0, "49.0001.1921.6800.1001.00"},
      {"490001192168001001", PARSE_ISO_NSAP, 0, "49.0001.1921.6800.1001"}, // no selector
      {"49.0001.0000.0000.0000.00", PARSE_ISO_NSAP, -2, "Invalid system-id in ISO NSAP"},
      {"00.0000.1921.6800.1001.00", PARSE_ISO_NSAP, -2, "Invalid area address in ISO NSAP"},
      {"49.0001.1921.6800.1001.0", PARSE_ISO_NSAP, -1,
       "ISO NSAP should be at least 8 bytes with even number of nibbles\n"},
      {"49.0001/8", PARSE_ISO_NSAP, -1, "ISO address should not have prefix length"},
      {"49..0001", PARSE_ISO_NSAP, -1, "consecutive '.' not allowed"},
      {"4.9", PARSE_ISO_NSAP, -1, "'.' character not on byte boundary"},
      {"x9", PARSE_ISO_NSAP, -1, "Unexpected character in ISO NSAP"},
      {"", PARSE_ISO_NSAP, -1, "Invalid ISO NSAP"},
      {"49.0001/24", 0, 0, "49.0001/24"},
      {"49.0001/16", 0, -1, "host portion is not all zeroes"},
      {"49.0001", 0, -1, "Missing prefix length"},
      {"49.0001/2x", 0, -1, "Invalid prefix length"},
      {"49.0001/153", 0, -2, "Prefix length too long"},
      {"0/0", 0, 0, "0/0"},
  };
  for (const auto &c : cases) {
    uint8_t b[21];
    // Holds the room in b on the way in and the number of bytes parsed on the way out, so it must
    // be set again for each row.
    uint8_t len = sizeof b;
    uint32_t hp = 0;
    uint16_t pl = 0;
    char err[128] = "", out[128] = "";
    int rc = parse_iso_addr(c.text, c.flags, b, &len, &hp, &pl, err, sizeof err);
    EXPECT_EQ(rc, c.rc) << c.text << ": " << err;
    if (!rc) {
      format_iso_addr(b, len, (uint8_t)hp, pl, out, sizeof out);
      EXPECT_STREQ(out, c.out_or_err) << c.text;
    } else {
      EXPECT_STREQ(err, c.out_or_err) << c.text;
    }
  }
  uint8_t id[6];
  char err[64], out[32];
  // Three groups of four digits and two dots make 14; the terminator is not counted.
  EXPECT_EQ(parse_iso_sysid("1921.6800.1001", id, sizeof id, err, sizeof err), 0);
  EXPECT_EQ(format_iso_sysid(id, out, sizeof out), 14);
  EXPECT_STREQ(out, "1921.6800.1001");
  // Groups may be shorter than four digits: 0.0.0 gets through the syntax checks and fails only
  // for being all zeros, with -2 instead of -1. With a size of 5 the well-formed 1.2.3 is refused
  // for its buffer alone.
  struct Bad {
    const char *text;
    int size, rc;
    const char *err;
  } bad[] = {
      {"1921.6800.1001.1", 6, -1, "Passed sysid string too large"},
      {"1.2.3", 5, -1, "Passed sysid size too small"},
      {"1.2", 6, -1, "Invalid system-id string"},
      {"1.2.3.4", 6, -1, "Invalid system-id string"},
      {"1.2..3", 6, -1, "Invalid system-id string"},
      {"1.2x.3", 6, -1, "Unexpected character in system-id 'x'"},
      {"1.12345.3", 6, -1, "Unexpected number of hex characters in system-id"},
      {"0.0.0", 6, -2, "system-id cannot be all zeros"},
  };
  for (const auto &c : bad) {
    // err is not cleared between rows, so each failure has to write its own message to match.
    EXPECT_EQ(parse_iso_sysid(c.text, id, c.size, err, sizeof err), c.rc) << c.text;
    EXPECT_STREQ(err, c.err) << c.text;
  }
  EXPECT_TRUE(parse_is_iso_sysid("1921.6800.1001"));
  EXPECT_FALSE(parse_is_iso_sysid("1921.6800"));
  EXPECT_FALSE(parse_is_iso_sysid("19210.6800.1001"));
  EXPECT_TRUE(parse_is_iso_addr("49.0001.1921.6800.1001.00"));
  EXPECT_FALSE(parse_is_iso_addr("49.0001.1921"));
  EXPECT_FALSE(parse_is_iso_addr("49.0001.1921.6800.1001.00/8/8"));
}

TEST(RouteDistinguisher, Table) {
  struct Case {
    const char *text;
    int rc;
    uint32_t type, w1, w2;
    const char *err;
  } cases[] = {
      {"65000:100", 0, 0, 65000, 100, ""},
      {"1.2:100", 0, 2, 2u << 16 | 1, 2u << 16 | 100, ""},
      {"70000L:5", 0, 2, 2u << 16 | 1, 4464u << 16 | 5, ""},
      {"10.1.1.1:7", 0, 1, 1u << 16 | 0x0a01, 0x0101u << 16 | 7, ""},
      {"10.1.1.1:70000", 1, 0, 0, 0, "Invalid RD number value at '70000' not in range 0 to 65535"},
      {"100", 1, 0, 0, 0, "Invalid RD format: '100'"},
      {"0:1", 1, 0, 0, 0, "Invalid autonomous system value at '0' not in range 1 to 65535"},
      {":1", 1, 0, 0, 0, "Invalid autonomous system value at '0' not in range 1 to 65535"},
      {"65536:1", 1, 0, 0, 0, "Invalid autonomous system value at '65536' not in range 1 to 65535"},
      {"65000:1x", 1, 0, 0, 0, "Invalid route-distinguisher: 65000:1x"},
      {"1L:65536", 1, 0, 0, 0, "Invalid RD number value at '65536' not in range 0 to 65535"},
      {"a.b.c:1", 1, 0, 0, 0, "Invalid IP address in route-distingusher: a.b.c:1"},
  };
  for (const auto &c : cases) {
    // 99 is not a type that a row expects, so a type of 0 shows that the parser wrote it.
    uint32_t t = 99, w1 = 0, w2 = 0;
    char err[128] = "";
    EXPECT_EQ(parse_inetvpn_rd(c.text, &t, &w1, &w2, err, sizeof err), c.rc) << c.text;
    EXPECT_STREQ(err, c.err) << c.text;
    if (!c.rc) {
      EXPECT_EQ(t, c.type) << c.text;
      EXPECT_EQ(w1, c.w1) << c.text;
      EXPECT_EQ(w2, c.w2) << c.text;
    }
  }
}

// A text has the form RD::type::address, so at least two "::" are needed after the start, and the
// address may hold one more.
TEST(AtmVpn, Table) {
  EXPECT_TRUE(parse_is_atmvpn("65000:1::5::1::2"));
  EXPECT_TRUE(parse_is_atmvpn("65000:1::5::1.2.3.4"));
  EXPECT_FALSE(parse_is_atmvpn("65000:1::5"));
  EXPECT_FALSE(parse_is_atmvpn("::65000:1::5")); // the leading one does not count
  atmvpn_addr_t r;
  // The fill shows which fields the parser leaves alone: lead must still read 0xeeeeeeee after a
  // success.
  memset(&r, 0xee, sizeof r);
  uint32_t pl = 0;
  char err[128] = "";
  // The bytes 10 1 2 3 4 fill the address from the front, "::" leaves zeros, and the 8 lands in
  // byte 22. Without a written prefix the length comes back as 255.
  ASSERT_EQ(parse_atmvpn("65000:7::3::10.1.2.3:4::8", &r, &pl, err, sizeof err), 0) << err;
  EXPECT_EQ(r.lead, 0xeeeeeeeeu);
  EXPECT_EQ(r.rd_word1, 65000u);
  EXPECT_EQ(r.rd_word2, 7u);
  EXPECT_EQ(r.type, 3);
  EXPECT_EQ(pl, 255u);
  EXPECT_EQ(r.addr[0], 10);
  EXPECT_EQ(r.addr[3], 3);
  EXPECT_EQ(r.addr[4], 4);
  EXPECT_EQ(r.addr[5], 0);
  EXPECT_EQ(r.addr[22], 8);
  // The length returned is not the one written: /8 comes back as 80. The extra 72 bits match two
  // 32-bit RD words and a type of 1 to 255 ahead of the address.
  ASSERT_EQ(parse_atmvpn("65000:7::3::10/8", &r, &pl, err, sizeof err), 0) << err;
  EXPECT_EQ(pl, 80u);
  // Bits beyond the prefix must be zero: 11:1/8 covers only the 11, so the 1 in the second byte is
  // refused. Six dotted groups make 24 bytes, more than an address can take.
  struct Bad {
    const char *text, *err;
  } bad[] = {
      {"65000:7::3", "Invalid ATM VPN address '65000:7::3'"},
      {"65000:7::3::1::", "Too many double colons in address"},
      {"65000:7::3::10/200", "Invalid prefix length"},
      {"65000:7::3::11:1/8", "Address does not match prefix"},
      {"65000:7::3::1::1", "Address does not match prefix"}, // the very last bit
      {"65000:7::0::2", "Invalid Address type value at '0' not in range 1 to 255"},
      {"65000:7::x::2", "Invalid address type 'x'"},
      {"65000:7::3::300", "Invalid address component '300'"},
      {"65000:7::3::1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4", "Invalid address length"},
      {"0:7::3::2", "Invalid autonomous system value at '0' not in range 1 to 65535"},
  };
  for (const auto &c : bad) {
    EXPECT_EQ(parse_atmvpn(c.text, &r, &pl, err, sizeof err), 1) << c.text;
    EXPECT_STREQ(err, c.err) << c.text;
  }
  // Both outputs may be null, so the call also serves as a plain check of the text.
  EXPECT_EQ(parse_atmvpn("65000:7::3::2", nullptr, nullptr, err, sizeof err), 0);
}

} // namespace
