// libzo JSON style: containers as objects, lists as arrays, values as members; the
// top-level object and its "__version" member.
#include "zo_private.h"

#include <cstring>
#include <string_view>

namespace {

// Conversion letters whose values may stand without quotes. zo_json_value hands the set to
// zo_quoted, and text left unquoted that way is still tested as a JSON number once it is rendered.
constexpr zo_letter_set zo_json_unquoted = zo_letters("diouDOUeEfFgG");

// Both lengths are unsigned, so a buffer that is now shorter than start must give 0 here; a bare
// subtraction would wrap to a huge count.
int zo_written_since(zo_handle_t *h, size_t start) {
  size_t now = zo_buf_len(zo_data(h));
  return now > start ? static_cast<int>(now - start) : 0;
}

void zo_mark_not_first(zo_handle_t *h) {
  zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
}

// The comma is written in front of a member, not behind it, so closing a level leaves no comma to
// take back. The first member of a level gets an empty separator.
const char *zo_sep(zo_handle_t *h) {
  if (!(zo_top(h)->zs_flags & ZSF_NOT_FIRST)) return "";
  return zo_pretty(h) ? ",\n" : ", ";
}

// Opens the top-level object unless it is open or "no-top" is set.
int zo_json_top(zo_handle_t *h, bool with_version) {
  // This early return lets callers ask for the top-level object before each member. zo_json_finish
  // clears the emitted flag, after which the next call opens a new object.
  if ((h->zh_flags & ZOF_NO_TOP) || (h->zh_iflags & ZOIF_TOP_EMITTED)) return 0;
  size_t start = zo_buf_len(zo_data(h));
  zo_put_indent(h, zo_indent(h));
  zo_put(h, "{");
  zo_put(h, zo_nl(h));
  h->zh_iflags |= ZOIF_TOP_EMITTED;
  // This member brings its own comma and leaves the frame unmarked, so the first real member must
  // add no separator. The string is freed and set to null once written, which keeps it from
  // appearing twice.
  if (with_version && h->zh_version) {
    zo_put_indent(h, zo_indent(h));
    zo_put(h, "\"__version\": \"");
    zo_put_escaped(h, ZO_ESC_JSON, h->zh_version, strlen(h->zh_version));
    zo_put(h, "\", ");
    zo_put(h, zo_nl(h));
    zo_mem_free(h->zh_version);
    h->zh_version = nullptr;
  }
  return zo_written_since(h, start);
}

// Shared by containers and lists, which differ in the opening bracket alone. The separator has to
// be fetched before the level is marked, since zo_sep reads the same flag; in the other order the
// first member would start with a comma.
int zo_json_member(zo_handle_t *h, const char *name, const char *open) {
  size_t start = zo_buf_len(zo_data(h));
  zo_put(h, zo_sep(h));
  zo_put_indent(h, zo_indent(h));
  zo_put(h, "\"");
  zo_put_escaped(h, ZO_ESC_JSON, name, strlen(name));
  zo_put(h, "\": ");
  zo_put(h, open);
  zo_put(h, zo_nl(h));
  zo_mark_not_first(h);
  return zo_written_since(h, start);
}

int zo_json_open(zo_handle_t *h, uint32_t state, const char *name) {
  int rc = 0;
  switch (state) {
  case ZSS_OPEN_CONTAINER:
    rc = zo_json_top(h, true);
    return rc + zo_json_member(h, name, "{");
  case ZSS_OPEN_LIST:
  case ZSS_OPEN_LEAF_LIST:
    // A leaf list opens the top-level object without the version member; a container or a plain
    // list includes it.
    rc = zo_json_top(h, state == ZSS_OPEN_LIST);
    // The substitute name is needed because zo_json_member takes the length of the name with
    // strlen.
    if (!name) {
      zo_handle_warn(h, "NULL passed for list name");
      name = "failure";
    }
    return rc + zo_json_member(h, name, "[");
  // An instance is an element of an array, so it has a separator but no name, and it does not open
  // the top-level object.
  case ZSS_OPEN_INSTANCE: {
    size_t start = zo_buf_len(zo_data(h));
    zo_put(h, zo_sep(h));
    zo_put_indent(h, zo_indent(h));
    zo_put(h, "{");
    zo_put(h, zo_nl(h));
    zo_mark_not_first(h);
    return zo_written_since(h, start);
  }
  default:
    return 0;
  }
}

int zo_json_close(zo_handle_t *h, uint32_t state, const char *, uint32_t closed_flags,
                  int closed_depth) {
  size_t start = zo_buf_len(zo_data(h));
  switch (state) {
  case ZSS_OPEN_CONTAINER:
    zo_put(h, zo_nl(h));
    zo_put_indent(h, zo_indent(h));
    // The outermost container, at depth 1, also ends its line; a deeper one leaves that to
    // whatever follows.
    zo_put(h, closed_depth == 1 ? "}\n" : "}");
    break;
  case ZSS_OPEN_LIST:
  case ZSS_OPEN_LEAF_LIST:
    // The line was already ended after "[" by zo_json_member, so an empty list must not end it
    // again. The flags tested are those handed in for the closed level, not those of the current
    // top frame.
    if (closed_flags & ZSF_NOT_FIRST) zo_put(h, zo_nl(h));
    zo_put_indent(h, zo_indent(h));
    zo_put(h, "]");
    break;
  case ZSS_OPEN_INSTANCE:
    zo_put(h, zo_nl(h));
    zo_put_indent(h, zo_indent(h));
    zo_put(h, "}");
    break;
  default:
    return 0;
  }
  return zo_written_since(h, start);
}

// A JSON number, white space around it allowed.
bool zo_json_number(const char *s, size_t len) {
  std::string_view v(s, len);
  // Padding from a field width is accepted: "   42" is tested as "42". Other white space, such as
  // a tab, is not trimmed and fails the test.
  while (!v.empty() && v.front() == ' ')
    v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ')
    v.remove_suffix(1);
  size_t i = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9')
      i++, n++;
    return n;
  };
  if (i < v.size() && v[i] == '-') i++;
  size_t lead = i;
  if (digits() == 0) return false;
  // JSON forbids leading zeros: for "007" three digits were read from a zero, so it fails, while
  // "0" and "0.5" pass because their integer part is one digit long.
  if (i - lead > 1 && v[lead] == '0') return false;
  if (i < v.size() && v[i] == '.') {
    i++;
    if (digits() == 0) return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    i++;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  // The whole text must have been used up. "1.2.3" stops at the second point, after three of its
  // five characters, and is therefore no number.
  return i == v.size();
}

void zo_json_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view,
                   std::string_view efmt, uint32_t flags) {
  if (!(h->zh_iflags & ZOIF_TOP_EMITTED)) zo_json_top(h, true);
  // A not-first mark left on the handle is moved to the current frame and cleared, so it affects
  // one level once. This must come before was_first is read below, or the comma would be missing.
  if (h->zh_flags & ZOF_NOT_FIRST) {
    zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
    h->zh_flags &= ~ZOF_NOT_FIRST;
  }
  bool leaf = flags & ZFF_LEAF_LIST;
  zo_frame_t *top = zo_top(h);
  bool was_first = !(top->zs_flags & ZSF_NOT_FIRST);
  top->zs_flags |= ZSF_NOT_FIRST;
  bool pretty = zo_pretty(h);
  // An empty format is the word true (an unquoted empty value would not parse).
  bool empty = efmt.empty();
  // ZFF_QUOTE turns an empty format into an empty string instead of the word true.
  bool word_true = empty && !(flags & ZFF_QUOTE);
  bool quote = !word_true && zo_quoted(efmt, flags, zo_json_unquoted);
  size_t vstart;
  // The quick path needs a name that can be copied byte for byte: nothing to escape and no "-" to
  // turn into "_".
  if (!leaf && !pretty && !word_true && !(h->zh_flags & ZOF_UNDERSCORES) &&
      zo_escape_free(ZO_ESC_JSON, {name, nlen})) {
    // The usual member: separator, name and the value's opening in one piece.
    zo_put_all(h, was_first ? std::string_view("\"") : std::string_view(",\""),
               std::string_view(name, nlen),
               quote ? std::string_view("\":\"") : std::string_view("\":"));
    vstart = zo_buf_len(zo_data(h)) - (quote ? 1 : 0);
  } else if (!leaf) {
    // The separator, the name and what follows it, in as few pieces as the options allow.
    if (!was_first && !pretty) {
      zo_put(h, ",\"");
    } else {
      if (!was_first) zo_put(h, ",\n");
      if (pretty) zo_put_indent(h, zo_indent(h));
      zo_put(h, "\"");
    }
    // Remembers where the name begins, so that the replacement of "-" touches the name and not
    // earlier output.
    size_t at = zo_buf_len(zo_data(h));
    zo_put_escaped(h, ZO_ESC_JSON, name, nlen);
    if (h->zh_flags & ZOF_UNDERSCORES)
      for (char *cp = zo_data(h)->zb_bufp + at; cp < zo_data(h)->zb_curp; cp++)
        if (*cp == '-') *cp = '_';
    if (word_true) {
      zo_put(h, pretty ? "\": true" : "\":true");
      return;
    }
    zo_put(h, pretty ? "\": " : "\":");
    vstart = zo_buf_len(zo_data(h));
    if (quote) zo_put(h, "\"");
  } else {
    // A leaf-list value is a bare array element: its name is not written.
    if (!was_first) zo_put(h, pretty ? ",\n" : ",");
    zo_put_indent(h, zo_indent(h));
    if (word_true) {
      zo_put(h, "true");
      return;
    }
    vstart = zo_buf_len(zo_data(h));
    if (quote) zo_put(h, "\"");
  }
  zo_render(h, efmt, flags);
  if (quote) {
    zo_put(h, "\"");
  } else if (!(flags & ZFF_NOQUOTE) && vstart <= zo_buf_len(zo_data(h)) &&
             (h->zh_formatter || !zo_plain_integer(efmt)) &&
             !zo_json_number(zo_data(h)->zb_bufp + vstart, zo_buf_len(zo_data(h)) - vstart)) {
    // Unquoted by its conversion letter, but not a number ("x%d", "%d.%d.%d", nan): a string.
    zo_pad(zo_data(h), vstart, 1, '"');
    // The opening quote was put in at vstart, in front of text already rendered: "x%d" with 5
    // first gives x5, then "x5" in quotes.
    zo_put(h, "\"");
  }
}

