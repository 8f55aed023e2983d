// libzo format strings, conversions and field rendering in every style.
#include "zo_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/plat_const.h"

namespace {

// Emits fmt on a fresh handle and returns what it wrote (the buffer is written out, the
// document is not finished). Handle warnings land in the output under "warn-xml".
template <typename... A>
std::string out(zo_style_t style, zo_flags_t flags, const char *fmt, A... args) {
  // The arguments go on through C varargs, so nothing converts them to the type a conversion
  // expects: a test must pass 5u for %u or 1536ULL for %llu itself. String literals arrive as
  // const char *, because args is taken by value.
  std::string s;
  zo_handle_t *h = zo_test_handle(style, flags, &s);
  zo_emit_h(h, fmt, args...);
  // Without a finish, open JSON stays open: the expected JSON strings built from this helper start
  // with "{" and have no closing brace. The flush has to come before the destroy, and s is read
  // after both.
  zo_flush_h(h);
  zo_destroy(h);
  return s;
}

template <typename... A> std::string text(const char *fmt, A... args) {
  return out(ZO_STYLE_TEXT, ZOF_UTF8, fmt, args...);
}

// With both flags set a warning lands in the output string, so one comparison checks its text and
// its place relative to the rendered fields. Tests that use ZOF_WARN alone read stderr instead.
constexpr zo_flags_t WX = ZOF_WARN | ZOF_WARN_XML;

// msg is inserted as it stands, so the caller writes it in the form it has after XML escaping. The
// newline belongs to the record; text rendered after the warning starts on a new line.
std::string warning(const std::string &msg) {
  return "<error><message>" + msg + "</message></error>\n";
}

class ZoEmit : public ::testing::Test {
protected:
  // The program name and the retained formats are set without a handle, so they outlive the handle
  // of the test that set them. Clearing both here keeps one test's state out of the next one's
  // expected strings.
  void SetUp() override {
    zo_set_program(nullptr);
    zo_retain_clear_all();
  }
};

// An rc of -1 goes with an empty rendered, since a format that fails to parse produces no output.
// An rc of 0 marks a warning after which the fields are still rendered.
struct GrammarCase {
  const char *fmt;
  const char *message; // the warning, XML-escaped as written
  int rc;              // emit result
  const char *rendered;
};

TEST_F(ZoEmit, GrammarErrorsAndWarnings) {
  // The two "{3:a}{1:b}" rows differ by one piece. With two pieces, 3 is out of range; the
  // trailing "." makes a third piece, so 3 fits and the error becomes a reuse.
  const GrammarCase cases[] = {
      {"{{x", "missing closing '}}': '{{x'", -1, ""},
      {"a{{", "missing closing '}}': 'a{{'", -1, ""},
      {"{V:a}{D:b", "missing closing '}': {V:a}{D:b", -1, ""},
      {"{V}", "missing content (':'): '{V}'", -1, ""},
      {"{V/%d}", "missing content (':'): '{V/%d}'", -1, ""},
      {"{VL:x}", "field descriptor uses multiple types: '{VL:x}'", -1, ""},
      {"{z:x}", "field descriptor uses unknown modifier: '{z:x}'", -1, ""},
      {"{:a\\", "backslash at the end of string", -1, ""},
      {"{1:a}{1:b}", "field number 1 reused: '{1:a}{1:b}'", -1, ""},
      {"{3:a}{1:b}", "field number exceeds number of fields: '{3:a}{1:b}'", -1, ""},
      {"{3:a}{1:b}.", "field number 3 reused: '{3:a}{1:b}.'", -1, ""},
      {"{\"x\n", "field descriptor uses unknown modifier: '{\\\"x\\n'", -1, ""},
      {"{,foo:x}", "unknown keyword ignored: 'foo'", 0, "v"},
      {"{Nc:x}", "colon modifier on 'N' or 'U' field ignored: '{Nc:x}'", 0, "x"},
  };
  for (const auto &c : cases) {
    std::string s;
    zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, WX | ZOF_UTF8, &s);
    int rc = zo_emit_h(h, c.fmt, "v");
    zo_flush_h(h);
    zo_destroy(h);
    EXPECT_EQ(rc, c.rc) << c.fmt;
    // The whole output is compared, not just searched. For "a{{" this shows that even the "a"
    // ahead of the error is not written: the format is parsed to its end before anything is
    // rendered.
    EXPECT_EQ(s, warning(c.message) + c.rendered) << c.fmt;
  }
  // Without "warn" a bad format is silent and renders nothing.
  EXPECT_EQ(out(ZO_STYLE_TEXT, 0, "a{VL:x}"), "");
  // Field numbers do not change the order; a text piece takes the next free position.
  EXPECT_EQ(text("{2:a}{1:b}.", "A", "B"), "AB.");
}

TEST_F(ZoEmit, TextRoles) {
  EXPECT_EQ(text("{:name/%d}", 5), "5");
  EXPECT_EQ(text("{L:Name}{D:\\/}{N:n}{P:  }{W:w}{E:e}"), "Name/n  we");
  // "c" adds a colon and "w" a space after a label, in that order although the letters are given
  // as "wc": "Free" becomes "Free: ". On N and U fields, "w" puts the space in front, as the next
  // line shows.
  EXPECT_EQ(text("{Lwc:Free}{:free/%u}\n", 5u), "Free: 5\n");
  EXPECT_EQ(text("{Nw:note}{Uw:units}"), " note units");
  EXPECT_EQ(text("{{x}}|{{}}"), "{x}|{}");
  // After a leading comma the modifiers are whole words, here key and display. The first field has
  // fixed content and takes no argument, so "K" is left for k.
  EXPECT_EQ(text("{,d:x}{,key,display:k/%s}", "K"), "xK");
  // In the text style a "%%" in literal text stays two characters, while in a field's format it is
  // a conversion and prints one. The same input thus gives "a%%b" and "5%".
  EXPECT_EQ(text("a%%b\\c {:v/%d%%}\n\n", 5), "a%%b\\c 5%\n\n");
  EXPECT_EQ(text("{L:a\\}b\\/c}"), "a}b/c");
  // "a": the content (a value's name, a label's text) is the next argument.
  EXPECT_EQ(text("{La:}|{a:/%s}", "from-arg", "name", "v"), "from-arg|v");
  EXPECT_EQ(out(ZO_STYLE_JSON, 0, "{a:/%s}", "name", "v"), "{\"name\":\"v\"");
  // A null content argument counts as empty content, so the label writes nothing and the text
  // after it still appears.
  EXPECT_EQ(text("{La:}|", nullptr), "|");
  EXPECT_EQ(text("{T:Name}{T:/%-6s}|{T:Pct/%%}", "Col"), "NameCol   |Pct");
  // Text hides an "e" field but still steps over its argument. Without that step, shown would
  // print "H".
  EXPECT_EQ(text("{e:hidden/%s}{d:shown/%s}", "H", "S"), "S");
}

