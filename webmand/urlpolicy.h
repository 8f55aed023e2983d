// The URL policy of the management-access handler as a pure decision, and
// the URI encoding of paths placed into redirect targets and queries.
#ifndef WEBMAND_URLPOLICY_H
#define WEBMAND_URLPOLICY_H

#include <string>
#include <string_view>

namespace webmand {

enum class UrlAction { None, Rewrite, Redirect };

struct UrlDecision {
  UrlAction action = UrlAction::None;
  std::string target;       // rewrite path or redirect location
  bool mgtUrlLogin = false; // set "dvpn_mgt_url_login" to the URL text
  const char *log = nullptr;
};

struct UrlRequest {
  bool mgmtIf = false;
  bool dvpnIf = false;
  std::string_view keyword; // the stored management-URL keyword
  std::string_view path;    // decoded request path
  bool get = true;          // method is GET
  std::string_view cookie;  // Cookie header ("" when none)
};

// First "/"-separated segment of text, or the whole text when it has none.
std::string first_segment(std::string_view text);
// The management URL text: the keyword's first segment, or "login".
std::string management_url_text(std::string_view keyword);

// The policy of the interface class, for an interface that is not a
// captive-portal client's (that road is the captive portal's).
UrlDecision url_policy(const UrlRequest &r);

// Whether a Cookie header holds the cookie name=value (by whole name and
// value, in any of its ";"-separated pairs).
bool cookie_is(std::string_view header, std::string_view name, std::string_view value);

// %-encodes every byte outside A-Za-z0-9-._~/!$'()*+,;=:@.
std::string uri_path_encode(std::string_view path);

} // namespace webmand

#endif
