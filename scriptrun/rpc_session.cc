// RPC sessions: children over socket pairs, kept in one tree per process
// keyed by method and server.
#include <fcntl.h>
#include <libxslt/xsltutils.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_env.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/plat_path.h"
#include "quarn/proc.h"
#include "quarn/seams.h"
#include "quarn/strextra.h"
#include "rpc.h"

namespace {

// Holds open the child processes that answer RPCs, so that later requests to the same server by
// the same method reuse one connection. An open builds an argument list, forks the child on socket
// pairs and exchanges greetings; the session enters session_root once that has succeeded. A
// request looks its session up there, sends and reads the reply under one deadline, and drops the
// session when the stream can no longer be followed. While lines or a greeting are awaited, the
// child's error output and password prompts are served too. The tree node lies inside the session,
// so a session leaves the tree before it is freed.
patroot *session_root;
const char kQsHeader[] = "<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\">\n";
const char kNetconfNs[] = "urn:ietf:params:xml:ns:netconf:base:1.0";
const char kDefaultSsh[] = "/usr/bin/ssh";
// Askpass requests and their answers are small; a peer cannot make us
// allocate more.
const unsigned kAskpassMax = 4096;

// The key is the four bytes of the method, the server name and its NUL, so "r1" takes 4 + 2 + 1 =
// 7 bytes. A null server and an empty one give the same key, that of the local session. The return
// value is the length, or 0 for a name that would not fit JS_KEY_MAX; key is then left unwritten.
size_t make_key(uint8_t *key, const char *server, uint32_t method) {
  const char *name = server ? server : "";
  size_t n = strlen(name);
  if (n > JS_KEY_MAX - 5) return 0;
  memcpy(key, &method, 4);
  memcpy(key + 4, name, n + 1);
  return 4 + n + 1;
}

// With an effective user that scripts run as, looks at root's files as root
// for a moment (the real user is root then).
template <class F> auto as_root(F f) {
  // The user is raised before the group because changing the group needs root. The ids are saved
  // first, since the way back depends on them.
  uid_t euid = geteuid();
  gid_t egid = getegid();
  bool raised = euid != 0 && getuid() == 0 && seteuid(0) == 0;
  if (raised && setegid(0) != 0) {
  }
  auto r = f();
  // Taken back in the opposite order: once the user is given up, the group could no longer be
  // changed. A process that cannot drop root again ends here instead of running on with it.
  if (raised && (setegid(egid) != 0 || seteuid(euid) != 0)) _exit(1);
  return r;
}

// An unset, relative or bare "/" prefix counts as none; callers then leave out "-p".
const char *prefix_if_set() {
  const char *p = path_corvane_prefix();
  return p && p[0] == '/' && strlen(p) > 1 ? p : nullptr;
}

// Setting the variable to -1 makes a second call do nothing, which the clean-up paths rely on, and
// takes the descriptor out of the poll in js_session_wait.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void sigchld_block(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, old);
}

// One socket becomes both standard input and standard output, so the session talks both ways over
// a single descriptor. The two kept descriptors stay at their numbers because the child's command
// line names them.
void child_fds(int cmd, int err, int keep1, int keep2) {
  if (cmd != 0) dup2(cmd, 0);
  if (cmd != 1) dup2(cmd, 1);
  if (err != 2) dup2(err, 2);
  js_close_fds_above_2(keep1, keep2);
}

// Ends the child and frees what the session owns. It does not touch session_root: a session that
// was added must be deleted from the tree by the caller first, or the tree would point into freed
// memory.
void destroy(js_session_t *s) {
  if (!s) return;
  if (s->js_pid >= 1) {
    bool gone = false;
    int status = 0;
    // The first round sends SIGTERM, the second SIGKILL. The waits do not block, so a stubborn
    // child costs about 1 + 1 + 100 ms of sleep at the worst and cannot hang the caller.
    for (int attempt = 0; attempt < 2 && !gone; attempt++) {
      kill(s->js_pid, attempt == 0 ? SIGTERM : SIGKILL);
      usleep(1000);
      pid_t r;
      do
        r = waitpid(s->js_pid, &status, WNOHANG);
      while (r < 0 && errno == EINTR);
      // Either the child was reaped here, or the process no longer exists because something else
      // reaped it. A child that has exited but is not yet reaped still answers signal 0, so it is
      // not mistaken for gone.
      if (r == s->js_pid || kill(s->js_pid, 0) != 0) gone = true;
      if (!gone && attempt == 1) {
        // Give a child that is leaving on SIGKILL a moment to go.
        for (int i = 0; i < 100 && !gone; i++) {
          usleep(1000);
          r = waitpid(s->js_pid, &status, WNOHANG);
          gone = r == s->js_pid;
        }
      }
    }
    if (gone)
      ctrace(trace_file, TR_RPC, "CHLD process %d terminated %s", int(s->js_pid),
             WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "successfully" : "with failure");
    else
      ctrace(trace_file, TR_RPC, "Not able to kill child process %d", int(s->js_pid));
  }
  close_fd(s->js_askfd);
  if (s->js_fbuf) fbuf_close(s->js_fbuf);
  close_fd(s->js_errfd);
  if (s->js_fp) fclose(s->js_fp);
  if (s->js_hello) xmlFreeNode(s->js_hello);
  free(s->js_header);
  free(s);
}

