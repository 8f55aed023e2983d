// Generic-configuration payloads rendered by the dispatcher itself: interface
// sets (major 10), access-node control (26), analytics (67), telemetry
// agent (70), extended-port devices (76) and MAC+IP bindings (90). Each is
// decoded from the blob with no mask, released and freed on every path.
#include "fmt_internal.h"
#include "gencfg_decode.h"

#include <quarn/rts_format.h>

#include <cinttypes>
#include <cstring>

namespace quarn::rtsfmt {
namespace {

// The caller's cursor and room, appended to through rtslib_fill_format_buf.
using Out = Cursor;

// A byte string of a decoded record, printed with "%.*s"; absent is "(null)".
struct Str {
  // An int and not a size, because the precision of "%.*s" is read as an int.
  int len;
  const char *p;
};
Str str(const uint8_t *p, uint32_t n) {
  // 6 is the length of the text "(null)", and must follow it if the text changes. A present string
  // of length 0 prints as nothing instead.
  if (!p) return {6, "(null)"};
  return {slen(p, n), reinterpret_cast<const char *>(p)};
}

// The decode result is not looked at here, unlike in the other families: the line is printed from
// whatever the record holds.
void render_iflset(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), tlv_decode_iflset_blob_0, tlv_release_iflset_blob_0,
                [&](const iflset_blob &b, int32_t) {
                  // The lengths are bounded by the size of the fields, so a name that fills its
                  // field without a zero byte is not read past its end.
                  o.add(" iflset name: %.*s, index: %u, interface name: %.*s, devindex %u, "
                        "dynamic: %s",
                        slen(b.iflset_name, sizeof b.iflset_name),
                        reinterpret_cast<const char *>(b.iflset_name), b.iflset_index,
                        slen(b.interface_name, sizeof b.interface_name),
                        reinterpret_cast<const char *>(b.interface_name), unsigned(b.devindex),
                        b.dynamic ? "yes" : "no");
                });
}

void render_ancp(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), tlv_decode_ancp_msg_global_cfg_0, tlv_release_ancp_msg_global_cfg_0,
                [&](const ancp_msg_global_cfg &c, int32_t r) {
                  if (r > 0) o.add(" instance: %d", int32_t(c.instance));
                });
}

// The minor type picks the record type, so the wrong branch would decode the blob as another
// layout. Minors other than 1 and 2 print nothing, though the dispatcher still reports the message
// as handled.
void render_analytics(Out &o, const gencfg_msg *m) {
  if (m->minor_type == 1)
    gencfg_decode(gencfg_blob(m), tlv_decode_analytics_msg_global_cfg_0,
                  tlv_release_analytics_msg_global_cfg_0,
                  [&](const analytics_msg_global_cfg &c, int32_t r) {
                    if (r > 0)
                      o.add(" type=gbl_cfg: ts=%u tsint=%usec qs=%u qsint=%umsec lth=%u ltl=%u "
                            "dth=%u dtl=%u",
                            unsigned(c.ts), unsigned(c.tsint), unsigned(c.qs), unsigned(c.qsint),
                            c.lth, c.ltl, c.dth, c.dtl);
                  });
  else if (m->minor_type == 2)
    gencfg_decode(
        gencfg_blob(m), tlv_decode_analytics_msg_ifd_cfg_0, tlv_release_analytics_msg_ifd_cfg_0,
        [&](const analytics_msg_ifd_cfg &c, int32_t r) {
          if (r > 0)
            o.add(" type=ifd_cfg: ifd_idx=%u ts=%u qm=%u lth=%u ltl=%u dth=%u dtl=%u",
                  unsigned(c.ifd_idx), unsigned(c.ts), unsigned(c.qm), c.lth, c.ltl, c.dth, c.dtl);
        });
}

void render_telemd(Out &o, const gencfg_msg *m) {
  // Minors 0 and 1 share one record type; larger ones end here before anything is decoded.
  if (m->minor_type > 1) return;
  gencfg_decode(gencfg_blob(m), tlv_decode_telemd_msg_sensor_counter_cfg_0,
                tlv_release_telemd_msg_sensor_counter_cfg_0,
                [&](const telemd_msg_sensor_counter_cfg &c, int32_t r) {
                  if (r > 0)
                    o.add(" type=counter_cfg: id=%" PRId64 ", flags=0x%x", int64_t(c.id), c.flags);
                });
}

// A list of interface names under its count line; names end at their first
// zero byte or after the 60 bytes of the field.
template <typename T> void name_list(Out &o, const char *what, const T *elems, uint32_t count) {
  // A count without an array is taken as 0, which keeps the loop from following a null pointer and
  // makes the printed number agree with the list. With 0 the count line still appears, but no
  // heading.
  uint32_t n = elems ? count : 0;
  o.add("\nnumber of %s:  %u", what, n);
  if (!n) return;
  o.add("\nlist of %s\n-------------------------", what);
  for (uint32_t i = 0; i < n; i++)
    o.add("\n%.*s", slen(elems[i].interface_name, sizeof elems[i].interface_name),
          reinterpret_cast<const char *>(elems[i].interface_name));
}

void hex_list(Out &o, const char *title, const uint32_t *v, uint32_t count) {
  // Unlike name_list, an empty list leaves no trace, not even its title.
  if (!v || !count) return;
  o.add("\n%s\n-------------------------", title);
  // Values print without padding, so 0x0a000001 appears as a000001.
  for (uint32_t i = 0; i < count; i++)
    o.add("\n%x", v[i]);
}

