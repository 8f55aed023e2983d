/*
 * Feeds chosen sysctl values through a shim to the mastership, failover and chassis-mode calls and
 * checks what they answer. A test sets names to values, calls the functions, then compares the
 * results and, in places, the number of writes a name received or the syslog text. A name that was
 * not set reads as an error, which is how the unreadable cases are made. Shim values last until
 * they are overwritten or reset() is called, so the order of steps within a test matters.
 */
#include "quarn/mcontrol.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform_fixture.h"
#include "quarn/nmchassis.h"

namespace {

using Mcontrol = PlatformTest;

TEST_F(Mcontrol, MastershipValues) {
  const struct {
    int value; // -1: unreadable
    // With an unreadable value all three answers are 0, so "not master" does not imply "backup".
    int master, backup, fpc;
  } cases[] = {{-1, 0, 0, 0}, {0, 0, 1, 0}, {1, 1, 0, 0}, {2, 0, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    reset();
    // For -1 the name stays unset, because reset() has just dropped what the previous row stored.
    if (c.value >= 0) sysctl_shim_set_int("hw.re.mastership", c.value);
    EXPECT_EQ(mcontrol_re_is_master(), c.master);
    EXPECT_EQ(mcontrol_re_is_backup(), c.backup);
    EXPECT_EQ(mcontrol_is_fpc(), c.fpc);
  }
  EXPECT_EQ(mcontrol_re_get_state(nullptr), -1);
  // The last row left the value 2 in place. Starting from -5 shows that the call really wrote s.
  int s = -5;
  EXPECT_EQ(mcontrol_re_get_state(&s), 0);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(mcontrol_re_set_master(), 0);
  EXPECT_TRUE(mcontrol_re_is_master());
  EXPECT_EQ(mcontrol_re_set_backup(), 0);
  EXPECT_TRUE(mcontrol_re_is_backup());
}

// The query has a side effect: a value of 1 is answered with true and written back, so the second
// call gives false. A value of 2 gives false and causes no further write, which keeps the count at
// 1.
TEST_F(Mcontrol, TimedOutFlagClearedOnce) {
  EXPECT_FALSE(mcontrol_re_is_mastership_timedout());
  sysctl_shim_set_int("hw.re.mastership_lost", 1);
  EXPECT_TRUE(mcontrol_re_is_mastership_timedout());
  EXPECT_FALSE(mcontrol_re_is_mastership_timedout());
  EXPECT_EQ(sysctl_shim_writes("hw.re.mastership_lost"), 1);
  sysctl_shim_set_int("hw.re.mastership_lost", 2);
  EXPECT_FALSE(mcontrol_re_is_mastership_timedout());
  EXPECT_EQ(sysctl_shim_writes("hw.re.mastership_lost"), 1);
}

TEST_F(Mcontrol, RebootRequired) {
  sysctl_shim_set_int("net.enhanced_bbe_support", 1);
  EXPECT_TRUE(mcontrol_re_is_master_reboot_required()); // issu state unreadable: 240
  // State 3 holds the reboot back, while an unreadable state and 0 both leave it required.
  sysctl_shim_set_int("hw.re.issu_state", 3);
  EXPECT_FALSE(mcontrol_re_is_master_reboot_required());
  sysctl_shim_set_int("hw.re.issu_state", 0);
  EXPECT_TRUE(mcontrol_re_is_master_reboot_required());
  EXPECT_FALSE(mcontrol_re_is_master_reboot_pending());
  // Pending needs the lost-mastership flag on top of the required condition, so the same setup
  // turns from false to true here.
  sysctl_shim_set_int("hw.re.mastership_lost", 1);
  EXPECT_TRUE(mcontrol_re_is_master_reboot_pending());
}

TEST_F(Mcontrol, ReplicationStates) {
  // The two answers follow separate bits of the state: bit 1 gives configured and bit 0 gives
  // ready. State 2 is therefore configured but not ready, and state 1 the reverse.
  const struct {
    int state;
    int configured, ready;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    sysctl_shim_set_int("hw.re.multichassis", c.state);
    EXPECT_EQ(multichassis_is_configured(), c.configured);
    EXPECT_EQ(multichassis_is_ready(), c.ready);
  }
  EXPECT_FALSE(failover_is_configured());
  EXPECT_FALSE(repl_is_ready(nullptr));
  // Seeding a name through the shim is not counted as a write, so the zero counts below show that
  // the rejected values 4 and -1 were never stored.
  sysctl_shim_set_int("hw.re.failover", 0);
  sysctl_shim_set_int("hw.re.failover_error", 0);
  EXPECT_EQ(failover_set_state(4), -1);
  EXPECT_EQ(failover_set_error(4), -1);
  EXPECT_EQ(failover_set_state(-1), -1);
  EXPECT_EQ(sysctl_shim_writes("hw.re.failover"), 0);
  EXPECT_EQ(sysctl_shim_writes("hw.re.failover_error"), 0);
  EXPECT_EQ(failover_set_state(3), 0);
  EXPECT_EQ(failover_set_error(3), 0);
  int v = 0;
  EXPECT_EQ(failover_get_state(&v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(failover_get_error(&v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(failover_get_state(nullptr), -1);
  // This name was not set in the test, so the read fails. errno is checked right after it, before
  // another call can change it.
  EXPECT_EQ(local_failover_get_state(&v), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The rows follow the order of the checks: replication state first, then sync errors on a backup,
// then the slave peer, then the pfe peers on a master. A row sets just enough names to get past
// the earlier checks, and the first failing check is the one that logs.
TEST_F(Mcontrol, GresReadinessChecksAndMessages) {
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, int>> sysctls;
    int ready;
    const char *log; // expected line, nullptr for none
  };
  // In the sync error rows, 0x10001 sets bits 0 and 16 but yields three names, because
  // soft_mask_err is listed along with the names of the single bits. In the same way the seven
  // bits of 0x7000f yield eight names.
  const Case cases[] = {
      {"replication unreadable",
       {{"hw.re.mastership", 0}},
       0,
       "3|mcontrol_re_is_failover_ready: replication get failed, type:hw.re.failover, "
       "err:No such file or directory\n"},
      {"replication not ready",
       {{"hw.re.failover", 2}},
       0,
       "3|mcontrol_re_is_failover_ready: replication not ready, type:hw.re.failover, state:2\n"},
      {"sync errors",
       {{"hw.re.mastership", 0}, {"hw.re.failover", 1}, {"hw.re.tallyd_error", 0x10001}},
       0,
       "3|mcontrol_re_is_slave_peer_state_sync_ok: slave peer has errors init_err "
       "replication_err soft_mask_err\n"},
      {"all sync errors",
       {{"hw.re.mastership", 0}, {"hw.re.failover", 1}, {"hw.re.tallyd_error", 0x7000f}},
       0,
       "3|mcontrol_re_is_slave_peer_state_sync_ok: slave peer has errors init_err "
       "version_mismatch reconnect_err reconnect1_err replication_err config_sync_err "
       "connection_err soft_mask_err\n"},
      {"sync unreadable",
       {{"hw.re.mastership", 0}, {"hw.re.failover", 3}},
       0,
       "3|mcontrol_re_is_slave_peer_state_sync_ok: get failed, err:2\n"},
      {"peer not ready",
       {{"hw.re.mastership", 0},
        {"hw.re.failover", 1},
        {"hw.re.tallyd_error", 0},
        {"hw.re.is_slave_peer_gres_ready", 0}},
       0,
       "3|mcontrol_re_is_slave_peer_gres_ready: slave peer not ready\n"},
      {"pfes not ready",
       {{"hw.re.mastership", 1},
        {"hw.re.failover", 1},
        {"hw.re.is_slave_peer_gres_ready", 1},
        {"net.pfe.pfe_peers_state_synced", 0}},
       0,
       "3|mcontrol_re_is_pfes_gres_ready: pfe peers not ready\n"},
      {"master ready",
       {{"hw.re.mastership", 1},
        {"hw.re.failover", 3},
        {"hw.re.is_slave_peer_gres_ready", 1},
        {"net.pfe.pfe_peers_state_synced", 1}},
       1,
       nullptr},
      {"backup ready",
       {{"hw.re.mastership", 0},
        {"hw.re.failover", 1},
        {"hw.re.tallyd_error", 0},
        {"hw.re.is_slave_peer_gres_ready", 1}},
       1,
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The log text is compared as a whole, so lines left by the previous row would make this one
    // fail.
    unlink((root_ + "/syslog").c_str());
    for (auto &s : c.sysctls)
      sysctl_shim_set_int(s.first, s.second);
    EXPECT_EQ(mcontrol_re_is_gres_ready(), c.ready);
    EXPECT_EQ(syslog_text(), c.log ? c.log : "");
  }
}

TEST_F(Mcontrol, GresOnRoutingMultichassisVirtualChassis) {
  // The record starts zeroed and gets just the group and the subgroup flag. The fields sit at byte
  // offsets in a plain array, hence memcpy.
  nmchassis_caps_t rec{};
  uint32_t group = NMCHASSIS_GROUP_MC_VC, flags = NMCAPS_FLAG_SUBGROUP2;
  memcpy(rec.bytes + NMCAPS_PROTOCOL_GROUP, &group, 4);
  memcpy(rec.bytes + NMCAPS_FLAGS, &flags, 4);
  sysctl_shim_set_blob("hw.re.cvhost_capabilities_update", rec.bytes, sizeof rec.bytes);
  sysctl_shim_set_int("hw.re.mastership", 1);
  sysctl_shim_set_int("hw.re.failover", 1); // not the kind that counts here
  EXPECT_FALSE(mcontrol_re_is_failover_ready());
  // With this record the local failover state and the local slave peer flag decide, so readiness
  // turns true although hw.re.is_slave_peer_gres_ready is never set.
  sysctl_shim_set_int("hw.re.local_failover", 3);
  sysctl_shim_set_int("hw.re.is_local_slave_peer_gres_ready", 1);
  sysctl_shim_set_int("net.pfe.pfe_peers_state_synced", 1);
  EXPECT_TRUE(mcontrol_re_is_gres_ready());
  EXPECT_TRUE(mcontrol_re_is_master_reboot_required());
}

TEST_F(Mcontrol, HardwareAddressParser) {
  // Colons are optional between bytes and both letter cases are accepted. A wrong byte count, a
  // lone digit, a doubled colon or a character that is not hexadecimal gives EINVAL.
  const struct {
    const char *text;
    bool ok;
  } cases[] = {{"00:1f:0A.bc:DE:f0", true},  {"001f0abcdef0", true},
               {"00:1f:0a:bc:de", false},    {"00:1f:0a:bc:de:f0:11", false},
               {"00:1f:0a:bc:de:f", false},  {"00::1f:0a:bc:de:f0", false},
               {"g0:1f:0a:bc:de:f0", false}, {"", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t b[6] = {};
    EXPECT_EQ(mcontrol_parse_hwaddr(c.text, b), c.ok ? 0 : EINVAL);
    if (c.ok) {
      const uint8_t want[6] = {0x00, 0x1f, 0x0a, 0xbc, 0xde, 0xf0};
      EXPECT_EQ(memcmp(b, want, 6), 0);
    }
  }
  uint8_t b[6];
  sysctl_shim_set_str("hw.ore.fxp0_hw_addr", "00:1f:0a:bc:de:f0");
  EXPECT_FALSE(get_other_re_fxp0_hwaddr(b)); // failover not configured
  // State 2 is configured but not ready, and that is enough for the address to be handed out.
  sysctl_shim_set_int("hw.re.failover", 2);
  EXPECT_TRUE(get_other_re_fxp0_hwaddr(b));
  EXPECT_EQ(b[5], 0xf0);
  sysctl_shim_set_str("hw.ore.fxp0_hw_addr", "");
  EXPECT_FALSE(get_other_re_fxp0_hwaddr(b));
}

TEST_F(Mcontrol, ProtocolAndLinecardModes) {
  struct Case {
    const char *what;
    int cid, mastership;
    bool cluster;
    int protocol, linecard;
  };
  // The last row has the chassis id and mastership of "lcc master" but expects protocol 2 and
  // linecard 0, so the cluster context takes precedence over both.
  const Case cases[] = {
      {"standalone master", 0, 1, false, 1, 0},
      {"standalone backup", 0, 0, false, 2, 0},
      {"lcc master", 3, 1, false, 0, 4},
      {"lcc backup", 3, 0, false, 0, 8},
      {"cluster", 3, 1, true, 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    sysctl_shim_set_int("net.tnp.tnp_chassis_id", c.cid);
    sysctl_shim_set_int("hw.re.mastership", c.mastership);
    if (c.cluster) {
      uint8_t ctx[14] = {1, 0, 2};
      sysctl_shim_set_blob("hw.re.mcluster_context", ctx, sizeof ctx);
    }
    EXPECT_EQ(mcontrol_get_protocol_mode(), c.protocol);
    EXPECT_EQ(mcontrol_get_linecard_mode(), c.linecard);
    // The capability struct must agree with the separate getters. Its is_master follows the
    // mastership value alone, so it is 1 in the cluster row even though the protocol mode is 2.
    mcontrol_re_cap_t cap;
    mcontrol_get_re_cap(&cap);
    EXPECT_EQ(cap.protocol_mode, (uint32_t)c.protocol);
    EXPECT_EQ(cap.linecard_mode, (uint32_t)c.linecard);
    EXPECT_EQ(cap.is_master, (uint32_t)(c.mastership == 1));
  }
  reset();
  // Mastership on a chassis with a nonzero id is local, not global, unless it is the switch
  // chassis tested further down.
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 3);
  sysctl_shim_set_int("hw.re.mastership", 1);
  EXPECT_TRUE(mcontrol_re_is_local_master());
  EXPECT_FALSE(mcontrol_re_is_global_master());
  model(10); // the switch chassis is global on any chassis id
  reset();
  model(10);
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 3);
  sysctl_shim_set_int("hw.re.mastership", 1);
  EXPECT_TRUE(mcontrol_is_global_chassis());
  EXPECT_TRUE(mcontrol_is_switch_chassis());
  EXPECT_TRUE(mcontrol_re_is_global_master());
  EXPECT_FALSE(mcontrol_re_is_local_master());
}

} // namespace