// Starts the child and returns a session that has neither greeted nor entered the tree;
// finish_open does both. The descriptors in pw_fds and ask_fds belong to this function from the
// call on: on failure they are closed, on success just the parent's askpass end lives on, in the
// session.
js_session_t *js_session_spawn(const char *const *argv, int pw_fds[2], int ask_fds[2],
                               unsigned options, uint32_t method, const char *server) {
  int cmd[2], err[2];
  auto close_extra = [&] {
    for (int i = 0; i < 2; i++) {
      if (pw_fds) close_fd(pw_fds[i]);
      if (ask_fds) close_fd(ask_fds[i]);
    }
  };
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, cmd) != 0) {
    close_extra();
    return nullptr;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, err) != 0) {
    close(cmd[0]);
    close(cmd[1]);
    close_extra();
    return nullptr;
  }
  // Looked up in the parent, so the child merely uses the buffer. If the auth info has no user it
  // stays empty, and the child skips the change of user.
  char user[65] = "";
  if (options & JS_SPAWN_USER) ext_extract_authinfo("user", user, sizeof user);
  // The session's program takes nothing from the caller's environment
  // (a library to load, a host alias file, an agent to use).
  ChildEnv env;
  sigset_t old;
  sigchld_block(&old);
  // Output still buffered is written now, so that the child does not start with a copy of it.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    child_signals_default();
    close(cmd[0]);
    close(err[0]);
    // The child reads the passphrase from pw_fds[0] and talks askpass over ask_fds[1]; the
    // opposite ends are the parent's and are closed below.
    int keep1 = pw_fds ? pw_fds[0] : -1, keep2 = ask_fds ? ask_fds[1] : -1;
    if (pw_fds) close(pw_fds[1]);
    if (ask_fds) close(ask_fds[0]);
    child_fds(cmd[1], err[1], keep1, keep2);
    // Privileges are restored before the change of user is tried. If that change fails while the
    // process is not root, the program still runs, under the user it has.
    if (options & JS_SPAWN_ROOT) priv_restore();
    // Running as root where the user could not be taken on is refused.
    if ((options & JS_SPAWN_USER) && user[0] && !privileges_become_realuser(user) && geteuid() == 0)
      _exit(1);
    execve(argv[0], const_cast<char *const *>(argv), env.envp());
    // Reached when execve fails. _exit skips the exit handlers copied from the parent, which
    // learns of the failure when the greeting meets the end of input.
    _exit(1);
  }
  // Kept before other calls can overwrite errno.
  int saved = errno;
  if (pid < 0) {
    xerr_error("could not run commit script xml-mode: %s",
               saved ? plat_strerror(saved) : "fork failed");
    for (int fd : {cmd[0], cmd[1], err[0], err[1]})
      close(fd);
    close_extra();
    return nullptr;
  }
  // The parent must not hold the child's ends: while it did, the child's exit would not show as an
  // end of input on cmd[0] or err[0].
  close(cmd[1]);
  close(err[1]);
  // The passphrase is already in the pipe and the child has its own copy of the read end, so both
  // ends can go. With the write end closed, the child finds an end of input behind the passphrase.
  if (pw_fds) {
    close_fd(pw_fds[0]);
    close_fd(pw_fds[1]);
  }
  int askfd = -1;
  if (ask_fds) {
    close_fd(ask_fds[1]);
    askfd = ask_fds[0];
  }
  // Marked after the fork so that programs started later do not inherit this session's sockets; an
  // inherited copy would keep the connection open after it is closed here.
  fcntl(cmd[0], F_SETFD, FD_CLOEXEC);
  fcntl(err[0], F_SETFD, FD_CLOEXEC);
  if (askfd >= 0) fcntl(askfd, F_SETFD, FD_CLOEXEC);
  // From here fp owns cmd[0], which is why the next failure path calls fclose and not close.
  FILE *fp = fdopen(cmd[0], "r+");
  if (!fp) {
    xerr_error("commit script: xml-mode: fdopen failed: %s", plat_strerror(errno));
    close(cmd[0]);
    close(err[0]);
    close_fd(askfd);
    return nullptr;
  }
  // Zeroed memory matters: message ids count up from 0, js_plain_rpc starts off, and destroy tests
  // the header and hello pointers before they have been set.
  auto *s = static_cast<js_session_t *>(calloc(1, sizeof(js_session_t)));
  if (!s) {
    fclose(fp);
    close(err[0]);
    close_fd(askfd);
    return nullptr;
  }
  s->js_pid = pid;
  s->js_fd = cmd[0];
  s->js_errfd = err[0];
  s->js_askfd = askfd;
  s->js_fp = fp;
  s->js_method = method;
  // The length is not 0 here, because both open functions build the same key first and give up
  // when it does not fit.
  size_t klen = make_key(s->js_key, server, method);
  patricia_node_init_length(&s->js_node, uint16_t(klen));
  s->js_fbuf = fbuf_fdopen(cmd[0], 0);
  return s;
}

// Waits at most usec (and never past the exchange's deadline) for the
// command descriptor, serving the error and askpass ones; 0 when it is
// readable, -1 (errno ETIMEDOUT on a time-out) otherwise.
int js_session_wait(js_session_t *s, long usec);

// Longest wait of the greeting's lines: the exchange's deadline.
const long kToDeadline = -1;

// One line of the peer within usec (kToDeadline: until the exchange's
// deadline); NULL with errno ETIMEDOUT, EMSGSIZE for a line over the
// reader's bound, else at the end of input.
char *js_session_gets(js_session_t *s, long usec) {
  // Lines already buffered are handed out before the end of input is looked at, so the last lines
  // of a child that has exited are not lost. usec limits each single wait, while the exchange's
  // deadline limits them together.
  fbuf_t *f = s->js_fbuf;
  errno = 0;
  for (;;) {
    if (fbuf_has_line(f)) {
      char *line = fbuf_gets(f);
      if (line) js_trace_buffer("gets", line, int(strlen(line)));
      return line;
    }
    if (f->fb_flags & FBUF_EOF) return nullptr; // errno as the reader left it
    if (js_session_wait(s, usec) != 0) return nullptr;
    // A value left behind by the wait would otherwise be taken for the reason the input ended.
    errno = 0;
    fbuf_read_ready(f);
  }
}

} // namespace

