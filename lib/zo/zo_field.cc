// libzo field rendering per style: values, titles, content fields, plain text, line ends,
// units; colours, anchors and humanized numbers.
#include "zo_private.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char zo_missing_name[] = "missing-field-name";

zo_buffer_t *data(zo_handle_t *h) {
  return &h->zh_data;
}

void put(zo_handle_t *h, std::string_view s) {
  zo_buf_append(data(h), s.data(), s.size());
}

void put_escaped(zo_handle_t *h, int style, const char *s, size_t len, bool attr = false) {
  zo_buf_escape(data(h), style, s, len, attr);
}

void put_indent(zo_handle_t *h, int n) {
  if (n <= 0 || !zo_buf_room(data(h), n)) return;
  memset(data(h)->zb_curp, ' ', n);
  data(h)->zb_curp += n;
  *data(h)->zb_curp = '\0';
}

// Consumes a format's arguments without output.
void zo_consume(zo_handle_t *h, const char *fmt, size_t flen, uint32_t flags) {
  if (fmt) zo_format_data(h, nullptr, fmt, flen, flags | ZFF_NO_OUTPUT);
}

// The encoding format: the encoding part, else the format without a leading width (a
// left-aligned one included: "%-6s" gives "%s").
std::string_view zo_encoding_format(const char *fmt, size_t flen, const char *efmt, size_t elen) {
  if (efmt) return {efmt, elen};
  if (!fmt) return {};
  std::string_view f(fmt, flen);
  if (f.size() > 1 && f[0] == '%') {
    size_t i = 1;
    if (i + 1 < f.size() && f[i] == '-' && f[i + 1] >= '0' && f[i + 1] <= '9') i++;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9')
      i++;
    if (i > 1) {
      static thread_local std::string out;
      out = "%";
      out.append(f.substr(i));
      return out;
    }
  }
  return f;
}

bool zo_quoted(std::string_view efmt, uint32_t flags, const char *letters) {
  if (flags & ZFF_QUOTE) return true;
  if (flags & ZFF_NOQUOTE) return false;
  if (efmt.empty()) return true;
  return !strchr(letters, efmt.back());
}

void zo_render(zo_handle_t *h, std::string_view f, uint32_t flags, zo_buffer_t *xbp = nullptr) {
  if (!f.empty()) zo_format_data(h, xbp, f.data(), f.size(), flags);
}

void zo_line_div(zo_handle_t *h) {
  if (h->zh_iflags & ZOIF_DIV_OPEN) return;
  put(h, "<div class=\"line\">");
  put(h, zo_nl(h));
  h->zh_iflags |= ZOIF_DIV_OPEN;
}

const char *zo_color_classes(zo_handle_t *h) {
  return h->zh_color_buf.zb_bufp && zo_buf_len(&h->zh_color_buf) ? h->zh_color_buf.zb_bufp : "";
}

void zo_html_attr(zo_handle_t *h, const char *name, std::string_view value) {
  put(h, " ");
  put(h, name);
  put(h, "=\"");
  put_escaped(h, ZO_STYLE_HTML, value.data(), value.size(), true);
  put(h, "\"");
}

