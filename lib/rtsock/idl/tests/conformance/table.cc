// Reader of the conformance table files: line oriented, `#` comments, blocks
// closed by `end`; every unknown word is an error with its file and line.
#include "table.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace conformance {

namespace {

// Everything from the first `#` is dropped, even in the middle of a word; without one, find gives
// npos and substr keeps the whole line. A blank or comment-only line yields no words, which parse
// skips.
std::vector<std::string> words(const std::string &line) {
  std::string s = line.substr(0, line.find('#'));
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;)
    w.push_back(x);
  return w;
}

// Succeeds only when the whole word is a number that fits; `v` is left alone on failure. Base 0
// lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8.
bool number(const std::string &s, int64_t &v) {
  // strtoll would stop at the terminator of an empty string at once, which the `*end` test below
  // would take for a complete parse of 0.
  if (s.empty()) return false;
  char *end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old value would make a good number
  // fail.
  errno = 0;
  long long x = strtoll(s.c_str(), &end, 0);
  if (errno || *end) return false;
  v = x;
  return true;
}

// Range-checks in 64 bits before narrowing, so -1 or 0x100000000 is refused instead of wrapping.
// `v` keeps its earlier value on failure; the dispatch rows rely on that to stay at 0.
bool u32(const std::string &s, uint32_t &v) {
  int64_t x;
  if (!number(s, x) || x < 0 || x > 0xFFFFFFFFll) return false;
  v = uint32_t(x);
  return true;
}

bool known_rule(const std::string &r) {
  static const char *plain[] = {"1/2/4/8", "str",  "nest", "elem", "ptr",   "union",
                                "packed",  "list", "wrap", "opt",  "empty", "any"};
  for (const char *p : plain)
    if (r == p) return true;
  int64_t n;
  // Bounds need a positive number: ">=4" passes, ">=0" and a bare ">=" do not.
  return (r.rfind(">=", 0) == 0 || r.rfind("<=", 0) == 0) && number(r.substr(2), n) && n > 0;
}

// key=value -> (key, value); false without '='.
bool pair(const std::string &w, std::string &k, std::string &v) {
  // Splits at the first '=', so a value may itself contain one: "a=b=c" gives "a" and "b=c". An
  // empty key is refused, an empty value is accepted.
  size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  k = w.substr(0, eq);
  v = w.substr(eq + 1);
  return true;
}

// Empty pieces are kept: "a,,b" gives three strings, and an empty input gives one empty string,
// not an empty list.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

} // namespace

