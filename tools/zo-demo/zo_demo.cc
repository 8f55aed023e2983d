// zo-demo: drives libzo's default handle from a small script.
//
//   zo-demo [--libzo OPTIONS] [--encoder-path DIR]... run [SCRIPT]...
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

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  fail("usage: zo-demo [--libzo options] [--encoder-path dir] run [script]");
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

} // namespace

int main(int argc, char **argv) {
  // Encoder paths first: "--libzo=encoder=NAME" loads the encoder while it is parsed.
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--encoder-path") == 0) {
      if (i + 1 >= argc) fail("missing value for --encoder-path");
      zo_encoder_path_add(argv[++i]);
    } else if (strncmp(argv[i], "--encoder-path=", 15) == 0) {
      zo_encoder_path_add(argv[i] + 15);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  argc = zo_parse_args(kept, argv);
  if (argc < 0) return 1;
  if (argc < 2 || strcmp(argv[1], "run") != 0) usage();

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