TEST_F(ZoEmit, Plurals) {
  // The plural form follows the number last emitted before it: 1 picks the part before the comma,
  // 2 the part after. With no number before it, the plural is used.
  EXPECT_EQ(text("{:count/%d} {Np:item,items}", 1), "1 item");
  EXPECT_EQ(text("{:count/%d} {Np:item,items}", 2), "2 items");
  EXPECT_EQ(text("{Np:item,items}"), "items");
  // The pair may also come from the argument. The comma is looked for in the rendered value
  // "box,boxes", and the 1 from n selects "box".
  EXPECT_EQ(text("{:n/%d} {p:word/%s}", 1, "box,boxes"), "1 box");
  // A pair that cannot be split is written whole, comma included, rather than dropped. The warning
  // follows the text because the fault is found after the content has been rendered.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX | ZOF_UTF8, "{Np:items}"),
            "items" + warning("no comma in plural gettext field: 'items'"));
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX | ZOF_UTF8, "{Np:,items}"),
            ",items" + warning("nothing before comma in plural gettext field: ',items'"));
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX | ZOF_UTF8, "{Np:item,}"),
            "item," + warning("nothing after comma in plural gettext field: 'item,'"));
}

TEST_F(ZoEmit, StringWidthsAndPrecision) {
  // The 0 flag pads strings too, so "%05s" gives "000ab"; the C library leaves that case
  // undefined.
  EXPECT_EQ(text("{:a/%5s}|{:b/%-5s}|{:c/%05s}", "ab", "ab", "ab"), "   ab|ab   |000ab");
  // A negative star width means left alignment with its absolute value, as in printf: -5 gives
  // "ab" and three spaces.
  EXPECT_EQ(text("{:a/%*s}|{:b/%*s}", -5, "ab", 4, "ab"), "ab   |  ab");
  // Up to three numbers are read as width, bytes taken from the argument, and columns shown. In
  // "%5.10.3s" at most 10 bytes are read, 3 columns are kept, and "abc" is padded to 5.
  EXPECT_EQ(text("{:a/%.2s}|{:b/%.2.4s}|{:c/%5.10.3s}", "abcdef", "abcdef", "abcdefgh"),
            "ab|ab|  abc");
  EXPECT_EQ(text("{:a/%.*s}", 3, "abcdef"), "abc");
  EXPECT_EQ(text("{:a/%s}", static_cast<const char *>(nullptr)), "(null)");
  // UTF-8: columns are display columns, precision counts bytes.
  EXPECT_EQ(text("{:a/%4s}|{:b/%..2s}|{:c/%.3s}", "\xc3\xa9t\xc3\xa9", "\xe4\xb8\x80\xe4\xb8\x80",
                 "\xc3\xa9\xc3\xa9"),
            " \xc3\xa9t\xc3\xa9|\xe4\xb8\x80|\xc3\xa9");
  // Wide strings are converted to UTF-8 on output, and padding counts characters of the result:
  // L"ab" in "%-4ls" gets two spaces.
  EXPECT_EQ(text("{:a/%ls}|{:b/%-4ls}", L"w\u00e9", L"ab"), "w\xc3\xa9|ab  ");
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:a/%ls}", L"<\u00e9>"), "<a>&lt;\xc3\xa9&gt;</a>");
  // Stars between the "@" marks take one int argument each, here 1 and 2, and do not affect the
  // output. "abc" and 4 then reach their own fields, and no warning is raised.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:x/%@**@s}|{:y/%d}", 1, 2, "abc", 4), "abc|4");
}

TEST_F(ZoEmit, ArgumentSteppingEveryStyle) {
  // The sizes are mixed on purpose: int next to long long, long double next to int, size_t,
  // intmax_t and a pointer. If a style reads one argument with the wrong size, the values after it
  // change, so a mistake shows up in later fields.
  const char *fmt = "{:a/%d}{:b/%lld}{:c/%s}{:d/%d}{:e/%.1Lf}{:f/%d}{:g/%.2f}{:h/%zu}{:i/%hhd}"
                    "{:j/%c}{:k/%p}{:l/%jd}";
  auto run = [&](zo_style_t st) {
    // Each argument has exactly the type its conversion reads, hence the LL and L suffixes and the
    // casts. A bare 8 for %zu would be an int, and reading it as size_t is undefined.
    return out(st, ZOF_UTF8, fmt, 1, 2LL, "x", 3, 1.5L, 7, 2.25, static_cast<size_t>(8), 9, 'Z',
               static_cast<void *>(nullptr), static_cast<intmax_t>(-10));
  };
  EXPECT_EQ(run(ZO_STYLE_TEXT), "12x31.572.2589Z(nil)-10");
  EXPECT_EQ(run(ZO_STYLE_XML), "<a>1</a><b>2</b><c>x</c><d>3</d><e>1.5</e><f>7</f><g>2.25</g>"
                               "<h>8</h><i>9</i><j>Z</j><k>(nil)</k><l>-10</l>");
  // JSON quotes the character and the pointer, while the integers and floating values stay bare
  // numbers.
  EXPECT_EQ(run(ZO_STYLE_JSON), "{\"a\":1,\"b\":2,\"c\":\"x\",\"d\":3,\"e\":1.5,\"f\":7,\"g\":2.25,"
                                "\"h\":8,\"i\":9,\"j\":\"Z\",\"k\":\"(nil)\",\"l\":-10");
  EXPECT_EQ(run(ZO_STYLE_SDPARAMS), "a=\"1\" b=\"2\" c=\"x\" d=\"3\" e=\"1.5\" f=\"7\" g=\"2.25\" "
                                    "h=\"8\" i=\"9\" j=\"Z\" k=\"(nil)\" l=\"-10\" ");
  // Display-only and encoding-only fields still consume their arguments.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{d:a/%d}{e:b/%s}{:c/%d}", 1, "two", 3), "<b>two</b><c>3</c>");
  EXPECT_EQ(text("{d:a/%d}{e:b/%s}{:c/%d}", 1, "two", 3), "13");
  // %D and %U read a long and an unsigned long, which is why the values are 5L and 6UL.
  EXPECT_EQ(text("{L:/%s}{:D/%D}{:U/%U}", "lbl", 5L, 6UL), "lbl56");
}

TEST_F(ZoEmit, ErrnoConversion) {
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, ZOF_UTF8, &s);
  // %m takes no argument; it reads errno as it was when the emit call began. The assignment
  // therefore stands right before the call, with no library call between that could change it.
  // Precision applies to the message, so "%.2m" prints "No".
  errno = ENOENT;
  zo_emit_h(h, "{:e/%m}|{:f/%.2m}");
  errno = 0;
  zo_emit_h(h, "|{:g/%m}");
  errno = EAUTH; // the project's own numbers read as text too
  zo_emit_h(h, "|{:h/%m}");
  zo_flush_h(h);
  zo_destroy(h);
  EXPECT_EQ(s, "No such file or directory|No|Success|Authentication error");
}

TEST_F(ZoEmit, ConversionErrors) {
  // A conversion has room for two dots, as in "%5.10.3s". A third one is an error, and the field
  // then renders nothing.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:a/%1.2.3.4d}", 1),
            warning("Too many dots in format: '%1.2.3.4d'"));
  // %n would write through its argument, so it is refused; the int passed here is not used as a
  // pointer.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:a/%n}", 1), warning("unsupported format: '%n'"));
  // Literal text ahead of an unfinished conversion is still written, so "x" comes out before the
  // warning.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:a/x%5}"),
            "x" + warning("field format missing format character: x%5"));
}