// A shortcut for a single plain conversion. It returns false before it has written or changed
// anything, so the caller can still take the general path. The name is copied unescaped and must
// need no escaping.
bool zo_json_plain_value(zo_handle_t *h, std::string_view nm, zo_plain_conv conv) {
  if (h->zh_flags & (ZOF_PRETTY | ZOF_UNDERSCORES)) return false;
  if (!(h->zh_iflags & ZOIF_TOP_EMITTED)) zo_json_top(h, true);
  if (h->zh_flags & ZOF_NOT_FIRST) {
    zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
    h->zh_flags &= ~ZOF_NOT_FIRST;
  }
  zo_frame_t *top = zo_top(h);
  bool first = !(top->zs_flags & ZSF_NOT_FIRST);
  std::string_view sep = first ? "\"" : ",\"";
  top->zs_flags |= ZSF_NOT_FIRST;
  if (conv.fc == 's') {
    zo_put_all(h, sep, nm, "\":\"");
    zo_format_plain_string(h, &h->zh_data, 0);
    zo_put(h, "\"");
    return true;
  }
  char buf[ZO_DIGITS_MAX];
  // The digits are made first, so that name and number can go out in one call. The column count
  // grows by the digits alone, not by the name or punctuation.
  std::string_view digits = zo_plain_digits(h, conv, buf);
  if (first)
    zo_put_all(h, "\"", nm, "\":", digits);
  else
    zo_put_all(h, ",\"", nm, "\":", digits);
  zo_add_columns(h, static_cast<int>(digits.size()));
  return true;
}

