// Containers, lists, instances, markers and the transition table, per style.
#include "zo_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// One table row: a script run on a fresh handle, and the exact text expected from it.
struct StackCase {
  const char *what;
  zo_style_t style;
  zo_flags_t flags;
  // Steps separated by semicolons. In the scripts oc/cc open and close a container, ol/cl a list,
  // oi/ci an instance, oll/cll a leaf list and om/cm a marker; a close may leave out the name.
  const char *script;
  // Compared byte for byte, so missing closing text here means that the script left levels open.
  const char *out;
  const char *err; // expected standard error (warnings)
};

class ZoStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(ZoStack, WritesExactly) {
  const StackCase &c = GetParam();
  std::string out;
  // The expected warnings start directly with their message, so no program name may be set.
  zo_set_program(nullptr);
  zo_handle_t *h = zo_test_handle(c.style, c.flags, &out);
  // Started after the handle exists and ended right after the last write, so that just the
  // warnings of the script are compared.
  testing::internal::CaptureStderr();
  zo_test_run(h, c.script);
  // Scripts without "finish" leave their text in the handle's buffer; this brings it to out before
  // the comparison.
  zo_write_out(h);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, c.out) << c.what;
  EXPECT_EQ(err, c.err) << c.what;
  zo_destroy(h);
}

constexpr zo_flags_t P = ZOF_PRETTY, W = ZOF_WARN;

