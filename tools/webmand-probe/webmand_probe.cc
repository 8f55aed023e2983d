// webmand-probe: drives webmand's stages, settings, allow-lists, arrival
// interface and gatekeeper client from the command line, for tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <quarn/kit.h>

#include "cvauth.h"
#include "gatekeeper.h"
#include "hardening.h"

namespace {

// Calls to the module loader so far. It is never reset, so a caller measures one step by taking
// the difference around it.
int gLoads;
// Names are copied as the unload callbacks run, so the list keeps the unload order and can be
// printed once unloading is over.
std::vector<std::string> gUnloaded;

MaModule *countingLoad(MaHttp *http) {
  gLoads++;
  return maLoadStaticModules(http);
}

void recordUnload(MaModule *m) {
  gUnloaded.push_back(m->name);
}

int usage() {
  fputs("usage: webmand-probe modules\n"
        "       webmand-probe conf FILE\n"
        "       webmand-probe allowed FILE LIST NAME...\n"
        "       webmand-probe ifname [--no-prebind] ADDR\n"
        "       webmand-probe gk TYPE [FIELD=VALUE...]\n"
        "       webmand-probe match STAGE URL\n",
        stderr);
  return 2;
}

// The constructor installs countingLoad before it creates the server, so a load made during that
// creation is already counted. server may be null afterwards, and main checks it before it runs a
// command.
struct Probe {
  Mpr *mpr = nullptr;
  MaHttp *http = nullptr;
  MaServer *server = nullptr;
  explicit Probe(int argc, char **argv) {
    mpr = mprCreate(argc, argv);
    // Full logging goes to stderr, which leaves stdout to the result lines that tests compare.
    mprSetLogLevel(mpr, 9);
    mprSetLogTarget(mpr, "stderr:9");
    http = maCreateHttp(mpr);
    maSetStaticModulesHook(http, countingLoad);
    server = maCreateServer(http, "webmand-probe", ".", nullptr, 0);
  }
  cvauthData *settings() const {
    return static_cast<cvauthData *>(maLookupModuleData(http, "cvauthHandler"));
  }
};

int modules(Probe &p) {
  for (int i = 0; i < webmand_static_module_count(); i++) {
    MaModule *m = webmand_static_module(i);
    if (!m) {
      printf("%d -\n", i + 1);
      continue;
    }
    // The stage is looked up under the module's own name. A module with no stage of that name is
    // listed as "none" with flags 0x0.
    MaStage *s = maLookupStage(p.http, m->name);
    int flags = s ? s->flags : 0;
    // The first bit that matches decides: handler, then filter, then connector. "module" covers a
    // stage with none of these three bits.
    const char *kind = !s                             ? "none"
                       : (flags & MA_STAGE_HANDLER)   ? "handler"
                       : (flags & MA_STAGE_FILTER)    ? "filter"
                       : (flags & MA_STAGE_CONNECTOR) ? "connector"
                                                      : "module";
    // The kind is already printed as a word, so its bits are dropped from the number. A stage with
    // only MA_STAGE_FILTER set prints "filter 0x0".
    flags &= ~(MA_STAGE_HANDLER | MA_STAGE_FILTER | MA_STAGE_CONNECTOR | MA_STAGE_MODULE);
    printf("%d %s %s 0x%x %s\n", i + 1, m->name, kind, flags, m->version);
    // This replaces the module's own unload callback, so it has to come after the listing and
    // before maUnloadStaticModules.
    m->unload = recordUnload;
  }
  maUnloadStaticModules();
  printf("unload:");
  for (auto &n : gUnloaded)
    printf(" %s", n.c_str());
  printf("\n");
  // Creating the first server may already have raised the count. Only the difference is printed,
  // so 0 means that the second server loaded nothing again.
  int before = gLoads;
  maCreateServer(p.http, "second", ".", nullptr, 0);
  printf("second server: %d\n", gLoads - before);
  return 0;
}

// A failed read is only reported on stderr and the result is still 0, so callers go on with
// whatever settings are in place by then.
int configure(Probe &p, const char *file) {
  if (maConfigureServer(p.server, file, ".", nullptr, nullptr, 0) < 0)
    fprintf(stderr, "webmand-probe: configuration %s not fully read\n", file);
  return 0;
}

int conf(Probe &p, const char *file) {
  configure(p, file);
  cvauthData *d = p.settings();
  if (!d) return 1;
  for (auto &[name, value] : cvauth_settings(d))
    printf("%s=%s\n", name.c_str(), value.c_str());
  return 0;
}

// argv starts at FILE, followed by LIST and the names. The results share one line in argument
// order, such as "1 0" for two names.
int allowed(Probe &p, int argc, char **argv) {
  configure(p, argv[0]);
  int list = atoi(argv[1]);
  for (int i = 2; i < argc; i++)
    printf("%s%d", i > 2 ? " " : "", is_interface_allowed(argv[i], list));
  printf("\n");
  return 0;
}

// A kit listener on addr (through the pre-bind hook unless told otherwise),
// one connection to it, and the name of that connection's arrival interface.
int ifname(Probe &p, bool prebind, const char *addr) {
  // The hook has to be cleared before listenSocket, since it acts ahead of the bind.
  if (!prebind) mprSetSocketPrebindCallback(p.mpr, nullptr);
  MprSocket *sp = mprCreateSocket(p.mpr);
  if (!sp || listenSocket(sp, addr, 0, 0) < 0) {
    fprintf(stderr, "webmand-probe: can't listen on %s\n", addr);
    return 1;
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Reading the bound address back supplies the port to connect to, and its family picks the
  // matching client socket type.
  getsockname(sp->fd, reinterpret_cast<sockaddr *>(&ss), &sl);
  int c = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&ss), sl) < 0) {
    perror("webmand-probe: connect");
    return 1;
  }
  // One thread can play both ends: connect has returned, so the kernel has already completed the
  // connection on the listener's queue.
  int a = accept4(sp->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (a < 0) {
    perror("webmand-probe: accept");
    return 1;
  }
  char name[64];
  // A failed lookup prints 0 and still exits with 0. Exit status 1 is kept for socket setup
  // errors.
  if (get_ifname(name, sizeof name, a))
    printf("%s\n", name);
  else
    printf("0\n");
  close(a);
  close(c);
  return 0;
}