// The quarnscript greeting: two lines, then noise while it comes at once;
// all of it within one deadline, each line within the reader's bound and
// the whole within the reply bound.
int js_session_hello(js_session_t *s) {
  js_exchange ex;
  js_request_out hello(s->js_fd);
  if (!hello.text(kQsHeader)) {
    hello.report();
    return -1;
  }
  size_t bytes = 0;
  // Tells a greeting that must be refused from one that merely has no more lines; both come back
  // from line() as NULL.
  bool failed = false;
  auto line = [&](long usec) -> char * {
    char *l = failed ? nullptr : js_session_gets(s, usec);
    if (!l) {
      if (errno == EMSGSIZE) {
        xerr_error("rpc session hello has a line longer than %u bytes", fbuf_line_max());
        // A time-out of the short noise wait is the normal end of the greeting. It is an error
        // just when the line was required or the whole deadline is used up.
        failed = true;
      } else if (errno == ETIMEDOUT && (usec == kToDeadline || js_exchange_left_ms() == 0)) {
        xerr_error("rpc session hello not complete within %d s", js_reply_timeout());
        failed = true;
      }
      return nullptr;
    }
    // The 1 stands for the newline: a first line of 21 characters, such as <?xml version="1.0"?>,
    // counts as 22. Noise counts as well, so a peer that keeps talking runs into the bound.
    bytes += strlen(l) + 1;
    if (bytes > js_reply_max()) {
      xerr_error("rpc session hello is larger than %zu bytes", js_reply_max());
      failed = true;
      return nullptr;
    }
    return l;
  };
  std::string first, second;
  char *l = line(kToDeadline);
  if (l) first = l;
  l = l ? line(kToDeadline) : nullptr;
  if (l) second = l;
  // An end of input right behind two good lines also fails, as such a child has no more requests
  // to answer. The prefixes include their trailing space, so a longer element name that starts
  // with quarnscript does not match.
  if (!l || (s->js_fbuf->fb_flags & FBUF_EOF) || first.compare(0, 6, "<?xml ") != 0 ||
      second.compare(0, 13, "<quarnscript ") != 0) {
    xerr_error("error opening connection (reading credentials)");
    return -1;
  }
  // Both lines stay with the session until destroy frees them; a failure further down needs no
  // clean-up here.
  s->js_header = strdupf("%s\n%s\n", first.c_str(), second.c_str());
  if (!s->js_header) {
    ctrace(trace_file, TR_ALL, "malloc failed");
    return -1;
  }
  // The wait is 100 microseconds, so this takes what is already there and hardly delays the open.
  // Comment lines are dropped silently, others are traced.
  while ((l = line(100)) != nullptr)
    if (strncmp(l, "<!--", 4) != 0) ctrace(trace_file, TR_ALL, "ignoring noise: %s", l);
  if (failed) xerr_error("error opening connection (reading credentials)");
  return failed ? -1 : 0;
}

// Both sides may send their hello first, so ours goes out without looking at the peer's. On
// success the session holds its own copy of the peer's hello; on failure finish_open destroys the
// session with whatever was set.
int js_netconf_hello(js_session_t *s) {
  js_exchange ex; // ours, the wait and the peer's hello within one deadline
  js_request_out ours(s->js_fd);
  if (!ours.text("<?xml version=\"1.0\"?>"
                 "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
                 "<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>"
                 "</capabilities></hello>]]>]]>")) {
    ours.report();
    return -1;
  }
  xmlNodePtr hello = nullptr;
  // Waiting here before the parser starts lets ssh ask for a password and report errors until the
  // server's first output arrives.
  if (js_session_wait(s, kToDeadline) == 0) {
    // The NETCONF peer sends no such lines, so the fixed ones are used. They open a quarnscript
    // element, which is why the hello is searched for among the root's children and not as the
    // root itself.
    s->js_header = strdup(kQsHeader);
    xmlParserCtxtPtr pctxt = xmlNewParserCtxt();
    xmlDocPtr doc =
        s->js_header && pctxt ? js_read_document(pctxt, s, "hello packet", nullptr, 0) : nullptr;
    if (pctxt) xmlFreeParserCtxt(pctxt);
    if (!doc) {
      xerr_error("netconf: could not read hello");
    } else {
      js_read_close(s);
      xmlNodePtr root = xmlDocGetRootElement(doc);
      for (xmlNodePtr c = root ? root->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && !xmlStrcmp(c->name, BAD_CAST "hello")) {
          // A deep copy, because the document it stands in is freed right after the loop.
          hello = xmlCopyNode(c, 1);
          break;
        }
      xmlFreeDoc(doc);
    }
  }
  // A time-out, an unreadable document and a document without a hello all end up here.
  if (!hello) {
    xerr_error("did not receive hello packet from server");
    return -1;
  }
  std::string cap = QUARN_XML_NS_HOST "/netconf/quarn/1.0";
  for (xmlNodePtr c = hello->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "capabilities")) continue;
    for (xmlNodePtr k = c->children; k; k = k->next) {
      if (k->type != XML_ELEMENT_NODE || xmlStrcmp(k->name, BAD_CAST "capability")) continue;
      xmlChar *v = xmlNodeGetContent(k);
      // The text has to match exactly, without surrounding blanks. The flag makes later requests
      // leave out the NETCONF namespace on their rpc element.
      if (v && cap == reinterpret_cast<const char *>(v)) s->js_plain_rpc = 1;
      xmlFree(v);
    }
  }
  // The session owns the node from now on, and destroy frees it.
  s->js_hello = hello;
  return 0;
}