// Take "oc top; oi item; oi item; cc top; finish" in JSON. The first oi opens list item and
// instance item, which gives "item": [{. The second closes the instance and opens the next, giving
// }, {. The named close then searches down to top and closes instance, list and container, and
// finish adds the outer brace. Rows that expect a warning need W, because handle warnings are
// silent without it.
const StackCase stack_cases[] = {
    // JSON top level
    {"json empty document", ZO_STYLE_JSON, 0, "finish", "{ }\n", ""},
    {"json no-top empty", ZO_STYLE_JSON, ZOF_NO_TOP, "finish", "", ""},
    {"json container", ZO_STYLE_JSON, 0, "oc top; cc top; finish", "{\"top\": {}\n}\n", ""},
    {"json pretty container", ZO_STYLE_JSON, P, "oc top; cc top; finish",
     "{\n  \"top\": {\n\n  }\n}\n", ""},
    {"json instances make a list", ZO_STYLE_JSON, 0, "oc top; oi item; oi item; cc top; finish",
     "{\"top\": {\"item\": [{}, {}]}\n}\n", ""},
    {"json pretty instances", ZO_STYLE_JSON, P, "oc top; oi item; oi item; cc top; finish",
     "{\n  \"top\": {\n    \"item\": [\n      {\n\n      },\n      {\n\n      }\n    ]\n  }\n}\n",
     ""},
    {"json siblings", ZO_STYLE_JSON, 0, "ol a; cl a; ol b; cl b; oc c; cc c; finish",
     "{\"a\": [], \"b\": [], \"c\": {}\n}\n", ""},
    {"json version", ZO_STYLE_JSON, 0, "version 1.2; oc top; cc top; finish",
     "{\"__version\": \"1.2\", \"top\": {}\n}\n", ""},
    {"json version with quote ignored", ZO_STYLE_JSON, 0, "version a\"b; oc top; cc top; finish",
     "{\"top\": {}\n}\n", ""},
    {"json pretty version", ZO_STYLE_JSON, P, "version 2; oc t; cc t; finish",
     "{\n  \"__version\": \"2\", \n  \"t\": {\n\n  }\n}\n", ""},
    {"json finish closes open levels", ZO_STYLE_JSON, 0, "oc a; ol b; oi c; finish",
     "{\"a\": {\"b\": [{}]}\n}\n", ""},
    {"json documents in a row", ZO_STYLE_JSON, 0,
     "oc a; cc a; finish; ocd a; cc; finish; version 2.1; oc top; cc top; finish",
     "{\"a\": {}\n}\n{\"a\": {}\n}\n{\"__version\": \"2.1\", \"top\": {}\n}\n", ""},
    {"json no-top container", ZO_STYLE_JSON, ZOF_NO_TOP, "oc a; cc a; finish", "\"a\": {}\n", ""},
    {"json not-first", ZO_STYLE_JSON, ZOF_NO_TOP | ZOF_NOT_FIRST, "oc a; cc a", ", \"a\": {}\n",
     ""},
    {"json names escaped", ZO_STYLE_JSON, 0, "oc a\"b; finish", "{\"a\\\"b\": {}\n}\n", ""},
    {"json leaf list opened by value, closed by plain value", ZO_STYLE_JSON, 0,
     "oc top; ell v; emit x; cc top; finish", "{\"top\": {\"v\": []}\n}\n", ""},
    {"json value closes an open list", ZO_STYLE_JSON, 0, "ol l; emit x; oc c; finish",
     "{\"l\": [], \"c\": {}\n}\n", ""},

    // XML
    {"xml instances", ZO_STYLE_XML, 0, "oc top; oi item; oi item; cc top; finish",
     "<top><item></item><item></item></top>", ""},
    {"xml pretty", ZO_STYLE_XML, P, "oc top; oi item; oi item; cc top; finish",
     "<top>\n  <item>\n  </item>\n  <item>\n  </item>\n</top>\n", ""},
    {"xml attributes go into the next element", ZO_STYLE_XML, 0,
     "attr a x\"y; attr b 1; oc top; oc in; cc in; cc top",
     "<top a=\"x&quot;y\" b=\"1\"><in></in></top>", ""},
    {"xml version attribute", ZO_STYLE_XML, 0, "version 3; oi it; ci it", "<it version=\"3\"></it>",
     ""},
    {"xml names made valid", ZO_STYLE_XML, W, "oc a<b; cc", "<a_b></a_b>",
     "invalid XML name 'a<b' written as 'a_b'\n"},

    // Styles without level output
    {"text", ZO_STYLE_TEXT, P, "oc top; oi i; cc top; finish", "", ""},
    {"html", ZO_STYLE_HTML, P, "oc top; oi i; cc top; finish", "", ""},
    {"sdparams", ZO_STYLE_SDPARAMS, 0, "oc top; oi i; cc top; finish", "", ""},

    // Markers
    {"close of an outer container fails at the marker", ZO_STYLE_XML, W,
     "oc top; om m; oc inner; cc top", "<top><inner>",
     "close (zo_close_container) fails at marker 'm'; not found 'top'\n"},
    {"marker refuses the close below it", ZO_STYLE_XML, W, "oc top; om m; cc top", "<top>",
     "marker 'm' prevents transition from open_container to close_container\n"},
    {"close_marker closes what was opened after it", ZO_STYLE_XML, 0,
     "oc top; om m; oc a; oc b; cm m; cc top", "<top><a><b></b></a></top>", ""},
    {"nameless close stops at the marker", ZO_STYLE_XML, W, "oc top; om m; oc a; cl; cc top",
     "<top><a></a></top>", "close stops at marker 'm'\n"},
    {"marker keeps the json separator", ZO_STYLE_JSON, 0, "oc a; cc a; om m; oc b; cm m; oc c",
     "{\"a\": {}\n, \"b\": {}, \"c\": {", ""},
    {"instance at a marker opens a new list", ZO_STYLE_JSON, 0, "oi i; om m; oi i; cm m",
     "{\"i\": [{\"i\": [{}]", ""},
    {"marker refuses closing a list around it", ZO_STYLE_XML, W, "ol l; om m; oc c", "",
     "marker 'm' prevents transition from open_list to open_container\n"},

    // Warnings (handle warnings: only with "warn")
    {"close_instance at init", ZO_STYLE_XML, W, "ci x", "",
     "zo_close_instance ignored when called from initial state ('x')\n"},
    {"close_instance at init without warn", ZO_STYLE_XML, 0, "ci x", "", ""},
    {"close_leaf_list at init", ZO_STYLE_XML, W, "cll", "",
     "zo_close_leaf_list ignored when called from initial state ('(unknown)')\n"},
    {"close with empty stack", ZO_STYLE_XML, W, "cc x", "", "close with empty stack: 'x'\n"},
    {"ignore-close", ZO_STYLE_XML, W | ZOF_IGNORE_CLOSE, "cc x", "", ""},
    {"no match", ZO_STYLE_XML, W, "oc top; cc nope; cc top", "<top></top>",
     "zo_close_container can't find match for 'nope'\n"},
    {"marker not found", ZO_STYLE_XML, W, "cm x", "", "zo_marker can't find match for 'x'\n"},
    {"incorrect close leaves the stack", ZO_STYLE_XML, W, "oc top; oi item; ci other; ci item",
     "<top><item></item>", "incorrect close: 'other' .vs. 'item'\n"},
    {"null container name", ZO_STYLE_XML, W, "oc; cc", "<failure></failure>",
     "NULL passed for container name\n"},
    {"null list name in json", ZO_STYLE_JSON, W, "ol; cl", "{\"failure\": []",
     "NULL passed for list name\n"},
    {"missing name without dtrt", ZO_STYLE_XML, W, "depth 1; cc", "</failure>",
     "missing name without 'dtrt' mode\n"},
    {"warnings silent without warn", ZO_STYLE_XML, 0,
     "cc x; oc top; om m; oc inner; cc top; cm nope; oc; ci x", "<top><inner><failure>", ""},

    // Transitions asked for by values
    {"values open and close leaf lists", ZO_STYLE_JSON, 0,
     "oc top; leaf v; leaf v; val x; leaf w; cc top; finish",
     "{\"top\": {\"v\": [], \"w\": []}\n}\n", ""},
    {"a value closes a list", ZO_STYLE_JSON, 0, "ol l; val x; key k; finish", "{\"l\": []}\n", ""},
    {"key after a value", ZO_STYLE_XML, W, "oc t; val a; key k; key k", "<t>",
     "key field emitted after normal value field: 'k'\nkey field emitted after normal value "
     "field: 'k'\n"},
    {"marker refuses the value that would close its leaf list", ZO_STYLE_JSON, W,
     "oc t; leaf v; om m; val x", "{\"t\": {\"v\": [",
     "marker 'm' prevents transition from open_leaf_list to emit\n"},

    // zo_set_depth continues an outer document
    {"set_depth indents", ZO_STYLE_XML, P, "depth 2; oc a; cc a; finish", "    <a>\n    </a>\n",
     ""},
};

