// Unit tests of the RPC pieces: reply framing, reply picking, namespace
// fix-up, child argv, askpass, the input channel and the sxf functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarn/path_table.h"
#include "rpc.h"
#include "test_util.h"

namespace {

// Text the reader puts in front of a reply, 50 bytes in all: a 22-byte declaration line and a
// 28-byte root start tag. The root stays open here, so a reply parses only once the closing text
// has followed it.
const char kHeader[] = "<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\">\n";
// The explicit length 16 keeps the NUL, which a plain C string constructor would drop: 14 bytes of
// end tag, the newline and the NUL. Size sums in the tests below count all 16.
const std::string kClosing("</quarnscript>\n", 16); // with its NUL

// A session whose command descriptor delivers the given chunks one read each.
struct FramedPeer {
  js_session_t s{};
  int peer = -1;
  // A packet socket keeps the chunks apart; a stream one lets small reads
  // take a chunk in parts.
  explicit FramedPeer(const std::vector<std::string> &chunks, int type = SOCK_SEQPACKET) {
    // The chunks are all sent here, before anyone reads, so together they have to fit the socket's
    // buffer or the send would block the test.
    const char *header = kHeader;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
    s.js_fd = sv[0];
    peer = sv[1];
    // The session holds a heap copy because the destructor frees it. A test may free this copy and
    // put another malloc'd string in its place.
    s.js_header = strdup(header);
    for (auto &c : chunks)
      EXPECT_EQ(send(peer, c.data(), c.size(), 0), ssize_t(c.size()));
    // With the write side shut, the reader gets end of file after the last chunk instead of
    // waiting for more, which is what lets the row without a trailer finish.
    shutdown(peer, SHUT_WR);
  }
  ~FramedPeer() {
    close(s.js_fd);
    close(peer);
    free(s.js_header);
  }
  // Everything the reader hands the parser, call by call.
  std::vector<std::string> drain(int buflen) {
    std::vector<std::string> out;
    std::vector<char> buf(static_cast<size_t>(buflen));
    for (int i = 0; i < 100; i++) {
      int n = js_read_framed(&s, buf.data(), buflen);
      if (n <= 0) break;
      out.emplace_back(buf.data(), size_t(n));
    }
    return out;
  }
};

std::string joined(const std::vector<std::string> &v) {
  std::string r;
  for (auto &p : v)
    r += p;
  return r;
}

// One row of the framing table: the chunks as the peer sends them, the bytes expected behind the
// header, and whether the whole then parses as a document.
struct FramingCase {
  const char *name;
  std::vector<std::string> chunks;
  std::string delivered; // after the header
  bool parses;
};

TEST(Framing, ChunkingsTable) {
  const std::string blanks19(19, ' ');
  // The 7-byte trailer "]]>]]>\n" is swapped for the closing text when it follows a newline or
  // '>', wherever the chunks split it. After the letter x it stays ordinary text and no closing
  // comes. Bytes that might begin a trailer are held back: "\n]]>" followed by "<x/>" goes out
  // after all, and the parse fails because XML forbids a bare "]]>" in content. A reply's own
  // declaration is overwritten with blanks of equal length, 21 for the short one and 19 + 19 for
  // the split one.
  const FramingCase cases[] = {
      {"one chunk",
       {"<rpc-reply>x</rpc-reply>\n]]>]]>\n"},
       "<rpc-reply>x</rpc-reply>\n" + kClosing,
       true},
      {"split trailer", {"<rpc-reply/>\n]]>", "]]>\n"}, "<rpc-reply/>\n" + kClosing, true},
      {"split after one", {"<rpc-reply/>\n]", "]>]]>\n"}, "<rpc-reply/>\n" + kClosing, true},
      {"withheld put back",
       {"<rpc-reply>\n]]>", "<x/></rpc-reply>\n]]>]]>\n"},
       "<rpc-reply>\n]]><x/></rpc-reply>\n" + kClosing,
       false},
      {"trailer alone", {"<rpc-reply/>\n", "]]>]]>\n"}, "<rpc-reply/>\n" + kClosing, true},
      {"trailer after >", {"<rpc-reply/>]]>]]>"}, "<rpc-reply/>" + kClosing, true},
      {"crlf", {"<rpc-reply/>\r\n]]>]]>\r\n"}, "<rpc-reply/>\r\n" + kClosing, true},
      {"letter before trailer", {"<rpc-reply/>x]]>]]>\n"}, "<rpc-reply/>x]]>]]>\n", false},
      {"declaration",
       {"<?xml version=\"1.0\"?>\n<rpc-reply/>\n]]>]]>\n"},
       std::string(21, ' ') + "\n<rpc-reply/>\n" + kClosing,
       true},
      {"declaration across chunks",
       {"<?xml version=\"1.0\"", " encoding=\"utf-8\"?>\n<rpc-reply/>\n]]>]]>\n"},
       blanks19 + blanks19 + "\n<rpc-reply/>\n" + kClosing,
       true},
      {"no trailer", {"<rpc-reply/>\n"}, "<rpc-reply/>\n", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Draining uses up the socket and moves the session's read state, so the parse below starts
      // from a second, fresh peer with the same chunks.
      FramedPeer p(c.chunks);
      // At 4096 bytes the buffer takes the header and any chunk of the table whole; small buffers
      // have their own test.
      EXPECT_EQ(joined(p.drain(4096)), kHeader + c.delivered);
    }
    FramedPeer p(c.chunks);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = js_read_document(ctxt, &p.s, "t", nullptr, 0);
    xmlFreeParserCtxt(ctxt);
    EXPECT_EQ(doc != nullptr, c.parses);
    if (doc) {
      xmlNodePtr root = xmlDocGetRootElement(doc);
      ASSERT_NE(root, nullptr);
      EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "quarnscript");
      xmlNodePtr kid = root->children;
      // The header ends in a newline after the root's start tag, so the root's first child is a
      // text node and has to be stepped over to reach the reply.
      while (kid && kid->type != XML_ELEMENT_NODE)
        kid = kid->next;
      ASSERT_NE(kid, nullptr);
      EXPECT_STREQ(reinterpret_cast<const char *>(kid->name), "rpc-reply");
      // A document is handed out only with the reader at its end state, which shows that the
      // trailer was seen and the closing text delivered.
      EXPECT_EQ(p.s.js_read_state, JS_READ_CLOSED);
      xmlFreeDoc(doc);
    }
  }
}

