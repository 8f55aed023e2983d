// Fuzz target: the event attribute-list builders and the text renderer with
// formats and values from the input. Each conversion comes from a table, so
// every argument has the type its conversion takes; byte 0 holds the count
// of conversions (up to four) and of names. The rest is split at NUL bytes:
// a piece per conversion (its table row and its value: text, or a number
// from its bytes), then the literal text around them. Checked: the text fits
// its buffer, every field keeps its name in the list, and no field brings a
// control character into either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_internal.h"
#include "quarn/event.h"

extern "C" int snmp_sys_oid_read(char *buf, size_t size) {
  snprintf(buf, size, "1.3.6.1.4.1.32473.1.1.2");
  return 0;
}

namespace {

enum Kind { kNone, kPercent, kText, kInt, kLong, kQuad, kDouble, kPrecText };

struct Row {
  const char *conv;
  Kind kind;
} const kRows[] = {
    {"%s", kText},   {"%.3s", kText},    {"%.50s", kText}, {"%-8s", kText},  {"%.*s", kPrecText},
    {"%d", kInt},    {"%hd", kInt},      {"%5i", kInt},    {"%u", kInt},     {"%x", kInt},
    {"%o", kInt},    {"%c", kInt},       {"%ld", kLong},   {"%D", kLong},    {"%lu", kLong},
    {"%U", kLong},   {"%qd", kQuad},     {"%lld", kQuad},  {"%llx", kQuad},  {"%f", kDouble},
    {"%e", kDouble}, {"%5.2g", kDouble}, {"%m", kNone},    {"%%", kPercent}, {"%T", kText},
    {"%a", kText},   {"%b", kInt},       {"%lB", kLong},   {"%qb", kQuad},   {"%Zs", kText},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

struct Arg {
  Kind kind;
  std::string text;
  long long num;
};

std::string avlist(const char *const *names, int *opts, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *r = event_create_avlist(names, fmt, ap, opts);
  va_end(ap);
  std::string s = r ? r : "";
  free(r);
  return s;
}

std::string text(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char out[EVENT_TEXT_LEN];
  quarn_event::render_text(out, sizeof out, fmt, ap);
  va_end(ap);
  return out;
}

std::string construct(const char *const *names, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct timeval tv = {1, 2};
  char out[2048];
  event_construct_syslog(37, "TAG", names, &tv, fmt, ap, "TAG: text", out, sizeof out);
  va_end(ap);
  return out;
}

bool has_control(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Calls each builder with the arguments typed by their rows.
template <size_t N, class... A>
void with_args(const std::vector<Arg> &args, const char *const *names, const char *fmt,
               const A &...a) {
  if constexpr (N < 4) {
    if (N < args.size()) {
      const Arg &g = args[N];
      switch (g.kind) {
      case kText:
        return with_args<N + 1>(args, names, fmt, a..., g.text.c_str());
      case kPrecText:
        return with_args<N + 1>(args, names, fmt, a..., (int)(g.num % 2000) - 1, g.text.c_str());
      case kInt:
        return with_args<N + 1>(args, names, fmt, a..., (int)g.num);
      case kLong:
        return with_args<N + 1>(args, names, fmt, a..., (long)g.num);
      case kQuad:
        return with_args<N + 1>(args, names, fmt, a..., g.num);
      case kDouble:
        return with_args<N + 1>(args, names, fmt, a..., (double)g.num / 7.0);
      case kNone:
      case kPercent:
        return with_args<N + 1>(args, names, fmt, a...);
      }
    }
  }
  std::string t = text(fmt, a...);
  int opts = 0;
  std::string l = avlist(names, &opts, fmt, a...);
  (void)construct(names, fmt, a...);
  if (t.size() > EVENT_TEXT_LEN - 1 || l.size() > EVENT_AVLIST_LEN - 1) abort();
  if (has_control(t) || has_control(l)) abort(); // the literal text holds none
  // Every field that has a value and a name keeps its name in the list.
  size_t values = 0;
  for (const Arg &g : args)
    if (g.kind != kPercent) values++;
  const char *const *nm = names;
  if (nm[0] && strncmp(nm[0], "FLAG_", 5) == 0) nm++; // names no value
  size_t at = 0;
  for (size_t i = 0; nm[i] && i < values; i++) {
    std::string n = std::string(nm[i]) + " ";
    size_t f = l.find(n, at);
    if (f == std::string::npos) abort();
    at = f + n.size();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0; // past the list's 4,096 bytes and a value's buffer
  size_t nconv = (data[0] & 3) + 1, nnames = (data[0] >> 2) & 7;
  std::vector<std::string> pieces;
  std::string cur;
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0) {
      pieces.push_back(cur);
      cur.clear();
    } else {
      cur += (char)data[i];
    }
  }
  pieces.push_back(cur);
  std::vector<Arg> args;
  std::string fmt;
  size_t p = 0;
  for (size_t k = 0; k < nconv && p < pieces.size(); k++, p++) {
    const std::string &s = pieces[p];
    const Row &r = kRows[s.empty() ? 0 : (unsigned char)s[0] % kRowCount];
    std::string v = s.empty() ? "" : s.substr(1);
    long long num = 0;
    for (size_t i = 0; i < v.size() && i < 8; i++)
      num = num << 8 | (unsigned char)v[i];
    std::string lit = p + 1 < pieces.size() ? pieces[p + 1] : "";
    p++;
    for (char &c : lit)
      if (c == '%' || (unsigned char)c < 0x20 || c == 0x7f) c = '_';
    fmt += r.conv;
    fmt += lit;
    args.push_back({r.kind, v, num});
  }
  static const char *const all_names[] = {"FLAG_8", "username", "source-address", "port", "limit",
                                          "x",      "y",        nullptr};
  const char *names[9] = {};
  size_t first = (data[0] & 0x80) ? 0 : 1; // with or without the FLAG_ name
  for (size_t i = 0; i < nnames && all_names[first + i]; i++)
    names[i] = all_names[first + i];
  with_args<0>(args, names, fmt.c_str());
  return 0;
}
