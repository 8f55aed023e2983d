// Logical-interface requests and lookups against the in-process stand-in.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <quarn/rtslib_if.h>
#include <quarn/test_reset.h>

#include "rtslib_sim_fixture.h"

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;

namespace {

// The tests drive the interface lookup, update and socket calls against a Kernel object that
// answers from a Config and records every request, so they can check both the result and what was
// sent. model() supplies three stacked interfaces for most lookups. Other tests start from an
// empty Kernel, or install session.handler to choose the replies themselves. Recorded requests are
// read back through Decoded. The library keeps state across calls, such as a cached connection,
// which is why the tests call quarn_test_reset_all.
Config model() {
  Config c;
  rts::sim::Ifl l;
  // 0x8001 has bits 15 and 0 set, so the subset lookups read 1 for subset 15 and 0 for subset 14.
  // With no uidx, 70 is the end of the chain.
  EXPECT_TRUE(rts::sim::parse_ifl("70:dev7:0:snmp=700:subset=0x8001", &l));
  c.ifls.push_back(l);
  // The only entry with an lr value; uidx=70 stacks it on the first entry.
  EXPECT_TRUE(rts::sim::parse_ifl("71:dev7:2:lr=5:uidx=70", &l));
  c.ifls.push_back(l);
  // Stacked on 71, which gives the three-step chain 72, 71, 70.
  EXPECT_TRUE(rts::sim::parse_ifl("72:dev8:1:uidx=71", &l));
  c.ifls.push_back(l);
  return c;
}

// The decoded form of a recorded request.
struct Decoded {
  // Created first, because decoding and releasing the message both need the cookie.
  rtslib_cookie *h = rtslib_cookie_create();
  void *msg = nullptr;
  explicit Decoded(const Bytes &b) {
    // A constructor cannot use ASSERT macros, since they return from the function, so a failed
    // decode is recorded and the test goes on.
    EXPECT_EQ(0, rtslib_msg_idl_decode(h, b.data(), (uint32_t)b.size(), &msg, nullptr));
  }
  // The message is released through the cookie, so the cookie has to be destroyed last.
  ~Decoded() {
    rtslib_msg_idl_release(h, msg);
    rtslib_cookie_destroy(h);
  }
  // The pointer is good only while this object lives; the destructor releases the message.
  ifl_msg *ifl() const { return static_cast<ifl_msg *>(msg); }
};

// Shares one kernel loaded with model() and resets the library's state on both sides of each test,
// so a connection cached by one test is not met by the next.
struct Lookups : ::testing::Test {
  Kernel k{model()};
  void SetUp() override { quarn_test_reset_all(); }
  void TearDown() override { quarn_test_reset_all(); }
  // Counts the requests recorded so far. Comparing two counts shows whether a call reached the
  // kernel or was refused earlier.
  size_t sent() const { return k.session.requests.size(); }
};

TEST_F(Lookups, NamesIndexesAndRouters) {
  char buf[RTSLIB_IFNAME_LEN];
  EXPECT_EQ(0, ifl_getnamebyifindex(71, buf, sizeof buf));
  EXPECT_STREQ("dev7.2", buf);
  EXPECT_EQ(0, ifl_getnamebysnmpifindex(700, buf, sizeof buf));
  EXPECT_STREQ("dev7.0", buf);
  EXPECT_EQ(70, ifl_getindexbysnmpifindex(700));
  EXPECT_EQ(71, ifl_getindexbyifname("dev7.2"));
  EXPECT_EQ(5, ifl_getlrindexbyifname("dev7.2"));
  // Entry 70 was given no lr value, and that reads as 0, not as a failure.
  EXPECT_EQ(0, ifl_getlrindexbyifindex(70));
  // 9 is neither possible answer, so a call that returned 0 without writing v would be noticed.
  uint8_t v = 9;
  EXPECT_EQ(0, ifl_get_subset_iif(70, 15, &v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, ifl_get_subset_iif(70, 14, &v));
  EXPECT_EQ(0, v);
  // Every lookup went out as a get of kind 6 on a connection of sender 3.
  EXPECT_EQ(3, k.session.sender_id);
  // These lookups close their connection before returning, unlike the cachesocket variant tested
  // further down.
  EXPECT_EQ(0u, k.attach.open_sockets());
}

TEST_F(Lookups, FailuresGiveMinusOneWithErrno) {
  // The preset text shows that a failed lookup leaves the caller's buffer alone.
  char buf[RTSLIB_IFNAME_LEN] = "keep";
  errno = 0;
  EXPECT_EQ(-1, ifl_getnamebyifindex(99, buf, sizeof buf)); // no reply queued
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_STREQ("keep", buf);
  EXPECT_EQ(-1, ifl_getlrindexbyifname("nosuch.1"));
  EXPECT_EQ(EAGAIN, errno);
  size_t before = sent();
  // Sixty characters need 61 bytes with the terminator, one more than a name may take. In the list
  // below, 4294967296 is 2^32, which would wrap to unit 0 in 32 bits and wrongly find dev7.0.
  std::string long_name(60, 'x');
  // A unit is taken whole: none of these is unit 0 (dev7.0 is index 70).
  for (const char *n : {"", long_name.c_str(), "dev7.abc", "dev7.-1", "dev7.4294967296", "dev7. 0",
                        "dev7.", "dev7.+0", "dev7.0x", "dev7.4294967295"}) {
    // Cleared before each call, so an EINVAL left by the previous one cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(-1, ifl_getindexbyifname(n)) << n;
    EXPECT_EQ(EINVAL, errno) << n;
    errno = 0;
    EXPECT_EQ(-1, ifl_getlrindexbyifname(n)) << n;
    EXPECT_EQ(EINVAL, errno) << n;
    if (!*n) continue; // an empty name goes to the kernel here
    errno = 0;
    EXPECT_EQ(-1, ifl_getindexbyifname_cachesocket(n)) << n;
    EXPECT_EQ(EINVAL, errno) << n;
  }
  EXPECT_EQ(-1, ifl_getindexbyifname(nullptr));
  uint8_t v = 0;
  // The subset calls return the error code itself, not -1 with errno. Subsets run from 0 to 15, so
  // 16 is the first one refused.
  EXPECT_EQ(EINVAL, ifl_get_subset_iif(70, 16, &v));
  EXPECT_EQ(EINVAL, ifl_set_subset_iif(70, 16, 1));
  EXPECT_EQ(before, sent()); // refused before any request
}

TEST(IflReplies, WithoutANameGiveEnoent) {
  quarn_test_reset_all();
  Kernel k; // no model: a get is answered with itself, which carries no name
  char buf[16] = "keep";
  errno = 0;
  EXPECT_EQ(-1, ifl_getnamebyifindex(70, buf, sizeof buf));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_STREQ("keep", buf);
  // The same nameless reply gives a null pointer and ENXIO here, where the ifl function gave
  // ENOENT.
  EXPECT_EQ(nullptr, rtslib_if_indextoname(70, buf));
  EXPECT_EQ(ENXIO, errno);
}

TEST(IflReplies, LevelFourReportsDoNotEndTheProcess) {
  quarn_test_reset_all();
  // mkstemp overwrites the X characters in place, so this must be a writable array.
  char log[] = "/tmp/ifl_syslogXXXXXX";
  int fd = mkstemp(log);
  ASSERT_GE(fd, 0);
  // Only the name is needed from here on; the report reaches the file through the environment
  // variable.
  close(fd);
  setenv("QUARN_SYSLOG_FILE", log, 1);
  Kernel k;
  // A runt reply: a level-4 report, which the default callback would end with.
  k.session.handler = [](rts::sim::Session &, const Bytes &, std::vector<Bytes> &out) {
    // Ten bytes are fewer than a message header, so the reader must reject the reply before
    // looking at any field.
    out.push_back(Bytes(10, 0));
    return true;
  };
  char buf[16];
  errno = 0;
  EXPECT_EQ(-1, ifl_getnamebyifindex(70, buf, sizeof buf));
  EXPECT_EQ(EIO, errno);
  // The environment belongs to the whole process, so the setting must not leak into later tests.
  unsetenv("QUARN_SYSLOG_FILE");
  FILE *f = fopen(log, "r");
  ASSERT_NE(nullptr, f);
  char line[256] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof line, f));
  fclose(f);
  unlink(log);
  // Reaching this check already shows that the report did not end the process; the text shows that
  // it was logged.
  EXPECT_NE(nullptr, strstr(line, "FATAL ERROR msg read too small for header")) << line;
}

