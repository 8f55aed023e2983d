// The management-access handler's directives: one table drives the parse
// callback and the listing of the settings.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "cvauth.h"

namespace {

// Both switches are process-wide and not part of cvauthData, so they can be read without the
// module's data. They start at zero, which reads as off until a directive turns them on.
int gWebManagement;
int gDynamicVpn;
// Room for 255 characters and the terminator. An empty first byte means that no keyword is set.
char gKeyword[256];
int gKeywordSet;

// The kind decides how apply parses and stores a value, and how cvauth_settings reads it back. A
// new kind needs a case in both switches.
enum class Kind {
  List,       // interface names separated by "|", into an allow-list
  Port,       // https_port
  OwnedText,  // a copied string (idle_timeout, time_zone)
  Keyword,    // the management URL keyword
  Switch,     // "Enabled" or not
  Iri,        // 0-10
  Text,       // a fixed-size field of the portal's look, bounded copy
  SecureAuth, // 0 or 1, else 0
};

// Rows are filled by position, so reordering these members means reordering the table. The
// defaults let a row stop after the last member its kind uses.
struct Directive {
  const char *name;
  Kind kind;
  int list = -1;              // List: list number
  const char *what = nullptr; // List: service named in the log line
  // Bytes from the start of cvauthData; the type given to field() must be the member's own type.
  size_t offset = 0;          // settings field
  size_t size = 0;            // Text: field size
  void (*set)(int) = nullptr; // Switch
  int (*get)() = nullptr;     // Switch
};

// Offset and size come from the same member, so the copy bound follows the array when its size
// changes. The member must be an array: for a pointer, sizeof would give the pointer's size.
#define TEXT(name, field)                                                                          \
  Directive {                                                                                      \
    name, Kind::Text, -1, nullptr, offsetof(cvauthData, field), sizeof(cvauthData::field)          \
  }

// Row order is also the output order of cvauth_settings. The IKE and DVPN rows both fill list 3
// and differ only in the logged service name. Keyword and Iri rows carry no offset because their
// cases name the target directly.
const Directive kDirectives[] = {
    {"HTTPInterfaces", Kind::List, 0, "HTTP"},
    {"HTTPSInterfaces", Kind::List, 1, "HTTPS"},
    {"HTTPSPort", Kind::Port, -1, nullptr, offsetof(cvauthData, https_port)},
    {"IdleTimeout", Kind::OwnedText, -1, nullptr, offsetof(cvauthData, idle_timeout)},
    {"IKEGatewayInterfaces", Kind::List, 3, "IKEGW"},
    {"DVPNGatewayInterfaces", Kind::List, 3, "DVPNGW"},
    {"ManagementURL", Kind::Keyword},
    {"TimeZone", Kind::OwnedText, -1, nullptr, offsetof(cvauthData, time_zone)},
    {"Web-management", Kind::Switch, -1, nullptr, 0, 0, set_web_management, get_web_management},
    {"Dynamic-VPN", Kind::Switch, -1, nullptr, 0, 0, set_dynamic_vpn, get_dynamic_vpn},
    {"CaptivePortalInterfaces", Kind::List, 2, "Captive Portal"},
    {"CaptivePortalIRI", Kind::Iri},
    TEXT("CaptivePortalHdrLogo", hdr_logo),
    TEXT("CaptivePortalHdrBgColor", hdr_bgcolor),
    TEXT("CaptivePortalHdrTxtColor", hdr_txtcolor),
    TEXT("CaptivePortalHdrMsg", hdr_msg),
    TEXT("CaptivePortalBnrMsg", bnr_msg),
    TEXT("CaptivePortalFrmMsg", frm_msg),
    TEXT("CaptivePortalFrmHdrBgColor", frm_hdr_bgcolor),
    TEXT("CaptivePortalFrmHdrTxtColor", frm_hdr_txtcolor),
    TEXT("CaptivePortalFormSubmitLbl", form_submit_lbl),
    TEXT("CaptivePortalFormResetLbl", form_reset_lbl),
    TEXT("CaptivePortalFtrMsg", ftr_msg),
    TEXT("CaptivePortalFtrBgColor", ftr_bgcolor),
    TEXT("CaptivePortalFtrTxtColor", ftr_txtcolor),
    TEXT("CaptivePortalURL", url),
    {"CaptivePortalSecureAuth", Kind::SecureAuth, -1, nullptr, offsetof(cvauthData, secure_auth)},
};
#undef TEXT
static_assert(sizeof kDirectives / sizeof kDirectives[0] == 27, "the program's 27 directives");

// Leading decimal digits after an optional sign; no number counts as 0.
int leadingInt(const char *s) {
  errno = 0;
  // Parsing stops at the first character that is no digit: "443abc" gives 443 and "abc" gives 0.
  long v = strtol(s ? s : "", nullptr, 10);
  // Where long is wider than int, the clamp keeps a large number from wrapping: "3000000000"
  // becomes 2147483647.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

template <class T> T &field(cvauthData *d, const Directive &e) {
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(d) + e.offset);
}

// Returns 1 when the directive was handled and MPR_ERR_BAD_SYNTAX for a portal IRI out of range.
// The value must be non-null and writable, since the List case cuts it up in place.
int apply(MaHttp *http, cvauthData *d, const Directive &e, char *value) {
  switch (e.kind) {
  case Kind::List:
    // strtok_r skips empty pieces, so "a||b" adds a and b, and an empty value adds nothing.
    for (char *save = nullptr, *name = strtok_r(value, "|", &save); name;
         name = strtok_r(nullptr, "|", &save)) {
      add_ifc_to_list(name, e.list);
      mprLog(http, 3, "Allowing %s connections on: %s", e.what, name);
    }
    return 1;
  case Kind::Port:
    if (!*value) mprLog(http, 3, "value is 0");
    field<int32_t>(d, e) = leadingInt(value);
    return 1;
  case Kind::OwnedText: {
    char *&slot = field<char *>(d, e);
    // The slot may hold the default from maCvauthHandlerInit or an earlier directive's value, so
    // the old copy is released first; the last directive wins.
    if (slot) mprFree(slot);
    slot = mprStrdup(d, value);
    return 1;
  }
  case Kind::Keyword:
    // A path or a full URL is kept as given; anything else becomes a path, so "admin" is stored as
    // "/admin". The prefixes are matched in lower case only.
    if (strncmp(value, "/", 1) == 0 || strncmp(value, "http:", 5) == 0 ||
        strncmp(value, "https:", 6) == 0)
      set_url_keyword(value);
    else
      set_url_keyword(("/" + std::string(value)).c_str());
    return 1;
  case Kind::Switch:
    // Only the exact spelling "Enabled" turns the switch on; any other value turns it off.
    e.set(strcmp(value, "Enabled") == 0);
    return 1;
  case Kind::Iri: {
    int v = leadingInt(value);
    // 0 and 10 are accepted; 11 or -1 is refused and leaves the earlier iri in place. The check
    // also makes the cast to unsigned below lossless.
    if (v < 0 || v > 10) {
      mprLog(http, 0, "Failed to Initialize CaptivePortalIRI - %d", v);
      return MPR_ERR_BAD_SYNTAX;
    }
    d->iri = static_cast<uint32_t>(v);
    mprLog(http, 0, "Initialized CaptivePortalIRI - %d", v);
    return 1;
  }
  case Kind::Text:
    // A value as long as the field or longer is not stored.
    mprStrcpy(reinterpret_cast<char *>(d) + e.offset, static_cast<int>(e.size), value);
    mprLog(http, 0, "Initialized %s - %s", e.name, value);
    return 1;
  case Kind::SecureAuth: {
    int v = leadingInt(value);
    // Unlike the IRI, a value out of range is not refused: "2" is stored as 0.
    field<uint32_t>(d, e) = (v == 0 || v == 1) ? static_cast<uint32_t>(v) : 0;
    mprLog(http, 0, "Initialized %s - %s", e.name, value);
    return 1;
  }
  }
  return 0;
}

} // namespace

