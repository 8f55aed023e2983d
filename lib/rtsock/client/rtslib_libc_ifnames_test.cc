// The libc-named interface functions, linked into this test only: libc's
// buffer contract and libc's if_freenameindex on what if_nameindex returns.
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <quarn/rtslib_if.h>
#include <quarn/test_reset.h>

#include "rtslib_sim_fixture.h"

using namespace rtslib_test;

namespace {

TEST(LibcIfNames, KeepLibcContracts) {
  quarn_test_reset_all();
  rts::sim::Config c;
  rts::sim::Ifl l;
  const std::string dev59(59, 'd');
  for (std::string s : {"3:ge-0/0/0:16386", "4:ge-0/0/1:0", "5:averyverylongdev:1"}) {
    ASSERT_TRUE(rts::sim::parse_ifl(s.c_str(), &l));
    c.ifls.push_back(l);
  }
  ASSERT_TRUE(rts::sim::parse_ifl(("6:" + dev59 + ":0").c_str(), &l));
  c.ifls.push_back(l);
  Kernel k(c);
  char buf[IF_NAMESIZE + 8];
  memset(buf, 0x5a, sizeof buf);
  ASSERT_EQ(buf, if_indextoname(4, buf));
  EXPECT_STREQ("ge-0/0/1.0", buf);
  // "ge-0/0/0.16386" is 14 characters and fits; 19 do not.
  ASSERT_EQ(buf, if_indextoname(3, buf));
  EXPECT_STREQ("ge-0/0/0.16386", buf);
  memset(buf, 0x5a, sizeof buf);
  errno = 0;
  EXPECT_EQ(nullptr, if_indextoname(5, buf));
  EXPECT_EQ(ENAMETOOLONG, errno);
  for (size_t i = 0; i < sizeof buf; i++)
    EXPECT_EQ(0x5a, (uint8_t)buf[i]) << i;
  EXPECT_EQ(4u, if_nametoindex("ge-0/0/1.0"));
  // A name is looked up whole: one past the 59 characters a request holds
  // is no interface, never the one of its first 59.
  EXPECT_EQ(6u, if_nametoindex(dev59.c_str()));
  errno = 0;
  EXPECT_EQ(0u, if_nametoindex((dev59 + "X").c_str()));
  EXPECT_EQ(ENXIO, errno);
  for (int round = 0; round < 2; round++) {
    struct if_nameindex *ni = if_nameindex();
    ASSERT_NE(nullptr, ni);
    EXPECT_EQ(3u, ni[0].if_index);
    EXPECT_STREQ("ge-0/0/0", ni[0].if_name);
    EXPECT_EQ(nullptr, ni[4].if_name);
    if_freenameindex(ni); // libc's: frees every name and the array
  }
  quarn_test_reset_all();
}

} // namespace
