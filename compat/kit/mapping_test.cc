// What a request maps to before its handler is chosen: the handler of its
// location or extension (a script's when an extra path follows it) and its
// URL without the extra path, on a connection without a socket.
#include <gtest/gtest.h>

#include <string>

#include "src/kit_internal.h"
#include "test_util.h"

#include <quarn/test_reset.h>

namespace {

// Builds a server over a temporary tree and keeps one connection, through which each path of the
// table is parsed in turn.
class kit_mapping : public ::testing::Test {
protected:
  void SetUp() override {
    quarn_test_reset_all();
    dir = kittest::makeTempDir();
    for (const char *d : {"/sub", "/files"})
      mkdir((dir + d).c_str(), 0755);
    // "/missing.css" is left out here, so the table also has a path with no file behind it.
    for (const char *f : {"/a.php", "/x.png", "/sub/b.php", "/files/c.php"})
      kittest::writeFile(dir + f, "x");
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    maLoadKitModules(http);
    maCreateHandler(http, "prog", MA_STAGE_ALL | MA_STAGE_ENV_VARS);
    server = maCreateServer(http, "t", "/", nullptr, 0);
    maConfigureServer(server, nullptr, "/", dir.c_str(), "127.0.0.1", 8080);
    MaHost *host = server->defaultHost;
    // The extension is bound at the host's default location, the parent of "/run"; "/run" sets its
    // handler outright, so paths below it need no extension.
    maAddHandler(http, host->location, "prog", "php");
    MaLocation *run = maCreateLocation(host, "/run", host->location);
    maSetHandler(http, run, "prog");
    // With the alias, "/files/c.php/z.gif" checks that the extra path is split off below an
    // aliased prefix too.
    maCreateAlias(host, "/files/", (dir + "/files").c_str(), 0);
    conn = maCreateConn(http, maGetListen(server, 0), host, nullptr, "127.0.0.1", 5555);
  }
  void TearDown() override {
    mprFree(mpr);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  void request(const std::string &path) {
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    int consumed = 0;
    // A refused head also answers 1, so the failed flag has to be checked as well.
    ASSERT_EQ(kit::parseHead(conn, head.data(), static_cast<int>(head.size()), &consumed), 1);
    ASSERT_FALSE(conn->request->failed) << path;
  }
  std::string dir;
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
};

TEST_F(kit_mapping, HandlerAndScriptOfWhatTheRequestRuns) {
  struct Case {
    const char *path;
    int file; // goes to the file handler
    const char *script;
  } cases[] = {
      {"/x.png", 1, "/x.png"},
      {"/missing.css", 1, "/missing.css"},
      {"/a.php", 0, "/a.php"},
      {"/a.php/x.css", 0, "/a.php"},
      {"/a.php%2fx.js", 0, "/a.php"},
      {"/a.php/.css", 0, "/a.php"},
      {"/sub/b.php/x/y.png", 0, "/sub/b.php"},
      {"/a.php;x.css", 1, "/a.php;x.css"},
      {"/x.png/y.css", 1, "/x.png"},
      {"/run/x.css", 0, "/run/x.css"},
      {"/files/c.php/z.gif", 0, "/files/c.php"},
      {"/files/", 1, "/files/"},
  };
  for (const Case &c : cases) {
    request(c.path);
    // In "/a.php/x.css" the css belongs to the extra path, so prog gets the request with "/a.php"
    // as its script; in "/a.php;x.css" the semicolon is part of the name and the file handler gets
    // it.
    EXPECT_EQ(maMapsToFileHandler(conn), c.file) << c.path;
    EXPECT_STREQ(maScriptUrl(conn), c.script) << c.path;
  }
}

} // namespace
