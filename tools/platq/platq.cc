// platq: calls the platform identity functions by name.
//   platq [--prefix DIR] [--caps k=v,...] FUNCTION [ARGS...] [FUNCTION ...]
// A function name followed by more arguments than it takes is called again
// for each further group. Results are printed on one line.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platq.h"
#include "quarn/hwattr.h"
#include "quarn/mchassis.h"
#include "quarn/mcontrol.h"
#include "quarn/nmchassis.h"
#include "quarn/path_table.h"
#include "quarn/product.h"
#include "quarn/sysctl.h"
#include "quarn/tnp.h"

namespace {

using platq::Args;
using platq::BadArg;
using platq::Cmd;
using platq::I;
using platq::num;
using platq::U;

// Lets a shell call platform library functions by name and see the results as text. commands()
// builds a map from each name to an argument count and a lambda that converts the words, makes the
// call and formats what comes back. main applies the options first, since they set up state the
// functions may read, then uses the same map to split the remaining words into calls. Results are
// gathered and printed together at the end, so an error part way prints no results, although the
// earlier calls have already run.
std::string d(long long v) {
  return std::to_string(v);
}
// Fixed width with leading zeros, so 1 prints as 0x00000001. The text is ten characters and fits b
// with its terminator.
std::string x(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08" PRIx32, v);
  return b;
}
// Building a std::string from a null pointer is undefined, so null becomes the text "(null)".
// Every string result that may be null has to go through here.
std::string s(const char *t) {
  return t ? t : "(null)";
}
// Reads exactly six bytes, so the caller must have filled all of them. The octets are separated by
// spaces and take 17 characters.
std::string hw(const uint8_t *a) {
  char b[32];
  snprintf(b, sizeof b, "%02x %02x %02x %02x %02x %02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// Expands to one map entry for a function without arguments. The key is the function's own name
// through #f, so the word typed and the function called cannot drift apart. The cast to long long
// keeps the sign, so an int result of -1 prints as -1.
#define D0(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      0, [](const Args &) { return d((long long)f()); }                                            \
    }                                                                                              \
  }
// Like D0 but widened without a sign: a 32-bit result with all bits set prints as 4294967295 and
// not as -1.
#define U0(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      0, [](const Args &) { return d((unsigned long long)f()); }                                   \
    }                                                                                              \
  }
// For functions returning C strings; s() turns a null result into "(null)".
#define S0(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      0, [](const Args &) { return s(f()); }                                                       \
    }                                                                                              \
  }
// The argument count of 1 makes main call the entry once per word, so each lambda call finds
// exactly one positional argument at a[0]. A word that is no number ends up in main's BadArg
// handler.
#define D1(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      1, [](const Args &a) { return d((long long)f(I(a[0]))); }                                    \
    }                                                                                              \
  }
// Argument and result are both unsigned here, which suits ids and masks that may use the top bit.
#define U1(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      1, [](const Args &a) { return d((unsigned long long)f(U(a[0]))); }                           \
    }                                                                                              \
  }
// Takes a signed number and returns text, for lookups by model number or id; a lookup that gives
// null prints as "(null)".
#define S1(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      1, [](const Args &a) { return s(f(I(a[0]))); }                                               \
    }                                                                                              \
  }
// main hands over two words at a time, so the words 1 2 3 4 become f(1, 2) and then f(3, 4).
#define D2(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      2, [](const Args &a) { return d((long long)f(I(a[0]), I(a[1]))); }                           \
    }                                                                                              \
  }
// For addresses and slot values that are easier to read in hex. The result passes through the
// uint32_t parameter of x(), so it prints as eight digits.
#define X0(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      0, [](const Args &) { return x(f()); }                                                       \
    }                                                                                              \
  }
// Takes an unsigned argument and prints the result in hex, as used for functions that build an
// address from a number.
#define X1(f)                                                                                      \
  {                                                                                                \
#f, {                                                                                          \
      1, [](const Args &a) { return x(f(U(a[0]))); }                                               \
    }                                                                                              \
  }

