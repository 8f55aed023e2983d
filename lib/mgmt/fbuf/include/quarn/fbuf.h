/* Buffered input stream over a descriptor: lines, character data and a pull
 * scanner for the XML streams of the management protocol. */
#ifndef QUARN_FBUF_H
#define QUARN_FBUF_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reader flag bits. */
#define FBUF_EOF 0x0001           /* end of input seen */
#define FBUF_IN_TAG 0x0002        /* the next XML token starts inside a tag */
#define FBUF_SKIP_CR 0x0004       /* skip one CR at the start of the next input */
#define FBUF_SKIP_LF 0x0008       /* skip one LF at the start of the next input */
#define FBUF_COUNT_LINES 0x0010   /* count lines */
#define FBUF_CLOSE_FD 0x0020      /* close the descriptor with the reader */
#define FBUF_NBSOCK 0x0040        /* passed by the management socket; not used here */
#define FBUF_XML_EOF 0x0080       /* end of input seen while scanning XML */
#define FBUF_CDATA 0x0100         /* character-data mode */
#define FBUF_UNGOT 0x0200         /* data was pushed back */
#define FBUF_WAS_NBIO 0x0400      /* the descriptor was non-blocking when the reader was made */
#define FBUF_NOOP_AFTER_LF 0x0800 /* with FBUF_SKIP_LF: no-op when input ends after the LF */

/* Call flags of the XML scanner. */
#define FBUF_XML_SPAN_LINES 1 /* character data may span lines */
#define FBUF_XML_KEEP_SPACE 2 /* keep leading white space */
#define FBUF_XML_NO_PREFIX 4  /* do not split namespace prefixes */

/* XML token types. */
#define FBUF_XML_UNKNOWN 0
#define FBUF_XML_ERROR 1
#define FBUF_XML_PROC_INSN 2
#define FBUF_XML_OPEN 3
#define FBUF_XML_DATA 4
#define FBUF_XML_CLOSE 5
#define FBUF_XML_COMMENT 6
#define FBUF_XML_EOFTOK 7
#define FBUF_XML_EMPTY_TAG 8
#define FBUF_XML_ABORT 9
#define FBUF_XML_NOOP 10
#define FBUF_XML_MARKER 11

extern const char *const fbuf_xml_type_names[13];

typedef struct fbuf_s fbuf_t;
typedef void (*fbuf_trace_fn)(fbuf_t *fbp, const char *data, size_t len);
typedef void (*fbuf_record_fn)(fbuf_t *fbp, const char *line, size_t len);
typedef void (*fbuf_fd2_fn)(int fd);

struct fbuf_s {
  int fb_fd;
  uint32_t fb_flags;
  char *fb_buf; /* fb_size + 1 bytes */
  char *fb_ptr; /* read position */
  uint32_t fb_size;
  uint32_t fb_limit; /* largest buffer size; 0: fbuf_line_max() */
  int32_t fb_left;   /* bytes pending at fb_ptr */
  int fb_token_line;
  int fb_line;
  int fb_timeout; /* seconds; 0 waits for ever */
  fbuf_trace_fn fb_trace;
  void *fb_trace_ctx;
  fbuf_record_fn fb_record;
  char *fb_carry;       /* NULL or the unterminated end of the last chunk */
  size_t fb_carry_len;  /* its length */
  size_t fb_carry_size; /* bytes allocated for it */
  pid_t fb_pid;         /* 0, the command, or the negated process group of a pipeline */
  int fb_fd2;           /* -1 or the read end of the children's standard-error pipe */
  fbuf_fd2_fn fb_fd2_handler;
};

fbuf_t *fbuf_fdopen(int fd, uint32_t flags);
fbuf_t *fbuf_open(const char *path);
fbuf_t *fbuf_popen(const char *path, ...) __attribute__((sentinel));
fbuf_t *fbuf_popen2(fbuf_fd2_fn handler, const char *path, ...) __attribute__((sentinel));
/* Commands as path, arguments..., NULL, each; the list ends with a NULL path. */
fbuf_t *fbuf_pipe_popen(fbuf_fd2_fn handler, const char *path, ...);
void fbuf_pclose(fbuf_t *fbp, int *status);
void fbuf_close(fbuf_t *fbp);

char *fbuf_gets(fbuf_t *fbp);
char *fbuf_gets_ex(fbuf_t *fbp, int retries);
int fbuf_ungets(fbuf_t *fbp, int count);
char *fbuf_get_data_line(fbuf_t *fbp, int *lenp);
int fbuf_is_leading(fbuf_t *fbp, const char *text);
int fbuf_has_pending(fbuf_t *fbp);
int fbuf_get_bytes_outstanding(fbuf_t *fbp);
int fbuf_is_aborting(fbuf_t *fbp);
char *fbuf_get_xml_namespace(fbuf_t *fbp, int *typep, char **prefixp, char **attrsp,
                             unsigned flags);
char *fbuf_get_xml(fbuf_t *fbp, int *typep, char **attrsp, unsigned flags);
const char *fbuf_xml_type(int type);

int fbuf_trace_tagged(fbuf_t *fbp, FILE *fp, const char *tag);
void fbuf_record_data(fbuf_t *fbp, fbuf_record_fn hook);

/* The bound of readers whose fb_limit is 0: the largest buffer, so the
 * longest line (with its LF) or XML token they take. Past it the input ends:
 * the read gives nothing with errno EMSGSIZE, logged with the bound. The
 * build setting QUARN_FBUF_LINE_MAX (1 MiB); fbuf_set_line_max changes it
 * for the process, 0 restores the build's. */
uint32_t fbuf_line_max(void);
void fbuf_set_line_max(uint32_t bytes);

/* For event-driven callers: 1 when a whole line (or an unterminated last line
 * at end of input) is pending. */
int fbuf_has_line(fbuf_t *fbp);
/* Reads once what the descriptor holds now, without waiting: bytes read, 0
 * at end of input or when nothing was there. */
int fbuf_read_ready(fbuf_t *fbp);

#ifdef __cplusplus
}
#endif
#endif
