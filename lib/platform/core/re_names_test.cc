/*
 * Runs the engine-name lists, the group-name parsers and the TNP address checks against a
 * simulated platform. A test sets sysctl values, a product model or a capability record, then
 * calls functions whose answers depend on that state. Name lists pass through list(), which turns
 * them into one string, so count, order and stray writes are compared together. Loops whose rows
 * need different platforms call reset() before setting anything, while loops over one platform set
 * it up once in front.
 */
#include "quarn/re_names.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform_fixture.h"
#include "quarn/group_names.h"
#include "quarn/mchassis.h"
#include "quarn/plat_const.h"
#include "quarn/product.h"
#include "quarn/re_peer.h"

namespace {

using ReNames = PlatformTest;

// "count name..." of a list call, checking nothing was written past it.
// slack: entries past the count the call may have used on its way.
template <typename F> std::string list(F f, int slack = 0) {
  // One entry more than a list may hold, so an overrun by one lands in this array and is noticed.
  re_name_t names[RE_NAMES_MAX + 1];
  memset(names, 0x7e, sizeof names);
  int n = f(names);
  std::string out = std::to_string(n);
  for (int i = 0; i < n; i++)
    out += std::string(" ") + names[i];
  // A negative n is an error return, and the scan then begins at entry 0, since a failing call
  // must leave the array alone too. With n = 2 and slack = 1, entry 2 may be dirty but entry 3 may
  // not.
  for (int i = (n < 0 ? 0 : n) + slack; i <= RE_NAMES_MAX; i++)
    if ((unsigned char)names[i][0] != 0x7e) out += " <written past the count>";
  return out;
}

std::string sels(int (*fn)(re_name_t *, unsigned)) {
  std::string out;
  for (unsigned s = 0; s <= 6; s++)
    out += (s ? " | " : "") + list([&](re_name_t *n) { return fn(n, s); });
  return out;
}

// In both bitmaps engine 0 of chassis c is bit c and engine 1 is bit 16 + c, so 0x10001 is both
// engines of chassis 0. Selector 0 takes the master, or the present engines if there is no master;
// 1 takes the master only; 2 takes present engines without a master bit; 3 takes both; 4 and 5
// take engine 0 and engine 1. With present 0x10001 and master 0, selector 0 gives two names and
// selector 1 none.
TEST_F(ReNames, SelectorsAgainstPresenceAndMastership) {
  struct {
    const char *what;
    uint32_t present, master;
    const char *want; // selectors 0..6
  } cases[] = {
      {"engine 0 only, no master", 0x1, 0x0,
       "1 bsys-re0 | 0 | 1 bsys-re0 | 1 bsys-re0 | 1 bsys-re0 | 0 | 0"},
      {"both, engine 1 master", 0x10001, 0x10000,
       "1 bsys-re1 | 1 bsys-re1 | 1 bsys-re0 | 2 bsys-re0 bsys-re1 | 1 bsys-re0 | 1 bsys-re1 | 0"},
      {"both, none master", 0x10001, 0x0,
       "2 bsys-re0 bsys-re1 | 0 | 2 bsys-re0 bsys-re1 | 2 bsys-re0 bsys-re1 | 1 bsys-re0 | 1 "
       "bsys-re1 | 0"},
      {"none", 0x0, 0x0, "0 | 0 | 0 | 0 | 0 | 0 | 0"},
      {"other chassis bits only", 0x20002, 0x2, "0 | 0 | 0 | 0 | 0 | 0 | 0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    sysctl_shim_set_int("hw.re.sd_mode", 1); // a PSD with its GNF configured
    sysctl_shim_set_int("hw.re.sd_psd_id", 3);
    sysctl_shim_set_int("hw.re.gnf_config_mask", 0x8);
    sysctl_shim_set_int("net.tnp.re_presence_bitmap", (int)c.present);
    sysctl_shim_set_int("net.tnp.re_master_bitmap", (int)c.master);
    EXPECT_EQ(sels(mchassis_get_rsd_re), c.want);
  }
  reset();
  sysctl_shim_set_int("hw.re.sd_mode", 1);
  sysctl_shim_set_int("hw.re.sd_psd_id", 3);
  // Bit n is domain n, so 0x10 is domain 4. Domain 3 is then not configured and the lists are
  // empty although an engine is present.
  sysctl_shim_set_int("hw.re.gnf_config_mask", 0x10); // another GNF
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", 0x1);
  sysctl_shim_set_int("net.tnp.re_master_bitmap", 0);
  EXPECT_EQ(sels(mchassis_get_rsd_re), "0 | 0 | 0 | 0 | 0 | 0 | 0");
}

// Each array holds one word per engine, and bit n of a word is domain n. Domain 3 has both engines
// with engine 1 master, domain 10 has engine 0 alone as master, and domain 5 has both engines but
// is not in the config mask, so no list may name it.
TEST_F(ReNames, ProtectedDomainsFromTheirBitSets) {
  sysctl_shim_set_int("hw.re.sd_mode", 2); // the root domain
  sysctl_shim_set_int("hw.re.gnf_config_mask", (1 << 3) | (1 << 10));
  uint32_t present[2] = {(1u << 3) | (1u << 10) | (1u << 5), (1u << 3) | (1u << 5)};
  uint32_t master[2] = {1u << 10, 1u << 3};
  sysctl_shim_set_blob("net.tnp.psd_re_presence_bitmap", present, 8);
  sysctl_shim_set_blob("net.tnp.psd_re_master_bitmap", master, 8);
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_psd_re(n, 1); }), "2 gnf3-re1 gnf10-re0");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_psd_re(n, 3); }),
            "3 gnf3-re0 gnf3-re1 gnf10-re0");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_psd_name_request(n, 3, 2); }),
            "1 gnf3-re0");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_psd_name_request(n, 5, 3); }),
            "0"); // present but not configured
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_psd_name_request(n, 11, 3); }), "0");
  // Selector 3 does not choose by mastership, yet a failed read of the master bits must still
  // empty the list.
  sysctl_shim_set_error("net.tnp.psd_re_master_bitmap", EIO);
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_psd_re(n, 3); }), "0");
}

