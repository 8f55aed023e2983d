// libzo handles: creation, writers, buffers, flush, the frame stack's storage.
#include "zo_private.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

extern "C" {
const char zo_version[] = "1";
const char zo_version_extra[] = "1";
}

namespace {

zo_realloc_func_t zo_realloc_hook = realloc;
zo_free_func_t zo_free_hook = free;

// Statically zeroed, so its first initialisation in zo_resolve starts with no flags, no buffers
// and no frame stack. zo_destroy zeroes it again, and the next call with a null handle sets it up
// afresh.
zo_handle_t zo_default_handle;
bool zo_default_inited;
const char *zo_program;
bool zo_locale_inited;

int zo_write_stdio(void *opaque, const char *text) {
  // fputs reports failure as EOF and success as any non-negative value; callers of zh_write test
  // only for a negative result, so both are folded to -1 or 0.
  return fputs(text, static_cast<FILE *>(opaque)) < 0 ? -1 : 0;
}
int zo_flush_stdio(void *opaque) {
  return fflush(static_cast<FILE *>(opaque));
}
void zo_close_stdio(void *opaque) {
  fclose(static_cast<FILE *>(opaque));
}

void zo_init_locale() {
  if (zo_locale_inited) return;
  // Set before the work and never cleared, so the process locale is touched at most once, however
  // many handles are created. zo_no_setlocale sets the same flag, so it only has an effect before
  // the first handle is initialised.
  zo_locale_inited = true;
  // POSIX order: LC_ALL overrides the category, which overrides LANG.
  const char *cp = nullptr;
  for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    cp = getenv(var);
    // A variable that is set but empty counts as unset: with LC_ALL="" and LANG="en_US.UTF-8" the
    // loop goes on to LANG. If none qualifies, cp ends as null and "C" is used.
    if (cp && *cp) break;
    cp = nullptr;
  }
  setlocale(LC_CTYPE, cp ? cp : "C");
}

// Expects h to be zeroed apart from style and flags: the buffers, the stack size and the flag
// tests below all read existing fields. Flags must be in place beforehand, because
// ZOF_COLOR_ALLOWED and ZOF_NO_ENV are consulted here.
void zo_init_handle(zo_handle_t *h) {
  h->zh_opaque = stdout;
  h->zh_write = zo_write_stdio;
  h->zh_flush = zo_flush_stdio;
  // With no close function, zo_destroy leaves stdout open even when ZOF_CLOSE_FP is set.
  h->zh_close = nullptr;

  if (isatty(fileno(stdout))) h->zh_flags |= ZOF_FLUSH_LINE;
  if ((h->zh_flags & ZOF_COLOR_ALLOWED) && isatty(1)) h->zh_flags |= ZOF_COLOR;

  zo_init_locale();

  zo_buf_init(&h->zh_data);
  zo_buf_init(&h->zh_fmt);

  // Options are applied while this flag is up, so a nested initialisation of the same handle skips
  // this block instead of parsing the environment again. The buffer setup above can be repeated,
  // since zo_buf_init only rewinds a buffer that already has storage.
  if (!(h->zh_iflags & ZOIF_INIT_IN_PROGRESS)) {
    h->zh_iflags |= ZOIF_INIT_IN_PROGRESS;
    h->zh_indent_by = 2;
    if (h->zh_stack_size < ZO_STACK_INITIAL) {
      auto *sp = static_cast<zo_frame_t *>(
          zo_mem_realloc(h->zh_stack, sizeof(zo_frame_t) * ZO_STACK_INITIAL));
      // On failure the old pointer and size stay as they were, and zo_stack_ensure tries again
      // when a frame is needed.
      if (sp) {
        memset(sp + h->zh_stack_size, 0,
               sizeof(zo_frame_t) * (ZO_STACK_INITIAL - h->zh_stack_size));
        h->zh_stack = sp;
        h->zh_stack_size = ZO_STACK_INITIAL;
      }
    }
    // Set-id programs do not take their output options (which may load an encoder) from
    // the environment of whoever started them.
    if (!(h->zh_flags & ZOF_NO_ENV)) {
      const char *env = secure_getenv("LIBZO_OPTIONS");
      if (env) zo_set_options(h, env);
    }
    h->zh_iflags &= ~ZOIF_INIT_IN_PROGRESS;
  }
}

} // namespace

