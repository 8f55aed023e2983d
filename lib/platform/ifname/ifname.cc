// Interface-name parsing and interface aliases.
#include <quarn/ifname.h>

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <quarn/addr.h>
#include <quarn/hwattr.h>
#include <quarn/iftype.h>
#include <quarn/mchassis.h>
#include <quarn/nmchassis.h>
#include <quarn/plat_const.h>
#include <quarn/plat_path.h>
#include <quarn/product.h>
#include <quarn/test_reset.h>

namespace {

constexpr long kUnitL2Max = 1073741823; // 0x3fffffff
constexpr long kUnitHighLow = 1073741824;
constexpr long kUnitHighMax = 1073979391; // 0x4003ffff
constexpr long kUnitRangeLow = 262143;

// The defaults apply to products other than 169 and to an attribute that cannot be read. With l2ng
// at 1, parse_interface allows units up to kUnitL2Max for every type.
struct PfAttrib {
  bool loaded = false;
  uint32_t l2ng = 1;
  uint32_t max_ifl_subunit = 0;
};
// A row limit of 0 (ports of ct1, heth, ...) sets no upper bound.
long row_limit(uint32_t v) {
  // Parser::field takes a negative upper bound as no limit.
  return v ? (long)v : -1;
}

// Answers kept after the first lookup. A test that changes the product or its attributes must
// reset them first, or the old answers stay in force.
struct Caches {
  bool multi_known = false;
  bool multi = false;
  PfAttrib pf;
};
Caches g;
void reset_caches() {
  g = Caches{};
}
QUARN_TEST_RESET(reset_caches);

int product_id() {
  return product_info_data()->product_id;
}

bool is_multi_chassis() {
  if (!g.multi_known) {
    g.multi = mchassis_is_switch_chassis() || mchassis_is_lcc();
    g.multi_known = true;
  }
  return g.multi;
}

const PfAttrib &parse_pf_attrib() {
  // Only product 169 has these attributes read, and loaded is set even when a read fails, so they
  // are asked for once. Other products get the defaults on each call.
  if (!g.pf.loaded && product_id() == 169) {
    uint32_t v = 0;
    if (hwattr_get_value("global.is_l2ng_product", &v, sizeof v) == HWATTR_OK) g.pf.l2ng = v;
    v = 0;
    if (hwattr_get_value("global.max_ifl_subunit", &v, sizeof v) == HWATTR_OK)
      g.pf.max_ifl_subunit = v;
    g.pf.loaded = true;
  }
  return g.pf;
}

// Tells whether product p has no vlan interface type. Both ends of each range count, so 52 and 62
// are refused and 63 is not.
bool vlan_refused(int p) {
  static const std::pair<int, int> kRanges[] = {{52, 62},   {64, 70},   {72, 74},   {79, 79},
                                                {92, 92},   {102, 106}, {110, 110}, {118, 118},
                                                {127, 127}, {139, 139}, {180, 183}, {185, 191},
                                                {198, 198}, {200, 201}, {205, 214}, {221, 226}};
  for (auto r : kRanges)
    if (p >= r.first && p <= r.second) return true;
  return false;
}

// One parse: the name, the cursor, the flags and the error buffer.
struct Parser {
  const char *name; // after any chassis prefix
  const char *p;
  uint32_t flags;
  char *err;
  size_t err_size;

  // Formats the message and hands rc back, so a caller can report and return in one statement.
  // Without a buffer the message is dropped and the code still returned; a long message is cut to
  // fit. The format indexes start at 3 because the hidden object pointer counts as argument 1.
  int fail(int rc, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    if (err && err_size) {
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(err, err_size, fmt, ap);
      va_end(ap);
    }
    return rc;
  }

  bool wild() const { return flags & IFTYPE_WILDCARDS; }

