/* Control channel between the routing-socket seam and the out-of-process
 * stand-in kernel. A client connects to the stand-in's AF_UNIX SEQPACKET
 * socket (the control socket) and sends HELLO; the answer carries the data
 * socket as SCM_RIGHTS. Every later frame is a request of the client with
 * exactly one answer, except WRITE_ACK, which answers a message written on the
 * data socket once its replies are queued. All words are host order. */
#ifndef QUARN_RTS_SIM_PROTO_H
#define QUARN_RTS_SIM_PROTO_H

#include <stdint.h>

#define RTS_SIMC_MAGIC 0x434d4953u /* "SIMC" */
#define RTS_SIMC_HDR_LEN 12
#define RTS_SIMC_MAX_PAYLOAD 4096
#define RTS_SIMC_TIMEOUT_MS 2000

enum rts_simc_op {
  RTS_SIMC_HELLO = 1,  /* -> {}; <- {i32 err} + data fd */
  RTS_SIMC_SETOPT = 2, /* -> {u32 opt, value}; <- {i32 err} */
  RTS_SIMC_GETOPT = 3, /* -> {u32 opt, u32 room}; <- {i32 err, value} */
  RTS_SIMC_SYSCTL_GET =
      4, /* -> {name NUL, u32 room}; <- {i32 err, value}; room ~0: {i32 err, u32 size} */
  RTS_SIMC_SYSCTL_SET = 5, /* -> {name NUL, value}; <- {i32 err} */
  RTS_SIMC_WRITE_ACK = 6,  /* <- {i64 accepted bytes, or -1; i32 err} */
  /* TCP-level options of a socket passed with the frame (SCM_RIGHTS), on a
   * control connection of its own that needs no HELLO. */
  RTS_SIMC_TCP_SETOPT = 7, /* -> {u32 opt, value} + fd; <- {i32 err} */
  RTS_SIMC_TCP_GETOPT = 8, /* -> {u32 opt, u32 room} + fd; <- {i32 err, value} */
};

/* Error words carry Linux errno values (0 for success). */

#endif