TEST(Framing, SmallBufferGetsHeaderInPieces) {
  // A stream socket is needed here: a packet socket throws away the part of a packet that does not
  // fit the buffer, and the reply would lose bytes.
  FramedPeer p({"<rpc-reply/>\n]]>]]>\n"}, SOCK_STREAM);
  std::vector<char> buf(20);
  // The reader keeps 7 bytes of the buffer in reserve, so a 20-byte buffer takes 13 bytes of the
  // 50-byte header. The offset remembers where the next call goes on.
  ASSERT_EQ(js_read_framed(&p.s, buf.data(), 20), 13);
  EXPECT_EQ(p.s.js_read_state, JS_READ_HEADER_PART);
  EXPECT_EQ(p.s.js_read_offset, 13);
  std::string all(buf.data(), 13);
  for (auto &piece : p.drain(20))
    all += piece;
  EXPECT_EQ(all, kHeader + std::string("<rpc-reply/>\n") + kClosing);
  // After the end every read fails until the reader is reset.
  EXPECT_EQ(js_read_framed(&p.s, buf.data(), 20), -1);
  // Closing puts the state back to the header, from where the session can read another reply.
  js_read_close(&p.s);
  EXPECT_EQ(p.s.js_read_state, JS_READ_HEADER);
}

TEST(Framing, PartialDocumentsAreRefused) {
  // An invalid character inside the reply is not our closing NUL; a root
  // left open does not count either.
  for (const char *reply :
       {"<rpc-reply><a>\x01</a></rpc-reply>\n]]>]]>\n", "<rpc-reply>\n]]>]]>\n"}) {
    // The closing text ends in a NUL, itself a character XML does not allow, so js_read_document
    // has to tell that stop from a real error. The first reply breaks at the \x01 byte; in the
    // second the closing tag meets an rpc-reply that is still open.
    FramedPeer p({reply});
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    EXPECT_EQ(js_read_document(ctxt, &p.s, "t", nullptr, 0), nullptr) << reply;
    xmlFreeParserCtxt(ctxt);
  }
}

TEST(Framing, RepliesAreBoundedInSizeAndNesting) {
  // The depth is two more than the argument, since rpc-reply and the header's root count too:
  // nested(254) is 256 levels deep and accepted, nested(255) is 257 and refused.
  auto nested = [](int levels) {
    std::string r = "<rpc-reply>";
    for (int i = 0; i < levels; i++)
      r += "<a>";
    for (int i = 0; i < levels; i++)
      r += "</a>";
    return r + "</rpc-reply>\n]]>]]>\n";
  };
  // Three counted nodes: the header's root, rpc-reply and x. The digits and the newlines are text
  // and are not counted, or a node bound of 3 would refuse this reply.
  const std::string small = "<rpc-reply><x>0123456789</x></rpc-reply>\n]]>]]>\n";
  // Five nodes with the header's root: comments, instructions and CDATA
  // sections count as elements do.
  const std::string marks = "<rpc-reply><!--c--><?p d?><![CDATA[z]]></rpc-reply>\n]]>]]>\n";
  // What the parser is handed: the header, the reply before its trailer, the closing text.
  const size_t whole = strlen(kHeader) + small.size() - 7 + kClosing.size();
  struct {
    const char *name;
    std::string reply;
    size_t max;   // 0: the default bound
    size_t nodes; // 0: the default bound
    int over;
  } const cases[] = {
      {"at the size bound", small, whole, 0, JS_REPLY_OK},
      {"one byte over", small, whole - 1, 0, JS_REPLY_TOO_BIG},
      {"256 levels in all", nested(254), 0, 0, JS_REPLY_OK},
      {"257 levels", nested(255), 0, 0, JS_REPLY_TOO_DEEP},
      {"at the node bound", small, 0, 3, JS_REPLY_OK},
      {"one element over", small, 0, 2, JS_REPLY_TOO_MANY},
      {"marks at the node bound", marks, 0, 5, JS_REPLY_OK},
      {"one mark over", marks, 0, 4, JS_REPLY_TOO_MANY},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The bounds come from the environment, so they have to be set before the read. They are
    // removed again right after it, since the next row may rely on the defaults.
    if (c.max) setenv("QUARN_RPC_REPLY_MAX", std::to_string(c.max).c_str(), 1);
    if (c.nodes) setenv("QUARN_RPC_REPLY_NODES", std::to_string(c.nodes).c_str(), 1);
    FramedPeer p({c.reply});
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = js_read_document(ctxt, &p.s, "t", nullptr, 0);
    xmlFreeParserCtxt(ctxt);
    unsetenv("QUARN_RPC_REPLY_MAX");
    unsetenv("QUARN_RPC_REPLY_NODES");
    // A refused reply gives no document, and js_reply_over says which bound was hit; a null
    // document alone could not tell a large reply from a malformed one.
    EXPECT_EQ(p.s.js_reply_over, c.over);
    EXPECT_EQ(doc != nullptr, c.over == JS_REPLY_OK);
    if (doc) xmlFreeDoc(doc);
  }
}

