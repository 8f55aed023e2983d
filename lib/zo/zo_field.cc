// libzo field rendering: the entry points that hand each field to the style's renderer,
// helpers of the renderers, colours, anchors and humanized numbers.
#include "zo_private.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Used by zo_format_value_rest, so that a style without ZSC_DISPLAY still has a name to write when
// the field brought none.
constexpr char zo_missing_name[] = "missing-field-name";

// A format without its leading width (a left-aligned one included: "%-6s" gives "%s").
[[gnu::noinline]] std::string_view zo_strip_width(std::string_view f) {
  // Starts past the "%", which the caller has checked. A "-" is stepped over just when a digit
  // follows, so "%-s" comes back unchanged, while for "%-6s" i goes 1, 2, 3 and "s" is what
  // remains.
  size_t i = 1;
  if (i + 1 < f.size() && f[i] == '-' && f[i + 1] >= '0' && f[i + 1] <= '9') i++;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9')
    i++;
  if (i == 1) return f;
  // The result lives in one string per thread: the returned view holds until the next call on this
  // thread that strips a width, so it must be used before then or copied.
  static thread_local std::string out;
  out.assign(1, '%');
  out.append(f.data() + i, f.size() - i);
  return out;
}

// The encoding format: the encoding part, else the format without a leading width.
std::string_view zo_encoding_format(const char *fmt, size_t flen, const char *efmt, size_t elen) {
  // An encoding part wins even when it is empty; just a null one falls back to the display format.
  if (efmt) return {efmt, elen};
  if (!fmt) return {};
  std::string_view f(fmt, flen);
  // A format that starts otherwise is returned as a view of the caller's own bytes, with nothing
  // copied.
  if (f.size() > 1 && f[0] == '%' && (f[1] == '-' || (f[1] >= '0' && f[1] <= '9')))
    return zo_strip_width(f);
  return f;
}

} // namespace

void zo_put_indent(zo_handle_t *h, int n) {
  // A count of zero or less, or a buffer that cannot grow, leaves the buffer as it was. The NUL
  // written at the end is not part of the length.
  if (n <= 0 || !zo_buf_room(zo_data(h), n)) return;
  memset(zo_data(h)->zb_curp, ' ', n);
  zo_data(h)->zb_curp += n;
  *zo_data(h)->zb_curp = '\0';
}

// Runs the format with output off: nothing is written, but its arguments are stepped over, so that
// the next field reads its own. A null format takes no arguments.
void zo_consume(zo_handle_t *h, const char *fmt, size_t flen, uint32_t flags) {
  if (fmt) zo_format_data(h, nullptr, fmt, flen, flags | ZFF_NO_OUTPUT);
}

// Inserts count copies of c at offset at by shifting the tail right: "abcd" with at 2 and count 3
// gives "ab", three fills, "cd". An offset equal to the length appends.
void zo_pad(zo_buffer_t *b, size_t at, int count, char c) {
  if (count <= 0 || at > zo_buf_len(b) || !zo_buf_room(b, count)) return;
  // The pointer is formed after room has been made, so it refers to the buffer as zo_buf_room left
  // it.
  char *p = b->zb_bufp + at;
  memmove(p + count, p, b->zb_curp - p);
  memset(p, c, count);
  b->zb_curp += count;
  *b->zb_curp = '\0';
}

// Moves the tail that starts at from in front of the bytes that start at to; the length stays the
// same. For "ABCxy" with to 1 and from 3 the result is "AxyBC". This lets text be rendered at the
// end and then placed earlier.
void zo_move_back(zo_buffer_t *b, size_t to, size_t from) {
  if (to > from || from > zo_buf_len(b)) return;
  // The tail is copied out first, because shifting the middle part right overwrites it.
  std::string moved(b->zb_bufp + from, zo_buf_len(b) - from);
  memmove(b->zb_bufp + to + moved.size(), b->zb_bufp + to, from - to);
  memcpy(b->zb_bufp + to, moved.data(), moved.size());
}

