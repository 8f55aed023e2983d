// Request parsing: the request line, the header block, chunked body
// decoding and the decoding of a request path.
#include "kit_internal.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kit {

namespace {

// Used for method and header names. The range test keeps 0 away from strchr, which would otherwise
// match its terminator.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !strchr("\"(),/:;<=>?@[\\]{}", c);
}

// Header values: visible ASCII, space, tab and bytes of 0x80 and above.
bool isValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// Names are compared with case, so "get" matches nothing and leaves the request without a method
// bit, which parseRequestLine answers with 501.
const struct {
  const char *name;
  int bit;
} kMethods[] = {
    {"GET", MA_REQ_GET},     {"HEAD", MA_REQ_HEAD},     {"POST", MA_REQ_POST},
    {"PUT", MA_REQ_PUT},     {"DELETE", MA_REQ_DELETE}, {"OPTIONS", MA_REQ_OPTIONS},
    {"TRACE", MA_REQ_TRACE},
};

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// %XX decoding of a path ('+' stays); NULL on a malformed escape or a
// decoded control character.
char *decodePath(MprCtx ctx, const char *s) {
  std::string out;
  for (const char *p = s; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%') {
      // The second digit is read only if the first was valid, so a '%' at the very end does not
      // read past the terminator. "%41" gives 4 * 16 + 1 = 65, the letter A.
      int hi = hexDigit(p[1]), lo = hi >= 0 ? hexDigit(p[2]) : -1;
      if (hi < 0 || lo < 0) return nullptr;
      c = static_cast<unsigned char>(hi * 16 + lo);
      p += 2;
    }
    // Tested after decoding, so "%00" and "%0A" are refused just like the raw bytes. A decoded 0
    // would otherwise cut the string short at the copy below.
    if (c < 0x20 || c == 0x7f) return nullptr;
    out += static_cast<char>(c);
  }
  return mprStrdup(ctx, out.c_str());
}

namespace {

void setKeepAliveFromRequest(MaConn *conn) {
  MaRequest *req = conn->request;
  ConnPriv *cp = cpriv(conn);
  // Sets the default by version: on for HTTP/1.1, off for HTTP/1.0. It must run before the headers
  // are read, since a Connection header then overrides it.
  cp->keepAlive = req->protocol && strcmp(req->protocol, "HTTP/1.1") == 0;
}

} // namespace

// Returns the length of the head including its blank line, or 0 if the blank line has not arrived.
// bare is set when either of the last two line ends lacks its CR. A lone LF further up is not
// flagged here; the character checks on the request line and header values refuse it.
int findHeadEnd(const char *data, int len, bool *bare) {
  for (const char *p = data, *end = data + len;;) {
    p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!p || p + 1 >= end) return 0;
    // For "a\r\n\r\n" the first LF is at offset 2 and 3 more bytes belong to the end, giving 5. If
    // the data stops after "\n\r", nothing matches yet, and a later call with more data finds it.
    int after = p[1] == '\n' ? 2 : (p[1] == '\r' && p + 2 < end && p[2] == '\n') ? 3 : 0;
    if (after) {
      *bare = !(after == 3 && p > data && p[-1] == '\r');
      return static_cast<int>(p - data) + after;
    }
    p++;
  }
}

