// libzo format strings: the field-descriptor parser, the retain cache, the emit family and
// its field dispatcher, plural fields and zo_simplify_format.
#include "zo_private.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zo_field = zo_field_info_t;

// Turns a format string into field records and renders them through the handle's style. An emit
// call copies its argument list into the handle, finds or parses the records, renders them in
// order and finishes in zo_emit_end, which flushes and drops the gettext domain. Parsed records
// come from one of two stores: a process-wide cache keyed by address for formats the caller
// promises not to change, or a few slots on the handle that check the text as well. Slots also
// hold a plan that lets plain text and simple values skip the general dispatcher. The argument
// list is read as fields are rendered, so each field must take exactly its own arguments.
struct zo_role {
  char letter;
  const char *keyword;
};

// Searched before zo_modifiers, and a keyword may be shortened, so a role wins a shared beginning:
// ",co" means color, not colon. 'G' has a letter but no keyword.
constexpr zo_role zo_roles[] = {
    {'C', "color"}, {'D', "decoration"}, {'E', "error"},        {'L', "label"},
    {'N', "note"},  {'P', "padding"},    {'T', "title"},        {'U', "units"},
    {'V', "value"}, {'W', "warning"},    {'[', "start-anchor"}, {']', "stop-anchor"},
};

// Several rows may set the same flag, which is how a modifier gets a second spelling.
struct zo_modifier {
  char letter; // 0: keyword only
  const char *keyword;
  uint32_t flag;
};

// The first row whose keyword starts with the given word wins, so order matters: ",hn" must reach
// "hn" before "hn-space" and its neighbours.
constexpr zo_modifier zo_modifiers[] = {
    {'c', "colon", ZFF_COLON},
    {0, "comma", ZFF_COMMA},
    {'w', "white", ZFF_WS},
    {'e', "encoding", ZFF_ENCODE_ONLY},
    {'q', "quotes", ZFF_QUOTE},
    {0, "quote", ZFF_QUOTE},
    {'n', "no-quotes", ZFF_NOQUOTE},
    {0, "no-quote", ZFF_NOQUOTE},
    {'d', "display", ZFF_DISPLAY_ONLY},
    {'k', "key", ZFF_KEY},
    {'t', "trim", ZFF_TRIM_WS},
    {'l', "leaf-list", ZFF_LEAF_LIST},
    {0, "list", ZFF_LEAF_LIST},
    {'h', "humanize", ZFF_HUMANIZE},
    {0, "hn", ZFF_HUMANIZE},
    {0, "hn-space", ZFF_HN_SPACE},
    {0, "hn-decimal", ZFF_HN_DECIMAL},
    {0, "hn-1000", ZFF_HN_1000},
    {'g', "gettext", ZFF_GT_FIELD},
    {'p', "plural", ZFF_GT_PLURAL},
    {'a', "argument", ZFF_ARGUMENT},
};

// A new role letter has to be added here too. Otherwise zo_parse_roles takes it for a modifier and
// rejects the format.
bool zo_is_role(char c) {
  return c == 'G' || std::string_view("CDELNPTUVW[]").find(c) != std::string_view::npos;
}

// These roles keep a null format unless one is written, so their content does not bring in an
// implied "%s".
bool zo_no_default_format(char t) {
  return t == 'C' || t == 'G' || t == '[' || t == ']';
}

// Printable copies of a format for messages: eight rotating buffers of 128 bytes.
char zo_printable_bufs[8][128];
// Counts calls; the buffer used is this modulo 8, so a result is overwritten by the eighth call
// after it.
unsigned zo_printable_next;

// Parses the descriptor (roles and modifiers) from sp to ep into f. Returns -1 on an error.
int zo_parse_roles(zo_handle_t *h, const char *fmt, const char *sp, const char *ep, zo_field *f) {
  uint8_t ftype = 0;
  uint32_t flags = 0;
  unsigned fnum = 0;
  for (const char *cp = sp; cp < ep; cp++) {
    char c = *cp;
    if (c >= '0' && c <= '9') {
      // Masked at each digit so that a long run cannot overflow. 12 stays 12, while 300 is kept as
      // 44.
      fnum = (fnum * 10 + (c - '0')) & 0xff;
    } else if (zo_is_role(c)) {
      // Two role letters are an error, but a role given later as a keyword replaces the letter:
      // "L,title" is a title.
      if (ftype) {
        zo_handle_warn(h, "field descriptor uses multiple types: '%s'", zo_printable(fmt));
        return -1;
      }
      ftype = static_cast<uint8_t>(c);
    } else if (c == '\\') {
      if (cp + 1 < ep) cp++;
    } else if (c == ',') {
      // From the first comma on, everything is comma-separated keywords; single letters count only
      // before it.
      const char *kp = cp + 1;
      const char *ke = kp;
      while (ke < ep && *ke != ',')
        ke++;
      std::string_view word(kp, ke - kp);
      while (!word.empty() && isspace(static_cast<unsigned char>(word.front())))
        word.remove_prefix(1);
      while (!word.empty() && isspace(static_cast<unsigned char>(word.back())))
        word.remove_suffix(1);
      // An empty word, as in "V,,key", counts as found, which skips both searches and the warning.
      bool found = word.empty();
      for (const auto &r : zo_roles) {
        if (found) break;
        // Cuts the keyword to the length of the word, so any beginning of it matches. A word
        // longer than the keyword cannot match.
        if (std::string_view(r.keyword).substr(0, word.size()) == word) {
          ftype = static_cast<uint8_t>(r.letter);
          found = true;
        }
      }
      for (const auto &m : zo_modifiers) {
        if (found) break;
        if (std::string_view(m.keyword).substr(0, word.size()) == word) {
          flags |= m.flag;
          found = true;
        }
      }
      // An unknown keyword is skipped with a warning, whereas an unknown modifier letter fails the
      // whole format.
      if (!found)
        zo_handle_warn(h, "unknown keyword ignored: '%.*s'", static_cast<int>(word.size()),
                       word.data());
      // Stops one short of the comma or the end, because the loop's own step moves on to it.
      cp = ke - 1;
    } else {
      bool found = false;
      for (const auto &m : zo_modifiers)
        if (m.letter && m.letter == c) {
          flags |= m.flag;
          found = true;
          break;
        }
      if (!found) {
        zo_handle_warn(h, "field descriptor uses unknown modifier: '%s'", zo_printable(fmt));
        return -1;
      }
    }
    // Tested after every step because the role may come before or after the modifier: "cN" and
    // "Nc" both lose the colon.
    if ((flags & ZFF_COLON) && (ftype == 'N' || ftype == 'U')) {
      zo_handle_warn(h, "colon modifier on 'N' or 'U' field ignored: '%s'", zo_printable(fmt));
      flags &= ~ZFF_COLON;
    }
  }
  // A descriptor without a role, as in "{k:name}", is a value.
  f->zfi_ftype = ftype ? ftype : 'V';
  f->zfi_flags = flags;
  f->zfi_fnum = fnum;
  return 0;
}

