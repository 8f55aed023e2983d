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
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "quarn/vorm.h"

#include "child_env.h"
#include "python.h"
#include "python_relay.h"
#include "rpc.h"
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
  bool other = false; // an element or text at the top that the runner does not write
  bool top_output = false;
};

// The runner's reports: ruz:error and ruz:warning (in the ruz namespace)
// with the leaves xerr writes, progress-indicator with its message, output
// with text alone.
void judge_start(void *ctx, const xmlChar *local, const xmlChar *prefix, const xmlChar *uri, int,
                 const xmlChar **, int, int, const xmlChar **) {
  Judge *j = static_cast<Judge *>(ctx);
  j->depth++;
  auto is = [](const xmlChar *a, const char *b) { return a && !xmlStrcmp(a, BAD_CAST b); };
  if (j->depth == 3) {
    bool ruz =
        is(prefix, "ruz") && is(uri, ns_ruz()) && (is(local, "error") || is(local, "warning"));
    bool plain = !prefix && (is(local, "progress-indicator") || is(local, "output"));
    if (!ruz && !plain) j->other = true;
    j->top_output = plain && is(local, "output");
  } else if (j->depth == 4) {
    bool leaf = false;
    for (const char *name :
         {"source-daemon", "message", "filename", "statement", "line-number", "column"})
      leaf = leaf || is(local, name);
    if (prefix || !leaf || j->top_output) j->other = true;
  } else if (j->depth > 4) {
    j->other = true;
  }
}

void judge_text(void *ctx, const xmlChar *text, int len) {
  Judge *j = static_cast<Judge *>(ctx);
  if (j->depth != 2) return;
  for (int i = 0; i < len; i++)
    if (!strchr(" \t\r\n", text[i])) j->other = true;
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
// Items the runner lists after the script's code ran (the arguments a
// completion offers) are left here, not sent on a channel the script can
// write too: pairs of NUL-terminated name and help.
constexpr size_t kItemsMax = size_t(1) << 20;
struct Shared {
  int returned;
  int rc;
  int hits[3];
  int items_over;
  size_t items_len;
  char items[kItemsMax];
};
Shared *g_shared;    // in the child
std::string g_items; // in the parent: the items of the last child

void mark_item(FILE *f, int) {
  fputc('\0', f);
  fflush(f);
}

} // namespace

namespace {

// p inside two elements, parsed without building anything: well-formed, and
// what its top holds.
bool judge(const char *p, size_t n, Judge &judge);

} // namespace

bool PyRelay::well_formed(const char *p, size_t n) {
  Judge j;
  return judge(p, n, j);
}

bool PyRelay::runner_report(const char *p, size_t n) {
  Judge j;
  return judge(p, n, j) && !j.other;
}

namespace {

bool judge(const char *p, size_t n, Judge &judge) {
  static const char pre[] = "<r><p>", post[] = "</p></r>";
  if (n > PyRelay::kPieceMax) return false;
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
  sax.characters = judge_text;
  sax.cdataBlock = judge_text;
  sax.serror = judge_quiet;
  xmlSAXHandlerPtr own = ctxt->sax;
  void *own_data = ctxt->userData;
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

} // namespace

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
  if (!element_ && answers_ && !raw_ && !streaming_ && piece_.empty() && n > 0 &&
      p[0] == kAnswerMark) {
    raw_ = true;
    p++;
    n--;
  }
  if (raw_) {
    fwrite(p, 1, n, out_);
    return;
  }
  if (streaming_) {
    if (element_) return text(p, n);
    if (refused_) refused_(refused_ctx_, p, n);
    return;
  }
  piece_.append(p, n);
  if (piece_.size() <= kPieceMax) return;
  streaming_ = true;
  std::string all;
  all.swap(piece_);
  if (element_)
    text(all.data(), all.size());
  else if (refused_)
    refused_(refused_ctx_, all.data(), all.size());
}

