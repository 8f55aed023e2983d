// Properties checked over every described type, in both dialects: size queries
// agree with encodings, round trips, truncated encodings, every prefix and a
// mutated set of inputs, and releases that free exactly what decoding obtained.
// Bounded in count and time so that it stays fast under the sanitizers.
#include "conformance/fuzz_check.h"
#include "idl_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace idltest;
using quarn::idl::Heap;

namespace {

const auto A = Heap::alloc_cb;
const auto F = Heap::free_cb;
constexpr int kSeeds = 6;
constexpr int kMutations = 1000;
constexpr double kSecondsPerType = 3.0;

struct Sweep : ::testing::TestWithParam<const idl_type *> {};

Bytes encode(const idl_type *t, const void *rec, const void *mask, bool tlv) {
  return tlv ? enc_tlv(t, rec, mask) : enc_idr(t, rec);
}

int32_t decode(const idl_type *t, void *rec, void *mask, const Bytes &in, size_t n, bool tlv,
               Heap *h) {
  // copy into a block of exactly n bytes so that any over-read is caught
  Bytes b(in.begin(), in.begin() + n);
  return tlv ? idl_tlv_decode(t, rec, mask, b.data(), uint32_t(n), A, h)
             : idl_idr_decode(t, rec, b.data(), uint32_t(n), A, h);
}

void release(const idl_type *t, void *rec, void *mask, bool tlv, Heap *h) {
  if (tlv)
    idl_tlv_release(t, rec, mask, F, h);
  else
    idl_idr_release(t, rec, F, h);
}

TEST_P(Sweep, MeasureEqualsWriteAndRoundTrips) {
  const idl_type *t = GetParam();
  for (int seed = 0; seed < kSeeds; seed++) {
    Filled src(t, seed);
    for (bool tlv : {true, false}) {
      if (!has_form(t, tlv)) continue;
      Bytes enc = encode(t, src.rec.data(), nullptr, tlv);
      // a type may end its TLV form with an unpadded byte string
      bool unpadded = tlv && !t->is_union && (t->fields[t->nfields - 1].flags & IDL_F_NOPAD);
      if (!unpadded) {
        ASSERT_EQ(enc.size() % 4, 0u) << t->name;
      }
      Heap h;
      Bytes rec(t->size), mask(t->mask_size);
      void *m = tlv ? mask.data() : nullptr;
      ASSERT_EQ(decode(t, rec.data(), m, enc, enc.size(), tlv, &h), int32_t(enc.size()))
          << t->name << (tlv ? " tlv" : " idr") << " seed " << seed;
      EXPECT_EQ(tohex(encode(t, rec.data(), nullptr, tlv)), tohex(enc))
          << t->name << " seed " << seed;
      if (tlv) { // the decoded mask selects exactly what was carried
        EXPECT_EQ(tohex(encode(t, rec.data(), m, true)), tohex(enc)) << t->name << " seed " << seed;
        // an all-clear mask selects nothing (a union's pointer member takes a NULL mask as all;
        // a hand-written codec may carry a union's form, whose header always travels)
        std::vector<uint8_t> clear(t->mask_size);
        if (!t->is_union && !t->codec) {
          EXPECT_EQ(idl_tlv_encode(t, rec.data(), clear.data(), nullptr, 0), 0u);
        }
      }
      release(t, rec.data(), m, tlv, &h);
      EXPECT_TRUE(h.live.empty()) << t->name << ": release left " << h.live.size() << " blocks";
      EXPECT_EQ(h.bad_frees, 0u) << t->name;
    }
  }
}

TEST_P(Sweep, TruncatedEncodingsStayInTheirBuffer) {
  const idl_type *t = GetParam();
  Filled src(t, 1);
  for (bool tlv : {true, false}) {
    if (!has_form(t, tlv)) continue;
    Bytes full = encode(t, src.rec.data(), nullptr, tlv);
    uint32_t size = uint32_t(full.size());
    uint32_t step = size > 600 ? size / 300 : 1;
    for (uint32_t room = 0; room < size; room += step) {
      Bytes a(size + 8, 0xEE), b(size + 8, 0x11);
      uint32_t ra = tlv ? idl_tlv_encode(t, src.rec.data(), nullptr, a.data(), room)
                        : idl_idr_encode(t, src.rec.data(), a.data(), room);
      if (tlv)
        idl_tlv_encode(t, src.rec.data(), nullptr, b.data(), room);
      else
        idl_idr_encode(t, src.rec.data(), b.data(), room);
      ASSERT_EQ(ra, size) << t->name << " room " << room;
      for (uint32_t k = 0; k < size + 8; k++) {
        bool written = a[k] == b[k];
        if (k >= room) {
          ASSERT_FALSE(written) << t->name << " wrote byte " << k << " past room " << room;
        }
        if (written) {
          ASSERT_EQ(a[k], full[k]) << t->name << " byte " << k << " room " << room;
        }
      }
    }
  }
}

TEST_P(Sweep, PrefixesMutationsAndAllocationFailures) {
  const idl_type *t = GetParam();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSecondsPerType);
  std::mt19937_64 rng(0xC0DEC);
  for (bool tlv : {true, false}) {
    if (!has_form(t, tlv)) continue;
    Filled src(t, 3);
    Bytes enc = encode(t, src.rec.data(), nullptr, tlv);
    Bytes rec(t->size), mask(t->mask_size);
    auto once = [&](const Bytes &in, size_t n, bool with_mask, int64_t fail_at) {
      Heap h;
      h.fail_at = fail_at;
      void *m = tlv && with_mask ? mask.data() : nullptr;
      int32_t r = decode(t, rec.data(), m, in, n, tlv, &h);
      if (r >= 0) {
        EXPECT_LE(uint32_t(r), n) << t->name;
      }
      release(t, rec.data(), m, tlv, &h);
      EXPECT_TRUE(h.live.empty()) << t->name << " left " << h.live.size() << " blocks";
      EXPECT_EQ(h.bad_frees, 0u) << t->name;
      return h.allocs;
    };
    uint32_t step = enc.size() > 600 ? uint32_t(enc.size() / 300) : 1;
    for (size_t n = 0; n < enc.size(); n += step) {
      once(enc, n, true, -1);
      once(enc, n, false, -1);
    }
    // every allocation failing in turn
    uint64_t allocs = once(enc, enc.size(), true, -1);
    for (uint64_t k = 0; k < allocs && k < 64; k++)
      once(enc, enc.size(), true, int64_t(k));
    for (int i = 0; i < kMutations && std::chrono::steady_clock::now() < deadline; i++) {
      Bytes in = enc;
      int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !in.empty(); e++) {
        size_t at = rng() % in.size();
        switch (rng() % 4) {
        case 0:
          in[at] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1: // a length or count word set to something large
          if (at + 4 <= in.size()) {
            uint32_t v = uint32_t(rng() % 3 == 0 ? 0xFFFFFFF0u + rng() % 16 : rng() % 4096);
            memcpy(&in[at & ~size_t(3)], &v, 4);
          }
          break;
        case 2:
          in.erase(in.begin() + at, in.begin() + std::min(in.size(), at + 1 + rng() % 8));
          break;
        default:
          in.insert(in.begin() + at, enc.begin() + rng() % enc.size(), enc.end());
          if (in.size() > 3 * enc.size() + 64) in.resize(3 * enc.size() + 64);
          break;
        }
      }
      once(in, in.size(), rng() & 1, -1);
    }
  }
}

