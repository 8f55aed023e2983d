// zo-demo: drives libzo's default handle from a small script.
//
//   zo-demo [--libzo OPTIONS] [--encoder-path DIR]... [--force-color] COMMAND ...
//
// Commands:
//   run [SCRIPT]...                 run a script (below)
//   emit FORMAT ARG...              zo_emit, then zo_finish
//   emit-doc PATH FORMAT ARG...     open the levels of PATH ("top/items[]/item": a container,
//                                   a list, an instance of it), emit, zo_finish
//   warnx FORMAT ARG... | warn CODE FORMAT ARG... | errx STATUS FORMAT ARG...
//   message FORMAT ARG... | error FORMAT ARG... | emit-warnx FORMAT ARG...
//   emit-warn CODE FORMAT ARG... | emit-errx STATUS FORMAT ARG...
// In FORMAT, "\n" and "\t" stand for a newline and a tab.
// Typed arguments: i:N (int), u:N (unsigned), l:N, ul:N, ll:N, ull:N, z:N (size_t),
// c:X (a character), s:TEXT, ws:TEXT (a wide string), null (a null string), d:F (double),
// Ld:F (long double). At most six. Integers and pointers are passed as 64-bit words, which
// reads back as the narrower type on x86_64.
//
// A script is a list of commands separated by ";" or newlines:
//   oc NAME | ocd NAME | cc [NAME]     open (do-the-right-thing) / close a container
//   ol NAME | old NAME | cl [NAME]     the same for lists
//   oi NAME | oid NAME | ci [NAME]     the same for instances
//   om NAME | cm [NAME]                open / close a marker
//   attr NAME VALUE                    XML attribute for the next element
//   version TEXT                       zo_set_version
//   depth N                            zo_set_depth
//   options STRING                     zo_set_options
//   dump                               zo_dump_stack
//   flush | finish
// Without a script, "run" writes a small sample document.
#include <quarn/zo.h>

#include "zo_private.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char sample[] = "oc top; oi item; ci item; oi item; ci item; cc top; finish";

struct command {
  std::string op;
  std::vector<std::string> args;
};

[[noreturn]] void fail(const std::string &msg) {
  fprintf(stderr, "zo-demo: %s\n", msg.c_str());
  exit(1);
}

[[noreturn]] void usage() {
  fail("usage: zo-demo [--libzo options] [--encoder-path dir] [--force-color] command ...");
}

struct syntax {
  const char *op;
  int min_args;
  int max_args;
};

constexpr syntax syntaxes[] = {
    {"oc", 1, 1},   {"ocd", 1, 1},   {"cc", 0, 1},      {"ol", 1, 1},    {"old", 1, 1},
    {"cl", 0, 1},   {"oi", 1, 1},    {"oid", 1, 1},     {"ci", 0, 1},    {"om", 1, 1},
    {"cm", 0, 1},   {"attr", 2, 2},  {"version", 1, 1}, {"depth", 1, 1}, {"options", 1, 1},
    {"dump", 0, 0}, {"flush", 0, 0}, {"finish", 0, 0},
};

std::vector<command> parse(const std::string &script) {
  std::vector<command> out;
  std::string line;
  std::string text = script;
  for (char &c : text)
    if (c == '\n') c = ';';
  std::istringstream lines(text);
  while (std::getline(lines, line, ';')) {
    std::istringstream words(line);
    command cmd;
    if (!(words >> cmd.op)) continue;
    for (std::string w; words >> w;)
      cmd.args.push_back(w);
    const syntax *sp = nullptr;
    for (const auto &s : syntaxes)
      if (cmd.op == s.op) sp = &s;
    if (!sp) fail("unknown command '" + cmd.op + "'");
    int n = static_cast<int>(cmd.args.size());
    if (n < sp->min_args || n > sp->max_args)
      fail("wrong number of arguments for '" + cmd.op + "'");
    if (cmd.op == "depth") {
      char *ep;
      strtol(cmd.args[0].c_str(), &ep, 10);
      if (*ep || cmd.args[0].empty()) fail("'depth' needs a number");
    }
    out.push_back(std::move(cmd));
  }
  return out;
}

