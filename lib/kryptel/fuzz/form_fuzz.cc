// Fuzz target: the "aes256-gcm" form decoder (unrd_decode_crypto_password).
// The first byte is the output size (0: the callers' 1,024), then the
// master password up to a line feed, then the form. Every text is also
// encoded with the password and must decode back to itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "quarn/kryptel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kryptel_fuzz::root(); // the test root, for the settings the encoder reads once
  if (size < 1 || size > 4096) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  if (kryptel_fuzz::slow_count(text, size - 1)) return 0;
  std::string rest(text, size - 1);
  size_t nl = rest.find('\n');
  std::string master = nl == std::string::npos ? "" : rest.substr(0, nl);
  std::string form = nl == std::string::npos ? rest : rest.substr(nl + 1);
  std::vector<char> out(data[0] ? data[0] : 1024, 'x');
  if (unrd_decode_crypto_password(master.c_str(), form.c_str(), out.data(), out.size()) &&
      !memchr(out.data(), '\0', out.size()))
    __builtin_trap();

  std::vector<char> made(form.size() * 2 + 256);
  if (unrd_encode_crypto_password(master.c_str(), form.c_str(), made.data(), made.size())) {
    std::vector<char> back(form.size() + 1);
    if (!unrd_decode_crypto_password(master.c_str(), made.data(), back.data(), back.size()) ||
        strcmp(back.data(), form.c_str()) != 0)
      __builtin_trap();
  }
  return 0;
}
