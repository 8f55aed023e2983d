// Stand-in of the SSH client or server as a plug-in host. It supplies the
// registration functions (each records its hook in call order), the
// utility-library functions (stubs that print their words) and its own
// version record; it dlopens a plug-in, calls cvplugins_register and then
// one hook.
//   HOST --plugin SO --list
//   HOST --plugin SO [--null-args] [--null-result] --call HOOK ARG...
// ARG: an int, NULL, @inet / @inet6 / @unix (a fresh loopback socket), or a
// text. Prints "rc=R result=V", then " errno=NAME" when the hook set errno
// and " sockopt=LEVEL/OPT:VALUE" per option recorded on an @ socket.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/cvplugin.h"
#include "quarn/rts_sys.h"

#ifndef SSH_HOST_WHAT_LINE
// Used when the build sets no text of its own. main copies it to offset 222 of the 1860-byte
// record, which leaves 1638 bytes with the final NUL.
#define SSH_HOST_WHAT_LINE "ssh-host what-line"
#endif

namespace {

struct Registration {
  std::string reg;  // registration function
  std::string hook; // hook name without _hook
  cvplugin_hook_t fn;
};
// Filled through record() while cvplugins_register runs. main later keeps a pointer to one
// element, so nothing may be added after the lookup.
std::vector<Registration> g_regs;

int record(const char *reg, const char *hook, cvplugin_hook_t fn) {
  g_regs.push_back({std::string("libquarn_plugin_") + reg + "_register", hook, fn});
  return 0;
}

// Shows a word as signed, so one with all bits set prints as -1 and a null pointer as 0.
long num(uintptr_t w) {
  return static_cast<long>(static_cast<intptr_t>(w));
}

const char *text(const char *s) {
  return s ? s : "NULL";
}

// A loopback socket of the family the word names.
int loopback_socket(const std::string &kind) {
  if (kind == "@inet") {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, which lets the kernel pick a free one at bind, so parallel runs don't
    // collide.
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
  } else if (kind == "@inet6") {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
  } else if (kind == "@unix") {
    // Left unbound, so there is no socket path to create or remove.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd >= 0) return fd;
  }
  // A failed call and an unknown @ word both end the program here, so the caller can use the
  // descriptor without a check.
  fprintf(stderr, "ssh-host: cannot make socket %s: %s\n", kind.c_str(), strerror(errno));
  exit(1);
}

} // namespace

extern "C" {

// Default visibility keeps the symbol exportable even if the build hides others. All zero until
// main writes the what-line into it.
__attribute__((visibility("default"))) unsigned char sw_version[1860] = {};

// Turns one pair of a registration list into a function. The pair (foo, bar) defines
// libquarn_plugin_foo_register, which stores that name, the hook name bar and the pointer it was
// given.
#define HOST_DEFINE_REGISTRATION(reg, hook)                                                        \
  int libquarn_plugin_##reg##_register(cvplugin_hook_t fn) {                                       \
    return record(#reg, #hook, fn);                                                                \
  }
#ifdef SSH_HOST_SERVER
// The server and the client offer different sets of registration functions. With SSH_HOST_NO_GNI
// the client also leaves out the one in the GNI list, so a plug-in can be tried on a host that
// lacks it.
VRFSHIMD_REGISTRATIONS(HOST_DEFINE_REGISTRATION)
#else
VRFSHIM_REGISTRATIONS(HOST_DEFINE_REGISTRATION)
#ifndef SSH_HOST_NO_GNI
VRFSHIM_REGISTRATION_GNI(HOST_DEFINE_REGISTRATION)
#endif
#endif

// Utility-library stubs: each prints its name and words.
int rresvport_sock(uintptr_t a, uintptr_t b, uintptr_t c) {
  printf("rresvport_sock %ld %ld %ld\n", num(a), num(b), num(c));
  return 0;
}
// Pointers are printed as numbers. *res is left untouched although the answer is 0, so no address
// list comes back from here.
int getaddrinfo_rt(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res, uintptr_t extra) {
  printf("getaddrinfo_rt %s %s %ld %ld %ld\n", text(node), text(service),
         num(reinterpret_cast<uintptr_t>(hints)), num(reinterpret_cast<uintptr_t>(res)),
         num(extra));
  return 0;
}
int getnameinfo_rt(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                   char *serv, socklen_t servlen, int flags, uintptr_t extra) {
  printf("getnameinfo_rt %ld %u %ld %u %ld %u %d %ld\n", num(reinterpret_cast<uintptr_t>(sa)),
         salen, num(reinterpret_cast<uintptr_t>(host)), hostlen,
         num(reinterpret_cast<uintptr_t>(serv)), servlen, flags, num(extra));
  return 0;
}
int fips_level(void) {
  printf("fips_level\n");
  return 1;
}
// The fixed 3 differs from the 0 and 1 that the other stubs return, so it can be recognised in the
// result of a hook that passes it on.
int login_lock_attempts_update(uintptr_t w) {
  printf("login_lock_attempts_update %ld\n", num(w));
  return 3;
}
int login_lock_is_secure_tty(void) {
  printf("login_lock_is_secure_tty\n");
  return 1;
}
void login_lock_add(uintptr_t a, uintptr_t b) {
  printf("login_lock_add %ld %ld\n", num(a), num(b));
}
void delete_env_file(void) {
  printf("delete_env_file\n");
}
void delete_perm_file(void) {
  printf("delete_perm_file\n");
}
// Prints nothing, unlike the other stubs. The text is cut to fit size, and the answer is 0 even
// then.
int snmp_sys_oid_read(char *buf, size_t size) {
  snprintf(buf, size, "1.3.6.1.4.1.%s.1.1.2", QUARN_ENTERPRISE_NUMBER);
  return 0;
}

} // extern "C"

