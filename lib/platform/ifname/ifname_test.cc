/*
 * Exercises interface-name parsing, chassis prefixes and the alias functions against fake sysctls,
 * hardware attributes and temporary map files. Parse flattens a result or an error into one string
 * and Check compares a table of names with such strings, so the exact wording of messages is
 * tested too. The parser caches what it learns about the system, so the parsing tests call RunAs
 * before setting values of their own. The map lookup test works on files alone.
 */
#include <quarn/ifname.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <quarn/hwattr.h>
#include <quarn/mchassis.h>
#include <quarn/sysctl.h>
#include <quarn/test_reset.h>

namespace {

// The reset comes first because cached answers would otherwise outlive the change of product.
// Values a test sets itself must follow this call.
void RunAs(int product) {
  quarn_test_reset_all();
  set_vdcf_root_bsd(0);
  sysctl_shim_set_str("hw.product.model", std::to_string(product).c_str());
}

// "rc" and the parsed fields as one line, or "rc N: error".
std::string Parse(const char *name, uint32_t flags = 0, uint32_t clear = 0) {
  parsed_interface_t p;
  char err[256] = "";
  int rc = parse_interface(name, flags, clear, &p, err, sizeof err);
  if (rc) return "rc " + std::to_string(rc) + ": " + err;
  // The numbers appear as fpc, pic and port, with the unit last after a dot. An absent one prints
  // as -1.
  std::string s = std::string(p.type) + " " + std::to_string(p.fpc) + " " + std::to_string(p.pic) +
                  " " + std::to_string(p.port);
  // An absent channel count is negative, so the loop does not run and no colon is printed.
  for (int i = 0; i < p.channel_levels; i++)
    s += ":" + std::to_string(p.channels[i]);
  if (p.direction[0]) s += std::string(" ") + p.direction;
  return s + " ." + std::to_string(p.unit);
}

struct Case {
  const char *name;
  uint32_t flags;
  const char *want;
};

// The clear mask applies to the whole table, and the name is added to a failure so that the row
// can be found.
void Check(const Case *cases, size_t n, uint32_t clear = 0) {
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(Parse(cases[i].name, cases[i].flags, clear), cases[i].want) << cases[i].name;
}

TEST(ParseInterface, SingleChassisTable) {
  RunAs(5); // 8 FPC slots
  // In the results -1 is absent, -2 is '?', -3 is '*' and -4 is a bracketed range. Of the flags,
  // 0x200 fills in unit 0, 0x80 admits wildcards, 0x80000 admits ranges, 0x2000 demands a channel,
  // 0x10 refuses a unit and 0x20 accepts "all". Limits come from the type's row or the product, so
  // each boundary has a passing and a failing neighbour in places, such as ae4091 and ae4092.
  const Case cases[] = {
      {"ge-1/2/3.100", 0, "ge 1 2 3 .100"},
      {"ge-1/2/3", 0, "ge 1 2 3 .-1"},
      {"ge-1/2/3", 0x200, "ge 1 2 3 .0"},
      {"gigether-1/2/3", 0, "gigether 1 2 3 .-1"},
      {"lo0", 0, "lo 0 -1 -1 .-1"},
      {"lo0.16385", 0, "lo 0 -1 -1 .16385"},
      {"lo0.16386", 0, "lo 0 -1 -1 .16386"},
      {"lo1", 0, "rc -2: device value outside range 0..0 for '1' in 'lo1'"},
      {"lo0/0", 0, "rc -2: pic, port, or channel are invalid for management interfaces: lo0/0"},
      {"lo0/1", 0, "rc -2: pic value outside range 0..0 for '1' in 'lo0/1'"},
      {"rlsq3/1", 0, "rc -2: pic or port are invalid for rlsq interfaces: rlsq3/1"},
      {"rlsq3:5", 0, "rlsq 3 -1 -1:5 .-1"},
      {"ae4091", 0, "ae 4091 -1 -1 .-1"},
      {"ae4092", 0, "rc -2: device value outside range 0..4091 for '4092' in 'ae4092'"},
      {"ge-1/2/3:1", 0, "rc -2: interface does not support channels: ge-1/2/3:1"},
      {"so-0/0/0:1:2:3:4", 0, "so 0 0 0:1:2:3:4 .-1"},
      {"so-0/0/0:1:2:3:4:5", 0, "rc -2: level of channelization exceeded limit of 4"},
      {"so-0/0/0:85", 0, "rc -2: channel value outside range 0..84 for '85' in 'so-0/0/0:85'"},
      {"so-0/0/0", 0x2000, "rc -2: channel number missing: so-0/0/0"},
      {"ct1-0/0/7:3", 0, "ct1 0 0 7:3 .-1"},
      {"ge-0/0/0-rx", 0, "ge 0 0 0 -rx .-1"},
      {"ge-0/0/0-tx.5", 0, "ge 0 0 0 -tx .5"},
      {"ge-0/0/0-ry", 0, "rc -2: invalid input '-ry' for 'ge-0/0/0-ry'"},
      {"ge-0/0/10-ry", 0, "rc -2: invalid input 'y' for 'ge-0/0/10-ry'"},
      {"ge-0/0/10-q", 0, "rc -2: invalid input '-q' for 'ge-0/0/10-q'"},
      {"ge-8/0/0", 0, "rc -2: fpc value outside range 0..7 for '8/0/0' in 'ge-8/0/0'"},
      {"ge-0/4/0", 0, "rc -2: pic value outside range 0..3 for '4/0' in 'ge-0/4/0'"},
      {"ge-0/0/64", 0, "rc -2: port value outside range 0..63 for '64' in 'ge-0/0/64'"},
      {"ge-0/0", 0, "rc -2: missing or invalid port in 'ge-0/0'"},
      {"ge-0/0/0.5x", 0, "rc -1: invalid trailing input 'x' for 'ge-0/0/0.5x'"},
      {"ge-0/0/-1", 0, "rc -2: missing or invalid port number '-1' in 'ge-0/0/-1'"},
      {"ge-0/0/0.1", 0x10, "rc -2: unit number is not appropriate: ge-0/0/0.1"},
      {"ge-0/0/0.1073741824", 0, "ge 0 0 0 .1073741824"},
      {"ge-0/0/0.1073979391", 0, "ge 0 0 0 .1073979391"},
      {"ge-0/0/0.1073979392", 0,
       "rc -2: unit number is not within the range 0-262143, 1073741824-1073979391 in "
       "'ge-0/0/0.1073979392'"},
      {"ge-*/0/0", 0x80, "ge -3 0 0 .-1"},
      {"ge-?/0/*", 0x80, "ge -2 0 -3 .-1"},
      {"ge-0/0/0.*", 0x80, "ge 0 0 0 .-3"},
      {"ge-", 0x80, "rc -2: missing or invalid fpc in 'ge-'"}, // accepted, then required
      {"ge-*/0/0", 0, "rc -2: missing or invalid fpc number '*/0/0' in 'ge-*/0/0'"},
      {"ge-[1-3]/0/0", 0x80000, "ge -4 0 0 .-1"},
      {"ge-[1,3,5]/0/[0-9]", 0x80000, "ge -4 0 -4 .-1"},
      {"ge-[1-3]/0/0", 0, "rc -2: missing or invalid fpc number '[1-3]/0/0' in 'ge-[1-3]/0/0'"},
      {"ge-[1-3/0/0", 0x80000, "rc -2: missing ending brace ] for fpc in ge-[1-3/0/0"},
      {"ge-[3-1]/0/0", 0x80000,
       "rc -2: fpc value 1 is outside range 3..7 for '[3-1]' in 'ge-[3-1]/0/0"},
      {"ge-[1-9]/0/0", 0x80000,
       "rc -2: fpc value 9 is outside range 1..7 for '[1-9]' in 'ge-[1-9]/0/0"},
      {"ge-[1,9]/0/0", 0x80000,
       "rc -2: fpc value 9 is outside range 0..7 for '[1,9]' in 'ge-[1,9]/0/0'"},
      {"ge-[1,2/0/0]", 0x80000, "rc -2: fpc range [1,2/0/0] is invalid in ge-[1,2/0/0]"},
      {"ge-[1x]/0/0", 0x80000,
       "rc -2: fpc has invalid range format [1x] in ge-[1x]/0/0 , use [n-m] or [n,m] format"},
      {"ge-[1-3]/0", 0x80000, "rc -1: missing or invalid port in 'ge-[1-3]/0'"},
      {"ge-[1-3]/0/0.5", 0x80000, "rc -1: invalid trailing input '.5' for 'ge-[1-3]/0/0.5'"},
      {"ge0", 0x80000, "rc -1: invalid interface name in ge0"},
      {"zz-[1-3]/0/0", 0x80000, "rc -1: invalid interface-type for ranges in zz-[1-3]/0/0"},
      {"all", 0x20, "all -1 -1 -1 .-1"},
      {"all", 0, "rc -1: invalid interface type in 'all'"},
      {"xyz-0/0/0", 0, "rc -1: invalid interface type in 'xyz-0/0/0'"},
      {"0/0/0", 0, "rc -1: invalid interface type: 0/0/0"},
      {"ipip", 0, "ipip -1 -1 -1 .-1"},
      {"ipip.3", 0x200, "ipip -1 -1 -1 .3"},
      {"ipip", 0x200, "ipip -1 -1 -1 .0"},
      {"heth-1-5", 0, "heth -1 1 5 .-1"},
      {"heth-24-0", 0, "rc -2: expansion slot value outside range 0..23 for '24-0' in 'heth-24-0'"},
      {"heth-1", 0, "heth -1 1 0 .-1"}, // lenient: a missing port reads as 0
      {"vcp-255/0", 0, "vcp 255 0 -1 .-1"},
      {"vlan.5", 0, "vlan -1 -1 -1 .5"},
  };
  // The two "-ry" rows expect different text because the number field refuses a bad suffix after
  // one digit, while after two digits the direction check does and quotes only what follows "-r".
  Check(cases, sizeof cases / sizeof cases[0]);
  // The clear mask removes row flags: ge without the full-slot rule.
  EXPECT_EQ(Parse("ge-0/0", 0, 0x8), "ge 0 0 -1 .-1");
}

TEST(ParseInterface, EmptyNameIsAnErrorNotAnAbort) {
  RunAs(5);
  EXPECT_EQ(Parse(""), "rc -1: interface name is not specified");
  parsed_interface_t p;
  // With a null buffer of size zero the message is dropped and only the code comes back.
  EXPECT_EQ(parse_interface(nullptr, 0, 0, &p, nullptr, 0), -1);
}

TEST(ParseInterface, ProductRules) {
  // 52 is the lower end of the first range in vlan_refused.
  RunAs(52);
  EXPECT_EQ(Parse("vlan.5"), "rc -1: interface type vlan is not supported in this plateform");
  RunAs(203); // 128 ports, one FPC slot
  EXPECT_EQ(Parse("ge-0/0/127"), "ge 0 0 127 .-1");
  // Product 169: unit limits follow the layer-2 attribute.
  RunAs(169);
  // Nothing has been set for the attribute here, and the large unit limit applies, so a unit above
  // 16385 passes.
  EXPECT_EQ(Parse("lo0.16386"), "lo 0 -1 -1 .16386");
  // The parse above has already cached the attributes. Without a second reset the values set next
  // would not be seen.
  RunAs(169);
  hwattr_shim_set_u32("global.is_l2ng_product", 0);
  hwattr_shim_set_u32("global.max_ifl_subunit", 16);
  // With the layer-2 attribute at 0 the limits by type come into force: 16385 in general, 16 for
  // at from the attribute, and the large limit for pp and demux. The high unit range and flag
  // 0x8000 bypass them, and 0x40000 admits 32767 for at but not for so.
  const Case cases[] = {
      {"lo0.16385", 0, "lo 0 -1 -1 .16385"},
      {"lo0.16386", 0, "rc -2: unit number is larger than 16385 in 'lo0.16386'"},
      {"lo0.1073741824", 0, "lo 0 -1 -1 .1073741824"},
      {"lo0.99999", 0x8000, "lo 0 -1 -1 .99999"},
      {"pp0.1073741823", 0, "pp 0 -1 -1 .1073741823"},
      {"demux0.1073741823", 0, "demux 0 -1 -1 .1073741823"},
      {"at-0/0/0.16", 0, "at 0 0 0 .16"},
      {"at-0/0/0.17", 0, "rc -2: unit number is larger than 16 in 'at-0/0/0.17'"},
      {"at-0/0/0.32767", 0x40000, "at 0 0 0 .32767"},
      {"so-0/0/0.32767", 0x40000, "rc -2: unit number is larger than 16385 in 'so-0/0/0.32767'"},
  };
  Check(cases, sizeof cases / sizeof cases[0]);
  EXPECT_EQ(hwattr_shim_read_count("global.is_l2ng_product"), 1); // read once
}

TEST(ParseInterface, VirtualFpcRangeFirst) {
  RunAs(5);
  // Both ends count as valid slots, so this enables 100 to 110 beside the normal 0 to 7.
  sysctl_shim_set_int("net.ep_fpc_min", 100);
  sysctl_shim_set_int("net.ep_fpc_max", 110);
  EXPECT_EQ(Parse("ge-105/0/0"), "ge 105 0 0 .-1");
  // Fails the virtual range and is then read again from the same place against the normal one.
  EXPECT_EQ(Parse("ge-7/0/0"), "ge 7 0 0 .-1");
  // Outside both ranges, and the message names only the normal one because the first attempt's
  // text is discarded.
  EXPECT_EQ(Parse("ge-111/0/0"),
            "rc -2: fpc value outside range 0..7 for '111/0/0' in 'ge-111/0/0'");
}

TEST(ParseInterface, FourLevelOnMultiChassis) {
  RunAs(10); // the switch chassis of a multi-chassis system, 5 chassis
  // Shared among 4 LCCs, 32 slots make 8 each, so LCC 3 with FPC 2 becomes 3 * 8 + 2 = 26.
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 32);
  sysctl_shim_set_int("hw.product.router_max_lcc_slots", 4);
  EXPECT_EQ(Parse("ge-1/2/0/3"), "ge 10 0 3 .-1"); // LCC 1, FPC 2: 8 per LCC
  EXPECT_EQ(Parse("ge-3/2/0/3.7"), "ge 26 0 3 .7");
  // The limit comes from the chassis count less one, which leaves 0 to 3 out of 5 chassis.
  EXPECT_EQ(Parse("ge-4/2/0/3"),
            "rc -2: lcc value outside range 0..3 for '4/2/0/3' in 'ge-4/2/0/3'");
  // Wildcards are enabled here, yet lcc and fpc must be real numbers to be combined into one slot.
  EXPECT_EQ(Parse("ge-*/2/0/3", 0x80), "rc -2: wildcarding not allowed for lcc");
  EXPECT_EQ(Parse("ge-1/*/0/3", 0x80),
            "rc -2: wildcarding not allowed for fpc when lcc is specified");
  EXPECT_EQ(Parse("ge-12/0/3"), "ge 12 0 3 .-1"); // three levels: a plain FPC
}