// The expected lists follow local_rules(). In the second row this engine is re0 and not master, so
// selectors 0 and 1 fall to the other engine, re1, while selector 2 gives re0 itself. In the first
// row slot 1 has no partner, so selector 3 leaves out re0 and selector 2 finds nothing.
TEST_F(ReNames, LocalEnginesOnAPlainChassis) {
  struct {
    const char *what;
    int slot, other, mastership;
    const char *want; // selectors 0..5
  } cases[] = {
      {"slot 1 master, other absent", 1, 0, 1, "1 re1 | 1 re1 | 0 | 1 re1 | 0 | 1 re1 | 0"},
      {"slot 0 backup, other present", 0, 1, 0,
       "1 re1 | 1 re1 | 1 re0 | 2 re0 re1 | 1 re0 | 1 re1 | 0"},
      {"slot 0 master, alone", 0, 0, 1, "1 re0 | 1 re0 | 0 | 1 re0 | 1 re0 | 0 | 0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    sysctl_shim_set_int("hw.re.slotid", c.slot);
    sysctl_shim_set_int("hw.ore.present", c.other);
    sysctl_shim_set_int("hw.re.mastership", c.mastership);
    EXPECT_EQ(sels(mchassis_get_local_chassis_re), c.want);
  }
}

TEST_F(ReNames, LineCardChassisAndAllEngines) {
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 16); // the switch-card chassis
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 3);
  sysctl_shim_set_int("hw.re.slotid", 0);
  sysctl_shim_set_int("hw.re.mastership", 1);
  // LCC 0 (cid 1): both, engine 0 master; LCC 2 (cid 3): engine 1 only.
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", (1 << 1) | (1 << 17) | (1 << 19));
  // LCC n has chassis id n + 1, so bit 1 makes engine 0 of LCC 0 the only master. LCC 2 has none:
  // under selector 0 it falls back to its present engine, lcc2-re1, and under selector 1 it drops
  // out. It also counts as a backup, because a backup is a present engine without a master bit.
  sysctl_shim_set_int("net.tnp.re_master_bitmap", 1 << 1);
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_lcc_re(n, 0); }), "2 lcc0-re0 lcc2-re1");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_lcc_re_backups(n); }),
            "2 lcc0-re1 lcc2-re1");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_lcc_res(n, 1); }), "1 lcc0-re0");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_re(n, 1); }), "2 scc-re0 lcc0-re0");
  EXPECT_EQ(mchassis_get_lcc_re_masters(nullptr), 0);
  // The last field is the selector. A first field of 2 covers all the LCCs, so the 0 in the middle
  // does not narrow the list to LCC 0.
  re_name_request_t r = {2, 0, 3};
  EXPECT_EQ(list([&](re_name_t *n) { return mchassis_get_re_names_from_args(n, &r); }),
            "3 lcc0-re0 lcc0-re1 lcc2-re1");
  r = {9, 0, 3};
  EXPECT_EQ(list([&](re_name_t *n) { return mchassis_get_re_names_from_args(n, &r); }), "0");
}

