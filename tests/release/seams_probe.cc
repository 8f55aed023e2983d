// seams-probe: drives what the environment seams touch, for the seams suite.
//   seams-probe kryptel            the host's password settings and the TPM
//                                  check through libkryptel.so
//   seams-probe trustmod LIB KEY   the TPM stand-in LIB: create its bind key,
//                                  then bind with the key file KEY
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quarn/unrd.h"

namespace {

int kryptel() {
  // The first use loads the library and binds its functions in their order.
  int iteration = unrd_set_pbkdf2_iteration(1000);
  int prf = unrd_set_pbkdf2_prf("hmac-sha2-256");
  int override_path = unrd_override_password_path("/nonexistent");
  void *lib = dlopen(UNRD_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  auto enabled = lib ? reinterpret_cast<int (*)(uintptr_t)>(dlsym(lib, "tpm_is_enabled")) : nullptr;
  int tpm = enabled ? enabled(0) : -2;
  printf("iteration=%d prf=%d override=%d tpm=%d\n", iteration, prf, override_path, tpm);
  return 0;
}

int trustmod(const char *path, const char *key) {
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "seams-probe: %s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<int (*)(uintptr_t)>(dlsym(lib, "Crvn_TPM_CreateBindKey"));
  auto bind = reinterpret_cast<int (*)(const char *, const unsigned char *, uint32_t, uint32_t *,
                                       unsigned char *)>(dlsym(lib, "Crvn_TPM_BindData"));
  if (!create || !bind) return 1;
  unsigned char out[256];
  uint32_t len = sizeof out;
  const unsigned char data[] = "key";
  int c = create(0);
  int b = bind(key, data, sizeof data, &len, out);
  printf("create=%d bind=%d\n", c, b);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && !strcmp(argv[1], "kryptel")) return kryptel();
  if (argc == 4 && !strcmp(argv[1], "trustmod")) return trustmod(argv[2], argv[3]);
  fprintf(stderr, "usage: seams-probe kryptel | trustmod LIB KEY\n");
  return 2;
}
