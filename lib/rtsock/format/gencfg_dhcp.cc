// DHCP payloads of generic-configuration major type 59: the minor type picks
// the payload type, which is decoded from the blob, printed and released.
#include "gencfg_print.h"

#include <quarn/rts_format_gencfg.h>

namespace {

using namespace quarn::rtsfmt;

// Gives the length and pointer that one %.*s consumes, so a record needs both f and f_len. The
// text stops at a zero byte even inside the length: 6c 72 00 ff prints as lr. A null field prints
// as (null).
#define TEXT(rec, f) STR_ARGS(field_text((rec).f, (rec).f##_len))

bool bit(uint32_t flags, unsigned b) {
  return (flags >> b) & 1;
}

struct Word {
  uint8_t bit;
  const char *text;
};
// Prints in table order, not bit order, and skips set bits that have no entry. base moves the
// whole table up: with base 13 the entry for bit 3, vlan-name, answers to bit 16.
template <size_t N> void words(Out &o, uint32_t flags, const Word (&w)[N], unsigned base = 0) {
  for (const Word &x : w)
    if (bit(flags, x.bit + base)) o.add("%s", x.text);
}

constexpr Word kSnoop[] = {{0, "no-dhcp-snoop "},   {1, "arp-inspection "},
                           {2, "ip-source-guard "}, {15, "no-dhcpv6-snoop "},
                           {16, "nd-inspection "},  {17, "ipv6-source-guard "}};
// Bits 4 and 5 belong to this group too, but bd_cfg handles them because a name can follow the
// label.
constexpr Word kCircuit[] = {
    {6, " host-name "}, {7, " ifd-name "}, {8, " ifl-name "}, {9, " use-vlan-id "}};
constexpr Word kRemote[] = {
    {10, " host-name "}, {19, " mac "}, {11, " ifd-name "}, {12, " ifl-name "}};
// the DHCPv6 option words of config_flags2: bits 0-11 for option 37, 13-24 for 18
constexpr Word kOption[] = {{0, "host-name "}, {1, "lr-name "},    {2, "ri-name "},
                            {3, "vlan-name "}, {4, "vlan-id "},    {5, "ifd-mac "},
                            {6, "ifd-name "},  {7, "ifl-name "},   {8, "ifd-index "},
                            {9, "ifl-index "}, {10, "ifd-descr "}, {11, "ifl-descr "}};
// The order here is the order of output, so options 16, 18 and 37 sit at bits 5, 4 and 3. The
// blanks in the texts are part of the output and differ from word to word.
constexpr Word kIfbd[] = {{0, " trusted "},           {1, " untrusted "},  {2, " no-option82 "},
                          {6, " no-dhcpv6_options "}, {5, " no-option16"}, {4, " no-option18"},
                          {3, " no-option37"}};

// The braces of all four groups are printed whatever the flags say, so a record with both flag
// words zero still shows every group.
void bd_cfg(Out &o, const gencfg_msg *m, const cvdhcp_msg_bd_cfg &r) {
  const uint32_t f = r.config_flags, f2 = r.config_flags2;
  o.add(" minor-type: %d bd_index: %d\n config_flags: %x config_flags2:%x ", int(m->minor_type),
        r.bd_index, f, f2);
  words(o, f, kSnoop);
  o.add("circuit-id {");
  if (bit(f, 4)) {
    o.add(" lr-name ");
    // The flag prints the label and the field prints the value, so bit 4 without a name leaves a
    // bare label, not (null).
    if (r.lr_name) o.add(">%.*s<", TEXT(r, lr_name));
  }
  if (bit(f, 5)) {
    o.add(" ri-name ");
    if (r.ri_name) o.add(">%.*s<", TEXT(r, ri_name));
  }
  words(o, f, kCircuit);
  o.add("} ");
  o.add("remote-id {");
  words(o, f, kRemote);
  // Here the flag alone decides: bit 13 with no string in the record prints (null).
  if (bit(f, 13)) o.add(" %.*s ", TEXT(r, remote_id_string));
  o.add("} ");
  o.add(" vendor-id {");
  if (bit(f, 14)) o.add(" %.*s ", TEXT(r, vendor_id_string));
  // These two names depend on presence alone, not on bit 14: flags of 0 with the name lr1 still
  // give vendor-id { lr1 }.
  if (r.lr_name) o.add(" %.*s ", TEXT(r, lr_name));
  if (r.ri_name) o.add(" %.*s ", TEXT(r, ri_name));
  o.add("}\n");
  o.add("dhcpv6-options {");
  // Bits 22, 21 and 20 of the first flag word print only the headings. What follows each heading
  // comes from the second word and appears without it too: a second word of 0x1000 alone prints
  // the use-string with no --37-- before it.
  if (bit(f, 22)) o.add(" --37-- ");
  words(o, f2, kOption, 0);
  if (bit(f2, 12)) o.add("use-string >%.*s< ", TEXT(r, option37_use_string));
  if (bit(f, 21)) o.add(" --18-- ");
  // Option 18 repeats the layout of option 37 thirteen bits higher: twelve words, then the
  // use-string bit, 12 there and 25 here. Option 16 has just a use-string, at bit 26.
  words(o, f2, kOption, 13);
  if (bit(f2, 25)) o.add("use-string >%.*s< ", TEXT(r, option18_use_string));
  if (bit(f, 20)) o.add(" --16-- ");
  if (bit(f2, 26)) o.add("use-string >%.*s< ", TEXT(r, option16_use_string));
  o.add(" } ");
}

void ifbd_cfg(Out &o, const gencfg_msg *m, const cvdhcp_msg_ifbd_cfg &r) {
  o.add(" minor-type: %d bd_index: %d\n ifl_index: %d config_flags: ", int(m->minor_type),
        r.bd_index, int32_t(r.ifl_index));
  words(o, r.config_flags, kIfbd);
  // A description of a single zero byte still prints its brackets, as :><, while an absent one
  // prints nothing.
  if (r.ifd_desc) o.add(" ifd-desc :>%.*s<", TEXT(r, ifd_desc));
  if (r.ifl_desc) o.add(" ifl-desc :>%.*s<", TEXT(r, ifl_desc));
}

void rag_policy(Out &o, const gencfg_msg *m, const cvdhcp_msg_rag_policy &r) {
  // Each TEXT fills two arguments, so the fields have to follow the format's order exactly. The
  // hop limits are printed signed: 0xffffffff gives -1.
  o.add(
      " minor-type: %d policy-name: %.*s\n lr-name: %.*s ri-name:%.*s rt-index: %u config-flags %x "
      "discard-prefix-name: %.*s discard-address-name: %.*s discard-mac-name: %.*s "
      "accept-prefix-name: %.*s accept-address-name: %.*s accept-mac-name: %.*s "
      "hoplimit-minimum: %d hoplimit-maximum: %d\n",
      int(m->minor_type), TEXT(r, policy_name), TEXT(r, lr_name), TEXT(r, ri_name), r.rt_index,
      r.config_flags, TEXT(r, discard_prefix_name), TEXT(r, discard_address_name),
      TEXT(r, discard_mac_name), TEXT(r, accept_prefix_name), TEXT(r, accept_address_name),
      TEXT(r, accept_mac_name), int32_t(r.hoplimit_minimum), int32_t(r.hoplimit_maximum));
}

// The RAG policy bindings share one layout; only the fourth field differs.
template <typename T>
void rag_binding(Out &o, const gencfg_msg *m, const char *what, uint32_t index, const T &r) {
  // The index comes in as a label and a value because its member is ifl_index in one type and
  // bd_index in the other.
  o.add(" minor-type: %d %s: %d\n lr-name: %.*s ri-name:%.*s policy-name: %.*s rt-index: %u "
        "config-state: %d config-mode: %d \n",
        int(m->minor_type), what, int32_t(index), TEXT(r, lr_name), TEXT(r, ri_name),
        TEXT(r, policy_name), r.rt_index, int32_t(r.config_state), int32_t(r.config_mode));
}

void rag_request(Out &o, const gencfg_msg *m, const cvdhcp_msg_rag_request &r) {
  o.add(" minor-type: %d\n lr-name: %.*s ri-name:%.*s ifl-index: %u bd-index: %u duration: %d "
        "state: %d type: %d\n",
        int(m->minor_type), TEXT(r, lr_name), TEXT(r, ri_name), r.ifl_index, r.bd_index,
        int32_t(r.duration), int32_t(r.state), int32_t(r.type));
}

void prefix_list(Out &o, const gencfg_msg *m, const cvdhcp_in6_prefix_list &r) {
  o.add(" minor-type: %d\n Prefixlist name: %.*s no. of prefixes: %d\n", int(m->minor_type),
        TEXT(r, name), int32_t(r.prefixes_count));
  // *o.cur is tested before each element, so the output can end early and show fewer lines than
  // the count printed above.
  for (uint32_t i = 0; i < r.prefixes_count && *o.cur; i++) {
    const cvdhcp_in6_addr &a = r.prefixes[i].addr;
    // The words are hexadecimal without padding, so a zero word is a single 0. prefix_len is not
    // printed.
    o.add("##########RAG Prefix %x/%x/%x/%x \n", a.addr_word0, a.addr_word1, a.addr_word2,
          a.addr_word3);
  }
}

void mac_list(Out &o, const gencfg_msg *m, const cvdhcp_mac_list &r) {
  o.add(" minor-type: %d\n Maclist name: %.*s no. of macs: %d\n", int(m->minor_type), TEXT(r, name),
        int32_t(r.macs_count));
  for (uint32_t i = 0; i < r.macs_count && *o.cur; i++) {
    const uint8_t *b = r.macs[i].mac;
    o.add("##########RAG Mac: %x/%x/%x/%x/%x/%x \n", b[0], b[1], b[2], b[3], b[4], b[5]);
  }
}

void rag_ifl(Out &o, const gencfg_msg *m, const cvdhcp_msg_rag_ifl &r) {
  rag_binding(o, m, "ifl-index", r.ifl_index, r);
}
void rag_bd(Out &o, const gencfg_msg *m, const cvdhcp_msg_rag_bd &r) {
  rag_binding(o, m, "bd-index", r.bd_index, r);
}

void host_name(Out &o, const gencfg_msg *, const cvdhcp_msg_host_name_cfg &r) {
  // An item of length 0 leaves host_name null, so it prints nothing, just like a missing item.
  if (r.host_name) o.add(" host-name :>%.*s<", TEXT(r, host_name));
}

void relay(Out &o, const gencfg_msg *m, const cvdhcp_msg_rt_relay_server_cfg &r) {
  // The table sends only minors 4 and 6 here, so anything but 4 means IPv6.
  o.add("\n minor-type: %s rt_index: %u \n", m->minor_type == 4 ? "rt_v4_relay" : "rt_v6_relay",
        r.rt_index);
}

void chassis_mac(Out &o, const gencfg_msg *, const cvdhcp_msg_chassis_mac_cfg &r) {
  const uint8_t *b = r.chassis_mac;
  // Six bytes are printed even for a short item: one holding just 01 02 gives 01:02:00:00:00:00.
  o.add(" chassis-mac :%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// The global relays are never decoded.
void global_v4_relay(Out &o, const gencfg_msg *) {
  o.add("\n minor-type: global_v4_relay \n");
}
void global_v6_relay(Out &o, const gencfg_msg *) {
  o.add("\n minor-type: global_v6_relay \n");
}

// The two failure lines: minors 0, 1, 2 and 7, and the others.
void fail_d(Out &o, const gencfg_msg *m) {
  o.add(" minor-type: %d unable to IDL DECODE \n", int(m->minor_type));
}
void fail_u(Out &o, const gencfg_msg *m) {
  o.add("\n minor-type: %u unable to IDL DECODE \n", unsigned(m->minor_type));
}

// By minor type; 8 and those above 14 print nothing.
const MinorRender kMinors[] = {
    GENCFG_PAYLOAD(cvdhcp_msg_bd_cfg, bd_cfg, fail_d),
    GENCFG_PAYLOAD(cvdhcp_msg_ifbd_cfg, ifbd_cfg, fail_d),
    GENCFG_PAYLOAD(cvdhcp_msg_host_name_cfg, host_name, fail_d),
    global_v4_relay,
    GENCFG_PAYLOAD(cvdhcp_msg_rt_relay_server_cfg, relay, fail_u),
    global_v6_relay,
    GENCFG_PAYLOAD(cvdhcp_msg_rt_relay_server_cfg, relay, fail_u),
    GENCFG_PAYLOAD(cvdhcp_msg_chassis_mac_cfg, chassis_mac, fail_d),
    nullptr,
    GENCFG_PAYLOAD(cvdhcp_msg_rag_policy, rag_policy, fail_u),
    GENCFG_PAYLOAD(cvdhcp_msg_rag_ifl, rag_ifl, fail_u),
    GENCFG_PAYLOAD(cvdhcp_msg_rag_bd, rag_bd, fail_u),
    GENCFG_PAYLOAD(cvdhcp_msg_rag_request, rag_request, fail_u),
    GENCFG_PAYLOAD(cvdhcp_in6_prefix_list, prefix_list, fail_u),
    GENCFG_PAYLOAD(cvdhcp_mac_list, mac_list, fail_u),
};

} // namespace

// A position in kMinors is the minor type, so the null entry for 8 has to stay: without it
// rag_policy would move from 9 to 8, and the entries after it would shift too.
extern "C" void rtslib_gencfg_format_dhcp(const void *msg, char **cursor, int32_t *remaining) {
  render_minor(kMinors, msg, cursor, remaining);
}

#undef TEXT