TEST_F(ReNames, OneLineCardChassisByState) {
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 16);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  // LCC 1: engine 0 present (backup), engine 1 master.
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", (1 << 2) | (1 << 18));
  sysctl_shim_set_int("net.tnp.re_master_bitmap", 1 << 18);
  sysctl_shim_set_int("hw.lcc.alive_mask", 0xf);
  int s0, s1;
  mchassis_lcc_get_re_state(1, &s0, &s1);
  // State 3 is a present backup and 2 a master; the names expected below rest on this split.
  ASSERT_EQ(s0, 3);
  ASSERT_EQ(s1, 2);
  const char *want[] = {"1 lcc1-re1", "1 lcc1-re1", "1 lcc1-re0", "2 lcc1-re0 lcc1-re1",
                        "1 lcc1-re0", "1 lcc1-re1", "0"};
  for (unsigned s = 0; s <= 6; s++) {
    re_name_request_t r = {3, 1, s};
    EXPECT_EQ(list([&](re_name_t *n) { return mchassis_get_re_names_from_args(n, &r); }), want[s])
        << s;
  }
  char b[RE_NAME_SIZE];
  // The last argument asks for the master when 0 and the backup when 1; it is not an engine
  // number.
  EXPECT_STREQ(mchassis_get_lcc_name(b, 1, 0), "lcc1-re1");
  EXPECT_STREQ(mchassis_get_lcc_name(b, 1, 1), "lcc1-re0");
  EXPECT_STREQ(mchassis_get_lcc_name_re(b, 1, 0, 1, 0), "lcc1-re0");
  // LCC 3 would be bits 4 and 20, both clear. The buffer is emptied as well, so the name from the
  // call before cannot pass for an answer.
  EXPECT_EQ(mchassis_get_lcc_name(b, 3, 0), nullptr);
  EXPECT_STREQ(b, "");
}

TEST_F(ReNames, DomainForms) {
  char b[16];
  EXPECT_EQ(mchassis_rsd_hostname_form_re(b, sizeof b, -1), 0);
  EXPECT_STREQ(b, "bsys-master");
  // The ore forms name the opposite engine: 0 gives re1 and 1 gives re0. A 2 has no opposite and
  // is refused.
  EXPECT_EQ(mchassis_rsd_hostname_form_ore(b, sizeof b, 0), 0);
  EXPECT_STREQ(b, "bsys-re1");
  EXPECT_EQ(mchassis_rsd_hostname_form_ore(b, sizeof b, 2), -1);
  EXPECT_EQ(mchassis_psd_hostname_form_re(b, sizeof b, 4, -1), 0);
  EXPECT_STREQ(b, "gnf4-master");
  EXPECT_EQ(nmchassis_ui_psd_hostname_form_ore(b, sizeof b, 4, 1), 0);
  EXPECT_STREQ(b, "gnf4-re0");
  // A name that does not fit is an error here and is not cut short.
  EXPECT_EQ(mchassis_psd_hostname_form_re(b, 8, 10, 1), -1); // "gnf10-re1" needs 10
  EXPECT_EQ(mchassis_rsd_hostname_form_re(nullptr, 8, 0), -1);
}

// Members 0, 2 and 5 present; engines of 2 both, of 0 and 5 engine 0 only.
void three_members() {
  sysctl_shim_set_int("hw.vc.enabled", 1);
  sysctl_shim_set_int("hw.vc.member_presence_bitmap", (1 << 0) | (1 << 2) | (1 << 5));
  // Engine bits are indexed by member here: bit m is engine 0 and bit 16 + m is engine 1, so 1 <<
  // 18 is engine 1 of member 2.
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", (1 << 0) | (1 << 2) | (1 << 18) | (1 << 5));
}

