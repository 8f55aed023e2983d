/*
 * Decides which row of product_info_table describes the running machine, adjusts its limits and
 * answers questions about product identity. The first call to product_info_data joins the stored
 * names, reads the configuration, picks a row and applies kernel and chassis-mode limits; later
 * calls return the same product_infop. Adjustments go to running_row, a private copy, so the table
 * keeps its catalogue values. Set-based predicates look up the row's model or product id, while
 * other getters read sysctls or hardware attributes. Several cache their answer in file-level
 * variables that mark "not read yet" with -1, 0 or 0xFFFFFFFF.
 */
#include "quarn/product.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plat_internal.h"
#include "quarn/hwattr.h"
#include "quarn/nmchassis.h"
#include "quarn/path_table.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"
#include "quarn/test_reset.h"

using quarn::plat::IdSet;
using quarn::plat::sysctl_int;
using quarn::plat::sysctl_int_or;
using quarn::plat::sysctl_text;

// Backing store for the joined names. Table rows point into it once product_init_names has run, so
// its contents must not be reused or moved.
char product_string_buffer[PRODUCT_STRING_BUFFER_SIZE];
// Null until the first product_info_data call. Afterwards it points at running_row or, after the
// fallback choice, straight at a table row, so changes have to go through writable_row.
product_info_t *product_infop = nullptr;

namespace {

// Catalogue words that the functions below compare with.
constexpr const char kPlatformWord[] = "qvr";     // description shown as model name
// If the kernel reports a different routing engine model, product 5 gets series 2.
constexpr const char kReModelSeries1[] = "RE-Q1"; // routing engine of product 5, series 1
struct Fix7 {
  const char *model;
  const char *word;
};
// The last entry is the default in product_info_fix, used when the platform file matches neither
// of the first two.
constexpr Fix7 kFix7[3] = {{"qx-7a", "qxa"}, {"qx-7b", "qxb"}, {"qx-7c", "qxc"}};

// Indexed by the row's product_line number, so the order of the words is part of their meaning.
const char *const kProductLines[PRODUCT_LINE_COUNT] = {
    "unknown",     "core",     "edge",     "service", "metro",     "mobile", "switching",
    "fabric",      "optical",  "cable",    "branch",  "broadband", "wan",    "transport",
    "datacenter",  "platform", "cloud",    "storage", "wireless",  "video",  "campus",
    "aggregation", "access",   "security", "lab"};
const char *const kOsLines[4] = {"quarn-fabric", "quarn-branch", "quarn-dc", "quarn-platform"};

struct OemRow {
  uint16_t product_id;
  uint32_t customer_id;
  uint32_t oem_model;
  const char *name;
};
// The unfilled entries are zeroed and have a null name, which the lookup uses to skip them.
const OemRow kOemTable[87] = {
    {5, 1, 1, "Partner CR-5"},
    {5, 1, 2, "Partner CR-5X"},
    {84, 2, 1, "Partner DC-84"},
    {169, 3, 7, "Partner PX-169"},
};

// A longer value is cut to 63 characters. The running row may point directly at value for its
// names, so these arrays have to outlive it.
struct ConfKey {
  const char *key;
  char value[64];
};

// Indexes into conf_keys; both lists must keep the same order.
enum {
  K_MODEL,
  K_NAME,
  K_SERIES,
  K_PRODUCT_LINE,
  K_DESCRIPTION,
  K_SLOT,
  K_PIC,
  K_SFM,
  K_PFE,
  K_RE,
  K_CHASSIS,
  K_SPMB,
  K_SIB,
  K_PEM,
  K_FLOPPY,
  K_DUMP_DEVICE,
  K_COUNT
};

ConfKey conf_keys[K_COUNT] = {
    {"model", {}},       {"name", {}}, {"series", {}},  {"product_line", {}},
    {"description", {}}, {"slot", {}}, {"pic", {}},     {"sfm", {}},
    {"pfe", {}},         {"re", {}},   {"chassis", {}}, {"spmb", {}},
    {"sib", {}},         {"pem", {}},  {"floppy", {}},  {"dump-device", {}}};

product_info_t running_row;
// Guards a pass that cannot be repeated, see product_init_names.
bool names_joined = false;
bool limits_adjusted = false;
char product_line_buf[1024];
char re_name[255] = "Unknown";
char zyk_model_name[20] = "pvi-model";
bool zyk_model_read = false;
const char *product_name_cache = nullptr;
int base_model_cache = 0;
// -1 means not read. vc_enabled is looked up only when large mode is off.
int vc_enabled_large = -1, vc_enabled = -1;

// Cached getters.
int ip_control_plane = -1, ports_per_lc = -1, lcs_per_nic = -1;
// Zero means not read for these three, so a kernel value whose low byte is 0 is asked for again on
// the next call.
unsigned max_pfe_per_fpc = 0, max_fpc_slots = 0, chassis_fpc_slots = 0;
uint32_t min_vfpc = 0xFFFFFFFFu, max_vfpc = 0xFFFFFFFFu;
// usp_l2mode uses 0 as its unread mark, unlike its neighbours with -1, so a mode of 0 is never
// settled and later calls look again.
int usp_l2mode = 0, prod_virtual = -1, usf_mode = -1, ext_sim_flag = -1;
int one_shot_ine_tor = -1, one_shot_sine = -1, one_shot_nw_ine = -1;

// Every cached value here must return to its unread mark, or one test's answer would leak into the
// next. Clearing product_infop is enough to force a new row choice; running_row is overwritten
// then.
void reset() {
  product_infop = nullptr;
  limits_adjusted = false;
  for (auto &k : conf_keys)
    k.value[0] = '\0';
  product_line_buf[0] = '\0';
  strcpy(re_name, "Unknown");
  strcpy(zyk_model_name, "pvi-model");
  zyk_model_read = false;
  product_name_cache = nullptr;
  base_model_cache = 0;
  vc_enabled_large = vc_enabled = -1;
  ip_control_plane = ports_per_lc = lcs_per_nic = -1;
  max_pfe_per_fpc = max_fpc_slots = chassis_fpc_slots = 0;
  min_vfpc = max_vfpc = 0xFFFFFFFFu;
  usp_l2mode = 0;
  prod_virtual = usf_mode = ext_sim_flag = -1;
  one_shot_ine_tor = one_shot_sine = one_shot_nw_ine = -1;
  // The joined names stay: the table itself is not restored.
}
QUARN_TEST_RESET(reset);

// Ends a key or a value. is_skip leaves out '=', so skipping blanks before a value stops at an
// equals sign instead of swallowing it.
bool is_sep(char c) {
  return c == ' ' || c == '=' || c == '\t' || c == '\n' || c == ';';
}
bool is_skip(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';';
}

// Splits the line in place by writing terminators into it. "model=16\n" gives key "model" and
// value "16"; "model 16" gives the same, as a blank also separates. Text after the value's first
// word is ignored, and so are comment lines and unknown keys.
void conf_parse_line(char *p) {
  while (*p && is_skip(*p))
    p++;
  if (!*p || *p == '#') return;
  char *key = p;
  while (*p && !is_sep(*p))
    p++;
  if (p == key) return;
  if (*p) *p++ = '\0';
  while (*p && is_skip(*p))
    p++;
  char *val = p;
  while (*p && !is_sep(*p))
    p++;
  if (p == val) {
    // Blanks around the '=': the rest of the line is the value.
    size_t n = strlen(val);
    if (n && val[n - 1] == '\n') val[n - 1] = '\0';
  } else {
    *p = '\0';
  }
  for (auto &k : conf_keys)
    if (strcmp(k.key, key) == 0) {
      // A repeated key overwrites the earlier value, so the last line wins.
      snprintf(k.value, sizeof k.value, "%s", val);
      break;
    }
}

// The kernel's model string is stored first and a model line in the file replaces it. If the file
// cannot be opened, the kernel's value is the one that remains.
void product_conf_read() {
  for (auto &k : conf_keys)
    k.value[0] = '\0';
  char model[64];
  if (sysctl_text("hw.product.model", model, sizeof model))
    snprintf(conf_keys[K_MODEL].value, sizeof conf_keys[K_MODEL].value, "%s", model);
  FILE *f = fopen(path_corvane_product_conf(), "re");
  if (!f) return;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    // A full buffer without a newline means fgets stopped mid-line. Unless the tail is consumed,
    // the next read would return it as a line of its own and its words could be taken for a key.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      // Longer than a line may be: parse what was read, drop the rest.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    conf_parse_line(line);
  }
  fclose(f);
}

