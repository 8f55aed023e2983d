/*
 * Answers the calls that the library's handlers make into their host, using one shared Settings
 * object and the Context pointer that the handler was given. Each function in the C-linkage block
 * records its call before it answers, so calls() lists them in the order they happened. Settings
 * have to be filled in before apply(), which builds the product row from them, and apply() has to
 * run before a handler does.
 */
#include "kvd_stubs.h"

#include <fnmatch.h>

#include <cstdio>
#include <cstring>

#include "quarn/product.h"
#include "quarn/sw_version.h"

namespace kvdhost {

// Built on first use, so it is ready even for a caller that runs during static initialisation. All
// callers share the one object.
Settings &settings() {
  static Settings s;
  return s;
}
std::vector<std::string> &calls() {
  static std::vector<std::string> c;
  return c;
}

namespace {
// The storage behind product_infop. It is handed out by address, so it has to outlive each handler
// call.
product_info_t g_row;

void note(std::string s) {
  calls().push_back(std::move(s));
}
// A null context reads as three empty strings. Any other pointer is cast unchecked and must be the
// Context that the host passed in.
const Context &ctx_of(void *ctx) {
  static const Context empty;
  return ctx ? *static_cast<const Context *>(ctx) : empty;
}
// With flags 0 a star also matches spaces and slashes, and the pattern must cover the whole text:
// "security ipsec *" matches "security ipsec proposal p1", "ipsec *" doesn't. A null pattern
// matches nothing.
bool match(const char *pattern, const std::string &text) {
  return pattern && fnmatch(pattern, text.c_str(), 0) == 0;
}
} // namespace

void apply() {
  calls().clear();
  product_infop = nullptr;
  g_row = product_info_t{};
  // An id of -1 turns into 65535 here, but product_info_data tests the signed setting and doesn't
  // hand out the row then.
  g_row.product_id = (uint16_t)settings().product_id;
  g_row.model_id = (uint16_t)settings().product_id;
  g_row.model_name = "stand-in";
}

// The same fourteen names as the HOST_ACTION lines at the end. A new one has to go into both
// places, and the array bound here and in the header has to grow with it.
const char *const kHostActionNames[14] = {"kvd_is_sa_filter_acceptable",
                                          "kvd_fips_must_prompt",
                                          "kvd_product_range_router_fpc",
                                          "kvd_product_range_pic",
                                          "kvd_cmd_to_gkeyxd",
                                          "kvd_expand_service_set",
                                          "kvd_cmd_to_keyxd",
                                          "kvd_is_fips",
                                          "kvd_validates_ipv4_ktx_highend",
                                          "kvd_is_spu",
                                          "kvd_expand_user_file",
                                          "ddl_expand_option",
                                          "ddl_warn_undefined_path_reference",
                                          "kvd_prop_keychains"};

} // namespace kvdhost

using namespace kvdhost;

extern "C" {

// Stays null until product_info_data is first called, so a handler that reads it directly before
// that sees no product.
product_info_t *product_infop = nullptr;

product_info_t *product_info_data(void) {
  note("product_info_data");
  // Id 0 counts as a product; only a negative id leaves the pointer null.
  if (!product_infop && settings().product_id >= 0) product_infop = &g_row;
  return product_infop;
}

int ddl_path_match(void *ctx, const char *pattern) {
  note(std::string("ddl_path_match ") + (pattern ? pattern : "(null)"));
  return match(pattern, ctx_of(ctx).path);
}

int gram_match_input(void *ctx, const char *pattern) {
  note(std::string("gram_match_input ") + (pattern ? pattern : "(null)"));
  return match(pattern, ctx_of(ctx).input);
}

int os_is_zeno(void) {
  note("os_is_zeno");
  return settings().zeno;
}

int kvd_product_lseries(void) {
  note("kvd_product_lseries");
  return settings().lseries;
}

int kvd_sibling_present(void *ctx, const char *name) {
  note(std::string("kvd_sibling_present ") + (name ? name : "(null)"));
  // Commas on both sides make only whole names match: "a,bc" becomes ",a,bc,", in which "bc" is
  // found and "b" is not.
  std::string list = "," + ctx_of(ctx).siblings + ",";
  return name && list.find("," + std::string(name) + ",") != std::string::npos;
}

int kvd_keyxd_expand(void *, int which) {
  note("kvd_keyxd_expand " + std::to_string(which));
  return settings().keyxd_result;
}

int kvd_x509_pki_expand_list(void *, int list, int flags) {
  note("kvd_x509_pki_expand_list " + std::to_string(list) + " " + std::to_string(flags));
  return settings().x509_result;
}

interface_mask_entry_t interface_mask_table[4] = {
    {"all", 0}, {"ethernet", 0x4}, {"tunnel", 0x10}, {nullptr, 0}};

// Records the entry as its index in interface_mask_table, or -1 for null, so a pointer that isn't
// null has to point into that table. The unchanged tunnel entry gives "2 0x10" after the kind.
int kvd_expand_interface_name(void *, int kind, interface_mask_entry_t *entry) {
  char mask[32];
  snprintf(mask, sizeof mask, "%#llx", entry ? (unsigned long long)entry->mask : 0ull);
  note("kvd_expand_interface_name " + std::to_string(kind) + " " +
       std::to_string(entry ? entry - interface_mask_table : -1) + " " + mask);
  return settings().interface_result;
}

// Records the command; a stand-in never runs anything.
int mgmt_commandv_xml(void *, const char *program, const char *arg, void *a, void *b) {
  // The last two pointers show up only as the word "extra" when either is set; their values are
  // not recorded.
  note(std::string("mgmt_commandv_xml ") + (program ? program : "(null)") + " " +
       (arg ? arg : "(null)") + (a || b ? " extra" : ""));
  return 0;
}

const char *xml_version_str(const unsigned char *record, int flags) {
  // Static so that the returned pointer outlives the call. The next call with a record overwrites
  // the text.
  static std::string out;
  note("xml_version_str " + std::to_string(flags));
  if (!record) return nullptr;
  out =
      std::string("<version>") + sw_version_field(record, SW_VERSION_OFF_WHAT_LINE) + "</version>";
  return out.c_str();
}

// The daemon's own functions that table entries name.
#define HOST_ACTION(n)                                                                             \
  int n(void *) {                                                                                  \
    note(#n);                                                                                      \
    return 0;                                                                                      \
  }
// Each of these notes its own name and returns 0. kvd-host looks them up with dlsym under the
// names in the table, so they must stay exported and spelled alike.
HOST_ACTION(kvd_is_sa_filter_acceptable)
HOST_ACTION(kvd_fips_must_prompt)
HOST_ACTION(kvd_product_range_router_fpc)
HOST_ACTION(kvd_product_range_pic)
HOST_ACTION(kvd_cmd_to_gkeyxd)
HOST_ACTION(kvd_expand_service_set)
HOST_ACTION(kvd_cmd_to_keyxd)
HOST_ACTION(kvd_is_fips)
HOST_ACTION(kvd_validates_ipv4_ktx_highend)
HOST_ACTION(kvd_is_spu)
HOST_ACTION(kvd_expand_user_file)
HOST_ACTION(ddl_expand_option)
HOST_ACTION(ddl_warn_undefined_path_reference)
HOST_ACTION(kvd_prop_keychains)
#undef HOST_ACTION

} // extern "C"
