/*
 * Exercises the nmchassis_* functions against a simulated sysctl table and files under a private
 * root that the fixture creates and removes. Most record tests build a capability record with
 * Caps, install it as one blob, then compare the readers' answers with hand-computed values. The
 * order of calls inside a test matters, because some readers answer from a cached copy and others
 * go back to the kernel value. Where a test needs a fresh start midway it calls reset(), which
 * clears caches and tables. The remaining tests cover file-backed attributes, host lookup and
 * bitmap decoding.
 */
#include "quarn/nmchassis.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "platform_fixture.h"
#include "quarn/product.h"

namespace {

using Nmchassis = PlatformTest;

// With no record installed, the readers return fixed defaults and nmchassis_cap_p stays null. The
// failed read is not remembered, which the read count at the end proves: a reader that cached its
// failure would keep that count below 10.
TEST_F(Nmchassis, DefaultsWithoutRecord) {
  EXPECT_EQ(nmchassis_get_router_max_fpc_slots(), 8u);
  EXPECT_EQ(nmchassis_get_max_fpc_slot(), 8u);
  EXPECT_EQ(nmchassis_get_max_lcc(), 4u);
  EXPECT_EQ(nmchassis_get_max_dest(), 64u);
  EXPECT_EQ(nmchassis_get_vc_member_id(), 62u);
  EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 1u);
  EXPECT_EQ(nmchassis_get_max_logical_fpc_slots_per_chassis(), 8u);
  EXPECT_EQ(nmchassis_get_max_global_fpc_slot(), 0u);
  EXPECT_EQ(nmchassis_get_max_chassis_id(), 0u);
  // With 8 slots by default, slot 7 is the last valid one and 9 is out of range. Slot 7 maps to
  // itself on chassis 0, since there is no second chassis to split the range with.
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(9), -1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(7), 7);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(7), 0);
  EXPECT_TRUE(nmchassis_is_local_fpc_slot(7));
  EXPECT_FALSE(nmchassis_is_local_fpc_slot(8));
  EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(5, 3), 5);
  EXPECT_FALSE(nmchassis_is_re_protocol_blank());
  EXPECT_EQ(nmchassis_get_cluster_tnp_name(1), nullptr);
  EXPECT_EQ(nmchassis_cap_p, nullptr);
  // Each reader tried the kernel again.
  EXPECT_GE(sysctl_shim_read_count("hw.re.cvhost_capabilities_update"), 10);
}

// Forty-eight slots over four chassis gives 12 slots for each. Slot 30 is therefore chassis slot
// 30 / 12 = 2 with local slot 30 - 24 = 6, and its chassis id is 2 plus the first id 1, so 3. That
// equals the local chassis id, which makes the slot local.
TEST_F(Nmchassis, RecordSlotNumbering) {
  Caps()
      .u32(NMCAPS_FPC_SLOTS, 48)
      .u32(NMCAPS_NUM_CHASSIS, 4)
      .u32(NMCAPS_LOCAL_CHASSIS_ID, 3)
      .u32(NMCAPS_FIRST_CHASSIS_ID, 1)
      .u8(NMCAPS_CLUSTER_ID, 0x1a)
      .install();
  const struct {
    int slot, cid, chassis_slot, local;
    bool is_local;
  } cases[] = {{30, 3, 2, 6, true},
               {11, 1, 0, 11, false},
               {47, 4, 3, 11, false},
               {48, -1, -1, -1, false},
               {-1, -1, -1, -1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(c.slot), c.cid);
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(c.slot), c.chassis_slot);
    EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(c.slot), c.local);
    EXPECT_EQ(nmchassis_is_local_fpc_slot(c.slot), c.is_local);
    // Seeded with 9, a value no case expects, so an output left unwritten fails the comparison.
    // The call returns 0 even for slots 48 and -1, and reports the failed mapping through -1 in
    // both outputs.
    int cs = 9, ls = 9;
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_info(c.slot, &cs, &ls), 0);
    EXPECT_EQ(cs, c.chassis_slot);
    EXPECT_EQ(ls, c.local);
  }
  // The inverse of the first case: chassis slot 2 times 12 plus local slot 6 is 30.
  EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(6, 2), 30);
  // In these addresses the low four bits of cluster id 0x1a, the a, land in bits 20 to 23, and the
  // last argument fills the low end: 17 is 0x11. The top byte is the given chassis 2 here, 0x0f
  // for the primary address, and the installed local id 3 for the local address.
  EXPECT_EQ(nmchassis_make_chassis_tnp_addr(2, 17), 0x02a00011u);
  EXPECT_EQ(nmchassis_make_primary_tnp_addr(1), 0x0fa00001u);
  EXPECT_EQ(nmchassis_make_local_tnp_addr(4), 0x03a00004u);
  // The highest id is first id 1 plus 4 chassis minus 1. Member id and chassis slot number are
  // both the local id 3 minus 1.
  EXPECT_EQ(nmchassis_get_max_chassis_id(), 4u);
  EXPECT_EQ(nmchassis_get_vc_member_id(), 2u);
  EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), 2u);

  // A record without chassis maps nothing.
  reset();
  Caps().u32(NMCAPS_FPC_SLOTS, 48).install();
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(3), -1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(3), -1);
  EXPECT_FALSE(nmchassis_is_local_fpc_slot(3));
}