// The table ends at the first row with a null model_name. Both numbers must match, as one product
// id can have a row for each series.
product_info_t *find_row(int id, int series) {
  for (product_info_t *r = product_info_table; r->model_name; r++)
    if (r->product_id == id && r->series == series) return r;
  return nullptr;
}

// A number value, taken whole: digits of the base (base 0: also 0x
// hexadecimal and 0 octal) to the end of the value, within 0..max. False for
// anything else (a blank, a sign, a trailing letter, no digits, out of
// range), which is refused as an unreadable value, never read as a part.
bool conf_number(const char *text, int base, unsigned long max, unsigned long *out) {
  // strtoul itself would accept leading blanks and a sign, and would turn "-1" into a huge number,
  // so the first character is tested here. The cast keeps isdigit defined for characters above
  // 127.
  if (!isdigit((unsigned char)*text)) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, base);
  // Catches "12a", where parsing stops at the a, and "0x10" in base 10, where it stops at the x.
  // In base 0 the latter passes as 16.
  if (*end != '\0' || errno == ERANGE || v > max) return false;
  *out = v;
  return true;
}

// Names and descriptions are compared before the text is tried as a number, so a row whose name is
// all digits wins over the id it spells. Zero means that nothing was chosen, which is also the
// result for an empty value.
int choose_product_id() {
  const char *model = conf_keys[K_MODEL].value;
  for (product_info_t *r = product_info_table; r->model_name; r++)
    if (strcmp(r->model_name, model) == 0 || (r->description && strcmp(r->description, model) == 0))
      return r->product_id;
  unsigned long id = 0;
  return conf_number(model, 10, UINT16_MAX, &id) ? (int)id : 0;
}

// A configured series of at least 1 wins. Otherwise products other than 5 have series 1, and
// product 5 asks for the routing engine model, with 1 again if that cannot be read.
int choose_series(int id) {
  unsigned long series = 0;
  if (conf_number(conf_keys[K_SERIES].value, 10, UINT16_MAX, &series) && series >= 1)
    return (int)series;
  if (id != 5) return 1;
  char re_model[1024];
  if (!sysctl_text("hw.re.model", re_model, sizeof re_model)) return 1;
  return strcmp(re_model, kReModelSeries1) == 0 ? 1 : 2;
}

// Stores a pointer, not a copy: the field stays tied to conf_keys and would change with it.
void apply_text(const char **field, int key) {
  if (conf_keys[key].value[0]) *field = conf_keys[key].value;
}
// Base 0 means that "0x10" is 16 and "010" is 8. A value that does not parse leaves the catalogue
// number in place, while a plain 0 is applied.
void apply_number(uint32_t *field, int key) {
  unsigned long v;
  if (conf_keys[key].value[0] && conf_number(conf_keys[key].value, 0, UINT32_MAX, &v))
    *field = (uint32_t)v;
}