TEST_F(ZoEmit, InvalidUtf8SlowAndFastPath) {
  // With a precision the string is decoded: the bad byte is reported and the string dropped
  // (the warning, written out at once under "warn-xml", lands inside the element).
  EXPECT_EQ(out(ZO_STYLE_XML, WX, "{:a/%.5s}", "\xffx"),
            "<a>" + warning("invalid UTF-8 character: ff") + "</a>");
  // The good "x" ahead of the bad byte is dropped with it, leaving an empty element, while the
  // next field is unaffected.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:a/%.5s}|{:b/%.9s}", "x\xff", "ok"), "<a></a><b>ok</b>");
  // "c3/2" names the lead byte and the length it announces. c3 starts a two-byte character, but
  // "(" is not a continuation byte.
  EXPECT_EQ(out(ZO_STYLE_XML, WX, "{:a/%.5s}", "\xc3("),
            "<a>" + warning("invalid UTF-8 character: c3/2") + "</a>");
  // Without one it is copied in one step; what is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:a/%s}", "x\xff\xc3("), "<a>x\xef\xbf\xbd\xef\xbf\xbd(</a>");
  // ED A0 80 would encode a surrogate, which UTF-8 does not allow. Each of the three bytes is
  // replaced separately, giving three U+FFFD.
  EXPECT_EQ(out(ZO_STYLE_JSON, 0, "{:a/%s}", "\xed\xa0\x80"),
            "{\"a\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(text("{:a/%s}", "x\xff"), "x\xff"); // text keeps the caller's bytes
  // Plain text of the text style is checked as a whole, and dropped as a whole.
  EXPECT_EQ(out(ZO_STYLE_TEXT, ZOF_NO_LOCALE, "{:a/%s}|ok\xc3\xa9 bad\xff{:b/%s}", "A", "B"), "AB");
  EXPECT_EQ(out(ZO_STYLE_TEXT, ZOF_NO_LOCALE, "ok\xc3\xa9"), "ok\xc3\xa9");
  // Three checks, three messages: ff cannot start a character; e4 announces three bytes but only
  // two are left; and after e4 the byte at index 1 is 28, the "(", which cannot continue it.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX | ZOF_NO_LOCALE, "\xff"), warning("invalid UTF-8 data: ff"));
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX | ZOF_NO_LOCALE, "\xe4\xb8"),
            warning("invalid UTF-8 data (short): e4 (3/2)"));
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX | ZOF_NO_LOCALE, "\xe4(x"),
            warning("invalid UTF-8 data (byte 1): 28"));
}

TEST_F(ZoEmit, EscapingPerStyle) {
  const char *nasty = "q\"b\\n\nr\r<&>]\x01\x1f\t";
  EXPECT_EQ(out(ZO_STYLE_JSON, 0, "{:s/%s}", nasty),
            "{\"s\":\"q\\\"b\\\\n\\nr\\r<&>]\\u0001\\u001f\\u0009\"");
  // XML 1.0 cannot hold \x01 or \x1f even as character references, so each is replaced by U+FFFD.
  // Tab, newline and carriage return are allowed and pass through, and quotes need no escape
  // inside an element.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:s/%s}", nasty),
            "<s>q\"b\\n\nr\r&lt;&amp;&gt;]\xef\xbf\xbd\xef\xbf\xbd\t</s>");
  EXPECT_EQ(out(ZO_STYLE_SDPARAMS, 0, "{:s/%s}", "a\"b\\c]d"), "s=\"a\\\"b\\\\c\\]d\" ");
  // Literal characters of the field's format are escaped like the argument: the "<" in "%d<%s" and
  // the passed "&" both come out as entities.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:a/%d<%s}", 1, "&"), "<a>1&lt;&amp;</a>");
  // Trim: structured styles only.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{t:x/%s}{t:y/%5d}", "  a ", 7), "<x>a</x><y>7</y>");
  EXPECT_EQ(text("{t:x/%s}", "  a "), "  a ");
  // The encoding format: the encoding part, else the format without its width.
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:a/%10s}{:b/%6d/%x}{:c/%-4s}{:d/%.3s}", "v", 255, "w", "xyzw"),
            "<a>v</a><b>ff</b><c>w</c><d>xyz</d>");
  // Text takes the first format, "%6d", and leaves "%x" to the structured styles. The same field
  // is "   255" here and "ff" in XML.
  EXPECT_EQ(text("{:a/%4s}{:b/%6d/%x}", "v", 255), "   v   255");
}

// Literal text and the content of every content role are text: none takes an argument,
// so the values after them show their own, in every style.
TEST_F(ZoEmit, LiteralTextAndContentTakeNoArgument) {
  struct Style {
    zo_style_t style;
    const char *values; // how {:b/%s}{:c/%d} with B and 7 is written
  };
  const Style styles[] = {
      {ZO_STYLE_TEXT, "B7"},
      {ZO_STYLE_XML, "<b>B</b><c>7</c>"},
      {ZO_STYLE_JSON, "\"b\":\"B\",\"c\":7"},
      {ZO_STYLE_HTML, "data-tag=\"b\">B</div><div class=\"data\" data-tag=\"c\">7</div>"},
      {ZO_STYLE_SDPARAMS, "b=\"B\" c=\"7\" "},
  };
  const char *const pieces[] = {"at 100%s ", "%d%n%%%",  "{{%s}}",  "{L:50%s}", "{D:%d%%}",
                                "{N:%n}",    "{P:%s}",   "{W:w%s}", "{E:e%d}",  "{Lwc:x%s}",
                                "{U:%s}",    "{T:%s%d}", "\\%s",    "{L:a\\%s}"};
  // Each piece stands between a field that takes "A" and two that take "B" and 7. If a piece used
  // up an argument, b would no longer show "B". The output is searched rather than compared, since
  // the piece itself looks different in every style.
  for (const Style &st : styles)
    for (const char *piece : pieces) {
      std::string fmt = std::string("{:a/%s}") + piece + "{:b/%s}{:c/%d}";
      std::string s = out(st.style, ZOF_UTF8, fmt.c_str(), "A", "B", 7);
      EXPECT_NE(s.find(st.values), std::string::npos) << zo_style_name(st.style) << " " << fmt;
      // A content taken from an argument is data, not a format.
      s = out(st.style, ZOF_UTF8, "{La:}{W:/%s}{:b/%s}{:c/%d}", "%s%s", "%d", "B", 7);
      EXPECT_NE(s.find(st.values), std::string::npos) << zo_style_name(st.style);
    }
  // HTML writes them as they stand, "%%" as one "%"; text as format text.
  EXPECT_EQ(out(ZO_STYLE_HTML, 0, "at 100%s %%{L:50%s}{E:%d}{La:}|", "%n"),
            "<div class=\"line\"><div class=\"text\">at 100%s %</div>"
            "<div class=\"label\">50%s</div><div class=\"error\">%d</div>"
            "<div class=\"label\">%n</div><div class=\"text\">|</div>");
  EXPECT_EQ(text("at 100%s %%{L:50%s}{D:%%}{La:}", "%n"), "at 100%s %%50s%n");
  // Warnings and errors become object members in JSON, each ending in a newline. The comma for the
  // second is written ahead of its name, so it starts the next line.
  EXPECT_EQ(out(ZO_STYLE_JSON, 0, "{W:w%s %%}{E:e%d}"),
            "{\"__warning\": {\"message\":\"w%s %\"}\n, \"__error\": {\"message\":\"e%d\"}\n");
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{W:w%s}"), "<__warning><message>w%s</message></__warning>");
}

