/* scriptrun: RPC sessions, reply framing, the one-shot RPC child and the
 * script extension functions. */
#ifndef SCRIPTRUN_RPC_H
#define SCRIPTRUN_RPC_H
#include <libxml/xpathInternals.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "quarn/fbuf.h"
#include "quarn/patricia.h"
#include "scriptrun.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JS_METHOD_QUARNSCRIPT 0u
#define JS_METHOD_NETCONF 1u
#define JS_METHOD_QUARN_NETCONF 2u

#define JS_SPAWN_ROOT 1u
#define JS_SPAWN_USER 4u
#define JS_OPEN_QUARN_NETCONF 8u

enum {
  JS_READ_HEADER,
  JS_READ_HEADER_PART,
  JS_READ_NORMAL,
  JS_READ_TRAILER,
  JS_READ_CLOSED,
  JS_READ_FAILED,
  JS_READ_SKIP_DECL
};

#define JS_KEY_MAX 256
#define JS_ARGV_MAX 15

typedef struct js_session {
  patnode js_node;
  uint8_t js_key[JS_KEY_MAX]; /* method (host order), then the server name and its NUL */
  pid_t js_pid;
  int js_fd;
  int js_errfd;
  int js_askfd;
  FILE *js_fp; /* on js_fd, which it owns; requests go out through js_send_bounded */
  fbuf_t *js_fbuf;
  char *js_header;
  int js_read_state;
  int js_read_offset;
  xmlNodePtr js_hello;
  int js_msgid;
  int js_plain_rpc;
  uint32_t js_method;
  int js_reply_over; /* the last reply read was over a bound (JS_REPLY_*) */
} js_session_t;

const char *js_session_server(const js_session_t *s);

js_session_t *js_session_open(const char *server, const char *user, const char *passphrase,
                              const char *instance, unsigned options);
js_session_t *js_session_open_netconf(const char *server, const char *user, const char *passphrase,
                                      const char *instance, unsigned port, unsigned options);
js_session_t *js_session_find(const char *server, uint32_t method);
xmlNodeSetPtr js_session_execute(xmlXPathParserContextPtr ctxt, const char *server, xmlNodePtr rpc,
                                 const char *name, uint32_t method);
void js_session_close(const char *server, uint32_t method);
/* Closes every open session, its child ended. */
void js_session_close_all(void);
/* In a forked child: the sessions (and their children) are the parent's;
 * forgotten here without a word to them. */
void js_session_forget_all(void);
xmlNodePtr js_gethello(const char *server, uint32_t method);
/* Sends one request; 0 when it went out. */
int js_send_rpc_name(js_session_t *s, const char *name);
int js_send_rpc_node(js_session_t *s, xmlNodePtr rpc);

/* Serves one askpass request of the ssh child on fd. */
void js_askpass_serve(int fd);

/* Framing reader */
int js_read_framed(void *session, char *buf, int len);
void js_read_close(js_session_t *s);
xmlDocPtr js_read_document(xmlParserCtxtPtr ctxt, js_session_t *s, const char *name,
                           const char *encoding, int options);
xmlNodeSetPtr js_read_reply(xmlXPathParserContextPtr ctxt, js_session_t *s);
/* The greeting of a new session on its command descriptor (quarnscript:
 * js_fbuf set; NETCONF: the hello kept in js_hello): 0, or -1 reported. */
int js_session_hello(js_session_t *s);
int js_netconf_hello(js_session_t *s);
/* What a bounded read found: over a bound (JS_REPLY_*, reported), and
 * whether the root element closed before any parse error. */
enum { JS_REPLY_OK, JS_REPLY_TOO_BIG, JS_REPLY_TOO_DEEP, JS_REPLY_TOO_MANY };
typedef struct {
  int over;
  int clean;
} js_reply_read_t;
/* Reads one reply through fn into memory until fn gives 0 or less or done
 * (may be NULL) holds, at most js_reply_max() bytes, then parses it with
 * element nesting of at most JS_REPLY_DEPTH_MAX and at most
 * js_reply_nodes_max() elements, comments, processing instructions and CDATA
 * sections (text between them is one node each). The document as parsed
 * (the caller judges it), or NULL. */
#define JS_REPLY_DEPTH_MAX 256
xmlDocPtr js_read_bounded(xmlParserCtxtPtr ctxt, xmlInputReadCallback fn, int (*done)(void *),
                          void *ctx, const char *name, const char *encoding, int options,
                          js_reply_read_t *st);
int ext_fix_namespaces(xmlNodePtr node);
int ext_select_read_fd(int fd, char *buf, int len);
/* poll for at most usec microseconds, every wait of an exchange: -1 with
 * errno EINTR at once when the run is stopped, also by a stop that came
 * before the wait. */
int js_poll(struct pollfd *fds, nfds_t n, int64_t usec);
/* Sends len bytes on fd (a socket to a session or one-shot child) without
 * blocking, waiting for room at most until the exchange's deadline (or the
 * whole limit outside an exchange) and no longer than a stop of the run.
 * 0 when all went out; -1 with errno ETIMEDOUT past the deadline, EINTR on a
 * stop, else the send's error. */
