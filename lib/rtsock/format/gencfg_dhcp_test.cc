// The DHCP payload renderer (generic-configuration major 59), called as the
// dispatcher calls it: a decoded gencfg_msg whose blob holds the payload.
#include "gencfg_render_test.h"

namespace {

using namespace gencfg_test;

using DhcpRender = RenderTest<rtslib_gencfg_format_dhcp, 59>;

// Sets all 32 bits, so the bits that have no word are on as well and must add nothing to the text.
// The rows wrap the field name in std::string because two plain C strings cannot be joined with +.
const char *const kAllFlags = "0xffffffff";

// Each row gives a title, the minor type, the input and the exact text expected. The input is
// either a record type with field assignments, where texts and MACs are hexadecimal bytes, or,
// with a null type, the blob itself in hexadecimal. A blob is a row of items: two bytes of item
// number, two of length, then the data padded to a multiple of four. So 0001 0002 0005 0000 sets
// bd_index to 5, and 0005 0004 6c723100 sets lr_name to lr1. Blanks inside a blob are only for the
// reader.
const Case kCases[] = {
    // minor 0: bridge domain
    {"bridge domain with a logical router",
     0,
     nullptr,
     {},
     "0001000200050000000500046c723100",
     " minor-type: 0 bd_index: 5\n config_flags: 0 config_flags2:0 circuit-id {} remote-id {} "
     " vendor-id { lr1 }\ndhcpv6-options { } "},
    {"bridge domain, every flag",
     0,
     "cvdhcp_msg_bd_cfg",
     {"bd_index=1", std::string("config_flags=") + kAllFlags,
      std::string("config_flags2=") + kAllFlags, "lr_name=4c", "ri_name=52",
      "remote_id_string=524944", "vendor_id_string=564944", "option37_use_string=41",
      "option18_use_string=42", "option16_use_string=4300"},
     nullptr,
     " minor-type: 0 bd_index: 1\n config_flags: ffffffff config_flags2:ffffffff "
     "no-dhcp-snoop arp-inspection ip-source-guard no-dhcpv6-snoop nd-inspection "
     "ipv6-source-guard circuit-id { lr-name >L< ri-name >R< host-name  ifd-name  ifl-name "
     " use-vlan-id } remote-id { host-name  mac  ifd-name  ifl-name  RID }  vendor-id { VID  L "
     " R }\ndhcpv6-options { --37-- host-name lr-name ri-name vlan-name vlan-id ifd-mac "
     "ifd-name ifl-name ifd-index ifl-index ifd-descr ifl-descr use-string >A<  --18-- "
     "host-name lr-name ri-name vlan-name vlan-id ifd-mac ifd-name ifl-name ifd-index "
     "ifl-index ifd-descr ifl-descr use-string >B<  --16-- use-string >C<  } "},
    {"bridge domain, flags naming absent texts",
     0,
     "cvdhcp_msg_bd_cfg",
     {"config_flags=0x6030", "config_flags2=0x1000"},
     nullptr,
     " minor-type: 0 bd_index: 0\n config_flags: 6030 config_flags2:1000 circuit-id { lr-name "
     " ri-name } remote-id { (null) }  vendor-id { (null) }\ndhcpv6-options {use-string "
     ">(null)<  } "},
    {"bridge domain, unnamed bits",
     0,
     "cvdhcp_msg_bd_cfg",
     {"config_flags=0xff840008", "config_flags2=0xf8000000", "lr_name=6c7200ff"},
     nullptr,
     " minor-type: 0 bd_index: 0\n config_flags: ff840008 config_flags2:f8000000 circuit-id {} "
     "remote-id {}  vendor-id { lr }\ndhcpv6-options { } "},
    {"bridge domain, stray bytes after the items",
     0,
     nullptr,
     {},
     "00010002000500000000",
     " minor-type: 0 bd_index: 5\n config_flags: 0 config_flags2:0 circuit-id {} remote-id {} "
     " vendor-id {}\ndhcpv6-options { } "},
    {"bridge domain, a u16 of one byte",
     0,
     nullptr,
     {},
     "0001000105000000",
     " minor-type: 0 unable to IDL DECODE \n"},
    {"bridge domain, a blob of three bytes",
     0,
     nullptr,
     {},
     "000100",
     " minor-type: 0 unable to IDL DECODE \n"},
    // minor 1: interface in a bridge domain
    {"interface, every word",
     1,
     "cvdhcp_msg_ifbd_cfg",
     {"bd_index=2", "ifl_index=0xffffffff", "config_flags=0x7f", "ifd_desc=67652d302f302f3000"},
     nullptr,
     " minor-type: 1 bd_index: 2\n ifl_index: -1 config_flags:  trusted  untrusted  "
     "no-option82  no-dhcpv6_options  no-option16 no-option18 no-option37 ifd-desc "
     ":>ge-0/0/0<"},
    {"interface, descriptions only",
     1,
     "cvdhcp_msg_ifbd_cfg",
     {"ifl_index=70", "config_flags=0x80", "ifd_desc=00", "ifl_desc=7570"},
     nullptr,
     " minor-type: 1 bd_index: 0\n ifl_index: 70 config_flags:  ifd-desc :>< ifl-desc :>up<"},
    {"interface, garbled",
     1,
     nullptr,
     {},
     "0002000200010000",
     " minor-type: 1 unable to IDL DECODE \n"},
    // minor 2: host name
    {"host name", 2, nullptr, {}, "0001000572747231 00000000", " host-name :>rtr1<"},
    {"host name of length 0", 2, nullptr, {}, "00010000", ""},
    {"host name twice",
     2,
     nullptr,
     {},
     "0001000161000000 0001000162000000",
     " minor-type: 2 unable to IDL DECODE \n"},
    // minors 3 and 5: never decoded
    {"global IPv4 relay", 3, nullptr, {}, "00000000", "\n minor-type: global_v4_relay \n"},
    {"global IPv4 relay, any blob", 3, nullptr, {}, "ff", "\n minor-type: global_v4_relay \n"},
    {"global IPv6 relay", 5, nullptr, {}, "0001", "\n minor-type: global_v6_relay \n"},
    // minors 4 and 6: relay of a routing table
    {"IPv4 relay", 4, nullptr, {}, "0001000400000007", "\n minor-type: rt_v4_relay rt_index: 7 \n"},
    {"IPv4 relay, garbled",
     4,
     nullptr,
     {},
     "0001000105000000",
     "\n minor-type: 4 unable to IDL DECODE \n"},
    {"IPv6 relay",
     6,
     nullptr,
     {},
     "00010004ffffffff",
     "\n minor-type: rt_v6_relay rt_index: 4294967295 \n"},
    {"IPv6 relay, garbled",
     6,
     nullptr,
     {},
     "00010002 00010000",
     "\n minor-type: 6 unable to IDL DECODE \n"},
    // minor 7: chassis MAC
    {"chassis MAC",
     7,
     nullptr,
     {},
     "00010006 001b0aff0e05 0000",
     " chassis-mac :00:1b:0a:ff:0e:05"},
    {"chassis MAC, short item",
     7,
     nullptr,
     {},
     "00010002 0102 0000",
     " chassis-mac :01:02:00:00:00:00"},
    {"chassis MAC, a blob of two bytes",
     7,
     nullptr,
     {},
     "0001",
     " minor-type: 7 unable to IDL DECODE \n"},
    // minor 8 and above 14: nothing
    {"minor 8", 8, nullptr, {}, "0001000400000007", ""},
    {"minor 15", 15, nullptr, {}, "0001000400000007", ""},
    {"minor 0xffff", 0xffff, nullptr, {}, "00", ""},
    // minor 9: RAG policy, arguments out of field order
    {"RAG policy",
     9,
     "cvdhcp_msg_rag_policy",
     {"lr_name=4c", "ri_name=52", "policy_name=5000", "config_flags=0xab",
      "discard_address_name=4441", "discard_mac_name=444d", "discard_prefix_name=4450",
      "accept_address_name=4141", "accept_mac_name=414d", "accept_prefix_name=4150",
      "hoplimit_minimum=1", "hoplimit_maximum=0xffffffff", "rt_index=3"},
     nullptr,
     " minor-type: 9 policy-name: P\n lr-name: L ri-name:R rt-index: 3 config-flags ab "
     "discard-prefix-name: DP discard-address-name: DA discard-mac-name: DM "
     "accept-prefix-name: AP accept-address-name: AA accept-mac-name: AM hoplimit-minimum: 1 "
     "hoplimit-maximum: -1\n"},
    {"RAG policy without names",
     9,
     nullptr,
     {},
     "000d000400000003",
     " minor-type: 9 policy-name: (null)\n lr-name: (null) ri-name:(null) rt-index: 3 "
     "config-flags 0 discard-prefix-name: (null) discard-address-name: (null) discard-mac-name: "
     "(null) accept-prefix-name: (null) accept-address-name: (null) accept-mac-name: (null) "
     "hoplimit-minimum: 0 hoplimit-maximum: 0\n"},
    {"RAG policy, garbled",
     9,
     nullptr,
     {},
     "000400020000 0000",
     "\n minor-type: 9 unable to IDL DECODE \n"},
    // minors 10 and 11: RAG policy bindings
    {"RAG binding of an interface",
     10,
     "cvdhcp_msg_rag_ifl",
     {"lr_name=4c00", "ifl_index=70", "config_state=1", "config_mode=0xfffffffe", "rt_index=2"},
     nullptr,
     " minor-type: 10 ifl-index: 70\n lr-name: L ri-name:(null) policy-name: (null) rt-index: 2 "
     "config-state: 1 config-mode: -2 \n"},
    {"RAG binding of a bridge domain",
     11,
     "cvdhcp_msg_rag_bd",
     {"policy_name=706f6c", "bd_index=9", "rt_index=0xffffffff"},
     nullptr,
     " minor-type: 11 bd-index: 9\n lr-name: (null) ri-name:(null) policy-name: pol rt-index: "
     "4294967295 config-state: 0 config-mode: 0 \n"},
    {"RAG binding, garbled",
     11,
     nullptr,
     {},
     "0001000161000000 0001000162000000",
     "\n minor-type: 11 unable to IDL DECODE \n"},
    // minor 12: RAG request
    {"RAG request",
     12,
     "cvdhcp_msg_rag_request",
     {"lr_name=4c", "ri_name=52", "ifl_index=0xffffffff", "bd_index=3", "duration=0xffffffff",
      "state=2", "type=1"},
     nullptr,
     " minor-type: 12\n lr-name: L ri-name:R ifl-index: 4294967295 bd-index: 3 duration: -1 "
     "state: 2 type: 1\n"},
    // minor 13: prefix list
    {"prefix list",
     13,
     "cvdhcp_in6_prefix_list",
     {"name=706c00", "prefixes[0].addr.addr_word0=0x20010db8", "prefixes[0].addr.addr_word3=1",
      "prefixes[0].prefix_len=32", "prefixes[1].addr.addr_word0=0xfe800000"},
     nullptr,
     " minor-type: 13\n Prefixlist name: pl no. of prefixes: 2\n##########RAG Prefix "
     "20010db8/0/0/1 \n##########RAG Prefix fe800000/0/0/0 \n"},
    {"prefix list, an element not used up",
     13,
     nullptr,
     {},
     "0002000a 0002000200300000 00000000",
     "\n minor-type: 13 unable to IDL DECODE \n"},
    // minor 14: MAC list
    {"MAC list",
     14,
     "cvdhcp_mac_list",
     {"name=6d6c", "macs[0].mac=001b0aff0e05", "macs[1].mac=ffffffffffff"},
     nullptr,
     " minor-type: 14\n Maclist name: ml no. of macs: 2\n##########RAG Mac: 0/1b/a/ff/e/5 "
     "\n##########RAG Mac: ff/ff/ff/ff/ff/ff \n"},
    {"MAC list without MACs",
     14,
     nullptr,
     {},
     "00010002 6d6c0000",
     " minor-type: 14\n Maclist name: ml no. of macs: 0\n"},
    {"MAC list, an element cut short",
     14,
     nullptr,
     {},
     "00010002 6d6c0000 0002000c 00010006 0102",
     " minor-type: 14\n Maclist name: ml no. of macs: 0\n"},
    {"MAC list, two runs",
     14,
     nullptr,
     {},
     "0002000c 00010006 010203040506 0000 00010000 0002000c 00010006 010203040506 0000",
     "\n minor-type: 14 unable to IDL DECODE \n"},
};

TEST_F(DhcpRender, EveryMinorType) {
  // The raw blobs pin down how forgiving the decoding is. Two stray bytes after the last item are
  // ignored, yet a blob of three bytes in all fails. A two-byte number sent with length 1 fails,
  // as does a single-valued item that comes twice. List elements repeat the same item and have to
  // be adjacent: another item between two runs fails. An element with bytes left over fails too,
  // but one whose length of 12 exceeds the six bytes that remain is dropped, and the list prints
  // with a count of 0.
  render_cases(kCases);
}

// Every allocation failing in turn: a failed payload prints at most its
// failure line, and nothing stays allocated.
TEST_F(DhcpRender, AllocationFailuresLeaveNothing) {
  // Five of the policy's nine texts are set, so decoding has several allocations behind it when a
  // late one fails. That is what shows whether a half-filled record is released together with the
  // texts it already holds.
  const std::vector<uint8_t> blob =
      encode("cvdhcp_msg_rag_policy", {"lr_name=4c", "ri_name=52", "policy_name=50",
                                       "discard_mac_name=4d", "accept_prefix_name=41"});
  // The reference text, rendered before any failure is set up; the last check compares against it.
  const std::string whole = render(9, blob);
  const uint64_t allocs = g_heap.allocs;
  // This has to stop the test, not just report: with a count of 0 the loop below would not run at
  // all and the test would pass without trying a single failure.
  ASSERT_GE(allocs, 6u) << "the record and its five texts";
  for (uint64_t k = 0; k < allocs; k++) {
    SCOPED_TRACE(k);
    // fail_at is a position in the running allocation count, not an offset within one render. The
    // count grows with every pass, so the current value is added anew each time; k = 2 then picks
    // the third allocation of the coming render.
    g_heap.fail_at = int64_t(g_heap.allocs + k);
    std::string got = render(9, blob);
    // Only the failure of the very first allocation leaves the text empty. Any later one gives the
    // failure line of minor 9, the form with the leading newline, and nothing of the policy
    // itself, since printing starts only once the whole payload is decoded.
    EXPECT_TRUE(got == (k == 0 ? "" : "\n minor-type: 9 unable to IDL DECODE \n")) << got;
    // Checked inside the loop so that a leak is tied to the k in the trace; after the loop it
    // could come from any pass.
    EXPECT_TRUE(g_heap.live.empty());
  }
  // -1 matches no allocation and so turns the failures off. The render that follows has to give
  // the full text again, which shows that the failed passes left no state behind.
  g_heap.fail_at = -1;
  EXPECT_EQ(render(9, blob), whole);
}

// Cut at every room: each text is a prefix of the whole one.
TEST_F(DhcpRender, EveryRoomGivesAPrefix) {
  // Both flag words are full, so nearly every branch of bd_cfg adds its own piece of text, and
  // cuts can fall inside fixed words, numbers and names. The strings that are flagged but not
  // given here print as (null), which lengthens the text further.
  const std::vector<uint8_t> blob =
      encode("cvdhcp_msg_bd_cfg", {"bd_index=1", "config_flags=0xffffffff",
                                   "config_flags2=0xffffffff", "lr_name=4c", "ri_name=52"});
  // The first argument is the minor type, 0 for the bridge domain record encoded above.
  every_room(0, blob);
}

} // namespace