// Separates two kinds of reader. nmchassis_cluster_is_enabled answers from the cached copy once
// one exists, while nmchassis_is_re_protocol_backup reads the kernel and refreshes that copy, so
// swapping the two calls after the second install would change the results.
TEST_F(Nmchassis, LazyAndFreshReaders) {
  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, 3)
      .u8(NMCAPS_RE_PROTOCOL_MODE, 1)
      .u32(NMCAPS_NUM_CHASSIS, 2)
      .install();
  EXPECT_TRUE(nmchassis_cluster_is_enabled());
  EXPECT_STREQ(nmchassis_get_cluster_tnp_name(2), "node1");
  EXPECT_EQ(nmchassis_get_cluster_tnp_name(3), nullptr);
  // One read serves the cluster check and both name lookups, which shows that they share the copy.
  // Number 2 gives node1, and 3 is past the two chassis of the record.
  int reads = sysctl_shim_read_count("hw.re.cvhost_capabilities_update");
  EXPECT_EQ(reads, 1);

  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, 5)
      .u32(NMCAPS_FLAGS, NMCAPS_FLAG_SUBGROUP2)
      .u8(NMCAPS_RE_PROTOCOL_MODE, 2)
      .u32(NMCAPS_NUM_CHASSIS, 3)
      .install();
  EXPECT_TRUE(nmchassis_cluster_is_enabled()); // the copy
  EXPECT_EQ(sysctl_shim_read_count("hw.re.cvhost_capabilities_update"), 1);
  EXPECT_TRUE(nmchassis_is_re_protocol_backup()); // the kernel, and the copy follows
  EXPECT_FALSE(nmchassis_cluster_is_enabled());
  // Group 5 alone does not decide this: the subgroup 2 flag makes it the router kind, while the
  // record-writing test gets the switch kind from group 5 with subgroup 1.
  EXPECT_TRUE(nmchassis_is_mc_router_virtual_chassis());
  EXPECT_EQ(nmchassis_get_protocol_subgroup(), 2);
  EXPECT_EQ(nmchassis_get_max_chassis(), 3);

  // A fresh reader that cannot read answers its default; the copy stays.
  sysctl_shim_unset("hw.re.cvhost_capabilities_update");
  EXPECT_EQ(nmchassis_get_max_chassis(), 0);
  EXPECT_FALSE(nmchassis_is_re_protocol_backup());
  EXPECT_TRUE(nmchassis_is_mc_virtual_chassis());
}

