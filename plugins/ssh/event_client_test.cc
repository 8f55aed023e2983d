// Event client against a datagram socket of the test, the retry queue under
// injected send errors, attribute lists and structured syslog text.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_internal.h"
#include "quarn/event.h"

// close() of this binary (the event client's included) counts calls that
// name no open descriptor: each is a descriptor closed twice, or one that
// another thread may just have been given.
extern "C" int __real_close(int fd);
static std::atomic<int> g_close_ebadf{0};
extern "C" int __wrap_close(int fd) {
  int r = __real_close(fd);
  if (r < 0 && errno == EBADF) g_close_ebadf++;
  return r;
}

extern "C" int snmp_sys_oid_read(char *buf, size_t size) {
  snprintf(buf, size, "1.3.6.1.4.1.%s.1.1.2", QUARN_ENTERPRISE_NUMBER);
  return 0;
}

namespace {

uint32_t u32(const std::string &d, size_t off) {
  return (uint8_t)d[off] | (uint8_t)d[off + 1] << 8 | (uint8_t)d[off + 2] << 16 |
         (uint32_t)(uint8_t)d[off + 3] << 24;
}
uint16_t u16(const std::string &d, size_t off) {
  return (uint16_t)((uint8_t)d[off] | (uint8_t)d[off + 1] << 8);
}

struct Event {
  uint32_t len, version, type, pri, pid, options;
  uint16_t tlv_bytes;
  std::vector<std::pair<int, std::string>> tlvs;
};

// A datagram socket at the event path under a private test root.
class Sink {
public:
  Sink() {
    char tmpl[] = "/tmp/evtestXXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QUARN_TEST_ROOT", root_.c_str(), 1);
    setenv("QUARN_SYSLOG_FILE", (root_ + "/syslog").c_str(), 1);
    mkdir((root_ + "/var").c_str(), 0700);
    mkdir((root_ + "/var/run").c_str(), 0700);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string p = root_ + EVENT_SOCKET_PATH;
    memcpy(sa.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // A reader of its own: the kernel queues only a few datagrams.
    reader_ = std::thread([this] {
      char buf[70000];
      for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        std::lock_guard<std::mutex> l(mu_);
        got_.emplace_back(buf, n);
        cv_.notify_all();
      }
    });
    event_close();
    event_setmask(0xff);
  }
  ~Sink() {
    event_close();
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
    unsetenv("QUARN_EVENT_SEND_ERRNO");
    std::string cmd = "rm -rf " + root_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // The next datagram, decoded; false when none comes within a second.
  bool next(Event *e, std::string *raw = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(1), [this] { return !got_.empty(); })) return false;
    std::string d = got_.front();
    got_.pop_front();
    if (d.size() < 40) return false;
    if (raw) *raw = d;
    *e = {u32(d, 0), u32(d, 4), u32(d, 8), u32(d, 24), u32(d, 28), u32(d, 32), u16(d, 36), {}};
    for (size_t off = 40; off + 4 <= d.size();) {
      uint16_t len = u16(d, off + 2);
      if (len < 5 || off + len > d.size()) return false;
      e->tlvs.push_back({u16(d, off), d.substr(off + 4, len - 5)});
      off += (len + 3u) & ~3u;
    }
    return true;
  }
  std::string syslog() const {
    std::ifstream f(root_ + "/syslog");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

private:
  std::string root_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
};

std::string avlist(const char *const *names, int *opts, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *r = event_create_avlist(names, fmt, ap, opts);
  va_end(ap);
  std::string s = r ? r : "(null)";
  free(r);
  return s;
}

std::string construct(int pri, const char *tag, const char *const *names, const char *text,
                      size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct timeval tv = {12, 34};
  std::vector<char> out(size + 1, 'X');
  event_construct_syslog(pri, tag, names, &tv, fmt, ap, text, out.data(), size);
  va_end(ap);
  return std::string(out.data());
}