// Every key here is also a reserved word on the command line, because main ends a call's arguments
// at the next known name. Adding an entry therefore stops that word from being passed as an
// argument. Functions with output parameters, string arguments or no return value do not fit the
// macros and are written out as lambdas.
std::map<std::string, Cmd> commands() {
  std::map<std::string, Cmd> m = {
      // Product table.
      {"product_id_series",
       {0,
        [](const Args &) {
          product_info_t *r = product_info_data();
          return d(r->product_id) + " " + d(r->series);
        }}},
      {"product_row",
       {0,
        [](const Args &) {
          product_info_t *r = product_info_data();
          char b[512];
          // The temporary strings from s() live until the end of this full expression, so their
          // c_str() pointers stay valid during the call. Text longer than b is cut, not overrun.
          snprintf(b, sizeof b, "%u %u %u %u %s %s %u %u %u %u %u", r->product_id, r->model_id,
                   r->series, r->product_line, s(r->model_name).c_str(), s(r->floppy).c_str(),
                   r->router_fpc_slots, r->chassis_fpc_slots, r->pics, r->res, r->chassis);
          return std::string(b);
        }}},
      {"product_infop_is_table_row",
       {0,
        [](const Args &) {
          product_info_t *r = product_info_data();
          // Tells whether the current row points into the static table or at storage elsewhere.
          // Prints 1 or 0; the end pointer is one past the last row and does not count.
          return d(r >= product_info_table && r < product_info_table + PRODUCT_INFO_TABLE_ROWS);
        }}},
      {"product_info_bymodel",
       {1,
        [](const Args &a) {
          product_info_t *r = product_info_bymodel(I(a[0]));
          // The lookup can find nothing, so the row is tested before its name is read. A found row
          // without a name prints the same "(null)".
          return r ? s(r->model_name) : std::string("(null)");
        }}},
      {"product_model_byname",
       {1, [](const Args &a) { return d(product_model_byname(a[0].c_str())); }}},
      S1(product_get_model_desc),
      S1(product_get_model_name),
      S1(product_get_product_line),
      S1(product_get_os_pline),
      S0(product_get_os),
      D0(product_model_or_base_model),
      S0(get_product_name),
      S0(get_product_model_name),
      S0(get_re_name),
      {"product_model_change_fix",
       {0,
        [](const Args &) {
          // Called for its effect; the id is read afterwards to show what the fix left in place.
          product_model_change_fix();
          return d(product_info_data()->product_id);
        }}},
      D0(router_is_ktxsme),
      D0(router_is_lseries),
      D0(product_is_hyseries_ng),
      D0(product_is_hyseries),
      D0(product_is_ozseries_fixed_ng),
      D0(product_is_ozseries_ng),
      D0(product_is_ozseries),
      D0(product_is_hyseries_standalone),
      D0(product_is_hyseries_si),
      D0(product_is_hyseries_si_or_l2ng),
      D0(product_is_hyseries_ine_tor),
      D0(product_is_hyseries_sine),
      D0(product_is_hyseries_nw_ine),
      D0(router_supports_stp),
      D0(router_supports_hw_split_horizon),
      D0(router_is_fabric_disable_grant_bypass),
      D0(product_switching_family_simulation),
      D0(crv_check_zyk_mode),
      D0(get_product_sub_type),
      D0(zyk_sub_model_is_routing),
      D0(zyk_sub_model_is_switching),
      D0(zyk_sub_model_is_security),
      D0(zyk_sub_model_is_routing_edge),
      D0(crv_check_attrib),
      D0(zyk_sub_model_is_routing_fixed),
      D0(get_re_role),
      D0(get_re_type),
      D0(get_re_slotid),
      D0(get_lc_slotid),
      D0(get_chassis_customerid),
      D0(get_re_installed_memory),
      D0(is_cvinstall_ggsn),
      D0(product_console_redirect_disabled),
      D0(router_enhanced_bbe_support),
      D0(router_chassis_network_services_value),
      D0(router_is_ip_control_plane),
      D0(router_ports_per_lc),
      D0(router_lcs_per_nic),
      U0(router_max_pfe_per_fpc),
      U0(quarn_product_info_get_router_max_fpc_slots),
      U0(quarn_product_info_get_chassis_max_fpc_slots),
      X0(quarn_product_info_get_router_min_virtual_fpc_slot),
      X0(quarn_product_info_get_router_max_virtual_fpc_slot),
      D0(quarn_product_info_is_virtual_fpc_enabled),
      D0(router_usp_is_l2mode),
      D0(is_prod_virtual),
      D0(is_usf_mode),
      // TNP addresses.
      U0(tnp_get_cid),
      U0(tnp_get_psdid),
      U1(tnp_addr_get_cid),
      U1(tnp_addr_get_node),
      {"tnp_addr_set_user_cid",
       {2, [](const Args &a) { return x(tnp_addr_set_user_cid(U(a[0]), U(a[1]))); }}},
      X1(tnp_addr_set_cid),
      // Chassis core.
      D0(mchassis_get_local_member_id),
      D0(mchassis_get_sd_root_domain_id),
      U0(mchassis_vm_mode),
      D0(mchassis_other_re_present),
      D0(mchassis_get_ore_slot),
      D0(mchassis_get_re_slot),
      D0(mchassis_get_router_max_lcc_slots),
      U0(mchassis_get_router_max_fpc_slots),
      {"mchassis_is_virtual_chassis_large",
       {0,
        [](const Args &) {
          // Starts at 0 so that a definite number prints even if the call leaves it alone.
          uint32_t n = 0;
          // Kept as its own statement: within one expression the order of reading n and making the
          // call would not be fixed.
          int r = mchassis_is_virtual_chassis_large(&n);
          return d(r) + " " + d(n);
        }}},
      U1(mchassis_get_vc_member_product_model),
      D1(mchassis_vc_member_is_external_re),
      D0(mchassis_is_zyk_vc_capable),
      D0(mchassis_is_zyk_modular_chassis),
      U0(mchassis_get_chassis_id),
      D0(mchassis_is_single_by_cid),
      D0(mchassis_is_single),
      D0(mchassis_lcc_slot_num_min),
      D0(mchassis_lcc_slot_num_max),
      D1(mchassis_lcc_slot_num_is_valid),
      U0(mchassis_lcc_cid_min),
      U0(mchassis_lcc_cid_max),
      U1(mchassis_lcc_cid_is_valid),
      D0(mchassis_is_lcc),
      U1(mchassis_lcc_cid_to_lcc_slot_num),
      D1(mchassis_lcc_slot_num_to_lcc_cid),
      D0(mchassis_get_lcc_number),
      D0(mchassis_cluster_node_id),
      D0(mchassis_cluster_primary_node_id),
      D1(mchassis_lcc_is_present),
      D1(mchassis_lcc_both_res_are_present),
      D0(mchassis_get_lcc_presence_mask),
      {"mchassis_lcc_get_re_state",
       {1,
        [](const Args &a) {
          int r0, r1;
          mchassis_lcc_get_re_state(I(a[0]), &r0, &r1);
          return d(r0) + " " + d(r1);
        }}},
      D0(mchassis_reset_lcc_presence),
      D2(mchassis_set_lcc_presence),
      D0(mchassis_sd_get_mode_sysctl),
      D0(mchassis_is_psd),
      D0(mchassis_is_rsd),
      D0(mchassis_is_system_domain),
      D0(mchassis_is_rsd_or_standalone_chassis),
      D0(mchassis_get_local_psd_id),
      D1(mchassis_psd_is_present),
      D0(mchassis_rsd_is_present),
      D0(mchassis_is_scc),
      D0(mchassis_is_sce),
      D0(mchassis_is_switch_chassis),
      D0(mchassis_is_lcc_master),
      D0(mchassis_is_scc_or_lcc),
      D0(mchassis_get_max_sfb_slots),
      D0(mchassis_get_max_cb_slots),
      U0(mchassis_get_max_fpc_slots_per_lcc),
      {"mchassis_get_cid_from_fpc",
       {1, [](const Args &a) { return d(mchassis_get_cid_from_fpc(I(a[0]))); }}},
      {"mchassis_scc_fpc_slot_to_lcc_fpc_slot",
       {1,
        [](const Args &a) {
          // The local s hides the helper s() inside this lambda, so only d() can format here. A
          // failed conversion prints a single -1 in place of the two slots.
          int l = 0, s = 0;
          if (mchassis_scc_fpc_slot_to_lcc_fpc_slot(I(a[0]), &l, &s) != 0) return std::string("-1");
          return d(l) + " " + d(s);
        }}},
      D2(mchassis_lcc_fpc_slot_to_scc_fpc_slot),
      {"mchassis_global_fpc_slot_to_local_fpc_slot",
       {1,
        [](const Args &a) {
          int c = 0, s = 0;
          // Zero means success. Failure prints one word where success prints two, so the output of
          // several calls does not line up in fixed pairs.
          if (mchassis_global_fpc_slot_to_local_fpc_slot(I(a[0]), &c, &s) != 0)
            return std::string("-1");
          return d(c) + " " + d(s);
        }}},
      D2(mchassis_local_fpc_slot_to_global_fpc_slot),
      D0(mchassis_is_virtual_chassis),
      D0(mchassis_is_virtual_chassis_mixed_mode),
      D0(mchassis_is_vc_master),
      D0(mchassis_are_vc_members_fpcs),
      D0(mchassis_is_vdcf_root),
      {"set_vdcf_root_bsd",
       {1,
        [](const Args &a) {
          // The setter is followed by a read of the flag, so the output shows the state the
          // library now reports and not just the argument.
          set_vdcf_root_bsd(I(a[0]));
          return d(mchassis_is_vdcf_root());
        }}},
      D0(mchassis_is_service_unit),
      D0(mchassis_get_service_unit_id),
      X1(mchassis_service_unit0_tnp_addr),
      D0(mchassis_get_service_unit_pfes_per_fpc),
      // Node-virtualisation chassis.
      D0(nmchassis_setup_capabilities),
      {"nmchassis_default_capabilities_setup",
       {0,
        [](const Args &) {
          // There is no result to show, so a constant 0 is printed to keep one output word per
          // call.
          nmchassis_default_capabilities_setup();
          return d(0);
        }}},
      {"nmchassis_update_capabilities",
       {0,
        [](const Args &) {
          // Passes a copy of the current record, or a zeroed one when none is set yet. The update
          // then never receives the very object that nmchassis_cap_p points at.
          nmchassis_caps_t c = nmchassis_cap_p ? *nmchassis_cap_p : nmchassis_caps_t{};
          return d(nmchassis_update_capabilities(&c));
        }}},
      D1(nmchassis_set_vc_member_id),
      D1(nmchassis_set_protocol_group),
      D1(nmchassis_set_protocol_subgroup),
      D0(nmchassis_get_protocol_group),
      D0(nmchassis_get_protocol_subgroup),
      D0(nmchassis_is_mc_virtual_chassis),
      D0(nmchassis_is_mc_switch_virtual_chassis),
      D0(nmchassis_is_mc_router_virtual_chassis),
      D0(nmchassis_is_mc_switch_vc),
      D0(nmchassis_is_mc_router_vc),
      D0(nmchassis_is_protocol_group1),
      D0(nmchassis_cluster_is_enabled),
      D0(nmchassis_is_quillon),
      D0(nmchassis_is_vkr),
      D0(nmchassis_is_vkr_sfc),
      D0(nmchassis_is_vkr_lcc),
      D0(nmchassis_is_lcc_mc_group_none),
      D0(nmchassis_is_lcc),
      D0(nmchassis_is_sfc),
      D0(nmchassis_is_scc),
      D0(nmchassis_is_switch_chassis),
      D0(nmchassis_is_re_protocol_blank),
      D0(nmchassis_is_re_protocol_master),
      D0(nmchassis_is_re_protocol_backup),
      D0(nmchassis_is_re_protocol_lcc),
      D0(nmchassis_get_re_protocol_mode),
      {"nmchassis_re_protocol_mode_name",
       {1,
        [](const Args &a) {
          // Zeroed first, so if the call writes nothing the result is an empty string and not
          // stray bytes. The call is given no size, so a name must fit 15 characters and the
          // terminator.
          char b[16] = {};
          nmchassis_re_protocol_mode_name(I(a[0]), b);
          return std::string(b);
        }}},
      D0(nmchassis_is_ch_pwr_overshoot),
      D0(nmchassis_get_max_chassis),
      U0(nmchassis_get_router_max_fpc_slots),
      U0(nmchassis_get_max_fpc_slot),
      U0(nmchassis_get_max_lcc),
      U0(nmchassis_get_max_dest),
      U0(nmchassis_get_max_chassis_id),
      U0(nmchassis_get_max_logical_fpc_slots_per_chassis),
      U0(nmchassis_get_max_global_fpc_slot),
      U0(nmchassis_get_local_chassis_id),
      U0(nmchassis_get_local_chassis_slot_number),
      U0(nmchassis_get_vc_member_id),
      U0(nmchassis_get_chassis_presence_mask),
      U0(nmchassis_get_cluster_id),
      U0(nmchassis_get_ext_cluster_id),
      S1(nmchassis_get_cluster_tnp_name),
      U1(nmchassis_logical_id_to_chassis_id),
      U1(nmchassis_chassis_id_to_logical_id),
      {"nmchassis_make_chassis_tnp_addr",
       {2, [](const Args &a) { return x(nmchassis_make_chassis_tnp_addr(U(a[0]), U(a[1]))); }}},
      X1(nmchassis_make_primary_tnp_addr),
      X1(nmchassis_make_local_tnp_addr),
      D1(nmchassis_global_fpc_slot_to_chassis_id),
      D1(nmchassis_global_fpc_slot_to_chassis_slot),
      D1(nmchassis_global_fpc_slot_to_local_fpc_slot),
      {"nmchassis_global_fpc_slot_to_chassis_info",
       {1,
        [](const Args &a) {
          // Both start at 0, and that is what prints if the call fills in neither. No failure is
          // reported here, unlike mchassis_global_fpc_slot_to_local_fpc_slot above.
          int c = 0, l = 0;
          nmchassis_global_fpc_slot_to_chassis_info(I(a[0]), &c, &l);
          return d(c) + " " + d(l);
        }}},
      D1(nmchassis_is_local_fpc_slot),
      D2(nmchassis_local_fpc_slot_to_global_fpc_slot),
      D2(nmchassis_is_chassis_slot_number_valid),
      D2(nmchassis_chassis_slot_number_to_chassis_id),
      D0(nmchassis_get_sd_mode),
      D0(nmchassis_is_system_domain),
      D0(nmchassis_is_rsd),
      D0(nmchassis_is_psd),
      D0(nmchassis_get_local_psd_id),
      D0(nmchassis_rsd_is_present),
      D1(nmchassis_psd_is_present),
      D0(nmchassis_ui_is_primary_chassis),
      D0(nmchassis_ui_is_secondary_chassis),
      U0(nmchassis_get_chassis_id),
      D0(nmchassis_is_single_by_cid),
      D0(nmchassis_is_sce),
      D0(nmchassis_is_single),
      D0(nmchassis_is_rsd_or_standalone_chassis),
      D0(nmchassis_is_rsd_or_standalone_chassis_or_psd),
      D0(nmchassis_is_virtual_chassis),
      D0(nmchassis_get_local_member_id),
      D0(nmchassis_is_vc_master),
      D0(nmchassis_is_vc_backup),
      D0(nmchassis_is_generic_protocol_master),
      D0(nmchassis_is_generic_protocol_backup),
      D0(nmchassis_is_vc_or_single_re_protocol_master),
      D0(nmchassis_is_vc_or_single_re_protocol_backup),
      D0(nmchassis_ui_is_switch_chassis_master),
      D1(nmchassis_ui_lcc_is_present),
      D0(nmchassis_is_single_member_vc),
      D0(nmchassis_get_sd_root_domain_id),
      D0(nmchassis_is_tissu_enabled),
      {"nmchassis_set_gnf_af_capable_fpc_mask",
       {2,
        [](const Args &a) { return d(nmchassis_set_gnf_af_capable_fpc_mask(U(a[0]), U(a[1]))); }}},
      D2(nmchassis_set_gnf_af_capable_fpc_slot),
      {"nmchassis_set_gnf_fpc_mask",
       {3, [](const Args &a) { return d(nmchassis_set_gnf_fpc_mask(I(a[0]), U(a[1]), U(a[2]))); }}},
      {"nmchassis_get_gnf_fpc_mask",
       {1,
        [](const Args &a) {
          uint32_t m[2] = {0, 0};
          // This getter returns nonzero on success, the reverse of most calls with output
          // parameters here. No mask prints as a single 0, while a mask of zero prints as two hex
          // words.
          if (!nmchassis_get_gnf_fpc_mask(I(a[0]), m)) return std::string("0");
          return x(m[0]) + " " + x(m[1]);
        }}},
      {"nmchassis_get_bsys_fpc_gnf_id",
       {1,
        [](const Args &a) {
          uint8_t id = 0;
          // Nonzero means an owner was found. The id is a uint8_t, so -1 cannot be mistaken for
          // one.
          if (!nmchassis_get_bsys_fpc_gnf_id(I(a[0]), &id)) return std::string("-1");
          return d(id);
        }}},
      {"nmchassis_set_gnf_config_mask",
       {1, [](const Args &a) { return d(nmchassis_set_gnf_config_mask(U(a[0]))); }}},
      D2(nmchassis_set_gnf_config_status),
      D1(nmchassis_is_gnf_configured),
      {"nmchassis_get_platform_attr",
       {2,
        [](const Args &a) {
          char b[1025];
          // The buffer is turned into a string only after a return of 0, since it is not
          // initialised and may hold nothing usable after a failure.
          if (nmchassis_get_platform_attr(a[0].c_str(), a[1].c_str(), b, sizeof b) != 0)
            return std::string("-1");
          return std::string(b);
        }}},
      {"nmchassis_write_platform_attr",
       {3,
        [](const Args &a) {
          return d(nmchassis_write_platform_attr(a[0].c_str(), a[1].c_str(), a[2].c_str()));
        }}},
      D0(nmchassis_is_node_virt_platform),
      D0(nmchassis_get_node_virt_slot),
      {"nmchassis_get_hosts_address",
       {2,
        [](const Args &a) {
          char b[64];
          // The same rule as for the platform attribute: b is read only when the call reports 0.
          if (nmchassis_get_hosts_address(a[0].c_str(), a[1].c_str(), b, sizeof b) != 0)
            return std::string("-1");
          return std::string(b);
        }}},
      {"nmchassis_get_node_virt_address",
       {1,
        [](const Args &a) {
          char b[32];
          // The call fills b and also returns the address as a number, so it has to finish before
          // the line below reads b.
          uint32_t v = nmchassis_get_node_virt_address(a[0].c_str(), b, sizeof b);
          return std::string(b) + " " + x(__builtin_bswap32(v));
        }}},
      // Mastership.
      {"mcontrol_re_get_state",
       {0,
        [](const Args &) {
          int v = -1;
          int rc = mcontrol_re_get_state(&v);
          // A failure and a stored state of -1 print the same text, so the two cannot be told
          // apart from the output.
          return rc == 0 ? d(v) : std::string("-1");
        }}},
      D0(mcontrol_re_set_master),
      D0(mcontrol_re_set_backup),
      D0(mcontrol_re_is_master),
      D0(mcontrol_re_is_backup),
      D0(mcontrol_is_fpc),
      D1(mcontrol_re_set_keepalive_sysctl),
      D0(mcontrol_get_re_role),
      D0(mcontrol_re_is_mastership_timedout),
      D0(mcontrol_re_is_master_reboot_required),
      D0(mcontrol_re_is_master_reboot_pending),
      D0(is_local_switchover_slave),
      D0(is_switchover_slave),
      D0(mcontrol_is_global_chassis),
      D0(mcontrol_is_switch_chassis),
      D0(mcontrol_re_is_local_master),
      D0(is_multichassis_lcc_master),
      D0(mcontrol_re_is_global_master),
      D0(mcontrol_get_protocol_mode),
      D0(mcontrol_get_linecard_mode),
      {"mcontrol_get_re_cap",
       {0,
        [](const Args &) {
          mcontrol_re_cap_t c;
          mcontrol_get_re_cap(&c);
          return d(c.protocol_mode) + " " + d(c.linecard_mode) + " " + d(c.is_master);
        }}},
      D0(local_failover_is_configured),
      D0(local_failover_is_ready),
      D1(local_failover_set_state),
      D1(local_failover_set_error),
      D0(multichassis_is_configured),
      D0(multichassis_is_ready),
      D1(multichassis_set_state),
      D1(multichassis_set_error),
      D0(failover_is_configured),
      D0(failover_is_ready),
      D1(failover_set_state),
      D1(failover_set_error),
      D0(failover_is_local_slave_peer_gres_ready),
      D1(failover_set_local_slave_ready_status),
      D0(failover_is_slave_peer_gres_ready),
      D1(failover_set_slave_ready_status),
      D0(failover_slave_peer_cleanup_complete),
      D1(failover_set_slave_completed_cleanup),
      D0(mcontrol_re_is_failover_ready),
      D0(mcontrol_re_is_slave_peer_state_sync_ok),
      D0(mcontrol_re_is_slave_peer_gres_ready),
      D0(mcontrol_re_is_pfes_gres_ready),
      D0(mcontrol_re_is_gres_ready),
      {"repl_is_configured",
       {1, [](const Args &a) { return d(repl_is_configured(a[0].c_str())); }}},
      {"repl_is_ready", {1, [](const Args &a) { return d(repl_is_ready(a[0].c_str())); }}},
      {"repl_get_state",
       {1,
        [](const Args &a) {
          int v = -1;
          // The condition of ?: is complete before either branch runs, so v is read after the call
          // has filled it.
          return repl_get_state(a[0].c_str(), &v) == 0 ? d(v) : std::string("-1");
        }}},
      {"repl_get_error",
       {1,
        [](const Args &a) {
          int v = -1;
          return repl_get_error(a[0].c_str(), &v) == 0 ? d(v) : std::string("-1");
        }}},
      {"repl_set_state",
       {2, [](const Args &a) { return d(repl_set_state(a[0].c_str(), I(a[1]))); }}},
      {"repl_set_error",
       {2, [](const Args &a) { return d(repl_set_error(a[0].c_str(), I(a[1]))); }}},
      {"mchassis_get_mcluster_context",
       {0,
        [](const Args &) {
          mcluster_context_t c;
          int rc = mchassis_get_mcluster_context(&c);
          return d(rc) + " " + d(c.in_force) + " " + d(c.protocol_mode) + " " + d(c.primary_node) +
                 " " + d(c.nodes) + " " + d(c.slots_per_node) + " " + x(c.node_presence);
        }}},
      {"product_info_fix",
       {0,
        [](const Args &) {
          // The result is dropped: this call is made for its effect on the library's state before
          // the fix runs. The name is then fetched afresh, so it shows the row as the fix left it.
          product_info_data();
          product_info_fix();
          return s(product_info_data()->model_name);
        }}},
      {"parse_hwaddr",
       {1,
        [](const Args &a) {
          uint8_t b[6];
          // A parse error prints a word and not a number; b is read only when all six bytes have
          // been set.
          if (mcontrol_parse_hwaddr(a[0].c_str(), b) != 0) return std::string("error");
          return hw(b);
        }}},
      {"get_other_re_fxp0_hwaddr",
       {0,
        [](const Args &) {
          uint8_t b[6];
          // Here 0 means no address was found, the opposite of mcontrol_parse_hwaddr just above.
          if (!get_other_re_fxp0_hwaddr(b)) return std::string("0");
          return hw(b);
        }}},
  };
  // State and error getters of the replication kinds.
  struct {
    const char *name;
    // The functions listed share this signature and return 0 on success, which lets one lambda
    // serve them all. A getter with another convention must not be added to the list.
    int (*fn)(int *);
  } outs[] = {{"local_failover_get_state", local_failover_get_state},
              {"local_failover_get_error", local_failover_get_error},
              {"multichassis_get_state", multichassis_get_state},
              {"multichassis_get_error", multichassis_get_error},
              {"failover_get_state", failover_get_state},
              {"failover_get_error", failover_get_error}};
  for (auto &o : outs) {
    // Copies the function pointer because o refers into outs, a local array that is gone once
    // commands() returns. A lambda holding o by reference would dangle by the time main calls it.
    auto fn = o.fn;
    // Assigning through operator[] adds the name, or replaces an entry already there; the
    // initialiser list above would instead have kept the first of two equal keys.
    m[o.name] = {0, [fn](const Args &) {
                   int v = -1;
                   return fn(&v) == 0 ? d(v) : std::string("-1");
                 }};
  }
  return m;
}

