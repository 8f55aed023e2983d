// libzo internals shared by its source files (not installed).
#pragma once

#include <quarn/zo.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string_view>

// Internal flags (zh_iflags)
constexpr uint64_t ZOIF_REORDER = 0x1;        // field reordering in progress
constexpr uint64_t ZOIF_DIV_OPEN = 0x2;       // an HTML line div is open
constexpr uint64_t ZOIF_TOP_EMITTED = 0x4;    // the JSON top-level brace is written
constexpr uint64_t ZOIF_ANCHOR = 0x8;         // an anchor is active
constexpr uint64_t ZOIF_UNITS_PENDING = 0x10; // a units value may still be inserted
constexpr uint64_t ZOIF_INIT_IN_PROGRESS = 0x20;

// Frame states
enum : uint32_t {
  ZSS_INIT = 0,
  ZSS_OPEN_CONTAINER = 1,
  ZSS_CLOSE_CONTAINER = 2,
  ZSS_OPEN_LIST = 3,
  ZSS_CLOSE_LIST = 4,
  ZSS_OPEN_INSTANCE = 5,
  ZSS_CLOSE_INSTANCE = 6,
  ZSS_OPEN_LEAF_LIST = 7,
  ZSS_CLOSE_LEAF_LIST = 8,
  ZSS_DISCARDING = 9,
  ZSS_MARKER = 10,
  ZSS_EMIT = 11,
  ZSS_EMIT_LEAF_LIST = 12,
  ZSS_FINISH = 13,
};

// Frame flags
constexpr uint32_t ZSF_NOT_FIRST = 0x1;
constexpr uint32_t ZSF_LIST = 0x2;
constexpr uint32_t ZSF_INSTANCE = 0x4;
constexpr uint32_t ZSF_DTRT = 0x8;
constexpr uint32_t ZSF_EMIT = 0x20;
constexpr uint32_t ZSF_EMIT_KEY = 0x40;
constexpr uint32_t ZSF_EMIT_LEAF_LIST = 0x80;
constexpr uint32_t ZSF_MARKER_MASK = 0xF1;

// Open flag of the "_d" opens: the frame gets ZSF_DTRT.
constexpr unsigned ZO_OPEN_DTRT = 0x400;

constexpr size_t ZO_BUFSIZ = 8192;
constexpr int ZO_STACK_INITIAL = 256;
constexpr int ZO_STACK_STEP = 128;
// The deepest level a stack holds (far above any document); a deeper push or zo_set_depth
// is refused, so depths and frame counts never wrap.
constexpr int ZO_DEPTH_MAX = 1 << 20;

struct zo_buffer_t {
  char *zb_bufp;
  char *zb_curp;
  size_t zb_size;
};

struct zo_frame_t {
  uint32_t zs_flags;
  uint32_t zs_state;
  char *zs_name;
  char *zs_keys;
  char *zs_spare; // the storage of a popped frame's name, reused by the next push here
  size_t zs_spare_size;
};

struct zo_parsed_t; // formats kept per handle (zo_emit.cc)

struct zo_handle_s {
  uint64_t zh_flags;
  uint64_t zh_iflags;
  uint16_t zh_style;
  uint16_t zh_indent;
  uint16_t zh_indent_by;
  zo_write_func_t zh_write;
  zo_close_func_t zh_close;
  zo_flush_func_t zh_flush;
  zo_formatter_t zh_formatter;
  zo_checkpointer_t zh_checkpointer;
  void *zh_opaque;
  zo_buffer_t zh_data;
  zo_buffer_t zh_fmt;
  zo_buffer_t zh_attrs;
  zo_buffer_t zh_predicate;
  zo_frame_t *zh_stack;
  int zh_depth;
  int zh_stack_size;
  const zo_info_t *zh_info;
  int zh_info_count;
  va_list zh_vap;
  char *zh_leading_xpath;
  mbstate_t zh_mbstate;
  int zh_anchor_offset;
  int zh_anchor_columns;
  int zh_anchor_min_width;
  int zh_units_offset;
  int zh_columns;
  uint8_t zh_color_effects;
  uint8_t zh_color_fg;
  uint8_t zh_color_bg;
  zo_buffer_t zh_color_buf;
  char *zh_version;
  int zh_errno;
  char *zh_gt_domain;
  zo_encoder_func_t zh_encoder;
  void *zh_private;
  unsigned zh_warnings; // handle warnings written so far
  zo_parsed_t *zh_parsed;
};