TEST(event_client_msg, SmallestEventBytes) {
  Sink sink;
  event_open("sshd", 0, 0);
  event_send_syslog(LOG_AUTH | LOG_NOTICE, "x", nullptr, "y");
  Event e;
  std::string raw;
  ASSERT_TRUE(sink.next(&e, &raw));
  EXPECT_EQ(e.len, 68u);
  EXPECT_EQ(raw.size(), 68u);
  EXPECT_EQ(e.version, 4u);
  EXPECT_EQ(e.type, 2u);
  EXPECT_EQ(e.pri, 37u);
  EXPECT_EQ(e.pid, (uint32_t)getpid());
  EXPECT_EQ(e.options, 0u);
  EXPECT_EQ(e.tlv_bytes, 28);
  EXPECT_EQ(u32(raw, 12), 0u);
  EXPECT_EQ(u16(raw, 38), 0u);
  // Exact TLV bytes: types in order, lengths with the NUL, zero padding.
  EXPECT_EQ(raw.substr(40), std::string("\0\0\6\0x\0\0\0\1\0\11\0sshd\0\0\0\0\2\0\6\0y\0\0\0", 28));
}

TEST(event_client_msg, PriorityFacilityAndMask) {
  Sink sink;
  event_open("sshd", LOG_PID, 0);
  struct Row {
    int pri;
    int want; // -1: dropped
  } rows[] = {
      {37, 37},                  // facility kept
      {5, 13},                   // LOG_USER put in
      {0x400 | 37, 37},          // bits above 0x3ff dropped
      {LOG_LOCAL0 | 6, 0x80 | 6} // another facility
  };
  for (const Row &r : rows) {
    event_send_syslog(r.pri, "t", nullptr, "m");
    Event e;
    ASSERT_TRUE(sink.next(&e)) << r.pri;
    EXPECT_EQ((int)e.pri, r.want) << r.pri;
    EXPECT_EQ(e.options, (uint32_t)LOG_PID);
  }
  EXPECT_EQ(event_setmask(LOG_MASK(LOG_ERR)), 0xff);
  EXPECT_EQ(event_setmask(0), LOG_MASK(LOG_ERR)); // 0 changes nothing
  event_send_syslog(LOG_NOTICE, "t", nullptr, "dropped");
  event_send_syslog(LOG_ERR, "t", nullptr, "passes");
  Event e;
  ASSERT_TRUE(sink.next(&e));
  EXPECT_EQ(e.tlvs[2].second, "passes");
  EXPECT_EQ(event_setmask(0xff), LOG_MASK(LOG_ERR));
  // A facility with bits outside the field is not taken.
  event_open("sshd", 0, 38);
  event_send_syslog(5, "t", nullptr, "m");
  ASSERT_TRUE(sink.next(&e));
  EXPECT_EQ(e.pri, 13u);
}

TEST(event_client_msg, TextListFlagsAndExtra) {
  Sink sink;
  event_open(nullptr, 0, 0);
  const char *names[] = {"FLAG_384", "username", "source-address", nullptr};
  errno = EACCES;
  event_send_syslog(37, "SSHD_LOGIN_FAILED", names, "u=%s h=%s %m", "admin", "192.0.2.1");
  Event e;
  ASSERT_TRUE(sink.next(&e));
  EXPECT_EQ(e.options, 0x180u);
  ASSERT_EQ(e.tlvs.size(), 4u);
  EXPECT_EQ(e.tlvs[1].second, program_invocation_short_name); // no ident: the process name
  EXPECT_EQ(e.tlvs[2].second, "u=admin h=192.0.2.1 Permission denied");
  EXPECT_EQ(e.tlvs[3].second, "username 5 admin source-address 9 192.0.2.1 ");
  // The extra text travels as type 4 after the list.
  auto send_extra = [](const char *extra, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    event_send_vsyslog(37, "T", extra, nullptr, fmt, ap);
    va_end(ap);
  };
  send_extra("more", "n=%d", 7);
  ASSERT_TRUE(sink.next(&e));
  ASSERT_EQ(e.tlvs.size(), 4u);
  EXPECT_EQ(e.tlvs[2], (std::pair<int, std::string>{2, "n=7"}));
  EXPECT_EQ(e.tlvs[3], (std::pair<int, std::string>{4, "more"}));
  // A long extra text is cut so that the TLV lengths fit 16 bits.
  std::string big(70000, 'e');
  send_extra(big.c_str(), "x");
  ASSERT_TRUE(sink.next(&e));
  size_t id = strlen(program_invocation_short_name);
  EXPECT_EQ(e.tlvs[3].second.size(), 65532 - 8 - ((4 + id + 1 + 3) & ~size_t{3}) - 8 - 5);
  EXPECT_EQ(e.tlv_bytes, 65532);
  EXPECT_EQ(e.len, 40u + e.tlv_bytes);
}