TEST(GetDeviceName, SplitsAtTheLastDot) {
  struct Case {
    const char *name;
    size_t size;
    int result;
    const char *dev;
    // All ones is the result for a name without a dot, which is why 4294967295 is refused as a
    // written unit while 4294967294 is accepted.
    uint32_t unit;
  } cases[] = {
      {"dev7.2", 60, 0, "dev7", 2},
      {"dev9", 60, 0, "dev9", 0xffffffffu},
      {"ge-0/0/0.16386", 60, 0, "ge-0/0/0", 16386},
      {"a.b.3", 60, 0, "a.b", 3},
      {"dev7.007", 60, 0, "dev7", 7},
      {"dev7.4294967294", 60, 0, "dev7", 4294967294u},
      {"dev7.", 60, -1, "", 0},
      {"dev7.abc", 60, -1, "", 0},
      {"dev7.-1", 60, -1, "", 0},
      {"dev7. 0", 60, -1, "", 0},
      {"dev7.2x", 60, -1, "", 0},
      {"dev7.4294967296", 60, -1, "", 0},
      {"dev7.4294967295", 60, -1, "", 0}, // all ones means no unit
      {"dev7.2", 6, -1, "", 0},
      {"dev7.2", 7, 0, "dev7", 2},
  };
  for (auto &c : cases) {
    char buf[64] = {};
    // A value no row expects, so a unit that was never written shows up as a mismatch.
    uint32_t unit = 12345;
    // The size has to cover the whole name, not just the device part. "dev7.2" has 6 characters
    // and needs 7 bytes, so size 6 fails although "dev7" alone would fit in 5.
    EXPECT_EQ(c.result, ifl_get_device_name(c.name, buf, c.size, &unit)) << c.name;
    if (c.result) continue;
    EXPECT_STREQ(c.dev, buf) << c.name;
    EXPECT_EQ(c.unit, unit) << c.name;
  }
}

