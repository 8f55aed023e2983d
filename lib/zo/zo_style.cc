// libzo per-style output of containers, lists, leaf lists and instances; zo_attr.
#include "zo_private.h"

#include <cstring>

namespace {

constexpr uint32_t bit(uint32_t state) {
  return 1u << state;
}

void zo_mark_not_first(zo_handle_t *h) {
  zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
}

const char *zo_sep(zo_handle_t *h) {
  if (!(zo_top(h)->zs_flags & ZSF_NOT_FIRST)) return "";
  return zo_pretty(h) ? ",\n" : ", ";
}

// Opens the JSON top-level object unless it is open or "no-top" is set.
int zo_json_top(zo_handle_t *h, bool with_version) {
  if ((h->zh_flags & ZOF_NO_TOP) || (h->zh_iflags & ZOIF_TOP_EMITTED)) return 0;
  int rc = zo_printf(h, "%*s{%s", zo_indent(h), "", zo_nl(h));
  h->zh_iflags |= ZOIF_TOP_EMITTED;
  if (with_version && h->zh_version) {
    rc += zo_printf(h, "%*s\"__version\": \"", zo_indent(h), "");
    rc += zo_buf_escape(&h->zh_data, ZO_STYLE_JSON, h->zh_version, strlen(h->zh_version), false);
    rc += zo_printf(h, "\", %s", zo_nl(h));
    zo_mem_free(h->zh_version);
    h->zh_version = nullptr;
  }
  return rc;
}

int zo_json_member(zo_handle_t *h, const char *name, const char *open) {
  int rc = zo_printf(h, "%s%*s\"", zo_sep(h), zo_indent(h), "");
  rc += zo_buf_escape(&h->zh_data, ZO_STYLE_JSON, name, strlen(name), false);
  rc += zo_printf(h, "\": %s%s", open, zo_nl(h));
  zo_mark_not_first(h);
  return rc;
}

int zo_json_open(zo_handle_t *h, uint32_t state, const char *name) {
  int rc = 0;
  switch (state) {
  case ZSS_OPEN_CONTAINER:
    rc = zo_json_top(h, true);
    return rc + zo_json_member(h, name, "{");
  case ZSS_OPEN_LIST:
  case ZSS_OPEN_LEAF_LIST:
    rc = zo_json_top(h, state == ZSS_OPEN_LIST);
    if (!name) {
      zo_handle_warn(h, "NULL passed for list name");
      name = "failure";
    }
    return rc + zo_json_member(h, name, "[");
  case ZSS_OPEN_INSTANCE:
    rc = zo_printf(h, "%s%*s{%s", zo_sep(h), zo_indent(h), "", zo_nl(h));
    zo_mark_not_first(h);
    return rc;
  default:
    return 0;
  }
}

int zo_json_close(zo_handle_t *h, uint32_t state, const char *, uint32_t closed_flags,
                  int closed_depth) {
  switch (state) {
  case ZSS_OPEN_CONTAINER:
    return zo_printf(h, "%s%*s}%s", zo_nl(h), zo_indent(h), "", closed_depth == 1 ? "\n" : "");
  case ZSS_OPEN_LIST:
  case ZSS_OPEN_LEAF_LIST:
    return zo_printf(h, "%s%*s]", (closed_flags & ZSF_NOT_FIRST) ? zo_nl(h) : "", zo_indent(h), "");
  case ZSS_OPEN_INSTANCE:
    return zo_printf(h, "%s%*s}", zo_nl(h), zo_indent(h), "");
  default:
    return 0;
  }
}

int zo_xml_open(zo_handle_t *h, uint32_t state, const char *name) {
  if (state != ZSS_OPEN_CONTAINER && state != ZSS_OPEN_INSTANCE) return 0;
  int rc = zo_printf(h, "%*s<", zo_indent(h), "");
  rc += zo_buf_escape(&h->zh_data, ZO_STYLE_XML, name, strlen(name), false);
  if (size_t len = zo_buf_len(&h->zh_attrs)) {
    rc += zo_buf_append(&h->zh_data, h->zh_attrs.zb_bufp, len);
    zo_buf_reset(&h->zh_attrs);
  }
  rc += zo_printf(h, ">%s", zo_nl(h));
  return rc;
}

int zo_xml_close(zo_handle_t *h, uint32_t state, const char *name, uint32_t, int) {
  if (state != ZSS_OPEN_CONTAINER && state != ZSS_OPEN_INSTANCE) return 0;
  int rc = zo_printf(h, "%*s</", zo_indent(h), "");
  rc += zo_buf_escape(&h->zh_data, ZO_STYLE_XML, name, strlen(name), false);
  rc += zo_printf(h, ">%s", zo_nl(h));
  return rc;
}

int zo_xml_attr(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  zo_buffer_t *ab = &h->zh_attrs;
  size_t start = zo_buf_len(ab);
  if (!zo_buf_room(ab, strlen(name) + 4)) return -1;
  zo_buf_append(ab, " ", 1);
  zo_buf_escape(ab, ZO_STYLE_XML, name, strlen(name), true);
  zo_buf_append(ab, "=\"", 2);

  zo_buffer_t tmp{};
  zo_buf_format(h, &tmp, fmt, ap);
  if (tmp.zb_bufp) zo_buf_escape(ab, ZO_STYLE_XML, tmp.zb_bufp, zo_buf_len(&tmp), true);
  zo_buf_free(&tmp);

  if (!zo_buf_room(ab, 1)) {
    ab->zb_curp = ab->zb_bufp + start;
    return -1;
  }
  zo_buf_append(ab, "\"", 1);
  return static_cast<int>(zo_buf_len(ab) - start);
}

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

int zo_encoder_open(zo_handle_t *h, uint32_t state, const char *name) {
  zo_encoder_handle(h, zo_encoder_op(state, true), name, nullptr);
  return 0;
}

int zo_encoder_close(zo_handle_t *h, uint32_t state, const char *name, uint32_t, int) {
  // A leaf list is reported before its frame is popped (see zo_close_level).
  if (state != ZSS_OPEN_LEAF_LIST) zo_encoder_handle(h, zo_encoder_op(state, false), name, nullptr);
  return 0;
}

int zo_encoder_attr(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  zo_buffer_t *ab = &h->zh_attrs;
  zo_buf_reset(ab);
  zo_buf_append(ab, name, strlen(name) + 1);
  size_t voff = zo_buf_len(ab);
  zo_buf_format(h, ab, fmt, ap);
  if (!zo_buf_room(ab, 1)) {
    zo_buf_reset(ab);
    return -1;
  }
  *ab->zb_curp++ = '\0';
  int rc = zo_encoder_handle(h, ZO_OP_ATTRIBUTE, ab->zb_bufp, ab->zb_bufp + voff);
  zo_buf_reset(ab);
  return rc;
}

constexpr uint32_t zo_all_levels =
    bit(ZSS_OPEN_CONTAINER) | bit(ZSS_OPEN_LIST) | bit(ZSS_OPEN_INSTANCE) | bit(ZSS_OPEN_LEAF_LIST);
constexpr uint32_t zo_element_levels = bit(ZSS_OPEN_CONTAINER) | bit(ZSS_OPEN_INSTANCE);

const zo_style_ops_t zo_styles[] = {
    {"text", false, 0, nullptr, nullptr, nullptr},
    {"xml", true, zo_element_levels, zo_xml_open, zo_xml_close, zo_xml_attr},
    {"json", true, zo_all_levels, zo_json_open, zo_json_close, nullptr},
    {"html", false, 0, nullptr, nullptr, nullptr},
    {"sdparams", true, 0, nullptr, nullptr, nullptr},
    {"encoder", true, 0, zo_encoder_open, zo_encoder_close, zo_encoder_attr},
};
constexpr unsigned zo_style_count = sizeof(zo_styles) / sizeof(zo_styles[0]);

// An unknown style number writes nothing, like text.
const zo_style_ops_t zo_unknown_style = {"unknown", false, 0, nullptr, nullptr, nullptr};

} // namespace

const zo_style_ops_t *zo_style_ops(const zo_handle_t *h) {
  return h->zh_style < zo_style_count ? &zo_styles[h->zh_style] : &zo_unknown_style;
}

const char *zo_style_name(unsigned style) {
  return style < zo_style_count ? zo_styles[style].zso_name : "unknown";
}

int zo_style_by_name(const char *name, size_t len) {
  for (unsigned i = 0; i < zo_style_count; i++)
    if (strlen(zo_styles[i].zso_name) == len && memcmp(zo_styles[i].zso_name, name, len) == 0)
      return static_cast<int>(i);
  return -1;
}

extern "C" {

int zo_attr_hv(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (!ops->zso_attr || !name || !fmt) return 0;
  return ops->zso_attr(h, name, fmt, ap);
}

int zo_attr_h(zo_handle_t *h, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_attr_hv(h, name, fmt, ap);
  va_end(ap);
  return rc;
}

int zo_attr(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_attr_hv(nullptr, name, fmt, ap);
  va_end(ap);
  return rc;
}

} // extern "C"

void zo_json_top_open(zo_handle_t *h) {
  if (h->zh_style == ZO_STYLE_JSON) zo_json_top(h, true);
}
