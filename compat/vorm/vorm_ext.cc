// Text, priority and time helpers of the script library.
#include <strings.h>
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/vorm.h"

extern "C" void vorm_progress_text(const char *text); // vorm.cc
extern "C" void vorm_trace_text(const char *text);    // vorm.cc

namespace {

struct Name {
  const char *name;
  int value;
};

const Name kFacilities[] = {
    {"kern", LOG_KERN},     {"user", LOG_USER},         {"mail", LOG_MAIL},
    {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},         {"syslog", LOG_SYSLOG},
    {"lpr", LOG_LPR},       {"news", LOG_NEWS},         {"uucp", LOG_UUCP},
    {"cron", LOG_CRON},     {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},     {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
const Name kSeverities[] = {
    {"emergency", LOG_EMERG}, {"emerg", LOG_EMERG},     {"alert", LOG_ALERT},
    {"critical", LOG_CRIT},   {"crit", LOG_CRIT},       {"error", LOG_ERR},
    {"err", LOG_ERR},         {"warning", LOG_WARNING}, {"warn", LOG_WARNING},
    {"notice", LOG_NOTICE},   {"info", LOG_INFO},       {"debug", LOG_DEBUG}};

// Case does not matter. The codes start at 0 (LOG_KERN, LOG_EMERG), so -1 can serve as not found,
// and callers must test for a negative value, not for zero.
template <size_t N> int lookup(const Name (&table)[N], const std::string &name) {
  for (auto &r : table)
    if (!strcasecmp(r.name, name.c_str())) return r.value;
  return -1;
}

} // namespace

extern "C" {

// Each conversion is cut out of fmt, rebuilt for the type its text is turned into, and run through
// snprintf on its own, so argv holds nothing but strings. "%-4ld" with "42" becomes "%-4lld" and
// yields 42 and two spaces.
char *vormExtPrintIt(const char *fmt, int argc, const char *const *argv) {
  std::string out;
  int next = 0;
  // Advances even past a missing or null entry, which reads as an empty text and thus as 0 in the
  // number conversions.
  auto arg = [&]() -> const char * {
    return next < argc && argv[next] ? argv[next++] : (next++, "");
  };
  for (const char *p = fmt ? fmt : ""; *p; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char *start = p++;
    while (*p && strchr("-+ #0", *p))
      p++;
    while (isdigit((unsigned char)*p))
      p++;
    if (*p == '.') {
      p++;
      while (isdigit((unsigned char)*p))
        p++;
    }
    while (*p && strchr("hlLqjzt", *p))
      p++; // sizes carry no meaning here
    // The format ended inside a conversion: the rest is copied as it stands, so "50%" stays "50%".
    if (!*p) {
      out.append(start);
      break;
    }
    std::string conv(start, size_t(p - start));
    // Size letters are removed because the integer cases add their own ll; left in, "%ld" would
    // turn into "%llld".
    conv.erase(std::remove_if(conv.begin() + 1, conv.end(),
                              [](char c) { return strchr("hlLqjzt", c) != nullptr; }),
               conv.end());
    char buf[512];
    switch (*p) {
    case '%':
      out += '%';
      continue;
    case 's':
      snprintf(buf, sizeof buf, (conv + "s").c_str(), arg());
      break;
    case 'c':
      snprintf(buf, sizeof buf, (conv + "c").c_str(), *arg());
      break;
    case 'd':
    case 'i':
      // Base 0 lets the text choose its notation: "0x1f" is 31 and "010" is 8.
      snprintf(buf, sizeof buf, (conv + "lld").c_str(), strtoll(arg(), nullptr, 0));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      snprintf(buf, sizeof buf, (conv + "ll" + *p).c_str(), strtoull(arg(), nullptr, 0));
      break;
    case 'f':
    case 'e':
    case 'g':
    case 'E':
    case 'G':
      snprintf(buf, sizeof buf, (conv + *p).c_str(), strtod(arg(), nullptr));
      break;
    default:
      out.append(start, size_t(p - start + 1));
      continue;
    }
    out += buf;
  }
  return strdup(out.c_str());
}

// Takes over buf: afterwards only the returned pointer counts, as realloc may have moved the
// block. For the same reason text must not point into buf.
char *vormExtPrintAppend(char *buf, const char *text) {
  size_t have = buf ? strlen(buf) : 0, add = text ? strlen(text) : 0;
  char *r = static_cast<char *>(realloc(buf, have + add + 1));
  if (!r) {
    free(buf);
    return nullptr;
  }
  memcpy(r + have, text ? text : "", add);
  r[have + add] = '\0';
  return r;
}

int vormExtDecodePriority(const char *name) {
  if (!name || !*name) return -1;
  std::string s = name;
  size_t dot = s.find('.');
  int facility = LOG_USER;
  // Without a dot the facility stays LOG_USER; with one, both halves must be known. The severity
  // fills the low three bits and the facility lies above them, so "daemon.warning" is 24 | 4 = 28.
  if (dot != std::string::npos) {
    facility = lookup(kFacilities, s.substr(0, dot));
    s = s.substr(dot + 1);
    if (facility < 0) return -1;
  }
  int severity = lookup(kSeverities, s);
  return severity < 0 ? -1 : facility | severity;
}

char *vormExtRemoveNonXmlChars(char *text) {
  if (!text) return text;
  // w never overtakes r, so the text can be compacted in place. Bytes are compared as unsigned,
  // which keeps the parts of UTF-8 characters.
  char *w = text;
  for (const unsigned char *r = (const unsigned char *)text; *r; r++)
    if (*r >= 0x20 || *r == '\t' || *r == '\n' || *r == '\r') *w++ = char(*r);
  *w = '\0';
  return text;
}

void vormExtTraceCallback(const char *text) {
  vorm_trace_text(text);
}
void vormExtProgressCallback(const char *text) {
  vorm_progress_text(text);
}

int vormExtTimeDiff(struct timeval *out, const struct timeval *a, const struct timeval *b) {
  // The order is checked first, so timersub cannot produce a negative time; equal times pass and
  // give zero.
  if (!out || !a || !b || timercmp(a, b, <)) return -1;
  timersub(a, b, out);
  return 0;
}

int vormExtTimeCompare(const struct timeval *t, double seconds) {
  return t && double(t->tv_sec) + double(t->tv_usec) / 1e6 < seconds;
}

} // extern "C"
