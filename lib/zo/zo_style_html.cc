// libzo HTML style: every field a div of its class inside a line div; units and key
// predicates as data attributes, colours as classes.
#include "zo_private.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Does nothing when no line div is open, so the line end, finish, error and message paths can all
// call it freely.
void zo_html_close_div(zo_handle_t *h) {
  if (!(h->zh_iflags & ZOIF_DIV_OPEN)) return;
  zo_put(h, "</div>");
  zo_put(h, zo_nl(h));
  h->zh_iflags &= ~ZOIF_DIV_OPEN;
}

// ZOIF_DIV_OPEN is set here and cleared in zo_html_close_div, which keeps the line tags paired.
// Methods that write a field's div call this first, so the first field of a line opens it.
void zo_line_div(zo_handle_t *h) {
  if (h->zh_iflags & ZOIF_DIV_OPEN) return;
  zo_put(h, "<div class=\"line\">");
  zo_put(h, zo_nl(h));
  h->zh_iflags |= ZOIF_DIV_OPEN;
}

// The result is a view into zh_color_buf, good only until zo_color_html rewrites it. Each class in
// it starts with a space, so it can follow the field's own class directly.
std::string_view zo_color_classes(zo_handle_t *h) {
  const zo_buffer_t *b = &h->zh_color_buf;
  return b->zb_bufp ? std::string_view(b->zb_bufp, zo_buf_len(b)) : std::string_view();
}

// An attribute; lead is its separator, name and opening quote (` data-tag="`).
void zo_html_attr(zo_handle_t *h, const char *lead, std::string_view value) {
  zo_put(h, lead);
  zo_put_escaped(h, ZO_ESC_XML, value.data(), value.size(), true);
  zo_put(h, "\"");
}

// Binary search: zh_info must be sorted by name in byte order, with a null name sorting as the
// empty string. An empty table starts with hi at -1 and returns null.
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
  // The key's value is rendered here ahead of its normal output, so the argument list is saved
  // first and put back at the end. The checkpointer is called with 0 before the rendering and with
  // 1 after the restore.
  if (h->zh_checkpointer) h->zh_checkpointer(h, h->zh_vap, 0);
  va_list saved;
  va_copy(saved, h->zh_vap);
  zo_buffer_t *pb = &h->zh_predicate;
  zo_buf_reset(pb);
  zo_buf_append(pb, "[", 1);
  zo_buf_escape(pb, ZO_ESC_XML, name.data(), name.size(), true);
  const char *eq = zo_pretty(h) ? " = '" : "='";
  zo_buf_append(pb, eq, strlen(eq));
  // The value goes between single quotes: the XML attribute escape leaves "'" alone, so
  // a quote in the value is written as a character reference.
  size_t vstart = zo_buf_len(pb);
  // Humanizing is masked out so that the predicate holds the full value and not a shortened one.
  zo_render(h, efmt, (flags & ~ZFF_HUMANIZE) | ZFF_XML | ZFF_ATTR, pb);
  // The value is copied out because the loop below rewrites the same stretch of the buffer. A
  // value a'b of key name ends up as [name='a&apos;b'].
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
  // Predicates of several keys are joined in one string, such as [a='1'][b='2']; the extra byte is
  // for the NUL. If the allocation fails, zs_keys and its old contents stay in use.
  auto *keys = static_cast<char *>(zo_mem_realloc(f->zs_keys, old + add + 1));
  if (keys) {
    memcpy(keys + old, pb->zb_bufp, add);
    keys[old + add] = '\0';
    f->zs_keys = keys;
  }
  // Puts the argument list back where it was, so that the field's own rendering reads the same
  // arguments again.
  va_end(h->zh_vap);
  va_copy(h->zh_vap, saved);
  va_end(saved);
  if (h->zh_checkpointer) h->zh_checkpointer(h, h->zh_vap, 1);
}

