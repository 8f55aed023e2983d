/*
 * Talks to its client through raw reads of descriptor 0 and raw writes of descriptor 1, so no
 * stdio buffer stands between a reply and the next request. serve_framed is the main path:
 * read_framed cuts out one request, log_request records it, rpc_name finds the element asked for,
 * reply_for fetches its canned text and put_framed sends it. The environment is looked up at each
 * call, and no state is kept from one request to the next.
 */
#include "peer.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace peer {

namespace {
const char kTrailer[] = "]]>]]>";
}

// Opens in append mode and closes again on each call, so several processes can add to one file. An
// unset or empty path, or a file that can't be opened, drops the text silently.
void log(const std::string &text) {
  const char *path = getenv("KVD_SIM_LOG");
  if (!path || !*path) return;
  FILE *f = fopen(path, "a");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

// The arguments, then what the program was given besides: its environment
// ("env: NAME=value" a line each) and its open descriptors ("fds: 0 1 2").
void log_argv(int argc, char **argv) {
  std::string line = "argv:";
  for (int i = 0; i < argc; i++)
    line += std::string(" ") + argv[i];
  for (char **e = environ; *e; e++)
    line += std::string("\nenv: ") + *e;
  line += "\nfds:";
  if (DIR *d = opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (dirent *de = readdir(d))
      if (de->d_name[0] != '.' && atoi(de->d_name) != dirfd(d)) fds.push_back(atoi(de->d_name));
    closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
      line += " " + std::to_string(fd);
  }
  log(line + "\n");
}

void log_request(const std::string &request) {
  std::string r = request;
  // A newline sent after the previous trailer is still unread when the next request starts, so it
  // turns up here at the front.
  while (!r.empty() && r[0] == '\n')
    r.erase(0, 1);
  if (!r.empty() && r.back() != '\n') r += '\n';
  log(r + "--\n");
}

bool read_framed(std::string *out) {
  out->clear();
  char c;
  for (;;) {
    // One byte at a time: anything read past the trailer would be lost, as no buffer survives to
    // the next call.
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At end of input an unfinished request still counts if it holds more than white space. A lone
    // newline after the last trailer gives false and ends the session.
    if (n <= 0) return out->find_first_not_of(" \t\r\n") != std::string::npos;
    *out += c;
    if (out->size() >= 6 && out->compare(out->size() - 6, 6, kTrailer) == 0) {
      out->resize(out->size() - 6);
      return true;
    }
  }
}

std::string read_all() {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, size_t(n));
  }
}

std::string rpc_name(const std::string &req) {
  size_t p = 0;
  for (;;) {
    p = req.find('<', p);
    if (p == std::string::npos) return "";
    size_t q = p + 1;
    // Stopping at a slash makes the name of a closing tag empty. For <nc:rpc
    // id="1"><get-x/></nc:rpc> the first tag is nc:rpc, which matches without its prefix, and the
    // second loop returns get-x.
    size_t e = req.find_first_of(" \t\r\n/>", q);
    if (e == std::string::npos) return "";
    std::string tag = req.substr(q, e - q);
    size_t colon = tag.find(':');
    if ((colon == std::string::npos ? tag : tag.substr(colon + 1)) == "rpc") {
      size_t gt = req.find('>', e);
      if (gt == std::string::npos) return "";
      p = gt + 1;
      break;
    }
    p = q;
  }
  for (;;) {
    p = req.find('<', p);
    if (p == std::string::npos || p + 1 >= req.size()) return "";
    char c = req[p + 1];
    if (c == '/') return "";
    if (c == '?' || c == '!') {
      p++;
      continue;
    }
    size_t e = req.find_first_of(" \t\r\n/>", p + 1);
    // Without a delimiter e is npos, and substr clamps the length to the end of the text.
    std::string tag = req.substr(p + 1, e - p - 1);
    size_t colon = tag.find(':');
    return colon == std::string::npos ? tag : tag.substr(colon + 1);
  }
}

std::string reply_for(const std::string &name) {
  const char *dir = getenv("KVD_SIM_REPLIES");
  // The name becomes part of a path, so an empty one, one with a slash or one with a leading dot
  // gets the default reply.
  bool plain = !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
  if (dir && plain) {
    std::ifstream f(std::string(dir) + "/" + name + ".xml");
    if (f) {
      std::stringstream s;
      s << f.rdbuf();
      std::string r = s.str();
      while (!r.empty() && (r.back() == '\n' || r.back() == ' '))
        r.pop_back();
      return r;
    }
  }
  return "<rpc-reply/>";
}

void put(const std::string &text) {
  const char *p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

bool put_bulk() {
  const char *bulk = getenv("KVD_SIM_BULK");
  unsigned long long n = bulk ? strtoull(bulk, nullptr, 10) : 0;
  if (n == 0) return false;
  std::string block;
  for (int i = 0; i < 16384; i++)
    block += "<e/>";
  put("<rpc-reply>");
  // A block is 16384 times 4, or 65536 bytes. The last piece is rounded down to a multiple of 4 so
  // that no element is cut: n=10 writes 8 bytes, two elements.
  for (unsigned long long done = 0; done < n; done += block.size())
    put(n - done < block.size() ? block.substr(0, size_t(n - done) & ~size_t(3)) : block);
  put("</rpc-reply>");
  return true;
}

void put_framed(const std::string &reply) {
  if (const char *delay = getenv("KVD_SIM_DELAY_MS")) usleep(useconds_t(atoi(delay)) * 1000);
  if (put_bulk()) {
    put(std::string("\n") + kTrailer + "\n");
    return;
  }
  const char *no = getenv("KVD_SIM_NOTRAILER");
  if (no && !strcmp(no, "1")) {
    put(reply + "\n");
    return;
  }
  const char *split = getenv("KVD_SIM_SPLIT");
  int k = split ? atoi(split) : 0;
  if (k > 0 && k < 6) {
    // With k=2 the client first gets "]]" and 200 ms later ">]]>", so it has to recognise a
    // trailer spread over two reads.
    put(reply + "\n" + std::string(kTrailer, size_t(k)));
    usleep(200 * 1000);
    put(std::string(kTrailer + k) + "\n");
    return;
  }
  put(reply + "\n" + kTrailer + "\n");
}

void serve_framed() {
  std::string req;
  while (read_framed(&req)) {
    log_request(req);
    put_framed(reply_for(rpc_name(req)));
  }
}

} // namespace peer
