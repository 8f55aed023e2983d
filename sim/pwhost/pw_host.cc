// pw-host: the host side of password encoding, as the program that stores
// configuration secrets runs it.
//   pw-host --encode MASTER SECRET     unrd_encode_password
//   pw-host --decode MASTER TEXT       unrd_decode_password
// MASTER "-" means none (the library reads the master-password file);
// --password-file F sets the library's override path first.
#include <cstdio>
#include <cstring>
#include <string>

#include "quarn/unrd.h"

int main(int argc, char **argv) {
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--password-file") == 0) {
    unrd_override_password_path(argv[i + 1]);
    i += 2;
  }
  if (argc - i != 3) {
    fprintf(stderr, "usage: pw-host [--password-file F] --encode|--decode MASTER TEXT\n");
    return 2;
  }
  std::string op = argv[i];
  const char *master = strcmp(argv[i + 1], "-") == 0 ? nullptr : argv[i + 1];
  char out[4096] = "";
  char *r = nullptr;
  if (op == "--encode")
    r = unrd_encode_password(master, argv[i + 2], out, sizeof out);
  else if (op == "--decode")
    r = unrd_decode_password(master, argv[i + 2], out, sizeof out);
  else
    return 2;
  if (r) puts(r);
  explicit_bzero(out, sizeof out);
  if (!r) {
    fprintf(stderr, "pw-host: %s failed\n", op.c_str() + 2);
    return 1;
  }
  return 0;
}
