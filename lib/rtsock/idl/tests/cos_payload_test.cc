// The class-of-service scheduling payloads through their generated C
// functions: a scheduler map far larger than one TLV16 item can hold, repeated
// runs of variable arrays, and masks whose element-mask pointers are NULL.
// Records are sized by the generated constants, never by fixed numbers.
#include "idl_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace idltest;
using quarn::idl::Heap;

namespace {

const auto A = Heap::alloc_cb;
const auto F = Heap::free_cb;

const idl_type *type_named(const std::string &name) {
  size_t n;
  const idl_type *const *t = rts_idl_types(&n);
  const idl_type *x = quarn::idl::find_type(t, n, name);
  EXPECT_NE(x, nullptr) << name;
  return x;
}

// A scheduler map of 3,000 queue schedulers is 768,032 bytes: every scheduler
// is an item of its own (252 bytes), so nothing nears a 16-bit length, nothing
// is left out, and the whole map decodes back.
TEST(CosPayload, SchedulerMapOfThreeThousandQueues) {
  static std::string logged;
  idl_set_debug_log([](const char *msg) { logged = msg; });
  constexpr uint32_t n = 3000;
  std::unique_ptr<cos_sched_policy_def[]> q(new cos_sched_policy_def[n]());
  for (uint32_t i = 0; i < n; i++) {
    q[i].id = i;
    q[i].qnum = uint16_t(i);
  }
  cos_scheduler_map_def map{};
  map.sched_map_id = 7;
  map.num_queues = uint16_t(n);
  map.queue_schedulers = q.get();
  map.queue_schedulers_count = n;
  uint32_t size = tlv_encode_cos_scheduler_map_def_0(&map, nullptr, nullptr, 0);
  Bytes zero_el(tlv_rtti_sizeof_cos_sched_policy_def_0);
  uint32_t el = tlv_encode_cos_sched_policy_def_0(
      reinterpret_cast<const cos_sched_policy_def *>(zero_el.data()), nullptr, nullptr, 0);
  EXPECT_EQ(el, 252u);
  EXPECT_EQ(size, 32u + n * (4 + el));
  Bytes out(size);
  EXPECT_EQ(tlv_encode_cos_scheduler_map_def_0(&map, nullptr, out.data(), size), size);
  idl_set_debug_log(nullptr);
  EXPECT_EQ(logged, "") << "nothing is left out";
  // the items after the four scalars: n of tag 4, each of the element's length
  uint32_t items = 0;
  for (size_t p = 32; p + 4 <= out.size(); items++) {
    ASSERT_EQ(out[p] << 8 | out[p + 1], 4) << "item " << items;
    ASSERT_EQ(uint32_t(out[p + 2] << 8 | out[p + 3]), el) << "item " << items;
    p += 4 + el;
  }
  EXPECT_EQ(items, n);

  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "mask" : "no mask");
    Heap h;
    Bytes rec(tlv_rtti_sizeof_cos_scheduler_map_def_0),
        mask(tlv_rtti_sizeof_map_cos_scheduler_map_def_0);
    auto *d = reinterpret_cast<cos_scheduler_map_def *>(rec.data());
    auto *m = masked ? reinterpret_cast<cos_scheduler_map_def_mask *>(mask.data()) : nullptr;
    ASSERT_EQ(tlv_decode_cos_scheduler_map_def_0(d, m, out.data(), size, A, &h), int32_t(size));
    ASSERT_EQ(d->queue_schedulers_count, n);
    EXPECT_EQ(d->sched_map_id, 7u);
    EXPECT_EQ(d->queue_schedulers[n - 1].id, n - 1);
    EXPECT_EQ(d->queue_schedulers[n - 1].qnum, uint16_t(n - 1));
    EXPECT_EQ(h.allocs, masked ? 2u : 1u) << "one element array (and one element-mask array)";
    Bytes again(size);
    EXPECT_EQ(tlv_encode_cos_scheduler_map_def_0(d, m, again.data(), size), size);
    EXPECT_EQ(again, out);
    tlv_release_cos_scheduler_map_def_0(d, m, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

// A variable array met again after another item: without a mask the decode
// fails with -1 and allocates nothing for the second run; with a mask the
// second run is skipped. Each case: the array's tag, an element's encoding,
// and an unrelated scalar item of the same type.
struct RunCase {
  const char *type;
  unsigned tag;
  const char *element, *other;
};

TEST(CosPayload, RepeatedRunOfAVariableArray) {
  const RunCase cases[] = {
      {"cos_scheduler_map_def", 4, "0005000400000001", "0002000200030000"},
      {"cos_sched_policy_msg_inline", 24, "0016000101000000", "001f000105000000"},
      {"cos_sched_policy_msg_inline", 29, "0001000102000000", "001f000105000000"},
      {"cos_sched_policy_msg_inline", 30, "0001000102000000", "001f000105000000"},
      {"cos_tcp_def", 4, "0001000102000000", "0001000400000009"},
      {"cos_ifl_tcp_msg", 21, "0002000400000005", "0003000400000001"},
      {"cos_ifl_tcp_msg", 30, "0001000200070000", "0003000400000001"},
      {"cos_ifl_tcp_msg", 31, "0001000102000000", "0003000400000001"},
      {"cos_iflset_tc_profile_map", 29, "0001000102000000", "0007000400000001"},
      {"cos_iflset_tc_profile_map", 34, "0002000400000005", "0007000400000001"},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " tag " + std::to_string(c.tag));
    const idl_type *t = type_named(c.type);
    ASSERT_NE(t, nullptr);
    Bytes v = hex(c.element);
    char h[16];
    snprintf(h, sizeof h, "%04x%04zx", c.tag, v.size());
    std::string item = h + std::string(c.element);
    Bytes in = hex(item + item + c.other + item);
    for (bool masked : {false, true}) {
      Heap heap;
      Bytes rec(t->size), mask(t->mask_size);
      void *m = masked ? mask.data() : nullptr;
      int32_t r = idl_tlv_decode(t, rec.data(), m, in.data(), uint32_t(in.size()), A, &heap);
      if (masked) {
        EXPECT_EQ(r, int32_t(in.size()));
        EXPECT_EQ(heap.allocs, 2u) << "the first run: elements and element masks";
      } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(heap.allocs, 1u) << "the first run's elements only";
      }
      idl_tlv_release(t, rec.data(), m, F, &heap);
      EXPECT_TRUE(heap.live.empty());
      EXPECT_EQ(heap.bad_frees, 0u);
    }
  }
}

