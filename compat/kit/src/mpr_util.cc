// Strings, URL and HTML codecs, URIs, paths, hash tables and buffers.
#include <quarn/kit_mpr.h>

#include "kit_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace kit {

// Text helpers that turn C strings into new strings allocated under a caller's context, followed
// by a keyed table and a growable byte buffer. The codecs build their result in a std::string and
// copy it out, so callers deal only with context memory. A table is a linked list in insertion
// order, joined by an index once it outgrows a short scan; adding, looking up and removing go
// through the same find. Table objects and buffer bytes come from malloc, and destructors on
// context blocks release them. Nothing here takes a lock around a table or buffer.
const char *httpDateText(time_t t) {
  // Most calls format the current second or a file's time again: each
  // thread keeps its last two texts.
  struct Entry {
    time_t t = -1;
    char text[40];
  };
  // A returned pointer refers to this thread's cache. It survives one further miss, which fills
  // the other entry, and is overwritten by the second, so keep a copy for longer use.
  thread_local Entry cache[2];
  thread_local int next = 0;
  for (const Entry &e : cache)
    if (e.t == t) return e.text;
  Entry &e = cache[next];
  next ^= 1;
  struct tm tm;
  gmtime_r(&t, &tm);
  // strftime returns 0 and leaves the array unspecified when the text does not fit, hence the
  // explicit empty string.
  if (strftime(e.text, sizeof e.text, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) e.text[0] = '\0';
  e.t = t;
  return e.text;
}

} // namespace kit

extern "C" {

// Copies whole strings or nothing: the result is the length copied, or -1 with dest untouched.
// With destMax 4, "abc" returns 3 and "abcd" is refused, since the terminator needs a place too. A
// null src copies as an empty string.
int mprStrcpy(char *dest, int destMax, cchar *src) {
  if (!dest || destMax <= 0) return -1;
  if (!src) src = "";
  size_t len = strlen(src);
  if (len >= static_cast<size_t>(destMax)) return -1;
  memcpy(dest, src, len + 1);
  return static_cast<int>(len);
}

// Orders null before any string and treats two nulls as equal, so the library call gets real
// strings only.
int mprStrcmpAnyCase(cchar *a, cchar *b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  return strcasecmp(a, b);
}

int mprStrcmpAnyCaseCount(cchar *a, cchar *b, int n) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  return strncasecmp(a, b, static_cast<size_t>(n));
}

// Encodes for a query or form, where a space becomes a plus sign. Bytes are read as unsigned
// because isalnum and the hex lookup need values from 0 to 255: byte 0xE9 gives digits 14 and 9,
// so %E9. A null input encodes as empty text.
char *mprUrlEncode(MprCtx ctx, cchar *s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : ""); *p; p++) {
    if (isalnum(*p) || strchr("-_.~", *p)) {
      out += static_cast<char>(*p);
    } else if (*p == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[*p >> 4];
      out += hex[*p & 15];
    }
  }
  return mprStrdup(ctx, out.c_str());
}

static int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses mprUrlEncode, with a plus sign read as a space. Returns null for a malformed escape
// rather than passing it through, so callers must tell null from an empty result.
char *mprUrlDecode(MprCtx ctx, cchar *s) {
  std::string out;
  for (cchar *p = s ? s : ""; *p; p++) {
    if (*p == '%') {
      // The second digit is looked at only when the first is valid; a text ending in "%" or "%4"
      // thus stops at its terminator and is never read beyond it.
      int hi = hexValue(p[1]), lo = hi >= 0 ? hexValue(p[2]) : -1;
      if (hi < 0 || lo < 0) return nullptr;
      out += static_cast<char>(hi * 16 + lo);
      p += 2;
    } else if (*p == '+') {
      out += ' ';
    } else {
      out += *p;
    }
  }
  // A decoded NUL would cut the text short: refuse it.
  if (out.find('\0') != std::string::npos) return nullptr;
  return mprStrdup(ctx, out.c_str());
}

// Works in one pass over the input, so the ampersands it adds are not escaped again, but ones
// already present are: "&lt;" becomes "&amp;lt;". Both quote characters are covered, which lets
// the result stand inside either kind of quoted attribute.
char *mprEscapeHtml(MprCtx ctx, cchar *s) {
  std::string out;
  for (cchar *p = s ? s : ""; *p; p++) {
    switch (*p) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += *p;
    }
  }
  return mprStrdup(ctx, out.c_str());
}

