/*
 * Checks the address converters, the link-address text and the routing-table calls against fixed
 * inputs. Addresses go from Linux form to a record and back, so a field lost in either direction
 * shows up in the final comparison. The socket checks use real descriptors but need no network
 * peer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/plat_sockaddr.h"
#include "quarn/rtbl.h"

namespace {

TEST(PlatSockaddr, LocalAndInetRoundTripWithLengthByte) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/var/run/x_mgmt");
  quarn_sockaddr_any_t q;
  ASSERT_EQ(plat_sockaddr_from_linux(reinterpret_cast<sockaddr *>(&un), sizeof un, &q), 106);
  EXPECT_EQ(q.sun.sun_len, 106);
  EXPECT_EQ(q.sun.sun_family, QUARN_AF_UNIX);
  EXPECT_STREQ(q.sun.sun_path, "/var/run/x_mgmt");
  sockaddr_storage back;
  socklen_t bl;
  ASSERT_EQ(plat_sockaddr_to_linux(&q, &back, &bl), 0);
  EXPECT_STREQ(reinterpret_cast<sockaddr_un *>(&back)->sun_path, "/var/run/x_mgmt");

  std::string longp(104, 'p'); // fits Linux's 108 bytes, not the 104 of the record
  strcpy(un.sun_path, longp.c_str());
  EXPECT_EQ(plat_sockaddr_from_linux(reinterpret_cast<sockaddr *>(&un), sizeof un, &q), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(22);
  inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
  ASSERT_EQ(plat_sockaddr_from_linux(reinterpret_cast<sockaddr *>(&in), sizeof in, &q), 16);
  EXPECT_EQ(q.sin.sin_family, QUARN_AF_INET);
  EXPECT_EQ(ntohs(q.sin.sin_port), 22);
  ASSERT_EQ(plat_sockaddr_to_linux(&q, &back, &bl), 0);
  EXPECT_EQ(bl, sizeof(sockaddr_in));
  // Comparing all 16 bytes also covers the padding in sin_zero, which matches because the
  // converter clears its output first.
  EXPECT_EQ(memcmp(&back, &in, sizeof in), 0);
}

TEST(PlatSockaddr, LinkText) {
  quarn_sockaddr_dl_t dl{};
  dl.sdl_family = QUARN_AF_LINK;
  dl.sdl_nlen = 3;
  dl.sdl_alen = 3;
  // The address bytes 00, 1b and ff follow the three name bytes directly. A string copy would stop
  // at the first of them, hence memcpy with a count.
  memcpy(dl.sdl_data, "em0\x00\x1b\xff", 6);
  char buf[64];
  EXPECT_STREQ(plat_link_ntoa(&dl, buf, sizeof buf), "em0:0.1b.ff");
}

TEST(Rtbl, OtherTablesKnowNoNamesAndUnixSocketsHaveNoTable) {
  in_addr a{};
  inet_pton(AF_INET, "127.0.0.1", &a);
  EXPECT_EQ(gethostbyaddr_rt(&a, sizeof a, AF_INET, 3), nullptr);
  EXPECT_EQ(h_errno, HOST_NOT_FOUND);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Starting at -1 lets the later check for 0 prove that the call stored a value.
  int idx = -1;
  EXPECT_EQ(plat_get_rtbl_index(sv[0], &idx), -1);
  EXPECT_EQ(errno, ENOPROTOOPT);
  int t = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(plat_get_rtbl_index(t, &idx), 0);
  EXPECT_EQ(idx, 0);
  close(t);
  close(sv[0]);
  close(sv[1]);
}

} // namespace