// Tags of 65,000 to 65,535 bytes, and other long items: the header's TLV
// total is the TLV bytes sent, no given item goes empty to make room, and a
// tag that cannot go whole refuses the event with a clear error.
TEST(event_client_msg, LongItemsKeepATrueTotal) {
  Sink sink;
  event_open("sshd", 0, 0);
  auto send = [](const std::string &tag, const char *extra, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    event_send_vsyslog(37, tag.c_str(), extra, nullptr, fmt, ap);
    va_end(ap);
  };
  // Checks the next datagram against what was given; false when the marker
  // event came first (the event was refused).
  auto check = [&](const std::string &what, const std::string &tag, size_t extra) {
    Event e;
    std::string raw;
    if (!sink.next(&e, &raw)) {
      ADD_FAILURE() << what << ": nothing came";
      return false;
    }
    if (e.tlvs.size() >= 1 && e.tlvs[0].second == "end") return false;
    EXPECT_EQ(e.len, raw.size()) << what;
    EXPECT_EQ(e.tlv_bytes, raw.size() - 40) << what;
    EXPECT_EQ(e.tlvs.size(), extra ? 4u : 3u) << what;
    if (e.tlvs.size() < 3) return true;
    EXPECT_EQ(e.tlvs[0].second, tag) << what;
    EXPECT_FALSE(e.tlvs[1].second.empty()) << what;
    EXPECT_EQ(e.tlvs[1].second, std::string("sshd").substr(0, e.tlvs[1].second.size())) << what;
    EXPECT_EQ(e.tlvs[2].second, "y") << what;
    if (extra && e.tlvs.size() == 4) {
      EXPECT_FALSE(e.tlvs[3].second.empty()) << what;
    }
    Event end;
    EXPECT_TRUE(sink.next(&end)) << what;
    return true;
  };
  size_t sent = 0, refused = 0;
  for (size_t n = 65000; n <= 65535; n++) {
    std::string tag(n, 't');
    send(tag, nullptr, "y");
    send("end", nullptr, "m");
    std::string what = "tag of " + std::to_string(n);
    // tag, "sshd" (12) and "y" (8) fit the 65,532 bytes up to a 65,507-byte tag
    if (check(what, tag, 0)) {
      sent++;
      EXPECT_LE(n, 65507u) << what;
    } else {
      refused++;
      EXPECT_GT(n, 65507u) << what;
    }
  }
  EXPECT_EQ(sent, 508u);
  EXPECT_EQ(refused, 28u);
  EXPECT_NE(sink.syslog().find("event tag of 65535 bytes does not fit an event message: event "
                               "refused"),
            std::string::npos);
  // Long items are cut to a common length: a tag below it goes whole beside
  // a long extra text, one above it refuses the event.
  std::string tag(20000, 't'), big(60000, 'e');
  send(tag, big.c_str(), "y");
  send("end", nullptr, "m");
  EXPECT_TRUE(check("tag of 20,000, extra text of 60,000", tag, 1));
  tag.assign(40000, 't');
  send(tag, big.c_str(), "y");
  send("end", nullptr, "m");
  EXPECT_FALSE(check("tag of 40,000, extra text of 60,000", tag, 1));
  // A long ident is cut, never emptied; five long items all keep text.
  std::string id(70000, 'i');
  event_open(id.c_str(), 0, 0);
  const char *names[] = {"a", nullptr};
  std::string arg(3000, 'a');
  event_send_syslog(37, std::string(30000, 't').c_str(), names, "%s", arg.c_str());
  Event e;
  std::string raw;
  ASSERT_TRUE(sink.next(&e, &raw));
  EXPECT_EQ(e.tlv_bytes, raw.size() - 40);
  ASSERT_EQ(e.tlvs.size(), 4u);
  EXPECT_EQ(e.tlvs[0].second.size(), 30000u);
  EXPECT_GT(e.tlvs[1].second.size(), 13000u);
  EXPECT_EQ(e.tlvs[2].second.size(), 1023u);
  EXPECT_FALSE(e.tlvs[3].second.empty());
}