// The running row as a private copy, so adjustments never change the table.
product_info_t *writable_row() {
  // Copies once, on the first change; later calls find the copy already in use. A pointer obtained
  // before that still refers to the table row and will not show the change.
  if (product_infop != &running_row) {
    running_row = *product_infop;
    product_infop = &running_row;
  }
  return product_infop;
}

void set_field(uint32_t product_info_t::*field, uint32_t value) {
  // Skipping equal values avoids making the private copy when nothing really changes.
  if (product_infop->*field != value) writable_row()->*field = value;
}

const IdSet kVcLarge{{84, 84},   {96, 96},   {136, 136}, {142, 148}, {157, 160},
                     {165, 166}, {168, 168}, {172, 175}, {177, 178}, {203, 204}};

// Adjusts the limits for virtual chassis. Large mode is exclusive: it returns before the ordinary
// rules, so the 10 routing engines set further down never replace its 32.
void product_info_fix_vc_limits() {
  int p = product_infop->product_id;
  if (vc_enabled_large < 0) vc_enabled_large = sysctl_int_or("hw.vc.enabled_large", 0);
  if (vc_enabled_large) {
    if (kVcLarge.has(p)) {
      set_field(&product_info_t::router_fpc_slots, 32);
      set_field(&product_info_t::chassis_fpc_slots, 32);
      set_field(&product_info_t::res, 32);
    }
    if (p == 169) {
      uint32_t members = 0;
      errno = 0;
      product_hwattr_get("global.vc_large_max_members", &members, sizeof members);
      // product_hwattr_get leaves errno at ENOENT for a missing entry and clears it for its other
      // failures. Only the missing entry gives 32; otherwise the value of members is used, which
      // stays 0 if nothing was read.
      uint32_t v = errno == ENOENT ? 32 : members;
      set_field(&product_info_t::router_fpc_slots, v);
      set_field(&product_info_t::chassis_fpc_slots, v);
      set_field(&product_info_t::res, v);
    }
    return;
  }
  if (vc_enabled < 0) vc_enabled = sysctl_int_or("hw.vc.enabled", 0);
  // Multi-chassis virtual chassis modes are excluded. Otherwise either a product from the
  // switching set or the kernel switch is enough.
  if (!nmchassis_is_mc_virtual_chassis() &&
      (quarn::plat::product_in_switching_set(p) || vc_enabled))
    set_field(&product_info_t::res, 10);
  if (p == 169) {
    uint32_t modular = 0;
    // A modular chassis of product 169 takes both slot limits from its hardware attributes instead
    // of the catalogue.
    if (product_hwattr_get("platform.is_modular_chassis", &modular, sizeof modular) == 0 &&
        modular) {
      uint32_t count = 0;
      product_hwattr_get("platform.fpc_count", &count, sizeof count);
      set_field(&product_info_t::router_fpc_slots, count);
      set_field(&product_info_t::chassis_fpc_slots, count);
    }
  }
}

void product_info_adjust_limits() {
  if (limits_adjusted) return;
  // Set before the work starts, so a nested call returns at once. A second run would also be wrong
  // in cluster mode, where the slot count is doubled: 8 would become 16 and then 32.
  limits_adjusted = true;
  int v;
  if (product_infop->flags & PRODUCT_FLAG_PLATFORM_LIMITS) {
    // Zero and negative answers are ignored for these four limits, which keeps the row's own
    // number.
    if (sysctl_int("hw.product.max_fpcs", &v) && v > 0)
      set_field(&product_info_t::chassis_fpc_slots, v);
    if (sysctl_int("hw.product.max_sibs", &v) && v > 0) set_field(&product_info_t::sibs, v);
    if (sysctl_int("hw.product.max_res", &v) && v > 0) set_field(&product_info_t::res, v);
    if (sysctl_int("hw.product.max_pics", &v) && v > 0) set_field(&product_info_t::pics, v);
  }
  nmchassis_setup_capabilities();
  // The first matching mode wins and the others are not tried. A cluster counts the slots of two
  // chassis, so 8 becomes 16.
  if (nmchassis_cluster_is_enabled()) {
    set_field(&product_info_t::router_fpc_slots, product_infop->router_fpc_slots * 2);
  } else if (nmchassis_is_mc_router_virtual_chassis()) {
    set_field(&product_info_t::router_fpc_slots, nmchassis_get_router_max_fpc_slots());
    set_field(&product_info_t::chassis_fpc_slots,
              nmchassis_get_max_logical_fpc_slots_per_chassis());
  } else if (nmchassis_is_vkr_sfc()) {
    set_field(&product_info_t::router_fpc_slots, nmchassis_get_router_max_fpc_slots());
    set_field(&product_info_t::chassis, 9);
  } else if (nmchassis_is_mc_switch_virtual_chassis()) {
    set_field(&product_info_t::router_fpc_slots, 128);
  }
  // Runs after the mode branches, so a virtual chassis limit overwrites what a branch has just
  // set.
  product_info_fix_vc_limits();
  // Comes last for pics and has no check for a positive value, so it overrides both the
  // configuration and hw.product.max_pics, even with 0.
  if (sysctl_int("hw.product.pvi.config.global.max_pic_supported", &v))
    set_field(&product_info_t::pics, v);
  if (product_infop->product_id == 169) {
    if (sysctl_int("hw.product.pvi.config.global.product_line", &v))
      set_field(&product_info_t::product_line, v);
    if (sysctl_int("hw.product.pvi.config.platform.spmb_count", &v))
      set_field(&product_info_t::spmbs, v);
  }
}

