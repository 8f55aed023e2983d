// What a Python script's child process writes on its standard output, taken
// apart into the results (python_child.cc).
#ifndef SCRIPTRUN_PYTHON_RELAY_H
#define SCRIPTRUN_PYTHON_RELAY_H
#include <cstdio>
#include <string>

// The child marks each element of its own with a NUL byte before and after
// it; every run of bytes between two marks is one piece. A piece that is
// well-formed XML content is written as it is; of one that is not, each
// line that is; everything else is character data (markup escaped,
// characters XML does not allow dropped, bad UTF-8 as U+FFFD), so no piece
// can close an element it did not open. A piece longer than kPieceMax is
// character data as it comes. The piece of one 0x01 byte
// that comes before the script runs opens python-script-results; finish()
// closes it.
// Without the element (the runner's own channel of a child whose prints go
// elsewhere) the start mark opens nothing, and, where answers are taken, a
// piece that begins with kAnswerMark is written as it is, without that
// byte: the SNMP answer.
class PyRelay {
public:
  static constexpr size_t kPieceMax = size_t(1) << 20;
  static constexpr char kAnswerMark = '\x02';
  // Text at the element's own level is split by an empty comment before a
  // run of it reaches this many bytes: readers refuse text nodes over
  // 10,000,000 bytes.
  static constexpr size_t kTextRunMax = 8000000;

  // Without the element: answers (kAnswerMark pieces) are taken only when
  // answers is set (the SNMP mode); of the rest only the runner's own
  // reports are written (pieces whose elements are ruz:error, ruz:warning,
  // progress-indicator or output, with no text beside them); any other
  // piece goes to refused (when set) and not to out.
  explicit PyRelay(FILE *out, bool element = true, bool answers = false)
      : out_(out), element_(element), answers_(answers) {}
  void set_refused(void (*fn)(void *ctx, const char *p, size_t n), void *ctx) {
    refused_ = fn;
    refused_ctx_ = ctx;
  }
  // Whether p is well-formed content made only of the runner's reports.
  static bool runner_report(const char *p, size_t n);
  void feed(const char *p, size_t n);
  // The last piece, and the element's end when it was opened.
  void finish();
  bool started() const { return started_; }
  // Whether p holds well-formed XML content: balanced, namespaces declared
  // in it, at most as deep as the results let it be.
  static bool well_formed(const char *p, size_t n);

private:
  void add(const char *p, size_t n);
  void end_piece();
  bool judged(const char *p, size_t n);
  void verbatim(const char *p, size_t n);
  void text(const char *p, size_t n);
  void text_end();
  void write_text(const char *p, size_t n);
  void room_for(size_t n);

  FILE *out_;
  std::string piece_, tail_;
  bool element_;
  bool answers_;
  void (*refused_)(void *, const char *, size_t) = nullptr;
  void *refused_ctx_ = nullptr;
  bool streaming_ = false; // the piece is over kPieceMax: character data
  bool raw_ = false;       // the piece is an answer: written as it comes
  bool started_ = false;
  bool open_ = false;
  size_t run_ = 0; // bytes of the text run at the element's level
};

#endif