// Returns 0 if more data is needed, 1 once a head has been used up, whether accepted or refused,
// and -1 if the request or the copy of its head could not be made. A refusal is thus a 1 with the
// error already stored on the request.
int parseHead(MaConn *conn, const char *data, int len, int *consumed) {
  MaHttp *http = conn->http;
  *consumed = 0;
  bool bare = false;
  int found = findHeadEnd(data, len, &bare);
  const char *end = found ? data + found - 4 : nullptr;
  if (found && bare && found <= http->limitHeaderSize) {
    // Lines must end with CR LF: refused at once, not left to time out.
    if (maCreateRequest(conn) < 0) return -1;
    cpriv(conn)->closeAfter = true;
    maFailRequest(conn, 400, "Bad request header");
    *consumed = found;
    return 1;
  }
  if (!end) {
    // No blank line yet, so wait unless a limit is already passed. The 32 extra bytes leave room
    // for the method and protocol around the URI: with a limit of 1000, 1033 bytes without an LF
    // are answered with 414.
    const char *eol = static_cast<const char *>(memchr(data, '\n', static_cast<size_t>(len)));
    bool lineTooLong = !eol && len > http->limitUriSize + 32;
    if (len <= http->limitHeaderSize && !lineTooLong) return 0;
    if (maCreateRequest(conn) < 0) return -1;
    cpriv(conn)->closeAfter = true;
    if (lineTooLong)
      maFailRequest(conn, 414, "Request line too long");
    else
      maFailRequest(conn, 431, "Request header too large");
    *consumed = len;
    return 1;
  }
  int headLen = found;
  // A large head can arrive complete in one piece and so miss the check above; one with bare line
  // ends that exceeds the limit lands here too.
  if (headLen > http->limitHeaderSize) {
    if (maCreateRequest(conn) < 0) return -1;
    cpriv(conn)->closeAfter = true;
    maFailRequest(conn, 431, "Request header too large");
    *consumed = headLen;
    return 1;
  }
  if (maCreateRequest(conn) < 0) return -1;
  *consumed = headLen;
  // Leaves off the blank line's CR LF but keeps the one that ends the last line, so the strstr
  // below has something to find. "GET / HTTP/1.0\r\n\r\n" is 18 bytes, of which 16 are copied, and
  // the header block is then empty.
  char *head = mprStrndup(conn->request->arena, data, static_cast<size_t>(headLen - 2));
  if (!head) return -1;
  // A NUL inside the head is never valid.
  if (static_cast<int>(strlen(head)) != headLen - 2) {
    cpriv(conn)->closeAfter = true;
    maFailRequest(conn, 400, "Bad request header");
    return 1;
  }
  char *eol = strstr(head, "\r\n");
  int lineLen = static_cast<int>(eol - head);
  *eol = '\0';
  if (parseRequestLine(conn, head, lineLen) < 0) {
    cpriv(conn)->closeAfter = true;
    return 1;
  }
  char *rest = eol + 2;
  // The result is not needed: errors are recorded on the request, and the check below looks there.
  parseRequestHeaders(conn, rest, static_cast<int>(strlen(rest)));
  // A head refused for any reason (the header hook's included) ends the
  // connection: nothing after it can be trusted to start a request.
  if (answered(conn->request)) cpriv(conn)->closeAfter = true;
  return 1;
}