void product_info_init() {
  // Must come first, because choose_product_id compares the configured model with the joined
  // names.
  product_init_names();
  product_conf_read();
  int id = choose_product_id();
  product_info_t *row = nullptr;
  if (id != 0) row = find_row(id, choose_series(id));
  if (row) {
    // Copied before the overrides are applied, so configured values never reach the table. Limits
    // found later by product_info_adjust_limits override the configuration in turn.
    running_row = *row;
    product_infop = &running_row;
    apply_text(&running_row.model_name, K_NAME);
    apply_text(&running_row.description, K_DESCRIPTION);
    apply_number(&running_row.product_line, K_PRODUCT_LINE);
    apply_number(&running_row.router_fpc_slots, K_SLOT);
    apply_number(&running_row.pics, K_PIC);
    apply_number(&running_row.sfms, K_SFM);
    apply_number(&running_row.res, K_RE);
    apply_number(&running_row.chassis, K_CHASSIS);
    apply_number(&running_row.spmbs, K_SPMB);
    apply_number(&running_row.sibs, K_SIB);
    apply_number(&running_row.pems, K_PEM);
    apply_text(&running_row.floppy, K_FLOPPY);
    // Runs after the text overrides, so for product 7 the names from the platform file replace
    // configured ones.
    if (running_row.product_id == 7) product_info_fix();
  } else {
    // Nothing chosen, or no row of the chosen series: the disk slice decides.
    int fd = open(plat_path("/dev/ad2s1b"), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    // A device that can be opened means product 5, otherwise product 1. This branch points at the
    // table row itself and applies no configured overrides; the first later change makes the copy.
    product_infop = product_info_bymodel(fd >= 0 ? 5 : 1);
  }
  product_info_adjust_limits();
}

// Joins one stored text into the string buffer.
size_t string_used = 0;
// A stored text is a run of pieces, each ended by one NUL, with two NULs at the very end. The
// pieces "qx" and "-7a" become "qx-7a", which takes 6 bytes of the buffer. Each text must have
// that double NUL, since the loop stops on nothing else short of a full buffer.
void join_text(const char **field) {
  if (!*field) return;
  const char *s = *field;
  char *dst = product_string_buffer + string_used;
  size_t room = sizeof product_string_buffer - string_used;
  size_t n = 0;
  bool full = false;
  for (;; s++) {
    if (*s == '\0') {
      if (s[1] == '\0') break;
      continue;
    }
    // Keeps one byte back for the terminator.
    if (n + 1 >= room) {
      full = true;
      break;
    }
    dst[n++] = *s;
  }
  // room can be 0 without full being set, when the text is empty, and then there is no byte even
  // for its terminator.
  if (full || room == 0) {
    *field = "";
    // Marks the buffer as used up, so later texts become empty too instead of short ones slipping
    // into the remaining gap.
    string_used = sizeof product_string_buffer;
    return;
  }
  dst[n] = '\0';
  string_used += n + 1;
  *field = dst;
}

int running_id() {
  return quarn::plat::running_product_id();
}
// The model sets below are tested with model_id, not product_id. The two can differ, for example
// after product_model_change_fix, which changes product_id alone.
int model() {
  return quarn::plat::running_model_id();
}

// The platform name is tried first for routing sub-models, then the general one. Only a successful
// read is remembered, so until then callers get "pvi-model" and the next call tries again.
const char *product_platform_model_name() {
  if (!zyk_model_read) {
    // Read into a local buffer because sysctl_text empties its buffer on failure, which would wipe
    // the default name.
    char buf[sizeof zyk_model_name];
    bool ok = zyk_sub_model_is_routing() &&
              sysctl_text("hw.product.pvi.config.platform.name", buf, sizeof buf);
    if (!ok) ok = sysctl_text("hw.product.pvi_model", buf, sizeof buf);
    if (ok) {
      memcpy(zyk_model_name, buf, sizeof zyk_model_name);
      zyk_model_read = true;
    }
  }
  return zyk_model_name;
}

const char *product_oem_model_name() {
  uint32_t oem_model = 0;
  size_t len = sizeof oem_model;
  // An unreadable model counts as 0, and a row must then match that 0 together with product and
  // customer to be found.
  if (sysctlbyname("hw.chassis.oem_model", &oem_model, &len, nullptr, 0) != 0) oem_model = 0;
  uint32_t customer = (uint32_t)get_chassis_customerid();
  int id = running_id();
  for (const OemRow &r : kOemTable)
    if (r.name && r.product_id == id && r.customer_id == customer && r.oem_model == oem_model)
      return r.name;
  return nullptr;
}

// One byte of a platform-configuration value (an int entry is accepted too).
bool sysctl_byte(const char *name, int *out) {
  // Starts at zero because a one-byte entry fills only part of it; on a little-endian machine that
  // part is the low byte. An integer entry is reduced to the same byte, so 0x102 gives 2.
  uint32_t v = 0;
  size_t len = sizeof v;
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0 || len == 0) return false;
  *out = (int)(v & 0xff);
  return true;
}

// Model-id sets.
const IdSet K{{52, 62},   {64, 70},   {72, 74},   {79, 79},   {92, 92},   {102, 106},
              {110, 110}, {118, 118}, {127, 127}, {139, 139}, {180, 183}, {185, 191},
              {198, 198}, {201, 201}, {205, 214}, {221, 226}};
const IdSet N{{84, 84},   {96, 96},   {136, 136}, {157, 158}, {160, 160},
              {165, 166}, {168, 168}, {172, 175}, {177, 178}, {203, 204}};