void zo_title_body(zo_handle_t *h, const char *content, size_t clen, std::string_view f,
                   uint32_t flags) {
  // Without a content the format reads the caller's arguments. Below this point the argument list
  // is not touched.
  if (!content) {
    zo_render(h, f, flags);
    return;
  }
  // The content is the format's only argument: a format whose one conversion is a plain
  // string one at its end (flags, a width and a precision within the bound, no "*", "$" or
  // length modifier), else the content is written as it is.
  std::string fz(f);
  int convs = 0;
  bool plain = true, wide = false;
  for (size_t i = 0; i < fz.size(); i++) {
    if (fz[i] != '%') continue;
    // "%%" is a literal percent sign and does not count as a conversion.
    if (i + 1 < fz.size() && fz[i + 1] == '%') {
      i++;
      continue;
    }
    convs++;
    size_t j = i + 1;
    while (j < fz.size() && strchr("-+ #0", fz[j]))
      j++;
    // The first pass reads the width; the second runs just when a dot follows and reads the
    // precision.
    for (int slot = 0; slot < 2; slot++) {
      size_t d = j;
      while (j < fz.size() && fz[j] >= '0' && fz[j] <= '9')
        j++;
      // The digit count is tested first, so std::stoi sees five digits at most and cannot overflow
      // or throw. "%100000s" is refused by its six digits alone.
      if (j - d > 5 || (j > d && std::stoi(fz.substr(d, j - d)) > ZO_MAX_WIDTH)) wide = true;
      if (slot != 0 || j >= fz.size() || fz[j] != '.') break;
      j++;
    }
    // The "s" has to be the last character: "%-20.5s" passes, while "%s:" and "%ls" do not.
    if (j + 1 != fz.size() || fz[j] != 's') plain = false;
    i = j;
  }
  if (wide)
    zo_handle_warn(h, "field width or precision over %d refused: '%s'", ZO_MAX_WIDTH,
                   zo_printable(fz.c_str()));
  std::string text(content, clen);
  std::string out = text;
  bool string_conv = plain && !wide && convs == 1;
  // The checks above guarantee that the format takes exactly one string, which is what makes
  // passing it to snprintf with one argument valid.
  if (string_conv) {
    // The first call measures and the second writes. With "%5s" and "abc", n is 5, the string gets
    // 6 bytes for the closing NUL, and the resize drops that byte again.
    int n = snprintf(nullptr, 0, fz.c_str(), text.c_str());
    if (n >= 0) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      snprintf(out.data(), out.size(), fz.c_str(), text.c_str());
      out.resize(n);
    }
    // ZFF_FORMAT_TEXT is cleared because the text is finished: a backslash or percent sign in it
    // must come out as it is rather than be taken as an escape.
    int cols = zo_write_chars(h, zo_data(h), flags & ~ZFF_FORMAT_TEXT, nullptr, out.c_str(), -1, -1,
                              zo_out_encoding(h), ZO_ENC_UTF8);
    // A negative result means invalid UTF-8 and must not be taken off the column count.
    if (cols > 0) zo_add_columns(h, cols);
  } else {
    zo_put_escaped(h, zo_style_ops(h)->zso_escape, out.data(), out.size());
    zo_add_columns(h, static_cast<int>(out.size()));
  }
}

// Turns text into a format that yields it without taking an argument, by putting a backslash
// before a bare percent sign: "50%" becomes "50\%". The result may point into text or into store,
// so both must outlive it.
std::string_view zo_literal_format(std::string_view text, std::string *store) {
  const char *pct = static_cast<const char *>(memchr(text.data(), '%', text.size()));
  if (!pct) return text;
  store->clear();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A backslash and the character after it are copied as a pair. Otherwise "\%" would gain a
    // second backslash, which would escape the first one and leave the percent sign bare.
    if (c == '\\' && i + 1 < text.size()) {
      store->append(text.data() + i, 2);
      i++;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      // A doubled percent sign is already a literal one in a format.
      store->append("%%");
      i++;
    } else {
      if (c == '%') *store += '\\';
      *store += c;
    }
  }
  return *store;
}

void zo_content_structured(zo_handle_t *h, const char *, const char *wrapper, const char *content,
                           size_t clen, const char *fmt, size_t flen, uint32_t flags) {
  // With a wrapper the message becomes a value named "message" inside a container of that name.
  // Without one nothing is written, and the format is run just to step over its arguments.
  if (wrapper) {
    zo_open_container_h(h, wrapper);
    // A content is text: it takes none of the caller's arguments.
    std::string lit;
    // The view may point into lit, which therefore has to stay alive until zo_format_value has
    // returned.
    std::string_view text = content ? zo_literal_format({content, clen}, &lit) : std::string_view{};
    const char *vf = content ? text.data() : fmt;
    size_t vl = content ? text.size() : flen;
    // The message is text: quoted whatever its last letter.
    zo_format_value(h, "message", 7, vf, vf ? vl : 0, nullptr, 0,
                    (flags & ~ZFF_NOQUOTE) | ZFF_QUOTE);
    zo_close_container_h(h, wrapper);
  } else if (!content) {
    zo_consume(h, fmt, flen, flags);
  }
}

