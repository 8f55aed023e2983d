// Attribute lists of events (one named value per printf conversion of the
// format) and their structured-data syslog text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "event_internal.h"
#include "quarn/event.h"
#include "quarn/plat_const.h"
#include "quarn/str.h"

namespace quarn_event {
// Turns an event's printf format and arguments into text. render_text() gives the message;
// event_create_avlist() pairs the conversions in order with attribute names and writes "name
// length value " records; event_construct_syslog() splits those records again and has
// sd_syslog_create() wrap them as structured data. The first two share one plan: render the
// arguments, escape them, then cut long fields to a common cap so that short ones stay whole. Both
// reach this counter through render(): while it is above zero, the letters A, T, B and Z in either
// case read a string argument.
std::atomic<int> cvtask_override{0};
} // namespace quarn_event

namespace {

// Letters at which the attribute scan stops. L, h, l and q set a width and let it go on; the
// others are conversions. Flags and digits are absent, so the scan passes over them.
const char kStops[] = "LhlqcDdieEfgGpOUXouxsmTtAaBbzZ";

// Appends printf output at *pos of a size-byte text, never past its end.
__attribute__((format(printf, 4, 5))) void append(char *buf, size_t size, size_t *pos,
                                                  const char *fmt, ...) {
  // Room for one character and the terminator is needed. On a cut, *pos ends on the terminator at
  // size - 1: with size 8 and *pos 5, "abcd" leaves "ab" and *pos 7, and later calls then add
  // nothing.
  if (*pos + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *pos, size - *pos, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *pos += (size_t)n < size - *pos ? (size_t)n : size - *pos - 1;
}

// Digits of v in base 2.
void binary(char *out, size_t size, unsigned long long v) {
  // Holds the 64 digits of the widest value. They are produced lowest first and copied out in
  // reverse, so 6 is stored as "011" and comes out as "110".
  char tmp[65];
  int n = 0;
  // The body runs once even for zero, which gives "0" instead of an empty text.
  do {
    tmp[n++] = (char)('0' + (v & 1));
    v >>= 1;
  } while (v);
  size_t i = 0;
  while (n > 0 && i + 1 < size)
    out[i++] = tmp[--n];
  out[i] = '\0';
}

// A cut field ends with this mark, inside its bound.
constexpr char kCutMark[] = "...";
constexpr size_t kCutMarkLen = sizeof kCutMark - 1;

bool continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

// The field's text with each control character written as a backslash and
// three octal digits, so no field can end a line or a record; at most limit
// characters, never ending inside an escape or a UTF-8 character.
std::string escape_field(const char *v, size_t limit, bool *whole) {
  std::string out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(v);
  for (; *p; p++) {
    char esc[5];
    size_t n = 1;
    if (*p < 0x20 || *p == 0x7f) {
      snprintf(esc, sizeof esc, "\\%03o", *p);
      n = 4;
    } else {
      esc[0] = (char)*p;
    }
    // An escape goes in whole or not at all: with limit 5 and three characters already out, a
    // newline, which needs four, ends the loop.
    if (out.size() + n > limit) break;
    out.append(esc, n);
  }
  *whole = *p == '\0';
  // If the first byte left out continues a UTF-8 character, the start of that character is already
  // in out. Its continuation bytes are removed, then its lead byte. A two-byte character under
  // limit 1 thus leaves an empty text instead of half a character.
  if (!*whole && continuation(*p)) { // drop the part of a character that fit
    while (!out.empty() && continuation((unsigned char)out.back()))
      out.pop_back();
    if (!out.empty() && (unsigned char)out.back() >= 0xc0) out.pop_back();
  }
  return out;
}

// The field bounded to cap characters: whole when it fits, else cut and
// marked.
std::string bounded_field(const char *v, size_t cap) {
  bool whole;
  std::string e = escape_field(v, cap, &whole);
  if (whole) return e;
  // There is no room for text beside the mark, so the mark itself is cut: cap 2 gives "..", cap 0
  // gives an empty text.
  if (cap <= kCutMarkLen) return std::string(kCutMark, cap);
  // Escaped afresh with room for the mark set aside, because trimming the first result could split
  // an escape or a character. The result may fall a little short of cap.
  e = escape_field(v, cap - kCutMarkLen, &whole);
  return e + kCutMark;
}

size_t escaped_length(const char *v) {
  bool whole;
  return escape_field(v, SIZE_MAX, &whole).size();
}

// The largest cap (at most max_cap) with which fixed characters and the
// fields, each cut to the cap, fit the budget.
size_t common_cap(const std::vector<size_t> &lens, size_t fixed, size_t budget, size_t max_cap) {
  auto total = [&](size_t cap) {
    size_t t = fixed;
    for (size_t l : lens)
      t += l < cap ? l : cap;
    return t;
  };
  // The fixed characters alone use up the budget, so the fields get nothing. Past this point a cap
  // of 0 is known to fit, which the search below starts from.
  if (fixed >= budget) return 0;
  size_t lo = 0, hi = max_cap;
  if (total(hi) <= budget) return hi;
  // Binary search in which lo fits and hi does not. With fixed 10, budget 50, max_cap 60 and
  // lengths 5 and 100, cap 35 totals 50 and cap 36 totals 51, so 35 is returned: the short field
  // stays whole and the long one takes the rest.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    (total(mid) <= budget ? lo : hi) = mid;
  }
  return lo;
}

enum Width { kInt, kShort, kLong, kQuad, kLongDouble };

// Renders one conversion c of width w from the next arguments into value.
// Z and z consume the format character after them (*p advances).
void render(char *value, size_t size, char c, Width w, const char **p, va_list *ap) {
  libevent_snprintf_t pr = libevent_snprintf_func ? libevent_snprintf_func : snprintf;
  value[0] = '\0';
  // These letters read a string whatever their usual argument type. No character after Z or z is
  // consumed on this path.
  if (quarn_event::cvtask_override > 0 && strchr("AaTtBbZz", c)) {
    pr(value, size, "%s", va_arg(*ap, const char *));
    return;
  }
  // The caller's flags and field width do not reach this function, so values come out plain. Each
  // case must take exactly the argument type its conversion and width promise, or the later
  // arguments are misread.
  switch (c) {
  // A short arrives as an int, so it is read as one and then narrowed: 70000 under %hd gives 4464.
  // D means long even without an l.
  case 'd':
  case 'i':
  case 'D':
    if (w == kQuad)
      pr(value, size, "%lld", va_arg(*ap, long long));
    else if (w == kLong || c == 'D')
      pr(value, size, "%ld", va_arg(*ap, long));
    else if (w == kShort)
      pr(value, size, "%hd", (short)va_arg(*ap, int));
    else
      pr(value, size, "%d", va_arg(*ap, int));
    break;
  // Prints in decimal whatever the letter: 255 under %x becomes "255" in an attribute, while
  // render_text() writes "ff".
  case 'o':
  case 'u':
  case 'x':
  case 'O':
  case 'U':
  case 'X':
    if (w == kQuad)
      pr(value, size, "%llu", va_arg(*ap, unsigned long long));
    else if (w == kLong || strchr("OUX", c))
      pr(value, size, "%lu", va_arg(*ap, unsigned long));
    else if (w == kShort)
      pr(value, size, "%hu", (unsigned short)va_arg(*ap, unsigned));
    else
      pr(value, size, "%u", va_arg(*ap, unsigned));
    break;
  case 'p':
    if (w == kQuad)
      pr(value, size, "%llu", va_arg(*ap, unsigned long long));
    else
      pr(value, size, "%lu", (unsigned long)(uintptr_t)va_arg(*ap, void *));
    break;
  case 'c':
    pr(value, size, "%c", va_arg(*ap, int));
    break;
  case 's':
    pr(value, size, "%s", va_arg(*ap, const char *));
    break;
  // Takes no argument. It uses the saved error number because errno itself may have changed by
  // now.
  case 'm':
    pr(value, size, "%s", plat_strerror(quarn_event::saved_errno));
    break;
  // The letter does not select the style: 1500.0 under %e gives "1500.000000".
  case 'e':
  case 'E':
  case 'f':
  case 'g':
  case 'G':
    if (w == kLongDouble)
      pr(value, size, "%Lf", va_arg(*ap, long double));
    else
      pr(value, size, "%f", va_arg(*ap, double));
    break;
  case 'B':
  case 'b':
    if (w == kQuad)
      binary(value, size, va_arg(*ap, unsigned long long));
    else if (w == kLong)
      binary(value, size, va_arg(*ap, unsigned long));
    else if (w == kShort)
      binary(value, size, (unsigned short)va_arg(*ap, unsigned));
    else
      binary(value, size, va_arg(*ap, unsigned));
    break;
  case 'Z':
  case 'z':
    // Steps over the following character unless the format ends here, so the caller's scan cannot
    // run past the terminator.
    if ((*p)[1]) ++*p;
    [[fallthrough]];
  default: // A a T t: a text
    pr(value, size, "%s", va_arg(*ap, const char *));
    break;
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion through the replaceable vsnprintf routine.
int vcall(char *buf, size_t size, const char *fmt, ...) {
  libevent_vsnprintf_t f = libevent_vsnprintf_func ? libevent_vsnprintf_func : vsnprintf;
  va_list ap;
  va_start(ap, fmt);
  int r = f(buf, size, fmt, ap);
  va_end(ap);
  // A failed conversion becomes an empty field, not leftovers from the previous one.
  if (r < 0) buf[0] = '\0';
  return r;
}
#pragma GCC diagnostic pop

} // namespace

// Returns the length without the terminator. A null or zero-sized buffer is left alone; a null
// format or an exception gives an empty text and 0.
size_t quarn_event::render_text(char *out, size_t size, const char *fmt, va_list ap) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!fmt) return 0;
  try {
    std::vector<std::pair<std::string, bool>> pieces; // text, and whether a field
    std::string lit;
    va_list cp;
    // Working on a copy leaves the caller's list unread. As a local it can also be passed by
    // address to render(), which a va_list parameter cannot where that type is an array.
    va_copy(cp, ap);
    char value[EVENT_AVLIST_LEN + 1]; // longer than any bound: a cut value is marked
    for (const char *p = fmt; *p; p++) {
      if (*p != '%') {
        lit += *p;
        continue;
      }
      if (p[1] == '%') {
        lit += '%';
        p++;
        continue;
      }
      const char *q = p + 1;
      std::string conv = "%";
      while (*q && strchr("-+ #0'", *q))
        conv += *q++;
      if (*q == '*') {
        // The width goes into the rebuilt conversion as digits, so the later call takes just the
        // value: %*d with 6 becomes %6d, and with -6 it becomes %-6d.
        conv += std::to_string(va_arg(cp, int));
        q++;
      } else {
        while (*q >= '0' && *q <= '9')
          conv += *q++;
      }
      if (*q == '.') {
        q++;
        if (*q == '*') {
          int prec = va_arg(cp, int);
          if (prec >= 0) conv += "." + std::to_string(prec); // negative: none
          q++;
        } else {
          conv += '.';
          while (*q >= '0' && *q <= '9')
            conv += *q++;
        }
      }
      Width w = kInt;
      // A second l raises long to long long. Here z and t are text conversions, not size prefixes,
      // so a format must not use them as in %zu.
      for (;; q++) {
        if (*q == 'h')
          w = kShort;
        else if (*q == 'l')
          w = w == kLong ? kQuad : kLong;
        else if (*q == 'q' || *q == 'j')
          w = kQuad;
        else if (*q == 'L')
          w = kLongDouble;
        else
          break;
      }
      char c = *q;
      if (!c) { // the format ends inside a conversion: kept as written
        lit.append(p, (size_t)(q - p));
        break;
      }
      const char *len = w == kQuad ? "ll" : w == kLong ? "l" : w == kShort ? "h" : "";
      switch (c) {
      case 'd':
      case 'i':
      case 'D':
        if (w == kQuad)
          vcall(value, sizeof value, (conv + "lld").c_str(), va_arg(cp, long long));
        else if (w == kLong || c == 'D')
          vcall(value, sizeof value, (conv + "ld").c_str(), va_arg(cp, long));
        else
          vcall(value, sizeof value, (conv + len + "d").c_str(), va_arg(cp, int));
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'O':
      case 'U': {
        // O and U are older spellings for long values, so they are rewritten in standard form: %O
        // becomes %lo.
        char u = c == 'O' ? 'o' : c == 'U' ? 'u' : c;
        if (w == kQuad)
          vcall(value, sizeof value, (conv + "ll" + u).c_str(), va_arg(cp, unsigned long long));
        else if (w == kLong || c == 'O' || c == 'U')
          vcall(value, sizeof value, (conv + "l" + u).c_str(), va_arg(cp, unsigned long));
        else
          vcall(value, sizeof value, (conv + len + u).c_str(), va_arg(cp, unsigned));
        break;
      }
      case 'c':
        vcall(value, sizeof value, (conv + "c").c_str(), va_arg(cp, int));
        break;
      case 's':
        vcall(value, sizeof value, (conv + "s").c_str(), va_arg(cp, const char *));
        break;
      case 'p':
        vcall(value, sizeof value, (conv + "p").c_str(), va_arg(cp, void *));
        break;
      case 'm':
        vcall(value, sizeof value, (conv + "s").c_str(), plat_strerror(quarn_event::saved_errno));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        if (w == kLongDouble)
          vcall(value, sizeof value, (conv + "L" + c).c_str(), va_arg(cp, long double));
        else
          vcall(value, sizeof value, (conv + c).c_str(), va_arg(cp, double));
        break;
      case 'A':
      case 'a':
      case 'T':
      case 't':
      case 'B':
      case 'b':
      case 'Z':
      case 'z':
        // render() may move q past the character after Z or z, which is why its address is passed.
        // The flags and width gathered in conv have no effect on these letters.
        render(value, sizeof value, c, w, &q, &cp);
        break;
      default: // no conversion of ours: kept as written, no argument taken
        lit.append(p, (size_t)(q + 1 - p));
        p = q;
        continue;
      }
      value[sizeof value - 1] = '\0';
      if (!lit.empty()) pieces.emplace_back(std::move(lit), false);
      // A moved-from string has no guaranteed content, so it is emptied before it collects the
      // next literal text.
      lit.clear();
      pieces.emplace_back(value, true);
      p = q;
    }
    va_end(cp);
    if (!lit.empty()) pieces.emplace_back(std::move(lit), false);
    // The format's own words stay; the fields are escaped and, when the text
    // would pass its buffer, each long one is cut to a common bound, marked,
    // so that every field keeps its place.
    std::vector<size_t> lens;
    size_t fixed = 0;
    for (auto &pc : pieces) {
      if (pc.second)
        lens.push_back(escaped_length(pc.first.c_str()));
      else
        fixed += pc.first.size();
    }
    // The budget leaves one byte for the terminator. If the format's own words fill it, the cap is
    // 0, the fields vanish and the words are cut below.
    size_t cap = common_cap(lens, fixed, size - 1, size - 1);
    std::string text;
    for (auto &pc : pieces)
      text += pc.second ? bounded_field(pc.first.c_str(), cap) : pc.first;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
  } catch (...) {
    out[0] = '\0';
    return 0;
  }
}

