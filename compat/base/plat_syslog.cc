/*
 * Formats log messages and hands them to syslog, or to a file in test builds. plat_syslog packs
 * its arguments for plat_vsyslog, which saves errno first, expands %m through plat_expand_m, and
 * restores errno on both ways out.
 */
#include "quarn/plat_syslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/seams.h"

// The result is still a format string: "%%" stays doubled and a percent sign in the error text is
// doubled, so the later formatting prints each once. Taking "%%" as a pair also keeps "%%m" from
// being expanded. Text that does not fit is cut to size - 1 bytes and terminated.
extern "C" char *plat_expand_m(char *out, unsigned long size, const char *fmt, int err) {
  if (size == 0) return out;
  std::string s;
  for (const char *p = fmt; *p; p++) {
    if (p[0] == '%' && p[1] == '%') {
      s += "%%";
      p++;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char *e = plat_strerror(err); *e; e++) {
        s += *e;
        if (*e == '%') s += '%';
      }
      p++;
    } else {
      s += *p;
    }
  }
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(out, s.data(), n);
  out[n] = '\0';
  return out;
}

extern "C" void plat_vsyslog(int pri, const char *fmt, va_list ap) {
  int saved = errno;
  // %m is expanded here, not by the system, which has no text for the
  // project's own error numbers.
  char f2[4096];
  if (strstr(fmt, "%m")) fmt = plat_expand_m(f2, sizeof f2, fmt, saved);
#ifdef QUARN_TEST_HOOKS
  const char *file = QUARN_SEAM(QUARN_SYSLOG_FILE);
  if (file) {
    char text[8192];
    va_list cp;
    // Formatting uses up a va_list, so it works on a copy and leaves the caller's as it was.
    va_copy(cp, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof text, fmt, cp);
#pragma GCC diagnostic pop
    va_end(cp);
    char line[8300];
    int n = snprintf(line, sizeof line, "%d|%s\n", pri, text);
    // snprintf returns the length it wanted, so clamp it to what the buffer holds.
    if (n > (int)sizeof line - 1) n = sizeof line - 1;
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ssize_t w = write(fd, line, n);
      (void)w;
      close(fd);
    }
    errno = saved;
    return;
  }
#endif
  errno = saved;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsyslog(pri, fmt, ap);
#pragma GCC diagnostic pop
  errno = saved;
}

extern "C" void plat_syslog(int pri, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  plat_vsyslog(pri, fmt, ap);
  va_end(ap);
}