TEST(ParseInterface, ChassisPrefixOnlyOnFabricRoot) {
  RunAs(5);
  // The prefix stays in the name, so the type word up to the first dash is "node1:ge", which no
  // row matches.
  EXPECT_EQ(Parse("node1:ge-0/0/0"), "rc -1: invalid interface type in 'node1:ge-0/0/0'");
  set_vdcf_root_bsd(1);
  EXPECT_EQ(Parse("node1:ge-0/0/0.2"), "ge 0 0 0 .2");
  // A dot is not among the characters a chassis name may hold.
  EXPECT_EQ(Parse("bad.name:ge-0/0/0"),
            "rc -1: chassis name 'bad.name' is not valid in 'bad.name:ge-0/0/0'");
  // One character over the maximum of 128.
  std::string longname(129, 'n');
  EXPECT_EQ(Parse((longname + ":ge-0/0/0").c_str()),
            "rc -1: chassis name length is greater than 128 in '" + longname + ":ge-0/0/0'");
  // The dash inside the chassis name does no harm, since the prefix ends at the first colon and
  // only a dash after it is looked for.
  const char *s = "node-7:ge-0/0/0";
  char buf[8];
  // Starts with a wrong value so that the check below proves it was written.
  size_t len = 99;
  char err[128];
  EXPECT_EQ(parse_4_level_chassis(&s, buf, sizeof buf, err, sizeof err, &len), 0);
  EXPECT_STREQ(buf, "node-7");
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(s, "ge-0/0/0");
  s = "node-77:ge-0/0/0";
  // "node-77" has 7 characters and needs 8 bytes with its terminator, so a size of 7 is one short.
  EXPECT_EQ(parse_4_level_chassis(&s, buf, 7, err, sizeof err, &len), -1);
  EXPECT_STREQ(err, "buf_size '7' is not enough for '7' long chassis name");
  s = "";
  EXPECT_EQ(parse_4_level_chassis(&s, buf, sizeof buf, err, sizeof err, &len), -1);
  EXPECT_STREQ(err, "it needs a non null string to parse.");
  // Put back for tests that do not go through RunAs.
  set_vdcf_root_bsd(0);
}

