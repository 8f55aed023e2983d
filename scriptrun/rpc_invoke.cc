// The one-shot RPC child of sxf:invoke: one request document in, the
// child's whole output read back as one document.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_env.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "rpc.h"

extern "C" {

int ext_read_rpc_result(void *ctx, char *buf, int len) {
  int rc = ext_select_read_fd(int(reinterpret_cast<intptr_t>(ctx)), buf, len);
  if (rc < 0) {
    int e = errno;
    ctrace(trace_file, TR_ALL, "error in reading RPC result: %s", plat_strerror(e));
    if (e == ETIMEDOUT)
      xmlGenericError(xmlGenericErrorContext, "rpc read: no whole reply within %d s\n",
                      js_reply_timeout());
    errno = e; // a time-out is not an end of input
  }
  return rc;
}

xmlNodeSetPtr ext_invoke_rpc(xmlXPathParserContextPtr ctxt, xmlNodePtr rpc, const char *name) {
  if (rpc && js_commit_guard(rpc)) return nullptr;
  // A name goes into the request as an element name: nothing else may ride on it.
  if (!rpc && !js_rpc_name_ok(name)) {
    xerr_error("invalid RPC name: %s", name ? name : "");
    return nullptr;
  }
  const char *argv[JS_ARGV_MAX];
  char path[1024], creds[1024];
  int lib;
  js_local_argv(argv, path, sizeof path, creds, sizeof creds, "-A", 0, &lib);
  js_trace_argv(argv);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  // The child's environment: the fixed PATH, and its libraries' directory
  // when that is trusted; nothing of the caller's.
  ChildEnv env(
      lib ? std::vector<std::string>{std::string("LD_LIBRARY_PATH=") + path_corvane_usr_lib()}
          : std::vector<std::string>{});
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, &old);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    child_signals_default();
    close(sv[0]);
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null >= 0 ? null : 1, 2);
    js_close_fds_above_2(-1, -1);
    priv_restore();
    execve(argv[0], const_cast<char *const *>(argv), env.envp());
    _exit(1);
  }
  if (pid < 0) {
    int e = errno;
    xerr_error("could not run commit script xml-mode: %s", e ? plat_strerror(e) : "popen failed");
    close(sv[0]);
    close(sv[1]);
    return nullptr;
  }
  close(sv[1]);
  fcntl(sv[0], F_SETFD, FD_CLOEXEC);
  xmlDocPtr doc = nullptr;
  xmlNodeSetPtr result = nullptr;
  // The child is ended when its answer does not come whole, and reaped.
  auto end_child = [&](bool kill_it) {
    if (kill_it) kill(pid, SIGKILL);
    int status = 0;
    pid_t r;
    do
      r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    ctrace(trace_file, TR_RPC, "CHLD process %s with pid <%d> terminated %s", argv[0], int(pid),
           r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "successfully"
                                                                     : "with failure");
  };
  auto fail = [&](const char *msg) {
    if (msg) xerr_error("%s", msg);
    close(sv[0]);
    if (doc) xmlFreeDoc(doc);
    return nullptr;
  };
  js_exchange ex; // the request and the whole answer within one deadline
  js_request_out out(sv[0]);
  out.text("<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\">\n");
  if (!rpc) {
    ctrace(trace_file, TR_RPC, "rpc name: %s", name);
    out.text(std::string("<ruz:rpc xmlns=\"\"><") + name + "/></ruz:rpc>\n");
  } else {
    if (trace_flag_is_set(trace_file, TR_RPC)) lx_trace_node(rpc, "rpc node");
    bool raw = !xmlStrcmp(rpc->name, BAD_CAST "rpc");
    if (!raw) out.text("<ruz:rpc xmlns=\"\">\n");
    out.node(rpc);
    if (!raw) out.text("</ruz:rpc>\n");
  }
  out.text("</quarnscript>\n");
  if (!out.ok()) {
    out.report();
    end_child(true);
    return fail("could not send request");
  }
  if (shutdown(sv[0], SHUT_WR) != 0) {
    xerr_error("commit script: xml-mode: shutdown failed: %s", plat_strerror(errno));
    end_child(true);
    return fail(nullptr);
  }
  xmlParserCtxtPtr pctxt = js_reply_parser(ctxt);
  if (!pctxt) {
    end_child(true);
    return fail("commit script: xml-mode: could not make parser context");
  }
  js_reply_read_t st;
  doc = js_read_bounded(pctxt, ext_read_rpc_result, nullptr,
                        reinterpret_cast<void *>(intptr_t(sv[0])), "ruz:rpc results", nullptr, 0,
                        &st);
  // Only a whole document counts; a child that did not finish it is ended.
  if (doc && !pctxt->wellFormed) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  end_child(!doc);
  xmlFreeParserCtxt(pctxt);
  if (!doc) return fail("commit script: xml-mode: could not read content");
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) return fail("commit script: xml-mode: could not find document root");
  if (trace_flag_is_set(trace_file, TR_RPC)) lx_trace_node(root, "results of rpc");
  if (xmlStrcmp(root->name, BAD_CAST "quarnscript") != 0)
    return fail("commit script: xml-mode: could not find api tag");
  result = js_reply_nodes(ctxt, root);
  close(sv[0]);
  xmlFreeDoc(doc);
  return result;
}

} // extern "C"