// --caps k=v,...: the chassis capability record for the kernel table.
bool build_caps(const std::string &desc) {
  // Maps each key to its byte offset in the record and its width in bytes. "flags" and "subgroup"
  // share one offset, so when both are given the later one on the command line wins.
  static const std::map<std::string, std::pair<int, int>> fields = {
      {"group", {NMCAPS_PROTOCOL_GROUP, 4}},
      {"role", {NMCAPS_CHASSIS_ROLE, 4}},
      {"cluster", {NMCAPS_CLUSTER_ID, 1}},
      {"ext_cluster", {NMCAPS_EXT_CLUSTER_ID, 1}},
      {"max_slot", {NMCAPS_MAX_FPC_SLOT, 4}},
      {"slots", {NMCAPS_FPC_SLOTS, 4}},
      {"flags", {NMCAPS_FLAGS, 4}},
      {"mode", {NMCAPS_RE_PROTOCOL_MODE, 1}},
      {"presence", {NMCAPS_PRESENCE_MASK, 8}},
      {"first", {NMCAPS_FIRST_CHASSIS_ID, 4}},
      {"chassis", {NMCAPS_NUM_CHASSIS, 4}},
      {"local", {NMCAPS_LOCAL_CHASSIS_ID, 4}},
      {"sd_flags", {NMCAPS_SD_FLAGS, 4}},
      {"dest", {NMCAPS_MAX_DEST, 4}},
      {"overshoot", {NMCAPS_PWR_OVERSHOOT, 4}},
      {"sd_mode", {NMCAPS_SD_MODE, 4}},
      {"psd", {NMCAPS_LOCAL_PSD_ID, 4}},
      {"subgroup", {NMCAPS_FLAGS, 4}}};
  // Starts as zeros, so every field that is not named is sent as 0 and not left at some earlier
  // value.
  uint8_t rec[NMCHASSIS_CAPS_SIZE] = {};
  size_t pos = 0;
  // The bound is <= because the last item sets pos to size + 1 to end the loop. For
  // "role=1,mode=2" (13 characters) pos goes 0, 7, 14.
  while (pos <= desc.size()) {
    size_t comma = desc.find(',', pos);
    std::string item =
        desc.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? desc.size() + 1 : comma + 1;
    // Doubled and trailing commas are allowed. An empty description is allowed too and gives an
    // all-zero record, which is still stored.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Without an equals sign eq is npos and the key becomes the whole item; the test below refuses
    // it even if it names a field.
    std::string key = item.substr(0, eq);
    auto it = fields.find(key);
    if (eq == std::string::npos || it == fields.end()) {
      fprintf(stderr, "platq: --caps: unknown field '%s'\n", key.c_str());
      return false;
    }
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hex and octal with a leading zero, so 010 means 8.
    unsigned long long v = strtoull(item.c_str() + eq + 1, &end, 0);
    // "role=" needs the second test: strtoull stops at once on empty text and leaves *end at the
    // terminator, which would otherwise pass as 0.
    if (*end || eq + 1 == item.size()) {
      fprintf(stderr, "platq: --caps: bad value in '%s'\n", item.c_str());
      return false;
    }
    // Turns the group number into its flag bit before the bytes are stored. Numbers other than 1
    // and 2 store 0, which clears the whole flags field.
    if (key == "subgroup") v = v == 1 ? NMCAPS_FLAG_SUBGROUP1 : v == 2 ? NMCAPS_FLAG_SUBGROUP2 : 0;
    // Stores the low byte first whatever the host order: 0x1234 in a four-byte field becomes 34 12
    // 00 00. Bits beyond the width are dropped, so cluster=300 stores 44.
    for (int i = 0; i < it->second.second; i++)
      rec[it->second.first + i] = (uint8_t)(v >> (8 * i));
  }
  // Reached only when every item has parsed, so a bad description never publishes a half-filled
  // record.
  sysctl_shim_set_blob("hw.re.cvhost_capabilities_update", rec, sizeof rec);
  return true;
}