// Shared by values, text and contents. The order matters: the key predicate is recorded first,
// encode-only fields leave next, and only then is anything written. A null name gives a div
// without data attributes.
void zo_html_field(zo_handle_t *h, std::string_view cls, uint32_t flags, const char *name,
                   size_t nlen, std::string_view fmt, std::string_view efmt) {
  std::string_view nm(name ? name : "", name ? nlen : 0);
  // This precedes the encode-only exit, so a key that is not displayed still appears in the paths
  // of later fields.
  if (name && (flags & ZFF_KEY) && !(flags & ZFF_DISPLAY_ONLY) && (h->zh_flags & ZOF_XPATH))
    zo_key_predicate(h, nm, efmt, flags);
  // Nothing is shown, but the arguments must be passed over to keep the following fields aligned
  // with theirs.
  if (flags & ZFF_ENCODE_ONLY) {
    zo_consume(h, fmt.data(), fmt.size(), flags);
    return;
  }
  zo_line_div(h);
  if (zo_pretty(h)) zo_put_indent(h, h->zh_indent_by);
  if (name && !(h->zh_flags & (ZOF_XPATH | ZOF_INFO | ZOF_KEYS | ZOF_UNITS)) &&
      zo_escape_free(ZO_ESC_XML, nm)) {
    // No attribute but the name: the whole opening tag in one piece.
    zo_put_all(h, "<div class=\"", cls, zo_color_classes(h), "\" data-tag=\"", nm, "\">");
  } else if (name) {
    if (zo_escape_free(ZO_ESC_XML, nm)) {
      zo_put_all(h, "<div class=\"", cls, zo_color_classes(h), "\" data-tag=\"", nm, "\"");
    } else {
      zo_put_all(h, "<div class=\"", cls, zo_color_classes(h));
      zo_html_attr(h, "\" data-tag=\"", nm);
    }
    // Called before the closing ">" is written, while the opening tag can still take attributes.
    zo_units_mark(h);
    if (h->zh_flags & ZOF_XPATH) {
      // Names are escaped here; the keys were escaped when they were built.
      auto esc = [](std::string_view v) {
        // A scratch buffer of its own, freed once the escaped text has been copied into the
        // string.
        zo_buffer_t t{};
        zo_buf_escape(&t, ZO_ESC_XML, v.data(), v.size(), true);
        std::string r = t.zb_bufp ? std::string(t.zb_bufp, zo_buf_len(&t)) : "";
        zo_buf_free(&t);
        return r;
      };
      std::string xp;
      if (h->zh_leading_xpath) xp = esc(h->zh_leading_xpath);
      // Walks the open frames from the outermost inwards. Lists, leaf lists, markers and unnamed
      // frames add no step to the path.
      for (int i = 0; i <= h->zh_depth; i++) {
        const zo_frame_t *f = &h->zh_stack[i];
        if (!f->zs_name || f->zs_state == ZSS_OPEN_LIST || f->zs_state == ZSS_OPEN_LEAF_LIST ||
            f->zs_state == ZSS_MARKER)
          continue;
        xp += "/";
        xp += esc(f->zs_name);
        // A key field leaves out the predicates of its own frame, which may already hold the field
        // itself. Inside item with key name='x', the field mtu gets /item[name='x']/mtu, while
        // name gets /item/name.
        if (f->zs_keys && !(i == h->zh_depth && (flags & ZFF_KEY))) xp += f->zs_keys;
      }
      xp += "/";
      xp += esc(nm);
      zo_put(h, " data-xpath=\"");
      zo_put(h, xp);
      zo_put(h, "\"");
    }
    if ((h->zh_flags & ZOF_INFO) && h->zh_info) {
      if (const zo_info_t *ip = zo_info_find(h, nm)) {
        if (ip->zi_type) zo_html_attr(h, " data-type=\"", ip->zi_type);
        if (ip->zi_help) zo_html_attr(h, " data-help=\"", ip->zi_help);
      }
    }
    if ((flags & ZFF_KEY) && (h->zh_flags & ZOF_KEYS)) zo_html_attr(h, " data-key=\"", "key");
    zo_put(h, ">");
  } else {
    zo_put_all(h, "<div class=\"", cls, zo_color_classes(h), "\">");
  }
  // tag_end is the offset of the tag's ">" and start that of the first value byte. Both are used
  // below to add an attribute after the value is known.
  size_t tag_end = zo_buf_len(zo_data(h)) - 1;
  size_t start = zo_buf_len(zo_data(h));
  int cols = h->zh_columns, acols = h->zh_anchor_columns;
  zo_render(h, fmt, flags);
  // If rendering left the buffer shorter than start, the offsets no longer point at this field, so
  // humanizing is skipped.
  if ((flags & ZFF_HUMANIZE) && !(h->zh_flags & ZOF_NO_HUMANIZE) &&
      start <= zo_buf_len(zo_data(h))) {
    // The unshortened text is saved before zo_humanize replaces it, then goes into the tag as
    // data-number. To fit it in, the tail from ">" onwards is copied, the buffer is cut at
    // tag_end, and the tail is put back after the attribute.
    std::string raw(zo_data(h)->zb_bufp + start, zo_buf_len(zo_data(h)) - start);
    zo_humanize(h, start, cols, acols, flags);
    std::string tail(zo_data(h)->zb_bufp + tag_end, zo_buf_len(zo_data(h)) - tag_end);
    zo_data(h)->zb_curp = zo_data(h)->zb_bufp + tag_end;
    zo_html_attr(h, " data-number=\"", raw);
    zo_put(h, tail);
  }
  zo_put(h, zo_pretty(h) ? std::string_view("</div>\n") : std::string_view("</div>"));
}