void zo_units_mark(zo_handle_t *h) {
  // Without ZOF_UNITS no mark is set, and zo_format_units then treats a units field as ordinary
  // content.
  if (!(h->zh_flags & ZOF_UNITS)) return;
  h->zh_iflags |= ZOIF_UNITS_PENDING;
  // The place is kept as an offset into the data buffer. It goes stale once text before it is
  // inserted or removed, which is why zo_anchor_stop drops a pending mark.
  h->zh_units_offset = static_cast<int>(zo_buf_len(zo_data(h)));
}

// The value is written at the end of the buffer, where formatting appends, and then moved back to
// the marked offset. The lead supplies what comes before the value; the closing quote is added
// here.
void zo_units_insert(zo_handle_t *h, const char *lead, const char *content, size_t clen,
                     const char *fmt, size_t flen, uint32_t flags) {
  zo_buffer_t *b = zo_data(h);
  // One units attribute a value: a second would repeat the attribute (ill-formed), so a later
  // units field is a units content field.
  h->zh_iflags &= ~ZOIF_UNITS_PENDING;
  size_t start = zo_buf_len(b);
  zo_put(h, lead);
  if (content)
    zo_put_escaped(h, ZO_ESC_XML, content, clen, true);
  else if (fmt)
    zo_format_data(h, nullptr, fmt, flen, flags | ZFF_XML | ZFF_ATTR);
  zo_put(h, "\"");
  size_t offset = static_cast<size_t>(h->zh_units_offset);
  // If the mark does not lie at or before the new text, or the buffer became shorter, the text is
  // not moved.
  if (offset > start || start > zo_buf_len(b)) return;
  zo_move_back(b, offset, start);
}

namespace {

// The rest of a value after its transition.
[[gnu::noinline]] void zo_format_value_rest(zo_handle_t *h, const char *name, size_t nlen,
                                            const char *fmt, size_t flen, const char *efmt,
                                            size_t elen, uint32_t flags) {
  const zo_style_ops_t *ops = zo_style_ops(h);
  // Styles with ZSC_DISPLAY can do without a name. The others get a warning and the substitute
  // name, so that their renderer is not handed a null one.
  if (!name && !(ops->zso_caps & ZSC_DISPLAY)) {
    zo_handle_warn(h, "missing field name: %s",
                   zo_printable(fmt ? std::string(fmt, flen).c_str() : ""));
    name = zo_missing_name;
    nlen = sizeof(zo_missing_name) - 1;
  }
  // A null format becomes an empty view, so the renderer can use it without a null test.
  std::string_view f(fmt ? fmt : "", fmt ? flen : 0);
  if (!ops->zso_value) {
    // The arguments are stepped over even though nothing is drawn; otherwise the fields that
    // follow would read this one's arguments.
    zo_consume(h, fmt, flen, flags);
    return;
  }
  // A value drawn only for a reader is not written by the structured styles.
  if ((flags & ZFF_DISPLAY_ONLY) && !(ops->zso_caps & ZSC_DISPLAY)) {
    zo_consume(h, fmt, flen, flags);
    return;
  }
  ops->zso_value(h, name, nlen, f, zo_encoding_format(fmt, flen, efmt, elen), flags);
}

// A leaf-list item: named by its list, whose name is kept while the value is written.
[[gnu::noinline]] void zo_format_leaf_value(zo_handle_t *h, const char *fmt, size_t flen,
                                            const char *efmt, size_t elen, uint32_t flags) {
  // zo_format_value_after has checked that this name is set; building a string from a null pointer
  // would be undefined.
  std::string leaf_name = zo_top(h)->zs_name;
  zo_format_value_rest(h, leaf_name.c_str(), leaf_name.size(), fmt, flen, efmt, elen, flags);
}

} // namespace

