/* Routing-socket client: the connection handle, raw message input and output,
 * and the logical-interface statistics requests. */
#ifndef QUARN_RTSLIB_H
#define QUARN_RTSLIB_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wire sizes and numbers. */
#define RTSLIB_HDR_LEN 24         /* raw header */
/* Request blocks have this size too: req_block puts the end of a block this many bytes after its
   base. */
#define RTSLIB_MSG_MAX 16384      /* largest message of the bounded read */
#define RTSLIB_READ_BUF_LEN 16385 /* one byte more, to see an oversized one */
/* One entry ahead of the types plus one for each of the 109 types, since type t is read at index t
   + 1. */
#define RTSLIB_VERSION_VECTOR_LEN 110
/* 20 bytes more than the library's own vector, which leaves room for a kernel that reports a
   longer one. */
#define RTSLIB_VERSION_OPT_LEN 130 /* room offered for the kernel's vector */
#define RTSLIB_INTERFACE_VERSION 98
#define RTSLIB_NUM_TYPES 109 /* message types the library knows */
/* Sizes both the asynchronous slot array and rtm_types, so it has to grow along with
   RTSLIB_NUM_TYPES. */
#define RTSLIB_TYPE_SLOTS 110
#define RTSLIB_NUM_OPS 11
#define RTSLIB_MAGIC_TLV 0x5011u
#define RTSLIB_MAGIC_IDR 0x5022u
/* read_reply requires this many bytes before it looks at an envelope, because it reads 32-bit
   words at offsets 0 and 8, and 8 + 4 = 12. */
#define RTSLIB_ENV_HDR_LEN 12
/* 0x80000 is 524288 bytes, or 512 KiB. */
#define RTSLIB_DEFAULT_BUF 0x80000
#define RTS_SYNC_BULK_ENABLE 0x1u
#define RTSLIB_ASYNC_BIG_BUFFERS 0x01 /* rtslib_async_ctx.flags */

/* Raw header offsets. */
#define RTSH_OFF_MAGIC 0
#define RTSH_OFF_VERSION 4
#define RTSH_OFF_TYPE 5
#define RTSH_OFF_OP 6
#define RTSH_OFF_FLAGS 7
/* fill_raw_hdr writes the length and the sequence as 32-bit values and the header length as a
   16-bit one. */
#define RTSH_OFF_MSGLEN 8
#define RTSH_OFF_SEQ 12
#define RTSH_OFF_ID 16
#define RTSH_OFF_HDRLEN 20
/* The two bytes from here complete the header: 22 + 2 = 24, which is RTSLIB_HDR_LEN. */
#define RTSH_OFF_SPARE 22

/* Error levels. */
#define RTSLIB_DEBUG 0
#define RTSLIB_INFO 1
#define RTSLIB_WARNING 2
#define RTSLIB_ERROR 3
#define RTSLIB_FATAL 4

/* Message type and operation numbers used here. */
#define RTM_TYPE_IFLOGICAL 6
#define RTM_TYPE_IFLSTATS 16
#define RTM_OP_GET 4
#define RTM_OP_CLEAR 6

/* The handle is named ahead of its fields because the callback types below take it as a parameter,
   while the structure in turn stores those callbacks. */
typedef struct rtslib_cookie rtslib_cookie;
typedef void (*rtslib_err_cb_t)(rtslib_cookie *h, void *arg, uint32_t level, const char *text);
/* read_reply swaps in a callback that does nothing during its reads and puts the handle's own one
   back after each. */
typedef void (*rtslib_seq_cb_t)(rtslib_cookie *h, void *arg, uint32_t expected, uint32_t received);
/* An asynchronous handler owns the message it is given. */
typedef void (*rtslib_async_handler_t)(rtslib_cookie *h, void *arg, void *msg);

typedef struct rtslib_async_slot {
  void *arg;
  rtslib_async_handler_t handler;
} rtslib_async_slot;

typedef struct rtslib_async_ctx {
  /* These are pointers to slots, not slots, so an entry can be NULL for a type that has no
     handler. */
  rtslib_async_slot *slots[RTSLIB_TYPE_SLOTS];
  uint8_t flags;
  uint32_t (*pre_destroy)(rtslib_cookie *h);
} rtslib_async_ctx;