// Stop characters of the parts of a field, one bit per set.
constexpr uint8_t ZO_STOP_DESCRIPTOR = 0x1; // ":", "/", "}" end the roles and modifiers
constexpr uint8_t ZO_STOP_PART = 0x2;       // "}", "/" end the content and the format
constexpr uint8_t ZO_STOP_LAST = 0x4;       // "}" ends the encoding part

struct zo_stop_table {
  uint8_t bits[256];
};

// NUL has no bit set, so scanning loops must test for the end of the string themselves.
constexpr zo_stop_table zo_make_stops() {
  zo_stop_table t{};
  t.bits[static_cast<unsigned char>(':')] = ZO_STOP_DESCRIPTOR;
  // A colon does not end a part, so contents and formats may hold one. A slash does, and must be
  // written "\/" there, but it is plain text in the encoding part.
  t.bits[static_cast<unsigned char>('/')] = ZO_STOP_DESCRIPTOR | ZO_STOP_PART;
  t.bits[static_cast<unsigned char>('}')] = ZO_STOP_DESCRIPTOR | ZO_STOP_PART | ZO_STOP_LAST;
  return t;
}

constexpr zo_stop_table zo_stops = zo_make_stops();

bool zo_stop(char c, uint8_t set) {
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  return zo_stops.bits[static_cast<unsigned char>(c)] & set;
}

// Scans a part of a field up to one of the stop characters; "\" takes the next character.
const char *zo_scan_part(zo_handle_t *h, const char *cp, uint8_t stops) {
  for (; *cp && !zo_stop(*cp, stops); cp++) {
    if (*cp == '\\') {
      if (!cp[1]) {
        zo_handle_warn(h, "backslash at the end of string");
        return nullptr;
      }
      cp++;
    }
  }
  return cp;
}

// An upper bound on the records. Each brace or newline can start one field and be followed by one
// run of text; one more pair covers leading text and the last slot the terminator. "a{:b}c\n"
// reserves 7 and uses 5.
size_t zo_field_room(const char *fmt) {
  size_t n = 0;
  for (const char *cp = fmt; *cp; cp++)
    if (*cp == '{' || *cp == '\n') n++;
  return (n + 1) * 2 + 1;
}