namespace {

// Takes over the session, or the NULL of a failed spawn, and either puts it into the tree or
// destroys it. A lookup therefore finds greeted sessions only.
js_session_t *finish_open(js_session_t *s) {
  if (!s) return nullptr;
  // JS_METHOD_QUARN_NETCONF takes the NETCONF greeting as well; its difference lies in the remote
  // command.
  int rc = s->js_method == JS_METHOD_QUARNSCRIPT ? js_session_hello(s) : js_netconf_hello(s);
  if (rc != 0) {
    destroy(s);
    return nullptr;
  }
  if (!patricia_add(session_root, &s->js_node)) {
    xerr_error("could not add session node to root tree");
    destroy(s);
    return nullptr;
  }
  return s;
}

bool tree_ready() {
  // The tree is made at the first open. It is told where the key lies as a distance from the end
  // of the node, so js_node and js_key must keep the places in js_session_t that this sum and the
  // casts from patnode expect.
  if (!session_root)
    session_root = patricia_root_init(nullptr, false, JS_KEY_MAX,
                                      uint8_t(offsetof(js_session_t, js_key) - sizeof(patnode)));
  return session_root != nullptr;
}

// The login for ssh: the user given, else the auth info's "logname".
std::string login_for(const char *user) {
  // The result is empty when neither source has a name; open_remote then passes no "-l" and ssh
  // picks the login itself.
  if (user && *user) return user;
  char buf[256] = "";
  ext_extract_authinfo("logname", buf, sizeof buf);
  return buf;
}

// Builds the password option; false when the pipe or pair cannot be made.
bool password_option(const char *passphrase, std::string &opt, int pw[2], int ask[2], bool *use_pw,
                     bool *use_ask) {
  *use_pw = *use_ask = false;
  // A passphrase goes before askpass. With neither a passphrase nor an input descriptor the call
  // still succeeds, with no option and both flags false.
  if (passphrase && *passphrase) {
    // Written before the child starts: it must fit the pipe at once, which
    // any pipe does up to PIPE_BUF bytes; the write never waits.
    size_t n = strlen(passphrase) + 1;
    // n includes the NUL, which is written too. With a PIPE_BUF of 4096, a passphrase of 4095
    // characters is the longest that passes.
    if (n > PIPE_BUF) {
      xerr_error("passphrase for a session is longer than %d bytes", PIPE_BUF - 1);
      return false;
    }
    // No close-on-exec here: the read end has to live through execve in the child.
    if (pipe2(pw, O_NONBLOCK) != 0) return false;
    if (write(pw[1], passphrase, n) != ssize_t(n)) {
      close(pw[0]);
      close(pw[1]);
      return false;
    }
    int fl = fcntl(pw[0], F_GETFL);
    if (fl >= 0) fcntl(pw[0], F_SETFL, fl & ~O_NONBLOCK); // the child reads it as ssh would
    // The option carries the descriptor's number, so the child must receive it under that very
    // number; js_session_spawn keeps it open and does not move it.
    opt = "-oPasswordFd=" + std::to_string(pw[0]);
    *use_pw = true;
  } else if (input_fd != -1 && strcmp(js_ssh_path(), plat_path(kDefaultSsh)) != 0) {
    // Stock ssh has no askpass descriptor; it then authenticates by key.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ask) != 0) return false;
    opt = "-oAskPassFd=" + std::to_string(ask[1]);
    *use_ask = true;
  }
  return true;
}

// Stock ssh takes -JU as a jump host and knows no password descriptor: a
// session that needs them is refused rather than sent to a wrong host.
bool stock_ssh_refuses(const char *passphrase, const char *instance) {
  // With another ssh program configured, nothing is refused here. If both are given, the message
  // names the routing instance.
  if (strcmp(js_ssh_path(), plat_path(kDefaultSsh)) != 0) return false;
  const char *what = nullptr;
  if (instance && *instance)
    what = "a routing instance";
  else if (passphrase && *passphrase)
    what = "a passphrase";
  if (!what) return false;
  xerr_error("%s cannot open a session with %s", js_ssh_path(), what);
  return true;
}

// A word of a script or of the auth info that ssh would take as an option.
bool option_word(const char *what, const char *word) {
  // A server called "-oProxyCommand=x", for instance, is refused. A null or empty word passes, as
  // it is left out or dealt with elsewhere.
  if (!word || word[0] != '-') return false;
  xerr_error("invalid %s for a session: %s", what, word);
  return true;
}

js_session_t *open_remote(const char *server, const char *user, const char *passphrase,
                          const char *instance, unsigned port, unsigned options, uint32_t method) {
  // The strings behind c_str() must outlive the spawn, so they are declared here and not in the
  // branches that fill them. The checks come before password_option, while there are no
  // descriptors to close.
  std::string login = login_for(user), pwopt, portopt;
  if (option_word("server", server) || option_word("user name", login.c_str()) ||
      option_word("routing instance", instance))
    return nullptr;
  if (stock_ssh_refuses(passphrase, instance)) return nullptr;
  int pw[2] = {-1, -1}, ask[2] = {-1, -1};
  bool use_pw, use_ask;
  if (!password_option(passphrase, pwopt, pw, ask, &use_pw, &use_ask)) return nullptr;
  const char *argv[JS_ARGV_MAX];
  // For the quarnscript method, login "op" and server "r1", without passphrase, askpass or
  // instance, this gives: ssh -aqTx -l op -- r1 xml-mode need-trailer.
  int n = 0;
  argv[n++] = js_ssh_path();
  argv[n++] = "-aqTx";
  bool ri = instance && *instance;
  if (method == JS_METHOD_QUARNSCRIPT && ri) {
    argv[n++] = "-JU";
    argv[n++] = instance;
  }
  if (!login.empty()) {
    argv[n++] = "-l";
    argv[n++] = login.c_str();
  }
  if (!pwopt.empty()) argv[n++] = pwopt.c_str();
  if (method != JS_METHOD_QUARNSCRIPT && ri) {
    argv[n++] = "-JU";
    argv[n++] = instance;
  }
  // Every option before "--": what follows the host is the remote command.
  if (method == JS_METHOD_NETCONF) {
    // The port is used for plain NETCONF alone; 830 becomes "-p830". With "-s", the word behind
    // the host names an ssh subsystem and not a command.
    portopt = "-p" + std::to_string(port);
    argv[n++] = portopt.c_str();
    argv[n++] = "-s";
  }
  argv[n++] = "--";
  argv[n++] = server;
  if (method == JS_METHOD_NETCONF) {
    argv[n++] = "netconf";
  } else {
    argv[n++] = "xml-mode";
    if (method == JS_METHOD_QUARN_NETCONF) argv[n++] = "netconf";
    argv[n++] = "need-trailer";
  }
  argv[n] = nullptr;
  js_trace_argv(argv);
  // The flags decide which descriptors go along; an unused pair still holds -1 and is passed as
  // NULL. The child takes on the user of the auth info, which may differ from the login given to
  // ssh.
  return finish_open(js_session_spawn(argv, use_pw ? pw : nullptr, use_ask ? ask : nullptr,
                                      options | JS_SPAWN_ROOT | JS_SPAWN_USER, method, server));
}

} // namespace

