// libzo XML style: containers and instances as elements, values as leaf elements,
// attributes gathered for the next element.
#include "zo_private.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// XML names (the 5th edition's NameStartChar and NameChar). A colon is left out: a prefix no
// one declared makes the document ill-formed for a reader that knows namespaces.
constexpr bool zo_xml_name_start(uint32_t c) {
  // The gaps are deliberate parts of the XML rule: 0xD7 and 0xF7 are the multiplication and
  // division signs, and 0xD800 to 0xDFFF are surrogates, which are not characters.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool zo_xml_name_char(uint32_t c) {
  return zo_xml_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// ASCII name characters: 1 anywhere, 2 also at the start.
struct zo_name_table {
  uint8_t kind[128];
};
// Filled at compile time from the two functions above, so the table cannot drift from them. Since
// both allowed kinds are nonzero, a later character needs just a test against zero.
constexpr zo_name_table zo_make_name_table() {
  zo_name_table t{};
  for (uint32_t c = 0; c < 128; c++)
    t.kind[c] = zo_xml_name_start(c) ? 2 : zo_xml_name_char(c) ? 1 : 0;
  return t;
}
constexpr zo_name_table zo_ascii_names = zo_make_name_table();

// The UTF-8 character at s (len bytes left): its code point and length, or 0 when the bytes
// are not one well-formed character.
int zo_utf8_decode(const unsigned char *s, size_t len, uint32_t *cp) {
  // Reads s[0], so len must be at least 1. A one-byte character also gives 0 here; zo_xml_name
  // handles ASCII itself before calling.
  int n = zo_utf8_char_len(s[0]);
  if (n < 2 || n > 4 || static_cast<size_t>(n) > len) return 0;
  // The mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for three, 0x07
  // for four. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  uint32_t v = s[0] & (0x7f >> n);
  for (int k = 1; k < n; k++) {
    if ((s[k] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (s[k] & 0x3f);
  }
  // Smallest code point for each length. A longer encoding than necessary is refused: E0 80 80
  // would give 0, below 0x800.
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

} // namespace

// The cheap test tried before any name is rewritten. An empty name fails, as does a non-ASCII one,
// even if XML would allow it; zo_xml_name then decides in full.
bool zo_xml_ascii_name(const char *name, size_t len) {
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  if (!len || s[0] >= 0x80 || zo_ascii_names.kind[s[0]] != 2) return false;
  for (size_t i = 1; i < len; i++)
    if (s[i] >= 0x80 || !zo_ascii_names.kind[s[i]]) return false;
  return true;
}

namespace {

// The name as a valid XML name: each character that cannot stand in a name becomes "_", and
// a name that cannot start as it does gets a leading "_". A name that had to change is kept
// in *store and, when warn is set, draws a handle warning.
std::string_view zo_xml_name(zo_handle_t *h, const char *name, size_t len, std::string *store,
                             bool warn) {
  // The returned view points either into name or into *store, so both must stay alive and
  // unchanged while it is used.
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  if (zo_xml_ascii_name(name, len)) return {name, len};
  store->clear();
  for (size_t i = 0; i < len;) {
    uint32_t cp = s[i];
    int n = s[i] < 0x80 ? 1 : zo_utf8_decode(s + i, len - i, &cp);
    // An empty store means that this is the first character of the result, for which the narrower
    // start rule applies.
    bool ok = n > 0 && (store->empty() ? zo_xml_name_start(cp) : zo_xml_name_char(cp));
    // A character that is valid except at the start is kept behind an underscore: "1ab" becomes
    // "_1ab", while "a b" becomes "a_b".
    if (!ok && n > 0 && store->empty() && zo_xml_name_char(cp)) {
      *store += '_'; // a digit, "-", "." or a combining mark first
      ok = true;
    }
    if (ok)
      store->append(name + i, n);
    else
      *store += '_';
    // After a malformed sequence one byte is skipped, so decoding can pick up again at the next
    // byte; n is 0 there and would loop forever.
    i += n > 0 ? n : 1;
  }
  // An empty name still has to give a tag, so it becomes "_".
  if (store->empty()) store->push_back('_');
  // A valid non-ASCII name passes through the loop unchanged and gets no warning.
  if (std::string_view(*store) == std::string_view(name, len)) return {name, len};
  if (warn)
    zo_handle_warn(h, "invalid XML name '%s' written as '%s'",
                   zo_printable(std::string(name, len).c_str()), zo_printable(store->c_str()));
  return *store;
}

// Writes the attributes gathered by zo_attr, then forgets them.
void zo_xml_attrs(zo_handle_t *h) {
  // The reset is what ties the attributes to one element; without it they would be repeated on the
  // next.
  if (size_t len = zo_buf_len(&h->zh_attrs)) {
    zo_buf_append(zo_data(h), h->zh_attrs.zb_bufp, len);
    zo_buf_reset(&h->zh_attrs);
  }
}

int zo_xml_open(zo_handle_t *h, uint32_t state, const char *name) {
  // Lists have no markup of their own in XML: their instances appear as repeated elements.
  if (state != ZSS_OPEN_CONTAINER && state != ZSS_OPEN_INSTANCE) return 0;
  std::string store;
  std::string_view nm = zo_xml_name(h, name, strlen(name), &store, true);
  size_t start = zo_buf_len(zo_data(h));
  if (zo_pretty(h)) zo_put_indent(h, zo_indent(h));
  zo_put_all(h, "<", nm);
  // The gathered attributes must be written between the tag name and the ">".
  zo_xml_attrs(h);
  zo_put_all(h, ">", zo_pretty(h) ? std::string_view("\n") : std::string_view());
  return static_cast<int>(zo_buf_len(zo_data(h)) - start);
}

int zo_xml_close(zo_handle_t *h, uint32_t state, const char *name, uint32_t, int) {
  if (state != ZSS_OPEN_CONTAINER && state != ZSS_OPEN_INSTANCE) return 0;
  std::string store;
  // The name goes through the same rewriting as at the open, so both tags match.
  std::string_view nm = zo_xml_name(h, name, strlen(name), &store, false); // warned at the open
  size_t start = zo_buf_len(zo_data(h));
  if (zo_pretty(h)) zo_put_indent(h, zo_indent(h));
  zo_put_all(h, "</", nm, zo_pretty(h) ? std::string_view(">\n") : std::string_view(">"));
  return static_cast<int>(zo_buf_len(zo_data(h)) - start);
}

int zo_xml_attr(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  zo_buffer_t *ab = &h->zh_attrs;
  std::string store;
  std::string_view nm = zo_xml_name(h, name, strlen(name), &store, true);
  size_t start = zo_buf_len(ab);
  // Room is asked for before anything is written: the name plus four bytes for the space, the
  // equals sign and two quotes. A failure here leaves the gathered attributes untouched.
  if (!zo_buf_room(ab, nm.size() + 4)) return -1;
  zo_buf_append(ab, " ", 1);
  zo_buf_append(ab, nm.data(), nm.size());
  zo_buf_append(ab, "=\"", 2);

  // The value is formatted into a buffer of its own and escaped afterwards, so special characters
  // that come from the arguments are escaped as well as those in the format.
  zo_buffer_t tmp{};
  zo_buf_format(h, &tmp, fmt, ap);
  if (tmp.zb_bufp) zo_buf_escape(ab, ZO_ESC_XML, tmp.zb_bufp, zo_buf_len(&tmp), true);
  zo_buf_free(&tmp);

  if (!zo_buf_room(ab, 1)) {
    // Drops the unfinished attribute, since one without its closing quote would break the next
    // tag. Attributes gathered earlier stay.
    ab->zb_curp = ab->zb_bufp + start;
    return -1;
  }
  zo_buf_append(ab, "\"", 1);
  return static_cast<int>(zo_buf_len(ab) - start);
}

void zo_xml_element(zo_handle_t *h, std::string_view nm, std::string_view ef, uint32_t flags) {
  zo_put_indent(h, zo_indent(h));
  // Keys and units need the longer path, because they add to the tag after its name.
  if (!zo_buf_len(&h->zh_attrs) && !(h->zh_flags & (ZOF_KEYS | ZOF_UNITS))) {
    zo_put_all(h, "<", nm, ">"); // no attribute: the tag in one piece
  } else {
    zo_put_all(h, "<", nm);
    zo_xml_attrs(h);
    if ((h->zh_flags & ZOF_KEYS) && (flags & ZFF_KEY)) zo_put(h, " key=\"key\"");
    // The mark is set just before ">", the place in the tag where a units attribute can go.
    zo_units_mark(h);
    zo_put(h, ">");
  }
  zo_render(h, ef, flags);
  zo_put_all(h, "</", nm, zo_pretty(h) ? std::string_view(">\n") : std::string_view(">"));
}

void zo_xml_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view,
                  std::string_view ef, uint32_t flags) {
  // A plain ASCII name needs no string to hold a rewritten form; otherwise store has to live until
  // the element is written.
  if (zo_xml_ascii_name(name, nlen)) return zo_xml_element(h, {name, nlen}, ef, flags);
  std::string store;
  zo_xml_element(h, zo_xml_name(h, name, nlen, &store, true), ef, flags);
}

bool zo_xml_plain_value(zo_handle_t *h, std::string_view nm, zo_plain_conv conv) {
  // This path writes a bare tag, so it declines, before writing anything, when attributes are
  // waiting or keys or units are wanted. It copies nm as it stands, which must therefore already
  // be a valid XML name.
  if (zo_buf_len(&h->zh_attrs) || (h->zh_flags & (ZOF_KEYS | ZOF_UNITS))) return false;
  if (zo_pretty(h)) zo_put_indent(h, zo_indent(h));
  std::string_view close = zo_pretty(h) ? std::string_view(">\n") : std::string_view(">");
  if (conv.fc == 's') {
    zo_put_all(h, "<", nm, ">");
    zo_format_plain_string(h, &h->zh_data, 0);
    zo_put_all(h, "</", nm, close);
    return true;
  }
  char buf[ZO_DIGITS_MAX];
  std::string_view digits = zo_plain_digits(h, conv, buf);
  zo_put_all(h, "<", nm, ">", digits, "</", nm, close);
  zo_add_columns(h, static_cast<int>(digits.size()));
  return true;
}

void zo_xml_units(zo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                  uint32_t flags) {
  zo_units_insert(h, " units=\"", content, clen, fmt, flen, flags);
}

// The version is set as an attribute, to be written with the next element. Passing it through "%s"
// keeps a "%" in it as text.
void zo_xml_version(zo_handle_t *h, const char *version) {
  zo_attr_h(h, "version", "%s", version);
}

bool zo_xml_message(zo_handle_t *h, const char *etext, bool need_nl, const char *fmt, va_list ap) {
  zo_buffer_t *b = zo_data(h);
  // Indented by a single step, whatever the current depth.
  if (zo_pretty(h)) zo_put_indent(h, h->zh_indent_by);
  zo_buf_append(b, "<message>", 9);
  // The finished message is escaped, not the format, so that a "<" in an argument cannot become
  // markup.
  zo_buffer_t msg{};
  zo_buf_vprintf(&msg, fmt, ap);
  if (msg.zb_bufp) zo_buf_escape(b, ZO_ESC_XML, msg.zb_bufp, zo_buf_len(&msg), false);
  zo_buf_free(&msg);
  if (need_nl) {
    if (etext) {
      zo_buf_append(b, ": ", 2);
      zo_buf_escape(b, ZO_ESC_XML, etext, strlen(etext), false);
    }
    zo_buf_append(b, "\n", 1);
  }
  zo_buf_append(b, "</message>", 10);
  zo_put(h, zo_nl(h));
  zo_write_out(h);
  return true;
}

// Used for containers and instances below. Lists are left out: they write no line of their own, so
// their contents must not move inwards.
constexpr uint32_t bit(uint32_t state) {
  return 1u << state;
}

} // namespace

const zo_style_ops_t zo_style_xml = {
    .zso_name = "xml",
    .zso_structured = true,
    .zso_caps = ZSC_MARK_LISTS | ZSC_WARN_MESSAGE | ZSC_XML_WARNINGS,
    .zso_escape = ZO_ESC_XML,
    .zso_indent_states = bit(ZSS_OPEN_CONTAINER) | bit(ZSS_OPEN_INSTANCE),
    .zso_open = zo_xml_open,
    .zso_close = zo_xml_close,
    .zso_attr = zo_xml_attr,
    .zso_value = zo_xml_value,
    .zso_plain_value = zo_xml_plain_value,
    .zso_content = zo_content_structured,
    .zso_units = zo_xml_units,
    .zso_version = zo_xml_version,
    .zso_error = zo_error_structured,
    .zso_message = zo_xml_message,
};
