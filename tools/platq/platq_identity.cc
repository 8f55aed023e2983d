// platq words for the sysctl accessors, host names, name lists, group
// names, TNP restriction and system times.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platq.h"
#include "quarn/crv_hostname.h"
#include "quarn/crv_sysctl.h"
#include "quarn/group_names.h"
#include "quarn/plat_const.h"
#include "quarn/re_names.h"
#include "quarn/re_peer.h"
#include "quarn/sysctl.h"
#include "quarn/systimes.h"

namespace platq {
namespace {

// Widens every argument to long long so one formatter serves all the integer results here. A
// uint32_t such as 4294967295 therefore prints as a positive number, not as -1.
std::string d(long long v) {
  return std::to_string(v);
}

// Gives the symbolic name of an error number, or the plain decimal number when plat_strerrorname
// has no name for it, so the output always carries something to compare.
std::string ename(int e) {
  const char *n = plat_strerrorname(e);
  return n ? n : std::to_string(e);
}
// Reads errno at the moment it is called. Callers clear errno, make the one call under test and
// come straight here, because any library call in between could replace the value.
std::string rc_errno(int rc) {
  return "rc " + d(rc) + " " + ename(errno);
}

// A writer of the in-out-length kind: the name, or "rc -1 ERRNO len N".
template <typename F> std::string named(const Args &a, size_t nargs, F f) {
  char buf[CRV_HOSTNAME_MAX];
  // The length goes in as the room available and comes back as whatever the callee stored. By
  // default the whole buffer is offered.
  size_t len = sizeof buf;
  // The search starts after the positional arguments, so a positional value spelled "--len" is not
  // taken for the flag. If "--len" is the last argument, flag() returns the flag itself and num()
  // rejects it with BadArg.
  if (const std::string *v = flag(a, nargs, "--len")) len = (size_t)num(*v);
  // A shorter length is allowed, to exercise the callee's handling of small buffers, but a longer
  // one would let it write past buf. A negative value turns into a huge size_t in the cast above,
  // so -1 is refused here as well.
  if (len > sizeof buf) throw BadArg{"--len " + std::to_string(len)};
  // Cleared so that a failing call which leaves errno alone does not report an error left over
  // from an earlier command.
  errno = 0;
  int rc = f(buf, &len);
  // Success prints the bare name without the length, and buf is read as a C string, so the callee
  // has to have terminated it.
  if (rc == 0) return buf;
  // Only -1 is treated as an errno-style failure. Other nonzero results are printed on their own,
  // since errno may say nothing about them.
  if (rc != -1) return "rc " + d(rc);
  // len is read after the call, so a length the callee updated on failure shows up in the output.
  return rc_errno(rc) + " len " + d((long long)len);
}

// A name list: "count name...", or "-1 ERRNO".
template <typename F> std::string listed(F f) {
  // f gets only the array's address and no size, so the list functions must stay within
  // RE_NAMES_MAX entries.
  re_name_t names[RE_NAMES_MAX];
  errno = 0;
  int n = f(names);
  if (n < 0) return d(n) + " " + ename(errno);
  // The count comes first, so an empty list prints "0" with nothing after it and stays distinct
  // from a failure, which starts with a negative number.
  std::string out = d(n);
  for (int i = 0; i < n; i++)
    out += std::string(" ") + names[i];
  return out;
}

// Prints the fields of a parsed host name as one line of label and value pairs, or the result code
// and errno when the parse fails.
std::string tokens(const Args &a) {
  crv_hostname_tokens_t t;
  // Zeroed first so that a field the tokenizer does not set prints as 0 rather than as stack
  // contents.
  memset(&t, 0, sizeof t);
  errno = 0;
  // This flag takes no value, so only whether flag() returns null matters; what the returned
  // pointer refers to is ignored.
  int rc = crv_hostname_tokenize(a[0].c_str(), &t, flag(a, 1, "--allow-single") ? 1 : 0);
  if (rc != 0) return rc_errno(rc);
  char b[512];
  // The arguments must stay in the order of the labels, as the format is the only link between
  // them. The slot numbers and member_id use %d and so can show negative values; the rest print
  // unsigned.
  snprintf(b, sizeof b,
           "is_single %u is_multi %u is_scc %u is_sfc %u sfc_number %u is_lcc %u lcc_slot %d "
           "is_bsys %u is_gnf %u gnf_id %u chassis_id %u is_master %u is_backup %u is_re0 %u "
           "is_re1 %u re_slot %d is_fpc %u fpc_slot %d is_vc %u member_id %d",
           t.is_single, t.is_multi, t.is_scc, t.is_sfc, t.sfc_number, t.is_lcc, t.lcc_slot,
           t.is_bsys, t.is_gnf, t.gnf_id, t.chassis_id, t.is_master, t.is_backup, t.is_re0,
           t.is_re1, t.re_slot, t.is_fpc, t.fpc_slot, t.is_vc, t.member_id);
  return b;
}

// Turns pairs of hex digits into bytes: "0aff" gives 10 and 255. A lone "-" means no bytes, and an
// odd number of characters throws BadArg.
std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> out;
  if (s == "-") return out;
  if (s.size() % 2) throw BadArg{s};
  for (size_t i = 0; i < s.size(); i += 2) {
    char *end = nullptr;
    std::string byte = s.substr(i, 2);
    unsigned long v = strtoul(byte.c_str(), &end, 16);
    // strtoul stops at the first character it can't use, so "1g" leaves end on the 'g' and the
    // whole argument is rejected.
    if (*end) throw BadArg{s};
    out.push_back((uint8_t)v);
  }
  return out;
}

// Takes the function as a parameter because both system time calls share this signature and output
// format.
std::string times(int (*fn)(timeval32 *, timeval32 *)) {
  timeval32 up{}, boot{};
  int rc = fn(&up, &boot);
  if (rc != 0) return rc_errno(rc);
  char b[96];
  // Microseconds are padded to six digits so the text reads as a decimal fraction: 5 seconds and
  // 42 microseconds print as 5.000042, not 5.42.
  snprintf(b, sizeof b, "rc 0 up %d.%06d boot %d.%06d", up.tv_sec, up.tv_usec, boot.tv_sec,
           boot.tv_usec);
  return b;
}

// Has static storage because its address is handed to the sysctl shim and must remain valid after
// load_kushmem returns.
alignas(64) unsigned char kushmem_page[8192];
uint32_t counter_value = 0;
// Stands in as the counter source for getsystimes. It returns the same value until set_counter
// stores another, which keeps time output repeatable.
uint32_t fixed_counter() {
  return counter_value;
}

using List1 = int (*)(re_name_t *, unsigned int);
using Name0 = int (*)(char *, size_t *);

} // namespace