namespace {
// The user's answer; the time the user takes does not count against the
// exchange with the child.
char *ask_user(const char *prompt, int flags) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  char *answer = ext_input_common(prompt, flags);
  clock_gettime(CLOCK_MONOTONIC, &b);
  // Asked at 10.9 s and answered at 13.2 s gives 3 * 1000 - 700 = 2300 ms; the negative nanosecond
  // part corrects the whole seconds.
  js_exchange_extend(int((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000));
  return answer;
}

// The askpass request is the child's to send: every read of it waits no
// later than the exchange's deadline.
ssize_t askpass_read(void *fd, char *buf, size_t size) {
  return ext_select_read_fd(*static_cast<int *>(fd), buf, int(std::min(size, size_t(INT_MAX))));
}

#ifdef QUARN_TEST_HOOKS
// A positive count a test set in place of a built-in bound; 0 for none.
size_t seam_count(const char *t) {
  return t ? size_t(strtoull(t, nullptr, 10)) : 0;
}
#endif
} // namespace

// One askpass exchange: "<count><fields>", fields "name len value" and a
// separator byte each.
extern "C" void js_askpass_serve(int fd) {
  // The stream has no close function, so fclose frees the stream but leaves fd open for the
  // session's next prompt. The cookie is the address of the parameter, valid until this function
  // returns.
  FILE *fp = fopencookie(&fd, "r", {askpass_read, nullptr, nullptr, nullptr});
  if (!fp) {
    xerr_error("Communication with ssh for askpass failed");
    return;
  }
  unsigned count;
  std::string data, prompt;
  bool echo = false, have_prompt = false;
  // Reading stops at the first character that is not a digit, so the fields may follow the count
  // directly. The bound is tested before memory is taken for them.
  if (fscanf(fp, "%u", &count) != 1 || count > kAskpassMax) {
    fclose(fp);
    return;
  }
  data.resize(count);
  if (count && fread(&data[0], 1, count, fp) != count) {
    fclose(fp);
    return;
  }
  size_t p = 0;
  // For "24echo 2 on,prompt 4 Pin:," the first pass finds the name up to index 4, the length 2 and
  // the value at 7, and moves p to 7 + 2 + 1 = 10. The second finds "Pin:" at 19 and moves p to
  // 24, the end. A malformed field stops the loop without an error, and the fields before it still
  // count.
  while (p < data.size()) {
    size_t sp = data.find(' ', p);
    if (sp == std::string::npos) break;
    std::string name = data.substr(p, sp - p);
    char *end;
    unsigned long len = strtoul(data.c_str() + sp + 1, &end, 10);
    size_t v = size_t(end - data.c_str());
    if (v >= data.size() || data[v] != ' ') break;
    v++;
    if (data.size() - v < len + 1) break;
    std::string value = data.substr(v, len);
    p = v + len + 1;
    if (name == "echo") {
      if (value == "on")
        echo = true;
      else if (value == "off")
        echo = false;
      else {
        xerr_error("Invalid 'echo' field for askpass from ssh");
        fclose(fp);
        return;
      }
    } else if (name == "prompt") {
      prompt = value;
      have_prompt = true;
    } else {
      xerr_error("Invalid field '%s' for askpass from ssh", name.c_str());
      fclose(fp);
      return;
    }
  }
  if (!have_prompt) {
    xerr_error("Invalid 'prompt' field for askpass from ssh");
  } else if (char *answer = ask_user(prompt.c_str(), echo ? 0 : 2)) {
    // Sent as requests are: within the deadline, never a SIGPIPE.
    if (js_send_bounded(fd, answer, strlen(answer)) == 0) js_send_bounded(fd, "\n", 1);
    // The answer may be a password, so it is wiped before the memory is given back; a plain memset
    // could be optimised away.
    explicit_bzero(answer, strlen(answer));
    free(answer);
  }
  fclose(fp);
}