/* Groups several slots under one message type. rtslib_async_subtype_handler has the signature of
   an asynchronous handler and takes its table as the argument, so it fits into a slot whose arg
   points here. The 8-bit count limits a table to 255 entries. */
typedef struct rtslib_async_subtypes {
  uint8_t count;
  uint32_t offset;
  rtslib_async_slot *entries;
} rtslib_async_subtypes;

/* The state of one connection, changed in place by the calls that use it. read_reply alters seq
   and seq_cb for the length of a read and then restores them, so two threads must not use the same
   handle at the same time without a lock. */
struct rtslib_cookie {
  int32_t fd;
  uint32_t seq;
  uint8_t *version_info;
  uint8_t *read_buffer;
  rtslib_async_ctx *async_ctx;
  uint32_t sync_mode;
  rtslib_err_cb_t err_cb;
  void *err_cb_arg;
  rtslib_seq_cb_t seq_cb;
  void *seq_cb_arg;
  void *unnum;
  uint32_t kbt;
  uint8_t used_by_stats;
  uint8_t *wbuf_data;
  uint8_t *wbuf_end;
  uint32_t wbuf_sz;
  uint8_t *rbuf_data;
  uint8_t *rbuf_cur;
  uint8_t *rbuf_last;
  uint32_t rbuf_sz;
  /* The vector's length is kept because it need not equal RTSLIB_VERSION_VECTOR_LEN; an index into
     version_info has to be checked against this value. */
  uint32_t version_len; /* bytes of version_info */
};

/* Indexed by type + 1: the version for type 16 is at index 17. */
extern const uint8_t rtslib_version_vector[RTSLIB_VERSION_VECTOR_LEN];
extern const char *const rtm_types[RTSLIB_TYPE_SLOTS];
extern const char *const rtm_ops[RTSLIB_NUM_OPS];
extern const char *const rtm_ops_brief[RTSLIB_NUM_OPS];
/* One value for the whole process, not one per handle. */
extern uint32_t rtslib_async_io_debug;