// Covers the write path. A write must reach the kernel to count as a success, but even a failed
// one leaves a usable default copy behind, so nmchassis_cap_p can be used afterwards.
TEST_F(Nmchassis, RecordWritesAndFallback) {
  // No kernel record: the write fails and the default record is set up.
  nmchassis_caps_t rec{};
  EXPECT_EQ(nmchassis_update_capabilities(&rec), -1);
  ASSERT_NE(nmchassis_cap_p, nullptr);
  // The default copy says 1 here, whereas the reader without any copy answers 4, so this value
  // tells the two fallbacks apart.
  EXPECT_EQ(nmchassis_get_max_lcc(), 1u);
  EXPECT_EQ(nmchassis_get_protocol_group(), 0);

  reset();
  Caps().u32(NMCAPS_NUM_CHASSIS, 2).install();
  // Member ids are stored one higher, as a local chassis id: member 4 becomes 5 in the record, and
  // the getter subtracts the 1 again. The first chassis id, 0 in this record, plays no part.
  ASSERT_EQ(nmchassis_set_vc_member_id(4), 0);
  EXPECT_EQ(sysctl_shim_writes("hw.re.cvhost_capabilities_update"), 1);
  uint8_t back[NMCHASSIS_CAPS_SIZE];
  size_t len = sizeof back;
  // Reads the table directly instead of through a getter, because a getter could answer from the
  // copy and hide a write that never reached the kernel.
  ASSERT_EQ(sysctlbyname("hw.re.cvhost_capabilities_update", back, &len, nullptr, 0), 0);
  uint32_t local;
  memcpy(&local, back + NMCAPS_LOCAL_CHASSIS_ID, 4);
  EXPECT_EQ(local, 5u);
  EXPECT_EQ(nmchassis_get_vc_member_id(), 4u);

  // Group and subgroup change the copy only.
  EXPECT_EQ(nmchassis_set_protocol_group(5), 0);
  EXPECT_EQ(nmchassis_set_protocol_subgroup(1), 0);
  // Group 8 is refused and must leave group 5 in place; the switch check on the next line depends
  // on that.
  EXPECT_EQ(nmchassis_set_protocol_group(8), -1);
  EXPECT_TRUE(nmchassis_is_mc_switch_virtual_chassis());
  EXPECT_EQ(sysctl_shim_writes("hw.re.cvhost_capabilities_update"), 1);
  EXPECT_EQ(nmchassis_set_protocol_subgroup(2), 0);
  EXPECT_EQ(nmchassis_get_protocol_subgroup(), 2);

  // Discards the current copy for the default one, so the local id goes from 5 back to 0.
  nmchassis_default_capabilities_setup();
  EXPECT_EQ(nmchassis_get_max_lcc(), 1u);
  EXPECT_EQ(nmchassis_get_local_chassis_id(), 0u);
}

// The kernel's sd_mode of 2 decides while there is no record. Once a record with the valid flag
// arrives, its mode 1 wins although the sysctl still says 2, and the earlier answer must not
// stick.
TEST_F(Nmchassis, SystemDomainsFromRecordOrChassisCore) {
  model(16);
  sysctl_shim_set_int("hw.re.sd_mode", 2);
  EXPECT_TRUE(nmchassis_is_rsd()); // no record
  Caps()
      .u32(NMCAPS_SD_FLAGS, NMCAPS_SD_VALID)
      .u32(NMCAPS_SD_MODE, 1)
      .u32(NMCAPS_LOCAL_PSD_ID, 6)
      .install();
  EXPECT_FALSE(nmchassis_is_rsd());
  EXPECT_TRUE(nmchassis_is_psd());
  EXPECT_EQ(nmchassis_get_local_psd_id(), 6);
  EXPECT_TRUE(nmchassis_psd_is_present(6));
  EXPECT_FALSE(nmchassis_psd_is_present(5));
  EXPECT_FALSE(nmchassis_is_single());
  EXPECT_TRUE(nmchassis_ui_is_secondary_chassis());
  EXPECT_EQ(nmchassis_get_sd_mode(), 1);
}