extern "C" {

void js_close_fds_above_2(int keep1, int keep2) {
  // An unused place is -1. The array is local because js_close_fds_except sorts it in place.
  int keep[] = {keep1, keep2};
  js_close_fds_except(keep, 2);
}

void js_close_fds_except(int *keep, size_t n) {
  // Nothing of this process but the named descriptors reaches the child.
  std::sort(keep, keep + n);
  // from is the lowest descriptor not yet decided. Keeping 5 and -1 sorts to -1, 5: the first is
  // skipped, the second closes 3 to 4 and moves from to 6, and the last call closes 6 and up.
  unsigned from = 3;
  for (size_t i = 0; i < n; i++) {
    int k = keep[i];
    // Skips unused places, the standard descriptors and a number named twice.
    if (k < int(from)) continue;
    if (unsigned(k) > from) close_range(from, unsigned(k) - 1, 0);
    from = unsigned(k) + 1;
  }
  close_range(from, ~0u, 0);
}

int js_reply_timeout(void) {
#ifdef QUARN_TEST_HOOKS
  if (const char *t = QUARN_SEAM(QUARN_RPC_TIMEOUT)) {
    int v = atoi(t);
    if (v > 0) return v;
  }
#endif
  return 120;
}

size_t js_reply_max(void) {
#ifdef QUARN_TEST_HOOKS
  // A 0 or a text without a number counts as not set, so the bound cannot be switched off this
  // way.
  if (size_t v = seam_count(QUARN_SEAM(QUARN_RPC_REPLY_MAX))) return v;
#endif
  return size_t(QUARN_RPC_REPLY_MAX);
}

size_t js_reply_nodes_max(void) {
#ifdef QUARN_TEST_HOOKS
  if (size_t v = seam_count(QUARN_SEAM(QUARN_RPC_REPLY_NODES))) return v;
#endif
  return size_t(QUARN_RPC_REPLY_NODES);
}

// password_option and stock_ssh_refuses compare this path, as text, with the default one to decide
// which options the program knows.
const char *js_ssh_path(void) {
#ifdef QUARN_TEST_HOOKS
  if (const char *p = QUARN_SEAM(QUARN_SSH_PATH)) return p;
#endif
  return plat_path(kDefaultSsh);
}

int js_rpc_name_ok(const char *name) {
  // The loop lets through ASCII that can stand in an element name: "get-config" passes, while
  // "-x", "a b" and "a:b" do not. Bytes from 0x80 up are left to xmlValidateNCName, which checks
  // them as UTF-8.
  if (!name || !*name) return 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    bool start = isalpha(*p) || *p == '_' || *p >= 0x80;
    bool ok = start || (p != reinterpret_cast<const unsigned char *>(name) &&
                        (isdigit(*p) || *p == '-' || *p == '.'));
    if (!ok) return 0;
  }
  return xmlValidateNCName(BAD_CAST name, 0) == 0;
}

int js_commit_guard(xmlNodePtr rpc) {
  // Returns 1 when the request is refused, 0 when it may go on. Outside the "scriptrun" mode
  // nothing is refused.
  if (!rpc || !mode_name || strcmp(mode_name, "scriptrun") != 0) return 0;
  if (xmlStrcmp(rpc->name, BAD_CAST "get-configuration") != 0) return 0;
  for (xmlAttrPtr a = rpc->properties; a; a = a->next) {
    if (xmlStrcmp(a->name, BAD_CAST "commit-scripts") != 0) continue;
    // For an attribute this returns a newly allocated copy of its value, to be freed here.
    xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
    bool refuse =
        v && (!xmlStrcmp(v, BAD_CAST "apply") || !xmlStrcmp(v, BAD_CAST "apply-no-transients"));
    xmlFree(v);
    if (!refuse) return 0;
    xsltGenericError(xsltGenericErrorContext,
                     "'apply' or 'apply-no-transients' for 'get-configuration' RPC is not "
                     "permitted during commit script operation\n");
    return 1;
  }
  return 0;
}