TEST_F(Lookups, UnderlyingDeviceFollowsTheChain) {
  char buf[RTSLIB_IFNAME_LEN] = "keep";
  // Index 0 succeeds without a request and without touching the buffer, so callers cannot take a 0
  // result as proof that a name was written.
  EXPECT_EQ(0, ifl_get_underlying_device_byifindex(0, buf, sizeof buf));
  EXPECT_STREQ("keep", buf);
  EXPECT_EQ(0u, sent());
  EXPECT_EQ(0, ifl_get_underlying_device_byifindex(72, buf, sizeof buf));
  EXPECT_STREQ("dev7", buf); // 72 -> 71 -> 70
  // One request per step of the chain. The call with index 0 added none to the count.
  EXPECT_EQ(3u, sent());
}

TEST(IflUnderlying, ALoopEndsWithEloop) {
  quarn_test_reset_all();
  Config c;
  rts::sim::Ifl l;
  // The entry names itself as its underlying interface, the shortest possible loop.
  ASSERT_TRUE(rts::sim::parse_ifl("5:lp:0:uidx=5", &l));
  c.ifls.push_back(l);
  Kernel k(c);
  char buf[16];
  errno = 0;
  EXPECT_EQ(-1, ifl_get_underlying_device_byifindex(5, buf, sizeof buf));
  EXPECT_EQ(ELOOP, errno);
  // The loop is ended by a limit on steps, not by spotting a repeated index: a check for repeats
  // would have stopped after far fewer requests.
  EXPECT_EQ((size_t)RTSLIB_UIDX_CHAIN_MAX, k.session.requests.size());
}

TEST_F(Lookups, CachedConnectionStaysUntilAFailure) {
  EXPECT_EQ(71, ifl_getindexbyifname_cachesocket("dev7.2"));
  // A name without a unit finds dev7.0 here, while ifl_get_device_name reports such a name as
  // having no unit.
  EXPECT_EQ(70, ifl_getindexbyifname_cachesocket("dev7"));
  // Two lookups and one open socket: the second call reused the first one's connection.
  EXPECT_EQ(1u, k.attach.open_sockets());
  EXPECT_EQ(-1, ifl_getindexbyifname_cachesocket("nosuch.0"));
  EXPECT_EQ(0u, k.attach.open_sockets()); // closed after the failure
  // The next call opens a new connection by itself; the caller need not do anything after a
  // failure.
  EXPECT_EQ(72, ifl_getindexbyifname_cachesocket("dev8.1"));
  EXPECT_EQ(1u, k.attach.open_sockets());
}

