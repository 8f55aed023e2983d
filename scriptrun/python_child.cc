// Every Python script runs in a child process: whatever the script does to
// its standard output or to itself (os._exit, a signal, a crash of the
// interpreter), this process closes the results, and what the script prints
// reaches them only taken apart (or, where the mode has no element for it,
// not at all).
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "child_env.h"
#include "python.h"
#include "python_relay.h"
#include "scriptrun.h"

namespace {

const xml_tag_t kResultsTag = {"python-script-results", XML_TAG_LEAF_TEXT};
// The start mark: a piece of one 0x01 byte, a character XML does not allow.
const char kStartMark[] = {'\0', '\x01', '\0'};

// How long an interrupted script has to end before its group is killed.
constexpr long kStopGraceMs = 700;

// Bytes at the end of s that begin a UTF-8 sequence not yet complete.
size_t incomplete_utf8(const std::string &s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xc0) == 0x80) continue; // a continuation byte: look further back
    size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// The well-formedness check: the piece inside two elements (the depth it
// has in the results), parsed without building anything. The piece must
// not close the inner one: it ends exactly once, at the end.
struct Judge {
  int depth = 0;
  int inner_ends = 0;
};

void judge_start(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *, int,
                 const xmlChar **, int, int, const xmlChar **) {
  static_cast<Judge *>(ctx)->depth++;
}

void judge_end(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
  Judge *j = static_cast<Judge *>(ctx);
  if (--j->depth == 1) j->inner_ends++;
}

void judge_quiet(void *, xmlErrorPtr) {}

long now_ms(void) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What the child leaves for this process to read after it ended.
struct Shared {
  int returned;
  int rc;
  int hits[3];
};
Shared *g_shared; // in the child

void mark_item(FILE *f, int) {
  fputc('\0', f);
  fflush(f);
}

} // namespace

bool PyRelay::well_formed(const char *p, size_t n) {
  static const char pre[] = "<r><p>", post[] = "</p></r>";
  if (n > kPieceMax) return false;
  std::string doc(pre);
  doc.append(p, n);
  doc += post;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(doc.data(), int(doc.size()));
  if (!ctxt) return false;
  xmlSAXHandler sax;
  memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = judge_start;
  sax.endElementNs = judge_end;
  sax.serror = judge_quiet;
  xmlSAXHandlerPtr own = ctxt->sax;
  void *own_data = ctxt->userData;
  Judge judge;
  ctxt->sax = &sax;
  ctxt->userData = &judge;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  xmlParseDocument(ctxt);
  bool ok = ctxt->wellFormed && ctxt->nsWellFormed && judge.inner_ends == 1;
  ctxt->sax = own;
  ctxt->userData = own_data;
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  return ok;
}

void PyRelay::feed(const char *p, size_t n) {
  while (n > 0) {
    const char *nul = static_cast<const char *>(memchr(p, '\0', n));
    size_t take = nul ? size_t(nul - p) : n;
    add(p, take);
    if (!nul) break;
    end_piece();
    p = nul + 1;
    n -= take + 1;
  }
  fflush(out_);
}

void PyRelay::finish() {
  end_piece();
  if (open_) xml_send_close(out_, &kResultsTag, XML_SEND_OPEN);
  open_ = false;
  fflush(out_);
}

void PyRelay::add(const char *p, size_t n) {
  if (!element_ && !raw_ && !streaming_ && piece_.empty() && n > 0 && p[0] == kAnswerMark) {
    raw_ = true;
    p++;
    n--;
  }
  if (raw_) {
    fwrite(p, 1, n, out_);
    return;
  }
  if (streaming_) return text(p, n);
  piece_.append(p, n);
  if (piece_.size() <= kPieceMax) return;
  streaming_ = true;
  std::string all;
  all.swap(piece_);
  text(all.data(), all.size());
}

void PyRelay::end_piece() {
  if (raw_) {
    raw_ = false;
    return;
  }
  if (streaming_) {
    text_end();
    streaming_ = false;
    return;
  }
  if (piece_.empty()) return;
  if (!started_ && piece_.size() == 1 && piece_[0] == kStartMark[1]) {
    if (element_) xml_send_open(out_, &kResultsTag, XML_SEND_OPEN, nullptr);
    started_ = true;
    open_ = element_;
    run_ = 0;
  } else if (!judged(piece_.data(), piece_.size())) {
    // Not well-formed as a whole: each line on its own.
    for (size_t at = 0; at < piece_.size();) {
      size_t nl = piece_.find('\n', at);
      size_t end = nl == std::string::npos ? piece_.size() : nl + 1;
      if (!judged(piece_.data() + at, end - at)) {
        text(piece_.data() + at, end - at);
        text_end();
      }
      at = end;
    }
  }
  piece_.clear();
}

