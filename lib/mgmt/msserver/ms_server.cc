/*
 * Runs a line-command server on management sockets: a received line loses its optional kvd-command
 * envelope, is matched word by word against nested command tables, and goes to a row's handler,
 * which answers with numbered replies. Control enters at line_handler, which calls
 * cmd_pass_parse_ex and then ms_parse_line_ex; that peels off modifiers and lets
 * ms_parse_substring walk the tables. One ms_parse_t on the stack carries flags, subcodes and
 * keyval arguments for a single line. The line buffer is edited in place, so handlers receive
 * pointers into it. Server records, the pre-parse hook and zo_cmd_data_format are shared by the
 * whole process.
 */
#include "quarn/ms_server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/str.h"
#include "quarn/sw_version.h"

namespace {

// One hook for the whole process: registering another replaces it, and nullptr turns it off.
ms_pre_parse_fn g_pre_parse = nullptr;

struct ServerRec {
  const ms_command_t *table;
  void *context;
};

// Server records live as long as their listening sockets: for the process.
std::vector<std::unique_ptr<ServerRec>> g_servers;

// The raw pointer returned here becomes the socket callback's ctx. Holding each record through a
// unique_ptr keeps that address stable when the vector grows. Exceptions stop here, so callers see
// nullptr instead, which the extern "C" entry points report as ENOMEM.
ServerRec *new_server(const ms_command_t *table, void *context) {
  try {
    g_servers.push_back(std::make_unique<ServerRec>(ServerRec{table, context}));
  } catch (...) {
    return nullptr;
  }
  return g_servers.back().get();
}

void drop_server(ServerRec *srv) {
  std::erase_if(g_servers, [srv](const auto &p) { return p.get() == srv; });
}

constexpr size_t kArgSize = 1024;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Depends on the table ending in a row with a NULL word; without one the walk runs off the array.
const ms_command_t *final_row(const ms_command_t *t) {
  while (t->word)
    t++;
  return t;
}

void reply_unrecognized(mgmt_sock_t *peer) {
  ms_peer_send_reply(peer, 500, 0, "Unrecognized command");
}

// The table's default: its final row's handler, or 500.
int run_default(mgmt_sock_t *peer, ms_parse_t *mp, const ms_command_t *table, char *rest) {
  const ms_command_t *last = final_row(table);
  if (last->handler) {
    mp->subcode = last->subcode;
    return last->handler(peer, mp, rest);
  }
  reply_unrecognized(peer);
  return 0;
}

void list_help(mgmt_sock_t *peer, const ms_command_t *table) {
  // The column is 20 wide or the longest listed word plus 2, whichever is larger, so a 25-letter
  // word gives 27. The first pass also counts the listed rows, because the second must know which
  // reply is the last.
  int width = 20, count = 0;
  for (const ms_command_t *r = table; r->word; r++) {
    if (!r->help) continue;
    width = std::max(width, (int)strlen(r->word) + 2);
    count++;
  }
  for (const ms_command_t *r = table; r->word; r++) {
    if (!r->help) continue;
    // With three listed rows count falls to 2, 1, 0, so the replies start "200-", "200-", "200 ";
    // the blank marks the end of the listing.
    ms_peer_send_reply(peer, 200, --count > 0, "%-*s %s", width, r->word, r->help);
  }
}

// The tree's values are strdup copies made by parse_keyval and must be freed before the nodes that
// point to them are destroyed.
void free_args(name_tree_t *t) {
  if (!t) return;
  for (name_tree_node_t *n = name_tree_next_node(t, nullptr); n; n = name_tree_next_node(t, n))
    free(n->value);
  name_tree_destroy(t);
  free(t);
}

// name = "value" pairs; any deviation drops every argument of the line.
name_tree_t *parse_keyval(const char *rest) {
  if (!rest) return nullptr;
  char buf[kArgSize];
  // Works on a copy because the scan writes terminators into it, while the handler still receives
  // the original text. Text beyond 1023 characters is cut off; if the cut falls inside a value,
  // its closing quote is missing and all arguments are dropped.
  snprintf(buf, sizeof buf, "%s", rest);
  auto *t = static_cast<name_tree_t *>(calloc(1, sizeof(name_tree_t)));
  if (!t || !name_tree_init(t)) {
    free(t);
    return nullptr;
  }
  char *p = buf;
  for (;;) {
    while (isspace((unsigned char)*p))
      p++;
    if (!*p) break;
    char *name = p;
    while (*p && !isspace((unsigned char)*p) && *p != '=')
      p++;
    char *name_end = p;
    while (isspace((unsigned char)*p))
      p++;
    // The name is not terminated yet: in a="1" name_end points at the equals sign itself, so
    // writing the NUL earlier would make this test fail.
    if (*p != '=' || name_end == name) goto bad;
    p++;
    while (isspace((unsigned char)*p))
      p++;
    if (*p != '"') goto bad;
    {
      char *val = ++p;
      while (*p && *p != '"') {
        if (*p == '\\' && p[1]) p++; // an escaped character never ends the value
        p++;
      }
      if (*p != '"') goto bad;
      *p++ = '\0';
      *name_end = '\0';
      char out[kArgSize];
      strunescape(out, sizeof out, val);
      char *copy = strdup(out);
      if (!copy) goto bad;
      if (!name_tree_add(t, name, copy)) {
        free(copy); // a repeated name keeps its first value
      }
    }
  }
  // Empty input gives an empty tree, not nullptr; nullptr stands for malformed text or failed
  // allocation.
  return t;
bad:
  free_args(t);
  return nullptr;
}

// Takes the next word of *rest (blanks and tabs separate words). Returns the
// word, NUL-terminated; *rest points behind it; *sep at the cut separator.
char *next_word(char **rest, char **sep) {
  // For "show  stat" the first blank becomes NUL, the word is "show" and *rest is " stat", still
  // with its second blank. When the word ends the line nothing is cut and *sep stays nullptr.
  char *p = *rest;
  *sep = nullptr;
  if (!p) return nullptr;
  while (is_blank(*p))
    p++;
  if (!*p) {
    *rest = p;
    return nullptr;
  }
  char *w = p;
  while (*p && !is_blank(*p))
    p++;
  if (*p) {
    *sep = p;
    *p++ = '\0';
  }
  *rest = p;
  return w;
}

bool more_words(const char *p) {
  while (p && is_blank(*p))
    p++;
  return p && *p;
}

char *skip_blanks(char *p) {
  while (p && is_blank(*p))
    p++;
  return p;
}

int line_handler(mgmt_sock_t *peer, char *line, void *ctx) {
  auto *srv = static_cast<ServerRec *>(ctx);
  char session[MS_SESSION_ID_SIZE] = "";
  char format[MS_SESSION_ID_SIZE] = "";
  int type = 0;
  cmd_pass_parse_ex(peer, line, session, &type, format);
  // Trimming comes after the envelope is removed, so it also covers trailing space that stood
  // inside the command element.
  strip_trail(line);
  return ms_parse_line_ex(peer, line, srv->table, srv->context, session, type) ? -1 : 0;
}

void fatal_listen(const char *who, int err) {
  logging(LOG_EMERG, "%s: evListen: %s", who, plat_strerror(err));
}

void default_id(char *buf, size_t size) {
  snprintf(buf, size, "kvd-%d-%ld", (int)getpid(), (long)time(nullptr));
}

// The text between <tag> and </tag> inside s, or nullptr.
bool element(const std::string &s, const char *tag, std::string *out) {
  // The closing bracket is part of the search text, so looking for "command" does not stop at
  // command-type or kvd-command. The first closing tag after the opening one ends the text, and
  // *out is left alone on failure.
  std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
  size_t a = s.find(open);
  if (a == std::string::npos) return false;
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string::npos) return false;
  *out = s.substr(a, b - a);
  return true;
}