// Decodes what it is given and returns the bytes used, or -1 on bad framing. All progress lives in
// cs, so input may be split at any byte. "4\r\nWiki\r\n0\r\n\r\n" adds "Wiki" to out, sets done
// and returns 14; bytes after that are left for the caller.
int decodeChunked(ChunkState &cs, const char *in, int len, std::string &out, bool *done) {
  // States: 0 size line, 1 data, 2 CRLF after data, 3 trailer lines.
  int i = 0;
  *done = false;
  while (i < len) {
    char c = in[i];
    switch (cs.state) {
    case 0:
    case 3:
      if (c == '\n') {
        // The CR was stored as part of the line, so a size or trailer line ended by LF alone is
        // refused here.
        if (cs.line.empty() || cs.line.back() != '\r') return -1;
        cs.line.pop_back();
        i++;
        if (cs.state == 3) {
          if (cs.line.empty()) {
            *done = true;
            return i;
          }
          // Trailer lines are checked and then dropped. 64 are accepted and the next one fails, so
          // a sender cannot keep the request open with endless trailers.
          if (++cs.trailerLines > 64) return -1;
          for (unsigned char t : cs.line)
            if (!isValueChar(t)) return -1;
          cs.line.clear();
          break;
        }
        {
          // Anything after a semicolon is an extension and is ignored: "1a;x=y" leaves "1a", which
          // is 26. Without a semicolon substr takes the whole line.
          size_t semi = cs.line.find(';');
          std::string size = cs.line.substr(0, semi);
          while (!size.empty() && (size.back() == ' ' || size.back() == '\t'))
            size.pop_back();
          // Fifteen hex digits are 60 bits, so the sum below cannot overflow a long long.
          if (size.empty() || size.size() > 15) return -1;
          long long v = 0;
          for (char h : size) {
            int d = hexDigit(h);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          cs.line.clear();
          cs.remaining = v;
          // A size of zero marks the last chunk, which is followed by trailer lines instead of
          // data.
          cs.state = v == 0 ? 3 : 1;
        }
        break;
      }
      // Bounds the memory held for an unfinished line, which would otherwise grow for as long as
      // no LF came.
      if (cs.line.size() >= 1024) return -1;
      if (c == '\0' || (c == '\r' && !cs.line.empty() && cs.line.back() == '\r')) return -1;
      cs.line += c;
      i++;
      break;
    case 1: {
      // Takes the smaller of what the chunk still lacks and what has arrived; the latter is an
      // int, so the result fits one.
      int n = static_cast<int>(std::min<long long>(cs.remaining, len - i));
      out.append(in + i, static_cast<size_t>(n));
      i += n;
      cs.remaining -= n;
      if (cs.remaining == 0) cs.state = 2;
      break;
    }
    case 2:
      // The two bytes are gathered in cs.line, which was emptied after the size line, so a CR and
      // LF that arrive in separate reads are still matched.
      cs.line += c;
      i++;
      if (cs.line.size() == 2) {
        if (cs.line != "\r\n") return -1;
        cs.line.clear();
        cs.state = 0;
      }
      break;
    }
  }
  return i;
}

} // namespace kit

using namespace kit;

extern "C" {

// Fills in method, protocol, URI, decoded path, host and location, in that order. A return of -1
// means that the request has been failed and its headers are not to be read.
int parseRequestLine(MaConn *conn, char *line, int len) {
  MaRequest *req = conn->request;
  MaHttp *http = conn->http;
  if (len > http->limitUriSize + 32) {
    maFailRequest(conn, 414, "Request line too long");
    return -1;
  }
  char *sp1 = static_cast<char *>(memchr(line, ' ', static_cast<size_t>(len)));
  char *sp2 =
      sp1 ? static_cast<char *>(memchr(sp1 + 1, ' ', static_cast<size_t>(line + len - sp1 - 1)))
          : nullptr;
  // Both spaces must exist, with a method before the first and a target between them. Two spaces
  // in a row therefore fail here, while a third space later ends up in the protocol and fails
  // there.
  if (!sp1 || !sp2 || sp1 == line || sp2 == sp1 + 1) {
    maFailRequest(conn, 400, "Bad request line");
    return -1;
  }
  for (char *p = line; p < sp1; p++)
    if (!isTokenChar(static_cast<unsigned char>(*p))) {
      maFailRequest(conn, 400, "Bad request method");
      return -1;
    }
  for (char *p = sp1 + 1; p < sp2; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7f) {
      maFailRequest(conn, 400, "Bad URL");
      return -1;
    }
  }
  std::string protocol(sp2 + 1, line + len);
  req->methodName = mprStrndup(req, line, static_cast<size_t>(sp1 - line));
  // A well-formed but unknown version such as "HTTP/2.0" gets 505; any other text, "HTTP/2"
  // included, gets 400.
  if (protocol == "HTTP/1.0" || protocol == "HTTP/1.1") {
    req->protocol = mprStrdup(req, protocol.c_str());
  } else if (protocol.size() == 8 && protocol.compare(0, 5, "HTTP/") == 0 && isdigit(protocol[5]) &&
             protocol[6] == '.' && isdigit(protocol[7])) {
    maFailRequest(conn, 505, "Unsupported HTTP protocol");
    return -1;
  } else {
    maFailRequest(conn, 400, "Bad HTTP protocol");
    return -1;
  }
  setKeepAliveFromRequest(conn);
  for (auto &m : kMethods)
    if (strcmp(req->methodName, m.name) == 0) req->method = m.bit;
  int uriLen = static_cast<int>(sp2 - sp1 - 1);
  if (uriLen > http->limitUriSize) {
    maFailRequest(conn, 414, "URL too long");
    return -1;
  }
  req->uri = mprStrndup(req, sp1 + 1, static_cast<size_t>(uriLen));
  // The target must be a path or an absolute http or https URL, with the scheme in lower case.
  if (req->uri[0] != '/' && strncmp(req->uri, "http://", 7) != 0 &&
      strncmp(req->uri, "https://", 8) != 0) {
    maFailRequest(conn, 400, "Bad URL");
    return -1;
  }
  req->parsedUri = mprParseUri(req, req->uri);
  // Decoding comes before normalizing, so "%2e%2e" reaches mprNormalizePath as "..". The other
  // order would leave dot segments in the path that is later mapped.
  char *decoded = req->parsedUri ? decodePath(req, req->parsedUri->path) : nullptr;
  char *url = decoded && decoded[0] == '/' ? mprNormalizePath(req, decoded) : nullptr;
  if (!url) {
    maFailRequest(conn, 400, "Bad URL");
    return -1;
  }
  req->url = url;
  // The connection's host serves as the default until a Host header selects another, and the
  // location is mapped against it now because an HTTP/1.0 request may have no Host header.
  req->host = conn->host;
  mapLocation(conn);
  // Returns 0 although the request has failed, so the headers are still read. Errors found there
  // do not replace the 501.
  if (!req->method) {
    maFailRequest(conn, 501, "Unsupported method \"%s\"", req->methodName);
    return 0;
  }
  return 0;
}

