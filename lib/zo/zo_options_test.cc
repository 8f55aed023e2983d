// Option strings, LIBZO_OPTIONS, --libzo, colours and the warning core.
#include "zo_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// One row of the table: the string passed to zo_set_options and what must hold afterwards. Every
// row starts from a new text handle, so rows do not build on each other.
struct OptionCase {
  const char *options;
  int rc;
  zo_style_t style;
  zo_flags_t flags;   // flags expected on top of ZOF_NO_ENV
  uint16_t indent_by; // indent step after the call
  const char *err;    // expected standard error
};

class ZoOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ZoOptions, Apply) {
  const OptionCase &c = GetParam();
  std::string out;
  // Messages start with the program name, so it is fixed here to make the expected text
  // predictable, and cleared at the end because it outlives the handle.
  zo_set_program("prog");
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  h->zh_flags &= ~ZOF_FLUSH_LINE; // the runner's terminal does not matter here
  // Captures only the call under test, so the comparison covers exactly what it wrote, including
  // nothing at all.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zo_set_options(h, c.options), c.rc) << c.options;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.options;
  EXPECT_EQ(zo_get_style(h), c.style) << c.options;
  // Compares the whole flag word, so a flag set by mistake fails the row as surely as a missing
  // one.
  EXPECT_EQ(zo_get_flags(h), c.flags | ZOF_NO_ENV) << c.options;
  EXPECT_EQ(h->zh_indent_by, c.indent_by) << c.options;
  zo_destroy(h);
  zo_set_program(nullptr);
}

// An indent of 2 means the step was left alone. The rows pin down differences that are easy to
// break: ":JHT" takes the last style but "xml,json" the first; ":iP" skips the bare "i"; "ind" is
// unknown because "indent" must be written in full, though flag words may be shortened. "indent"
// alone is silent and "warn,indent" is not, since the message depends on ZOF_WARN.
const OptionCase option_cases[] = {
    // letters
    {":XP", 0, ZO_STYLE_XML, ZOF_PRETTY, 2, ""},
    {":i12P", 0, ZO_STYLE_TEXT, ZOF_PRETTY, 12, ""},
    {":iP", 0, ZO_STYLE_TEXT, ZOF_PRETTY, 2, ""},
    {":JHT", 0, ZO_STYLE_TEXT, 0, 2, ""},
    {":cfFgIknUuWxq", 0, ZO_STYLE_TEXT,
     ZOF_COLOR_ALLOWED | ZOF_FLUSH | ZOF_FLUSH_LINE | ZOF_LOG_GETTEXT | ZOF_INFO | ZOF_KEYS |
         ZOF_NO_HUMANIZE | ZOF_UNITS | ZOF_UNDERSCORES | ZOF_WARN | ZOF_XPATH,
     2, ""},
    // words
    {"json,pretty", 0, ZO_STYLE_JSON, ZOF_PRETTY, 2, ""},
    {"xml,json", 0, ZO_STYLE_XML, 0, 2, "prog: ignoring multiple styles: 'json'\n"},
    {"html,text,sdparams", 0, ZO_STYLE_HTML, 0, 2,
     "prog: ignoring multiple styles: 'text'\nprog: ignoring multiple styles: 'sdparams'\n"},
    {"ind", -1, ZO_STYLE_TEXT, 0, 2, "prog: unknown libzo option value: 'ind'\n"},
    {"indent=5", 0, ZO_STYLE_TEXT, 0, 5, ""},
    {"indent", 0, ZO_STYLE_TEXT, 0, 2, ""},
    {"warn,indent", 0, ZO_STYLE_TEXT, ZOF_WARN, 2, "prog: missing value for indent option\n"},
    {"warn,encoder", 0, ZO_STYLE_TEXT, ZOF_WARN, 2, "prog: missing value for encoder option\n"},
    {"c", 0, ZO_STYLE_TEXT, ZOF_COLOR_ALLOWED, 2, ""},
    {"col", 0, ZO_STYLE_TEXT, ZOF_COLOR_ALLOWED, 2, ""},
    {"colu", 0, ZO_STYLE_TEXT, ZOF_COLUMNS, 2, ""},
    {"w", 0, ZO_STYLE_TEXT, ZOF_WARN, 2, ""},
    {"warn-", 0, ZO_STYLE_TEXT, ZOF_WARN_XML, 2, ""},
    {"i", 0, ZO_STYLE_TEXT, ZOF_IGNORE_CLOSE, 2, ""},
    {"no-t", 0, ZO_STYLE_TEXT, ZOF_NO_TOP, 2, ""},
    {" pretty ", 0, ZO_STYLE_TEXT, ZOF_PRETTY, 2, ""},
    {"color,no-color", 0, ZO_STYLE_TEXT, 0, 2, ""},
    {"colors", 0, ZO_STYLE_TEXT, 0, 2, ""},
    {"retain,no-retain,log-syslog,dtrt,not-first,no-locale,flush", 0, ZO_STYLE_TEXT,
     ZOF_RETAIN_ALL | ZOF_RETAIN_NONE | ZOF_LOG_SYSLOG | ZOF_DTRT | ZOF_NOT_FIRST | ZOF_NO_LOCALE |
         ZOF_FLUSH,
     2, ""},
    {"xml,,pretty", -1, ZO_STYLE_XML, ZOF_PRETTY, 2, "prog: unknown libzo option value: ''\n"},
    {"encoder=a/b", -1, ZO_STYLE_TEXT, 0, 2, ""},
    {"warn,encoder=a/b", -1, ZO_STYLE_TEXT, ZOF_WARN, 2, "prog: encoder not found: a/b\n"},
    {"", 0, ZO_STYLE_TEXT, 0, 2, ""},
};