// For product 5, selector 1 gives bare member names, 2 appends -backup, and 3 gives one name per
// present engine, so three members become four names. Selector 2 ignores engine presence: members
// 0 and 5 have no second engine and are still listed.
TEST_F(ReNames, MemberListsByProduct) {
  struct {
    int product;
    unsigned sel;
    const char *want;
  } cases[] = {
      {5, 1, "3 member0 member2 member5"},
      {5, 2, "3 member0-backup member2-backup member5-backup"},
      {5, 3, "4 member0-re0 member2-re0 member2-re1 member5-re0"},
      {81, 3, "3 re0 fpc2 fpc5"},  // engine-type products: the member form, own style
      {36, 1, "3 fpc0 fpc2 fpc5"}, // members are FPCs: the member form
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + " sel " + std::to_string(c.sel));
    reset();
    model(c.product);
    three_members();
    sysctl_shim_set_int("hw.re.slotid", 1);
    sysctl_shim_set_int("hw.ore.slotid", 0);
    EXPECT_EQ(list([&](re_name_t *n) { return mchassis_get_all_vc_members(n, c.sel); }), c.want);
  }
  reset();
  model(5);
  three_members();
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_vc_member_names(n, 2, 3); }),
            "2 member2-re0 member2-re1");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_vc_member_names(n, 2, 5); }), "1 member2");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_vc_member_names(n, 3, 3); }), "0");
  // Modes are indexed by member id. Members 2 and 5 carry mode 3 and count as line cards; member 0
  // has mode 0 and is left out.
  uint32_t modes[10] = {0, 0, 3, 0, 0, 3};
  sysctl_shim_set_blob("hw.vc.member_modes", modes, sizeof modes);
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_vc_linecard_members(n, 1); }),
            "2 member2 member5");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_vc_lcc_members(n, 0); }),
            "3 member0-backup member2-backup member5-backup");
  EXPECT_EQ(mchassis_vc_member_is_present(5), 1);
  EXPECT_EQ(mchassis_vc_member_is_present(10), 0); // beyond the small set
}

TEST_F(ReNames, LargeMemberSet) {
  model(5);
  sysctl_shim_set_int("hw.vc.enabled", 1);
  sysctl_shim_set_int("hw.vc.enabled_large", 1);
  // Member 3 is in both sets and must come out once. Member 31 is only in the large set, so its
  // name shows that this set was read.
  sysctl_shim_set_int("hw.vc.member_presence_bitmap", 1 << 3);
  sysctl_shim_set_int("hw.vc.member_presence_bitmap_large", (1 << 3) | (1 << 31));
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_vc_members(n, 1); }),
            "2 member3 member31");
}

// The local member's own entry leaves the list only when it is there.
TEST_F(ReNames, RemoteMembersRemoveOnlyTheLocalEntry) {
  struct {
    int local;
    const char *want;
  } cases[] = {{2, "2 member0 member5"},
               {0, "2 member2 member5"},
               {5, "2 member0 member2"},
               {7, "3 member0 member2 member5"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.local);
    reset();
    model(5);
    three_members();
    sysctl_shim_set_int("hw.vc.member_id", c.local);
    // The slack of 1 allows the local member to be listed first and then removed: for local member
    // 2, three entries may be written and two counted. Local member 7 is not in the set, so that
    // row must keep all three names.
    EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_remote_vc_members(n, 1); }, 1),
              c.want);
  }
  reset();
  model(5);
  three_members();
  sysctl_shim_set_error("hw.vc.member_id", EIO);
  // With the local id unreadable the list is empty, not unfiltered, and without slack not even a
  // scratch entry may be written.
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_get_all_remote_vc_members(n, 1); }), "0");
}

TEST_F(ReNames, ListsStopAtTheirBound) {
  model(5);
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 16);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 200);
  // All presence bits set, 200 LCC slots and selector 3 offer enough names to fill the array, so
  // the count must end at exactly RE_NAMES_MAX.
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", -1);
  sysctl_shim_set_int("net.tnp.re_master_bitmap", 0);
  std::string got = list([](re_name_t *n) { return mchassis_get_lcc_re(n, 3); });
  EXPECT_EQ(got.substr(0, got.find(' ')), std::to_string(RE_NAMES_MAX));
  EXPECT_EQ(got.find("written past"), std::string::npos);
}