/* Connection. */
rtslib_cookie *rtslib_open(uint8_t sender);
void rtslib_close(rtslib_cookie *h);
rtslib_cookie *rtslib_cookie_create(void);
rtslib_cookie *rtslib_set_defaults(rtslib_cookie *h, uint8_t sender);
void rtslib_cookie_destroy(rtslib_cookie *h);
int rtslib_connect(rtslib_cookie *h);
int rtslib_check_versions(rtslib_cookie *h);
int rtslib_set_sender_id(rtslib_cookie *h, uint8_t sender);
int rtslib_set_buffers(rtslib_cookie *h, int32_t snd, int32_t rcv);
void rtslib_set_used_by_stats(rtslib_cookie *h, uint8_t flag);
int rtslib_seq_get_next(rtslib_cookie *h, uint32_t *seq);
void rtslib_err(rtslib_cookie *h, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Has the signature of rtslib_err_cb_t, since it serves as the default error callback. */
void rtslib_lib_error(rtslib_cookie *h, void *arg, uint32_t level, const char *text);
/* The error callback (and its argument) of every handle created from now on,
 * including those the one-shot lookups open for themselves; NULL restores
 * rtslib_lib_error. A daemon that must not exit installs its own. */
void rtslib_set_default_err_cb(rtslib_err_cb_t cb, void *arg);
void *rtslib_size_alloc(rtslib_cookie *h, uint32_t size);
/* Takes no size: req_block treats the result as RTSLIB_MSG_MAX bytes and a null result as lack of
   memory. The block goes back through rtslib_msg_free. */
void *rtslib_msg_malloc(rtslib_cookie *h);
void rtslib_msg_free(rtslib_cookie *h, void *p);
int rtslib_destroy_async_context(rtslib_cookie *h);
void rtslib_async_subtype_handler(rtslib_cookie *h, void *subtypes, void *msg);
void rtslib_async_set_io_debug(uint32_t v);

/* Raw message input and output. */
int rtslib_write(rtslib_cookie *h, const void *buf, uint32_t len);
int rtslib_msg_read(rtslib_cookie *h, void *dst, uint32_t *len);
int rtslib_peek_pkt_len(int fd);
/* On success the caller owns *msg and releases it with rtslib_msg_free. A caller with no use for
   the length passes NULL for len, as raw_exchange does. read_reply treats a result of -2 as a
   message to pass over and other nonzero results as the end of its wait. */
int rtslib_long_msg_read(rtslib_cookie *h, void **msg, uint32_t *len);
int rtslib_check_read_seq(rtslib_cookie *h, const void *msg);
int rtslib_set_io_min_elapse(rtslib_cookie *h, uint32_t value, uint32_t selector);

/* Logical-interface statistics (message type 16). */
#define IFLSM_HDRLEN 72
#define IFLSM_NAME_MAX 60
#define IFLSM_OFF_SUBUNIT 28
#define IFLSM_OFF_INDEX 32
#define IFLSM_OFF_SEL 38
#define IFLSM_OFF_NAMELEN 41
#define IFLSM_OFF_FLAGS 58
#define IFLSM_OFF_CONTEXT 64
#define IFLSM_FLAG_ASYNC 0x0001

typedef int (*rtslib_iflsm_get_by_index_t)(rtslib_cookie *h, uint32_t idx, uint8_t subtype,
                                           uint8_t op, void **msg);
typedef int (*rtslib_iflsm_get_by_index_and_subtype_t)(rtslib_cookie *h, uint32_t idx,
                                                       uint32_t extra, uint8_t subtype, uint8_t op,
                                                       void **msg);
typedef int (*rtslib_iflsm_get_by_name_t)(rtslib_cookie *h, const char *name, uint32_t unit,
                                          uint8_t subtype, uint8_t op, void **msg);
typedef int (*rtslib_iflsm_get_by_name_and_subtype_t)(rtslib_cookie *h, const char *name,
                                                      uint32_t unit, uint32_t extra,
                                                      uint8_t subtype, uint8_t op, void **msg);
typedef int (*rtslib_iflsm_clear_by_index_t)(rtslib_cookie *h, uint32_t idx, uint8_t subtype);
typedef void (*rtslib_iflsm_cleanup_t)(void);

/* These names are variables, not functions: a call through one runs whatever function it holds at
   that moment, so assigning another redirects all callers in the process. The __rtslib_ functions
   declared below have the matching signatures. */
extern rtslib_iflsm_get_by_index_t rtslib_iflsm_get_by_index;
extern rtslib_iflsm_get_by_index_and_subtype_t rtslib_iflsm_get_by_index_and_subtype;
extern rtslib_iflsm_get_by_name_t rtslib_iflsm_get_by_name;
extern rtslib_iflsm_get_by_name_and_subtype_t rtslib_iflsm_get_by_name_and_subtype;
extern rtslib_iflsm_clear_by_index_t rtslib_iflsm_clear_by_index;
extern rtslib_iflsm_cleanup_t rtslib_iflsm_cleanup;

int rtslib_iflsm_get(rtslib_cookie *h, uint32_t idx, const char *name, uint32_t unit,
                     uint8_t subtype, uint8_t op, void **msg);
int __rtslib_iflsm_get_by_index(rtslib_cookie *h, uint32_t idx, uint8_t subtype, uint8_t op,
                                void **msg);
int __rtslib_iflsm_get_by_index_and_subtype(rtslib_cookie *h, uint32_t idx, uint32_t extra,
                                            uint8_t subtype, uint8_t op, void **msg);
int __rtslib_iflsm_get_by_name(rtslib_cookie *h, const char *name, uint32_t unit, uint8_t subtype,
                               uint8_t op, void **msg);
int __rtslib_iflsm_get_by_name_and_subtype(rtslib_cookie *h, const char *name, uint32_t unit,
                                           uint32_t extra, uint8_t subtype, uint8_t op, void **msg);
int __rtslib_iflsm_clear_by_index(rtslib_cookie *h, uint32_t idx, uint8_t subtype);
void __rtslib_iflsm_cleanup(void);
/* There is no parameter for a reply here; the caller passes a context number instead. */
int async_rtslib_iflsm_get_by_index_kernel(rtslib_cookie *h, uint32_t idx, const char *name,
                                           uint8_t subtype, uint8_t op, uint32_t context);

#ifdef __cplusplus
}
#endif
#endif
