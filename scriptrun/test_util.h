// Helpers of the scriptrun unit tests: standard output and the trace file
// captured into files.
#ifndef SCRIPTRUN_TEST_UTIL_H
#define SCRIPTRUN_TEST_UTIL_H
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "scriptrun.h"

inline std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Standard output and the trace file of one test, in a scratch folder.
class Capture {
public:
  Capture() {
    char tmpl[] = "/tmp/srunitXXXXXX";
    dir_ = mkdtemp(tmpl);
    trace_path_ = dir_ + "/trace.log";
    trace_file = trace_file_open(nullptr, trace_path_.c_str(), 1 << 20, 1);
    trace_flag_set(trace_file, TR_EVENTS);
    source_daemon_name = "commit-script";
    fflush(stdout);
    saved_ = dup(1);
    out_path_ = dir_ + "/out.xml";
    FILE *f = fopen(out_path_.c_str(), "w");
    dup2(fileno(f), 1);
    fclose(f);
  }
  ~Capture() {
    restore();
    trace_file_close(trace_file);
    trace_file = nullptr;
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) {
    }
  }
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string out() {
    fflush(stdout);
    return slurp(out_path_);
  }
  // Standard output wrapped in one element, parsed.
  xmlDocPtr doc() {
    std::string text = "<r>" + out() + "</r>";
    return xmlReadMemory(text.data(), int(text.size()), "out", nullptr, XML_PARSE_NONET);
  }
  std::string trace() {
    trace_file_flush(trace_file);
    return slurp(trace_path_);
  }
  const std::string &dir() const { return dir_; }

private:
  std::string dir_, trace_path_, out_path_;
  int saved_ = -1;
};
#endif