// One deadline for a whole reply, of a session and of the one-shot child:
// a silent peer and one that sends a byte every 200 ms (each read would
// come within the limit) both fail once the limit has passed since the
// reply was begun.
TEST(Framing, RepliesHaveOneDeadline) {
  setenv("QUARN_RPC_TIMEOUT", "1", 1);
  for (bool session : {true, false})
    for (int gap_ms : {0, 200}) {
      if (!session && gap_ms == 0) continue; // the same wait as the session's
      SCOPED_TRACE(std::string(session ? "session" : "one-shot") + " " + std::to_string(gap_ms));
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // Shared by the test and the peer thread, hence atomic. It lets the thread leave early
      // instead of trickling the rest of its text.
      std::atomic<bool> stop{false};
      std::thread peer([&] {
        // At 200 ms a byte these 66 bytes would need about 13 seconds, so the text cannot be
        // complete when the one-second limit passes, though no single gap comes near that limit.
        const char *p = "<quarnscript><rpc-reply><a>trickled</a></rpc-reply></quarnscript>\n";
        // A gap of 0 ends the loop before its first byte, which makes the thread the silent peer.
        for (; gap_ms && *p && !stop; p++) {
          usleep(useconds_t(gap_ms) * 1000);
          // The test shuts the other end down while this thread may still be sending. MSG_NOSIGNAL
          // turns that into a failed send; a SIGPIPE would end the whole test program.
          if (send(sv[1], p, 1, MSG_NOSIGNAL) != 1) break;
        }
      });
      js_session_t s{};
      s.js_fd = sv[0];
      s.js_header = strdup(kHeader);
      auto t0 = std::chrono::steady_clock::now();
      xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
      js_reply_read_t st;
      // Both readers face the same peer. The session one puts its header in front of what it
      // reads, while the one-shot reader gets the descriptor itself, packed into the context
      // pointer, and takes the root element from the peer's text.
      xmlDocPtr doc = session ? js_read_document(ctxt, &s, "t", nullptr, 0)
                              : js_read_bounded(ctxt, ext_read_rpc_result, nullptr,
                                                reinterpret_cast<void *>(intptr_t(sv[0])), "t",
                                                nullptr, 0, &st);
      xmlFreeParserCtxt(ctxt);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      stop = true;
      // The order matters: stop and shutdown make the thread give up within one gap, join waits
      // for it, and only then are the descriptors closed. Closing earlier would leave the thread
      // sending on a closed or reused descriptor.
      shutdown(sv[0], SHUT_RDWR);
      peer.join();
      EXPECT_EQ(doc, nullptr);
      EXPECT_GE(secs, 0.9);
      // The lower bound shows that the limit was waited out, with some room for the timer. The
      // upper one stays below two seconds, so a clock restarted by a late byte would be noticed.
      EXPECT_LT(secs, 1.9);
      if (session) {
        // A timeout leaves the session in the failed state and not at its start, so a late rest of
        // this reply is not taken for the next one.
        EXPECT_EQ(s.js_read_state, JS_READ_FAILED);
      }
      free(s.js_header);
      close(sv[0]);
      close(sv[1]);
    }
  // Outside an exchange each read has the whole limit.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char buf[16];
  // Cleared first, so that the ETIMEDOUT checked below can only come from this read.
  errno = 0;
  EXPECT_EQ(ext_select_read_fd(sv[0], buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  unsetenv("QUARN_RPC_TIMEOUT");
  close(sv[0]);
  close(sv[1]);
}

// A stop of the run ends a wait for a reply at once, also one that came
// before the wait began (between two steps, where no wait was there for the
// signal to cut): a silent peer holds nothing until the deadline.
TEST(Framing, AStopBeforeTheWaitEndsItAtOnce) {
  setenv("QUARN_RPC_TIMEOUT", "1", 1);
  for (bool session : {true, false}) {
    SCOPED_TRACE(session ? "session" : "one-shot");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    js_session_t s{};
    s.js_fd = sv[0];
    s.js_header = strdup(kHeader);
    // Set before the read begins, in place of a real signal. The reader has to look at the
    // variable before it waits, as no interrupted system call will wake it.
    run_stop_signal = SIGTERM;
    auto t0 = std::chrono::steady_clock::now();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    js_reply_read_t st;
    xmlDocPtr doc =
        session ? js_read_document(ctxt, &s, "t", nullptr, 0)
                : js_read_bounded(ctxt, ext_read_rpc_result, nullptr,
                                  reinterpret_cast<void *>(intptr_t(sv[0])), "t", nullptr, 0, &st);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // This is a global of the program under test. It is cleared before the checks, because a value
    // left behind would end the waits of later tests at once.
    run_stop_signal = 0;
    xmlFreeParserCtxt(ctxt);
    EXPECT_EQ(doc, nullptr);
    // Half a second lies well under the one-second limit, so ending by the deadline would not pass
    // for ending by the stop.
    EXPECT_LT(secs, 0.5);
    free(s.js_header);
    close(sv[0]);
    close(sv[1]);
  }
  unsetenv("QUARN_RPC_TIMEOUT");
}

// A header that fills the parser's chunk (64 KiB less the 7-byte reserve,
// or twice that) is followed by the reply, not by a read of no bytes that
// passes for the end.
TEST(Framing, HeaderFillingTheChunkKeepsTheReply) {
  // 65536 - 7 = 65529 bytes fill one chunk exactly and 2 * 65529 = 131058 fill two. The neighbours
  // 65528 and 65530 leave one byte free or push one byte into the next read.
  for (size_t len : {65529u, 65528u, 65530u, 131058u}) {
    SCOPED_TRACE(len);
    std::string open = "<quarnscript version=\"1.0\" pad=\"";
    std::string decl = "<?xml version=\"1.0\"?>\n";
    // The padding brings the header to the wanted length; the 3 taken off are the quote, the
    // bracket and the newline that end the start tag. For 65529 this makes 65529 - 22 - 32 - 3 =
    // 65472 letters.
    std::string header =
        decl + open + std::string(len - decl.size() - open.size() - 3, 'p') + "\">\n";
    ASSERT_EQ(header.size(), len);
    FramedPeer p({"<rpc-reply><v>got</v></rpc-reply>\n]]>]]>\n"}, SOCK_STREAM);
    // The default header is freed before it is replaced, and the peer's destructor frees the new
    // one.
    free(p.s.js_header);
    p.s.js_header = strdup(header.c_str());
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = js_read_document(ctxt, &p.s, "t", nullptr, 0);
    xmlFreeParserCtxt(ctxt);
    ASSERT_NE(doc, nullptr);
    xmlChar *v = xmlNodeGetContent(xmlDocGetRootElement(doc));
    // The first newline is the header's last byte, now inside the root, and the second is the one
    // before the trailer. A header taken for the whole input would give no "got".
    EXPECT_STREQ(reinterpret_cast<const char *>(v), "\ngot\n");
    xmlFree(v);
    xmlFreeDoc(doc);
  }
}

TEST(Requests, FramingAndGoneChild) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  js_session_t s{};
  s.js_fd = sv[0];
  // Reads what the session has sent so far without waiting, so a request that was never written
  // shows as an empty string and not as a hang.
  auto sent = [&] {
    char buf[512];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    return std::string(buf, size_t(n > 0 ? n : 0));
  };
  // A zeroed session writes the ruz:rpc form with an emptied default namespace. NETCONF with the
  // plain flag set writes a declaration and a numbered rpc element instead. Both end in the
  // trailer.
  ASSERT_EQ(js_send_rpc_name(&s, "get-x"), 0);
  EXPECT_EQ(sent(), "<ruz:rpc xmlns=\"\"><get-x/></ruz:rpc>\n]]>]]>\n");
  s.js_method = JS_METHOD_NETCONF;
  s.js_plain_rpc = 1;
  ASSERT_EQ(js_send_rpc_name(&s, "get-x"), 0);
  EXPECT_EQ(sent(), "<?xml version=\"1.0\"?>\n\n<rpc  message-id=\"1\"><get-x/></rpc>\n]]>]]>\n");
  xmlDocPtr d = xmlReadMemory("<rpc><y/></rpc>", 15, "r", nullptr, 0);
  // A node is sent as the caller built it, indented but with no message-id added, unlike the
  // envelope that js_send_rpc_name writes around a bare name.
  ASSERT_EQ(js_send_rpc_node(&s, xmlDocGetRootElement(d)), 0);
  std::string raw = sent();
  EXPECT_EQ(raw.find("message-id"), std::string::npos) << raw;
  EXPECT_NE(raw.find("<rpc>\n  <y/>\n</rpc>\n]]>]]>"), std::string::npos) << raw;
  // A child that has gone makes the send fail; the process lives on.
  close(sv[1]);
  {
    Capture cap;
    EXPECT_EQ(js_send_rpc_name(&s, "get-x"), -1);
    EXPECT_EQ(js_send_rpc_node(&s, xmlDocGetRootElement(d)), -1);
  }
  xmlFreeDoc(d);
  close(sv[0]);
}

// A child that never reads: a request larger than the socket holds fails at
// the exchange's deadline (the reply's, when the send is part of one), and
// at once on a stop of the run; nothing blocks.
TEST(Requests, SendsHaveTheExchangeDeadline) {
  setenv("QUARN_RPC_TIMEOUT", "1", 1);
  // 4 MiB are meant to be far more than the socket buffers, so part of the request is still unsent
  // when they fill up, and the sender has to wait for room that never comes.
  std::string big = "<rpc><d>" + std::string(4 << 20, 'x') + "</d></rpc>";
  xmlDocPtr d = xmlReadMemory(big.data(), int(big.size()), "r", nullptr, XML_PARSE_HUGE);
  ASSERT_NE(d, nullptr);
  // Four runs: an ordinary deadline and a stop already set, each through the node and the name
  // sender, since both have to give up in the same way.
  for (int stop : {0, SIGTERM})
    for (bool node : {true, false}) {
      SCOPED_TRACE(std::to_string(stop) + (node ? " node" : " name"));
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      js_session_t s{};
      s.js_fd = sv[0];
      run_stop_signal = stop;
      Capture cap;
      auto t0 = std::chrono::steady_clock::now();
      int rc = node ? js_send_rpc_node(&s, xmlDocGetRootElement(d))
                    : js_send_rpc_name(&s, std::string(4 << 20, 'y').c_str());
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      run_stop_signal = 0;
      EXPECT_EQ(rc, -1);
      EXPECT_LT(secs, stop ? 0.5 : 1.9);
      // The text about the limit belongs to the deadline. A run that was stopped is checked for
      // its quick return alone.
      if (!stop) {
        EXPECT_GE(secs, 0.9);
        EXPECT_NE(cap.out().find("rpc send: request not taken whole within 1 s"), std::string::npos)
            << cap.out();
      }
      close(sv[0]);
      close(sv[1]);
    }
  xmlFreeDoc(d);
  unsetenv("QUARN_RPC_TIMEOUT");
}

// A transformation context for functions that make result trees.
struct Transform {
  xsltStylesheetPtr style;
  xmlDocPtr input;
  xsltTransformContextPtr tctxt;
  xmlXPathParserContextPtr pctxt;
  // The order is fixed: the transformation context needs the stylesheet and the input, and the
  // parser context borrows that context's XPath context. The destructor goes backwards, so nothing
  // is freed while another part still points at it.
  Transform() {
    const char *xsl = "<xsl:stylesheet version='1.0' "
                      "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'/>";
    style = xsltParseStylesheetDoc(xmlReadMemory(xsl, int(strlen(xsl)), "s", nullptr, 0));
    input = xmlReadMemory("<in/>", 5, "in", nullptr, 0);
    tctxt = xsltNewTransformContext(style, input);
    pctxt = xmlXPathNewParserContext(BAD_CAST "", tctxt->xpathCtxt);
  }
  ~Transform() {
    xmlXPathFreeParserContext(pctxt);
    xsltFreeTransformContext(tctxt);
    // Frees the stylesheet's parsed document too, as libxslt takes it over on a successful parse.
    // The input stays the caller's and is freed on its own.
    xsltFreeStylesheet(style);
    xmlFreeDoc(input);
  }
};

// Serialises one node without indentation, so the result can be compared byte for byte. The text
// is copied out before the buffer holding it is freed.
std::string dump(xmlNodePtr n) {
  xmlBufferPtr b = xmlBufferCreate();
  xmlNodeDump(b, n->doc, n, 0, 0);
  std::string r = reinterpret_cast<const char *>(xmlBufferContent(b));
  xmlBufferFree(b);
  return r;
}

TEST(Reply, PicksContentsAndFixesNamespaces) {
  Capture cap;
  Transform t;
  const char *text = "<quarnscript><other/><rpc-reply xmlns:quarn='urn:old'>\n"
                     "<a xmlns='urn:def'>t</a>\n<ruz:b xmlns:ruz='urn:r'>u</ruz:b>text\n"
                     "<x:c xmlns:x='urn:x'><x:d/></x:c></rpc-reply></quarnscript>";
  xmlDocPtr doc = xmlReadMemory(text, int(strlen(text)), "r", nullptr, 0);
  xmlNodeSetPtr set = js_reply_nodes(t.pctxt, xmlDocGetRootElement(doc));
  ASSERT_NE(set, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < set->nodeNr; i++)
    got.push_back(dump(set->nodeTab[i]));
  // Whitespace between elements is dropped, but "text\n" is kept as a node of its own. The ruz
  // prefix and default namespaces stay as they are, while x:c and x:d lose their prefix even
  // though the declaration of x remains on the element.
  EXPECT_EQ(got, (std::vector<std::string>{"<a xmlns=\"urn:def\">t</a>",
                                           "<ruz:b xmlns:ruz=\"urn:r\">u</ruz:b>", "text\n",
                                           "<c xmlns:x=\"urn:x\"><d/></c>"}));
  // The "quarn" prefix points at the wildcard namespace.
  xmlNodePtr reply = xmlDocGetRootElement(doc)->children->next;
  ASSERT_NE(reply->nsDef, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(reply->nsDef->href), ns_quarn_config());
  xmlXPathFreeNodeSet(set);
  xmlFreeDoc(doc);

  // Two kinds of nothing are kept apart: an empty rpc-reply gives an empty set that the caller has
  // to free, and a document without an rpc-reply gives null.
  for (const char *none : {"<quarnscript><rpc-reply>\n</rpc-reply></quarnscript>",
                           "<quarnscript><other/></quarnscript>"}) {
    doc = xmlReadMemory(none, int(strlen(none)), "r", nullptr, 0);
    set = js_reply_nodes(t.pctxt, xmlDocGetRootElement(doc));
    if (strstr(none, "rpc-reply")) {
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(set->nodeNr, 0);
      xmlXPathFreeNodeSet(set);
    } else {
      EXPECT_EQ(set, nullptr);
    }
    xmlFreeDoc(doc);
  }
}

// The reply's nodes move into the result tree: the set is built in time
// linear in the reply (a quarter of a million elements well within a
// second or two), the nodes outlive the parsed reply, and a namespace
// declared above them goes with them.
TEST(Reply, NodesMoveInLinearTime) {
  Transform t;
  const int kCount = 250000;
  std::string text = "<quarnscript><rpc-reply xmlns:ruz='urn:r'>";
  for (int i = 0; i < kCount; i++)
    text += "<ruz:e/>";
  text += "</rpc-reply></quarnscript>";
  xmlParserCtxtPtr p = js_reply_parser(t.pctxt);
  ASSERT_NE(p, nullptr);
  xmlDocPtr doc = xmlCtxtReadMemory(p, text.data(), int(text.size()), "r", nullptr, 0);
  xmlFreeParserCtxt(p);
  ASSERT_NE(doc, nullptr);
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  xmlNodeSetPtr set = js_reply_nodes(t.pctxt, xmlDocGetRootElement(doc));
  clock_gettime(CLOCK_MONOTONIC, &b);
  // Freed before the set is looked at, so the checks below would read freed memory if the nodes
  // still belonged to the parsed reply.
  xmlFreeDoc(doc);
  ASSERT_NE(set, nullptr);
  EXPECT_LT(double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9, 2.0);
  ASSERT_EQ(set->nodeNr, kCount);
  // The first and the last node share one document, as they would not if each had been given a
  // tree of its own.
  EXPECT_EQ(set->nodeTab[0]->doc, set->nodeTab[kCount - 1]->doc);
  // xmlNodeDump writes only the declarations held by the dumped element and those below it. The
  // prefix was declared on rpc-reply, so seeing it here means that the moved element carries its
  // own copy.
  EXPECT_EQ(dump(set->nodeTab[kCount - 1]), "<ruz:e xmlns:ruz=\"urn:r\"/>");
  xmlXPathFreeNodeSet(set);
}

// One row: the conditions js_local_argv decides on, then the expected program and arguments. The
// CLI is chosen when no auth text is set, the daemon's pid file is locked and no commit is
// pending; a change in one of these three leads to the daemon program.
struct ArgvCase {
  const char *auth;
  bool held;
  int pending;
  bool prefix;
  const char *daemon_opt;
  int trailer;
  std::vector<std::string> tail; // arguments after the program
  enum { CLI, FIXED_CLI, DAEMON } program;
  int cli_mode; // of the CLI under the prefix; 0: none there
};

TEST(Argv, LocalChildTable) {
  char tmpl[] = "/tmp/rpcargvXXXXXX";
  // mkdtemp writes the final name into the array, which therefore has to be writable and not a
  // string literal.
  std::string root = mkdtemp(tmpl);
  setenv("QUARN_TEST_ROOT", root.c_str(), 1);
  ASSERT_EQ(system(("mkdir -p " + root + "/var/run").c_str()), 0);
  std::string pidfile = root + "/var/run/kvd.pid";
  FILE *f = fopen(pidfile.c_str(), "w");
  // The pid of this very process is written, so the file names a process that is alive.
  fprintf(f, "%d\n", int(getpid()));
  fclose(f);
  std::string p = root + "/";
  const char *me = getpwuid(getuid())->pw_name;
  // Without auth text the daemon is given the current user's name in quotes. In the last row the
  // text "user alice" is passed on as it was set, with no quotes added.
  std::string quoted = std::string("user \"") + me + "\"";
  const ArgvCase cases[] = {
      {nullptr, true, 0, false, "-AT", 1, {"xml-mode", "need-trailer"}, ArgvCase::CLI, 0},
      {nullptr, true, 0, true, "-A", 0, {"-p", p, "xml-mode"}, ArgvCase::CLI, 0755},
      // A CLI under the prefix that others could rewrite is not run.
      {nullptr, true, 0, true, "-A", 0, {"-p", p, "xml-mode"}, ArgvCase::FIXED_CLI, 0775},
      {nullptr, true, 0, true, "-A", 0, {"-p", p, "xml-mode"}, ArgvCase::FIXED_CLI, 0},
      {nullptr, true, 1, false, "-AT", 1, {"-AT", "-E", quoted}, ArgvCase::DAEMON, 0},
      {nullptr, false, 0, true, "-A", 0, {"-A", "-E", quoted, "-p", p}, ArgvCase::DAEMON, 0},
      {"user alice", true, 0, false, "-AT", 1, {"-AT", "-E", "user alice"}, ArgvCase::DAEMON, 0},
  };
  ASSERT_EQ(system(("mkdir -p " + root + "/usr/sbin").c_str()), 0);
  std::string cli = root + "/usr/sbin/cli";
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.auth ? c.auth : "no auth") + (c.held ? " held" : "") +
                 (c.pending ? " pending" : ""));
    int lock = open(pidfile.c_str(), O_RDONLY);
    if (c.held) {
      // An flock belongs to the open file and not to the process, so this lock also conflicts with
      // a separate open of the pid file made by this same program.
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    // Removes what the row before left, so that mode 0 really means no CLI under the prefix and
    // the fixed path is expected.
    unlink(cli.c_str());
    if (c.cli_mode) {
      fclose(fopen(cli.c_str(), "w"));
      // A separate chmod is needed because the umask would strip bits from the mode at creation;
      // 0775 could come out as 0755 and the row would test nothing.
      chmod(cli.c_str(), mode_t(c.cli_mode));
    }
    ext_set_auth_info(c.auth);
    pending_commit = c.pending;
    path_set_prefix(c.prefix ? root.c_str() : "");
    const char *argv[JS_ARGV_MAX];
    char path[1024], creds[1024];
    int lib = -1;
    int n =
        js_local_argv(argv, path, sizeof path, creds, sizeof creds, c.daemon_opt, c.trailer, &lib);
    close(lock);
    // The count leaves out the closing null pointer, which execv-like calls need at the end of the
    // list.
    ASSERT_EQ(argv[n], nullptr);
    std::vector<std::string> tail(argv + 1, argv + n);
    EXPECT_EQ(tail, c.tail);
    std::string prog = argv[0];
    switch (c.program) {
    case ArgvCase::CLI:
      EXPECT_EQ(prog, path_corvane_cli());
      break;
    case ArgvCase::FIXED_CLI:
      EXPECT_EQ(prog, "/usr/sbin/cli");
      break;
    case ArgvCase::DAEMON:
      // The daemon's exact path is left open here; the check is just that no CLI was picked. Its
      // arguments have already been compared above.
      EXPECT_EQ(prog.find("cli"), std::string::npos) << prog;
      break;
    }
  }
  // Auth text, pending commit, prefix and test root are all state of the whole process, so they
  // are put back before other tests run.
  ext_set_auth_info(nullptr);
  pending_commit = 0;
  path_set_prefix("");
  unsetenv("QUARN_TEST_ROOT");
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(Argv, TrustedFiles) {
  char tmpl[] = "/tmp/rpctrustXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string f = dir + "/prog";
  fclose(fopen(f.c_str(), "w"));
  // A write bit for the group (0775) or for others (0757) makes the file untrusted, whereas
  // reading and running by others is fine (0755). A file that does not exist counts as untrusted
  // too.
  for (auto [mode, ok] : {std::pair{0755, true}, {0775, false}, {0757, false}, {0700, true}}) {
    chmod(f.c_str(), mode_t(mode));
    EXPECT_EQ(js_trusted_file(f.c_str()), ok ? 1 : 0) << std::oct << mode;
  }
  EXPECT_EQ(js_trusted_file((dir + "/missing").c_str()), 0);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(Argv, TraceHidesCredentials) {
  Capture cap;
  trace_flag_set(trace_file, TR_RPC);
  // The argument after -E carries the user and what else the auth text holds, so the trace has to
  // show "(hidden)" in its place while harmless arguments such as -p stay readable.
  const char *argv[] = {"/usr/sbin/kvd", "-AT",  "-E", "user \"alice\" secret", "-p",
                        "/x/",           nullptr};
  js_trace_argv(argv);
  std::string tr = cap.trace();
  EXPECT_NE(tr.find("cli: (hidden)"), std::string::npos);
  EXPECT_EQ(tr.find("alice"), std::string::npos);
  EXPECT_NE(tr.find("cli: -p"), std::string::npos);
}

TEST(Names, NCNamesOnly) {
  // An accepted name is written as an element of the request, so a value like "a/><b" would become
  // extra markup. A colon is refused although XML names may have one, and letters outside ASCII
  // are accepted as UTF-8.
  for (const char *ok : {"get-software-information", "a", "_x.y-1", "r\xc3\xa9seau"})
    EXPECT_EQ(js_rpc_name_ok(ok), 1) << ok;
  for (const char *bad :
       {"", "a/><b", "a b", "1a", "-a", "ruz:rpc", "a>", "a\"", (const char *)nullptr})
    EXPECT_EQ(js_rpc_name_ok(bad), 0) << (bad ? bad : "(null)");
}

// The interactive input channel: answer messages and the request sent.
struct Tlv {
  uint16_t type;
  std::string value; // with its NUL when it is text
  int len_delta = 0; // added to the honest TLV length
};

// Builds an answer in host byte order: the total at offset 0, the length of the entries at 8, the
// entries from 10 and two bytes of filling at the end. For "secret" with its NUL the entry length
// is 7 + 4 = 11, padded to 12, and the total is 12 + 12 = 24.
std::string answer_msg(const std::vector<Tlv> &tlvs, int total_delta = 0) {
  std::string area;
  for (auto &t : tlvs) {
    uint16_t len = uint16_t(int(t.value.size()) + 4 + t.len_delta);
    std::string tlv(4, '\0');
    memcpy(&tlv[0], &t.type, 2);
    memcpy(&tlv[2], &len, 2);
    tlv += t.value;
    // The padding to a multiple of four counts in the length of the area but not in the entry's
    // own length field.
    while (tlv.size() % 4)
      tlv += '\0';
    area += tlv;
  }
  uint16_t alen = uint16_t(area.size());
  uint32_t total = uint32_t(int(12 + area.size()) + total_delta);
  std::string m(10, '\0');
  memcpy(&m[0], &total, 4);
  memcpy(&m[8], &alen, 2);
  m += area;
  m.resize(12 + area.size(), '\0');
  // A total made too small also shortens the message, so no stray bytes follow it. One made too
  // large leaves the message as it is, and the header then promises more than arrives.
  if (total < m.size()) m.resize(total);
  return m;
}

// Puts one end of a socket pair into the global input_fd for the life of the object and resets it
// to -1 afterwards. Answers have to be queued before the call that asks, as one thread plays both
// sides.
struct InputChannel {
  int sv[2];
  InputChannel() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    input_fd = sv[0];
  }
  ~InputChannel() {
    input_fd = -1;
    close(sv[0]);
    close(sv[1]);
  }
  void answer(const std::string &m) {
    EXPECT_EQ(write(sv[1], m.data(), m.size()), ssize_t(m.size()));
  }
  // Does not wait, so an empty string means that nothing was asked. The askpass tests use this to
  // show that the user was left alone.
  std::string request() {
    char buf[4096];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
};

TEST(Input, RequestLayout) {
  Capture cap;
  InputChannel ch;
  ch.answer(answer_msg({{1, std::string("yes\0", 4)}}));
  char *a = ext_input_common("Password:", 2);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "yes");
  // The answer is malloc'd memory that belongs to the caller.
  free(a);
  std::string req = ch.request();
  // 12 + the 14-byte prompt TLV rounded to 16.
  std::string want("\x1c\0\0\0\x02\0\0\0\x10\0\0\0\x0e\0Password:\0\0\0\0", 28);
  EXPECT_EQ(req, want);

  // A prompt of 1025 characters is cut to 1023. With its NUL and the 4 header bytes the entry
  // length is 1028, read at offset 12, and the text starts at offset 14.
  ch.answer(answer_msg({{1, std::string("x\0", 2)}}));
  free(ext_input_common(std::string(1025, 'p').c_str(), 0));
  req = ch.request();
  uint16_t tlv_len;
  memcpy(&tlv_len, &req[12], 2);
  EXPECT_EQ(tlv_len, 1023 + 1 + 4);
  EXPECT_EQ(strlen(&req[14]), 1023u);
}

