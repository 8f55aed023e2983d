// DHCP payloads of generic-configuration major type 59: the minor type picks
// the payload type, which is decoded from the blob, printed and released.
#include "gencfg_print.h"

#include <quarn/rts_format_gencfg.h>

namespace {

using namespace quarn::rtsfmt;

#define TEXT(rec, f) field_text((rec).f, (rec).f##_len).c_str()

bool bit(uint32_t flags, unsigned b) {
  return (flags >> b) & 1;
}

struct Word {
  uint8_t bit;
  const char *text;
};
template <size_t N> void words(Out &o, uint32_t flags, const Word (&w)[N], unsigned base = 0) {
  for (const Word &x : w)
    if (bit(flags, x.bit + base)) GENCFG_ADD(o, "%s", x.text);
}

constexpr Word kSnoop[] = {{0, "no-dhcp-snoop "},   {1, "arp-inspection "},
                           {2, "ip-source-guard "}, {15, "no-dhcpv6-snoop "},
                           {16, "nd-inspection "},  {17, "ipv6-source-guard "}};
constexpr Word kCircuit[] = {
    {6, " host-name "}, {7, " ifd-name "}, {8, " ifl-name "}, {9, " use-vlan-id "}};
constexpr Word kRemote[] = {
    {10, " host-name "}, {19, " mac "}, {11, " ifd-name "}, {12, " ifl-name "}};
// the DHCPv6 option words of config_flags2: bits 0-11 for option 37, 13-24 for 18
constexpr Word kOption[] = {{0, "host-name "}, {1, "lr-name "},    {2, "ri-name "},
                            {3, "vlan-name "}, {4, "vlan-id "},    {5, "ifd-mac "},
                            {6, "ifd-name "},  {7, "ifl-name "},   {8, "ifd-index "},
                            {9, "ifl-index "}, {10, "ifd-descr "}, {11, "ifl-descr "}};
constexpr Word kIfbd[] = {{0, " trusted "},           {1, " untrusted "},  {2, " no-option82 "},
                          {6, " no-dhcpv6_options "}, {5, " no-option16"}, {4, " no-option18"},
                          {3, " no-option37"}};

void bd_cfg(Out &o, int minor, const cvdhcp_msg_bd_cfg &r) {
  const uint32_t f = r.config_flags, f2 = r.config_flags2;
  GENCFG_ADD(o, " minor-type: %d bd_index: %d\n config_flags: %x config_flags2:%x ", minor,
             r.bd_index, f, f2);
  words(o, f, kSnoop);
  GENCFG_ADD(o, "circuit-id {");
  if (bit(f, 4)) {
    GENCFG_ADD(o, " lr-name ");
    if (r.lr_name) GENCFG_ADD(o, ">%s<", TEXT(r, lr_name));
  }
  if (bit(f, 5)) {
    GENCFG_ADD(o, " ri-name ");
    if (r.ri_name) GENCFG_ADD(o, ">%s<", TEXT(r, ri_name));
  }
  words(o, f, kCircuit);
  GENCFG_ADD(o, "} ");
  GENCFG_ADD(o, "remote-id {");
  words(o, f, kRemote);
  if (bit(f, 13)) GENCFG_ADD(o, " %s ", TEXT(r, remote_id_string));
  GENCFG_ADD(o, "} ");
  GENCFG_ADD(o, " vendor-id {");
  if (bit(f, 14)) GENCFG_ADD(o, " %s ", TEXT(r, vendor_id_string));
  if (r.lr_name) GENCFG_ADD(o, " %s ", TEXT(r, lr_name));
  if (r.ri_name) GENCFG_ADD(o, " %s ", TEXT(r, ri_name));
  GENCFG_ADD(o, "}\n");
  GENCFG_ADD(o, "dhcpv6-options {");
  if (bit(f, 22)) GENCFG_ADD(o, " --37-- ");
  words(o, f2, kOption, 0);
  if (bit(f2, 12)) GENCFG_ADD(o, "use-string >%s< ", TEXT(r, option37_use_string));
  if (bit(f, 21)) GENCFG_ADD(o, " --18-- ");
  words(o, f2, kOption, 13);
  if (bit(f2, 25)) GENCFG_ADD(o, "use-string >%s< ", TEXT(r, option18_use_string));
  if (bit(f, 20)) GENCFG_ADD(o, " --16-- ");
  if (bit(f2, 26)) GENCFG_ADD(o, "use-string >%s< ", TEXT(r, option16_use_string));
  GENCFG_ADD(o, " } ");
}

void ifbd_cfg(Out &o, int minor, const cvdhcp_msg_ifbd_cfg &r) {
  GENCFG_ADD(o, " minor-type: %d bd_index: %d\n ifl_index: %d config_flags: ", minor, r.bd_index,
             int32_t(r.ifl_index));
  words(o, r.config_flags, kIfbd);
  if (r.ifd_desc) GENCFG_ADD(o, " ifd-desc :>%s<", TEXT(r, ifd_desc));
  if (r.ifl_desc) GENCFG_ADD(o, " ifl-desc :>%s<", TEXT(r, ifl_desc));
}

void rag_policy(Out &o, int minor, const cvdhcp_msg_rag_policy &r) {
  GENCFG_ADD(
      o,
      " minor-type: %d policy-name: %s\n lr-name: %s ri-name:%s rt-index: %u config-flags %x "
      "discard-prefix-name: %s discard-address-name: %s discard-mac-name: %s "
      "accept-prefix-name: %s accept-address-name: %s accept-mac-name: %s "
      "hoplimit-minimum: %d hoplimit-maximum: %d\n",
      minor, TEXT(r, policy_name), TEXT(r, lr_name), TEXT(r, ri_name), r.rt_index, r.config_flags,
      TEXT(r, discard_prefix_name), TEXT(r, discard_address_name), TEXT(r, discard_mac_name),
      TEXT(r, accept_prefix_name), TEXT(r, accept_address_name), TEXT(r, accept_mac_name),
      int32_t(r.hoplimit_minimum), int32_t(r.hoplimit_maximum));
}

// The RAG policy bindings share one layout; only the fourth field differs.
template <typename T>
void rag_binding(Out &o, int minor, const char *what, uint32_t index, const T &r) {
  GENCFG_ADD(o,
             " minor-type: %d %s: %d\n lr-name: %s ri-name:%s policy-name: %s rt-index: %u "
             "config-state: %d config-mode: %d \n",
             minor, what, int32_t(index), TEXT(r, lr_name), TEXT(r, ri_name), TEXT(r, policy_name),
             r.rt_index, int32_t(r.config_state), int32_t(r.config_mode));
}

void rag_request(Out &o, int minor, const cvdhcp_msg_rag_request &r) {
  GENCFG_ADD(o,
             " minor-type: %d\n lr-name: %s ri-name:%s ifl-index: %u bd-index: %u duration: %d "
             "state: %d type: %d\n",
             minor, TEXT(r, lr_name), TEXT(r, ri_name), r.ifl_index, r.bd_index,
             int32_t(r.duration), int32_t(r.state), int32_t(r.type));
}

void prefix_list(Out &o, int minor, const cvdhcp_in6_prefix_list &r) {
  GENCFG_ADD(o, " minor-type: %d\n Prefixlist name: %s no. of prefixes: %d\n", minor, TEXT(r, name),
             int32_t(r.prefixes_count));
  for (uint32_t i = 0; i < r.prefixes_count && *o.cur; i++) {
    const cvdhcp_in6_addr &a = r.prefixes[i].addr;
    GENCFG_ADD(o, "##########RAG Prefix %x/%x/%x/%x \n", a.addr_word0, a.addr_word1, a.addr_word2,
               a.addr_word3);
  }
}

void mac_list(Out &o, int minor, const cvdhcp_mac_list &r) {
  GENCFG_ADD(o, " minor-type: %d\n Maclist name: %s no. of macs: %d\n", minor, TEXT(r, name),
             int32_t(r.macs_count));
  for (uint32_t i = 0; i < r.macs_count && *o.cur; i++) {
    const uint8_t *b = r.macs[i].mac;
    GENCFG_ADD(o, "##########RAG Mac: %x/%x/%x/%x/%x/%x \n", b[0], b[1], b[2], b[3], b[4], b[5]);
  }
}

// The two forms of the line a failed decode prints.
enum class Fail { signed_bare, unsigned_newline };

// Decodes the blob as T and prints it, or the failure line of its form.
template <typename T, typename M, typename P>
void payload(Out &o, const gencfg_msg *m, Fail form,
             int32_t (*dec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
             void (*rel)(T *, M *, idl_free_fn, void *), P &&print) {
  print_payload(m, dec, rel, print, [&] {
    if (form == Fail::signed_bare)
      GENCFG_ADD(o, " minor-type: %d unable to IDL DECODE \n", int(m->minor_type));
    else
      GENCFG_ADD(o, "\n minor-type: %u unable to IDL DECODE \n", unsigned(m->minor_type));
  });
}

} // namespace

extern "C" void rtslib_gencfg_format_dhcp(const void *msg, char **cursor, int32_t *remaining) {
  if (!msg || !cursor || !*cursor || !remaining) return;
  const auto *m = static_cast<const gencfg_msg *>(msg);
  Out o{cursor, remaining};
  const int minor = m->minor_type;
  const Fail D = Fail::signed_bare, U = Fail::unsigned_newline;
  switch (minor) {
  case 0:
    payload(o, m, D, tlv_decode_cvdhcp_msg_bd_cfg_0, tlv_release_cvdhcp_msg_bd_cfg_0,
            [&](const cvdhcp_msg_bd_cfg &r) { bd_cfg(o, minor, r); });
    break;
  case 1:
    payload(o, m, D, tlv_decode_cvdhcp_msg_ifbd_cfg_0, tlv_release_cvdhcp_msg_ifbd_cfg_0,
            [&](const cvdhcp_msg_ifbd_cfg &r) { ifbd_cfg(o, minor, r); });
    break;
  case 2:
    payload(o, m, D, tlv_decode_cvdhcp_msg_host_name_cfg_0, tlv_release_cvdhcp_msg_host_name_cfg_0,
            [&](const cvdhcp_msg_host_name_cfg &r) {
              if (r.host_name) GENCFG_ADD(o, " host-name :>%s<", TEXT(r, host_name));
            });
    break;
  case 3:
    GENCFG_ADD(o, "\n minor-type: global_v4_relay \n");
    break;
  case 5:
    GENCFG_ADD(o, "\n minor-type: global_v6_relay \n");
    break;
  case 4:
  case 6:
    payload(o, m, U, tlv_decode_cvdhcp_msg_rt_relay_server_cfg_0,
            tlv_release_cvdhcp_msg_rt_relay_server_cfg_0,
            [&](const cvdhcp_msg_rt_relay_server_cfg &r) {
              GENCFG_ADD(o, "\n minor-type: %s rt_index: %u \n",
                         minor == 4 ? "rt_v4_relay" : "rt_v6_relay", r.rt_index);
            });
    break;
  case 7:
    payload(o, m, D, tlv_decode_cvdhcp_msg_chassis_mac_cfg_0,
            tlv_release_cvdhcp_msg_chassis_mac_cfg_0, [&](const cvdhcp_msg_chassis_mac_cfg &r) {
              const uint8_t *b = r.chassis_mac;
              GENCFG_ADD(o, " chassis-mac :%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3],
                         b[4], b[5]);
            });
    break;
  case 9:
    payload(o, m, U, tlv_decode_cvdhcp_msg_rag_policy_0, tlv_release_cvdhcp_msg_rag_policy_0,
            [&](const cvdhcp_msg_rag_policy &r) { rag_policy(o, minor, r); });
    break;
  case 10:
    payload(
        o, m, U, tlv_decode_cvdhcp_msg_rag_ifl_0, tlv_release_cvdhcp_msg_rag_ifl_0,
        [&](const cvdhcp_msg_rag_ifl &r) { rag_binding(o, minor, "ifl-index", r.ifl_index, r); });
    break;
  case 11:
    payload(o, m, U, tlv_decode_cvdhcp_msg_rag_bd_0, tlv_release_cvdhcp_msg_rag_bd_0,
            [&](const cvdhcp_msg_rag_bd &r) { rag_binding(o, minor, "bd-index", r.bd_index, r); });
    break;
  case 12:
    payload(o, m, U, tlv_decode_cvdhcp_msg_rag_request_0, tlv_release_cvdhcp_msg_rag_request_0,
            [&](const cvdhcp_msg_rag_request &r) { rag_request(o, minor, r); });
    break;
  case 13:
    payload(o, m, U, tlv_decode_cvdhcp_in6_prefix_list_0, tlv_release_cvdhcp_in6_prefix_list_0,
            [&](const cvdhcp_in6_prefix_list &r) { prefix_list(o, minor, r); });
    break;
  case 14:
    payload(o, m, U, tlv_decode_cvdhcp_mac_list_0, tlv_release_cvdhcp_mac_list_0,
            [&](const cvdhcp_mac_list &r) { mac_list(o, minor, r); });
    break;
  default: // 8 and above 14: nothing
    break;
  }
}

#undef TEXT
