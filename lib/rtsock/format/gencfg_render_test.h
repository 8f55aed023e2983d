// Test helpers of the DHCP and MACsec renderer tests: payload blobs built
// from records, the renderers' allocator counted, one renderer call.
#ifndef QUARN_RTSFMT_GENCFG_RENDER_TEST_H
#define QUARN_RTSFMT_GENCFG_RENDER_TEST_H

#include "gencfg_decode.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format_gencfg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gencfg_test {

using quarn::idl::Heap;

// The renderers' allocator while a test runs: every block counted.
inline Heap g_heap;
inline void *count_alloc(uint32_t size, void *) {
  return Heap::alloc_cb(size, &g_heap);
}
inline void count_free(void *p, void *) {
  Heap::free_cb(p, &g_heap);
}

inline std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(quarn::idl::parse_hex(s, &b)) << s;
  return b;
}

// The TLV16 encoding of a payload record built from path=value pairs.
inline std::vector<uint8_t> encode(const char *type, const std::vector<std::string> &kv) {
  size_t n;
  const idl_type *const *all = rts_idl_types(&n);
  const idl_type *t = quarn::idl::find_type(all, n, type);
  EXPECT_NE(t, nullptr) << type;
  if (!t) return {};
  std::vector<uint8_t> rec(t->size);
  std::string err;
  for (const std::string &s : kv) {
    size_t eq = s.find('=');
    EXPECT_TRUE(quarn::idl::set_value(t, rec.data(), s.substr(0, eq), s.substr(eq + 1), &err))
        << s << ": " << err;
  }
  std::vector<uint8_t> out(idl_tlv_encode(t, rec.data(), nullptr, nullptr, 0));
  idl_tlv_encode(t, rec.data(), nullptr, out.data(), uint32_t(out.size()));
  quarn::idl::free_built(t, rec.data(), nullptr);
  return out;
}

using Renderer = void (*)(const void *, char **, int32_t *);

// A case of a renderer's table: the payload of one minor type and its text.
struct Case {
  const char *what;
  uint16_t minor;
  const char *type;             // a record built from set, or NULL: the blob is hex
  std::vector<std::string> set; // path=value of the record
  const char *hex;              // the blob when type is NULL
  const char *want;
};

// A fixture for the renderer fn of major type `major`, whose decodes come
// from the counting allocator and must give back every block by the end of
// each test.
template <Renderer fn, uint16_t major> struct RenderTest : ::testing::Test {
  void SetUp() override {
    g_heap = Heap();
    quarn::rtsfmt::gencfg_set_allocator(count_alloc, count_free);
  }
  void TearDown() override {
    quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr);
    EXPECT_TRUE(g_heap.live.empty()) << g_heap.live.size() << " blocks left";
    EXPECT_EQ(g_heap.bad_frees, 0u);
  }
  // The text fn appends for a message of (minor, blob) into room bytes.
  static std::string render(uint16_t minor, std::vector<uint8_t> blob, int32_t room = 4096) {
    gencfg_msg m{};
    m.major_type = major;
    m.minor_type = minor;
    m.blob = blob.empty() ? nullptr : blob.data();
    m.blob_len = uint32_t(blob.size());
    std::string buf(size_t(room), '\x7f');
    buf[0] = '\0';
    char *cur = buf.data();
    int32_t rem = room;
    fn(&m, &cur, &rem);
    buf.resize(strnlen(buf.data(), buf.size()));
    return buf;
  }
  // Every case of a table renders its text and leaves no block behind.
  template <size_t N> static void render_cases(const Case (&cases)[N]) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> blob = c.type ? encode(c.type, c.set) : hex(c.hex);
      EXPECT_EQ(render(c.minor, blob), c.want);
      EXPECT_TRUE(g_heap.live.empty()) << "blocks left by " << c.what;
    }
  }
  // Cut at every room: the text is a prefix of the whole one and stays
  // inside its room, and the decode is released each time.
  static void every_room(uint16_t minor, const std::vector<uint8_t> &blob) {
    const std::string whole = render(minor, blob);
    for (int32_t room = 1; room <= int32_t(whole.size()) + 1; room++) {
      std::string got = render(minor, blob, room);
      ASSERT_LT(got.size(), size_t(room));
      ASSERT_EQ(whole.compare(0, got.size(), got), 0) << room;
      ASSERT_TRUE(g_heap.live.empty()) << room;
    }
  }
};

} // namespace gencfg_test

#endif