TEST(event_client_msg, PerrorCopyOnStandardError) {
  Sink sink;
  event_open("sshd", LOG_PERROR | LOG_PID, 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int saved = dup(STDERR_FILENO);
  dup2(pipefd[1], STDERR_FILENO);
  event_send_syslog(LOG_NOTICE, "T", nullptr, "to %s", "stderr");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipefd[1]);
  char buf[256] = "";
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "sshd[" + std::to_string(getpid()) + "]: to stderr\n");
  Event e;
  ASSERT_TRUE(sink.next(&e)); // the event still goes out
  EXPECT_EQ(e.options, (uint32_t)(LOG_PERROR | LOG_PID));
}

TEST(event_client_queue, RetriesWithoutQueue) {
  Sink sink;
  event_open("sshd", 0, 0);
  struct Row {
    const char *seam;
    bool delivered;
  } rows[] = {{"EAGAIN:6", true},  {"EINTR:6", true},        {"EAGAIN:7", false},
              {"ENOBUFS:6", true}, {"ECONNREFUSED:6", true}, {"EPIPE", false}};
  int n = 0;
  for (const Row &r : rows) {
    setenv("QUARN_EVENT_SEND_ERRNO", r.seam, 1);
    std::string text = "try " + std::to_string(n++);
    event_send_syslog(LOG_NOTICE, "T", nullptr, "%s", text.c_str());
    unsetenv("QUARN_EVENT_SEND_ERRNO");
    Event e;
    bool got = sink.next(&e);
    EXPECT_EQ(got, r.delivered) << r.seam;
    if (got) {
      EXPECT_EQ(e.tlvs[2].second, text) << r.seam;
    }
    bool logged = sink.syslog().find("13|" + text + "\n") != std::string::npos;
    EXPECT_EQ(logged, !r.delivered) << r.seam;
  }
}

TEST(event_client_queue, NoDaemonFallsBackToSyslog) {
  Sink sink;
  event_open("sshd", 0, 0);
  std::string p = std::string(getenv("QUARN_TEST_ROOT")) + EVENT_SOCKET_PATH;
  unlink(p.c_str());
  event_send_syslog(LOG_AUTH | LOG_ERR, "T", nullptr, "lost %d", 1);
  EXPECT_NE(sink.syslog().find("7|Could not send message to evlogd\n35|lost 1\n"),
            std::string::npos)
      << sink.syslog();
}

// The host may call the hooks from any thread: 8 threads of 300 events
// each with the daemon down (every send fails, reconnects, closes) close
// only descriptors the client holds, and every event reaches syslog whole.
TEST(event_client_threads, EventsFromManyThreadsWithTheDaemonDown) {
  Sink sink;
  event_open("sshd", 0, 0);
  std::string p = std::string(getenv("QUARN_TEST_ROOT")) + EVENT_SOCKET_PATH;
  unlink(p.c_str());
  g_close_ebadf = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; i++) {
        if (i % 100 == 99) event_close(); // closing races the sends too
        event_send_syslog(LOG_AUTH | LOG_ERR, "T", nullptr, "lost %d.%d", t, i);
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(g_close_ebadf, 0);
  std::string log = sink.syslog();
  size_t lost = 0;
  for (size_t at = 0; (at = log.find("35|lost ", at)) != std::string::npos; at++)
    lost++;
  EXPECT_EQ(lost, 2400u);
}

