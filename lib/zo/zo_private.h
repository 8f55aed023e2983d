// libzo internals shared by its source files (not installed).
#pragma once

#include <quarn/zo.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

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
};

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
bool zo_is_structured(const zo_handle_t *h);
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
bool zo_buf_room(zo_buffer_t *b, size_t len);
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
int zo_buf_append(zo_buffer_t *b, const char *s, size_t len);
int zo_buf_vprintf(zo_buffer_t *b, const char *fmt, va_list ap);
int zo_buf_printf(zo_buffer_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends s escaped by the style's rule (attr: XML attribute value).
int zo_buf_escape(zo_buffer_t *b, int style, const char *s, size_t len, bool attr);
// Formats with the handle's formatter, or vsnprintf without one.
int zo_buf_format(zo_handle_t *h, zo_buffer_t *b, const char *fmt, va_list ap);
int zo_printf(zo_handle_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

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
int zo_value_transition(zo_handle_t *h, const char *name, size_t namelen, unsigned kind);

// Per-style output of levels. A null hook writes nothing. The value, title, content, text,
// line-end and units renderers join this table.
struct zo_style_ops_t {
  const char *zso_name;
  bool zso_structured;
  uint32_t zso_indent_states; // bit per state whose frames change the indent level
  int (*zso_open)(zo_handle_t *h, uint32_t state, const char *name);
  int (*zso_close)(zo_handle_t *h, uint32_t state, const char *name, uint32_t closed_flags,
                   int closed_depth);
  int (*zso_attr)(zo_handle_t *h, const char *name, const char *fmt, va_list ap);
};
const zo_style_ops_t *zo_style_ops(const zo_handle_t *h);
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

// Character encodings
constexpr int ZO_ENC_WIDE = 1;
constexpr int ZO_ENC_UTF8 = 2;
constexpr int ZO_ENC_LOCALE = 3;

// Conversions (zo_format.cc)
int zo_out_encoding(const zo_handle_t *h);
void zo_add_columns(zo_handle_t *h, int cols);
// Renders a format part with the handle's arguments into xbp (null: the data buffer).
int zo_format_data(zo_handle_t *h, zo_buffer_t *xbp, const char *fmt, size_t flen, uint32_t flags);
// Writes characters; returns the display columns written, -1 on invalid UTF-8.
int zo_write_chars(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags, const wchar_t *wcp,
                   const char *cp, long limit, int max, int need_enc, int have_enc);
// Content text: format text, UTF-8 in, the output encoding out; then the plural step.
void zo_write_content(zo_handle_t *h, const char *text, size_t len, uint32_t flags);
// Plain text of the text style (checked UTF-8, converted to the locale).
void zo_write_text_plain(zo_handle_t *h, zo_buffer_t *xbp, const char *text, size_t len);
int zo_utf8_char_len(unsigned char lead); // -1 for a byte that cannot lead
int zo_utf8_width(const char *buf, size_t len);
void zo_trim_from(zo_buffer_t *b, size_t start);
// Steps the handle's argument list over one argument of the conversion.
void zo_arg_skip_int(zo_handle_t *h);

// Field rendering (zo_field.cc)
void zo_format_value(zo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                     const char *efmt, size_t elen, uint32_t flags);
void zo_format_title(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_format_content(zo_handle_t *h, const char *cls, const char *wrapper, const char *content,
                       size_t clen, const char *fmt, size_t flen, uint32_t flags);
void zo_format_text(zo_handle_t *h, const char *text, size_t len);
void zo_format_line_end(zo_handle_t *h);
void zo_format_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_html_close_div(zo_handle_t *h);
void zo_json_top_open(zo_handle_t *h); // the JSON top-level brace, unless written or "no-top"
void zo_format_color(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_anchor_start(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                     uint32_t flags);
void zo_anchor_stop(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                    uint32_t flags);
void zo_humanize(zo_handle_t *h, size_t start, int columns_before, int anchor_before,
                 uint32_t flags);

// Emit (zo_emit.cc)
void zo_plural_step(zo_handle_t *h, size_t start, uint32_t flags);
const char *zo_printable(const char *s); // a quotable copy, in rotating static buffers
