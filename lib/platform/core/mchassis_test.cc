/*
 * Checks the numbering, presence, slot-mapping and caching rules of the mchassis functions against
 * faked sysctl and hardware-attribute values. The tests plant values, call the functions and
 * compare results, with reset() between scenarios because some answers stay fixed after the first
 * read. Read counters show whether a sysctl was consulted at all, which a return value alone can't
 * tell. Throughout, -1 marks an unknown slot or failed call and 63 an unusable chassis id.
 */
#include "quarn/mchassis.h"

#include <cerrno>
#include <cstring>

#include "platform_fixture.h"
#include "quarn/product.h"

namespace {

using Mchassis = PlatformTest;

TEST_F(Mchassis, LccNumbering) {
  struct Case {
    int cid, lccs;
    int single, lcc, number, slot_min, slot_max;
    unsigned cid_min, cid_max;
  };
  // An LCC's number is its chassis id less one: id 3 gives LCC 2, with slots 0 to 3 matching ids 1
  // to 4. Ids 0 and 62 count as single even with four LCC slots configured, so their ranges are
  // invalid. Id 5 is neither single nor an LCC, yet the ranges are still reported.
  const Case cases[] = {
      {0, 4, 1, 0, -1, -1, -1, 63, 63},
      {3, 4, 0, 1, 2, 0, 3, 1, 4},
      {5, 4, 0, 0, -1, 0, 3, 1, 4}, // beyond the LCC slots
      {62, 4, 1, 0, -1, -1, -1, 63, 63},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cid);
    reset();
    sysctl_shim_set_int("net.tnp.tnp_chassis_id", c.cid);
    sysctl_shim_set_int("hw.product.router_max_lcc_slots", c.lccs);
    EXPECT_EQ(mchassis_is_single(), c.single);
    EXPECT_EQ(mchassis_is_lcc(), c.lcc);
    EXPECT_EQ(mchassis_get_lcc_number(), c.number);
    EXPECT_EQ(mchassis_lcc_slot_num_min(), c.slot_min);
    EXPECT_EQ(mchassis_lcc_slot_num_max(), c.slot_max);
    EXPECT_EQ(mchassis_lcc_cid_min(), c.cid_min);
    EXPECT_EQ(mchassis_lcc_cid_max(), c.cid_max);
  }
  // Runs on what the last table row left behind, so moving or adding rows changes what this line
  // tests.
  EXPECT_EQ(mchassis_lcc_slot_num_to_lcc_cid(3), 63u); // chassis 62 is single
  reset();
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 3);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  // Slot to id adds one, so slot 3 is id 4. Slot 4 is past the last slot and gives 63, and id 0
  // has no slot in the other direction.
  EXPECT_EQ(mchassis_lcc_slot_num_to_lcc_cid(3), 4u);
  EXPECT_EQ(mchassis_lcc_slot_num_to_lcc_cid(4), 63u);
  EXPECT_EQ(mchassis_lcc_cid_to_lcc_slot_num(0), -1);
  EXPECT_TRUE(mchassis_lcc_cid_is_valid(4));
  EXPECT_FALSE(mchassis_lcc_cid_is_valid(5));
}

TEST_F(Mchassis, PresenceAndStateBitmaps) {
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 2);
  // Without the bitmap sysctl the mask is -1, which has all bits set, so callers must test for it
  // before testing bits.
  EXPECT_EQ(mchassis_get_lcc_presence_mask(), -1);
  EXPECT_FALSE(mchassis_lcc_both_res_are_present(0));
  // Each 16-bit half of the bitmap covers one RE, indexed by chassis id. Bits 1 and 17 are both
  // REs of id 1, which is LCC 0, so the presence mask becomes 1.
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", 0x00020002);
  EXPECT_EQ(mchassis_get_lcc_presence_mask(), 1);
  EXPECT_TRUE(mchassis_lcc_is_present(0));
  EXPECT_FALSE(mchassis_lcc_is_present(1));
  EXPECT_TRUE(mchassis_lcc_both_res_are_present(0));
  EXPECT_TRUE(mchassis_lcc_both_res_are_present(1)); // both clear
  // Bit 2 alone is one RE of LCC 1. That is enough for presence, giving mask 2, but the halves now
  // differ, so the both-present check fails.
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", 0x00000004);
  EXPECT_EQ(mchassis_get_lcc_presence_mask(), 2);
  EXPECT_FALSE(mchassis_lcc_both_res_are_present(1));

  // The 9s differ from every expected state, which proves that both outputs are written even when
  // the result is 0.
  int re0 = 9, re1 = 9;
  mchassis_lcc_get_re_state(0, &re0, &re1);
  EXPECT_EQ(re0, 0);
  EXPECT_EQ(re1, 0); // master bitmap unreadable
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", 0x00040004);
  // LCC 1 uses bit 2 in each half. Both REs are present but only the low half has its master bit,
  // so re0 reports 2 and re1 reports 3.
  sysctl_shim_set_int("net.tnp.re_master_bitmap", 0x00000004);
  mchassis_lcc_get_re_state(1, &re0, &re1);
  EXPECT_EQ(re0, 2);
  EXPECT_EQ(re1, 3);
  // Either state may be skipped by passing null; the other is still filled in.
  mchassis_lcc_get_re_state(1, nullptr, &re1);
  EXPECT_EQ(re1, 3);
}