// Group and role together pick the name form: role 3 in group 2 gives lcc3-re1, role 4 in group 4
// gives gnf7-re0. Kind 1 names the other engine, so slot 1 becomes re0, and kind 2 leaves the
// engine off. In group 5 the member number is the chassis number less one, so chassis 4 is
// member3. A node has no other-engine form, and kind 1 there succeeds with "unknown".
TEST_F(ReNames, RecordForms) {
  struct {
    unsigned slot, chassis, role, group, kind;
    const char *want; // or "!ERRNO"
  } cases[] = {
      {0, 0, 0, 0, 0, "re0"},         {1, 0, 0, 0, 1, "re0"},        {1, 0, 5, 0, 0, "fpc1"},
      {0, 0, 1, 1, 0, "scc-re0"},     {1, 3, 3, 2, 0, "lcc3-re1"},   {0, 2, 2, 6, 1, "sfc2-re1"},
      {0, 1, 0, 3, 0, "node1"},       {0, 1, 0, 3, 1, "unknown"},    {1, 0, 6, 4, 0, "bsys-re1"},
      {0, 7, 4, 4, 0, "gnf7-re0"},    {0, 11, 4, 4, 0, "!EINVAL"},   {0, 4, 0, 5, 2, "member3"},
      {1, 4, 0, 5, 0, "member3-re1"}, {0, 0, 0, 7, 0, "re0"},        {0, 0, 0, 8, 0, "!EINVAL"},
      {2, 0, 0, 0, 0, "!EINVAL"},     {0, 1000, 3, 2, 0, "!ENOMEM"}, {0, 0, 4, 1, 0, "!EINVAL"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    char b[32] = {};
    size_t len = sizeof b;
    // Cleared so that an error left by an earlier row cannot satisfy this one.
    errno = 0;
    int rc = _ncrv_hostname(b, &len, c.slot, c.chassis, c.role, c.group, c.kind);
    if (c.want[0] == '!') {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(strerrorname_np(errno), c.want + 1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(b, c.want);
    }
  }
}

TEST_F(ReNames, RecordLocalListNeedsARecord) {
  re_name_t names[RE_NAMES_MAX];
  EXPECT_EQ(nmchassis_ui_get_local_chassis_re_name(names, 3), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Group 2 with role 3 is the lcc form, and chassis id 2 becomes the LCC number as it stands,
  // without the offset of one used in the presence bits.
  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, 2)
      .u32(NMCAPS_CHASSIS_ROLE, 3)
      .u32(NMCAPS_LOCAL_CHASSIS_ID, 2)
      .install();
  sysctl_shim_set_int("hw.re.slotid", 0);
  sysctl_shim_set_int("hw.ore.present", 1);
  EXPECT_EQ(list([](re_name_t *n) { return nmchassis_ui_get_local_chassis_re_name(n, 3); }),
            "2 lcc2-re0 lcc2-re1");
  EXPECT_EQ(list([](re_name_t *n) { return nmchassis_ui_get_all_sfc_re_name(n, 4); }),
            "1 sfc0-re0");
}

TEST_F(ReNames, ClusterNodeNames) {
  uint8_t ctx[14] = {};
  ctx[5] = 2;
  ctx[9] = 0x3;
  sysctl_shim_set_blob("hw.re.mcluster_context", ctx, sizeof ctx);
  Caps().u32(NMCAPS_LOCAL_CHASSIS_ID, 1).install(); // node 0
  // The second argument caps the number of names, and a 1 in the third leaves out the local node.
  // With a cap of 1 only node0 comes back although two nodes exist.
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_cluster_re_names(n, 8, 1); }), "1 node1");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_cluster_re_names(n, 8, 0); }), "2 node0 node1");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_cluster_re_names(n, 1, 0); }), "1 node0");
  sysctl_shim_unset("hw.re.mcluster_context");
  EXPECT_EQ(list([](re_name_t *n) { return mchassis_cluster_re_names(n, 8, 0); }), "0");
}

