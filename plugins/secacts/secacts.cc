// libsecacts: the security package's action table, its local handlers,
// the node table and the version functions. The table is built at compile
// time from one description per handler and one per host function.
#include <array>
#include <cstddef>
#include <utility>

#define SECACTS_DEFINING_TABLE
#include "quarn/product.h"
#include "quarn/secacts.h"
#include "quarn/sw_version.h"

// Joins two compile-time lists, kLocal and kHostRows, into one fixed-order table: build() puts
// each description in the row it names and stops compilation when a row is taken twice or left
// out. A local row carries the address of its own handler<I>, which passes its kLocal entry to
// run(), where the family picks the test or host call. A host row carries a null handler, so its
// name alone ties it to a function. The handlers keep no state of their own, though one family
// seeds a mask in the host's interface table. The version functions read the record declared here.
extern "C" const unsigned char secacts_own_version[SW_VERSION_SIZE];

namespace {

// What a local handler does; each family is one engine below.
enum Family : uint8_t {
  kZeno = 1,      // 2 on the zeno edition, else 1
  kNotUnder,      // 2 under the path, else 1
  kOnlyUnder,     // 1 under the path, else 2
  kOnlyInput,     // 1 when the input matches, else 2
  kPlatformUnder, // under "security*": 2 on products 8, 7, 12
  kProductSet,    // 1 on the listed products
  kLseries,       // 1 on the lseries line
  kSibling,       // what the sibling test gives
  kKeyxd,         // key-management instances
  kCertificates,  // local certificates
  kInterfaces,    // interface names, with the mask seeded
  kCommand,       // a key-management daemon command
};

// The kind follows from the family, so a kLocal entry cannot state one that disagrees with what
// run() returns for it.
constexpr uintptr_t family_kind(Family f) {
  switch (f) {
  case kProductSet:
  case kLseries:
  case kSibling:
    return ACTION_KIND_MANDATORY;
  case kKeyxd:
  case kCertificates:
  case kInterfaces:
    return ACTION_KIND_EXPAND;
  case kCommand:
    return ACTION_KIND_EXECUTE;
  // kZeno through kPlatformUnder land here, the families for which run() answers 1 or 2.
  default:
    return ACTION_KIND_ACCEPTABLE;
  }
}

// product_in() scans a list until it finds a match, so order is free. An id added here or to the
// next list makes run() give 1 on that product.
constexpr uint16_t kServerAddressProducts[] = {21,  33, 48, 161, 120, 121, 122, 123, 137, 138,
                                               128, 88, 89, 152, 170, 216, 217, 218, 215};
constexpr uint16_t kAddressProducts[] = {34, 47, 167, 50, 51, 86, 97};
constexpr uint16_t kAhProducts[] = {8, 7, 12};

// One local handler as data. The family decides which later fields count: the path, input, sibling
// and command families need text, which run() hands on as it is, and the two product families need
// ids with nids.
struct Local {
  // Index in the finished table, 0 to 254. The entry's position in kLocal has no bearing on it.
  uint16_t row;
  const char *name;
  Family family;
  const char *text = nullptr; // pattern, sibling name or command argument
  const uint16_t *ids = nullptr;
  size_t nids = 0;
};

#define N(s) SECACTS_LOCAL_PREFIX s
// Expands to two initializers, filling ids and nids together. It takes a real array, because
// std::size does not accept a pointer.
#define IDS(a) a, std::size(a)
// Grouped by family, since build() goes by the row number. The number that ends a name is not the
// row: ike_acceptable_7 sits in row 18.
constexpr Local kLocal[] = {
    {0, N("group_vpn_acceptable_1"), kZeno},
    {18, N("ike_acceptable_7"), kZeno},
    {50, N("ipsec_acceptable_51"), kZeno},
    {51, N("ike_acceptable_52"), kZeno},
    {58, N("ike_acceptable_55"), kZeno},
    {63, N("group_vpn_acceptable_17"), kZeno},
    {97, N("ike_acceptable_29"), kZeno},
    {148, N("redundancy_acceptable_58"), kZeno},
    {149, N("ike_acceptable_59"), kZeno},
    {153, N("ike_acceptable_61"), kZeno},
    {157, N("ike_acceptable_45"), kZeno},
    {174, N("key_pair_acceptable_65"), kZeno},
    {175, N("certificate_acceptable_66"), kZeno},
    {176, N("ipsec_acceptable_64"), kZeno},
    {207, N("group_vpn_acceptable_74"), kZeno},
    {208, N("ipsec_acceptable_94"), kZeno},
    {209, N("ike_acceptable_95"), kZeno},
    {210, N("authentication_key_chains_acceptable_96"), kZeno},
    {229, N("tunnel_acceptable_87"), kZeno},
    {234, N("dynamic_acceptable_88"), kZeno},
    {243, N("proposal_acceptable_90"), kZeno},
    {244, N("policy_acceptable_91"), kZeno},
    {246, N("internal_acceptable_92"), kZeno},
    {248, N("trusted_channel_acceptable_93"), kZeno},

    {203, N("snmp_acceptable_73"), kNotUnder, "security*"},
    {204, N("snmp_acceptable_89"), kNotUnder, "security*"},
    {217, N("snmp_acceptable_77"), kNotUnder, "security*"},
    {254, N("snmp_acceptable_97"), kNotUnder, "security*"},
    {182, N("dsa_signatures_acceptable_67"), kNotUnder, "services*"},
    {183, N("dsa_signatures_acceptable_81"), kNotUnder, "services*"},
    {213, N("dsa_signatures_acceptable_75"), kNotUnder, "services*"},

    {190, N("hmac_sha2_256_acceptable_85"), kOnlyUnder, "security ipsec*"},

    {52, N("routing_instance_acceptable_53"), kOnlyInput, "*services*"},
    {54, N("routing_instance_acceptable_54"), kOnlyInput, "*services*"},
    {59, N("routing_instance_acceptable_56"), kOnlyInput, "*services*"},
    {61, N("routing_instance_acceptable_57"), kOnlyInput, "*services*"},

    {188, N("ah_acceptable_83"), kPlatformUnder, "security*", IDS(kAhProducts)},
    {187, N("ah_acceptable_69"), kPlatformUnder, "security*", IDS(kAhProducts)},
    {189, N("bundle_acceptable_84"), kPlatformUnder, "security*", IDS(kAhProducts)},

    {219, N("server_address_mandatory_79"), kProductSet, nullptr, IDS(kServerAddressProducts)},
    {218, N("address_mandatory_78"), kProductSet, nullptr, IDS(kAddressProducts)},

    {228, N("mode_mandatory_86"), kLseries},

    {2, N("fpc_mandatory_2"), kSibling, "pic"},
    {13, N("fpc_mandatory_5"), kSibling, "pic"},
    {20, N("fpc_mandatory_8"), kSibling, "pic"},
    {31, N("fpc_mandatory_11"), kSibling, "pic"},
    {41, N("fpc_mandatory_14"), kSibling, "pic"},
    {66, N("fpc_mandatory_18"), kSibling, "pic"},
    {75, N("fpc_mandatory_21"), kSibling, "pic"},
    {80, N("fpc_mandatory_23"), kSibling, "pic"},
    {89, N("fpc_mandatory_26"), kSibling, "pic"},
    {102, N("fpc_mandatory_30"), kSibling, "pic"},
    {111, N("fpc_mandatory_33"), kSibling, "pic"},
    {120, N("fpc_mandatory_36"), kSibling, "pic"},
    {131, N("fpc_mandatory_39"), kSibling, "pic"},
    {140, N("fpc_mandatory_42"), kSibling, "pic"},
    {197, N("fpc_mandatory_71"), kSibling, "pic"},
    {6, N("pic_mandatory_3"), kSibling, "fpc"},
    {15, N("pic_mandatory_6"), kSibling, "fpc"},
    {24, N("pic_mandatory_9"), kSibling, "fpc"},
    {35, N("pic_mandatory_12"), kSibling, "fpc"},
    {45, N("pic_mandatory_15"), kSibling, "fpc"},
    {70, N("pic_mandatory_19"), kSibling, "fpc"},
    {77, N("pic_mandatory_22"), kSibling, "fpc"},
    {84, N("pic_mandatory_24"), kSibling, "fpc"},
    {93, N("pic_mandatory_27"), kSibling, "fpc"},
    {106, N("pic_mandatory_31"), kSibling, "fpc"},
    {115, N("pic_mandatory_34"), kSibling, "fpc"},
    {124, N("pic_mandatory_37"), kSibling, "fpc"},
    {135, N("pic_mandatory_40"), kSibling, "fpc"},
    {144, N("pic_mandatory_43"), kSibling, "fpc"},
    {201, N("pic_mandatory_72"), kSibling, "fpc"},

    {8, N("keyxd_instance_expand_4"), kKeyxd},
    {26, N("keyxd_instance_expand_10"), kKeyxd},
    {37, N("keyxd_instance_expand_13"), kKeyxd},
    {47, N("keyxd_instance_expand_16"), kKeyxd},
    {72, N("keyxd_instance_expand_20"), kKeyxd},
    {86, N("keyxd_instance_expand_25"), kKeyxd},
    {95, N("keyxd_instance_expand_28"), kKeyxd},
    {108, N("keyxd_instance_expand_32"), kKeyxd},
    {117, N("keyxd_instance_expand_35"), kKeyxd},
    {126, N("keyxd_instance_expand_38"), kKeyxd},
    {137, N("keyxd_instance_expand_41"), kKeyxd},
    {146, N("keyxd_instance_expand_44"), kKeyxd},
    {159, N("keyxd_instance_expand_46"), kKeyxd},
    {162, N("keyxd_instance_expand_47"), kKeyxd},
    {166, N("keyxd_instance_expand_48"), kKeyxd},
    {169, N("keyxd_instance_expand_49"), kKeyxd},
    {172, N("keyxd_instance_expand_50"), kKeyxd},

    {184, N("local_certificate_expand_68"), kCertificates},
    {214, N("local_certificate_expand_76"), kCertificates},
    {221, N("local_certificate_expand_82"), kCertificates},

    {191, N("bind_interface_expand_70"), kInterfaces},
    {220, N("group_vpn_external_interface_expand_80"), kInterfaces},

    {150, N("security_associations_execute_60"), kCommand, "-Sipsec"},
    {154, N("security_associations_execute_62"), kCommand, "-Sike"},
    {155, N("statistics_execute_63"), kCommand, "-Sike_stats"},
};
#undef IDS
#undef N
// These 97 entries and the 158 rows listed in kHostRows make up the 255 used rows. Adding or
// removing an entry here means changing this number and keeping that sum.
static_assert(std::size(kLocal) == 97);

// Rows whose handler is the host's function of the same name.
struct HostRows {
  // Repeated in every row listed below it, as several rows may share one host function.
  const char *name;
  uintptr_t kind;
  std::initializer_list<uint16_t> rows;
};
// A row listed here must not occur again here or in kLocal. Row 18 already belongs to kLocal, for
// example, so adding it would stop compilation.
constexpr HostRows kHostRows[] = {
    {"kvd_is_sa_filter_acceptable",
     ACTION_KIND_ACCEPTABLE,
     {4,   7,   9,   10,  16,  22,  25,  27,  28,  29,  33,  36,  38,  39,  43,  46,  48,
      65,  68,  71,  73,  82,  85,  87,  91,  94,  96,  100, 101, 104, 107, 109, 113, 116,
      118, 122, 125, 127, 129, 130, 133, 136, 138, 142, 145, 147, 167, 170, 173, 199, 202}},
    {"kvd_fips_must_prompt",
     ACTION_KIND_ACCEPTABLE,
     {185, 186, 193, 194, 195, 196, 215, 216, 222, 223, 226, 227, 230, 231,
      232, 233, 235, 236, 237, 238, 239, 240, 241, 242, 250, 251, 252, 253}},
    {"kvd_product_range_router_fpc",
     ACTION_KIND_RANGE,
     {3, 12, 21, 32, 42, 67, 74, 81, 90, 103, 112, 121, 132, 141, 178, 180, 198}},
    {"kvd_product_range_pic",
     ACTION_KIND_RANGE,
     {5, 14, 23, 34, 44, 69, 76, 83, 92, 105, 114, 123, 134, 143, 179, 181, 200}},
    {"kvd_cmd_to_gkeyxd",
     ACTION_KIND_EXECUTE,
     {1, 11, 19, 30, 40, 49, 64, 79, 88, 98, 99, 110, 119, 128, 139}},
    {"kvd_expand_service_set", ACTION_KIND_EXPAND, {17, 53, 55, 56, 57, 60, 62, 78, 151, 152}},
    {"kvd_cmd_to_keyxd", ACTION_KIND_EXECUTE, {158, 161, 164, 165, 168, 171}},
    {"kvd_is_fips", ACTION_KIND_ACCEPTABLE, {156, 177, 245, 247}},
    {"kvd_validates_ipv4_ktx_highend", ACTION_KIND_VALIDATE, {192, 205, 206}},
    {"kvd_is_spu", ACTION_KIND_ACCEPTABLE, {160, 163}},
    {"kvd_expand_user_file", ACTION_KIND_EXPAND, {224, 225}},
    {"ddl_expand_option", ACTION_KIND_EXPAND, {211}},
    {"ddl_warn_undefined_path_reference", ACTION_KIND_WARN, {212}},
    {"kvd_prop_keychains", ACTION_KIND_KEYCHAINS, {249}},
};

// The product id of the running platform's row, fetched afresh; -1 without one.
int product_id() {
  const product_info_t *row = product_infop ? product_infop : product_info_data();
  // The id lists are unsigned, so -1 matches none of them: without a platform row kProductSet
  // gives 0 and kPlatformUnder gives 1.
  return row ? row->product_id : -1;
}

bool product_in(const Local &l) {
  for (size_t i = 0; i < l.nids; i++)
    if (product_id() == l.ids[i]) return true;
  return false;
}

// The scale of the result depends on the kind: the acceptable families answer 1 or 2, kProductSet
// and kLseries answer 1 or 0, and the sibling and expand families pass on the host's own result. A
// new family has to keep to the scale of its kind.
int run(const Local &l, void *ctx) {
  switch (l.family) {
  case kZeno:
    return os_is_zeno() ? 2 : 1;
  case kNotUnder:
    return ddl_path_match(ctx, l.text) ? 2 : 1;
  case kOnlyUnder:
    return ddl_path_match(ctx, l.text) ? 1 : 2;
  case kOnlyInput:
    return gram_match_input(ctx, l.text) ? 1 : 2;
  case kPlatformUnder:
    // The path comes first, so the product is looked up only under it. Under "security*", product
    // 7 gives 2 and product 34 gives 1; elsewhere both give 1.
    if (ddl_path_match(ctx, l.text) == 0) return 1;
    return product_in(l) ? 2 : 1;
  case kProductSet:
    return product_in(l) ? 1 : 0;
  case kLseries:
    // Only a result of exactly 1 counts; another nonzero value gives 0.
    return kvd_product_lseries() == 1 ? 1 : 0;
  case kSibling:
    return kvd_sibling_present(ctx, l.text);
  case kKeyxd:
    return kvd_keyxd_expand(ctx, 1);
  case kCertificates:
    return kvd_x509_pki_expand_list(ctx, 3, 1);
  case kInterfaces: {
    // This is the host's own first entry, not a copy, so the seeded mask outlasts the call. A mask
    // that is already nonzero is kept, and the entry must be seeded before the expansion below
    // receives it.
    interface_mask_entry_t *entry = &interface_mask_table[0];
    if (entry->mask == 0) entry->mask = SECACTS_INTERFACE_MASK_DEFAULT;
    return kvd_expand_interface_name(ctx, 2, entry);
  }
  case kCommand:
    // The entry's text is the command's one argument, such as "-Sipsec" for row 150. The handler
    // answers 0 whatever this call returns.
    mgmt_commandv_xml(ctx, "/usr/sbin/keyxd", l.text, nullptr, nullptr);
    return 0;
  }
  return 0;
}

// The host calls a handler with nothing but its context, so the entry has to be fixed in the
// function itself: each index gives a separate function with its own address.
template <size_t I> int handler(void *ctx) {
  return run(kLocal[I], ctx);
}
template <size_t... I> constexpr auto make_handlers(std::index_sequence<I...>) {
  return std::array<action_handler_t, sizeof...(I)>{&handler<I>...};
}
// Runs parallel to kLocal: element i handles kLocal[i]. build() relies on this when it pairs names
// with handlers.
constexpr auto kHandlers = make_handlers(std::make_index_sequence<std::size(kLocal)>{});

// A function cannot return a bare array, so build() returns it inside this struct. Keep the array
// as the sole member: the object is exported under a name that readers see declared as a plain
// array.
struct Table {
  action_function_entry_t e[SECACTS_TABLE_SIZE];
};

consteval Table build() {
  // Zeroes all 256 rows. Row 255 is never filled, so it stays as an end row with a null name and a
  // null handler.
  Table t{};
  bool used[SECACTS_TABLE_SIZE] = {};
  size_t count = 0;
  auto put = [&](uint16_t row, action_function_entry_t e) {
    // Refuses row 255 and above as well as a row already taken, so no description can silently
    // replace another.
    if (row >= SECACTS_TABLE_USED || used[row])
      throw "bad action table"; // a compile error: build() is consteval
    used[row] = true;
    t.e[row] = e;
    count++;
  };
  for (size_t i = 0; i < std::size(kLocal); i++)
    put(kLocal[i].row, {kLocal[i].name, family_kind(kLocal[i].family), 1, 0, kHandlers[i]});
  for (const HostRows &h : kHostRows)
    for (uint16_t r : h.rows)
      put(r, {h.name, h.kind, 1, 0, nullptr});
  // With duplicates and rows from 255 up already refused, a count of 255 proves that rows 0 to 254
  // are all filled. A forgotten row would leave the count at 254.
  if (count != SECACTS_TABLE_USED)
    throw "bad action table"; // a compile error: build() is consteval
  return t;
}

} // namespace