int main(int argc, char **argv) {
  // An array and not a pointer, so that sizeof in the copy below counts the text and its NUL.
  const char what[] = SSH_HOST_WHAT_LINE;
  memcpy(sw_version + 222, what, sizeof what);
  // Line buffering even into a pipe: lines of the stubs are out before a hook that ends the
  // process or writes to the descriptor itself.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string plugin, call;
  bool list = false, null_args = false, null_result = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (a == "--list") {
      list = true;
    } else if (a == "--null-args") {
      null_args = true;
    } else if (a == "--null-result") {
      null_result = true;
    } else if (a == "--call" && i + 1 < argc) {
      call = argv[++i];
      // All words after the hook name belong to the hook, even those that start with dashes, so
      // the host's own options must come before --call.
      words.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "what-line") {
      printf("%s\n", what);
      return 0;
    } else {
      fprintf(stderr,
              "usage: %s --plugin SO (--list | [--null-args] [--null-result] --call HOOK "
              "ARG...)\n",
              argv[0]);
      return 2;
    }
  }
  if (plugin.empty() || (!list && call.empty())) {
    fprintf(stderr, "%s: --plugin and --list or --call are needed\n", argv[0]);
    return 2;
  }
  // RTLD_NOW makes a plug-in that needs a function this host lacks fail here, with its name in
  // dlerror, and not later inside a hook.
  void *so = dlopen(plugin.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!so) {
    fprintf(stderr, "%s: %s\n", argv[0], dlerror());
    return 1;
  }
  auto reg = reinterpret_cast<int (*)(void)>(dlsym(so, "cvplugins_register"));
  if (!reg) {
    fprintf(stderr, "%s: no cvplugins_register: %s\n", argv[0], dlerror());
    return 1;
  }
  // The result only decides the exit status of --list. With --call the hook is still looked up and
  // run after a failed registration.
  int rr = reg();
  if (list) {
    for (const auto &r : g_regs)
      printf("%s\n", r.reg.c_str());
    return rr == 0 ? 0 : 1;
  }
  const Registration *target = nullptr;
  // The loop doesn't stop at a match, so of several registrations under one hook name the last is
  // called.
  for (const auto &r : g_regs)
    if (r.hook == call) target = &r;
  if (!target) {
    fprintf(stderr, "%s: no hook %s registered\n", argv[0], call.c_str());
    return 1;
  }
  std::vector<uintptr_t> args;
  std::vector<int> sockets;
  for (const auto &w : words) {
    char *end;
    // Base 0 accepts 0x10 as 16 and 010 as 8. The whole word must be a number: "12ab" goes on as
    // text, and an empty word does too.
    long v = strtol(w.c_str(), &end, 0);
    if (!w.empty() && *end == '\0') {
      args.push_back(static_cast<uintptr_t>(v));
    } else if (w == "NULL") {
      args.push_back(0);
    } else if (w[0] == '@') {
      int fd = loopback_socket(w);
      sockets.push_back(fd);
      args.push_back(static_cast<uintptr_t>(fd));
    } else {
      // Points into the string held by words, which must not change or go away before the hook has
      // returned.
      args.push_back(reinterpret_cast<uintptr_t>(w.c_str()));
    }
  }
  args.resize(args.size() + 8, 0); // words a hook reads past the given ones are 0
  // A marker that a hook is unlikely to store. If it is still there after the call, the hook wrote
  // no result, which is also the case with --null-result.
  const uintptr_t kUnset = UINTPTR_MAX - 0x5a5a;
  uintptr_t result = kUnset;
  errno = 0;
  int rc = target->fn(null_args ? nullptr : args.data(), null_result ? nullptr : &result);
  // Copied at once, because the flush and the string work below may change errno. It was cleared
  // just before the call, so a nonzero value comes from the hook or what it called.
  int err = errno;
  fflush(stdout);
  std::string line = "rc=" + std::to_string(rc) + " result=";
  // The two named hooks return the address of a text. Other results are cut to an int, so
  // 0xffffffff prints as -1.
  if (result == kUnset)
    line += "unset";
  else if (call == "rt_irs_table_name" || call == "sw_version_what_line")
    line += result ? reinterpret_cast<const char *>(result) : "NULL";
  else
    line += std::to_string(static_cast<int>(result));
  if (err) {
    const char *n = strerrorname_np(err);
    // The string made from the number is a temporary that lives to the end of this statement, long
    // enough for its characters to be appended.
    line += std::string(" errno=") + (n ? n : std::to_string(err).c_str());
  }
  for (int fd : sockets) {
    rts_sys_sockopt rec[16];
    // The loop below is bounded by 16 as well as by n, so a count larger than rec can hold doesn't
    // read past its end.
    int n = rts_sys_sock_recorded(fd, rec, 16);
    for (int i = 0; i < n && i < 16; i++)
      line += " sockopt=" + std::to_string(rec[i].level) + "/" + std::to_string(rec[i].opt) + ":" +
              std::to_string(rec[i].value);
  }
  printf("%s\n", line.c_str());
  return 0;
}