int js_send_bounded(int fd, const char *buf, size_t len);
void js_trace_buffer(const char *tag, const char *buf, int len);
/* The reply's rpc-reply children moved into a result tree of the
 * transformation (root's document keeps the rest); shared by sessions and
 * the one-shot child. */
xmlNodeSetPtr js_reply_nodes(xmlXPathParserContextPtr ctxt, xmlNodePtr root);
/* A parser context for a reply read in the transformation of ctxt: its
 * names in the transformation's dictionary. */
xmlParserCtxtPtr js_reply_parser(xmlXPathParserContextPtr ctxt);

/* One-shot child */
xmlNodeSetPtr ext_invoke_rpc(xmlXPathParserContextPtr ctxt, xmlNodePtr rpc, const char *name);
int ext_read_rpc_result(void *fd, char *buf, int len);

/* Extension functions and callbacks */
void ext_open(xmlXPathParserContextPtr ctxt, int nargs);
void ext_execute(xmlXPathParserContextPtr ctxt, int nargs);
void ext_invoke(xmlXPathParserContextPtr ctxt, int nargs);
void ext_close(xmlXPathParserContextPtr ctxt, int nargs);
void ext_get_hello(xmlXPathParserContextPtr ctxt, int nargs);
void ext_get_protocol(xmlXPathParserContextPtr ctxt, int nargs);
void ext_hostname(xmlXPathParserContextPtr ctxt, int nargs);
void ext_parse_ip(xmlXPathParserContextPtr ctxt, int nargs);
const char *ext_get_auth_info(void);
char *get_hostname(const char *text);
/* The fields of an address text: address, family and, with a prefix length
 * or netmask, the length, network and netmask. The number of fields, -1
 * (err holds why) or -2 (another family). */
int parse_ip_fields(const char *text, char fields[5][92], char *err, size_t errsize);
char *ext_input_common(const char *prompt, int flags);
void ext_output_callback(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int ext_write_callback(void *ctx, const char *buf, int len);
int ext_error_callback(const char *fmt, va_list ap);
/* Test seam: called with the length of every piece of an output element. */
extern void (*ext_output_piece_hook)(int len);

/* Settings and shared rules */
/* The reply time limit in seconds (120; QUARN_RPC_TIMEOUT in test builds). */
int js_reply_timeout(void);
/* One deadline per exchange with a session child (a reply, a hello), the
 * time limit from its start. begin gives 1 when it set the deadline (the
 * caller ends it), 0 when an exchange is already under way (its deadline
 * holds). left: ms until the deadline, 0 once it has passed, the whole limit
 * outside an exchange. extend moves it later (time spent on the user). */
int js_exchange_begin(void);
void js_exchange_end(void);
int js_exchange_left_ms(void);
void js_exchange_extend(int ms);
/* The largest reply in bytes (QUARN_RPC_REPLY_MAX of the build, 64 MiB by
 * default; the QUARN_RPC_REPLY_MAX environment variable in test builds). */
size_t js_reply_max(void);
/* The most nodes a reply may hold (QUARN_RPC_REPLY_NODES of the build;
 * the QUARN_RPC_REPLY_NODES environment variable in test builds). */
size_t js_reply_nodes_max(void);
/* The ssh program (/usr/bin/ssh; QUARN_SSH_PATH in test builds). */
const char *js_ssh_path(void);
/* 1 when name is an XML NCName: only such names are sent as RPCs. */
int js_rpc_name_ok(const char *name);
/* 1 when the RPC may not run in commit mode (reported). */
int js_commit_guard(xmlNodePtr rpc);
/* The local child's program and arguments: the CLI when ok, else the daemon
 * with daemon_opt ("-AT" or "-A"); trailer adds "need-trailer" to the CLI's.
 * Returns the argument count; *lib is set when LD_LIBRARY_PATH may be set. */
int js_local_argv(const char **argv, char *path, size_t path_size, char *creds, size_t creds_size,
                  const char *daemon_opt, int trailer, int *lib);
void js_trace_argv(const char *const *argv);
/* In a child: closes every descriptor above 2 except keep1 and keep2 (-1: none). */
void js_close_fds_above_2(int keep1, int keep2);
/* The same for the n descriptors of keep (sorted in place; -1: none). */
void js_close_fds_except(int *keep, size_t n);
/* 1 when path is owned by root or this user and not writable by others. */
int js_trusted_file(const char *path);

#ifdef __cplusplus
}

#include <string>

// A request on its way to a child: every piece through js_send_bounded,
// within the deadline of the exchange it belongs to; the first failure
// stops the rest (err: its errno).
struct js_request_out {
  int fd;
  int err = 0;
  explicit js_request_out(int f) : fd(f) {}
  bool text(const char *p, size_t n);
  bool text(const std::string &s) { return text(s.data(), s.size()); }
  // The node as lx_output_node writes it.
  bool node(xmlNodePtr n);
  bool ok() const { return err == 0; }
  // Reports a failed send (a stop is reported as the run ends).
  void report() const;
};
// An exchange with a session child: its deadline while one lives.
struct js_exchange {
  bool owner;
  js_exchange() : owner(js_exchange_begin() != 0) {}
  ~js_exchange() {
    if (owner) js_exchange_end();
  }
  js_exchange(const js_exchange &) = delete;
  js_exchange &operator=(const js_exchange &) = delete;
};
#endif
#endif