// Memory

void *zo_mem_realloc(void *ptr, size_t size) {
  return zo_realloc_hook(ptr, size);
}
void zo_mem_free(void *ptr) {
  // The null test keeps a replacement free hook from ever being handed a null pointer.
  if (ptr) zo_free_hook(ptr);
}
char *zo_strdup(const char *s) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  char *cp = static_cast<char *>(zo_mem_realloc(nullptr, len));
  if (cp) memcpy(cp, s, len);
  return cp;
}

// Buffers

bool zo_buf_init(zo_buffer_t *b) {
  // Existing storage is kept and only rewound; its contents are discarded.
  if (b->zb_bufp) {
    b->zb_curp = b->zb_bufp;
    return true;
  }
  b->zb_bufp = static_cast<char *>(zo_mem_realloc(nullptr, ZO_BUFSIZ));
  b->zb_curp = b->zb_bufp;
  b->zb_size = b->zb_bufp ? ZO_BUFSIZ : 0;
  return b->zb_bufp != nullptr;
}

void zo_buf_free(zo_buffer_t *b) {
  zo_mem_free(b->zb_bufp);
  *b = zo_buffer_t{};
}

// Makes space for len more bytes plus a terminator. A false result leaves the buffer unchanged,
// because a failed realloc keeps the old block.
bool zo_buf_grow(zo_buffer_t *b, size_t len) {
  size_t used = b->zb_curp - b->zb_bufp;
  // The strict comparison reserves one byte for the terminator that zo_write_out stores at
  // zb_curp.
  if (b->zb_bufp && used + len < b->zb_size) return true;
  size_t need = used + len + 1;
  // Rounds up to a whole multiple of ZO_BUFSIZ. If used + len equals ZO_BUFSIZ, need is one more
  // and the size becomes twice ZO_BUFSIZ.
  size_t size = (need + ZO_BUFSIZ - 1) / ZO_BUFSIZ * ZO_BUFSIZ;
  char *cp = static_cast<char *>(zo_mem_realloc(b->zb_bufp, size));
  if (!cp) return false;
  b->zb_bufp = cp;
  // The block may have moved, so the write position is rebuilt from the saved offset.
  b->zb_curp = cp + used;
  b->zb_size = size;
  return true;
}

// Appends formatted text and returns its length without the terminator. A return of 0 covers both
// empty output and failure; in either case zb_curp has not moved.
int zo_buf_vprintf(zo_buffer_t *b, const char *fmt, va_list ap) {
  if (!zo_buf_room(b, 0)) return 0;
  size_t room = b->zb_size - zo_buf_len(b);
  va_list aq;
  // Formatting consumes a va_list, and a second pass may be needed, so each pass works on its own
  // copy and ap stays untouched.
  va_copy(aq, ap);
  int rc = vsnprintf(b->zb_curp, room, fmt, aq);
  va_end(aq);
  if (rc < 0) return 0;
  // vsnprintf returns the full length it wanted, excluding the terminator. A result equal to room
  // is therefore already truncated: 10 characters need 11 bytes.
  if (static_cast<size_t>(rc) >= room) {
    if (!zo_buf_room(b, rc)) {
      *b->zb_curp = '\0';
      return 0;
    }
    // Growing changes zb_size and may move the buffer, so the space is measured again before the
    // text is formatted from the start.
    room = b->zb_size - zo_buf_len(b);
    va_copy(aq, ap);
    rc = vsnprintf(b->zb_curp, room, fmt, aq);
    va_end(aq);
    if (rc < 0) return 0;
  }
  b->zb_curp += rc;
  return rc;
}

int zo_buf_printf(zo_buffer_t *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_buf_vprintf(b, fmt, ap);
  va_end(ap);
  return rc;
}

