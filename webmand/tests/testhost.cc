// Test host: webmand's stages on a plain (and optionally a TLS) loopback
// listener, configured by directive lines given as arguments, until the
// configuration-file reader takes them over.
//   webmand-testhost ip port docroot [--tls-port N] [--timeout ms] [-v N]
//                    ["Key value"]...
#include <quarn/kit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "cgi.h"
#include "hardening.h"
#include "ssl.h"

namespace {

// Runs a web server for tests from command-line arguments. main sets up a plain host and, with
// --tls-port, a second one, then passes directive lines to apply, which handles AddHandler and
// AddType itself and offers the rest to the CGI parser and then the SSL parser. SSL lines reach
// only the TLS host, whose context must be built and attached to its listener before the server
// starts.
int apply(MaHttp *http, MaHost *host, const std::string &line) {
  size_t sp = line.find(' ');
  std::string key = line.substr(0, sp);
  std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
  std::vector<char> v(value.begin(), value.end());
  v.push_back('\0');
  if (key == "AddHandler") {
    size_t s = value.find(' ');
    return maAddHandler(http, host->location, value.substr(0, s).c_str(),
                        s == std::string::npos ? "" : value.substr(s + 1).c_str()) < 0
               ? -1
               : 1;
  }
  if (key == "AddType") {
    size_t s = value.find(' ');
    maAddMimeType(host, value.substr(s + 1).c_str(), value.substr(0, s).c_str());
    return 1;
  }
  int rc = cgiParseHostDirective(http, host, key.c_str(), v.data());
  // Only 0 means "not mine"; an error from the CGI parser is returned at once and the SSL parser
  // is not tried.
  if (rc != 0) return rc;
  return sslParseLocationDirective(http, host, host->location, key.c_str(), v.data());
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ip port docroot [options] [directive]...\n", argv[0]);
    return 2;
  }
  Mpr *mpr = mprCreate(argc, argv);
  mprInstallSignalHandlers(mpr);
  int tlsPort = -1, timeout = 0, level = 0;
  std::vector<std::string> lines;
  for (int i = 4; i < argc; i++) {
    std::string a = argv[i];
    // An option given last, without its value, fails this test and ends up among the directive
    // lines.
    if (a == "--tls-port" && i + 1 < argc) {
      tlsPort = atoi(argv[++i]);
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout = atoi(argv[++i]);
    } else if (a == "-v" && i + 1 < argc) {
      level = atoi(argv[++i]);
    } else {
      lines.push_back(a);
    }
  }
  mprSetLogLevel(mpr, level);
  MaHttp *http = maCreateHttp(mpr);
  maSetStaticModulesHook(http, maLoadStaticModules);
  MaServer *server = maCreateServer(http, "webmand", ".", nullptr, 0);
  if (!server || maConfigureServer(server, nullptr, ".", argv[3], argv[1], atoi(argv[2])) < 0)
    return 1;
  std::vector<MaHost *> hosts{server->defaultHost};
  if (tlsPort >= 0) {
    if (maConfigureServer(server, nullptr, ".", argv[3], argv[1], tlsPort) < 0) return 1;
    // Relies on the second maConfigureServer call having made its new host the server's default.
    hosts.push_back(server->defaultHost);
  }
  for (MaHost *host : hosts) {
    if (timeout > 0) host->timeout = timeout;
    bool tlsHost = tlsPort >= 0 && host == hosts.back();
    for (const auto &line : lines) {
      if (!tlsHost && strncasecmp(line.c_str(), "SSL", 3) == 0) continue;
      int rc = apply(http, host, line);
      // Both 0 (no parser took the line) and negative codes are reported, but start-up goes on.
      if (rc <= 0) mprError(mpr, "Ignoring bad directive \"%s\" (%d)", line.c_str(), rc);
    }
  }
  if (tlsPort >= 0) {
    MaHost *tlsHost = hosts.back();
    MaListen *lp = maGetListen(server, 1);
    // Without any SSL line the finalize call returns 0, so the secure flag is what catches a
    // missing "SSLEngine on".
    if (sslFinalizeLocation(tlsHost, tlsHost->location) < 0 || !tlsHost->secure) {
      mprError(mpr, "TLS set-up failed");
      return 1;
    }
    lp->secure = 1;
    lp->ssl = sslLocationConfig(tlsHost->location);
  }
  if (mprStart(mpr, 10) < 0 || maStartServer(server) < 0) return 1;
  printf("ready %d %d\n", maGetListen(server, 0)->port,
         tlsPort >= 0 ? maGetListen(server, 1)->port : 0);
  // Output to a pipe is buffered; without the flush, a process waiting for the "ready" line would
  // not see it.
  fflush(stdout);
  mprServiceEvents(mpr, 120000);
  maStopServer(server);
  mprDestroy(mpr);
  return 0;
}