// Puts escChar before each listed character and removes nothing. An escChar of zero selects the
// backslash, which is itself in the list.
char *mprEscapeCmd(MprCtx ctx, cchar *s, int escChar) {
  if (!escChar) escChar = '\\';
  std::string out;
  for (cchar *p = s ? s : ""; *p; p++) {
    if (strchr("&;`'\"|*?~<>^()[]{}$\\\n\r", *p)) out += static_cast<char>(escChar);
    out += *p;
  }
  return mprStrdup(ctx, out.c_str());
}

// Resolves "." and ".." by text alone, without touching the file system, and drops repeated
// slashes. "/a//b/../c/" pushes a and b, pops b, pushes c and gives "/a/c/". A path that climbs
// above its start, relative or absolute, returns null.
char *mprNormalizePath(MprCtx ctx, cchar *path) {
  if (!path) return nullptr;
  std::string s = path;
  bool absolute = !s.empty() && s[0] == '/';
  std::vector<std::string> parts;
  std::string last;
  size_t i = 0;
  // The bound includes s.size() so that the empty segment after a final slash is visited as well;
  // it sets last but pushes nothing.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string seg = s.substr(i, j - i);
    last = seg;
    if (seg == "..") {
      if (parts.empty()) return nullptr;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  // A path ending in "." or ".." names a directory, so it keeps a final slash as if one had been
  // written: "/a/b/.." gives "/a/". The slash is left out when no parts remain, since the root
  // already has its own.
  bool trailing = !s.empty() && (s.back() == '/' || last == "." || last == "..");
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (trailing && !parts.empty()) out += '/';
  return mprStrdup(ctx, out.c_str());
}

// Joins with exactly one slash at the seam: "/a" with "b", "/a/" with "b" and "/a/" with "/b" all
// give "/a/b". If one side is empty the result is a copy of the other.
char *mprJoinPath(MprCtx ctx, cchar *dir, cchar *name) {
  if (!name || !*name) return mprStrdup(ctx, dir);
  if (!dir || !*dir) return mprStrdup(ctx, name);
  size_t dl = strlen(dir);
  bool dirSlash = dir[dl - 1] == '/';
  bool nameSlash = name[0] == '/';
  if (dirSlash && nameSlash) name++;
  size_t nl = strlen(name);
  bool sep = !dirSlash && !nameSlash;
  // sep counts as 0 or 1 in the size and in the offset below; the last byte is for the terminator,
  // which is copied along with name.
  char *p = static_cast<char *>(mprAlloc(ctx, dl + sep + nl + 1));
  if (!p) return nullptr;
  memcpy(p, dir, dl);
  if (sep) p[dl] = '/';
  memcpy(p + dl + sep, name, nl + 1);
  return p;
}

// The copy frees the caller from the short life of the cached text.
char *mprFormatHttpDate(MprCtx ctx, time_t t) {
  return mprStrdup(ctx, kit::httpDateText(t));
}

// Splits a URI by cutting parts off a working copy: fragment, query, then scheme and authority,
// leaving the path. Each string is allocated under the result, so freeing that releases them
// together. Absent parts stay null, and the port 0, from the zeroed allocation.
MprUri *mprParseUri(MprCtx ctx, cchar *uri) {
  MprUri *up = static_cast<MprUri *>(mprAllocZeroed(ctx, sizeof(MprUri)));
  if (!up) return nullptr;
  up->originalUri = mprStrdup(up, uri);
  std::string s = uri ? uri : "";
  // The fragment goes first because it may contain a question mark, which must not start a query.
  size_t hash = s.find('#');
  if (hash != std::string::npos) {
    up->reference = mprStrdup(up, s.c_str() + hash + 1);
    s.resize(hash);
  }
  size_t q = s.find('?');
  if (q != std::string::npos) {
    up->query = mprStrdup(up, s.c_str() + q + 1);
    s.resize(q);
  }
  size_t scheme = s.find("://");
  if (scheme != std::string::npos && s.find('/') > scheme) {
    up->scheme = mprStrdup(up, s.substr(0, scheme).c_str());
    std::string rest = s.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string auth = slash == std::string::npos ? rest : rest.substr(0, slash);
    s = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = std::string::npos;
    // A bracketed IPv6 address has colons of its own, so only one straight after the bracket
    // starts a port: "[::1]:8080" gives host "[::1]" and port 8080. The brackets stay in the host.
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      if (close != std::string::npos && close + 1 < auth.size() && auth[close + 1] == ':')
        colon = close + 1;
    } else {
      colon = auth.rfind(':');
    }
    if (colon != std::string::npos) {
      up->port = atoi(auth.c_str() + colon + 1);
      auth.resize(colon);
    }
    up->host = mprStrdup(up, auth.c_str());
  }
  up->path = mprStrdup(up, s.c_str());
  size_t lastSlash = s.rfind('/');
  size_t dot = s.rfind('.');
  // The dot must follow the last slash, or "/v1.2/list" would get the extension "2/list".
  if (dot != std::string::npos && (lastSlash == std::string::npos || dot > lastSlash))
    up->ext = mprStrdup(up, s.c_str() + dot + 1);
  return up;
}