TEST_F(ReNames, RequestDispatch) {
  // PSD 3, configured; the base system's engine 0 present; this engine in slot 0, master.
  sysctl_shim_set_int("hw.re.sd_mode", 1);
  sysctl_shim_set_int("hw.re.sd_psd_id", 3);
  sysctl_shim_set_int("hw.re.gnf_config_mask", 0x8);
  sysctl_shim_set_int("net.tnp.re_presence_bitmap", 0x1);
  sysctl_shim_set_int("net.tnp.re_master_bitmap", 0);
  sysctl_shim_set_int("hw.re.slotid", 0);
  sysctl_shim_set_int("hw.re.mastership", 1);
  // The rows share the platform above. A first field of 8 lists the engines of this domain and
  // then those of the base system, and selector 3 finds one engine in each. Selector 1 finds no
  // master in the base system, so {1, 0, 1} gives only gnf3-re0.
  struct {
    re_name_request_t req;
    int (*fn)(re_name_t *, const re_name_request_t *);
    const char *want;
  } cases[] = {
      {{8, 0, 3}, mchassis_get_system_domain_re_names_from_args, "2 gnf3-re0 bsys-re0"},
      {{8, 0, 3}, nmchassis_ui_get_system_domain_re_names_from_args, "2 gnf3-re0 bsys-re0"},
      {{5, 0, 1}, nmchassis_ui_get_system_domain_re_names_from_args, "0"},
      {{4, 0, 1}, mchassis_get_re_names_from_args, "1 gnf3-re0"},
      {{1, 0, 1}, mchassis_get_re_names_from_args, "1 gnf3-re0"}, // the base system has no master
      {{13, 0, 1}, nmchassis_ui_get_re_names_from_args, "0"},
      {{11, 0, 1}, nmchassis_ui_get_re_names_from_args, "0"}, // not a virtual chassis
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(list([&](re_name_t *n) { return c.fn(n, &c.req); }), c.want);
  }
  char b[RE_NAME_SIZE];
  EXPECT_EQ(nmchassis_ui_get_primary_chassis_re_name(b, 2), 0);
  EXPECT_STREQ(b, "bsys-re0");
  EXPECT_EQ(nmchassis_ui_get_primary_chassis_re_name(b, 1), -1); // no master
  EXPECT_EQ(nmchassis_ui_get_re_names_from_args_by_group_type(nullptr, &cases[0].req), 0);
}

TEST_F(ReNames, NodeVirtNames) {
  EXPECT_STREQ(nmchassis_ui_get_local_node_virt_name(), "server0");
  EXPECT_STREQ(nmchassis_ui_get_peer_node_virt_name(), "server1");
}

using GroupNames = PlatformTest;