  // A bracketed range or list at p (flag IFTYPE_RANGES); limit [lo, hi).
  int bracket(const char *word, long lo, long hi) {
    // The cursor p stands on '[' here. The text is walked with q, and p moves past the ']' only
    // once the whole bracket is accepted.
    const char *close = strchr(p, ']');
    if (!close) return fail(-2, "missing ending brace ] for %s in %s", word, name);
    std::string range(p, (size_t)(close - p + 1));
    const char *q = p + 1;
    auto number = [&](long *v) {
      // strtol would also take leading spaces and a sign, so the first character must be a digit.
      if (!isdigit((unsigned char)*q)) return false;
      char *end = nullptr;
      *v = strtol(q, &end, 10);
      q = end;
      return true;
    };
    long n = 0, m = 0;
    if (!number(&n))
      return fail(-2, "missing or invalid %s number %s in %s", word, range.c_str(), name);
    if (n < lo || n >= hi)
      return fail(-2, "%s value %ld is outside range %ld..%ld for '%s' in '%s'", word, n, lo,
                  hi - 1, range.c_str(), name);
    if (*q == '-') {
      q++;
      if (!number(&m))
        return fail(-2, "missing or invalid %s number %s in %s", word, range.c_str(), name);
      // The end may equal the start but not lie below it: [3-3] passes and [3-1] is refused with
      // the range 3..7 when hi is 8.
      if (m < n || m >= hi)
        return fail(-2, "%s value %ld is outside range %ld..%ld for '%s' in '%s", word, m, n,
                    hi - 1, range.c_str(), name);
      if (*q != ']')
        return fail(-2, "%s range %s has invalid extra trailer in %s", word, range.c_str(), name);
    } else if (*q == ',') {
      // List members are checked against the limits but not against each other, so order and
      // repeats do not matter.
      while (*q == ',') {
        q++;
        if (!number(&m)) return fail(-2, "%s range %s is invalid in %s", word, range.c_str(), name);
        if (m < lo || m >= hi)
          return fail(-2, "%s value %ld is outside range %ld..%ld for '%s' in '%s'", word, m, lo,
                      hi - 1, range.c_str(), name);
      }
      if (*q != ']') return fail(-2, "%s range %s is invalid in %s", word, range.c_str(), name);
    } else if (*q != ']') {
      return fail(-2, "%s has invalid range format %s in %s , use [n-m] or [n,m] format", word,
                  range.c_str(), name);
    }
    p = close + 1;
    return 0;
  }

  // Reads one number field. sep: the separator before it (0: none).
  // hi < 0: no limit; otherwise [lo, hi). lenient: a missing number is 0.
  // Returns 0 with *out set, or the error code.
  int field(const char *word, char sep, long lo, long hi, bool lenient, int32_t *out,
            bool *missing_at_end = nullptr) {
    for (int pass = 0; pass < 2; pass++) {
      if (wild() && (*p == '?' || *p == '*')) {
        *out = *p == '?' ? PARSED_IF_WILD_ONE : PARSED_IF_WILD_ANY;
        p++;
        return 0;
      }
      if (pass == 0 && sep && *p == sep)
        p++;
      else
        break;
    }
    if (*p == '[') {
      if (!(flags & IFTYPE_RANGES)) {
        bool q = *p != '\0';
        return fail(-2, "missing or invalid %s number %s%s%sin '%s'", word, q ? "'" : "",
                    q ? p : "", q ? "' " : "", name);
      }
      int rc = bracket(word, lo, hi < 0 ? 0x7fffffff : hi);
      if (rc) return rc;
      *out = PARSED_IF_RANGE;
      return 0;
    }
    long v = 0;
    const char *start = p;
    if (isdigit((unsigned char)*p)) {
      char *end = nullptr;
      errno = 0;
      v = strtol(p, &end, 10);
      // Clamping keeps the cast to int32_t from wrapping. Where long has 64 bits, 4294967301 would
      // otherwise be stored as 5.
      if (errno == ERANGE || v > 0x7fffffffL) v = 0x7fffffffL;
      p = end;
    } else if (!lenient) {
      // The name ended where a number was due. *out keeps what the caller put there, so a field
      // preset to PARSED_IF_ABSENT stays absent and later checks decide whether that is allowed.
      if (missing_at_end && *p == '\0') {
        *missing_at_end = true;
        return 0;
      }
      bool q = *p != '\0';
      return fail(-2, "missing or invalid %s number %s%s%sin '%s'", word, q ? "'" : "", q ? p : "",
                  q ? "' " : "", name);
    }
    if (hi >= 0 && (v < lo || v >= hi))
      return fail(-2, "%s value outside range %ld..%ld for '%s' in '%s'", word, lo, hi - 1, start,
                  name);
    // After a one-digit number a '-' must open something like "-rx", so "0-ry" is refused here.
    // With two digits, as in "10-ry", the text passes and parse_interface refuses it with its own
    // message. Lenient fields are exempt because "heth-1-5" uses '-' between its numbers.
    if (!lenient && p - start == 1 && *p == '-' && (p[1] == '\0' || p[2] != 'x'))
      return fail(-2, "invalid input '%s' for '%s'", p, name);
    *out = (int32_t)v;
    return 0;
  }
};

// The type word: up to the first '-', else up to the last lower-case letter.
size_t type_length(const char *s, bool *has_dash) {
  // "ge-1/2/3" gives 2 by its dash, and "lo0.5" gives 2 by its last lower-case letter. A name with
  // a leading dash, or with neither a dash nor a lower-case letter, gives 0, which callers treat
  // as having no type.
  const char *dash = strchr(s, '-');
  *has_dash = dash != nullptr;
  if (dash) return (size_t)(dash - s);
  size_t n = 0;
  for (size_t i = 0; s[i]; i++)
    if (islower((unsigned char)s[i])) n = i + 1;
  return n;
}

bool name_char_ok(char c) {
  return isalnum((unsigned char)c) || c == '_' || c == '-';
}

} // namespace

