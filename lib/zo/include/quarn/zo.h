/* libzo: structured output (text, XML, JSON, HTML, sdparams, encoders). */
#ifndef QUARN_ZO_H
#define QUARN_ZO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface for output that is written once and rendered in the style set on a
   handle. A handle carries the style, the ZOF_ flags and the writer callbacks, and many calls come
   in pairs, one with a handle argument and one without. The emit calls parse their format string
   into zo_field_info_t records and hand the variadic arguments to the fields in order. An encoder
   is a callback that receives ZO_OP_ operations, and a loadable one supplies it through
   zo_encoder_library_init_t. */
typedef struct zo_handle_s zo_handle_t;
/* 64 bits wide, with ULL on the ZOF_ constants, so that ~flag keeps the upper half set when a flag
   is masked out. A 32-bit unsigned constant would be inverted first and then widened with zeros. */
typedef uint64_t zo_flags_t;
typedef uint16_t zo_style_t;

/* Styles */
#define ZO_STYLE_TEXT 0
#define ZO_STYLE_XML 1
#define ZO_STYLE_JSON 2
#define ZO_STYLE_HTML 3
#define ZO_STYLE_SDPARAMS 4
#define ZO_STYLE_ENCODER 5

/* Option flags */
#define ZOF_CLOSE_FP 0x1ULL            /* call the close callback in zo_destroy */
#define ZOF_PRETTY 0x2ULL              /* "pretty", P */
#define ZOF_LOG_SYSLOG 0x4ULL          /* "log-syslog" */
#define ZOF_WARN 0x10ULL               /* "warn", W */
#define ZOF_XPATH 0x20ULL              /* "xpath", x */
#define ZOF_INFO 0x40ULL               /* "info", I */
#define ZOF_WARN_XML 0x80ULL           /* "warn-xml" */
#define ZOF_NO_ENV 0x100ULL            /* do not read LIBZO_OPTIONS */
/* An emit then leaves the argument list alone for fields with the "argument" modifier and uses an
   empty content. It also keeps values off the style's plain renderer. */
#define ZOF_NO_VA_ARG 0x200ULL         /* the formatter steps through the arguments */
#define ZOF_DTRT 0x400ULL              /* "dtrt" */
#define ZOF_KEYS 0x800ULL              /* "keys", k */
#define ZOF_IGNORE_CLOSE 0x1000ULL     /* "ignore-close" */
#define ZOF_NOT_FIRST 0x2000ULL        /* "not-first" */
#define ZOF_NO_LOCALE 0x4000ULL        /* "no-locale" */
#define ZOF_NO_TOP 0x10000ULL          /* "no-top" */
#define ZOF_UNITS 0x40000ULL           /* "units", U */
#define ZOF_UNDERSCORES 0x100000ULL    /* "underscores", u */
/* When a plural field drops one of its two forms, the emit subtracts the dropped width from the
   column count it returns. */
#define ZOF_COLUMNS 0x200000ULL        /* "columns" */
/* Flushes at the end of every successful emit unless an anchor is open. Without it an emit flushes
   once more than 7680 bytes are buffered. */
#define ZOF_FLUSH 0x400000ULL          /* "flush", f */
/* Flushes after each line end inside an emit, except in styles marked ZSC_NO_LINE_FLUSH and while
   fields are being reordered. */
#define ZOF_FLUSH_LINE 0x800000ULL     /* F */
#define ZOF_NO_CLOSE 0x1000000ULL      /* zo_finish does not close open frames */
#define ZOF_COLOR_ALLOWED 0x2000000ULL /* "color", c */
#define ZOF_COLOR 0x4000000ULL         /* colours active */
#define ZOF_NO_HUMANIZE 0x8000000ULL   /* "no-humanize", n */
#define ZOF_LOG_GETTEXT 0x10000000ULL  /* "log-gettext", g */
#define ZOF_UTF8 0x20000000ULL         /* text style in UTF-8 */
/* Acts as if each emit had passed ZOEF_RETAIN, so format strings must stay unchanged at their
   address. ZOF_RETAIN_NONE wins when both are set. */
#define ZOF_RETAIN_ALL 0x40000000ULL   /* "retain" */
/* Also turns off the handle's own store of parsed formats, so a format string is parsed again at
   each emit. */