const zo_info_t *zo_info_find(const zo_handle_t *h, std::string_view name) {
  int lo = 0, hi = h->zh_info_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const char *mn = h->zh_info[mid].zi_name;
    int cmp = name.compare(mn ? mn : "");
    if (cmp == 0) return &h->zh_info[mid];
    if (cmp < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// Appends the key predicate of a key field to the current frame's keys.
void zo_key_predicate(zo_handle_t *h, std::string_view name, std::string_view efmt,
                      uint32_t flags) {
  if (h->zh_checkpointer) h->zh_checkpointer(h, h->zh_vap, 0);
  va_list saved;
  va_copy(saved, h->zh_vap);
  zo_buffer_t *pb = &h->zh_predicate;
  zo_buf_reset(pb);
  zo_buf_append(pb, "[", 1);
  zo_buf_escape(pb, ZO_STYLE_XML, name.data(), name.size(), true);
  const char *eq = zo_pretty(h) ? " = '" : "='";
  zo_buf_append(pb, eq, strlen(eq));
  // The value goes between single quotes: the XML attribute escape leaves "'" alone, so
  // a quote in the value is written as a character reference.
  size_t vstart = zo_buf_len(pb);
  zo_render(h, efmt, (flags & ~ZFF_HUMANIZE) | ZFF_XML | ZFF_ATTR, pb);
  std::string value(pb->zb_bufp + vstart, zo_buf_len(pb) - vstart);
  pb->zb_curp = pb->zb_bufp + vstart;
  for (char ch : value) {
    if (ch == '\'')
      zo_buf_append(pb, "&apos;", 6);
    else
      zo_buf_append(pb, &ch, 1);
  }
  zo_buf_append(pb, "']", 2);
  zo_frame_t *f = zo_top(h);
  size_t old = f->zs_keys ? strlen(f->zs_keys) : 0;
  size_t add = zo_buf_len(pb);
  auto *keys = static_cast<char *>(zo_mem_realloc(f->zs_keys, old + add + 1));
  if (keys) {
    memcpy(keys + old, pb->zb_bufp, add);
    keys[old + add] = '\0';
    f->zs_keys = keys;
  }
  va_end(h->zh_vap);
  va_copy(h->zh_vap, saved);
  va_end(saved);
  if (h->zh_checkpointer) h->zh_checkpointer(h, h->zh_vap, 1);
}

void zo_html_field(zo_handle_t *h, const char *cls, uint32_t flags, const char *name, size_t nlen,
                   std::string_view fmt, std::string_view efmt) {
  std::string_view nm(name ? name : "", name ? nlen : 0);
  if (name && (flags & ZFF_KEY) && !(flags & ZFF_DISPLAY_ONLY) && (h->zh_flags & ZOF_XPATH))
    zo_key_predicate(h, nm, efmt, flags);
  if (flags & ZFF_ENCODE_ONLY) {
    zo_consume(h, fmt.data(), fmt.size(), flags);
    return;
  }
  zo_line_div(h);
  if (zo_pretty(h)) put_indent(h, h->zh_indent_by);
  put(h, "<div class=\"");
  put(h, cls);
  put(h, zo_color_classes(h));
  put(h, "\"");
  if (name) {
    zo_html_attr(h, "data-tag", nm);
    if (h->zh_flags & ZOF_UNITS) {
      h->zh_iflags |= ZOIF_UNITS_PENDING;
      h->zh_units_offset = static_cast<int>(zo_buf_len(data(h)));
    }
    if (h->zh_flags & ZOF_XPATH) {
      // Names are escaped here; the keys were escaped when they were built.
      auto esc = [](std::string_view v) {
        zo_buffer_t t{};
        zo_buf_escape(&t, ZO_STYLE_HTML, v.data(), v.size(), true);
        std::string r = t.zb_bufp ? std::string(t.zb_bufp, zo_buf_len(&t)) : "";
        zo_buf_free(&t);
        return r;
      };
      std::string xp;
      if (h->zh_leading_xpath) xp = esc(h->zh_leading_xpath);
      for (int i = 0; i <= h->zh_depth; i++) {
        const zo_frame_t *f = &h->zh_stack[i];
        if (!f->zs_name || f->zs_state == ZSS_OPEN_LIST || f->zs_state == ZSS_OPEN_LEAF_LIST ||
            f->zs_state == ZSS_MARKER)
          continue;
        xp += "/";
        xp += esc(f->zs_name);
        if (f->zs_keys && !(i == h->zh_depth && (flags & ZFF_KEY))) xp += f->zs_keys;
      }
      xp += "/";
      xp += esc(nm);
      put(h, " data-xpath=\"");
      put(h, xp);
      put(h, "\"");
    }
    if ((h->zh_flags & ZOF_INFO) && h->zh_info) {
      if (const zo_info_t *ip = zo_info_find(h, nm)) {
        if (ip->zi_type) zo_html_attr(h, "data-type", ip->zi_type);
        if (ip->zi_help) zo_html_attr(h, "data-help", ip->zi_help);
      }
    }
    if ((flags & ZFF_KEY) && (h->zh_flags & ZOF_KEYS)) zo_html_attr(h, "data-key", "key");
  }
  put(h, ">");
  size_t tag_end = zo_buf_len(data(h)) - 1;
  size_t start = zo_buf_len(data(h));
  int cols = h->zh_columns, acols = h->zh_anchor_columns;
  zo_render(h, fmt, flags);
  if ((flags & ZFF_HUMANIZE) && !(h->zh_flags & ZOF_NO_HUMANIZE) && start <= zo_buf_len(data(h))) {
    std::string raw(data(h)->zb_bufp + start, zo_buf_len(data(h)) - start);
    zo_humanize(h, start, cols, acols, flags);
    std::string tail(data(h)->zb_bufp + tag_end, zo_buf_len(data(h)) - tag_end);
    data(h)->zb_curp = data(h)->zb_bufp + tag_end;
    zo_html_attr(h, "data-number", raw);
    put(h, tail);
  }
  put(h, "</div>");
  put(h, zo_nl(h));
}

// A JSON number, white space around it allowed.
bool zo_json_number(const char *s, size_t len) {
  std::string_view v(s, len);
  while (!v.empty() && v.front() == ' ')
    v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ')
    v.remove_suffix(1);
  size_t i = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9')
      i++, n++;
    return n;
  };
  if (i < v.size() && v[i] == '-') i++;
  size_t lead = i;
  if (digits() == 0) return false;
  if (i - lead > 1 && v[lead] == '0') return false;
  if (i < v.size() && v[i] == '.') {
    i++;
    if (digits() == 0) return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    i++;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == v.size();
}

void zo_pad(zo_buffer_t *b, size_t at, int count, char c) {
  if (count <= 0 || at > zo_buf_len(b) || !zo_buf_room(b, count)) return;
  char *p = b->zb_bufp + at;
  memmove(p + count, p, b->zb_curp - p);
  memset(p, c, count);
  b->zb_curp += count;
  *b->zb_curp = '\0';
}

void zo_json_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view efmt,
                   uint32_t flags) {
  zo_json_top_open(h);
  if (h->zh_flags & ZOF_NOT_FIRST) {
    zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
    h->zh_flags &= ~ZOF_NOT_FIRST;
  }
  bool leaf = flags & ZFF_LEAF_LIST;
  zo_frame_t *top = zo_top(h);
  bool was_first = !(top->zs_flags & ZSF_NOT_FIRST);
  if (!was_first) {
    put(h, ",");
    if (zo_pretty(h) && !leaf) put(h, "\n");
  } else {
    top->zs_flags |= ZSF_NOT_FIRST;
  }
  // An empty format is the word true (an unquoted empty value would not parse).
  bool empty = efmt.empty();
  bool word_true = empty && !(flags & ZFF_QUOTE);
  bool quote = !word_true && zo_quoted(efmt, flags, "diouDOUeEfFgG");
  if (!leaf) {
    put_indent(h, zo_indent(h));
    put(h, "\"");
    size_t at = zo_buf_len(data(h));
    put_escaped(h, ZO_STYLE_JSON, name, nlen);
    if (h->zh_flags & ZOF_UNDERSCORES)
      for (char *cp = data(h)->zb_bufp + at; cp < data(h)->zb_curp; cp++)
        if (*cp == '-') *cp = '_';
    put(h, "\":");
    if (zo_pretty(h)) put(h, " ");
  } else {
    if (zo_pretty(h) && !was_first) put(h, "\n");
    put_indent(h, zo_indent(h));
  }
  if (word_true) {
    put(h, "true");
    return;
  }
  size_t vstart = zo_buf_len(data(h));
  if (quote) put(h, "\"");
  zo_render(h, efmt, flags);
  if (quote) {
    put(h, "\"");
  } else if (!(flags & ZFF_NOQUOTE) && vstart <= zo_buf_len(data(h)) &&
             !zo_json_number(data(h)->zb_bufp + vstart, zo_buf_len(data(h)) - vstart)) {
    // Unquoted by its conversion letter, but not a number ("x%d", "%d.%d.%d", nan): a string.
    zo_pad(data(h), vstart, 1, '"');
    put(h, "\"");
  }
}

} // namespace