// Strips an optional "chassis:" prefix by moving *name past the colon. On an error *name is left
// alone. A name without a prefix is a success with an empty chassis and length 0, so callers tell
// the two apart by the length.
extern "C" int parse_4_level_chassis(const char **name, char *chassis_buf, size_t buf_size,
                                     char *err, size_t err_size, size_t *chassis_len) {
  // This parser serves only for its fail method, so it needs no cursor and no flags.
  Parser ps{name && *name ? *name : "", nullptr, 0, err, err_size};
  if (!name || !*name || !**name) return ps.fail(-1, "it needs a non null string to parse.");
  if (chassis_buf && buf_size) chassis_buf[0] = '\0';
  if (chassis_len) *chassis_len = 0;
  // Elsewhere a colon has no prefix meaning and stays in the name for the caller to parse.
  if (!mchassis_is_vdcf_root()) return 0;
  const char *s = *name;
  const char *colon = strchr(s, ':');
  // A colon ends a prefix only when a '-' follows it: "node1:ge-0/0/0" has a prefix, while the
  // colon in "so-0/0/0:1" starts a channel.
  if (!colon || !strchr(colon + 1, '-')) return 0;
  size_t len = (size_t)(colon - s);
  if (len > IF_CHASSIS_NAME_MAX)
    return ps.fail(-1, "chassis name length is greater than %d in '%s'", IF_CHASSIS_NAME_MAX, s);
  // The terminator needs a byte too, so a name of 7 characters does not fit a buffer of 7.
  if (chassis_buf && len + 1 > buf_size)
    return ps.fail(-1, "buf_size '%zu' is not enough for '%zu' long chassis name", buf_size, len);
  for (size_t i = 0; i < len; i++) {
    if (!name_char_ok(s[i])) {
      std::string c(s, len);
      return ps.fail(-1, "chassis name '%s' is not valid in '%s'", c.c_str(), s);
    }
  }
  if (chassis_buf) {
    memcpy(chassis_buf, s, len);
    chassis_buf[len] = '\0';
  }
  if (chassis_len) *chassis_len = len;
  *name = colon + 1;
  return 0;
}

