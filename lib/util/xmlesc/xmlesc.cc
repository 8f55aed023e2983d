// XML escaping and unescaping.
#include <quarn/xmlesc.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <quarn/logging.h>
#include <quarn/test_reset.h>

namespace {
// Limits the bad-reference message in xml_unescape to one per process, so that broken input cannot
// flood the log.
bool g_decode_logged = false;
void reset_decode_logged() {
  g_decode_logged = false;
}
QUARN_TEST_RESET(reset_decode_logged);

// isspace lets tab and the line breaks through although they are control characters. The range
// test comes first, so the locale has no say on bytes from 0x80 up.
bool plain(unsigned char c) {
  return c < 0x80 && (isprint(c) || isspace(c));
}

// The piece that replaces c, or NULL when c is copied as it is.
const char *piece(unsigned char c, uint8_t quote, int flags, char *tmp, size_t tmpsize) {
  switch (c) {
  case '&':
    return "&amp;";
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  case '"':
    return quote ? "&quot;" : nullptr;
  case '\'':
    return quote ? "&apos;" : nullptr;
  }
  if (plain(c)) return nullptr;
  // A control character moves into the private-use range by adding 0xE000: 0x01 becomes
  // "&#xe001;".
  if (c < 0x20) {
    if (flags & XML_ESCAPE_SECTION_SIGN)
      snprintf(tmp, tmpsize, "&#%u;", 167u);
    else
      snprintf(tmp, tmpsize, "&#x%04x;", 0xE000u + c);
  } else {
    // Reached by 0x7f and the bytes from 0x80 up; a multi-byte UTF-8 character therefore becomes
    // one reference per byte.
    snprintf(tmp, tmpsize, "&#%u;", (unsigned)c);
  }
  return tmp;
}
} // namespace

extern "C" int xml_escape(char *out, int out_size, const char *in, uint8_t quote, int flags) {
  if (!out || out_size < 1) return 1;
  size_t room = (size_t)out_size - 1, pos = 0;
  for (const unsigned char *p = (const unsigned char *)(in ? in : ""); *p; p++) {
    char tmp[16];
    const char *s = piece(*p, quote, flags, tmp, sizeof tmp);
    size_t len = s ? strlen(s) : 1;
    // The whole piece is tested before copying, so a reference is never cut in half.
    if (pos + len > room) {
      out[pos] = '\0';
      return 1;
    }
    if (s)
      memcpy(out + pos, s, len);
    else
      out[pos] = (char)*p;
    pos += len;
  }
  out[pos] = '\0';
  return 0;
}

// Runs the same piece() as xml_escape, so the two agree on the length. The NUL is not counted.
extern "C" size_t xml_escaped_size(const char *in, uint8_t quote, int flags) {
  if (!in) return 0;
  size_t total = 0;
  bool any = false;
  for (const unsigned char *p = (const unsigned char *)in; *p; p++) {
    char tmp[16];
    const char *s = piece(*p, quote, flags, tmp, sizeof tmp);
    total += s ? strlen(s) : 1;
    any = any || s;
  }
  return any ? total : 0;
}

// Works in place because a reference is longer than the one byte it turns into, so writing never
// overtakes reading. A '&' that starts no known reference is copied as it stands.
extern "C" int xml_unescape(char *out, size_t out_size, const char *in) {
  if (!out || !in) return 1;
  static const struct {
    const char *name;
    char c;
  } kEntities[] = {{"&gt;", '>'}, {"&lt;", '<'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  size_t o = 0;
  const char *p = in;
  while (*p) {
    char c = *p;
    size_t used = 1;
    if (*p == '&') {
      bool done = false;
      for (auto &e : kEntities) {
        size_t n = strlen(e.name);
        if (!strncmp(p, e.name, n)) {
          c = e.c;
          used = n;
          done = true;
          break;
        }
      }
      if (!done && p[1] == '#') {
        // Only a small x marks hex; after "&#X" no digit is found and the '&' stays literal.
        bool hex = p[2] == 'x';
        const char *d = p + (hex ? 3 : 2);
        unsigned v = 0;
        const char *q = d;
        for (; hex ? isxdigit((unsigned char)*q) : isdigit((unsigned char)*q); q++) {
          unsigned dv = isdigit((unsigned char)*q) ? (unsigned)(*q - '0')
                                                   : (unsigned)(tolower(*q) - 'a' + 10);
          // Keeping the low 8 bits at every step avoids overflow and turns "&#xe001;" back into
          // 0x01, undoing xml_escape.
          v = (v * (hex ? 16 : 10) + dv) & 0xff;
        }
        if (q > d) {
          c = (char)v;
          if (*q == ';') {
            used = (size_t)(q + 1 - p);
          } else {
            if (!g_decode_logged) {
              g_decode_logged = true;
              logging_event(LOG_ERR, "ROROVO_XML_DECODE_FAILED", errmsg_quarn_xmlutil_tags[1],
                            "ROROVO_XML_DECODE_FAILED: Invalid XML encoding '%.6s', skipping "
                            "to ';'",
                            p);
            }
            // The value read so far is kept and the text up to ';' is dropped; without a ';' the
            // rest of the input goes.
            const char *semi = strchr(q, ';');
            used = semi ? (size_t)(semi + 1 - p) : strlen(p);
          }
        }
      }
    }
    if (o + 1 >= out_size) return 1;
    out[o++] = c;
    p += used;
  }
  // Catches a zero out_size with empty input, where the loop never ran its own check.
  if (o >= out_size) return 1;
  out[o] = '\0';
  return 0;
}

extern "C" int xml_parse_attributes(char **array, size_t size, char *text) {
  if (!array) return 1;
  size_t used = 0;
  auto finish = [&](int rc) {
    if (used < size) array[used] = nullptr;
    return rc;
  };
  if (!text) return finish(1);
  char *p = text;
  while (used < size) {
    while (isspace((unsigned char)*p))
      p++;
    if (!*p) return finish(0);
    char *eq = strchr(p, '=');
    // A pair needs two free slots, so a name is not stored without its value.
    if (!eq || used + 2 > size) return finish(1);
    char *name = p, *end = eq;
    while (end > name && isspace((unsigned char)end[-1]))
      end--;
    if (end == name) return finish(1);
    char *v = eq + 1;
    while (isspace((unsigned char)*v))
      v++;
    if (*v != '"' && *v != '\'') return finish(1);
    // The closing quote must be the same character as the opening one, so the other kind may
    // appear inside the value.
    char *close = strchr(v + 1, *v);
    if (!close) return finish(1);
    *end = '\0';
    *close = '\0';
    char *value = v + 1;
    // Unescaping does not lengthen the value, so its own space is enough. The stored pointers lead
    // into text, which must outlive the array.
    if (xml_unescape(value, (size_t)(close - value) + 1, value)) return finish(1);
    array[used++] = name;
    array[used++] = value;
    p = close + 1;
    if (!*p) return finish(0);
  }
  return finish(1);
}
