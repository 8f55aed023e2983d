// Attribute lists of events (one named value per printf conversion of the
// format) and their structured-data syslog text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "event_internal.h"
#include "quarn/event.h"
#include "quarn/plat_const.h"
#include "quarn/str.h"

namespace quarn_event {
std::atomic<int> cvtask_override{0};
} // namespace quarn_event

namespace {

const char kStops[] = "LhlqcDdieEfgGpOUXouxsmTtAaBbzZ";

// Appends printf output at *pos of a size-byte text, never past its end.
__attribute__((format(printf, 4, 5))) void append(char *buf, size_t size, size_t *pos,
                                                  const char *fmt, ...) {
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
  char tmp[65];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + (v & 1));
    v >>= 1;
  } while (v);
  size_t i = 0;
  while (n > 0 && i + 1 < size)
    out[i++] = tmp[--n];
  out[i] = '\0';
}

enum Width { kInt, kShort, kLong, kQuad, kLongDouble };

// Renders one conversion c of width w from the next arguments into value.
// Z and z consume the format character after them (*p advances).
void render(char *value, size_t size, char c, Width w, const char **p, va_list *ap) {
  libevent_snprintf_t pr = libevent_snprintf_func ? libevent_snprintf_func : snprintf;
  value[0] = '\0';
  if (quarn_event::cvtask_override > 0 && strchr("AaTtBbZz", c)) {
    pr(value, size, "%s", va_arg(*ap, const char *));
    return;
  }
  switch (c) {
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
  case 'm':
    pr(value, size, "%s", plat_strerror(quarn_event::saved_errno));
    break;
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
    if ((*p)[1]) ++*p;
    [[fallthrough]];
  default: // A a T t: a text
    pr(value, size, "%s", va_arg(*ap, const char *));
    break;
  }
}

} // namespace

extern "C" {

void libevent_set_cvtask_override(void) {
  quarn_event::cvtask_override++;
}

char *event_create_avlist(const char *const *attrs, const char *fmt, va_list ap, int *options) {
  if (!attrs) return nullptr;
  char *buf = static_cast<char *>(calloc(1, EVENT_AVLIST_LEN));
  if (!buf) return nullptr;
  const char *const *names = attrs;
  if (names[0] && strncmp(names[0], "FLAG_", 5) == 0) {
    if (options) *options |= (int)strtol(names[0] + 5, nullptr, 10);
    names++;
  }
  if (!fmt) return buf;
  va_list cp;
  va_copy(cp, ap);
  size_t pos = 0;
  char value[EVENT_TEXT_LEN];
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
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
      const char *q = p + 1;
      for (; *q; q++) {
        if (*q == '*') {
          (void)va_arg(cp, int); // a width or precision taken from the arguments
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
      p = q;
    }
    if (!*names) break;
    append(buf, EVENT_AVLIST_LEN, &pos, "%s ", *names);
    append(buf, EVENT_AVLIST_LEN, &pos, "%lu ", (unsigned long)strlen(value));
    append(buf, EVENT_AVLIST_LEN, &pos, "%s ", value);
    names++;
  }
  va_end(cp);
  return buf;
}

char *sd_syslog_create(const char *app, int pid, const char *msgid, const sd_pair *pairs,
                       const char *text) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  static char oid[256];
  static const char *pen;
  static bool oid_read;
  if (!oid_read) {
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
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  int opts = quarn_event::options;
  char *av = event_create_avlist(attrs, fmt, ap, &opts);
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
      if (len < 0 || strlen(val) < (size_t)len + 1) break;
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
  out[pos < size ? pos : size - 1] = '\0';
  free(av);
}

} // extern "C"