// Titles with a content apply their format to it only when it is one plain string
// conversion: a star, a position or a length modifier would read arguments no one passed.
TEST_F(ZoEmit, TitleFormatsReadOnlyTheContent) {
  // The 1 is there to stay unread: a title that took its string from the arguments would use it as
  // a pointer. "%6.2s" cuts "abc" to "ab" and pads it with four spaces.
  EXPECT_EQ(text("{T:abc/%-6s}|{T:abc/%6.2s}|{T:abc/%s}", 1), "abc   |    ab|abc");
  // Each of these formats is set aside and the content written as it is. "V" reaching v shows that
  // the title read no argument.
  for (const char *f : {"{T:abc/%*s}", "{T:abc/%ls}", "{T:abc/%2$s}", "{T:abc/%n}", "{T:abc/%d}"})
    EXPECT_EQ(text((std::string(f) + "|{:v/%s}").c_str(), "V"), "abc|V") << f;
  // Here the content survives the refused width and is written without padding. A value field with
  // the same width loses its text, as the test for wide widths shows.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{T:abc/%2000000000s}"),
            warning("field width or precision over 65536 refused: '%2000000000s'") + "abc");
}

// A width or precision past the bound is refused with a warning, never allocated; the
// conversion's arguments are still consumed.
TEST_F(ZoEmit, WideWidthsAreRefused) {
  const std::string refused = "field width or precision over 65536 refused: ";
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:x/%2000000000s}|{:y/%s}", "a", "b"),
            warning(refused + "'%2000000000s'") + "|b");
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:x/%.2000000000s}|{:y/%s}", "a", "b"),
            warning(refused + "'%.2000000000s'") + "|b");
  // This number does not fit in 64 bits. It must end in the same refusal, not wrap round to a
  // small width that would be accepted.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{:x/%99999999999999999999d}|{:y/%s}", 1, "b"),
            warning(refused + "'%99999999999999999999d'") + "|b");
  // The member is still written, with an empty string, because leaving out the value after "x":
  // would break the JSON. The width comes from an argument here, so the bound has to be checked
  // after reading it too.
  EXPECT_EQ(out(ZO_STYLE_JSON, 0, "{:x/%*s}{:y/%s}", 2000000000, "a", "b"),
            "{\"x\":\"\",\"y\":\"b\"");
  // A negative width is turned positive to align left, but INT_MIN has no positive counterpart in
  // an int. It is refused like other wide values, and "a" is still consumed.
  EXPECT_EQ(text("{:x/%*s}|{:y/%s}", INT_MIN, "a", "b"), "|b");
  // Each field takes two arguments, the star's and the value. Both must be consumed after the
  // refusal, or z would not get "b". The message quotes the conversion as written, with the star
  // and not the number.
  EXPECT_EQ(out(ZO_STYLE_XML, WX, "{:x/%*d}{:y/%.*f}{:z/%s}", 2000000000, 5, -2000000000, 1.5, "b"),
            "<x>" + warning(refused + "'%*d'") + "</x><y>" + warning(refused + "'%.*f'") +
                "</y><z>b</z>");
  // The bound itself is allowed.
  EXPECT_EQ(out(ZO_STYLE_TEXT, 0, "{:x/%65536d}", 1).size(), 65536u);
}

// XML element and attribute names are valid XML names whatever the caller gives; each
// character that cannot stand in a name becomes "_".
TEST_F(ZoEmit, XmlNamesAreValid) {
  // A character that may stand in a name but not start it is kept behind an added "_": "1a"
  // becomes "_1a", and so does the combining accent cc 81. A colon is replaced because XML uses it
  // for namespaces. Some literals are split so that a following "a" is not read as another hex
  // digit of the escape.
  const struct {
    const char *name, *written;
  } names[] = {
      {"a<b", "a_b"},
      {"a>b", "a_b"},
      {"a&b", "a_b"},
      {"a\"b", "a_b"},
      {"a b", "a_b"},
      {"1a", "_1a"},
      {"-a", "_-a"},
      {".a", "_.a"},
      {"a:b", "a_b"},
      {"", "_"},
      {"\xff"
       "a",
       "_a"},
      {"a\xc3", "a_"},
      {"a\xed\xa0\x80", "a___"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xcc\x81", "a\xcc\x81"},
      {"\xcc\x81"
       "a",
       "_\xcc\x81"
       "a"},
      {"a-b.c_d9", "a-b.c_d9"},
  };
  for (const auto &n : names) {
    std::string w = n.written;
    std::string s, err;
    // With ZOF_WARN alone the warnings go to stderr, which leaves s as pure XML and lets the test
    // count them apart from the document.
    zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, ZOF_WARN, &s);
    testing::internal::CaptureStderr();
    zo_emit_field_h(h, nullptr, n.name, "%s", nullptr, "v"); // a fixed name
    zo_emit_h(h, "{a:/%s}", n.name, "v");                    // a name from an argument
    // The attribute waits for the next element to open, which is the container below. Moving this
    // call past it would put the attribute on the instance.
    zo_attr_h(h, n.name, "%s", "x");
    zo_open_container_h(h, n.name);
    zo_open_instance_h(h, n.name);
    // The finish closes what is still open, the instance first and then the container, and so
    // supplies the two end tags the expected string needs.
    zo_finish_h(h);
    err = testing::internal::GetCapturedStderr();
    zo_destroy(h);
    // An empty content is no name: the fixed field is the missing name.
    std::string fixed = *n.name ? w : "missing-field-name";
    EXPECT_EQ(s, "<" + fixed + ">v</" + fixed + "><" + w + ">v</" + w + "><" + w + " " + w +
                     "=\"x\"><" + w + "></" + w + "></" + w + ">")
        << n.name;
    // One warning per name given (value, value, attribute, container, instance).
    size_t warned = 0;
    for (size_t at = 0; (at = err.find("invalid XML name", at)) != std::string::npos; at++)
      warned++;
    // Comparing the two strings tells whether the name was valid as given. The empty name counts
    // four, since the fixed field falls back to "missing-field-name", which is itself a valid
    // name.
    EXPECT_EQ(warned, w == n.name ? 0u : *n.name ? 5u : 4u) << n.name << err;
  }
  // One units attribute a value; a second units field is content (nothing in XML).
  EXPECT_EQ(out(ZO_STYLE_XML, ZOF_UNITS, "{:v/%s}{U:a}{U:b}", "1"), "<v units=\"a\">1</v>");
  EXPECT_EQ(out(ZO_STYLE_HTML, ZOF_UNITS, "{:v/%s}{U:a}{U:b}", "1"),
            "<div class=\"line\"><div class=\"data\" data-tag=\"v\" data-units=\"a\">1</div>"
            "<div class=\"units\">b</div>");
  // JSON and HTML keep their own escaping.
  EXPECT_EQ(out(ZO_STYLE_JSON, 0, "{a:/%s}", "1 <a\"", "v"), "{\"1 <a\\\"\":\"v\"");
  EXPECT_EQ(out(ZO_STYLE_HTML, 0, "{a:/%s}", "1 <a\"", "v"),
            "<div class=\"line\"><div class=\"data\" data-tag=\"1 &lt;a&quot;\">v</div>");
}