// Parses from left to right: chassis prefix, type word, numbers, channels, direction, unit. The
// type's registry row supplies the limits and further flags, and the last checks judge the
// combination of fields found. Returns 0, or -1 or -2 with a message in err. After a failure out
// may hold the fields read so far, so use it only when the result is 0.
extern "C" int parse_interface(const char *name, uint32_t flags, uint32_t clear_flags,
                               parsed_interface_t *out, char *err, size_t err_size) {
  // Stands in when the caller wants only a verdict, so the code below can write through r without
  // null checks.
  parsed_interface_t scratch;
  parsed_interface_t *r = out ? out : &scratch;
  Parser ps{name ? name : "", nullptr, flags, err, err_size};
  // An empty name from an operator is an ordinary refusal.
  if (!name || !*name) return ps.fail(-1, "interface name is not specified");
  char chassis[IF_CHASSIS_NAME_MAX + 1];
  size_t chassis_len = 0;
  const char *s = name;
  // The chassis name is checked and then dropped; only the rest of the name is parsed, and later
  // messages quote that rest.
  if (parse_4_level_chassis(&s, chassis, sizeof chassis, err, err_size, &chassis_len)) return -1;
  ps.name = s;
  bool multi = is_multi_chassis();

  memset(r, 0, sizeof *r);
  // Zero is a valid slot, port or unit, so the zeroed fields need a separate mark for not given.
  r->fpc = r->pic = r->port = r->unit = PARSED_IF_ABSENT;
  for (auto &c : r->channels)
    c = PARSED_IF_ABSENT;
  r->channel_levels = PARSED_IF_ABSENT;

  bool has_dash = false;
  size_t tlen = type_length(s, &has_dash);
  int prod = product_id();
  if (tlen == 4 && !strncmp(s, "vlan", 4) && vlan_refused(prod))
    return ps.fail(-1, "interface type %s is not supported in this plateform", "vlan");
  if (!has_dash && (flags & IFTYPE_RANGES)) return ps.fail(-1, "invalid interface name in %s", s);
  if (tlen == 0) return ps.fail(-1, "invalid interface type: %s", s);

  // Looks up just the type word first. If that fails, the whole name is tried below, and a hit
  // there leaves nothing after the type to parse.
  interface_info_t *row = interface_info_byname(s, tlen);
  if (!row) {
    if (flags & IFTYPE_RANGES) return ps.fail(-1, "invalid interface-type for ranges in %s", s);
    // Returns before any flags are combined, so "all" comes back with its numbers absent and no
    // default unit.
    if ((flags & IFTYPE_ALLOW_ALL) && !strcmp(s, "all")) {
      snprintf(r->type, sizeof r->type, "all");
      return 0;
    }
    row = interface_info_byname(s, 0);
    if (!row) return ps.fail(-1, "invalid interface type in '%s'", s);
    tlen = strlen(s);
  }
  // The mask has one bit for each product id modulo 64, so product 169 tests bit 41. A mask of 0
  // admits every product.
  if (row->products && !(row->products >> (prod % 64) & 1))
    return ps.fail(-2, "product does not support interface type in '%s'", s);
  snprintf(r->type, sizeof r->type, "%.*s", (int)tlen, s);
  // The clear mask is applied last and so overrides the caller's flags as well as the row's.
  uint32_t f = (flags | row->flags) & ~clear_flags;
  ps.flags = f;
  ps.p = s + tlen;
  if (*ps.p == '-') ps.p++;
  bool device_type = f & (IFTYPE_DEVICE | IFTYPE_RLSQ);
  bool expansion = f & IFTYPE_EXPANSION;
  int rc;

  if (expansion) {
    // Expansion names use dashes instead of slashes, and the slot goes into pic while fpc stays
    // absent. "heth-1-5" gives pic 1 and port 5. Reading is lenient, so "heth-1" gives port 0.
    if ((rc = ps.field("expansion slot", 0, 0, row_limit(row->devices), true, &r->pic))) return rc;
    if (*ps.p == '-') ps.p++;
    if ((rc = ps.field("port", 0, 0, row_limit(row->ports), true, &r->port))) return rc;
  } else {
    int slashes = 0;
    for (const char *q = ps.p; *q; q++)
      slashes += *q == '/';
    // Three slashes mean lcc/fpc/pic/port, but only on a multi-chassis system. Elsewhere the third
    // slash is left over and refused as trailing input.
    bool four_level = multi && slashes == 3;
    if (!(f & IFTYPE_NO_NUMBERS)) {
      bool missing = false;
      // With wildcards allowed, a name may stop before its first number, as in "ge-". The
      // full-slot check near the end still refuses it for types that need all the numbers.
      bool *allow_missing = (f & IFTYPE_WILDCARDS) ? &missing : nullptr;
      if (device_type) {
        // Types starting with "ae" are numbered in a namespace of their own, so the row's device
        // count does not bound them.
        long hi = strncmp(r->type, "ae", 2) == 0 ? IFTYPE_MAX_AE_NAMESPACE : (long)row->devices;
        if ((rc = ps.field("device", 0, 0, hi, false, &r->fpc, allow_missing))) return rc;
      } else {
        long fpc_hi = (!strncmp(r->type, "vcp", 3) || (f & IFTYPE_FPC_256))
                          ? 256
                          : (long)mchassis_get_router_max_fpc_slots();
        // FPC: the virtual range first when it is enabled, then the normal one.
        auto read_fpc = [&](int32_t *v) {
          if (quarn_product_info_is_virtual_fpc_enabled()) {
            // The first try may fail without being an error, so its message goes to a throwaway
            // buffer and the saved parser brings back the cursor. With a virtual range of 100 to
            // 110, 105 is taken here, while 7 fails and is read again against the normal limit.
            Parser save = ps;
            char discard[8];
            ps.err = discard;
            ps.err_size = sizeof discard;
            long lo = quarn_product_info_get_router_min_virtual_fpc_slot();
            // The virtual maximum is itself a valid slot, while field wants an exclusive bound.
            long hi = (long)quarn_product_info_get_router_max_virtual_fpc_slot() + 1;
            if (ps.field("fpc", 0, lo, hi, false, v, allow_missing) == 0) {
              // Only the error buffer is restored on success; restoring the whole parser would
              // move the cursor back in front of the number.
              ps.err = save.err;
              ps.err_size = save.err_size;
              return 0;
            }
            ps = save;
          }
          return ps.field("fpc", 0, 0, fpc_hi, false, v, allow_missing);
        };
        if (four_level) {
          int32_t lcc = PARSED_IF_ABSENT;
          // With 5 chassis the exclusive bound is 4, so lcc 0 to 3 pass.
          long lcc_hi = (long)product_info_data()->chassis - 1;
          if ((rc = ps.field("lcc", 0, 0, lcc_hi, false, &lcc))) return rc;
          // Wildcards and ranges are stored as negative markers, and the slot conversion below
          // needs a real number. The same holds for the fpc.
          if (lcc < 0) return ps.fail(-2, "wildcarding not allowed for lcc");
          if (*ps.p == '/') ps.p++;
          // read_fpc captures fpc_hi by reference, so this must be assigned before the call to
          // take effect.
          fpc_hi = (long)mchassis_get_router_max_fpc_slots();
          if ((rc = read_fpc(&r->fpc))) return rc;
          if (r->fpc < 0)
            return ps.fail(-2, "wildcarding not allowed for fpc when lcc is specified");
          // The local slot becomes a system-wide one. With 8 slots per lcc, lcc 1 and fpc 2 give
          // 10. The two helpers take their arguments in opposite order.
          if (nmchassis_is_quillon() || nmchassis_is_vkr_sfc())
            r->fpc = nmchassis_local_fpc_slot_to_global_fpc_slot(r->fpc, lcc);
          else
            r->fpc = mchassis_lcc_fpc_slot_to_scc_fpc_slot(lcc, r->fpc);
        } else if ((rc = read_fpc(&r->fpc))) {
          return rc;
        }
      }
    }
    // The slash is tested first, so pic and port may be left out here. Types that need them are
    // caught by the full-slot check.
    if (*ps.p == '/' && (rc = ps.field("pic", '/', 0, row_limit(row->devices), false, &r->pic)))
      return rc;
    if (*ps.p == '/' && (rc = ps.field("port", '/', 0, row_limit(row->ports), false, &r->port)))
      return rc;
  }

  // An absent channel count is negative, so this test covers it as well as a count of zero.
  auto channel_missing = [&]() {
    return (f & IFTYPE_CHANNEL_REQ) && r->channel_levels <= 0
               ? ps.fail(-2, "channel number missing: %s", s)
               : 0;
  };
  if (!(f & IFTYPE_RANGES)) {
    if (*ps.p == ':') {
      if (!(f & IFTYPE_CHANNELS)) return ps.fail(-2, "interface does not support channels: %s", s);
      int levels = 0;
      while (*ps.p == ':') {
        // Checked before the write, so levels never runs past the channels array even if a row
        // allows more.
        if (levels >= row->channel_levels || levels >= PARSED_IF_MAX_CHANNELS)
          return ps.fail(-2, "level of channelization exceeded limit of %d", row->channel_levels);
        long hi = row_limit(row->channel_limits[levels < IFTYPE_MAX_CHANNEL_LEVELS ? levels : 0]);
        if ((rc = ps.field("channel", ':', 0, hi, false, &r->channels[levels]))) return rc;
        levels++;
      }
      r->channel_levels = levels;
    }
    if (*ps.p == '-') {
      // p[2] is read only when p[1] is 'r' or 't', so the look-ahead does not pass the end of the
      // string.
      char d = ps.p[1];
      if ((d == 'r' || d == 't') && ps.p[2] == 'x') {
        snprintf(r->direction, sizeof r->direction, "-%cx", d);
        ps.p += 3;
      } else if (d == 'r' || d == 't') {
        return ps.fail(-2, "invalid input '%s' for '%s'", ps.p + 2, s);
      } else {
        return ps.fail(-2, "invalid input '%s' for '%s'", ps.p, s);
      }
    }
    if ((rc = channel_missing())) return rc;
  } else {
    // A name parsed with ranges ends after the port: channels, direction and unit are all refused,
    // and fpc, pic and port must be present. A range or wildcard counts as present.
    if (*ps.p) return ps.fail(-1, "invalid trailing input '%s' for '%s'", ps.p, s);
    const char *miss = r->fpc == PARSED_IF_ABSENT    ? "fpc"
                       : r->pic == PARSED_IF_ABSENT  ? "pic"
                       : r->port == PARSED_IF_ABSENT ? "port"
                                                     : nullptr;
    if (miss) return ps.fail(-1, "missing or invalid %s in '%s'", miss, s);
    if ((rc = channel_missing())) return rc;
  }

  if (*ps.p == '.') {
    if (f & IFTYPE_NO_UNIT) return ps.fail(-2, "unit number is not appropriate: %s", s);
    // Read without a limit because the allowed units form two ranges, tested below. A number too
    // large for 32 bits was clamped to 0x7fffffff and fails the first test.
    if ((rc = ps.field("unit", '.', 0, -1, false, &r->unit))) return rc;
    long u = r->unit;
    if (u >= 0) {
      if (u > kUnitHighMax)
        return ps.fail(-2, "unit number is not within the range 0-%d, %d-%d in '%s'",
                       (int)kUnitRangeLow, (int)kUnitHighLow, (int)kUnitHighMax, s);
      long limit = 16385;
      const PfAttrib &pf = parse_pf_attrib();
      const char *t = r->type;
      // The l2ng default of 1 makes this branch apply to every type. The narrower limits below
      // matter only when product 169 reports 0 for it.
      if (!strcmp(t, "demux") || !strcmp(t, "pe") || !strcmp(t, "pd") || !strcmp(t, "mt") ||
          pf.l2ng) {
        limit = kUnitL2Max;
      } else if (!strcmp(t, "pp")) {
        limit = kUnitL2Max;
      } else if (!strcmp(t, "at") && pf.max_ifl_subunit) {
        limit = pf.max_ifl_subunit;
      } else if (!strcmp(t, "vtnet") && nmchassis_is_psd()) {
        limit = kUnitRangeLow;
      }
      // Units in the high range skip the type limit. With a limit of 16385, 16386 is refused while
      // 1073741824 passes.
      bool pass = u >= kUnitHighLow || (f & IFTYPE_NO_UNIT_LIMIT) ||
                  ((f & IFTYPE_AT_UNIT_32767) && !strcmp(t, "at") && u == 32767);
      if (!pass && u > limit)
        return ps.fail(-2, "unit number is larger than %ld in '%s'", limit, s);
    }
  }
  if (*ps.p) return ps.fail(-1, "invalid trailing input '%s' for '%s'", ps.p, s);

  // Unit 0 is filled in only when the numbers before it are complete, so "ge-0/0" without a port
  // keeps its unit absent.
  if ((f & IFTYPE_UNIT_DEFAULT) && r->unit == PARSED_IF_ABSENT &&
      ((f & IFTYPE_NO_NUMBERS) || (device_type && r->fpc != PARSED_IF_ABSENT) ||
       (!device_type && r->port != PARSED_IF_ABSENT)))
    r->unit = 0;

  if ((f & IFTYPE_DEVICE) && (r->pic != PARSED_IF_ABSENT || r->port != PARSED_IF_ABSENT ||
                              (!(f & IFTYPE_CHANNELS) && r->channel_levels > 0)))
    return ps.fail(-2, "pic, port, or channel are invalid for management interfaces: %s", s);
  if ((f & IFTYPE_RLSQ) && (r->pic != PARSED_IF_ABSENT || r->port != PARSED_IF_ABSENT))
    return ps.fail(-2, "pic or port are invalid for rlsq interfaces: %s", s);
  // Only absent fields fail. Wildcard and range markers have other values and satisfy the rule.
  if (f & IFTYPE_FULL_SLOT) {
    const char *miss = r->fpc == PARSED_IF_ABSENT    ? "fpc"
                       : r->pic == PARSED_IF_ABSENT  ? "pic"
                       : r->port == PARSED_IF_ABSENT ? "port"
                                                     : nullptr;
    if (miss) return ps.fail(-2, "missing or invalid %s in '%s'", miss, s);
  }
  if (expansion) {
    const char *miss = r->pic == PARSED_IF_ABSENT    ? "pic"
                       : r->port == PARSED_IF_ABSENT ? "port"
                                                     : nullptr;
    if (miss) return ps.fail(-2, "missing or invalid %s in '%s'", miss, s);
  }
  return 0;
}