void zo_html_close_div(zo_handle_t *h) {
  if (!(h->zh_iflags & ZOIF_DIV_OPEN)) return;
  put(h, "</div>");
  put(h, zo_nl(h));
  h->zh_iflags &= ~ZOIF_DIV_OPEN;
}

void zo_format_value(zo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                     const char *efmt, size_t elen, uint32_t flags) {
  unsigned kind = 0;
  if (flags & ZFF_LEAF_LIST) kind |= ZO_VALUE_LEAF_LIST;
  if (flags & ZFF_KEY) kind |= ZO_VALUE_KEY;
  if (flags & ZFF_DISPLAY_ONLY) kind |= ZO_VALUE_DISPLAY_ONLY;
  std::string leaf_name;
  if (zo_value_transition(h, name, nlen, kind) < 0) {
    flags |= ZFF_DISPLAY_ONLY | ZFF_ENCODE_ONLY;
  } else if ((flags & ZFF_LEAF_LIST) && zo_top(h)->zs_name) {
    leaf_name = zo_top(h)->zs_name;
    name = leaf_name.c_str();
    nlen = leaf_name.size();
  }

  int style = h->zh_style;
  if (!name && style != ZO_STYLE_TEXT && style != ZO_STYLE_HTML) {
    zo_handle_warn(h, "missing field name: %s",
                   zo_printable(fmt ? std::string(fmt, flen).c_str() : ""));
    name = zo_missing_name;
    nlen = sizeof(zo_missing_name) - 1;
  }
  std::string_view f(fmt ? fmt : "", fmt ? flen : 0);
  std::string_view ef = zo_encoding_format(fmt, flen, efmt, elen);
  bool display_only = flags & ZFF_DISPLAY_ONLY;

  switch (style) {
  case ZO_STYLE_TEXT: {
    if (flags & ZFF_ENCODE_ONLY) flags |= ZFF_NO_OUTPUT;
    size_t start = zo_buf_len(data(h));
    int cols = h->zh_columns, acols = h->zh_anchor_columns;
    zo_render(h, f, flags);
    if ((flags & ZFF_HUMANIZE) && !(flags & ZFF_NO_OUTPUT) && !(h->zh_flags & ZOF_NO_HUMANIZE))
      zo_humanize(h, start, cols, acols, flags);
    break;
  }
  case ZO_STYLE_HTML:
    zo_html_field(h, "data", flags, name, nlen, f, ef);
    break;
  case ZO_STYLE_XML:
    if (display_only) {
      zo_consume(h, fmt, flen, flags);
      break;
    }
    put_indent(h, zo_indent(h));
    put(h, "<");
    put_escaped(h, ZO_STYLE_XML, name, nlen);
    if (size_t alen = zo_buf_len(&h->zh_attrs)) {
      zo_buf_append(data(h), h->zh_attrs.zb_bufp, alen);
      zo_buf_reset(&h->zh_attrs);
    }
    if ((h->zh_flags & ZOF_KEYS) && (flags & ZFF_KEY)) put(h, " key=\"key\"");
    if (h->zh_flags & ZOF_UNITS) {
      h->zh_iflags |= ZOIF_UNITS_PENDING;
      h->zh_units_offset = static_cast<int>(zo_buf_len(data(h)));
    }
    put(h, ">");
    zo_render(h, ef, flags);
    put(h, "</");
    put_escaped(h, ZO_STYLE_XML, name, nlen);
    put(h, ">");
    put(h, zo_nl(h));
    break;
  case ZO_STYLE_JSON:
    if (display_only) {
      zo_consume(h, fmt, flen, flags);
      break;
    }
    zo_json_value(h, name, nlen, ef, flags);
    break;
  case ZO_STYLE_SDPARAMS:
    if (display_only) {
      zo_consume(h, fmt, flen, flags);
      break;
    }
    put_escaped(h, ZO_STYLE_SDPARAMS, name, nlen);
    put(h, "=\"");
    zo_render(h, ef, flags);
    put(h, "\" ");
    break;
  case ZO_STYLE_ENCODER: {
    if (display_only) {
      zo_consume(h, fmt, flen, flags);
      break;
    }
    bool quote =
        ef.empty() && !(flags & ZFF_QUOTE) ? false : zo_quoted(ef, flags, "diouxXDOUeEfFgGaAcCp");
    zo_buffer_t *b = data(h);
    size_t base = zo_buf_len(b);
    zo_buf_append(b, name, nlen);
    zo_buf_room(b, 1);
    *b->zb_curp++ = '\0';
    size_t voff = zo_buf_len(b);
    zo_render(h, ef, flags);
    if (voff > zo_buf_len(b)) break; // a warning wrote the buffer out
    zo_buf_room(b, 1);
    *b->zb_curp++ = '\0';
    zo_encoder_handle(h, quote ? ZO_OP_STRING : ZO_OP_CONTENT, b->zb_bufp + base,
                      b->zb_bufp + voff);
    b->zb_curp = b->zb_bufp + base;
    *b->zb_curp = '\0';
    break;
  }
  default:
    zo_consume(h, fmt, flen, flags);
    break;
  }
}

