// The head of a CGI program's output (see cgihead.h).
#include "cgihead.h"

#include <cctype>

namespace cgihead {

namespace {

constexpr size_t npos = std::string_view::npos;

std::string_view chop(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  return line;
}

bool blankChar(char c) {
  return c == ' ' || c == '\t';
}

// The next word of `line` from `at` (blanks skipped), `at` moved past it.
std::string_view word(std::string_view line, size_t &at) {
  while (at < line.size() && blankChar(line[at]))
    at++;
  size_t b = at;
  while (at < line.size() && !blankChar(line[at]))
    at++;
  return line.substr(b, at - b);
}

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A header name: one or more token characters.
bool token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  return true;
}

// Fails h for a bad status, else sets its code.
bool takeStatus(Head &h, std::string_view value) {
  if (validStatus(value, &h.code)) return true;
  h.outcome = Head::Failed;
  h.failStatus = 502;
  h.failText = kBadStatus;
  h.badStatus = std::string(value.substr(0, 64));
  h.code = 0;
  h.fields.clear();
  return false;
}

} // namespace

bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "transfer-encoding",
                                                "te",         "trailer",    "upgrade"};
  for (std::string_view n : kNames)
    if (sameNoCase(name, n)) return true;
  return name.size() >= 6 && sameNoCase(name.substr(0, 6), "proxy-");
}

bool validLength(std::string_view value, long long *length) {
  while (!value.empty() && blankChar(value.back()))
    value.remove_suffix(1);
  if (value.empty() || value.size() > 18) return false;
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *length = n;
  return true;
}

bool validStatus(std::string_view value, int *code) {
  if (value.size() < 3 || (value.size() > 3 && !blankChar(value[3]))) return false;
  int n = 0;
  for (size_t i = 0; i < 3; i++) {
    if (value[i] < '0' || value[i] > '9') return false;
    n = n * 10 + (value[i] - '0');
  }
  if (n < 200 || n > 599) return false;
  *code = n;
  return true;
}

Head parse(std::string_view out, bool ended) {
  Head h;
  // The block starts after the status line, if there is one.
  size_t pos = 0, eol = npos;
  h.statusLine = out.substr(0, 7) == "HTTP/1.";
  if (h.statusLine) {
    eol = out.find('\n');
    pos = eol == npos ? out.size() : eol + 1;
  }
  // The blank line that ends the block: the first empty line from there (a
  // status line followed by one has an empty block).
  size_t blankAt = npos;
  for (size_t at = pos; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == npos) break;
    std::string_view line = out.substr(at, end - at);
    if (line.empty() || line == "\r") {
      blankAt = at;
      h.bodyAt = end + 1;
      break;
    }
    at = end + 1;
  }
  if (blankAt == npos && !ended && out.size() < kHeadWait) return h;
  h.outcome = Head::Done;
  h.blank = blankAt != npos;
  if (h.statusLine) {
    std::string_view line = chop(out.substr(0, eol == npos ? out.size() : eol));
    size_t at = 0;
    h.protocol = word(line, at);
    h.status = word(line, at);
    while (at < line.size() && blankChar(line[at]))
      at++;
    h.reason = line.substr(at);
    if (h.status.empty()) {
      h.outcome = Head::Failed;
      h.failStatus = 502;
      h.failText = "Bad CGI header response";
      return h;
    }
    if (!takeStatus(h, h.status)) return h;
  }
  if (blankAt == pos) return h; // an empty block
  // Without a blank line, or without a ":" in the block, all of it is body
  // (decided by the block alone, however the output was split into reads).
  if (blankAt == npos || out.substr(pos, blankAt - pos).find(':') == npos) {
    h.bodyAt = pos;
    return h;
  }
  for (size_t at = pos; at < blankAt;) {
    size_t end = out.find('\n', at);
    std::string_view line = chop(out.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == npos) {
      h.outcome = Head::Failed;
      h.failStatus = 400;
      h.failText = "Bad header format";
      h.failConnection = true;
      h.fields.clear();
      return h;
    }
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && blankChar(value.front()))
      value.remove_prefix(1);
    if (!token(name) || hopByHop(name)) {
      h.dropped.emplace_back(name);
      continue;
    }
    h.fields.push_back({std::string(name), std::string(value)});
  }
  // Checked once the block is whole, so that a later bad line (no ":")
  // fails as before.
  for (const Field &f : h.fields)
    if (sameNoCase(f.name, "status") && !takeStatus(h, f.value)) return h;
  return h;
}

} // namespace cgihead