// Two lowercase digits per byte with leading zeros kept, so the bytes 0x0a 0xff give "0aff".
std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

int gk(Probe &p, int argc, char **argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i < argc; i++) {
    const char *eq = strchr(argv[i], '=');
    if (!eq) return usage();
    // The split is at the first '=', so "token=a=b" sets token to "a=b". A repeated field keeps
    // its last value, and an unknown name is ignored.
    f[std::string(argv[i], eq - argv[i])] = eq + 1;
  }
  // Null means the field was not given, while "user=" yields an empty string. The pointers point
  // into f, so f must not change from here on.
  auto v = [&](const char *k) -> const char * {
    auto it = f.find(k);
    return it == f.end() ? nullptr : it->second.c_str();
  };
  const char *client = v("client") ? v("client") : "127.0.0.1";
  // A connection without a socket, from the client address.
  maConfigureServer(p.server, nullptr, ".", ".", "127.0.0.1", 1);
  MaConn *conn =
      maCreateConn(p.http, maGetListen(p.server, 0), p.server->defaultHost, nullptr, client, 40000);
  maCreateRequest(conn);

  uint32_t type = static_cast<uint32_t>(strtoul(argv[0], nullptr, 10));
  gk_msg_t msg{}, reply{};
  msg.gk_type = type;
  if (v("tls")) msg.gk_data = static_cast<uint32_t>(atoi(v("tls")));
  gk_cwa_tail_t tail{};
  gk_zq_params_t zq{};
  authd_user_rec_t rec{};
  gk_client_addr_t ca{};
  gk_set_text(ca.addr, sizeof ca.addr, client);
  int rc;
  // The exit status stays 0 here, so a test recognises this case by "rc=not-sent" on stdout.
  auto notSent = [&]() {
    mprLog(conn, 1, "gatekeeper request of type %u not sent: a credential does not fit", type);
    printf("rc=not-sent\n");
    return 0;
  };
  switch (type) {
  case 0: {
    // A successful call returns a descriptor, printed as "fd" because its number can vary between
    // runs. It is owned here and closed once the reply has been printed.
    int fd = gk_session_request(conn, &msg, &reply);
    printf("rc=%s type=%u data=%u flag=%d\n", fd >= 0 ? "fd" : std::to_string(fd).c_str(),
           reply.gk_type, reply.gk_data, reply.gk_flag);
    if (fd >= 0) close(fd);
    return 0;
  }
  case 1:
    gk_set_local_block(&msg, v("local") ? v("local") : "127.0.0.1");
    rc = sendGatekeeperRequest(conn, &msg, nullptr, &reply);
    break;
  case 2: {
    gk_webauth_req_t req;
    if (!gk_fill_webauth(&req, v("user"), v("password"), v("auth_id"), v("ap_name"), v("spu_id"),
                         v("policy_id"), client, v("local") ? v("local") : "127.0.0.1"))
      return notSent();
    rc = sendGatekeeperRequest(conn, &msg, &req, &reply);
    break;
  }
  case 3:
  case 4:
  case 5:
  case 6:
  case 7:
    if (!gk_fill_user_rec(&rec, v("user"), v("password"), v("client_id"), v("ap_name"), client,
                          v("token"), v("ike_id")))
      return notSent();
    rc = gk_user_request(conn, &msg, &rec, &reply);
    break;
  case 8: {
    gk_captive_auth_req_t req;
    uint32_t port = v("port") ? static_cast<uint32_t>(strtoul(v("port"), nullptr, 10)) : 0;
    if (!gk_fill_captive_auth(&req, v("user"), v("password"), client,
                              v("local") ? v("local") : "127.0.0.1", port))
      return notSent();
    rc = send_gatekeeper_request(conn, &msg, &req, nullptr, &reply, &tail);
    break;
  }
  case 9:
  case 13:
  case 14:
    rc = send_gatekeeper_request(conn, &msg, nullptr, &ca, &reply, &tail);
    break;
  // No reply is passed for this type, so it returns before the common reply line.
  case 11:
    rc = gk_send_message(conn, &msg);
    printf("rc=%d\n", rc);
    return 0;
  case 12:
    rc = send_zq_gatekeeper_request(conn, &msg, &ca, &reply, &zq);
    break;
  default:
    fprintf(stderr, "webmand-probe: no exchange of type %u\n", type);
    return 2;
  }
  // The lowest byte is the first part of the address: 0x0100007f prints as ip=127.0.0.1.
  uint32_t a = reply.gk_addr;
  printf("rc=%d type=%u data=%u flag=%d addr=0x%08x ip=%u.%u.%u.%u text=%s", rc, reply.gk_type,
         reply.gk_data, reply.gk_flag, a, a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24,
         reply.gk_text);
  // The extra fields are printed just for the types whose call was given the matching structure.
  // For the others it would still hold its initial zeros.
  if (type == 8 || type == 9 || type == 13 || type == 14)
    printf(" cwa_url=%s is_static_cwa=0x%02x", tail.cwa_url, tail.is_static_cwa);
  if (type == 12)
    printf(" ifl_index=%u sess_id=%s gw_id=%s src_mac=%s shared_str=%s nax_policy=%u", zq.ifl_index,
           hex(zq.sess_id, sizeof zq.sess_id).c_str(), zq.gw_id,
           hex(zq.src_mac, sizeof zq.src_mac).c_str(), zq.shared_str, zq.nax_policy);
  if (type >= 3 && type <= 7)
    printf(" username=%s client_identifier=%s ap_name=%s remote_ip=%s token=%s ike_id=%s "
           "client_config=%s",
           rec.username, rec.client_identifier, rec.ap_name, rec.remote_ip, rec.token, rec.ike_id,
           rec.client_config);
  printf("\n");
  return 0;
}

