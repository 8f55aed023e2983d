// libzo option strings ("LIBZO_OPTIONS", "--libzo") and style names.
#include "zo_private.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// One word of the comma-separated form. zo_flag_by_word takes a returned flag of 0 to mean "no
// match", so an entry needs a nonzero flag to be usable.
struct zo_flag_word {
  const char *name;
  zo_flags_t flag;
};

// Searched in this order: a word selects the first entry it is a prefix of.
constexpr zo_flag_word zo_flag_words[] = {
    {"color", ZOF_COLOR_ALLOWED},
    {"columns", ZOF_COLUMNS},
    {"dtrt", ZOF_DTRT},
    {"flush", ZOF_FLUSH},
    {"ignore-close", ZOF_IGNORE_CLOSE},
    {"info", ZOF_INFO},
    {"keys", ZOF_KEYS},
    {"log-gettext", ZOF_LOG_GETTEXT},
    {"log-syslog", ZOF_LOG_SYSLOG},
    {"no-humanize", ZOF_NO_HUMANIZE},
    {"no-locale", ZOF_NO_LOCALE},
    {"no-retain", ZOF_RETAIN_NONE},
    {"no-top", ZOF_NO_TOP},
    {"not-first", ZOF_NOT_FIRST},
    {"pretty", ZOF_PRETTY},
    {"retain", ZOF_RETAIN_ALL},
    {"underscores", ZOF_UNDERSCORES},
    {"units", ZOF_UNITS},
    {"warn", ZOF_WARN},
    {"warn-xml", ZOF_WARN_XML},
    {"xpath", ZOF_XPATH},
};

// One letter of the ":" form. It either picks a style, with flag 0, or adds a flag, with style -1.
struct zo_letter {
  char letter;
  zo_flags_t flag;
  int style; // -1: a flag letter
};

constexpr zo_letter zo_letters[] = {
    {'c', ZOF_COLOR_ALLOWED, -1}, {'f', ZOF_FLUSH, -1},    {'F', ZOF_FLUSH_LINE, -1},
    {'g', ZOF_LOG_GETTEXT, -1},   {'H', 0, ZO_STYLE_HTML}, {'I', ZOF_INFO, -1},
    {'J', 0, ZO_STYLE_JSON},      {'k', ZOF_KEYS, -1},     {'n', ZOF_NO_HUMANIZE, -1},
    {'P', ZOF_PRETTY, -1},        {'T', 0, ZO_STYLE_TEXT}, {'U', ZOF_UNITS, -1},
    {'u', ZOF_UNDERSCORES, -1},   {'W', ZOF_WARN, -1},     {'X', 0, ZO_STYLE_XML},
    {'x', ZOF_XPATH, -1},
};

// Trims a copy of the view, as the caller passes the word with its spaces: " pretty " still finds
// ZOF_PRETTY. An empty or blank word returns 0; without that check it would be a prefix of every
// name and select "color".
zo_flags_t zo_flag_by_word(std::string_view word) {
  while (!word.empty() && isspace(static_cast<unsigned char>(word.front())))
    word.remove_prefix(1);
  while (!word.empty() && isspace(static_cast<unsigned char>(word.back())))
    word.remove_suffix(1);
  if (word.empty()) return 0;
  // The table order settles ambiguous words: "col" gives "color", while "colu" passes it and gives
  // "columns". "warn" stands before "warn-xml", so the whole word "warn" keeps its own meaning. A
  // word longer than the name cannot match.
  for (const auto &fw : zo_flag_words)
    if (std::string_view(fw.name).substr(0, word.size()) == word) return fw.flag;
  return 0;
}

int zo_set_options_letters(zo_handle_t *h, const char *cp) {
  for (; *cp; cp++) {
    if (*cp == 'i') {
      // Demanding a digit keeps strtol from accepting a sign or spaces, and ensures that ep moves
      // past the letter. An "i" without a number is skipped.
      if (!isdigit(static_cast<unsigned char>(cp[1]))) continue;
      char *ep;
      long step = strtol(cp + 1, &ep, 10);
      h->zh_indent_by = static_cast<uint16_t>(step);
      // Steps back by one because the loop adds one: in "i12P" ep is at "P", cp goes to "2", and
      // the next round reads "P".
      cp = ep - 1;
      continue;
    }
    // A letter that is not in the table falls out of this loop unreported. Styles are stored at
    // once, so the last one wins: "JHT" ends as text.
    for (const auto &l : zo_letters) {
      if (l.letter != *cp) continue;
      if (l.style >= 0)
        h->zh_style = static_cast<zo_style_t>(l.style);
      else
        h->zh_flags |= l.flag;
      break;
    }
  }
  return 0;
}