// Parses fmt into fields (terminated by a record of type 0). Returns the count or -1.
int zo_parse_fields(zo_handle_t *h, std::vector<zo_field> &fields, const char *fmt) {
  size_t room = zo_field_room(fmt);
  // Sized once at the start, so the pointer f into the vector stays valid, and parts a field lacks
  // are already null or zero.
  fields.assign(room, zo_field{});
  size_t n = 0;
  const char *cp = fmt;
  // Leaves the last slot free for the terminator.
  while (*cp && n + 1 < room) {
    zo_field *f = &fields[n];
    if (*cp == '\n') {
      f->zfi_ftype = '\n';
      f->zfi_start = cp;
      f->zfi_len = 1;
      f->zfi_next = ++cp;
      n++;
      continue;
    }
    if (*cp != '{') {
      const char *sp = cp;
      // Text outside braces has no escapes, and a lone closing brace in it is ordinary text.
      while (*cp && *cp != '{' && *cp != '\n')
        cp++;
      f->zfi_ftype = '+';
      f->zfi_start = f->zfi_content = sp;
      f->zfi_len = f->zfi_clen = static_cast<unsigned>(cp - sp);
      f->zfi_next = cp;
      n++;
      continue;
    }
    if (cp[1] == '{') {
      // The first "}}" ends the literal, so braces inside it are not nested.
      const char *ep = cp[2] ? strstr(cp + 2, "}}") : nullptr;
      if (!ep) {
        zo_handle_warn(h, "missing closing '}}': '%s'", zo_printable(fmt));
        return -1;
      }
      f->zfi_ftype = '{';
      f->zfi_start = cp + 1;
      f->zfi_len = static_cast<unsigned>(ep + 1 - (cp + 1));
      f->zfi_next = cp = ep + 2;
      n++;
      continue;
    }

    const char *sp = cp++;
    const char *dp = cp;
    while (*cp && !zo_stop(*cp, ZO_STOP_DESCRIPTOR)) {
      // An escaped stop character does not end the descriptor; zo_parse_roles skips it the same
      // way.
      if (*cp == '\\' && cp[1]) cp++;
      cp++;
    }
    if (zo_parse_roles(h, fmt, dp, cp, f) < 0) return -1;
    if (*cp != ':') {
      zo_handle_warn(h, "missing content (':'): '%s'", zo_printable(fmt));
      return -1;
    }
    const char *content = ++cp;
    if (!(cp = zo_scan_part(h, cp, ZO_STOP_PART))) return -1;
    // Empty content stays null, which is how the renderers tell a field without content from one
    // that has some.
    if (cp > content) {
      f->zfi_content = content;
      f->zfi_clen = static_cast<unsigned>(cp - content);
    }
    // For "{k:name/%d/%u}" the content is "name", the format "%d" and the encoding "%u". A written
    // but empty format is kept as non-null with length 0 and gets no default.
    if (*cp == '/') {
      const char *format = ++cp;
      if (!(cp = zo_scan_part(h, cp, ZO_STOP_PART))) return -1;
      f->zfi_format = format;
      f->zfi_flen = static_cast<unsigned>(cp - format);
      if (*cp == '/') {
        const char *enc = ++cp;
        if (!(cp = zo_scan_part(h, cp, ZO_STOP_LAST))) return -1;
        f->zfi_encoding = enc;
        f->zfi_elen = static_cast<unsigned>(cp - enc);
      }
    }
    if (*cp != '}') {
      zo_handle_warn(h, "missing closing '}': %s", zo_printable(fmt));
      return -1;
    }
    cp++;
    // An "argument" field has its content supplied at render time, so it gets the default format
    // even though its content is null here.
    if ((f->zfi_content || (f->zfi_flags & ZFF_ARGUMENT)) && !f->zfi_format &&
        !zo_no_default_format(static_cast<char>(f->zfi_ftype))) {
      f->zfi_format = "%s";
      f->zfi_flen = 2;
    }
    f->zfi_start = sp;
    f->zfi_len = static_cast<unsigned>(cp - sp);
    f->zfi_next = cp;
    n++;
  }
  // zo_retain_add and zo_parsed_keep copy count + 1 records and rely on this terminator.
  fields[n] = zo_field{};

  // Once one field has a number, the others get their position, and text and line ends count as
  // positions: in "{1:a} {:b}" the blank is 2 and b is 3. The "{2:a}{:b}" format fails because b
  // also becomes 2.
  bool numbered = false;
  for (size_t i = 0; i < n; i++)
    if (fields[i].zfi_fnum) numbered = true;
  if (numbered) {
    uint64_t seen = 0;
    for (size_t i = 0; i < n; i++) {
      zo_field *f = &fields[i];
      if (!f->zfi_fnum) f->zfi_fnum = static_cast<unsigned>(i + 1);
      if (f->zfi_fnum > n) {
        zo_handle_warn(h, "field number exceeds number of fields: '%s'", zo_printable(fmt));
        return -1;
      }
      // Duplicates are tracked in 64 bits, so numbers above 64 are checked against the field count
      // but not for reuse.
      if (f->zfi_fnum <= 64) {
        uint64_t bitv = 1ULL << (f->zfi_fnum - 1);
        if (seen & bitv) {
          zo_handle_warn(h, "field number %u reused: '%s'", f->zfi_fnum, zo_printable(fmt));
          return -1;
        }
        seen |= bitv;
      }
    }
  }
  return static_cast<int>(n);
}

// Retain cache

struct zo_retain_entry {
  zo_retain_entry *next;
  unsigned hits;
  const char *fmt;
  unsigned count;
  zo_field *fields; // count + 1 records
};

zo_retain_entry *zo_retain_buckets[64];
// Must follow every insertion and removal, since zo_retain_find takes zero to mean that no bucket
// needs searching.
unsigned zo_retain_count;

// Hashes the address, not the text. The low four bits are dropped, so strings starting in the same
// 16-byte block share a bucket, and the final mask must match the 64 buckets.
unsigned zo_retain_hash(const char *fmt) {
  auto p = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(fmt) >> 4) & 0xffffff);
  uint32_t v = (p ^ 61 ^ (p >> 16)) * 9;
  v = (v ^ (v >> 4)) * 982451653u;
  return (v ^ (v >> 15)) & 63;
}

// Compares addresses alone: an equal text at another address is a miss, and a changed text at the
// same address is still a hit.
zo_retain_entry *zo_retain_find(const char *fmt) {
  if (zo_retain_count == 0) return nullptr;
  for (zo_retain_entry *e = zo_retain_buckets[zo_retain_hash(fmt)]; e; e = e->next)
    if (e->fmt == fmt) return e;
  return nullptr;
}

// Does not look for an existing entry; zo_do_emit calls it after a failed lookup. When memory is
// short nothing is kept, and the emit goes on with its own vector.
void zo_retain_add(const char *fmt, const std::vector<zo_field> &fields, unsigned count) {
  auto *e = static_cast<zo_retain_entry *>(zo_mem_realloc(nullptr, sizeof(zo_retain_entry)));
  if (!e) return;
  e->fields = static_cast<zo_field *>(zo_mem_realloc(nullptr, sizeof(zo_field) * (count + 1)));
  if (!e->fields) {
    zo_mem_free(e);
    return;
  }
  memcpy(e->fields, fields.data(), sizeof(zo_field) * (count + 1));
  unsigned b = zo_retain_hash(fmt);
  e->next = zo_retain_buckets[b];
  e->hits = 0;
  e->fmt = fmt;
  e->count = count;
  zo_retain_buckets[b] = e;
  zo_retain_count++;
}

void zo_field_warn(zo_handle_t *h, char type) {
  zo_handle_warn(h, "unknown field type: '%c'", type);
}

// Null means the role has no class here and zo_emit_field must treat it itself. The wrapper is set
// for errors and warnings and null for the rest.
const char *zo_role_class(char t, const char **wrapper) {
  *wrapper = nullptr;
  switch (t) {
  case 'D':
    return "decoration";
  case 'E':
    *wrapper = "__error";
    return "error";
  case 'L':
    return "label";
  case 'N':
    return "note";
  case 'P':
    return "padding";
  case 'W':
    *wrapper = "__warning";
    return "warning";
  default:
    return nullptr;
  }
}

