/* Event library on poll(2): descriptor selections and listening sockets,
 * dispatched one event at a time by the caller's loop. */
#ifndef QUARN_EVENTLIB_H
#define QUARN_EVENTLIB_H

#include <sys/socket.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void *opaque;
} evContext;
typedef struct {
  void *opaque;
} evFileID;
typedef struct {
  void *opaque;
} evConnID;
typedef struct {
  void *opaque;
} evEvent;
typedef struct {
  void *opaque;
} evTimerID;

#define EV_READ 0x01
#define EV_WRITE 0x02
#define EV_EXCEPT 0x04

#define EV_WAIT 0x01
#define EV_POLL 0x02

typedef void (*evFileFunc)(evContext ctx, void *uap, int fd, int eventmask);
/* fd is the accepted descriptor, or -1 (errno set) when accept failed. */
typedef void (*evConnFunc)(evContext ctx, void *uap, int fd, const void *la, int lalen,
                           const void *ra, int ralen);

/* due: when the timer fired (evNowTime's clock); inter: its interval, or zero. */
typedef void (*evTimerFunc)(evContext ctx, void *uap, struct timespec due, struct timespec inter);

int evCreate(evContext *ctx);
int evDestroy(evContext ctx);
/* Starts listening on fd (listen(2) with maxconn) and accepts connections. */
int evListen(evContext ctx, int fd, int maxconn, evConnFunc func, void *uap, evConnID *id);
int evCancelConn(evContext ctx, evConnID id);
int evSelectFD(evContext ctx, int fd, int eventmask, evFileFunc func, void *uap, evFileID *id);
int evDeselectFD(evContext ctx, evFileID id);
/* Next event; EV_WAIT blocks, EV_POLL returns -1 with EWOULDBLOCK when none. */
int evGetNext(evContext ctx, evEvent *ev, int options);
int evDispatch(evContext ctx, evEvent ev);
/* Loops for ever (until no selection is left). */
int evMainLoop(evContext ctx);
/* Waits up to timeout_ms for events and dispatches every one that is ready;
 * returns the number dispatched (a bounded step for tests and tools). */
int evRunOnce(evContext ctx, int timeout_ms);
/* Timers: fire at due (on evNowTime's clock, which is monotonic), then every
 * inter when it is not zero; a one-shot timer is gone once it has fired. */
int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id);
int evClearTimer(evContext ctx, evTimerID id);
struct timespec evNowTime(void);
struct timespec evConsTime(time_t sec, long nsec);
struct timespec evAddTime(struct timespec a, struct timespec b);
/* Number of active selections and listeners (timers not counted). */
int evSelectionCount(evContext ctx);

#ifdef __cplusplus
}
#endif
#endif