int zo_set_options_words(zo_handle_t *h, std::string_view input) {
  int rc = 0;
  // Holds the first style named until the whole list is read; -1 means none yet. Flags, by
  // contrast, take effect as they are met, so "warn" must come before the words whose handle
  // warnings it should show.
  int style = -1;
  size_t pos = 0;
  for (;;) {
    size_t comma = input.find(',', pos);
    std::string_view token =
        input.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string_view word = token, value;
    bool has_value = false;
    if (size_t eq = token.find('='); eq != std::string_view::npos) {
      word = token.substr(0, eq);
      value = token.substr(eq + 1);
      // "indent=" counts as having no value, just like "indent".
      has_value = !value.empty();
    }
    // A view into the list has no terminating NUL, which the "%s" warnings need.
    std::string wordz(word);

    // Needs its own test: it is longer than "color", so the prefix search would miss it and the
    // word would be reported as unknown.
    if (word == "colors") {
      // accepted, nothing to do
    } else if (int st = zo_style_by_name(wordz.c_str(), wordz.size());
               st >= 0 && st != ZO_STYLE_ENCODER) {
      // "encoder" is kept out of this branch so that it reaches the one below, where its value is
      // read.
      if (style < 0)
        style = st;
      else
        zo_warnx("ignoring multiple styles: '%s'", wordz.c_str());
    } else if (zo_flags_t flag = zo_flag_by_word(word)) {
      h->zh_flags |= flag;
    } else if (word == "no-color") {
      h->zh_flags &= ~ZOF_COLOR_ALLOWED;
    } else if (word == "indent") {
      if (has_value)
        h->zh_indent_by = static_cast<uint16_t>(atoi(std::string(value).c_str()));
      else
        zo_handle_warn(h, "missing value for indent option");
    } else if (word == "encoder") {
      if (has_value) {
        std::string name(value);
        if (zo_encoder_init(h, name.c_str()) < 0) {
          zo_handle_warn(h, "encoder not found: %s", name.c_str());
          rc = -1;
        }
      } else {
        zo_handle_warn(h, "missing value for encoder option");
      }
    } else {
      zo_warnx("unknown libzo option value: '%s'", wordz.c_str());
      // An unknown word does not stop the loop: "xml,,pretty" returns -1 for the empty word but
      // still sets the style and the flag.
      rc = -1;
    }

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (style >= 0) h->zh_style = static_cast<zo_style_t>(style);
  return rc;
}

} // namespace

extern "C" {

// A null or empty string changes nothing and succeeds. A leading ":" selects the letter form.
int zo_set_options(zo_handle_t *h, const char *options) {
  h = zo_resolve(h);
  if (!options || !*options) return 0;
  if (*options == ':') return zo_set_options_letters(h, options + 1);
  return zo_set_options_words(h, options);
}

// Applies the "--libzo" arguments to the default handle and closes the gaps they leave in argv,
// keeping the order of the others. Returns the new count. On -1, argv may be partly moved, and
// options applied before the error stay in force.
int zo_parse_args(int argc, char **argv) {
  static const char prefix[] = "--libzo";
  constexpr size_t plen = sizeof(prefix) - 1;

  if (argc > 0 && argv[0]) {
    const char *cp = strrchr(argv[0], '/');
    zo_set_program(cp ? cp + 1 : argv[0]);
  }

  int kept = argc > 0 ? 1 : 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strncmp(arg, prefix, plen) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    const char *rest = arg + plen;
    if (*rest == '\0') {
      if (i + 1 >= argc || !argv[i + 1]) {
        zo_warnx("missing libzo option");
        return -1;
      }
      // The following argument is the option string, so the increment removes it from argv too.
      if (zo_set_options(nullptr, argv[++i]) < 0) return -1;
    } else if (*rest == ':') {
      if (zo_set_options(nullptr, rest) < 0) return -1;
    } else if (*rest == '=') {
      // Goes straight to the word form, so a ":" after "=" does not select letters, and an empty
      // list is an unknown word rather than a no-op.
      if (zo_set_options_words(zo_resolve(nullptr), rest + 1) < 0) return -1;
    } else if (strcmp(rest, "-check") == 0) {
      exit(121);
    } else {
      zo_warnx("unknown libzo option: '%s'", arg);
      return -1;
    }
  }
  // With nothing removed, kept equals argc, so argv needs argc + 1 slots.
  if (argc >= 0) argv[kept] = nullptr;
  return kept;
}

} // extern "C"