void render_ep_device(Out &o, const gencfg_msg *m) {
  gencfg_decode(
      gencfg_blob(m), tlv_decode_ep_device_0, tlv_release_ep_device_0,
      [&](const ep_device &d, int32_t r) {
        // Only the single fields depend on a successful decode; the lists further down are outside
        // this condition.
        if (r > 0) {
          // These point into the decoded record, which is released after the callback, so they
          // must be printed within it.
          Str model = str(d.model, d.model_len), serial = str(d.serial_number, d.serial_number_len),
              alias = str(d.alias, d.alias_len);
          uint32_t a = d.inband_lb_addr;
          char addr[16];
          // The top byte comes first: 0x0a000001 becomes 10.0.0.1.
          snprintf(addr, sizeof addr, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                   a & 0xff);
          const uint8_t *s = d.system_id;
          o.add("\nSATD minor type:      %d\nslot:                 %d\nmodel:                %.*s"
                "\nserial number:        %.*s\nalias:                %.*s"
                "\nstate:                %d"
                "\nsystem id:            %02x:%02x:%02x:%02x:%02x:%02x"
                "\nredundancy group id:  %d\nmcast replication:    %d"
                "\nstat port number:     %d\namd port number:      %d"
                "\ncpd port number:      %d\nep connectivity:      %d"
                "\ninband lb addr:       %s",
                int(m->minor_type), int(d.slot), model.len, model.p, serial.len, serial.p,
                alias.len, alias.p, int32_t(d.state), s[0], s[1], s[2], s[3], s[4], s[5],
                int32_t(d.redundancy_group_id), int(d.mcast_replication), int(d.stat_port_number),
                int(d.amd_port_number), int(d.cpd_port_number), int32_t(d.ep_connectivity), addr);
        }
        // the lists of what was decoded, whether or not the decode succeeded
        name_list(o, "cascade interfaces configured", d.cascades_configured,
                  d.cascades_configured_count);
        name_list(o, "cascade interfaces operational", d.cascades_operational,
                  d.cascades_operational_count);
        name_list(o, "uplink interfaces", d.uplinks, d.uplinks_count);
        hex_list(o, "List of EVPN Member IPs", d.evpn_member_ips, d.evpn_member_ips_count);
        hex_list(o, "List of EVPN Member Chassis IDs", d.evpn_member_chassis_ids,
                 d.evpn_member_chassis_ids_count);
      });
}

// Minor 0 is the device and 1 the interface record. Other minors print an explicit unknown line,
// where the analytics and telemetry renderers stay silent.
void render_ep(Out &o, const gencfg_msg *m) {
  if (m->minor_type == 0)
    render_ep_device(o, m);
  else if (m->minor_type == 1)
    gencfg_decode(gencfg_blob(m), tlv_decode_ep_interface_0, tlv_release_ep_interface_0,
                  [&](const ep_interface &e, int32_t r) {
                    // Only the number of interfaces is printed, not their names, and it is 0 when
                    // the array is absent.
                    if (r > 0)
                      o.add("\nSATD minor type:      %d\nslot:                 %d"
                            "\nnumber of interfaces: %u",
                            int(m->minor_type), int(e.slot), e.interfaces ? e.interfaces_count : 0);
                  });
  else
    o.add("\nSATD minor type = [UNKNOWN]");
}

void render_mac_ip(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), tlv_decode_gencfg_mac_ip_0, tlv_release_gencfg_mac_ip_0,
                [&](const gencfg_mac_ip &b, int32_t r) {
                  // Only a negative result stops the line; a result of 0 still prints, where the
                  // other renderers that test it ask for more than 0.
                  if (r < 0) return;
                  // Starts empty because minors other than 1 and 2 format no address; their line
                  // then reads "IP: , MAC: ...".
                  char ip[RTSLIB_FMT_TEXT_LEN] = "";
                  if (m->minor_type == 1)
                    rtslib_format_prefix_n(ip, sizeof ip, b.ip_addr, 4, 32, 2, 0);
                  else if (m->minor_type == 2)
                    rtslib_format_prefix_n(ip, sizeof ip, b.ip_addr, 16, 128, 28, 0);
                  // Octets print without leading zeros, so 00:1b:0a:ff:0e:05 appears as
                  // 0:1b:a:ff:e:5.
                  const uint8_t *a = b.mac;
                  o.add("IP: %s, MAC: %x:%x:%x:%x:%x:%x BD %u IFL index %u", ip, a[0], a[1], a[2],
                        a[3], a[4], a[5], unsigned(b.bd_index), b.ifl_index);
                });
}

using Render = void (*)(Out &, const gencfg_msg *);
// One row for each major type handled here. A new family needs only its renderer and a row, as the
// search below runs over the whole table.
constexpr struct {
  uint16_t major;
  Render render;
} kFamilies[] = {{10, render_iflset}, {26, render_ancp}, {67, render_analytics},
                 {70, render_telemd}, {76, render_ep},   {90, render_mac_ip}};

} // namespace

// Returns true when the major type has a row, even if the renderer printed nothing, for example on
// a failed decode. On false the cursor and room are unchanged, so the caller can go on to print
// the message in another way.
bool gencfg_payload_render(const void *msg, char **cursor, int32_t *remaining) {
  if (!msg || !cursor || !remaining) return false;
  auto *m = static_cast<const gencfg_msg *>(msg);
  for (const auto &f : kFamilies)
    if (f.major == m->major_type) {
      // Holds the caller's own pointers, so what the renderer appends moves the caller's cursor
      // and reduces its room directly, with nothing to copy back.
      Out o{cursor, remaining};
      f.render(o, m);
      return true;
    }
  return false;
}

} // namespace quarn::rtsfmt