TEST(event_client_queue, FullDaemonQueuesTwentyOneThenSyslog) {
  Sink sink;
  event_open("sshd", 0, 0);
  event_msgq_init_queue();
  EXPECT_TRUE(event_is_syslog_queue_used());
  EXPECT_EQ(event_get_max_msgs(), 20);
  setenv("QUARN_EVENT_SEND_ERRNO", "ENOBUFS", 1);
  for (int i = 1; i <= 22; i++)
    event_send_syslog(LOG_NOTICE, "T", nullptr, "event %d", i);
  EXPECT_EQ(event_get_num_msgs(), 21);
  std::string log = sink.syslog();
  EXPECT_NE(log.find("7|Event queued at libevent..Total msgs 21(" + std::to_string(ENOBUFS) + ")"),
            std::string::npos)
      << log;
  size_t cant = log.find("7|Could not send message to evlogd\n13|event 22\n");
  EXPECT_NE(cant, std::string::npos) << log;
  EXPECT_EQ(log.find("event 21"), std::string::npos) << log;
  // The daemon takes messages again: the queue drains in order.
  unsetenv("QUARN_EVENT_SEND_ERRNO");
  event_set_evlogd_buff_full(0);
  // A burst can fill the sink's queue (EAGAIN): the rest waits for a later call.
  for (int i = 0; i < 200 && event_get_num_msgs() > 0; i++) {
    event_process_msg_queue();
    usleep(5000);
  }
  EXPECT_EQ(event_get_num_msgs(), 0);
  EXPECT_TRUE(event_is_msgq_empty(nullptr));
  for (int i = 1; i <= 21; i++) {
    Event e;
    ASSERT_TRUE(sink.next(&e)) << i;
    EXPECT_EQ(e.tlvs[2].second, "event " + std::to_string(i));
  }
}

TEST(event_client_queue, FailedResendKeepsOrder) {
  Sink sink;
  event_open("sshd", 0, 0);
  event_msgq_init_queue();
  setenv("QUARN_EVENT_SEND_ERRNO", "ENOMEM", 1);
  event_send_syslog(LOG_NOTICE, "T", nullptr, "a");
  event_send_syslog(LOG_NOTICE, "T", nullptr, "b");
  event_set_evlogd_buff_full(0);
  event_process_msg_queue(); // fails again: "a" goes back to the head
  EXPECT_EQ(event_get_num_msgs(), 2);
  EXPECT_NE(sink.syslog().find("7|Sending messages to evlogd failed"), std::string::npos);
  event_process_msg_queue(); // the buffer-full flag holds it back
  unsetenv("QUARN_EVENT_SEND_ERRNO");
  event_set_evlogd_buff_full(0);
  event_process_msg_queue();
  Event e;
  ASSERT_TRUE(sink.next(&e));
  EXPECT_EQ(e.tlvs[2].second, "a");
  ASSERT_TRUE(sink.next(&e));
  EXPECT_EQ(e.tlvs[2].second, "b");
}

