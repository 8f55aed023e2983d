// libzo XML style: containers and instances as elements, values as leaf elements,
// attributes gathered for the next element.
#include "zo_private.h"

#include <cstring>
#include <string_view>

namespace {

// Writes the attributes gathered by zo_attr, then forgets them.
void zo_xml_attrs(zo_handle_t *h) {
  if (size_t len = zo_buf_len(&h->zh_attrs)) {
    zo_buf_append(zo_data(h), h->zh_attrs.zb_bufp, len);
    zo_buf_reset(&h->zh_attrs);
  }
}

int zo_xml_open(zo_handle_t *h, uint32_t state, const char *name) {
  if (state != ZSS_OPEN_CONTAINER && state != ZSS_OPEN_INSTANCE) return 0;
  size_t start = zo_buf_len(zo_data(h));
  zo_put_indent(h, zo_indent(h));
  zo_put(h, "<");
  zo_put_escaped(h, ZO_ESC_XML, name, strlen(name));
  zo_xml_attrs(h);
  zo_put(h, ">");
  zo_put(h, zo_nl(h));
  return static_cast<int>(zo_buf_len(zo_data(h)) - start);
}

int zo_xml_close(zo_handle_t *h, uint32_t state, const char *name, uint32_t, int) {
  if (state != ZSS_OPEN_CONTAINER && state != ZSS_OPEN_INSTANCE) return 0;
  size_t start = zo_buf_len(zo_data(h));
  zo_put_indent(h, zo_indent(h));
  zo_put(h, "</");
  zo_put_escaped(h, ZO_ESC_XML, name, strlen(name));
  zo_put(h, ">");
  zo_put(h, zo_nl(h));
  return static_cast<int>(zo_buf_len(zo_data(h)) - start);
}

int zo_xml_attr(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  zo_buffer_t *ab = &h->zh_attrs;
  size_t start = zo_buf_len(ab);
  if (!zo_buf_room(ab, strlen(name) + 4)) return -1;
  zo_buf_append(ab, " ", 1);
  zo_buf_escape(ab, ZO_ESC_XML, name, strlen(name), true);
  zo_buf_append(ab, "=\"", 2);

  zo_buffer_t tmp{};
  zo_buf_format(h, &tmp, fmt, ap);
  if (tmp.zb_bufp) zo_buf_escape(ab, ZO_ESC_XML, tmp.zb_bufp, zo_buf_len(&tmp), true);
  zo_buf_free(&tmp);

  if (!zo_buf_room(ab, 1)) {
    ab->zb_curp = ab->zb_bufp + start;
    return -1;
  }
  zo_buf_append(ab, "\"", 1);
  return static_cast<int>(zo_buf_len(ab) - start);
}

void zo_xml_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view,
                  std::string_view ef, uint32_t flags) {
  zo_put_indent(h, zo_indent(h));
  zo_put(h, "<");
  zo_put_escaped(h, ZO_ESC_XML, name, nlen);
  zo_xml_attrs(h);
  if ((h->zh_flags & ZOF_KEYS) && (flags & ZFF_KEY)) zo_put(h, " key=\"key\"");
  zo_units_mark(h);
  zo_put(h, ">");
  zo_render(h, ef, flags);
  zo_put(h, "</");
  zo_put_escaped(h, ZO_ESC_XML, name, nlen);
  zo_put(h, ">");
  zo_put(h, zo_nl(h));
}

void zo_xml_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                  uint32_t flags) {
  zo_units_insert(h, " units=\"", content, clen, fmt, flen, flags);
}

void zo_xml_version(zo_handle_t *h, const char *version) {
  zo_attr_h(h, "version", "%s", version);
}

bool zo_xml_message(zo_handle_t *h, const char *etext, bool need_nl, const char *fmt, va_list ap) {
  zo_buffer_t *b = zo_data(h);
  if (zo_pretty(h)) zo_put_indent(h, h->zh_indent_by);
  zo_buf_append(b, "<message>", 9);
  zo_buffer_t msg{};
  zo_buf_vprintf(&msg, fmt, ap);
  if (msg.zb_bufp) zo_buf_escape(b, ZO_ESC_XML, msg.zb_bufp, zo_buf_len(&msg), false);
  zo_buf_free(&msg);
  if (need_nl) {
    if (etext) {
      zo_buf_append(b, ": ", 2);
      zo_buf_escape(b, ZO_ESC_XML, etext, strlen(etext), false);
    }
    zo_buf_append(b, "\n", 1);
  }
  zo_buf_append(b, "</message>", 10);
  zo_put(h, zo_nl(h));
  zo_write_out(h);
  return true;
}

constexpr uint32_t bit(uint32_t state) {
  return 1u << state;
}

} // namespace

const zo_style_ops_t zo_style_xml = {
    .zso_name = "xml",
    .zso_structured = true,
    .zso_caps = ZSC_MARK_LISTS | ZSC_WARN_MESSAGE,
    .zso_escape = ZO_ESC_XML,
    .zso_indent_states = bit(ZSS_OPEN_CONTAINER) | bit(ZSS_OPEN_INSTANCE),
    .zso_open = zo_xml_open,
    .zso_close = zo_xml_close,
    .zso_attr = zo_xml_attr,
    .zso_value = zo_xml_value,
    .zso_content = zo_content_structured,
    .zso_units = zo_xml_units,
    .zso_version = zo_xml_version,
    .zso_error = zo_error_structured,
    .zso_message = zo_xml_message,
};