void zo_set_domain(zo_handle_t *h, const char *content, unsigned clen, const char *fmt,
                   unsigned flen, uint32_t flags) {
  // The old domain goes first, so a field with neither content nor format simply clears it.
  zo_mem_free(h->zh_gt_domain);
  h->zh_gt_domain = nullptr;
  if (content) {
    std::string d(content, clen);
    h->zh_gt_domain = zo_strdup(d.c_str());
  } else if (fmt) {
    // Renders the format at the end of the output buffer, copies the result and cuts it off again,
    // so the domain name does not reach the output. The copy must precede the truncation.
    size_t start = zo_buf_len(&h->zh_data);
    zo_format_data(h, nullptr, fmt, flen, flags);
    // Covers a buffer that became shorter during rendering, where start no longer marks a place in
    // it.
    if (start > zo_buf_len(&h->zh_data)) return;
    std::string d(h->zh_data.zb_bufp + start, zo_buf_len(&h->zh_data) - start);
    zo_buf_truncate(&h->zh_data, start);
    h->zh_gt_domain = zo_strdup(d.c_str());
  }
}

bool zo_flush_lines(const zo_handle_t *h) {
  return (h->zh_flags & ZOF_FLUSH_LINE) && !zo_style_has(h, ZSC_NO_LINE_FLUSH);
}

// A line's end: the style's, then the flush "flush-line" asks for. Returns -1 when it fails.
int zo_emit_line_end(zo_handle_t *h, bool flush_line) {
  zo_format_line_end(h);
  // Reordered output is not flushed line by line; zo_emit_end clears that state and decides on the
  // flush at the end.
  if (flush_line && !(h->zh_iflags & ZOIF_REORDER) && zo_flush_h(h) < 0) return -1;
  return 0;
}

// Renders one field. Returns -1 when a flush fails.
int zo_emit_field(zo_handle_t *h, const zo_field &f, bool flush_line) {
  // The dispatcher adjusts the content and the flags: its own copies of them.
  const char *content = f.zfi_content;
  unsigned clen = f.zfi_clen;
  uint32_t flags = f.zfi_flags;
  char t = static_cast<char>(f.zfi_ftype);
  // Taken before anything else, since this argument comes ahead of those the format reads:
  // "{a:/%d}" takes a string and then an int.
  if (flags & ZFF_ARGUMENT) {
    const char *ap = nullptr;
    if (!(h->zh_flags & ZOF_NO_VA_ARG)) ap = va_arg(h->zh_vap, const char *);
    content = ap ? ap : ""; // empty, not absent: the format is not rendered
    clen = static_cast<unsigned>(strlen(content));
  }
  if (t == '\n') return zo_emit_line_end(h, flush_line);
  if (t == '{' || t == '+') {
    zo_format_text(h, f.zfi_start, f.zfi_len);
    return 0;
  }
  // For notes and units the space goes in front, and the flag is cleared so that none follows:
  // "{Uw:bytes}" gives a blank and then "bytes".
  if ((t == 'N' || t == 'U') && (flags & ZFF_WS)) {
    zo_format_content(h, "padding", nullptr, " ", 1, nullptr, 0, 0);
    flags &= ~ZFF_WS;
  }
  const char *wrapper;
  const char *cls = zo_role_class(t, &wrapper);
  // Tells whether the colon and the space are written after the field. Titles, units, domains and
  // empty fields of the default branch go without.
  bool trailer = true;
  switch (t) {
  case 'V':
    zo_format_value(h, content, clen, f.zfi_format, f.zfi_flen, f.zfi_encoding, f.zfi_elen, flags);
    break;
  case '[':
    zo_anchor_start(h, content, clen, f.zfi_format, f.zfi_flen, flags);
    break;
  case ']':
    zo_anchor_stop(h, content, clen, f.zfi_format, f.zfi_flen, flags);
    break;
  case 'C':
    zo_format_color(h, content, clen, f.zfi_format, f.zfi_flen, flags);
    break;
  case 'G':
    zo_set_domain(h, content, clen, f.zfi_format, f.zfi_flen, flags);
    trailer = false;
    break;
  default:
    if (!content && !f.zfi_format) {
      trailer = false;
      if (t != 'T' && t != 'U' && !cls) zo_field_warn(h, t);
      break;
    }
    if (cls) {
      zo_format_content(h, cls, wrapper, content, clen, f.zfi_format, f.zfi_flen, flags);
    } else if (t == 'T') {
      zo_format_title(h, content, clen, f.zfi_format, f.zfi_flen, flags);
      trailer = false;
    } else if (t == 'U') {
      zo_format_units(h, content, clen, f.zfi_format, f.zfi_flen, flags);
      trailer = false;
    } else {
      zo_field_warn(h, t);
      trailer = false;
    }
    break;
  }
  if (!trailer) return 0;
  // The colon comes before the space whatever the order of the modifiers: "{Lwc:Name}" ends in ":
  // ".
  if (flags & ZFF_COLON) zo_format_content(h, "decoration", nullptr, ":", 1, nullptr, 0, 0);
  if (flags & ZFF_WS) zo_format_content(h, "padding", nullptr, " ", 1, nullptr, 0, 0);
  return 0;
}

// Renders the fields of one emit. Returns -1 when a flush fails.
int zo_do_emit_fields(zo_handle_t *h, zo_field *fields, unsigned count) {
  bool flush_line = zo_flush_lines(h);
  // After a failed flush the remaining fields are neither rendered nor given their arguments.
  for (unsigned i = 0; i < count; i++)
    if (zo_emit_field(h, fields[i], flush_line) < 0) return -1;
  return 0;
}

// What a kept format's field takes, decided once from the format alone.
enum zo_plan_kind : uint8_t {
  ZO_PLAN_FIELD,      // the general dispatcher
  ZO_PLAN_TEXT,       // literal text
  ZO_PLAN_PLAIN_TEXT, // literal text zo_plain_run passes
  ZO_PLAN_LINE,       // a line's end
  ZO_PLAN_VALUE,      // a value: an ASCII XML name, no modifier, one plain conversion
};

struct zo_plan_op {
  zo_plan_kind kind;
  zo_plain_conv conv;
};