TEST_F(Lookups, InterfaceNameFunctions) {
  EXPECT_EQ(71u, rtslib_if_nametoindex("dev7.2")); // the whole name, unit 0
  errno = 0;
  // Failure is 0 here, not -1, as with the standard if_nametoindex.
  EXPECT_EQ(0u, rtslib_if_nametoindex("nosuch"));
  EXPECT_EQ(ENXIO, errno);
  char buf[RTSLIB_IFNAME_LEN];
  EXPECT_EQ(buf, rtslib_if_indextoname(72, buf));
  EXPECT_STREQ("dev8.1", buf);
}

TEST(IflNames, IndexToNameWritesAtMostSixtyBytes) {
  quarn_test_reset_all();
  Config c;
  rts::sim::Ifl l;
  // The full name would be 58 letters, a dot and 5 digits, 64 characters in all. With 60 bytes to
  // fill, 59 characters and the terminator remain, so the result ends at the dot.
  ASSERT_TRUE(rts::sim::parse_ifl("9:" + std::string(58, 'd') + ":12345", &l));
  c.ifls.push_back(l);
  Kernel k(c);
  // The 8 spare bytes past the limit act as a guard: they must still hold 0x5a afterwards.
  char buf[RTSLIB_IFNAME_LEN + 8];
  memset(buf, 0x5a, sizeof buf);
  ASSERT_EQ(buf, rtslib_if_indextoname(9, buf));
  EXPECT_EQ(std::string(58, 'd') + ".", std::string(buf));
  for (size_t i = RTSLIB_IFNAME_LEN; i < sizeof buf; i++)
    EXPECT_EQ(0x5a, (uint8_t)buf[i]) << i;
  quarn_test_reset_all();
}

TEST_F(Lookups, NameIndexListIsTheCallers) {
  // Several calls: each array and its names are freed by libc's
  // if_freenameindex (the sanitizer run checks the frees and leaks).
  for (int round = 0; round < 3; round++) {
    struct if_nameindex *l = rtslib_if_nameindex();
    ASSERT_NE(nullptr, l);
    std::string seen;
    // The list ends with an entry whose index is 0 and whose name is null, so both are tested.
    for (struct if_nameindex *p = l; p->if_index || p->if_name; p++)
      seen += std::to_string(p->if_index) + "=" + p->if_name + " ";
    // The names are device names without the unit, so 70 and 71 both appear as dev7.
    EXPECT_EQ("70=dev7 71=dev7 72=dev8 ", seen);
    if_freenameindex(l);
  }
}

// Whatever the kernel's dump holds (raw messages, messages of another kind,
// both forms mixed), the names or a clean failure, never a raw item read as
// a record (the sanitizer run checks the reads).
TEST(NameIndex, EveryDumpForm) {
  struct Case {
    // How many raw messages and how many envelopes of another kind are mixed into the dump.
    uint32_t raw, env;
    bool ifls;
    const char *want; // nullptr: NULL with errno
    int err;
  } cases[] = {
      {0, 0, true, "70=dev7 71=dev7 72=dev8 ", 0},
      {1, 0, true, nullptr, EINVAL}, // raw messages, then envelopes
      {2, 0, true, nullptr, EINVAL},
      {3, 0, true, nullptr, EINVAL},
      {3, 0, false, nullptr, EOPNOTSUPP}, // raw messages only: no records
      {0, 2, true, nullptr, EINVAL},      // kind-0 envelopes among kind 6
      {0, 2, false, nullptr, EOPNOTSUPP}, // decoded records of another kind
  };
  for (const Case &c : cases) {
    // Each row starts from a clean library state and its own kernel.
    quarn_test_reset_all();
    Config cfg = c.ifls ? model() : Config{};
    cfg.dump_raw = c.raw;
    cfg.dump_enveloped = c.env;
    Kernel k(cfg);
    std::string what = std::to_string(c.raw) + " raw, " + std::to_string(c.env) + " enveloped";
    errno = 0;
    struct if_nameindex *l = rtslib_if_nameindex();
    if (!c.want) {
      EXPECT_EQ(nullptr, l) << what;
      EXPECT_EQ(c.err, errno) << what;
      // Frees a list that should not be there, so a failed check does not also show up as a leak.
      if (l) if_freenameindex(l);
      continue;
    }
    ASSERT_NE(nullptr, l) << what;
    std::string seen;
    for (struct if_nameindex *p = l; p->if_index || p->if_name; p++)
      seen += std::to_string(p->if_index) + "=" + p->if_name + " ";
    EXPECT_EQ(c.want, seen) << what;
    if_freenameindex(l);
  }
  quarn_test_reset_all();
}