void zo_format_value(zo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                     const char *efmt, size_t elen, uint32_t flags) {
  // The field flags are translated into the bits that the transition works with. The transition
  // comes first, since its result decides below how the value may be written.
  unsigned kind = 0;
  if (flags & ZFF_LEAF_LIST) kind |= ZO_VALUE_LEAF_LIST;
  if (flags & ZFF_KEY) kind |= ZO_VALUE_KEY;
  if (flags & ZFF_DISPLAY_ONLY) kind |= ZO_VALUE_DISPLAY_ONLY;
  zo_format_value_after(h, zo_value_transition(h, name, nlen, kind), name, nlen, fmt, flen, efmt,
                        elen, flags);
}

void zo_format_value_after(zo_handle_t *h, int transition_rc, const char *name, size_t nlen,
                           const char *fmt, size_t flen, const char *efmt, size_t elen,
                           uint32_t flags) {
  if (transition_rc < 0) {
    // After a failed transition both flags are set, which no output kind without ZSC_DISPLAY
    // satisfies: such a style just steps over the arguments. A plain display style skips the
    // conversions because of ZFF_ENCODE_ONLY.
    flags |= ZFF_DISPLAY_ONLY | ZFF_ENCODE_ONLY;
  } else if ((flags & ZFF_LEAF_LIST) && zo_top(h)->zs_name) {
    zo_format_leaf_value(h, fmt, flen, efmt, elen, flags);
    return;
  }
  const zo_style_ops_t *ops = zo_style_ops(h);
  // The common case goes straight to the renderer. The condition is the opposite of the special
  // cases in zo_format_value_rest, so a new case there has to be excluded here too.
  if (name && ops->zso_value && !((flags & ZFF_DISPLAY_ONLY) && !(ops->zso_caps & ZSC_DISPLAY))) {
    ops->zso_value(h, name, nlen, std::string_view(fmt ? fmt : "", fmt ? flen : 0),
                   zo_encoding_format(fmt, flen, efmt, elen), flags);
    return;
  }
  zo_format_value_rest(h, name, nlen, fmt, flen, efmt, elen, flags);
}

void zo_format_title(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags) {
  // A title without a format is one string: from the content if there is one, else from the
  // caller's next argument.
  std::string_view f = fmt ? std::string_view(fmt, flen) : std::string_view("%s");
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_title)
    ops->zso_title(h, content, clen, f, flags);
  else if (!content)
    zo_consume(h, f.data(), f.size(), flags);
}

void zo_format_content(zo_handle_t *h, const char *cls, const char *wrapper, const char *content,
                       size_t clen, const char *fmt, size_t flen, uint32_t flags) {
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_content) ops->zso_content(h, cls, wrapper, content, clen, fmt, flen, flags);
}

void zo_format_text(zo_handle_t *h, const char *text, size_t len) {
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_text) ops->zso_text(h, text, len);
}

void zo_format_line_end(zo_handle_t *h) {
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_line_end) ops->zso_line_end(h);
}

void zo_format_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags) {
  // Without a pending mark there is no value to attach the units to, so they are written as
  // content of class "units".
  if (!(h->zh_iflags & ZOIF_UNITS_PENDING)) {
    zo_format_content(h, "units", nullptr, content, clen, fmt, flen, flags);
    return;
  }
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_units) ops->zso_units(h, content, clen, fmt, flen, flags);
}

// Colours

const char *const zo_effect_names[5] = {"reset", "normal", "bold", "underline", "inverse"};
// Entries correspond by index to zo_effect_names. The index is also the bit number that
// zo_color_parse sets, bold being 1u << 2, so the order cannot change on its own.
const char *const zo_effect_codes[5] = {"0", "0", "1", "4", "7"};
// The index is what is stored as foreground or background; 0 is the default colour, to which
// "reset" returns both.
const char *const zo_color_names[9] = {"default", "black",   "red",  "green", "yellow",
                                       "blue",    "magenta", "cyan", "white"};