// Looks at the record alone, so the result holds for every handle state; what depends on the
// handle is left to zo_plan_direct. Anything unusual falls back to ZO_PLAN_FIELD.
zo_plan_op zo_plan_of(const zo_field &f) {
  switch (f.zfi_ftype) {
  case '\n':
    return {ZO_PLAN_LINE, {}};
  case '+':
  case '{':
    if (f.zfi_flags) return {ZO_PLAN_FIELD, {}};
    return {zo_plain_run({f.zfi_start, f.zfi_len}) ? ZO_PLAN_PLAIN_TEXT : ZO_PLAN_TEXT, {}};
  case 'V':
    break;
  default:
    return {ZO_PLAN_FIELD, {}};
  }
  // A modifier or a separate encoding format changes what is rendered, so such values take the
  // general route. This also keeps "argument" fields out of the plan.
  if (f.zfi_flags || f.zfi_encoding || !f.zfi_content || !f.zfi_format ||
      !zo_xml_ascii_name(f.zfi_content, f.zfi_clen))
    return {ZO_PLAN_FIELD, {}};
  std::string_view fmt(f.zfi_format, f.zfi_flen);
  if (fmt == "%s") return {ZO_PLAN_VALUE, {'s', 0}};
  // The second number counts the characters between the percent sign and the conversion letter:
  // "%d" gives 0 and "%ld" gives 1.
  if (zo_plain_integer(fmt))
    return {ZO_PLAN_VALUE, {fmt.back(), static_cast<uint8_t>(fmt.size() - 2)}};
  return {ZO_PLAN_FIELD, {}};
}

// Whether the handle lets plan values go to the style's plain renderer.
bool zo_plan_direct(const zo_handle_t *h, const zo_style_ops_t *ops) {
  return ops->zso_plain_value && !h->zh_formatter && !(h->zh_flags & ZOF_NO_VA_ARG) &&
         !(h->zh_iflags & ZOIF_ANCHOR);
}

// Renders the fields of a kept format by its plan. Returns -1 when a flush fails.
int zo_do_emit_plan(zo_handle_t *h, const zo_field *fields, const zo_plan_op *plan,
                    unsigned count) {
  bool flush_line = zo_flush_lines(h);
  const zo_style_ops_t *ops = zo_style_ops(h);
  bool direct = zo_plan_direct(h, ops);
  for (unsigned i = 0; i < count; i++) {
    const zo_field &f = fields[i];
    switch (plan[i].kind) {
    case ZO_PLAN_PLAIN_TEXT:
      if (ops->zso_plain_text) {
        ops->zso_plain_text(h, {f.zfi_start, f.zfi_len});
        continue;
      }
      [[fallthrough]];
    // A style without a text renderer drops the text.
    case ZO_PLAN_TEXT:
      if (ops->zso_text) ops->zso_text(h, f.zfi_start, f.zfi_len);
      continue;
    case ZO_PLAN_LINE:
      if (zo_emit_line_end(h, flush_line) < 0) return -1;
      continue;
    case ZO_PLAN_VALUE: {
      // Done once per value; its result is handed to zo_format_value_after so that the transition
      // is not repeated. When zso_plain_value declines, it must have left the argument unread,
      // because the general renderer reads it next.
      int rc = zo_value_transition(h, f.zfi_content, f.zfi_clen, 0);
      if (rc == 0 && direct && ops->zso_plain_value(h, {f.zfi_content, f.zfi_clen}, plan[i].conv))
        continue;
      zo_format_value_after(h, rc, f.zfi_content, f.zfi_clen, f.zfi_format, f.zfi_flen, nullptr, 0,
                            0);
      break;
    }
    case ZO_PLAN_FIELD:
      if (zo_emit_field(h, f, flush_line) < 0) return -1;
      break;
    }
    // The general renderers may have changed what the plan relies on (an anchor started, a
    // formatter's callback set another style).
    ops = zo_style_ops(h);
    direct = zo_plan_direct(h, ops);
  }
  return 0;
}

// Ends an emit that got as far as rendering. An open anchor or an earlier failure holds the flush
// back. The domain is freed here, so a "{G:...}" field lasts for the rest of its own emit. Returns
// the columns, or -1.
int zo_emit_end(zo_handle_t *h, int rc) {
  h->zh_iflags &= ~ZOIF_REORDER;
  if (rc >= 0 && !(h->zh_iflags & ZOIF_ANCHOR) &&
      (zo_buf_len(&h->zh_data) > 7680 || (h->zh_flags & ZOF_FLUSH))) {
    if (zo_flush_h(h) < 0) rc = -1;
  }
  if (h->zh_gt_domain) {
    zo_mem_free(h->zh_gt_domain);
    h->zh_gt_domain = nullptr;
  }
  return rc < 0 ? -1 : h->zh_columns;
}

// The formats a handle emitted lately, kept parsed whether or not the caller asked to
// retain them. A slot holds its own copy of the format and records that point into it, and
// it is used only for the same address holding the same text, so a caller may change or
// free its format string at any time. Formats whose parse warned are not kept: their
// warnings come with every emit.
constexpr unsigned ZO_PARSED_SLOTS = 16;

// An unused slot is all zero, and its null key matches no format because zo_do_emit returns early
// on a null one.
struct zo_parsed_slot {
  const char *key; // the caller's address
  char *text;      // the copy of the format
  size_t size;     // of text, its NUL included
  unsigned count;
  zo_field *fields; // count + 1 records
  zo_plan_op *plan; // count + 1 ops
  size_t room;      // records and ops allocated
};

} // namespace

struct zo_parsed_t {
  zo_parsed_slot slots[ZO_PARSED_SLOTS];
  bool busy; // an emit is rendering from a slot: nested emits do not touch the slots
};

