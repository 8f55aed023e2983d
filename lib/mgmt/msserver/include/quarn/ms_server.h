/* Line-command server on management sockets: nested command tables,
 * numbered replies, help listings, keyval arguments, and the <kvd-command>
 * envelope that carries a session identifier, command type and data format. */
#ifndef QUARN_MS_SERVER_H
#define QUARN_MS_SERVER_H

#include <stddef.h>

#include "quarn/eventlib.h"
#include "quarn/mgmt_sock.h"
#include "quarn/name_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MS_PARSE_HELP 1
#define MS_PARSE_SCC_CONTEXT 4
#define MS_PARSE_LCC_CONTEXT 8
#define MS_PARSE_MAX_DEPTH 10
#define MS_SESSION_ID_SIZE 80
#define MS_CMD_TYPE_KEYVAL 1
#define CMD_PASS_BUFSIZE 5120
#define CMD_PASS_KEYVAL 1 /* cmd_pass_build flag: arguments in keyval form */

typedef struct ms_parse_s ms_parse_t;
/* 0 keeps the connection, non-zero closes it. rest is NULL for a default row
 * reached with no words left. */
typedef int (*ms_handler_t)(mgmt_sock_t *peer, ms_parse_t *parse, char *rest);

typedef struct ms_command_s {
  const char *word; /* NULL ends the table; that row is the table's default */
  const char *help; /* NULL: not listed by help */
  int subcode;
  const struct ms_command_s *subtable;
  ms_handler_t handler;
} ms_command_t;

struct ms_parse_s {
  int subcode;
  int flags;
  int depth;
  int path[MS_PARSE_MAX_DEPTH];
  void *context;
  int cmd_type;
  name_tree_t *args;
  char session_id[MS_SESSION_ID_SIZE];
};

typedef void (*ms_pre_parse_fn)(mgmt_sock_t *peer, ms_parse_t *parse, char *rest);
typedef void (*cmd_pass_id_fn)(char *buf, size_t size);

extern int zo_cmd_data_format;

void ms_init_ex(evContext ctx, const char *service, const ms_command_t *table, void *context,
                mgmt_sock_hello_fn hello, mgmt_sock_cb_fn goodbye);
void ms_init(evContext ctx, const char *service, const ms_command_t *table, void *context);
void ms_add_socket_ex(evContext ctx, int lfd, const ms_command_t *table, void *context,
                      mgmt_sock_hello_fn hello, mgmt_sock_cb_fn goodbye);
void ms_add_socket(evContext ctx, int lfd, const ms_command_t *table, void *context);
int ms_hello(mgmt_sock_t *peer, const void *peer_addr);
void ms_goodbye(mgmt_sock_t *peer);
void ms_register_pre_parse_handler(ms_pre_parse_fn hook);

int ms_parse_line_ex(mgmt_sock_t *peer, char *line, const ms_command_t *table, void *context,
                     const char *session_id, int cmd_type);
int ms_parse_line(mgmt_sock_t *peer, char *line, const ms_command_t *table, void *context,
                  const char *session_id);
int ms_parse_substring(mgmt_sock_t *peer, ms_parse_t *parse, char *rest, const ms_command_t *table);
int ms_parse_get_subcode(ms_parse_t *parse);
const char *ms_parse_get_arg_str(ms_parse_t *parse, const char *name);
unsigned long ms_parse_get_arg_uint(ms_parse_t *parse, const char *name);
long ms_parse_get_arg_int(ms_parse_t *parse, const char *name);
int ms_parse_has_arg(ms_parse_t *parse, const char *name);

void ms_peer_send_reply(mgmt_sock_t *peer, int code, int continued, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ms_peer_send_line(mgmt_sock_t *peer, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ms_reply_freeform_start(mgmt_sock_t *peer);
void ms_reply_freeform_end(mgmt_sock_t *peer);
void ms_peer_signon(mgmt_sock_t *peer);
void ms_peer_flush(mgmt_sock_t *peer);

/* cmd: in, the command text; out, the envelope (CMD_PASS_BUFSIZE bytes). */
int cmd_pass_build(char *cmd, cmd_pass_id_fn idfn, int flags, int json);
/* session_id and data_format: MS_SESSION_ID_SIZE bytes each. */
void cmd_pass_parse_ex(mgmt_sock_t *peer, char *line, char *session_id, int *cmd_type,
                       char *data_format);
void cmd_pass_parse(mgmt_sock_t *peer, char *line, char *session_id, char *data_format);
int get_zo_format(void);

#ifdef __cplusplus
}
#endif
#endif
