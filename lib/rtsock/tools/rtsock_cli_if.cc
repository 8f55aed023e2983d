// rtsock-cli: the interface commands (lookups, requests, the tracker).
// Lookups print their text or "-1 errno=NAME(N)", requests "result=0" or
// "result=NAME(N)".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <quarn/rts_sys.h>
#include <quarn/rtslib_if.h>

#include "errno_name.h"
#include "rtsock_cli_if.h"

namespace {

struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::vector<std::string>> opt; // --name -> values
  bool has(const std::string &k) const { return opt.count(k) > 0; }
  std::string get(const std::string &k) const {
    auto it = opt.find(k);
    return it == opt.end() || it->second.empty() ? "" : it->second.back();
  }
};

[[noreturn]] void usage_exit(const char *msg) {
  fprintf(stderr, "rtsock-cli: %s\n", msg);
  exit(2);
}

uint32_t num(const std::string &s, uint32_t max = 0xffffffffu) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (errno || s.empty() || *end || s[0] == '-' || v > max) usage_exit(("bad number " + s).c_str());
  return (uint32_t)v;
}

std::string err_text(int e) {
  std::string t = rtstools::errno_text(e); // errno=NAME(N)
  return t.substr(strlen("errno="));
}

int lookup_result(int r, const std::string &text) {
  if (r == -1) {
    printf("-1 %s\n", rtstools::errno_text(errno).c_str());
    return 1;
  }
  printf("%s\n", text.c_str());
  return 0;
}

int request_result(int r) {
  if (r == 0) {
    printf("result=0\n");
    return 0;
  }
  if (r == -1)
    printf("result=-1 %s\n", rtstools::errno_text(errno).c_str());
  else
    printf("result=%s\n", err_text(r).c_str());
  return 1;
}

int socket_of(const std::string &kind) {
  if (kind == "unix") return socket(AF_UNIX, SOCK_STREAM, 0);
  if (kind == "inet") return socket(AF_INET, SOCK_DGRAM, 0);
  if (kind == "inet6") return socket(AF_INET6, SOCK_DGRAM, 0);
  usage_exit("--socket unix|inet|inet6 expected");
}

} // namespace

const char *const kIfCommands[] = {"ifname",         "ifindex",        "lr",        "underlying",
                                   "subset-iif-get", "subset-iif-set", "setsendif", "nametoindex",
                                   "indextoname",    nullptr};

bool is_if_command(const std::string &cmd) {
  for (const char *const *c = kIfCommands; *c; c++)
    if (cmd == *c) return true;
  return false;
}

int if_main(int argc, char **argv) {
  std::string cmd = argv[1];
  Args a;
  for (int i = 2; i < argc; i++) {
    std::string s = argv[i];
    if (s == "--clear") {
      a.opt[s].push_back("1");
    } else if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
      if (i + 1 >= argc) usage_exit((s + " needs a value").c_str());
      a.opt[s].push_back(argv[++i]);
    } else {
      a.pos.push_back(s);
    }
  }
  auto need = [&](size_t n) {
    if (a.pos.size() != n) usage_exit(("wrong arguments for " + cmd).c_str());
  };
  char buf[RTSLIB_IFNAME_LEN + 1] = {};
  if (cmd == "ifname") {
    need(1);
    uint32_t size =
        a.has("--bufsize") ? num(a.get("--bufsize"), RTSLIB_IFNAME_LEN) : RTSLIB_IFNAME_LEN;
    int r = ifl_getnamebyifindex(num(a.pos[0]), buf, size);
    return lookup_result(r, buf);
  }
  if (cmd == "ifindex" || cmd == "lr") {
    need(1);
    int r = cmd == "ifindex" ? ifl_getindexbyifname(a.pos[0].c_str())
                             : ifl_getlrindexbyifindex(num(a.pos[0]));
    return lookup_result(r, std::to_string(r));
  }
  if (cmd == "underlying") {
    need(1);
    int r = ifl_get_underlying_device_byifindex(num(a.pos[0]), buf, RTSLIB_IFNAME_LEN);
    return lookup_result(r, buf);
  }
  if (cmd == "subset-iif-get") {
    need(2);
    uint8_t v = 0;
    int r = ifl_get_subset_iif(num(a.pos[0]), num(a.pos[1]), &v);
    if (r == 0) {
      printf("result=0 value=%u\n", v);
      return 0;
    }
    return request_result(r);
  }
  if (cmd == "subset-iif-set") {
    need(3);
    return request_result(
        ifl_set_subset_iif(num(a.pos[0]), num(a.pos[1]), (uint8_t)num(a.pos[2], 255)));
  }
  if (cmd == "setsendif") {
    need(0);
    int s = socket_of(a.get("--socket"));
    if (s < 0) {
      printf("socket: %s\n", rtstools::errno_text(errno).c_str());
      return 1;
    }
    int r = ifl_setsendifbyifindex(s, num(a.get("--index")));
    int level, opt;
    uint32_t idx;
    std::string text = "0";
    if (r == 0 && rts_sys_send_ifl_recorded(s, &level, &opt, &idx) == 0)
      text += " level=" + std::to_string(level) + " option=" + std::to_string(opt) +
              " index=" + std::to_string(idx);
    close(s);
    return lookup_result(r, text);
  }
  if (cmd == "nametoindex") {
    need(1);
    unsigned idx = rtslib_if_nametoindex(a.pos[0].c_str());
    return lookup_result(idx ? (int)idx : -1, std::to_string(idx));
  }
  if (cmd == "indextoname") {
    need(1);
    char *p = rtslib_if_indextoname(num(a.pos[0]), buf);
    return lookup_result(p ? 0 : -1, buf);
  }
  usage_exit("unknown command");
}