// Without a host, the scheme and port are ignored and the result is just path and query. A host
// holding a colon but no opening bracket is taken as IPv6 and bracketed, so that its colons stay
// apart from the port's. The path gains a leading slash if it lacks one.
char *mprFormatUri(MprCtx ctx, cchar *scheme, cchar *host, int port, cchar *path, cchar *query) {
  std::string out;
  if (host && *host) {
    out += scheme && *scheme ? scheme : "http";
    out += "://";
    bool v6 = strchr(host, ':') && host[0] != '[';
    if (v6) out += '[';
    out += host;
    if (v6) out += ']';
    if (port > 0) out += ":" + std::to_string(port);
  }
  if (!path || path[0] != '/') out += '/';
  if (path) out += path;
  if (query && *query) {
    out += '?';
    out += query;
  }
  return mprStrdup(ctx, out.c_str());
}

} // extern "C"

// ---- Hash tables ----

// An entry: the public record first, then its links in insertion order, so
// that walking and removing take constant time per entry.
struct HashEntry {
  // Must stay the first member: entryOf casts a public record straight back to its entry, and the
  // record's address also serves as the context for the entry's strings.
  MprHash pub;
  HashEntry *prev;
  HashEntry *next;
};

static HashEntry *entryOf(MprHash *hp) {
  return reinterpret_cast<HashEntry *>(hp);
}

// Names hashed and compared as they are, or without regard to case.
struct HashKeyHash {
  bool caseless = false;
  size_t operator()(std::string_view k) const {
    size_t h = 14695981039346656037ULL;
    for (char c : k) {
      unsigned char u = static_cast<unsigned char>(c);
      h = (h ^ (caseless ? static_cast<unsigned char>(tolower(u)) : u)) * 1099511628211ULL;
    }
    return h;
  }
};
struct HashKeyEq {
  bool caseless = false;
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() &&
           (caseless ? strncasecmp(a.data(), b.data(), a.size()) == 0 : a == b);
  }
};

struct MprHashTable {
  int flags;
  HashEntry *first = nullptr;
  HashEntry *last = nullptr;
  int count = 0;
  // Small tables (a request's headers and variables) are searched along
  // the list; past kIndexAt entries an index keeps lookups constant.
  static constexpr int kIndexAt = 8;
  // Once set it stays set, even if removals bring the count back under the threshold.
  bool indexed = false;
  // Keyed by the entries' own copies of their names (kept as long as the
  // entry): neither adding nor looking up copies a name.
  std::unordered_map<std::string_view, MprHash *, HashKeyHash, HashKeyEq> index;
  MprHash *find(cchar *key);
  void indexAll();
};

// Runs the C++ destructor by hand before free, because the table was built with placement new in
// malloc's memory.
static int freeHash(void *ptr) {
  static_cast<MprHashTable *>(*static_cast<void **>(ptr))->~MprHashTable();
  free(*static_cast<void **>(ptr));
  return 0;
}

// The table object lives outside the context tree (it holds C++ members);
// a small context block owns it and destroys it with its parent.
struct HashHolder {
  MprHashTable *table;
};

