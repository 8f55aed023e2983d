/*
 * Checks the line-command server at three levels: single lines parsed on one end of a socket pair,
 * envelopes built and parsed in place in a buffer, and a whole server run by an event loop on a
 * real socket. The handlers in the command tables reply to the peer and append what they were
 * given to g_calls; the tests then compare both the recorded calls and the exact reply bytes. Peer
 * empties g_calls when it is built, so a test without a Peer has to clear them itself.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/ms_server.h"
#include "quarn/path_table.h"
#include "quarn/sw_version.h"

namespace {

// What one handler call received. The strings are copies, because the line buffer made by
// Peer::line is gone once that call returns.
struct Call {
  std::string what;
  int subcode;
  std::vector<int> path;
  std::string rest;
  int flags;
  std::string session;
};
std::vector<Call> g_calls;

// Copies at most ten path entries, whatever depth says, and turns a null rest into "<null>" so
// tests can tell it from an empty one. The result 0 lets a handler end with this call and keep the
// session open.
int record(const char *what, ms_parse_t *mp, const char *rest) {
  g_calls.push_back({what, mp->subcode,
                     std::vector<int>(mp->path, mp->path + std::min(mp->depth, 10)),
                     rest ? rest : "<null>", mp->flags, mp->session_id});
  return 0;
}

int h_version(mgmt_sock_t *peer, ms_parse_t *mp, char *rest) {
  ms_peer_send_reply(peer, 200, 0, "version");
  return record("version", mp, rest);
}
// Tells a null argument set ("no arguments") from an empty one, which skips the loop and still
// gets the closing "n=0 has=0" line.
int h_args(mgmt_sock_t *peer, ms_parse_t *mp, char *rest) {
  record("args", mp, rest);
  if (!mp->args) {
    ms_peer_send_reply(peer, 200, 0, "no arguments");
    return 0;
  }
  // The walk starts from nullptr and then continues from the last node. The third reply argument,
  // 1, gives the "200-" form of a line with more to follow; the final 0 gives "200 ".
  for (auto *n = name_tree_next_node(mp->args, nullptr); n; n = name_tree_next_node(mp->args, n))
    ms_peer_send_reply(peer, 200, 1, "%s=%s", n->name, static_cast<char *>(n->value));
  ms_peer_send_reply(peer, 200, 0, "n=%ld has=%d", ms_parse_get_arg_int(mp, "n"),
                     ms_parse_has_arg(mp, "n"));
  return 0;
}
// The nonzero result asks for the session to be closed, so it is returned here in place of
// record's 0.
int h_quit(mgmt_sock_t *peer, ms_parse_t *mp, char *rest) {
  ms_peer_send_reply(peer, 221, 0, "bye");
  record("quit", mp, rest);
  return 1;
}
int h_catch(mgmt_sock_t *peer, ms_parse_t *mp, char *rest) {
  ms_peer_send_reply(peer, 200, 0, "caught");
  return record("catch", mp, rest);
}

// The "hidden" row has no help text, which keeps it out of the help listing. The row with a null
// word ends the table and, having no handler, leads to the 500 reply.
const ms_command_t show_table[] = {
    {"version", "Show the version", 2, nullptr, h_version},
    {"arguments", "Show keyval arguments", 3, nullptr, h_args},
    {"hidden", nullptr, 4, nullptr, h_version},
    {nullptr, nullptr, 0, nullptr, nullptr},
};
// "show" has a table but no handler, so the next word decides what runs.
const ms_command_t top[] = {
    {"show", "Show things", 1, show_table, nullptr},
    {"a-rather-long-command", "Long word", 5, nullptr, h_version},
    {"quit", "Close the session", 9, nullptr, h_quit},
    {nullptr, nullptr, 0, nullptr, nullptr},
};
// Here the closing row has a handler, so words that match nothing reach h_catch with subcode 77.
const ms_command_t catching[] = {
    {"known", "Known", 1, nullptr, h_version},
    {nullptr, nullptr, 77, nullptr, h_catch},
};

// A parser session without a server: msp writes on sv[0] and the test reads the replies from
// sv[1].
struct Peer {
  int sv[2];
  mgmt_sock_t *msp;
  Peer() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    msp = mgmt_sock_fdopen(sv[0], 0);
    g_calls.clear();
  }
  ~Peer() {
    mgmt_sock_close(msp, FWBUF_FORCE);
    close(sv[1]);
  }
  // The parser needs a writable line, so the literal is copied first. The result is the handler's:
  // 0 to go on, 1 after "quit".
  int line(const char *text, int type = 0, const char *sid = "sid") {
    std::string copy = text;
    return ms_parse_line_ex(msp, copy.data(), top, nullptr, sid, type);
  }
  // Takes what is waiting and stops when a read would block, so a test that expects no reply
  // doesn't hang. Each call drains the socket, and the next one sees only newer replies.
  std::string out() {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = recv(sv[1], b, sizeof b, MSG_DONTWAIT)) > 0)
      s.append(b, (size_t)n);
    return s;
  }
};

TEST(MsServerParse, NestedTablesCaseInsensitiveAndUnknownWords) {
  Peer p;
  EXPECT_EQ(p.line("show version"), 0);
  EXPECT_EQ(p.line("SHOW   VERSION"), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  // The path holds the subcodes of the words passed on the way, here 1 for "show"; the last word's
  // own 2 is in subcode and not in the path.
  for (auto &c : g_calls) {
    EXPECT_EQ(c.what, "version");
    EXPECT_EQ(c.subcode, 2);
    EXPECT_EQ(c.path, std::vector<int>{1});
    EXPECT_EQ(c.session, "sid");
  }
  EXPECT_EQ(p.out(), "200 version\r\n200 version\r\n");
  EXPECT_EQ(p.line("show bogus"), 0);
  EXPECT_EQ(p.line("nothing here"), 0);
  EXPECT_EQ(p.line("show"), 0); // sub-table without handler and no more words: its default
  EXPECT_EQ(p.line(""), 0);
  EXPECT_EQ(p.out(), "500 Unrecognized command\r\n500 Unrecognized command\r\n"
                     "500 Unrecognized command\r\n500 Unrecognized command\r\n");
  EXPECT_EQ(p.line("quit"), 1);
  EXPECT_EQ(p.out(), "221 bye\r\n");
}

TEST(MsServerParse, DefaultRowWithHandlerGetsTheWholeRest) {
  Peer p;
  // The tab comes out as one space in the expected rest, while the double space further on is
  // kept.
  std::string l = "unknown\tword  and more";
  EXPECT_EQ(ms_parse_line(p.msp, l.data(), catching, nullptr, ""), 0);
  std::string e = "";
  EXPECT_EQ(ms_parse_line(p.msp, e.data(), catching, nullptr, ""), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].rest, "unknown word  and more");
  EXPECT_EQ(g_calls[0].subcode, 77);
  EXPECT_EQ(g_calls[1].rest, "<null>");
}

TEST(MsServerParse, HelpListingAndModifiers) {
  Peer p;
  EXPECT_EQ(p.line("help"), 0);
  std::string out = p.out();
  // The text column depends on the table: it starts 24 characters in here, three past the 21 of
  // the longest word, but 21 in for the show table below.
  EXPECT_EQ(out, "200-show                    Show things\r\n"
                 "200-a-rather-long-command   Long word\r\n"
                 "200 quit                    Close the session\r\n");
  EXPECT_EQ(p.line("HELP show"), 0);
  EXPECT_EQ(p.out(), "200-version              Show the version\r\n"
                     "200 arguments            Show keyval arguments\r\n");
  EXPECT_EQ(p.line("help show version"), 0);
  EXPECT_EQ(p.out(), "200 version              Show the version\r\n");
  EXPECT_TRUE(g_calls.empty());    // help runs no handler
  EXPECT_EQ(p.line("helpful"), 0); // a command word, not the modifier
  EXPECT_EQ(p.out(), "500 Unrecognized command\r\n");
  EXPECT_EQ(p.line("scc-context lcc-context show version"), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].flags, MS_PARSE_SCC_CONTEXT | MS_PARSE_LCC_CONTEXT);
}

TEST(MsServerParse, KeyvalArguments) {
  // A value must be quoted and closed. One bad item drops the whole set, as with b=2, where even
  // the well-formed a="1" is lost, yet the handler still runs. Spaces around the equals sign are
  // accepted, and a backslash escapes a quote or another backslash.
  struct Case {
    const char *line;
    std::string want;
  } cases[] = {
      {"show arguments msg=\"say \\\"hi\\\"\" n = \"42\"",
       "200-msg=say \"hi\"\r\n200-n=42\r\n200 n=42 has=1\r\n"},
      {"show arguments a=\"1\" b=2", "200 no arguments\r\n"},
      {"show arguments a=\"open", "200 no arguments\r\n"},
      {"show arguments flag", "200 no arguments\r\n"},
      {"show arguments", "200 n=0 has=0\r\n"},
      {"show arguments p=\"back\\\\\" q=\"x\"", "200-p=back\\\r\n200-q=x\r\n200 n=0 has=0\r\n"},
  };
  for (auto &c : cases) {
    Peer p;
    EXPECT_EQ(p.line(c.line, MS_CMD_TYPE_KEYVAL), 0);
    EXPECT_EQ(p.out(), c.want) << c.line;
  }
  Peer p; // without the keyval type nothing is parsed
  EXPECT_EQ(p.line("show arguments a=\"1\""), 0);
  EXPECT_EQ(p.out(), "200 no arguments\r\n");
  EXPECT_EQ(g_calls[0].rest, "a=\"1\"");
}

TEST(MsServerReplies, FreeformLinesAndPreParseHook) {
  Peer p;
  ms_reply_freeform_start(p.msp);
  ms_peer_send_line(p.msp, "raw %d", 1);
  // A line holding just the line end adds nothing to the expected output, and "raw 1" above gets
  // its line end from the server.
  ms_peer_send_line(p.msp, "\r\n");
  ms_reply_freeform_end(p.msp);
  ms_peer_send_reply(nullptr, 200, 0, "nothing");
  ms_peer_flush(p.msp);
  EXPECT_EQ(p.out(), "215 Data follows, terminated by \".\"\r\nraw 1\r\n.\r\n");
  // The lambda captures nothing, so it can reach this string only because it is static.
  static std::string seen;
  ms_register_pre_parse_handler([](mgmt_sock_t *, ms_parse_t *mp, char *rest) {
    seen = std::string(rest) + "/" + std::to_string(mp->flags);
  });
  p.line("help show");
  // The hook is registered without naming a peer, so it is removed before other tests parse lines.
  ms_register_pre_parse_handler(nullptr);
  // The hook runs after the modifier is taken off: it sees "show" as the rest and the help flag,
  // 1, already set.
  EXPECT_EQ(seen, "show/1");
}

TEST(MsServerEnvelope, BuildAndParseRoundTrip) {
  // The envelope is written over the command in the same buffer, which therefore needs room for
  // the longer text.
  char buf[CMD_PASS_BUFSIZE] = "show version";
  int n = cmd_pass_build(
      buf, [](char *b, size_t s) { snprintf(b, s, "kvd-1-2"); }, CMD_PASS_KEYVAL, 1);
  const char *want = "<kvd-command><command>show version</command><command-session-identifier>"
                     "kvd-1-2</command-session-identifier><command-type>keyval</command-type>"
                     "<command-data-format>json</command-data-format></kvd-command>";
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(n, (int)strlen(want));
  char sid[MS_SESSION_ID_SIZE], fmt[MS_SESSION_ID_SIZE];
  int type = -1;
  cmd_pass_parse_ex(nullptr, buf, sid, &type, fmt);
  EXPECT_STREQ(buf, "show version");
  EXPECT_STREQ(sid, "kvd-1-2");
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(fmt, "json");
  // The format is kept outside the caller's variables: parsing the json envelope sets it to 1, and
  // the envelope without a format below sets it back to 0.
  EXPECT_EQ(get_zo_format(), 1);

  // A command that already has its inner tags isn't wrapped in them again. With no callback, an
  // identifier starting with "kvd-" is made up.
  char plain[CMD_PASS_BUFSIZE] = "<command>x</command>";
  cmd_pass_build(plain, nullptr, 0, 0);
  const char *head = "<kvd-command><command>x</command><command-session-identifier>kvd-";
  EXPECT_EQ(strncmp(plain, head, strlen(head)), 0) << plain;
  cmd_pass_parse_ex(nullptr, plain, sid, &type, fmt);
  EXPECT_STREQ(plain, "x");
  EXPECT_EQ(type, 0);
  EXPECT_STREQ(fmt, "");
  EXPECT_EQ(get_zo_format(), 0);

  // Without the outer element the text stays as it is, but sid, which still held the last
  // identifier, is emptied.
  char notenv[] = "<command>show</command>";
  cmd_pass_parse_ex(nullptr, notenv, sid, &type, fmt);
  EXPECT_STREQ(notenv, "<command>show</command>");
  EXPECT_STREQ(sid, "");
}

// The whole server on a real socket: greeting, dispatch, close on request.
TEST(MsServerLive, GreetingDispatchAndCloseOnHandlerResult) {
  char t[] = "/tmp/msliveXXXXXX";
  std::string root = mkdtemp(t);
  // The directories and the prefix must be in place before ms_init, as the client then looks for
  // the socket under this root.
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/run").c_str(), 0755);
  path_set_prefix(root.c_str());
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  ms_init(ctx, "live", top, nullptr);
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/var/run/live_mgmt", root.c_str());
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  // Three lines go out in one write: an envelope with trailing blanks, "quit", and a command that
  // must not run although it has already arrived.
  std::string env = "<kvd-command><command>show version</command><command-session-identifier>"
                    "s-9</command-session-identifier></kvd-command>  \r\nquit\r\nshow version\r\n";
  ASSERT_EQ(write(c, env.data(), env.size()), (ssize_t)env.size());
  // Clearing after the write loses nothing, since handlers run only inside evRunOnce below.
  g_calls.clear();
  std::string got;
  // The loop ends when recv returns 0, meaning the server has closed its side; the deadline keeps
  // a server that never closes from hanging the test.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (bool eof = false; !eof && std::chrono::steady_clock::now() < end;) {
    evRunOnce(ctx, 20);
    char b[1024];
    ssize_t n = recv(c, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, (size_t)n);
    if (n == 0) eof = true;
  }
  std::string what = sw_version_field(sw_version, SW_VERSION_OFF_WHAT_LINE) + 4;
  EXPECT_EQ(got, "220 " + what + "\r\n200 version\r\n221 bye\r\n");
  ASSERT_EQ(g_calls.size(), 2u); // nothing after quit
  EXPECT_EQ(g_calls[0].session, "s-9");
  close(c);
  evDestroy(ctx);
  path_set_prefix("");
  EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

} // namespace