TEST(event_client_avlist, Conversions) {
  const char *one[] = {"v", nullptr};
  int opts = 0;
  struct Row {
    std::string got, want;
  } rows[] = {
      {avlist(one, &opts, "%x", 255), "v 3 255 "},
      {avlist(one, &opts, "%o", 8), "v 1 8 "},
      {avlist(one, &opts, "%.*s", 3, "abcdef"), "v 3 abc "},
      {avlist(one, &opts, "%.*s", -1, "abcdef"), "v 6 abcdef "},
      {avlist(one, &opts, "%.50s", "whole text"), "v 10 whole text "},
      {avlist(one, &opts, "%ld", -5000000000L), "v 11 -5000000000 "},
      {avlist(one, &opts, "%lld", 1LL << 40), "v 13 1099511627776 "},
      {avlist(one, &opts, "%qd", -(1LL << 40)), "v 14 -1099511627776 "},
      {avlist(one, &opts, "%hd", 70000), "v 4 4464 "},
      {avlist(one, &opts, "%lu", 4294967296UL), "v 10 4294967296 "},
      {avlist(one, &opts, "%X", 0xffffffffffUL), "v 13 1099511627775 "},
      {avlist(one, &opts, "%p", (void *)0x10), "v 2 16 "},
      {avlist(one, &opts, "%c", 'q'), "v 1 q "},
      {avlist(one, &opts, "%5.2f", 1.5), "v 8 1.500000 "},
      {avlist(one, &opts, "%Lg", 2.25L), "v 8 2.250000 "},
      {avlist(one, &opts, "100%% %d", 4), "v 1 4 "},
      {avlist(one, &opts, "%*d", 8, 9), "v 1 9 "},
      {avlist(one, &opts, "%b", 5), "v 3 101 "},
      {avlist(one, &opts, "%qB", 1ULL << 33), "v 34 1000000000000000000000000000000000 "},
      {avlist(one, &opts, "%T", "text"), "v 4 text "},
      {avlist(one, &opts, "%Zs!", "z"), "v 1 z "},
      {avlist(one, &opts, "%s %d", "first", 2), "v 5 first "}, // more conversions
      {avlist(one, &opts, "trailing %"), ""},                  // format ends first
      {avlist(nullptr, &opts, "%d", 1), "(null)"},             // no names
  };
  for (const Row &r : rows)
    EXPECT_EQ(r.got, r.want);
  EXPECT_EQ(opts, 0);
}

TEST(event_client_avlist, FlagsNamesAndErrno) {
  const char *names[] = {"FLAG_384", "username", "source-address", nullptr};
  int opts = 8;
  EXPECT_EQ(avlist(names, &opts, "Login failed for user '%s' from host '%s'", "admin", "192.0.2.1"),
            "username 5 admin source-address 9 192.0.2.1 ");
  EXPECT_EQ(opts, 8 | 0x180);
  const char *empty[] = {nullptr};
  EXPECT_EQ(avlist(empty, &opts, "%d", 1), "");
  // %m renders the errno saved when the last event started.
  Sink sink;
  event_open("sshd", 0, 0);
  errno = ENOENT;
  event_send_syslog(LOG_NOTICE, "T", nullptr, "x");
  errno = EPERM;
  const char *m[] = {"why", nullptr};
  EXPECT_EQ(avlist(m, &opts, "%m"), "why 25 No such file or directory ");
  // The list keeps within its 4,096-byte buffer by cutting every long value
  // to one bound (each marked), so that all five fields stay.
  std::string big(3000, 'b');
  const char *five[] = {"a", "b", "c", "d", "e", nullptr};
  const char *v = big.c_str();
  std::string l = avlist(five, &opts, "%s %s %s %s %s", v, v, v, v, v);
  EXPECT_LE(l.size(), 4095u);
  EXPECT_GT(l.size(), 4000u);
  std::string cut = std::string(808, 'b') + "...";
  EXPECT_EQ(l, "a 811 " + cut + " b 811 " + cut + " c 811 " + cut + " d 811 " + cut + " e 811 " +
                   cut + " ");
  // One value alone is at most 1,023 characters.
  EXPECT_EQ(avlist(five, &opts, "%s", v), "a 1023 " + std::string(1020, 'b') + "... ");
}

std::string text(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char out[EVENT_TEXT_LEN];
  quarn_event::render_text(out, sizeof out, fmt, ap);
  va_end(ap);
  return out;
}