// No name generator is given, so GoogleTest numbers the cases by position and a row inserted in
// the middle renumbers those after it. The text in "what" is what identifies a failed row.
INSTANTIATE_TEST_SUITE_P(Cases, ZoStack, ::testing::ValuesIn(stack_cases));

// The refused close must leave the stack usable: once the marker is closed, the same close of top
// succeeds and the depth is back to 0.
TEST(ZoStack, MarkerRefusalReturnsMinusOne) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, 0, &out);
  EXPECT_EQ(zo_test_run(h, "oc top; om m; cc top"), -1);
  EXPECT_EQ(zo_test_run(h, "cm m; cc top"), 0);
  EXPECT_EQ(h->zh_depth, 0);
  zo_destroy(h);
}

// Every cell of the transition table, in JSON: the output of the step and the stack after it.
// Closes pass no name (searched closes take the nearest frame of their kind).
const char *const row_setup[] = {"", "oc t; ol l; oi i; oc a", "oc t; ol l; oi i; ol b",
                                 "oc t; ol l; oi i", "oc t; ol l; oi i; oll v"};
// Also the text of zo_state_name for each row, since MarkerRefusals builds its expected warnings
// from it. The order is that of the rows in zo_table.
const char *const row_name[] = {"init", "open_container", "open_list", "open_instance",
                                "open_leaf_list"};
// One step per table column, in the order of zo_columns. Opens use the name n, which doesn't occur
// in the setups, so a new frame is easy to tell in the path.
const char *const col_op[] = {"oc n", "cc",    "ol n", "cl",     "oi n",
                              "ci",   "oll n", "cll",  "emit n", "ell n"};