extern "C" {

MprHashTable *mprCreateHash(MprCtx ctx, int flags) {
  auto *holder =
      static_cast<HashHolder *>(mprAllocWithDestructor(ctx, sizeof(HashHolder), freeHash));
  if (!holder) return nullptr;
  void *mem = malloc(sizeof(MprHashTable) + sizeof(void *));
  if (!mem) {
    // The destructor would follow a table pointer that has not been set yet, so it is detached
    // before the holder is freed.
    mprSetDestructor(holder, nullptr);
    mprFree(holder);
    return nullptr;
  }
  auto *t = new (mem) MprHashTable();
  t->flags = flags;
  holder->table = t;
  // The entries are allocated below the holder; keep a back pointer so that
  // entries can find their context.
  *reinterpret_cast<void **>(static_cast<char *>(mem) + sizeof(MprHashTable)) = holder;
  return t;
}

static MprCtx hashCtx(MprHashTable *t) {
  return *reinterpret_cast<void **>(reinterpret_cast<char *>(t) + sizeof(MprHashTable));
}

MprHash *MprHashTable::find(cchar *key) {
  if (indexed) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  }
  bool caseless = flags & MPR_HASH_CASELESS;
  for (HashEntry *e = first; e; e = e->next)
    if ((caseless ? strcasecmp(e->pub.key, key) : strcmp(e->pub.key, key)) == 0) return &e->pub;
  return nullptr;
}

void MprHashTable::indexAll() {
  bool caseless = flags & MPR_HASH_CASELESS;
  // The default-made index compares with case. Assigning a fresh map is what brings in the table's
  // own setting, since a map's hasher and comparer are fixed when it is built.
  index = decltype(index)(2 * kIndexAt, HashKeyHash{caseless}, HashKeyEq{caseless});
  indexed = true;
  for (HashEntry *e = first; e; e = e->next)
    index.emplace(e->pub.key, &e->pub);
}

// Adds an entry at the end, or replaces the data of an existing one, which keeps its place and its
// first spelling of the name. The data pointer is stored as given, not copied.
MprHash *mprAddHash(MprHashTable *t, cchar *key, const void *data) {
  if (!t || !key) return nullptr;
  if (MprHash *found = t->find(key)) {
    found->data = data;
    return found;
  }
  auto *e = static_cast<HashEntry *>(mprAllocZeroed(hashCtx(t), sizeof(HashEntry)));
  if (!e) return nullptr;
  MprHash *hp = &e->pub;
  hp->key = mprStrdup(e, key);
  hp->data = data;
  e->prev = t->last;
  if (t->last)
    t->last->next = e;
  else
    t->first = e;
  t->last = e;
  t->count++;
  // The index gets hp->key, not the caller's key, whose storage may end after this call. The ninth
  // entry takes the other branch: it is already linked, so indexAll picks it up with the first
  // eight.
  if (t->indexed)
    t->index.emplace(hp->key, hp);
  else if (t->count > MprHashTable::kIndexAt)
    t->indexAll();
  return hp;
}

MprHash *mprAddHashString(MprHashTable *t, cchar *key, cchar *value) {
  // The entry has to exist first, as it is the context the value is copied into.
  MprHash *hp = mprAddHash(t, key, nullptr);
  if (!hp) return nullptr;
  // The value belongs to the entry; a replaced value is released with it.
  char *copy = mprStrdup(hp, value ? value : "");
  hp->data = copy;
  return hp;
}

MprHash *mprLookupHashEntry(MprHashTable *t, cchar *key) {
  if (!t || !key) return nullptr;
  return t->find(key);
}

const void *mprLookupHash(MprHashTable *t, cchar *key) {
  MprHash *hp = mprLookupHashEntry(t, key);
  return hp ? hp->data : nullptr;
}

int mprRemoveHash(MprHashTable *t, cchar *key) {
  if (!t || !key) return MPR_ERR_BAD_ARGS;
  MprHash *hp = t->find(key);
  if (!hp) return MPR_ERR_CANT_ACCESS;
  HashEntry *e = entryOf(hp);
  // Must come before mprFree: the index key is a view of the name that the entry owns.
  if (t->indexed) t->index.erase(hp->key);
  (e->prev ? e->prev->next : t->first) = e->next;
  (e->next ? e->next->prev : t->last) = e->prev;
  t->count--;
  mprFree(e);
  return 0;
}

int mprGetHashCount(MprHashTable *t) {
  return t ? t->count : 0;
}