// Must not run while this handle renders from a slot: the renderer still reads the records, and
// zo_emit_parsed writes busy afterwards. The pointer is reset, so a later emit starts with new
// slots.
void zo_parsed_free(zo_handle_t *h) {
  zo_parsed_t *p = h->zh_parsed;
  if (!p) return;
  for (zo_parsed_slot &slot : p->slots) {
    zo_mem_free(slot.text);
    zo_mem_free(slot.fields);
    zo_mem_free(slot.plan);
  }
  zo_mem_free(p);
  h->zh_parsed = nullptr;
}

namespace {

// Each address has one possible slot, so two formats that fall on the same one replace each other.
// The store is allocated at first use; null means memory is short, and the emit then works without
// it.
zo_parsed_slot *zo_parsed_slot_of(zo_handle_t *h, const char *fmt) {
  if (!h->zh_parsed) {
    h->zh_parsed = static_cast<zo_parsed_t *>(zo_mem_realloc(nullptr, sizeof(zo_parsed_t)));
    if (!h->zh_parsed) return nullptr;
    memset(h->zh_parsed, 0, sizeof(zo_parsed_t));
  }
  auto p = reinterpret_cast<uintptr_t>(fmt);
  return &h->zh_parsed->slots[(p ^ (p >> 5) ^ (p >> 11)) % ZO_PARSED_SLOTS];
}

// Keeps the records parsed from fmt in the slot; false when memory is short.
bool zo_parsed_keep(zo_parsed_slot *slot, const char *fmt, const zo_field *fields, unsigned count) {
  size_t size = strlen(fmt) + 1;
  if (size > slot->size || !slot->text) {
    char *text = static_cast<char *>(zo_mem_realloc(slot->text, size));
    if (!text) return false;
    slot->text = text;
  }
  slot->size = size;
  if (count + 1 > slot->room || !slot->fields || !slot->plan) {
    auto *f = static_cast<zo_field *>(zo_mem_realloc(slot->fields, sizeof(zo_field) * (count + 1)));
    if (!f) return false;
    slot->fields = f;
    auto *p =
        static_cast<zo_plan_op *>(zo_mem_realloc(slot->plan, sizeof(zo_plan_op) * (count + 1)));
    if (!p) return false;
    slot->plan = p;
    // Raised after both arrays have grown, so it does not promise more than either holds.
    slot->room = count + 1;
  }
  memcpy(slot->text, fmt, size);
  // Moves a pointer into fmt to the same offset in the copy. Pointers from elsewhere, such as the
  // default "%s", and null stay as they are.
  auto rebase = [&](const char *q) {
    return q && q >= fmt && q < fmt + size ? slot->text + (q - fmt) : q;
  };
  // Runs up to and including count, so that the terminator is copied as well.
  for (unsigned i = 0; i <= count; i++) {
    zo_field f = fields[i];
    f.zfi_start = rebase(f.zfi_start);
    f.zfi_content = rebase(f.zfi_content);
    f.zfi_format = rebase(f.zfi_format);
    f.zfi_encoding = rebase(f.zfi_encoding);
    f.zfi_next = rebase(f.zfi_next);
    slot->fields[i] = f;
    slot->plan[i] = zo_plan_of(f);
  }
  slot->count = count;
  slot->key = fmt;
  return true;
}

// While busy is set, an emit started from a callback on the same handle parses for itself and
// cannot overwrite the records in use. It is cleared before zo_emit_end, which no longer needs
// them.
int zo_emit_parsed(zo_handle_t *h, zo_parsed_slot *slot) {
  h->zh_parsed->busy = true;
  int rc = zo_do_emit_plan(h, slot->fields, slot->plan, slot->count);
  h->zh_parsed->busy = false;
  return zo_emit_end(h, rc);
}

int zo_do_emit(zo_handle_t *h, unsigned eflags, const char *fmt) {
  h->zh_columns = 0;
  // Saved before parsing and allocation can change errno.
  h->zh_errno = errno;
  if (!fmt) return 0;
  if (!h->zh_stack && zo_stack_ensure(h, 0) < 0) return -1;
  bool no_retain = h->zh_flags & ZOF_RETAIN_NONE;
  // ZOF_RETAIN_NONE overrides both the call's flag and the handle's.
  bool retain = ((eflags & ZOEF_RETAIN) || (h->zh_flags & ZOF_RETAIN_ALL)) && !no_retain;
  if (retain) {
    if (zo_retain_entry *e = zo_retain_find(fmt)) {
      e->hits++;
      return zo_emit_end(h, zo_do_emit_fields(h, e->fields, e->count));
    }
  }
  zo_parsed_slot *slot = nullptr;
  if (!retain && !no_retain && !(h->zh_parsed && h->zh_parsed->busy)) {
    slot = zo_parsed_slot_of(h, fmt);
    // The address alone is not enough: a caller may have reused the buffer, so the text is
    // compared too.
    if (slot && slot->key == fmt && strcmp(slot->text, fmt) == 0) return zo_emit_parsed(h, slot);
  }
  std::vector<zo_field> fields;
  unsigned warnings = h->zh_warnings;
  int count = zo_parse_fields(h, fields, fmt);
  if (count < 0) return -1;
  // Unlike a slot, this cache also takes a format whose parse warned, so the warning is given by
  // the emit that parsed it and not by later hits.
  if (retain) zo_retain_add(fmt, fields, static_cast<unsigned>(count));
  if (slot && h->zh_warnings == warnings) {
    if (zo_parsed_keep(slot, fmt, fields.data(), static_cast<unsigned>(count)))
      return zo_emit_parsed(h, slot);
    // A failed keep may have moved the text while the old records still point to its former place.
    // Without a key the slot cannot match until it is filled again.
    slot->key = nullptr;
  }
  return zo_emit_end(h, zo_do_emit_fields(h, fields.data(), static_cast<unsigned>(count)));
}

// All format-string emits pass through here. The copied list lives in the handle because fields
// read it one after another, and every way out of zo_do_emit returns here for va_end.
int zo_emit_with(zo_handle_t *h, unsigned eflags, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  va_copy(h->zh_vap, ap);
  int rc = zo_do_emit(h, eflags, fmt);
  va_end(h->zh_vap);
  return rc;
}

// The last decimal number in [0, end) of the buffer.
unsigned long zo_last_number(const char *buf, size_t end) {
  size_t i = end;
  while (i > 0 && !isdigit(static_cast<unsigned char>(buf[i - 1])))
    i--;
  if (i == 0) return 0;
  size_t e = i;
  while (i > 0 && isdigit(static_cast<unsigned char>(buf[i - 1])))
    i--;
  return strtoul(std::string(buf + i, e - i).c_str(), nullptr, 10);
}

} // namespace