// Appends to `out`, so successive words build up one byte string. A word is either hex pairs with
// optional colons ("01:02ff" adds three bytes) or one byte with a repeat count ("00*16" adds
// sixteen zeros, at most 1 << 24). When a later pair is bad, the pairs before it have already been
// added.
bool parse_hex(const std::string &word, Bytes &out) {
  size_t star = word.find('*');
  if (star != std::string::npos) {
    Bytes one;
    int64_t n;
    if (!parse_hex(word.substr(0, star), one) || one.size() != 1 ||
        !number(word.substr(star + 1), n) || n < 0 || n > (1 << 24))
      return false;
    out.insert(out.end(), size_t(n), one[0]);
    return true;
  }
  std::string h;
  for (char c : word)
    if (c != ':') h += c;
  if (h.empty() || h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char *end = nullptr;
    std::string b = h.substr(i, 2);
    unsigned long v = strtoul(b.c_str(), &end, 16);
    // strtoul alone would accept a sign or a leading space, such as "+5", so both characters must
    // be hex digits.
    if (*end || !isxdigit(uint8_t(b[0])) || !isxdigit(uint8_t(b[1]))) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// Appends the rows of one file to `t`, one line at a time, with `block` saying which words are
// legal. Errors are collected and reading goes on, so one run reports as many as it can; a row
// with an error may still be stored, and the tables are only meaningful when `t.errors` is empty.
void parse(const std::string &file, const std::string &text, Tables &t) {
  std::istringstream in(text);
  std::string line;
  int no = 0;
  enum { kNone, kType, kImage, kDecode } block = kNone;
  Where start;
  auto err = [&](const std::string &m) {
    t.errors.push_back(file + ":" + std::to_string(no) + ": " + m);
  };
  while (std::getline(in, line)) {
    no++;
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    Where at{file, no};
    const std::string &k = w[0];
    if (block == kNone) {
      if (k == "type" && w.size() >= 2) {
        TypeTable tt;
        tt.at = at;
        tt.name = w[1];
        for (size_t i = 2; i < w.size(); i++) {
          std::string a, v;
          int64_t n;
          if (pair(w[i], a, v) && a == "dialects")
            tt.dialects = split(v, ',');
          else if (pair(w[i], a, v) && a == "truncated" && v == "short")
            tt.truncated_short = true;
          else if (pair(w[i], a, v) && a == "truncated" && number(v, n))
            tt.truncated = int32_t(n);
          else
            err("unknown type attribute '" + w[i] + "'");
        }
        // Stored when the block opens, not at `end`: the body lines fill it in through back(). The
        // image and decode blocks work the same way.
        t.types.push_back(tt);
        block = kType;
      } else if ((k == "kind" || k == "info") && w.size() == 3) {
        Dispatch d{at, k == "kind" ? "rts_msg" : "rts_msg_info", 0, w[2]};
        if (!u32(w[1], d.disc)) err("bad number '" + w[1] + "'");
        t.dispatch.push_back(d);
      } else if (k == "disc" && w.size() == 4) {
        Dispatch d{at, w[1], 0, w[3]};
        if (!u32(w[2], d.disc)) err("bad number '" + w[2] + "'");
        t.dispatch.push_back(d);
      } else if (k == "image" && w.size() >= 3) {
        Image im;
        im.at = at;
        im.type = w[1];
        im.dialect = w[2];
        for (size_t i = 3; i < w.size(); i++) {
          std::string a, v;
          if (w[i] == "oneway") {
            im.oneway = true;
          } else if (pair(w[i], a, v) && a == "mask") {
            im.masked = true;
            // "mask=none" still asks for a mask, one with no names listed, unlike leaving the
            // attribute out.
            if (v != "none") im.mask = split(v, ',');
          } else {
            err("unknown image attribute '" + w[i] + "'");
          }
        }
        t.images.push_back(im);
        block = kImage;
      } else if (k == "decode" && w.size() >= 4) {
        Decode dc;
        dc.at = at;
        dc.type = w[1];
        dc.dialect = w[2];
        bool have_result = false;
        for (size_t i = 3; i < w.size(); i++) {
          std::string a, v;
          int64_t n;
          if (w[i] == "nomask")
            dc.masked = false;
          else if (pair(w[i], a, v) && a == "result" && number(v, n))
            dc.result = int32_t(n), have_result = true;
          else
            err("unknown decode attribute '" + w[i] + "'");
        }
        if (!have_result) err("decode needs result=N");
        t.decodes.push_back(dc);
        block = kDecode;
      } else {
        err("unknown line '" + k + "'");
      }
      // Remembered for the error about an unclosed block; it is read only while a block is open.
      start = at;
      continue;
    }
    if (k == "end" && w.size() == 1) {
      block = kNone;
      continue;
    }
    if (block == kType) {
      TypeTable &tt = t.types.back();
      if (k == "size") {
        for (size_t i = 1; i < w.size(); i++) {
          std::string a, v;
          uint32_t n;
          if (!pair(w[i], a, v) || !u32(v, n))
            err("size takes DIALECT=N, not '" + w[i] + "'");
          else
            tt.size[a] = n;
        }
      } else if (k == "tags" && w.size() >= 2) {
        // Indexing creates the entry, so a `tags` line with no numbers records an empty list.
        // Further lines for the same dialect append to it.
        std::vector<uint32_t> &tags = tt.tags[w[1]];
        // "7*64": tag 7, 64 times (the items of a fixed record array)
        for (size_t i = 2; i < w.size(); i++) {
          uint32_t n, times = 1;
          size_t star = w[i].find('*');
          if (!u32(w[i].substr(0, star), n) ||
              (star != std::string::npos &&
               (!u32(w[i].substr(star + 1), times) || !times || times > 4096)))
            err("bad tag '" + w[i] + "'");
          else
            tags.insert(tags.end(), times, n);
        }
      } else if (k == "field" && w.size() >= 5 && w.size() <= 7) {
        FieldRow f;
        f.at = at;
        if (!u32(w[1], f.tag)) err("bad tag '" + w[1] + "'");
        f.name = w[2];
        f.type = w[3];
        f.rule = w[4];
        if (!known_rule(f.rule)) err("unknown value rule '" + f.rule + "'");
        // The optional columns are told apart by their form, not their position: "af", "-" (stored
        // as -1) or a non-negative number.
        for (size_t i = 5; i < w.size(); i++) {
          int64_t n;
          if (w[i] == "af")
            f.af = true;
          else if (w[i] == "-")
            f.idr = -1;
          else if (number(w[i], n) && n >= 0)
            f.idr = n;
          else
            err("bad field column '" + w[i] + "'");
        }
        tt.fields.push_back(f);
      } else {
        err("unknown type line '" + k + "'");
      }
    } else if (k == "set" || (k == "expect" && block == kDecode)) {
      // Type blocks were handled above, so a block that is not an image is a decode here. A wrong
      // keyword is reported, yet its values are still stored.
      Sets &s = block == kImage ? t.images.back().sets : t.decodes.back().expect;
      if (block == kDecode && k == "set") err("a decode block takes expect, not set");
      if (block == kImage && k == "expect") err("an image block takes set, not expect");
      for (size_t i = 1; i < w.size(); i++) {
        std::string a, v;
        if (!pair(w[i], a, v))
          err("values are PATH=VALUE, not '" + w[i] + "'");
        else
          s.emplace_back(a, v);
      }
    } else if (k == "hex") {
      Bytes &b = block == kImage ? t.images.back().hex : t.decodes.back().hex;
      // Set even when no bytes follow, so an empty encoding differs from an image without a `hex`
      // line.
      if (block == kImage) t.images.back().has_hex = true;
      for (size_t i = 1; i < w.size(); i++)
        if (!parse_hex(w[i], b)) err("bad hex '" + w[i] + "'");
    } else if (k == "length" && block == kImage && w.size() == 2) {
      int64_t n;
      if (!number(w[1], n) || n < 0)
        err("bad length '" + w[1] + "'");
      else
        t.images.back().length = n;
    } else {
      err("unknown line '" + k + "' in a block");
    }
  }
  if (block != kNone)
    t.errors.push_back(file + ":" + std::to_string(start.line) + ": block not closed by end");
}

Tables load(const std::string &dir) {
  Tables t;
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".table") files.push_back(e.path().string());
  if (ec) t.errors.push_back(dir + ": " + ec.message());
  // Directory order is unspecified; sorting keeps rows and errors in the same order on every run.
  std::sort(files.begin(), files.end());
  for (const std::string &f : files) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    std::string name = std::filesystem::path(f).filename().string();
    t.files.push_back(name);
    parse(name, s.str(), t);
  }
  if (files.empty()) t.errors.push_back(dir + ": no .table files");
  return t;
}

} // namespace conformance