TEST_F(GroupNames, Checks) {
  // These limits must be set before the table, because its initialisers already call the checks.
  // Four slots make LCC 0 to 3 valid, so lcc4-re0 fails.
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 16);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  // An argument of -1 accepts any number. The lcc prefix may be in capitals but the engine part
  // may not: LCC2-re0 passes and lcc2-RE0 fails. Member numbers end at 63 and take no leading
  // zero. The server check turns down only a server name that is not local, so re0 passes it. The
  // last row is well formed but fails because virtual chassis is not enabled.
  struct {
    const char *what;
    int got, want;
  } cases[] = {
      {"re0 as 1", mchassis_re_group_name_check("re0", 1), 0},
      {"RE0", mchassis_re_group_name_check("RE0", -1), 0},
      {"re1 any", mchassis_re_group_name_check("re1", -1), 1},
      {"re0 as 0", mchassis_re_group_name_check("re0", 0), 1},
      {"re2", mchassis_is_valid_re_group_name("re2"), 0},
      {"LCC2-re0", mchassis_lcc_group_name_check("LCC2-re0", 2, 0), 1},
      {"lcc2-RE0", mchassis_lcc_group_name_check("lcc2-RE0", -1, -1), 0},
      {"lcc2re0", mchassis_lcc_group_name_check("lcc2re0", -1, -1), 0},
      {"lcc4-re0", mchassis_is_valid_lcc_group_name("lcc4-re0"), 0},
      {"lcc3-re1 as 2", mchassis_lcc_group_name_check("lcc3-re1", 2, -1), 0},
      {"lcc-re1", mchassis_is_valid_lcc_group_name("lcc-re1"), 0},
      {"null prefix", mchassis_group_name_check("lcc1-re0", -1, -1, nullptr, nullptr), 0},
      {"member63", vchassis_member_group_name_check("member63", -1), 1},
      {"member64", vchassis_member_group_name_check("member64", -1), 0},
      {"member063", vchassis_member_group_name_check("member063", -1), 0},
      {"member3 as 4", vchassis_member_group_name_check("member3", 4), 0},
      {"Member3", vchassis_member_group_name_check("Member3", -1), 0},
      {"member1-re0", vchassis_mc_vc_member_group_name_check("member1-re0", 1, 0), 1},
      {"member4-re0", vchassis_is_valid_mc_vc_member_group_name("member4-re0"), 0},
      {"server0 local", mchassis_node_virt_group_name_check("server0"), 1},
      {"server1 not local", mchassis_node_virt_group_name_check("server1"), 0},
      {"other name", mchassis_node_virt_group_name_check("re0"), 1},
      {"not a vc", vchassis_is_valid_member_group_name("member3"), 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
  char b[8];
  EXPECT_EQ(vchassis_get_re_group_name_from_vc_member_group_name("member1-re0", b, sizeof b), 1);
  EXPECT_STREQ(b, "re0");
  EXPECT_EQ(vchassis_get_re_group_name_from_vc_member_group_name("member1-re1", b, sizeof b), 1);
  EXPECT_STREQ(b, "re1");
  EXPECT_EQ(vchassis_get_re_group_name_from_vc_member_group_name("member1-re1", b, 0), 0);
  EXPECT_EQ(vchassis_get_re_group_name_from_vc_member_group_name("member9-re1", b, 8), 0);
}

TEST_F(GroupNames, TnpNamesOfFileNames) {
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 1);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  // A bare chassis or domain name gets -master appended, while names such as lcc2-re0, re1 and
  // fpc3 pass unchanged. LCC numbers end at 3 with four slots and gnf numbers at 10. Unlike in the
  // group checks, LCC2 in capitals is refused.
  struct {
    const char *name;
    int want;
    const char *text;
  } cases[] = {{"lcc2", 1, "lcc2-master"},
               {"gnf11", 0, ""},
               {"lcc2-re0", 1, "lcc2-re0"},
               {"gnf10", 1, "gnf10-master"},
               {"bsys", 1, "bsys-master"},
               {"scc", 1, "scc-master"},
               {"lcc4", 0, ""},
               {"LCC2", 0, ""},
               {"master", 0, ""},
               {"re1", 1, "re1"},
               {"fpc3", 1, "fpc3"},
               {"sc-master", 1, "sc-master"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char b[32] = {};
    EXPECT_EQ(mchassis_ui_file_get_tnp_name(c.name, b, sizeof b), c.want);
    EXPECT_STREQ(b, c.text);
  }
  char small[5] = {};
  // A short buffer cuts lcc2-master down to lcc2 and the NUL, yet the result is still 1, so the
  // return value does not reveal truncation.
  EXPECT_EQ(mchassis_ui_file_get_tnp_name("lcc2", small, sizeof small), 1);
  EXPECT_STREQ(small, "lcc2");
  EXPECT_EQ(mchassis_ui_file_get_tnp_name("lcc2", nullptr, 0), 1);
  reset();
  EXPECT_EQ(mchassis_ui_file_get_tnp_name("lcc2", small, sizeof small), 0); // single
}

TEST_F(GroupNames, MatchingTheLocalNode) {
  // A single chassis: RE names by slot; other names match.
  EXPECT_EQ(mchassis_match_chassis("re0", 0, 0), 1);
  // The last argument is compared as a slot for re names and as a member number for member names,
  // so member2 matches 2 and not 1.
  EXPECT_EQ(mchassis_match_chassis("re1", 0, 0), 0);
  EXPECT_EQ(mchassis_match_chassis("lcc0-re0", 1, 0), 0);
  EXPECT_EQ(mchassis_match_chassis("member2", 0, 2), 1);
  EXPECT_EQ(mchassis_match_chassis("member2", 0, 1), 0);
  EXPECT_EQ(mchassis_match_chassis("anything", 0, 0), 1);
  EXPECT_EQ(mchassis_is_member("", 0, 0), 1);
  EXPECT_EQ(mchassis_is_member("member4", 0, 4), 1);
  EXPECT_EQ(mchassis_is_member("re0", 0, 0), 0);
  EXPECT_EQ(mchassis_is_model(""), 1);
  EXPECT_EQ(mchassis_is_model(get_product_model_name()), 1);
  EXPECT_EQ(mchassis_is_model("no-such-model"), 0);
  char b[32];
  EXPECT_EQ(mchassis_is_cluster("", b, sizeof b), 1);
  EXPECT_EQ(mchassis_is_cluster("node0", b, sizeof b), 0);
  EXPECT_EQ(mchassis_is_chassis("lcc1", "", 0, b, sizeof b), 0);
  int cid = -1;
  mchassis_set_ui_chassis_id(&cid, sizeof cid);
  EXPECT_EQ(cid, 0);
  // On LCC 1 of a multichassis system.
  reset();
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 2);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  EXPECT_EQ(mchassis_match_chassis("lcc1-re1", 2, 1), 1);
  EXPECT_EQ(mchassis_match_chassis("lcc1-re1", 2, 0), 0);
  // A bare engine name does not match on a multichassis system, even with the right slot, though
  // it did on a single chassis.
  EXPECT_EQ(mchassis_match_chassis("re0", 2, 0), 0);
  EXPECT_EQ(mchassis_is_chassis("lcc1", "", 1, b, sizeof b), 1);
  EXPECT_STREQ(b, "lcc1-re1");
  EXPECT_EQ(mchassis_is_chassis("lcc1", "master", 1, b, sizeof b), 1);
  EXPECT_STREQ(b, "lcc1-master");
  EXPECT_EQ(mchassis_is_chassis("scc", "", 1, b, sizeof b), 0);
}