void run(const command &c) {
  const char *a0 = c.args.empty() ? nullptr : c.args[0].c_str();
  const std::string &op = c.op;
  if (op == "oc")
    zo_open_container(a0);
  else if (op == "ocd")
    zo_open_container_d(a0);
  else if (op == "cc")
    a0 ? zo_close_container(a0) : zo_close_container_d();
  else if (op == "ol")
    zo_open_list(a0);
  else if (op == "old")
    zo_open_list_d(a0);
  else if (op == "cl")
    a0 ? zo_close_list(a0) : zo_close_list_d();
  else if (op == "oi")
    zo_open_instance(a0);
  else if (op == "oid")
    zo_open_instance_d(a0);
  else if (op == "ci")
    a0 ? zo_close_instance(a0) : zo_close_instance_d();
  else if (op == "om")
    zo_open_marker(a0);
  else if (op == "cm")
    zo_close_marker(a0);
  else if (op == "attr")
    zo_attr(a0, "%s", c.args[1].c_str());
  else if (op == "version")
    zo_set_version(a0);
  else if (op == "depth")
    zo_set_depth(nullptr, atoi(a0));
  else if (op == "options")
    zo_set_options(nullptr, a0);
  else if (op == "dump")
    zo_dump_stack(nullptr);
  else if (op == "flush")
    zo_flush();
  else if (op == "finish")
    zo_finish();
}

// Typed arguments
enum arg_class { ARG_WORD, ARG_DOUBLE, ARG_LDOUBLE };
struct typed_arg {
  arg_class cls = ARG_WORD;
  uint64_t word = 0;
  double d = 0;
  long double ld = 0;
};
constexpr size_t max_args = 6;

std::vector<std::string> str_store;
std::vector<std::wstring> wstr_store;

long long parse_int(const std::string &text, const std::string &arg) {
  char *ep;
  errno = 0;
  long long v = strtoll(text.c_str(), &ep, 0);
  if (text.empty() || *ep || errno) fail("bad number in argument '" + arg + "'");
  return v;
}

std::vector<typed_arg> parse_args(char **argv, int argc) {
  zo_resolve(nullptr); // sets up libzo's locale, which "ws:" converts with
  if (static_cast<size_t>(argc) > max_args) fail("at most six arguments");
  std::vector<typed_arg> out;
  str_store.reserve(argc);
  wstr_store.reserve(argc);
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    typed_arg t;
    size_t colon = a.find(':');
    std::string type = a.substr(0, colon);
    std::string val = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (a == "null") {
      t.word = 0;
    } else if (colon == std::string::npos) {
      fail("argument without a type: '" + a + "'");
    } else if (type == "i" || type == "l" || type == "ll" || type == "z") {
      t.word = static_cast<uint64_t>(parse_int(val, a));
    } else if (type == "u" || type == "ul" || type == "ull") {
      char *ep;
      errno = 0;
      t.word = strtoull(val.c_str(), &ep, 0);
      if (val.empty() || *ep || errno) fail("bad number in argument '" + a + "'");
    } else if (type == "c") {
      if (val.size() != 1) fail("'c:' takes one character");
      t.word = static_cast<unsigned char>(val[0]);
    } else if (type == "s") {
      str_store.push_back(val);
      t.word = reinterpret_cast<uintptr_t>(str_store.back().c_str());
    } else if (type == "ws") {
      std::wstring w(val.size() + 1, L'\0');
      mbstate_t st{};
      const char *src = val.c_str();
      size_t n = mbsrtowcs(w.data(), &src, w.size(), &st);
      if (n == static_cast<size_t>(-1)) fail("'ws:' text is not valid in this locale");
      w.resize(n);
      wstr_store.push_back(w);
      t.word = reinterpret_cast<uintptr_t>(wstr_store.back().c_str());
    } else if (type == "d") {
      t.cls = ARG_DOUBLE;
      t.d = strtod(val.c_str(), nullptr);
    } else if (type == "Ld") {
      t.cls = ARG_LDOUBLE;
      t.ld = strtold(val.c_str(), nullptr);
    } else {
      fail("unknown argument type '" + type + "'");
    }
    out.push_back(t);
  }
  return out;
}

enum op_kind {
  OP_EMIT,
  OP_WARNX,
  OP_WARN,
  OP_ERRX,
  OP_MESSAGE,
  OP_ERROR,
  OP_EMIT_WARNX,
  OP_EMIT_WARN,
  OP_EMIT_ERRX
};

struct invoker {
  op_kind op;
  const char *fmt;
  int number; // exit status or error code
  template <typename... T> int operator()(T... xs) const {
    switch (op) {
    case OP_EMIT:
      return zo_emit(fmt, xs...);
    case OP_WARNX:
      zo_warnx(fmt, xs...);
      return 0;
    case OP_WARN:
      zo_warn_c(number, fmt, xs...);
      return 0;
    case OP_ERRX:
      zo_errx(number, fmt, xs...);
    case OP_MESSAGE:
      zo_message(fmt, xs...);
      return 0;
    case OP_ERROR:
      zo_error(fmt, xs...);
      return 0;
    case OP_EMIT_WARNX:
      zo_emit_warnx(fmt, xs...);
      return 0;
    case OP_EMIT_WARN:
      zo_emit_warn_c(number, fmt, xs...);
      return 0;
    case OP_EMIT_ERRX:
      zo_emit_errx(number, fmt, xs...);
    }
    return 0;
  }
};