namespace {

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

// Applies a comma-separated list from left to right, so later words win: "bold,fg-red,no-bold"
// leaves foreground 2 and bold off. A word that matches nothing, an empty one included, changes
// nothing and is warned about under ZOF_WARN.
void zo_color_parse(zo_handle_t *h, zo_colors_t *c, const std::string &text) {
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view w(text.data() + pos, (comma == std::string::npos ? text.size() : comma) - pos);
    while (!w.empty() && isspace(static_cast<unsigned char>(w.front())))
      w.remove_prefix(1);
    while (!w.empty() && isspace(static_cast<unsigned char>(w.back())))
      w.remove_suffix(1);
    int n;
    // The prefix is compared before the rest is cut off at 3, because substr throws when the word
    // is shorter than that.
    if ((w.substr(0, 3) == "fg-" || w.substr(0, 3) == "bg-") &&
        (n = zo_color_find(w.substr(3))) >= 0) {
      (w[0] == 'f' ? c->fg : c->bg) = static_cast<uint8_t>(n);
    } else if (w.substr(0, 3) == "no-" && (n = zo_effect_find(w.substr(3))) >= 0) {
      c->effects &= ~(1u << n);
    } else if ((n = zo_effect_find(w)) >= 0) {
      if (n == 0) {
        // An assignment rather than an added bit: effects named earlier in the list are dropped,
        // and words after it build on the cleared state.
        c->effects = ZO_EFF_RESET;
        c->fg = c->bg = 0;
      } else if (n == 1) {
        // Unlike "reset", "normal" leaves the colours alone.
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

} // namespace

void zo_format_color(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags) {
  // The text is built before the test for ZOF_COLOR, so the format's arguments are stepped over
  // even when colours are off.
  std::string text;
  if (content) {
    text.assign(content, clen);
  } else if (fmt) {
    // Rendered into a buffer of its own, because the colour words are instructions and must not
    // reach the output. ZFF_XML is cleared so that they are not escaped before parsing.
    zo_buffer_t tmp{};
    zo_buf_init(&tmp);
    zo_format_data(h, &tmp, fmt, flen, flags & ~ZFF_XML);
    if (tmp.zb_bufp) text.assign(tmp.zb_bufp, zo_buf_len(&tmp));
    zo_buf_free(&tmp);
  } else {
    text = "reset";
  }
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (!(h->zh_flags & ZOF_COLOR) || !ops->zso_color) return;
  zo_colors_t cur{h->zh_color_effects, h->zh_color_fg, h->zh_color_bg};
  // Starts from the current state: a field changes just what it names.
  zo_colors_t next = cur;
  zo_color_parse(h, &next, text);
  ops->zso_color(h, cur, &next);
  // A reset is a single event for the renderer. Keeping the bit in the handle would repeat it with
  // the next colour field.
  next.effects &= ~ZO_EFF_RESET;
  h->zh_color_effects = next.effects;
  h->zh_color_fg = next.fg;
  h->zh_color_bg = next.bg;
}

// Anchors

namespace {

// Takes the width from the content or from an int argument. It returns 0 for a missing or refused
// width, which zo_anchor_stop reads as "none given".
int zo_anchor_width(zo_handle_t *h, const char *content, size_t clen, const char *fmt,
                    size_t flen) {
  if (content) {
    std::string s(content, clen);
    char *ep = nullptr;
    errno = 0;
    // Base 0 accepts the C prefixes, so "0x10" is 16 and "010" is 8.
    long v = strtol(s.c_str(), &ep, 0);
    // Refuses text without digits, trailing characters and values that do not fit in 32 bits.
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
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (!(ops->zso_caps & ZSC_DISPLAY)) return;
  if (h->zh_iflags & ZOIF_ANCHOR) zo_handle_warn(h, "the anchor already recording is discarded");
  if (ops->zso_line_start) ops->zso_line_start(h); // the padding goes inside the line
  int width = zo_anchor_width(h, content, clen, fmt, flen);
  h->zh_iflags |= ZOIF_ANCHOR;
  // Marks where the anchored text begins. zo_anchor_stop moves the padding here when the text is
  // to be right-aligned.
  h->zh_anchor_offset = static_cast<int>(zo_buf_len(zo_data(h)));
  h->zh_anchor_columns = 0;
  h->zh_anchor_min_width = width;
}

// Pads the text since the start anchor to the wanted width. With 4 columns recorded, a width of 10
// puts 6 spaces in front of the text and a width of -10 puts them after it.
void zo_anchor_stop(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                    uint32_t flags) {
  if (!zo_style_has(h, ZSC_DISPLAY)) return;
  if (!(h->zh_iflags & ZOIF_ANCHOR)) {
    zo_handle_warn(h, "no start anchor");
    return;
  }
  h->zh_iflags &= ~ZOIF_UNITS_PENDING;
  int width = zo_anchor_width(h, content, clen, fmt, flen);
  // A width on the stop anchor takes precedence over the one on the start anchor; without either
  // there is no padding.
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
    // The padding is appended at this offset first, since the renderer writes at the end; a
    // positive width then moves it, with any markup around it, in front of the text.
    size_t before = zo_buf_len(zo_data(h));
    h->zh_iflags &= ~ZOIF_ANCHOR; // the padding is not counted into the anchor
    zo_format_content(h, "padding", nullptr, spaces.data(), spaces.size(), nullptr, 0,
                      flags & ~(ZFF_GT_FIELD | ZFF_GT_PLURAL));
    zo_buffer_t *b = zo_data(h);
    size_t off = static_cast<size_t>(h->zh_anchor_offset);
    if (width > 0 && off <= before && before <= zo_buf_len(b)) zo_move_back(b, off, before);
  }
  zo_anchor_clear(h);
}

// Humanized numbers

namespace {

// Writes number divided by divisor to the power of scale, rounded, with its unit. It returns what
// snprintf returns, so a result of len or more means the text was cut, or -1 for bad arguments or
// too small a buffer.
int zo_humanize_u(char *buf, size_t len, unsigned __int128 number, bool negative,
                  const char *suffix, int scale, int flags) {
  if (!buf || !suffix || scale < 0) return -1;
  // The unit tables have seven entries, so a larger scale would read past them.
  if (scale >= 7) return -1;
  bool k1000 = flags & ZO_HN_DIVISOR_1000;
  unsigned divisor = k1000 ? 1000 : 1024;
  static const char *const p1024[] = {"", "K", "M", "G", "T", "P", "E"};
  static const char *const p1000[] = {"", "k", "M", "G", "T", "P", "E"};
  const char *unit = (k1000 ? p1000 : p1024)[scale];
  if (scale == 0 && (flags & ZO_HN_B)) unit = "B";
  const char *sign = negative ? "-" : "";
  const char *sep = (flags & ZO_HN_NOSPACE) ? "" : " ";
  // The shortest possible result: one digit, one unit letter, the sign if there is one, separator
  // and suffix.
  size_t baselen = (negative ? 3 : 2) + strlen(sep) + strlen(suffix);
  if (len < baselen + 1) return -1;
  // Works in hundredths, so that the division keeps enough digits for rounding. 128 bits leave
  // room for any 64-bit number times 100.
  unsigned __int128 value = number * 100;
  for (int i = 0; i < scale; i++)
    value /= divisor;
  // Below 9.95 one decimal is shown; from there on rounding would give "10.0". With 1536, scale 1
  // and divisor 1024, value is 150 and v is 15, giving "1.5" and the unit.
  if (value < 995 && scale > 0 && (flags & ZO_HN_DECIMAL)) {
    if (len < baselen + 3) return -1;
    int v = static_cast<int>((value + 5) / 10);
    return snprintf(buf, len, "%s%d%s%d%s%s%s", sign, v / 10, localeconv()->decimal_point, v % 10,
                    sep, unit, suffix);
  }
  // Rounds half up: 1600 at scale 1 with divisor 1024 gives 156 hundredths and so 2.
  unsigned __int128 q = (value + 50) / 100;
  return snprintf(buf, len, "%s%llu%s%s%s", sign, static_cast<unsigned long long>(q), sep, unit,
                  suffix);
}

} // namespace

// Replaces the number just written from start on with its short form. Text that is not an unsigned
// number stays as it is.
void zo_humanize(zo_handle_t *h, size_t start, int columns_before, int anchor_before,
                 uint32_t flags) {
  zo_buffer_t *b = zo_data(h);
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
  // Counts the digits of v in base divisor; the scale is one less. For 1048576 and 1024, x takes
  // the values 1048576, 1024 and 1, so the scale is 2. A 64-bit number gives 6 at most.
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
  // The old text is dropped only now, after the conversion has succeeded, so the early returns
  // leave it in place.
  b->zb_curp = b->zb_bufp + start;
  zo_buf_append(b, buf, rc);
  *b->zb_curp = '\0';
  // The counts start again from those taken before the number was written, because the replaced
  // digits have already been added.
  h->zh_columns = columns_before + rc;
  if (h->zh_iflags & ZOIF_ANCHOR) h->zh_anchor_columns = anchor_before + rc;
}

extern "C" int zo_humanize_number(char *buf, size_t len, int64_t number, const char *suffix,
                                  int scale, int flags) {
  bool negative = number < 0;
  // Adding one before the negation avoids overflow for the lowest int64_t, which has no positive
  // counterpart. For -5 this is 4 + 1.
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-(number + 1)) + 1
                                   : static_cast<unsigned __int128>(number);
  return zo_humanize_u(buf, len, mag, negative, suffix, scale, flags);
}