TEST_F(Mchassis, LccAliveMaskReadModifyWrite) {
  // The update has to read the old mask first, so it fails while the sysctl doesn't exist.
  EXPECT_EQ(mchassis_set_lcc_presence(1, 2), -1);
  sysctl_shim_set_int("hw.lcc.alive_mask", 0x1);
  // The first argument sets or clears the bit, the second picks it: 34 modulo 32 is 2, so 0x1
  // becomes 0x5. Clearing slot 0 later leaves 0x4.
  EXPECT_EQ(mchassis_set_lcc_presence(1, 34), 0); // slot modulo 32
  int v = 0;
  size_t len = sizeof v;
  sysctlbyname("hw.lcc.alive_mask", &v, &len, nullptr, 0);
  EXPECT_EQ(v, 0x5);
  EXPECT_EQ(mchassis_set_lcc_presence(0, 0), 0);
  sysctlbyname("hw.lcc.alive_mask", &v, &len, nullptr, 0);
  EXPECT_EQ(v, 0x4);
  EXPECT_EQ(mchassis_reset_lcc_presence(), 0);
  sysctlbyname("hw.lcc.alive_mask", &v, &len, nullptr, 0);
  EXPECT_EQ(v, 0);
}

TEST_F(Mchassis, SystemDomainsWithoutReadOnSomeProductLines) {
  struct Case {
    int id;
    int line;
    bool reads;
  };
  for (const Case &c : {Case{52, 10, false}, Case{40, 20, false}, Case{16, 2, true}}) {
    SCOPED_TRACE(c.id);
    reset();
    model(c.id);
    sysctl_shim_set_int("hw.re.sd_mode", 1);
    sysctl_shim_set_int("hw.re.sd_psd_id", 3);
    // Stops the test if the model didn't select the intended product line, since the checks below
    // would then prove nothing.
    ASSERT_EQ(product_info_data()->product_line, (unsigned)c.line);
    EXPECT_EQ(mchassis_is_psd(), c.reads);
    EXPECT_EQ(mchassis_is_system_domain(), c.reads);
    // 255 is the answer when there is no local PSD id.
    EXPECT_EQ(mchassis_get_local_psd_id(), c.reads ? 3 : 255);
    EXPECT_EQ(mchassis_psd_is_present(3), c.reads);
    // A false answer could also come from reading the mode and ignoring it; the counter rules that
    // out.
    EXPECT_EQ(sysctl_shim_read_count("hw.re.sd_mode") > 0, c.reads);
  }
  reset();
  model(16);
  sysctl_shim_set_int("hw.re.sd_mode", 2);
  // Bit 5 is set in the second word only, and that is enough for PSD 5 to be present.
  uint32_t words[2] = {0x0, 0x20};
  sysctl_shim_set_blob("net.tnp.psd_re_presence_bitmap", words, sizeof words);
  EXPECT_TRUE(mchassis_is_rsd());
  EXPECT_TRUE(mchassis_psd_is_present(5));
  EXPECT_FALSE(mchassis_psd_is_present(4));
  EXPECT_TRUE(mchassis_rsd_is_present());
  // Mode 2 reports the RSD present without the RE bitmap. In mode 1 it takes the bitmap, where bit
  // 16, chassis id 0 in the upper half, is enough.
  sysctl_shim_set_int("hw.re.sd_mode", 1);
  EXPECT_FALSE(mchassis_rsd_is_present());
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", 0x10000);
  EXPECT_TRUE(mchassis_rsd_is_present());
}