template <typename... T>
int call_with(const invoker &fn, const std::vector<typed_arg> &a, size_t k, T... acc) {
  if constexpr (sizeof...(T) >= max_args) {
    return fn(acc...);
  } else {
    if (k == a.size()) return fn(acc...);
    switch (a[k].cls) {
    case ARG_DOUBLE:
      return call_with(fn, a, k + 1, acc..., a[k].d);
    case ARG_LDOUBLE:
      return call_with(fn, a, k + 1, acc..., a[k].ld);
    default:
      return call_with(fn, a, k + 1, acc..., a[k].word);
    }
  }
}

void open_path(const std::string &path) {
  bool after_list = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string seg =
        path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg.empty()) fail("empty level in path '" + path + "'");
    if (seg.size() > 2 && seg.compare(seg.size() - 2, 2, "[]") == 0) {
      zo_open_list(seg.substr(0, seg.size() - 2).c_str());
      after_list = true;
    } else if (after_list) {
      zo_open_instance(seg.c_str());
      after_list = false;
    } else {
      zo_open_container(seg.c_str());
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
}

// "\n" and "\t" in a FORMAT are a newline and a tab (as the shell cannot type them
// easily); every other backslash is left for libzo.
std::string unescape(const char *text) {
  std::string out;
  for (const char *cp = text; *cp; cp++) {
    if (cp[0] == '\\' && (cp[1] == 'n' || cp[1] == 't')) {
      out += cp[1] == 'n' ? '\n' : '\t';
      cp++;
    } else {
      out += *cp;
    }
  }
  return out;
}

int number_arg(const char *text) {
  char *ep;
  long v = strtol(text, &ep, 10);
  if (!*text || *ep) fail(std::string("not a number: '") + text + "'");
  return static_cast<int>(v);
}

// Runs a command other than "run"; returns the exit status.
int run_call(int argc, char **argv) {
  std::string cmd = argv[1];
  struct entry {
    const char *name;
    op_kind op;
    bool number;
  };
  static const entry entries[] = {
      {"emit", OP_EMIT, false},          {"emit-doc", OP_EMIT, false},
      {"warnx", OP_WARNX, false},        {"warn", OP_WARN, true},
      {"errx", OP_ERRX, true},           {"message", OP_MESSAGE, false},
      {"error", OP_ERROR, false},        {"emit-warnx", OP_EMIT_WARNX, false},
      {"emit-warn", OP_EMIT_WARN, true}, {"emit-errx", OP_EMIT_ERRX, true},
  };
  const entry *e = nullptr;
  for (const auto &x : entries)
    if (cmd == x.name) e = &x;
  if (!e) usage();
  int i = 2;
  const char *path = nullptr;
  if (cmd == "emit-doc") {
    if (argc <= i) usage();
    path = argv[i++];
  }
  int number = 0;
  if (e->number) {
    if (argc <= i) usage();
    number = number_arg(argv[i++]);
  }
  if (argc <= i) usage();
  std::string fmt_text = unescape(argv[i++]);
  const char *fmt = fmt_text.c_str();
  std::vector<typed_arg> args = parse_args(argv + i, argc - i);

  if (path) open_path(path);
  int rc = call_with(invoker{e->op, fmt, number}, args, 0);
  if (e->op == OP_EMIT) {
    if (zo_finish() < 0) rc = -1;
    return rc < 0 ? 1 : 0;
  }
  zo_finish();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // Encoder paths first: "--libzo=encoder=NAME" loads the encoder while it is parsed.
  int kept = 1;
  bool force_color = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--encoder-path") == 0) {
      if (i + 1 >= argc) fail("missing value for --encoder-path");
      zo_encoder_path_add(argv[++i]);
    } else if (strcmp(argv[i], "--force-color") == 0) {
      force_color = true;
    } else if (strncmp(argv[i], "--encoder-path=", 15) == 0) {
      zo_encoder_path_add(argv[i] + 15);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  argc = zo_parse_args(kept, argv);
  if (argc < 0) return 1;
  if (argc < 2) usage();
  if (force_color) zo_set_flags(nullptr, ZOF_COLOR);
  if (strcmp(argv[1], "run") != 0) {
    int status = run_call(argc, argv);
    fflush(stdout);
    return status;
  }

  std::string script;
  for (int i = 2; i < argc; i++)
    script += std::string(argv[i]) + ";";
  if (argc == 2) script = sample;

  for (const auto &cmd : parse(script))
    run(cmd);

  // What the script left buffered still goes out (no encoder operation is sent for it).
  zo_write_out(zo_resolve(nullptr));
  fflush(stdout);
  return 0;
}
