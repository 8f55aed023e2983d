// Interface-type table, lookups and per-product limits.
#include <quarn/iftype.h>

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include <quarn/hwattr.h>
#include <quarn/product.h>
#include <quarn/test_reset.h>

namespace {

// Builds one table row at compile time. Every channel level in a row shares the same limit, so a
// type with different limits per level cannot be expressed through this helper. Arguments left out
// mean no channels, a size of 9192 and kind 0.
constexpr interface_info_t R(const char *name, const char *desc, uint32_t devices, uint16_t ports,
                             uint32_t flags, uint16_t levels = 0, uint16_t limit = 0,
                             uint16_t size = 9192, uint32_t kind = 0) {
  // Value-initialised, so the fields not set below stay zero: products 0 lets every product use
  // the row, and next stays null until initialise() links the rows.
  interface_info_t r{};
  r.name = name;
  r.description = desc;
  r.devices = devices;
  r.ports = ports;
  r.size = size;
  r.flags = flags;
  r.kind = kind;
  // Bounded by the array size as well as by levels. With levels 4 and limit 85, as for "so",
  // entries 0 to 3 become 85 and the last two stay 0.
  for (uint16_t i = 0; i < levels && i < IFTYPE_MAX_CHANNEL_LEVELS; i++)
    r.channel_limits[i] = limit;
  r.channel_levels = levels;
  return r;
}

// Kinds: 1 physical, 2 channelised, 3 services, 4 pseudo, 5 management.
constexpr interface_info_t kTable[IFTYPE_ROWS + 1] = {
    R("so", "sonet", 4, 64, 0x80a, 4, 85, 4474, 1),
    R("at", "atm", 4, 58, 0x80a, 5, 85, 4482, 1),
    R("t3", "t3", 4, 64, 0x808, 0, 0, 4474, 1),
    R("ge", "gigether", 4, 64, 0x808, 0, 0, 9192, 1),
    R("lo", "loopback", 1, 0, 0x1, 0, 0, 0, 4),
    R("fxp", "mgmt", 8, 0, 0x801, 0, 0, 1514, 5),
    R("ep", nullptr, 4, 64, 0x808, 0, 0, 1514, 1),
    R("ed", nullptr, 4, 64, 0x808, 0, 0, 1514, 1),
    R("sr", nullptr, 4, 64, 0x808, 0, 0, 4470, 1),
    R("en", nullptr, 4, 64, 0x808, 0, 0, 1514, 1),
    R("cc3i", nullptr, 4, 64, 0x808, 0, 0, 4474, 1),
    R("fpa", nullptr, 4, 64, 0x808, 0, 0, 4470, 1),
    R("mps", nullptr, 4, 64, 0x808, 0, 0, 4470, 1),
    R("ipip", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("gre", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("tap", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("tun", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("ip", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("gr", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("pe", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("pd", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("e3", nullptr, 4, 64, 0x808, 0, 0, 4474, 1),
    R("fe", nullptr, 4, 64, 0x808, 0, 0, 1514, 1),
    R("e1", nullptr, 4, 64, 0x808, 0, 0, 4474, 1),
    R("t1", nullptr, 4, 64, 0x808, 0, 0, 4474, 1),
    R("j1", nullptr, 4, 64, 0x808, 0, 0, 4474, 1),
    R("ml", nullptr, 4, 48, 0x408, 0, 0, 4474, 3),
    R("lsi", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("ae", "aggregated ethernet", 128, 0, 0x1, 0, 0, 9192, 4),
    R("es", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("as", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ds", nullptr, 4, 16, 0x300a, 6, 85, 4474, 2),
    R("gc", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("gu", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("vt", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("mtun", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("mt", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("pimd", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("pime", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("mo", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("dsc", nullptr, 0, 0, 0x5, 0, 0, 0, 4),
    R("bcm", nullptr, 2, 0, 0x1, 0, 0, 1514, 5),
    R("se", nullptr, 4, 64, 0x808, 0, 0, 4474, 1),
    R("ls", "linkservice", 4, 1, 0xa, 1, 128, 4474, 3),
    R("ct1", "channelized T1 controller", 4, 0, 0x400a, 5, 85, 4474, 2),
    R("ce1", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("ct3", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("ce3", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("coc1", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("coc3", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("cstm1", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("coc12", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("cstm4", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("coc48", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("cstm16", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("cau4", nullptr, 4, 0, 0x400a, 5, 85, 4474, 2),
    R("lt", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("sp", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("gi", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("em", nullptr, 8, 0, 0x1, 0, 0, 1514, 5),
    R("cp", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ap", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("lsq", nullptr, 4, 48, 0x40a, 1, 128, 4474, 3),
    R("br", nullptr, 4, 48, 0x408, 0, 0, 4474, 1),
    R("bc", nullptr, 4, 48, 0x40a, 2, 85, 4474, 1),
    R("dc", nullptr, 4, 48, 0x40a, 2, 85, 4474, 1),
    R("pp", "pppoe", 1, 0, 0x1, 0, 0, 1500, 4),
    R("rsp", nullptr, 16, 0, 0x1, 0, 0, 9192, 3),
    R("gt", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("dl", nullptr, 4, 48, 0x408, 0, 0, 4474, 3),
    R("dfc", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("pc", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("rlsq", "link-services redundancy", 1021, 0, 0x20002, 1, 1021, 4474, 3),
    R("irb", "integrated routing & bridging", 65535, 0, 0x5, 0, 0, 1514, 4),
    R("xe", "X-gigether", 4, 64, 0x80a, 0, 0, 9192, 1),
    R("lc", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("vp", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("st", nullptr, 0, 0, 0x5, 0, 0, 9192, 4),
    R("umd", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ms", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("reth", nullptr, 128, 0, 0x1, 0, 0, 9192, 4),
    R("wx", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("fab", nullptr, 2, 0, 0x1, 0, 0, 9192, 4),
    R("me", nullptr, 8, 0, 0x1, 0, 0, 1514, 5),
    R("bce", nullptr, 8, 0, 0x1, 0, 0, 1514, 5),
    R("demux", "demux", 262143, 0, 0x1, 0, 0, 9192, 4),
    R("ci", "container interface", 128, 0, 0x204003, 6, 85, 9192, 4),
    R("vcp", "Stacking Interface", 4, 128, 0x42, 1, 4, 9192, 1),
    R("bme", nullptr, 2, 0, 0x1, 0, 0, 1514, 5),
    R("vlan", "Vlan Pseudo Interface", 262143, 0, 0x5, 0, 0, 1514, 4),
    R("vme", nullptr, 2, 0, 0x1, 0, 0, 1514, 5),
    R("ixgbe", nullptr, 8, 0, 0x1, 0, 0, 9192, 5),
    R("bge", nullptr, 8, 0, 0x1, 0, 0, 1514, 5),
    R("ut", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("cl", nullptr, 4, 48, 0x408, 0, 0, 1514, 1),
    R("iw", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("rms", nullptr, 128, 0, 0x1, 0, 0, 9192, 4),
    R("ve", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("xt", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("fxs", nullptr, 4, 48, 0x408, 0, 0, 1514, 1),
    R("fxo", nullptr, 4, 48, 0x408, 0, 0, 1514, 1),
    R("mpu", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("et", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("cbp", nullptr, 2, 0, 0x1, 0, 0, 9192, 4),
    R("pip", nullptr, 2, 0, 0x1, 0, 0, 9192, 4),
    R("pt", nullptr, 4, 48, 0x408, 0, 0, 9192, 1),
    R("pfh", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("pfe", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ppd", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ppe", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("cm", nullptr, 0, 0, 0x5, 0, 0, 9192, 4),
    R("dcfabric", nullptr, 2, 0, 0x1, 0, 0, 9192, 4),
    R("si", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ud", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("cvsrv", "corvane services", 4, 48, 0x408, 0, 0, 9192, 3),
    R("ams", nullptr, 128, 0, 0x1, 0, 0, 9192, 3),
    R("mams", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("lagg", nullptr, 8, 0, 0x1, 0, 0, 9192, 4),
    R("fc", nullptr, 4, 64, 0x808, 0, 0, 2148, 1),
    R("fte", "FTE gigether", 4, 16, 0x808, 0, 0, 9192, 1),
    R("bfte", nullptr, 4, 16, 0x808, 0, 0, 9192, 1),
    R("ip", "pseudo ipip", 0, 0, 0x5, 0, 0, 9192, 4),
    R("gr", "pseudo gre", 0, 0, 0x5, 0, 0, 9192, 4),
    R("avs", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("lt", "pseudo lt", 0, 0, 0x5, 0, 0, 9192, 4),
    R("wl", nullptr, 4, 48, 0x408, 0, 0, 2304, 1),
    R("swfab", nullptr, 2, 0, 0x1, 0, 0, 9192, 4),
    R("mif", nullptr, 0, 0, 0x5, 0, 0, 9192, 4),
    R("apfe", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("xle", "XL-gigether", 4, 16, 0x808, 0, 0, 9192, 1),
    R("ps", "ps", 7000, 0, 0x1, 0, 0, 9192, 4),
    R("virb", nullptr, 0, 0, 0x5, 0, 0, 9192, 4),
    R("ats", nullptr, 128, 0, 0x1, 0, 0, 9192, 4),
    R("esp", "External Services Port", 2, 4, 0x100848, 0, 0, 9192, 1),
    R("ecp", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("rlt", nullptr, 128, 0, 0x1, 0, 0, 9192, 4),
    R("rtg", nullptr, 128, 0, 0x1, 0, 0, 9192, 4),
    R("vtep", nullptr, 0, 0, 0x5, 0, 0, 9192, 4),
    R("cw", nullptr, 4, 48, 0x408, 0, 0, 9192, 1),
    R("et", "ET-gigether", 4, 64, 0x808, 0, 0, 9192, 1),
    R("rbeb", nullptr, 0, 0, 0x5, 0, 0, 9192, 4),
    R("asi", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("rvt", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("igb", nullptr, 8, 0, 0x1, 0, 0, 1514, 5),
    R("ixlv", nullptr, 8, 0, 0x1, 0, 0, 9192, 5),
    R("vtnet", nullptr, 8, 0, 0x1, 0, 0, 9192, 5),
    R("sd", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("sxe", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("cvsxe", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("hsxe", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("cvmgmt", nullptr, 4, 64, 0x808, 0, 0, 1514, 5),
    R("eth", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("eth0br", nullptr, 4, 64, 0x808, 0, 0, 1514, 5),
    R("ot", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("vsp", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("ptp", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("mge", nullptr, 4, 64, 0x808, 0, 0, 9192, 1),
    R("af", nullptr, 4, 48, 0x408, 0, 0, 9192, 3),
    R("mgmtre", nullptr, 1, 0, 0x1, 0, 0, 1514, 5),
    R("heth", "heth", 24, 0, 0x400804, 0, 0, 9192, 1),
    R(nullptr, nullptr, 0, 0, 0),
};

// All mutable state of the module. The table is a writable copy of kTable because some limits
// depend on the running product. The heads, the cached row and the ps and ae rows all point into
// this very table, so a copied State would still refer to the old one.
struct State {
  interface_info_t table[IFTYPE_ROWS + 1];
  bool initialised = false;
  interface_info_t *heads[256] = {};
  // Text of the last successful interface_info_byname() search, 60 characters plus the terminator.
  // It may be a description rather than a row's name.
  char cache_name[61] = "";
  interface_info_t *cache_row = nullptr;
  interface_info_t *ps_row = nullptr, *ae_row = nullptr;
  // Kept apart from the pointers so that a failed search is remembered too and not repeated on
  // each call.
  bool ps_looked = false, ae_looked = false;
  // The attribute is read once for product 169. The flag is needed because 0 is also a valid
  // cached result, namely that of a failed read.
  bool max_ae_loaded = false;
  uint32_t max_ae_attr = 0;
};
State g;

// Returns to the state before first use. Row pointers obtained earlier keep their address but see
// blank rows until the next lookup rebuilds the table, possibly for another product.
void reset_state() {
  g = State{};
}
QUARN_TEST_RESET(reset_state);

int product_id() {
  return product_info_data()->product_id;
}

// Both ends of a range are included, so {21, 21} stands for the single product 21. An empty list
// matches nothing.
bool in(int id, std::initializer_list<std::pair<int, int>> ranges) {
  for (auto r : ranges)
    if (id >= r.first && id <= r.second) return true;
  return false;
}

// Products with 128 port slots instead of 64. The same list also raises the xle and fte limits
// from 16 to 24, so an entry added here changes all three.
bool product_128_ports(int p) {
  return in(p, {{21, 21},
                {33, 33},
                {48, 48},
                {84, 84},
                {88, 89},
                {94, 94},
                {96, 96},
                {120, 123},
                {128, 128},
                {136, 138},
                {142, 148},
                {152, 152},
                {157, 166},
                {168, 170},
                {172, 178},
                {203, 204},
                {215, 218}});
}

// Finds a row by name alone, in table order. Some names occur twice (ip, gr, lt, et) and the
// earlier row wins. It does not build the table itself, and initialise() uses the result without a
// null check, so each name passed there must exist in kTable.
interface_info_t *first_row(const char *name) {
  for (interface_info_t *r = g.table; r->name; r++)
    if (!strcmp(r->name, name)) return r;
  return nullptr;
}

// Fills the table on first use: copy the built-in rows, chain them by first character, then
// overwrite the product-dependent limits. This happens once, so a product change afterwards has no
// effect on the rows until reset_state() runs. For product 203, for example, gr gets 104 ports and
// ge gets 128.
void initialise() {
  if (g.initialised) return;
  memcpy(g.table, kTable, sizeof g.table);
  // Last row of each chain, needed only while linking. Appending at the tail keeps table order
  // within a chain, which makes the prefix lookup return the first of two rows with the same name.
  interface_info_t *tails[256] = {};
  for (interface_info_t *r = g.table; r->name; r++) {
    unsigned char c = (unsigned char)r->name[0];
    r->next = nullptr;
    if (tails[c])
      tails[c]->next = r;
    else
      g.heads[c] = r;
    tails[c] = r;
  }
  // Set before the limits are filled in, so from here on a nested call to initialise() returns at
  // once instead of copying the table again.
  g.initialised = true;
  // The row holds the limit for alternate 0. A caller that needs the alternate value has to ask
  // product_max_ae_devs() directly.
  first_row("ae")->devices = product_max_ae_devs(0);
  uint16_t tunnel = (uint16_t)product_max_tunnel_portslots();
  // Only the first gr and lt rows change. The later "pseudo gre" and "pseudo lt" rows take no
  // numbers and keep 0 ports.
  first_row("gr")->ports = tunnel;
  first_row("lt")->ports = tunnel;
  uint16_t ports = (uint16_t)product_max_portslots();
  // These types share one port limit. As first_row() stops at the first match, the later
  // "ET-gigether" row keeps its built-in 64.
  for (const char *n :
       {"ge", "xe", "et", "sxe", "cvsxe", "hsxe", "cvmgmt", "eth", "eth0br", "ot", "mge"})
    first_row(n)->ports = ports;
  first_row("em")->devices = product_max_em_devs();
  first_row("xle")->ports = (uint16_t)product_max_xle_portslots();
  first_row("fte")->ports = (uint16_t)product_max_fte_portslots();
}

} // namespace

// Hands out the live table, not a copy, so a write through the pointer changes later lookups. The
// end is marked by a row whose name is null.
extern "C" interface_info_t *interface_info_data(void) {
  initialise();
  return g.table;
}

// The row must point into the table returned by interface_info_data(), since the index is a plain
// pointer difference. The ge row gives 3.
extern "C" int interface_info_index(const interface_info_t *row) {
  return (int)(row - interface_info_data());
}

// Exact, case-sensitive match of the name or the description; the first row in table order wins.
// That is why "ip" gives the first ip row while "pseudo ipip" reaches the second. With a nonzero
// len, name need not be terminated: "ge0" with len 2 finds ge. An empty name matches no row and
// gives null.
extern "C" interface_info_t *interface_info_byname(const char *name, size_t len) {
  if (!name) return nullptr;
  initialise();
  if (len == 0) len = strlen(name);
  // The length must agree as well, otherwise a cached "ge" would answer a search for "ge0" with
  // the wrong row.
  if (g.cache_row && strlen(g.cache_name) == len && !strncmp(g.cache_name, name, len))
    return g.cache_row;
  // Many rows have no description, hence the null test. The length test keeps "g" from matching
  // "ge".
  auto eq = [&](const char *s) { return s && strlen(s) == len && !strncmp(s, name, len); };
  for (interface_info_t *r = g.table; r->name; r++) {
    if (eq(r->name) || eq(r->description)) {
      // Longer text is still found, just not cached. A miss leaves the previous cache entry in
      // place.
      if (len < sizeof g.cache_name) {
        memcpy(g.cache_name, name, len);
        g.cache_name[len] = '\0';
        g.cache_row = r;
      }
      return r;
    }
  }
  return nullptr;
}

// Takes the type from the front of a full interface name and looks it up by name only, never by
// description. "ge-0/0/0" and "ge0" both yield ge. Null, text shorter than two characters and text
// with no type in front give null.
extern "C" interface_info_t *interface_info_by_pfx_match(const char *name, size_t len) {
  if (!name) return nullptr;
  initialise();
  if (len == 0) len = strlen(name);
  if (len < 2) return nullptr;
  // With a dash, everything before it is the type, digits included, so "t1-0/0/0" gives "t1".
  const char *dash = (const char *)memchr(name, '-', len);
  size_t plen = 0;
  if (dash) {
    plen = (size_t)(dash - name);
  } else {
    // Without a dash only the leading ASCII letters count: "lo0" gives "lo", whereas "t1" gives
    // "t", which is no row.
    while (plen < len &&
           ((name[plen] >= 'a' && name[plen] <= 'z') || (name[plen] >= 'A' && name[plen] <= 'Z')))
      plen++;
  }
  if (plen == 0) return nullptr;
  // The cast keeps characters above 127 from becoming a negative index. Only rows with the same
  // first character are walked, in table order.
  for (interface_info_t *r = g.heads[(unsigned char)name[0]]; r; r = r->next)
    if (strlen(r->name) == plen && !strncmp(r->name, name, plen)) return r;
  return nullptr;
}

// The row is searched for once, then its devices field is read afresh on each call. It is 0 if
// there is no such row.
extern "C" uint32_t interface_info_get_max_ps_devices(void) {
  if (!g.ps_looked) {
    g.ps_row = interface_info_byname("ps", 0);
    g.ps_looked = true;
  }
  return g.ps_row ? g.ps_row->devices : 0;
}

// Same scheme as for ps. The first call also builds the table if needed, so the value is the
// product's limit for alternate 0.
extern "C" uint32_t interface_info_get_max_ae_devices(void) {
  if (!g.ae_looked) {
    g.ae_row = interface_info_byname("ae", 0);
    g.ae_looked = true;
  }
  return g.ae_row ? g.ae_row->devices : 0;
}

extern "C" uint32_t interface_info_get_max_ae_namespace(void) {
  return IFTYPE_MAX_AE_NAMESPACE;
}

// True for ae4092 to ae4107, the 16 numbers from the namespace limit upwards, unless the product
// rules them out. The prefix test is case-sensitive, and a null name gives 0.
extern "C" int interface_is_dcp_ae(const char *name) {
  if (!name || strncmp(name, "ae", 2)) return 0;
  int p = product_id();
  if (in(p, {{84, 84},
             {96, 96},
             {136, 136},
             {142, 148},
             {157, 160},
             {165, 166},
             {168, 168},
             {175, 175},
             {178, 178},
             {203, 204}}))
    return 0;
  // Product 169 is decided by its sub-model, so it cannot be in the list above.
  if (p == 169 && zyk_sub_model_is_switching()) return 0;
  // Seven characters and the terminator. Anything further in the name is ignored.
  char num[8];
  size_t n = 0;
  while (n < 7 && name[2 + n]) {
    num[n] = name[2 + n];
    n++;
  }
  num[n] = '\0';
  // Conversion stops at the first non-digit, so the unit in "ae4100.5" is dropped and 4100
  // remains. A bare "ae" converts to 0 and fails the range test.
  long v = atol(num);
  return v >= IFTYPE_MAX_AE_NAMESPACE && v <= IFTYPE_MAX_AE_NAMESPACE + 15;
}

// The first matching test decides, so the order is part of the result. The alternate flag matters
// only for products 36 to 39, 91, 95 and 111 to 117: product 36 gives 32 with it and falls through
// to 128 without it.
extern "C" uint32_t product_max_ae_devs(uint8_t alternate) {
  int p = product_id();
  if (in(p, {{75, 78}, {107, 107}, {109, 109}, {119, 119}})) return 32;
  if (p == 169) {
    if (!g.max_ae_loaded) {
      uint32_t v = 0;
      // A failed read is stored as 0 and not tried again, which leaves the ae row with no devices.
      // The alternate flag plays no part for this product.
      g.max_ae_attr = hwattr_get_value("global.max_ae_devs", &v, sizeof v) == HWATTR_OK ? v : 0;
      g.max_ae_loaded = true;
    }
    return g.max_ae_attr;
  }
  if (alternate && in(p, {{36, 39}})) return 32;
  if (alternate && in(p, {{111, 117}})) return 111;
  if (in(p, {{40, 44}, {87, 87}, {100, 101}, {125, 126}})) return 111;
  if (in(p, {{137, 138}, {215, 215}})) return 1000;
  if (in(p,
         {{21, 21}, {33, 33}, {48, 48}, {88, 89}, {123, 123}, {128, 128}, {152, 152}, {217, 218}}))
    return 1000;
  // Simulation applies to each product not settled by an earlier test: product 157 would give 1000
  // further down but gives 480 when simulating, while product 75 has already returned 32.
  if (in(p, {{120, 122}, {149, 151}, {161, 161}, {170, 170}, {216, 216}, {229, 230}}) ||
      product_switching_family_simulation())
    return 480;
  if (in(p, {{45, 46}})) return 255;
  if (p == 91) return alternate ? 239 : 255;
  // Within this group only product 95 heeds the alternate flag, rising from 48 to 128.
  if (in(p, {{80, 84}, {93, 93}, {95, 95}, {108, 108}, {134, 135}, {162, 164}}))
    return (p == 95 && alternate) ? 128 : 48;
  if (p == 94) return 128;
  if (p == 176) return 48;
  if (in(p, {{157, 158}, {160, 160}, {165, 166}, {168, 168}, {203, 204}})) return 1000;
  if (in(p, {{96, 96}, {136, 136}, {175, 175}, {178, 178}})) return 448;
  // Default for products not listed, such as 2, and for 36 to 39 and 111 to 117 without the
  // alternate flag.
  return 128;
}

// A virtual product gets the large limit whatever its id.
extern "C" uint32_t product_max_em_devs(void) {
  return (product_id() == 170 || is_prod_virtual()) ? 256 : 8;
}
extern "C" uint32_t product_max_portslots(void) {
  return product_128_ports(product_id()) ? 128 : 64;
}
// Narrower than the 128-port list: product 21 has 128 ordinary port slots but still 48 tunnel
// slots.
extern "C" uint32_t product_max_tunnel_portslots(void) {
  int p = product_id();
  return (p == 203 || p == 204) ? 104 : 48;
}
extern "C" uint32_t product_max_fte_portslots(void) {
  return product_128_ports(product_id()) ? 24 : 16;
}
extern "C" uint32_t product_max_xle_portslots(void) {
  return product_128_ports(product_id()) ? 24 : 16;
}