// Same two-pass scheme as zo_buf_vprintf, with the handle's own formatter if one is set. That
// formatter must follow the vsnprintf convention of returning the full length needed, and must
// tolerate being called twice for one piece of text.
int zo_buf_format(zo_handle_t *h, zo_buffer_t *b, const char *fmt, va_list ap) {
  if (!h->zh_formatter) return zo_buf_vprintf(b, fmt, ap);
  if (!zo_buf_room(b, 0)) return 0;
  size_t room = b->zb_size - zo_buf_len(b);
  va_list aq;
  va_copy(aq, ap);
  int rc = h->zh_formatter(h, b->zb_curp, room, fmt, aq);
  va_end(aq);
  if (rc < 0) return 0;
  if (static_cast<size_t>(rc) >= room) {
    if (!zo_buf_room(b, rc)) {
      *b->zb_curp = '\0';
      return 0;
    }
    room = b->zb_size - zo_buf_len(b);
    va_copy(aq, ap);
    rc = h->zh_formatter(h, b->zb_curp, room, fmt, aq);
    va_end(aq);
    if (rc < 0) return 0;
  }
  b->zb_curp += rc;
  return rc;
}

namespace {

// Length of the well-formed UTF-8 sequence at s (at most len bytes), 0 when there is none.
size_t zo_utf8_valid_len(const unsigned char *s, size_t len) {
  unsigned char c = s[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, so two-byte leads begin at 0xc2.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (len < n) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
  // For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
  uint32_t cp = c & (0x7f >> n);
  for (size_t i = 1; i < n; i++) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  // Rejects overlong encodings (e0 80 80 decodes to 0, below 0x800), values past the Unicode
  // limit, and UTF-16 surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

constexpr char zo_replacement[] = "\xef\xbf\xbd"; // U+FFFD

// Marks bytes that need a closer look, not bytes that are sure to change. High bytes are flagged
// for the three listed styles so that zo_buf_escape_from can check their UTF-8, and a valid
// sequence is then copied unchanged.
constexpr bool zo_escape_byte(zo_escape_t esc, int c) {
  bool high = c >= 0x80;
  switch (esc) {
  case ZO_ESC_XML:
    return high || c == '<' || c == '>' || c == '&' || c == '"' ||
           (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
  case ZO_ESC_JSON:
    return high || c == '\\' || c == '"' || c < 0x20;
  case ZO_ESC_SDPARAMS:
    return high || c == '\\' || c == '"' || c == ']';
  default:
    return false;
  }
}

constexpr zo_escape_table_t zo_make_escape_table() {
  zo_escape_table_t t{};
  for (int e = 0; e < 4; e++)
    for (int c = 0; c < 256; c++)
      t.special[e][c] = zo_escape_byte(static_cast<zo_escape_t>(e), c);
  return t;
}

} // namespace

// Without extern, a const object at namespace scope would have internal linkage and other sources
// could not refer to it.
extern const zo_escape_table_t zo_escapes = zo_make_escape_table();

// The structured styles and HTML get valid documents whatever the input: bytes that are not
// well-formed UTF-8 become U+FFFD; JSON writes other control characters as \u00XX; XML and
// HTML replace the control characters XML cannot carry (all but tab, newline, return).
int zo_buf_escape_from(zo_buffer_t *b, zo_escape_t esc, const char *s, size_t len, size_t at,
                       bool attr) {
  const bool *special = zo_escapes.special[esc];
  // Plain char may be signed, in which case bytes from 0x80 up would index the table with negative
  // numbers.
  const auto *us = reinterpret_cast<const unsigned char *>(s);
  int total = 0;
  // Bytes from start up to i are pending and are copied in one append when a replacement is found
  // or the input ends. Scanning begins at the at offset, but start is 0, so the bytes before it
  // are copied without being examined.
  size_t start = 0;
  for (size_t i = at; i < len;) {
    while (i < len && !special[us[i]])
      i++;
    if (i == len) break;
    const char *rep = nullptr;
    char two[3] = {'\\', s[i], '\0'};
    char hex[8];
    unsigned char c = us[i];
    size_t n = 1;
    if (c >= 0x80) {
      n = zo_utf8_valid_len(us + i, len - i);
      if (n == 3 && c == 0xef && us[i + 1] == 0xbf && us[i + 2] >= 0xbe && esc == ZO_ESC_XML)
        n = 0; // U+FFFE and U+FFFF are not XML characters
      if (n == 0) {
        rep = zo_replacement;
        // Only one byte is consumed, so each bad byte gets its own replacement. In XML, ef bf be
        // gives three of them: the lead is refused here, then the two stray continuation bytes
        // are.
        n = 1;
      }
    } else if (esc == ZO_ESC_XML) {
      if (c == '<')
        rep = "&lt;";
      else if (c == '>')
        rep = "&gt;";
      else if (c == '&')
        rep = "&amp;";
      else if (c == '"')
        rep = attr ? "&quot;" : nullptr;
      else
        rep = zo_replacement;
    } else if (esc == ZO_ESC_JSON) {
      if (c == '\\' || c == '"')
        rep = two;
      else if (c == '\n')
        rep = "\\n";
      else if (c == '\r')
        rep = "\\r";
      else {
        snprintf(hex, sizeof(hex), "\\u%04x", c);
        rep = hex;
      }
    } else {
      rep = two;
    }
    // The bytes turned out to be fine, such as valid UTF-8 or a quote outside an attribute. Moving
    // i but not start leaves them in the pending run.
    if (!rep) {
      i += n;
      continue;
    }
    total += zo_buf_append(b, s + start, i - start);
    total += zo_buf_append(b, rep, strlen(rep));
    i += n;
    start = i;
  }
  total += zo_buf_append(b, s + start, len - start);
  return total;
}

// Handles

zo_handle_t *zo_resolve(zo_handle_t *h) {
  if (h) return h;
  if (!zo_default_inited) {
    // Set before initialisation, so that a null handle resolved while options are being applied
    // finds this handle instead of recursing.
    zo_default_inited = true;
    zo_init_handle(&zo_default_handle);
  }
  return &zo_default_handle;
}

const char *zo_program_name() {
  return zo_program;
}

int zo_indent(const zo_handle_t *h) {
  if (!zo_pretty(h)) return 0;
  // Both factors are 16-bit: their product passes an int; a line's indent is a width too.
  long long rc = static_cast<long long>(h->zh_indent) * h->zh_indent_by;
  // For example, a level of 3 with a step of 2 gives 6 columns, or 8 once ZOIF_TOP_EMITTED is set,
  // before the cap is applied.
  if (h->zh_iflags & ZOIF_TOP_EMITTED) rc += h->zh_indent_by;
  return static_cast<int>(rc > ZO_MAX_WIDTH ? ZO_MAX_WIDTH : rc);
}

// Hands the buffered text to the writer and empties the buffer. Anchor state is reset even when
// there is nothing to write.
int zo_write_out(zo_handle_t *h) {
  zo_buffer_t *b = &h->zh_data;
  h->zh_iflags &= ~ZOIF_ANCHOR;
  h->zh_anchor_offset = h->zh_anchor_columns = h->zh_anchor_min_width = 0;
  if (!b->zb_bufp || b->zb_curp == b->zb_bufp) {
    h->zh_iflags &= ~ZOIF_UNITS_PENDING;
    return 0;
  }
  *b->zb_curp = '\0';
  int rc = h->zh_write ? h->zh_write(h->zh_opaque, b->zb_bufp) : 0;
  // The buffer is rewound whatever the writer returned, so text from a failed write is not kept
  // for a retry. Without a writer the text is dropped and the result is 0.
  b->zb_curp = b->zb_bufp;
  h->zh_iflags &= ~ZOIF_UNITS_PENDING;
  return rc;
}

// Makes zh_stack[depth] a valid index, or returns -1 with the stack unchanged. The stack may move,
// so frame pointers taken before the call must be fetched again.
int zo_stack_ensure(zo_handle_t *h, int depth) {
  if (depth < 0 || depth > ZO_DEPTH_MAX) {
    zo_handle_warn(h, "zo_depth_check: depth %d over the bound %d", depth, ZO_DEPTH_MAX);
    errno = EOVERFLOW;
    return -1;
  }
  if (h->zh_stack && h->zh_stack_size > depth) return 0;
  int count = depth + ZO_STACK_STEP;
  auto *sp = static_cast<zo_frame_t *>(zo_mem_realloc(h->zh_stack, sizeof(zo_frame_t) * count));
  if (!sp) {
    zo_handle_warn(h, "zo_depth_check: out of memory (%d)", count);
    return -1;
  }
  // Only the added tail is cleared; existing frames keep their contents.
  memset(sp + h->zh_stack_size, 0, sizeof(zo_frame_t) * (count - h->zh_stack_size));
  h->zh_stack = sp;
  h->zh_stack_size = count;
  return 0;
}

extern "C" {

zo_handle_t *zo_create(zo_style_t style, zo_flags_t flags) {
  auto *h = static_cast<zo_handle_t *>(zo_mem_realloc(nullptr, sizeof(zo_handle_t)));
  if (!h) return nullptr;
  // The allocation hook returns uninitialised memory, while zo_init_handle and zo_buf_init decide
  // by what the fields already hold.
  memset(h, 0, sizeof(*h));
  h->zh_style = style;
  h->zh_flags |= flags;
  zo_init_handle(h);
  h->zh_style = style; // the caller's style wins over LIBZO_OPTIONS
  return h;
}

zo_handle_t *zo_create_to_file(FILE *fp, zo_style_t style, zo_flags_t flags) {
  zo_handle_t *h = zo_create(style, flags);
  if (h) zo_set_writer(h, fp, zo_write_stdio, zo_close_stdio, zo_flush_stdio);
  return h;
}

void zo_destroy(zo_handle_t *h) {
  bool is_default = (h == nullptr);
  h = zo_resolve(h);
  // Write out what is buffered; the encoder is not told (no operation is sent).
  if (zo_write_out(h) >= 0 && h->zh_flush) h->zh_flush(h->zh_opaque);
  // Installing a close function is not enough: the stream is closed only if ZOF_CLOSE_FP is set,
  // otherwise it stays with the caller.
  if (h->zh_close && (h->zh_flags & ZOF_CLOSE_FP)) h->zh_close(h->zh_opaque);
  zo_clear_stack(h);
  zo_parsed_free(h);
  zo_mem_free(h->zh_stack);
  zo_buf_free(&h->zh_data);
  zo_buf_free(&h->zh_fmt);
  zo_buf_free(&h->zh_predicate);
  zo_buf_free(&h->zh_attrs);
  zo_buf_free(&h->zh_color_buf);
  zo_mem_free(h->zh_version);
  zo_mem_free(h->zh_leading_xpath);
  zo_mem_free(h->zh_gt_domain);
  if (is_default || h == &zo_default_handle) {
    // The default handle is static storage, so it is zeroed for reuse instead of being freed.
    memset(&zo_default_handle, 0, sizeof(zo_default_handle));
    zo_default_inited = false;
  } else {
    zo_mem_free(h);
  }
}

// Only swaps the callbacks. The previous stream is neither flushed nor closed, and text still in
// zh_data goes to the new writer.
void zo_set_writer(zo_handle_t *h, void *opaque, zo_write_func_t write, zo_close_func_t close,
                   zo_flush_func_t flush) {
  h = zo_resolve(h);
  h->zh_opaque = opaque;
  h->zh_write = write;
  h->zh_close = close;
  h->zh_flush = flush;
}

int zo_set_file_h(zo_handle_t *h, FILE *fp) {
  h = zo_resolve(h);
  if (!fp) {
    zo_handle_warn(h, "zo_set_file: NULL fp");
    return -1;
  }
  zo_set_writer(h, fp, zo_write_stdio, zo_close_stdio, zo_flush_stdio);
  return 0;
}

int zo_set_file(FILE *fp) {
  return zo_set_file_h(nullptr, fp);
}

void zo_set_formatter(zo_handle_t *h, zo_formatter_t formatter, zo_checkpointer_t checkpointer) {
  h = zo_resolve(h);
  h->zh_formatter = formatter;
  h->zh_checkpointer = checkpointer;
}

void zo_set_style(zo_handle_t *h, zo_style_t style) {
  zo_resolve(h)->zh_style = style;
}
zo_style_t zo_get_style(zo_handle_t *h) {
  return zo_resolve(h)->zh_style;
}

int zo_set_style_name(zo_handle_t *h, const char *name) {
  if (!name) return -1;
  int style = zo_style_by_name(name, strlen(name));
  if (style < 0) return -1;
  zo_set_style(h, static_cast<zo_style_t>(style));
  return 0;
}

void zo_set_flags(zo_handle_t *h, zo_flags_t flags) {
  zo_resolve(h)->zh_flags |= flags;
}
void zo_clear_flags(zo_handle_t *h, zo_flags_t flags) {
  zo_resolve(h)->zh_flags &= ~flags;
}
zo_flags_t zo_get_flags(zo_handle_t *h) {
  return zo_resolve(h)->zh_flags;
}

void zo_set_info(zo_handle_t *h, const zo_info_t *info, int count) {
  h = zo_resolve(h);
  // A negative count asks for the table to be measured, which requires a last entry whose zi_name
  // is null. The handle keeps the pointer, so the table must outlive its use.
  if (info && count < 0) {
    count = 0;
    while (info[count].zi_name)
      count++;
  }
  h->zh_info = info;
  h->zh_info_count = info ? count : 0;
}

void zo_set_leading_xpath(zo_handle_t *h, const char *path) {
  h = zo_resolve(h);
  zo_mem_free(h->zh_leading_xpath);
  h->zh_leading_xpath = zo_strdup(path);
}

void zo_set_version_h(zo_handle_t *h, const char *version) {
  h = zo_resolve(h);
  // Silently ignores a null version, one containing a double quote, and handles whose style is not
  // structured.
  if (!version || strchr(version, '"') || !zo_is_structured(h)) return;
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_version) ops->zso_version(h, version);
}

void zo_set_version(const char *version) {
  zo_set_version_h(nullptr, version);
}

void zo_set_private(zo_handle_t *h, void *opaque) {
  zo_resolve(h)->zh_private = opaque;
}
void *zo_get_private(zo_handle_t *h) {
  return zo_resolve(h)->zh_private;
}

zo_encoder_func_t zo_get_encoder(zo_handle_t *h) {
  return zo_resolve(h)->zh_encoder;
}

// Both hooks must belong together, and be set before anything is allocated: memory obtained from
// the earlier hook would otherwise be released through the new one.
void zo_set_allocator(zo_realloc_func_t realloc_func, zo_free_func_t free_func) {
  zo_realloc_hook = realloc_func;
  zo_free_hook = free_func;
}

void zo_free(void *ptr) {
  zo_mem_free(ptr);
}

void zo_set_program(const char *name) {
  // The pointer is stored without a copy, so the string must stay valid while zo_program_name is
  // in use.
  zo_program = name;
}
void zo_no_setlocale(void) {
  zo_locale_inited = true;
}

int zo_flush_h(zo_handle_t *h) {
  h = zo_resolve(h);
  const zo_style_ops_t *ops = zo_style_ops(h);
  // Runs ahead of the write so that any text the style adds to zh_data leaves in this same flush.
  if (ops->zso_flush) ops->zso_flush(h);
  int rc = zo_write_out(h);
  if (rc < 0) return rc;
  if (h->zh_flush && h->zh_flush(h->zh_opaque) < 0) return -1;
  return 0;
}

int zo_flush(void) {
  return zo_flush_h(nullptr);
}

// Advances by depth levels relative to the current position and returns the resulting indent
// level, not the depth. On failure it returns -1 and both counters are unchanged.
int zo_set_depth(zo_handle_t *h, int depth) {
  h = zo_resolve(h);
  if (depth < 0) {
    errno = EINVAL;
    return -1;
  }
  // Neither the depth nor the 16-bit indent level may pass its bound.
  if (depth > ZO_DEPTH_MAX - h->zh_depth || depth > UINT16_MAX - h->zh_indent) {
    errno = EOVERFLOW;
    return -1;
  }
  if (zo_stack_ensure(h, h->zh_depth + depth) < 0) return -1;
  h->zh_depth += depth;
  h->zh_indent += depth;
  return h->zh_indent;
}

void zo_dump_stack(zo_handle_t *h) {
  h = zo_resolve(h);
  fprintf(stderr, "Stack dump:\n");
  // zh_depth is itself the index of the top frame, so the loop includes it; frame 0 is not
  // printed.
  for (int i = 1; i <= h->zh_depth; i++) {
    const zo_frame_t *f = &h->zh_stack[i];
    fprintf(stderr, "   [%d] %s '%s' [%x]\n", i, zo_state_name(f->zs_state),
            f->zs_name ? f->zs_name : "--", f->zs_flags);
  }
}

} // extern "C"
