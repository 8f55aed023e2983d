// Shared pieces of the client tests: a recording error callback, a stand-in
// kernel attached in-process, and a fake asynchronous context.
#ifndef QUARN_RTSLIB_SIM_FIXTURE_H
#define QUARN_RTSLIB_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <quarn/rtslib.h>
#include <quarn/rtslib_idl.h>
#include <quarn/rtsock_sim.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rtslib_test {

struct Report {
  uint32_t level;
  std::string text;
};

struct Recorder {
  std::vector<Report> reports;
  static void cb(rtslib_cookie *, void *arg, uint32_t level, const char *text);
  std::string joined() const;
  // Reports containing `needle` (at `level`, or any level when -1).
  size_t count(const std::string &needle, int level = -1) const;
};

// A kernel stand-in and a handle connected to it with a recording callback.
struct Kernel {
  explicit Kernel(rts::sim::Config c = rts::sim::Config{});
  ~Kernel();
  // Creates and connects a handle; nullptr when the connection failed.
  rtslib_cookie *open(uint8_t sender = 3);
  rts::sim::Session session;
  rts::sim::Attach attach;
  Recorder rec;
  rtslib_cookie *h = nullptr;
};

// A test with a connected handle; the handshake's reports are cleared.
struct Connected : ::testing::Test {
  Kernel k;
  rtslib_cookie *h = nullptr;
  void SetUp() override {
    h = k.open();
    ASSERT_NE(nullptr, h);
    k.rec.reports.clear();
  }
};

// A connected test that decodes the requests the stand-in recorded; the
// decoded messages are released at the end.
struct Recorded : Connected {
  std::vector<void *> held;
  template <class T = void> T *decode(size_t i) { return static_cast<T *>(decode_raw(i)); }
  void *decode_raw(size_t i);
  void TearDown() override;
};

inline uint32_t u32(const rts::sim::Bytes &m, size_t off) {
  uint32_t v;
  memcpy(&v, &m[off], 4);
  return v;
}
inline uint16_t u16(const rts::sim::Bytes &m, size_t off) {
  uint16_t v;
  memcpy(&v, &m[off], 2);
  return v;
}

// A context as the asynchronous reader would build it (calloc'd, freed by the
// library's teardown).
rtslib_async_ctx *make_async_ctx(uint8_t flags = 0);

std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const rts::sim::Bytes &b) {
  return hex(b.data(), b.size());
}
rts::sim::Bytes unhex(const std::string &s);

} // namespace rtslib_test
#endif