extern "C" {

void libevent_set_cvtask_override(void) {
  quarn_event::cvtask_override++;
}

// Returns an allocated list that the caller frees, or null without attrs or when memory runs out.
// A null format gives an empty list. The names must follow the order of the conversions and end
// with a null pointer.
char *event_create_avlist(const char *const *attrs, const char *fmt, va_list ap, int *options) {
  if (!attrs) return nullptr;
  char *buf = static_cast<char *>(calloc(1, EVENT_AVLIST_LEN));
  if (!buf) return nullptr;
  const char *const *names = attrs;
  // A leading "FLAG_8" is not a name: it adds 8 to *options and is skipped. Without this step,
  // each value would be paired with the name before its own.
  if (names[0] && strncmp(names[0], "FLAG_", 5) == 0) {
    if (options) *options |= (int)strtol(names[0] + 5, nullptr, 10);
    names++;
  }
  if (!fmt) return buf;
  try {
    std::vector<std::pair<const char *, std::string>> fields;
    va_list cp;
    va_copy(cp, ap);
    char value[EVENT_AVLIST_LEN + 1]; // longer than any bound: a cut value is marked
    for (const char *p = fmt; *p; p++) {
      if (*p != '%') continue;
      if (p[1] == '%') {
        p++;
        continue;
      }
      // Handled apart because the precision must limit the reading itself: the text may have no
      // terminator within that length.
      if (strncmp(p + 1, ".*s", 3) == 0) {
        int prec = va_arg(cp, int);
        const char *s = va_arg(cp, const char *);
        libevent_snprintf_t pr = libevent_snprintf_func ? libevent_snprintf_func : snprintf;
        if (prec < 0)
          pr(value, sizeof value, "%s", s);
        else
          pr(value, sizeof value, "%.*s", prec, s);
        p += 3;
      } else {
        Width w = kInt;
        int prec = -1; // a fixed precision (".50") cuts a text as in the message
        const char *q = p + 1;
        for (; *q; q++) {
          if (*q == '*') {
            (void)va_arg(cp, int); // a width or precision taken from the arguments
            continue;
          }
          if (*q == '.' && q[1] >= '0' && q[1] <= '9') {
            prec = (int)strtol(q + 1, nullptr, 10);
            continue;
          }
          if (!strchr(kStops, *q)) continue;
          if (*q == 'L')
            w = kLongDouble;
          else if (*q == 'h')
            w = kShort;
          else if (*q == 'q')
            w = kQuad;
          else if (*q == 'l')
            w = w == kLong ? kQuad : kLong;
          else
            break;
        }
        if (!*q) break;
        render(value, sizeof value, *q, w, &q, &cp);
        // render() has printed the whole text, so a fixed precision is applied afterwards: under
        // %.3s, "abcdef" becomes "abc".
        if (*q == 's' && prec >= 0 && (size_t)prec < strlen(value)) value[prec] = '\0';
        p = q;
      }
      // Conversions beyond the last name are dropped, and the fields gathered so far are still
      // written.
      if (!*names) break;
      fields.emplace_back(*names, value);
      names++;
    }
    va_end(cp);
    // Every field keeps its place: values are escaped and, when the list
    // would pass its buffer, each long one is cut to a common bound, marked.
    std::vector<size_t> lens;
    size_t fixed = 0;
    for (auto &f : fields) {
      size_t l = escaped_length(f.second.c_str());
      lens.push_back(l);
      // Counts the name, the length digits and three spaces. The digits are those of the uncut
      // length, so a cut value's length needs no more than was reserved.
      fixed += strlen(f.first) + 1 + std::to_string(l).size() + 1 + 1;
    }
    // Besides sharing the list's budget, a single value is held to EVENT_TEXT_LEN - 1 characters
    // even when the list has room.
    size_t cap = common_cap(lens, fixed, EVENT_AVLIST_LEN - 1, EVENT_TEXT_LEN - 1);
    size_t pos = 0;
    for (auto &f : fields) {
      std::string v = bounded_field(f.second.c_str(), cap);
      append(buf, EVENT_AVLIST_LEN, &pos, "%s ", f.first);
      // The length is that of the escaped and cut value, in bytes. A reader can therefore skip a
      // value that contains spaces, as in "user 8 John Doe ".
      append(buf, EVENT_AVLIST_LEN, &pos, "%lu ", (unsigned long)v.size());
      append(buf, EVENT_AVLIST_LEN, &pos, "%s ", v.c_str());
    }
  } catch (...) {
    free(buf);
    return nullptr;
  }
  return buf;
}

// Returns an allocated text that the caller frees, or null when memory runs out. A null app or
// msgid, a zero pid and an empty pair list each become "-". The pair list ends at the first null
// name or value.
char *sd_syslog_create(const char *app, int pid, const char *msgid, const sd_pair *pairs,
                       const char *text) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  static char oid[256];
  static const char *pen;
  static bool oid_read;
  if (!oid_read) {
    // Set before the read, so a failed read is not repeated for each event; pen then stays null
    // and "-" is written in its place.
    oid_read = true;
    if (snmp_sys_oid_read(oid, sizeof oid - 1) == 0) {
      oid[sizeof oid - 1] = '\0';
      // The enterprise number is a whole component of the dotted text.
      const char *num = QUARN_ENTERPRISE_NUMBER;
      size_t n = strlen(num);
      for (const char *s = oid; (s = strstr(s, num)) != nullptr; s++) {
        bool starts = s == oid || s[-1] == '.';
        bool ends = s[n] == '\0' || s[n] == '.';
        if (starts && ends) {
          pen = s;
          break;
        }
      }
    }
  }
  try {
    std::string out;
    out.reserve(1024);
    out += app ? app : "-";
    out += ' ';
    out += pid ? std::to_string(pid) : "-";
    out += ' ';
    out += msgid ? msgid : "-";
    out += ' ';
    if (pairs && pairs[0].name) {
      out += "[quarn@";
      out += pen ? pen : "-";
      char esc[1024];
      for (const sd_pair *p = pairs; p->name && p->value; p++) {
        strescstr(esc, sizeof esc, p->value, "\"]\\");
        out += ' ';
        out += p->name;
        out += "=\"";
        out += esc;
        out += '"';
      }
      out += ']';
    } else {
      out += '-';
    }
    if (text) {
      // Avoids naming the message twice: with msgid "LOGIN", the text "LOGIN: failed" loses 7
      // characters and leaves "failed". If the text is just "LOGIN", the drop is limited to its
      // length. An empty msgid is excluded because it would match any text.
      if (msgid && *msgid && strncmp(text, msgid, strlen(msgid)) == 0) {
        size_t drop = strlen(msgid) + 2;
        size_t len = strlen(text);
        text += drop < len ? drop : len;
      }
      out += ' ';
      out += text;
    }
    char *r = static_cast<char *>(malloc(out.size() + 1));
    if (r) memcpy(r, out.c_str(), out.size() + 1);
    return r;
  } catch (...) {
    return nullptr;
  }
}

