// Connection handle: handshake, reports, buffers, memory, async teardown.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <quarn/rts_sys.h>

#include "rtslib_sim_fixture.h"

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;

namespace {

// Shared tail of every version mismatch text in the handshake cases. It starts with the comma and
// ends with the newline, so the cases append it to the sentence without adding a separator, and
// the comparison covers the complete text.
const char kUpgrade[] = ",a reboot or software upgrade may be required\n";

struct HandshakeCase {
  const char *name;
  // Index 0 holds the kernel's message count and index 1 the interface version; the version of
  // message type t sits at index t + 1. So {7, 108} patches type 6, and {18, 'z'} patches type 17
  // to 122.
  std::vector<std::pair<int, int>> bytes; // vector byte index -> value
  bool connects;
  std::vector<Report> reports;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name instead
// of a dump of the struct's bytes.
void PrintTo(const HandshakeCase &c, std::ostream *os) {
  *os << c.name;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, OutcomeAndReports) {
  const HandshakeCase &c = GetParam();
  Config cfg;
  // Only the listed bytes change. The rest keep the Config defaults, which agree with the library,
  // as the case without patches shows by expecting no report.
  for (auto [i, v] : c.bytes)
    cfg.vector[i] = (uint8_t)v;
  Kernel k(cfg);
  // Cleared first so that a stale value cannot pass for ECONNREFUSED. It is copied right after
  // open, before a later call or assertion can overwrite it.
  errno = 0;
  rtslib_cookie *h = k.open(3);
  int e = errno;
  EXPECT_EQ(h != nullptr, c.connects);
  if (!c.connects) {
    EXPECT_EQ(e, ECONNREFUSED);
    EXPECT_EQ(k.attach.open_sockets(), 0u) << "socket left open after a failed connect";
  }
  // Has to be an ASSERT: the loop below indexes the recorded reports by the expected count and
  // would run past the end if fewer had arrived.
  ASSERT_EQ(k.rec.reports.size(), c.reports.size()) << k.rec.joined();
  for (size_t i = 0; i < c.reports.size(); i++) {
    EXPECT_EQ(k.rec.reports[i].level, c.reports[i].level);
    EXPECT_EQ(k.rec.reports[i].text, c.reports[i].text);
  }
}

// A wrong interface version is fatal at level 4 and refuses the connection. Count and per-type
// differences only report: a kernel with more messages gives level 2, one with fewer gives level
// 3. The last case lists index 18 before index 3 yet expects type 2 ahead of type 17, which pins
// the reports to ascending type order rather than to the order of patching.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Handshake,
    ::testing::Values(
        HandshakeCase{"same", {}, true, {}},
        HandshakeCase{"interface97",
                      {{1, 97}},
                      false,
                      {{4, std::string("rtslib: FATAL ERROR interface version mismatch: kernel=97 "
                                       "library=98") +
                               kUpgrade}}},
        HandshakeCase{"types110",
                      {{0, 110}},
                      true,
                      {{2, std::string("rtslib: WARNING kernel has new unknown messages: expected "
                                       "109 got 110") +
                               kUpgrade}}},
        HandshakeCase{"types100",
                      {{0, 100}},
                      true,
                      {{3, std::string("rtslib: ERROR kernel does not support all messages: "
                                       "expected 109 got 100") +
                               kUpgrade}}},
        HandshakeCase{"iflogical108",
                      {{7, 108}},
                      true,
                      {{2, std::string("rtslib: WARNING version mismatch for msg iflogical (6): "
                                       "expected 107 got 108") +
                               kUpgrade}}},
        HandshakeCase{"twoTypesInOrder",
                      {{18, 'z'}, {3, 'a'}},
                      true,
                      {{2, std::string("rtslib: WARNING version mismatch for msg route (2): "
                                       "expected 104 got 97") +
                               kUpgrade},
                       {2, std::string("rtslib: WARNING version mismatch for msg ifdadd (17): "
                                       "expected 99 got 122") +
                               kUpgrade}}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Connect, StateAfterConnect) {
  Kernel k;
  rtslib_cookie *h = k.open(7);
  ASSERT_NE(h, nullptr) << k.rec.joined();
  EXPECT_EQ(k.session.sender_id, 7);
  // The handshake consumes no sequence number. The counter still holds its starting value, and the
  // next number handed out would be 2.
  EXPECT_EQ(h->seq, 1u);
  ASSERT_NE(h->version_info, nullptr);
  // Two leading bytes plus one for each of the types 1 to 108 make 110.
  EXPECT_EQ(h->version_len, 110u);
  EXPECT_EQ(memcmp(h->version_info, rtslib_version_vector, 110), 0);
  EXPECT_EQ(fcntl(h->fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(fcntl(h->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
    int v = 0;
    uint32_t len = sizeof v;
    ASSERT_EQ(rts_sys_getsockopt(h->fd, SOL_SOCKET, opt, &v, &len), 0);
    EXPECT_EQ(v, 0x80000);
  }
  // The receive size is recorded on connect although no receive buffer exists yet; the pointer
  // stays null until bulk mode needs the memory.
  EXPECT_EQ(h->rbuf_sz, 0x80000u);
  EXPECT_EQ(h->rbuf_data, nullptr);
  // A handle is never reconnected nor handshaken twice.
  EXPECT_EQ(rtslib_connect(h), EINVAL);
  EXPECT_EQ(rtslib_check_versions(h), EINVAL);
  // Checked last on purpose: the two refused calls above must also stay silent, not only the
  // connect.
  EXPECT_TRUE(k.rec.reports.empty()) << k.rec.joined();
}

TEST(Connect, ShortVectorComparesAgainstZeros) {
  Config cfg;
  cfg.vector.resize(8); // types 1..6 present
  Kernel k(cfg);
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->version_len, 8u);
  // Every type from 7 on with a library version is reported; none fails.
  size_t expected = 0;
  // Type t is looked up at index t + 1, so the loop covers indexes 8 to 109, the part cut off by
  // the resize. A type whose library version is 0 equals the assumed zero and is not counted.
  for (int t = 7; t <= 108; t++)
    expected += rtslib_version_vector[t + 1] != 0;
  EXPECT_EQ(k.rec.reports.size(), expected);
  // The first report is already about type 7, so the shortened length itself causes no report
  // ahead of the per-type ones.
  EXPECT_EQ(k.rec.reports.front().text,
            std::string("rtslib: WARNING version mismatch for msg iffamily (7): expected 102 "
                        "got 0") +
                kUpgrade);
}

TEST(Connect, HandleOutlivingTheStandInFailsCleanly) {
  Recorder rec;
  rtslib_cookie *h = rtslib_cookie_create();
  h->err_cb = Recorder::cb;
  h->err_cb_arg = &rec;
  {
    // Declaration order matters: the Attach refers to the Session and is destroyed before it at
    // the end of this block. The handle was created outside and survives both.
    rts::sim::Session s;
    rts::sim::Attach a(s);
    // Success returns the handle itself and failure returns null, so this one comparison also
    // proves that the connection was made.
    ASSERT_EQ(rtslib_set_defaults(h, 3), h);
  }
  Bytes m = rts::sim::raw_message(16, 4, 2, 72, 72);
  EXPECT_EQ(rtslib_write(h, m.data(), 72), EBADF);
  EXPECT_EQ(rtslib_set_buffers(h, 4096, 4096), EBADF);
  rtslib_close(h);
}

TEST(Connect, FailedVersionOptionStopsTheConnection) {
  Config cfg;
  cfg.version_errno = EPERM;
  Kernel k(cfg);
  // The failure is reported at the fatal level, but the recorder only stores reports, so control
  // comes back here with a null handle instead of ending the process.
  EXPECT_EQ(k.open(), nullptr);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].level, 4u);
  EXPECT_EQ(k.rec.reports[0].text,
            "rtslib: FATAL ERROR version sockopt failed: " + std::string(strerror(EPERM)));
}

TEST(Connect, NoKernelFailsLikeAFailedSocket) {
  // Without this variable there is no simulated kernel to reach, and opening the socket fails with
  // EAFNOSUPPORT.
  unsetenv("RTSOCK_SIM_SOCKET");
  Recorder rec;
  rtslib_cookie *c = rtslib_cookie_create();
  c->err_cb = Recorder::cb;
  c->err_cb_arg = &rec;
  EXPECT_EQ(rtslib_set_defaults(c, 3), nullptr);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].level, 3u);
  EXPECT_EQ(rec.reports[0].text, "rtslib: ERROR rtslib_connect(): Failed to open a new routing "
                                 "socket with errno " +
                                     std::to_string(EAFNOSUPPORT) + "\n");
}

TEST(Connect, SenderIdFailureIsReportedAndReturnedButConnects) {
  Config cfg;
  cfg.setopt_errno = EACCES;
  Kernel k(cfg);
  rtslib_cookie *h = k.open(3);
  // Losing the sender id is not fatal during open: the errno becomes a level 2 warning and the
  // handle stays usable. The direct call further down returns the same errno to its caller.
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].level, 2u);
  EXPECT_EQ(k.rec.reports[0].text,
            "rtslib: WARNING setsockopt(ROUTE_SENDER_ID) failed, " + std::string(strerror(EACCES)));
  EXPECT_EQ(rtslib_set_sender_id(h, 4), EACCES);
  EXPECT_EQ(rtslib_set_sender_id(nullptr, 4), EINVAL);
}