void zo_json_finish(zo_handle_t *h) {
  if (h->zh_flags & ZOF_NO_TOP) return;
  // When nothing opened the top-level object, "{ }" is written, so that even an empty run yields
  // valid JSON.
  const char *open = "{ ";
  if (h->zh_iflags & ZOIF_TOP_EMITTED) {
    h->zh_iflags &= ~ZOIF_TOP_EMITTED;
    open = "";
  }
  zo_put_indent(h, zo_indent(h));
  zo_put(h, open);
  zo_put(h, "}\n");
}

// The version waits in the handle until zo_json_top writes it. A second call before then replaces
// the first, whose memory is freed here.
void zo_json_version(zo_handle_t *h, const char *version) {
  zo_mem_free(h->zh_version);
  h->zh_version = zo_strdup(version);
}

// One bit for each state number, which must be below 32 for the shift to be defined.
constexpr uint32_t bit(uint32_t state) {
  return 1u << state;
}

} // namespace

// Operations not named here are null. With no zso_message, for instance, zo_message_hcv returns
// without writing the message.
const zo_style_ops_t zo_style_json = {
    .zso_name = "json",
    .zso_structured = true,
    .zso_caps = ZSC_MARK_LEVELS | ZSC_MARK_LISTS | ZSC_WARN_MESSAGE,
    .zso_escape = ZO_ESC_JSON,
    .zso_indent_states = bit(ZSS_OPEN_CONTAINER) | bit(ZSS_OPEN_LIST) | bit(ZSS_OPEN_INSTANCE) |
                         bit(ZSS_OPEN_LEAF_LIST),
    .zso_open = zo_json_open,
    .zso_close = zo_json_close,
    .zso_value = zo_json_value,
    .zso_plain_value = zo_json_plain_value,
    .zso_content = zo_content_structured,
    .zso_finish = zo_json_finish,
    .zso_version = zo_json_version,
    .zso_error = zo_error_structured,
};