// Checks the two-word request format first against a plain blob, which stores what was written,
// and then the answers against a model that interprets the requests.
TEST_F(Nmchassis, GnfRequests) {
  uint8_t zero8[8] = {};
  sysctl_shim_set_blob("hw.re.gnf_fpc_mask", zero8, 8);
  EXPECT_TRUE(nmchassis_set_gnf_fpc_mask(3, 0x1, 0));
  uint32_t w[2];
  size_t len = sizeof w;
  sysctlbyname("hw.re.gnf_fpc_mask", w, &len, nullptr, 0);
  // The low byte is the id shifted left by one with bit 0 set, and the slot mask starts at bit 8.
  // For id 3 and mask 1 that is 7 + 0x100 = 0x107; for id 10 it is 0x15, with the upper mask bit
  // moved to 0x100 in the second word.
  EXPECT_EQ(w[0], 0x107u);
  EXPECT_EQ(w[1], 0u);
  EXPECT_TRUE(nmchassis_set_gnf_fpc_mask(10, 0x0, 0x1));
  sysctlbyname("hw.re.gnf_fpc_mask", w, &len, nullptr, 0);
  EXPECT_EQ(w[0], 0x15u);
  EXPECT_EQ(w[1], 0x100u);
  // Ids run from 1 to 10. The write count below stays at 2, so these values are refused before
  // anything is sent.
  for (int bad : {0, 11, -1})
    EXPECT_FALSE(nmchassis_set_gnf_fpc_mask(bad, 1, 0));
  EXPECT_EQ(sysctl_shim_writes("hw.re.gnf_fpc_mask"), 2);

  sysctl_shim_set_blob("net.af_capable_fpc_mask", zero8, 8);
  EXPECT_TRUE(nmchassis_set_gnf_af_capable_fpc_slot(40, 1));
  sysctlbyname("net.af_capable_fpc_mask", w, &len, nullptr, 0);
  // Slot 40 belongs to the second word, at bit 40 - 32 = 8, hence 0x100.
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 0x100u);
  EXPECT_TRUE(nmchassis_set_gnf_af_capable_fpc_slot(40, 0));
  sysctlbyname("net.af_capable_fpc_mask", w, &len, nullptr, 0);
  EXPECT_EQ(w[1], 0u);

  // Against a model of the kernel's answers.
  sysctl_shim_install_gnf_model();
  EXPECT_TRUE(nmchassis_set_gnf_fpc_mask(2, 0x30, 0));
  // Preset to nonzero so that the zero expected in the second word has to come from the call. Mask
  // 0x30 covers slots 4 and 5, which is why slot 5 is later reported as owned by id 2.
  uint32_t mask[2] = {9, 9};
  EXPECT_TRUE(nmchassis_get_gnf_fpc_mask(2, mask));
  EXPECT_EQ(mask[0], 0x30u);
  EXPECT_EQ(mask[1], 0u);
  EXPECT_FALSE(nmchassis_get_gnf_fpc_mask(2, nullptr));
  uint8_t id = 0;
  EXPECT_TRUE(nmchassis_get_bsys_fpc_gnf_id(5, &id));
  EXPECT_EQ(id, 2);

  EXPECT_FALSE(nmchassis_is_gnf_configured(3));
  // Setting a status changes one bit of an existing mask, so the test gives it a starting value of
  // 0.
  sysctl_shim_set_int("hw.re.gnf_config_mask", 0);
  EXPECT_TRUE(nmchassis_set_gnf_config_status(3, 1));
  EXPECT_TRUE(nmchassis_is_gnf_configured(3));
  EXPECT_FALSE(nmchassis_is_gnf_configured(11));
  EXPECT_TRUE(nmchassis_set_gnf_config_status(3, 0));
  EXPECT_FALSE(nmchassis_is_gnf_configured(3));
}