void zo_html_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view f,
                   std::string_view ef, uint32_t flags) {
  zo_html_field(h, "data", flags, name, nlen, f, ef);
}

// Short path for a value whose tag needs only class and data-tag. With a flag that asks for more
// attributes it returns false before writing anything, so the field can still go through
// zo_html_value. The name is written as given and must need no escaping.
bool zo_html_plain_value(zo_handle_t *h, std::string_view nm, zo_plain_conv conv) {
  if (h->zh_flags & (ZOF_XPATH | ZOF_INFO | ZOF_KEYS | ZOF_UNITS)) return false;
  zo_line_div(h);
  bool pretty = zo_pretty(h);
  if (pretty) zo_put_indent(h, h->zh_indent_by);
  std::string_view colors = zo_color_classes(h);
  bool bare = colors.empty() && !pretty; // the usual div: its tags are constants
  std::string_view close = pretty ? std::string_view("</div>\n") : std::string_view("</div>");
  // Strings are formatted straight into zh_data between the two tags; other conversions are turned
  // into digits first, so that the whole div goes out in one call.
  if (conv.fc == 's') {
    if (bare)
      zo_put_all(h, "<div class=\"data\" data-tag=\"", nm, "\">");
    else
      zo_put_all(h, "<div class=\"data", colors, "\" data-tag=\"", nm, "\">");
    zo_format_plain_string(h, &h->zh_data, 0);
    zo_put(h, close);
    return true;
  }
  char buf[ZO_DIGITS_MAX];
  std::string_view digits = zo_plain_digits(h, conv, buf);
  if (bare)
    zo_put_all(h, "<div class=\"data\" data-tag=\"", nm, "\">", digits, "</div>");
  else
    zo_put_all(h, "<div class=\"data", colors, "\" data-tag=\"", nm, "\">", digits, close);
  // Only the digits count as columns; the markup around them does not.
  zo_add_columns(h, static_cast<int>(digits.size()));
  return true;
}

// The title's text comes from zo_title_body, which gets both the literal content and the format;
// the div carries no data-tag.
void zo_html_title(zo_handle_t *h, const char *content, size_t clen, std::string_view f,
                   uint32_t flags) {
  zo_line_div(h);
  if (zo_pretty(h)) zo_put_indent(h, h->zh_indent_by);
  zo_put(h, "<div class=\"title");
  zo_put(h, zo_color_classes(h));
  zo_put(h, "\">");
  zo_title_body(h, content, clen, f, flags);
  zo_put(h, "</div>");
  zo_put(h, zo_nl(h));
}

// Literal content is turned into a format by zo_literal_format, and lit lives until zo_html_field
// returns because the format may point into it. The null name keeps data attributes off the div.
void zo_html_content(zo_handle_t *h, const char *cls, const char *, const char *content,
                     size_t clen, const char *fmt, size_t flen, uint32_t flags) {
  // A content is text (a format part without one takes the arguments).
  std::string lit;
  std::string_view f = content ? zo_literal_format({content, clen}, &lit)
                               : std::string_view(fmt ? fmt : "", fmt ? flen : 0);
  zo_html_field(h, cls, flags, nullptr, 0, f, f);
}

// The text is written unescaped, so callers must have checked it first, as zo_html_text does with
// zo_plain_run. Its column count is its length in bytes.
void zo_html_plain_text(zo_handle_t *h, std::string_view t) {
  zo_line_div(h);
  std::string_view colors = zo_color_classes(h);
  if (!zo_pretty(h) && colors.empty()) {
    zo_put_all(h, "<div class=\"text\">", t, "</div>"); // the usual div: its tags are constants
  } else {
    if (zo_pretty(h)) zo_put_indent(h, h->zh_indent_by);
    zo_put_all(h, "<div class=\"text", colors, "\">", t,
               zo_pretty(h) ? std::string_view("</div>\n") : std::string_view("</div>"));
  }
  zo_add_columns(h, static_cast<int>(t.size()));
}

// Text that is not a plain run becomes a literal format and takes the full field path, where it is
// rendered with flags 0.
void zo_html_text(zo_handle_t *h, const char *text, size_t len) {
  std::string_view t(text, len);
  if (zo_plain_run(t)) return zo_html_plain_text(h, t); // nothing to protect, escape or convert
  std::string lit;
  std::string_view f = zo_literal_format({text, len}, &lit);
  zo_html_field(h, "text", 0, nullptr, 0, f, f);
}

// The div is opened first, so a line without fields still produces an opening and closing pair.
void zo_html_line_end(zo_handle_t *h) {
  zo_line_div(h);
  zo_html_close_div(h);
}