// A mask whose array bits are set but whose element-mask pointers are NULL
// selects every field of every element, as a NULL mask does.
TEST(CosPayload, NullElementMasksSelectWholeElements) {
  cos_parent parents[2] = {{1, 10}, {2, 20}};
  tcp_remaining rem[2]{};
  rem[0].id = 3;
  rem[1].shaper.shaper.shaping_rate = 0x0102030405060708ull;
  cos_pps_rate_s pps[1]{};
  pps[0].priority = 4;
  pps[0].rate = 99;
  cos_ifl_tcp_msg msg{};
  msg.parents = parents;
  msg.parents_count = 2;
  msg.remaining = rem;
  msg.remaining_count = 2;
  msg.pps_rates = pps;
  msg.pps_rates_count = 1;
  const idl_type *t = type_named("cos_ifl_tcp_msg");
  ASSERT_NE(t, nullptr);
  std::string err;
  Bytes mask(tlv_rtti_sizeof_map_cos_ifl_tcp_msg_0);
  for (const char *p : {"parents", "remaining", "pps_rates"})
    ASSERT_TRUE(quarn::idl::set_mask(t, &msg, mask.data(), p, &err)) << err;
  auto *m = reinterpret_cast<cos_ifl_tcp_msg_mask *>(mask.data());
  ASSERT_EQ(m->parents_emask, nullptr);
  ASSERT_EQ(m->remaining_emask, nullptr);
  ASSERT_EQ(m->pps_rates_emask, nullptr);
  uint32_t n = tlv_encode_cos_ifl_tcp_msg_0(&msg, m, nullptr, 0);
  // 2 parents of 16, 2 profiles of 132 and a rate of 28, each behind its header
  Bytes zero_rem(tlv_rtti_sizeof_tcp_remaining_0);
  uint32_t rem_full = tlv_encode_tcp_remaining_0(
      reinterpret_cast<const tcp_remaining *>(zero_rem.data()), nullptr, nullptr, 0);
  EXPECT_EQ(n, 2 * (4 + 16) + 2 * (4 + rem_full) + (4 + 28));
  Bytes out(n);
  ASSERT_EQ(tlv_encode_cos_ifl_tcp_msg_0(&msg, m, out.data(), n), n);
  Heap h;
  Bytes rec(tlv_rtti_sizeof_cos_ifl_tcp_msg_0), dmask(tlv_rtti_sizeof_map_cos_ifl_tcp_msg_0);
  auto *d = reinterpret_cast<cos_ifl_tcp_msg *>(rec.data());
  auto *dm = reinterpret_cast<cos_ifl_tcp_msg_mask *>(dmask.data());
  ASSERT_EQ(tlv_decode_cos_ifl_tcp_msg_0(d, dm, out.data(), n, A, &h), int32_t(n));
  ASSERT_EQ(d->remaining_count, 2u);
  EXPECT_EQ(d->remaining[0].id, 3u);
  EXPECT_EQ(d->remaining[1].shaper.shaper.shaping_rate, 0x0102030405060708ull);
  ASSERT_EQ(d->parents_count, 2u);
  EXPECT_EQ(d->parents[1].index, 20u);
  ASSERT_EQ(d->pps_rates_count, 1u);
  EXPECT_EQ(d->pps_rates[0].rate, 99u);
  tlv_release_cos_ifl_tcp_msg_0(d, dm, F, &h);
  EXPECT_TRUE(h.live.empty());
}

} // namespace