// The state names for the same columns, again as the warnings print them.
const char *const col_name[] = {
    "open_container", "close_container", "open_list",       "close_list", "open_instance",
    "close_instance", "open_leaf_list",  "close_leaf_list", "emit",       "emit_leaf_list"};

// Each entry is the step's output, a bar, and the names of the frames left, from the bottom up.
// Row open_list, column open_container starts at t/l/i/b: list b is closed with "]", then ', "n":
// {' opens n, leaving t/l/i/n. Row open_container, column close_list starts at t/l/i/a: the search
// finds list l and closes a, i and l, which gives "}}]" and leaves t. A lone bar means no output
// and an empty stack.
const char *const cells[5][10] = {
    {"\"n\": {|n", "|", "\"n\": [|n", "|", "\"n\": [{|n/n", "|", "\"n\": [|n", "|", "|",
     "\"n\": [|n"},
    {"\"n\": {|t/l/i/a/n", "}|t/l/i", "\"n\": [|t/l/i/a/n", "}}]|t", "\"n\": [{|t/l/i/a/n/n",
     "}}|t/l", "\"n\": [|t/l/i/a/n", "|t/l/i/a", "|t/l/i/a", "\"n\": [|t/l/i/a/n"},
    {"], \"n\": {|t/l/i/n", "]}]}\n|", "], \"n\": [|t/l/i/n", "]|t/l/i", "{|t/l/i/b/n", "]}|t/l",
     "], \"n\": [|t/l/i/n", "|t/l/i/b", "]|t/l/i", "|t/l/i/b"},
    {"\"n\": {|t/l/i/n", "}]}\n|", "\"n\": [|t/l/i/n", "}]|t", "}, {|t/l/n", "}|t/l",
     "\"n\": [|t/l/i/n", "|t/l/i", "|t/l/i", "\"n\": [|t/l/i/n"},
    {"], \"n\": {|t/l/i/n", "]}]}\n|", "], \"n\": [|t/l/i/n", "]}]|t", "], {|t/l/i/n", "]}|t/l",
     "], \"n\": [|t/l/i/n", "]|t/l/i", "]|t/l/i", "|t/l/i/v"},
};

// Cells where a marker on top refuses the step.
const bool refused_at_marker[5][10] = {
    {},
    {false, true, false, false, false, true, false, true, false, false},
    {true, true, true, true, false, true, true, true, true, false},
    {false, true, false, false, false, true, false, true, false, false},
    {true, true, true, false, true, true, true, true, true, false},
};

// Starts at 1 because frame 0 is the base, not a level. Each frame must have a name, as
// std::string can't be built from a null pointer; frames made by zo_set_depth would not do here.
std::string stack_path(zo_handle_t *h) {
  std::string path;
  for (int i = 1; i <= h->zh_depth; i++)
    path += (i > 1 ? "/" : "") + std::string(h->zh_stack[i].zs_name);
  return path;
}

// Each cell gets its own handle, so separators and flags of one step can't reach the next.
// ZOF_NO_TOP keeps the outer braces out of the expected text.
TEST(ZoTransitions, EveryCell) {
  for (int r = 0; r < 5; r++) {
    for (int c = 0; c < 10; c++) {
      std::string out;
      zo_handle_t *h = zo_test_handle(ZO_STYLE_JSON, ZOF_NO_TOP, &out);
      zo_test_run(h, row_setup[r]);
      // Writes out the setup's text and then clears it, so that out holds just the step under
      // test.
      zo_write_out(h);
      out.clear();
      zo_test_run(h, col_op[c]);
      zo_write_out(h);
      EXPECT_EQ(out + "|" + stack_path(h), cells[r][c]) << row_name[r] << " -> " << col_name[c];
      zo_destroy(h);
    }
  }
}

