/* Management sockets: local stream sockets named after a service, each with a
 * buffered reader and writer, readiness tracking, and event-library glue. */
#ifndef QUARN_MGMT_SOCK_H
#define QUARN_MGMT_SOCK_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include "quarn/eventlib.h"
#include "quarn/fbuf.h"
#include "quarn/fwbuf.h"
#include "quarn/plat_sockaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State bits. */
#define MS_CONSTRUCT 0x8000000u
#define MS_NBLOCK 0x40000000u
#define MS_INPUT_READY 0x20000000u
#define MS_OUTPUT_READY 0x10000000u
#define MS_USE_TIMEOUT 0x100000u
#define MS_NO_UNSOLICITED 0x80000u
#define MS_WRITER_FLAGS 0x7ffu

/* A listener's peer whose queued output reaches this many bytes is not read
 * until it drains below it; one that stays there this many seconds without
 * taking any of it is closed (logged). */
#define MGMT_SOCK_OUTPUT_MAX (1024u * 1024u)
#define MGMT_SOCK_OUTPUT_SECONDS 30u

typedef struct mgmt_sock_s mgmt_sock_t;
typedef struct mgmt_sock_ev mgmt_sock_ev_t;

typedef int (*mgmt_sock_hello_fn)(mgmt_sock_t *msp, const void *peer_addr);
typedef int (*mgmt_sock_input_fn)(mgmt_sock_t *msp, char *line, void *context);
typedef void (*mgmt_sock_ready_fn)(evContext ctx, mgmt_sock_t *msp);
typedef void (*mgmt_sock_cb_fn)(mgmt_sock_t *msp);
typedef void (*mgmt_sock_evclose_fn)(mgmt_sock_t *msp, mgmt_sock_ev_t *ev);

struct mgmt_sock_s {
  void *ms_user[2]; /* zeroed; for the caller */
  int ms_fd;
  uint32_t ms_state;
  fbuf_t *ms_fbp;
  fwbuf_t *ms_fwbp;
  mgmt_sock_ev_t *ms_ev;
  mgmt_sock_evclose_fn ms_evclose;
  mgmt_sock_cb_fn ms_goodbye;
  mgmt_sock_cb_fn ms_final;
  void *ms_user2[2];
  struct timeval ms_timeout;
  int ms_counted; /* counted in mgmt_non_listener_socks */
};

/* Per accepted socket: its event selections and its listener's input side. */
struct mgmt_sock_wflush {
  evContext ctx;
  int fd;
  evFileID wid;
  int selected;
  fwbuf_t *writer;
  mgmt_sock_t *msp; /* NULL once the socket is gone */
};

struct mgmt_sock_ev {
  evContext ctx;
  evFileID rid;
  int rselected;
  mgmt_sock_input_fn input;
  mgmt_sock_ready_fn ready; /* the listener's input-ready function, or NULL */
  void *context;
  struct mgmt_sock_wflush *wflush;
  int paused;      /* not read: its queued output is at the bound */
  int timer_set;   /* the deadline of a paused peer is set */
  evTimerID timer; /* that deadline */
};

extern mgmt_sock_t *unsolicited_msp;
extern const char *(*mgmt_sock_name_ptr)(const char *service);
extern int mgmt_non_listener_socks;

const char *mgmt_sock_name(const char *service);
quarn_sockaddr_un_t *mgmt_sock_addr_by_name(const char *service, quarn_sockaddr_un_t *addr);
mgmt_sock_t *mgmt_sock_connect(const char *service);
int mgmt_sock_bind(const char *service);
int mgmt_sock_listen(const char *service);
mgmt_sock_t *mgmt_sock_accept(int lfd, int want_addr);
mgmt_sock_t *mgmt_sock_fdopen(int fd, uint32_t flags);
int mgmt_sock_close(mgmt_sock_t *msp, uint32_t wflags);
int mgmt_sock_nblockio(mgmt_sock_t *msp, int on);

char *mgmt_sock_input(mgmt_sock_t *msp, uint32_t flags);
char *mgmt_sock_get_xml_namespace(mgmt_sock_t *msp, int *typep, char **prefixp, char **attrsp,
                                  unsigned flags);
char *mgmt_sock_get_xml(mgmt_sock_t *msp, int *typep, char **attrsp, unsigned flags);
ssize_t mgmt_sock_write(mgmt_sock_t *msp, const void *data, size_t len, uint32_t flags);
ssize_t mgmt_sock_printf(mgmt_sock_t *msp, uint32_t flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
ssize_t mgmt_sock_vprintf(mgmt_sock_t *msp, uint32_t flags, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
ssize_t mgmt_sock_puts(mgmt_sock_t *msp, const char *s, uint32_t flags);
int mgmt_sock_select(mgmt_sock_t **rsocks, int rcount, mgmt_sock_t **wsocks, int wcount,
                     struct timeval *timeout);
int mgmt_sock_select_info(mgmt_sock_t **socks, int count, uint32_t which, fd_set *set, int *ready,
                          int *waiting);

int mgmt_sock_evListen(evContext ctx, const char *service, mgmt_sock_hello_fn hello,
                       mgmt_sock_cb_fn goodbye, mgmt_sock_input_fn input,
                       mgmt_sock_ready_fn input_ready, void *context);
int mgmt_sock_evListenOn(evContext ctx, int lfd, mgmt_sock_hello_fn hello, mgmt_sock_cb_fn goodbye,
                         mgmt_sock_input_fn input, mgmt_sock_ready_fn input_ready, void *context);
void mgmt_sock_ev_flush(evContext ctx, mgmt_sock_t *msp);
/* Sets the output bound of listeners' peers (bytes; 0: MGMT_SOCK_OUTPUT_MAX)
 * and how long a peer may stay at it (seconds; 0: MGMT_SOCK_OUTPUT_SECONDS). */
void mgmt_sock_set_output_bound(uint32_t bytes, uint32_t seconds);
uint32_t mgmt_sock_output_max(void);
uint32_t mgmt_sock_output_seconds(void);
void mgmt_sock_evClose(mgmt_sock_t *msp, mgmt_sock_ev_t *ev);
void msev_passthru(evContext ctx, mgmt_sock_t *msp);

void **mgmt_get_rolling_buffer(void);
void mgmt_cleanup_rolling_buffers(void);

int soc_is_seqpacket(int fd);
int soc_istnp(int fd);
int soc_islocal(int fd);
const char *soc_satoascii(const void *addr);
const char *soc_satoname_rt(const void *addr, int rtbl);
const char *soc_satoname(const void *addr);
const char *soc_satoasciif(const void *addr);
const char *soc_satonamef(const void *addr);
const char *soc_remotename(int fd);

#ifdef __cplusplus
}
#endif
#endif