using RePeer = PlatformTest;

// Lays out the bytes as mchassis_is_tnp_restricted() reads them: family in byte 1 and the address
// in host order from byte 4.
int restricted(uint32_t addr, int family = QUARN_AF_TNP) {
  unsigned char sa[16] = {16, (unsigned char)family};
  memcpy(sa + 4, &addr, 4);
  return mchassis_is_tnp_restricted(reinterpret_cast<const struct sockaddr *>(sa));
}

TEST_F(RePeer, TnpRestrictionByDomain) {
  // The top byte is the chassis and bits 8 to 12 the domain. 0x3E000304 is chassis 62, a domain
  // address, with domain 3, so PSD 3 may use it, while domain 4 is restricted. 0x22000005 is node
  // 5 of chassis 34, which is in the fixed peer list; 0x02000007 has a listed chassis but node 7,
  // so it is not restricted. For the root domain only domains 1 to 10 are restricted.
  struct {
    const char *what;
    int sd_mode;
    uint32_t addr;
    int want;
  } cases[] = {
      {"psd: engine 0 of chassis 0", 1, 0x00000004, 1},
      {"psd: own domain", 1, 0x3E000304, 0},
      {"psd: other domain", 1, 0x3E000404, 1},
      {"psd: node 7 of chassis 2", 1, 0x02000007, 0},
      {"psd: engine 1 of chassis 34", 1, 0x22000005, 1},
      {"psd: engine of chassis 5", 1, 0x05000004, 0},
      {"psd: domain 31 other", 1, 0x1F000504, 1},
      {"rsd: psd 11", 2, 0x3E000B04, 0},
      {"rsd: psd 10", 2, 0x3E000A04, 1},
      {"rsd: psd 0", 2, 0x3E000004, 0},
      {"rsd: chassis 0", 2, 0x00000004, 0},
      {"plain chassis", 0, 0x3E000404, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    sysctl_shim_set_int("hw.re.sd_mode", c.sd_mode);
    sysctl_shim_set_int("hw.re.sd_psd_id", 3);
    EXPECT_EQ(restricted(c.addr), c.want);
  }
  // The family is tested before the chassis role, so this gives -1 on a plain chassis too.
  EXPECT_EQ(restricted(0x4, 2), -1);
  EXPECT_EQ(mchassis_is_tnp_restricted(nullptr), -1);
}

TEST_F(RePeer, AddressesAndPresence) {
  sysctl_shim_set_int("hw.re.slotid", 1);
  EXPECT_EQ(mchassis_get_re_tnp_addr(), 0x00000005u);
  // Neither hw.ore value is set yet, and a failed read counts as no.
  EXPECT_EQ(other_re_present(), 0);
  EXPECT_EQ(peer_re_alive(), 0);
  sysctl_shim_set_int("hw.ore.present", 2);
  sysctl_shim_set_int("hw.ore.alive", 1);
  EXPECT_EQ(other_re_present(), 1);
  EXPECT_EQ(peer_re_alive(), 1);
  reset();
  sysctl_shim_set_int("hw.re.sd_mode", 1);
  // In a system domain the address comes whole from this sysctl, and slot and chassis id are not
  // used.
  sysctl_shim_set_int("net.tnp.tnp_local_addr", 0x3E000305);
  EXPECT_EQ(mchassis_get_re_tnp_addr(), 0x3E000305u);
  reset();
  Caps().u32(NMCAPS_PROTOCOL_GROUP, NMCHASSIS_GROUP_CLUSTER).install();
  EXPECT_EQ(peer_re_present(), 1);
  reset();
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 16);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  // Four slots give LCC chassis ids 1 to 4. 0x10 is 16, the switch-card chassis itself, and lies
  // outside that range.
  EXPECT_EQ(tnp_addr_is_lcc_cid(0x04000004), 1);
  EXPECT_EQ(tnp_addr_is_lcc_cid(0x05000004), 0);
  EXPECT_EQ(tnp_addr_is_lcc_cid(0x10000004), 0);
}

} // namespace
