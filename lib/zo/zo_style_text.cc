// libzo text style: fields as plain text in the locale's encoding, colours as terminal
// escapes.
#include "zo_private.h"

#include <cstdio>
#include <string>

namespace {

// Uses the display format and ignores the name and the encoding format. An encode-only field still
// goes through zo_render, with its output turned off.
void zo_text_value(zo_handle_t *h, const char *, size_t, std::string_view f, std::string_view,
                   uint32_t flags) {
  if (flags & ZFF_ENCODE_ONLY) flags |= ZFF_NO_OUTPUT;
  size_t start = zo_buf_len(&h->zh_data);
  // The buffer offset and both column counts are saved before rendering, because zo_humanize needs
  // to know where the field began.
  int cols = h->zh_columns, acols = h->zh_anchor_columns;
  zo_render(h, f, flags);
  if ((flags & ZFF_HUMANIZE) && !(flags & ZFF_NO_OUTPUT) && !(h->zh_flags & ZOF_NO_HUMANIZE))
    zo_humanize(h, start, cols, acols, flags);
}

bool zo_text_plain_value(zo_handle_t *h, std::string_view, zo_plain_conv conv) {
  if (conv.fc == 's')
    zo_format_plain_string(h, &h->zh_data, 0);
  else
    zo_format_plain_integer(h, &h->zh_data, conv.fc, conv.lcount);
  return true;
}

void zo_text_content(zo_handle_t *h, const char *, const char *, const char *content, size_t clen,
                     const char *fmt, size_t flen, uint32_t flags) {
  // Content given directly wins over a format; a null format is rendered as an empty one.
  if (content)
    zo_write_content(h, content, clen, flags);
  else
    zo_render(h, {fmt ? fmt : "", fmt ? flen : 0}, flags);
}

void zo_text_text(zo_handle_t *h, const char *text, size_t len) {
  zo_write_text_plain(h, &h->zh_data, text, len);
}

// Counts one column for each byte, so the text must be of the kind where the two agree, such as
// printable ASCII.
void zo_text_plain_text(zo_handle_t *h, std::string_view text) {
  zo_put(h, text);
  zo_add_columns(h, static_cast<int>(text.size()));
}

void zo_text_line_end(zo_handle_t *h) {
  zo_put(h, "\n");
}

void zo_color_text(zo_handle_t *h, const zo_colors_t &cur_in, zo_colors_t *nextp) {
  zo_colors_t cur = cur_in;
  const zo_colors_t &next = *nextp;
  std::string seq;
  // An effect that must go off is removed by a full reset, code 0. That clears the other effects
  // and the colours too, so cur is emptied and the steps below add back what next still wants.
  if ((cur.effects & ~next.effects) != 0) {
    seq += ";0";
    cur.effects = 0;
    cur.fg = cur.bg = 0;
    // A reset also returns the colours to their defaults; set them again below.
    if (next.effects & ZO_EFF_RESET) cur.effects = ZO_EFF_RESET;
  }
  for (int i = 0; i < 5; i++) {
    uint8_t bitv = 1u << i;
    if ((cur.effects ^ next.effects) & bitv && (next.effects & bitv)) {
      seq += ";";
      seq += zo_effect_codes[i];
      if (i == 0) cur.fg = cur.bg = 0;
    }
  }
  // Colours are stored one above their terminal number, with 0 for the default: 2 gives ";31" and
  // 0 gives ";39".
  if (cur.fg != next.fg) seq += ";3" + std::to_string(next.fg ? next.fg - 1 : 9);
  if (cur.bg != next.bg) seq += ";4" + std::to_string(next.bg ? next.bg - 1 : 9);
  if (seq.empty()) return;
  // Each piece starts with ";", so the first one can be overwritten: ";1;31" becomes "[1;31", and
  // the escape character and "m" complete the sequence.
  seq[0] = '[';
  seq = "\033" + seq + "m";
  zo_put(h, seq);
}

void zo_text_error(zo_handle_t *, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  vfprintf(stderr, fmt, aq);
  va_end(aq);
}

// The error text is added only when the format did not end its own line. Returning true makes
// zo_message_hcv flush the handle.
bool zo_text_message(zo_handle_t *h, const char *etext, bool need_nl, const char *fmt, va_list ap) {
  zo_buffer_t *b = &h->zh_data;
  int n = zo_buf_vprintf(b, fmt, ap);
  zo_add_columns(h, n);
  if (need_nl) {
    if (etext) zo_buf_printf(b, ": %s", etext);
    zo_buf_append(b, "\n", 1);
  }
  return true;
}

} // namespace

const zo_style_ops_t zo_style_text = {
    .zso_name = "text",
    .zso_caps = ZSC_DISPLAY | ZSC_LOCALE | ZSC_MARK_LISTS | ZSC_XML_WARNINGS,
    .zso_escape = ZO_ESC_NONE,
    .zso_value = zo_text_value,
    .zso_plain_value = zo_text_plain_value,
    .zso_title = zo_title_body,
    .zso_content = zo_text_content,
    .zso_text = zo_text_text,
    .zso_plain_text = zo_text_plain_text,
    .zso_line_end = zo_text_line_end,
    .zso_color = zo_color_text,
    .zso_error = zo_text_error,
    .zso_message = zo_text_message,
};
