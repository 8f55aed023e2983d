// Interface-state client: the journal request, the message texts and the
// object printers, described as data and run by one engine.
#include "fmt_internal.h"
#include "fmt_view.h"

#include <quarn/rts_format.h>
#include <quarn/rts_ifsm.h>
#include <quarn/sysctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
// Stays 0 until a sysctl query succeeds, and rtslib_ifsm_print() refreshes it on each call that
// gets past its first piece. It decides whether the client mask words are printed.
uint32_t ifs_max_clients = 0;
}

namespace {

using Obj = quarn::rtsfmt::View;

// Tells render() how to read a field. The first five are numbers of that width, with S8 as the
// signed byte; the others turn a code, a name or an address into text.
enum Kind : uint8_t { U8, S8, U16, U32, U64, NAME, STP, HWLRN, BDKIND, RTYPE, AF, NHTYPE, PFX };

// Offsets count from the start of the object's data, not of the message. For {PFX, 18, 58, 62} the
// address is at 18, its prefix length at 58 and its family at 62.
struct Field {
  Kind k;
  uint16_t off;
  uint16_t plen_off = 0; // PFX: prefix length (u16) and family (u8) offsets
  uint16_t fam_off = 0;
};

// Conversions and fields are paired by position and nothing checks the pairing, so a new row needs
// exactly one field per conversion, in the same order, with "%%" taking none.
struct Printer {
  uint8_t type;
  const char *fmt;
  // The route row uses all 18 places. In shorter rows the remaining places are zero, which reads
  // as a U8 at offset 0, so an extra conversion would print that byte instead of failing.
  Field f[18];
};

// One line per row, in order; a type may own several rows.
const Printer kPrinters[] = {
    {0,
     "\tifd idx %d name %s gen %u snmp-id = %u devflags = 0x%x flags = 0x%x\n",
     {{U16, 4}, {NAME, 6}, {U32, 0}, {U32, 68}, {U16, 72}, {U32, 76}}},
    {1,
     "\tifl idx %u devidx %d unit %d name %s gen %u flags 0x%x\n",
     {{U32, 8}, {U16, 12}, {U32, 16}, {NAME, 20}, {U32, 4}, {U32, 0}}},
    {2,
     "\tiff iflidx %u devidx %d unit %d af %d table %d gen %u flags 0x%x\n",
     {{U32, 4}, {U16, 8}, {U32, 12}, {U8, 20}, {U16, 18}, {U32, 0}, {U16, 16}}},
    {3,
     "\tifa iflidx %u devidx %d unit %d af %d gen %u flags 0x%x\n",
     {{U32, 4}, {U16, 8}, {U32, 12}, {U8, 62}, {U32, 0}, {U16, 16}}},
    {3, "\tlocal prefix %s dest prefix %s\n", {{PFX, 18, 58, 62}, {PFX, 38, 60, 62}}},
    {4,
     "\trtb name %s tid %d af %d flags 0x%x prflags 0x%x off %d\n",
     {{NAME, 24}, {U16, 0}, {U8, 8}, {U16, 2}, {U32, 4}, {S8, 9}}},
    {5,
     "\troute type %s (%d) af %s proto %d tid %d lrid %d featureid %d nhidx %d ifidx %d "
     "fwdnhidx %d iflistnhidx %d p2mpnhid %d ign %d prefix %s plen %d flags 0x%x kflags 0x%x "
     "refcnt %d\n",
     {{RTYPE, 0},
      {U8, 0},
      {AF, 1},
      {U8, 2},
      {U16, 18},
      {U8, 4},
      {U8, 5},
      {U32, 8},
      {U32, 12},
      {U32, 20},
      {U32, 24},
      {U32, 28},
      {U32, 32},
      {PFX, 36, 16, 1},
      {U16, 16},
      {U16, 56},
      {U16, 58},
      {U16, 60}}},
    {6,
     "\t\trnh idx %u subnh_idx %u hw_id 0x%x type %s (%d) pfe %d af %d ref %d flags 0x%x "
     "kflags 0x%x fwd_flags 0x%llx af_ifl %u tid %u lr_id %u parent_nh_idx %u rnh_user "
     "flags 0x%x adders 0x%llx\n",
     {{U32, 12},
      {U32, 16},
      {U32, 32},
      {NHTYPE, 0},
      {U8, 0},
      {U8, 1},
      {U8, 2},
      {U32, 20},
      {U16, 4},
      {U32, 8},
      {U64, 36},
      {U32, 44},
      {U8, 50},
      {U16, 48},
      {U32, 52},
      {U32, 56},
      {U64, 24}}},
    {7, "\t\t dfw  af %d filter %u flav %d\n", {{U8, 4}, {U32, 0}, {U8, 5}}},
    {8, "ntbl \ttable %d idx %d name %s\n", {{U8, 0}, {U16, 2}, {NAME, 4}}},
    {9, "\tnum_entries %d\n", {{U16, 0}}},
    {11, "\tprofile_id %d num_entries %d\n", {{U16, 0}, {U16, 2}}},
    {12, "\ttable_id %d table_type %d num_entries %d\n", {{U16, 0}, {U16, 2}, {U16, 4}}},
    {13,
     "\tiflidx %u table_id %d table_type %d proto %d ifdidx %d ifdnic %d\n",
     {{U32, 0}, {U16, 4}, {U16, 6}, {U16, 8}, {U16, 10}, {U8, 12}}},
    {14, "\ttable_id %d table_type %d num_entries %d\n", {{U16, 0}, {U16, 2}, {U16, 4}}},
    {15,
     "\tiflidx %u table_id %d table_type %d ifdidx %d ifdnic %d\n",
     {{U32, 0}, {U16, 4}, {U16, 6}, {U16, 8}, {U8, 10}}},
    {16,
     "\tiflidx %u ipol_bwidth %d ipol_burst %d ifdidx %d ifdnic %d\n",
     {{U32, 0}, {U32, 4}, {U32, 8}, {U16, 12}, {U8, 14}}},
    {17,
     "\tiflidx %u osha_bwidth %d osha_burst %d ifdidx %d ifdnic %d\n",
     {{U32, 0}, {U32, 4}, {U32, 8}, {U16, 12}, {U8, 14}}},
    {19,
     "\tname %s %d src_port %d grp_idx %d act %u inact %u tcp_fin %u agg exp_int %d eng_type "
     "%d, service %u\n",
     {{NAME, 0},
      {U16, 60},
      {U16, 312},
      {U16, 314},
      {U16, 318},
      {U16, 316},
      {U16, 320},
      {U16, 322},
      {U8, 325},
      {U32, 328}}},
    {20, "\trtcos index %d", {{U16, 0}}},
    {22, "\tifvp vpi %d\n", {{U16, 0}}},
    {23,
     "\tsadb index %d channel %d spi %d direc %d proto %d ifl %u name %s\n",
     {{U16, 20}, {U16, 8}, {U32, 12}, {U8, 22}, {U8, 23}, {U32, 4}, {NAME, 24}}},
    {24,
     "\tifvc vcdlci %d, ifl_index %u, ifvc_ipdst %d nh_idx %u\n",
     {{U32, 0}, {U32, 4}, {U32, 8}, {U32, 12}}},
    {26,
     "\tcommit peer_type %d peer_index = %d peer_vksid = %d seq no = 0x%x\n",
     {{U32, 0}, {U32, 4}, {U32, 8}, {U32, 12}}},
    {27,
     "\tcommit_prop peer_type %d peer_index = %d peer_vksid = %d flags = 0x%x seq 0x%x \n",
     {{U32, 0}, {U32, 4}, {U32, 8}, {U16, 12}, {U32, 16}}},
    {28, "\t type (%u) idx (%u) len (%u) picidx (%u)\n", {{U16, 2}, {U16, 4}, {U16, 6}, {U16, 0}}},
    {29, "\t num_entries %d\n", {{U32, 0}}},
    {33,
     "\t cp_name (%s) mo_name (%s) iif_name (%s) fspec_name (%s)\n",
     {{NAME, 60}, {NAME, 0}, {NAME, 120}, {NAME, 180}}},
    {34, "\tpic idx 0x%x i2c_id 0x%x\n", {{U16, 0}, {U16, 2}}},
    // The cookie is a u32: printed in hexadecimal, not as a pointer.
    {35, "\tseqno 0x%x flags 0x%x cp_cookie 0x%x\n", {{U32, 4}, {U16, 0}, {U32, 8}}},
    {37, "\ttable_id %d num_entries %d\n", {{U16, 0}, {U16, 2}}},
    {38, "\tiflidx %u table_id %d ifdidx %d ifdnic %d\n", {{U32, 0}, {U16, 4}, {U16, 6}, {U8, 8}}},
    {40,
     "\t id (%d) ipaddr (%d) pic/nic (%d/%d) name (%s)\n",
     {{U32, 0}, {U32, 4}, {U32, 8}, {U32, 12}, {NAME, 16}}},
    {41,
     "\t STP index %u STP state %s\nTC genertion %u STP epoch %u HW learning %s\n",
     {{U16, 0}, {STP, 2}, {U16, 6}, {U8, 3}, {HWLRN, 4}}},
    {42,
     "\t Vlan inst %d, Vlan index %d, Vlan tag %d, Vlan HW token %d\n",
     {{U16, 0}, {U16, 174}, {U16, 178}, {U32, 148}}},
    {44,
     "\t Meshgroup name %s, Meshgroup family %dMeshgroup rtb_id %d, Meshgroup index %d\n",
     {{NAME, 0}, {U8, 43}, {U16, 44}, {U16, 40}}},
    {45,
     "\t Analyzer name %s, Analyzer index %u, Input Ingress NH %u, Input Egress NH %u, Output "
     "NH %u\n",
     {{NAME, 0}, {U16, 132}, {U32, 148}, {U32, 152}, {U32, 156}}},
    {46,
     "\t Bridge Domain name %s, index %u, Virtual switch rtb %u\n",
     {{NAME, 0}, {U16, 128}, {U16, 130}}},
    {47, "\t IfBD <Index>%u.%u Type %s<-> %u \n", {{U32, 8}, {U16, 16}, {BDKIND, 24}, {U16, 4}}},
    {50,
     "\t Fabric inst %d, Fabric name %s, Fabric index %d, Fabric tag %d, Fabric flags %d, Fabric "
     "L3domain ID %d\n",
     {{U16, 132}, {NAME, 2}, {U16, 134}, {U16, 0}, {U32, 136}, {U32, 144}}},
    {53, "\tMarker seq %u alias_seqno %u flags = 0x%x \n", {{U32, 4}, {U32, 8}, {U16, 0}}},
};

// One piece of n bytes: appended whole, or cut at the end of the room,
// which then stays 0 so that later pieces write nothing. False once cut.
bool put(char **cur, int32_t *rem, const char *s, size_t n) {
  // A remainder of 0 marks text that was already cut, which lets callers issue several pieces and
  // check just the last one.
  if (!cur || !*cur || !rem || *rem <= 0) return false;
  // Strictly less, because the terminator needs a byte. With 5 bytes left a piece of 4 fits and
  // leaves 1; a piece of 5 is cut to 4 characters and leaves 0.
  if (int64_t(n) < *rem) {
    memcpy(*cur, s, n);
    *cur += n;
    **cur = 0;
    *rem -= int32_t(n);
    return true;
  }
  memcpy(*cur, s, size_t(*rem - 1));
  (*cur)[*rem - 1] = 0;
  *cur += *rem - 1;
  *rem = 0;
  return false;
}
// Needs a terminated, non-null string, since it measures the length itself.
bool put(char **cur, int32_t *rem, const char *s) {
  return put(cur, rem, s, strlen(s));
}

// A piece formatted into a local buffer first (at most 511 bytes), then put.
bool putf(char **cur, int32_t *rem, const char *f, ...) __attribute__((format(printf, 3, 4)));
bool putf(char **cur, int32_t *rem, const char *f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  // The result is the length the full text would have had, which can exceed the buffer. The return
  // below limits it to the 511 bytes really held, and a negative result becomes an empty piece.
  int n = vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  if (n < 0) n = 0;
  return put(cur, rem, b, size_t(n) < sizeof b ? size_t(n) : sizeof b - 1);
}

// Appends fmt conversion by conversion with the row's fields; length
// modifiers of the row are replaced by the field's own width. False once a
// piece was cut.
bool render(const char *fmt, const Field *f, const Obj &o, char **cur, int32_t *rem) {
  char piece[RTSLIB_FMT_TEXT_LEN + 64];
  for (const char *s = fmt; *s;) {
    if (*s != '%') {
      // The current character is not '%', so the run has at least one character and the loop moves
      // forward.
      size_t run = strcspn(s, "%");
      if (!put(cur, rem, s, run)) return false;
      s += run;
      continue;
    }
    // A literal percent sign takes no field, so the pairing of conversions and fields stays in
    // step.
    if (s[1] == '%') {
      if (!put(cur, rem, "%", 1)) return false;
      s += 2;
      continue;
    }
    // the conversion's flags, width and precision, then the field's width
    char conv_fmt[24] = "%";
    size_t cn = 1;
    // The test of *s comes first because strchr would also match the terminator. Characters beyond
    // the limit are dropped, which keeps four bytes for the length modifier, the conversion letter
    // and the NUL.
    for (++s; *s && strchr("-+ #0123456789.", *s); ++s)
      if (cn < sizeof conv_fmt - 4) conv_fmt[cn++] = *s;
    // The row's own modifiers are skipped since numbers are passed on as long long: "%llx" and
    // "%x" both end up as "%llx".
    while (*s == 'l' || *s == 'h' || *s == 'q')
      ++s;
    // If the format ends inside a conversion, 'd' is assumed and s stays on the terminator, so the
    // outer loop ends.
    char conv = *s ? *s++ : 'd';
    const Field &x = *f++;
    const char *text = nullptr;
    switch (x.k) {
    // Put directly with its own length, so the name needs no room in piece. The continue passes
    // over the common put at the end, and width or precision in the row has no effect on text
    // fields.
    case NAME: {
      quarn::rtsfmt::Str t = o.name(x.off);
      if (!put(cur, rem, t.p, size_t(t.n))) return false;
      continue;
    }
    case STP:
      text = rtslib_format_stp_state(o.u8(x.off));
      break;
    case HWLRN:
      text = o.u8(x.off) ? "Disabled" : "Enabled";
      break;
    case BDKIND: {
      uint8_t v = o.u8(x.off);
      text = v == 1 ? "IF" : v == 2 ? "NH" : v == 3 ? "ISID" : "Unknown";
      break;
    }
    case RTYPE:
      text = rtslib_format_route_type(o.u8(x.off));
      break;
    case AF:
      text = rtslib_format_af(o.u8(x.off));
      break;
    case NHTYPE:
      text = rtslib_format_nexthop_type(o.u8(x.off));
      break;
    case PFX:
      // The address goes in with the count of bytes available at its offset, and as null when
      // there are none, so the prefix formatter knows where the data ends.
      rtslib_format_prefix_n(piece, sizeof piece, o.avail(x.off) ? o.p + x.off : nullptr,
                             o.avail(x.off), o.u16(x.plen_off), o.u8(x.fam_off), 0);
      text = piece;
      break;
    default: {
      // The value is read unsigned at the field's width and widened to 64 bits. The sign is
      // handled below, where the conversion is known.
      uint64_t u = x.k == U8 || x.k == S8 ? o.u8(x.off)
                   : x.k == U16           ? o.u16(x.off)
                   : x.k == U32           ? o.u32(x.off)
                                          : o.u64(x.off);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // For 'd' the field's width decides the sign. A U32 of 0xffffffff prints as -1, a U16 of
      // 0xffff as 65535 and an S8 of 0xff as -1.
      if (conv == 'd' || conv == 'i') {
        long long v = x.k == S8    ? (long long)int8_t(u)
                      : x.k == U32 ? (long long)int32_t(u)
                      : x.k == U64 ? (long long)int64_t(u)
                                   : (long long)u;
        memcpy(conv_fmt + cn, "lld", 4);
        snprintf(piece, sizeof piece, conv_fmt, v);
      } else {
        // Builds the ending at run time, for example "llu" for 'u', to match the unsigned long
        // long argument in the call below.
        const char tail[] = {'l', 'l', conv, 0};
        memcpy(conv_fmt + cn, tail, sizeof tail);
        snprintf(piece, sizeof piece, conv_fmt, (unsigned long long)u);
      }
#pragma GCC diagnostic pop
      text = piece;
      break;
    }
    }
    if (!put(cur, rem, text)) return false;
  }
  return true;
}

// Adds what the table row for type 6 can't express, a list of varying length and a field that
// depends on the next-hop type in byte 0.
void nexthop_more(const Obj &o, char **cur, int32_t *rem) {
  uint8_t t = o.u8(0);
  if (t == 24) {
    uint32_t n = o.u32(572);
    if (!put(cur, rem, "Composite Child NH info\n")) return;
    if (!putf(cur, rem, "Num of Child NHs = %d\n", int(n))) return;
    // The indices start at 60 with 4 bytes each, so 128 of them end at 60 + 512 = 572, where the
    // count itself is stored. A larger count prints as given but reads no further.
    for (uint32_t i = 0; i < n && i < 128; i++)
      if (!putf(cur, rem, "idx=%d\n", int(o.u32(60 + 4 * i)))) return;
  } else if (t == 5 && o.u32(60)) {
    putf(cur, rem, "nh-version id = %u\n", o.u32(60));
  }
}

// The line end and the terminator always keep the last two bytes of the room.
void gencfg_line(const Obj &o, char **cur, int32_t *rem) {
  if (!cur || !*cur || !rem || *rem <= 0) return;
  char line[1024]; // the longest line: a 255-byte key in hexadecimal
  quarn::rtsfmt::Text s{line, sizeof line};
  s.add("\tmajor 0x%x minor 0x%x kid 0x%x flags 0x%x", o.u16(0), o.u16(2), o.u32(4), o.u32(8));
  // Bit 0x02 of the flags announces a key: its length in byte 12 and its bytes from 13 on. The
  // stated length prints even if fewer bytes are available; the loop stops at whichever ends
  // first.
  if (o.u32(8) & 0x02) {
    uint8_t kl = o.u8(12);
    s.add(" keylen %d key 0x", kl);
    for (uint32_t i = 0; i < kl && i < o.avail(13); i++)
      s.add("%02x", o.u8(13 + i));
  }
  // Two bytes are set aside for the newline and the terminator. With 10 left, a line of 60 is cut
  // to 8, the newline makes 9, and put() still fits it whole. With 1 left, nothing but the
  // terminator is written.
  size_t room = *rem >= 2 ? size_t(*rem - 2) : 0, n = s.len;
  if (n > room) n = room;
  if (*rem >= 2) line[n++] = '\n';
  put(cur, rem, line, n);
}

// The first word selects the layout: 1 is a run of data bytes from a sender, 2 and 3 are lists of
// next hops that differ in the label of the second number. Other values print nothing.
void notify_lines(const Obj &o, char **cur, int32_t *rem) {
  uint32_t kind = o.u32(0);
  if (kind == 1) {
    // Kept signed, so a negative length is shown as such and the loop does not run.
    int32_t len = int32_t(o.u32(8));
    if (!putf(cur, rem, "\t\t Sender peer index %d, length = %d\n\t\t data = ", int(o.u32(4)), len))
      return;
    for (int32_t i = 0; i < len && uint32_t(i) < o.avail(12); i++)
      if (!putf(cur, rem, "0x%x ", o.u8(12 + uint32_t(i)))) return;
  } else if (kind == 2 || kind == 3) {
    int32_t n = int32_t(o.u32(4));
    if (!putf(cur, rem, "\t\t nh_entries = %d\n", n)) return;
    for (int32_t i = 0; i < n; i++) {
      // Entries are 276 bytes apart after an 8-byte head, so the third starts at 8 + 552 = 560.
      // The check below ends the list when the data does, even if the count claims more.
      uint32_t e = 8 + 276 * uint32_t(i);
      if (!o.avail(e)) break;
      if (!putf(cur, rem,
                kind == 2 ? "\t\t nh_index %8u oam_id %8u \n"
                          : "\t\t nh_index %8u version_id %8u \n",
                o.u32(e), o.u32(e + 4)))
        return;
    }
  }
}

// Kinds 0 and 1 read a word at offset 4, while 2 and 3 read the protocol at 8, and 3 adds the
// states at 12. Any other kind writes nothing.
void ddos_line(const Obj &o, char **cur, int32_t *rem) {
  switch (o.u32(0)) {
  case 0:
    putf(cur, rem, "\t\t global ctrl flag 0x%x\n", o.u32(4));
    break;
  case 1:
    putf(cur, rem, "\t\t global states 0x%x\n", o.u32(4));
    break;
  case 2:
    putf(cur, rem, "\t\t proto 0x%x\n", o.u16(8));
    break;
  case 3:
    putf(cur, rem, "\t\t proto 0x%x, states 0x%x\n", o.u16(8), o.u32(12));
    break;
  default:
    break;
  }
}

void refresh_max_clients() {
  uint32_t v = 0;
  size_t n = sizeof v;
  // The query fills a local variable, and the global changes just when the call succeeds with the
  // expected size. Otherwise the last known value stays.
  if (sysctlbyname("hw.product.ifs_max_clients", &v, &n, nullptr, 0) == 0 && n == sizeof v)
    ifs_max_clients = v;
}

} // namespace

