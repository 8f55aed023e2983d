// MACsec payloads of generic-configuration major type 57: the minor type
// picks the payload type, decoded from the blob and printed one field a line.
// The identifier, SSCI, salt and filter-value texts share per-process buffers,
// so each is printed before the same text function is called again.
#include "gencfg_print.h"

#include <quarn/rts_format_gencfg.h>

namespace {

using namespace quarn::rtsfmt;

const char *name_of(const gencfg_msg *m) {
  return rtslib_format_macsec_type(m->minor_type);
}
const char *enable(uint8_t v) {
  return v ? "enable" : "disable";
}

// The lines a minor type starts with: its name and the interface.
void header(Out &o, const gencfg_msg *m, uint16_t ifd_index) {
  o.add("\n minor-type: %s\n ifd_index: %d\n", name_of(m), int(ifd_index));
}

void secure_association(Out &o, const gencfg_msg *m, const gencfg_interface_macsec &r) {
  header(o, m, r.ifd_index);
  o.add(" "); // this header alone ends with a blank
  o.add(" secure channel id: %s\n", rtslib_format_macsec_sci(r.sci));
  o.add(" association number: %d\n", int(r.association_number));
  o.add(" next pn: %d\n", int32_t(r.next_pn));
  o.add(" ssci: %s\n", rtslib_format_macsec_ssci(r.ssci));
  o.add(" salt: %s\n", rtslib_format_macsec_salt(r.salt));
  o.add(" sak: <encrypted>\n"); // the key itself is never printed
}

void secure_channel(Out &o, const gencfg_msg *m, const gencfg_secy_params &r) {
  header(o, m, r.ifd_index);
  o.add(" secure channel id: %s\n", rtslib_format_macsec_sci(r.sci));
  o.add(" direction: %s\n", rtslib_format_macsec_direction(r.direction));
  o.add(" encryption: %s\n", r.encryption ? "enabled" : "disabled");
  o.add(" flags: %x\n", r.flags);
  o.add(" cipher: %d\n", int32_t(r.cipher));
  o.add(" replay_protect_window_size: %d\n", int32_t(r.replay_protect_window_size));
  o.add(" max_frame_size: %d\n", int32_t(r.max_frame_size));
  o.add(" offset: %d\n", int(r.offset));
}

void association(Out &o, const gencfg_msg *m, const gencfg_sc_params &r) {
  header(o, m, r.ifd_index);
  // one identifier buffer: the transmit text is printed before the receive
  // one is formatted over it
  o.add(" tx secure channel id: %s\n", rtslib_format_macsec_sci(r.tx_sci));
  o.add(" rx secure channel id: %s\n", rtslib_format_macsec_sci(r.rx_sci));
}

void channel_enable(Out &o, const gencfg_msg *m, const gencfg_sc_enable &r) {
  header(o, m, r.ifd_index);
  o.add(" secure channel id: %s\n", rtslib_format_macsec_sci(r.sci));
  o.add(" status: %s\n", enable(r.status));
}

void filter(Out &o, const gencfg_msg *m, const gencfg_macsec_filter &r) {
  header(o, m, r.ifd_index);
  o.add(" filter direction: %s\n", rtslib_format_macsec_filter_direction(r.filter_direction));
  o.add(" filter type: %s\n", rtslib_format_macsec_filter_type(r.filter_type));
  o.add(" value: %s\n", rtslib_format_macsec_filter_value(r.filter_type, r.value));
  o.add(" priority: %d\n", int(r.priority));
  o.add(" action: %s\n", rtslib_format_macsec_filter_action(r.action));
}

void global_disable(Out &o, const gencfg_msg *m, const gencfg_global_disable &r) {
  o.add("\n minor-type: %s\n status: %s\n", name_of(m), enable(r.status));
}

void config_status(Out &o, const gencfg_msg *m, const gencfg_macsec_config_status &r) {
  header(o, m, r.ifd_index);
  o.add(" status: %s\n", enable(r.status));
  o.add(" fail-action: %s\n", r.fail_action ? "accept" : "discard");
}

void fail(Out &o, const gencfg_msg *m) {
  o.add(" minor-type: %s unable to IDL DECODE \n", name_of(m));
}

// By minor type; 0 and those above 7 print nothing.
const MinorRender kMinors[] = {
    nullptr,
    GENCFG_PAYLOAD(gencfg_interface_macsec, secure_association, fail),
    GENCFG_PAYLOAD(gencfg_secy_params, secure_channel, fail),
    GENCFG_PAYLOAD(gencfg_sc_params, association, fail),
    GENCFG_PAYLOAD(gencfg_sc_enable, channel_enable, fail),
    GENCFG_PAYLOAD(gencfg_macsec_filter, filter, fail),
    GENCFG_PAYLOAD(gencfg_global_disable, global_disable, fail),
    GENCFG_PAYLOAD(gencfg_macsec_config_status, config_status, fail),
};

} // namespace

extern "C" void rtslib_gencfg_format_macsec(const void *msg, char **cursor, int32_t *remaining) {
  render_minor(kMinors, msg, cursor, remaining);
}
