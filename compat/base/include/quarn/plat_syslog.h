/* Syslog seam: every syslog call of the libraries goes through here.
 * With QUARN_SYSLOG_FILE set (test builds), lines "pri|text" are appended
 * to that file instead. */
#ifndef QUARN_PLAT_SYSLOG_H
#define QUARN_PLAT_SYSLOG_H

#include <stdarg.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

void plat_vsyslog(int pri, const char *fmt, va_list ap);
void plat_syslog(int pri, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Expand %m in fmt with plat_strerror(err) into out (size bytes); returns
 * out. */
char *plat_expand_m(char *out, unsigned long size, const char *fmt, int err);

#ifdef __cplusplus
}
#endif
#endif
