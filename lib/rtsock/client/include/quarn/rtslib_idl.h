/* Routing-socket client: enveloped message input and output, bulk transfers
 * and message lists. A message is a body record whose first member is the
 * common header (rts_hdr); its rtsh_type is the envelope kind. */
#ifndef QUARN_RTSLIB_IDL_H
#define QUARN_RTSLIB_IDL_H

#include <stdint.h>

#include <quarn/rts_idl_gen.h>
#include <quarn/rtslib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSLIB_INFO_MAX 128          /* info elements of one message */
#define RTSLIB_ARENA_STEP 1024       /* growth of the decode arena per pass */
#define RTSLIB_ARENA_MAX_PASSES 4096 /* passes before a growing decode gives up */
#define RTSLIB_LIST_MAX 65535        /* messages of one list */

/* Length of the last message encoded by rtslib_msg_idl_encode. */
extern uint32_t rtslib_msglen;

typedef struct rtslib_idl_arena {
  uint8_t *base;
  uint32_t size;
  uint32_t used;
} rtslib_idl_arena;
void *rtslib_arena_alloc(uint32_t size, void *arena);

int rtslib_msg_idl_encode(rtslib_cookie *h, void *msg, void *mask, void **buf, uint32_t *len);
int rtslib_msg_idl_encode_pa(rtslib_cookie *h, void *msg, void *buf, uint32_t *len);
int rtslib_msg_write_idl(rtslib_cookie *h, void *msg, void *mask);
int rtslib_msg_idl_decode(rtslib_cookie *h, const void *buf, uint32_t len, void **msg, void **mask);
int rtslib_msg_idl_decode_pa(rtslib_cookie *h, const void *buf, uint32_t len, void **msg,
                             void **mask, void *arena, uint32_t arena_size);
/* The growing decode; *total gets the envelope's stated length (0 before it is known). */
int rtslib_msg_idl_decode_grow(rtslib_cookie *h, const void *buf, uint32_t len, void **msg,
                               void **mask, uint32_t *total);
int rtslib_msg_read_idl(rtslib_cookie *h, void **msg, void **mask);
int rtslib_msg_read_idl_pa(rtslib_cookie *h, void **msg, void **mask, void *arena,
                           uint32_t arena_size);
int rtslib_long_msg_read_idl(rtslib_cookie *h, void **msg, void **mask);
int rtslib_long_msg_read_idl_pa(rtslib_cookie *h, void **msg, void **mask, void *arena,
                                uint32_t arena_size);
void rtslib_msg_idl_release(rtslib_cookie *h, void *msg);
int rtsm_info_user_add(void *msg, rts_msg_info *info, uint8_t **cursor);
uint32_t *rtslib_idl_peek_magic(uint32_t *out, const void *buf, uint32_t len);
uint32_t *rtslib_idl_peek_length(uint32_t *out, const void *buf, uint32_t len);

/* Bulk transfers. */
typedef struct rtslib_bulkw_info {
  uint32_t err; /* errno of the refused message, 0 when none given */
  uint32_t pos; /* its position in the batch */
} rtslib_bulkw_info;

typedef struct rtslib_bulk_iov {
  void *msg;
  void *reply; /* &reply to ask for one; the decoded reply */
  uint32_t write_err;
  uint32_t read_err;
} rtslib_bulk_iov;

int rtslib_set_sync_mode(rtslib_cookie *h, uint32_t mode);
int rtslib_set_bulk_buffer(rtslib_cookie *h, uint32_t size);
int rtslib_get_bulkw_info(rtslib_cookie *h, rtslib_bulkw_info *out);
int rtslib_msg_writev_idl(rtslib_cookie *h, int count, rtslib_bulk_iov *iov, void **masks);
int rtslib_bulkmsg_idl_encode(rtslib_cookie *h, uint32_t *len, void *msg, void *mask);
int rtslib_bulkmsg_idl_decode(rtslib_cookie *h, uint32_t *len, void **slot, void **mask);

/* Message lists. */
#define RTSLIB_LIST_RAW 1     /* raw messages inside one dump buffer */
#define RTSLIB_LIST_ADDED 2   /* messages added one by one */
#define RTSLIB_LIST_DECODED 3 /* decoded enveloped messages */

typedef struct rtslib_msg_list {
  uint8_t version;
  uint8_t type;
  uint8_t kind;
  uint16_t count;
  uint16_t room;
  void **items;
  void **masks;
} rtslib_msg_list;

rtslib_msg_list *rtslib_msg_list_alloc(rtslib_cookie *h);
int rtslib_msg_list_add(rtslib_cookie *h, rtslib_msg_list *l, void *msg);
int rtslib_msg_list_fillin(rtslib_cookie *h, rtslib_msg_list *l, uint32_t len, void *buf);
void *rtslib_msg_list_get_by_index(rtslib_msg_list *l, int32_t index);
void rtslib_msg_list_free(rtslib_cookie *h, rtslib_msg_list *l);
int rtslib_ifxm_get_all(rtslib_cookie *h, rtslib_msg_list **out, uint32_t what);

#ifdef __cplusplus
}
#endif
#endif