void PyRelay::end_piece() {
  if (raw_) {
    raw_ = false;
    return;
  }
  if (streaming_) {
    if (element_) text_end();
    tail_.clear();
    streaming_ = false;
    return;
  }
  if (piece_.empty()) return;
  if (!started_ && piece_.size() == 1 && piece_[0] == kStartMark[1]) {
    if (element_) xml_send_open(out_, &kResultsTag, XML_SEND_OPEN, nullptr);
    started_ = true;
    open_ = element_;
    run_ = 0;
  } else if (!element_) {
    // Only the runner's own reports: nothing else on its channel becomes
    // part of a document that is not the script's.
    if (runner_report(piece_.data(), piece_.size()))
      verbatim(piece_.data(), piece_.size());
    else if (refused_)
      refused_(refused_ctx_, piece_.data(), piece_.size());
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
int g_side = -1;    // in the child: the channel for what the runner writes into files

// A record on the side channel: its kind, a value, the length, then the
// bytes. What the parent takes of each kind, and how much.
constexpr size_t kSideHead = 9;
size_t side_max(char kind) {
  switch (kind) {
  case PY_SIDE_CHANGE:
  case PY_SIDE_TRANSIENT:
    return PY_SIDE_CHANGE_MAX;
  case PY_SIDE_TRACE:
  case PY_SIDE_SCRIPT_TRACE:
    return PY_SIDE_LINE_MAX;
  default:
    return 0;
  }
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The parent's end: records taken whole, each checked again here (the
// script can write on the channel too); a record no runner sends ends
// what is taken from it.
class SideReader {
public:
  void feed(const char *p, size_t n) {
    if (broken_) return;
    buf_.append(p, n);
    size_t at = 0;
    while (buf_.size() - at >= kSideHead) {
      char kind = buf_[at];
      uint32_t value, len;
      memcpy(&value, buf_.data() + at + 1, 4);
      memcpy(&len, buf_.data() + at + 5, 4);
      if (len > side_max(kind) || side_max(kind) == 0) {
        xerr_error("a Python script's child sent what its runner does not send");
        broken_ = true;
        buf_.clear();
        return;
      }
      if (buf_.size() - at - kSideHead < len) break;
      take(kind, value, buf_.data() + at + kSideHead, len);
      at += kSideHead + len;
    }
    buf_.erase(0, at);
  }

private:
  static void take(char kind, uint32_t value, const char *p, size_t n) {
    if (kind == PY_SIDE_CHANGE || kind == PY_SIDE_TRANSIENT) {
      commit_take_change(kind == PY_SIDE_TRANSIENT, p, n);
      return;
    }
    // One line: no line break or other control character of its own.
    std::string line(p, n);
    for (char &c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (kind == PY_SIDE_SCRIPT_TRACE) {
      vormExtTraceCallback(line.c_str());
    } else {
      unsigned flag = value & TRACE_ALL;
      ctrace(trace_file, flag ? flag : TR_EVENTS, "%s", line.c_str());
    }
  }

  std::string buf_;
  bool broken_ = false;
};

// In the child, before the script runs: only standard input, output and
// error, the channels to the runner and the interactive channel stay open;
// nothing left of the parent's (its trace file, the change files, the
// configuration copy, the scripts, sessions) is used through a stale or
// reused descriptor.
void child_keep_only(std::vector<int> keep) {
  fflush(nullptr);
  if (trace_file) {
    if (trace_file->tf_stream) fclose(trace_file->tf_stream);
    trace_file->tf_stream = nullptr;
    trace_file->tf_fd = -1;
    trace_file->tf_file_enabled = 0;
  }
  vormTraceToFile(nullptr);
  commit_results_forget();
  js_session_forget_all();
  closelog();
  if (input_fd >= 0) keep.push_back(input_fd);
  js_close_fds_except(keep.data(), keep.size());
}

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

int python_child_item(const char *name, const char *help) {
  if (!g_shared || !name) return -1;
  size_t a = strlen(name) + 1, b = strlen(help ? help : "") + 1, at = g_shared->items_len;
  if (at > kItemsMax || kItemsMax - at < a + b) {
    g_shared->items_over = 1;
    return -1;
  }
  memcpy(g_shared->items + at, name, a);
  memcpy(g_shared->items + at + a, help ? help : "", b);
  g_shared->items_len = at + a + b;
  return 0;
}

void python_child_items(void (*fn)(void *ctx, const char *name, const char *help), void *ctx) {
  const std::string &all = g_items;
  for (size_t at = 0; at < all.size();) {
    size_t a = all.find('\0', at);
    size_t b = a == std::string::npos ? a : all.find('\0', a + 1);
    if (b == std::string::npos) break;
    fn(ctx, all.c_str() + at, all.c_str() + a + 1);
    at = b + 1;
  }
}

int python_child_side(void) {
  return g_side;
}

int python_child_send(char kind, uint32_t value, const char *p, size_t n) {
  if (g_side < 0 || n > side_max(kind)) return -1;
  // A record goes out whole, whichever thread of the script sends it.
  static std::mutex one;
  std::lock_guard<std::mutex> hold(one);
  char head[kSideHead];
  uint32_t len = uint32_t(n);
  head[0] = kind;
  memcpy(head + 1, &value, 4);
  memcpy(head + 5, &len, 4);
  return write_all(g_side, head, sizeof head) && write_all(g_side, p, n) ? 0 : -1;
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
  // side: what the runner in the child has this process write into files.
  int out[2], prints[2] = {-1, -1}, side[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) {
    munmap(map, sizeof(Shared));
    return -1;
  }
  auto close_pipes = [&] {
    for (int fd : {out[0], out[1], prints[0], prints[1], side[0], side[1]})
      if (fd >= 0) close(fd);
  };
  if ((apart && pipe2(prints, O_CLOEXEC) != 0) || pipe2(side, O_CLOEXEC) != 0) {
    close_pipes();
    munmap(map, sizeof(Shared));
    return -1;
  }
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
    std::vector<int> keep;
    if (apart) {
      // The runner writes through stdout on a descriptor of its own (not
      // inherited by what the script starts); descriptor 1, what the
      // script and its processes print, goes elsewhere.
      int own = fcntl(out[1], F_DUPFD_CLOEXEC, 3);
      FILE *f = own >= 0 ? fdopen(own, "w") : nullptr;
      if (!f || dup2(prints[1], STDOUT_FILENO) < 0) _exit(1);
      g_script_out = stdout;
      stdout = f;
      keep.push_back(own);
    } else {
      dup2(out[1], STDOUT_FILENO);
    }
    g_side = fcntl(side[1], F_DUPFD_CLOEXEC, 3);
    if (g_side < 0) _exit(1);
    keep.push_back(g_side);
    close_pipes();
    child_keep_only(keep);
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
  close(side[1]);
  int rd = out[0], pr = prints[0], sd = side[0];
  fcntl(rd, F_SETFL, O_NONBLOCK);
  if (pr >= 0) fcntl(pr, F_SETFL, O_NONBLOCK);
  fcntl(sd, F_SETFL, O_NONBLOCK);
  SideReader sides;
  // Every stop signal interrupts the script (all are blocked here).
  sigset_t waited;
  run_stop_signals(&waited);
  sigaddset(&waited, SIGALRM); // our own is held off meanwhile: one sent
  sigaddset(&waited, SIGCHLD);
  int sfd = signalfd(-1, &waited, SFD_NONBLOCK | SFD_CLOEXEC);
  run_stop_hold(1);
  // SNMP answers only in SNMP mode.
  PyRelay relay(stdout, apart == nullptr, mode_name && !strcmp(mode_name, "snmp"));
  Printed printed;
  relay.set_refused(
      [](void *ctx, const char *p, size_t n) { static_cast<Printed *>(ctx)->add(p, n); }, &printed);
  auto to_relay = [&](const char *p, size_t n) { relay.feed(p, n); };
  auto to_printed = [&](const char *p, size_t n) { printed.add(p, n); };
  auto to_sides = [&](const char *p, size_t n) { sides.feed(p, n); };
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
    pollfd fds[4] = {{sfd, POLLIN, 0}, {rd, POLLIN, 0}, {pr, POLLIN, 0}, {sd, POLLIN, 0}};
    long wait = 200;
    if (stop && !killed) wait = std::max(0L, std::min(wait, deadline - now_ms()));
    poll(fds, 4, int(wait)); // a negative descriptor is not watched
    // Changes before the output that follows them: the side first.
    if (sd >= 0 && fds[3].revents) drain(sd, buf, sizeof buf, to_sides);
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
  for (int i = 0; sd >= 0 && i < 1024 && drain(sd, buf, sizeof buf, to_sides) > 0; i++) {
  }
  for (int i = 0; rd >= 0 && i < 64 && drain(rd, buf, sizeof buf, to_relay) > 0; i++) {
  }
  for (int i = 0; pr >= 0 && i < 64 && drain(pr, buf, sizeof buf, to_printed) > 0; i++) {
  }
  if (rd >= 0) close(rd);
  if (pr >= 0) close(pr);
  // Whatever is left running of the script's cannot reach the files now.
  if (sd >= 0) close(sd);
  end->started = relay.started();
  relay.finish();
  if (apart) printed.trace(apart);
  if (stop && group) kill(-pid, SIGKILL); // the sessions and whatever else it started
  if (sfd >= 0) close(sfd);
  run_stop_hold(0);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  end->returned = shared->returned;
  end->stop = stop;
  g_items.assign(shared->items, std::min(shared->items_len, kItemsMax));
  if (shared->items_over) xerr_error("more items than the runner takes (%zu bytes)", kItemsMax);
  if (shared->returned) {
    end->rc = shared->rc;
    memcpy(end->hits, shared->hits, sizeof end->hits);
  }
  munmap(map, sizeof(Shared));
  return 0;
}

} // extern "C"