TEST_F(Mchassis, FpcSlotMappingLccAndCluster) {
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 2);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 32);
  int a = -7, b = -7;
  // 32 FPC slots over 4 LCCs make 8 each, so slot 13 is LCC 1, local slot 5, and belongs to
  // chassis id 2. Slot 32 is one past the end.
  ASSERT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(13, &a, &b), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(mchassis_lcc_fpc_slot_to_scc_fpc_slot(1, 5), 13);
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(32, &a, &b), -1);
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(3, nullptr, &b), -1);
  EXPECT_EQ(mchassis_get_cid_from_fpc(13), 2u);
  EXPECT_EQ(mchassis_cluster_primary_node_id(), -1);
  ASSERT_EQ(mchassis_global_fpc_slot_to_local_fpc_slot(13, &a, &b), 0); // LCC arithmetic
  EXPECT_EQ(a, 1);

  uint8_t ctx[MCHASSIS_MCLUSTER_CONTEXT_SIZE] = {1, 0, 1, 2, 0, 2, 12};
  sysctl_shim_set_blob("hw.re.mcluster_context", ctx, sizeof ctx);
  // A cluster context takes precedence over the LCC arithmetic. With 12 slots per node, 25 is node
  // 2, slot 1; division by 8 would have given 3 and 1.
  ASSERT_EQ(mchassis_global_fpc_slot_to_local_fpc_slot(25, &a, &b), 0);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(mchassis_local_fpc_slot_to_global_fpc_slot(2, 1), 25);
  EXPECT_EQ(mchassis_cluster_primary_node_id(), 1);
  ctx[6] = 0; // no slots per node: nothing maps
  sysctl_shim_set_blob("hw.re.mcluster_context", ctx, sizeof ctx);
  EXPECT_EQ(mchassis_global_fpc_slot_to_local_fpc_slot(25, &a, &b), -1);
}

TEST_F(Mchassis, SlotsPerLccZeroOrUnknown) {
  // A single chassis has no LCC numbering.
  errno = 0;
  EXPECT_EQ(mchassis_get_max_fpc_slots_per_lcc(), 0u);
  EXPECT_EQ(errno, EINVAL);
  reset();
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 1);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 0);
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 32);
  sysctl_shim_set_int("hw.vc.enabled", 1);
  // A successful call needn't clear errno, so it is zeroed first to show that this call set
  // EINVAL.
  errno = 0;
  EXPECT_EQ(mchassis_get_max_fpc_slots_per_lcc(), 0u);
  EXPECT_EQ(errno, EINVAL);
  int a, b;
  // With zero slots per LCC there is nothing to divide by, so the mapping fails and the chassis id
  // is 63.
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(3, &a, &b), -1);
  EXPECT_EQ(mchassis_get_cid_from_fpc(3), 63u);
  // The hook replaces the computed count: at 10 slots each, slot 25 falls in LCC 2, chassis id 3.
  // It is a global, so it must be cleared before other tests run.
  mchassis_get_max_fpc_slots_per_lcc_hook = [] { return 10u; };
  EXPECT_EQ(mchassis_get_max_fpc_slots_per_lcc(), 10u);
  EXPECT_EQ(mchassis_get_cid_from_fpc(25), 3u);
  mchassis_get_max_fpc_slots_per_lcc_hook = nullptr;
}

TEST_F(Mchassis, VirtualChassisMembers) {
  uint32_t models[32] = {};
  models[3] = 91;
  models[31] = 7;
  // 40 bytes hold members 0 to 9 and 128 bytes hold 0 to 31. Member 10 is therefore out of range
  // until hw.vc.enabled_large selects the larger table.
  sysctl_shim_set_blob("hw.vc.member_models", models, 40);
  sysctl_shim_set_blob("hw.vc.member_models_large", models, 128);
  EXPECT_EQ(mchassis_get_vc_member_product_model(3), 91u);
  EXPECT_TRUE(mchassis_vc_member_is_external_re(3));
  EXPECT_EQ(mchassis_get_vc_member_product_model(10), 0u);
  sysctl_shim_set_int("hw.vc.enabled_large", 1);
  EXPECT_EQ(mchassis_get_vc_member_product_model(31), 7u);
  EXPECT_EQ(mchassis_get_vc_member_product_model(32), 0u);
  uint32_t n = 0;
  EXPECT_FALSE(mchassis_is_virtual_chassis_large(&n));
  // The large flag alone isn't enough: the member limit must be readable and the caller must
  // supply somewhere to store it.
  sysctl_shim_set_int("hw.vc.max_members_large", 32);
  EXPECT_TRUE(mchassis_is_virtual_chassis_large(&n));
  EXPECT_EQ(n, 32u);
  EXPECT_FALSE(mchassis_is_virtual_chassis_large(nullptr));
}