void zo_format_title(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags) {
  std::string_view f = fmt ? std::string_view(fmt, flen) : std::string_view("%s");
  int style = h->zh_style;
  if (style != ZO_STYLE_TEXT && style != ZO_STYLE_HTML) {
    if (!content) zo_consume(h, f.data(), f.size(), flags);
    return;
  }
  if (style == ZO_STYLE_HTML) {
    zo_line_div(h);
    if (zo_pretty(h)) put_indent(h, h->zh_indent_by);
    put(h, "<div class=\"title");
    put(h, zo_color_classes(h));
    put(h, "\">");
  }
  if (!content) {
    zo_render(h, f, flags);
  } else {
    // The content is the format's only argument: a format with one string conversion.
    std::string fz(f);
    int convs = 0;
    for (size_t i = 0; i < fz.size(); i++)
      if (fz[i] == '%') {
        if (i + 1 < fz.size() && fz[i + 1] == '%')
          i++;
        else
          convs++;
      }
    std::string text(content, clen);
    std::string out = text;
    bool string_conv = !fz.empty() && fz.back() == 's' && convs == 1;
    if (string_conv) {
      int n = snprintf(nullptr, 0, fz.c_str(), text.c_str());
      if (n >= 0) {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        snprintf(out.data(), out.size(), fz.c_str(), text.c_str());
        out.resize(n);
      }
      int cols = zo_write_chars(h, data(h), flags & ~ZFF_FORMAT_TEXT, nullptr, out.c_str(), -1, -1,
                                zo_out_encoding(h), ZO_ENC_UTF8);
      if (cols > 0) zo_add_columns(h, cols);
    } else {
      put_escaped(h, style, out.data(), out.size());
      zo_add_columns(h, static_cast<int>(out.size()));
    }
  }
  if (style == ZO_STYLE_HTML) {
    put(h, "</div>");
    put(h, zo_nl(h));
  }
}

