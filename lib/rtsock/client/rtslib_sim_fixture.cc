#include "rtslib_sim_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace rtslib_test {

void Recorder::cb(rtslib_cookie *, void *arg, uint32_t level, const char *text) {
  static_cast<Recorder *>(arg)->reports.push_back({level, text});
}

std::string Recorder::joined() const {
  std::string s;
  for (auto &r : reports)
    s += std::to_string(r.level) + "|" + r.text + "\n";
  return s;
}

size_t Recorder::count(const std::string &needle, int level) const {
  size_t n = 0;
  for (auto &r : reports)
    n += r.text.find(needle) != std::string::npos && (level < 0 || (int)r.level == level);
  return n;
}

Kernel::Kernel(rts::sim::Config c) : session(std::move(c)), attach(session) {}

Kernel::~Kernel() {
  rtslib_close(h);
}

rtslib_cookie *Kernel::open(uint8_t sender) {
  rtslib_cookie *c = rtslib_cookie_create();
  if (!c) return nullptr;
  c->err_cb = Recorder::cb;
  c->err_cb_arg = &rec;
  h = rtslib_set_defaults(c, sender);
  return h;
}

void *Recorded::decode_raw(size_t i) {
  const rts::sim::Bytes &b = k.session.requests.at(i);
  void *m = nullptr;
  EXPECT_EQ(0, rtslib_msg_idl_decode(h, b.data(), (uint32_t)b.size(), &m, nullptr));
  held.push_back(m);
  return m;
}

void Recorded::TearDown() {
  for (void *m : held)
    rtslib_msg_idl_release(h, m);
  held.clear();
}

rtslib_async_ctx *make_async_ctx(uint8_t flags) {
  auto *c = static_cast<rtslib_async_ctx *>(calloc(1, sizeof(rtslib_async_ctx)));
  c->flags = flags;
  return c;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// Separators are skipped, so "c0 00 02" gives three bytes; an odd last digit is dropped, so "abc"
// gives only ab.
rts::sim::Bytes unhex(const std::string &s) {
  rts::sim::Bytes out;
  std::string digits;
  for (char c : s)
    if (isxdigit((unsigned char)c)) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

} // namespace rtslib_test