TEST(ZoTransitions, MarkerRefusals) {
  // Row 0 is left out: no cell of the init row is refused at a marker, and its line in the table
  // is all false.
  for (int r = 1; r < 5; r++) {
    for (int c = 0; c < 10; c++) {
      if (!refused_at_marker[r][c]) continue;
      std::string out;
      zo_handle_t *h = zo_test_handle(ZO_STYLE_JSON, ZOF_NO_TOP | ZOF_WARN, &out);
      zo_test_run(h, row_setup[r]);
      zo_test_run(h, "om m");
      // Includes the marker, for example t/l/i/a/m, so the comparison at the end also shows that
      // the marker itself was not removed.
      std::string before = stack_path(h);
      zo_write_out(h);
      out.clear();
      testing::internal::CaptureStderr();
      // A refusal has three effects to check: -1 as the result, the warning, and neither output
      // nor a change of the stack. Steps with two actions matter most, as the first must not have
      // run either.
      EXPECT_EQ(zo_test_run(h, col_op[c]), -1) << row_name[r] << " -> " << col_name[c];
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                std::string("marker 'm' prevents transition from ") + row_name[r] + " to " +
                    col_name[c] + "\n");
      zo_write_out(h);
      EXPECT_EQ(out, "");
      EXPECT_EQ(stack_path(h), before);
      zo_destroy(h);
    }
  }
}

// Follows the emit flags through a refusal. "leaf v" opens leaf list v, and the plain value x
// would have to close it, which the marker forbids. ZSF_EMIT must not be set then, or later values
// would skip the transition they still need.
TEST(ZoStack, RefusedValueTransitionSuppresses) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_JSON, 0, &out);
  EXPECT_EQ(zo_test_run(h, "oc t; leaf v; om m; val x"), -1);
  EXPECT_EQ(zo_test_run(h, "leaf v"), 0); // still inside the leaf list
  // With the marker gone, the same value closes leaf list v.
  EXPECT_EQ(zo_test_run(h, "cm m; val x"), 0);
  // The flag is on t, the level around the closed leaf list, and it is the plain value flag alone.
  EXPECT_EQ(zo_top(h)->zs_flags & (ZSF_EMIT | ZSF_EMIT_LEAF_LIST), ZSF_EMIT);
  EXPECT_STREQ(zo_top(h)->zs_name, "t");
  zo_destroy(h);
}

TEST(ZoStack, OpenReturnsBytesWritten) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, 0, &out);
  // "<abc>" is 5 bytes.
  EXPECT_EQ(zo_open_container_h(h, "abc"), 5);
  // Inside a container this runs two actions, and their counts are added: 0 for the list and 3 for
  // "<i>".
  EXPECT_EQ(zo_open_instance_h(h, "i"), 3); // the list writes nothing in XML
  zo_destroy(h);
}

// There are two sources of the mark: the _hd open for a single frame, and ZOF_DTRT on the handle
// for frames opened from then on.
TEST(ZoStack, DtrtMarksFrames) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  zo_open_container_hd(h, "a");
  zo_open_container_h(h, "b");
  EXPECT_TRUE(h->zh_stack[1].zs_flags & ZSF_DTRT);
  // The mark isn't inherited from the parent frame.
  EXPECT_FALSE(h->zh_stack[2].zs_flags & ZSF_DTRT);
  zo_set_flags(h, ZOF_DTRT);
  zo_open_list_h(h, "c");
  // Tested for equality, so the list flag from zo_open_level and the mark added in zo_push are
  // both there, and nothing else.
  EXPECT_EQ(h->zh_stack[3].zs_flags, ZSF_DTRT | ZSF_LIST);
  zo_destroy(h);
}