void zo_format_content(zo_handle_t *h, const char *cls, const char *wrapper, const char *content,
                       size_t clen, const char *fmt, size_t flen, uint32_t flags) {
  switch (h->zh_style) {
  case ZO_STYLE_TEXT:
    if (content)
      zo_write_content(h, content, clen, flags);
    else
      zo_render(h, {fmt ? fmt : "", fmt ? flen : 0}, flags);
    break;
  case ZO_STYLE_XML:
  case ZO_STYLE_JSON:
  case ZO_STYLE_SDPARAMS:
    if (wrapper) {
      zo_open_container_h(h, wrapper);
      const char *vf = content ? content : fmt;
      size_t vl = content ? clen : flen;
      // The message is text: quoted whatever its last letter.
      zo_format_value(h, "message", 7, vf, vf ? vl : 0, nullptr, 0,
                      (flags & ~ZFF_NOQUOTE) | ZFF_QUOTE);
      zo_close_container_h(h, wrapper);
    } else if (!content) {
      zo_consume(h, fmt, flen, flags);
    }
    break;
  case ZO_STYLE_HTML: {
    const char *vf = content ? content : fmt;
    size_t vl = content ? clen : flen;
    std::string_view f(vf ? vf : "", vf ? vl : 0);
    zo_html_field(h, cls, flags, nullptr, 0, f, f);
    break;
  }
  case ZO_STYLE_ENCODER:
    if (!content) zo_consume(h, fmt, flen, flags);
    break;
  default:
    break;
  }
}

void zo_format_text(zo_handle_t *h, const char *text, size_t len) {
  if (h->zh_style == ZO_STYLE_TEXT)
    zo_write_text_plain(h, data(h), text, len);
  else if (h->zh_style == ZO_STYLE_HTML)
    zo_html_field(h, "text", 0, nullptr, 0, {text, len}, {text, len});
}

void zo_format_line_end(zo_handle_t *h) {
  if (h->zh_style == ZO_STYLE_TEXT) {
    put(h, "\n");
  } else if (h->zh_style == ZO_STYLE_HTML) {
    zo_line_div(h);
    zo_html_close_div(h);
  }
}

void zo_format_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags) {
  if (!(h->zh_iflags & ZOIF_UNITS_PENDING)) {
    zo_format_content(h, "units", nullptr, content, clen, fmt, flen, flags);
    return;
  }
  if (h->zh_style != ZO_STYLE_XML && h->zh_style != ZO_STYLE_HTML) return;
  zo_buffer_t *b = data(h);
  size_t start = zo_buf_len(b);
  put(h, h->zh_style == ZO_STYLE_XML ? " units=\"" : " data-units=\"");
  if (content)
    put_escaped(h, ZO_STYLE_XML, content, clen, true);
  else if (fmt)
    zo_format_data(h, nullptr, fmt, flen, flags | ZFF_XML | ZFF_ATTR);
  put(h, "\"");
  size_t offset = static_cast<size_t>(h->zh_units_offset);
  size_t len = zo_buf_len(b) - start;
  if (offset > start || start > zo_buf_len(b)) return;
  std::string moved(b->zb_bufp + start, len);
  memmove(b->zb_bufp + offset + len, b->zb_bufp + offset, start - offset);
  memcpy(b->zb_bufp + offset, moved.data(), len);
  h->zh_units_offset += static_cast<int>(len); // later units follow this one
}

