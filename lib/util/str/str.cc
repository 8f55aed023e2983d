/*
 * Formats, escapes, splits, joins and searches C strings, cutting text that exceeds a given
 * buffer. The four escaping functions write through Out, which holds the bounds rule in one place.
 * str_list_split runs str_list_splitr on a process-wide buffer and repeats it in a larger one when
 * the nodes did not fit, while regexec_cached keeps compiled patterns in a search tree. The split
 * buffer, the tree and the static buffer of strcreplace are shared state, so calls using the same
 * one must not overlap between threads.
 */
#include "quarn/str.h"

#include <bsd/string.h>
#include <search.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarn/logging.h"
#include "quarn/test_reset.h"

extern "C" int snprintf_safe(char *buf, size_t size, const char *fmt, ...) {
  if (!buf || size == 0 || size > INT_MAX) return 0;
  va_list ap;
  va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = vsnprintf(buf, size, fmt, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // A result equal to size means cut: "hello" into 5 bytes stores "hell" and returns 5, into 6
  // bytes it returns 5 with nothing lost.
  return (size_t)n < size ? n : (int)size;
}

namespace {

// The output discipline shared by the four copy functions: each byte costs
// one count; when the count runs out the copy ends with a NUL there.
struct Out {
  char *p;
  size_t left;
  bool put(int c) {
    // With size 4, left goes 3, 2, 1 for three stored bytes and the fourth put fails, leaving p on
    // the last byte for the NUL. A size of 0 would wrap around, so the callers refuse it first.
    if (--left == 0) return false;
    *p++ = (char)c;
    return true;
  }
  int cut() {
    *p = '\0';
    return 1;
  }
  int done() {
    *p = '\0';
    return 0;
  }
};

} // namespace

extern "C" int strescstr(char *dst, size_t size, const char *src, const char *set) {
  if (size == 0) return 1;
  Out o{dst, size};
  for (const unsigned char *s = (const unsigned char *)src; *s; s++) {
    // The backslash and its character are counted separately, so a cut can fall between them.
    if (set && *set && strchr(set, *s) && !o.put('\\')) return o.cut();
    if (!o.put(*s)) return o.cut();
  }
  return o.done();
}

extern "C" int strescape(char *dst, size_t size, const char *src) {
  if (size == 0) return 1;
  Out o{dst, size};
  for (const unsigned char *s = (const unsigned char *)src; *s; s++) {
    unsigned c = *s;
    if (c == '"' || c == '\'' || c == '\\') {
      if (!o.put('\\') || !o.put(c)) return o.cut();
    } else if (c != '\t' && iscntrl(c)) {
      // The letter is the control code plus 100: newline (10) becomes \n (110), but carriage
      // return (13) becomes \q (113). These are not the C escapes; strunescape reverses them,
      // strcunescape does not. Tab passes unchanged.
      if (!o.put('\\') || !o.put((c + 100) & 0xff)) return o.cut();
    } else if (!o.put(c)) {
      return o.cut();
    }
  }
  return o.done();
}

extern "C" int strunescape(char *dst, size_t size, const char *src) {
  if (size == 0) return 1;
  Out o{dst, size};
  for (const unsigned char *s = (const unsigned char *)src; *s; s++) {
    unsigned c = *s;
    if (c == '\\') {
      c = *++s;
      if (!c) break; // a trailing lone backslash is dropped
      // Only lower-case letters stand for shifted codes, so \n gives 110 - 100 = 10; an escaped
      // quote or backslash stands for itself.
      if (c >= 'a' && c <= 'z') c = (c - 100) & 0xff;
    }
    if (!o.put(c)) return o.cut();
  }
  return o.done();
}

extern "C" int strcunescape(char *dst, size_t size, const char *src) {
  if (size == 0) return 1;
  Out o{dst, size};
  for (const unsigned char *s = (const unsigned char *)src; *s; s++) {
    unsigned c = *s;
    if (c == '\\') {
      c = *++s;
      if (!c) break;
      // C meaning for r, t and n only; any other escaped character is taken literally.
      c = c == 'r' ? '\r' : c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    if (!o.put(c)) return o.cut();
  }
  return o.done();
}

extern "C" str_list_t *str_list_new(const char *text) {
  size_t n = strlen(text);
  // sizeof leaves out the flexible array, so the text and its NUL are added; one free releases the
  // whole node.
  auto *node = (str_list_t *)malloc(sizeof(str_list_t) + n + 1);
  if (!node) return nullptr;
  node->sl_next = nullptr;
  memcpy(node->sl_str, text, n + 1);
  return node;
}

extern "C" str_list_t *str_list_find(str_list_t *list, const char *text) {
  for (; list; list = list->sl_next)
    if (strcmp(list->sl_str, text) == 0) return list;
  return nullptr;
}

extern "C" size_t str_list_join(str_list_t *list, char *dst, size_t size, int sep) {
  size_t total = 1;
  bool copying = true;
  for (; list; list = list->sl_next) {
    size_t n = strlen(list->sl_str);
    // Offset of this piece: for "ab" and "c" it is 0, then 3. Each piece is copied with its NUL,
    // which the separator overwrites when another node follows.
    size_t at = total - 1;
    total += n + 1;
    if (!copying) continue;
    if (total < size) {
      memcpy(dst + at, list->sl_str, n + 1);
      if (list->sl_next) dst[at + n] = (char)sep;
    } else {
      // Later pieces are still counted for the result, but none is copied, even a shorter one that
      // would fit.
      copying = false;
      // Leave a terminated (shorter) text rather than a dangling separator.
      if (at > 0)
        dst[at - 1] = '\0';
      else if (size > 0)
        dst[0] = '\0';
    }
  }
  return total < size ? 0 : total;
}

extern "C" size_t str_list_split_sz(const char *text, const char *seps) {
  if (!text) return 0;
  size_t n = strlen(text);
  for (const char *p = text; *p; p++)
    if (strchr(seps, *p)) n += 4;
  return n;
}

namespace {
size_t round_up(size_t n) {
  // The mask works because the boundary is a power of two; with 8-byte pointers 13 becomes (13 +
  // 7) & ~7 = 16.
  return (n + STR_LIST_ALIGN - 1) & ~(STR_LIST_ALIGN - 1);
}
} // namespace

extern "C" size_t str_list_splitr(str_list_t **head, void *buf, size_t size, const char *text,
                                  const char *seps, int flags) {
  uintptr_t base = (uintptr_t)buf;
  // The caller's buffer may start anywhere; the bytes up to the first boundary are given up and
  // taken off the capacity.
  size_t skip = round_up(base) - base;
  size_t cap = size > skip ? size - skip : 0;
  char *area = (char *)buf + skip;

  char *copy = strdup(text ? text : "");
  INSIST(copy != nullptr);
  str_list_t *first = nullptr, *last = nullptr;
  size_t total = 0;
  bool storing = true;
  char *rest = copy;
  // strsep yields empty pieces too: "a,,b" makes three nodes and an empty text makes one. It moves
  // rest and sets it to NULL after the last piece, so copy is kept for the free.
  while (rest) {
    char *piece = strsep(&rest, seps);
    if (flags & STR_LIST_TRIM) {
      while (isspace((unsigned char)*piece))
        piece++;
      size_t n = strlen(piece);
      while (n > 0 && isspace((unsigned char)piece[n - 1]))
        piece[--n] = '\0';
    }
    size_t n = strlen(piece);
    size_t at = total;
    // With 8-byte pointers "abc" takes 8 + 3 + 1 = 12, rounded to 16. The space is counted before
    // the duplicate check, so a skipped duplicate leaves a gap in the buffer.
    total += round_up(sizeof(str_list_t) + n + 1);
    if (!storing) continue;
    // The loop goes on only to add up the total that the caller needs for a retry.
    if (total > cap) {
      storing = false;
      continue;
    }
    if ((flags & STR_LIST_UNIQ) && str_list_find(first, piece)) continue;
    auto *node = (str_list_t *)(area + at);
    node->sl_next = nullptr;
    memcpy(node->sl_str, piece, n + 1);
    if (last)
      last->sl_next = node;
    else
      first = node;
    last = node;
  }
  free(copy);
  if (head) *head = first;
  return total < cap ? 0 : total;
}

namespace {
alignas(str_list_t) char g_split_static[8192];
char *g_split_buf = g_split_static;
size_t g_split_size = sizeof g_split_static;

// The old contents are dropped, not copied, so every list from an earlier split becomes invalid.
// For the same reason the text passed to str_list_split must not point into such a list.
void grow_split(size_t need) {
  char *tmp = (char *)malloc(need);
  INSIST(tmp);
  if (g_split_buf != g_split_static) free(g_split_buf);
  g_split_buf = tmp;
  g_split_size = need;
}
} // namespace

extern "C" size_t str_list_split(str_list_t **head, const char *text, const char *seps, int flags) {
  size_t need = str_list_split_sz(text, seps);
  if (need > g_split_size) grow_split(need);
  size_t r = str_list_splitr(head, g_split_buf, g_split_size, text, seps, flags);
  // str_list_splitr returns 0 only when the total is below the capacity, hence the extra
  // STR_LIST_ALIGN bytes in the larger buffer. The second pass also replaces head, which pointed
  // into the old one.
  if (r != 0) {
    // The estimate above leaves out the links and padding: grow to the real
    // total so that no piece is lost.
    grow_split(r + STR_LIST_ALIGN);
    r = str_list_splitr(head, g_split_buf, g_split_size, text, seps, flags);
  }
  return r;
}

namespace {
// Entries in the tree own their pattern copy and regex; rx_cmp looks only at cflags and pattern,
// so a bare key on the stack is enough for a lookup.
struct RxEntry {
  int cflags;
  char *pattern;
  regex_t rx;
  bool compiled;
};
void *g_rx_root = nullptr;
size_t g_rx_count = 0;

int rx_cmp(const void *a, const void *b) {
  auto *x = (const RxEntry *)a, *y = (const RxEntry *)b;
  if (x->cflags != y->cflags) return x->cflags < y->cflags ? -1 : 1;
  return strcmp(x->pattern, y->pattern);
}

void rx_free(void *p) {
  auto *e = (RxEntry *)p;
  // After a failed regcomp there is nothing valid for regfree to release.
  if (e->compiled) regfree(&e->rx);
  free(e->pattern);
  free(e);
}

void rx_reset() {
  tdestroy(g_rx_root, rx_free);
  g_rx_root = nullptr;
  g_rx_count = 0;
}
QUARN_TEST_RESET(rx_reset);
} // namespace

extern "C" size_t str_regex_cache_size(void) {
  return g_rx_count;
}

extern "C" int regexec_cached(const char *pattern, int cflags, const char *subject, size_t nmatch,
                              regmatch_t *pmatch, int eflags) {
  RxEntry key{cflags, const_cast<char *>(pattern), {}, false};
  // tfind allocates nothing on a hit. The slot points to a tree node, whose first member is the
  // entry pointer.
  auto **slot = (RxEntry **)tfind(&key, &g_rx_root, rx_cmp);
  if (!slot) {
    auto *e = (RxEntry *)calloc(1, sizeof(RxEntry));
    char *copy = strdup(pattern);
    if (!e || !copy) {
      free(e);
      free(copy);
      return REG_ESPACE;
    }
    e->cflags = cflags;
    e->pattern = copy;
    int rc = regcomp(&e->rx, pattern, cflags);
    // A pattern that fails to compile is not cached; each call compiles it again and returns the
    // regcomp error in place of a match result.
    if (rc != 0) {
      rx_free(e);
      return rc;
    }
    e->compiled = true;
    slot = (RxEntry **)tsearch(e, &g_rx_root, rx_cmp);
    if (!slot) {
      rx_free(e);
      return REG_ESPACE;
    }
    // Entries stay until rx_reset, so memory grows with the number of distinct patterns and flags.
    g_rx_count++;
  }
  return regexec(&(*slot)->rx, subject, nmatch, pmatch, eflags);
}

extern "C" char *strcreplace(char *dst, size_t size, const char *src, const char *set, int repl) {
  static char sbuf[1024];
  if (!dst || size == 0) {
    dst = sbuf;
    size = sizeof sbuf;
  }
  if (!set) set = "-.";
  if (!repl) repl = '_';
  // Longer text is cut to size - 1 bytes; with the defaults "a-b.c" becomes "a_b_c".
  strlcpy(dst, src, size);
  for (char *p = dst + strcspn(dst, set); *p; p += strcspn(p, set))
    *p = (char)repl;
  return dst;
}

extern "C" char *strip_trail(char *s) {
  for (size_t n = strlen(s); n > 0 && isspace((unsigned char)s[n - 1]); n--)
    s[n - 1] = '\0';
  return s;
}

extern "C" char *strrnstr(const char *buf, const char *needle, size_t len) {
  size_t n = strlen(needle);
  if (len == 0 || n == 0 || n > len) return nullptr;
  // Starts at the last offset where needle fits, 3 for len 5 and a 2-byte needle. The test
  // precedes the decrement, so offset 0 is tried and the unsigned index does not wrap into use.
  for (size_t i = len - n + 1; i-- > 0;)
    if (buf[i] == needle[0] && memcmp(buf + i, needle, n) == 0) return const_cast<char *>(buf + i);
  return nullptr;
}

extern "C" char *strdup2(const char *a, const char *b) {
  size_t na = a ? strlen(a) : 0, nb = b ? strlen(b) : 0;
  char *r = (char *)malloc(na + nb + 1);
  if (!r) return nullptr;
  if (na) memcpy(r, a, na);
  if (nb) memcpy(r + na, b, nb);
  r[na + nb] = '\0';
  return r;
}

extern "C" char *strredup2(char *a, char *b) {
  // With one argument NULL the other block itself is the result, so the caller must not free it
  // separately; with both NULL a new empty string comes back.
  if (!a && !b) return (char *)calloc(1, 1);
  if (!b) return a;
  if (!a) return b;
  size_t na = strlen(a), nb = strlen(b);
  char *r = (char *)realloc(a, na + nb + 1);
  // realloc leaves a allocated on failure, so both are freed here: the caller's old pointers are
  // invalid either way.
  if (!r) {
    free(a);
    free(b);
    return nullptr;
  }
  memcpy(r + na, b, nb + 1);
  free(b);
  return r;
}
