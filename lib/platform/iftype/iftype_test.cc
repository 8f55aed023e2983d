/*
 * Checks the table's shape, both kinds of lookup and the limits that vary by product. Each test
 * first calls RunAs(), which clears the module state and sets a product id through the sysctl
 * shim, so that the next lookup builds the table for that product. Extra settings, such as
 * virtualisation or the platform attribute, have to follow RunAs() and precede the first call that
 * reads them. Limits are checked both through the product functions and through the rows they
 * fill.
 */
#include <quarn/iftype.h>

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <quarn/hwattr.h>
#include <quarn/sysctl.h>
#include <quarn/test_reset.h>

namespace {

// A fresh process state running as the given product.
void RunAs(int product) {
  // Without the reset the rows would keep the limits of the previous product, because the table is
  // built only once.
  quarn_test_reset_all();
  sysctl_shim_set_str("hw.product.model", std::to_string(product).c_str());
}

TEST(IfType, TableShapeAndLookups) {
  RunAs(2);
  interface_info_t *t = interface_info_data();
  int n = 0;
  while (t[n].name)
    n++;
  // The array size is fixed, so a row removed from kTable without lowering IFTYPE_ROWS leaves a
  // blank row at the end and the count falls short.
  EXPECT_EQ(n, IFTYPE_ROWS);
  EXPECT_STREQ(t[0].name, "so");
  EXPECT_STREQ(t[IFTYPE_ROWS - 1].name, "heth");
  interface_info_t *ge = interface_info_byname("ge", 0);
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(interface_info_byname("gigether", 0), ge);
  // The length cuts the text to "ge", although the string goes on.
  EXPECT_EQ(interface_info_byname("ge0", 2), ge);
  EXPECT_EQ(interface_info_byname("ge0", 0), nullptr); // the cached "ge" must not match
  EXPECT_EQ(interface_info_byname("g", 0), nullptr);
  EXPECT_EQ(interface_info_index(ge), 3);
  // The second ip row only through its description.
  interface_info_t *ip1 = interface_info_byname("ip", 0);
  interface_info_t *ip2 = interface_info_byname("pseudo ipip", 0);
  ASSERT_TRUE(ip1 && ip2);
  EXPECT_NE(ip1, ip2);
  EXPECT_STREQ(ip2->name, "ip");
  EXPECT_LT(interface_info_index(ip1), interface_info_index(ip2));
  // The previous search left the second ip row in the cache. Since the cache is keyed by the
  // searched text, "ip" must still give the first.
  EXPECT_EQ(interface_info_byname("ip", 0), ip1);
  // Telling rows.
  interface_info_t *so = interface_info_byname("sonet", 0);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->flags, 0x80au);
  EXPECT_EQ(so->channel_levels, 4);
  // Index 3 is the last of the four levels, which shows that the limit was copied to all of them.
  EXPECT_EQ(so->channel_limits[3], 85);
  EXPECT_EQ(interface_info_byname("rlsq", 0)->devices, 1021u);
  EXPECT_EQ(interface_info_byname("heth", 0)->flags, 0x400804u);
  EXPECT_EQ(interface_info_get_max_ps_devices(), 7000u);
  EXPECT_EQ(interface_info_get_max_ae_namespace(), 4092u);
  // Every built-in row accepts every product.
  for (int i = 0; i < n; i++)
    EXPECT_EQ(t[i].products, 0u) << t[i].name;
}

TEST(IfType, PrefixMatch) {
  RunAs(2);
  interface_info_t *ge = interface_info_byname("ge", 0);
  EXPECT_EQ(interface_info_by_pfx_match("ge-0/0/0", 0), ge);
  EXPECT_EQ(interface_info_by_pfx_match("ge0", 0), ge);
  // Refused for being under two characters, before any row is compared.
  EXPECT_EQ(interface_info_by_pfx_match("g", 0), nullptr);
  EXPECT_EQ(interface_info_by_pfx_match("gigether-0", 0), nullptr); // names only
  EXPECT_EQ(interface_info_by_pfx_match("lo0", 0), interface_info_byname("lo", 0));
  // Two rows are called gr; the chain must keep table order for this to be the first.
  EXPECT_EQ(interface_info_by_pfx_match("gr-1/0/0", 0), interface_info_byname("gr", 0));
}