MprHash *mprGetFirstHash(MprHashTable *t) {
  return t && t->first ? &t->first->pub : nullptr;
}

// Reads the link from last itself, so a loop that removes entries must fetch the next one before
// removing the current one.
MprHash *mprGetNextHash(MprHashTable *t, MprHash *last) {
  if (!t || !last) return nullptr;
  HashEntry *next = entryOf(last)->next;
  return next ? &next->pub : nullptr;
}

// ---- Buffers ----

static int freeBufData(void *ptr) {
  free(static_cast<MprBuf *>(ptr)->data);
  return 0;
}

MprBuf *mprCreateBuf(MprCtx ctx, int initialSize, int maxSize) {
  auto *bp = static_cast<MprBuf *>(mprAllocWithDestructor(ctx, sizeof(MprBuf), freeBufData));
  if (!bp) return nullptr;
  if (initialSize <= 0) initialSize = 256;
  // One byte beyond size is kept for a terminator, here and in growBuf, so a full buffer can still
  // end in NUL.
  bp->data = static_cast<char *>(malloc(static_cast<size_t>(initialSize) + 1));
  if (!bp->data) {
    mprFree(bp);
    return nullptr;
  }
  bp->size = initialSize;
  bp->maxSize = maxSize;
  bp->start = bp->end = bp->data;
  bp->data[0] = '\0';
  return bp;
}

int mprGetBufLength(MprBuf *bp) {
  return bp ? static_cast<int>(bp->end - bp->start) : 0;
}
char *mprGetBufStart(MprBuf *bp) {
  return bp->start;
}

// Makes room for need more bytes, first by sliding unread data to the front, then by doubling.
// With size 256, 200 bytes used and 400 needed, it goes through 512 to 1024; a maxSize of 700 caps
// that at 700, which still holds 600. A maxSize of zero or less sets no limit. On failure the
// unread bytes are kept, though perhaps moved.
static bool growBuf(MprBuf *bp, int need) {
  int used = static_cast<int>(bp->end - bp->start);
  if (bp->start != bp->data) {
    memmove(bp->data, bp->start, static_cast<size_t>(used));
    bp->start = bp->data;
    bp->end = bp->data + used;
  }
  if (used + need <= bp->size) return true;
  long want = bp->size;
  while (want < used + need)
    want *= 2;
  if (bp->maxSize > 0 && want > bp->maxSize) want = bp->maxSize;
  if (want < used + need) return false;
  char *nd = static_cast<char *>(realloc(bp->data, static_cast<size_t>(want) + 1));
  if (!nd) return false;
  bp->data = bp->start = nd;
  bp->end = nd + used;
  bp->size = static_cast<int>(want);
  return true;
}

// Appends all of the block or none of it, and returns the bytes added. Growing may move the
// storage, so pointers from mprGetBufStart must be fetched again afterwards.
int mprPutBlockToBuf(MprBuf *bp, const char *ptr, int size) {
  if (size <= 0) return 0;
  if (bp->end + size > bp->data + bp->size && !growBuf(bp, size)) return MPR_ERR_TOO_MANY;
  memcpy(bp->end, ptr, static_cast<size_t>(size));
  bp->end += size;
  *bp->end = '\0';
  return size;
}

int mprPutStringToBuf(MprBuf *bp, cchar *str) {
  return mprPutBlockToBuf(bp, str, static_cast<int>(strlen(str)));
}

int mprPutFmtToBuf(MprBuf *bp, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The formatted text is a temporary under the buffer's own context and is freed once it has been
  // appended.
  char *s = mprVasprintf(bp, -1, fmt, ap);
  va_end(ap);
  if (!s) return MPR_ERR_NO_MEMORY;
  int rc = mprPutStringToBuf(bp, s);
  mprFree(s);
  return rc;
}

// Consumes bytes from the front. When nothing is left, both pointers return to the start, which
// regains the whole space without a memmove.
void mprAdjustBufStart(MprBuf *bp, int count) {
  bp->start += count;
  if (bp->start >= bp->end) bp->start = bp->end = bp->data;
}

void mprFlushBuf(MprBuf *bp) {
  bp->start = bp->end = bp->data;
  bp->data[0] = '\0';
}

void mprAddNullToBuf(MprBuf *bp) {
  *bp->end = '\0';
}

} // extern "C"