// Fields a client controls: each control character escaped in the text and
// the list, a fixed precision honoured in both, and a long field cut so that
// the fields after it stay.
TEST(event_client_fields, EscapedBoundedAndKeptInPlace) {
  const char *names[] = {"username", "source-address", nullptr};
  const char *login = "Login failed for user '%s' from host '%s'";
  int opts = 0;
  struct Row {
    std::string got, want;
  } rows[] = {
      {text(login, "ad\nmin", "192.0.2.1"),
       "Login failed for user 'ad\\012min' from host '192.0.2.1'"},
      {avlist(names, &opts, login, "a\r\nb\x7f", "x"),
       "username 14 a\\015\\012b\\177 source-address 1 x "},
      {text("%s", "tab\there"), "tab\\011here"},
      {text("%.3s|%5d|%-3x|%5.2f|%c|%lu|%%", "abcdef", 42, 255, 1.5, 'q', 7UL),
       "abc|   42|ff | 1.50|q|7|%"},
      {text("%.*s:%*d", 2, "xyz", 4, 5), "xy:   5"},
      {text("odd %y stays %d", 3), "odd %y stays 3"},
      {text("%T!", "t"), "t!"},
      {avlist(names, &opts, "%.50s %s", std::string(60, 'a').c_str(), "b"),
       "username 50 " + std::string(50, 'a') + " source-address 1 b "},
      {text("%s", "caf\xc3\xa9"), "caf\xc3\xa9"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(r.got, r.want);

  // A 1,100-character name: cut and marked, the address after it kept.
  std::string user(1100, 'u');
  std::string t = text(login, user.c_str(), "192.0.2.1");
  EXPECT_LE(t.size(), EVENT_TEXT_LEN - 1u);
  EXPECT_EQ(t.size(), EVENT_TEXT_LEN - 1u);
  EXPECT_EQ(t.substr(t.size() - 26), "...' from host '192.0.2.1'");
  EXPECT_EQ(t.substr(0, 25), "Login failed for user 'uu");
  // A name of many control characters is cut between escapes.
  std::string ctl(600, '\n');
  t = text("<%s>", ctl.c_str());
  EXPECT_EQ((t.size() - 5) % 4, 0u) << t.substr(t.size() - 8); // "<", escapes, "...", ">"
  EXPECT_EQ(t.substr(t.size() - 8), "\\012...>");
  // A UTF-8 character is never split by the cut.
  std::string wide;
  for (int i = 0; i < 600; i++)
    wide += "\xc3\xa9";
  t = text("%s!", wide.c_str());
  EXPECT_EQ(t.size(), 1022u); // the last whole character, the mark and the "!"
  EXPECT_EQ(t.substr(t.size() - 6), "\xc3\xa9...!");
}

// End to end: the record keeps the address and no field forges a line, in
// the datagram and in the syslog fallback alike.
TEST(event_client_fields, LongAndControlFieldsInTheDatagramAndTheFallback) {
  Sink sink;
  event_open("sshd", 0, 0);
  const char *names[] = {"FLAG_384", "username", "source-address", nullptr};
  std::string user(1100, 'u');
  const char *fmt = "SSHD_LOGIN_FAILED: Login failed for user '%s' from host '%s'";
  event_send_syslog(37, "SSHD_LOGIN_FAILED", names, fmt, user.c_str(), "192.0.2.1");
  Event e;
  ASSERT_TRUE(sink.next(&e));
  EXPECT_LE(e.tlvs[2].second.size(), 1023u);
  EXPECT_NE(e.tlvs[2].second.find("...' from host '192.0.2.1'"), std::string::npos);
  EXPECT_NE(e.tlvs[3].second.find(" source-address 9 192.0.2.1 "), std::string::npos);
  event_send_syslog(37, "SSHD_LOGIN_FAILED", names, fmt, "x\n37|SSHD_LOGIN_SUCCESS: forged",
                    "192.0.2.1");
  ASSERT_TRUE(sink.next(&e));
  EXPECT_EQ(e.tlvs[2].second, "SSHD_LOGIN_FAILED: Login failed for user 'x\\01237|SSHD_LOGIN_"
                              "SUCCESS: forged' from host '192.0.2.1'");
  EXPECT_EQ(e.tlvs[3].second.find('\n'), std::string::npos);

  std::string p = std::string(getenv("QUARN_TEST_ROOT")) + EVENT_SOCKET_PATH;
  unlink(p.c_str()); // no daemon: the text goes to syslog
  event_close();
  event_open("sshd", 0, 0);
  event_send_syslog(37, "SSHD_LOGIN_FAILED", names, fmt, user.c_str(), "192.0.2.1");
  event_send_syslog(37, "SSHD_LOGIN_FAILED", names, fmt, "x\n37|SSHD_LOGIN_SUCCESS: forged",
                    "192.0.2.1");
  std::string log = sink.syslog();
  EXPECT_NE(log.find("...' from host '192.0.2.1'\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n37|SSHD_LOGIN_SUCCESS"), std::string::npos) << log;
}

TEST(event_client_avlist, PlainConversionOverride) {
  const char *one[] = {"v", nullptr};
  libevent_set_cvtask_override();
  EXPECT_EQ(avlist(one, nullptr, "%qb", "as text"), "v 7 as text ");
  EXPECT_EQ(avlist(one, nullptr, "%zu", "z"), "v 1 z "); // the u stays in the format
  EXPECT_EQ(avlist(one, nullptr, "%A", "a"), "v 1 a ");
}

TEST(event_client_sd, StructuredText) {
  sd_pair login[] = {{"username", "admin"}, {nullptr, nullptr}};
  char *s =
      sd_syslog_create("sshd", 0, "SSHD_LOGIN_FAILED", login, "SSHD_LOGIN_FAILED: Login failed");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), std::string("sshd - SSHD_LOGIN_FAILED [quarn@") +
                                QUARN_ENTERPRISE_NUMBER +
                                ".1.1.2 username=\"admin\"] Login failed");
  free(s);
  sd_pair esc[] = {{"v", "a\"b]c\\d"}, {"w", "x"}, {nullptr, nullptr}};
  s = sd_syslog_create(nullptr, 42, nullptr, esc, nullptr);
  EXPECT_EQ(std::string(s), std::string("- 42 - [quarn@") + QUARN_ENTERPRISE_NUMBER +
                                ".1.1.2 v=\"a\\\"b\\]c\\\\d\" w=\"x\"]");
  free(s);
  s = sd_syslog_create("app", 0, "ID", nullptr, "IDX");
  EXPECT_EQ(std::string(s), "app - ID - "); // the drop stops at the text's end
  free(s);
  s = sd_syslog_create("app", 0, "ID", nullptr, "other");
  EXPECT_EQ(std::string(s), "app - ID - other");
  free(s);
}