// Memory (the replaceable hooks)
void *zo_mem_realloc(void *ptr, size_t size);
void zo_mem_free(void *ptr);
char *zo_strdup(const char *s);

// Handles
zo_handle_t *zo_resolve(zo_handle_t *h); // null means the default handle
const char *zo_program_name();
int zo_write_out(zo_handle_t *h);
int zo_stack_ensure(zo_handle_t *h, int depth);
int zo_indent(const zo_handle_t *h);
inline bool zo_pretty(const zo_handle_t *h) {
  return h->zh_flags & ZOF_PRETTY;
}
inline const char *zo_nl(const zo_handle_t *h) {
  return zo_pretty(h) ? "\n" : "";
}
inline zo_frame_t *zo_top(zo_handle_t *h) {
  return &h->zh_stack[h->zh_depth];
}

// Buffers: every append keeps one byte spare for the terminating NUL.
bool zo_buf_init(zo_buffer_t *b);
void zo_buf_free(zo_buffer_t *b);
bool zo_buf_grow(zo_buffer_t *b, size_t len); // zo_buf_room's growth
inline bool zo_buf_room(zo_buffer_t *b, size_t len) {
  if (b->zb_bufp && static_cast<size_t>(b->zb_curp - b->zb_bufp) + len < b->zb_size) return true;
  return zo_buf_grow(b, len);
}
inline size_t zo_buf_len(const zo_buffer_t *b) {
  return b->zb_curp - b->zb_bufp;
}
// Cuts the buffer back to off; a warning written out under "warn-xml" may have emptied it.
inline void zo_buf_truncate(zo_buffer_t *b, size_t off) {
  if (!b->zb_bufp || off > static_cast<size_t>(b->zb_curp - b->zb_bufp)) return;
  b->zb_curp = b->zb_bufp + off;
  *b->zb_curp = '\0';
}
inline void zo_buf_reset(zo_buffer_t *b) {
  b->zb_curp = b->zb_bufp;
}
// Copies len bytes; the short lengths of names and numbers without a call.
inline void zo_copy(char *d, const char *s, size_t len) {
  if (len >= 8 && len <= 16) {
    memcpy(d, s, 8);
    memcpy(d + len - 8, s + len - 8, 8);
  } else if (len >= 4 && len < 8) {
    memcpy(d, s, 4);
    memcpy(d + len - 4, s + len - 4, 4);
  } else if (len >= 2 && len < 4) {
    memcpy(d, s, 2);
    memcpy(d + len - 2, s + len - 2, 2);
  } else if (len == 1) {
    *d = *s;
  } else if (len > 16) {
    memcpy(d, s, len);
  }
}

