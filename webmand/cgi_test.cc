// CGI gateway rules: caching exception, nph names, names a client may set.
#include "cgi.h"

#include <gtest/gtest.h>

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
  const char *allowed[] = {"rsargs", "x", "user_name", "A1", "path_x"};
  const char *denied[] = {
      "LD_PRELOAD", "ld_library_path", "PATH",       "IFS", "PHPRC", "PHP_VALUE", "BASH_FUNC_x%%",
      "HTTP_PROXY", "http_proxy",      "GCONV_PATH", "a-b", "a b",   "",          "KVD",
      "PYTHONPATH"};
  for (const char *n : allowed)
    EXPECT_TRUE(cgiIsSafeFormVarName(n)) << n;
  for (const char *n : denied)
    EXPECT_FALSE(cgiIsSafeFormVarName(n)) << n;
}

} // namespace