TEST(IfType, PerProductLimits) {
  struct Case {
    int product;
    uint32_t gr_ports, ge_ports, em_devs, xle_ports;
  } cases[] = {
      {203, 104, 128, 8, 24},
      {2, 48, 64, 8, 16},
      {170, 48, 128, 256, 24},
      {21, 48, 128, 8, 24},
  };
  for (const auto &c : cases) {
    RunAs(c.product);
    EXPECT_EQ(interface_info_byname("gr", 0)->ports, c.gr_ports) << c.product;
    EXPECT_EQ(interface_info_byname("lt", 0)->ports, c.gr_ports) << c.product;
    EXPECT_EQ(interface_info_byname("ge", 0)->ports, c.ge_ports) << c.product;
    // The last name in the list that shares the ge limit, so the whole list was applied.
    EXPECT_EQ(interface_info_byname("mge", 0)->ports, c.ge_ports) << c.product;
    EXPECT_EQ(interface_info_byname("em", 0)->devices, c.em_devs) << c.product;
    EXPECT_EQ(interface_info_byname("xle", 0)->ports, c.xle_ports) << c.product;
    // Compared with the xle column because both limits follow the same product list, 24 or 16.
    EXPECT_EQ(interface_info_byname("fte", 0)->ports, c.xle_ports) << c.product;
    // Only the first row of a name changes.
    EXPECT_EQ(interface_info_byname("pseudo gre", 0)->ports, 0) << c.product;
  }
  RunAs(2);
  sysctl_shim_set_int("hw.re.prod_is_virt", 1);
  // Product 2 alone would give 8, so 256 can come only from the virtual setting.
  EXPECT_EQ(product_max_em_devs(), 256u);
}

TEST(IfType, MaxAeDevices) {
  struct Case {
    int product, alternate;
    uint32_t devs;
  } cases[] = {
      {75, 0, 32},   {119, 1, 32},  {36, 1, 32},    {36, 0, 128},   {111, 1, 111},  {111, 0, 128},
      {40, 0, 111},  {126, 1, 111}, {137, 0, 1000}, {21, 0, 1000},  {218, 0, 1000}, {120, 0, 480},
      {230, 0, 480}, {45, 0, 255},  {91, 0, 255},   {91, 1, 239},   {95, 0, 48},    {95, 1, 128},
      {80, 1, 48},   {94, 0, 128},  {176, 0, 48},   {157, 0, 1000}, {204, 0, 1000}, {96, 0, 448},
      {178, 0, 448}, {2, 0, 128},
  };
  for (const auto &c : cases) {
    // Each case needs its own reset, even where only the alternate flag differs.
    RunAs(c.product);
    EXPECT_EQ(product_max_ae_devs((uint8_t)c.alternate), c.devs)
        << c.product << " alt " << c.alternate;
  }
  RunAs(2);
  sysctl_shim_set_int("hw.product.switching_family_simulation", 1);
  EXPECT_EQ(product_max_ae_devs(0), 480u);
  // The table is first built here, after simulation was switched on, so the ae row carries 480
  // too.
  EXPECT_EQ(interface_info_get_max_ae_devices(), 480u);
  // Product 169: the platform attribute, read once; 0 when unreadable.
  RunAs(169);
  EXPECT_EQ(product_max_ae_devs(0), 0u);
  // The failed read above was cached as 0, so a new reset is needed before the attribute can be
  // seen.
  RunAs(169);
  hwattr_shim_set_u32("global.max_ae_devs", 64);
  EXPECT_EQ(product_max_ae_devs(0), 64u);
  EXPECT_EQ(product_max_ae_devs(1), 64u);
  // Two calls, one read. The table build in the next check uses the cached value as well.
  EXPECT_EQ(hwattr_shim_read_count("global.max_ae_devs"), 1);
  EXPECT_EQ(interface_info_byname("ae", 0)->devices, 64u);
}

TEST(IfType, DcpAe) {
  RunAs(2);
  // Both ends of the range, and a name with a unit, which the number conversion drops.
  for (const char *yes : {"ae4092", "ae4107", "ae4100.5"})
    EXPECT_TRUE(interface_is_dcp_ae(yes)) << yes;
  // One below and one above the range, wrong case, wrong type, no number, and null.
  for (const char *no : {"ae4091", "ae4108", "AE4092", "xe4092", "ae", (const char *)nullptr})
    EXPECT_FALSE(interface_is_dcp_ae(no)) << (no ? no : "NULL");
  RunAs(203);
  EXPECT_FALSE(interface_is_dcp_ae("ae4092"));
  RunAs(169);
  // Passes because the sub-model is not a switching one in this state; otherwise product 169 would
  // be refused like 203.
  EXPECT_TRUE(interface_is_dcp_ae("ae4092"));
}

} // namespace