// Compared with the product id by the three one-shot predicates, unlike the sets that are compared
// with the model id.
const IdSet I{{80, 81}, {83, 83}, {93, 95}, {108, 108}, {134, 135}, {162, 164}, {176, 176}};
const IdSet kLseriesExtra{{16, 18}, {22, 32}, {124, 124}, {184, 184}, {200, 200}};
const IdSet kHyseries{{80, 84}, {93, 95}, {108, 108}, {134, 135}, {162, 164}, {176, 176}};
const IdSet kOzFixedNg{{142, 148}, {159, 159}};
// The fixed set above plus models 140 and 141.
const IdSet kOzNg{{140, 148}, {159, 159}};
const IdSet kOz{{36, 46},   {75, 78},   {87, 87},   {91, 91},   {100, 101},
                {107, 107}, {109, 109}, {111, 117}, {119, 119}, {125, 126}};
const IdSet kStandalone{{96, 96},   {136, 136}, {157, 158}, {160, 160}, {165, 166},
                        {168, 168}, {175, 175}, {178, 178}, {203, 204}};
// For these models the simulation mode gives the answer instead of the model number.
const IdSet kSoftware{{1, 1}, {84, 84}, {179, 179}};
const IdSet kSi{{83, 83},   {93, 93},   {96, 96},   {134, 136}, {157, 158},
                {160, 160}, {162, 166}, {168, 168}, {176, 176}};
// Every id here is also in N, so product_is_hyseries_si_or_l2ng has to test this set before it
// looks at N.
const IdSet kNotSiL2ng{{84, 84}, {172, 175}, {177, 178}};
const IdSet kExtSwitching{{21, 21},   {33, 34},   {47, 48},   {50, 51},   {86, 86},
                          {88, 89},   {97, 97},   {120, 123}, {128, 128}, {131, 133},
                          {137, 138}, {149, 155}, {161, 161}, {167, 167}, {170, 170},
                          {192, 197}, {203, 204}, {215, 218}, {229, 230}};
const IdSet kKPlus{{184, 184}, {200, 200}};
const IdSet kGrantBypass{{137, 138}, {215, 215}};

int simulation_mode() {
  // The default 1 is in none of the mode lists tested below, so an unreadable mode answers no.
  return sysctl_int_or("hw.product.hyseries_simulation", 1);
}

// Plain set members qualify by number, and model 169 through its family attribute or switching
// sub-type. The models of K and kKPlus count only while the layer 2 bridge mode is on, which is
// why that test comes last.
bool ext_switching_family(int m) {
  int v;
  if (m == 169 && sysctl_byte("hw.product.pvi.config.platform.switching_family", &v) && v)
    return true;
  if (kExtSwitching.has(m) || kOzNg.has(m)) return true;
  if (m == 169 && zyk_sub_model_is_switching()) return true;
  if (N.has(m)) return true;
  return (K.has(m) || kKPlus.has(m)) && router_usp_is_l2mode();
}

int one_shot_id() {
  return product_infop ? product_infop->product_id : product_info_data()->product_id;
}

} // namespace

namespace quarn::plat {
int running_product_id() {
  return product_info_data()->product_id;
}
int running_model_id() {
  return product_info_data()->model_id;
}
int running_product_line() {
  return (int)product_info_data()->product_line;
}
// Takes the id as an argument so that it can be used while the running row is still being
// adjusted. Product 169 is in neither set and is decided by its sub-type.
bool product_in_switching_set(int p) {
  static const IdSet a{{40, 44},   {75, 78},   {87, 87},   {91, 91},   {100, 101},
                       {107, 107}, {109, 109}, {112, 117}, {119, 119}, {125, 126}};
  static const IdSet b{{84, 84},   {96, 96},   {136, 136}, {142, 148}, {157, 160},
                       {165, 166}, {168, 168}, {175, 175}, {178, 178}, {203, 204}};
  return a.has(p) || b.has(p) || (p == 169 && zyk_sub_model_is_switching());
}
} // namespace quarn::plat

extern "C" int product_hwattr_get(const char *name, void *buf, unsigned long size) {
  // The value is read into a temporary, so the caller's buffer is untouched on failure and a
  // default placed there survives. At least one byte is allocated so that data() is a real pointer
  // even for size 0.
  std::vector<char> tmp(size ? size : 1);
  errno = 0;
  int rc = hwattr_get_value(name, tmp.data(), size);
  if (rc == 0) {
    if (size) memcpy(buf, tmp.data(), size);
    return 0;
  }
  // Callers tell failures apart by errno: ENOENT for HWATTR_NOENT and 0 for the rest. It is
  // cleared after logging, since the log call may have changed it.
  if (rc == HWATTR_NOT_PRESENT) {
    plat_syslog(LOG_DEBUG, "HWATTR: Attribute '%s' not present in Db\n", name);
    errno = 0;
  } else if (rc == HWATTR_NOENT) {
    errno = ENOENT;
  } else {
    plat_syslog(LOG_CRIT, "HWATTR: Error retrieving '%s' variable value\n", name);
    errno = 0;
  }
  return rc;
}

extern "C" void product_init_names(void) {
  if (names_joined) return;
  // The pass must run once only. Joined texts end in a single NUL and lie next to each other, so
  // joining them again would run on into the following name.
  names_joined = true;
  if (!product_info_table[0].model_name) return;
  for (product_info_t *r = product_info_table; r->model_name; r++) {
    join_text(&r->first_name);
    join_text(&r->model_name);
    join_text(&r->model_name2);
    join_text(&r->description);
  }
}

