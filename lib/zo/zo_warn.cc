// libzo warnings: the warning core, handle warnings and the warn/err family.
#include "zo_private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *zo_error_text(int code) {
  return code >= 0 ? strerrordesc_np(code) : nullptr;
}

} // namespace

void zo_warn_core(zo_handle_t *h, int code, bool only_if_warn, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  if ((only_if_warn && !(h->zh_flags & ZOF_WARN)) || !fmt) return;

  const char *prog = zo_program_name();
  bool prefixed = prog && *prog;
  const char *etext = zo_error_text(code);

  // The program name is written apart from the caller's format, so a "%" in it is text.
  if (h->zh_flags & ZOF_WARN_XML) {
    zo_buffer_t msg{};
    if (prefixed) zo_buf_printf(&msg, "%s: ", prog);
    zo_buf_vprintf(&msg, fmt, ap);
    zo_buffer_t *b = &h->zh_data;
    zo_buf_append(b, "<error>", 7);
    zo_buf_append(b, "<message>", 9);
    if (msg.zb_bufp) zo_buf_escape(b, ZO_STYLE_XML, msg.zb_bufp, zo_buf_len(&msg), false);
    zo_buf_free(&msg);
    zo_buf_append(b, "</message>", 10);
    zo_buf_append(b, "</error>", 8);
    if (etext) zo_buf_printf(b, ": %s", etext);
    zo_buf_append(b, "\n", 1);
    zo_write_out(h);
    return;
  }

  if (prefixed) fprintf(stderr, "%s: ", prog);
  vfprintf(stderr, fmt, ap);
  if (etext) fprintf(stderr, ": %s", etext);
  fputc('\n', stderr);
}

void zo_handle_warn(zo_handle_t *h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(h, -1, true, fmt, ap);
  va_end(ap);
}

extern "C" {

void zo_warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(nullptr, -1, false, fmt, ap);
  va_end(ap);
}

void zo_warn(const char *fmt, ...) {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(nullptr, code, false, fmt, ap);
  va_end(ap);
}

void zo_warn_c(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(nullptr, code, false, fmt, ap);
  va_end(ap);
}

void zo_warn_hc(zo_handle_t *h, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(h, code, false, fmt, ap);
  va_end(ap);
}

void zo_errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(nullptr, -1, false, fmt, ap);
  va_end(ap);
  zo_finish();
  exit(eval);
}

void zo_err(int eval, const char *fmt, ...) {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(nullptr, code, false, fmt, ap);
  va_end(ap);
  zo_finish();
  exit(eval);
}

void zo_errc(int eval, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_warn_core(nullptr, code, false, fmt, ap);
  va_end(ap);
  zo_finish();
  exit(eval);
}

} // extern "C"