TEST(IflReplies, AreMatchedByKindAndSeq) {
  quarn_test_reset_all();
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  // Before the reply: a raw message, one of another kind, and the same kind
  // with another seq. None of them is the answer or a sequence error.
  k.session.handler = [](rts::sim::Session &, const Bytes &m, std::vector<Bytes> &out) {
    Bytes other_kind = m, other_seq = m;
    // Byte 8 of the envelope holds the kind; 8 differs from the 6 that was asked for.
    other_kind[8] = 8;
    uint32_t seq;
    // The envelope takes 12 bytes and the sequence number sits 12 bytes into the header after it,
    // hence offset 24.
    memcpy(&seq, &m[24], 4);
    seq += 5;
    memcpy(&other_seq[24], &seq, 4);
    // The true reply, an echo of the request, comes last, so the call has to skip three messages
    // to reach it.
    out = {rts::sim::raw_message(6, 4, 77, 24), other_kind, other_seq, m};
    return true;
  };
  ifl_msg *m = nullptr;
  ASSERT_EQ(0, rtslib_iflm_get_by_index(h, 70, RTM_OP_GET, &m, nullptr)) << k.rec.joined();
  EXPECT_EQ(70u, m->idx.value);
  EXPECT_EQ(h->seq, m->header.rtsh_seq);
  rtslib_msg_idl_release(h, m);
  EXPECT_EQ(0u, k.rec.count("seq mismatch"));
  // A new cookie starts at 1 and this was its first request; skipping messages used up no numbers.
  EXPECT_EQ(2u, h->seq);

  // Only strangers: the wait is bounded and gives EAGAIN.
  k.session.handler = [](rts::sim::Session &, const Bytes &, std::vector<Bytes> &out) {
    // Five more than the limit, so the call must give up while messages are still waiting.
    for (int i = 0; i < RTSLIB_REPLY_SKIP_MAX + 5; i++)
      out.push_back(rts::sim::raw_message(6, 4, 1, 24));
    return true;
  };
  EXPECT_EQ(EAGAIN, rtslib_iflm_get_by_index(h, 70, RTM_OP_GET, &m, nullptr));
  // m still held the message released above, so clearing it keeps the caller from using a dead
  // pointer.
  EXPECT_EQ(nullptr, m);
}

TEST(IflUpdates, RequestsAsSent) {
  quarn_test_reset_all();
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  // These op values are refused before anything is sent, as the empty request list confirms.
  EXPECT_EQ(EOPNOTSUPP, rtslib_iflm_update_flags(h, 1, 2, 3, 4, "d", 5, 1));
  EXPECT_EQ(EOPNOTSUPP, rtslib_iflm_update_privflags(h, 1, 2, 3, 4, "d", 5, 6, 3));
  EXPECT_TRUE(k.session.requests.empty());

  uint8_t sa[16] = {16, 2, 0, 80, 192, 0, 2, 1};
  // A first byte of 0 is a zero address length, which is sent as no address at all: tag15_count is
  // 0 below.
  uint8_t none[16] = {0, 2};
  ASSERT_EQ(0, rtslib_iflm_update(h, 70, 7, 2, 700, "dev7", sa, RTM_OP_ADD));
  ASSERT_EQ(0, rtslib_iflm_update(h, 70, 7, 2, 700, nullptr, none, RTM_OP_ADD));
  ASSERT_EQ(0, rtslib_iflm_update_privflags(h, 70, 7, 2, 700, nullptr, 0x11, 0x22, RTM_OP_CHANGE));
  ASSERT_EQ(3u, k.session.requests.size());
  for (auto &r : k.session.requests) {
    uint32_t msglen;
    // The length field is 8 bytes into the header, which follows the 12-byte envelope.
    memcpy(&msglen, &r[12 + 8], 4);
    EXPECT_EQ(0u, msglen); // updates carry no length
  }
  {
    Decoded d(k.session.requests[0]);
    ifl_msg *m = d.ifl();
    EXPECT_EQ(RTM_OP_ADD, m->header.rtsh_op);
    EXPECT_EQ(0u, m->header.rtsh_seq);
    EXPECT_EQ(RTSLIB_IFL_MSG_LEN, m->header.rtsh_hdrlen);
    EXPECT_EQ(70u, m->idx.value);
    EXPECT_EQ(7u, m->devindex);
    EXPECT_EQ(2u, m->subunit);
    EXPECT_EQ(700u, m->snmpid.value);
    // The name length counts the terminator, so "dev7" is 5 bytes long and the compared string
    // includes the zero.
    EXPECT_EQ(std::string("dev7", 5), std::string((char *)m->name, m->name_len));
    ASSERT_EQ(1u, m->tag15_count);
    ASSERT_NE(nullptr, m->tag15_addrs[0].sa);
    EXPECT_EQ(hex(sa, 16), hex(m->tag15_addrs[0].sa, 16));
  }
  {
    Decoded d(k.session.requests[1]);
    EXPECT_EQ(0u, d.ifl()->tag15_count);
    EXPECT_EQ(nullptr, d.ifl()->name);
  }
  {
    Decoded d(k.session.requests[2]);
    // Two different values, so swapping the flags with the private flags would be caught.
    EXPECT_EQ(0x11u, d.ifl()->flags);
    EXPECT_EQ(0x22u, d.ifl()->privf);
  }
}