TEST_F(Mchassis, VirtualChassisPredicates) {
  model(40); // a fixed switch counts as a virtual chassis
  EXPECT_TRUE(mchassis_is_virtual_chassis());
  EXPECT_TRUE(mchassis_are_vc_members_fpcs());
  EXPECT_FALSE(mchassis_is_virtual_chassis_mixed_mode());
  EXPECT_EQ(sysctl_shim_read_count("hw.vc.mixed_mode"), 1);

  reset();
  model(16);
  sysctl_shim_set_int("hw.vc.mixed_mode", 1);
  EXPECT_FALSE(mchassis_is_virtual_chassis());
  EXPECT_FALSE(mchassis_are_vc_members_fpcs());
  EXPECT_FALSE(mchassis_is_virtual_chassis_mixed_mode());
  // Mixed mode is looked up only on a virtual chassis, so the planted 1 is never read here.
  EXPECT_EQ(sysctl_shim_read_count("hw.vc.mixed_mode"), 0);
  sysctl_shim_set_int("hw.vc.enabled", 1);
  EXPECT_FALSE(mchassis_is_virtual_chassis());            // read once
  EXPECT_FALSE(mchassis_is_virtual_chassis_mixed_mode()); // decided once

  reset();
  model(169); // attribute missing (result 4): members are FPCs
  hwattr_shim_set_rc("global.mchassis_are_vc_mem_fpcs", HWATTR_NOENT);
  EXPECT_TRUE(mchassis_are_vc_members_fpcs());
  hwattr_shim_set_u8("global.mchassis_are_vc_mem_fpcs", 0);
  EXPECT_FALSE(mchassis_are_vc_members_fpcs());
  hwattr_shim_set_u8("global.mchassis_are_vc_mem_fpcs", 1);
  EXPECT_TRUE(mchassis_are_vc_members_fpcs());
  // A modular chassis overrides the attribute, which still says 1.
  sysctl_shim_set_int("hw.product.pvi.config.platform.is_modular_chassis", 1);
  EXPECT_FALSE(mchassis_are_vc_members_fpcs());
  EXPECT_TRUE(mchassis_is_zyk_modular_chassis());
  EXPECT_TRUE(mchassis_is_zyk_vc_capable()); // sysctl missing
  sysctl_shim_set_int("hw.product.pvi.config.platform.virtual_chassis_capable", 0);
  EXPECT_FALSE(mchassis_is_zyk_vc_capable());
}

TEST_F(Mchassis, KernelValueCaches) {
  EXPECT_EQ(mchassis_get_ore_slot(), -1);
  sysctl_shim_set_int("hw.ore.slotid", 1);
  EXPECT_EQ(mchassis_get_ore_slot(), -1); // not present: not read
  EXPECT_EQ(sysctl_shim_read_count("hw.ore.slotid"), 0);
  sysctl_shim_set_int("hw.ore.present", 1);
  // The earlier -1 wasn't kept, so the slot is picked up once present. A found slot is kept, even
  // after the present flag drops to 0.
  EXPECT_EQ(mchassis_get_ore_slot(), 1);
  sysctl_shim_set_int("hw.ore.present", 0);
  EXPECT_EQ(mchassis_get_ore_slot(), 1);
  sysctl_shim_set_int("hw.re.slotid", -3);
  // Negative slots are reported as -1 and not cached, so the later 0 is seen.
  EXPECT_EQ(mchassis_get_re_slot(), -1);
  sysctl_shim_set_int("hw.re.slotid", 0);
  EXPECT_EQ(mchassis_get_re_slot(), 0);
  sysctl_shim_set_int("hw.re.vm_mode", 0x1ff);
  // Only the low eight bits survive: 0x1ff becomes 0xff.
  EXPECT_EQ(mchassis_vm_mode(), 0xffu);
  EXPECT_EQ(mchassis_get_local_member_id(), -1);
  EXPECT_EQ(mchassis_get_max_cb_slots(), 2);
  // Only the second-lowest byte changes, from 0x1f to 0x01; the rest of the address is kept.
  EXPECT_EQ(mchassis_service_unit0_tnp_addr(0x02001f05), 0x02000105u);
}

} // namespace