#define ZOF_RETAIN_NONE 0x80000000ULL  /* "no-retain" */

/* Encoder operations */
#define ZO_OP_UNKNOWN 0
/* Operations are consecutive numbers, not bits: compare them, do not mask them. */
#define ZO_OP_CREATE 1
#define ZO_OP_OPEN_CONTAINER 2
#define ZO_OP_CLOSE_CONTAINER 3
#define ZO_OP_OPEN_LIST 4
#define ZO_OP_CLOSE_LIST 5
#define ZO_OP_OPEN_LEAF_LIST 6
#define ZO_OP_CLOSE_LEAF_LIST 7
#define ZO_OP_OPEN_INSTANCE 8
#define ZO_OP_CLOSE_INSTANCE 9
#define ZO_OP_STRING 10
#define ZO_OP_CONTENT 11
#define ZO_OP_FINISH 12
#define ZO_OP_FLUSH 13
#define ZO_OP_DESTROY 14
#define ZO_OP_ATTRIBUTE 15
#define ZO_OP_VERSION 16

typedef int (*zo_write_func_t)(void *opaque, const char *text);
typedef void (*zo_close_func_t)(void *opaque);
typedef int (*zo_flush_func_t)(void *opaque);
/* Setting a formatter sends values through the general renderer instead of the style's plain one. */
typedef int (*zo_formatter_t)(zo_handle_t *h, char *out, size_t room, const char *fmt, va_list ap);
typedef int (*zo_checkpointer_t)(zo_handle_t *h, va_list ap, int restore);
typedef void *(*zo_realloc_func_t)(void *ptr, size_t size);
typedef void (*zo_free_func_t)(void *ptr);

/* Name and value can each be null, so a handler tests them before use, as the test encoder does.
   The operation is unsigned here but an int in zo_encoder_op_name. */
typedef int (*zo_encoder_func_t)(zo_handle_t *h, unsigned op, const char *name, const char *value,
                                 void *priv);

typedef struct zo_info_s {
  const char *zi_name;
  const char *zi_type;
  const char *zi_help;
} zo_info_t;

typedef struct zo_encoder_node_s zo_encoder_node_t;

/* A module compares zei_version with the ZO_ENCODER_VERSION it was built with before it writes
   zei_handler, and returns -1 on a mismatch. */
typedef struct zo_encoder_init_args_s {
  int zei_version;               /* libzo passes ZO_ENCODER_VERSION */
  zo_encoder_func_t zei_handler; /* set by the library */
} zo_encoder_init_args_t;

#define ZO_ENCODER_VERSION 1
/* Must match the exported symbol letter for letter. A module written in C++ needs extern "C" on
   the function, or name mangling would change the symbol. */
#define ZO_ENCODER_LIBRARY_INIT "zo_encoder_library_init"
typedef int (*zo_encoder_library_init_t)(zo_encoder_init_args_t *args);

extern const char zo_version[];
extern const char zo_version_extra[];

/* Handles */
zo_handle_t *zo_create(zo_style_t style, zo_flags_t flags);
zo_handle_t *zo_create_to_file(FILE *fp, zo_style_t style, zo_flags_t flags);
void zo_destroy(zo_handle_t *h);
void zo_set_writer(zo_handle_t *h, void *opaque, zo_write_func_t write, zo_close_func_t close,
                   zo_flush_func_t flush);
int zo_set_file_h(zo_handle_t *h, FILE *fp);
int zo_set_file(FILE *fp);
void zo_set_formatter(zo_handle_t *h, zo_formatter_t formatter, zo_checkpointer_t checkpointer);
void zo_set_style(zo_handle_t *h, zo_style_t style);
zo_style_t zo_get_style(zo_handle_t *h);
int zo_set_style_name(zo_handle_t *h, const char *name);
void zo_set_flags(zo_handle_t *h, zo_flags_t flags);
void zo_clear_flags(zo_handle_t *h, zo_flags_t flags);
zo_flags_t zo_get_flags(zo_handle_t *h);
int zo_set_options(zo_handle_t *h, const char *options);
int zo_parse_args(int argc, char **argv);
void zo_set_info(zo_handle_t *h, const zo_info_t *info, int count);
void zo_set_leading_xpath(zo_handle_t *h, const char *path);
void zo_set_version_h(zo_handle_t *h, const char *version);
void zo_set_version(const char *version);
void zo_set_private(zo_handle_t *h, void *opaque);
void *zo_get_private(zo_handle_t *h);
void zo_set_encoder(zo_handle_t *h, zo_encoder_func_t encoder);
zo_encoder_func_t zo_get_encoder(zo_handle_t *h);
void zo_set_allocator(zo_realloc_func_t realloc_func, zo_free_func_t free_func);
void zo_set_program(const char *name);
void zo_no_setlocale(void);
int zo_flush_h(zo_handle_t *h);
int zo_flush(void);
int zo_set_depth(zo_handle_t *h, int depth);
void zo_dump_stack(zo_handle_t *h);