void event_construct_syslog(int pri, const char *tag, const char *const *attrs,
                            const struct timeval *tv, const char *fmt, va_list ap, const char *text,
                            char *out, size_t size) {
  if (!out || size == 0) return;
  // The mutex has to be recursive, since sd_syslog_create() takes it again while it is held here.
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  int opts = quarn_event::options;
  char *av = event_create_avlist(attrs, fmt, ap, &opts);
  // The extra zeroed element ends the list for sd_syslog_create() even when all the others are
  // filled.
  sd_pair pairs[EVENT_SD_PAIRS_MAX + 1] = {};
  int n = 0;
  if (av) {
    char *s = av;
    while (*s && n < EVENT_SD_PAIRS_MAX) {
      char *sp = strchr(s, ' ');
      if (!sp) break;
      *sp = '\0';
      char *name = s;
      char *lenp = sp + 1;
      char *sp2 = strchr(lenp, ' ');
      if (!sp2) break;
      *sp2 = '\0';
      int len = atoi(lenp);
      char *val = sp2 + 1;
      // The value and its closing space must both be present. A damaged record ends the splitting,
      // and the pairs found before it are kept.
      if (len < 0 || strlen(val) < (size_t)len + 1) break;
      // Overwrites the closing space, so the value becomes a string within the list. The pairs
      // point into av, which is why it is freed only after the structured data has been built.
      val[len] = '\0';
      pairs[n].name = name;
      pairs[n].value = val;
      n++;
      s = val + len + 1;
    }
  }
  size_t pos = 0;
  append(out, size, &pos, "<%d>", pri);
  append(out, size, &pos, "[SD]");
  append(out, size, &pos, "sec=%ld usec=%lu ", tv ? (long)tv->tv_sec : 0L,
         tv ? (unsigned long)tv->tv_usec : 0UL);
  char *sd = sd_syslog_create(quarn_event::ident(), (quarn_event::options & 0x01) ? getpid() : 0,
                              tag, pairs, text);
  if (sd) {
    append(out, size, &pos, "%s", sd);
    free(sd);
  }
  // Needed when size is 1: the appends above then write nothing, and this makes the output an
  // empty string.
  out[pos < size ? pos : size - 1] = '\0';
  free(av);
}

} // extern "C"