// "warn-xml" writes a warning into the output only where it cannot break it.
TEST_F(ZoEmit, XmlWarningsOnlyWhereTheyFit) {
  const std::string msg = "field format missing format character: x%";
  // In these styles an error element would land in the middle of a member or a parameter list, so
  // the warning goes to stderr. The field b shows that rendering goes on after it.
  for (zo_style_t st : {ZO_STYLE_JSON, ZO_STYLE_SDPARAMS}) {
    testing::internal::CaptureStderr();
    std::string s = out(st, WX, "{:a/x%}{:b/%s}", "B");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), msg + "\n") << zo_style_name(st);
    EXPECT_EQ(s.find("<error>"), std::string::npos) << s;
  }
  for (zo_style_t st : {ZO_STYLE_TEXT, ZO_STYLE_XML, ZO_STYLE_HTML}) {
    testing::internal::CaptureStderr();
    std::string s = out(st, WX, "{:a/x%}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << zo_style_name(st);
    EXPECT_NE(s.find(warning(msg)), std::string::npos) << s;
  }
}

TEST_F(ZoEmit, JsonMembers) {
  auto json = [](zo_flags_t f, const char *fmt, auto... a) {
    return out(ZO_STYLE_JSON, f, fmt, a...);
  };
  // %u gives a bare number and %s a quoted string; "q" forces quotes and "n" removes them. A value
  // with an empty format becomes true. With "n" the text goes out unchecked, so "x" stands bare.
  EXPECT_EQ(json(0, "{:name/%s}{:count/%u}{q:n/%u}{:flag/}{n:raw/%s}", "abc", 3u, 4u, "x"),
            "{\"name\":\"abc\",\"count\":3,\"n\":\"4\",\"flag\":true,\"raw\":x");
  // A null string becomes the JSON null when quotes are off; otherwise it is the quoted text
  // "(null)".
  EXPECT_EQ(json(0, "{n:x/%s}{:y/%s}", nullptr, nullptr), "{\"x\":null,\"y\":\"(null)\"");
  EXPECT_EQ(json(ZOF_UNDERSCORES, "{:a-b/%d}", 1), "{\"a_b\":1");
  // A conversion letter alone does not make a number: such values are quoted.
  EXPECT_EQ(json(0, "{:a/x%d}{:b/%d.%d.%d}{:c/%f}{:d/%d.%d}{:e/%5d}", 1, 1, 2, 3, NAN, 1, 5, 7),
            "{\"a\":\"x1\",\"b\":\"1.2.3\",\"c\":\"nan\",\"d\":1.5,\"e\":7");
  // The width is dropped for JSON but the precision kept, so 1.25 prints as 1.2: the value lies
  // exactly halfway and rounds to the even digit. Hex digits are quoted because "f" is not a JSON
  // number.
  EXPECT_EQ(json(0, "{:v/%5.1f}{:x/%x}{:e/%e}", 1.25, 15, 1.0),
            "{\"v\":1.2,\"x\":\"f\",\"e\":1.000000e+00");
  EXPECT_EQ(json(0, "{L:label}{D:-}{T:title}{:a/%d}\n", 1), "{\"a\":1");
  EXPECT_EQ(json(0, "{W:careful}{E:bad/%d}", 3),
            "{\"__warning\": {\"message\":\"careful\"}\n, \"__error\": {\"message\":\"bad\"}\n");

  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_JSON, ZOF_PRETTY, &s);
  zo_open_container_h(h, "top");
  // Neighbouring "l" fields of one name share an array. It opens at the first item and closes when
  // b, a field of another name, arrives, so no explicit list calls are needed.
  zo_emit_h(h, "{:a/%d}{l:item/%s}{l:item/%s}{:b/%s}", 1, "x", "y", "z");
  zo_finish_h(h);
  zo_destroy(h);
  EXPECT_EQ(s, "{\n  \"top\": {\n    \"a\": 1,\n    \"item\": [\n      \"x\",\n      \"y\"\n"
               "    ],\n    \"b\": \"z\"\n  }\n}\n");
}

TEST_F(ZoEmit, XmlValues) {
  EXPECT_EQ(out(ZO_STYLE_XML, ZOF_PRETTY, "{:size/%d}", 5), "<size>5</size>\n");
  EXPECT_EQ(out(ZO_STYLE_XML, ZOF_KEYS, "{k:name/%s}{:v/%d}", "n", 1),
            "<name key=\"key\">n</name><v>1</v>");
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{L:Label}{D::}{:a/%d}", 1), "<a>1</a>");
  // A value without a name still needs an element. The warning names it by its format, since it
  // has no name to show.
  EXPECT_EQ(out(ZO_STYLE_XML, WX, "{:/%d}", 1),
            warning("missing field name: %d") + "<missing-field-name>1</missing-field-name>");

  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, ZOF_UNITS, &s);
  // The attribute is stored until the next value and then used up: size carries it and n does not.
  // Its text is formatted first and escaped afterwards, so the quotes become &quot;.
  zo_attr_h(h, "note", "say \"%s\"", "hi");
  // A units field follows its value in the format but ends up in that value's start tag, so it is
  // inserted back into text already buffered. It comes after the attributes that are already
  // there.
  zo_emit_h(h, "{:size/%d}{Uw:bytes}{:n/%d}{U:/%s}", 5, 6, "pkts");
  zo_flush_h(h);
  zo_destroy(h);
  EXPECT_EQ(s, "<size note=\"say &quot;hi&quot;\" units=\"bytes\">5</size>"
               "<n units=\"pkts\">6</n>");
  // Without "units" the units field is a content field (nothing in XML, shown in text).
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{:size/%d}{U:bytes}", 5), "<size>5</size>");
  EXPECT_EQ(text("{:size/%d}{Uw:bytes}", 5), "5 bytes");
}

TEST_F(ZoEmit, SdparamsAndEncoder) {
  EXPECT_EQ(out(ZO_STYLE_SDPARAMS, 0, "{L:x}{:a/%d}{:b/%s}", 1, "v"), "a=\"1\" b=\"v\" ");

  // Static, so that the lambda below can use it without capturing; a capturing lambda would not
  // convert to the plain function pointer of the encoder. The clear keeps calls from a repeated
  // run out of the comparison.
  static std::vector<std::string> ops;
  ops.clear();
  auto enc = [](zo_handle_t *, unsigned op, const char *name, const char *value, void *) {
    // name and value may be null, and adding a null pointer to a std::string is undefined, hence
    // the "-" in their place.
    ops.push_back(std::string(zo_encoder_op_name(op)) + " " + (name ? name : "-") + " " +
                  (value ? value : "-"));
    return 0;
  };
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &s);
  zo_set_encoder(h, enc);
  // Values that would be quoted arrive as "string" and the others as "content"; "q" turns c into a
  // string although it is formatted as a number. The display-only field and the label do not reach
  // the encoder, and s stays empty because the encoder replaces the text output.
  zo_emit_h(h, "{:a/%d}{:b/%s}{q:c/%x}{:d/%p}{:e/}{d:f/%d}{L:g}", 1, "two", 255,
            reinterpret_cast<void *>(0x10), 9);
  zo_destroy(h);
  EXPECT_EQ(ops, (std::vector<std::string>{"content a 1", "string b two", "string c ff",
                                           "content d 0x10", "content e "}));
  EXPECT_EQ(s, "");
}