// Slot 0 is the base, so 256 slots hold 255 levels. Level 256 needs index 256 and grows the stack
// to 384; 128 more levels reach index 384, which needs a 385th slot and so grows it to 512.
TEST(ZoStack, GrowsBy128) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, 0, &out);
  EXPECT_EQ(h->zh_stack_size, 256);
  for (int i = 0; i < 255; i++)
    zo_open_container_h(h, "c");
  EXPECT_EQ(h->zh_stack_size, 256);
  zo_open_container_h(h, "c"); // depth 256
  EXPECT_EQ(h->zh_stack_size, 384);
  for (int i = 0; i < 128; i++)
    zo_open_container_h(h, "c");
  EXPECT_EQ(h->zh_depth, 384);
  EXPECT_EQ(h->zh_stack_size, 512);
  // Closes all 384 levels and flushes, so out can be compared without zo_write_out.
  zo_finish_h(h);
  EXPECT_EQ(h->zh_depth, 0);
  std::string expect;
  for (int i = 0; i < 384; i++)
    expect += "<c>";
  for (int i = 0; i < 384; i++)
    expect += "</c>";
  EXPECT_EQ(out, expect);
  zo_destroy(h);
}

size_t fail_size;
// Fails just the request of exactly fail_size bytes and passes the rest on to realloc, so that
// names and output buffers can still be allocated.
void *failing_realloc(void *p, size_t n) {
  return n == fail_size ? nullptr : realloc(p, n);
}

TEST(ZoStack, FailedGrowthRefusesThePush) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, ZOF_WARN, &out);
  for (int i = 0; i < 255; i++)
    zo_open_container_h(h, "c");
  // The size of the step from 256 to 384 frames, which the 256th open asks for.
  fail_size = sizeof(zo_frame_t) * 384;
  zo_set_allocator(failing_realloc, free);
  testing::internal::CaptureStderr();
  zo_open_container_h(h, "x");
  std::string err = testing::internal::GetCapturedStderr();
  // zo_set_allocator takes no handle, so the setting reaches beyond this one. It is put back
  // before the checks, whose outcome then can't leave the failing allocator in place.
  zo_set_allocator(realloc, free);
  EXPECT_EQ(err, "zo_depth_check: out of memory (384)\n");
  // The container has no frame, although its text was written, because the style's open runs
  // before the push.
  EXPECT_EQ(h->zh_depth, 255);
  zo_write_out(h);
  EXPECT_EQ(out.substr(out.size() - 6), "<c><x>"); // the open was written
  zo_destroy(h);
}

TEST(ZoStack, SetDepth) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  // The argument is added to the current depth and the result is the new depth, so the second call
  // gives 3 + 400 = 403.
  EXPECT_EQ(zo_set_depth(h, 3), 3);
  EXPECT_EQ(h->zh_depth, 3);
  EXPECT_EQ(zo_set_depth(h, 400), 403);
  // Index 403 must exist, so the size has to be greater than the depth, not just equal.
  EXPECT_GT(h->zh_stack_size, 403);
  // These frames have no kind to close, so zo_close_to drops them without writing.
  zo_finish_h(h);
  EXPECT_EQ(h->zh_depth, 0);
  zo_destroy(h);
}