// Row n runs as Cases/ZoOptions.Apply/n, counted from 0, which leads from a failure back to its
// row.
INSTANTIATE_TEST_SUITE_P(Cases, ZoOptions, ::testing::ValuesIn(option_cases));

// The variable only has to be set while zo_create runs. Of "json,pretty" the flag is taken, but
// the style gives way to the one the caller passed.
TEST(ZoOptionsEnv, CallersStyleWinsOverEnvironment) {
  setenv("LIBZO_OPTIONS", "json,pretty", 1);
  zo_handle_t *h = zo_create(ZO_STYLE_XML, 0);
  unsetenv("LIBZO_OPTIONS");
  EXPECT_EQ(zo_get_style(h), ZO_STYLE_XML);
  EXPECT_TRUE(zo_get_flags(h) & ZOF_PRETTY);
  zo_destroy(h);

  setenv("LIBZO_OPTIONS", "json", 1);
  h = zo_create(ZO_STYLE_XML, ZOF_NO_ENV);
  unsetenv("LIBZO_OPTIONS");
  EXPECT_EQ(zo_get_style(h), ZO_STYLE_XML);
  zo_destroy(h);
}

TEST(ZoOptionsEnv, TextAfterEnvironmentOnDefaultHandle) {
  // Drops any default handle left by an earlier test, so that the next use makes a new one that
  // reads the variable.
  zo_destroy(nullptr);
  setenv("LIBZO_OPTIONS", "xml", 1);
  EXPECT_EQ(zo_get_style(nullptr), ZO_STYLE_XML);
  unsetenv("LIBZO_OPTIONS");
  // An explicit option must replace the style from the environment, even when it asks for text.
  EXPECT_EQ(zo_set_options(nullptr, "text"), 0);
  EXPECT_EQ(zo_get_style(nullptr), ZO_STYLE_TEXT);
  zo_destroy(nullptr);
}