void copy_cut(char *dst, size_t size, const std::string &s) {
  snprintf(dst, size, "%s", s.c_str());
}

} // namespace

extern "C" {

// 1 for json, 0 for other formats. It is a single value, not one per connection, and each envelope
// that holds a command overwrites it.
int zo_cmd_data_format = 0;

void ms_init_ex(evContext ctx, const char *service, const ms_command_t *table, void *context,
                mgmt_sock_hello_fn hello, mgmt_sock_cb_fn goodbye) {
  ServerRec *srv = new_server(table, context);
  if (!srv) {
    fatal_listen("ms_init_ex", ENOMEM);
    return;
  }
  if (mgmt_sock_evListen(ctx, service, hello ? hello : ms_hello, goodbye ? goodbye : ms_goodbye,
                         line_handler, nullptr, srv) < 0) {
    // Saved first, since freeing the record could change errno before it is logged.
    int e = errno;
    drop_server(srv);
    fatal_listen("ms_init_ex", e);
  }
}

void ms_init(evContext ctx, const char *service, const ms_command_t *table, void *context) {
  ms_init_ex(ctx, service, table, context, nullptr, nullptr);
}

void ms_add_socket_ex(evContext ctx, int lfd, const ms_command_t *table, void *context,
                      mgmt_sock_hello_fn hello, mgmt_sock_cb_fn goodbye) {
  if (lfd < 0) {
    fatal_listen("ms_add_socket_ex", EINVAL);
    return;
  }
  ServerRec *srv = new_server(table, context);
  if (!srv) {
    fatal_listen("ms_add_socket_ex", ENOMEM);
    return;
  }
  if (mgmt_sock_evListenOn(ctx, lfd, hello ? hello : ms_hello, goodbye ? goodbye : ms_goodbye,
                           line_handler, nullptr, srv) < 0) {
    int e = errno;
    drop_server(srv);
    fatal_listen("ms_add_socket_ex", e);
  }
}

void ms_add_socket(evContext ctx, int lfd, const ms_command_t *table, void *context) {
  ms_add_socket_ex(ctx, lfd, table, context, nullptr, nullptr);
}

int ms_hello(mgmt_sock_t *peer, const void *) {
  if (!peer) return 0;
  peer->ms_timeout.tv_sec = 0;
  peer->ms_timeout.tv_usec = 0;
  peer->ms_state |= MS_USE_TIMEOUT;
  ms_peer_signon(peer);
  return 0;
}

void ms_goodbye(mgmt_sock_t *) {}

void ms_register_pre_parse_handler(ms_pre_parse_fn hook) {
  g_pre_parse = hook;
}

int ms_parse_line_ex(mgmt_sock_t *peer, char *line, const ms_command_t *table, void *context,
                     const char *session_id, int cmd_type) {
  ms_parse_t mp;
  // Zeroing gives depth 0, no flags and args NULL, which the first free_args in the walk relies
  // on.
  memset(&mp, 0, sizeof mp);
  mp.cmd_type = cmd_type;
  mp.context = context;
  if (session_id) snprintf(mp.session_id, sizeof mp.session_id, "%s", session_id);
  if (!line || !table) return 0;
  static const struct {
    const char *word;
    int flag;
  } mods[] = {{"help", MS_PARSE_HELP},
              {"scc-context", MS_PARSE_SCC_CONTEXT},
              {"lcc-context", MS_PARSE_LCC_CONTEXT}};
  char *p = line;
  // Modifiers are peeled off in any order and ignoring case: "help scc-context show" sets both
  // flags and leaves "show". A modifier must be followed by white space or the end of the line, so
  // "helpful" stays an ordinary command word.
  for (bool again = true; again;) {
    again = false;
    for (auto &m : mods) {
      size_t n = strlen(m.word);
      if (strncasecmp(p, m.word, n) != 0) continue;
      if (p[n] == '\0') {
        mp.flags |= m.flag;
        p += n;
      } else if (isspace((unsigned char)p[n])) {
        mp.flags |= m.flag;
        p += n;
        while (isspace((unsigned char)*p))
          p++;
        again = true;
      }
      break;
    }
  }
  // The hook runs before any word is cut, so it sees the whole command text without its modifiers,
  // with the flags already set.
  if (g_pre_parse) g_pre_parse(peer, &mp, p);
  int r = ms_parse_substring(peer, &mp, p, table);
  // Strings obtained through ms_parse_get_arg_str die here; a handler that needs one after it
  // returns must copy it.
  free_args(mp.args);
  mp.args = nullptr;
  return r;
}

int ms_parse_line(mgmt_sock_t *peer, char *line, const ms_command_t *table, void *context,
                  const char *session_id) {
  return ms_parse_line_ex(peer, line, table, context, session_id, 0);
}

// Public so that a handler can pass its remaining text on to another table with the same parse
// state; path and depth then continue from where they stood, and subcode is overwritten by each
// match.
int ms_parse_substring(mgmt_sock_t *peer, ms_parse_t *mp, char *rest, const ms_command_t *table) {
  if (!mp || !table) return 0;
  char *sep;
  char *word = next_word(&rest, &sep);
  if (!word) {
    if (mp->flags & MS_PARSE_HELP) {
      list_help(peer, table);
      return 0;
    }
    return run_default(peer, mp, table, nullptr);
  }
  for (;;) {
    const ms_command_t *row = table;
    while (row->word && strcasecmp(row->word, word) != 0)
      row++;
    if (!row->word) { // no match: the default row gets the word and the rest
      if (!row->handler) {
        reply_unrecognized(peer);
        return 0;
      }
      // Undoes the last cut so the handler gets one string again: for "foo bar" with no row foo it
      // receives "foo bar", not "foo". A tab comes back as a space. Help lines with an unmatched
      // word arrive here too, with MS_PARSE_HELP set in flags.
      if (sep) *sep = ' ';
      mp->subcode = row->subcode;
      return row->handler(peer, mp, word);
    }
    mp->subcode = row->subcode;
    if (row->subtable) {
      // Levels past MS_PARSE_MAX_DEPTH are not stored but are still counted, so depth can exceed
      // the size of path and must be bounded before it is used as an index.
      if (mp->depth < MS_PARSE_MAX_DEPTH) mp->path[mp->depth] = row->subcode;
      mp->depth++;
      table = row->subtable;
      // Looks ahead without cutting. With another word the sub-table decides and this row's own
      // handler is skipped; with only trailing blanks the row counts as the last word.
      if (more_words(rest)) {
        word = next_word(&rest, &sep);
        continue;
      }
    }
    // Tested before any handler of a matched row, so "help show" describes show without running
    // it.
    if (mp->flags & MS_PARSE_HELP) {
      if (row->subtable)
        list_help(peer, row->subtable);
      else
        ms_peer_send_reply(peer, 200, 0, "%-20s %s", row->word, row->help ? row->help : "");
      return 0;
    }
    rest = skip_blanks(rest);
    if (mp->cmd_type == MS_CMD_TYPE_KEYVAL) {
      // A handler that calls ms_parse_substring again may already have arguments from the outer
      // level. They are released here, which invalidates strings taken from them earlier.
      free_args(mp->args);
      mp->args = parse_keyval(rest);
    }
    // A row's own handler takes precedence over its sub-table's default row. With no text left it
    // receives an empty string, whereas the default row below receives nullptr.
    if (row->handler) return row->handler(peer, mp, rest);
    if (row->subtable) {
      free_args(mp->args);
      mp->args = nullptr;
      return run_default(peer, mp, row->subtable, nullptr);
    }
    reply_unrecognized(peer); // a row with neither handler nor sub-table
    return 0;
  }
}

int ms_parse_get_subcode(ms_parse_t *mp) {
  return mp ? mp->subcode : 0;
}

const char *ms_parse_get_arg_str(ms_parse_t *mp, const char *name) {
  if (!mp || !name || !mp->args) return nullptr;
  return static_cast<const char *>(name_tree_lookup(mp->args, name));
}

// Decimal only: "12abc" gives 12 and "0x10" gives 0. A missing argument also gives 0, so
// ms_parse_has_arg is needed to tell it from a real zero.
unsigned long ms_parse_get_arg_uint(ms_parse_t *mp, const char *name) {
  const char *v = ms_parse_get_arg_str(mp, name);
  return v ? strtoul(v, nullptr, 10) : 0;
}

long ms_parse_get_arg_int(ms_parse_t *mp, const char *name) {
  const char *v = ms_parse_get_arg_str(mp, name);
  return v ? strtol(v, nullptr, 10) : 0;
}

int ms_parse_has_arg(ms_parse_t *mp, const char *name) {
  if (!mp || !name || !mp->args) return 0;
  return name_tree_node_lookup(mp->args, name) != nullptr;
}

void ms_peer_send_reply(mgmt_sock_t *peer, int code, int continued, const char *fmt, ...) {
  if (!peer || !fmt) return;
  char prefix[16];
  char mark = continued ? '-' : ' ';
  int n = snprintf(prefix, sizeof prefix, "%03d%c", code, mark);
  mgmt_sock_write(peer, prefix, (size_t)n, FWBUF_NBIO | FWBUF_RAW);
  va_list ap;
  va_start(ap, fmt);
  char text[1024];
  va_list cp;
  // vsnprintf uses up the list it is given, so the log text is formatted from a copy and ap stays
  // valid for the socket write. Only the logged text is limited to 1023 characters.
  va_copy(cp, ap);
  vsnprintf(text, sizeof text, fmt, cp);
  va_end(cp);
  mgmt_sock_vprintf(peer, FWBUF_CRLF | FWBUF_SYNC, fmt, ap);
  va_end(ap);
  logging(LOG_DEBUG, "--> %03d%c%s", code, mark, text);
}

void ms_peer_send_line(mgmt_sock_t *peer, const char *fmt, ...) {
  if (!peer || !fmt) return;
  va_list ap;
  va_start(ap, fmt);
  char text[1024];
  va_list cp;
  va_copy(cp, ap);
  vsnprintf(text, sizeof text, fmt, cp);
  va_end(cp);
  mgmt_sock_vprintf(peer, FWBUF_SYNC | FWBUF_RAW, fmt, ap);
  va_end(ap);
  logging(LOG_DEBUG, "--> %s", text);
}

void ms_reply_freeform_start(mgmt_sock_t *peer) {
  ms_peer_send_reply(peer, 215, 0, "Data follows, terminated by \".\"");
}

void ms_reply_freeform_end(mgmt_sock_t *peer) {
  // ms_peer_send_line does not pass FWBUF_CRLF, so the line ending is written out here.
  ms_peer_send_line(peer, ".\r\n");
}

void ms_peer_signon(mgmt_sock_t *peer) {
  const char *what = sw_version_field(sw_version, SW_VERSION_OFF_WHAT_LINE);
  if (strncmp(what, "@(#)", 4) == 0) what += 4;
  char line[256];
  snprintf(line, sizeof line, "%.255s", what);
  // Cut at the first line break so that the greeting remains a single 220 reply.
  line[strcspn(line, "\r\n")] = '\0';
  ms_peer_send_reply(peer, 220, 0, "%s", line);
}

void ms_peer_flush(mgmt_sock_t *peer) {
  if (!peer || !peer->ms_fwbp || peer->ms_fwbp->fwb_queued <= 0) return;
  // A peer attached to an event loop is flushed through that loop's context; otherwise its buffer
  // is flushed directly.
  if (peer->ms_ev)
    mgmt_sock_ev_flush(peer->ms_ev->ctx, peer);
  else
    fwbuf_flush(peer->ms_fwbp, 0);
}

int cmd_pass_build(char *cmd, cmd_pass_id_fn idfn, int flags, int json) {
  if (!cmd) return 0;
  // Leaves room for the envelope: at most 4095 characters of command, 185 of tags and fixed values
  // and 79 of identifier make 4359, below CMD_PASS_BUFSIZE (5120).
  INSIST(strlen(cmd) < 4096);
  // cmd is both input and output, so its text must be copied before the envelope is written over
  // it.
  std::string text = cmd;
  char id[MS_SESSION_ID_SIZE] = "";
  (idfn ? idfn : default_id)(id, sizeof id);
  bool wrapped =
      text.find("<command>") != std::string::npos && text.find("</command>") != std::string::npos;
  std::string cmd_el = wrapped ? text : "<command>" + text + "</command>";
  return snprintf_safe(cmd, CMD_PASS_BUFSIZE,
                       "<kvd-command>%s<command-session-identifier>%s"
                       "</command-session-identifier>%s%s</kvd-command>",
                       cmd_el.c_str(), id,
                       (flags & CMD_PASS_KEYVAL) ? "<command-type>keyval</command-type>" : "",
                       json ? "<command-data-format>json</command-data-format>" : "");
}

void cmd_pass_parse_ex(mgmt_sock_t *, char *line, char *session_id, int *cmd_type,
                       char *data_format) {
  if (!line || !session_id || !cmd_type) return;
  session_id[0] = '\0';
  *cmd_type = 0;
  // At most 5119 characters are examined; if the closing envelope tag lies beyond them, the line
  // is left unchanged and handled as plain text.
  std::string s(line, strnlen(line, CMD_PASS_BUFSIZE - 1));
  if (s.find("<kvd-command>") == std::string::npos || s.find("</kvd-command>") == std::string::npos)
    return;
  std::string command, v;
  if (!element(s, "command", &command)) return;
  if (element(s, "command-type", &v)) *cmd_type = (v == "keyval") ? MS_CMD_TYPE_KEYVAL : 0;
  if (element(s, "command-data-format", &v)) {
    if (data_format) copy_cut(data_format, MS_SESSION_ID_SIZE, v);
    zo_cmd_data_format = v == "json" ? 1 : 0;
  } else {
    if (data_format) data_format[0] = '\0';
    zo_cmd_data_format = 0;
  }
  if (element(s, "command-session-identifier", &v)) copy_cut(session_id, MS_SESSION_ID_SIZE, v);
  memcpy(line, command.c_str(), command.size() + 1); // never longer than the line
}

void cmd_pass_parse(mgmt_sock_t *peer, char *line, char *session_id, char *data_format) {
  // Serves only as a target, because cmd_pass_parse_ex returns without parsing when cmd_type is
  // NULL.
  int type;
  cmd_pass_parse_ex(peer, line, session_id, &type, data_format);
}

int get_zo_format(void) {
  return zo_cmd_data_format;
}

} // extern "C"