// Every discriminant of every union (as described, built or not, and one
// beyond them) with its member left empty: a pointer member NULL, an inline or
// scalar member zeroed. Each round-trips in both dialects; in IDR a NULL
// member comes back NULL, in TLV as a member with nothing present. Envelopes
// are left out: a body never travels empty.
TEST(UnionMembers, LeftEmptyRoundTripInBothDialects) {
  for (const idl_type *u : all_types()) {
    if (!u->is_union || u->magic_tlv || u->magic_idr) continue;
    std::vector<uint32_t> discs = {0xFFFFFFF0u};
    for (uint32_t i = 0; i < u->nrows; i++)
      discs.push_back(u->rows[i].disc);
    for (uint32_t i = 0; i < u->nmembers; i++)
      discs.push_back(u->members[i].disc);
    std::sort(discs.begin(), discs.end());
    discs.erase(std::unique(discs.begin(), discs.end()), discs.end());
    for (uint32_t disc : discs) {
      const idl_member *m = nullptr;
      for (uint32_t i = 0; i < u->nmembers; i++)
        if (u->members[i].disc == disc) m = &u->members[i];
      for (bool tlv : {true, false}) {
        if (!has_form(u, tlv)) continue;
        SCOPED_TRACE(std::string(u->name) + " disc " + std::to_string(disc) +
                     (tlv ? " tlv" : " idr"));
        Bytes rec(u->size, 0), back(u->size, 0), mask(u->mask_size, 0);
        memcpy(&rec[u->disc_off], &disc, 4);
        Bytes enc = enc_in(u, rec.data(), tlv);
        Heap h;
        ASSERT_EQ(int32_t(enc.size()),
                  dec_in(u, back.data(), tlv ? mask.data() : nullptr, enc, tlv, &h));
        uint32_t got;
        memcpy(&got, &back[u->disc_off], 4);
        EXPECT_EQ(disc, got);
        if (m && m->form == IDL_M_POINTER && !tlv) {
          // what makes length 0 unambiguous: no member record encodes to nothing
          EXPECT_GT(m->type->idr_min, 0u) << m->type->name;
          void *p;
          memcpy(&p, &back[u->member_off], sizeof p);
          EXPECT_EQ(nullptr, p);
          EXPECT_EQ(0u, h.allocs);
        }
        Bytes again = tlv ? enc_tlv(u, back.data(), mask.data()) : enc_idr(u, back.data());
        EXPECT_EQ(tohex(enc), tohex(again));
        rel_in(u, back.data(), tlv ? mask.data() : nullptr, tlv, &h);
      }
    }
  }
}

