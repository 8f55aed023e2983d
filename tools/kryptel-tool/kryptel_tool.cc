// kryptel-tool: drives libkryptel from the command line.
//   kryptel-tool encode [--password P] [--password-file F] [--iterations N] [--prf NAME] SECRET
//   kryptel-tool decode [--password P] [--password-file F] FORM
//   kryptel-tool create-bindkey | bind-mek KEY | unbind-mek [--old] | rollback-mek
//   kryptel-tool encode-master [--old] | decode-master [--old]
//   kryptel-tool wrap DATA | unwrap [--old] DATA
// Without --password the master password comes from the master-password file.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/kryptel.h"
#include "quarn/unrd.h"

namespace {

// Turns one command line into one call of the secret-encoding library. Options are read first and
// either set local variables or change library settings at once; the command name and the number
// of words left over then choose the call. Text results go through one buffer of kOut bytes, which
// is wiped when main returns. The exit code is 0 on success, 1 when a library call fails and 2 for
// a bad command line.
constexpr size_t kOut = 4096;

int usage() {
  fprintf(stderr,
          "usage: kryptel-tool encode|decode [--password P] [--password-file F]\n"
          "                    [--iterations N] [--prf NAME] TEXT\n"
          "       kryptel-tool create-bindkey|bind-mek KEY|unbind-mek [--old]|rollback-mek\n"
          "       kryptel-tool encode-master [--old]|decode-master [--old]\n"
          "       kryptel-tool wrap DATA|unwrap [--old] DATA\n");
  return 2;
}

int fail(const char *what) {
  fprintf(stderr, "kryptel-tool: %s failed\n", what);
  return 1;
}

// Holds decoded secrets, so the destructor clears it with explicit_bzero, which the compiler may
// not drop as a dead store. This works because main leaves by return; a call to exit() would skip
// the destructor.
struct Buf {
  std::vector<char> b = std::vector<char>(kOut, '\0');
  ~Buf() { explicit_bzero(b.data(), b.size()); }
  char *get() { return b.data(); }
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  const char *password = nullptr;
  bool old = false;
  std::vector<const char *> args;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    // Advances the loop's own i through the reference capture, so the value is not read again as
    // an option. Gives null when the option is the last word.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--password") {
      if (!(password = value())) return usage();
    } else if (a == "--password-file") {
      const char *f = value();
      if (!f) return usage();
      unrd_ut_override_password_path(f);
    } else if (a == "--iterations") {
      const char *n = value();
      if (!n) return usage();
      char *end = nullptr;
      errno = 0;
      unsigned long count = strtoul(n, &end, 10);
      // The isdigit test refuses an empty value, a sign and leading blanks, which strtoul would
      // take (-1 would wrap to a huge count). errno catches overflow of unsigned long, and the
      // UINT_MAX test guards the narrowing cast.
      if (!isdigit((unsigned char)*n) || *end || errno || count > UINT_MAX) return usage();
      unrd_set_pbkdf2_crypto_iteration((unsigned)count);
    } else if (a == "--prf") {
      const char *n = value();
      if (!n) return usage();
      if (unrd_set_pbkdf2_crypto_prf(n) != 0) {
        fprintf(stderr, "kryptel-tool: --prf names no PRF (hmac-sha1, hmac-sha2-256, "
                        "hmac-sha2-512)\n");
        return 2;
      }
    } else if (a == "--old") {
      old = true;
    } else {
      // Keeps argv's pointer, which lasts for the whole run, and not a.c_str(), which dies with
      // this loop pass.
      args.push_back(argv[i]);
    }
  }
  auto want = [&](size_t n) { return args.size() == n; };
  Buf out;

  if (cmd == "encode" && want(1)) {
    // The test is on the pointer, so an empty --password value still counts as given.
    char *r = password ? unrd_encode_crypto_password(password, args[0], out.get(), kOut)
                       : unrd_encode_crypto(args[0], out.get(), kOut);
    if (!r) return fail("encode");
    puts(r);
  } else if (cmd == "decode" && want(1)) {
    char *r = password ? unrd_decode_crypto_password(password, args[0], out.get(), kOut)
                       : unrd_decode_crypto(args[0], out.get(), kOut);
    if (!r) return fail("decode");
    puts(r);
  } else if (cmd == "create-bindkey" && want(0)) {
    if (tpm_create_bindkey(0) != 0) return fail("create-bindkey");
  } else if (cmd == "bind-mek" && want(1)) {
    if (tpm_bind_mek(args[0], strlen(args[0])) != 0) return fail("bind-mek");
    printf("nounlink=%d\n", kryptel_ut_nounlink_calls());
  } else if (cmd == "unbind-mek" && want(0)) {
    if (tpm_unbind_mek(out.get(), kOut, old) != 0) return fail("unbind-mek");
    puts(out.get());
  } else if (cmd == "rollback-mek" && want(0)) {
    if (rollback_mek() != 0) return fail("rollback-mek");
  } else if (cmd == "encode-master" && want(0)) {
    if (tpm_encode_master_password(old) != 0) return fail("encode-master");
  } else if (cmd == "decode-master" && want(0)) {
    if (tpm_decode_master_password(out.get(), kOut, old) != 0) return fail("decode-master");
    // No newline is added here, unlike the other commands, so the output is exactly the decoded
    // text.
    fputs(out.get(), stdout);
  } else if (cmd == "wrap" && want(1)) {
    if (tpm_encode_data_with_mek(args[0], out.get(), kOut) != 0) return fail("wrap");
    puts(out.get());
  } else if (cmd == "unwrap" && want(1)) {
    if (tpm_decode_data_with_mek(args[0], out.get(), kOut, old) != 0) return fail("unwrap");
    puts(out.get());
  } else {
    // Reached for an unknown command and also for a known one with the wrong number of operands.
    return usage();
  }
  return 0;
}