TEST(Input, AnswersTable) {
  const struct {
    const char *name;
    std::string msg;
    const char *want; // nullptr: no answer
  } cases[] = {
      {"plain", answer_msg({{1, std::string("secret\0", 7)}}), "secret"},
      {"control characters",
       answer_msg({{1, std::string("a\x01"
                                   "b\tc\x7f\nd\0",
                                   10)}}),
       "ab\tc\nd"},
      {"later wins", answer_msg({{1, std::string("one\0", 4)}, {1, std::string("two\0", 4)}}),
       "two"},
      {"other types skipped", answer_msg({{7, "zzzz"}, {1, std::string("ok\0", 3)}}), "ok"},
      {"no answer tlv", answer_msg({{2, std::string("no\0", 3)}}), nullptr},
      {"tlv shorter than its header", answer_msg({{1, std::string("ab\0", 3), -5}}), nullptr},
      {"tlv longer than the message", answer_msg({{1, std::string("abc\0", 4), 400}}), "abc"},
      {"below 12 bytes", answer_msg({}, -4), nullptr},
      {"over the bound", answer_msg({{1, std::string("a\0", 2)}}, 1 << 20), nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    InputChannel ch;
    ch.answer(c.msg);
    // This message claims over a megabyte and sends 20 bytes. Shutting the write side gives a
    // reader that tries to go on an end of file instead of a long wait.
    if (strstr(c.name, "over")) shutdown(ch.sv[1], SHUT_WR);
    char *a = ext_input_common("?", 0);
    cap.restore();
    if (c.want) {
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a, c.want);
    } else {
      EXPECT_EQ(a, nullptr);
    }
    free(a);
  }
  Capture cap;
  input_fd = -1;
  EXPECT_EQ(ext_input_common("?", 0), nullptr);
}