// Writes p as it is when it is well-formed content with markup in it. Text
// without markup or references is written as character data: the same
// characters.
bool PyRelay::judged(const char *p, size_t n) {
  bool markup = memchr(p, '<', n) || memchr(p, '&', n);
  if (markup && !well_formed(p, n)) return false;
  if (markup) {
    verbatim(p, n);
  } else {
    text(p, n);
    text_end();
  }
  return true;
}

void PyRelay::room_for(size_t n) {
  if (run_ + n <= kTextRunMax) return;
  fputs("<!---->", out_);
  run_ = 0;
}

// Text runs counted by the bytes written: never fewer than the text holds.
void PyRelay::verbatim(const char *p, size_t n) {
  std::string_view s(p, n);
  size_t first = s.find('<');
  room_for(first == s.npos ? n : first);
  fwrite(p, 1, n, out_);
  run_ = first == s.npos ? run_ + n : n - s.rfind('<');
}

void PyRelay::text(const char *p, size_t n) {
  tail_.append(p, n);
  size_t keep = incomplete_utf8(tail_);
  write_text(tail_.data(), tail_.size() - keep);
  tail_.erase(0, tail_.size() - keep);
}

void PyRelay::text_end() {
  write_text(tail_.data(), tail_.size());
  tail_.clear();
}

void PyRelay::write_text(const char *p, size_t n) {
  if (n == 0) return;
  std::string raw(p, n); // no NUL: the marks are taken out
  char *e = xml_escape_text(raw.c_str());
  if (!e) return;
  size_t len = strlen(e);
  room_for(len);
  fwrite(e, 1, len, out_);
  run_ += len;
  free(e);
}

