// ffp-host: loads a file plug-in and drives its entry points.
//   ffp-host [--plugin SO] --version
//   ffp-host [--plugin SO] [--product-id N] [--arg X] [--result R] --op K
// --product-id gives the plug-in's platform functions a product (through
// the sysctl table they read); each generic action prints
// "call ACTION PATH arg=X" and returns R; a last line sums up
// "rc=... synchronize=... activate=... cleanup=...".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/ffp.h"

namespace {
int g_result = 0;
int g_calls[3];

int record(int which, const char *name, const char *path, void *arg) {
  g_calls[which]++;
  printf("call %s %s arg=%#lx\n", name, path ? path : "(null)", (unsigned long)(uintptr_t)arg);
  return g_result;
}

int usage() {
  fprintf(stderr, "usage: ffp-host [--plugin SO] [--product-id N] [--arg X] [--result R] "
                  "--op K | --version\n");
  return 2;
}
} // namespace

extern "C" int ffp_generic_activate(const char *path, void *arg) {
  return record(0, "activate", path, arg);
}
extern "C" int ffp_generic_synchronize(const char *path, void *arg) {
  return record(1, "synchronize", path, arg);
}
extern "C" int ffp_generic_cleanup(const char *path, void *arg) {
  return record(2, "cleanup", path, arg);
}
extern "C" unsigned int tnp_get_cid(void) {
  return 0;
}

int main(int argc, char **argv) {
  std::string plugin = SEALKEEP_SO;
  const char *product = nullptr;
  uintptr_t arg = 0;
  int op = -1;
  bool version = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--version") {
      version = true;
      continue;
    }
    if (!v) return usage();
    i++;
    if (a == "--plugin")
      plugin = v;
    else if (a == "--product-id")
      product = v;
    else if (a == "--arg")
      arg = (uintptr_t)strtoull(v, nullptr, 0);
    else if (a == "--result")
      g_result = atoi(v);
    else if (a == "--op")
      op = atoi(v);
    else
      return usage();
  }
  if (!version && op < 0) return usage();

  char table[] = "/tmp/ffp-host-sysctl.XXXXXX";
  if (product) {
    int fd = mkstemp(table);
    if (fd < 0) return 1;
    dprintf(fd, "hw.product.model = str:%s\n", product);
    close(fd);
    setenv("QUARN_SYSCTL_FILE", table, 1);
  }
  int status = 1; // the plug-in stays loaded until the host exits
  void *h = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fprintf(stderr, "ffp-host: %s\n", dlerror());
  } else {
    auto get_version = reinterpret_cast<ffp_get_version_fn>(dlsym(h, "ffp_get_version"));
    auto process = reinterpret_cast<ffp_process_fn>(dlsym(h, "ffp_process"));
    if (!get_version || !process) {
      fprintf(stderr, "ffp-host: the plug-in lacks its entry points\n");
    } else if (version) {
      int major = -1, minor = -1;
      get_version(&major, &minor);
      printf("%d.%d\n", major, minor);
      status = 0;
    } else {
      int rc = process(op, reinterpret_cast<void *>(arg));
      printf("rc=%d synchronize=%d activate=%d cleanup=%d\n", rc, g_calls[1], g_calls[0],
             g_calls[2]);
      status = 0;
    }
  }
  if (product) unlink(table);
  return status;
}