// A depth that would pass the stack's bound (or the 16-bit indent level) is refused and
// changes nothing; the document stays sound.
TEST(ZoStack, SetDepthCannotWrap) {
  // Runs each bad depth on an empty stack, on one with a single level, and on one that has already
  // grown past its first 256 slots.
  for (int opens : {0, 1, 300})
    for (int depth : {INT_MAX, INT_MAX - 1, ZO_DEPTH_MAX, 65536, -1, INT_MIN, -2000000000}) {
      std::string out;
      zo_handle_t *h = zo_test_handle(ZO_STYLE_XML, 0, &out);
      for (int i = 0; i < opens; i++)
        zo_open_container_h(h, "c");
      int size = h->zh_stack_size;
      // Library calls don't reset errno on success, so an old value could pass for the expected
      // one.
      errno = 0;
      EXPECT_EQ(zo_set_depth(h, depth), -1) << opens << " " << depth;
      EXPECT_EQ(errno, depth < 0 ? EINVAL : EOVERFLOW);
      EXPECT_EQ(h->zh_depth, opens);
      // The indent is counted without ZOF_PRETTY as well, one per container here.
      EXPECT_EQ(h->zh_indent, opens);
      // An unchanged size shows that the depth was refused before the stack was grown.
      EXPECT_EQ(h->zh_stack_size, size);
      // The value and the closes after it show that the handle still works: with one level open
      // the result is <c><v>1</v></c>.
      zo_emit_h(h, "{:v/%d}", 1);
      zo_finish_h(h);
      zo_destroy(h);
      std::string want;
      for (int i = 0; i < opens; i++)
        want += "<c>";
      want += "<v>1</v>";
      for (int i = 0; i < opens; i++)
        want += "</c>";
      EXPECT_EQ(out, want);
    }
  // The indent level bounds zo_set_depth; the stack's own bound refuses the growth a push
  // past it would ask for (without allocating), like a failed growth.
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, ZOF_WARN, &out);
  // The largest depth that fits: 65535 is the top of a 16-bit level, so a single step more is
  // refused.
  EXPECT_EQ(zo_set_depth(h, 65535), 65535);
  EXPECT_EQ(zo_set_depth(h, 1), -1);
  int size = h->zh_stack_size;
  testing::internal::CaptureStderr();
  // Called directly, because zo_set_depth stops at the indent's bound long before this one.
  // INT_MAX is included as a size computed from it by adding would overflow.
  EXPECT_EQ(zo_stack_ensure(h, ZO_DEPTH_MAX + 1), -1);
  EXPECT_EQ(zo_stack_ensure(h, INT_MAX), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zo_depth_check: depth 1048577 over the bound 1048576\n"
            "zo_depth_check: depth 2147483647 over the bound 1048576\n");
  EXPECT_EQ(h->zh_stack_size, size);
  zo_destroy(h);
  // The widest step at the deepest indent level: a line's indent stays within the bound.
  out.clear();
  h = zo_test_handle(ZO_STYLE_XML, ZOF_PRETTY, &out);
  // 65535 levels of 65535 columns make 4294836225, more than a signed 32-bit integer holds. The
  // written indent is held to ZO_MAX_WIDTH spaces instead.
  zo_set_options(h, "indent=65535");
  EXPECT_EQ(zo_set_depth(h, 65535), 65535);
  zo_open_container_h(h, "a");
  zo_write_out(h);
  EXPECT_EQ(out, std::string(ZO_MAX_WIDTH, ' ') + "<a>\n");
  zo_destroy(h);
}

// Each writer call is kept as a separate string, so the test sees when text was written and not
// just what. Four changes must give four writes.
TEST(ZoStack, FlushAfterEveryChange) {
  std::vector<std::string> writes;
  zo_handle_t *h = zo_create(ZO_STYLE_XML, ZOF_NO_ENV | ZOF_FLUSH);
  zo_set_writer(
      h, &writes,
      [](void *o, const char *t) {
        static_cast<std::vector<std::string> *>(o)->push_back(t);
        return 0;
      },
      nullptr, nullptr);
  zo_test_run(h, "oc a; oc b; cc b; cc a");
  EXPECT_EQ(writes, (std::vector<std::string>{"<a>", "<b>", "</b>", "</a>"}));
  zo_destroy(h);
}

// The open itself works and its frame is pushed; the -1 comes from the flush after it, by way of
// zo_after_change.
TEST(ZoStack, FailedFlushGivesMinusOne) {
  zo_handle_t *h = zo_create(ZO_STYLE_XML, ZOF_NO_ENV | ZOF_FLUSH);
  zo_set_writer(
      h, nullptr, [](void *, const char *) { return -1; }, nullptr, nullptr);
  EXPECT_EQ(zo_open_container_h(h, "a"), -1);
  zo_destroy(h);
}

// The instance is opened through the marker, because that table cell isn't refused. It brings its
// own list, so one step adds two frames with the same name. The list is the one frame with a flag
// set, ZSF_LIST, which shows as [2].
TEST(ZoStack, DumpStack) {
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  zo_test_run(h, "oc top; om m; oi it");
  testing::internal::CaptureStderr();
  zo_dump_stack(h);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Stack dump:\n   [1] open_container 'top' [0]\n   [2] marker 'm' [0]\n"
            "   [3] open_list 'it' [2]\n   [4] open_instance 'it' [0]\n");
  zo_destroy(h);
}

} // namespace