// The locale libzo sets once per process: LC_ALL, else LC_CTYPE, else LANG
// (POSIX), else "C". Each case runs in a fresh process.
TEST(ZoLocale, LcAllThenTheCategoryThenLang) {
  // This style runs the test binary anew for each death test. A plain fork would inherit a locale
  // that the parent had already set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    // Null means the variable is unset and "" that it is set but empty; both must let the next
    // variable decide.
    const char *all, *ctype, *lang, *want;
  } cases[] = {
      {"C", "C.UTF-8", nullptr, "C"},   {"C", "en_US.UTF-8", "C.UTF-8", "C"},
      {"C.UTF-8", "C", "C", "C.UTF-8"}, {nullptr, "C.UTF-8", "C", "C.UTF-8"},
      {"", "C.UTF-8", "C", "C.UTF-8"},  {nullptr, nullptr, "C.UTF-8", "C.UTF-8"},
      {nullptr, nullptr, nullptr, "C"},
  };
  for (const auto &c : cases) {
    // The child sets up the environment, creates a handle so that the locale gets chosen, and
    // turns the comparison into its exit code. The locale it prints appears in the failure report.
    EXPECT_EXIT(
        {
          for (auto [name, value] : {std::pair{"LC_ALL", c.all}, std::pair{"LC_CTYPE", c.ctype},
                                     std::pair{"LANG", c.lang}})
            value ? setenv(name, value, 1) : unsetenv(name);
          zo_destroy(zo_create(ZO_STYLE_TEXT, ZOF_NO_ENV));
          const char *got = setlocale(LC_CTYPE, nullptr);
          fprintf(stderr, "locale %s\n", got);
          exit(got && !strcmp(got, c.want) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// zo_parse_args: argument forms, the kept arguments and their order.
struct ArgsCase {
  // The command line without its closing null, which the test adds. The fields rc and kept
  // describe the result, but kept is compared only when rc is not negative.
  std::vector<const char *> argv;
  int rc;
  std::vector<std::string> kept;
  zo_style_t style;
  zo_flags_t flags;
  const char *err;
};

class ZoParseArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ZoParseArgs, Parse) {
  const ArgsCase &c = GetParam();
  // The default handle is shared by the whole process. Removing it and the variable before its
  // first use gives each row a plain text handle.
  zo_destroy(nullptr);
  unsetenv("LIBZO_OPTIONS");
  // Owns writable copies, because zo_parse_args takes char pointers and the rows hold literals.
  // argv points into these strings, so store must not change while argv is in use.
  std::vector<std::string> store(c.argv.begin(), c.argv.end());
  std::vector<char *> argv;
  for (auto &s : store)
    argv.push_back(s.data());
  // This slot is not part of argc, yet zo_parse_args writes its closing null here when it removes
  // nothing.
  argv.push_back(nullptr);
  // A new handle can already have flags that depend on the terminal, so they are noted here and
  // only the added ones are compared below.
  zo_flags_t before = zo_get_flags(nullptr);
  testing::internal::CaptureStderr();
  int rc = zo_parse_args(static_cast<int>(store.size()), argv.data());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  EXPECT_EQ(rc, c.rc);
  if (rc >= 0) {
    std::vector<std::string> kept(argv.begin(), argv.begin() + rc);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(argv[rc], nullptr);
  }
  EXPECT_EQ(zo_get_style(nullptr), c.style);
  EXPECT_EQ(zo_get_flags(nullptr) & ~before, c.flags);
  zo_destroy(nullptr);
  // zo_parse_args took the program name from the row's argv[0], so it is cleared for the tests
  // that follow.
  zo_set_program(nullptr);
}

// In the first row argc is 4 and one argument is removed, giving 3. Separate "--libzo" arguments
// add up, as in ":W" followed by "xml". The error rows also show that the directory part of
// argv[0] is cut off: "./bin/prog" reports as "prog".
const ArgsCase args_cases[] = {
    {{"/usr/bin/prog", "a", "--libzo:XP", "b"},
     3,
     {"/usr/bin/prog", "a", "b"},
     ZO_STYLE_XML,
     ZOF_PRETTY,
     ""},
    {{"prog", "--libzo=json,pretty", "x"}, 2, {"prog", "x"}, ZO_STYLE_JSON, ZOF_PRETTY, ""},
    {{"prog", "--libzo", "json", "x"}, 2, {"prog", "x"}, ZO_STYLE_JSON, 0, ""},
    {{"prog", "--libzo", ":W", "--libzo", "xml"}, 1, {"prog"}, ZO_STYLE_XML, ZOF_WARN, ""},
    {{"prog", "x", "--libzo"}, -1, {}, ZO_STYLE_TEXT, 0, "prog: missing libzo option\n"},
    {{"./bin/prog", "--libzox"},
     -1,
     {},
     ZO_STYLE_TEXT,
     0,
     "prog: unknown libzo option: '--libzox'\n"},
    {{"prog", "--libzo=xml,json"},
     1,
     {"prog"},
     ZO_STYLE_XML,
     0,
     "prog: ignoring multiple styles: 'json'\n"},
    {{"prog", "--libzo=bogus", "x"},
     -1,
     {},
     ZO_STYLE_TEXT,
     0,
     "prog: unknown libzo option value: 'bogus'\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZoParseArgs, ::testing::ValuesIn(args_cases));

// Runs in the child process of the test below. If zo_parse_args returned instead of exiting, the
// test would fail.
void parse_check() {
  char a0[] = "prog", a1[] = "--libzo-check";
  char *argv[] = {a0, a1, nullptr};
  zo_parse_args(2, argv);
}

TEST(ZoParseArgsDeath, CheckExits121) {
  EXPECT_EXIT(parse_check(), ::testing::ExitedWithCode(121), "");
}

// Colours: the option only allows them; they are active when allowed at creation and
// descriptor 1 is a terminal.
int run_with_pty_stdout(zo_flags_t create_flags, const char *env) {
  // O_NOCTTY keeps the new terminal from becoming the controlling one of the test run. The other
  // end can be opened only after grantpt and unlockpt.
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0) return -1;
  int s = open(ptsname(m), O_RDWR | O_NOCTTY);
  if (s < 0) return -1;
  // Writes out buffered test output first; otherwise it could end up in the pseudo-terminal once
  // descriptor 1 is switched.
  fflush(stdout);
  int saved = dup(1);
  dup2(s, 1);
  if (env)
    setenv("LIBZO_OPTIONS", env, 1);
  else
    unsetenv("LIBZO_OPTIONS");
  // Must happen while descriptor 1 is the terminal, because that is when the handle decides on
  // colours and line flushing. The flags are read before the handle is destroyed.
  zo_handle_t *h = zo_create(ZO_STYLE_TEXT, create_flags);
  zo_flags_t flags = zo_get_flags(h);
  zo_destroy(h);
  unsetenv("LIBZO_OPTIONS");
  // Puts the real standard output back before any result is checked, so that failure messages
  // reach it.
  dup2(saved, 1);
  close(saved);
  close(s);
  close(m);
  // Packs the three flags into one number: 1 allowed, 2 active, 4 line flushing. The -1 for a
  // failed setup matches none of the expected sums.
  return ((flags & ZOF_COLOR_ALLOWED) ? 1 : 0) | ((flags & ZOF_COLOR) ? 2 : 0) |
         ((flags & ZOF_FLUSH_LINE) ? 4 : 0);
}

TEST(ZoColor, AllowedAgainstActive) {
  // Allowed by the caller on a terminal, so all three bits are set. Line flushing comes from the
  // terminal alone, as the third call shows.
  EXPECT_EQ(run_with_pty_stdout(ZOF_COLOR_ALLOWED, nullptr), 1 | 2 | 4);
  EXPECT_EQ(run_with_pty_stdout(0, "color"), 1 | 4); // allowed, not active
  EXPECT_EQ(run_with_pty_stdout(0, nullptr), 4);
  // The opposite case needs a standard output that is not a terminal, so it is checked only when
  // the test run has one.
  if (!isatty(1)) {
    zo_handle_t *h = zo_create(ZO_STYLE_TEXT, ZOF_NO_ENV | ZOF_COLOR_ALLOWED);
    EXPECT_FALSE(zo_get_flags(h) & ZOF_COLOR);
    zo_destroy(h);
  }
}

// Warning core
TEST(ZoWarn, StandardErrorForms) {
  zo_destroy(nullptr);
  unsetenv("LIBZO_OPTIONS");
  zo_set_program("prog");
  testing::internal::CaptureStderr();
  zo_warnx("bad %d", 5);
  // Takes the error code as an argument, whereas zo_warn below reads errno, which is why errno is
  // set just before that call.
  zo_warn_c(ENOENT, "open %s", "f");
  errno = EACCES;
  zo_warn("w");
  // A "%s" in the program name must be printed as it is and never treated as part of the format.
  zo_set_program("p%sx");
  zo_warnx("literal");
  // An empty name drops the ": " as well as the name.
  zo_set_program("");
  zo_warnx("no prefix");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: bad 5\nprog: open f: No such file or directory\nprog: w: Permission denied\n"
            "p%sx: literal\nno prefix\n");
  zo_set_program(nullptr);
  zo_destroy(nullptr);
}

TEST(ZoWarn, HandleWarningsOnlyWithWarn) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  testing::internal::CaptureStderr();
  // The call fails both times, but the expected text holds one message: the first call, made
  // without ZOF_WARN, must stay silent.
  EXPECT_EQ(zo_set_file_h(h, nullptr), -1);
  zo_set_flags(h, ZOF_WARN);
  EXPECT_EQ(zo_set_file_h(h, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zo_set_file: NULL fp\n");
  zo_destroy(h);
}

TEST(ZoWarn, WarnXmlGoesIntoTheOutput) {
  std::string out;
  zo_set_program("prog");
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, ZOF_WARN | ZOF_WARN_XML, &out);
  zo_open_container_h(h, "top");
  // No instance of this name is open, which provokes a warning. Its "<" shows that the message is
  // escaped before it goes into the document.
  zo_close_instance_h(h, "a<b");
  // The message goes inside the element, while the system's text for the code follows the closing
  // tag.
  zo_warn_hc(h, ENOENT, "x & y");
  EXPECT_EQ(out, "<top><error><message>prog: zo_close_instance can't find match for "
                 "'a&lt;b'</message></error>\n"
                 "<error><message>prog: x &amp; y</message></error>: No such file or "
                 "directory\n");
  zo_set_program(nullptr);
  zo_destroy(h);
}

// The lambda runs in a child process, so the default handle and program name it changes do not
// affect later tests. Both the exit code and the message on standard error are checked.
TEST(ZoWarn, ErrxFinishesAndExits) {
  auto errx = [] {
    zo_destroy(nullptr);
    zo_set_options(nullptr, "json");
    zo_set_program("prog");
    zo_errx(3, "x");
  };
  EXPECT_EXIT(errx(), ::testing::ExitedWithCode(3), "prog: x");
}

} // namespace