void zo_html_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                   uint32_t flags) {
  zo_units_insert(h, " data-units=\"", content, clen, fmt, flen, flags);
}

// Rebuilds the class list that zo_color_classes hands to later divs. With no effects and no
// colours it ends up empty, which lets the usual div take its constant tags. If no buffer can be
// had, the function returns at once.
void zo_color_html(zo_handle_t *h, const zo_colors_t &c) {
  zo_buffer_t *b = &h->zh_color_buf;
  if (!zo_buf_room(b, 0)) return;
  zo_buf_reset(b);
  *b->zb_curp = '\0';
  // Only bits 0 to 4 of effects have class names.
  for (int i = 0; i < 5; i++) {
    if (!(c.effects & (1u << i))) continue;
    zo_buf_printf(b, " effect-%s", zo_effect_names[i]);
  }
  uint8_t fg = c.fg, bg = c.bg;
  // Inverse swaps the two colours. With fg 1 and bg 0 the foreground becomes 0, named "inverse",
  // and the background takes colour 1.
  if (c.effects & ZO_EFF_INVERSE) std::swap(fg, bg);
  // Zero is called "inverse", and a number above 8 falls back to entry 0, which keeps the index
  // inside the table.
  auto name = [](uint8_t v) { return v ? zo_color_names[v < 9 ? v : 0] : "inverse"; };
  // Inverse writes both classes even for a zero colour; otherwise a zero colour adds no class.
  if (c.effects & ZO_EFF_INVERSE) {
    zo_buf_printf(b, " color-fg-%s", name(fg));
    zo_buf_printf(b, " color-bg-%s", name(bg));
  } else {
    if (fg) zo_buf_printf(b, " color-fg-%s", name(fg));
    if (bg) zo_buf_printf(b, " color-bg-%s", name(bg));
  }
}

// The reset bit is cleared before the comparison, so a reset that changes nothing else does not
// rebuild the classes. The classes then stay in force for later fields until the next change.
void zo_html_color(zo_handle_t *h, const zo_colors_t &cur, zo_colors_t *next) {
  next->effects &= ~ZO_EFF_RESET;
  if (next->effects != cur.effects || next->fg != cur.fg || next->bg != cur.bg)
    zo_color_html(h, *next);
}

// zh_vap is pointed at the error's own arguments while the content is formatted. The line div is
// closed before zo_write_out, so the error goes out as a complete line.
void zo_html_error(zo_handle_t *h, const char *fmt, va_list ap) {
  va_copy(h->zh_vap, ap);
  zo_format_content(h, "error", nullptr, nullptr, 0, fmt, strlen(fmt), 0);
  va_end(h->zh_vap);
  zo_html_close_div(h);
  zo_write_out(h);
}

// The message is fully formatted into text first and then sent as literal content, so no arguments
// are left for the renderer.
bool zo_html_message(zo_handle_t *h, const char *etext, bool need_nl, const char *fmt, va_list ap) {
  zo_buffer_t msg{};
  zo_buf_vprintf(&msg, fmt, ap);
  std::string text = msg.zb_bufp ? std::string(msg.zb_bufp, zo_buf_len(&msg)) : "";
  zo_buf_free(&msg);
  // The error text is added only together with the newline: "open" with etext "denied" becomes
  // "open: denied" and a line break.
  if (need_nl) {
    if (etext) text += std::string(": ") + etext;
    text += "\n";
  }
  // Taken literally: "\\" and "%" are protected from the format renderer.
  std::string lit;
  // For example, "50% done" becomes "50\% done"; an unprotected "%" would be taken as the start of
  // a conversion.
  for (char c : text) {
    if (c == '\\' || c == '%') lit += '\\';
    lit += c;
  }
  zo_format_content(h, "message", nullptr, lit.c_str(), lit.size(), nullptr, 0, 0);
  zo_html_close_div(h);
  return true;
}

} // namespace

// The open, close and attr callbacks are left null, so zo_attr returns 0 under this style and
// writes nothing.
const zo_style_ops_t zo_style_html = {
    .zso_name = "html",
    .zso_caps = ZSC_DISPLAY | ZSC_MARK_LISTS | ZSC_XML_WARNINGS,
    .zso_escape = ZO_ESC_XML,
    .zso_value = zo_html_value,
    .zso_plain_value = zo_html_plain_value,
    .zso_title = zo_html_title,
    .zso_content = zo_html_content,
    .zso_text = zo_html_text,
    .zso_plain_text = zo_html_plain_text,
    .zso_line_end = zo_html_line_end,
    .zso_line_start = zo_line_div,
    .zso_units = zo_html_units,
    .zso_color = zo_html_color,
    .zso_finish = zo_html_close_div, // a line left open by the caller
    .zso_error = zo_html_error,
    .zso_message = zo_html_message,
};