// Loads a file into the page and hands the page to the sysctl shim. On failure it prints a message
// to stderr and returns false, leaving both the page and the shim as they were.
bool load_kushmem(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fprintf(stderr, "platq: --kushmem: cannot read '%s'\n", path.c_str());
    return false;
  }
  // At most one byte past a page is read (a device or FIFO does not fill memory); an empty
  // file is an empty page.
  std::vector<char> data(sizeof kushmem_page + 1);
  // Asking for 8193 bytes normally ends in a short read, which sets the stream's fail state. That
  // is expected, so gcount() and not the stream state tells how much arrived.
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(f.gcount()));
  // Exactly 8192 bytes still fit; the 8193rd byte is what shows that the file is too large.
  if (data.size() > sizeof kushmem_page) {
    fprintf(stderr, "platq: --kushmem: '%s' is larger than a page\n", path.c_str());
    return false;
  }
  // Only the leading bytes are overwritten. The rest of the page keeps its contents, which are
  // zero on the first load.
  if (!data.empty()) memcpy(kushmem_page, data.data(), data.size());
  sysctl_shim_set_kushmem(kushmem_page);
  return true;
}

// Stores the value before installing the callback, so the counter never yields an older value
// through a fresh installation. Later calls simply change what fixed_counter returns.
void set_counter(uint32_t value) {
  counter_value = value;
  getsystimes_set_counter(fixed_counter);
}

