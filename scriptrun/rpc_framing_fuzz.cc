// Fuzz target: what a session's peer sends, through the reply framing
// reader and what stands on it. Input: a selector byte, then the peer's
// bytes, sent as one packet up to each 0xff byte (a byte UTF-8 never
// holds). Selector % 4: 0 a reply picked into a transformation's result
// tree (js_read_reply, js_reply_nodes), 1 a document alone
// (js_read_document), 2 the quarnscript greeting (js_session_hello), 3 the
// NETCONF hello (js_netconf_hello). The reply bounds are set for the run
// (256 KiB, 20,000 nodes): inputs go up to and past them.
#include <fcntl.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rpc.h"

namespace {

const char kHeader[] = "<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\">\n";

void quiet(void *, const char *, ...) {}

struct World {
  xsltStylesheetPtr style;
  xmlDocPtr input;
  World() {
    setenv("QUARN_RPC_REPLY_MAX", "262144", 1);
    setenv("QUARN_RPC_REPLY_NODES", "20000", 1);
    // Reports go to standard output: not the fuzzer's.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    close(null);
    source_daemon_name = "commit-script";
    xmlSetGenericErrorFunc(nullptr, quiet);
    const char *xsl = "<xsl:stylesheet version='1.0' "
                      "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'/>";
    style = xsltParseStylesheetDoc(xmlReadMemory(xsl, int(strlen(xsl)), "s", nullptr, 0));
    input = xmlReadMemory("<in/>", 5, "in", nullptr, 0);
    if (!style || !input) abort();
  }
};

// The peer: each packet in turn, then the end of its output.
std::vector<std::string> packets(const uint8_t *data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0xff)
      out.emplace_back();
    else
      out.back() += char(data[i]);
  }
  return out;
}

void run(const World &w, int what, js_session_t &s) {
  switch (what) {
  case 0: {
    xsltTransformContextPtr t = xsltNewTransformContext(w.style, w.input);
    xmlXPathParserContextPtr p = t ? xmlXPathNewParserContext(BAD_CAST "", t->xpathCtxt) : nullptr;
    if (p) {
      if (xmlNodeSetPtr set = js_read_reply(p, &s)) xmlXPathFreeNodeSet(set);
      xmlXPathFreeParserContext(p);
    }
    if (t) xsltFreeTransformContext(t);
    break;
  }
  case 1: {
    xmlParserCtxtPtr p = xmlNewParserCtxt();
    if (xmlDocPtr doc = p ? js_read_document(p, &s, "t", nullptr, 0) : nullptr) xmlFreeDoc(doc);
    if (p) xmlFreeParserCtxt(p);
    break;
  }
  case 2:
    s.js_fbuf = fbuf_fdopen(dup(s.js_fd), 0);
    if (s.js_fbuf) js_session_hello(&s);
    break;
  default:
    js_netconf_hello(&s);
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World world;
  if (size < 1) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  js_session_t s{};
  s.js_fd = sv[0];
  s.js_errfd = s.js_askfd = -1;
  s.js_method = data[0] % 4 == 3 ? JS_METHOD_NETCONF : JS_METHOD_QUARNSCRIPT;
  // A greeting sets the header itself.
  if (data[0] % 4 < 2) s.js_header = strdup(kHeader);
  std::vector<std::string> sent = packets(data + 1, size - 1);
  std::thread peer([&] {
    for (const std::string &p : sent)
      if (send(sv[1], p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
    shutdown(sv[1], SHUT_WR);
  });
  run(world, data[0] % 4, s);
  // What the peer has not sent yet is not waited for.
  shutdown(sv[0], SHUT_RDWR);
  peer.join();
  if (s.js_fbuf) fbuf_close(s.js_fbuf);
  if (s.js_hello) xmlFreeNode(s.js_hello);
  free(s.js_header);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
