/*
 * Tests the buffered reader through its calls and its struct fields. The line and XML tests feed a
 * reader from one end of a socket pair, so they decide which bytes have arrived and when the input
 * ends, then compare lines, tokens, errno, flag bits and buffer size with what is expected. The
 * process tests run real commands and check output, exit status and reaping. The default line
 * bound and the static vectors outlive a single case, so they are set or cleared before use.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarn/fbuf.h"
#include "quarn/logging.h"
#include "quarn/test_files_and_logs.h"

namespace {

// A reader over one end of a socket pair; the test writes the other end.
struct Pair {
  int sv[2];
  fbuf_t *f;
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    f = fbuf_fdopen(sv[0], FBUF_CLOSE_FD);
  }
  ~Pair() {
    fbuf_close(f);
    if (sv[1] >= 0) close(sv[1]);
  }
  void put(const std::string &s) { ASSERT_EQ(write(sv[1], s.data(), s.size()), (ssize_t)s.size()); }
  // Closing this end lets the reader see end of input after the bytes already sent; the -1 stops
  // the destructor from closing a number that may by then belong to another descriptor.
  void end() {
    close(sv[1]);
    sv[1] = -1;
  }
};

// Captures what the libraries log.
struct LogCapture : quarn::test::LogCapture {
  LogCapture() : quarn::test::LogCapture("fbuflog") {}
};

// Copies each line at once, since the returned pointer lies in the reader's buffer and the next
// read may overwrite or move it.
std::vector<std::string> all_lines(fbuf_t *f) {
  std::vector<std::string> out;
  while (char *l = fbuf_gets(f))
    out.push_back(l);
  return out;
}

// A CR is dropped only directly before the LF, so "a\rb" keeps its CR. An empty line comes back as
// "", unlike the null at the end, and a last line without LF still counts.
TEST(FbufLines, LineEndingsAndLastUnterminatedLine) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb", {"a", "b"}}, {"x\n\ny\n", {"x", "", "y"}}, {"", {}},
      {"a\rb\n", {"a\rb"}},   {"one\r\n", {"one"}},
  };
  for (auto &c : cases) {
    Pair p;
    p.put(c.in);
    p.end();
    EXPECT_EQ(all_lines(p.f), c.lines) << c.in;
    EXPECT_EQ(fbuf_gets(p.f), nullptr);
    EXPECT_TRUE(p.f->fb_flags & FBUF_EOF);
  }
}

TEST(FbufLines, GrowsForLongLinesAndRespectsLimit) {
  Pair p;
  std::string big(20000, 'q');
  p.put(big + "\nrest\n");
  char *l = fbuf_gets(p.f);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(l), big);
  EXPECT_GT(p.f->fb_size, 20000u);
  EXPECT_STREQ(fbuf_gets(p.f), "rest");

  Pair q;
  q.f->fb_limit = 8191; // no growth at all
  q.put(std::string(9000, 'z') + "\n");
  q.end();
  // The 9,000 bytes cannot fit in 8,191, so the line is refused whole instead of being handed out
  // in parts.
  EXPECT_EQ(fbuf_gets(q.f), nullptr);
  EXPECT_EQ(q.f->fb_size, 8191u);
}

TEST(FbufLines, LongLineTakesLinearTime) {
  // 50 MB in one line, fed through a socket as a peer sends it; with the
  // record hook on as well, which sees the same line.
  for (bool record : {false, true}) {
    SCOPED_TRACE(record ? "recorded" : "plain");
    // Static because a lambda passed as a plain function pointer cannot capture; it outlives a
    // round of the loop and so is cleared each time.
    static std::vector<size_t> recorded;
    recorded.clear();
    Pair p;
    p.f->fb_limit = 128u << 20; // above the default bound
    if (record)
      fbuf_record_data(p.f, [](fbuf_t *, const char *, size_t len) { recorded.push_back(len); });
    std::string big(50u << 20, 'l');
    // The socket holds far less than the line, so a write from this thread would block before the
    // read could start.
    std::thread writer([&] {
      p.put(big + "\ntail\n");
      p.end();
    });
    auto t0 = std::chrono::steady_clock::now();
    char *l = fbuf_gets(p.f);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Joined before the first ASSERT: returning early with a joinable thread would end the process
    // through std::terminate.
    writer.join();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(strlen(l), big.size());
    EXPECT_LT(secs, 5.0); // 8-11 s when it grew by a fixed step
    EXPECT_STREQ(fbuf_gets(p.f), "tail");
    EXPECT_LT(p.f->fb_size, 4 * big.size()); // grown, not overgrown
    if (record) {
      EXPECT_EQ(recorded, (std::vector<size_t>{big.size(), 4}));
    }
  }
}

// Without a limit of its own a reader takes lines up to the default bound,
// its LF included; a longer one ends the input with EMSGSIZE and the bound
// in the log, and nothing of it is handed out as a line, whether the peer
// sends it in pieces or at once, to the line reader or the XML scanner.
TEST(FbufLines, DefaultBoundEndsTheInputAtALongerLine) {
  // The bound counts the LF: 39,999 bytes plus LF make exactly 40,000 and pass, while 40,000 plus
  // LF make 40,001 and are refused.
  const uint32_t bound = 40000;
  fbuf_set_line_max(bound);
  struct Case {
    const char *name;
    size_t len; // the long line's length without its LF
    bool xml;
    bool taken;
  } const cases[] = {
      {"bound less one", bound - 1, false, true},  {"the bound", bound, false, false},
      {"far over", 5u << 20, false, false},        {"xml data over", bound + 10, true, false},
      {"xml data within", bound - 10, true, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    static std::vector<size_t> recorded;
    recorded.clear();
    LogCapture log;
    Pair p;
    fbuf_record_data(p.f, [](fbuf_t *, const char *, size_t len) { recorded.push_back(len); });
    std::string line(c.len, c.xml ? 'd' : 'l');
    // Sends pieces of 7,000 bytes, so 39,999 go as five full pieces and one of 4,999. MSG_NOSIGNAL
    // turns a shut-down reader into a failed send, which ends the loop, instead of a SIGPIPE that
    // kills the test.
    std::thread writer([&] {
      p.put("first\n");
      bool ok = true;
      for (size_t at = 0; ok && at < line.size(); at += 7000)
        ok = send(p.sv[1], line.data() + at, std::min<size_t>(7000, line.size() - at),
                  MSG_NOSIGNAL) > 0;
      if (ok) send(p.sv[1], "\nafter\n", 7, MSG_NOSIGNAL);
      shutdown(p.sv[1], SHUT_WR);
    });
    std::vector<std::string> got;
    int err = 0;
    for (;;) {
      // Cleared before each read, so the value after the last one tells a plain end, 0, from a
      // refused line.
      errno = 0;
      char *l;
      if (c.xml) {
        int type;
        l = fbuf_get_xml(p.f, &type, nullptr, 0);
        if (type == FBUF_XML_EOFTOK) l = nullptr;
      } else {
        l = fbuf_gets(p.f);
      }
      if (!l) {
        err = errno;
        break;
      }
      got.push_back(l);
    }
    shutdown(p.sv[0], SHUT_RD); // the writer's next send fails
    // After a refusal nobody drains the socket, so without the shutdown a writer blocked on the 5
    // MiB line would keep this join waiting.
    writer.join();
    EXPECT_LE(p.f->fb_size, bound);
    if (c.taken) {
      EXPECT_EQ(got, (std::vector<std::string>{"first", line, "after"}));
      EXPECT_EQ(recorded, (std::vector<size_t>{5, c.len, 5}));
      EXPECT_EQ(err, 0);
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"first"}));
      EXPECT_EQ(err, EMSGSIZE);
      EXPECT_NE(log.text().find("input line longer than 40000 bytes refused"), std::string::npos)
          << log.text();
      EXPECT_TRUE(p.f->fb_flags & FBUF_EOF);
      // The recorder never sees the long line either.
      EXPECT_EQ(recorded, (std::vector<size_t>{5}));
    }
  }
  fbuf_set_line_max(0);
  EXPECT_EQ(fbuf_line_max(), 1048576u);
}

// The first read brings 7,500 + 1 + 200 = 7,701 bytes and leaves 490 free of 8,191. With so little
// room the reader shifts the 200 pending bytes to the front, which is why the line must start at
// fb_buf and the size stay the same.
TEST(FbufLines, MovesPendingDataRatherThanGrowingWhenRoomRunsShort) {
  Pair p;
  std::string a(7500, 'a'), b1(200, 'b'), b2(300, 'c');
  p.put(a + "\n" + b1);
  EXPECT_EQ(std::string(fbuf_gets(p.f)), a);
  // 200 bytes pending near the end: less than 1,024 bytes of room behind them.
  p.put(b2 + "\n");
  char *l = fbuf_gets(p.f);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(l), b1 + b2);
  EXPECT_EQ(p.f->fb_size, 8191u);
  EXPECT_EQ(l, p.f->fb_buf);
}

TEST(FbufLines, SilentPeerTimesOut) {
  Pair p;
  p.f->fb_timeout = 1;
  p.put("partial");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fbuf_gets(p.f), nullptr);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 3.0);
  EXPECT_EQ(errno, ETIMEDOUT);
  p.put(" done\n"); // nothing was lost
  EXPECT_STREQ(fbuf_gets(p.f), "partial done");
}

TEST(FbufLines, ReadErrorIsNotANormalEnd) {
  // A directory opens for reading, but read(2) on it fails with EISDIR. Null alone does not tell
  // an error from the end; errno does.
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  fbuf_t *f = fbuf_fdopen(fd, FBUF_CLOSE_FD);
  EXPECT_EQ(fbuf_gets(f), nullptr);
  EXPECT_EQ(errno, EISDIR);
  fbuf_close(f);
}

TEST(FbufLines, UngetsBounds) {
  Pair p;
  p.put("abc\ndef\n");
  EXPECT_STREQ(fbuf_gets(p.f), "abc");
  // Pushing back exposes consumed bytes again, so it reaches no further than "abc" and its LF, 4
  // bytes. A refused call must leave fb_left alone.
  int32_t left = p.f->fb_left;
  EXPECT_EQ(fbuf_ungets(p.f, 5), -1); // only 4 bytes lie before the read position
  EXPECT_EQ(p.f->fb_left, left);
  EXPECT_EQ(fbuf_ungets(p.f, 4), 4);
  EXPECT_EQ(p.f->fb_left, left + 4);
  EXPECT_TRUE(p.f->fb_flags & FBUF_UNGOT);
  EXPECT_TRUE(fbuf_is_leading(p.f, "abc"));
}

// The recorder joins chunks into whole lines, while the trace prints each chunk as it arrives, so
// "abc" shows there as "ab" and "c". Both run when data is read, not when a line is handed out:
// "d" is recorded although only "abc" was fetched.
TEST(FbufHooks, RecordHookGetsWholeLinesAcrossChunksAndTraceTagsLines) {
  static std::vector<std::string> got;
  got.clear();
  Pair p;
  char *buf = nullptr;
  size_t blen = 0;
  FILE *mem = open_memstream(&buf, &blen);
  ASSERT_EQ(fbuf_trace_tagged(p.f, mem, "in"), 0);
  fbuf_record_data(p.f,
                   [](fbuf_t *, const char *line, size_t len) { got.emplace_back(line, len); });
  p.put("ab");
  EXPECT_FALSE(fbuf_has_line(p.f));
  EXPECT_GT(fbuf_read_ready(p.f), 0);
  p.put("c\nd\n");
  EXPECT_STREQ(fbuf_gets(p.f), "abc");
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d"}));
  // open_memstream sets buf and blen only on a flush or close, so the stream is closed before they
  // are used.
  fclose(mem);
  EXPECT_EQ(std::string(buf, blen), "in: ab\nin: c\nin: d\n");
  free(buf);
}

struct Tok {
  int type;
  std::string prefix, text, attrs;
  bool operator==(const Tok &o) const {
    return type == o.type && prefix == o.prefix && text == o.text && attrs == o.attrs;
  }
};

std::ostream &operator<<(std::ostream &os, const Tok &t) {
  return os << fbuf_xml_type(t.type) << "[" << t.prefix << "|" << t.text << "|" << t.attrs << "]";
}

std::vector<Tok> tokens(const std::string &in, unsigned flags = 0) {
  Pair p;
  p.put(in);
  p.end();
  std::vector<Tok> out;
  // Stops after 50 tokens, so a scanner that fails to report the end gives a mismatch instead of
  // an endless loop.
  for (int i = 0; i < 50; i++) {
    int type;
    char *prefix, *attrs;
    char *t = fbuf_get_xml_namespace(p.f, &type, &prefix, &attrs, flags);
    out.push_back({type, prefix ? prefix : "", t ? t : "", attrs ? attrs : ""});
    if (type == FBUF_XML_EOFTOK) break;
  }
  return out;
}

constexpr int O = FBUF_XML_OPEN, C = FBUF_XML_CLOSE, D = FBUF_XML_DATA, E = FBUF_XML_EOFTOK,
              M = FBUF_XML_MARKER, ET = FBUF_XML_EMPTY_TAG, A = FBUF_XML_ABORT,
              CM = FBUF_XML_COMMENT, PI = FBUF_XML_PROC_INSN, ER = FBUF_XML_ERROR;

// Near misses matter here: "abort" is an abort but "aborted" an ordinary empty tag, a processing
// instruction without its closing question mark is an error, and the marker splits character data
// even in the middle of a line. The same two lines give one data token with FBUF_XML_SPAN_LINES
// and two without.
TEST(FbufXml, TokenTable) {
  struct Case {
    std::string in;
    std::vector<Tok> want;
    unsigned flags = 0;
  } cases[] = {
      {"<x:foo a=\"1\">text</x:foo>\n]]>]]>\n",
       {{O, "x", "foo", "a=\"1\""},
        {D, "", "text", ""},
        {C, "x", "foo", ""},
        {M, "", "]]>]]>", ""},
        {E, "", "", ""}}},
      {"<ns:br/><plain />", {{ET, "ns", "br", ""}, {ET, "", "plain", ""}, {E, "", "", ""}}},
      {"<abort/>\n<abort />\n<aborted/>",
       {{A, "", "abort", ""}, {A, "", "abort", ""}, {ET, "", "aborted", ""}, {E, "", "", ""}}},
      {"<!--  note  --><!x>", {{CM, "", "note", ""}, {ER, "", "!x", ""}, {E, "", "", ""}}},
      {"<?xml version=\"1.0\"?><?bad>",
       {{PI, "", "xml", "version=\"1.0\""}, {ER, "", "bad", ""}, {E, "", "", ""}}},
      {"  lead<b>", {{D, "", "  lead", ""}, {O, "", "b", ""}, {E, "", "", ""}}},
      {"abc]]>]]>tail\n",
       {{D, "", "abc", ""}, {M, "", "]]>]]>", ""}, {D, "", "tail", ""}, {E, "", "", ""}}},
      {"]]>]]>", {{M, "", "]]>]]>", ""}, {E, "", "", ""}}},
      {"<x:foo>", {{O, "", "x:foo", ""}, {E, "", "", ""}}, FBUF_XML_NO_PREFIX},
      {"line1\nline2<a>",
       {{D, "", "line1", ""}, {D, "", "line2", ""}, {O, "", "a", ""}, {E, "", "", ""}}},
      {"line1\nline2<a>",
       {{D, "", "line1\nline2", ""}, {O, "", "a", ""}, {E, "", "", ""}},
       FBUF_XML_SPAN_LINES},
      {"<a>\r\n   \r\n", {{O, "", "a", ""}, {E, "", "", ""}}},
      {"</ a >", {{C, "", "a", ""}, {E, "", "", ""}}},
  };
  for (auto &c : cases)
    EXPECT_EQ(tokens(c.in, c.flags), c.want) << c.in;
}

// A short tag at the very end of a full buffer (the first one, and one grown
// to take all that is waiting) is read only up to the data's end.
TEST(FbufXml, TagAtTheEndOfAFullBufferStaysInside) {
  for (size_t full : {size_t{8191}, size_t{16383}}) {
    for (std::string tail : {"<b", "<bc", "<!-"}) {
      // Blanks fill what four-byte tags cannot: for 8,191 and a two-byte tail, 8,189 / 4 gives
      // 2,047 tags, 8,188 bytes, and one blank.
      std::string in(full - tail.size() - (full - tail.size()) / 4 * 4, ' ');
      size_t tags = (full - tail.size()) / 4;
      for (size_t i = 0; i < tags; i++)
        in += "<a/>";
      in += tail;
      ASSERT_EQ(in.size(), full);
      Pair p;
      p.put(in);
      p.end();
      size_t empty = 0;
      int type;
      char *t;
      while ((t = fbuf_get_xml(p.f, &type, nullptr, 0)) && type == ET)
        empty++;
      EXPECT_EQ(p.f->fb_size, full) << "one read takes the whole input";
      EXPECT_EQ(empty, tags) << full << tail;
      EXPECT_EQ(type, ER) << full << tail;
      EXPECT_EQ(std::string(t ? t : ""), tail.substr(1)) << full;
    }
  }
}

TEST(FbufXml, ControlByteEndsInputAndIsLoggedUnlessEot) {
  LogCapture log;
  // The silent case must come first, because the capture keeps what was logged and could not be
  // shown empty after the other. In both, the tag behind the control byte is not scanned.
  EXPECT_EQ(tokens("\x04<a>"), (std::vector<Tok>{{E, "", "", ""}}));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(tokens("\x01<a>"), (std::vector<Tok>{{E, "", "", ""}}));
  EXPECT_NE(log.text().find("ROROVO_INVALID_XML_DATA: Invalid XML data '\\01'"), std::string::npos)
      << log.text();
}

TEST(FbufXml, TokenSplitAcrossReadsAndLineEndSkippedLater) {
  Pair p;
  p.put("<a>");
  int type;
  char *t = fbuf_get_xml(p.f, &type, nullptr, 0);
  EXPECT_EQ(type, O);
  EXPECT_STREQ(t, "a");
  // The line end after a tag may arrive later, so a flag remembers to drop it; the CR and LF sent
  // next produce no data token.
  EXPECT_TRUE(p.f->fb_flags & FBUF_SKIP_LF);
  p.put("\r\n<b attr='x'");
  p.put(">");
  char *attrs;
  t = fbuf_get_xml(p.f, &type, &attrs, 0);
  EXPECT_EQ(type, O);
  EXPECT_STREQ(t, "b");
  EXPECT_STREQ(attrs, "attr='x'");
}

// Closing tags leave the question open, so the check looks past them and reads what else is
// waiting, but does not wait for more. Another opening tag settles it as no; an abort tag counts
// even before its end has come.
TEST(FbufXml, AbortDetection) {
  {
    Pair p;
    p.put("</a></b><abort/>");
    EXPECT_EQ(fbuf_is_aborting(p.f), 1); // nothing pending yet: it reads what is waiting
  }
  {
    Pair p;
    p.put("</a></b>");
    fbuf_read_ready(p.f);
    p.put("<abort/>");
    EXPECT_EQ(fbuf_is_aborting(p.f), 1); // read on since the answer was open
  }
  {
    Pair p;
    p.put("</a>"); // the answer stays open and nothing more is waiting
    EXPECT_EQ(fbuf_is_aborting(p.f), 0);
    EXPECT_EQ(p.f->fb_left, 4);
  }
  {
    Pair p;
    p.put("<rpc-reply>");
    fbuf_read_ready(p.f);
    EXPECT_EQ(fbuf_is_aborting(p.f), 0);
  }
  {
    Pair p;
    p.put("</x><abort ");
    fbuf_read_ready(p.f);
    EXPECT_EQ(fbuf_is_aborting(p.f), 1);
  }
}

std::string g_err;
void on_stderr(int fd) {
  char b[256];
  ssize_t n = read(fd, b, sizeof b);
  if (n > 0) g_err.append(b, (size_t)n);
}

// The pause gives the error text time to arrive while the reader still waits for "out". The status
// is in waitpid's form, hence the W macros, and a null handler is refused outright.
TEST(FbufProcess, Popen2SendsStandardErrorToTheHandler) {
  g_err.clear();
  fbuf_t *f = fbuf_popen2(on_stderr, "/bin/sh", "sh", "-c", "echo err >&2; sleep 0.1; echo out",
                          (char *)nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(fbuf_gets(f), "out");
  EXPECT_EQ(fbuf_gets(f), nullptr);
  int st = -1;
  fbuf_pclose(f, &st);
  EXPECT_EQ(g_err, "err\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(fbuf_popen2(nullptr, "/bin/true", "true", (char *)nullptr), nullptr);
}

// The caller gets a reader even for a missing program; only the empty output and exit status 127
// reveal that the exec failed.
TEST(FbufProcess, PopenExecFailureExits127) {
  fbuf_t *f = fbuf_popen("/nonexistent/prog", "prog", (char *)nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fbuf_gets(f), nullptr);
  int st = 0;
  fbuf_pclose(f, &st);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 127);
}

TEST(FbufProcess, CommandsGetAFixedEnvironmentOnly) {
  // Whatever the caller's environment holds, the command sees one variable.
  setenv("HOSTALIASES", "/tmp/x", 1);
  setenv("LD_PRELOAD", "/nonexistent.so", 1);
  setenv("IFS", "x", 1);
  fbuf_t *f = fbuf_popen("/usr/bin/env", "env", (char *)nullptr);
  // Removed before the ASSERT, so a failure cannot leave them set for later tests.
  unsetenv("HOSTALIASES");
  unsetenv("LD_PRELOAD");
  unsetenv("IFS");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(all_lines(f), (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  fbuf_close(f);
}

TEST(FbufProcess, PipelineCloseReapsEveryCommand) {
  // The last command outlives the first two; closing must wait for all three.
  fbuf_t *f = fbuf_pipe_popen(nullptr, "/bin/sh", "sh", "-c", "echo one; echo two", (char *)nullptr,
                              "/bin/cat", "cat", (char *)nullptr, "/bin/sh", "sh", "-c",
                              "sed 's/^/x/'; sleep 0.2", (char *)nullptr, (char *)nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_LT(f->fb_pid, 0);
  EXPECT_EQ(all_lines(f), (std::vector<std::string>{"xone", "xtwo"}));
  fbuf_close(f);
  // With WNOHANG a running child would give 0 and an unreaped one its pid; -1 with ECHILD proves
  // that none is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

} // namespace
