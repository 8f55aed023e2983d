// String-library extras.
#include <quarn/strextra.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b32val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
} // namespace

// The caller frees the result. A failed vasprintf may leave out undefined, so the return value
// decides.
extern "C" char *strdupf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *out = nullptr;
  int n = vasprintf(&out, fmt, ap);
  va_end(ap);
  return n < 0 ? nullptr : out;
}

extern "C" int straddquoted(char *buf, size_t size, const char *key, const char *value) {
  if (!buf || !size) return 1;
  size_t pos = 0;
  bool cut = false;
  auto add = [&](char c) {
    // Keeps one byte for the terminator. Once one character is refused pos stays put, so what buf
    // holds is a plain prefix.
    if (pos + 1 < size)
      buf[pos++] = c;
    else
      cut = true;
  };
  for (const char *k = key ? key : ""; *k; k++)
    add(*k);
  add(' ');
  add('"');
  for (const char *v = value ? value : ""; *v; v++) {
    if (*v == '"' || *v == '\\') add('\\');
    add(*v);
  }
  add('"');
  buf[pos] = '\0';
  return cut ? 1 : 0;
}

extern "C" size_t string_encode32(const void *data, size_t len, char *out, size_t size) {
  const uint8_t *d = static_cast<const uint8_t *>(data);
  // Rounds up to whole characters: 3 bytes are 24 bits, and (24 + 4) / 5 gives 5.
  size_t need = (len * 8 + 4) / 5;
  if (!out || (len && !d) || need > size) return 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < len; i++) {
    acc = acc << 8 | d[i];
    bits += 8;
    while (bits >= 5) {
      out[n++] = kB32[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits go to the high end of the last character, zeros filling the rest.
  if (bits) out[n++] = kB32[(acc << (5 - bits)) & 31];
  if (n < size) out[n] = '\0';
  return n;
}

extern "C" void *string_decode32(const char *text, size_t len, void *out, size_t size) {
  size_t nbytes = len * 5 / 8;
  if (!out || (len && !text) || nbytes > size) return nullptr;
  uint8_t *o = static_cast<uint8_t *>(out);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < len; i++) {
    int v = b32val(text[i]);
    if (v < 0) return nullptr;
    // At most 7 bits wait from earlier characters and 5 come in, so 12 bits are enough.
    acc = (acc << 5 | (uint32_t)v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      o[n++] = (uint8_t)(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // "MZ" is 01100 11001: eight bits make 'f' and the left-over 01 is refused, while "MY" leaves
  // 00. By now out has already been written.
  if (bits && (acc & ((1u << bits) - 1))) return nullptr;
  if (n < size) o[n] = '\0';
  return out;
}