/* Containers, lists, instances, markers */
int zo_open_container(const char *name);
/* In this group an h in the suffix adds the handle as first argument, and the close calls with a d
   take no name. */
int zo_open_container_h(zo_handle_t *h, const char *name);
int zo_open_container_d(const char *name);
int zo_open_container_hd(zo_handle_t *h, const char *name);
int zo_close_container(const char *name);
int zo_close_container_h(zo_handle_t *h, const char *name);
int zo_close_container_d(void);
int zo_close_container_hd(zo_handle_t *h);
int zo_open_list(const char *name);
int zo_open_list_h(zo_handle_t *h, const char *name);
int zo_open_list_d(const char *name);
int zo_open_list_hd(zo_handle_t *h, const char *name);
int zo_close_list(const char *name);
int zo_close_list_h(zo_handle_t *h, const char *name);
int zo_close_list_d(void);
int zo_close_list_hd(zo_handle_t *h);
int zo_open_instance(const char *name);
int zo_open_instance_h(zo_handle_t *h, const char *name);
int zo_open_instance_d(const char *name);
int zo_open_instance_hd(zo_handle_t *h, const char *name);
int zo_close_instance(const char *name);
int zo_close_instance_h(zo_handle_t *h, const char *name);
int zo_close_instance_d(void);
int zo_close_instance_hd(zo_handle_t *h);
int zo_open_marker(const char *name);
int zo_open_marker_h(zo_handle_t *h, const char *name);
int zo_close_marker(const char *name);
int zo_close_marker_h(zo_handle_t *h, const char *name);
int zo_finish_h(zo_handle_t *h);
int zo_finish(void);
/* Takes and returns nothing, so it can be passed straight to atexit. */
void zo_finish_atexit(void);