TEST(Connect, DefaultCallbackExitsOnWrongInterfaceVersion) {
  // The statement runs in a child process, since the default callback ends the process at the
  // fatal level. Reaching _exit(0) would mean that open returned, and the expected code 1 would
  // then not match.
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.vector[1] = 97;
        rts::sim::Session s(cfg);
        rts::sim::Attach a(s);
        rtslib_open(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

// ---- rtslib_err and the default callback -------------------------------------

TEST(Err, TextLayoutCutAndErrnoKept) {
  Recorder rec;
  rtslib_cookie *h = rtslib_cookie_create();
  h->err_cb = Recorder::cb;
  h->err_cb_arg = &rec;
  // Indexed by level, 0 to 4. Each word carries its trailing blank because the message follows
  // directly.
  const char *words[] = {"DEBUG ", "INFO ", "WARNING ", "ERROR ", "FATAL ERROR "};
  for (uint32_t l = 0; l <= 4; l++) {
    // An arbitrary value the call has no reason to set itself. Reporting must leave errno alone so
    // that a caller can still read the cause of a failure after logging it.
    errno = EDOM;
    rtslib_err(h, l, "x=%d", 5);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(rec.reports.back().level, l);
    EXPECT_EQ(rec.reports.back().text, std::string("rtslib: ") + words[l] + "x=5");
  }
  std::string longer(400, 'a');
  rtslib_err(h, 3, "%s", longer.c_str());
  // The prefix "rtslib: ERROR " takes 14 characters, so 241 of the 400 letters survive. The limit
  // applies to the finished text, not to the caller's part.
  EXPECT_EQ(rec.reports.back().text.size(), 255u);
  EXPECT_EQ(rec.reports.back().text, ("rtslib: ERROR " + longer).substr(0, 255));
  // No callback: nothing is reported and errno stays.
  h->err_cb = nullptr;
  size_t before = rec.reports.size();
  errno = ERANGE;
  rtslib_err(h, 4, "gone");
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(rec.reports.size(), before);
  rtslib_cookie_destroy(h);
}

// Yields an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Err, NullHandleGoesToSyslogAtTheLevelsPriority) {
  // The process id keeps test processes running side by side from sharing one file.
  std::string path =
      ::testing::TempDir() + "rtslib_err_syslog_" + std::to_string(getpid()) + ".txt";
  unlink(path.c_str());
  setenv("QUARN_SYSLOG_FILE", path.c_str(), 1);
  rtslib_err(nullptr, 2, "disk %s", "full");
  rtslib_err(nullptr, 0, "dbg");
  unsetenv("QUARN_SYSLOG_FILE");
  // The leading number is the syslog priority, which runs opposite to the library's levels: level
  // 2 becomes 4 (warning) and level 0 becomes 7 (debug).
  EXPECT_EQ(slurp(path), "4|rtslib: WARNING disk full\n\n7|rtslib: DEBUG dbg\n\n");
  unlink(path.c_str());
}

TEST(Err, DefaultCallbackExitsWithOneAtFatalOnly) {
  // Level 3 has to return, or the child would end before it reaches the fatal call. The second
  // call uses a fresh handle with no callback of its own set, so the default applies there too.
  EXPECT_EXIT(
      {
        rtslib_err(nullptr, 3, "survives");
        rtslib_cookie *h = rtslib_cookie_create();
        rtslib_err(h, 4, "stop");
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  // Level 7 lies outside the range 0 to 4. The text must still reach stderr, which the last
  // argument is matched against, and the process must go on: only level 4 exits, not everything
  // from 4 up.
  EXPECT_EXIT(
      {
        rtslib_lib_error(nullptr, nullptr, 7, "odd level");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "odd level");
}

// ---- sequence numbers, memory -------------------------------------------------

TEST(Seq, NewHandleYieldsTwo) {
  rtslib_cookie *h = rtslib_cookie_create();
  uint32_t s = 0;
  // The counter starts at 1 and is raised before it is handed out, so 1 itself is never returned
  // here.
  EXPECT_EQ(rtslib_seq_get_next(h, &s), 0);
  EXPECT_EQ(s, 2u);
  EXPECT_EQ(rtslib_seq_get_next(h, &s), 0);
  EXPECT_EQ(s, 3u);
  EXPECT_EQ(rtslib_seq_get_next(nullptr, &s), EINVAL);
  EXPECT_EQ(rtslib_seq_get_next(h, nullptr), EINVAL);
  rtslib_cookie_destroy(h);
}

TEST(Memory, NullHandleAllocatesAndFreesNothing) {
  EXPECT_EQ(rtslib_size_alloc(nullptr, 16), nullptr);
  EXPECT_EQ(rtslib_msg_malloc(nullptr), nullptr);
  void *p = malloc(8);
  rtslib_msg_free(nullptr, p); // must not free: the free below would be a double free
  free(p);
  rtslib_cookie *h = rtslib_cookie_create();
  auto *m = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  ASSERT_NE(m, nullptr);
  // Callers may rely on a zeroed block over its full length, not just in the header.
  for (int i = 0; i < RTSLIB_MSG_MAX; i++)
    ASSERT_EQ(m[i], 0);
  m[RTSLIB_MSG_MAX - 1] = 1; // the whole block is ours
  rtslib_msg_free(h, m);
  rtslib_msg_free(h, nullptr);
  rtslib_cookie_destroy(h);
  rtslib_cookie_destroy(nullptr);
}

// ---- buffers --------------------------------------------------------------------

TEST(Buffers, Rules) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  // The result of the call is not checked; a failed read leaves v at 0, which none of the expected
  // sizes equals.
  auto get = [&](int opt) {
    int v = 0;
    uint32_t len = sizeof v;
    rts_sys_getsockopt(h->fd, SOL_SOCKET, opt, &v, &len);
    return v;
  };
  EXPECT_EQ(rtslib_set_buffers(nullptr, 1, 1), EINVAL);
  EXPECT_EQ(rtslib_set_buffers(h, 0, 4096), EINVAL);
  EXPECT_EQ(k.rec.reports.back().text,
            "rtslib: ERROR Attempted to set an invalid send buffer size 0\n");
  EXPECT_EQ(rtslib_set_buffers(h, 4096, -1), EINVAL);
  // The two blanks after "Attempted" belong to the compared text, unlike in the send message
  // above.
  EXPECT_EQ(k.rec.reports.back().text,
            "rtslib: ERROR Attempted  to set an invalid receive buffer size -1\n");
  EXPECT_EQ(rtslib_set_buffers(h, 65536, 32768), 0);
  EXPECT_EQ(get(SO_SNDBUF), 65536);
  EXPECT_EQ(get(SO_RCVBUF), 32768);
  EXPECT_EQ(h->rbuf_sz, 32768u);

  // An asynchronous context asking for big buffers refuses smaller ones.
  h->async_ctx = make_async_ctx(RTSLIB_ASYNC_BIG_BUFFERS);
  k.rec.reports.clear();
  // The send size 524288 just meets the limit while the receive size 524287 misses it by one. Both
  // sizes are judged before either is applied, which is why the socket must still show 65536 and
  // 32768 afterwards.
  EXPECT_EQ(rtslib_set_buffers(h, 0x80000, 0x7ffff), EINVAL);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: ERROR Attempted to set an invalid buffer size(send "
                                   "size: 524288, recv size: 524287)\n");
  EXPECT_EQ(get(SO_SNDBUF), 65536);
  EXPECT_EQ(get(SO_RCVBUF), 32768);
  // The limit is inclusive: exactly 0x80000 is accepted for both directions.
  EXPECT_EQ(rtslib_set_buffers(h, 0x80000, 0x80000), 0);
  EXPECT_EQ(get(SO_RCVBUF), 0x80000);
  EXPECT_EQ(h->rbuf_data, nullptr);

  // In bulk mode the receive buffer follows the receive size.
  h->sync_mode = RTS_SYNC_BULK_ENABLE;
  EXPECT_EQ(rtslib_set_buffers(h, 0x80000, 0x90000), 0);
  ASSERT_NE(h->rbuf_data, nullptr);
  EXPECT_EQ(h->rbuf_sz, 0x90000u);
  // Writes the last byte of the block, so a memory checker catches an allocation smaller than the
  // recorded size.
  h->rbuf_data[0x90000 - 1] = 1;
}

// ---- asynchronous context --------------------------------------------------------

uint32_t refuse(rtslib_cookie *) {
  // Any nonzero value refuses. The destroy call must pass this exact number on to its caller.
  return 5;
}

TEST(Async, PreDestroyRefusalKeepsTheContext) {
  rtslib_cookie *h = rtslib_cookie_create();
  rtslib_async_ctx *c = make_async_ctx();
  c->pre_destroy = refuse;
  h->async_ctx = c;
  EXPECT_EQ(rtslib_destroy_async_context(h), 5);
  EXPECT_EQ(h->async_ctx, c);
  rtslib_cookie_destroy(h); // the handle goes all the same
  free(c);                  // the context stays with its owner
  EXPECT_EQ(rtslib_destroy_async_context(nullptr), EINVAL);
}

int g_calls;
void count_handler(rtslib_cookie *h, void *arg, void *msg) {
  // Adds the slot's argument rather than 1, so the total tells which handler ran and not just that
  // one did.
  g_calls += *static_cast<int *>(arg);
  // A handler owns the message it receives and has to free it.
  rtslib_msg_free(h, msg);
}

TEST(Async, TeardownFreesSlotsAndSubtypeTables) {
  rtslib_cookie *h = rtslib_cookie_create();
  rtslib_async_ctx *c = make_async_ctx();
  static int one = 1;
  auto *plain = static_cast<rtslib_async_slot *>(calloc(1, sizeof(rtslib_async_slot)));
  plain->handler = count_handler;
  // Points at static storage, so teardown must free the slot but leave its argument alone.
  plain->arg = &one;
  auto *sub = static_cast<rtslib_async_slot *>(calloc(1, sizeof(rtslib_async_slot)));
  auto *tbl = static_cast<rtslib_async_subtypes *>(calloc(1, sizeof(rtslib_async_subtypes)));
  rtslib_async_slot entries[2] = {};
  tbl->entries = entries; // owned by whoever filled the slots
  tbl->count = 2;
  // This handler sets the slot apart from the plain one: its argument is a heap table that
  // teardown has to free as well.
  sub->handler = rtslib_async_subtype_handler;
  sub->arg = tbl;
  c->slots[16] = plain;
  c->slots[109] = sub;
  h->async_ctx = c;
  EXPECT_EQ(rtslib_destroy_async_context(h), 0);
  EXPECT_EQ(h->async_ctx, nullptr);
  // Destroying again with no context left counts as success; only a null handle gives EINVAL.
  EXPECT_EQ(rtslib_destroy_async_context(h), 0);
  rtslib_cookie_destroy(h);
  // Leaks of slots, tables or the context show up under the leak checker.
}

struct SubtypeCase {
  const char *name;
  // The length written into the message header, independent of the 64 bytes the test really
  // allocates.
  uint32_t msglen;
  uint8_t subtype;
  // Compared with g_calls, which sums the handlers' arguments: 1 stands for entry 0, and 10 for a
  // single call of entry 1.
  int handled; // handler calls expected
  // Null means that no report at all may appear.
  const char *report;
};

void PrintTo(const SubtypeCase &c, std::ostream *os) {
  *os << c.name;
}

class Subtype : public ::testing::TestWithParam<SubtypeCase> {};

TEST_P(Subtype, Dispatch) {
  const SubtypeCase &p = GetParam();
  Recorder rec;
  rtslib_cookie *h = rtslib_cookie_create();
  h->err_cb = Recorder::cb;
  h->err_cb_arg = &rec;
  static int one = 1, ten = 10;
  rtslib_async_slot entries[3] = {{&one, count_handler}, {&ten, count_handler}, {nullptr, nullptr}};
  // Three entries, with the subtype byte read at offset 12 of the message.
  rtslib_async_subtypes tbl{3, 12, entries};
  auto *msg = static_cast<uint8_t *>(rtslib_size_alloc(h, 64));
  // Byte 5 carries the message type, which comes back as msg_type = 40 in the reports. The length
  // goes to offset 8 in host byte order.
  msg[5] = 40;
  memcpy(msg + 8, &p.msglen, 4);
  msg[12] = p.subtype;
  // The counter is shared by the whole test program, so each case starts it from zero.
  g_calls = 0;
  rtslib_async_subtype_handler(h, &tbl, msg); // frees or hands over the message
  EXPECT_EQ(g_calls, p.handled);
  if (p.report) {
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].level, 3u);
    EXPECT_EQ(rec.reports[0].text, p.report);
  } else {
    EXPECT_TRUE(rec.reports.empty()) << rec.joined();
  }
  rtslib_cookie_destroy(h);
}

// Reading offset 12 takes at least 13 bytes, so length 10 is refused without quoting a subtype and
// 13 is the smallest that passes. Valid subtypes are 0 to 2; 3 equals the count and is refused.
// Entry 2 has no handler, and its message is dropped without a report.
INSTANTIATE_TEST_SUITE_P(
    Messages, Subtype,
    ::testing::Values(
        SubtypeCase{"tooShort", 10, 0, 0,
                    "rtslib: ERROR received async message with length < needed for subtype "
                    "msg_type = 40 subtype offset=12 msglen=10\n"},
        SubtypeCase{"subtypeEqualsCount", 64, 3, 0,
                    "rtslib: ERROR received async message with invalid subtype msg_type = 40 "
                    "subtype offset=12 msglen=64 subtype = 3\n"},
        SubtypeCase{"justLongEnough", 13, 1, 10, nullptr}, SubtypeCase{"first", 64, 0, 1, nullptr},
        SubtypeCase{"noHandler", 64, 2, 0, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Async, IoDebugWord) {
  rtslib_async_set_io_debug(3);
  EXPECT_EQ(rtslib_async_io_debug, 3u);
  // The word is global to the process, so it is put back to zero for whatever runs next.
  rtslib_async_set_io_debug(0);
}

} // namespace