TEST_F(ZoEmit, HtmlFields) {
  auto html = [](zo_flags_t f, const char *fmt, auto... a) {
    return out(ZO_STYLE_HTML, f, fmt, a...);
  };
  // The line div opens with the first content and is closed by the newline in the format, so the
  // last "</div>" here answers to "\n". Formats without a newline leave it open.
  EXPECT_EQ(html(0, "{L:Name}{D::} {:name/%s}\n", "a<b"),
            "<div class=\"line\"><div class=\"label\">Name</div><div class=\"decoration\">:</div>"
            "<div class=\"text\"> </div><div class=\"data\" data-tag=\"name\">a&lt;b</div></div>");
  EXPECT_EQ(html(ZOF_PRETTY, "\n"), "<div class=\"line\">\n</div>\n");
  EXPECT_EQ(html(0, "100%% {N:50%%}"),
            "<div class=\"line\"><div class=\"text\">100% </div><div class=\"note\">50%</div>");
  EXPECT_EQ(html(ZOF_UNITS | ZOF_KEYS, "{k:size/%d}{U:bytes}", 5),
            "<div class=\"line\"><div class=\"data\" data-tag=\"size\" data-units=\"bytes\" "
            "data-key=\"key\">5</div>");
  // A humanized value keeps its exact number in data-number, so 1536 can still be read when 1.5K
  // is displayed.
  EXPECT_EQ(html(0, "{h,hn-decimal:size/%llu}", 1536ULL),
            "<div class=\"line\"><div class=\"data\" data-tag=\"size\" data-number=\"1536\">"
            "1.5K</div>");
  EXPECT_EQ(html(0, "{T:Title}{T:/%s}", "T2"),
            "<div class=\"line\"><div class=\"title\">Title</div><div class=\"title\">T2</div>");

  // Each entry holds a name, a type and a help text. A null help leaves out data-help and keeps
  // the type, as "out" shows.
  static const zo_info_t info[] = {{"in", "number", "packets in"}, {"out", "number", nullptr}};
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_HTML, ZOF_INFO | ZOF_XPATH, &s);
  zo_set_info(h, info, 2);
  zo_set_leading_xpath(h, "/lead");
  zo_open_container_h(h, "top");
  zo_open_list_h(h, "items");
  zo_open_instance_h(h, "item");
  // Key values are collected as they are emitted and become predicates on the paths of later
  // fields. The keys themselves get plain paths; in and out get [name=...][id='7']. Quotes in a
  // key are escaped inside the path, though the element's text leaves them alone. The list name
  // does not appear in the path.
  zo_emit_h(h, "{k:name/%s}{k:id/%d}{:in/%d}{:out/%d}\n", "a'b\"", 7, 1, 2);
  zo_finish_h(h);
  zo_destroy(h);
  EXPECT_EQ(
      s, "<div class=\"line\">"
         "<div class=\"data\" data-tag=\"name\" data-xpath=\"/lead/top/item/name\">a'b\"</div>"
         "<div class=\"data\" data-tag=\"id\" data-xpath=\"/lead/top/item/id\">7</div>"
         "<div class=\"data\" data-tag=\"in\" data-xpath=\"/lead/top/item[name='a&apos;b&quot;']"
         "[id='7']/in\" data-type=\"number\" data-help=\"packets in\">1</div>"
         "<div class=\"data\" data-tag=\"out\" data-xpath=\"/lead/top/item[name='a&apos;b&quot;']"
         "[id='7']/out\" data-type=\"number\">2</div></div>");
}

TEST_F(ZoEmit, Colors) {
  auto colored = [](zo_style_t st, const char *fmt, auto... a) {
    std::string s;
    zo_handle_t *h = zo_test_handle(st, ZOF_UTF8 | ZOF_WARN | ZOF_WARN_XML, &s);
    zo_set_flags(h, ZOF_COLOR);
    zo_emit_h(h, fmt, a...);
    zo_flush_h(h);
    zo_destroy(h);
    return s;
  };
  // Each field sends just what changes: red is 31, then bold and blue are 1;34. Dropping bold goes
  // through a full reset, so the blue has to be sent again, giving 0;34.
  EXPECT_EQ(colored(ZO_STYLE_TEXT, "{C:fg-red}x{C:bold,fg-blue}y{C:no-bold}z{C:reset}."),
            "\033[31mx\033[1;34my\033[0;34mz\033[0m.");
  // Empty content acts as a reset, and a space after the comma is accepted. "normal" clears the
  // underline but keeps the green background, hence 0;42 at the end.
  EXPECT_EQ(
      colored(ZO_STYLE_TEXT, "{C:/%s}a{C:}b{C:underline, bg-green}c{C:normal}", "inverse,fg-white"),
      "\033[7;37ma\033[0mb\033[4;42mc\033[0;42m");
  EXPECT_EQ(colored(ZO_STYLE_TEXT, "{C:blink}x"),
            warning("unknown color/effect string detected: 'blink'") + "x");
  // HTML writes nothing for the color field itself; the state is kept and added as classes to the
  // divs that follow. Inverse swaps the two colors: red moves to the background, and the
  // foreground, which had no background color to take over, becomes "inverse".
  EXPECT_EQ(
      colored(ZO_STYLE_HTML, "{C:bold,fg-red}{:a/%d}{C:inverse}{L:b}", 1),
      "<div class=\"line\"><div class=\"data effect-bold color-fg-red\" data-tag=\"a\">1</div>"
      "<div class=\"label effect-bold effect-inverse color-fg-inverse color-bg-red\">b</div>");
  // Not active: nothing is written, the arguments are still consumed.
  EXPECT_EQ(text("{C:/%s}x{:a/%s}", "fg-red", "y"), "xy");
  EXPECT_EQ(colored(ZO_STYLE_XML, "{C:fg-red}{:a/%d}", 1), "<a>1</a>");
}

TEST_F(ZoEmit, Anchors) {
  // A positive width pads on the left and a negative one on the right: "abc" in 10 columns gets
  // seven spaces.
  EXPECT_EQ(text("{[:10}{:a/%s}{]:}|", "abc"), "       abc|");
  EXPECT_EQ(text("{[:-10}{:a/%s}{]:}|", "abc"), "abc       |");
  EXPECT_EQ(text("{[:/%d}{:a/%s}{]:}|", 6, "abc"), "   abc|");
  // The width may stand at the closing anchor instead and may be written in hex: 0x5 less two
  // columns leaves three spaces.
  EXPECT_EQ(text("{[:}{:a/%s}{]:0x5}|", "ab"), "   ab|");
  // The width is a minimum; longer content is not cut.
  EXPECT_EQ(text("{[:4}{:a/%s}{]:}|", "abcdef"), "abcdef|");
  // Padding counts columns: the three letters take five bytes but three columns, so three spaces
  // are added.
  EXPECT_EQ(text("{[:6}\xc3\xa9t\xc3\xa9{]:}|"), "   \xc3\xa9t\xc3\xa9|");
  // The width is checked when the anchor closes, so the text comes first and stays unpadded. An
  // unreadable width, as in the next case, is reported at the opening anchor, ahead of the text.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{[:9000}x{]:}"),
            "x" + warning("width over 8192 are not supported"));
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{[:1x}x{]:}"), warning("invalid width for anchor: '1x'") + "x");
  // An anchor's width must come from an integer conversion. The argument of the wrong one is
  // stepped over all the same, so a still gets 5.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{[:/%s}x{]:}{:a/%d}", "7", 5),
            warning("invalid width format: '%s'") + "x5");
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "x{]:}"), "x" + warning("no start anchor"));
  // Anchors do not nest. The second start replaces the first, and its width of 3 pads "x" with two
  // spaces.
  EXPECT_EQ(out(ZO_STYLE_TEXT, WX, "{[:3}{[:3}x{]:}"),
            warning("the anchor already recording is discarded") + "  x");
  EXPECT_EQ(out(ZO_STYLE_HTML, 0, "{[:4}{:a/%s}{]:}", "ab"),
            "<div class=\"line\"><div class=\"padding\">  </div>"
            "<div class=\"data\" data-tag=\"a\">ab</div>");
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{[:4}{:a/%s}{]:}", "ab"), "<a>ab</a>");
}

