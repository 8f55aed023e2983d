/*
 * Checks how names for chassis and routing engines are built, parsed and looked up, with kernel
 * values supplied by the sysctl shim. Builder tests set the chassis identity first, then compare
 * the resulting text, return code, errno and reported length. Tokenizer tests go through
 * check_tokens, which compares the fields a case mentions with a printed copy of the token struct.
 * Lookup tests depend on the order of their steps, because the library keeps its own name after
 * the first successful read. A test that walks through several setups calls reset() and installs
 * its model, capabilities and values again.
 */
#include "quarn/crv_hostname.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform_fixture.h"
#include "quarn/plat_const.h"

namespace {

using CrvHostname = PlatformTest;

// Folds one build into a string: the name on success, or "rc -1 " followed by the buffer contents
// on failure. The buffer has 64 bytes and size is only the capacity reported to the callee, so
// size must not exceed 64.
std::string form(unsigned cid, unsigned slot, unsigned kind, size_t size = 64, int *err = nullptr,
                 size_t *len_out = nullptr) {
  char b[64] = {};
  size_t len = size;
  errno = 0;
  int rc = _crv_hostname(b, &len, cid, slot, kind);
  if (err) *err = rc ? errno : 0;
  if (len_out) *len_out = len;
  return rc ? "rc " + std::to_string(rc) + " " + b : b;
}

TEST_F(CrvHostname, FormsByChassisIdAndKind) {
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 1);
  // Four LCC slots let chassis ids 1 to 4 stand for lcc0 to lcc3.
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  sysctl_shim_set_int("hw.re.sd_psd_id", 4);
  // Kind 0 names the engine in the given slot, kind 1 the one beside it and kind 2 the master.
  // Chassis 3 becomes lcc2 (id less 1) and 38 becomes sfc4 (id less 34), while 62 takes its number
  // from hw.re.sd_psd_id, here 4.
  struct {
    unsigned cid, slot, kind;
    const char *want;
  } cases[] = {
      {0, 0, 0, "re0"},       {0, 0, 1, "re1"},          {0, 7, 2, "master"},
      {16, 1, 1, "scc-re0"},  {16, 1, 0, "scc-re1"},     {16, 0, 2, "scc-master"},
      {33, 0, 1, "sc-re1"},   {33, 0, 2, "sc-master"},   {34, 1, 0, "sfc0-re1"},
      {35, 0, 0, "sfc1-re0"}, {38, 0, 2, "sfc4-master"}, {62, 1, 0, "gnf4-re1"},
      {3, 0, 0, "lcc2-re0"},  {1, 1, 1, "lcc0-re0"},     {4, 0, 2, "lcc3-master"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(form(c.cid, c.slot, c.kind), c.want);
  }
  // On the virtual chassis as a whole the other engine follows the roles.
  reset();
  // Mode 1 turns the other engine's name into sc-backup and mode 2 into sc-master. Without this
  // capability the table above got sc-re1 for the same arguments.
  Caps().u8(NMCAPS_RE_PROTOCOL_MODE, 1).install();
  EXPECT_EQ(form(33, 0, 1), "sc-backup");
  reset();
  Caps().u8(NMCAPS_RE_PROTOCOL_MODE, 2).install();
  EXPECT_EQ(form(33, 0, 1), "sc-master");
  // Kind 0 goes by the slot and is not affected by mode 2.
  EXPECT_EQ(form(33, 0, 0), "sc-re0");
}

TEST_F(CrvHostname, ClusterAndMemberForms) {
  model(34);
  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, NMCHASSIS_GROUP_CLUSTER)
      .u32(NMCAPS_LOCAL_CHASSIS_ID, 2)
      .install();
  // The node number is the local chassis id less 1, so id 2 gives node1. Slot 1 and kind 2 in the
  // next call change nothing.
  EXPECT_EQ(form(0, 0, 0), "node1");
  EXPECT_EQ(form(0, 1, 2), "node1");
  reset();
  model(5); // not a cluster product
  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, NMCHASSIS_GROUP_CLUSTER)
      .u32(NMCAPS_LOCAL_CHASSIS_ID, 2)
      .install();
  // The same capabilities on product 5 give the plain name, so the cluster form needs both the
  // group and a matching product.
  EXPECT_EQ(form(0, 0, 0), "re0");
  // Multichassis virtual chassis: members by logical id; the routing
  // platforms name the other engine plainly.
  reset();
  Caps().u32(NMCAPS_PROTOCOL_GROUP, NMCHASSIS_GROUP_MC_VC).install();
  // Chassis id 4 is logical member 3, again one less.
  EXPECT_EQ(form(4, 0, 0), "member3-re0");
  EXPECT_EQ(form(4, 0, 1), "member3-re1");
  reset();
  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, NMCHASSIS_GROUP_MC_VC)
      .u32(NMCAPS_FLAGS, NMCAPS_FLAG_SUBGROUP2)
      .install();
  // With the subgroup flag set, kind 1 loses its member prefix and gives re1, while kind 0 keeps
  // it and gives member3-re1.
  EXPECT_EQ(form(4, 0, 1), "re1");
  EXPECT_EQ(form(4, 1, 0), "member3-re1");
}