// A write keeps the first line of the key in place with its new value, drops later duplicates and
// lines without '=', and ends the last line with a newline. The new content goes to a file with
// '+' appended, which is renamed over the old one, so that name must be gone afterwards.
TEST_F(Nmchassis, WritePlatformAttrLocksAndRenames) {
  std::string f = file("/cvdm/attrs.conf", "a=1\nb=3\njunk\nc=x=y\na=old\nlast=1");
  ASSERT_EQ(nmchassis_write_platform_attr(f.c_str(), "a", "2"), 0);
  EXPECT_EQ(slurp(f), "a=2\nb=3\nc=x=y\nlast=1\n");
  struct stat st;
  EXPECT_EQ(stat((f + ".lck").c_str(), &st), 0); // the lock file stays
  EXPECT_NE(stat((f + "+").c_str(), &st), 0);
  char buf[8];
  EXPECT_EQ(nmchassis_get_platform_attr(f.c_str(), "c", buf, sizeof buf), 0);
  // The value begins after the first '=' and may contain more of them.
  EXPECT_STREQ(buf, "x=y");

  std::string fresh = root_ + "/cvdm/new.conf";
  ASSERT_EQ(nmchassis_write_platform_attr(fresh.c_str(), "k", "v"), 0);
  EXPECT_EQ(slurp(fresh), "k=v\n");
  EXPECT_EQ(nmchassis_write_platform_attr((root_ + "/none/x.conf").c_str(), "k", "v"), -1);

  // A link planted at the new file's name is not followed.
  std::string victim = file("/victim", "keep\n");
  ASSERT_EQ(symlink(victim.c_str(), (f + "+").c_str()), 0);
  EXPECT_EQ(nmchassis_write_platform_attr(f.c_str(), "a", "3"), -1);
  EXPECT_EQ(slurp(victim), "keep\n");
  EXPECT_EQ(slurp(f), "a=2\nb=3\nc=x=y\nlast=1\n");
}

// Two processes update different keys of one file. Each write rereads and replaces the whole file,
// so without the lock held across both steps one process could put back a copy that lacks the
// other's latest key.
TEST_F(Nmchassis, ConcurrentWritersKeepEveryKey) {
  std::string f = file("/cvdm/shared.conf", "base=0\n");
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      const char *key = k ? "left" : "right";
      for (int i = 0; i < 40; i++)
        if (nmchassis_write_platform_attr(f.c_str(), key, std::to_string(i).c_str()) != 0) _exit(1);
      // _exit leaves the child without running the fixture's TearDown, which would delete the
      // directory the parent and the other child still use.
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  char buf[8];
  for (const char *key : {"base", "left", "right"})
    EXPECT_EQ(nmchassis_get_platform_attr(f.c_str(), key, buf, sizeof buf), 0) << key;
  // The loop read "right" last, so buf holds its final value from the 40 writes, 0 to 39.
  EXPECT_STREQ(buf, "39");
}