TEST_F(ZoEmit, Humanize) {
  // 1536 / 1024 is 1.5, which rounds to 2 without hn-decimal. With hn-1000 the step is 1000 and
  // the suffix a small "k".
  EXPECT_EQ(text("{h:size/%llu}", 1536ULL), "2K");
  EXPECT_EQ(text("{h,hn-decimal:size/%llu}", 1536ULL), "1.5K");
  EXPECT_EQ(text("{h,hn-space:size/%llu}", 1536ULL), "2 K");
  EXPECT_EQ(text("{h,hn-1000:size/%llu}", 1000ULL), "1k");
  EXPECT_EQ(text("{h:size/%llu}", 999ULL), "999");
  EXPECT_EQ(text("{h:size/%llu}", 0ULL), "0");
  EXPECT_EQ(text("{h:size/%s}", "abc"), "abc");
  // A field leaves negative numbers as they are, whereas a direct call to zo_humanize_number below
  // scales them.
  EXPECT_EQ(text("{h:size/%d}", -2048), "-2048");
  // The largest 64-bit value divided by 2^60 is just under 16. It has to be read as unsigned,
  // since as a signed number it would be -1.
  EXPECT_EQ(text("{h,hn-decimal:size/%llu}", 18446744073709551615ULL), "16E");
  EXPECT_EQ(out(ZO_STYLE_TEXT, ZOF_NO_HUMANIZE, "{h:size/%llu}", 1536ULL), "1536");
  EXPECT_EQ(out(ZO_STYLE_XML, 0, "{h:size/%llu}", 1536ULL), "<size>1536</size>");
  // The emit result counts the humanized text.
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, ZOF_COLUMNS, &s);
  // With ZOF_COLUMNS the result is a number of columns: three for "ab " and two for "2K". In the
  // next call the padded field gives six, and "|" and the two-byte letter one each, making 8.
  EXPECT_EQ(zo_emit_h(h, "ab {h:size/%llu}", 1536ULL), 5);
  EXPECT_EQ(zo_emit_h(h, "{:a/%-6s}|\xc3\xa9", "x"), 8);
  zo_destroy(h);

  char buf[16];
  // The result is the length of the text, seven characters for "-1.5 KB". A scale of 1 asks for
  // one step of 1024.
  EXPECT_EQ(zo_humanize_number(buf, sizeof(buf), -1536, "B", 1, ZO_HN_DECIMAL), 7);
  EXPECT_STREQ(buf, "-1.5 KB");
  // Failures return -1: a scale of 7 lies past E, the sixth step, a three-byte buffer is refused
  // even for the single digit 5, and a scale cannot be negative.
  EXPECT_EQ(zo_humanize_number(buf, sizeof(buf), 5, "", 7, 0), -1);
  EXPECT_EQ(zo_humanize_number(buf, 3, 5, "", 0, 0), -1);
  EXPECT_EQ(zo_humanize_number(buf, sizeof(buf), 5, "", -1, 0), -1);
}

TEST_F(ZoEmit, RetainParsesOnce) {
  static const char fmt[] = "{,foo:x}";
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, WX, &s);
  // The warning is a probe: it is raised while the format is parsed, so each copy in s stands for
  // one parse. "b" without a warning shows that the stored parse was used.
  const std::string w = warning("unknown keyword ignored: 'foo'");
  zo_emit_hf(h, ZOEF_RETAIN, fmt, "a");
  zo_emit_hf(h, ZOEF_RETAIN, fmt, "b");
  zo_flush_h(h);
  EXPECT_EQ(s, w + "ab");
  s.clear();
  // Dropping the entry makes the next retaining call parse again. The call for "d" then parses
  // once more although an entry exists, because it does not pass ZOEF_RETAIN.
  zo_retain_clear(fmt);
  zo_emit_hf(h, ZOEF_RETAIN, fmt, "c");
  zo_emit_hf(h, 0, fmt, "d"); // not asked to retain: parsed again
  zo_flush_h(h);
  EXPECT_EQ(s, w + "c" + w + "d");
  s.clear();
  // The handle flag outranks the per-call ZOEF_RETAIN, so "e" is parsed and warned about anew.
  zo_set_flags(h, ZOF_RETAIN_NONE);
  zo_emit_hf(h, ZOEF_RETAIN, fmt, "e");
  zo_flush_h(h);
  EXPECT_EQ(s, w + "e");
  zo_retain_clear_all();
  zo_destroy(h);
}

// The callback has no context argument, so its record has to be a global. The test clears it
// before use.
std::vector<std::string> simplify_calls;
void simplify_cb(const char *content, size_t len, int plural) {
  // The content is given by pointer and length, so len must be used instead of looking for a
  // terminator.
  simplify_calls.push_back(std::string(content, len) + (plural ? "/p" : ""));
}

TEST_F(ZoEmit, SimplifyFormat) {
  simplify_calls.clear();
  // The result drops display formats, most modifiers' effects aside, and the whole "{G:dom}"
  // field, while "{{x}}" keeps its doubled braces. The string belongs to the caller, who releases
  // it with zo_free.
  char *s = zo_simplify_format(nullptr, "{Lwc:Free}{:free/%u} {G:dom}{{x}}{gp:item,items}\n", 0,
                               simplify_cb);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "{L:Free}{:free} {{x}}{:item,items}\n");
  zo_free(s);
  // Asking for numbers gives each field its position. The text "x" takes none here, so the title
  // is 3; with a number already in the format, as in the next case, text is counted and the title
  // becomes 5.
  s = zo_simplify_format(nullptr, "{Lg:a}{:b}x{Tgp:d,e}{G:}", 1, simplify_cb);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "{L1:a}{2:b}x{T3:d,e}");
  zo_free(s);
  // Numbers given in the format: every piece already has its position.
  s = zo_simplify_format(nullptr, "{Lg:a}{:b}{3:c}x{T:d}", 1, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "{L1:a}{2:b}{3:c}x{T5:d}");
  zo_free(s);
  EXPECT_EQ(simplify_calls, (std::vector<std::string>{"a", "d,e/p"}));
  // A format that does not parse gives a null result, so there is nothing to free.
  EXPECT_EQ(zo_simplify_format(nullptr, "{VL:x}", 0, nullptr), nullptr);
}

TEST_F(ZoEmit, EmitField) {
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, WX, &s);
  // The two format arguments are display and encoding: with the first null, XML uses the second. A
  // null role string, as in the next call, means a plain value.
  EXPECT_EQ(zo_emit_field_h(h, "k", "id", nullptr, "%s", "x"), 0);
  EXPECT_EQ(zo_emit_field_h(h, nullptr, "size", "%d", nullptr, 5), 0);
  // The modifier is rejected before anything is rendered, so the call returns -1, and the message
  // identifies the field by its content.
  EXPECT_EQ(zo_emit_field_h(h, "Lz", "label", nullptr, nullptr), -1);
  zo_flush_h(h);
  zo_destroy(h);
  EXPECT_EQ(s, "<id>x</id><size>5</size>" +
                   warning("field descriptor uses unknown modifier: 'label'"));
}

