// Every text parser on arbitrary input: no crash, no read or write outside
// the buffers, every result one of the documented codes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <quarn/addr.h>
#include <quarn/unrd.h>
#include <quarn/xmlesc.h>

// The first byte picks flags, sizes and modes, and the rest is the text, so an empty input has
// nothing to offer. The copy into a string adds the terminator that the parsers need.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Repeats the byte four times, 0x81 giving 0x81818181, so that the higher flag bits are reached
  // too.
  uint32_t flags = data[0] * 0x1010101u;
  std::string s(reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *t = s.c_str();
  char err[64];
  uint8_t a[16], m[16];
  int ps, pl, ms;
  for (int af : {0, 2, 28, 73, 131}) {
    int f = af;
    int rc = parse_ipaddr(&f, t, flags, a, sizeof a, &ps, &pl, &ms, m, sizeof m, err, sizeof err);
    // The trap turns a result other than 0, -1 or -2 into a crash that the fuzzer records.
    if (rc < -2 || rc > 0) __builtin_trap();
    if (rc == 0) {
      char out[64];
      format_ipaddr(f == 28 || f == 131 ? 28 : 2, a, data[0] & 1, ps, (unsigned)pl, ms, m, out,
                    sizeof out);
    }
  }
  uint32_t hp, w1, w2, ty;
  // len goes in as the room for the ISO address, less than the 24 bytes of buf.
  uint8_t pfx, len = 21;
  uint16_t pl16;
  uint8_t buf[24];
  parse_mac_addr(t, (uint8_t)flags, a, &hp, &pfx, err, sizeof err);
  parse_delim_dec_addr(t, buf, err, sizeof err, 1 + data[0] % 20);
  parse_delim_hex_addr(t, buf, err, sizeof err, 1 + data[0] % 20);
  parse_esi(t, a, err, sizeof err, data[0] & 1);
  parse_iso_addr(t, (uint8_t)flags, buf, &len, &hp, &pl16, err, sizeof err);
  parse_iso_sysid(t, a, 6, err, sizeof err);
  parse_is_iso_addr(t);
  parse_is_iso_sysid(t);
  parse_inetvpn_rd(t, &ty, &w1, &w2, err, sizeof err);
  atmvpn_addr_t rec;
  parse_atmvpn(t, &rec, &w1, err, sizeof err);
  char out[256];
  xml_escape(out, (int)(data[0] % sizeof out), t, data[0] & 2, data[0] & 1);
  xml_escaped_size(t, data[0] & 2, data[0] & 1);
  std::string copy = s;
  // Source and destination are the same buffer, which tries unescaping in place.
  xml_unescape(copy.data(), copy.size() + 1, copy.data());
  copy = s;
  char *ents[8];
  xml_parse_attributes(ents, 1 + data[0] % 8, copy.data());
  unrd_reversible_decode(t, out, 1 + data[0] % sizeof out);
  unrd_binary_decode(t, out, data[0] % sizeof out);
  return 0;
}