// The result stays valid, but a later adjustment may move the running row from the table to the
// private copy, so callers should ask again instead of keeping it.
extern "C" product_info_t *product_info_data(void) {
  if (!product_infop) product_info_init();
  return product_infop;
}

extern "C" void product_info_fix(void) {
  // Uses the pointer directly and not product_info_data, since it runs inside the initialisation
  // that the getter would start.
  if (!product_infop || product_infop->product_id != 7) return;
  int fd = open(plat_path("/var/db/platform"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[20];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return;
  // Compares at most six bytes, which is a five-letter model with its terminator. A five-byte file
  // "qx-7b" is compared over 5 bytes, differs from the first entry in its last letter and matches
  // the second.
  size_t cmp = (size_t)n < 6 ? (size_t)n : 6;
  const Fix7 *hit = &kFix7[2];
  for (int i = 0; i < 2; i++) {
    size_t len = strlen(kFix7[i].model) + 1;
    if (memcmp(buf, kFix7[i].model, cmp < len ? cmp : len) == 0 && cmp <= len) {
      hit = &kFix7[i];
      break;
    }
  }
  product_info_t *r = writable_row();
  r->model_name = r->model_name2 = hit->model;
  r->description = hit->word;
}

// Changes product_id alone, and only in zyk mode with the routing edge sub-type. Answers cached
// before the call, such as the one in product_model_or_base_model, keep the old id.
extern "C" void product_model_change_fix(void) {
  product_info_data();
  if (!product_infop) {
    plat_syslog(LOG_ERR, "%s: Failed to set required platform model\n", "product_model_change_fix");
    return;
  }
  if (crv_check_zyk_mode() && zyk_sub_model_is_routing_edge()) writable_row()->product_id = 169;
}

// Returns the first table row with the id, whatever its series, and without the running row's
// adjustments. Row order therefore matters for products that have several series.
extern "C" product_info_t *product_info_bymodel(int id) {
  product_init_names();
  for (product_info_t *r = product_info_table; r->model_name; r++)
    if (r->product_id == id) return r;
  return nullptr;
}

// Compares model names only, while choose_product_id also accepts descriptions. Zero means not
// found.
extern "C" int product_model_byname(const char *name) {
  if (!name) return 0;
  product_init_names();
  for (product_info_t *r = product_info_table; r->model_name; r++)
    if (strcmp(r->model_name, name) == 0) return r->product_id;
  return 0;
}

extern "C" const char *product_get_model_desc(int id) {
  if (id < 0 || id > PRODUCT_ID_MAX) return nullptr;
  product_info_t *r = product_info_bymodel(id);
  return r ? r->description : nullptr;
}

extern "C" const char *product_get_model_name(int id) {
  if (id < 0 || id > PRODUCT_ID_MAX) return nullptr;
  // These two ids take their name from the kernel instead of the table, whether or not they are
  // the running product.
  if (id == 169 || id == 200) return product_platform_model_name();
  product_info_t *r = product_info_bymodel(id);
  if (!r) return nullptr;
  // Rows described by this word show the description in place of their model name.
  if (r->description && strcmp(r->description, kPlatformWord) == 0) return r->description;
  return r->model_name;
}

extern "C" const char *product_get_product_line(int index) {
  return index >= 0 && index < PRODUCT_LINE_COUNT ? kProductLines[index] : nullptr;
}

// The listed product lines have fixed names. Any other line falls through to a hardware attribute
// when the machine is product 169 with a routing sub-type, and to "quarn" if that gives nothing.
extern "C" const char *product_get_os_pline(int pline) {
  switch (pline) {
  case 7:
  case 11:
  case 12:
  case 13:
  case 22:
  case 23:
    return kOsLines[0];
  case 10:
    return kOsLines[1];
  case 14:
    return kOsLines[2];
  case 15:
    return kOsLines[3];
  default:
    break;
  }
  if (running_id() == 169 && zyk_sub_model_is_routing()) {
    char buf[sizeof product_line_buf] = {};
    // One byte less than the zeroed buffer is requested, so the text is terminated even if the
    // attribute fills it. The returned static buffer is overwritten by the next successful lookup.
    if (product_hwattr_get("kvd.kvd_product_line", buf, sizeof buf - 1) == 0 && buf[0]) {
      memcpy(product_line_buf, buf, sizeof product_line_buf);
      return product_line_buf;
    }
  }
  return "quarn";
}

extern "C" const char *product_get_os(void) {
  product_info_t *r = product_info_data();
  return product_get_os_pline(r ? (int)r->product_line : 0);
}

extern "C" int product_model_or_base_model(void) {
  if (base_model_cache) return base_model_cache;
  product_info_t *r = product_info_data();
  int id = r->product_id;
  // Such rows may name a base model, whose id is then reported. If the name cannot be read the
  // row's own id stays; if the name is unknown the result is 0, which is not cached and is worked
  // out again next time.
  if (r->flags & PRODUCT_FLAG_PLATFORM_LIMITS) {
    char base[20];
    if (sysctl_text("hw.product.pvi.config.platform.base_model", base, sizeof base))
      id = product_model_byname(base);
  }
  base_model_cache = id;
  return id;
}

// An OEM name comes first, then the platform name in zyk mode or for product 200, then the table's
// model name. The first name found is kept as a pointer for later calls.
extern "C" const char *get_product_name(void) {
  if (product_name_cache) return product_name_cache;
  const char *name = product_oem_model_name();
  if (!name) {
    if (crv_check_zyk_mode() != 0 || running_id() == 200)
      name = product_platform_model_name();
    else
      name = product_info_data()->model_name;
  }
  if (!name) return "";
  product_name_cache = name;
  return name;
}

// Follows the same order as get_product_name but caches nothing, tests for product 169 instead of
// zyk mode, and ends with model_name2.
extern "C" const char *get_product_model_name(void) {
  const char *name = product_oem_model_name();
  if (name) return name;
  int id = running_id();
  if (id == 169 || id == 200) return product_platform_model_name();
  return product_info_data()->model_name2;
}

extern "C" const char *get_re_name(void) {
  char buf[sizeof re_name];
  int id = running_id();
  bool ok = false;
  if (id == 169) {
    // The attribute is read into all but the last byte, so this terminator holds even when the
    // value fills the rest.
    buf[sizeof buf - 1] = '\0';
    if (product_hwattr_get("platform.re_identity", buf, sizeof buf - 1) == 0)
      ok = true;
    else if (errno == ENOENT)
      ok = sysctl_text("hw.re.name", buf, sizeof buf);
  } else if (id == 200) {
    buf[sizeof buf - 1] = '\0';
    ok = product_hwattr_get("platform.re_name", buf, sizeof buf - 1) == 0;
  } else {
    ok = sysctl_text("hw.re.name", buf, sizeof buf);
  }
  // Copied only after a successful read, so a failure returns the last good name, or "Unknown" if
  // there has been none. The source is asked again on each call.
  if (ok) memcpy(re_name, buf, sizeof re_name);
  return re_name;
}

// Model predicates.
extern "C" int router_is_ktxsme(void) {
  return K.has(model());
}
extern "C" int router_is_lseries(void) {
  int m = model();
  return K.has(m) || kLseriesExtra.has(m);
}
extern "C" int product_is_hyseries_ng(void) {
  return N.has(model());
}
extern "C" int product_is_hyseries(void) {
  return kHyseries.has(model());
}
extern "C" int product_is_ozseries_fixed_ng(void) {
  return kOzFixedNg.has(model());
}
extern "C" int product_is_ozseries_ng(void) {
  return kOzNg.has(model());
}
extern "C" int product_is_ozseries(void) {
  return kOz.has(model());
}

// Listed models answer directly. Software models count only in simulation modes 128, 512 and 2048,
// and any other model is refused without reading the mode.
extern "C" int product_is_hyseries_standalone(void) {
  int m = model();
  if (kStandalone.has(m)) return 1;
  if (!kSoftware.has(m)) return 0;
  int sim = simulation_mode();
  return sim == 128 || sim == 512 || sim == 2048;
}

extern "C" int product_is_hyseries_si(void) {
  int category = sysctl_int_or("hw.dcf.product_category", 0);
  int m = model();
  // Model 94 is not in kSi, because its answer depends on the product category: 1 and 4 qualify.
  if (m == 94) return category == 1 || category == 4;
  if (kSoftware.has(m)) {
    int sim = simulation_mode();
    return sim == 4 || sim == 8 || sim == 128 || sim == 256 || sim == 512 || sim == 2048;
  }
  return kSi.has(m);
}

extern "C" int product_is_hyseries_si_or_l2ng(void) {
  int m = model();
  if (kNotSiL2ng.has(m)) return 0;
  return N.has(m) || product_is_hyseries_si();
}

extern "C" int product_is_hyseries_ine_tor(void) {
  // Decided once and then kept, so a later change of product or simulation mode has no effect. The
  // set is tested with the product id, while the standalone check uses the model id.
  if (one_shot_ine_tor < 0)
    one_shot_ine_tor = I.has(one_shot_id()) && !product_is_hyseries_standalone();
  return one_shot_ine_tor;
}
extern "C" int product_is_hyseries_sine(void) {
  // The role is read only for products of the set. The logical and reduces the masked bit to 0 or
  // 1, so the cached result can never look like the unread mark.
  if (one_shot_sine < 0) one_shot_sine = I.has(one_shot_id()) && (get_re_role() & 0x40);
  return one_shot_sine;
}
extern "C" int product_is_hyseries_nw_ine(void) {
  if (one_shot_nw_ine < 0) one_shot_nw_ine = I.has(one_shot_id()) && (get_re_role() & 0x20);
  return one_shot_nw_ine;
}

extern "C" int product_switching_family_simulation(void) {
  if (ext_sim_flag < 0) ext_sim_flag = sysctl_int_or("hw.product.switching_family_simulation", 0);
  return ext_sim_flag;
}

extern "C" int router_supports_stp(void) {
  return ext_switching_family(model()) || product_switching_family_simulation() != 0;
}
extern "C" int router_supports_hw_split_horizon(void) {
  return router_supports_stp() || router_is_lseries();
}
extern "C" int router_is_fabric_disable_grant_bypass(void) {
  // Other models answer 0 without asking the kernel, even if the switch is set there.
  if (!kGrantBypass.has(model())) return 0;
  return sysctl_int_or("hw.fabric_disable_grant_bypass", 0);
}

// Sub-model and mode values.
extern "C" int crv_check_zyk_mode(void) {
  return sysctl_int_or("hw.re.zyk_mode", 0);
}
extern "C" int get_product_sub_type(void) {
  return sysctl_int_or("hw.product.product_sub_type", 0);
}
extern "C" int zyk_sub_model_is_routing(void) {
  int t = get_product_sub_type();
  // Sub-type 4 is routing edge and counts as routing too, so both predicates are true for it.
  return t == 1 || t == 4;
}
extern "C" int zyk_sub_model_is_switching(void) {
  return get_product_sub_type() == 2;
}
extern "C" int zyk_sub_model_is_security(void) {
  return get_product_sub_type() == 3;
}
extern "C" int zyk_sub_model_is_routing_edge(void) {
  return get_product_sub_type() == 4;
}
extern "C" int crv_check_attrib(void) {
  return zyk_sub_model_is_routing_edge();
}
extern "C" int zyk_sub_model_is_routing_fixed(void) {
  int t = 0, modular = 0;
  bool a = sysctl_int("hw.product.product_sub_type", &t);
  bool b = sysctl_int("hw.product.pvi.config.platform.is_modular_chassis", &modular);
  // Both values must have been read. An unreadable modular flag leaves modular at 0, which would
  // otherwise pass for a fixed chassis.
  return a && b && t == 1 && modular == 0;
}
extern "C" int get_re_role(void) {
  return sysctl_int_or("hw.re.role", 0);
}
extern "C" int get_re_type(void) {
  return sysctl_int_or("hw.re.type", 0);
}
extern "C" int get_re_slotid(void) {
  return sysctl_int_or("hw.re.slotid", 0);
}
extern "C" int get_lc_slotid(void) {
  return sysctl_int_or("hw.lc.slotid", 0);
}
extern "C" int get_chassis_customerid(void) {
  return sysctl_int_or("hw.chassis.customerid", 0);
}
extern "C" int get_re_installed_memory(void) {
  int v;
  if (!sysctl_int("hw.512binstalledmem", &v)) return 0;
  // Divides by 2048 and rounds to the nearest whole number: 3071 gives 1 and 3072 gives 2. The sum
  // is made in 64 bits so that adding 1024 to a large value cannot overflow.
  return (int)(((int64_t)v + 1024) >> 11);
}
extern "C" int is_cvinstall_ggsn(void) {
  return sysctl_int_or("hw.re.ggsn_package", 0) != 0;
}
extern "C" int product_console_redirect_disabled(void) {
  return sysctl_int_or("hw.vc.disable_console_redirect", 0) != 0;
}
extern "C" int router_enhanced_bbe_support(void) {
  return sysctl_int_or("net.enhanced_bbe_support", 0);
}
extern "C" int router_chassis_network_services_value(void) {
  return sysctl_int_or("net.netsvc", 0);
}

// Cached getters.
extern "C" int router_is_ip_control_plane(void) {
  // A failed read is cached as 0 and not tried again; the next two getters do the same.
  if (ip_control_plane < 0) ip_control_plane = sysctl_int_or("net.inet.ip_control_plane", 0);
  return ip_control_plane;
}
extern "C" int router_ports_per_lc(void) {
  if (ports_per_lc < 0) ports_per_lc = sysctl_int_or("hw.product.ports_per_lc", 0);
  return ports_per_lc;
}
extern "C" int router_lcs_per_nic(void) {
  if (lcs_per_nic < 0) lcs_per_nic = sysctl_int_or("hw.product.lcs_per_nic", 0);
  return lcs_per_nic;
}

namespace {
// A failed read returns the default without storing it, so a value that appears later is still
// picked up. Only the low byte is kept: 0x108 gives 8.
unsigned cached_low8(unsigned *cache, const char *name, unsigned dflt) {
  if (*cache == 0) {
    int v;
    if (!sysctl_int(name, &v)) return dflt;
    *cache = (unsigned)v & 0xff;
  }
  return *cache;
}
// 0xFFFFFFFF is both the unread mark and the answer for a missing value, so callers can test for
// it and a failed read is tried again.
uint32_t cached_vfpc(uint32_t *cache, const char *name) {
  if (*cache == 0xFFFFFFFFu) {
    int v;
    if (sysctl_int(name, &v)) *cache = (uint32_t)v;
  }
  return *cache;
}
} // namespace

extern "C" unsigned int router_max_pfe_per_fpc(void) {
  return cached_low8(&max_pfe_per_fpc, "hw.product.router_max_pfe_per_fpc", 2);
}
extern "C" unsigned int quarn_product_info_get_router_max_fpc_slots(void) {
  return cached_low8(&max_fpc_slots, "hw.product.router_max_fpc_slots", 8);
}
extern "C" unsigned int quarn_product_info_get_chassis_max_fpc_slots(void) {
  return cached_low8(&chassis_fpc_slots, "hw.product.chassis_max_fpc_slots", 8);
}
extern "C" uint32_t quarn_product_info_get_router_min_virtual_fpc_slot(void) {
  return cached_vfpc(&min_vfpc, "net.ep_fpc_min");
}
extern "C" uint32_t quarn_product_info_get_router_max_virtual_fpc_slot(void) {
  return cached_vfpc(&max_vfpc, "net.ep_fpc_max");
}
extern "C" int quarn_product_info_is_virtual_fpc_enabled(void) {
  // Both ends of the range have to be known; one alone does not enable it.
  return quarn_product_info_get_router_min_virtual_fpc_slot() != 0xFFFFFFFFu &&
         quarn_product_info_get_router_max_virtual_fpc_slot() != 0xFFFFFFFFu;
}
extern "C" int router_usp_is_l2mode(void) {
  if (usp_l2mode == 0) usp_l2mode = sysctl_int_or("net.vpls.vpls_pfe_l2_bridge_mode", 0);
  // Any nonzero mode is cached, but only 1 counts as layer 2 mode.
  return usp_l2mode == 1;
}
extern "C" int is_prod_virtual(void) {
  if (prod_virtual < 0) prod_virtual = sysctl_int_or("hw.re.prod_is_virt", 0);
  return prod_virtual;
}
extern "C" int is_usf_mode(void) {
  if (usf_mode < 0) {
    int v;
    // Unlike is_prod_virtual, a failed read answers 0 without caching it, so the next call tries
    // again.
    if (!sysctl_byte("hw.product.pvi.config.global.usf_mode", &v)) return 0;
    usf_mode = v;
  }
  return usf_mode;
}