inline int zo_buf_append(zo_buffer_t *b, const char *s, size_t len) {
  if (len == 0 || !zo_buf_room(b, len)) return 0;
  zo_copy(b->zb_curp, s, len);
  b->zb_curp += len;
  *b->zb_curp = '\0';
  return static_cast<int>(len);
}
int zo_buf_vprintf(zo_buffer_t *b, const char *fmt, va_list ap);
int zo_buf_printf(zo_buffer_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Escape rules of text written into a document.
enum zo_escape_t : uint8_t {
  ZO_ESC_NONE,     // as it is (text, encoder)
  ZO_ESC_XML,      // XML and HTML
  ZO_ESC_JSON,     // a JSON string
  ZO_ESC_SDPARAMS, // a structured-data parameter value
};
// Per escape rule, the bytes that need a look; every other byte is copied as it is.
struct zo_escape_table_t {
  bool special[4][256];
};
extern const zo_escape_table_t zo_escapes;
// zo_buf_escape from the first byte that needs a look.
int zo_buf_escape_from(zo_buffer_t *b, zo_escape_t esc, const char *s, size_t len, size_t at,
                       bool attr);
// Appends s escaped by the rule (attr: XML attribute value).
inline int zo_buf_escape(zo_buffer_t *b, zo_escape_t esc, const char *s, size_t len, bool attr) {
  if (esc == ZO_ESC_NONE || esc > ZO_ESC_SDPARAMS) return zo_buf_append(b, s, len);
  const bool *special = zo_escapes.special[esc];
  for (size_t i = 0; i < len; i++)
    if (special[static_cast<unsigned char>(s[i])])
      return zo_buf_escape_from(b, esc, s, len, i, attr);
  return zo_buf_append(b, s, len);
}
// Formats with the handle's formatter, or vsnprintf without one.
int zo_buf_format(zo_handle_t *h, zo_buffer_t *b, const char *fmt, va_list ap);

// Warnings
void zo_warn_core(zo_handle_t *h, int code, bool only_if_warn, const char *fmt, va_list ap);
void zo_handle_warn(zo_handle_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Frames and transitions
const char *zo_state_name(uint32_t state);
// Runs the transition table for an open, close or value emit.
int zo_transition(zo_handle_t *h, unsigned flags, const char *name, uint32_t new_state);
void zo_clear_stack(zo_handle_t *h);

// Value kinds for zo_value_transition.
constexpr unsigned ZO_VALUE_LEAF_LIST = 0x1;    // a leaf-list item ("l")
constexpr unsigned ZO_VALUE_KEY = 0x2;          // a key field ("k")
constexpr unsigned ZO_VALUE_DISPLAY_ONLY = 0x4; // the value is not part of the encoding
// The transition a value asks for before it is written: opens or closes leaf lists, closes a
// list a value cannot go into, and marks the top frame. Returns -1 when the value must be
// suppressed (rendered as display-only and encoding-only), else 0. For a leaf-list item the
// value's name is the top frame's name afterwards.
int zo_value_transition_slow(zo_handle_t *h, const char *name, size_t namelen, unsigned kind);
inline int zo_value_transition(zo_handle_t *h, const char *name, size_t namelen, unsigned kind) {
  // The common case, one more plain value in a frame that has them: no transition.
  if (h->zh_stack && !(kind & (ZO_VALUE_LEAF_LIST | ZO_VALUE_KEY)) &&
      (h->zh_stack[h->zh_depth].zs_flags & (ZSF_EMIT | ZSF_EMIT_LEAF_LIST)) == ZSF_EMIT)
    return 0;
  return zo_value_transition_slow(h, name, namelen, kind);
}

// Style capabilities (zso_caps)
constexpr uint32_t ZSC_DISPLAY = 0x1;     // drawn for a reader: titles, colours, anchors, widths
constexpr uint32_t ZSC_LOCALE = 0x2;      // written in the locale's encoding unless "utf8"
constexpr uint32_t ZSC_MARK_LEVELS = 0x4; // a closed container or instance marks its parent
constexpr uint32_t ZSC_MARK_LISTS = 0x8;  // a closed list marks its parent
constexpr uint32_t ZSC_LEAF_LIST_EARLY = 0x10; // a leaf list's close goes out before its frame
constexpr uint32_t ZSC_NO_LINE_FLUSH = 0x20;   // "flush-line" does not apply
constexpr uint32_t ZSC_WARN_MESSAGE = 0x40;    // warnings carry their text as a "message" member
constexpr uint32_t ZSC_XML_WARNINGS = 0x80;    // "warn-xml" warnings cannot break the output

// A plain conversion: %s, or %d, %i or %u with lcount "l" (at most two).
struct zo_plain_conv {
  char fc;
  uint8_t lcount;
};

struct zo_colors_t {
  uint8_t effects, fg, bg;
};
constexpr uint8_t ZO_EFF_RESET = 0x1, ZO_EFF_NORMAL = 0x2, ZO_EFF_BOLD = 0x4,
                  ZO_EFF_UNDERLINE = 0x8, ZO_EFF_INVERSE = 0x10;
extern const char *const zo_effect_names[5]; // by effect bit
extern const char *const zo_effect_codes[5]; // their terminal codes
extern const char *const zo_color_names[9];  // by colour number, 0 the default

// One style: its output of levels and its field renderers. A null hook writes nothing (a
// null title or content hook still steps over the format's arguments).
struct zo_style_ops_t {
  const char *zso_name;
  bool zso_structured;
  uint32_t zso_caps;
  zo_escape_t zso_escape;
  uint32_t zso_indent_states; // bit per state whose frames change the indent level
  int (*zso_open)(zo_handle_t *h, uint32_t state, const char *name);
  int (*zso_close)(zo_handle_t *h, uint32_t state, const char *name, uint32_t closed_flags,
                   int closed_depth);
  int (*zso_attr)(zo_handle_t *h, const char *name, const char *fmt, va_list ap);
  // A value field, after its transition; f is its format, ef its encoding format.
  void (*zso_value)(zo_handle_t *h, const char *name, size_t nlen, std::string_view f,
                    std::string_view ef, uint32_t flags);
  // A value field of a kept format's plan, after its transition: a valid ASCII XML name, no
  // modifier, one plain conversion, no formatter. Returns false, having written nothing and
  // taken no argument, when the handle's options need zso_value.
  bool (*zso_plain_value)(zo_handle_t *h, std::string_view name, zo_plain_conv conv);
  void (*zso_title)(zo_handle_t *h, const char *content, size_t clen, std::string_view f,
                    uint32_t flags);
  void (*zso_content)(zo_handle_t *h, const char *cls, const char *wrapper, const char *content,
                      size_t clen, const char *fmt, size_t flen, uint32_t flags);
  void (*zso_text)(zo_handle_t *h, const char *text, size_t len);
  // Literal text zo_plain_run passes (nothing to protect, escape or convert), in place of
  // zso_text.
  void (*zso_plain_text)(zo_handle_t *h, std::string_view text);
  void (*zso_line_end)(zo_handle_t *h);
  void (*zso_line_start)(zo_handle_t *h); // before an anchor's padding
  // A units field while a value's units may still be inserted after its name.
  void (*zso_units)(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                    uint32_t flags);
  void (*zso_color)(zo_handle_t *h, const zo_colors_t &cur, zo_colors_t *next);
  void (*zso_finish)(zo_handle_t *h);
  void (*zso_flush)(zo_handle_t *h);
  void (*zso_version)(zo_handle_t *h, const char *version);
  void (*zso_error)(zo_handle_t *h, const char *fmt, va_list ap);
  // A message; returns false when the style writes none (nothing is flushed then).
  bool (*zso_message)(zo_handle_t *h, const char *etext, bool need_nl, const char *fmt, va_list ap);
};
constexpr unsigned zo_style_count = 6;
extern const zo_style_ops_t *const zo_style_table[zo_style_count]; // by style number
extern const zo_style_ops_t zo_style_unknown;                      // writes nothing, like text
inline const zo_style_ops_t *zo_style_ops(const zo_handle_t *h) {
  return h->zh_style < zo_style_count ? zo_style_table[h->zh_style] : &zo_style_unknown;
}
inline bool zo_style_has(const zo_handle_t *h, uint32_t caps) {
  return zo_style_ops(h)->zso_caps & caps;
}
// The tables of the style files.
extern const zo_style_ops_t zo_style_text, zo_style_xml, zo_style_json, zo_style_html,
    zo_style_sdparams, zo_style_encoder;
const char *zo_style_name(unsigned style);
int zo_style_by_name(const char *name, size_t len); // -1 when unknown

// Encoder registry
bool zo_secure_exec();

// Field flags (per field of a format string)
constexpr uint32_t ZFF_COLON = 0x1;
constexpr uint32_t ZFF_COMMA = 0x2;
constexpr uint32_t ZFF_WS = 0x4;
constexpr uint32_t ZFF_ENCODE_ONLY = 0x8;
constexpr uint32_t ZFF_QUOTE = 0x10;
constexpr uint32_t ZFF_NOQUOTE = 0x20;
constexpr uint32_t ZFF_DISPLAY_ONLY = 0x40;
constexpr uint32_t ZFF_KEY = 0x80;
constexpr uint32_t ZFF_XML = 0x100;  // escape as XML whatever the style
constexpr uint32_t ZFF_ATTR = 0x200; // escape as an attribute value
constexpr uint32_t ZFF_NO_OUTPUT = 0x800;
constexpr uint32_t ZFF_TRIM_WS = 0x1000;
constexpr uint32_t ZFF_LEAF_LIST = 0x2000;
constexpr uint32_t ZFF_FORMAT_TEXT = 0x4000; // "\" and "%" escape the next character
constexpr uint32_t ZFF_HUMANIZE = 0x8000;
constexpr uint32_t ZFF_HN_SPACE = 0x10000;
constexpr uint32_t ZFF_HN_DECIMAL = 0x20000;
constexpr uint32_t ZFF_HN_1000 = 0x40000;
constexpr uint32_t ZFF_GT_FIELD = 0x80000;
constexpr uint32_t ZFF_GT_PLURAL = 0x100000;
constexpr uint32_t ZFF_ARGUMENT = 0x200000;

inline bool zo_is_structured(const zo_handle_t *h) {
  return zo_style_ops(h)->zso_structured;
}
// The escape rule of the handle's style, or XML for a field flagged ZFF_XML.
inline zo_escape_t zo_escape_of(const zo_handle_t *h, uint32_t flags) {
  return (flags & ZFF_XML) ? ZO_ESC_XML : zo_style_ops(h)->zso_escape;
}

// The largest field width, precision or column count a conversion takes (far above any
// display width); a larger one is refused with a warning, never allocated.
constexpr int ZO_MAX_WIDTH = 1 << 16;

// Character encodings
constexpr int ZO_ENC_WIDE = 1;
constexpr int ZO_ENC_UTF8 = 2;
constexpr int ZO_ENC_LOCALE = 3;

// Conversions (zo_format.cc)
int zo_out_encoding(const zo_handle_t *h);
inline void zo_add_columns(zo_handle_t *h, int cols) {
  if (h->zh_flags & ZOF_COLUMNS) h->zh_columns += cols;
  if (h->zh_iflags & ZOIF_ANCHOR) h->zh_anchor_columns += cols;
}
// Renders a format part with the handle's arguments into xbp (null: the data buffer).
int zo_format_data_any(zo_handle_t *h, zo_buffer_t *xbp, const char *fmt, size_t flen,
                       uint32_t flags);
// The plain conversions of zo_format_data: %d, %i or %u with lcount "l", and %s.
void zo_format_plain_integer(zo_handle_t *h, zo_buffer_t *xbp, char fc, int lcount);
void zo_format_plain_string(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags);
// The decimal text of a plain integer conversion's argument, written into buf (ZO_DIGITS_MAX
// bytes). The caller counts its columns.
constexpr size_t ZO_DIGITS_MAX = 24;
std::string_view zo_plain_digits(zo_handle_t *h, zo_plain_conv conv, char (&buf)[ZO_DIGITS_MAX]);
inline int zo_format_data(zo_handle_t *h, zo_buffer_t *xbp, const char *fmt, size_t flen,
                          uint32_t flags) {
  // The usual field format, one plain %s, %d, %i, %u (with at most two "l") and nothing else.
  if (flen >= 2 && flen <= 4 && fmt[0] == '%' && !h->zh_formatter &&
      !(h->zh_flags & ZOF_NO_VA_ARG) &&
      !(flags &
        (ZFF_NO_OUTPUT | ZFF_ENCODE_ONLY | ZFF_DISPLAY_ONLY | ZFF_GT_FIELD | ZFF_GT_PLURAL))) {
    char fc = fmt[flen - 1];
    int lcount = 0;
    for (size_t i = 1; i + 1 < flen && fmt[i] == 'l'; i++)
      lcount++;
    if (static_cast<size_t>(lcount) + 2 == flen) {
      if (!xbp) xbp = &h->zh_data;
      if (fc == 'd' || fc == 'i' || fc == 'u') {
        zo_format_plain_integer(h, xbp, fc, lcount);
        return 0;
      }
      if (fc == 's' && lcount == 0) {
        zo_format_plain_string(h, xbp, flags);
        return 0;
      }
    }
  }
  return zo_format_data_any(h, xbp, fmt, flen, flags);
}
// Writes characters; returns the display columns written, -1 on invalid UTF-8.
int zo_write_chars(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags, const wchar_t *wcp,
                   const char *cp, long limit, int max, int need_enc, int have_enc);
// Content text: format text, UTF-8 in, the output encoding out; then the plural step.
void zo_write_content(zo_handle_t *h, const char *text, size_t len, uint32_t flags);
// Plain text of the text style (checked UTF-8, converted to the locale).
void zo_write_text_plain(zo_handle_t *h, zo_buffer_t *xbp, const char *text, size_t len);
// Whether a literal run of format text is written as it is, one column a byte.
bool zo_plain_run(std::string_view run);
// A plain %d, %i or %u with at most two "l": its output is always a decimal number.
inline bool zo_plain_integer(std::string_view f) {
  if (f.size() < 2 || f.size() > 4 || f[0] != '%') return false;
  for (size_t i = 1; i + 1 < f.size(); i++)
    if (f[i] != 'l') return false;
  char fc = f.back();
  return fc == 'd' || fc == 'i' || fc == 'u';
}
int zo_utf8_char_len(unsigned char lead); // -1 for a byte that cannot lead
int zo_utf8_width(const char *buf, size_t len);
void zo_trim_from(zo_buffer_t *b, size_t start);
// Steps the handle's argument list over one argument of the conversion.
void zo_arg_skip_int(zo_handle_t *h);

// Field rendering (zo_field.cc): the entry points, and helpers of the style files
void zo_format_value(zo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                     const char *efmt, size_t elen, uint32_t flags);
// zo_format_value after the value's transition, which returned transition_rc.
void zo_format_value_after(zo_handle_t *h, int transition_rc, const char *name, size_t nlen,
                           const char *fmt, size_t flen, const char *efmt, size_t elen,
                           uint32_t flags);
// Whether the name is a valid XML name of ASCII characters (no escape in any style).
bool zo_xml_ascii_name(const char *name, size_t len);
void zo_format_title(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_format_content(zo_handle_t *h, const char *cls, const char *wrapper, const char *content,
                       size_t clen, const char *fmt, size_t flen, uint32_t flags);
void zo_format_text(zo_handle_t *h, const char *text, size_t len);
void zo_format_line_end(zo_handle_t *h);
void zo_format_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_format_color(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_anchor_start(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_anchor_stop(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                    uint32_t flags);
void zo_humanize(zo_handle_t *h, size_t start, int columns_before, int anchor_before,
                 uint32_t flags);

inline zo_buffer_t *zo_data(zo_handle_t *h) {
  return &h->zh_data;
}
inline void zo_put(zo_handle_t *h, std::string_view s) {
  zo_buf_append(&h->zh_data, s.data(), s.size());
}
// Pieces of zo_put_all: a string literal (its size a constant) or a view.
template <size_t N> constexpr size_t zo_piece_size(const char (&)[N]) {
  return N - 1;
}
inline size_t zo_piece_size(std::string_view s) {
  return s.size();
}
template <size_t N> inline char *zo_put_piece(char *p, const char (&s)[N]) {
  memcpy(p, s, N - 1);
  return p + N - 1;
}
inline char *zo_put_piece(char *p, std::string_view s) {
  zo_copy(p, s.data(), s.size());
  return p + s.size();
}
// Appends the pieces with one room check (all or nothing when memory is short).
template <typename... S> inline void zo_put_all(zo_handle_t *h, const S &...parts) {
  size_t total = (zo_piece_size(parts) + ...);
  zo_buffer_t *b = &h->zh_data;
  if (total == 0 || !zo_buf_room(b, total)) return;
  char *p = b->zb_curp;
  ((p = zo_put_piece(p, parts)), ...);
  b->zb_curp = p;
  *p = '\0';
}
// Whether the escape rule leaves every byte of s as it is.
inline bool zo_escape_free(zo_escape_t esc, std::string_view s) {
  const bool *special = zo_escapes.special[esc];
  for (char c : s)
    if (special[static_cast<unsigned char>(c)]) return false;
  return true;
}
inline void zo_put_escaped(zo_handle_t *h, zo_escape_t esc, const char *s, size_t len,
                           bool attr = false) {
  zo_buf_escape(&h->zh_data, esc, s, len, attr);
}
void zo_put_indent(zo_handle_t *h, int n);
// Renders a format part into xbp (null: the data buffer); an empty part writes nothing.
inline void zo_render(zo_handle_t *h, std::string_view f, uint32_t flags,
                      zo_buffer_t *xbp = nullptr) {
  if (!f.empty()) zo_format_data(h, xbp, f.data(), f.size(), flags);
}
// Steps over a format's arguments without output.
void zo_consume(zo_handle_t *h, const char *fmt, size_t flen, uint32_t flags);
// Conversion letters as a table.
struct zo_letter_set {
  bool has[256];
};
constexpr zo_letter_set zo_letters(const char *letters) {
  zo_letter_set t{};
  for (const char *cp = letters; *cp; cp++)
    t.has[static_cast<unsigned char>(*cp)] = true;
  return t;
}
// Whether a value of this encoding format is quoted (unquoted: the unquoted conversions).
inline bool zo_quoted(std::string_view efmt, uint32_t flags, const zo_letter_set &unquoted) {
  if (flags & ZFF_QUOTE) return true;
  if (flags & ZFF_NOQUOTE) return false;
  if (efmt.empty()) return true;
  char last = efmt.back();
  return last != '\0' && !unquoted.has[static_cast<unsigned char>(last)];
}
// Inserts count characters c at offset at.
void zo_pad(zo_buffer_t *b, size_t at, int count, char c);
// Moves the bytes from `from` to the end of the buffer back to offset `to`.
void zo_move_back(zo_buffer_t *b, size_t to, size_t from);
// The text of a title: rendered by f, or the content through a one-string format.
void zo_title_body(zo_handle_t *h, const char *content, size_t clen, std::string_view f,
                   uint32_t flags);
// Literal text or content as a format that takes no argument: a "%" that does not begin
// "%%" is protected by a backslash (kept in *store when one is added).
std::string_view zo_literal_format(std::string_view text, std::string *store);
// Content of the structured styles: a wrapped message, else the arguments are stepped over.
void zo_content_structured(zo_handle_t *h, const char *cls, const char *wrapper,
                           const char *content, size_t clen, const char *fmt, size_t flen,
                           uint32_t flags);
// Inserts a units attribute (lead: its name, '="' included) after the pending value's name.
void zo_units_insert(zo_handle_t *h, const char *lead, const char *content, size_t clen,
                     const char *fmt, size_t flen, uint32_t flags);
// Marks the value whose name was just written as one that may get a units attribute.
void zo_units_mark(zo_handle_t *h);

// zo_error of the XML and JSON styles (zo_warn.cc).
void zo_error_structured(zo_handle_t *h, const char *fmt, va_list ap); // an "error" container

// Emit (zo_emit.cc)
void zo_parsed_free(zo_handle_t *h); // the formats the handle kept parsed
void zo_plural_step(zo_handle_t *h, size_t start, uint32_t flags);
const char *zo_printable(const char *s); // a quotable copy, in rotating static buffers