int js_trusted_file(const char *path) {
  struct stat st;
  // stat follows links, so the file or directory at the end of a link is judged. Mode 0755 passes
  // and 0775 does not; a missing path fails.
  if (!path || stat(path, &st) != 0) return 0;
  if (st.st_uid != 0 && st.st_uid != getuid() && st.st_uid != geteuid()) return 0;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void js_trace_argv(const char *const *argv) {
  const char *prefix = prefix_if_set();
  ctrace(trace_file, TR_RPC, "prefix: %s", prefix ? prefix : "");
  bool hide = false;
  for (const char *const *a = argv; *a; a++) {
    // The credentials after -E and any password option stay out of traces.
    ctrace(trace_file, TR_RPC, "cli: %s", hide ? "(hidden)" : *a);
    // Decided for the next word: "-E" itself is shown, the one behind it is not.
    hide = !strcmp(*a, "-E");
  }
}

// Picks the program for a local child and returns the number of arguments. argv points into path
// and creds, so the caller's buffers must last until the child has been started. trailer is read
// for the CLI alone; the daemon form gets daemon_opt instead. *lib becomes 1 when the library
// directory passes js_trusted_file.
int js_local_argv(const char **argv, char *path, size_t path_size, char *creds, size_t creds_size,
                  const char *daemon_opt, int trailer, int *lib) {
  const char *prefix = prefix_if_set();
  const char *auth = ext_get_auth_info();
  int n = 0;
  *lib = 0;
  // The CLI is used when there is no auth info to pass on, no commit is pending and the pid file
  // names a running kvd.
  if (!auth && !pending_commit &&
      as_root([] { return pid_get_process(plat_path("/var/run/kvd.pid")); }) > 0) {
    // A CLI under the prefix runs as root too: only when nobody else could
    // have replaced it.
    const char *cli = path_corvane_cli();
    if (strcmp(cli, "/usr/sbin/cli") != 0 && !as_root([&] { return js_trusted_file(cli); }))
      cli = "/usr/sbin/cli";
    snprintf(path, path_size, "%s", cli);
    argv[n++] = path;
    if (prefix) {
      argv[n++] = "-p";
      argv[n++] = prefix;
    }
    argv[n++] = "xml-mode";
    if (trailer) argv[n++] = "need-trailer";
    argv[n] = nullptr;
    *lib = as_root([] { return js_trusted_file(path_corvane_usr_lib()); });
    return n;
  }
  const char *fallback = plat_path("/usr/sbin/kvd");
  char cmdline[1024] = "";
  char file[64];
  snprintf(file, sizeof file, "/proc/%d/cmdline", int(getppid()));
  // The arguments in cmdline are separated by NULs, so strstr sees just the first of them. The
  // parent's own program is used unless that names evlogd; an unreadable file selects the
  // fallback.
  bool parent = false;
  if (FILE *f = as_root([&] { return fopen(file, "r"); })) {
    size_t got = fread(cmdline, 1, sizeof cmdline - 1, f);
    fclose(f);
    cmdline[got] = '\0';
    parent = !strstr(cmdline, "evlogd");
  }
  if (parent)
    snprintf(path, path_size, "/proc/%d/exe", int(getppid()));
  else
    snprintf(path, path_size, "%s", fallback);
  // A program that cannot be executed is replaced by the kvd under the prefix, or the fallback
  // without one. The result still has to pass the ownership test below.
  if (as_root([&] { return access(path, X_OK); }) != 0) {
    if (prefix)
      snprintf(path, path_size, "%s/%s", prefix, "/usr/sbin/kvd");
    else
      snprintf(path, path_size, "%s", fallback);
  }
  // The program runs as root: one that another user could have replaced
  // is not run.
  if (strcmp(path, fallback) != 0 && !as_root([&] { return js_trusted_file(path); }))
    snprintf(path, path_size, "%s", fallback);
  else if (strcmp(path, fallback) != 0)
    *lib = as_root([] { return js_trusted_file(path_corvane_usr_lib()); });
  // Auth info goes on as it is. Without it the credentials name the real user, or "nobody" when
  // that user has no passwd entry.
  if (auth) {
    snprintf(creds, creds_size, "%s", auth);
  } else {
    struct passwd *pw = getpwuid(getuid());
    straddquoted(creds, creds_size, "user", pw ? pw->pw_name : "nobody");
  }
  argv[n++] = path;
  argv[n++] = daemon_opt;
  argv[n++] = "-E";
  argv[n++] = creds;
  if (prefix) {
    argv[n++] = "-p";
    argv[n++] = prefix;
  }
  argv[n] = nullptr;
  return n;
}

const char *js_session_server(const js_session_t *s) {
  // Skips the four method bytes; make_key ended the name with a NUL. The result is "" for the
  // local session and lasts as long as the session.
  return reinterpret_cast<const char *>(s->js_key + 4);
}

js_session_t *js_session_find(const char *server, uint32_t method) {
  // NULL covers a tree not made yet, a name too long for a key and a session that is not open.
  if (!session_root) return nullptr;
  uint8_t key[JS_KEY_MAX];
  size_t n = make_key(key, server, method);
  if (!n) return nullptr;
  patnode *p = patricia_get(session_root, uint16_t(n), key);
  return p ? reinterpret_cast<js_session_t *>(p) : nullptr;
}

js_session_t *js_session_open(const char *server, const char *user, const char *passphrase,
                              const char *instance, unsigned options) {
  if (!tree_ready()) return nullptr;
  // An open session is returned whatever user, passphrase or instance is given now, since the key
  // holds the method and server alone.
  if (js_session_t *s = js_session_find(server, JS_METHOD_QUARNSCRIPT)) return s;
  uint8_t key[JS_KEY_MAX];
  // Tested before a child is started, as a session without a key could not be found again.
  if (!make_key(key, server, JS_METHOD_QUARNSCRIPT)) return nullptr;
  if (server)
    return open_remote(server, user, passphrase, instance, 0, options, JS_METHOD_QUARNSCRIPT);
  const char *argv[JS_ARGV_MAX];
  char path[1024], creds[1024];
  int lib;
  js_local_argv(argv, path, sizeof path, creds, sizeof creds, "-AT", 1, &lib);
  js_trace_argv(argv);
  return finish_open(js_session_spawn(argv, nullptr, nullptr, options | JS_SPAWN_ROOT,
                                      JS_METHOD_QUARNSCRIPT, nullptr));
}

js_session_t *js_session_open_netconf(const char *server, const char *user, const char *passphrase,
                                      const char *instance, unsigned port, unsigned options) {
  uint32_t method = (options & JS_OPEN_QUARN_NETCONF) ? JS_METHOD_QUARN_NETCONF : JS_METHOD_NETCONF;
  if (!server || !tree_ready()) return nullptr;
  if (js_session_t *s = js_session_find(server, method)) return s;
  uint8_t key[JS_KEY_MAX];
  if (!make_key(key, server, method)) return nullptr;
  // The option bit has already been turned into the method, so it is removed before the rest goes
  // to the spawn as options.
  return open_remote(server, user, passphrase, instance, port, options & ~JS_OPEN_QUARN_NETCONF,
                     method);
}

int js_send_rpc_name(js_session_t *s, const char *name) {
  if (!js_rpc_name_ok(name)) {
    xerr_error("invalid RPC name: %s", name ? name : "");
    return -1;
  }
  ctrace(trace_file, TR_RPC, "rpc name: %s", name);
  js_exchange ex; // the request is part of the exchange
  js_request_out out(s->js_fd);
  if (s->js_method == JS_METHOD_QUARNSCRIPT) {
    out.text(std::string("<ruz:rpc xmlns=\"\"><") + name + "/></ruz:rpc>\n]]>]]>\n");
  } else {
    // Raised before use, so the first request of a session has id 1.
    s->js_msgid++;
    out.text(std::string("<?xml version=\"1.0\"?>\n\n<rpc ") +
             (s->js_plain_rpc ? "" : xml_attr_xmlns(kNetconfNs)) + " message-id=\"" +
             std::to_string(s->js_msgid) + "\"><" + name + "/></rpc>\n]]>]]>\n");
  }
  out.report();
  return out.ok() ? 0 : -1;
}

int js_send_rpc_node(js_session_t *s, xmlNodePtr rpc) {
  if (trace_flag_is_set(trace_file, TR_RPC)) lx_trace_node(rpc, "rpc node");
  js_exchange ex; // the request is part of the exchange
  js_request_out out(s->js_fd);
  // An element already called rpc is sent as it stands: no wrapper, no message id added, and the
  // counter does not move. Another element gets a wrapper suited to the session's method.
  bool raw = !xmlStrcmp(rpc->name, BAD_CAST "rpc");
  if (!raw) {
    if (s->js_method == JS_METHOD_QUARNSCRIPT) {
      out.text("<ruz:rpc xmlns=\"\">\n");
    } else {
      s->js_msgid++;
      out.text(std::string("<?xml version=\"1.0\"?>\n\n<rpc ") +
               (s->js_plain_rpc ? "" : xml_attr_xmlns(kNetconfNs)) + " message-id=\"" +
               std::to_string(s->js_msgid) + "\">\n");
    }
  }
  out.node(rpc);
  if (!raw) out.text(s->js_method == JS_METHOD_QUARNSCRIPT ? "</ruz:rpc>\n" : "</rpc>\n");
  out.text("]]>]]>");
  out.report();
  return out.ok() ? 0 : -1;
}

xmlNodeSetPtr js_session_execute(xmlXPathParserContextPtr ctxt, const char *server, xmlNodePtr rpc,
                                 const char *name, uint32_t method) {
  js_session_t *s = js_session_find(server, method);
  if (!s) {
    xsltGenericError(xsltGenericErrorContext, "Session for server \"%s\" does not exist\n",
                     server && *server ? server : "local");
    return nullptr;
  }
  // A bad name is refused before anything reaches the peer; the session
  // stays as it was.
  if (!rpc && !js_rpc_name_ok(name)) {
    xerr_error("invalid RPC name: %s", name ? name : "");
    return nullptr;
  }
  // The commit check concerns the local server; a request to a named one is not tested.
  if (rpc && !(server && *server) && js_commit_guard(rpc)) return nullptr;
  js_exchange ex; // the request and its reply within one deadline
  int rc = rpc ? js_send_rpc_node(s, rpc) : js_send_rpc_name(s, name);
  if (rc != 0) {
    // What is left of the request may still reach the child: the session
    // cannot go on.
    xerr_error("could not send request");
    xerr_error("session for server \"%s\" closed", server && *server ? server : "local");
    // Out of the tree first, as destroy frees the memory that holds the node.
    patricia_delete(session_root, &s->js_node);
    destroy(s);
    return nullptr;
  }
  xmlNodeSetPtr set = js_read_reply(ctxt, s);
  if (!set) xerr_error("could not get reply");
  // A missing reply alone leaves the session open for the next request; it is closed when
  // js_reply_over is set.
  if (s->js_reply_over) {
    // The rest of that reply is still coming: the session cannot go on.
    xerr_error("session for server \"%s\" closed", server && *server ? server : "local");
    patricia_delete(session_root, &s->js_node);
    destroy(s);
  }
  return set;
}

void js_session_close(const char *server, uint32_t method) {
  js_session_t *s = js_session_find(server, method);
  if (!s) {
    xsltGenericError(xsltGenericErrorContext, "Session for server \"%s\" does not exist\n",
                     server && *server ? server : "local");
    return;
  }
  patricia_delete(session_root, &s->js_node);
  destroy(s);
}

void js_session_forget_all(void) {
  // Drops the tree without ending or freeing the sessions in it: no child is signalled and no
  // descriptor closed. The next open makes a new tree.
  session_root = nullptr;
}

void js_session_close_all(void) {
  // Each round asks for the first node again, because the deletion changes the tree. The emptied
  // tree stays for later opens.
  while (patnode *p = session_root ? patricia_find_next(session_root, nullptr) : nullptr) {
    patricia_delete(session_root, p);
    destroy(reinterpret_cast<js_session_t *>(p));
  }
}

xmlNodePtr js_gethello(const char *server, uint32_t method) {
  if (method == JS_METHOD_QUARNSCRIPT) return nullptr;
  js_session_t *s = js_session_find(server, method);
  // The node still belongs to the session: the caller must not free it, and it is gone once the
  // session closes.
  return s ? s->js_hello : nullptr;
}

} // extern "C"