TEST(InterfaceAlias, IsAlias) {
  RunAs(5);
  // Several names differ by a single rule: "abcd" is one character too short, "ge-10" has no slash
  // where "ge-0/0/0" has, "gigether" is itself a type, and "beef::1" starts with a letter but
  // parses as an address.
  struct {
    const char *name;
    bool alias;
  } cases[] = {
      {"my-uplink", true}, {"ge-0/0/0", false},  {"10.1.1.1", false},     {"fe80::1", false},
      {"abcd", false},     {"localhost", false}, {"access-ports", false}, {"ge-core", true},
      {"ge-10", true},     {"lo0.5", false},     {"uplink_1", true},      {"up[1]x", false},
      {"upl ink", false},  {"gigether", false},  {"beef::1", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_interface_alias(c.name) != 0, c.alias) << c.name;
  // One character more than the longest alias allowed.
  EXPECT_FALSE(is_interface_alias(std::string(129, 'a').c_str()));
}

TEST(InterfaceAlias, MapLookup) {
  std::string dir = testing::TempDir() + "ifalias";
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/map";
  FILE *w = fopen(path.c_str(), "w");
  ASSERT_NE(w, nullptr);
  // Each usable line has the interface name first, the alias second and at least one further word.
  fprintf(w, "ge-0/0/0 my-uplink x\n");
  fprintf(w, "xe-1/0/0 short\n"); // two words: skipped
  // An interface name of 60 characters is one over the limit, so its alias must not be found.
  fprintf(w, "%s too-long x\n", std::string(60, 'g').c_str());
  // An alias of 300 characters is over the limit of 128, and the entry after it must still be
  // found.
  fprintf(w, "xe-2/0/0 %s x\n", std::string(300, 'a').c_str()); // overlong line
  fprintf(w, "xe-3/0/0 core y and more words\n");
  fclose(w);
  FILE *fp = fopen(path.c_str(), "r");
  char ifname[64];
  EXPECT_EQ(ifalias_to_ifl("my-uplink", ifname, sizeof ifname, 0, fp), 1);
  EXPECT_STREQ(ifname, "ge-0/0/0");
  // The previous lookup stopped after the first line. Each call rewinds the stream, so the order
  // of lookups does not matter.
  EXPECT_EQ(ifalias_to_ifl("core", ifname, sizeof ifname, 0, fp), 1); // rewound
  EXPECT_STREQ(ifname, "xe-3/0/0");
  EXPECT_EQ(ifalias_to_ifl("short", ifname, sizeof ifname, 0, fp), 0);
  EXPECT_EQ(ifalias_to_ifl("too-long", ifname, sizeof ifname, 0, fp), 0);
  // "x" appears only as a third word, and only the second is compared.
  EXPECT_EQ(ifalias_to_ifl("x", ifname, sizeof ifname, 0, fp), 0);
  // Room for three characters and the terminator: the name is cut to "ge-" and the lookup still
  // reports success.
  char small[4];
  EXPECT_EQ(ifalias_to_ifl("my-uplink", small, sizeof small, 0, fp), 1);
  EXPECT_STREQ(small, "ge-");
  fclose(fp);
  // The fixed map files, under the test root.
  std::string root = dir + "/root";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/etc").c_str(), 0755);
  // Only the candidate map, with '+' at the end of its name, is created, so the two values of
  // use_candidate give different results.
  w = fopen((root + "/var/etc/if_alias_map+").c_str(), "w");
  fprintf(w, "et-0/0/1 cand z\n");
  fclose(w);
  // Makes the fixed /var/etc path resolve inside the temporary directory instead of on the host.
  setenv("QUARN_TEST_ROOT", root.c_str(), 1);
  EXPECT_EQ(ifalias_to_ifl("cand", ifname, sizeof ifname, 1, nullptr), 1);
  EXPECT_STREQ(ifname, "et-0/0/1");
  // Without the candidate flag the file to open does not exist, which counts as not found rather
  // than as an error.
  EXPECT_EQ(ifalias_to_ifl("cand", ifname, sizeof ifname, 0, nullptr), 0); // no active map
  // The environment belongs to the whole process, so leaving it set would redirect paths in later
  // tests.
  unsetenv("QUARN_TEST_ROOT");
}

} // namespace