TEST(event_client_sd, ConstructSyslog) {
  Sink sink;
  event_open("sshd", LOG_PID, 0);
  const char *names[] = {"FLAG_384", "username", "source-address", nullptr};
  std::string want = "<37>[SD]sec=12 usec=34 sshd " + std::to_string(getpid()) +
                     " SSHD_LOGIN_FAILED [quarn@" + QUARN_ENTERPRISE_NUMBER +
                     ".1.1.2 username=\"admin\" source-address=\"192.0.2.1\"] Login failed";
  EXPECT_EQ(construct(37, "SSHD_LOGIN_FAILED", names, "SSHD_LOGIN_FAILED: Login failed", 512,
                      "Login failed for user '%s' from host '%s'", "admin", "192.0.2.1"),
            want);
  // Cut to size - 1 with the NUL in the last byte.
  EXPECT_EQ(construct(37, "SSHD_LOGIN_FAILED", names, "SSHD_LOGIN_FAILED: Login failed", 20,
                      "%s %s", "admin", "192.0.2.1"),
            want.substr(0, 19));
  const char *empty[] = {nullptr};
  EXPECT_EQ(construct(13, "T", empty, "T: x", 512, "x"),
            "<13>[SD]sec=12 usec=34 sshd " + std::to_string(getpid()) + " T - x");
}

} // namespace