TEST(IflUpdates, SubsetElementOfTypeTwoTwentyFive) {
  quarn_test_reset_all();
  Kernel k;
  ASSERT_EQ(0, ifl_set_subset_iif(70, 3, 1));
  ASSERT_EQ(1u, k.session.requests.size());
  Decoded d(k.session.requests[0]);
  ifl_msg *m = d.ifl();
  EXPECT_EQ(RTM_OP_CHANGE, m->header.rtsh_op);
  EXPECT_EQ(16u, m->tag13_value); // the change mask
  EXPECT_EQ(70u, m->idx.value);
  ASSERT_EQ(1u, m->header.rtsh_info_len);
  EXPECT_EQ(RTSLIB_INFO_IF_SUBSET_IIF, m->header.rtsh_info[0]->info_type);
  const if_subset_iif_params &p = m->header.rtsh_info[0]->member.if_subset_iif_params;
  // Subset 3 and value 1 differ, so the order of the two tags is tested as well.
  EXPECT_EQ(3u, p.tag1_value); // the subset
  EXPECT_EQ(1u, p.tag2_value); // its value
}

TEST(IflSendIf, ByFamilyOfTheSocket) {
  quarn_test_reset_all();
  Kernel k{model()};
  struct Case {
    // The level and option are compared only in rows that succeed. 41 is the protocol number of
    // IPv6, and IPv4 options use level 0.
    int domain, type, result, err, level, opt;
  } cases[] = {
      {AF_INET, SOCK_DGRAM, 0, 0, 0, RTS_IPPROTO_IP_SENDIF},
      {AF_INET6, SOCK_DGRAM, 0, 0, 41, RTS_IPV6_SENDIF},
      {AF_UNIX, SOCK_STREAM, -1, EPROTONOSUPPORT, 0, 0},
  };
  for (auto &c : cases) {
    int s = socket(c.domain, c.type, 0);
    ASSERT_GE(s, 0);
    errno = 0;
    EXPECT_EQ(c.result, ifl_setsendifbyifname(s, "dev7.2")) << c.domain;
    // Starts at -1 because 0 is a valid level, and an output left unset must not look like one.
    int level = -1, opt = -1;
    uint32_t idx = 0;
    if (c.result == 0) {
      ASSERT_EQ(0, rts_sys_send_ifl_recorded(s, &level, &opt, &idx));
      EXPECT_EQ(c.level, level);
      EXPECT_EQ(c.opt, opt);
      // The option carries an index, so the name was first looked up in the model, where dev7.2 is
      // 71.
      EXPECT_EQ(71u, idx);
    } else {
      EXPECT_EQ(c.err, errno);
    }
    close(s);
  }
  // A descriptor that is no socket says so.
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  // -1 is not an open descriptor, while a pipe end is open but not a socket; the two must be told
  // apart.
  const std::pair<int, int> not_sockets[] = {{-1, EBADF}, {pipe_fds[0], ENOTSOCK}};
  for (auto [fd, err] : not_sockets) {
    errno = 0;
    EXPECT_EQ(-1, ifl_setsendifbyifindex(fd, 70)) << fd;
    EXPECT_EQ(err, errno) << fd;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

} // namespace
