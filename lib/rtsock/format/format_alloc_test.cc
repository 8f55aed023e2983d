// What the formatter allocates: nothing but the payload decodes of the
// generic-configuration and interface-family bodies, and with every
// allocation failing a body ends silently instead of the process. This
// binary replaces the global operator new to count and fail it.
#include "fmt_internal.h"
#include "gencfg_decode.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format.h>
#include <quarn/sysctl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Counted while g_count is set; refused while g_fail is set as well.
bool g_count = false, g_fail = false;
uint64_t g_news = 0, g_decodes = 0;
int64_t g_live = 0; // decode blocks not given back

void *counted_new(size_t n) {
  if (g_count) {
    g_news++;
    if (g_fail) return nullptr;
  }
  return malloc(n ? n : 1);
}
// Out of line, so that the compiler does not pair the free with a new.
[[gnu::noinline]] void release(void *p) {
  free(p);
}

void *decode_alloc(uint32_t n, void *) {
  if (g_count) {
    g_decodes++;
    if (g_fail) return nullptr;
  }
  g_live++;
  return malloc(n ? n : 1);
}
void decode_free(void *p, void *) {
  if (!p) return;
  g_live--;
  free(p);
}

} // namespace

void *operator new(size_t n) {
  if (void *p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t n) {
  if (void *p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return counted_new(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return counted_new(n);
}
void operator delete(void *p) noexcept {
  release(p);
}
void operator delete[](void *p) noexcept {
  release(p);
}
void operator delete(void *p, size_t) noexcept {
  release(p);
}
void operator delete[](void *p, size_t) noexcept {
  release(p);
}

namespace {

using quarn::idl::Heap;
using quarn::rtsfmt::BodyKind;

int no_resolve(const uint8_t *, char *, uint32_t) {
  return -1;
}
void quiet(rtslib_cookie *, void *, uint32_t, const char *) {}

const idl_type *type_named(const char *name) {
  size_t n;
  const idl_type *const *all = rts_idl_types(&n);
  return quarn::idl::find_type(all, n, name);
}

// Message types whose bodies decode a payload: the generic configuration
// (72) and the interface family's filter blob (7).
bool decodes(uint8_t type) {
  return type == 72 || type == 7;
}

struct Alloc : ::testing::Test {
  rtslib_cookie *h = rtslib_cookie_create();
  char normal[16384], failing[16384];

  void SetUp() override {
    h->err_cb = quiet;
    rtslib_format_set_resolver(no_resolve);
    quarn::rtsfmt::gencfg_set_allocator(decode_alloc, decode_free);
    // the stand-in of the by-name setting records its first read of a name
    uint32_t v;
    size_t n = sizeof v;
    sysctlbyname("hw.product.ifs_max_clients", &v, &n, nullptr, 0);
  }
  void TearDown() override {
    quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr);
    rtslib_cookie_destroy(h);
  }

  // Renders msg counted, then with every allocation failing. Returns the
  // decode allocations of the counted rendering.
  uint64_t check(const void *msg, uint32_t mode, const std::string &what) {
    uint8_t type = static_cast<const uint8_t *>(msg)[RTSH_OFF_TYPE];
    g_news = g_decodes = 0;
    g_count = true;
    int rc = rtslib_format_output(h, normal, sizeof normal, mode, msg);
    g_count = false;
    uint64_t decoded = g_decodes;
    EXPECT_EQ(g_news, 0u) << what;
    if (!decodes(type)) {
      EXPECT_EQ(decoded, 0u) << what;
    }
    EXPECT_EQ(g_live, 0) << what << ": decode blocks left";

    g_news = g_decodes = 0;
    bool threw = false;
    int frc = -2;
    g_count = g_fail = true;
    try {
      frc = rtslib_format_output(h, failing, sizeof failing, mode, msg);
    } catch (...) {
      threw = true;
    }
    g_count = g_fail = false;
    EXPECT_FALSE(threw) << what;
    EXPECT_EQ(g_news, 0u) << what;
    EXPECT_EQ(g_live, 0) << what << ": decode blocks left after failures";
    if (!decoded) {
      EXPECT_EQ(frc, rc) << what;
      EXPECT_STREQ(failing, normal) << what;
    } else if (rc == 0) { // the body ended early; the line is still whole
      EXPECT_EQ(frc, 0) << what;
      size_t n = strlen(failing);
      EXPECT_TRUE(n && failing[n - 1] == '\n') << what << ": " << failing;
    }
    return decoded;
  }
};

// Every message type with a record, filled with pseudo-random content
// (texts, lists, info elements), and every raw type over random bytes.
TEST_F(Alloc, EveryTypeAllocatesOnlyToDecodeAndSurvivesFailures) {
  for (unsigned type = 0; type <= 104; type++) {
    const char *record;
    BodyKind kind = quarn::rtsfmt::body_kind(uint8_t(type), &record);
    for (unsigned seed = 0; seed < 8; seed++) {
      std::mt19937_64 rng(type * 100 + seed);
      std::string what = "type " + std::to_string(type) + " seed " + std::to_string(seed);
      if (kind == BodyKind::record) {
        const idl_type *t = type_named(record);
        ASSERT_NE(t, nullptr) << record;
        std::vector<uint64_t> rec(t->size / 8 + 1, 0);
        Heap heap;
        quarn::idl::fill(t, rec.data(), rng, Heap::alloc_cb, &heap);
        reinterpret_cast<uint8_t *>(rec.data())[RTSH_OFF_TYPE] = uint8_t(type);
        check(rec.data(), seed % 3, what);
        idl_idr_release(t, rec.data(), Heap::free_cb, &heap);
      } else {
        std::vector<uint8_t> raw(1024);
        for (uint8_t &b : raw)
          b = uint8_t(rng() % 4 ? rng() % 3 : rng()); // mostly small values
        uint32_t total = uint32_t(raw.size());
        uint16_t hdrlen = uint16_t(RTSLIB_HDR_LEN + rng() % 64);
        raw[RTSH_OFF_TYPE] = uint8_t(type);
        memcpy(raw.data() + RTSH_OFF_MSGLEN, &total, 4);
        memcpy(raw.data() + RTSH_OFF_HDRLEN, &hdrlen, 2);
        check(raw.data(), 2, what); // mode 2: the interface-state object text too
      }
    }
  }
}

// The decoding bodies with payloads that decode: every major and minor type
// of the generic configuration over payloads with texts and nested records
// (also behind a version word of 2), and the interface family's filter blob.
TEST_F(Alloc, DecodingBodiesGiveBackEverythingWhenAllocationFails) {
  auto item = [](uint16_t tag, const std::string &hex) {
    char head[9];
    snprintf(head, sizeof head, "%04x%04x", tag, unsigned(hex.size() / 2));
    std::string out = head + hex;
    while (out.size() % 8)
      out += "00";
    return out;
  };
  const std::string payloads[] = {
      item(1, "00000003") + item(2, "00000004") + item(3, "00000005"),
      item(2, "0000000a0000000b") + item(4, item(2, "6100") + item(3, "00000005")),
      item(1, "00000001") + item(3, "743100") + item(5, item(3, "00000009")) + item(7, "6400"),
      "00000002" + item(1, "0001") + item(2, "6e616d6500") + item(3, "00000005"),
      // texts longer than any short-text optimisation: TLV items, and the
      // fixed records read at offsets
      item(1, "00000001") + item(2, std::string(96, '6') + "00") + item(3, std::string(64, '7')),
      std::string(960, '4') + "00",
  };
  uint64_t decoded = 0;
  for (uint16_t major = 0; major <= 91; major++)
    for (uint16_t minor = 0; minor <= 30; minor++)
      for (const std::string &hex : payloads) {
        std::vector<uint8_t> blob;
        ASSERT_TRUE(quarn::idl::parse_hex(hex, &blob));
        gencfg_msg m{};
        m.hdr.rtsh_type = 72;
        m.major_type = major;
        m.minor_type = minor;
        m.blob = blob.data();
        m.blob_len = uint32_t(blob.size());
        m.blob_extra = blob.data();
        m.blob_extra_len = uint32_t(blob.size());
        decoded += check(&m, 0, "gencfg " + std::to_string(major) + "/" + std::to_string(minor));
      }
  EXPECT_GT(decoded, 0u);

  const idl_type *bt = type_named("dfw_iff_apply_info_blob");
  ASSERT_NE(bt, nullptr);
  uint64_t filter_decodes = 0;
  for (unsigned seed = 0; seed < 8; seed++) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> b(bt->size / 8 + 1, 0);
    Heap heap;
    quarn::idl::fill(bt, b.data(), rng, Heap::alloc_cb, &heap);
    std::vector<uint8_t> enc(idl_tlv_encode(bt, b.data(), nullptr, nullptr, 0));
    idl_tlv_encode(bt, b.data(), nullptr, enc.data(), uint32_t(enc.size()));
    idl_tlv_release(bt, b.data(), nullptr, Heap::free_cb, &heap);
    iff_msg m{};
    m.header.rtsh_type = 7;
    m.filter_present = 1;
    m.filter.iffi_apply_info_blob = enc.data();
    m.filter.iffi_apply_info_blob_len = uint32_t(enc.size());
    filter_decodes += check(&m, 0, "iffamily filter seed " + std::to_string(seed));
  }
  EXPECT_GT(filter_decodes, 0u);
}

} // namespace