// Cuts the block up in place, writing terminators into the caller's buffer. Errors that make the
// line structure doubtful stop at once; others are recorded and reading goes on. The result is -1
// if the request has failed for any reason, an earlier one included.
int parseRequestHeaders(MaConn *conn, char *headers, int len) {
  MaRequest *req = conn->request;
  MaHttp *http = conn->http;
  ConnPriv *cp = cpriv(conn);
  bool hostSeen = false, lengthSeen = false;
  char *p = headers, *end = headers + len;
  while (p < end) {
    char *eol = static_cast<char *>(memmem(p, static_cast<size_t>(end - p), "\r\n", 2));
    if (!eol) eol = end;
    *eol = '\0';
    char *line = p;
    p = eol + 2;
    if (++req->headerCount > http->limitHeaderCount) {
      cp->closeAfter = true;
      maFailRequest(conn, 431, "Too many headers");
      return -1;
    }
    char *colon = strchr(line, ':');
    // A line starting with a space or tab would continue the previous header; such folding is
    // refused rather than joined.
    if (line[0] == ' ' || line[0] == '\t' || !colon || colon == line) {
      cp->closeAfter = true;
      maFailRequest(conn, 400, "Bad header line");
      return -1;
    }
    bool bad = false;
    // A space is not a token character, so "Host : a" is refused as well.
    for (char *q = line; q < colon; q++)
      if (!isTokenChar(static_cast<unsigned char>(*q))) bad = true;
    char *value = colon + 1;
    while (*value == ' ' || *value == '\t')
      value++;
    char *vend = value + strlen(value);
    while (vend > value && (vend[-1] == ' ' || vend[-1] == '\t'))
      *--vend = '\0';
    for (char *q = value; *q; q++)
      if (!isValueChar(static_cast<unsigned char>(*q))) bad = true;
    if (bad) {
      cp->closeAfter = true;
      maFailRequest(conn, 400, "Bad header line");
      return -1;
    }
    *colon = '\0';
    cchar *name = line;
    bool isHost = strcasecmp(name, "host") == 0;
    if (isHost) {
      // Seen before the header hook runs, so a Host header the hook drops still counts, both for
      // duplicates and for the missing Host check at the end.
      if (hostSeen) {
        maFailRequest(conn, 400, "Duplicate Host header");
        continue;
      }
      hostSeen = true;
    }
    // When the hook returns false, the header is neither stored nor acted on below.
    if (http->hooks.header && !http->hooks.header(conn, name, value)) continue;

    // Repeated headers are joined, so "a" and then "b" are stored as "a, b". Content-Length is
    // left out because its repeats must be equal, which is checked below, and a joined "10, 10"
    // would not be a number.
    MprHash *old = mprLookupHashEntry(req->headers, name);
    if (old && strcasecmp(name, "content-length") != 0) {
      char *joined = mprAsprintf(req, -1, "%s, %s", static_cast<cchar *>(old->data), value);
      mprAddHash(req->headers, name, joined);
    } else if (!old) {
      mprAddHashString(req->headers, name, value);
    }

    if (isHost) {
      req->hostName = mprStrdup(req, value);
      // Skipped once the request has failed, as the answer is already settled. Otherwise the
      // location has to be mapped again if the virtual host differs from the default, since
      // locations belong to a host.
      if (!req->failed && conn->host) {
        MaHost *vhost = maLookupVirtualHost(conn->host->server, conn->host, value);
        if (!vhost) {
          maFailRequest(conn, 404, "No host to serve request. Searching for %s", value);
        } else if (vhost != req->host) {
          req->host = vhost;
          mapLocation(conn);
        }
      }
    } else if (strcasecmp(name, "content-length") == 0) {
      char *endp = nullptr;
      errno = 0;
      long long n = strtoll(value, &endp, 10);
      // strtoll alone would accept a sign or leading spaces, so "+5" and "-1" are ruled out by
      // requiring digits throughout. Eighteen digits fit in a long long. A repeat passes only if
      // it gives the same number.
      bool digits = *value && strspn(value, "0123456789") == strlen(value) && strlen(value) <= 18;
      if (!digits || errno || (lengthSeen && n != req->length)) {
        cp->closeAfter = true;
        maFailRequest(conn, 400, "Bad content length");
        continue;
      }
      lengthSeen = true;
      req->length = n;
      req->remainingContent = n;
    } else if (strcasecmp(name, "transfer-encoding") == 0) {
      // Chunked is the one coding accepted, once and alone: "gzip, chunked" gets 501.
      if (strcasecmp(value, "chunked") != 0 || req->chunked) {
        cp->closeAfter = true;
        maFailRequest(conn, 501, "Unsupported transfer encoding");
        continue;
      }
      req->chunked = 1;
    } else if (strcasecmp(name, "connection") == 0) {
      // Close is looked for first, so it wins if both words appear.
      if (strcasestr(value, "close"))
        cp->keepAlive = false;
      else if (strcasestr(value, "keep-alive"))
        cp->keepAlive = true;
    } else if (strcasecmp(name, "expect") == 0) {
      if (strcasecmp(value, "100-continue") == 0) {
        req->expectContinue = 1;
      } else {
        maFailRequest(conn, 417, "Unsupported expectation");
      }
    } else if (strcasecmp(name, "content-type") == 0) {
      // Taken from the table rather than from value, so the request points at the stored header.
      req->contentType = static_cast<char *>(const_cast<void *>(mprLookupHash(req->headers, name)));
    } else if (strcasecmp(name, "cookie") == 0) {
      req->cookie = static_cast<char *>(const_cast<void *>(mprLookupHash(req->headers, name)));
    }
  }
  // Checked after the loop so that the order of the two headers does not matter. Each would put
  // the end of the body in a different place, so the connection is not reused.
  if (req->chunked && lengthSeen) {
    cp->closeAfter = true;
    maFailRequest(conn, 400, "Both content length and chunked transfer encoding");
  }
  // HTTP/1.0 requests may leave Host out and stay on the connection's default host.
  if (!hostSeen && req->protocol && strcmp(req->protocol, "HTTP/1.1") == 0)
    maFailRequest(conn, 400, "Missing Host header");
  return req->failed ? -1 : 0;
}

int maParseRequestHead(MaConn *conn, const char *data, int len, int *consumed) {
  return parseHead(conn, data, len, consumed);
}

} // extern "C"