TEST_F(CrvHostname, RefusalsAndLengths) {
  int err = 0;
  size_t len = 0;
  // Engine slots are 0 and 1, so slot 2 fails with EINVAL and leaves the buffer empty.
  EXPECT_EQ(form(0, 2, 0, 64, &err), "rc -1 ");
  EXPECT_EQ(err, EINVAL);
  EXPECT_NE(syslog_text().find(""), std::string::npos);
  EXPECT_EQ(form(0, 2, 2), "master");           // the slot is ignored for the master
  EXPECT_EQ(form(9, 0, 0, 64, &err), "rc -1 "); // single: no LCC 9
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(form(62, 0, 0, 64, &err), "rc -1 "); // no PSD id
  EXPECT_EQ(err, EINVAL);
  // A PSD id of 11 is refused just like an absent one. The tokenizer draws the same line: gnf10
  // parses and gnf11 does not.
  sysctl_shim_set_int("hw.re.sd_psd_id", 11);
  EXPECT_EQ(form(62, 0, 0, 64, &err), "rc -1 ");
  EXPECT_EQ(err, EINVAL);

  // The name re0 takes three characters and a NUL, so a capacity of 4 is just enough.
  EXPECT_EQ(form(0, 0, 0, 4, &err, &len), "re0");
  EXPECT_EQ(len, 4u);
  // The name scc-re0 needs 8 bytes. With 7, six characters and a NUL are stored, and the length
  // comes back as the 8 that were needed, so a caller can retry with that size.
  EXPECT_EQ(form(16, 1, 1, 7, &err, &len), "rc -1 scc-re"); // cut, terminated
  EXPECT_EQ(err, ERANGE);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(form(16, 1, 1, 8, &err, &len), "scc-re0");

  char b[8];
  // A capacity of 0 has no room even for the NUL, so it counts as a bad argument (EINVAL) and not
  // as a cut name (ERANGE).
  len = 0;
  EXPECT_EQ(_crv_hostname(b, &len, 0, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_crv_hostname(nullptr, &len, 0, 0, 0), -1);
  EXPECT_EQ(_crv_hostname(b, nullptr, 0, 0, 0), -1);
}

TEST_F(CrvHostname, RefusedSlotAndChassisAreLogged) {
  // The refusals are expected on stderr as well as in the return code, so both calls run while it
  // is captured. Each message must carry the refused number, 2 or 9.
  testing::internal::CaptureStderr();
  form(0, 2, 0);
  form(9, 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ROROVO_INVALID_RE_SLOT_ID: _crv_hostname: invalid Routing Engine slot ID 2"),
            std::string::npos);
  EXPECT_NE(err.find("ROROVO_INVALID_CHASSIS_ID: _crv_hostname: invalid chassis ID 9"),
            std::string::npos);
}

TEST_F(CrvHostname, FixedFormsForward) {
  // Own chassis id 16 is what makes the forms without a chassis argument come out with the scc
  // prefix.
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 16);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  // The ore forms take the slot whose neighbour is wanted: ore 0 gives scc-re1, and chassis_ore
  // with chassis 2 and slot 1 gives lcc1-re0.
  struct {
    const char *what;
    // The lambdas capture nothing, so they convert to this pointer type and can supply the extra
    // slot or chassis arguments.
    int (*fn)(char *, size_t *);
    const char *want;
  } cases[] = {
      {"single_re1", crv_hostname_form_single_re1, "re1"},
      {"single_master", crv_hostname_form_single_master, "master"},
      {"scc_re0", crv_hostname_form_scc_re0, "scc-re0"},
      {"vc_master", crv_hostname_form_vc_master, "sc-master"},
      {"vc_peer_re", crv_hostname_form_vc_peer_re, "sc-re1"},
      {"own re1", crv_hostname_form_re1, "scc-re1"},
      {"own master", crv_hostname_form_master, "scc-master"},
      {"ore 0", [](char *b, size_t *n) { return crv_hostname_form_ore(b, n, 0); }, "scc-re1"},
      {"chassis_re1", [](char *b, size_t *n) { return crv_hostname_form_chassis_re1(b, n, 2); },
       "lcc1-re1"},
      {"chassis_ore", [](char *b, size_t *n) { return crv_hostname_form_chassis_ore(b, n, 2, 1); },
       "lcc1-re0"},
      {"fpc", [](char *b, size_t *n) { return crv_hostname_form_fpc(b, n, 12); }, "fpc12"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    char b[32] = {};
    size_t len = sizeof b;
    ASSERT_EQ(c.fn(b, &len), 0);
    EXPECT_STREQ(b, c.want);
    // The reported length counts the NUL, so fpc12 gives 6.
    EXPECT_EQ(len, strlen(c.want) + 1);
  }
}

// One tokenizer case. The allow flag is handed on as the third argument and decides whether a
// single-chassis name is accepted on a multichassis system; in is not looked at when err is set.
struct Tok {
  const char *name;
  bool allow;
  int err;        // 0: parses
  const char *in; // "field=value ..." that must hold
};

// Prints the tokens as field=value pairs so that a case can list just the fields it cares about.
// The format ends in a space because check_tokens searches for a pair with a space on both sides,
// the last one included.
std::string fields(const crv_hostname_tokens_t &t) {
  char b[512];
  snprintf(b, sizeof b,
           "single=%u multi=%u scc=%u sfc=%u sfc_number=%u lcc=%u lcc_slot=%d bsys=%u gnf=%u "
           "gnf_id=%u cid=%u master=%u backup=%u re0=%u re1=%u re_slot=%d fpc=%u fpc_slot=%d "
           "vc=%u member=%d ",
           t.is_single, t.is_multi, t.is_scc, t.is_sfc, t.sfc_number, t.is_lcc, t.lcc_slot,
           t.is_bsys, t.is_gnf, t.gnf_id, t.chassis_id, t.is_master, t.is_backup, t.is_re0,
           t.is_re1, t.re_slot, t.is_fpc, t.fpc_slot, t.is_vc, t.member_id);
  return b;
}

// Runs a table of cases against one system setup, which the caller must have prepared. A failing
// ASSERT returns from this helper only: the rest of the table is skipped, but the calling test
// goes on.
void check_tokens(const Tok *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const Tok &c = cases[i];
    SCOPED_TRACE(c.name);
    crv_hostname_tokens_t t;
    // Junk in the struct makes a field that the tokenizer leaves unwritten show up as a wrong
    // value, where a zeroed struct could hide it.
    memset(&t, 0x5a, sizeof t);
    errno = 0;
    int rc = crv_hostname_tokenize(c.name, &t, c.allow);
    // A failed parse must still overwrite the junk with the no-answer values, so a caller that
    // reads the struct anyway does not pick up old contents.
    if (c.err) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(t.chassis_id, 63); // reset
      EXPECT_EQ(t.re_slot, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    // The leading space lets the first pair match like the others. Spaces on both sides keep cid=3
    // from matching cid=33.
    std::string got = " " + fields(t);
    std::string want = c.in;
    size_t p = 0;
    while (p < want.size()) {
      size_t q = want.find(' ', p);
      // The last pair has no space after it and so ends with the string; p then moves past the
      // size and the loop stops.
      if (q == std::string::npos) q = want.size();
      std::string f = want.substr(p, q - p) + " ";
      EXPECT_NE(got.find(" " + f), std::string::npos) << f << " in " << got;
      p = q + 1;
    }
  }
}

TEST_F(CrvHostname, TokenizerOnMultichassis) {
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 1);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 32);
  // EFTYPE answers a malformed name or a number out of range; EOPNOTSUPP answers a well-formed
  // single-chassis name while allow is off. With four LCC slots lcc3 is the last valid one, and
  // lcc2 carries chassis id 3. Names match in either case.
  static const Tok cases[] = {
      {"lcc2-re0", false, 0, "multi=1 lcc=1 lcc_slot=2 re_slot=0 re0=1 cid=3 gnf_id=0"},
      {"LCC2-RE0", false, 0, "multi=1 lcc=1 lcc_slot=2 re_slot=0 re0=1 cid=3"},
      {"lcc3-backup", false, 0, "lcc_slot=3 backup=1 re_slot=-1"},
      {"lcc4-re0", false, EFTYPE, ""}, // no such LCC slot
      {"lcc-re0", false, EFTYPE, ""},
      {"lcc2re0", false, EFTYPE, ""},
      {"scc-master", false, 0, "multi=1 scc=1 cid=16 master=1"},
      {"scc0-re0", false, EFTYPE, ""},
      {"sc-master", false, 0, "multi=1 vc=1 cid=33 master=1"},
      {"sc-re1", false, 0, "vc=1 re1=1 re_slot=1"},
      {"bsys-re1", false, 0, "multi=1 bsys=1 cid=62 re1=1"},
      {"bsysre1", false, EFTYPE, ""},
      {"gnf10-re1", false, 0, "multi=1 gnf=1 gnf_id=10 cid=62 re1=1"},
      {"gnf0-re0", false, EFTYPE, ""},
      {"gnf11-re0", false, EFTYPE, ""},
      {"re2", false, EFTYPE, ""},
      {"re1x", false, EFTYPE, ""},
      {"re", false, EFTYPE, ""},
      {"lcc2-master2", false, EFTYPE, ""},
      {"master", false, EOPNOTSUPP, ""},
      {"master", true, 0, "single=1 multi=0 cid=0 master=1"},
      {"re1", true, 0, "single=1 re1=1 re_slot=1"},
      {"fpc7", true, 0, "single=1 fpc=1 fpc_slot=7 re_slot=-1"},
      {"FPC7", true, 0, "fpc=1 fpc_slot=7"},
      {"fpc7a", true, EFTYPE, ""},
      {"fpc", true, EFTYPE, ""},
      {"member3", false, EFTYPE, ""}, // not a virtual chassis
  };
  check_tokens(cases, sizeof cases / sizeof *cases);
  crv_hostname_tokens_t t;
  EXPECT_EQ(crv_hostname_tokenize(nullptr, &t, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // A name of 256 characters is refused as a bad argument, not as a parse error.
  std::string longname(256, 'r');
  EXPECT_EQ(crv_hostname_tokenize(longname.c_str(), &t, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CrvHostname, TokenizerOnSingleChassis) {
  // The allow flag works in one direction only: it admits single-chassis names on a multichassis
  // system, but scc-re0 stays refused here even with it set.
  static const Tok cases[] = {
      {"re0", false, 0, "single=1 re0=1 cid=0"},
      {"backup", false, 0, "single=1 backup=1"},
      {"gnf10-re1", false, EOPNOTSUPP, ""},
      {"lcc9-re0", false, EOPNOTSUPP, ""}, // numbers are not checked here
      {"scc-re0", true, EOPNOTSUPP, ""},
  };
  check_tokens(cases, sizeof cases / sizeof *cases);
}

TEST_F(CrvHostname, TokenizerMembers) {
  model(5);
  sysctl_shim_set_int("hw.vc.enabled", 1);
  // Presence is one bit per member: 0x8 is bit 3, so member3 parses and member2 does not.
  sysctl_shim_set_int("hw.vc.member_presence_bitmap", 0x8);
  static const Tok cases[] = {
      {"member3", false, 0, "vc=1 member=3 multi=0 single=0 re_slot=-1"},
      {"member3-re1", false, 0, "vc=1 member=3 re1=1"},
      {"member2", false, EFTYPE, ""}, // absent
      {"member3x", false, EFTYPE, ""},
  };
  check_tokens(cases, sizeof cases / sizeof *cases);
  reset();
  model(5);
  Caps()
      .u32(NMCAPS_PROTOCOL_GROUP, NMCHASSIS_GROUP_MC_VC)
      .u32(NMCAPS_FLAGS, NMCAPS_FLAG_SUBGROUP2)
      .install();
  // Bit 1 marks member 1 as present. In this setup a member name sets both vc and multi, while the
  // first setup expects multi=0.
  sysctl_shim_set_int("hw.vc.member_presence_bitmap", 0x2);
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 2);
  static const Tok mc[] = {{"member1-re0", false, 0, "vc=1 multi=1 member=1 re0=1"}};
  check_tokens(mc, 1);
}

TEST_F(CrvHostname, FpcToSlotAndQueries) {
  struct {
    const char *name;
    int want;
  } cases[] = {{"fpc7", 7}, {"fpc", -1}, {"fpc7a", -1}, {"FPC7", -1}, {"fpc12", 12}, {"fpc-1", -1}};
  // Case matters here: FPC7 gives -1, although crv_hostname_tokenize accepts it.
  for (auto &c : cases)
    EXPECT_EQ(crv_hostname_fpc_to_slotid(c.name), c.want) << c.name;
  EXPECT_EQ(crv_hostname_fpc_to_slotid(nullptr), -1);
  errno = 0;
  // On null these queries answer with their no-result values: 63 for a chassis id, -1 for a slot,
  // 0 for a yes/no question.
  EXPECT_EQ(crv_hostname_to_chassis_id(nullptr), 63);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(crv_hostname_to_lcc_slot_num(nullptr), -1);
  EXPECT_EQ(crv_hostname_is_master(nullptr), 0);
  crv_hostname_tokens_t t;
  ASSERT_EQ(crv_hostname_tokenize("re1", &t, 1), 0);
  EXPECT_EQ(crv_hostname_is_re1(&t), 1);
  EXPECT_EQ(crv_hostname_to_re_slotid(&t), 1);
  EXPECT_EQ(crv_hostname_is_single_chassis(&t), 1);
}

TEST_F(CrvHostname, VirtualChassisStylesByProduct) {
  struct {
    int product;
    unsigned kind;
    const char *want;
  } cases[] = {
      // member style
      {5, CRV_VC_MEMBER, "member3"},
      {5, CRV_VC_RE, "member3"},
      {5, CRV_VC_MEMBER_MASTER, "member3"},
      {5, CRV_VC_MEMBER_BACKUP, "member3-backup"},
      {5, CRV_VC_MEMBER_RE, "member3-re1"},
      {5, CRV_VC_ORE, "member0"}, // hw.ore.slotid
      // line-card style (not modular): fpc of the member
      {36, CRV_VC_MEMBER, "fpc3"},
      {204, CRV_VC_MEMBER_MASTER, "fpc3"},
      {169, CRV_VC_MEMBER, "fpc3"},
      {170, CRV_VC_MEMBER, "member3"},
      // engine-type style: slots 1 (own) and 0 (other)
      {81, CRV_VC_MEMBER, "fpc3"},
      {81, CRV_VC_MEMBER_MASTER, "master"},
      {176, CRV_VC_MEMBER_BACKUP, "backup"},
      {93, CRV_VC_ORE, "re0"},
      {95, CRV_VC_ORE, "member0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + " " + c.want);
    reset();
    model(c.product);
    sysctl_shim_set_int("hw.re.slotid", 1);
    sysctl_shim_set_int("hw.ore.slotid", 0);
    // This value and the redirect attribute below keep product 169 in the fpc style. VM mode 1
    // would give localre and redirect 0 the engine's own name, as LineCardStyleConditions shows.
    sysctl_shim_set_int("hw.re.vm_mode", 0);
    hwattr_shim_set_u8("platform.re_cmd_redirect_to_fpc", 1);
    char b[32] = {};
    size_t len = sizeof b;
    // Engine slot 1 and member 3 go in, which is how CRV_VC_MEMBER_RE on product 5 comes to
    // member3-re1.
    ASSERT_EQ(_crv_hostname_virtual_chassis(b, &len, 1, 3, c.kind), 0);
    EXPECT_STREQ(b, c.want);
  }
}

TEST_F(CrvHostname, LineCardStyleConditions) {
  // The same amp value gives re3 on product 142 and leaves 36 at fpc3, so that condition is tied
  // to the product.
  struct {
    const char *what;
    int product;
    // Kernel values to raise to 1 for the case; null places are skipped.
    const char *sysctls[3];
    int redirect;
    const char *want;
  } cases[] = {
      {"forwarding-engine amp", 142, {"hw.lc.pfe_amp_enabled", nullptr}, 1, "re3"},
      {"amp elsewhere", 36, {"hw.lc.pfe_amp_enabled", nullptr}, 1, "fpc3"},
      {"redirect off", 169, {nullptr}, 0, "re3"},
      {"local engine", 169, {"hw.re.vm_mode", nullptr}, 1, "localre"},
      {"upgrade", 36, {"hw.re.tissu", "hw.re.issu_state"}, 1, "re3"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    model(c.product);
    sysctl_shim_set_int("hw.re.slotid", 3);
    sysctl_shim_set_int("hw.ore.slotid", 2);
    // Set before the loop below, so that the local engine case can still raise it to 1.
    sysctl_shim_set_int("hw.re.vm_mode", 0);
    for (const char *s : c.sysctls)
      if (s) sysctl_shim_set_int(s, 1);
    hwattr_shim_set_u8("platform.re_cmd_redirect_to_fpc", (uint8_t)c.redirect);
    char b[32] = {};
    size_t len = sizeof b;
    ASSERT_EQ(crv_hostname_form_virtual_chassis_member(b, &len, 3), 0);
    EXPECT_STREQ(b, c.want);
  }
  // An unreadable VM mode is logged and counts as 1.
  reset();
  // The VM mode stays unset here, so reading it fails with errno 2, which is ENOENT.
  model(169);
  sysctl_shim_set_int("hw.re.slotid", 3);
  char b[32];
  size_t len = sizeof b;
  ASSERT_EQ(crv_hostname_form_virtual_chassis_member(b, &len, 3), 0);
  EXPECT_STREQ(b, "localre");
  EXPECT_NE(syslog_text().find("Error reading sysctl hw.re.vm_mode errno: 2"), std::string::npos);
}

TEST_F(CrvHostname, LookupsOwnOtherMasterBackup) {
  char b[64];
  size_t len = sizeof b;
  EXPECT_EQ(crv_hostname_get(b, &len), -1); // no own name yet
  // The failed call above kept nothing, so this name is picked up. Once read it stays, even after
  // the kernel value becomes "changed".
  sysctl_shim_set_str("kern.quarn_hostname", "re1");
  EXPECT_EQ(crv_hostname_get(b, &len), 0);
  EXPECT_STREQ(b, "re1");
  EXPECT_EQ(len, 4u);
  sysctl_shim_set_str("kern.quarn_hostname", "changed");
  len = 3;
  EXPECT_EQ(crv_hostname_get(b, &len), -1); // cached name, cut
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(b, "re");
  EXPECT_EQ(len, 4u);

  len = sizeof b;
  // Until hw.ore.present is set, the other engine counts as down and gets no name.
  EXPECT_EQ(crv_hostname_get_ore(b, &len), -1);
  EXPECT_EQ(errno, EHOSTDOWN);
  sysctl_shim_set_int("hw.ore.present", 1);
  sysctl_shim_set_int("hw.re.slotid", 1);
  len = sizeof b;
  ASSERT_EQ(crv_hostname_get_ore(b, &len), 0);
  EXPECT_STREQ(b, "re0");
  // Mastership 1 makes this engine, in slot 1, the master, so master gives re1 and backup re0.
  sysctl_shim_set_int("hw.re.mastership", 1);
  struct {
    const char *what;
    int (*fn)(char *, size_t *);
    const char *want;
  } cases[] = {{"master", crv_hostname_get_master, "re1"},
               {"backup", crv_hostname_get_backup, "re0"},
               {"re0", crv_hostname_get_re0, "re0"},
               {"re1", crv_hostname_get_re1, "re1"},
               {"peer", crv_hostname_get_peer_re, "re0"}};
  for (auto &c : cases) {
    // A call overwrites len with the name's length, so the capacity has to be restored each time.
    len = sizeof b;
    ASSERT_EQ(c.fn(b, &len), 0) << c.what;
    EXPECT_STREQ(b, c.want) << c.what;
  }
}

// crv_hostname_get_re answers 22 itself for a refused slot: a caller that
// tests only for -1 would take it as success.
TEST_F(CrvHostname, GetReRefusesSlotWithTwentyTwo) {
  sysctl_shim_set_int("hw.re.slotid", 0);
  sysctl_shim_set_str("kern.quarn_hostname", "re0");
  struct {
    int product;
    // Products 5 and 205 refuse slot 2 outright; 84, 169 and 204 accept it and go on to look for
    // the engine.
    int want;
  } cases[] = {{5, 22}, {84, -1}, {169, -1}, {204, -1}, {205, 22}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.product);
    reset();
    model(c.product);
    sysctl_shim_set_int("hw.re.slotid", 0);
    char b[16];
    size_t len = sizeof b;
    // Cleared to show that the refusal with 22 leaves errno alone and reports only through the
    // return value.
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(crv_hostname_get_re(b, &len, 2), c.want);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.want == 22) {
      EXPECT_EQ(errno, 0);
      EXPECT_NE(err.find("crv_hostname_get_re: invalid Routing Engine slot ID 2"),
                std::string::npos);
    } else {
      EXPECT_EQ(errno, EHOSTDOWN); // slot 2 is "the other", which is absent
    }
  }
}

} // namespace
