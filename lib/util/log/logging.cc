/*
 * Formats log messages and sends them to standard error, to syslog or to a registered function.
 * The public entry points all end in vlogging_event, which filters by level, picks the channels
 * from the mode and aborts on emergency priority. Level, mode and function are process-wide state
 * that the setters change.
 */
#include "quarn/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/plat_syslog.h"

namespace {
int g_level = LOG_INFO;
int g_mode = LOGGING_STDERR;
logging_func_t g_func = nullptr;

// Text of err; an unknown number reads as EINVAL.
std::string error_text(int err) {
  // plat_strerrorname serves as the test for a known number.
  return plat_strerror(plat_strerrorname(err) ? err : EINVAL);
}

// fmt with every %m replaced by the error text (itself %-escaped); %% pairs
// are copied as they are. Cut at 1023 characters, never inside a %% pair.
std::string expand_m(const char *fmt, int err) {
  std::string out;
  for (const char *p = fmt; *p; p++) {
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      p++;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (char c : error_text(err)) {
        out += c;
        // The result is used as a format again, so a % from the error text has to be doubled.
        if (c == '%') out += '%';
      }
      p++;
    } else {
      out += *p;
    }
  }
  if (out.size() > 1023) {
    out.resize(1023);
    // An odd run of trailing % means the cut split a pair. With 1022 characters before a %%, the
    // cut keeps one %, which is then dropped.
    size_t pct = 0;
    while (pct < out.size() && out[out.size() - 1 - pct] == '%')
      pct++;
    if (pct % 2) out.pop_back();
  }
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// err is passed in because errno may have changed since the caller's failure.
void print_stderr(const char *fmt, va_list ap, int err) {
  if (strstr(fmt, "%m")) {
    std::string f;
    try {
      f = expand_m(fmt, err);
    } catch (...) {
      vfprintf(stderr, fmt, ap); // no room for the expansion: as given, no newline
      return;
    }
    vfprintf(stderr, f.c_str(), ap);
  } else {
    vfprintf(stderr, fmt, ap);
  }
  fputc('\n', stderr);
}
#pragma GCC diagnostic pop
} // namespace

extern "C" {

int logging_set_level(int level) {
  int old = g_level;
  g_level = level;
  // Sets the bits for priorities 0 to level: level 3 gives (1 << 4) - 1 = 15. From 30 up the shift
  // would overflow an int, so the mask is fixed. A negative level gives 0, and setlogmask is then
  // skipped.
  int mask = level < 0 ? 0 : level >= 30 ? 0x7fffffff : (1 << (level + 1)) - 1;
  if (mask) setlogmask(mask);
  return old;
}

int logging_set_mode(int mode) {
  int old = g_mode;
  g_mode = mode;
  return old;
}

void logging_register_logfunc(logging_func_t fn) {
  g_func = fn;
}

void vlogging_event(int pri, const char *tag, void *ctx, const char *const *attrs, const char *fmt,
                    va_list ap) {
  int saved = errno;
  int sev = pri & LOG_PRIMASK;
  // Only debug and info messages are filtered here; a notice or worse passes at any level. The
  // comparison uses sev, as pri may also hold a facility.
  if ((sev == LOG_DEBUG && g_level < LOG_DEBUG) || (sev == LOG_INFO && g_level < LOG_INFO)) return;
  if (g_mode & LOGGING_SYSLOG) {
    va_list cp;
    // Each channel consumes its own copy, since a va_list cannot be read twice.
    va_copy(cp, ap);
    // The format goes out with %m unexpanded, so the receiver needs the caller's errno.
    errno = saved;
    if (tag && g_func)
      g_func(pri, tag, ctx, attrs, fmt, cp);
    else
      plat_vsyslog(pri, fmt, cp);
    va_end(cp);
  }
  if (g_mode & LOGGING_STDERR) {
    va_list cp;
    va_copy(cp, ap);
    print_stderr(fmt, cp, saved);
    va_end(cp);
  }
  // Reached whatever the mode is, so an emergency ends the process even with no output channel
  // selected.
  if (sev == LOG_EMERG) {
    fflush(stderr);
    abort();
  }
  // Lets callers log first and still inspect errno afterwards.
  errno = saved;
}

void vlogging(int pri, const char *fmt, va_list ap) {
  vlogging_event(pri, nullptr, nullptr, nullptr, fmt, ap);
}

void logging(int pri, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogging_event(pri, nullptr, nullptr, nullptr, fmt, ap);
  va_end(ap);
}

void logging_event(int pri, const char *tag, const char *const *attrs, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogging_event(pri, tag, nullptr, attrs, fmt, ap);
  va_end(ap);
}

void logging_event_ls(int pri, const char *tag, void *ctx, const char *const *attrs,
                      const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogging_event(pri, tag, ctx, attrs, fmt, ap);
  va_end(ap);
}

} // extern "C"
