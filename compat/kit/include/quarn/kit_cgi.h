/* The kit's command object: a child program with pipes to its standard
 * input, output and error, used by CGI handlers. */
#ifndef QUARN_KIT_CGI_H
#define QUARN_KIT_CGI_H

#include <quarn/kit.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPR_CMD_STDIN 0
#define MPR_CMD_STDOUT 1
#define MPR_CMD_STDERR 2

typedef struct MprCmd MprCmd;
/* Called for an I/O event of a channel: stdin writable, stdout or stderr
 * readable (or closed by the child). */
typedef void (*MprCmdProc)(MprCmd *cmd, int channel, void *data);

struct MprCmd {
  char **argv;
  char **env;
  char *dir;
  int fds[3]; /* parent ends, by channel; -1 when closed */
  pid_t pid;  /* 0 when not running */
  int status; /* exit status once reaped */
  MprBuf *stdoutBuf;
  MprBuf *stderrBuf;
  long long lastActivity; /* monotonic ms of the latest I/O */
  int seenHeader;
  int holdOutput; /* stdout is not polled while set (its reader is backed up) */
  void (*forkCallback)(void *arg);
  void *forkData;
  MprCmdProc callback;
  void *callbackData;
  int counted; /* holds a place under the bound of running programs */
  int waitFd;  /* queued for a place: readable once one is handed to it */
};

MprCmd *mprCreateCmd(MprCtx ctx);
/* Start argv[0] with env in dir. The parent's ends are close-on-exec and
 * non-blocking. In the child: the three pipes become 0, 1 and 2; without a
 * fork callback every other descriptor is closed; with one, the callback
 * runs (and closes what the child must not keep); then the program runs.
 * 0 or a negative code; MPR_ERR_TOO_MANY when as many programs as the
 * descriptor budget allows run already (a command holds its place until it
 * is freed). */
int mprStartCmd(MprCmd *cmd, char **argv, char **env, cchar *dir);
/* Queue cmd for a place under that bound: 0 when it has one now, else a
 * descriptor (the command's) that turns readable once a place is handed to
 * it; MPR_ERR_TOO_MANY when as many commands wait already as may run. A
 * queued command is started with mprStartCmd once its descriptor is
 * readable (or given up: MPR_ERR_TOO_MANY then); freed, it leaves the
 * queue and hands on a place it got. */
int mprQueueCmd(MprCmd *cmd);
void mprCloseCmdFd(MprCmd *cmd, int channel);
/* Non-blocking write to the child's standard input; as write(2). */
ssize_t mprWriteCmd(MprCmd *cmd, const char *buf, size_t len);
/* Poll the open channels (stdin only when wantWrite, stdout only while
 * not held) for up to timeoutMs and run the callback per event. Answers the number of events, 0 on
 * timeout, -1 when no channel is open. */
int mprPollCmd(MprCmd *cmd, int wantWrite, int timeoutMs);
/* Reap the child when it has ended (non-blocking). 1 ended, 0 running. */
int mprReapCmd(MprCmd *cmd, int timeoutMs);
int mprIsCmdRunning(MprCmd *cmd);
/* Kill the child; it is reaped by mprReapCmd. */
void mprStopCmd(MprCmd *cmd);
/* Kill the child and let it go: it is reaped off the caller's thread,
 * which never waits for it; its status is 255. */
void mprKillCmd(MprCmd *cmd);

#ifdef __cplusplus
}
#endif
#endif