// The same inside whole messages: a next-hop body whose union holds a NULL
// member, and a header whose info element is a pointer member left NULL.
TEST(UnionMembers, NullMembersInsideEnvelopes) {
  size_t n;
  const idl_type *const *reg = rts_idl_types(&n);
  const idl_type *t = quarn::idl::find_type(reg, n, "rts_msg");
  ASSERT_NE(nullptr, t);
  const std::vector<std::vector<std::string>> cases = {
      {"kind=10", "body.nh_info.rnh_type=10"},
      {"kind=5", "body.header.rtsh_info[0].info_type=0x0a"},
      {"kind=5", "body.header.rtsh_info[0].info_type=0x14",
       "body.header.rtsh_info[1].info_type=0x1b6"},
  };
  for (const auto &kv : cases) {
    Bytes rec(t->size, 0);
    std::string err, name;
    for (const std::string &s : kv) {
      size_t eq = s.find('=');
      ASSERT_TRUE(quarn::idl::set_value(t, rec.data(), s.substr(0, eq), s.substr(eq + 1), &err))
          << s << ": " << err;
      name += s + " ";
    }
    for (bool tlv : {true, false}) {
      SCOPED_TRACE(name + (tlv ? "tlv" : "idr"));
      Bytes enc = enc_in(t, rec.data(), tlv);
      Bytes back(t->size, 0), mask(t->mask_size, 0);
      Heap h;
      ASSERT_EQ(int32_t(enc.size()),
                dec_in(t, back.data(), tlv ? mask.data() : nullptr, enc, tlv, &h));
      Bytes again = tlv ? enc_tlv(t, back.data(), mask.data()) : enc_idr(t, back.data());
      EXPECT_EQ(tohex(enc), tohex(again));
      if (!tlv) {
        EXPECT_EQ(quarn::idl::format(t, rec.data(), nullptr),
                  quarn::idl::format(t, back.data(), nullptr));
      }
      rel_in(t, back.data(), tlv ? mask.data() : nullptr, tlv, &h);
    }
    quarn::idl::free_built(t, rec.data(), nullptr);
  }
}

// The copy plans and the table walk alone write the same bytes (whole, under
// the decoded mask and into every short buffer) and decode the same records,
// from the encoding, its prefixes and mutated copies.
TEST_P(Sweep, PlansAgreeWithTheTableWalk) {
  const idl_type *t = GetParam();
  std::mt19937_64 rng(0x9A7);
  for (int seed = 0; seed < 3; seed++) {
    Filled src(t, seed);
    for (bool tlv : {true, false}) {
      if (!has_form(t, tlv)) continue;
      const idl_dialect *d = tlv ? t->tlv : t->idr;
      std::string differs;
      Bytes enc = fuzzcheck::encode(d, t, src.rec.data(), nullptr, &differs);
      ASSERT_EQ(differs, "") << t->name << " seed " << seed;
      uint32_t step = enc.size() > 300 ? uint32_t(enc.size() / 150) : 1;
      for (uint32_t room = 0; room < enc.size(); room += step) {
        Bytes a(enc.size() + 8, 0xEE), b(enc.size() + 8, 0xEE);
        uint32_t ra = idl_encode(d, t, src.rec.data(), nullptr, a.data(), room), rb;
        {
          fuzzcheck::WalkOnly walk;
          rb = idl_encode(d, t, src.rec.data(), nullptr, b.data(), room);
        }
        ASSERT_EQ(ra, rb) << t->name << " room " << room;
        ASSERT_EQ(tohex(a), tohex(b)) << t->name << " room " << room;
      }
      for (bool masked : {true, false}) {
        ASSERT_EQ(fuzzcheck::paths_differ(d, t, enc, masked, -1), "") << t->name;
        if (tlv && masked) { // the decoded mask selects the same bytes either way
          fuzzcheck::Decoded dec(d, t, enc, true, -1);
          fuzzcheck::encode(d, t, dec.rec.data(), dec.m, &differs);
          ASSERT_EQ(differs, "") << t->name;
        }
      }
      for (int i = 0; i < 60; i++) {
        Bytes in = enc;
        if (i % 3 == 0 && !in.empty())
          in.resize(rng() % in.size());
        else if (!in.empty())
          in[rng() % in.size()] ^= uint8_t(1u << (rng() % 8));
        ASSERT_EQ(fuzzcheck::paths_differ(d, t, in, rng() & 1, -1), "") << t->name << " " << i;
      }
    }
  }
}

std::string type_name(const ::testing::TestParamInfo<const idl_type *> &info) {
  return info.param->name;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Sweep, ::testing::ValuesIn(all_types()), type_name);

} // namespace