namespace {

int js_session_wait(js_session_t *s, long usec) {
  auto now_us = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  // Fixed once, on the monotonic clock, so neither a clock change nor traffic on the other two
  // descriptors starts the wait afresh.
  int64_t end = now_us() + (usec == kToDeadline ? int64_t(js_exchange_left_ms()) * 1000 : usec);
  for (;;) {
    // After 40 of 100 microseconds, 60 are left, or less if the exchange ends sooner. With the
    // time used up the wait is 0, which still looks once at what is ready.
    int64_t left = std::min(end - now_us(), int64_t(js_exchange_left_ms()) * 1000);
    if (left < 0) left = 0;
    // poll ignores negative descriptors, so an error or askpass socket that was closed and set to
    // -1 simply drops out.
    pollfd p[3] = {{s->js_fd, POLLIN, 0}, {s->js_errfd, POLLIN, 0}, {s->js_askfd, POLLIN, 0}};
    int rc = js_poll(p, 3, left);
    if (rc == 0) {
      if (usec == kToDeadline || js_exchange_left_ms() == 0)
        ctrace(trace_file, TR_ALL, "timeout from rpc session");
      errno = ETIMEDOUT;
      return -1;
    }
    if (rc < 0) {
      // An interrupted wait goes on with the time that is left, unless the signal was one that
      // asks the run to stop.
      if (errno == EINTR && !run_stop_signal) continue;
      ctrace(trace_file, TR_ALL, "error from rpc session: %s", plat_strerror(errno));
      return -1;
    }
    // Handled before the command descriptor, so the child's error text is in the trace before the
    // caller acts on its output.
    if (p[1].revents) {
      char buf[1024];
      ssize_t n = read(s->js_errfd, buf, sizeof buf - 1);
      if (n > 0) {
        buf[n] = '\0';
        ctrace(trace_file, TR_ALL, "error from rpc session: %s", buf);
      } else {
        close_fd(s->js_errfd); // closed by the child: nothing more to watch
      }
    }
    if (p[2].revents) {
      char c;
      // The peek tells a closed socket from a waiting request without taking a byte, as the count
      // is parsed from the first one. A closed socket must be dropped, or poll would report it
      // again at once.
      if (recv(s->js_askfd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        close_fd(s->js_askfd);
      else
        js_askpass_serve(s->js_askfd);
    }
    // Only the command descriptor ends the wait with success. A hang-up counts too; the reader
    // then finds the end of input.
    if (p[0].revents) return 0;
  }
}

} // namespace