namespace {

// What a child of the apart form printed, kept for the trace file up to a
// bound; the rest is counted.
class Printed {
public:
  static constexpr size_t kKeep = 16384;
  void add(const char *p, size_t n) {
    total_ += n;
    if (kept_.size() < kKeep) kept_.append(p, std::min(n, kKeep - kept_.size()));
  }
  // Into the trace file, a line (up to the trace's line size) at a time.
  void trace(const char *kind) const {
    if (!total_) return;
    ctrace(trace_file, TR_DUMP, "%s script printed %zu bytes, not in the results:", kind, total_);
    for (size_t at = 0; at < kept_.size();) {
      size_t nl = kept_.find('\n', at);
      size_t end = nl == std::string::npos ? kept_.size() : nl;
      ctrace(trace_file, TR_DUMP, "%s script printed: %.*s", kind, int(end - at),
             kept_.data() + at);
      at = end + 1;
    }
    if (total_ > kept_.size())
      ctrace(trace_file, TR_DUMP, "%s script printed %zu bytes more, not traced", kind,
             total_ - kept_.size());
  }

private:
  std::string kept_;
  size_t total_ = 0;
};

// Reads what is there on fd into sink: 1 when something came, 0 when
// nothing is there now, -1 at its end (fd closed, -1).
template <class Sink> int drain(int &fd, char *buf, size_t size, Sink sink) {
  ssize_t n = read(fd, buf, size);
  if (n > 0) {
    sink(buf, size_t(n));
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  close(fd);
  fd = -1;
  return -1;
}

bool g_apart;       // in the child: the apart form
FILE *g_script_out; // in the child of the apart form: the stream on descriptor 1

} // namespace

extern "C" {

void python_child_script_starts(void) {
  if (!g_shared) return;
  fflush(stdout);
  fwrite(kStartMark, 1, sizeof kStartMark, stdout);
  fflush(stdout);
}

FILE *python_child_script_stdout(void) {
  return g_script_out ? g_script_out : stdout;
}

void python_child_answer(const char *text) {
  fflush(stdout);
  if (g_shared && g_apart) {
    fputc('\0', stdout);
    fputc(PyRelay::kAnswerMark, stdout);
  }
  fputs(text, stdout);
  if (g_shared && g_apart) fputc('\0', stdout);
  fflush(stdout);
}

int python_child_run(int (*body)(void *), void *arg, const char *apart, py_child_end_t *end) {
  *end = {};
  end->rc = 1;
  void *map =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return -1;
  auto *shared = static_cast<Shared *>(map);
  // out: the child's standard output (apart: the runner's own channel);
  // prints: apart, what the script prints.
  int out[2], prints[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) {
    munmap(map, sizeof(Shared));
    return -1;
  }
  if (apart && pipe2(prints, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    munmap(map, sizeof(Shared));
    return -1;
  }
  auto close_pipes = [&] {
    for (int fd : {out[0], out[1], prints[0], prints[1]})
      if (fd >= 0) close(fd);
  };
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close_pipes();
    munmap(map, sizeof(Shared));
    return -1;
  }
  // A group of its own, so that a stop ends whatever the script started;
  // not where the script could be reading a terminal (a background group
  // that reads it is stopped).
  bool group = !isatty(STDIN_FILENO);
  if (pid == 0) {
    if (group) setpgid(0, 0);
    // The parent's stop and last resort are not the script's: every signal
    // at its default.
    child_signals_default();
    if (apart) {
      // The runner writes through stdout on a descriptor of its own (not
      // inherited by what the script starts); descriptor 1, what the
      // script and its processes print, goes elsewhere.
      int own = fcntl(out[1], F_DUPFD_CLOEXEC, 3);
      FILE *f = own >= 0 ? fdopen(own, "w") : nullptr;
      if (!f || dup2(prints[1], STDOUT_FILENO) < 0) _exit(1);
      g_script_out = stdout;
      stdout = f;
    } else {
      dup2(out[1], STDOUT_FILENO);
    }
    close_pipes();
    g_shared = shared;
    g_apart = apart != nullptr;
    xml_set_item_marks(mark_item);
    int rc = body(arg);
    fflush(nullptr);
    shared->hits[0] = hit_changes;
    shared->hits[1] = hit_transients;
    shared->hits[2] = hit_syslog;
    shared->rc = rc;
    shared->returned = 1;
    // An exit code keeps 8 bits: a failure whose low byte is 0 stays one.
    _exit(rc == 0 ? 0 : (rc & 0xff) ? rc & 0xff : 1);
  }
  if (group) setpgid(pid, pid);
  close(out[1]);
  if (prints[1] >= 0) close(prints[1]);
  int rd = out[0], pr = prints[0];
  fcntl(rd, F_SETFL, O_NONBLOCK);
  if (pr >= 0) fcntl(pr, F_SETFL, O_NONBLOCK);
  // Every stop signal interrupts the script (all are blocked here).
  sigset_t waited;
  run_stop_signals(&waited);
  sigaddset(&waited, SIGALRM); // our own is held off meanwhile: one sent
  sigaddset(&waited, SIGCHLD);
  int sfd = signalfd(-1, &waited, SFD_NONBLOCK | SFD_CLOEXEC);
  run_stop_hold(1);
  PyRelay relay(stdout, apart == nullptr);
  Printed printed;
  auto to_relay = [&](const char *p, size_t n) { relay.feed(p, n); };
  auto to_printed = [&](const char *p, size_t n) { printed.add(p, n); };
  int stop = run_stop_signal;
  long deadline = 0;
  bool killed = false, ended = false;
  int status = 0;
  auto interrupt = [&](int sig) {
    stop = sig;
    run_stop_signal = sig;
    kill(pid, SIGINT); // the script's KeyboardInterrupt
    deadline = now_ms() + kStopGraceMs;
  };
  if (stop) interrupt(stop);
  char buf[65536];
  while (!ended) {
    pollfd fds[3] = {{sfd, POLLIN, 0}, {rd, POLLIN, 0}, {pr, POLLIN, 0}};
    long wait = 200;
    if (stop && !killed) wait = std::max(0L, std::min(wait, deadline - now_ms()));
    poll(fds, 3, int(wait)); // a negative descriptor is not watched
    if (rd >= 0 && fds[1].revents) drain(rd, buf, sizeof buf, to_relay);
    if (pr >= 0 && fds[2].revents) drain(pr, buf, sizeof buf, to_printed);
    signalfd_siginfo si;
    while (sfd >= 0 && read(sfd, &si, sizeof si) == ssize_t(sizeof si))
      if (si.ssi_signo != SIGCHLD && !stop) interrupt(int(si.ssi_signo));
    if (sfd < 0) {
      // Without the descriptor the signals are taken as they come.
      timespec none{};
      int sig = sigtimedwait(&waited, nullptr, &none);
      if (sig > 0 && sig != SIGCHLD && !stop) interrupt(sig);
    }
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) ended = true;
    if (!ended && stop && !killed && now_ms() >= deadline) {
      if (group) kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  // What the child wrote before it ended; a process it left behind that
  // keeps writing is not waited for.
  for (int i = 0; rd >= 0 && i < 64 && drain(rd, buf, sizeof buf, to_relay) > 0; i++) {
  }
  for (int i = 0; pr >= 0 && i < 64 && drain(pr, buf, sizeof buf, to_printed) > 0; i++) {
  }
  if (rd >= 0) close(rd);
  if (pr >= 0) close(pr);
  end->started = relay.started();
  relay.finish();
  if (apart) printed.trace(apart);
  if (stop && group) kill(-pid, SIGKILL); // the sessions and whatever else it started
  if (sfd >= 0) close(sfd);
  run_stop_hold(0);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  end->returned = shared->returned;
  end->stop = stop;
  if (shared->returned) {
    end->rc = shared->rc;
    memcpy(end->hits, shared->hits, sizeof end->hits);
  }
  munmap(map, sizeof(Shared));
  return 0;
}

} // extern "C"