extern "C" {

void set_web_management(int on) {
  gWebManagement = on;
}
int get_web_management(void) {
  return gWebManagement;
}
void set_dynamic_vpn(int on) {
  gDynamicVpn = on;
}
int get_dynamic_vpn(void) {
  return gDynamicVpn;
}

void set_url_keyword(const char *value) {
  if (!gKeywordSet) {
    gKeyword[0] = '\0';
    gKeywordSet = 1;
  }
  // Measuring at most 255 characters cuts a longer keyword and leaves room for the terminator.
  // NULL counts as empty and clears the keyword.
  size_t n = strnlen(value ? value : "", sizeof gKeyword - 1);
  memcpy(gKeyword, value ? value : "", n);
  gKeyword[n] = '\0';
}

void get_url_keyword(char *buf, size_t size) {
  // Without a keyword the buffer is left untouched, so callers must initialise it, as
  // cvauth_settings does.
  if (!buf || !size || !gKeyword[0]) return;
  size_t n = strnlen(gKeyword, size - 1);
  memcpy(buf, gKeyword, n);
  buf[n] = '\0';
}

// Finds the row by name, ignoring case, and hands the value to apply. The answer is 0 when no row
// matches or the module data does not exist yet.
int parseCorvaneDirectives(MaHttp *http, cchar *key, char *value, MaConfigState *) {
  mprLog(http, 0, "parseCorvaneDirectives : entry");
  auto *d = static_cast<cvauthData *>(maLookupModuleData(http, "cvauthHandler"));
  // A NULL value is replaced by this writable array, because apply needs a char pointer it may
  // modify.
  char none[] = "";
  for (const Directive &e : kDirectives)
    if (mprStrcmpAnyCase(key, e.name) == 0) return d ? apply(http, d, e, value ? value : none) : 0;
  return 0;
}

} // extern "C"

std::vector<std::pair<std::string, std::string>> cvauth_settings(const cvauthData *d) {
  std::vector<std::pair<std::string, std::string>> out;
  // field() takes a non-const pointer; the settings are only read here.
  auto *m = const_cast<cvauthData *>(d);
  for (const Directive &e : kDirectives) {
    std::string v;
    switch (e.kind) {
    case Kind::List:
      // Interface names live in the allow-lists and not in the settings, so there is no single
      // value to show.
      continue;
    case Kind::Port:
      v = std::to_string(field<int32_t>(m, e));
      break;
    case Kind::OwnedText:
      // time_zone stays NULL unless configured, and a std::string must not be built from NULL.
      v = field<char *>(m, e) ? field<char *>(m, e) : "";
      break;
    case Kind::Keyword: {
      char buf[256] = "";
      get_url_keyword(buf, sizeof buf);
      v = buf;
      break;
    }
    case Kind::Switch:
      v = std::to_string(e.get());
      break;
    case Kind::Iri:
      v = std::to_string(d->iri);
      break;
    case Kind::Text:
      v = reinterpret_cast<const char *>(d) + e.offset;
      break;
    case Kind::SecureAuth:
      v = std::to_string(field<uint32_t>(m, e));
      break;
    }
    out.emplace_back(e.name, v);
  }
  return out;
}