int usage() {
  fprintf(stderr,
          "usage: platq [--prefix DIR] [--caps k=v,...] [--kushmem FILE] [--counter N] FUNCTION "
          "[ARGS...] ...\n");
  return 2;
}

} // namespace

// Runs in two passes. The first applies every option, wherever it stands, and collects the other
// words; the second groups those words and makes the calls. An option placed after a function name
// therefore still affects that function. The exit code is 0 whenever the calls were made, even if
// a function printed -1, and 2 for mistakes on the command line.
int main(int argc, char **argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--prefix" || a == "--caps" || a == "--kushmem" || a == "--counter") {
      if (i + 1 >= argc) return usage();
      std::string v = argv[++i];
      if (a == "--prefix") {
        path_set_prefix(v.c_str());
      } else if (a == "--caps") {
        if (!build_caps(v)) return 2;
      } else if (a == "--kushmem") {
        if (!platq::load_kushmem(v)) return 2;
      } else {
        char *end = nullptr;
        unsigned long long n = strtoull(v.c_str(), &end, 0);
        // An empty value leaves *end at the terminator just as a valid number does, so it needs
        // its own test.
        if (v.empty() || *end) return usage();
        // Keeps the low 32 bits, so 0x100000001 sets 1.
        platq::set_counter((uint32_t)n);
      }
    } else if (a == "-h" || a == "--help") {
      return usage();
    } else {
      // Words with dashes that are not options of the tool land here too, because they may be
      // flags of a single command; the second pass sorts them out.
      words.push_back(a);
    }
  }
  if (words.empty()) return usage();
  auto cmds = commands();
  // Must come before the words are grouped: a name missing from the map would be taken as an
  // argument of the call before it.
  platq::add_identity_commands(cmds);
  std::vector<std::string> out;
  try {
    // The header has no step because groups differ in length; the body sets i to the end of the
    // group it has handled.
    for (size_t i = 0; i < words.size();) {
      auto it = cmds.find(words[i]);
      if (it == cmds.end()) {
        // In practice this catches the first word alone, since later groups start at a word
        // already found in the map. A misspelled name further on counts as an argument of the call
        // before it and is met by the argument check or the number parser.
        fprintf(stderr, "platq: unknown function '%s'\n", words[i].c_str());
        return 2;
      }
      const Cmd &c = it->second;
      i++;
      size_t end = i;
      // A group runs up to the next known name or the end of the words. This is what allows
      // several calls on one line without a separator.
      while (end < words.size() && !cmds.count(words[end]))
        end++;
      // Per-call flags come out of the group and follow every call's arguments.
      Args pos, flags;
      for (size_t k = i; k < end; k++) {
        // Looked up in this command's own flags, so the same word can be a flag for one command
        // and a plain argument for another.
        auto f = c.flags.find(words[k]);
        if (f == c.flags.end()) {
          pos.push_back(words[k]);
          continue;
        }
        flags.push_back(words[k]);
        // The mapped value says whether the flag takes a value. If so, the next word goes along
        // with it and is not counted as a positional argument, even if it looks like a flag.
        if (f->second) {
          // Compared with end and not with words.size(), so a flag cannot take the name of the
          // next function as its value.
          if (k + 1 >= end) {
            fprintf(stderr, "platq: %s needs a value\n", words[k].c_str());
            return 2;
          }
          flags.push_back(words[++k]);
        }
      }
      size_t n = pos.size();
      // Zero is handled apart because n % 0 is undefined. Otherwise the count must be a positive
      // multiple: with an arity of 2, four words make two calls, while none or three are refused.
      // Flags are not counted.
      if (c.arity == 0 ? n != 0 : (n == 0 || n % c.arity)) {
        fprintf(stderr, "platq: %s takes %d argument%s\n", it->first.c_str(), c.arity,
                c.arity == 1 ? "" : "s");
        return 2;
      }
      if (c.arity == 0) {
        // With no positional arguments the flags start at index 0 of what the lambda receives.
        out.push_back(c.fn(flags));
      } else {
        for (size_t k = 0; k < n; k += c.arity) {
          // With an arity of 2 and the words 1 2 3 4, k = 0 takes 1 2 and k = 2 takes 3 4. The
          // check above guarantees that the last slice is full.
          Args a(pos.begin() + (long)k, pos.begin() + (long)k + c.arity);
          // Every call in the group gets the same flags, starting at index arity, so a lambda
          // finds its positional arguments at fixed places.
          a.insert(a.end(), flags.begin(), flags.end());
          out.push_back(c.fn(a));
        }
      }
      i = end;
    }
  } catch (const BadArg &b) {
    // Results already in out are dropped here, but whatever the earlier calls changed stays
    // changed.
    fprintf(stderr, "platq: not a number: '%s'\n", b.text.c_str());
    return 2;
  }
  for (size_t i = 0; i < out.size(); i++)
    printf("%s%s", i ? " " : "", out[i].c_str());
  printf("\n");
  return 0;
}
