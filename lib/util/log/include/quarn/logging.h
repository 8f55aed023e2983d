/* Logging front end: printf-style messages with a syslog priority, optional
 * event tags, a level filter and an output mode. */
#ifndef QUARN_LOGGING_H
#define QUARN_LOGGING_H

#include <stdarg.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOGGING_STDERR 1 /* mode bit: print to standard error */
#define LOGGING_SYSLOG 2 /* mode bit: syslog, or the log function for tagged events */

/* Receives tagged events when the mode has LOGGING_SYSLOG. */
typedef void (*logging_func_t)(int pri, const char *tag, void *ctx, const char *const *attrs,
                               const char *fmt, va_list ap);

int logging_set_level(int level);
int logging_set_mode(int mode);
void logging_register_logfunc(logging_func_t fn);

void logging(int pri, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vlogging(int pri, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void logging_event(int pri, const char *tag, const char *const *attrs, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void logging_event_ls(int pri, const char *tag, void *ctx, const char *const *attrs,
                      const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void vlogging_event(int pri, const char *tag, void *ctx, const char *const *attrs, const char *fmt,
                    va_list ap) __attribute__((format(printf, 5, 0)));

/* Attribute-name lists of each library's events; row i belongs to event i. */
extern const char *const *const errmsg_memory_tags[];                  /* 20 rows */
extern const char *const *const errmsg_quarn_management_socket_tags[]; /* 9 rows */
extern const char *const *const errmsg_quarn_fileio_tags[];            /* 8 rows */
extern const char *const *const errmsg_quarn_process_tags[];           /* 12 rows */
extern const char *const *const errmsg_quarn_hostname_tags[];          /* 4 rows */
extern const char *const *const errmsg_quarn_log_trace_tags[];         /* 3 rows */
extern const char *const *const errmsg_quarn_xmlutil_tags[];           /* 3 rows */

/* Broken invariant: logged at priority 0, which ends the process. */
#define INSIST(expr)                                                                               \
  ((expr) ? (void)0 : logging(LOG_EMERG, "%s:%d: insist '%s' failed", __FILE__, __LINE__, #expr))
#define INSIST_MSG(expr, why)                                                                      \
  ((expr) ? (void)0                                                                                \
          : logging(LOG_EMERG, "%s:%d: insist '%s' failed: %s", __FILE__, __LINE__, #expr, (why)))

#ifdef __cplusplus
}
#endif
#endif