// Escapes line breaks and quotes and cuts the text at 127 characters. A null string gives an empty
// one.
const char *zo_printable(const char *s) {
  char *buf = zo_printable_bufs[zo_printable_next++ % 8];
  size_t n = 0;
  for (const char *cp = s ? s : ""; *cp && n < 127; cp++) {
    const char *rep = nullptr;
    if (*cp == '\n')
      rep = "\\n";
    else if (*cp == '\r')
      rep = "\\r";
    else if (*cp == '"')
      rep = "\\\"";
    if (!rep) {
      buf[n++] = *cp;
      continue;
    }
    // Stops before an escape that would not fit whole, so no lone backslash ends the copy.
    if (n + 2 > 127) break;
    buf[n++] = rep[0];
    buf[n++] = rep[1];
  }
  buf[n] = '\0';
  return buf;
}

// The buffer from start on holds "singular,plural", and the last number before start picks one:
// after "copied 2 " the text "file,files" becomes "files". With no number the plural is kept. On a
// malformed text it warns and leaves the buffer as it is.
void zo_plural_step(zo_handle_t *h, size_t start, uint32_t flags) {
  if (!(flags & ZFF_GT_PLURAL)) return; // "g" alone: the text is already UTF-8 and stays
  zo_buffer_t *b = &h->zh_data;
  if (start > zo_buf_len(b)) return;
  std::string text(b->zb_bufp + start, zo_buf_len(b) - start);
  size_t comma = text.find(',');
  const char *problem = nullptr;
  if (comma == std::string::npos)
    problem = "no comma in plural gettext field: '%s'";
  else if (comma == 0)
    problem = "nothing before comma in plural gettext field: '%s'";
  else if (comma + 1 == text.size())
    problem = "nothing after comma in plural gettext field: '%s'";
  if (problem) {
    zo_handle_warn(h, problem, zo_printable(text.c_str()));
    return;
  }
  unsigned long count = zo_last_number(b->zb_bufp, start);
  std::string kept = count == 1 ? text.substr(0, comma) : text.substr(comma + 1);
  b->zb_curp = b->zb_bufp + start;
  // The kept part is at least one byte shorter than the old text, so it and its NUL fit in space
  // already in use.
  zo_buf_append(b, kept.data(), kept.size());
  *b->zb_curp = '\0';
  // The whole text was wider than what remains: for "file,files" cut to "files" the count drops by
  // 5.
  if (h->zh_flags & ZOF_COLUMNS)
    h->zh_columns -=
        zo_utf8_width(text.data(), text.size()) - zo_utf8_width(kept.data(), kept.size());
}