/* XML attributes for the next element */
int zo_attr(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int zo_attr_h(zo_handle_t *h, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int zo_attr_hv(zo_handle_t *h, const char *name, const char *fmt, va_list ap);

/* Encoder registry */
zo_encoder_node_t *zo_encoder_register(const char *name, zo_encoder_func_t func);
void zo_encoder_unregister(const char *name);
void zo_encoder_path_add(const char *path);
int zo_encoder_init(zo_handle_t *h, const char *name);
zo_handle_t *zo_encoder_create(const char *name, zo_flags_t flags);
int zo_encoder_handle(zo_handle_t *h, int op, const char *name, const char *value);
const char *zo_encoder_op_name(int op);
void zo_encoders_clean(void);

/* Warnings and errors */
void zo_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zo_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zo_warn_c(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zo_warn_hc(zo_handle_t *h, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Declared noreturn, so the implementation must not come back: returning from such a function is
   undefined behaviour. */
void zo_errx(int eval, const char *fmt, ...) __attribute__((noreturn, format(printf, 2, 3)));
void zo_err(int eval, const char *fmt, ...) __attribute__((noreturn, format(printf, 2, 3)));
void zo_errc(int eval, int code, const char *fmt, ...)
    __attribute__((noreturn, format(printf, 3, 4)));

/* Field descriptors and emit */
#define ZOEF_RETAIN 0x1 /* keep the parsed format (the string must not change) */

/* The pointers lead into the format string or to a static "%s", and the parts are not
   NUL-terminated: read each with its length. The format must outlive the record. */
typedef struct zo_field_info_s {
  uint32_t zfi_flags;
  uint8_t zfi_ftype; /* role letter, '\n', '+' (text) or '{' (literal); 0 ends a list */
  /* The opening brace of a field. For a literal it is the second brace, because the inner pair is
     printed: "{{ab}}" gives the four characters "{ab}". */
  const char *zfi_start;
  /* Null when the content is empty, as in "{P:/%s}". */
  const char *zfi_content;
  /* Null when none was written and no default applies. An empty format, as in "{:x/}", is not null
     and has length 0. */
  const char *zfi_format;
  const char *zfi_encoding;
  const char *zfi_next;
  unsigned zfi_len;
  unsigned zfi_clen;
  unsigned zfi_flen;
  unsigned zfi_elen;
  /* 0 in every record when the format numbers no field; otherwise each record has a number, text
     and line ends included. */
  unsigned zfi_fnum;
} zo_field_info_t;

typedef void (*zo_simplify_field_func_t)(const char *content, size_t len, int plural);

/* Carries no printf attribute because a compiler could not check it: "{:name}" holds no percent
   sign and still takes one string argument. Returns the column count, or -1 on failure. */
int zo_emit(const char *fmt, ...);
int zo_emit_h(zo_handle_t *h, const char *fmt, ...);
/* Works on a copy of ap, so the caller's list is not advanced and the caller still ends it with
   va_end. */
int zo_emit_hv(zo_handle_t *h, const char *fmt, va_list ap);
int zo_emit_f(unsigned flags, const char *fmt, ...);
int zo_emit_hf(zo_handle_t *h, unsigned flags, const char *fmt, ...);
int zo_emit_hvf(zo_handle_t *h, unsigned flags, const char *fmt, va_list ap);
/* Renders one field without a format string to parse. A null rolmod means a value, and an empty
   content counts as none. */
int zo_emit_field_hv(zo_handle_t *h, const char *rolmod, const char *content, const char *fmt,
                     const char *efmt, va_list ap);
int zo_emit_field(const char *rolmod, const char *content, const char *fmt, const char *efmt, ...);
int zo_emit_field_h(zo_handle_t *h, const char *rolmod, const char *content, const char *fmt,
                    const char *efmt, ...);
/* Must not run while an emit is rendering a retained format, since that emit reads the cached
   records in place. */
void zo_retain_clear_all(void);
void zo_retain_clear(const char *fmt);
/* Returns a newly allocated string, or null when fmt is null, does not parse or memory is short.
   The content given to func is not NUL-terminated, so func must use the length. */
char *zo_simplify_format(zo_handle_t *h, const char *fmt, int with_numbers,
                         zo_simplify_field_func_t func);
/* The array must end with a record of type 0, which stops the loop. */
void zo_dump_fields(zo_field_info_t *fields);
void zo_free(void *ptr);

/* Humanized numbers */
#define ZO_HN_DECIMAL 0x1
/* These are bits and can be combined with |. */
#define ZO_HN_NOSPACE 0x2
#define ZO_HN_B 0x4
#define ZO_HN_DIVISOR_1000 0x8
int zo_humanize_number(char *buf, size_t len, int64_t number, const char *suffix, int scale,
                       int flags);

/* Errors and messages in the output */
void zo_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zo_error_h(zo_handle_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zo_error_hv(zo_handle_t *h, const char *fmt, va_list ap);
void zo_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zo_message_e(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zo_message_c(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zo_message_hc(zo_handle_t *h, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void zo_message_hcv(zo_handle_t *h, int code, const char *fmt, va_list ap);
void zo_emit_warnx(const char *fmt, ...);
void zo_emit_warn(const char *fmt, ...);
void zo_emit_warn_c(int code, const char *fmt, ...);
void zo_emit_warn_hc(zo_handle_t *h, int code, const char *fmt, ...);
void zo_emit_warn_hcv(zo_handle_t *h, int as_warning, int code, const char *fmt, va_list ap);
void zo_emit_errx(int eval, const char *fmt, ...) __attribute__((noreturn));
void zo_emit_err(int eval, const char *fmt, ...) __attribute__((noreturn));
void zo_emit_errc(int eval, int code, const char *fmt, ...) __attribute__((noreturn));
void zo_emit_err_v(int eval, int code, const char *fmt, va_list ap) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