// One field as name, decimal length, value and NUL, where the length leaves out the NUL: "echo 3
// off" and its NUL make 11 bytes.
std::string askfield(const std::string &name, const std::string &value) {
  return name + " " + std::to_string(value.size()) + " " + value + '\0';
}

TEST(Askpass, FieldsTable) {
  const struct {
    const char *name;
    std::string fields;
    int flags;         // -1: the user is not asked
    const char *error; // expected message, or nullptr
  } cases[] = {
      {"echo off", askfield("echo", "off") + askfield("prompt", "Password:"), 2, nullptr},
      {"echo on", askfield("echo", "on") + askfield("prompt", "Name:"), 0, nullptr},
      {"no echo", askfield("prompt", "Pass:"), 2, nullptr},
      {"bad echo", askfield("echo", "maybe") + askfield("prompt", "P"), -1,
       "Invalid 'echo' field for askpass from ssh"},
      {"unknown field", askfield("color", "red") + askfield("prompt", "P"), -1,
       "Invalid field 'color' for askpass from ssh"},
      {"no prompt", askfield("echo", "on"), -1, "Invalid 'prompt' field for askpass from ssh"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    InputChannel ch;
    // An answer is waiting in every row, so a prompt made by mistake would succeed at once and
    // show up in the checks instead of blocking.
    ch.answer(answer_msg({{1, std::string("hunter2\0", 8)}}));
    int ask[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ask), 0);
    // The fields are preceded by their total length in decimal with nothing in between; the number
    // ends where the first field name begins. The first row has 11 + 19 = 30 bytes and so starts
    // with "30echo".
    std::string m = std::to_string(c.fields.size()) + c.fields;
    ASSERT_EQ(write(ask[1], m.data(), m.size()), ssize_t(m.size()));
    js_askpass_serve(ask[0]);
    std::string out = cap.out();
    cap.restore();
    std::string req = ch.request();
    char back[64] = "";
    ssize_t n = recv(ask[1], back, sizeof back - 1, MSG_DONTWAIT);
    if (c.flags >= 0) {
      ASSERT_GE(req.size(), 12u);
      EXPECT_EQ(req[4], char(c.flags));
      // The password goes back ended by a newline, in place of the NUL it had in the answer
      // message.
      EXPECT_EQ(std::string(back, size_t(n > 0 ? n : 0)), "hunter2\n");
    } else {
      EXPECT_EQ(req, "");
      EXPECT_LE(n, 0);
    }
    if (c.error) {
      EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
    // Holds in the refused rows too: the password must not appear in the program's output.
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    close(ask[0]);
    close(ask[1]);
  }
}

// The askpass request is read within the exchange's deadline, not a time
// per read: one sent a byte every 100 ms (each read well within the limit)
// is given up once the limit has passed, and the user is not asked.
TEST(Askpass, TrickledRequestEndsAtTheDeadline) {
  setenv("QUARN_RPC_TIMEOUT", "1", 1);
  Capture cap;
  InputChannel ch;
  ch.answer(answer_msg({{1, std::string("hunter2\0", 8)}})); // were the user asked
  int ask[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ask), 0);
  std::string fields = askfield("echo", "off") + askfield("prompt", "Password:");
  std::string m = std::to_string(fields.size()) + fields;
  std::atomic<bool> stop{false};
  // The request is 2 + 30 = 32 bytes long, so at 100 ms a byte it would take about 3.2 seconds,
  // well past the limit of one second.
  std::thread ssh([&] {
    for (size_t i = 0; i < m.size() && !stop; i++) {
      if (send(ask[1], &m[i], 1, MSG_NOSIGNAL) != 1) break;
      usleep(100 * 1000);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  {
    // The deadline is tied to this object's scope, which is what makes the reads of the askpass
    // request share one limit.
    js_exchange ex;
    js_askpass_serve(ask[0]);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  ssh.join();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 1.9);
  EXPECT_EQ(ch.request(), "");
  close(ask[0]);
  close(ask[1]);
  unsetenv("QUARN_RPC_TIMEOUT");
}

// A global, because the hook is a plain function pointer and receives nothing but the length.
std::vector<int> pieces;
void record_piece(int len) {
  pieces.push_back(len);
}

TEST(Output, PiecesOfOneElement) {
  ext_output_piece_hook = record_piece;
  const std::string y(1023, 'y');
  // The last row puts a two-byte character across the piece boundary: it
  // stays whole.
  for (auto [text, want] :
       {std::pair<std::string, std::vector<int>>{std::string(2500, 'y'), {1024, 1024, 452}},
        {y + "y", {1024}},
        {y, {1023}},
        {"", {0}},
        {y + "\xc3\xa9z", {1023, 3}}}) {
    Capture cap;
    pieces.clear();
    ext_output_callback("%s", text.c_str());
    EXPECT_EQ(pieces, want) << text.size();
    EXPECT_NE(cap.out().find("<output>" + text + "</output>"), std::string::npos);
  }
  Capture cap;
  pieces.clear();
  // The length rules and not the NUL: 4 of the 7 bytes are written. The return value counts input
  // bytes, although the '<' grew to four characters on output.
  EXPECT_EQ(ext_write_callback(nullptr, "abc<def", 4), 4);
  EXPECT_NE(cap.out().find("<output>abc&lt;</output>"), std::string::npos);
  ext_output_piece_hook = nullptr;
}

// ext_error_callback takes a va_list, so this wrapper turns an ordinary argument list into one.
int call_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = ext_error_callback(fmt, ap);
  va_end(ap);
  return rc;
}

TEST(Output, ErrorElement) {
  Capture cap;
  EXPECT_EQ(call_error("bad %s", "thing"), 0);
  xmlDocPtr d = cap.doc();
  ASSERT_NE(d, nullptr);
  xmlNodePtr e = xmlDocGetRootElement(d)->children;
  while (e && e->type != XML_ELEMENT_NODE)
    e = e->next;
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(e->name), "error");
  // The name alone would also match an element in no namespace, so the namespace is checked as
  // well.
  ASSERT_NE(e->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(e->ns->href), ns_ruz());
  EXPECT_NE(cap.out().find("<message>bad thing</message>"), std::string::npos);
  xmlFreeDoc(d);
}

TEST(AuthInfo, WholeWordsTable) {
  const struct {
    const char *info, *key;
    size_t size;
    const char *want;
  } cases[] = {
      {"user alice logname bob", "user", 64, "alice"},
      {"username bob user alice", "user", 64, "alice"},
      {"username bob", "user", 64, "(untouched)"},
      {"superuser x", "user", 64, "(untouched)"},
      {"user\t  alice class super", "user", 64, "alice"},
      {"logname carol", "logname", 64, "carol"},
      {"user abcdef", "user", 4, "abc"},
      {"user", "user", 64, "(untouched)"},
      {nullptr, "user", 64, "(untouched)"},
  };
  for (auto &c : cases) {
    ext_set_auth_info(c.info);
    // The preset text shows whether the buffer was written: it has to survive when the key is
    // absent, has no value, or no auth text is set.
    char buf[64] = "(untouched)";
    ext_extract_authinfo(c.key, buf, c.size);
    EXPECT_STREQ(buf, c.want) << (c.info ? c.info : "(none)");
  }
  ext_set_auth_info(nullptr);
}

// The sxf functions run from a stylesheet over a small input.
struct SxfResult {
  bool ok;
  std::string value, messages;
  int xpath_error;
};

// The error handlers are registered with a null context, so they leave their findings in globals,
// which run_sxf clears before each run and copies into its result.
std::string g_messages;
int g_xpath_error;
void on_generic(void *, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The libraries may report one message through several calls, so the parts are appended and not
  // assigned.
  g_messages += buf;
}
void on_structured(void *, xmlErrorPtr e) {
  // The first XPath error is kept, since later ones may only follow from it.
  if (e && e->domain == XML_FROM_XPATH && !g_xpath_error) g_xpath_error = e->code;
}

// The expression lands inside a double-quoted attribute, so the table's expressions use single
// quotes for their strings.
SxfResult run_sxf(const std::string &expr) {
  std::string xsl_str =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
      "xmlns:sxf='" +
      std::string(ns_commit_scripts()) + "'><xsl:template match='/'><r><xsl:value-of select=\"" +
      expr + "\"/></r></xsl:template></xsl:stylesheet>";
  const char *in = "<in><cookie><server/><method>netconf</method></cookie><leaf/>"
                   "<rpc><x/></rpc></in>";
  g_messages.clear();
  g_xpath_error = 0;
  // The handlers are process-wide, so they are installed before the stylesheet is parsed and taken
  // out again before returning.
  xsltSetGenericErrorFunc(nullptr, on_generic);
  xmlSetGenericErrorFunc(nullptr, on_generic);
  xmlSetStructuredErrorFunc(nullptr, on_structured);
  xmlDocPtr sdoc = xmlReadMemory(xsl_str.data(), int(xsl_str.size()), "s", nullptr, 0);
  xsltStylesheetPtr style = xsltParseStylesheetDoc(sdoc);
  xmlDocPtr input = xmlReadMemory(in, int(strlen(in)), "in", nullptr, 0);
  // The result starts as a failure. It turns into a success only if the stylesheet compiles and
  // the transformation yields a root element.
  SxfResult r{false, "", "", 0};
  if (style) {
    xmlDocPtr res = xsltApplyStylesheet(style, input, nullptr);
    if (res) {
      xmlNodePtr root = xmlDocGetRootElement(res);
      xmlChar *v = root ? xmlNodeGetContent(root) : nullptr;
      r.ok = root != nullptr;
      r.value = v ? reinterpret_cast<const char *>(v) : "";
      xmlFree(v);
      xmlFreeDoc(res);
    }
    xsltFreeStylesheet(style);
  }
  xmlFreeDoc(input);
  xsltSetGenericErrorFunc(nullptr, nullptr);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  r.messages = g_messages;
  r.xpath_error = g_xpath_error;
  return r;
}

TEST(Sxf, ArityAndMessagesTable) {
  // No real ssh is ever started from here.
  setenv("QUARN_SSH_PATH", "/nonexistent/ssh", 1);
  ext_register_all();
  // ARITY expects the transformation to fail with XPath's wrong-argument-count error, NO_VALUE a
  // failure for another reason with the given message, and VALUE a finished run that may still
  // have reported a message.
  enum Kind { ARITY, NO_VALUE, VALUE };
  const struct {
    const char *expr;
    Kind kind;
    const char *text; // message (NO_VALUE, or with VALUE) or the value
    const char *value;
  } cases[] = {
      {"count(sxf:open(1,2,3,4,5))", ARITY, "", ""},
      {"count(sxf:open('x', 'str'))", VALUE, "sxf:open invalid second parameter", "0"},
      // The option elements themselves give no options: a plain session.
      {"count(sxf:open('x', /in/leaf))", VALUE,
       "Error in creating the session with \\\"x\\\" server", "0"},
      {"count(sxf:execute(1))", ARITY, "", ""},
      {"count(sxf:execute('a', 'b'))", NO_VALUE, "sxf:execute: null argument", ""},
      {"count(sxf:execute(/in, /none))", NO_VALUE, "ruz:execute: empty input nodeset", ""},
      {"count(sxf:execute(/in, 3))", NO_VALUE, "ruz:execute: invalid argument", ""},
      {"count(sxf:execute(/in, /in/leaf))", NO_VALUE, "ruz:execute: invalid argument", ""},
      {"count(sxf:execute(/in, 'x'))", NO_VALUE, "Session for server \\\"local\\\" does not exist",
       ""},
      {"count(sxf:invoke())", NO_VALUE, "ruz:invoke: argument error (need exactly one)", ""},
      {"count(sxf:invoke(1, 2))", NO_VALUE, "ruz:invoke: argument error (need exactly one)", ""},
      {"count(sxf:invoke(/none))", NO_VALUE, "ruz:invoke: empty input nodeset", ""},
      {"count(sxf:invoke(/in/leaf))", NO_VALUE, "ruz:invoke: invalid argument", ""},
      {"count(sxf:close())", ARITY, "", ""},
      {"count(sxf:close('x'))", NO_VALUE, "sxf:close: invalid argument", ""},
      {"count(sxf:close(/in))", VALUE, "Session for server \\\"local\\\" does not exist", "0"},
      {"count(sxf:get-hello('x'))", NO_VALUE, "sxf:get-hello: invalid argument", ""},
      {"count(sxf:get-hello(/in/cookie))", VALUE, "", "0"},
      {"count(sxf:get-hello())", ARITY, "", ""},
      {"sxf:get-protocol(/in/cookie)", VALUE, "", "netconf"},
      {"concat('[', sxf:get-protocol(/none), ']')", VALUE, "", "[]"},
      {"sxf:get-protocol('x')", NO_VALUE, "sxf:get-protocol: invalid argument", ""},
      {"sxf:get-protocol()", ARITY, "", ""},
      {"sxf:hostname()", ARITY, "", ""},
      {"sxf:hostname('localhost')", VALUE, "", "localhost"},
      {"count(sxf:parse-ip())", ARITY, "", ""},
      {"count(sxf:parse-ip('10.0.0.1', 2))", ARITY, "", ""},
      {"count(sxf:parse-ip('10.0.0.300'))", VALUE, "parse-ip error: ", "0"},
      {"count(sxf:parse-ip('10.1.2.3/24'))", VALUE, "", "5"},
      {"sxf:parse-ip('10.1.2.3/255.255.255.0')[3]", VALUE, "", "24"},
      {"sxf:parse-ip('10.1.2.3/0')[5]", VALUE, "", "0.0.0.0"},
      {"sxf:parse-ip('2001:db8::1:2/64')[4]", VALUE, "", "2001:db8::"},
      {"sxf:parse-ip('2001:db8::1:2/64')[5]", VALUE, "", "ffff:ffff:ffff:ffff::"},
      {"sxf:parse-ip('2001:db8::1:2')[2]", VALUE, "", "inet6"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.expr);
    Capture cap;
    SxfResult r = run_sxf(c.expr);
    cap.restore();
    std::string msg = c.text;
    // Table texts escape the quotes of messages for the C++ literal only.
    for (size_t p; (p = msg.find("\\\"")) != std::string::npos;)
      msg.replace(p, 2, "\"");
    switch (c.kind) {
    case ARITY:
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.xpath_error, XML_XPATH_INVALID_ARITY);
      break;
    case NO_VALUE:
      EXPECT_FALSE(r.ok);
      // Without this check, a row whose call was refused for its argument count could look like
      // the failure the function itself should report.
      EXPECT_NE(r.xpath_error, XML_XPATH_INVALID_ARITY);
      EXPECT_NE(r.messages.find(msg), std::string::npos) << r.messages;
      break;
    case VALUE:
      EXPECT_TRUE(r.ok) << r.messages;
      // An empty expected value is not compared. The row for a protocol that is not found
      // therefore wraps the result in brackets, so that "[]" proves it empty.
      if (*c.value) {
        EXPECT_EQ(r.value, c.value);
      }
      if (!msg.empty()) {
        EXPECT_NE(r.messages.find(msg), std::string::npos) << r.messages;
      }
      break;
    }
  }
}

} // namespace
