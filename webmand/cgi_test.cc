// CGI gateway rules: caching exception, nph names, names a client may set.
#include "cgi.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(CgiRules, NoCacheException) {
  struct Case {
    const char *uri;
    const char *query;
    int cacheable;
  } cases[] = {
      {"/CONFIGURATION/x.cgi?DOWNLOAD=1", "DOWNLOAD=1", 1},
      {"/manage/backup.php?what=download", "what=download", 1},
      {"/x/ManageIt.php?a=DownLoad", "a=DownLoad", 1},
      {"/configuration/x.cgi", nullptr, 0},
      {"/configuration/x.cgi?", "", 0},
      {"/configuration/x.cgi?view=1", "view=1", 0},
      {"/index.php?download=1", "download=1", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cgiKeepsCacheable(c.uri, c.query), c.cacheable) << c.uri;
}

TEST(CgiRules, NphNames) {
  struct Case {
    const char *program;
    int nph;
  } cases[] = {
      {"/cgi-bin/nph-test", 1}, {"nph-", 1},          {"/a/b-nph", 1}, {"/a/-nph", 0},
      {"/a/xnph", 0},           {"/nph-dir/prog", 0}, {"/a/NPH-x", 0}, {"/a/test-nph.cgi", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cgiIsNph(c.program), c.nph) << c.program;
}

TEST(CgiRules, FormVariableNames) {
  // Reserved as classes and names, in any case, whether or not the server
  // sets them on a given request; names of other characters; others pass.
  const char *allowed = "rsargs x user_name A1 username token ike_id clientid test cpx KVDX TZX "
                        "ap_name";
  const char *reserved =
      "LD_PRELOAD ld_library_path PATH IFS PHPRC PHP_VALUE HTTP_PROXY http_proxy GCONV_PATH KVD "
      "PYTHONPATH BASHOPTS BASH_ENV path_x PATH_TRANSLATED path_info SCRIPT_FILENAME "
      "DOCUMENT_ROOT document_root REMOTE_USER remote_addr AUTH_TYPE auth_user HTTPS https "
      "HTTPS_PORT CONTENT_TYPE QUERY_STRING REDIRECT_URL redirect_status REQUEST_URI SERVER_GK_RC "
      "GATEWAY_INTERFACE ORIG_PATH_INFO CONFIG_DB_CHANGED db_modified KVD_REUSED DEBUG_LEVEL "
      "IDLE_TIMEOUT JAILPATH CRV_PRODUCT URL_HOST TZ cp_success CP_HEADER_LOGO "
      "AUTHD_AUTHENTICATE_RC DYN_VPN_CLIENT_TOKEN X_QUARN_CLIENT_ID webauth_lsys AUTH_ID "
      "succ_ap_name management_url dvpn_mgt_url_login FILE_FILENAME_f";
  std::istringstream ok(allowed), no(reserved);
  for (std::string n; ok >> n;) {
    EXPECT_TRUE(cgiIsSafeFormVarName(n.c_str())) << n;
    EXPECT_FALSE(cgiIsReservedName(n.c_str())) << n;
  }
  for (std::string n; no >> n;) {
    EXPECT_FALSE(cgiIsSafeFormVarName(n.c_str())) << n;
    EXPECT_TRUE(cgiIsReservedName(n.c_str())) << n;
  }
  for (const char *n : {"BASH_FUNC_x%%", "a-b", "a b", "", "x\ny"})
    EXPECT_FALSE(cgiIsSafeFormVarName(n)) << n;
}

} // namespace