// Pairs are separated by blanks, tabs or newlines, the first match wins and keys must match whole.
// A value too long for the buffer is cut and terminated, still with result 0: "first" becomes
// "fir" in 4 bytes.
TEST_F(Nmchassis, PlatformAttrReaders) {
  std::string f = file("/cvdm/p.conf", "x=1 key=first\tkey=second\nnoeq keyx=3\n");
  char buf[4];
  EXPECT_EQ(nmchassis_get_platform_attr(f.c_str(), "key", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "fir");
  EXPECT_EQ(nmchassis_get_platform_attr(f.c_str(), "ke", buf, sizeof buf), -1);
  EXPECT_EQ(nmchassis_get_platform_attr(f.c_str(), "key", buf, 0), -1);
  EXPECT_EQ(nmchassis_get_platform_attr((f + "x").c_str(), "key", buf, sizeof buf), -1);

  EXPECT_FALSE(nmchassis_is_node_virt_platform());
  EXPECT_EQ(nmchassis_get_node_virt_slot(), -1);
  file(NMCHASSIS_CVDM_ATTR_FILE, "platform_type=NODE_VIRTUALIZATION\n");
  EXPECT_TRUE(nmchassis_is_node_virt_platform());
  // The file is rewritten between calls, so a cached answer would fail. Only 0 and 1 are taken
  // among these values; 10 must not be read as a leading 1.
  for (auto [text, want] :
       {std::pair{"server=1\n", 1}, {"server=0\n", 0}, {"server=10\n", -1}, {"server=x\n", -1}}) {
    file(NMCHASSIS_CVDM_INTF_FILE, text);
    EXPECT_EQ(nmchassis_get_node_virt_slot(), want) << text;
  }
}

// The line without a name is skipped, and only the first name after the address counts, so alias
// finds nothing. A request for re0 is met by the plain re entry, and re1 resolves to the
// space-separated line although the tab-separated one comes first.
TEST_F(Nmchassis, HostsLookup) {
  std::string h = file("/hosts", "# comment\n"
                                 "10.0.0.9  \n"
                                 "10.0.0.1 re\n"
                                 "10.0.0.3\tre1\n"
                                 "10.0.0.2 re1 alias\n");
  char buf[32];
  const struct {
    const char *name;
    const char *want; // nullptr: no match
  } cases[] = {{"re0", "10.0.0.1"}, {"re1", "10.0.0.2"}, {"re", "10.0.0.1"},
               {"r", nullptr},      {"alias", nullptr},  {"other", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = nmchassis_get_hosts_address(h.c_str(), c.name, buf, sizeof buf);
    if (c.want) {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(buf, c.want);
    } else {
      EXPECT_EQ(rc, -1);
    }
  }
  EXPECT_EQ(nmchassis_get_hosts_address(h.c_str(), nullptr, buf, sizeof buf), -1);
}

TEST_F(Nmchassis, NodeVirtAddress) {
  char buf[32];
  EXPECT_EQ(nmchassis_get_node_virt_address("re0", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "0.0.0.0");
  file(NMCHASSIS_CVDM_INTF_FILE, "re0_address=not-an-ip\nre1_address=192.0.2.7\n");
  EXPECT_EQ(nmchassis_get_node_virt_address("re0", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "0.0.0.0");
  EXPECT_EQ(nmchassis_get_node_virt_address("re1", buf, sizeof buf), htonl(0xc0000207));
  EXPECT_STREQ(buf, "192.0.2.7");
  file(NMCHASSIS_HOSTS_FILE, "192.0.2.9 node2\n");
  EXPECT_EQ(nmchassis_get_node_virt_address("node2", nullptr, 0), htonl(0xc0000209));
}

// True unless two or more bits are set: 0x4 is one member, 0x5 is two. An empty or unreadable
// bitmap also counts as a single member.
TEST_F(Nmchassis, SingleMemberVirtualChassis) {
  EXPECT_TRUE(nmchassis_is_single_member_vc());
  for (auto [bm, want] : {std::pair{0u, true}, {0x4u, true}, {0x5u, false}}) {
    sysctl_shim_set_int("hw.vc.member_presence_bitmap", (int)bm);
    EXPECT_EQ(nmchassis_is_single_member_vc(), want) << bm;
  }
  sysctl_shim_set_int("hw.vc.enabled_large", 1);
  // The small bitmap still holds 0x5 from the loop, so this result shows that large mode does not
  // fall back to it.
  EXPECT_TRUE(nmchassis_is_single_member_vc()); // large bitmap unreadable
  sysctl_shim_set_int("hw.vc.member_presence_bitmap_large", 0x30);
  EXPECT_FALSE(nmchassis_is_single_member_vc());
}

// Checks small conversions at their edges. An unlisted mode still writes "unknown", a null buffer
// returns 0, and logical id 255 pairs with chassis id 0 in both directions.
TEST_F(Nmchassis, ChassisSlotNumbersAndModeNames) {
  EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 0), 34u);
  EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 1), 63u);
  EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(1, 5), 63u);
  EXPECT_TRUE(nmchassis_is_chassis_slot_number_valid(1, 5));
  char b[16];
  EXPECT_EQ(nmchassis_re_protocol_mode_name(3, b), 1);
  EXPECT_STREQ(b, "lcc");
  nmchassis_re_protocol_mode_name(9, b);
  EXPECT_STREQ(b, "unknown");
  EXPECT_EQ(nmchassis_re_protocol_mode_name(1, nullptr), 0);
  EXPECT_EQ(nmchassis_logical_id_to_chassis_id(255), 0u);
  EXPECT_EQ(nmchassis_chassis_id_to_logical_id(0), 255u);
}

} // namespace