// Fills the map from command name to handler; a name already present is replaced. Handlers index
// their arguments without checking, so the caller must supply at least arity of them, and BadArg
// from a conversion passes through to the caller. Error styles differ: the CVSR pairs return the
// error number itself, which goes to ename directly, while most other failures are read from
// errno.
void add_identity_commands(std::map<std::string, Cmd> &m) {
  // Sysctl accessors, from the same lists as the library.
#define GET(fn, name, how) m[#fn] = {0, [](const Args &) { return d(fn()); }};
  // The list macro applies GET to its rows, and #fn turns the function's own name into the key, so
  // an accessor added to that list becomes a command without an edit here.
  CRV_SYSCTL_GETTERS(GET)
#undef GET
#define SET(fn, type, name, lo, hi)                                                                \
  m[#fn] = {1, [](const Args &a) { return d(fn((type)num(a[0]))); }};
  CRV_SYSCTL_SETTERS(SET)
#undef SET
#define CVSR(get, set, name)                                                                       \
  m[#get] = {0, [](const Args &) {                                                                 \
               unsigned v = 0;                                                                     \
               int rc = get(&v);                                                                   \
               return rc ? ename(rc) : "0 " + d(v);                                                \
             }};                                                                                   \
  m[#set] = {1, [](const Args &a) {                                                                \
               int rc = set(U(a[0]));                                                              \
               return rc ? ename(rc) : std::string("0");                                           \
             }};
  CRV_SYSCTL_CVSR_VALUES(CVSR)
