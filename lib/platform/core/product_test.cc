/*
 * Checks how the library decides which product it runs on and which names, limits and yes/no
 * answers follow from that. A test sets fake kernel variables, hardware attributes or files under
 * root_, calls product_info_data() or a getter, and compares the result. Two objects run through
 * the tests: the shared product_info_table, and the running row behind product_infop, which may be
 * a changed copy of a table row. The library keeps some answers between calls, so tests with
 * several scenarios call reset() before each new one. Where a value changes without a reset(), the
 * order of set and read is itself being tested.
 */
#include "quarn/product.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "quarn/nmchassis.h"

namespace {

using Product = PlatformTest;

// Tells a pointer into the shared table from a pointer to a private copy. The end is exclusive, so
// a pointer just past the last row does not count.
bool is_table_row(const product_info_t *r) {
  return r >= product_info_table && r < product_info_table + PRODUCT_INFO_TABLE_ROWS;
}

struct ChoiceCase {
  const char *what;
  const char *conf;     // nullptr: no file
  const char *kmodel;   // hw.product.model, nullptr: unreadable
  const char *re_model; // hw.re.model, nullptr: unreadable
  // When true, an empty /dev/ad2s1b is created under root_. It matters when no product was found:
  // the fallback is then row 5 instead of row 1.
  bool disk_slice;
  int id, series;
  // True when the result must be the table's own row. In these cases that happens just for the
  // fallback rows, while a product found by file or kernel variable comes back as a copy.
  bool table_row;
};

// Fixes the order of sources: the configuration file, then the kernel's model text, then a
// fallback row. A model that has no row in the wanted series also ends at the fallback, as model=7
// with series=2 does.
TEST_F(Product, RunningRowChoice) {
  // For model 5 the series comes from the file if given there, otherwise from the engine: RE-Q1
  // gives 1, RE-Z gives 2, unreadable gives 1. The large numbers are picked so that truncation
  // would show. 65541 is 65536 + 5 and 4294967301 is 2^32 + 5, so either would pass for model 5 if
  // cut. 4294967298 would pass for series 2; there the series is dropped but model 5 stands.
  const ChoiceCase cases[] = {
      {"nothing, no disk slice", nullptr, nullptr, nullptr, false, 1, 1, true},
      {"nothing, disk slice", nullptr, nullptr, nullptr, true, 5, 1, true},
      {"kernel model name", nullptr, "qc-3", nullptr, false, 3, 1, false},
      {"kernel text no row", nullptr, "no-such", nullptr, true, 5, 1, true},
      {"model=5, series-1 engine", "model=5\n", nullptr, "RE-Q1", false, 5, 1, false},
      {"model=5, other engine", "model=5\n", nullptr, "RE-Z", false, 5, 2, false},
      {"model=5, engine unreadable", "model=5\n", nullptr, nullptr, false, 5, 1, false},
      {"model=5 series=2", "model=5\nseries=2\n", nullptr, "RE-Q1", false, 5, 2, false},
      {"file beats kernel", "  ;model=4;\n", "qc-3", nullptr, false, 4, 1, false},
      {"by model name", "model=qx-7\n", nullptr, nullptr, false, 7, 1, false},
      {"blanks around =", "model = 5\n", nullptr, nullptr, false, 1, 1, true},
      {"comment and blank lines", "# model=4\n   \n\t\n", nullptr, nullptr, false, 1, 1, true},
      {"decimal only", "model=0x10\n", nullptr, nullptr, false, 1, 1, true},
      {"other series below 1", "model=16\nseries=0\n", nullptr, nullptr, false, 16, 1, false},
      {"no row of that series", "model=7\nseries=2\n", nullptr, nullptr, true, 5, 1, true},
      {"unknown keys ignored", "colour=blue\nmodel=2\n", nullptr, nullptr, false, 2, 1, false},
      // Out of the field's range: refused, never cut down to another number.
      {"model past 32 bits", "model=4294967301\n", nullptr, nullptr, false, 1, 1, true},
      {"model past 16 bits", "model=65541\n", nullptr, nullptr, false, 1, 1, true},
      {"series past 32 bits", "model=5\nseries=4294967298\n", nullptr, "RE-Q1", false, 5, 1, false},
      // A number is taken whole: never the digits before a letter or after a blank.
      {"kernel model number", nullptr, "10", nullptr, false, 10, 1, false},
      {"model with letters after", "model=10abc\n", nullptr, nullptr, false, 1, 1, true},
      {"kernel model after a blank", nullptr, " 10", nullptr, false, 1, 1, true},
      {"kernel model with a sign", nullptr, "+10", nullptr, false, 1, 1, true},
      {"series with a letter after", "model=5\nseries=2x\n", nullptr, "RE-Q1", false, 5, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // A null conf means no file at all, so what an earlier case wrote has to go first. The same
    // holds for the disk slice below.
    unlink((root_ + "/etc/product.conf").c_str());
    unlink((root_ + "/dev/ad2s1b").c_str());
    if (c.conf) conf(c.conf);
    if (c.disk_slice) file("/dev/ad2s1b", "");
    if (c.kmodel) sysctl_shim_set_str("hw.product.model", c.kmodel);
    if (c.re_model) sysctl_shim_set_str("hw.re.model", c.re_model);
    product_info_t *r = product_info_data();
    // Stops the test here on null, because the checks below dereference the pointer.
    ASSERT_NE(r, nullptr);
    // The row is also published through the global pointer, so both ways of reaching it must
    // agree.
    EXPECT_EQ(r, product_infop);
    EXPECT_EQ(r->product_id, c.id);
    EXPECT_EQ(r->series, c.series);
    EXPECT_EQ(is_table_row(r), c.table_row);
  }
}

// Settings from the file go to the running copy, and lookups by model keep giving the table's
// values. These fields accept C-style prefixes, so 0x10 is 16 and 010 is 8, whereas the model key
// takes decimal only.
TEST_F(Product, ConfigurationChangesOnlyTheCopy) {
  conf("model=3\nname=custom-3\ndescription=lab\nslot=0x10\npic=\nre=010\nfloppy=/dev/fd9\n"
       "product_line=2\n");
  product_info_t *r = product_info_data();
  EXPECT_STREQ(r->model_name, "custom-3");
  EXPECT_STREQ(r->description, "lab");
  EXPECT_EQ(r->router_fpc_slots, 16u);
  EXPECT_EQ(r->pics, 4u); // empty value: unchanged
  EXPECT_EQ(r->res, 8u);  // octal
  EXPECT_EQ(r->product_line, 2u);
  EXPECT_STREQ(r->floppy, "/dev/fd9");
  product_info_t *t = product_info_bymodel(3);
  // Checks that the lookup and the running row are different objects. If they were one, the
  // comparisons below could not show that the table was left alone.
  ASSERT_NE(t, r);
  EXPECT_STREQ(t->model_name, "qc-3");
  EXPECT_EQ(t->router_fpc_slots, 8u);
  // The two name functions read different places: this one looks in the table by id, the next one
  // uses the running row with its configured name.
  EXPECT_STREQ(product_get_model_name(3), "qc-3");
  EXPECT_STREQ(get_product_name(), "custom-3");
}

// Each key is judged alone: a refused value leaves its field as the table had it, and later keys
// still apply. For example slot=4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits, so
// the slots must stay at 8. A negative number is refused too, not wrapped round.
TEST_F(Product, NumbersOutOfRangeLeaveTheField) {
  conf("model=3\nslot=4294967297\npic=-1\nre=0x100000000\nchassis=4294967295\nsib=7z\npem=0x\n"
       "spmb=09\n");
  product_info_t *r = product_info_data();
  EXPECT_EQ(r->product_id, 3);
  const product_info_t *t = product_info_bymodel(3);
  // For 7z, 0x and 09 the digits that could be read are not used either. The text after << names
  // the wrong result that a lenient parser would give.
  EXPECT_EQ(r->sibs, t->sibs) << "not 7";
  EXPECT_EQ(r->pems, t->pems) << "not 0";
  EXPECT_EQ(r->spmbs, t->spmbs) << "no octal 9";
  EXPECT_EQ(r->router_fpc_slots, 8u);
  EXPECT_EQ(r->pics, 4u);
  EXPECT_EQ(r->res, product_info_bymodel(3)->res);
  // 2^32 - 1 is the largest value that fits in 32 bits and is accepted, which marks the upper edge
  // of the range.
  EXPECT_EQ(r->chassis, 4294967295u);
}

TEST_F(Product, TableNamesAndLookups) {
  // The table is read directly below, without going through product_info_data(), so the names are
  // set up explicitly first.
  product_init_names();
  EXPECT_STREQ(product_info_table[0].model_name, "unknown");
  EXPECT_STREQ(product_get_model_desc(0), "Not a defined model");
  EXPECT_STREQ(product_info_table[5].first_name, "Quarn");
  EXPECT_STREQ(product_info_table[6].model_name, "qc-5b");
  // Row 6 is the series 2 entry of model 5. That is why its name qc-5b maps back to model 5 below,
  // and why looking up model 6 finds nothing: a row's index is not its product id.
  EXPECT_EQ(product_info_table[6].series, 2);
  EXPECT_EQ(product_model_byname("qc-5b"), 5);
  EXPECT_EQ(product_model_byname("QC-5B"), 0); // exact comparison
  // Two rows belong to model 5, and a lookup without a series gives the series 1 row.
  EXPECT_EQ(product_info_bymodel(5), &product_info_table[5]);
  EXPECT_EQ(product_info_bymodel(6), nullptr);
  EXPECT_STREQ(product_get_model_name(179), "qvr"); // the platform word
  // An id without a name gives null rather than a placeholder text, so callers have to check
  // before they print it.
  EXPECT_EQ(product_get_model_name(231), nullptr);
  EXPECT_EQ(product_get_model_desc(231), nullptr);
  EXPECT_EQ(product_get_model_name(6), nullptr);
  EXPECT_STREQ(product_get_model_name(169), "pvi-model");
  EXPECT_STREQ(product_get_product_line(24), "lab");
  EXPECT_EQ(product_get_product_line(25), nullptr);
  // Every used row's names are plain strings inside the buffer.
  for (product_info_t *r = product_info_table; r->model_name; r++) {
    // The loop stops at the first row with a null model_name, so that row must follow the used
    // ones.
    EXPECT_GE(r->model_name, product_string_buffer);
    EXPECT_LT(r->model_name, product_string_buffer + sizeof product_string_buffer);
  }
}

// Builds a raw capabilities record and publishes it as the kernel variable. Bytes that are not set
// here stay zero.
void set_caps(uint32_t group, uint32_t flags, uint32_t role, uint32_t slots, uint32_t chassis) {
  uint8_t rec[NMCHASSIS_CAPS_SIZE] = {};
  // memcpy writes each value in host byte order at its byte offset, which works even where the
  // offset is not aligned for a 32-bit integer.
  memcpy(rec + NMCAPS_PROTOCOL_GROUP, &group, 4);
  memcpy(rec + NMCAPS_CHASSIS_ROLE, &role, 4);
  memcpy(rec + NMCAPS_FLAGS, &flags, 4);
  memcpy(rec + NMCAPS_FPC_SLOTS, &slots, 4);
  memcpy(rec + NMCAPS_NUM_CHASSIS, &chassis, 4);
  sysctl_shim_set_blob("hw.re.cvhost_capabilities_update", rec, sizeof rec);
}

// Shows how the limits in the running row are adjusted for virtual chassis modes, clusters and
// limits supplied by the platform. Each case starts from a product's plain limits and states all
// four results, so an adjustment that touches the wrong field is noticed too.
TEST_F(Product, LimitAndVirtualChassisAdjustments) {
  struct Case {
    const char *what;
    int id;
    std::vector<std::pair<const char *, int>> sysctls;
    int caps; // 0 none, 1 cluster, 2 routing mc-vc, 3 switching mc-vc, 4 switch-fabric
    std::vector<std::pair<const char *, unsigned>> attrs;
    // Expected values after all adjustments, in the same order as the checks at the end of the
    // loop.
    unsigned router, chassis_slots, res, chassis;
  };
  // Product 16 starts with 12 router slots. A cluster doubles that to 24 and leaves
  // chassis_fpc_slots at 12; the routing virtual chassis gives 48. Only the switch fabric case
  // changes the chassis count, to 9. For 169, max_fpcs of 20 reaches chassis_fpc_slots but not
  // router_fpc_slots, and a max_res of 0 leaves res at 2.
  const Case cases[] = {
      {"plain", 16, {}, 0, {}, 12, 12, 2, 1},
      {"cluster doubles", 16, {}, 1, {}, 24, 12, 2, 1},
      {"routing mc-vc", 16, {}, 2, {}, 48, 12, 2, 1},
      {"switching mc-vc", 137, {}, 3, {}, 128, 16, 2, 1},
      {"switch fabric", 16, {}, 4, {}, 48, 12, 2, 9},
      {"large vc", 84, {{"hw.vc.enabled_large", 1}}, 0, {}, 32, 32, 32, 1},
      {"large vc, other product", 16, {{"hw.vc.enabled_large", 1}}, 0, {}, 12, 12, 2, 1},
      {"large vc 169, attribute not in the database",
       169,
       {{"hw.vc.enabled_large", 1}},
       0,
       {},
       0,
       0,
       0,
       1},
      {"large vc 169 attr",
       169,
       {{"hw.vc.enabled_large", 1}},
       0,
       {{"global.vc_large_max_members", 6}},
       6,
       6,
       6,
       1},
      {"fixed switch", 40, {}, 0, {}, 1, 1, 10, 1},
      {"fixed switch in mc-vc", 40, {}, 3, {}, 128, 1, 1, 1},
      {"vc enabled", 16, {{"hw.vc.enabled", 1}}, 0, {}, 12, 12, 10, 1},
      {"169 modular",
       169,
       {},
       0,
       {{"platform.is_modular_chassis", 1}, {"platform.fpc_count", 12}},
       12,
       12,
       2,
       1},
      {"169 own limits",
       169,
       {{"hw.product.max_fpcs", 20}, {"hw.product.max_res", 0}},
       0,
       {},
       8,
       20,
       2,
       1},
      {"max pics",
       16,
       {{"hw.product.pvi.config.global.max_pic_supported", 9}},
       0,
       {},
       12,
       12,
       2,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    model(c.id);
    for (auto &s : c.sysctls)
      sysctl_shim_set_int(s.first, s.second);
    for (auto &a : c.attrs)
      hwattr_shim_set_u32(a.first, a.second);
    // Every record carries the same 48 slots and 4 chassis, so the group, flag and role alone
    // decide which rule applies. Cases 2 and 3 differ just in the subgroup flag.
    switch (c.caps) {
    case 1:
      set_caps(NMCHASSIS_GROUP_CLUSTER, 0, 0, 48, 4);
      break;
    case 2:
      set_caps(NMCHASSIS_GROUP_MC_VC, NMCAPS_FLAG_SUBGROUP2, 0, 48, 4);
      break;
    case 3:
      set_caps(NMCHASSIS_GROUP_MC_VC, NMCAPS_FLAG_SUBGROUP1, 0, 48, 4);
      break;
    case 4:
      set_caps(NMCHASSIS_GROUP_VKR, 0, NMCHASSIS_ROLE_SFC, 48, 4);
      break;
    default:
      break;
    }
    product_info_t *r = product_info_data();
    EXPECT_EQ(r->router_fpc_slots, c.router);
    EXPECT_EQ(r->chassis_fpc_slots, c.chassis_slots);
    EXPECT_EQ(r->res, c.res);
    EXPECT_EQ(r->chassis, c.chassis);
  }
  // The cases from here on need an attribute return code or a check of pics, and the Case struct
  // has no field for either.
  reset();
  model(169);
  sysctl_shim_set_int("hw.vc.enabled_large", 1);
  // An explicit HWATTR_NOENT gives the limit 32. That differs from the table case in which the
  // attribute is simply left unset and the limits become 0.
  hwattr_shim_set_rc("global.vc_large_max_members", HWATTR_NOENT);
  EXPECT_EQ(product_info_data()->router_fpc_slots, 32u);
  EXPECT_EQ(product_info_data()->res, 32u);
  reset();
  model(16);
  sysctl_shim_set_int("hw.product.pvi.config.global.max_pic_supported", 9);
  EXPECT_EQ(product_info_data()->pics, 9u);
}

// Without adjustments the fallback is the table's own row. Here the cluster doubles its slots from
// 1 to 2, so a copy has to be made first, or row 1 would be changed for later lookups.
TEST_F(Product, AdjustingTheFallbackRowLeavesTheTable) {
  set_caps(NMCHASSIS_GROUP_CLUSTER, 0, 0, 16, 2);
  product_info_t *r = product_info_data();
  EXPECT_EQ(r->product_id, 1);
  EXPECT_EQ(r->router_fpc_slots, 2u);
  EXPECT_FALSE(is_table_row(r));
  EXPECT_EQ(product_info_bymodel(1)->router_fpc_slots, 1u);
}

TEST_F(Product, ModelPredicates) {
  using Fn = int (*)();
  // The order is fixed: position n here is digit n in every want string. Inserting or moving a
  // predicate means editing all those strings in the same way.
  const Fn fns[] = {router_is_ktxsme,
                    router_is_lseries,
                    product_is_hyseries_ng,
                    product_is_hyseries,
                    product_is_ozseries_fixed_ng,
                    product_is_ozseries_ng,
                    product_is_ozseries,
                    product_is_hyseries_standalone,
                    product_is_hyseries_si,
                    product_is_hyseries_si_or_l2ng,
                    router_supports_stp,
                    router_supports_hw_split_horizon};
  struct Case {
    int id;
    std::vector<std::pair<const char *, int>> sysctls;
    const char *want; // one digit per predicate above
  };
  // Read by position, "110000000001" for product 52 means router_is_ktxsme, router_is_lseries and
  // router_supports_hw_split_horizon. Turning on the bridge mode variable adds the eleventh digit,
  // router_supports_stp. The simulation variables can make a predicate true for a product that
  // otherwise fails it, as 512 does for product 1.
  const Case cases[] = {
      {52, {}, "110000000001"},
      {52, {{"net.vpls.vpls_pfe_l2_bridge_mode", 1}}, "110000000011"},
      {200, {{"net.vpls.vpls_pfe_l2_bridge_mode", 1}}, "010000000011"},
      {84, {}, "001100000011"},
      {96, {}, "001000011111"},
      {142, {}, "000011000011"},
      {140, {}, "000001000011"},
      {40, {}, "000000100000"},
      {16, {}, "010000000001"},
      {137, {}, "000000000011"},
      {94, {}, "000100000000"},
      {94, {{"hw.dcf.product_category", 4}}, "000100001100"},
      {172, {}, "001000000011"},
      {1, {}, "000000000000"},
      {1, {{"hw.product.hyseries_simulation", 512}}, "000000011100"},
      {179, {{"hw.product.hyseries_simulation", 8}}, "000000001100"},
      {84, {{"hw.product.hyseries_simulation", 2048}}, "001100011011"},
      {169, {}, "000000000000"},
      {169, {{"hw.product.product_sub_type", 2}}, "000000000011"},
      {16, {{"hw.product.switching_family_simulation", 1}}, "010000000011"},
  };
  for (const auto &c : cases) {
    // Several cases share an id, so the id alone does not identify a failing case; the want string
    // in the message does.
    SCOPED_TRACE(c.id);
    reset();
    model(c.id);
    for (auto &s : c.sysctls)
      sysctl_shim_set_int(s.first, s.second);
    std::string got;
    for (Fn f : fns)
      got += f() ? '1' : '0';
    EXPECT_EQ(got, c.want);
  }
}

// Contrasts a predicate that follows its variable with ones that keep their first answer. The
// grant bypass result changes from 0 to 1 with no reset() between, while the role results stay as
// they were.
TEST_F(Product, GrantBypassAndOneShotPredicates) {
  model(137);
  EXPECT_EQ(router_is_fabric_disable_grant_bypass(), 0);
  sysctl_shim_set_int("hw.fabric_disable_grant_bypass", 1);
  EXPECT_EQ(router_is_fabric_disable_grant_bypass(), 1);

  reset();
  model(80);
  sysctl_shim_set_int("hw.re.role", 0x40);
  EXPECT_EQ(product_is_hyseries_ine_tor(), 1);
  EXPECT_EQ(product_is_hyseries_sine(), 1);
  EXPECT_EQ(product_is_hyseries_nw_ine(), 0);
  sysctl_shim_set_int("hw.re.role", 0x20);
  EXPECT_EQ(product_is_hyseries_sine(), 1); // first answer kept
  EXPECT_EQ(product_is_hyseries_nw_ine(), 0);
  // The five predicate calls above led to two reads of the role, so the later ones were answered
  // from kept values.
  EXPECT_EQ(sysctl_shim_read_count("hw.re.role"), 2);
}

// The getters follow different rules on when to read their variable again: until it is readable,
// until it is non-zero, or once only. Callers see the difference when a value appears late, so a
// getter must not be moved from one rule to another unnoticed.
TEST_F(Product, CachedGettersReadAgainOnlyAsTheyShould) {
  // Unreadable: the default, and read again.
  EXPECT_EQ(router_max_pfe_per_fpc(), 2u);
  EXPECT_EQ(quarn_product_info_get_router_max_fpc_slots(), 8u);
  EXPECT_EQ(quarn_product_info_get_chassis_max_fpc_slots(), 8u);
  EXPECT_EQ(router_max_pfe_per_fpc(), 2u);
  // Two calls and two reads: the default handed out after a failure was not stored.
  EXPECT_EQ(sysctl_shim_read_count("hw.product.router_max_pfe_per_fpc"), 2);
  // A 0 is read again; the first non-zero value (low 8 bits) is kept.
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 0);
  EXPECT_EQ(quarn_product_info_get_router_max_fpc_slots(), 0u);
  // 0x120 does not fit in 8 bits, so 0x20, that is 32, is what gets kept.
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 0x120);
  EXPECT_EQ(quarn_product_info_get_router_max_fpc_slots(), 0x20u);
  sysctl_shim_set_int("hw.product.router_max_fpc_slots", 64);
  EXPECT_EQ(quarn_product_info_get_router_max_fpc_slots(), 0x20u);
  // Four calls but three reads: one failed, one gave 0, one gave the value that was kept. The last
  // call, after the change to 64, did not read at all.
  EXPECT_EQ(sysctl_shim_read_count("hw.product.router_max_fpc_slots"), 3);

  // Virtual FPC range: read again while unknown.
  EXPECT_FALSE(quarn_product_info_is_virtual_fpc_enabled());
  sysctl_shim_set_int("net.ep_fpc_min", 100);
  sysctl_shim_set_int("net.ep_fpc_max", 120);
  EXPECT_TRUE(quarn_product_info_is_virtual_fpc_enabled());
  EXPECT_EQ(quarn_product_info_get_router_min_virtual_fpc_slot(), 100u);
  // The range became known with 100, so this later change must have no effect.
  sysctl_shim_set_int("net.ep_fpc_min", 7);
  EXPECT_EQ(quarn_product_info_get_router_min_virtual_fpc_slot(), 100u);

  // Read once, also after a failure.
  EXPECT_EQ(is_prod_virtual(), 0);
  sysctl_shim_set_int("hw.re.prod_is_virt", 1);
  // The failed first read already settled the answer as 0, and setting the variable afterwards
  // comes too late.
  EXPECT_EQ(is_prod_virtual(), 0);
  EXPECT_EQ(router_ports_per_lc(), 0);
  sysctl_shim_set_int("hw.product.ports_per_lc", 3);
  EXPECT_EQ(router_ports_per_lc(), 0);
  EXPECT_EQ(sysctl_shim_read_count("hw.product.ports_per_lc"), 1);

  // Read while 0; read until a read succeeds.
  EXPECT_FALSE(router_usp_is_l2mode());
  sysctl_shim_set_int("net.vpls.vpls_pfe_l2_bridge_mode", 1);
  EXPECT_TRUE(router_usp_is_l2mode());
  EXPECT_EQ(is_usf_mode(), 0);
  uint8_t one = 1;
  // The variable is supplied as a single byte, so the getter has to cope with a value shorter than
  // an int.
  sysctl_shim_set_blob("hw.product.pvi.config.global.usf_mode", &one, 1);
  EXPECT_EQ(is_usf_mode(), 1);
  sysctl_shim_set_int("hw.product.pvi.config.global.usf_mode", 0);
  EXPECT_EQ(is_usf_mode(), 1);
}

// There is no reset() between the steps, so the memory and fixed-routing getters must follow the
// current values instead of keeping the first.
TEST_F(Product, SubModelValues) {
  // The variable counts 512-byte units and the result is in megabytes, so it is divided by 2048:
  // 2097152 gives 1024. The 1024 units added below are half a megabyte, and 1024.5 goes up to
  // 1025.
  sysctl_shim_set_int("hw.512binstalledmem", 2097152);
  EXPECT_EQ(get_re_installed_memory(), 1024);
  sysctl_shim_set_int("hw.512binstalledmem", 2097152 + 1024);
  EXPECT_EQ(get_re_installed_memory(), 1025); // rounded
  EXPECT_EQ(zyk_sub_model_is_routing_fixed(), 0);
  sysctl_shim_set_int("hw.product.product_sub_type", 1);
  EXPECT_EQ(zyk_sub_model_is_routing_fixed(), 0); // modular flag unreadable
  // A readable 0 is required. Sub type 1 alone was not enough while the modular flag could not be
  // read.
  sysctl_shim_set_int("hw.product.pvi.config.platform.is_modular_chassis", 0);
  EXPECT_EQ(zyk_sub_model_is_routing_fixed(), 1);
  EXPECT_EQ(zyk_sub_model_is_routing(), 1);
  sysctl_shim_set_int("hw.product.product_sub_type", 4);
  EXPECT_EQ(crv_check_attrib(), 1);
  EXPECT_EQ(zyk_sub_model_is_routing(), 1);
  EXPECT_EQ(zyk_sub_model_is_switching(), 0);
}

TEST_F(Product, ProductNamesAndOem) {
  model(200);
  sysctl_shim_set_str("hw.product.pvi_model", "px-200");
  const char *a = get_product_name();
  EXPECT_STREQ(a, "px-200");
  sysctl_shim_set_str("hw.product.pvi_model", "px-other");
  // Compares the pointers, not the text: the same string is handed out again. The next line checks
  // that its content did not change to px-other.
  EXPECT_EQ(get_product_name(), a);
  EXPECT_STREQ(get_product_model_name(), "px-200"); // read once succeeded

  reset();
  model(5);
  // This engine selects series 1 of model 5, whose ordinary name is the QC-5 expected at the end.
  sysctl_shim_set_str("hw.re.model", "RE-Q1");
  sysctl_shim_set_int("hw.chassis.customerid", 1);
  sysctl_shim_set_int("hw.chassis.oem_model", 2);
  EXPECT_STREQ(get_product_model_name(), "Partner CR-5X");
  EXPECT_STREQ(get_product_name(), "Partner CR-5X");
  // No partner name exists for 9, so the ordinary name comes back. It also shows that the OEM
  // number is read again on each of these calls.
  sysctl_shim_set_int("hw.chassis.oem_model", 9);
  EXPECT_STREQ(get_product_model_name(), "QC-5");
}

// For product 169 the hardware attribute comes first, and its return code decides what happens
// next. A missing attribute gives Unknown, code 4 falls back to the kernel variable, and code 9
// logs an error and leaves the last name standing. Product 16 uses the kernel variable.
TEST_F(Product, RoutingEngineNameSources) {
  model(169);
  sysctl_shim_set_str("hw.re.name", "re-sysctl");
  EXPECT_STREQ(get_re_name(), "Unknown"); // attribute not present: no fallback
  EXPECT_NE(syslog_text().find("7|HWATTR: Attribute 'platform.re_identity' not present in Db"),
            std::string::npos);
  hwattr_shim_set_rc("platform.re_identity", 4);
  EXPECT_STREQ(get_re_name(), "re-sysctl");
  hwattr_shim_set_str("platform.re_identity", "re-attr");
  EXPECT_STREQ(get_re_name(), "re-attr");
  hwattr_shim_set_rc("platform.re_identity", 9);
  EXPECT_STREQ(get_re_name(), "re-attr");
  EXPECT_NE(syslog_text().find("2|HWATTR: Error retrieving 'platform.re_identity' variable value"),
            std::string::npos);

  reset();
  model(16);
  // Unknown is not remembered: the name is found as soon as the variable can be read.
  EXPECT_STREQ(get_re_name(), "Unknown");
  sysctl_shim_set_str("hw.re.name", "re0");
  EXPECT_STREQ(get_re_name(), "re0");
}

TEST_F(Product, PlatformFileFixesProduct7) {
  // Whatever was read is compared with the candidates over its own length. The three bytes "qx-"
  // therefore match the first candidate, qx-7a, while an empty file counts like no file and keeps
  // the table's name. Other text that matches nothing ends at qx-7c.
  const struct {
    const char *content; // nullptr: no file
    const char *model, *desc;
  } cases[] = {
      {nullptr, "qx-7", "Quarn QX-7 compact device"},
      {"", "qx-7", "Quarn QX-7 compact device"},
      {"qx-7b", "qx-7b", "qxb"},
      {"qx-7a\n", "qx-7c", "qxc"}, // the newline is compared with the NUL
      {"qx-", "qx-7a", "qxa"},     // a short read compares only its length
      {"other", "qx-7c", "qxc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    reset();
    // Needed for the null case, which would otherwise see the file of an earlier round.
    unlink((root_ + "/var/db/platform").c_str());
    if (c.content) file("/var/db/platform", c.content);
    model(7);
    product_info_t *r = product_info_data();
    EXPECT_STREQ(r->model_name, c.model);
    EXPECT_STREQ(r->description, c.desc);
  }
  // The renaming was done on the running copy, so the table still has the plain name after all the
  // rounds.
  EXPECT_STREQ(product_info_bymodel(7)->model_name, "qx-7");
}

TEST_F(Product, ModelChangeFixAndOsLine) {
  sysctl_shim_set_int("hw.re.zyk_mode", 1);
  sysctl_shim_set_int("hw.product.product_sub_type", 4);
  product_model_change_fix();
  EXPECT_EQ(product_infop->product_id, 169);
  EXPECT_EQ(product_info_bymodel(1)->product_id, 1); // the table keeps its row

  EXPECT_STREQ(product_get_os_pline(7), "quarn-fabric");
  EXPECT_STREQ(product_get_os_pline(23), "quarn-fabric");
  EXPECT_STREQ(product_get_os_pline(10), "quarn-branch");
  EXPECT_STREQ(product_get_os_pline(14), "quarn-dc");
  EXPECT_STREQ(product_get_os_pline(15), "quarn-platform");
  EXPECT_STREQ(product_get_os_pline(3), "quarn");
  hwattr_shim_set_str("kvd.kvd_product_line", "edge-os");
  EXPECT_STREQ(product_get_os_pline(3), "edge-os");
  sysctl_shim_set_int("hw.product.product_sub_type", 2);
  EXPECT_STREQ(product_get_os_pline(3), "quarn");
}

// The base model is given as a name and turned into an id through the table, so qc-3 becomes 3.
// Without a readable base model the product's own id is returned. Once found, the base model
// stays, even if the variable changes to qc-4.
TEST_F(Product, BaseModelKeptOnceFound) {
  model(169);
  EXPECT_EQ(product_model_or_base_model(), 169);
  reset();
  model(169);
  sysctl_shim_set_str("hw.product.pvi.config.platform.base_model", "qc-3");
  EXPECT_EQ(product_model_or_base_model(), 3);
  sysctl_shim_set_str("hw.product.pvi.config.platform.base_model", "qc-4");
  EXPECT_EQ(product_model_or_base_model(), 3);
  reset();
  model(16); // no platform limits flag: the base model is not read
  sysctl_shim_set_str("hw.product.pvi.config.platform.base_model", "qc-3");
  EXPECT_EQ(product_model_or_base_model(), 16);
  EXPECT_EQ(sysctl_shim_read_count("hw.product.pvi.config.platform.base_model"), 0);
}

} // namespace