extern "C" {

// The exported array, under its C name.
extern constinit const Table secacts_table asm("cvcrypto_quarn_action_functions") = build();
// Counts the empty last row too: 256, not the 255 used ones. The header's extern declaration gives
// this const external linkage; without it the name would be local to this source.
const uint32_t cvcrypto_quarn_action_functions_count = SECACTS_TABLE_SIZE;

// Node numbers rise but have gaps, such as 1315 and 1321, so an entry must be found by comparing
// its node, not by an offset from 1308. The last entry marks the end.
const dnai_node_entry_t cvcrypto_quarn_dnai_node[16] = {
    {1308, 0x0},      {1309, 0x40000},  {1310, 0xc0000},  {1311, 0x140000},
    {1312, 0x1c0000}, {1313, 0x200000}, {1314, 0x240000}, {1316, 0x0},
    {1317, 0x80000},  {1318, 0x100000}, {1319, 0x180000}, {1320, 0x1c0028},
    {1322, 0x0},      {1323, 0x80024},  {1522, 0x840010}, {DNAI_NODE_END, 0},
};

const char **cvcrypto_quarn_action_lib_names = nullptr;
uint32_t rad_attr_class = 0;

// Points into the static version record, so the caller must not free it.
const char *library_version(void) {
  return reinterpret_cast<const char *>(secacts_own_version) + SW_VERSION_OFF_WHAT_LINE;
}

const char *library_version_xml(void) {
  return xml_version_str(secacts_own_version, 0);
}

} // extern "C"
