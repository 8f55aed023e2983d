// libzo conversions: the printf renderer with its own argument stepping, the string path
// (wide, UTF-8 and locale text; widths, precision, columns) and the character writer.
#include "zo_private.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <type_traits>

#include "quarn/plat_const.h"

namespace {

// A set of bytes as a table.
struct zo_byte_set {
  // Indexed by byte value: a char has to be cast to unsigned char first, or bytes from 0x80 could
  // become negative indexes.
  bool has[256];
};

template <typename P> constexpr zo_byte_set zo_make_set(P pred) {
  zo_byte_set t{};
  for (int c = 0; c < 256; c++)
    t.has[c] = pred(c);
  return t;
}

constexpr bool zo_one_of(const char *set, int c) {
  // The loop stops at the closing NUL without comparing it, so a c of 0 is not found.
  for (; *set; set++)
    if (static_cast<unsigned char>(*set) == c) return true;
  return false;
}

// The conversion characters.
constexpr zo_byte_set zo_convs =
    zo_make_set([](int c) { return c && zo_one_of("diouxXDOUeEfFgGaAcCsSpm", c); });

// Bytes of a literal run that any escape rule and the character writer leave as they are.
constexpr zo_byte_set zo_plains =
    zo_make_set([](int c) { return c >= 0x20 && c < 0x7f && !zo_one_of("\\%<>&\"]", c); });

// "00" to "99".
struct zo_digit_pairs {
  // The pair for n is at 2 * n. There is no closing NUL; the digits are copied two bytes at a
  // time.
  char pair[200];
};

constexpr zo_digit_pairs zo_make_pairs() {
  zo_digit_pairs t{};
  for (int i = 0; i < 100; i++) {
    t.pair[2 * i] = static_cast<char>('0' + i / 10);
    t.pair[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}

constexpr zo_digit_pairs zo_pairs = zo_make_pairs();

// Writes v in decimal into the end of buf, two digits a step; returns the first digit.
// Above 32 bits the low eight digits go first, in 32-bit arithmetic.
template <typename U> char *zo_utoa(U v, char *end) {
  char *p = end;
  if constexpr (sizeof(U) > 4) {
    // For 12345678901 the low part is 45678901 and v becomes 123, which the 32-bit version then
    // writes in front.
    while (v > 0xffffffffu) {
      auto low = static_cast<uint32_t>(v % 100000000u);
      v /= 100000000u;
      // Exactly four pairs, so zeros inside the number are kept: a low part of 5 is written as
      // "00000005".
      for (int i = 0; i < 4; i++) {
        p -= 2;
        memcpy(p, zo_pairs.pair + 2 * (low % 100), 2);
        low /= 100;
      }
    }
    return zo_utoa(static_cast<uint32_t>(v), p);
  }
  while (v >= 100) {
    unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    memcpy(p, zo_pairs.pair + 2 * r, 2);
  }
  // One or two digits are left here. A single one is written without a leading zero, and a v of 0
  // gives "0".
  if (v >= 10) {
    p -= 2;
    memcpy(p, zo_pairs.pair + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

template <typename S> char *zo_itoa(S v, char *end) {
  using U = std::make_unsigned_t<S>;
  if (v >= 0) return zo_utoa(static_cast<U>(v), end);
  // The lowest value has no positive counterpart in S, so one is added before the negation and put
  // back in unsigned arithmetic.
  char *p = zo_utoa(static_cast<U>(-(v + 1)) + 1, end);
  *--p = '-';
  return p;
}

// One parsed conversion, filled by zo_format_data_any and read by the string path and zo_arg_skip.
struct zo_conv {
  char fc = 0;
  // The encoding of the argument, not of the output.
  int have_enc = ZO_ENC_UTF8;
  // Nothing is written for this conversion, but its arguments are still stepped over.
  bool skip = false;
  bool left = false;
  bool zero = false;
  // -1 stands for "not given", which differs from an explicit 0: a precision of 0 writes no text.
  int width[3] = {-1, -1, -1}; // minimum width, precision, maximum columns
  bool star[3] = {false, false, false};
  // Length modifiers are counted, since "l" and "ll" name different argument types.
  int lcount = 0, hcount = 0, jcount = 0, tcount = 0, zcount = 0, qcount = 0;
  bool big_l = false;
};

int zo_wc_width(wchar_t wc) {
  int w = wcwidth(wc);
  // wcwidth gives -1 for a character it cannot place: a control character takes no column, another
  // one counts as one.
  if (w < 0) w = iswcntrl(static_cast<wint_t>(wc)) ? 0 : 1;
  return w;
}

// Goes up to six bytes, the same range that zo_utf8_char_len accepts on input.
int zo_utf8_cp_len(uint32_t wc) {
  if (wc < 0x80) return 1;
  if (wc < 0x800) return 2;
  if (wc < 0x10000) return 3;
  if (wc < 0x200000) return 4;
  if (wc < 0x4000000) return 5;
  return 6;
}

void zo_utf8_encode(uint32_t wc, char *buf, int len) {
  // The marker bits of the first byte, indexed by the sequence length.
  static const unsigned char marks[] = {0, 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
  if (len == 1) {
    buf[0] = static_cast<char>(wc);
    return;
  }
  // Fills from the last byte back, six bits at a time. For 0xe9 and length 2 the last byte is
  // 0xa9, 3 remains, and the first byte becomes 0xc3.
  for (int i = len - 1; i > 0; i--) {
    buf[i] = static_cast<char>(0x80 | (wc & 0x3f));
    wc >>= 6;
  }
  buf[0] = static_cast<char>(marks[len] | wc);
}

bool zo_step_args(const zo_handle_t *h) {
  return !(h->zh_flags & ZOF_NO_VA_ARG);
}

// Moves the argument list past one value. The formatting calls work on copies of the list, so this
// is what advances the real one. The type read here must match what the modifiers promise, or
// later conversions would read the wrong arguments.
void zo_arg_skip(zo_handle_t *h, const zo_conv &c) {
  if (!zo_step_args(h)) return;
  switch (c.fc) {
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
  case 'D':
  case 'O':
  case 'U':
    if (c.zcount)
      va_arg(h->zh_vap, size_t);
    else if (c.tcount)
      va_arg(h->zh_vap, ptrdiff_t);
    else if (c.jcount)
      va_arg(h->zh_vap, intmax_t);
    else if (c.lcount >= 2 || c.qcount)
      va_arg(h->zh_vap, long long);
    else if (c.lcount == 1)
      va_arg(h->zh_vap, long);
    else
      va_arg(h->zh_vap, int);
    break;
  case 'e':
  case 'E':
  case 'f':
  case 'F':
  case 'g':
  case 'G':
  case 'a':
  case 'A':
    if (c.big_l)
      va_arg(h->zh_vap, long double);
    else
      va_arg(h->zh_vap, double);
    break;
  case 'c':
    // A char is passed as an int through variable arguments, as are the short types of "h" and
    // "hh" above.
    va_arg(h->zh_vap, int);
    break;
  case 'C':
    va_arg(h->zh_vap, wint_t);
    break;
  case 'p':
  case 's':
  case 'S':
    va_arg(h->zh_vap, void *);
    break;
  default: // 'm' takes nothing
    break;
  }
}

bool zo_ascii(const char *s, size_t len) {
  // Collects the bits of the whole text; the top bit ends up set if at least one byte is outside
  // ASCII.
  unsigned char any = 0;
  for (size_t i = 0; i < len; i++)
    any |= static_cast<unsigned char>(s[i]);
  return any < 0x80;
}

// The string path of %s, %S, %ls, %hs and %m.
void zo_format_string(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags, const zo_conv &c) {
  const char *cp = nullptr;
  const wchar_t *wcp = nullptr;
  int have = c.have_enc;
  // "%m" takes no argument: its text comes from the error number kept in the handle.
  if (c.fc == 'm') {
    cp = plat_strerror(h->zh_errno);
  } else if (zo_step_args(h)) {
    if (have == ZO_ENC_WIDE)
      wcp = va_arg(h->zh_vap, const wchar_t *);
    else
      cp = va_arg(h->zh_vap, const char *);
  } else {
    va_list aq;
    // With ZOF_NO_VA_ARG the list must not move, so the pointer is read through a copy.
    va_copy(aq, h->zh_vap);
    if (have == ZO_ENC_WIDE)
      wcp = va_arg(aq, const wchar_t *);
    else
      cp = va_arg(aq, const char *);
    va_end(aq);
  }
  // Returns after the pointer has been taken, so a skipped string still uses up its argument.
  if (c.skip) return;

  if (!cp && !wcp) {
    // An unquoted value in a structured style becomes the bare word "null"; elsewhere the text
    // shows that a pointer was missing.
    cp = ((flags & ZFF_NOQUOTE) && zo_is_structured(h)) ? "null" : "(null)";
    have = ZO_ENC_UTF8;
  }
  int need = zo_out_encoding(h);
  zo_escape_t esc = zo_escape_of(h, flags);
  bool attr = flags & ZFF_ATTR;
  size_t start = zo_buf_len(xbp);

  // True when no width, precision or column count is wanted, so the characters need not be decoded
  // to be measured.
  bool plain = c.width[0] < 0 && c.width[1] < 0 && c.width[2] < 0 &&
               !(h->zh_iflags & ZOIF_ANCHOR) && !(h->zh_flags & ZOF_COLUMNS);
  // strlen runs just in the plain case: with a precision the string need not have a closing NUL.
  size_t len = plain && cp ? strlen(cp) : 0;
  // UTF-8 text is written as it is in its own encoding, and so is ASCII in the locale's.
  if (plain && cp &&
      (have == need || (have == ZO_ENC_UTF8 && need == ZO_ENC_LOCALE && zo_ascii(cp, len)))) {
    zo_buf_escape(xbp, esc, cp, len, attr);
  } else {
    int cols = zo_write_chars(h, xbp, flags & ~ZFF_FORMAT_TEXT, wcp, cp, c.width[1], c.width[2],
                              need, have);
    // Invalid text may have been partly written before the error was found, so the buffer goes
    // back to where this conversion began.
    if (cols < 0) {
      zo_buf_truncate(xbp, start);
      return;
    }
    // The width is counted in columns, not bytes. "%6s" with "abc" has a delta of 3 and inserts
    // three spaces at start; a left-aligned field gets them at the end.
    if (c.width[0] > 0 && cols < c.width[0]) {
      int delta = c.width[0] - cols;
      zo_pad(xbp, c.left ? zo_buf_len(xbp) : start, delta, c.zero ? '0' : ' ');
      cols += delta;
    }
    zo_add_columns(h, cols);
  }
  if ((flags & ZFF_TRIM_WS) && zo_is_structured(h) && start <= zo_buf_len(xbp))
    zo_trim_from(xbp, start);
}

// Writes a literal run of a format as format text and counts its columns.
void zo_format_run(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags, const char *sp, size_t len) {
  if (len == 0) return;
  size_t plain = 0;
  // One byte outside the plain set sends the whole run through the character writer.
  while (plain < len && zo_plains.has[static_cast<unsigned char>(sp[plain])])
    plain++;
  if (plain == len) { // one column per byte, nothing to escape or convert
    zo_buf_append(xbp, sp, len);
    zo_add_columns(h, static_cast<int>(len));
    return;
  }
  // A copy, because zo_write_chars without a limit reads up to a NUL and the run is a piece of a
  // longer format.
  std::string run(sp, len);
  int cols = zo_write_chars(h, xbp, flags | ZFF_FORMAT_TEXT, nullptr, run.c_str(), -1, -1,
                            zo_out_encoding(h), ZO_ENC_UTF8);
  if (cols > 0) zo_add_columns(h, cols);
}

// A plain %d, %i, %u, %ld, %lu, %lld or %llu (no flag, width or precision) with the
// arguments stepped and no formatter: converted here rather than by vsnprintf.
bool zo_direct(const zo_handle_t *h, const zo_conv &c, size_t text_len) {
  if (h->zh_formatter || !zo_step_args(h)) return false;
  if (c.fc != 'd' && c.fc != 'i' && c.fc != 'u') return false;
  // text_len counts the "%" and what was read before the conversion character. "%ld" gives 2,
  // which is 1 + 1, while "%5d" gives 2 with an lcount of 0, so anything besides "l" is ruled out.
  return c.lcount <= 2 && text_len == 1 + static_cast<size_t>(c.lcount);
}

// Reads one argument, which also steps the list, and writes its digits so that they finish at end.
// The buffer before end needs ZO_DIGITS_MAX bytes. An lcount other than 1 or 2 reads an int.
char *zo_integer_digits(zo_handle_t *h, char fc, int lcount, char *end) {
  if (fc == 'u') {
    if (lcount == 2) return zo_utoa(va_arg(h->zh_vap, unsigned long long), end);
    if (lcount == 1) return zo_utoa(va_arg(h->zh_vap, unsigned long), end);
    return zo_utoa(va_arg(h->zh_vap, unsigned), end);
  }
  if (lcount == 2) return zo_itoa(va_arg(h->zh_vap, long long), end);
  if (lcount == 1) return zo_itoa(va_arg(h->zh_vap, long), end);
  return zo_itoa(va_arg(h->zh_vap, int), end);
}

void zo_format_integer(zo_handle_t *h, zo_buffer_t *xbp, char fc, int lcount) {
  char buf[ZO_DIGITS_MAX];
  char *end = buf + sizeof(buf);
  char *p = zo_integer_digits(h, fc, lcount, end);
  // Digits and a sign need no escape in any style, and take one column each.
  zo_buf_append(xbp, p, end - p);
  zo_add_columns(h, static_cast<int>(end - p));
}

} // namespace

// Tells whether a run can be appended byte for byte with one column each; true for an empty run.
// It uses the same table as zo_format_run, so the two agree.
bool zo_plain_run(std::string_view run) {
  for (char c : run)
    if (!zo_plains.has[static_cast<unsigned char>(c)]) return false;
  return true;
}

int zo_out_encoding(const zo_handle_t *h) {
  // The locale's encoding is used just for a style with ZSC_LOCALE, and ZOF_UTF8 overrides even
  // that.
  return ((h->zh_flags & ZOF_UTF8) || !zo_style_has(h, ZSC_LOCALE)) ? ZO_ENC_UTF8 : ZO_ENC_LOCALE;
}

void zo_arg_skip_int(zo_handle_t *h) {
  if (zo_step_args(h)) va_arg(h->zh_vap, int);
}

// Derives the length from the leading one bits of the first byte. A continuation byte, 0xfe and
// 0xff cannot start a character and give -1.
int zo_utf8_char_len(unsigned char c) {
  if ((c & 0x80) == 0) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  if ((c & 0xfc) == 0xf8) return 5;
  if ((c & 0xfe) == 0xfc) return 6;
  return -1;
}

int zo_utf8_width(const char *buf, size_t len) {
  int cols = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(buf);
  for (size_t i = 0; i < len;) {
    int n = zo_utf8_char_len(s[i]);
    // A bad lead byte or a sequence cut off by len ends the count; the columns found so far are
    // returned.
    if (n < 0 || i + n > len) break;
    // The mask keeps the data bits of the first byte, 0x1f for n of 2. A single byte is taken
    // whole, because a mask shifted by 1 would lose bit 6.
    uint32_t wc = n == 1 ? s[i] : s[i] & (0x7f >> n);
    for (int k = 1; k < n; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return cols;
      wc = (wc << 6) | (s[i + k] & 0x3f);
    }
    if (iswprint(static_cast<wint_t>(wc))) cols += zo_wc_width(static_cast<wchar_t>(wc));
    i += n;
  }
  return cols;
}

// Removes spaces, but no other white space, from both ends of the text that begins at start. Text
// made of spaces alone becomes empty. The start must not lie past the end of the buffer.
void zo_trim_from(zo_buffer_t *b, size_t start) {
  char *sp = b->zb_bufp + start;
  char *ep = b->zb_curp;
  char *cp = sp;
  while (cp < ep && *cp == ' ')
    cp++;
  while (ep > cp && ep[-1] == ' ')
    ep--;
  size_t n = ep - cp;
  memmove(sp, cp, n);
  b->zb_curp = sp + n;
  *b->zb_curp = '\0';
}

// Decodes one character at a time, measures it and writes it in the wanted encoding. Returns the
// columns written, or -1 for invalid UTF-8; what was written before the bad byte stays, so callers
// that need all or nothing truncate. The limit counts bytes, or wide characters for wide input.
int zo_write_chars(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags, const wchar_t *wcp,
                   const char *cp, long limit, int max, int need_enc, int have_enc) {
  if (limit == 0) return 0;
  // The range tests rely on the numeric order of the ZO_ENC constants. Wide characters are
  // accepted as input but not as output.
  if (have_enc < ZO_ENC_WIDE || have_enc > ZO_ENC_LOCALE || need_enc < ZO_ENC_UTF8 ||
      need_enc > ZO_ENC_LOCALE) {
    zo_handle_warn(h, "invalid conversion (%c:%c)", '0' + have_enc, '0' + need_enc);
    return 0;
  }
  if (limit > 0 && !zo_buf_room(xbp, limit)) return 0;
  zo_escape_t esc = zo_escape_of(h, flags);
  bool attr = flags & ZFF_ATTR;
  bool limit_cols = max > 0 && zo_style_has(h, ZSC_DISPLAY);
  long left = limit; // input units still allowed (negative: unlimited)
  int cols = 0;

  for (;;) {
    wchar_t wc;
    long ilen;
    if (have_enc == ZO_ENC_WIDE) {
      // The limit is tested before the character is read, because limited text may have no closing
      // NUL.
      if (left == 0 || !*wcp) break;
      wc = *wcp;
      ilen = 1;
    } else {
      if (left == 0 || !*cp) break;
      // In format text a backslash or percent sign is dropped and the next character is taken as
      // it is, so "100%%" gives "100%". The dropped byte counts against the limit, and one at the
      // very end writes nothing.
      if ((flags & ZFF_FORMAT_TEXT) && (*cp == '\\' || *cp == '%')) {
        cp++;
        if (left > 0) left--;
        if (left == 0 || !*cp) break;
      }
      auto lead = static_cast<unsigned char>(*cp);
      if (have_enc == ZO_ENC_UTF8) {
        ilen = zo_utf8_char_len(lead);
        if (ilen < 0) {
          zo_handle_warn(h, "invalid UTF-8 character: %02hhx", lead);
          return -1;
        }
        // A character that the limit would cut in half is left out: a limit of 1 before a two-byte
        // character ends the text.
        if (left > 0 && left < ilen) break;
        uint32_t v = ilen == 1 ? lead : lead & (0x7f >> ilen);
        for (int k = 1; k < ilen; k++) {
          auto cb = static_cast<unsigned char>(cp[k]);
          if ((cb & 0xc0) != 0x80) {
            zo_handle_warn(h, "invalid UTF-8 character: %02hhx/%d", lead, static_cast<int>(ilen));
            return -1;
          }
          v = (v << 6) | (cb & 0x3f);
        }
        wc = static_cast<wchar_t>(v);
      } else {
        size_t room = left < 0 ? 6 : static_cast<size_t>(left);
        size_t rc = mbrtowc(&wc, cp, room, &h->zh_mbstate);
        if (rc == 0) break;
        if (rc == static_cast<size_t>(-1) || rc == static_cast<size_t>(-2)) {
          zo_handle_warn(h, "invalid mbs char: %02hhx", lead);
          // After an error the conversion state is unspecified, so it is cleared. The bad byte
          // becomes "?" and reading goes on with the next one.
          memset(&h->zh_mbstate, 0, sizeof(h->zh_mbstate));
          wc = L'?';
          ilen = 1;
        } else {
          ilen = static_cast<long>(rc);
        }
      }
    }

    int width = zo_wc_width(wc);
    // A character that would cross the bound is not written: with max 5 and 4 columns used, a
    // two-column character ends the text at 4.
    if (limit_cols && cols + width > max) break;

    if (need_enc == ZO_ENC_UTF8) {
      char buf[8];
      auto v = static_cast<uint32_t>(wc);
      int n = zo_utf8_cp_len(v);
      zo_utf8_encode(v, buf, n);
      zo_buf_escape(xbp, esc, buf, n, attr);
    } else {
      char buf[MB_LEN_MAX + 1];
      mbstate_t st{};
      size_t n = wcrtomb(buf, wc, &st);
      // A character that the locale cannot express is replaced by one "?", and the width follows
      // the replacement.
      if (n == static_cast<size_t>(-1)) {
        zo_handle_warn(h, "could not convert wide char: %lx", static_cast<unsigned long>(wc));
        buf[0] = '?';
        n = 1;
        width = 1;
      }
      zo_buf_append(xbp, buf, n);
    }
    cols += width;
    if (have_enc == ZO_ENC_WIDE)
      wcp++;
    else
      cp += ilen;
    // Stops at 0, because a negative value would mean "no limit".
    if (left > 0) left = left > ilen ? left - ilen : 0;
  }
  return cols;
}

// Writes a field's content as format text, so its escapes are resolved. The start offset is taken
// first, because zo_plural_step works on what was written from there.
void zo_write_content(zo_handle_t *h, const char *text, size_t len, uint32_t flags) {
  size_t start = zo_buf_len(&h->zh_data);
  std::string s(text, len);
  int cols = zo_write_chars(h, &h->zh_data, flags | ZFF_FORMAT_TEXT, nullptr, s.c_str(), -1, -1,
                            zo_out_encoding(h), ZO_ENC_UTF8);
  if (cols > 0) zo_add_columns(h, cols);
  if (flags & (ZFF_GT_FIELD | ZFF_GT_PLURAL)) zo_plural_step(h, start, flags);
}

namespace {

// zo_write_text_plain from the first byte that is not ASCII.
void zo_write_text_from(zo_handle_t *h, zo_buffer_t *xbp, const char *text, size_t len, size_t at) {
  size_t start = zo_buf_len(xbp);
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  bool raw = h->zh_flags & ZOF_NO_LOCALE;
  // Nothing has been written yet, so the pending run starts at 0, while the bytes before at are
  // already counted as columns.
  size_t run = 0; // start of the pending ASCII run
  int cols = static_cast<int>(at);
  for (size_t i = at; i < len;) {
    if (s[i] < 0x80) {
      i++;
      cols++;
      continue;
    }
    // The ASCII bytes waiting since the last special character go out first, to keep the order.
    zo_buf_append(xbp, text + run, i - run);
    int n = zo_utf8_char_len(s[i]);
    bool bad = false;
    if (n < 0) {
      zo_handle_warn(h, "invalid UTF-8 data: %02hhx", s[i]);
      bad = true;
    } else if (i + n > len) {
      zo_handle_warn(h, "invalid UTF-8 data (short): %02hhx (%d/%d)", s[i], n,
                     static_cast<int>(len - i));
      bad = true;
    } else {
      for (int k = 1; k < n && !bad; k++) {
        if ((s[i + k] & 0xc0) != 0x80) {
          zo_handle_warn(h, "invalid UTF-8 data (byte %d): %x", k, s[i + k]);
          bad = true;
        }
      }
    }
    if (bad) {
      // One bad sequence takes back the whole text, including what was written before it, and no
      // columns are added.
      zo_buf_truncate(xbp, start);
      return;
    }
    // Bytes below 0x80 were handled above, so n is at least 2 here and the mask keeps the right
    // bits.
    uint32_t v = s[i] & (0x7f >> n);
    for (int k = 1; k < n; k++)
      v = (v << 6) | (s[i + k] & 0x3f);
    // With ZOF_NO_LOCALE the checked bytes are copied unchanged; otherwise the character is
    // converted to the locale's encoding, and one that does not fit is left out with a warning.
    if (raw) {
      zo_buf_append(xbp, text + i, n);
    } else {
      char buf[MB_LEN_MAX + 1];
      mbstate_t st{};
      size_t rc = wcrtomb(buf, static_cast<wchar_t>(v), &st);
      if (rc == static_cast<size_t>(-1))
        zo_handle_warn(h, "could not convert wide char: %lx", static_cast<unsigned long>(v));
      else
        zo_buf_append(xbp, buf, rc);
    }
    cols += zo_wc_width(static_cast<wchar_t>(v));
    i += n;
    run = i;
  }
  zo_buf_append(xbp, text + run, len - run);
  zo_add_columns(h, cols);
}

} // namespace

void zo_write_text_plain(zo_handle_t *h, zo_buffer_t *xbp, const char *text, size_t len) {
  // Pure ASCII needs no decoding. The first byte outside it hands over, with its index, so the
  // scan is not repeated.
  for (size_t i = 0; i < len; i++)
    if (static_cast<unsigned char>(text[i]) >= 0x80)
      return zo_write_text_from(h, xbp, text, len, i);
  zo_buf_append(xbp, text, len); // ASCII: as it is, one column a byte
  zo_add_columns(h, static_cast<int>(len));
}

void zo_format_plain_integer(zo_handle_t *h, zo_buffer_t *xbp, char fc, int lcount) {
  zo_format_integer(h, xbp, fc, lcount);
}

// The digits lie at the end of buf, and the view is good as long as buf is. Nothing is appended or
// counted here, but the argument is taken.
std::string_view zo_plain_digits(zo_handle_t *h, zo_plain_conv conv, char (&buf)[ZO_DIGITS_MAX]) {
  char *end = buf + sizeof(buf);
  char *p = zo_integer_digits(h, conv.fc, conv.lcount, end);
  return {p, static_cast<size_t>(end - p)};
}

void zo_format_plain_string(zo_handle_t *h, zo_buffer_t *xbp, uint32_t flags) {
  zo_conv c;
  c.fc = 's';
  zo_format_string(h, xbp, flags, c);
}

// Walks the format, writing literal runs and conversions in turn, and steps the argument list even
// for conversions that are not written. Returns -1 for a format it refuses outright, else 0.
int zo_format_data_any(zo_handle_t *h, zo_buffer_t *xbp, const char *fmt, size_t flen,
                       uint32_t flags) {
  if (!xbp) xbp = &h->zh_data;
  size_t start = zo_buf_len(xbp);
  zo_escape_t esc = zo_escape_of(h, flags);
  bool make_output = !(flags & ZFF_NO_OUTPUT);
  const char *ep = fmt + flen;
  const char *run = fmt;

  // Writes the literal text gathered since the last conversion; run marks where it begins.
  auto flush_run = [&](const char *end) {
    if (make_output) zo_format_run(h, xbp, flags, run, end - run);
  };

  const char *cp = fmt;
  while (cp < ep) {
    if (*cp == '\\') {
      // An escaped character is passed over, so "\%" starts no conversion. Both bytes stay in the
      // run, and the character writer resolves them later.
      cp += (cp + 1 < ep) ? 2 : 1;
      continue;
    }
    if (*cp != '%') {
      cp++;
      continue;
    }
    if (cp + 1 < ep && cp[1] == '%') {
      cp += 2;
      continue;
    }
    flush_run(cp);
    cp++; // past the "%"
    // The conversion is rebuilt here for vsnprintf, without an "@" part, which printf does not
    // know.
    std::string text = "%";
    zo_conv c;

    // A part between two "@" is not output, but a "*" in it stands for an int argument that has to
    // be passed over. Without a second "@" it reaches to the end, and the missing conversion
    // character is reported below.
    if (cp < ep && *cp == '@') {
      const char *at = static_cast<const char *>(memchr(cp + 1, '@', ep - cp - 1));
      const char *end = at ? at : ep;
      for (const char *xp = cp + 1; xp < end; xp++)
        if (*xp == '*') zo_arg_skip_int(h);
      cp = at ? at + 1 : ep;
    }

    // Counts the dots seen so far: "%10.5.8s" puts 10 into width[0], 5 into width[1] and 8 into
    // width[2].
    int slot = 0;
    bool digit_seen = false;
    for (; cp < ep; cp++) {
      char ch = *cp;
      if (zo_convs.has[static_cast<unsigned char>(ch)]) {
        c.fc = ch;
        break;
      }
      text += ch;
      switch (ch) {
      case 'l':
        c.lcount++;
        break;
      case 'h':
        c.hcount++;
        break;
      case 'j':
        c.jcount++;
        break;
      case 't':
        c.tcount++;
        break;
      case 'z':
        c.zcount++;
        break;
      case 'q':
        c.qcount++;
        break;
      case 'L':
        c.big_l = true;
        break;
      case '.':
        // A third dot would index past the three slots, so the format is given up first.
        if (++slot >= 3) {
          zo_handle_warn(h, "Too many dots in format: '%s'",
                         zo_printable(std::string(fmt, flen).c_str()));
          return -1;
        }
        break;
      case '-':
        c.left = true;
        break;
      case '*':
        c.star[slot] = true;
        break;
      case 'n':
      case 'v':
        // "%n" would make printf write through a pointer argument, so it must not get into the
        // rebuilt text.
        zo_handle_warn(h, "unsupported format: '%s'", zo_printable(std::string(fmt, flen).c_str()));
        return -1;
      default:
        if (ch >= '0' && ch <= '9') {
          // Just the first digit of the conversion can ask for zero filling: "%05s" does, "%10s"
          // does not.
          if (!digit_seen && ch == '0') c.zero = true;
          digit_seen = true;
          int v = (c.width[slot] < 0 ? 0 : c.width[slot] * 10) + (ch - '0');
          // One past the bound is enough for too_wide to refuse the conversion later, and it keeps
          // the next step of the multiplication small.
          c.width[slot] = v > ZO_MAX_WIDTH ? ZO_MAX_WIDTH + 1 : v; // no overflow
        }
        break;
      }
    }
    if (!c.fc) {
      zo_handle_warn(h, "field format missing format character: %s",
                     zo_printable(std::string(fmt, flen).c_str()));
      // The rest of the format is dropped; moving run to the end leaves the final flush empty.
      run = cp = ep;
      break;
    }
    cp++; // past the conversion character

    c.skip = !make_output;
    auto too_wide = [&](int w) {
      if (w <= ZO_MAX_WIDTH) return false;
      zo_handle_warn(h, "field width or precision over %d refused: '%s'", ZO_MAX_WIDTH,
                     zo_printable(std::string(fmt, flen).c_str()));
      return true;
    };
    // Too large a width skips the conversion rather than ending the format, so the arguments are
    // still stepped over and later conversions stay in step.
    if (too_wide(std::max({c.width[0], c.width[1], c.width[2]}))) c.skip = true;
    if ((flags & ZFF_ENCODE_ONLY) && !((flags & ZFF_XML) || zo_is_structured(h))) c.skip = true;
    if ((flags & ZFF_DISPLAY_ONLY) && !zo_style_has(h, ZSC_DISPLAY)) c.skip = true;
    // These old forms imply a long, so the modifier count is raised to 1 for zo_arg_skip to take
    // the right type.
    if (c.fc == 'D' || c.fc == 'O' || c.fc == 'U') c.lcount = c.lcount ? c.lcount : 1;

    // With a formatter installed, strings take the general path below, where zo_buf_format is
    // handed the conversion.
    bool string_conv = (c.fc == 's' || c.fc == 'S' || c.fc == 'm') && !h->zh_formatter;
    if (string_conv) {
      if (c.fc == 'm')
        c.have_enc = ZO_ENC_UTF8;
      else if (c.fc == 'S' || c.lcount)
        c.have_enc = ZO_ENC_WIDE;
      else if (c.hcount)
        c.have_enc = ZO_ENC_LOCALE;
      for (int i = 0; i < 3; i++) {
        if (!c.star[i]) continue;
        // Starred values come before the string in the arguments, so they are taken first, even
        // when the conversion is skipped.
        int v = zo_step_args(h) ? va_arg(h->zh_vap, int) : -1;
        if (v == INT_MIN) v = INT_MAX; // refused below; its negation would overflow
        // As in printf, a negative starred width means left-aligned with the positive width: -8
        // acts like "-" and 8. A negative precision counts as not given.
        if (i == 0 && v < 0) {
          c.left = true;
          v = -v;
        }
        c.width[i] = v < 0 ? -1 : v;
        if (!c.skip && too_wide(c.width[i])) c.skip = true;
      }
      // Without a third number the precision also bounds the columns, so "%.5s" stays within five
      // columns in a display style.
      if (c.width[2] < 0) c.width[2] = c.width[1];
      zo_format_string(h, xbp, flags, c);
    } else if (!c.skip && zo_direct(h, c, text.size())) {
      zo_format_integer(h, xbp, c.fc, c.lcount);
    } else {
      if (!c.skip && (c.star[0] || c.star[1]) && zo_step_args(h)) {
        // The starred width and precision come first in the arguments.
        va_list aq;
        // The values are checked on a copy, because vsnprintf has to read the same arguments
        // again.
        va_copy(aq, h->zh_vap);
        for (int i = 0; i < 2 && !c.skip; i++) {
          if (!c.star[i]) continue;
          int v = va_arg(aq, int);
          if (v == INT_MIN || too_wide(v < 0 ? -v : v)) c.skip = true;
        }
        va_end(aq);
      }
      if (!c.skip) {
        // D, O and U are the long forms of d, o and u.
        if (c.fc == 'D' || c.fc == 'O' || c.fc == 'U')
          text += std::string(c.lcount > 1 ? "" : "l") + static_cast<char>(c.fc + ('a' - 'A'));
        else
          text += c.fc;
        // Short results go through a buffer on the stack, longer ones through the heap.
        char small[128];
        // Wraps the stack array in the buffer type, so that the trimming and escaping below work
        // for both cases. This one must not be freed, which on_heap keeps track of.
        zo_buffer_t tmp{small, small, sizeof(small)};
        bool on_heap = false;
        va_list aq;
        va_copy(aq, h->zh_vap);
        // -1 sends the conversion to zo_buf_format, as does a failure or a result of 128 bytes or
        // more. Each attempt needs its own copy of the list, since vsnprintf uses it up.
        int got = h->zh_formatter ? -1 : vsnprintf(small, sizeof(small), text.c_str(), aq);
        va_end(aq);
        if (got >= 0 && static_cast<size_t>(got) < sizeof(small)) {
          tmp.zb_curp = small + got;
        } else {
          tmp = zo_buffer_t{};
          on_heap = true;
          va_copy(aq, h->zh_vap);
          zo_buf_format(h, &tmp, text.c_str(), aq);
          va_end(aq);
        }
        if (tmp.zb_bufp) {
          if ((flags & ZFF_TRIM_WS) && !zo_style_has(h, ZSC_DISPLAY)) zo_trim_from(&tmp, 0);
          size_t n = zo_buf_len(&tmp);
          zo_buf_escape(xbp, esc, tmp.zb_bufp, n, flags & ZFF_ATTR);
          zo_add_columns(h, static_cast<int>(n));
        }
        if (on_heap) zo_buf_free(&tmp);
      }
      // Steps the real list now, whether or not something was written: the starred ints first,
      // then the value, in the order they were passed.
      if (zo_step_args(h)) {
        for (bool s : c.star)
          if (s) va_arg(h->zh_vap, int);
      }
      zo_arg_skip(h, c);
    }
    run = cp;
  }
  flush_run(ep);
  // Plural handling works on the handle's own buffer from the start of this field, so it is left
  // out for a temporary buffer or when nothing was written.
  if ((flags & (ZFF_GT_PLURAL | ZFF_GT_FIELD)) && xbp == &h->zh_data && make_output)
    zo_plural_step(h, start, flags);
  return 0;
}
