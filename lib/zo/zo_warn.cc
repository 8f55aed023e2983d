// libzo warnings: the warning core, handle warnings and the warn/err family.
#include "zo_private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/plat_const.h"

namespace {

// The text of an error number the system or the project knows, else none.
const char *zo_error_text(int code) {
  // Callers pass -1 for "no error number". An unknown number also gives null, so no text is added
  // for it.
  return code >= 0 && plat_strerrorname(code) ? plat_strerror(code) : nullptr;
}

} // namespace

void zo_error_structured(zo_handle_t *h, const char *fmt, va_list ap) {
  // zo_format_value is given no arguments of its own; they travel in the handle. The copy must
  // stay valid until the value is written and is ended after that.
  va_copy(h->zh_vap, ap);
  zo_open_container_h(h, "error");
  // ZFF_QUOTE keeps the message a string in JSON, even when it renders as a number or the format
  // is empty. 7 is the length of "message".
  zo_format_value(h, "message", 7, fmt, strlen(fmt), nullptr, 0, ZFF_QUOTE);
  zo_close_container_h(h, "error");
  va_end(h->zh_vap);
}

// Common end of the warn and err functions. A null handle is resolved first, because the flags
// read next belong to it. The arguments are read once, either for the output buffer or for
// standard error.
void zo_warn_core(zo_handle_t *h, int code, bool only_if_warn, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  if ((only_if_warn && !(h->zh_flags & ZOF_WARN)) || !fmt) return;

  const char *prog = zo_program_name();
  bool prefixed = prog && *prog;
  const char *etext = zo_error_text(code);

  // The program name is written apart from the caller's format, so a "%" in it is text.
  // An XML warning goes into the output only where it cannot break it (XML, HTML markup,
  // plain text); JSON, sdparams and encoder data get it on standard error.
  if ((h->zh_flags & ZOF_WARN_XML) && zo_style_has(h, ZSC_XML_WARNINGS)) {
    // Program name and message are joined before escaping, so both are escaped as one text.
    zo_buffer_t msg{};
    if (prefixed) zo_buf_printf(&msg, "%s: ", prog);
    zo_buf_vprintf(&msg, fmt, ap);
    zo_buffer_t *b = &h->zh_data;
    zo_buf_append(b, "<error>", 7);
    zo_buf_append(b, "<message>", 9);
    if (msg.zb_bufp) zo_buf_escape(b, ZO_ESC_XML, msg.zb_bufp, zo_buf_len(&msg), false);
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
  // Counted even when the warning is not shown: zo_warn_core prints these only if ZOF_WARN is set.
  // A null handle skips just the count.
  if (h) h->zh_warnings++;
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
  // errno is saved before anything else, as later calls may change it. The other functions here
  // that take their code from errno do the same.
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
  // Finishing comes after the warning and before exit, so the output is completed before the
  // process ends.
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

void zo_error_hv(zo_handle_t *h, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  if (!fmt) return;
  const zo_style_ops_t *ops = zo_style_ops(h);
  // A style without this operation, such as sdparams, writes nothing for an error.
  if (ops->zso_error) ops->zso_error(h, fmt, ap);
}

void zo_error_h(zo_handle_t *h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_error_hv(h, fmt, ap);
  va_end(ap);
}

void zo_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_error_hv(nullptr, fmt, ap);
  va_end(ap);
}

void zo_message_hcv(zo_handle_t *h, int code, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  // Refusing an empty format also keeps the index below in range, since strlen(fmt) - 1 would wrap
  // for length 0.
  if (!fmt || !*fmt) return;
  bool need_nl = fmt[strlen(fmt) - 1] != '\n';
  // Only a positive code gets error text, so zo_message can pass 0 for none.
  const char *etext = code > 0 ? zo_error_text(code) : nullptr;
  const zo_style_ops_t *ops = zo_style_ops(h);
  // The handle is flushed only when the style has written a message.
  if (!ops->zso_message || !ops->zso_message(h, etext, need_nl, fmt, ap)) return;
  zo_flush_h(h);
}

void zo_message_hc(zo_handle_t *h, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_message_hcv(h, code, fmt, ap);
  va_end(ap);
}

void zo_message_c(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_message_hcv(nullptr, code, fmt, ap);
  va_end(ap);
}

void zo_message_e(const char *fmt, ...) {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  zo_message_hcv(nullptr, code, fmt, ap);
  va_end(ap);
}

void zo_message(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_message_hcv(nullptr, 0, fmt, ap);
  va_end(ap);
}

void zo_emit_warn_hcv(zo_handle_t *h, int as_warning, int code, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  if (!fmt) return;
  const char *container = as_warning ? "__warning" : "__error";
  // The container below is not closed by name. It is opened inside this marker, and closing the
  // marker at the end also ends what is still open within it.
  zo_open_marker_h(h, "zo_emit_warn_hcv");
  zo_open_container_h(h, container);
  const char *prog = zo_program_name();
  if (prog) zo_emit_h(h, "{wc:program}", prog);

  if (zo_style_has(h, ZSC_WARN_MESSAGE)) {
    // The message as plain text, from a text handle of its own (UTF-8, so the structured
    // output stays valid whatever the locale).
    zo_handle_t *tmp = zo_create(ZO_STYLE_TEXT, ZOF_NO_ENV | ZOF_UTF8);
    if (tmp) {
      // Clears the flags other than these two, so that settings a new handle may start with cannot
      // alter the text.
      zo_clear_flags(tmp, ~(ZOF_NO_ENV | ZOF_UTF8));
      // With no writer set, the text is left to be read from the handle's buffer.
      zo_set_writer(tmp, nullptr, nullptr, nullptr, nullptr);
      va_list aq;
      // The arguments are needed twice, here and for the real handle below, so each pass reads a
      // copy.
      va_copy(aq, ap);
      zo_emit_hv(tmp, fmt, aq);
      va_end(aq);
      // The text is copied out before the buffer is reset and the handle destroyed, as it is used
      // after both.
      std::string text(tmp->zh_data.zb_bufp ? tmp->zh_data.zb_bufp : "", zo_buf_len(&tmp->zh_data));
      zo_buf_reset(&tmp->zh_data);
      zo_destroy(tmp);
      // The finished text is passed as an argument to "%s", so a "%" in it is not read as a
      // conversion.
      zo_emit_field_h(h, "V", "message", "%s", nullptr, text.c_str());
    }
  }

  va_list aq;
  va_copy(aq, ap);
  zo_emit_hv(h, fmt, aq);
  va_end(aq);

  size_t len = strlen(fmt);
  // A format that ends in a newline is taken as complete: neither error text nor another newline
  // is added. The length test comes first because an empty format has no last character.
  if (len == 0 || fmt[len - 1] != '\n') {
    if (code > 0) {
      const char *etext = zo_error_text(code);
      if (etext) zo_emit_h(h, ": {G:strerror}{g:error/%s}", etext);
    }
    zo_emit_h(h, "\n");
  }
  zo_close_marker_h(h, "zo_emit_warn_hcv");
  zo_flush_h(h);
}

void zo_emit_warn_hc(zo_handle_t *h, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_emit_warn_hcv(h, 1, code, fmt, ap);
  va_end(ap);
}

void zo_emit_warn_c(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_emit_warn_hcv(nullptr, 1, code, fmt, ap);
  va_end(ap);
}

void zo_emit_warn(const char *fmt, ...) {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  zo_emit_warn_hcv(nullptr, 1, code, fmt, ap);
  va_end(ap);
}

void zo_emit_warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_emit_warn_hcv(nullptr, 1, -1, fmt, ap);
  va_end(ap);
}

// Shared end of the three functions below. The 0 selects the "__error" container instead of
// "__warning", and exit means that control does not come back to them.
void zo_emit_err_v(int eval, int code, const char *fmt, va_list ap) {
  zo_emit_warn_hcv(nullptr, 0, code, fmt, ap);
  zo_finish();
  exit(eval);
}

void zo_emit_errc(int eval, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zo_emit_err_v(eval, code, fmt, ap);
}

void zo_emit_err(int eval, const char *fmt, ...) {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  zo_emit_err_v(eval, code, fmt, ap);
}

void zo_emit_errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The code -1 gives no error text, whatever errno holds.
  zo_emit_err_v(eval, -1, fmt, ap);
}

} // extern "C"
