/*
 * Runs the sysctl wrappers against a shim that holds kernel values, counts reads and writes, and
 * can be told to fail. Tables pair a function with the value it uses, and the counters show
 * whether a call reached the kernel or was served from a cache. The later tests choose a product
 * with model() and check the answers that depend on it. Since several functions keep what they
 * read, reset() runs between cases; it also drops the values set in the shim, so each case sets
 * its own again.
 */
#include "quarn/crv_sysctl.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform_fixture.h"

namespace {

using CrvSysctl = PlatformTest;

// Each getter is called twice, first with no value present and then with one set. The first call
// must give 0 and must not be remembered, or the second would miss the value.
TEST_F(CrvSysctl, IntegerGettersReadTheirValueOrZero) {
  struct {
    const char *fn;
    int (*get)(void);
    const char *name;
    // Both the stored value and the answer are given because they differ for the yes/no getters:
    // tissu 3 gives 0 for in progress, master and backup, but 3 from the plain getter.
    int value, want;
  } cases[] = {
      {"virtual_platform", crv_sysctl_virtual_platform, "hw.re.prod_is_virt", 7, 7},
      {"cvsr_active", crv_sysctl_cvsr_active, "net.cvsr.active", 1, 1},
      {"switchover_ready", crv_sysctl_backup_re_switchover_ready,
       "net.pfe.slave_re_switchover_ready", 1, 1},
      {"tissu 3 in progress", crv_sysctl_tissu_in_progress, "hw.re.tissu", 3, 0},
      {"tissu 3 master", crv_sysctl_tissu_master, "hw.re.tissu", 3, 0},
      {"tissu 3 backup", crv_sysctl_tissu_backup, "hw.re.tissu", 3, 0},
      {"tissu 3 value", crv_sysctl_get_tissu, "hw.re.tissu", 3, 3},
      {"tissu 2 in progress", crv_sysctl_tissu_in_progress, "hw.re.tissu", 2, 1},
      {"tissu 2 backup", crv_sysctl_tissu_backup, "hw.re.tissu", 2, 1},
      {"tissu 1 master", crv_sysctl_tissu_master, "hw.re.tissu", 1, 1},
      {"tissu 1 backup", crv_sysctl_tissu_backup, "hw.re.tissu", 1, 0},
      {"scu_state", crv_sysctl_get_scu_state, "hw.re.scu_state", -4, -4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fn);
    // Without this the tissu cases would find the value of the case before them, and the check for
    // an absent value would not hold.
    reset();
    EXPECT_EQ(c.get(), 0); // absent
    sysctl_shim_set_int(c.name, c.value);
    EXPECT_EQ(c.get(), c.want);
  }
}

TEST_F(CrvSysctl, SetterRangeChecksNeverReachTheKernel) {
  struct {
    const char *fn;
    // The setters take different integer types, so the lambdas bring them to one signature. A -1
    // cast to unsigned arrives as 4294967295 and fails the upper limit of 239, whereas
    // issu_reconnect takes it as a negative int.
    int (*set)(long long);
    const char *name;
    long long value;
    int want; // 22: refused here; 0: written
  } cases[] = {
      {"issu_state 240", [](long long v) { return crv_sysctl_set_issu_state((unsigned)v); },
       "hw.re.issu_state", 240, 22},
      {"issu_state 239", [](long long v) { return crv_sysctl_set_issu_state((unsigned)v); },
       "hw.re.issu_state", 239, 0},
      {"issu_state -1", [](long long v) { return crv_sysctl_set_issu_state((unsigned)v); },
       "hw.re.issu_state", -1, 22},
      {"cvsrpd_error 4", [](long long v) { return crv_sysctl_set_cvsrpd_error((unsigned)v); },
       "hw.re.mcluster_cvsrpd_error", 4, 22},
      {"cvsrpd_error 3", [](long long v) { return crv_sysctl_set_cvsrpd_error((unsigned)v); },
       "hw.re.mcluster_cvsrpd_error", 3, 0},
      {"issu_reconnect -1", [](long long v) { return crv_sysctl_set_issu_reconnect((int)v); },
       "hw.re.issu_reconnect", -1, 22},
      {"issu_error -5", [](long long v) { return crv_sysctl_set_issu_error((int)v); },
       "hw.re.issu_error", -5, 22},
      {"issu_error 0", [](long long v) { return crv_sysctl_set_issu_error((int)v); },
       "hw.re.issu_error", 0, 0},
      {"tissu -1", [](long long v) { return crv_sysctl_set_tissu((int)v); }, "hw.re.tissu", -1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fn);
    reset();
    // A starting value of 77 makes a refused write visible: it must still be there afterwards, and
    // the write count must stay 0.
    sysctl_shim_set_int(c.name, 77);
    EXPECT_EQ(c.set(c.value), c.want);
    EXPECT_EQ(sysctl_shim_writes(c.name), c.want == 22 ? 0 : 1);
    int v = 0;
    size_t n = sizeof v;
    ASSERT_EQ(sysctlbyname(c.name, &v, &n, nullptr, 0), 0);
    EXPECT_EQ(v, c.want == 22 ? 77 : (int)c.value);
  }
  // Absent in the kernel: the kernel's own failure comes back.
  reset();
  errno = 0;
  // Here the range check passes and the kernel refuses, so the answer is -1 with errno set, unlike
  // the plain 22 above.
  EXPECT_EQ(crv_sysctl_set_scu_state(1), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CrvSysctl, LiveCoreRefusesNullAndLeadingZero) {
  sysctl_shim_set_str("kern.live_core_dump", "");
  EXPECT_EQ(crv_sysctl_set_live_core(nullptr), 22);
  EXPECT_EQ(crv_sysctl_set_live_core("0"), 22);
  EXPECT_EQ(crv_sysctl_set_live_core("0abc"), 22);
  EXPECT_EQ(sysctl_shim_writes("kern.live_core_dump"), 0);
  EXPECT_EQ(crv_sysctl_set_live_core("rpd"), 0);
  // The setter passes the characters without a NUL, so this buffer is zeroed to have the copy
  // terminated.
  char b[8] = {};
  size_t n = sizeof b;
  ASSERT_EQ(sysctlbyname("kern.live_core_dump", b, &n, nullptr, 0), 0);
  EXPECT_STREQ(b, "rpd");
}

// The expected record is put together separately and compared over all 128 bytes, so the unused
// bytes must be 0 as well. Refused lengths are checked by the write count, which has to stay 0.
TEST_F(CrvSysctl, KeepAliveRecordLayout) {
  struct {
    const char *what;
    const char *name;
    size_t name_len;
    int16_t proto;
    std::string payload; // "" with null_payload: no payload
    bool null_payload;
    int want;
    // Length field expected in the record; -1 stands for no payload, whether the pointer is null
    // or the size is 0. In the empty payload case the name length of 2 also cuts abcdef to ab.
    int32_t want_len;
  } cases[] = {
      {"payload", "abc", 3, 7, "\x01\x02", false, 0, 2},
      {"null payload", "abc", 3, -2, "", true, 0, -1},
      {"empty payload", "abcdef", 2, 1, "", false, 0, -1},
      {"longest", "nineteen-characters", 19, 1, std::string(100, 'p'), false, 0, 100},
      {"name too long", "twenty-characters-xx", 20, 1, "", true, 22, 0},
      {"payload too long", "a", 1, 1, std::string(101, 'p'), false, 22, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    uint8_t zero = 0;
    // The value has to exist before it can be written; its one byte is replaced by the whole
    // record.
    sysctl_shim_set_blob("net.cvsr.cvsm_reg_proto_ka", &zero, 1);
    EXPECT_EQ(crv_sysctl_cvsr_ka_fmt(c.name, c.name_len, c.proto,
                                     c.null_payload ? nullptr : c.payload.data(), c.payload.size()),
              c.want);
    if (c.want) {
      EXPECT_EQ(sysctl_shim_writes("net.cvsr.cvsm_reg_proto_ka"), 0);
      continue;
    }
    // One byte larger than the record, so that a record written too long would be seen as a length
    // of 129.
    uint8_t rec[129] = {};
    size_t n = sizeof rec;
    ASSERT_EQ(sysctlbyname("net.cvsr.cvsm_reg_proto_ka", rec, &n, nullptr, 0), 0);
    ASSERT_EQ(n, 128u);
    uint8_t want[128] = {};
    if (c.want_len > 0) memcpy(want, c.payload.data(), c.payload.size());
    memcpy(want + 100, &c.want_len, 4); // little-endian host
    memcpy(want + 104, &c.proto, 2);
    memcpy(want + 106, c.name, c.name_len);
    EXPECT_EQ(memcmp(rec, want, 128), 0);
  }
}

TEST_F(CrvSysctl, CvsrValuesAnswerErrno) {
  unsigned v = 9;
  EXPECT_EQ(crv_sysctl_cvsr_auto_ka_state_get(&v), ENOENT);
  // The getter clears its output before reading, so a failed read leaves 0 and not the 9 from
  // before. The error number is the return value itself.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(crv_sysctl_cvsr_auto_ka(1), ENOENT);
  sysctl_shim_set_int("net.cvsr.auto_merge_ka_period", 0);
  EXPECT_EQ(crv_sysctl_cvsr_auto_ka_max_period(30), 0);
  EXPECT_EQ(crv_sysctl_cvsr_auto_ka_max_period_get(&v), 0);
  EXPECT_EQ(v, 30u);

  int o[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(crv_sysctl_cvsr_auto_ka_status_get(&o[0], &o[1], &o[2], &o[3], &o[4]), ENOENT);
  EXPECT_EQ(o[0], 9); // untouched
  struct {
    // Third word of the status, from which the three yes/no answers are made: 1 gives only the
    // first, 2 gives all three, and 3 loses the equals-two answer.
    int32_t w2;
    int want[3];
  } states[] = {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {1, 1, 1}}, {3, {1, 1, 0}}};
  for (auto &s : states) {
    SCOPED_TRACE(s.w2);
    int32_t w[3] = {11, 22, s.w2};
    sysctl_shim_set_blob("net.cvsr.auto_merge_status", w, sizeof w);
    ASSERT_EQ(crv_sysctl_cvsr_auto_ka_status_get(&o[0], &o[1], &o[2], &o[3], &o[4]), 0);
    EXPECT_EQ(o[0], s.want[0]);
    EXPECT_EQ(o[1], s.want[1]);
    EXPECT_EQ(o[2], s.want[2]);
    // The last two outputs come in reverse order: the fourth is the second word, 22, and the fifth
    // is the first word, 11.
    EXPECT_EQ(o[3], 22);
    EXPECT_EQ(o[4], 11);
  }
}

TEST_F(CrvSysctl, SlotAndUnitCachesFillOnce) {
  // A read error and a negative value must both leave the slot cache empty, so that the good value
  // set afterwards is still found.
  sysctl_shim_set_error("hw.re.slotid", EIO);
  EXPECT_EQ(crv_sysctl_get_re_slotid(), -1);
  sysctl_shim_set_int("hw.re.slotid", -3);
  EXPECT_EQ(crv_sysctl_get_re_slotid(), -1); // negative: not kept
  sysctl_shim_set_int("hw.re.slotid", 1);
  EXPECT_EQ(crv_sysctl_get_re_slotid(), 1);
  sysctl_shim_set_int("hw.re.slotid", 0);
  EXPECT_EQ(crv_sysctl_get_re_slotid(), 1);
  // Three reads for four calls: the error, the negative value and the good one; the last call came
  // from the cache.
  EXPECT_EQ(sysctl_shim_read_count("hw.re.slotid"), 3);

  sysctl_shim_set_int("hw.vc.member_id", 4);
  EXPECT_EQ(crv_sysctl_get_vc_member_id(), 4);
  sysctl_shim_set_int("hw.vc.member_id", -2);
  EXPECT_EQ(crv_sysctl_get_vc_member_id(), -1); // never cached

  unsigned l = 0, i = 0, g = 0;
  sysctl_shim_set_int("hw.re.virt_bme_ifd_global_unit", 10);
  sysctl_shim_set_int("hw.re.virt_bme_ifd_iri2_unit", 20);
  // The third unit is still absent, so the whole call fails although two values could be read, and
  // nothing is kept.
  EXPECT_EQ(crv_sysctl_get_virt_cplane_if_units(&l, &i, &g), -1);
  sysctl_shim_set_int("hw.re.virt_bme_ifd_local_unit", 30);
  // A null output is skipped, but its value is cached too: the last call returns 20 for it.
  EXPECT_EQ(crv_sysctl_get_virt_cplane_if_units(&l, nullptr, &g), 0);
  EXPECT_EQ(l, 30u);
  EXPECT_EQ(g, 10u);
  sysctl_shim_unset("hw.re.virt_bme_ifd_local_unit");
  EXPECT_EQ(crv_sysctl_get_virt_cplane_if_units(&l, &i, &g), 0);
  EXPECT_EQ(i, 20u);
  // One read from the failed attempt and one from the successful one; the call after the unset did
  // not go to the kernel.
  EXPECT_EQ(sysctl_shim_read_count("hw.re.virt_bme_ifd_global_unit"), 2);
}

TEST_F(CrvSysctl, NameGettersSmallBufferPolicies) {
  struct {
    const char *what;
    int (*get)(char *, size_t *);
    const char *sysctl;
    // The 4-byte buffer starts as zzz, so an untouched buffer can be told from a shortened name.
    // Keeping returns 0 with zzz still in place, which means the caller has to compare the
    // returned length with its capacity.
    int rc;         // with a 4-byte buffer for "em0x0" (length 6)
    const char *in; // what the 4-byte buffer then holds
  } cases[] = {
      {"mgmt keeps", crv_sysctl_get_re_mgmt_if_name, "hw.re.mgmt_ifd_name", 0, "zzz"},
      {"host cuts", crv_sysctl_get_host_cplane_if_name, "hw.re.host_bme_ifd_name", 0, "em0"},
      {"virt cuts", crv_sysctl_get_virt_cplane_if_name, "hw.re.virt_bme_ifd_name", 0, "em0"},
      {"to_pfe refuses",
       [](char *b, size_t *n) { return crv_sysctl_get_re_cplane_ifd_name(b, n, 0); },
       "hw.re.to_pfe_ifd_name", -1, "zzz"},
      {"to_ore refuses",
       [](char *b, size_t *n) { return crv_sysctl_get_re_cplane_ifd_name(b, n, 1); },
       "hw.re.to_ore_ifd_name", -1, "zzz"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The name caches outlive a case, so they are emptied before the absent value is tested.
    reset();
    char b[64];
    size_t n = 0;
    EXPECT_EQ(c.get(b, &n), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(c.get(nullptr, &n), -1);
    n = sizeof b;
    EXPECT_EQ(c.get(b, &n), -1); // absent: nothing cached
    sysctl_shim_set_str(c.sysctl, "em0x0");
    char small[4] = "zzz";
    n = sizeof small;
    errno = 0;
    EXPECT_EQ(c.get(small, &n), c.rc);
    if (c.rc) {
      EXPECT_EQ(errno, ERANGE);
    }
    EXPECT_EQ(n, 6u); // the kernel's length, NUL included
    EXPECT_STREQ(small, c.in);
    sysctl_shim_set_str(c.sysctl, "other");
    n = sizeof b;
    EXPECT_EQ(c.get(b, &n), 0);
    EXPECT_STREQ(b, "em0x0"); // cached
    // One failed read and one that filled the cache; the calls with a zero length or a null buffer
    // were refused before any read.
    EXPECT_EQ(sysctl_shim_read_count(c.sysctl), 2);
  }
  char b[8];
  size_t n = sizeof b;
  // Only 0 and 1 select a name, so 2 is refused before the cache array is indexed.
  EXPECT_EQ(crv_sysctl_get_re_cplane_ifd_name(b, &n, 2), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CrvSysctl, MgmtInterfaceProductSet) {
  // The ids sit at the edges of the ranges: 46 is in and 47 is out, 118 falls between 111 to 117
  // and 119.
  struct {
    int product;
    int want;
  } cases[] = {{35, 1},  {46, 1},  {47, 0},  {80, 1},  {82, 0},  {87, 1},
               {88, 0},  {111, 1}, {118, 0}, {119, 1}, {161, 0}, {168, 1},
               {175, 1}, {177, 0}, {204, 1}, {205, 0}, {5, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.product);
    reset();
    model(c.product);
    sysctl_shim_set_str("hw.re.mgmt_ifd_name", "fxp0");
    EXPECT_EQ(crv_is_ifname_mgmt_intf("fxp0"), c.want);
    EXPECT_EQ(crv_is_ifname_mgmt_intf("fxp0.0"), 0); // the NUL takes part
    EXPECT_EQ(crv_is_ifname_mgmt_intf("fxp"), 0);
    // A product outside the set must not read the name, and one inside reads it once for three
    // calls, so the count equals the expected answer.
    EXPECT_EQ(sysctl_shim_read_count("hw.re.mgmt_ifd_name"), c.want);
  }
  reset();
  model(35);
  sysctl_shim_set_str("hw.re.mgmt_ifd_name", "");
  EXPECT_EQ(crv_is_ifname_mgmt_intf(""), 0); // length below 2
}

TEST_F(CrvSysctl, L2ngProductSetsAndCache) {
  // Again mostly edges and gaps, such as 151 in and 152 out, or 214 in and 215 out.
  struct {
    int product;
    int want;
  } cases[] = {{34, 1},  {47, 1},  {49, 0},  {97, 1},  {127, 1}, {139, 0}, {151, 1}, {152, 0},
               {172, 1}, {176, 0}, {214, 1}, {215, 0}, {221, 1}, {227, 0}, {230, 1}, {5, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.product);
    reset();
    model(c.product);
    EXPECT_EQ(crv_l2ng_capable(), c.want);
  }
  // Chassis-value products: read once.
  reset();
  model(21);
  sysctl_shim_set_int("hw.chassis.network_services_lan", 1);
  EXPECT_EQ(crv_l2ng_capable(), 1);
  // The first answer is kept, so switching the value off afterwards has no effect.
  sysctl_shim_set_int("hw.chassis.network_services_lan", 0);
  EXPECT_EQ(crv_l2ng_capable(), 1);
  // 184: read again only while the bridge mode is 0.
  reset();
  model(184);
  // With the bridge mode absent the answer is 0, but it is not kept, so the mode set next is seen.
  EXPECT_EQ(crv_l2ng_capable(), 0);
  sysctl_shim_set_int("net.vpls.vpls_pfe_l2_bridge_mode", 1);
  EXPECT_EQ(crv_l2ng_capable(), 1);
  sysctl_shim_set_int("net.vpls.vpls_pfe_l2_bridge_mode", 0);
  EXPECT_EQ(crv_l2ng_capable(), 1);
  // 169: the attribute; "no such attribute" counts as capable; absent retries.
  struct {
    const char *what;
    // Result code for the attribute read. A 4 counts as capable whatever the value; 3 here only
    // marks the case where the attribute is not set at all, which gives -1.
    int rc;
    unsigned value;
    int want;
  } attr[] = {{"value 0", 0, 0, 0}, {"value 1", 0, 1, 1}, {"rc 4", 4, 0, 1}, {"absent", 3, 0, -1}};
  for (auto &a : attr) {
    SCOPED_TRACE(a.what);
    reset();
    // Drops the attribute left by the case before; otherwise the absent case would find it.
    hwattr_shim_reset();
    model(169);
    if (a.rc == 0)
      hwattr_shim_set_u32("global.is_l2ng_product", a.value);
    else if (a.rc != 3)
      hwattr_shim_set_rc("global.is_l2ng_product", a.rc);
    EXPECT_EQ(crv_l2ng_capable(), a.want);
  }
}

TEST_F(CrvSysctl, ZykModularOnlyOn169) {
  model(169);
  // With the attribute not set the answer is 0 and a log line is written. It is not remembered,
  // since setting the attribute below changes the answer to 1.
  EXPECT_EQ(crv_chassis_is_zyk_modular(), 0);
  EXPECT_NE(syslog_text().find("HWATTR: Attribute 'platform.is_modular_chassis' not present"),
            std::string::npos);
  hwattr_shim_set_u8("platform.is_modular_chassis", 1);
  EXPECT_EQ(crv_chassis_is_zyk_modular(), 1);
  reset();
  model(168);
  hwattr_shim_set_u8("platform.is_modular_chassis", 1);
  // The attribute is set to 1 here as well, so the 0 comes from the product check alone.
  EXPECT_EQ(crv_chassis_is_zyk_modular(), 0);
}

TEST_F(CrvSysctl, GnfIsThePsd) {
  EXPECT_EQ(crv_sysctl_gnf(), 0);
  sysctl_shim_set_int("hw.re.sd_mode", 1);
  reset();
  // Set a second time because reset() removed the value along with the cached state.
  sysctl_shim_set_int("hw.re.sd_mode", 1);
  EXPECT_EQ(crv_sysctl_gnf(), 1);
}

} // namespace