// Colours

namespace {

constexpr uint8_t ZO_EFF_RESET = 0x1, ZO_EFF_NORMAL = 0x2, ZO_EFF_BOLD = 0x4,
                  ZO_EFF_UNDERLINE = 0x8, ZO_EFF_INVERSE = 0x10;
const char *const zo_effect_names[] = {"reset", "normal", "bold", "underline", "inverse"};
const char *const zo_effect_codes[] = {"0", "0", "1", "4", "7"};
const char *const zo_color_names[] = {"default", "black",   "red",  "green", "yellow",
                                      "blue",    "magenta", "cyan", "white"};

int zo_color_find(std::string_view s) {
  for (int i = 0; i < 9; i++)
    if (s == zo_color_names[i]) return i;
  return -1;
}
int zo_effect_find(std::string_view s) {
  for (int i = 0; i < 5; i++)
    if (s == zo_effect_names[i]) return i;
  return -1;
}

struct zo_colors {
  uint8_t effects, fg, bg;
};

void zo_color_parse(zo_handle_t *h, zo_colors *c, const std::string &text) {
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view w(text.data() + pos, (comma == std::string::npos ? text.size() : comma) - pos);
    while (!w.empty() && isspace(static_cast<unsigned char>(w.front())))
      w.remove_prefix(1);
    while (!w.empty() && isspace(static_cast<unsigned char>(w.back())))
      w.remove_suffix(1);
    int n;
    if ((w.substr(0, 3) == "fg-" || w.substr(0, 3) == "bg-") &&
        (n = zo_color_find(w.substr(3))) >= 0) {
      (w[0] == 'f' ? c->fg : c->bg) = static_cast<uint8_t>(n);
    } else if (w.substr(0, 3) == "no-" && (n = zo_effect_find(w.substr(3))) >= 0) {
      c->effects &= ~(1u << n);
    } else if ((n = zo_effect_find(w)) >= 0) {
      if (n == 0) {
        c->effects = ZO_EFF_RESET;
        c->fg = c->bg = 0;
      } else if (n == 1) {
        c->effects &= ~(ZO_EFF_NORMAL | ZO_EFF_BOLD | ZO_EFF_UNDERLINE | ZO_EFF_INVERSE);
      } else {
        c->effects |= 1u << n;
      }
    } else if (h->zh_flags & ZOF_WARN) {
      zo_handle_warn(h, "unknown color/effect string detected: '%.*s'", static_cast<int>(w.size()),
                     w.data());
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

void zo_color_html(zo_handle_t *h, const zo_colors &c) {
  zo_buffer_t *b = &h->zh_color_buf;
  if (!zo_buf_room(b, 0)) return;
  zo_buf_reset(b);
  *b->zb_curp = '\0';
  for (int i = 0; i < 5; i++) {
    if (!(c.effects & (1u << i))) continue;
    zo_buf_printf(b, " effect-%s", zo_effect_names[i]);
  }
  uint8_t fg = c.fg, bg = c.bg;
  if (c.effects & ZO_EFF_INVERSE) std::swap(fg, bg);
  auto name = [](uint8_t v) { return v ? zo_color_names[v < 9 ? v : 0] : "inverse"; };
  if (c.effects & ZO_EFF_INVERSE) {
    zo_buf_printf(b, " color-fg-%s", name(fg));
    zo_buf_printf(b, " color-bg-%s", name(bg));
  } else {
    if (fg) zo_buf_printf(b, " color-fg-%s", name(fg));
    if (bg) zo_buf_printf(b, " color-bg-%s", name(bg));
  }
}

void zo_color_text(zo_handle_t *h, const zo_colors &cur_in, const zo_colors &next) {
  zo_colors cur = cur_in;
  std::string seq;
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
  if (cur.fg != next.fg) seq += ";3" + std::to_string(next.fg ? next.fg - 1 : 9);
  if (cur.bg != next.bg) seq += ";4" + std::to_string(next.bg ? next.bg - 1 : 9);
  if (seq.empty()) return;
  seq[0] = '[';
  seq = "\033" + seq + "m";
  put(h, seq);
}

} // namespace

void zo_format_color(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags) {
  std::string text;
  if (content) {
    text.assign(content, clen);
  } else if (fmt) {
    zo_buffer_t tmp{};
    zo_buf_init(&tmp);
    zo_format_data(h, &tmp, fmt, flen, flags & ~ZFF_XML);
    if (tmp.zb_bufp) text.assign(tmp.zb_bufp, zo_buf_len(&tmp));
    zo_buf_free(&tmp);
  } else {
    text = "reset";
  }
  if (!(h->zh_flags & ZOF_COLOR) || (h->zh_style != ZO_STYLE_TEXT && h->zh_style != ZO_STYLE_HTML))
    return;
  zo_colors cur{h->zh_color_effects, h->zh_color_fg, h->zh_color_bg};
  zo_colors next = cur;
  zo_color_parse(h, &next, text);
  if (h->zh_style == ZO_STYLE_HTML) {
    next.effects &= ~ZO_EFF_RESET;
    if (next.effects != cur.effects || next.fg != cur.fg || next.bg != cur.bg)
      zo_color_html(h, next);
  } else {
    zo_color_text(h, cur, next);
    next.effects &= ~ZO_EFF_RESET;
  }
  h->zh_color_effects = next.effects;
  h->zh_color_fg = next.fg;
  h->zh_color_bg = next.bg;
}

// Anchors

namespace {

int zo_anchor_width(zo_handle_t *h, const char *content, size_t clen, const char *fmt,
                    size_t flen) {
  if (content) {
    std::string s(content, clen);
    char *ep = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &ep, 0);
    if (ep == s.c_str() || *ep || errno || v < INT32_MIN || v > INT32_MAX) {
      zo_handle_warn(h, "invalid width for anchor: '%s'", zo_printable(s.c_str()));
      return 0;
    }
    return static_cast<int>(v);
  }
  if (fmt) {
    if (std::string_view(fmt, flen) != "%d") {
      zo_handle_warn(h, "invalid width format: '%*.*s'", static_cast<int>(flen),
                     static_cast<int>(flen), fmt);
      zo_consume(h, fmt, flen, 0); // step over what the format takes, not an int
      return 0;
    }
    if (h->zh_flags & ZOF_NO_VA_ARG) return 0;
    return va_arg(h->zh_vap, int);
  }
  return 0;
}

void zo_anchor_clear(zo_handle_t *h) {
  h->zh_iflags &= ~ZOIF_ANCHOR;
  h->zh_anchor_offset = h->zh_anchor_columns = h->zh_anchor_min_width = 0;
}

constexpr unsigned ZO_MAX_ANCHOR_WIDTH = 8192;

} // namespace

void zo_anchor_start(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t) {
  if (h->zh_style != ZO_STYLE_TEXT && h->zh_style != ZO_STYLE_HTML) return;
  if (h->zh_iflags & ZOIF_ANCHOR) zo_handle_warn(h, "the anchor already recording is discarded");
  if (h->zh_style == ZO_STYLE_HTML) zo_line_div(h); // the padding goes inside the line
  int width = zo_anchor_width(h, content, clen, fmt, flen);
  h->zh_iflags |= ZOIF_ANCHOR;
  h->zh_anchor_offset = static_cast<int>(zo_buf_len(data(h)));
  h->zh_anchor_columns = 0;
  h->zh_anchor_min_width = width;
}

void zo_anchor_stop(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                    uint32_t flags) {
  if (h->zh_style != ZO_STYLE_TEXT && h->zh_style != ZO_STYLE_HTML) return;
  if (!(h->zh_iflags & ZOIF_ANCHOR)) {
    zo_handle_warn(h, "no start anchor");
    return;
  }
  h->zh_iflags &= ~ZOIF_UNITS_PENDING;
  int width = zo_anchor_width(h, content, clen, fmt, flen);
  if (width == 0) width = h->zh_anchor_min_width;
  if (width == 0) {
    zo_anchor_clear(h);
    return;
  }
  long abs_width = width < 0 ? -static_cast<long>(width) : width;
  long pad = abs_width - h->zh_anchor_columns;
  if (pad > 0 && static_cast<unsigned long>(abs_width) > ZO_MAX_ANCHOR_WIDTH) {
    zo_handle_warn(h, "width over %u are not supported", ZO_MAX_ANCHOR_WIDTH);
  } else if (pad > 0) {
    std::string spaces(static_cast<size_t>(pad), ' ');
    size_t before = zo_buf_len(data(h));
    h->zh_iflags &= ~ZOIF_ANCHOR; // the padding is not counted into the anchor
    zo_format_content(h, "padding", nullptr, spaces.data(), spaces.size(), nullptr, 0,
                      flags & ~(ZFF_GT_FIELD | ZFF_GT_PLURAL));
    zo_buffer_t *b = data(h);
    size_t off = static_cast<size_t>(h->zh_anchor_offset);
    if (width > 0 && off <= before && before <= zo_buf_len(b)) {
      size_t plen = zo_buf_len(b) - before;
      std::string padding(b->zb_bufp + before, plen);
      memmove(b->zb_bufp + off + plen, b->zb_bufp + off, before - off);
      memcpy(b->zb_bufp + off, padding.data(), plen);
    }
  }
  zo_anchor_clear(h);
}

// Humanized numbers

namespace {

int zo_humanize_u(char *buf, size_t len, unsigned __int128 number, bool negative,
                  const char *suffix, int scale, int flags) {
  if (!buf || !suffix || scale < 0) return -1;
  if (scale >= 7) return -1;
  bool k1000 = flags & ZO_HN_DIVISOR_1000;
  unsigned divisor = k1000 ? 1000 : 1024;
  static const char *const p1024[] = {"", "K", "M", "G", "T", "P", "E"};
  static const char *const p1000[] = {"", "k", "M", "G", "T", "P", "E"};
  const char *unit = (k1000 ? p1000 : p1024)[scale];
  if (scale == 0 && (flags & ZO_HN_B)) unit = "B";
  const char *sign = negative ? "-" : "";
  const char *sep = (flags & ZO_HN_NOSPACE) ? "" : " ";
  size_t baselen = (negative ? 3 : 2) + strlen(sep) + strlen(suffix);
  if (len < baselen + 1) return -1;
  unsigned __int128 value = number * 100;
  for (int i = 0; i < scale; i++)
    value /= divisor;
  if (value < 995 && scale > 0 && (flags & ZO_HN_DECIMAL)) {
    if (len < baselen + 3) return -1;
    int v = static_cast<int>((value + 5) / 10);
    return snprintf(buf, len, "%s%d%s%d%s%s%s", sign, v / 10, localeconv()->decimal_point, v % 10,
                    sep, unit, suffix);
  }
  unsigned __int128 q = (value + 50) / 100;
  return snprintf(buf, len, "%s%llu%s%s%s", sign, static_cast<unsigned long long>(q), sep, unit,
                  suffix);
}

} // namespace

void zo_humanize(zo_handle_t *h, size_t start, int columns_before, int anchor_before,
                 uint32_t flags) {
  zo_buffer_t *b = data(h);
  if (start >= zo_buf_len(b)) return;
  std::string text(b->zb_bufp + start, zo_buf_len(b) - start);
  size_t first = text.find_first_not_of(" \t");
  if (first != std::string::npos && (text[first] == '-' || text[first] == '+'))
    return; // strtoull would wrap a negative number around
  char *ep = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &ep, 0);
  if (ep == text.c_str() || errno == ERANGE) return;
  unsigned divisor = (flags & ZFF_HN_1000) ? 1000 : 1024;
  int scale = 0;
  for (unsigned long long x = v; x > 0; x /= divisor)
    scale++;
  scale = scale > 0 ? scale - 1 : 0;
  int hflags = 0;
  if (flags & ZFF_HN_DECIMAL) hflags |= ZO_HN_DECIMAL;
  if (!(flags & ZFF_HN_SPACE)) hflags |= ZO_HN_NOSPACE;
  if (flags & ZFF_HN_1000) hflags |= ZO_HN_DIVISOR_1000;
  char buf[64];
  int rc = zo_humanize_u(buf, sizeof(buf), v, false, "", scale, hflags);
  if (rc < 0) return;
  b->zb_curp = b->zb_bufp + start;
  zo_buf_append(b, buf, rc);
  *b->zb_curp = '\0';
  h->zh_columns = columns_before + rc;
  if (h->zh_iflags & ZOIF_ANCHOR) h->zh_anchor_columns = anchor_before + rc;
}

extern "C" int zo_humanize_number(char *buf, size_t len, int64_t number, const char *suffix,
                                  int scale, int flags) {
  bool negative = number < 0;
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-(number + 1)) + 1
                                   : static_cast<unsigned __int128>(number);
  return zo_humanize_u(buf, len, mag, negative, suffix, scale, flags);
}
