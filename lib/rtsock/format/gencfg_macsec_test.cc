// The MACsec payload renderer (generic-configuration major 57), called as the
// dispatcher calls it: a decoded gencfg_msg whose blob holds the payload.
#include "gencfg_render_test.h"

namespace {

using namespace gencfg_test;

using MacsecRender = RenderTest<rtslib_gencfg_format_macsec, 57>;

// Each row gives a label, a minor type, the payload and the exact text expected. The payload is
// either a record type with field=value strings to encode, or, where the type is nullptr, raw hex.
// The raw rows reach items the encoder is not asked for: 00040005 0102030405 000000 is item 4 with
// five bytes and three of padding, and the identifier bytes it lacks print as zero,
// 1:2:3:4:5:0/00. Octets print unpadded, so port bytes 07 08 end an identifier as /78 and the
// source MAC 001b0aff0e05 becomes 01baffe5.
const Case kCases[] = {
    // minor 1: secure association; its key is never printed
    {"secure association",
     1,
     "gencfg_interface_macsec",
     {"ifd_index=5", "sci=001b0aff0e050001", "association_number=2", "next_pn=0xffffffff",
      "ssci=01020304", "salt=0a0b0c0d0e0f101112131415",
      "sak=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
     nullptr,
     "\n minor-type: MACSEC_SA_MSG\n ifd_index: 5\n  secure channel id: 0:1b:a:ff:e:5/01\n "
     "association number: 2\n next pn: -1\n ssci: 01:02:03:04\n salt: "
     "0a:0b:0c:0d:0e:0f:10:11:12:13:14:15\n sak: <encrypted>\n"},
    {"secure association, a short identifier item",
     1,
     nullptr,
     {},
     "00040005 0102030405 000000",
     "\n minor-type: MACSEC_SA_MSG\n ifd_index: 0\n  secure channel id: 1:2:3:4:5:0/00\n "
     "association number: 0\n next pn: 0\n ssci: 00:00:00:00\n salt: "
     "00:00:00:00:00:00:00:00:00:00:00:00\n sak: <encrypted>\n"},
    // minor 2: secure channel
    {"secure channel, transmit",
     2,
     "gencfg_secy_params",
     {"ifd_index=0xffff", "sci=0102030405060708", "flags=0x80000001", "cipher=0xffffffff",
      "replay_protect_window_size=64", "max_frame_size=1518", "encryption=1", "direction=2",
      "offset=30"},
     nullptr,
     "\n minor-type: MACSEC_SC_MSG\n ifd_index: 65535\n secure channel id: 1:2:3:4:5:6/78\n "
     "direction: transmit\n encryption: enabled\n flags: 80000001\n cipher: -1\n "
     "replay_protect_window_size: 64\n max_frame_size: 1518\n offset: 30\n"},
    {"secure channel, direction 3",
     2,
     "gencfg_secy_params",
     {"direction=3", "offset=255"},
     nullptr,
     "\n minor-type: MACSEC_SC_MSG\n ifd_index: 0\n secure channel id: 0:0:0:0:0:0/00\n "
     "direction: unknown\n encryption: disabled\n flags: 0\n cipher: 0\n "
     "replay_protect_window_size: 0\n max_frame_size: 0\n offset: 255\n"},
    {"secure channel, receive",
     2,
     nullptr,
     {},
     "00080001 01000000",
     "\n minor-type: MACSEC_SC_MSG\n ifd_index: 0\n secure channel id: 0:0:0:0:0:0/00\n "
     "direction: receive\n encryption: disabled\n flags: 0\n cipher: 0\n "
     "replay_protect_window_size: 0\n max_frame_size: 0\n offset: 0\n"},
    {"secure channel, two bytes",
     2,
     nullptr,
     {},
     "0102",
     " minor-type: MACSEC_SC_MSG unable to IDL DECODE \n"},
    // minor 3: both identifiers through the one identifier text
    {"association",
     3,
     "gencfg_sc_params",
     {"ifd_index=1", "tx_sci=0102030405060001", "rx_sci=0a0b0c0d0e0f0002"},
     nullptr,
     "\n minor-type: MACSEC_SC_ASSOCIATION_MSG\n ifd_index: 1\n tx secure channel id: "
     "1:2:3:4:5:6/01\n rx secure channel id: a:b:c:d:e:f/02\n"},
    // minor 4: channel enable
    {"channel enabled",
     4,
     "gencfg_sc_enable",
     {"ifd_index=2", "sci=0102030405060708", "status=1"},
     nullptr,
     "\n minor-type: MACSEC_SC_ENABLE_MSG\n ifd_index: 2\n secure channel id: 1:2:3:4:5:6/78\n "
     "status: enable\n"},
    {"channel disabled",
     4,
     nullptr,
     {},
     "00010002 00020000",
     "\n minor-type: MACSEC_SC_ENABLE_MSG\n ifd_index: 2\n secure channel id: 0:0:0:0:0:0/00\n "
     "status: disable\n"},
    {"channel, an empty status item",
     4,
     nullptr,
     {},
     "00030000",
     " minor-type: MACSEC_SC_ENABLE_MSG unable to IDL DECODE \n"},
    // minor 5: filters, the value by filter type
    {"filter on an ether type",
     5,
     nullptr,
     {},
     "00010004000088e5000200020003000000030001030000000004000103000000",
     "\n minor-type: MACSEC_FILTER_MSG\n ifd_index: 3\n filter direction: both\n filter type: "
     "ether_type\n value: 0x88e5\n priority: 0\n action: unknown\n"},
    {"filter of type 9",
     5,
     nullptr,
     {},
     "00010004000088e5000200020003000000030001030000000004000109000000",
     "\n minor-type: MACSEC_FILTER_MSG\n ifd_index: 3\n filter direction: both\n filter type: "
     "unknown\n value: \n priority: 0\n action: unknown\n"},
    {"filter on a source MAC",
     5,
     "gencfg_macsec_filter",
     {"value=001b0aff0e05", "filter_direction=1", "filter_type=1", "priority=7", "action=1"},
     nullptr,
     "\n minor-type: MACSEC_FILTER_MSG\n ifd_index: 0\n filter direction: ingress\n filter type: "
     "src_mac\n value: 01baffe5\n priority: 7\n action: allow\n"},
    {"filter on a destination MAC",
     5,
     "gencfg_macsec_filter",
     {"value=ffffffffffff", "filter_direction=2", "filter_type=2", "action=2"},
     nullptr,
     "\n minor-type: MACSEC_FILTER_MSG\n ifd_index: 0\n filter direction: egress\n filter type: "
     "dst_mac\n value: ffffffffffff\n priority: 0\n action: drop\n"},
    {"filter on a VLAN tag",
     5,
     "gencfg_macsec_filter",
     {"value=00000064", "filter_type=4", "filter_direction=4", "action=3"},
     nullptr,
     "\n minor-type: MACSEC_FILTER_MSG\n ifd_index: 0\n filter direction: unknown\n filter type: "
     "vlan_tag\n value: 100\n priority: 0\n action: port_down\n"},
    // minors 6 and 7: status
    {"global disable",
     6,
     "gencfg_global_disable",
     {"status=1"},
     nullptr,
     "\n minor-type: MACSEC_GLOBAL_DISABLE_STATUS_MSG\n status: enable\n"},
    {"global disable off",
     6,
     nullptr,
     {},
     "00010001 00000000",
     "\n minor-type: MACSEC_GLOBAL_DISABLE_STATUS_MSG\n status: disable\n"},
    {"configuration status",
     7,
     "gencfg_macsec_config_status",
     {"ifd_index=3", "status=0", "fail_action=1"},
     nullptr,
     "\n minor-type: MACSEC_CONFIG_STATUS_MSG\n ifd_index: 3\n status: disable\n fail-action: "
     "accept\n"},
    {"configuration status, discard",
     7,
     nullptr,
     {},
     "00020001 01000000",
     "\n minor-type: MACSEC_CONFIG_STATUS_MSG\n ifd_index: 0\n status: enable\n fail-action: "
     "discard\n"},
    {"configuration status, a u16 of one byte",
     7,
     nullptr,
     {},
     "00010001 01000000",
     " minor-type: MACSEC_CONFIG_STATUS_MSG unable to IDL DECODE \n"},
    // minor 0 and above 7: nothing
    {"minor 0", 0, nullptr, {}, "0001000101000000", ""},
    {"minor 8", 8, nullptr, {}, "0001000101000000", ""},
    {"minor 257", 257, nullptr, {}, "0001000101000000", ""},
};

// The rows cover minors 1 to 7, with failed decodes for 2, 4 and 7, and the numbers that print
// nothing. Minor 257 is there because its low byte is 1: a minor type cut to eight bits would be
// rendered as a secure association instead of giving the empty text.
TEST_F(MacsecRender, EveryMinorType) {
  render_cases(kCases);
}

// The identifier, SSCI, salt and filter-value texts live in shared buffers:
// renderings in a row, in any order, each give their own text.
TEST_F(MacsecRender, SharedTextsAcrossRenderings) {
  // The two identifiers differ in each octet and in the port, so a mix-up shows. If both were
  // formatted before either was printed, both lines would read a:b:c:d:e:f/02, the text left in
  // the one buffer.
  const std::vector<uint8_t> assoc = encode(
      "gencfg_sc_params", {"ifd_index=1", "tx_sci=0102030405060001", "rx_sci=0a0b0c0d0e0f0002"});
  // This payload goes through the identifier, SSCI and salt texts, with an identifier unlike both
  // of the association's, so rendering it overwrites what an association left behind.
  const std::vector<uint8_t> sa =
      encode("gencfg_interface_macsec",
             {"sci=1111111111110003", "ssci=aabbccdd", "salt=ffeeddccbbaa998877665544"});
  // Filter type 3 is the ether type, whose value text is hexadecimal without leading zeros:
  // 0000abcd gives 0xabcd. It brings the filter-value buffer into the sequence.
  const std::vector<uint8_t> filter =
      encode("gencfg_macsec_filter", {"value=0000abcd", "filter_type=3"});
  // The text is kept in a string of its own, so later renderings that reuse the shared buffers
  // cannot change what they are compared with.
  const std::string first = render(3, assoc);
  // The first rendering is checked against literal text, because the comparisons further down only
  // show that renderings agree with each other. Both lines are matched as one piece, which also
  // fixes their order.
  EXPECT_NE(first.find(" tx secure channel id: 1:2:3:4:5:6/01\n rx secure channel id: "
                       "a:b:c:d:e:f/02\n"),
            std::string::npos)
      << first;
  // Both run before the association is rendered again, so the next comparison starts from buffers
  // last written by other payload types. The two initialisers are evaluated left to right.
  const std::string sa_text = render(1, sa), filter_text = render(5, filter);
  EXPECT_EQ(render(3, assoc), first);
  // The same payload twice in a row: this time the identifier buffer starts out holding the
  // association's own receive identifier.
  EXPECT_EQ(render(3, assoc), first);
  // The secure association now follows an association, whereas its reference text was made after
  // just one of them; the result must not depend on that.
  EXPECT_EQ(render(1, sa), sa_text);
  EXPECT_EQ(render(5, filter), filter_text);
  // Repeating a wrong text would still pass the equality checks, so the filter's value is also
  // compared with a known result.
  EXPECT_NE(filter_text.find(" value: 0xabcd\n"), std::string::npos) << filter_text;
}

// Cut at every room: each text is a prefix of the whole one.
TEST_F(MacsecRender, EveryRoomGivesAPrefix) {
  // Fields left out of the list still print, as zero or as their default word, so this short list
  // gives the full run of secure channel lines. The cuts therefore fall inside labels, numbers,
  // the identifier and the direction name alike.
  const std::vector<uint8_t> blob = encode(
      "gencfg_secy_params", {"ifd_index=9", "sci=0102030405060708", "cipher=2", "direction=1"});
  every_room(2, blob);
}

} // namespace