extern "C" {

const char *rtslib_format_stp_state(uint8_t s) {
  switch (s) {
  case 0:
    return "Discarding";
  case 1:
    return "Learning";
  case 2:
    return "Forwarding";
  case 255:
    return "no-change";
  default:
    return "Invalid";
  }
}

const char *rtslib_format_ifstate_client_mask(uint32_t mask) {
  // The result lives in one static buffer, so the next call overwrites it. Copy the text before
  // asking for another mask.
  static char text[100];
  static const char *const kNames[] = {"DAEMON", "RE", "PFE", "PIC"};
  // Only the exact value 15 gives "ALL". Bits above the fourth are ignored in the loop, so 5 gives
  // "DAEMON/PFE" and 16 gives an empty string.
  if (mask == 15) return strcpy(text, "ALL");
  if (mask == 0) return strcpy(text, "None");
  text[0] = 0;
  for (unsigned b = 0; b < 4; b++)
    if (mask & (1u << b)) {
      if (text[0]) strcat(text, "/");
      strcat(text, kNames[b]);
    }
  return text;
}

void rtslib_ifsm_info_print_n(uint32_t type, const void *data, uint32_t len, char **cur,
                              int32_t *rem) {
  if (!cur || !*cur || !rem) return;
  // Null data is treated as length 0, whatever length the caller passed.
  Obj o{static_cast<const uint8_t *>(data), data ? len : 0};
  switch (type) {
  case 39:
    gencfg_line(o, cur, rem);
    return;
  case 51:
    ddos_line(o, cur, rem);
    return;
  case 52:
    notify_lines(o, cur, rem);
    return;
  default:
    break;
  }
  // The scan goes on after a match because a type may have more rows, as type 3 does. A type
  // without a row prints nothing, and a cut row ends the call before the next-hop extras.
  for (const Printer &p : kPrinters)
    if (p.type == type && !render(p.fmt, p.f, o, cur, rem)) return;
  if (type == 6) nexthop_more(o, cur, rem);
}

void rtslib_ifsm_info_print(uint32_t type, const void *data, char **cur, int32_t *rem) {
  // No length is known here, so the data is taken to reach to the end of a full-size message. A
  // caller that knows the real length should use the _n form, which bounds the reads by it.
  rtslib_ifsm_info_print_n(type, data, RTSLIB_MSG_MAX - RTSLIB_IFSM_HDR_LEN, cur, rem);
}

void rtslib_ifsm_print(const void *msg, char *buf, uint32_t size, uint32_t mode) {
  if (!buf || !size) return;
  // Emptied before the message is looked at, so a null message leaves an empty string. A null or
  // zero-sized buffer is not touched at all.
  buf[0] = 0;
  if (!msg) return;
  Obj m = quarn::rtsfmt::msg_view(msg);
  char *cur = buf;
  // The remainder is signed, so a size above INT32_MAX is clamped rather than turning negative,
  // which put() would take as no room.
  int32_t rem = size > INT32_MAX ? INT32_MAX : int32_t(size);
  if (!putf(&cur, &rem, "%s seq %lld ", rtslib_format_ifstate_type(m.u8(23)), (long long)m.u64(24)))
    return;
  refresh_max_clients();
  // True once the limit reaches 63: 62 gives 63 / 64 = 0 and 63 gives 1. Widening to 64 bits first
  // keeps the largest limit from wrapping to 0 when 1 is added.
  if ((uint64_t(ifs_max_clients) + 1) / 64 >= 1) {
    static const char *const kMask[] = {"add ", "chg ", "del "};
    for (unsigned i = 0; i < 3; i++) {
      // The three words lie at 32, 40 and 48. A word of 0 is left out together with its label.
      uint64_t v = m.u64(32 + 8 * i);
      if (v) putf(&cur, &rem, "%s0x%" PRIx64 " ", kMask[i], v);
    }
  }
  if (m.u16(56)) putf(&cur, &rem, "refs %d", m.u16(56));
  putf(&cur, &rem, "pid %d rt_sid %d", int(m.u32(60)), m.u8(58));
  // Stands in for checks on the pieces before it: if one of them was cut, the remainder is 0 and
  // this put() fails too.
  if (!put(&cur, &rem, "\n")) return;
  uint32_t dlen = m.u16(64), hl = m.u16(20);
  if (dlen && mode == 2) {
    // The object starts at the header length stored in the message. It is given the smaller of the
    // stated and the available length, and is printed in mode 2 alone.
    uint32_t avail = m.avail(hl);
    rtslib_ifsm_info_print_n(m.u8(23), avail ? m.p + hl : nullptr, dlen < avail ? dlen : avail,
                             &cur, &rem);
  }
}

int rtslib_ifsclim_print(const void *msg, char *buf, uint32_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (!msg) return 0;
  Obj m = quarn::rtsfmt::msg_view(msg);
  char *cur = buf;
  int32_t rem = size > INT32_MAX ? INT32_MAX : int32_t(size);
  const char *sub = rtslib_format_ifsclim_subtype(m.u32(24));
  // If the subtype or the space after it is cut, the result is the length needed for both, so 6
  // for a subtype of 5 characters. Past this point the result is 1, even when the name or the
  // newline is cut.
  if (!put(&cur, &rem, sub) || !put(&cur, &rem, " ")) return int(strlen(sub)) + 1;
  if (m.u8(28) && put(&cur, &rem, "client ")) {
    quarn::rtsfmt::Str name = m.name(m.u16(20));
    put(&cur, &rem, name.p, size_t(name.n));
  }
  put(&cur, &rem, "\n");
  return 1;
}

// Sends a request that is a header and nothing more, then waits for one answer. On 0 the caller
// owns *reply, a buffer from rtslib_msg_malloc(); on an error *reply is null, provided reply
// itself was not.
int rtslib_ifsm_get(rtslib_cookie *h, uint64_t seq, uint8_t op, void **reply) {
  if (!reply) return EINVAL;
  *reply = nullptr;
  if (!h) return EINVAL;
  // Both buffers are obtained before anything is sent, so running out of memory can't leave an
  // answer waiting to be read.
  auto *a = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  auto *q = a ? static_cast<uint8_t *>(rtslib_msg_malloc(h)) : nullptr;
  if (!q) {
    if (a) rtslib_msg_free(h, a);
    return ENOMEM;
  }
  // The cookie's counter is raised before use, which gives this request its own number. It is
  // separate from seq, the journal position asked for.
  uint32_t len = RTSLIB_IFSM_HDR_LEN, rseq = ++h->seq;
  uint16_t hl = RTSLIB_IFSM_HDR_LEN;
  q[RTSH_OFF_VERSION] = 0x63;
  q[RTSH_OFF_TYPE] = 47;
  q[RTSH_OFF_OP] = op;
  // The values are copied as bytes in host order, with no demand on the alignment of the offsets.
  memcpy(q + RTSH_OFF_MSGLEN, &len, 4);
  memcpy(q + RTSH_OFF_SEQ, &rseq, 4);
  memcpy(q + RTSH_OFF_HDRLEN, &hl, 2);
  // Offset 24 is also where rtslib_ifsm_print() reads the sequence number of a message.
  memcpy(q + 24, &seq, 8);
  // A short write already fails with EIO: no reply is awaited then.
  int r = rtslib_write(h, q, len);
  if (r == 0) r = rtslib_msg_read(h, a, nullptr);
  // The request buffer is released whether or not the exchange worked. The answer buffer is
  // released below on failure and handed over otherwise.
  rtslib_msg_free(h, q);
  if (r) {
    rtslib_msg_free(h, a);
    return r;
  }
  *reply = a;
  return 0;
}

} // extern "C"