#undef CVSR
  struct {
    const char *name;
    int (*fn)(char *, size_t *);
  } ifnames[] = {
#define IFNAME(fn, name, how) {#fn, fn},
      CRV_SYSCTL_IFNAMES(IFNAME)
#undef IFNAME
  };
  for (auto &e : ifnames) {
    // Copied out of the table because the handler outlives this function. Capturing e by reference
    // would leave it pointing into a local array that is gone when the command runs.
    auto fn = e.fn;
    m[e.name] = {0,
                 [fn](const Args &a) {
                   char buf[CRV_SYSCTL_IFNAME_MAX + 8];
                   // With the buffer cleared, a callee that succeeds without writing a name leaves
                   // an empty string, which is printed as "-" below.
                   memset(buf, 0, sizeof buf);
                   size_t len = sizeof buf;
                   if (const std::string *v = flag(a, 0, "--len")) len = (size_t)num(*v);
                   if (len > sizeof buf) throw BadArg{"--len"};
                   errno = 0;
                   int rc = fn(buf, &len);
                   if (rc != 0) return rc_errno(rc);
                   // The "-" keeps the number of words constant, so "len" stays in the same
                   // position even when the name is empty.
                   return "0 " + std::string(buf[0] ? buf : "-") + " len " + d((long long)len);
                 },
                 {{"--len", true}}};
  }
  m["crv_sysctl_get_re_cplane_ifd_name"] = {
      1,
      [](const Args &a) {
        char buf[CRV_SYSCTL_IFNAME_MAX + 8] = {};
        size_t len = sizeof buf;
        // The search starts at 1 because argument 0 is the positional selector.
        if (const std::string *v = flag(a, 1, "--len")) len = (size_t)num(*v);
        if (len > sizeof buf) throw BadArg{"--len"};
        errno = 0;
        int rc = crv_sysctl_get_re_cplane_ifd_name(buf, &len, U(a[0]));
        // Unlike the interface name commands above, the length is shown on failure too, so a
        // change the callee made to it is visible.
        if (rc != 0) return rc_errno(rc) + " len " + d((long long)len);
        return "0 " + std::string(buf) + " len " + d((long long)len);
      },
      {{"--len", true}}};
  m["crv_sysctl_gnf"] = {0, [](const Args &) { return d(crv_sysctl_gnf()); }};
  m["crv_sysctl_get_re_slotid"] = {0, [](const Args &) { return d(crv_sysctl_get_re_slotid()); }};
  m["crv_sysctl_get_vc_member_id"] = {
      0, [](const Args &) { return d(crv_sysctl_get_vc_member_id()); }};
  m["crv_sysctl_get_virt_cplane_if_units"] = {0, [](const Args &) {
                                                unsigned l = 0, i = 0, g = 0;
                                                // Any nonzero result prints as "-1" with no error
                                                // name, and the three outputs are then left out.
                                                if (crv_sysctl_get_virt_cplane_if_units(&l, &i, &g))
                                                  return std::string("-1");
                                                return "0 " + d(l) + " " + d(i) + " " + d(g);
                                              }};
  m["crv_sysctl_cvsr_auto_ka_status_get"] = {0, [](const Args &) {
                                               // Prefilled with -1 so that an output the call
                                               // leaves unwritten can be told from one it set to 0.
                                               int o[5] = {-1, -1, -1, -1, -1};
                                               int rc = crv_sysctl_cvsr_auto_ka_status_get(
                                                   &o[0], &o[1], &o[2], &o[3], &o[4]);
                                               // The result is itself the error number here, so
                                               // errno is not consulted.
                                               if (rc) return ename(rc);
                                               std::string s = "0";
                                               for (int v : o)
                                                 s += " " + d(v);
                                               return s;
                                             }};
  m["crv_sysctl_cvsr_ka_fmt"] = {
      4, [](const Args &a) {
        std::vector<uint8_t> p = hex(a[3]);
        // "-" passes a null pointer with size 0, while real bytes pass the vector's storage, which
        // p keeps alive for the whole call.
        return d(crv_sysctl_cvsr_ka_fmt(a[0].c_str(), (size_t)num(a[1]), (int16_t)num(a[2]),
                                        a[3] == "-" ? nullptr : p.data(), p.size()));
      }};
  m["crv_sysctl_set_live_core"] = {
      1, [](const Args &a) { return d(crv_sysctl_set_live_core(a[0].c_str())); }};
  m["crv_chassis_is_zyk_modular"] = {0,
                                     [](const Args &) { return d(crv_chassis_is_zyk_modular()); }};
  m["crv_is_ifname_mgmt_intf"] = {
      1, [](const Args &a) { return d(crv_is_ifname_mgmt_intf(a[0].c_str())); }};
  m["crv_l2ng_capable"] = {0, [](const Args &) { return d(crv_l2ng_capable()); }};

  // Host names.
  m["_crv_hostname"] = {3,
                        [](const Args &a) {
                          // Capturing by reference is fine in the inner lambda because named()
                          // calls it before returning, while a still exists.
                          return named(a, 3, [&](char *b, size_t *n) {
                            return _crv_hostname(b, n, U(a[0]), U(a[1]), U(a[2]));
                          });
                        },
                        {{"--len", true}}};
  m["_crv_hostname_virtual_chassis"] = {3,
                                        [](const Args &a) {
                                          return named(a, 3, [&](char *b, size_t *n) {
                                            return _crv_hostname_virtual_chassis(b, n, U(a[0]),
                                                                                 U(a[1]), U(a[2]));
                                          });
                                        },
                                        {{"--len", true}}};
  m["crv_hostname_form_fpc"] = {1,
                                [](const Args &a) {
                                  return named(a, 1, [&](char *b, size_t *n) {
                                    return crv_hostname_form_fpc(b, n, U(a[0]));
                                  });
                                },
                                {{"--len", true}}};
  // The false marks --allow-single as a flag without a value, matching how tokens() tests only for
  // its presence.
  m["crv_hostname_tokenize"] = {1, tokens, {{"--allow-single", false}}};
  m["crv_hostname_fpc_to_slotid"] = {
      1, [](const Args &a) { return d(crv_hostname_fpc_to_slotid(a[0].c_str())); }};
  struct {
    const char *name;
    Name0 fn;
  } lookups[] = {{"crv_hostname_get", crv_hostname_get},
                 {"crv_hostname_get_ore", crv_hostname_get_ore},
                 {"crv_hostname_get_master", crv_hostname_get_master},
                 {"crv_hostname_get_backup", crv_hostname_get_backup},
                 {"crv_hostname_get_re0", crv_hostname_get_re0},
                 {"crv_hostname_get_re1", crv_hostname_get_re1},
                 {"crv_hostname_get_peer_re", crv_hostname_get_peer_re}};
  for (auto &e : lookups) {
    // Copied for the same reason as in the interface name loop: the stored handler must not refer
    // to the local table.
    Name0 fn = e.fn;
    m[e.name] = {0, [fn](const Args &a) { return named(a, 0, fn); }, {{"--len", true}}};
  }
  m["crv_hostname_get_re"] = {
      1,
      [](const Args &a) {
        return named(a, 1, [&](char *b, size_t *n) { return crv_hostname_get_re(b, n, U(a[0])); });
      },
      {{"--len", true}}};

  // Name lists taking a selector.
  struct {
    const char *name;
    List1 fn;
  } lists[] = {{"mchassis_get_local_chassis_re", mchassis_get_local_chassis_re},
               {"nmchassis_ui_get_local_chassis_re_name", nmchassis_ui_get_local_chassis_re_name},
               {"nmchassis_ui_get_all_sfc_re_name", nmchassis_ui_get_all_sfc_re_name},
               {"mchassis_get_lcc_re", mchassis_get_lcc_re},
               {"nmchassis_ui_get_all_lcc_re_name", nmchassis_ui_get_all_lcc_re_name},
               {"mchassis_get_rsd_re", mchassis_get_rsd_re},
               {"nmchassis_ui_get_rsd_re", nmchassis_ui_get_rsd_re},
               {"mchassis_get_psd_re", mchassis_get_psd_re},
               {"nmchassis_ui_get_psd_re", nmchassis_ui_get_psd_re},
               {"nmchassis_ui_get_all_secondary_chassis_re_names",
                nmchassis_ui_get_all_secondary_chassis_re_names},
               {"mchassis_get_all_re", mchassis_get_all_re},
               {"mchassis_get_all_vc_members", mchassis_get_all_vc_members},
               {"mchassis_get_all_vc_linecard_members", mchassis_get_all_vc_linecard_members},
               {"mchassis_get_all_remote_vc_members", mchassis_get_all_remote_vc_members}};
  for (auto &e : lists) {
    List1 fn = e.fn;
    // The selector goes through U(), so "-1" reaches the function as 4294967295, the same as
    // "0xffffffff".
    m[e.name] = {
        1, [fn](const Args &a) { return listed([&](re_name_t *n) { return fn(n, U(a[0])); }); }};
  }
  m["mchassis_get_psd_name_request"] = {2, [](const Args &a) {
                                          return listed([&](re_name_t *n) {
                                            // The first value is converted as signed and the
                                            // second as unsigned, following the callee's
                                            // parameters, so "-1" stays -1 in the first position.
                                            return mchassis_get_psd_name_request(n, I(a[0]),
                                                                                 U(a[1]));
                                          });
                                        }};
  m["mchassis_get_vc_member_names"] = {2, [](const Args &a) {
                                         return listed([&](re_name_t *n) {
                                           return mchassis_get_vc_member_names(n, I(a[0]), U(a[1]));
                                         });
                                       }};
  m["mchassis_get_all_vc_lcc_members"] = {
      1, [](const Args &a) {
        return listed([&](re_name_t *n) { return mchassis_get_all_vc_lcc_members(n, I(a[0])); });
      }};
  m["mchassis_get_all_lcc_res"] = {
      1, [](const Args &a) {
        return listed([&](re_name_t *n) { return mchassis_get_all_lcc_res(n, I(a[0])); });
      }};
  m["mchassis_cluster_re_names"] = {
      2, [](const Args &a) {
        return listed([&](re_name_t *n) { return mchassis_cluster_re_names(n, I(a[0]), I(a[1])); });
      }};
  m["mchassis_get_re_names_from_args"] = {
      3, [](const Args &a) {
        // The values fill the request's members in declaration order. The first two are cut to 8
        // bits, so 256 becomes 0, and the third keeps 32 bits. r lives on the stack and is valid
        // only for this call.
        re_name_request_t r = {(uint8_t)U(a[0]), (uint8_t)U(a[1]), U(a[2])};
        return listed([&](re_name_t *n) { return mchassis_get_re_names_from_args(n, &r); });
      }};
  m["mchassis_get_system_domain_re_names_from_args"] = {
      3, [](const Args &a) {
        re_name_request_t r = {(uint8_t)U(a[0]), (uint8_t)U(a[1]), U(a[2])};
        return listed(
            [&](re_name_t *n) { return mchassis_get_system_domain_re_names_from_args(n, &r); });
      }};
  m["mchassis_get_vc_member_names_from_args"] = {
      3, [](const Args &a) {
        re_name_request_t r = {(uint8_t)U(a[0]), (uint8_t)U(a[1]), U(a[2])};
        return listed([&](re_name_t *n) { return mchassis_get_vc_member_names_from_args(n, &r); });
      }};

  // Group names.
  m["mchassis_ui_file_get_tnp_name"] = {
      1, [](const Args &a) {
        char b[RE_NAME_SIZE] = {};
        // A zero result means no name was found and prints "0" alone; otherwise "1" is followed by
        // the name.
        if (!mchassis_ui_file_get_tnp_name(a[0].c_str(), b, sizeof b)) return std::string("0");
        return "1 " + std::string(b);
      }};
  m["mchassis_re_group_name_check"] = {
      2, [](const Args &a) { return d(mchassis_re_group_name_check(a[0].c_str(), I(a[1]))); }};
  m["mchassis_lcc_group_name_check"] = {
      3, [](const Args &a) {
        return d(mchassis_lcc_group_name_check(a[0].c_str(), I(a[1]), I(a[2])));
      }};
  m["vchassis_member_group_name_check"] = {
      2, [](const Args &a) { return d(vchassis_member_group_name_check(a[0].c_str(), I(a[1]))); }};
  m["vchassis_mc_vc_member_group_name_check"] = {
      3, [](const Args &a) {
        return d(vchassis_mc_vc_member_group_name_check(a[0].c_str(), I(a[1]), I(a[2])));
      }};
  m["mchassis_match_chassis"] = {
      3, [](const Args &a) { return d(mchassis_match_chassis(a[0].c_str(), I(a[1]), I(a[2]))); }};

  // Peers.
  m["mchassis_is_tnp_restricted"] = {
      1, [](const Args &a) {
        // Builds a 16-byte socket address by hand: length in byte 0, family in byte 1 and the
        // address in bytes 4 to 7. The remaining bytes stay zero.
        unsigned char sa[16] = {};
        sa[0] = sizeof sa;
        sa[1] = QUARN_AF_TNP;
        uint32_t v = U(a[0]);
        // Copied in host byte order, with memcpy because a byte array can't portably be written
        // through a uint32_t pointer.
        memcpy(sa + 4, &v, sizeof v);
        return d(mchassis_is_tnp_restricted(reinterpret_cast<const struct sockaddr *>(sa)));
      }};
  m["tnp_addr_is_lcc_cid"] = {1, [](const Args &a) { return d(tnp_addr_is_lcc_cid(U(a[0]))); }};
  m["mchassis_get_re_tnp_addr"] = {0, [](const Args &) {
                                     char b[16];
                                     // Eight padded digits give a fixed width, so 10 prints as
                                     // 0x0000000a. With the prefix and terminator that takes 11 of
                                     // the 16 bytes.
                                     snprintf(b, sizeof b, "0x%08x", mchassis_get_re_tnp_addr());
                                     return std::string(b);
                                   }};
  m["other_re_alive"] = {0, [](const Args &) { return d(other_re_alive()); }};
  m["other_re_present"] = {0, [](const Args &) { return d(other_re_present()); }};
  m["peer_re_alive"] = {0, [](const Args &) { return d(peer_re_alive()); }};
  m["peer_re_present"] = {0, [](const Args &) { return d(peer_re_present()); }};

  // System times.
  m["lw_getsystimes"] = {0, [](const Args &) { return times(lw_getsystimes); }};
  m["getsystimes"] = {0, [](const Args &) { return times(getsystimes); }};
}

} // namespace platq