extern "C" {

int zo_emit_hvf(zo_handle_t *h, unsigned flags, const char *fmt, va_list ap) {
  return zo_emit_with(h, flags, fmt, ap);
}

int zo_emit_hv(zo_handle_t *h, const char *fmt, va_list ap) {
  return zo_emit_with(h, 0, fmt, ap);
}

int zo_emit_h(zo_handle_t *h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_emit_with(h, 0, fmt, ap);
  va_end(ap);
  return rc;
}

int zo_emit(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_emit_with(nullptr, 0, fmt, ap);
  va_end(ap);
  return rc;
}

int zo_emit_hf(zo_handle_t *h, unsigned flags, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_emit_with(h, flags, fmt, ap);
  va_end(ap);
  return rc;
}

int zo_emit_f(unsigned flags, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_emit_with(nullptr, flags, fmt, ap);
  va_end(ap);
  return rc;
}

int zo_emit_field_hv(zo_handle_t *h, const char *rolmod, const char *content, const char *fmt,
                     const char *efmt, va_list ap) {
  h = zo_resolve(h);
  if (!h->zh_stack && zo_stack_ensure(h, 0) < 0) return -1;
  // Used as the field's start and as the text quoted in warnings, since there is no whole format
  // string to show.
  const char *quoted = fmt ? fmt : content ? content : "field";
  // The second record stays zero and ends the list.
  zo_field f[2] = {};
  const char *roles = rolmod ? rolmod : "V";
  if (zo_parse_roles(h, quoted, roles, roles + strlen(roles), &f[0]) < 0) return -1;
  f[0].zfi_start = quoted;
  // Empty content becomes null, as in zo_parse_fields, so the renderers see both kinds of field
  // alike.
  if (content && *content) {
    f[0].zfi_content = content;
    f[0].zfi_clen = static_cast<unsigned>(strlen(content));
  }
  if (fmt) {
    f[0].zfi_format = fmt;
    f[0].zfi_flen = static_cast<unsigned>(strlen(fmt));
  } else if (f[0].zfi_content && !zo_no_default_format(static_cast<char>(f[0].zfi_ftype))) {
    f[0].zfi_format = "%s";
    f[0].zfi_flen = 2;
  }
  if (efmt) {
    f[0].zfi_encoding = efmt;
    f[0].zfi_elen = static_cast<unsigned>(strlen(efmt));
  }
  h->zh_columns = 0;
  h->zh_errno = errno;
  va_copy(h->zh_vap, ap);
  // Goes to the general dispatcher directly; neither the retain cache nor the slots are involved.
  int rc = zo_emit_end(h, zo_do_emit_fields(h, f, 1));
  va_end(h->zh_vap);
  return rc;
}

int zo_emit_field_h(zo_handle_t *h, const char *rolmod, const char *content, const char *fmt,
                    const char *efmt, ...) {
  va_list ap;
  va_start(ap, efmt);
  int rc = zo_emit_field_hv(h, rolmod, content, fmt, efmt, ap);
  va_end(ap);
  return rc;
}

int zo_emit_field(const char *rolmod, const char *content, const char *fmt, const char *efmt, ...) {
  va_list ap;
  va_start(ap, efmt);
  int rc = zo_emit_field_hv(nullptr, rolmod, content, fmt, efmt, ap);
  va_end(ap);
  return rc;
}

void zo_retain_clear_all(void) {
  for (auto &bucket : zo_retain_buckets) {
    while (zo_retain_entry *e = bucket) {
      // The link is read before the entry is freed.
      bucket = e->next;
      zo_mem_free(e->fields);
      zo_mem_free(e);
    }
  }
  zo_retain_count = 0;
}

void zo_retain_clear(const char *fmt) {
  if (!fmt) return;
  // Walks the links rather than the entries, so the first entry of a bucket is removed like any
  // other. An address that is not cached is ignored.
  for (zo_retain_entry **ep = &zo_retain_buckets[zo_retain_hash(fmt)]; *ep; ep = &(*ep)->next) {
    zo_retain_entry *e = *ep;
    if (e->fmt != fmt) continue;
    *ep = e->next;
    zo_mem_free(e->fields);
    zo_mem_free(e);
    zo_retain_count--;
    return;
  }
}

// Rebuilds the format with roles, numbers and contents alone: with numbers, "{:name/%d} is
// {L:big}" becomes "{1:name} is {L2:big}". Domain fields are left out. Func is called in field
// order for non-value fields that have the "gettext" modifier and some content.
char *zo_simplify_format(zo_handle_t *h, const char *fmt, int with_numbers,
                         zo_simplify_field_func_t func) {
  h = zo_resolve(h);
  int saved = errno;
  h->zh_columns = 0;
  if (!fmt) return nullptr;
  std::vector<zo_field> fields;
  int count = zo_parse_fields(h, fields, fmt);
  // Warnings during the parse may change errno, so the caller's value is put back.
  errno = saved;
  if (count < 0) return nullptr;

  auto numbered = [](const zo_field &f) {
    return f.zfi_ftype != '\n' && f.zfi_ftype != '+' && f.zfi_ftype != '{' && f.zfi_ftype != 'G';
  };
  if (with_numbers) {
    uint64_t used = 0;
    for (int i = 0; i < count; i++)
      if (numbered(fields[i]) && fields[i].zfi_fnum && fields[i].zfi_fnum <= 64)
        used |= 1ULL << (fields[i].zfi_fnum - 1);
    unsigned next = 1, done = 0;
    // Gives each unnumbered field the lowest free number and stops after 62 fields. Text, line
    // ends and domain fields are passed over and use up no number.
    for (int i = 0; i < count && done < 62; i++) {
      if (!numbered(fields[i])) continue;
      done++;
      if (fields[i].zfi_fnum) continue;
      // The limit of 64 keeps the shift within the width of the mask.
      while (next <= 64 && (used & (1ULL << (next - 1))))
        next++;
      fields[i].zfi_fnum = next;
      if (next <= 64) used |= 1ULL << (next - 1);
    }
  }

  std::string out;
  for (int i = 0; i < count; i++) {
    const zo_field &f = fields[i];
    switch (f.zfi_ftype) {
    case '\n':
      out += '\n';
      break;
    case '+':
      out.append(f.zfi_content, f.zfi_clen);
      break;
    case 'G':
      break;
    case '{':
      // A literal piece keeps its doubled braces, so the result parses to the same text.
      out += "{{";
      // The record starts at the inner opening brace, so that one is skipped here: "{ab}" adds
      // "ab}" between the two added pieces and gives "{{ab}}" again.
      out.append(f.zfi_start + 1, f.zfi_len - 1);
      out += "}";
      break;
    default:
      out += '{';
      if (f.zfi_ftype != 'V') out += static_cast<char>(f.zfi_ftype);
      if (f.zfi_fnum) out += std::to_string(f.zfi_fnum);
      out += ':';
      if (f.zfi_content) out.append(f.zfi_content, f.zfi_clen);
      out += '}';
      break;
    }
    if (func && (f.zfi_flags & ZFF_GT_FIELD) && f.zfi_content && f.zfi_ftype != 'V')
      func(f.zfi_content, f.zfi_clen, (f.zfi_flags & ZFF_GT_PLURAL) ? 1 : 0);
  }
  char *res = static_cast<char *>(zo_mem_realloc(nullptr, out.size() + 1));
  if (res) memcpy(res, out.c_str(), out.size() + 1);
  return res;
}

void zo_dump_fields(zo_field_info_t *fields) {
  if (!fields) return;
  for (unsigned long i = 0; fields[i].zfi_ftype; i++) {
    const zo_field &f = fields[i];
    // Pairs a length with a pointer for "%.*s", because the parts are not terminated; a missing
    // part becomes an empty string.
    auto show = [](const char *p, unsigned len) {
      return std::pair<int, const char *>(p ? static_cast<int>(len) : 0, p ? p : "");
    };
    auto c = show(f.zfi_content, f.zfi_clen);
    auto fm = show(f.zfi_format, f.zfi_flen);
    auto e = show(f.zfi_encoding, f.zfi_elen);
    // The type is printed as a character and as a number, so an unprintable one can still be told:
    // a line end shows as a blank and 10.
    printf("%lu(%u): %lx [%c/%u] [%.*s] [%.*s] [%.*s]\n", i, f.zfi_fnum,
           static_cast<unsigned long>(f.zfi_flags), isprint(f.zfi_ftype) ? f.zfi_ftype : ' ',
           f.zfi_ftype, c.first, c.second, fm.first, fm.second, e.first, e.second);
  }
}

} // extern "C"