TEST_F(ZoEmit, WhenOutputIsWritten) {
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, ZOF_FLUSH_LINE, &s);
  zo_emit_h(h, "a\nb");
  EXPECT_EQ(s, "a\n"); // the line end flushed; "b" waits
  zo_clear_flags(h, ZOF_FLUSH_LINE);
  std::string big(7700, 'x');
  // The waiting "b" and these 7700 characters pass the limit together, so both are written: 2 + 1
  // + 7700.
  zo_emit_h(h, "{:a/%s}", big.c_str());
  EXPECT_EQ(s.size(), 2 + 1 + big.size()); // more than 7680 bytes buffered: written out
  zo_emit_h(h, "{[:3}c");
  // The padding has to go in front of the recorded text once its width is known. Writing the
  // buffer out earlier would leave no place for it, so the size limit is ignored until the anchor
  // closes.
  EXPECT_EQ(zo_emit_h(h, "{:a/%s}", big.c_str()), 0);
  EXPECT_EQ(s.size(), 3 + big.size()); // not while an anchor records
  zo_emit_h(h, "{]:}");
  zo_destroy(h);
}

TEST_F(ZoEmit, DumpFields) {
  // The zeroed third entry ends the array: the dump takes no count and stops at a field type of 0.
  zo_field_info_t f[3] = {};
  f[0].zfi_ftype = 'V';
  f[0].zfi_flags = 0x80;
  f[0].zfi_content = "name";
  f[0].zfi_clen = 4;
  f[0].zfi_format = "%s";
  f[0].zfi_flen = 2;
  f[1].zfi_ftype = '\n';
  f[1].zfi_fnum = 2;
  testing::internal::CaptureStdout();
  zo_dump_fields(f);
  // The dump goes through stdio, so the buffer is flushed before the captured text is read. The
  // type is shown as a character and in decimal, 86 for "V"; the newline type prints as a blank
  // and 10.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0(0): 80 [V/86] [name] [%s] []\n1(2): 0 [ /10] [] [] []\n");
}

TEST_F(ZoEmit, MessageDomainIsDropped) {
  // The domain field writes nothing but takes "d2" through its format, which leaves "v" for a.
  EXPECT_EQ(text("{G:dom}{G:/%s}{:a/%s}", "d2", "v"), "v");
}

// Diagnostics in the output

template <typename F> std::string capture(zo_style_t style, zo_flags_t flags, F f) {
  std::string s;
  zo_handle_t *h = zo_test_handle(style, flags, &s);
  // Unlike out(), this takes a callable, so it can run calls other than zo_emit_h on the handle;
  // flush and destroy follow in the same order.
  f(h);
  zo_flush_h(h);
  zo_destroy(h);
  return s;
}

TEST_F(ZoEmit, Messages) {
  auto msg = [](zo_style_t st, zo_flags_t f, int code, const char *fmt) {
    // The argument holds a "%" to show that it is not read as a format once it has been inserted.
    return capture(st, f, [&](zo_handle_t *h) { zo_message_hc(h, code, fmt, "a%b"); });
  };
  // A newline is added when the format has none, and a code above 0 puts the system's error text
  // before it. A format that ends in a newline gets neither, as the third case shows.
  EXPECT_EQ(msg(ZO_STYLE_TEXT, 0, 0, "done %s"), "done a%b\n");
  EXPECT_EQ(msg(ZO_STYLE_TEXT, 0, ENOENT, "done %s"), "done a%b: No such file or directory\n");
  EXPECT_EQ(msg(ZO_STYLE_TEXT, 0, ENOENT, "done %s\n"), "done a%b\n");
  EXPECT_EQ(msg(ZO_STYLE_XML, 0, 0, "<%s>"), "<message>&lt;a%b&gt;\n</message>");
  EXPECT_EQ(msg(ZO_STYLE_XML, ZOF_PRETTY, ENOENT, "x"),
            "  <message>x: No such file or directory\n</message>\n");
  // A message has no place as a JSON member, so nothing is written.
  EXPECT_EQ(msg(ZO_STYLE_JSON, 0, 0, "done"), "");
  EXPECT_EQ(msg(ZO_STYLE_HTML, 0, 0, "file %s"),
            "<div class=\"line\"><div class=\"message\">file a%b\n</div></div>");
  EXPECT_EQ(msg(ZO_STYLE_TEXT, 0, 0, ""), "");
}

TEST_F(ZoEmit, Errors) {
  auto err = [](zo_style_t st) {
    return capture(st, 0, [](zo_handle_t *h) { zo_error_h(h, "bad %s %d", "<x>", 3); });
  };
  EXPECT_EQ(err(ZO_STYLE_XML), "<error><message>bad &lt;x&gt; 3</message></error>");
  // The error is written as a member of the still open object, with its own trailing newline,
  // while text in XML and HTML is escaped.
  EXPECT_EQ(err(ZO_STYLE_JSON), "{\"error\": {\"message\":\"bad <x> 3\"}\n");
  EXPECT_EQ(err(ZO_STYLE_HTML),
            "<div class=\"line\"><div class=\"error\">bad &lt;x&gt; 3</div></div>");
  EXPECT_EQ(err(ZO_STYLE_SDPARAMS), "");
}

TEST_F(ZoEmit, EmitWarnings) {
  zo_set_program("prog");
  auto warn = [](zo_style_t st, int code) {
    // The format is rendered twice from the same arguments: once whole, as the message, and once
    // as separate fields. That is why "a%b" appears both in message and in file.
    return capture(st, 0,
                   [&](zo_handle_t *h) { zo_emit_warn_hc(h, code, "{:file/%s} missing", "a%b"); });
  };
  // A code of -1 means no system error, so there is no "error" member. ENOENT adds one after the
  // fields.
  EXPECT_EQ(warn(ZO_STYLE_JSON, -1), "{\"__warning\": {\"program\":\"prog\",\"message\":\"a%b "
                                     "missing\",\"file\":\"a%b\"}");
  EXPECT_EQ(warn(ZO_STYLE_JSON, ENOENT),
            "{\"__warning\": {\"program\":\"prog\",\"message\":\"a%b missing\",\"file\":\"a%b\","
            "\"error\":\"No such file or directory\"}");
  EXPECT_EQ(warn(ZO_STYLE_XML, -1), "<__warning><program>prog</program><message>a%b missing"
                                    "</message><file>a%b</file></__warning>");
  EXPECT_EQ(warn(ZO_STYLE_TEXT, ENOENT), "prog: a%b missing: No such file or directory\n");
  EXPECT_EQ(warn(ZO_STYLE_TEXT, EFTYPE), "prog: a%b missing: Inappropriate file type or format\n");
  // A null format is accepted and writes nothing, not even the program name.
  EXPECT_EQ(capture(ZO_STYLE_XML, 0, [](zo_handle_t *h) { zo_emit_warn_hc(h, -1, nullptr); }), "");
  zo_set_program(nullptr);
}

} // namespace
