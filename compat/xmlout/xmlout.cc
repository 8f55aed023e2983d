/*
 * Writes XML elements to a stream piece by piece, tracking what is open so that the layout comes
 * out right. Opening a container raises a depth that indents what follows and closing lowers it,
 * while an open leaf only sets a flag, so its text stays on one line. Both are process-wide and
 * not kept per stream, so opens and closes must pair up in order whatever stream they go to.
 * Element text passes through one escaping routine, and a guard object in the writers to standard
 * output tells an optional callback where items begin and end.
 */
#include "quarn/xmlout.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_depth; // open elements
bool g_leaf; // the innermost open element holds text: no layout inside it

// Item marks: where each element written on standard output at the depth
// they were turned on at begins and ends.
void (*g_mark)(FILE *, int);
int g_mark_depth;
bool g_in_item;

FILE *stream(FILE *out) {
  return out ? out : stdout;
}

// One call's writing: the begin mark before it when it starts an item, the
// end mark after it when it leaves the item's depth again.
struct Item {
  FILE *f;
  explicit Item(FILE *out) : f(stream(out)) {
    // An open leaf blocks the mark because it leaves g_depth unchanged: its text and closing tag
    // are written at the same depth as its opening tag and belong to the item already begun.
    if (g_mark && f == stdout && !g_in_item && !g_leaf && g_depth == g_mark_depth) {
      g_in_item = true;
      g_mark(f, 1);
    }
  }
  ~Item() {
    // Runs after the writer has updated g_depth and g_leaf. Opening a container leaves the depth
    // one higher, so the item stays open until the matching close brings the depth back.
    if (g_mark && f == stdout && g_in_item && !g_leaf && g_depth == g_mark_depth) {
      g_in_item = false;
      g_mark(f, 0);
    }
  }
};

void indent(FILE *f) {
  for (int i = 0; i < g_depth; i++)
    fputs("  ", f);
}

// The length of the UTF-8 sequence at s when it encodes a character XML
// 1.0 allows, else 0.
size_t xml_char_len(const unsigned char *s) {
  unsigned c = s[0];
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  size_t n = c >= 0xc2 && c <= 0xdf   ? 2
             : c >= 0xe0 && c <= 0xef ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4
                                      : 0;
  if (!n) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. For e2 82 ac it gives 2, and the loop then makes 0x82 and 0x20ac.
  unsigned cp = c & (0x3f >> (n - 1));
  for (size_t i = 1; i < n; i++) {
    // The terminating NUL fails this test too, so a sequence cut off by the end of the string is
    // not read past it.
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3f);
  }
  static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum for the length refuses overlong forms, such as a value below 0x800 in three bytes.
  // Surrogates, U+FFFE and U+FFFF are no XML characters.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
      cp == 0xffff)
    return 0;
  return n;
}

// Control characters XML 1.0 does not allow are dropped, and bytes that are
// not such a character in UTF-8 become U+FFFD, so that every text written is
// well-formed; with markup set, markup characters become references too.
std::string clean(const char *s, bool markup) {
  std::string r;
  // A null pointer gives an empty result. A bad byte advances by one only, so a broken three-byte
  // sequence can yield three replacement characters.
  for (const unsigned char *p = (const unsigned char *)s; p && *p;) {
    const char *ref = !markup     ? nullptr
                      : *p == '<' ? "&lt;"
                      : *p == '>' ? "&gt;"
                      : *p == '&' ? "&amp;"
                      : *p == '"' ? "&quot;"
                                  : nullptr;
    if (ref) {
      r += ref;
    } else if (size_t n = xml_char_len(p)) {
      r.append((const char *)p, n);
      p += n;
      continue;
    } else if (*p >= 0x80) {
      r += "\xef\xbf\xbd";
    }
    p++;
  }
  return r;
}

std::string escape(const char *s) {
  return clean(s, true);
}

