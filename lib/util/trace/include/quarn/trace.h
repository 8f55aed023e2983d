/* Trace files: size-limited text files rotated into numbered, compressed
 * generations, with flag words, a match filter and a memory ring. */
#ifndef QUARN_TRACE_H
#define QUARN_TRACE_H

#include <regex.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Aux flag bits. */
#define TRACE_AUX_USEC 1       /* six fractional digits in the time stamp */
#define TRACE_AUX_NOCOMPRESS 2 /* rotated files stay uncompressed */
#define TRACE_AUX_NOTIME 4     /* no time stamp */
#define TRACE_AUX_MEMTIME 8    /* print the memory ring's time value */
#define TRACE_AUX_MSEC 16      /* three fractional digits (without TRACE_AUX_USEC) */

/* Flag values: bits 8-14 the flag number (0x7f: all), bit 15 log as well,
 * the low byte the syslog priority for that. */
#define TRACE_FLAG(n) (((unsigned)(n)&0x7f) << 8)
#define TRACE_ALL 0x7f00u
#define TRACE_LOG 0x8000u

/* rotate_log flags */
#define ROTATE_FORCE 1
#define ROTATE_COMPRESS 2

typedef struct memtrace {
  char *mt_buf;
  uint32_t mt_size;
  uint32_t mt_prev_size;
  char *mt_pos;
  uint32_t mt_wraps;
  uint32_t mt_lines;
  int mt_time;
} memtrace_t;

typedef struct trace_file {
  uint32_t tf_flags;
  uint32_t tf_aux_flags;
  FILE *tf_stream;
  char *tf_path;
  int tf_fd;
  uint32_t tf_size;
  uint32_t tf_max_size;
  int tf_max_files;
  uint16_t tf_mode;
  int tf_match_mode; /* 0 none, 1 drop matching lines, 2 keep only matching */
  regex_t tf_match;
  char *tf_buf;
  uint32_t tf_buf_size;
  uint8_t tf_file_enabled;
  uint8_t tf_disk_full;
  memtrace_t *tf_mem;
} trace_file_t;

trace_file_t *trace_file_open(trace_file_t *h, const char *path, uint32_t max_size, int max_files);
trace_file_t *trace_file_open_buffered(trace_file_t *h, const char *path, uint32_t max_size,
                                       int max_files, char *buf, uint32_t buf_size);
trace_file_t *trace_memory_open(trace_file_t *h);
void trace_file_close(trace_file_t *h);
int trace_file_remove_all(trace_file_t *h, const char *path);

void trace_flag_set(trace_file_t *h, unsigned value);
void trace_flag_clear(trace_file_t *h, unsigned value);
int trace_flag_is_set(trace_file_t *h, unsigned value);
int trace_flags_are_set(trace_file_t *h);
void trace_aux_flags_set(trace_file_t *h, uint32_t word);
void trace_aux_flags_clear(trace_file_t *h, uint32_t bits);

void tracev_event(trace_file_t *h, unsigned value, const char *tag, const char *const *attrs,
                  const char *fmt, va_list ap) __attribute__((format(printf, 5, 0)));
void trace_event(trace_file_t *h, unsigned value, const char *tag, const char *const *attrs,
                 const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void tracev(trace_file_t *h, unsigned value, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void trace(trace_file_t *h, unsigned value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Builds one line in buf (trace_buf_resize() bytes); *len gets its counted
 * length (through the newline, plus 1). */
char *trace_format_msg_r(trace_file_t *h, char *buf, int *len, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
/* The same in a new heap buffer that the caller frees. */
char *trace_format_msg(trace_file_t *h, int *len, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

int trace_set_file_match(trace_file_t *h, const char *pattern);
int trace_set_file_perms(trace_file_t *h, mode_t mode);
void trace_file_flush(trace_file_t *h);
int trace_fileno(trace_file_t *h);
FILE *trace_fileptr(trace_file_t *h);
int trace_buf_resize(int size);
int rotate_log(const char *path, int files, int flags);

memtrace_t *set_mem_trace(memtrace_t *m, int kb);
char *in_memtrace_init(memtrace_t *m);
void memtrace(memtrace_t *m, const char *line);
void memtrace_wrap(memtrace_t *m);
void clear_mem_trace(memtrace_t *m);
void set_memtrace_time(int value, memtrace_t *m);

extern FILE *debug_log;
void debug_init(const char *path);
void dbgpr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dbgprv(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void dbgpr_set_trace_file(trace_file_t *h);

#ifdef __cplusplus
}
#endif
#endif
