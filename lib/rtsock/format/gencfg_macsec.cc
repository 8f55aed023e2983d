// MACsec payloads of generic-configuration major type 57: the minor type
// picks the payload type, decoded from the blob and printed one field a line.
// The identifier, SSCI, salt and filter-value texts share per-process buffers,
// so each is printed before the same text function is called again.
#include "gencfg_print.h"

#include <quarn/rts_format_gencfg.h>

namespace {

using namespace quarn::rtsfmt;

const char *enable(uint8_t v) {
  return v ? "enable" : "disable";
}

// The line a minor type's header starts with: its name and the interface.
void header(Out &o, const char *name, uint16_t ifd_index) {
  GENCFG_ADD(o, "\n minor-type: %s\n ifd_index: %d\n", name, int(ifd_index));
}

} // namespace

extern "C" void rtslib_gencfg_format_macsec(const void *msg, char **cursor, int32_t *remaining) {
  if (!msg || !cursor || !*cursor || !remaining) return;
  const auto *m = static_cast<const gencfg_msg *>(msg);
  if (m->minor_type < 1 || m->minor_type > 7) return;
  Out o{cursor, remaining};
  const char *name = rtslib_format_macsec_type(m->minor_type);
  auto fail = [&] { GENCFG_ADD(o, " minor-type: %s unable to IDL DECODE \n", name); };
  switch (m->minor_type) {
  case 1:
    print_payload(
        m, tlv_decode_gencfg_interface_macsec_0, tlv_release_gencfg_interface_macsec_0,
        [&](const gencfg_interface_macsec &r) {
          GENCFG_ADD(o, "\n minor-type: %s\n ifd_index: %d\n ", name, int(r.ifd_index));
          GENCFG_ADD(o, " secure channel id: %s\n", rtslib_format_macsec_sci(r.sci));
          GENCFG_ADD(o, " association number: %d\n", int(r.association_number));
          GENCFG_ADD(o, " next pn: %d\n", int32_t(r.next_pn));
          GENCFG_ADD(o, " ssci: %s\n", rtslib_format_macsec_ssci(r.ssci));
          GENCFG_ADD(o, " salt: %s\n", rtslib_format_macsec_salt(r.salt));
          GENCFG_ADD(o, " sak: <encrypted>\n"); // the key itself is never printed
        },
        fail);
    break;
  case 2:
    print_payload(
        m, tlv_decode_gencfg_secy_params_0, tlv_release_gencfg_secy_params_0,
        [&](const gencfg_secy_params &r) {
          header(o, name, r.ifd_index);
          GENCFG_ADD(o, " secure channel id: %s\n", rtslib_format_macsec_sci(r.sci));
          GENCFG_ADD(o, " direction: %s\n", rtslib_format_macsec_direction(r.direction));
          GENCFG_ADD(o, " encryption: %s\n", r.encryption ? "enabled" : "disabled");
          GENCFG_ADD(o, " flags: %x\n", r.flags);
          GENCFG_ADD(o, " cipher: %d\n", int32_t(r.cipher));
          GENCFG_ADD(o, " replay_protect_window_size: %d\n", int32_t(r.replay_protect_window_size));
          GENCFG_ADD(o, " max_frame_size: %d\n", int32_t(r.max_frame_size));
          GENCFG_ADD(o, " offset: %d\n", int(r.offset));
        },
        fail);
    break;
  case 3:
    print_payload(
        m, tlv_decode_gencfg_sc_params_0, tlv_release_gencfg_sc_params_0,
        [&](const gencfg_sc_params &r) {
          header(o, name, r.ifd_index);
          // one identifier buffer: the transmit text is printed before the
          // receive one is formatted over it
          GENCFG_ADD(o, " tx secure channel id: %s\n", rtslib_format_macsec_sci(r.tx_sci));
          GENCFG_ADD(o, " rx secure channel id: %s\n", rtslib_format_macsec_sci(r.rx_sci));
        },
        fail);
    break;
  case 4:
    print_payload(
        m, tlv_decode_gencfg_sc_enable_0, tlv_release_gencfg_sc_enable_0,
        [&](const gencfg_sc_enable &r) {
          header(o, name, r.ifd_index);
          GENCFG_ADD(o, " secure channel id: %s\n", rtslib_format_macsec_sci(r.sci));
          GENCFG_ADD(o, " status: %s\n", enable(r.status));
        },
        fail);
    break;
  case 5:
    print_payload(
        m, tlv_decode_gencfg_macsec_filter_0, tlv_release_gencfg_macsec_filter_0,
        [&](const gencfg_macsec_filter &r) {
          header(o, name, r.ifd_index);
          GENCFG_ADD(o, " filter direction: %s\n",
                     rtslib_format_macsec_filter_direction(r.filter_direction));
          GENCFG_ADD(o, " filter type: %s\n", rtslib_format_macsec_filter_type(r.filter_type));
          GENCFG_ADD(o, " value: %s\n", rtslib_format_macsec_filter_value(r.filter_type, r.value));
          GENCFG_ADD(o, " priority: %d\n", int(r.priority));
          GENCFG_ADD(o, " action: %s\n", rtslib_format_macsec_filter_action(r.action));
        },
        fail);
    break;
  case 6:
    print_payload(
        m, tlv_decode_gencfg_global_disable_0, tlv_release_gencfg_global_disable_0,
        [&](const gencfg_global_disable &r) {
          GENCFG_ADD(o, "\n minor-type: %s\n status: %s\n", name, enable(r.status));
        },
        fail);
    break;
  case 7:
    print_payload(
        m, tlv_decode_gencfg_macsec_config_status_0, tlv_release_gencfg_macsec_config_status_0,
        [&](const gencfg_macsec_config_status &r) {
          header(o, name, r.ifd_index);
          GENCFG_ADD(o, " status: %s\n", enable(r.status));
          GENCFG_ADD(o, " fail-action: %s\n", r.fail_action ? "accept" : "discard");
        },
        fail);
    break;
  }
}
