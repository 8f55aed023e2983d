/* Buffered, queued output stream over a descriptor: what cannot be written
 * now is queued in chunks and written by a later write or flush, or by the
 * process-wide flush pass. */
#ifndef QUARN_FWBUF_H
#define QUARN_FWBUF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writer and call flag bits. */
#define FWBUF_FAILED 0x0002       /* a write failed hard */
#define FWBUF_ON_LIST 0x0004      /* on the process-wide flush list */
#define FWBUF_SYNC 0x0008         /* write through: flush before returning */
#define FWBUF_CLOSE 0x0010        /* close when drained */
#define FWBUF_CLOSED 0x0020       /* descriptor closed */
#define FWBUF_FORCE 0x0040        /* destroy even though output is left */
#define FWBUF_LF 0x0080           /* each piece ends with LF */
#define FWBUF_CRLF 0x0100         /* each piece ends with CR LF */
#define FWBUF_RAW 0x0200          /* no line-end handling */
#define FWBUF_NBIO 0x0400         /* never wait; at most 1,024 bytes per write */
#define FWBUF_DISCARD 0x0800      /* flushing drops the queued bytes */
#define FWBUF_IN_PASS 0x40000000u /* internal: inside the flush-everything pass */

typedef struct fwb_chunk {
  struct fwb_chunk *fc_next;
  struct fwb_chunk **fc_prevp;
  char *fc_buf;
  char *fc_wptr; /* end of the data */
  char *fc_rptr; /* start of the unwritten data */
  uint32_t fc_size;
} fwb_chunk_t;

typedef struct fwb_queue {
  fwb_chunk_t *fq_first;
  fwb_chunk_t **fq_lastp;
} fwb_queue;

typedef struct fwbuf_s fwbuf_t;
typedef void (*fwbuf_close_fn)(fwbuf_t *fwbp, void *arg);
typedef void (*fwbuf_trace_fn)(fwbuf_t *fwbp, const char *data, size_t len);

struct fwbuf_s {
  int fwb_fd; /* -1 once closed */
  uint32_t fwb_flags;
  fwb_queue *fwb_queue;
  int32_t fwb_queued;
  void *fwb_close_arg;
  fwbuf_close_fn fwb_close_cb;
  fwbuf_trace_fn fwb_trace;
  void *fwb_trace_ctx;
};

struct fwbuf_iov {
  const void *base;
  size_t len;
};

fwbuf_t *fwbuf_fdopen(int fd, uint32_t flags);
uint32_t fwbuf_set_bufsiz(uint32_t size);
ssize_t fwbuf_write(fwbuf_t *fwbp, const void *data, size_t len, uint32_t flags);
ssize_t fwbuf_writev(fwbuf_t *fwbp, const struct fwbuf_iov *iov, int count, uint32_t flags);
ssize_t fwbuf_printf(fwbuf_t *fwbp, uint32_t flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
ssize_t fwbuf_vprintf(fwbuf_t *fwbp, uint32_t flags, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
ssize_t fwbuf_puts(fwbuf_t *fwbp, const char *s, uint32_t flags);
/* Adjusts the end of buf[0..*lenp) for the line-end flags; 0 done, else the
 * bytes of room that were missing. */
int fwbuf_add_crlf(char *buf, size_t size, size_t *lenp, uint32_t flags);
/* NULL: flush every writer on the flush list; returns how many are left. */
ssize_t fwbuf_flush(fwbuf_t *fwbp, uint32_t flags);
int fwbuf_discard(fwbuf_t *fwbp, const char *marker);
ssize_t fwbuf_close(fwbuf_t *fwbp, uint32_t flags);
int fwbuf_trace_tagged(fwbuf_t *fwbp, FILE *fp, const char *tag);
/* Number of writers on the flush list. */
int fwbuf_flush_list_count(void);

#ifdef __cplusplus
}
#endif
#endif
