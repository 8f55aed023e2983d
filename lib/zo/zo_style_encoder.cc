// libzo encoder style: every level, value and attribute handed to the handle's encoder.
#include "zo_private.h"

#include <cstring>

namespace {

constexpr zo_letter_set zo_encoder_unquoted = zo_letters("diouxXDOUeEfFgGaAcCp");

// Each state maps to an open and close pair. Any other state gives ZO_OP_UNKNOWN, which
// zo_encoder_open and zo_encoder_close still hand to the encoder.
unsigned zo_encoder_op(uint32_t state, bool open) {
  switch (state) {
  case ZSS_OPEN_CONTAINER:
    return open ? ZO_OP_OPEN_CONTAINER : ZO_OP_CLOSE_CONTAINER;
  case ZSS_OPEN_LIST:
    return open ? ZO_OP_OPEN_LIST : ZO_OP_CLOSE_LIST;
  case ZSS_OPEN_LEAF_LIST:
    return open ? ZO_OP_OPEN_LEAF_LIST : ZO_OP_CLOSE_LEAF_LIST;
  case ZSS_OPEN_INSTANCE:
    return open ? ZO_OP_OPEN_INSTANCE : ZO_OP_CLOSE_INSTANCE;
  default:
    return ZO_OP_UNKNOWN;
  }
}

// The encoder's own result is dropped here and in zo_encoder_close; only zo_encoder_attr passes it
// back.
int zo_encoder_open(zo_handle_t *h, uint32_t state, const char *name) {
  zo_encoder_handle(h, zo_encoder_op(state, true), name, nullptr);
  return 0;
}

// A leaf list's close is reported before its frame is popped (ZSC_LEAF_LIST_EARLY).
int zo_encoder_close(zo_handle_t *h, uint32_t state, const char *name, uint32_t, int) {
  zo_encoder_handle(h, zo_encoder_op(state, false), name, nullptr);
  return 0;
}

// Builds the name and value as two NUL-terminated strings in zh_attrs, which is emptied again on
// both ways out.
int zo_encoder_attr(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  zo_buffer_t *ab = &h->zh_attrs;
  zo_buf_reset(ab);
  zo_buf_append(ab, name, strlen(name) + 1);
  // An offset is kept, not a pointer, because formatting the value can move the buffer. For the
  // name "id" it is 3, just past the NUL.
  size_t voff = zo_buf_len(ab);
  zo_buf_format(h, ab, fmt, ap);
  // Without room for the terminator the attribute is dropped with -1 before the encoder sees it.
  if (!zo_buf_room(ab, 1)) {
    zo_buf_reset(ab);
    return -1;
  }
  *ab->zb_curp++ = '\0';
  int rc = zo_encoder_handle(h, ZO_OP_ATTRIBUTE, ab->zb_bufp, ab->zb_bufp + voff);
  zo_buf_reset(ab);
  return rc;
}

// Only the encoding format is rendered; the display format is ignored. Name and value are built as
// scratch behind whatever zh_data already holds, handed over, then cut off again.
void zo_encoder_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view,
                      std::string_view ef, uint32_t flags) {
  // An empty format without ZFF_QUOTE counts as unquoted without asking zo_quoted.
  bool quote =
      ef.empty() && !(flags & ZFF_QUOTE) ? false : zo_quoted(ef, flags, zo_encoder_unquoted);
  zo_buffer_t *b = &h->zh_data;
  size_t base = zo_buf_len(b);
  zo_buf_append(b, name, nlen);
  zo_buf_room(b, 1);
  *b->zb_curp++ = '\0';
  // With base 0 and the name "mtu", voff is 4. Rendering "1500" brings the length to 8, and the
  // encoder gets pointers to offsets 0 and 4, computed only now because rendering may move the
  // buffer.
  size_t voff = zo_buf_len(b);
  zo_render(h, ef, flags);
  if (voff > zo_buf_len(b)) return; // a warning wrote the buffer out
  zo_buf_room(b, 1);
  *b->zb_curp++ = '\0';
  zo_encoder_handle(h, quote ? ZO_OP_STRING : ZO_OP_CONTENT, b->zb_bufp + base, b->zb_bufp + voff);
  // Rewinding to base keeps the earlier data and leaves none of this field's text in the output
  // buffer.
  b->zb_curp = b->zb_bufp + base;
  *b->zb_curp = '\0';
}

// Content is not encoded: its arguments are stepped over.
void zo_encoder_content(zo_handle_t *h, const char *, const char *, const char *content, size_t,
                        const char *fmt, size_t flen, uint32_t flags) {
  // Literal content takes no arguments. A format does, and unless they are stepped over the next
  // field would read them as its own.
  if (!content) zo_consume(h, fmt, flen, flags);
}

void zo_encoder_finish(zo_handle_t *h) {
  zo_encoder_handle(h, ZO_OP_FINISH, nullptr, nullptr);
}

void zo_encoder_flush(zo_handle_t *h) {
  zo_encoder_handle(h, ZO_OP_FLUSH, nullptr, nullptr);
}

// The version travels in the value slot, with a null name.
void zo_encoder_version(zo_handle_t *h, const char *version) {
  zo_encoder_handle(h, ZO_OP_VERSION, nullptr, version);
}

} // namespace

const zo_style_ops_t zo_style_encoder = {
    .zso_name = "encoder",
    .zso_structured = true,
    .zso_caps = ZSC_LEAF_LIST_EARLY | ZSC_NO_LINE_FLUSH,
    .zso_escape = ZO_ESC_NONE,
    .zso_open = zo_encoder_open,
    .zso_close = zo_encoder_close,
    .zso_attr = zo_encoder_attr,
    .zso_value = zo_encoder_value,
    .zso_content = zo_encoder_content,
    .zso_finish = zo_encoder_finish,
    .zso_flush = zo_encoder_flush,
    .zso_version = zo_encoder_version,
};

// Callback and style are set together, since the encoder style's methods report through the
// handle's encoder.
extern "C" void zo_set_encoder(zo_handle_t *h, zo_encoder_func_t encoder) {
  h = zo_resolve(h);
  h->zh_encoder = encoder;
  h->zh_style = ZO_STYLE_ENCODER;
}