// Scans a map whose lines hold an interface name, its alias and at least one more word, and
// returns 1 at the first line whose second word matches. A null alias, an unopenable file or no
// match gives 0. A stream passed in is rewound and stays open for the caller; one opened here is
// closed here.
extern "C" int ifalias_to_ifl(const char *alias, char *ifname, size_t size, uint8_t use_candidate,
                              FILE *fp) {
  if (!alias) return 0;
  FILE *f = fp;
  if (f) {
    rewind(f);
  } else {
    const char *path =
        plat_path(use_candidate ? "/var/etc/if_alias_map+" : "/var/etc/if_alias_map");
    // A signal can interrupt the open, which says nothing about the file, so that case alone is
    // retried.
    do {
      f = fopen(path, "r");
    } while (!f && errno == EINTR);
    if (!f) return 0;
  }
  int found = 0;
  char line[512];
  while (!found && fgets(line, sizeof line, f)) {
    // Tested before strtok, which overwrites the newline with a terminator.
    bool whole = strchr(line, '\n') != nullptr;
    // Words longer than their fields make the line unusable.
    const size_t kMax[3] = {59, 128, 64};
    std::string words[3];
    int n = 0;
    bool bad = false;
    // Words after the third are ignored, but the third must exist although its text is not used.
    for (char *tok = strtok(line, " \t\r\n"); tok && n < 3; tok = strtok(nullptr, " \t\r\n")) {
      if (strlen(tok) > kMax[n]) bad = true;
      words[n++] = tok;
    }
    // Otherwise the next fgets would return the tail of this line, and its words could pass for an
    // entry.
    if (!whole) { // drop the rest of an overlong line
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (bad || n < 3) continue;
    if (!strncmp(words[1].c_str(), alias, 128)) {
      // A longer name is cut to fit and still reported as found. A null ifname or zero size makes
      // the call a plain existence test.
      if (ifname && size) snprintf(ifname, size, "%s", words[0].c_str());
      found = 1;
    }
  }
  if (!fp) fclose(f);
  return found;
}

// Works by elimination: a name of the right shape is an alias unless it reads as an address, a
// reserved word or an interface name. The map file is not consulted, so 1 means the name could be
// an alias, not that one is defined.
extern "C" int is_interface_alias(const char *name) {
  if (!name || strpbrk(name, "[]")) return 0;
  size_t len = strlen(name);
  // The upper length equals the longest alias word ifalias_to_ifl accepts.
  if (len < 5 || len > 128 || !isalpha((unsigned char)name[0])) return 0;
  for (const char *q = name; *q; q++)
    if (!isalnum((unsigned char)*q) && !strchr("_.:/-", *q)) return 0;
  int af = QUARN_AF_INET6;
  // "beef::1" starts with a letter and has only allowed characters, so it takes a real parse to
  // tell it is an IPv6 address.
  if (parse_ipaddr(&af, name, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) ==
      0)
    return 0;
  if (!strcmp(name, "localhost") || !strcmp(name, "access-ports") || !strcmp(name, "xstp-disabled"))
    return 0;
  bool has_dash = false;
  size_t tlen = type_length(name, &has_dash);
  if (tlen == 0) return 0;
  // A known type word alone does not settle it. "ge-core" has a letter after the dash and "ge-10"
  // has no slash, so both are aliases, while "ge-0/0/0" is not. Without a dash, as in "lo0.5", the
  // name is taken for an interface.
  if (interface_info_byname(name, tlen)) {
    if (!has_dash) return 0;
    const char *after = name + tlen + 1;
    if (isalpha((unsigned char)*after)) return 1;
    return strchr(after, '/') == nullptr;
  }
  return interface_info_byname(name, 0) == nullptr;
}