// Whether the stage's match callback takes the URL (no connection).
int match(Probe &p, const char *stage, const char *url) {
  MaStage *s = maLookupStage(p.http, stage);
  if (!s || !s->match) {
    fprintf(stderr, "webmand-probe: no stage %s with a match callback\n", stage);
    return 1;
  }
  printf("%d\n", s->match(nullptr, s, url));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  // The probe is built before the command is recognised, so an unknown command also creates a
  // server before usage returns 2.
  Probe p(argc, argv);
  if (!p.server) {
    fprintf(stderr, "webmand-probe: can't create the server\n");
    return 1;
  }
  if (cmd == "modules" && argc == 2) return modules(p);
  if (cmd == "conf" && argc == 3) return conf(p, argv[2]);
  // At least one NAME is required. The handlers that take argc and argv get them shifted by two,
  // so their argv[0] is the first word after the command.
  if (cmd == "allowed" && argc >= 5) return allowed(p, argc - 2, argv + 2);
  if (cmd == "ifname" && argc == 3) return ifname(p, true, argv[2]);
  if (cmd == "ifname" && argc == 4 && strcmp(argv[2], "--no-prebind") == 0)
    return ifname(p, false, argv[3]);
  if (cmd == "gk" && argc >= 3) return gk(p, argc - 2, argv + 2);
  if (cmd == "match" && argc == 4) return match(p, argv[2], argv[3]);
  return usage();
}