std::string vformat(const char *fmt, va_list ap) {
  va_list cp;
  // The measuring pass uses up its argument list, so it gets a copy and ap is left for the real
  // pass.
  va_copy(cp, ap);
  int n = vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  if (n < 0) return {};
  // One byte more than the text, for the NUL that vsnprintf writes; the resize below cuts it off
  // again.
  std::string s(size_t(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(size_t(n));
  return s;
}

void report(const char *tag, const char *fmt, va_list ap) {
  std::string msg = vformat(fmt, ap);
  // The depth does not change in here, so one call both begins and ends an item.
  Item item(nullptr);
  FILE *f = stdout;
  indent(f);
  fprintf(f, "<%s>\n", tag);
  indent(f);
  fprintf(f, "  <message>%s</message>\n", escape(msg.c_str()).c_str());
  indent(f);
  fprintf(f, "</%s>\n", tag);
  fflush(f);
}

} // namespace

extern "C" {

char js_client_data[128];

char *xml_escape_text(const char *text) {
  return strdup(escape(text).c_str());
}

char *xml_clean_text(const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  while (p && *p) {
    size_t n = xml_char_len(p);
    // Cleaning restarts at the beginning of the text; the scan up to here only avoids an
    // allocation when nothing has to go.
    if (!n) return strdup(clean(text, false).c_str());
    p += n;
  }
  return nullptr;
}

void xml_set_item_marks(void (*mark)(FILE *f, int begin)) {
  g_mark = mark;
  // Marks apply to children of whatever is open at this moment, so the call belongs after the
  // parent's opening tag.
  g_mark_depth = g_depth;
  g_in_item = false;
}

void xml_send_open(FILE *out, const xml_tag_t *tag, int flags, const char *attrfmt, ...) {
  if (!tag || !tag->xt_name) return;
  Item item(out);
  FILE *f = stream(out);
  std::string attrs;
  if (attrfmt) {
    va_list ap;
    va_start(ap, attrfmt);
    attrs = ' ';
    attrs += vformat(attrfmt, ap);
    va_end(ap);
  }
  indent(f);
  if (flags == XML_SEND_EMPTY) {
    fprintf(f, "<%s%s/>\n", tag->xt_name, attrs.c_str());
  } else if (tag->xt_flags & 0x20000) {
    fprintf(f, "<%s%s>", tag->xt_name, attrs.c_str());
    g_leaf = true;
  } else {
    fprintf(f, "<%s%s>\n", tag->xt_name, attrs.c_str());
    g_depth++;
  }
  fflush(f);
}

void xml_send_close(FILE *out, const xml_tag_t *tag, int flags) {
  if (!tag || !tag->xt_name) return;
  Item item(out);
  FILE *f = stream(out);
  // Clearing g_leaf before returning lets the guard's destructor end the item.
  if (g_leaf && (tag->xt_flags & 0x20000)) {
    g_leaf = false;
    fprintf(f, "</%s>\n", tag->xt_name);
    fflush(f);
    return;
  }
  if (g_depth > 0) g_depth--;
  indent(f);
  fprintf(f, "</%s>\n", tag->xt_name);
  fflush(f);
}

void xml_send_all(FILE *out, const xml_tag_t *tag, int flags, const char *fmt, ...) {
  if (!tag || !tag->xt_name) return;
  Item item(out);
  FILE *f = stream(out);
  va_list ap;
  va_start(ap, fmt);
  std::string value = fmt ? vformat(fmt, ap) : std::string(va_arg(ap, const char *) ?: "");
  va_end(ap);
  indent(f);
  if ((tag->xt_flags & 0x40000) && value.empty())
    fprintf(f, "<%s/>\n", tag->xt_name);
  else
    fprintf(f, "<%s>%s</%s>\n", tag->xt_name, escape(value.c_str()).c_str(), tag->xt_name);
  fflush(f);
}

void xml_cvzo_datav(FILE *out, int flags, const char *fmt, va_list ap) {
  Item item(out);
  FILE *f = stream(out);
  fputs(escape(vformat(fmt, ap).c_str()).c_str(), f);
  fflush(f);
}

void xml_send(FILE *out, int flags, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  xml_cvzo_datav(out, flags, fmt, ap);
  va_end(ap);
}

// Four slots let one xml_send_open call take several attribute texts as arguments. The fifth
// result overwrites the first.
static const char *ring_put(const std::string &s) {
  static std::string ring[4];
  static unsigned next;
  std::string &slot = ring[next++ % 4];
  slot = s;
  return slot.c_str();
}

const char *xml_attr_xmlns(const char *uri) {
  return ring_put("xmlns=\"" + escape(uri) + "\"");
}

const char *xml_attr_named_xmlns(const char *uri, const char *prefix) {
  return ring_put("xmlns:" + std::string(prefix ? prefix : "") + "=\"" + escape(uri) + "\"");
}

void xml_emit_progress_indicator(FILE *out, const char *text) {
  Item item(out);
  FILE *f = stream(out);
  indent(f);
  fprintf(f, "<progress-indicator>\n");
  indent(f);
  fprintf(f, "  <message>%s</message>\n", escape(text).c_str());
  indent(f);
  fprintf(f, "</progress-indicator>\n");
  fflush(f);
}

void js_warning(const char *fmt, va_list ap) {
  report("warning", fmt, ap);
}
void js_error(const char *fmt, va_list ap) {
  report("error", fmt, ap);
}
void js_dbgout(const char *fmt, va_list ap) {
  // Goes out unescaped and without marks, since standard error carries no XML here.
  fputs(vformat(fmt, ap).c_str(), stderr);
  fputc('\n', stderr);
}

} // extern "C"
