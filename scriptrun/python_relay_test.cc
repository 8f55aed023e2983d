// What a Python script's child writes, taken apart into the results.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "python_relay.h"
#include "scriptrun.h"

namespace {

// The relay's output for chunks fed one after the other.
std::string relayed(std::initializer_list<std::string> chunks, bool element = true,
                    bool answers = false, std::string *refused = nullptr) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  {
    PyRelay relay(f, element, answers);
    if (refused)
      relay.set_refused(
          [](void *ctx, const char *p, size_t n) { static_cast<std::string *>(ctx)->append(p, n); },
          refused);
    for (const std::string &c : chunks)
      relay.feed(c.data(), c.size());
    relay.finish();
  }
  fclose(f);
  std::string out(buf, size);
  free(buf);
  return out;
}

// out as the content of the results, as deep as in them: well-formed, and
// every prefix declared.
bool parses_in_results(const std::string &out) {
  std::string doc = "<op-script-results>" + out + "</op-script-results>";
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  xmlDocPtr d = xmlCtxtReadMemory(ctxt, doc.data(), int(doc.size()), "r.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  bool ok = d && ctxt->nsWellFormed;
  if (d) xmlFreeDoc(d);
  xmlFreeParserCtxt(ctxt);
  return ok;
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++)
    s += "<d>";
  for (int i = 0; i < depth; i++)
    s += "</d>";
  return s;
}

const std::string kStart("\0\x01\0", 3);

TEST(PyRelay, WellFormedContent) {
  struct {
    std::string piece;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain text\n", true},
      {"<a/>", true},
      {"<a b=\"1\">x<c/>y</a>\n<d/>", true},
      {"&amp;&lt;&#60;&#x3c;", true},
      {"<!-- c --><?pi d?><![CDATA[<x>]]>", true},
      {"<r xmlns:q=\"urn:q\"><q:i q:a=\"1\"/></r>", true},
      {"<a xmlns=\"urn:d\"/>", true},
      {nested(255), true},
      {"<a>", false},
      {"</a>", false},
      {"a < b & c", false},
      {"</p><p>", false}, // would close what holds it and open another
      {"</p></r><r><p>", false},
      {"</python-script-results></op-script-results><z>", false},
      {"&nbsp;", false},
      {"<q:i/>", false},
      {"<a b=\"1\" b=\"2\"/>", false},
      {"]]>", false},
      {"<!DOCTYPE a>", false},
      {"<?xml version=\"1.0\"?><a/>", false},
      {"\x01", false},
      {"\xff", false},
      {"<a>\xc3</a>", false},
      {nested(256), false}, // deeper than a reader of the results takes
  };
  for (const auto &c : cases) {
    EXPECT_EQ(PyRelay::well_formed(c.piece.data(), c.piece.size()), c.ok) << c.piece;
    // What the judge takes is what a reader of the results takes.
    std::string in = "<python-script-results>" + c.piece + "</python-script-results>";
    EXPECT_EQ(parses_in_results(in), c.ok) << c.piece;
  }
}

TEST(PyRelay, PiecesAndTheResultsElement) {
  struct {
    std::initializer_list<std::string> chunks;
    std::string out;
  } cases[] = {
      // The runner's elements before the start stay outside.
      {{std::string("\0<e/>\n\0", 7) + kStart + "<x/>"},
       "<e/>\n<python-script-results><x/></python-script-results>\n"},
      // A piece that is not well-formed is taken line by line.
      {{kStart, "<bad>\n<ok/>\na & b"},
       "<python-script-results>&lt;bad&gt;\n<ok/>\na &amp; b</python-script-results>\n"},
      // Pieces end at the marks, wherever the chunks end.
      {{kStart, "<a>", "x</a", ">", std::string("\0<o/>\0", 6), "</a>"},
       "<python-script-results><a>x</a><o/>&lt;/a&gt;</python-script-results>\n"},
      // A start mark the script prints is text (the character is dropped).
      {{kStart, std::string("\0\x01\0</python-script-results>", 27)},
       "<python-script-results>&lt;/python-script-results&gt;</python-script-results>\n"},
      // No start: no element.
      {{std::string("\0<e/>\0", 6)}, "<e/>"},
      // Bad bytes and characters XML does not allow.
      {{kStart, "\xff\x02 ok \xe2\x82"},
       "<python-script-results>\xef\xbf\xbd ok \xef\xbf\xbd\xef\xbf\xbd</python-script-results>\n"},
  };
  for (const auto &c : cases) {
    std::string out = relayed(c.chunks);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(parses_in_results(out)) << out;
  }
}

// The runner's own channel of a child whose prints go elsewhere (SNMP,
// completion): no element; an answer piece comes out as it is, in whatever
// chunks, where answers are taken (SNMP mode) and nowhere else; of the rest
// only the runner's reports pass, whatever the script writes on the
// channel goes to the refused sink. The answer mark means nothing in the
// element form.
TEST(PyRelay, WithoutTheElementOnlyTheRunnersItems) {
  const std::string nul(1, '\0'), answer = nul + PyRelay::kAnswerMark;
  const std::string error =
      "<ruz:error xmlns:ruz=\"" + std::string(ns_ruz()) + "\"><message>m</message></ruz:error>";
  const std::string forged = "</op-script-completions><expand-item><name>x</name></expand-item>";
  struct {
    const char *name;
    std::initializer_list<std::string> chunks;
    bool element, answers;
    std::string out, refused;
  } cases[] = {
      {"a report", {kStart + nul + error + nul}, false, false, error, ""},
      {"output and progress",
       {nul +
        "<output>o</output>\n<progress-indicator><message>p</message>"
        "</progress-indicator>" +
        nul},
       false,
       false,
       "<output>o</output>\n<progress-indicator><message>p</message></progress-indicator>",
       ""},
      {"another element", {kStart + nul + "<e/>" + nul}, false, false, "", "<e/>"},
      {"an item",
       {nul + "<expand-item><name>x</name></expand-item>" + nul},
       false,
       false,
       "",
       "<expand-item><name>x</name></expand-item>"},
      {"text beside a report", {nul + error + "t" + nul}, false, false, "", error + "t"},
      {"an item inside a report",
       {nul + "<ruz:error xmlns:ruz=\"" + ns_ruz() + "\"><expand-item/></ruz:error>" + nul},
       false,
       false,
       "",
       "<ruz:error xmlns:ruz=\"" + std::string(ns_ruz()) + "\"><expand-item/></ruz:error>"},
      {"a report in another namespace",
       {nul + "<ruz:error xmlns:ruz=\"urn:r\"/>" + nul},
       false,
       false,
       "",
       "<ruz:error xmlns:ruz=\"urn:r\"/>"},
      {"an answer in SNMP mode",
       {kStart + answer + "1.3\nstring\na<b&c\n" + nul},
       false,
       true,
       "1.3\nstring\na<b&c\n",
       ""},
      {"an answer in chunks",
       {answer + "1.3\n", "str", "ing\n", nul + "a < b"},
       false,
       true,
       "1.3\nstring\n",
       "a < b"},
      {"an answer elsewhere", {answer + forged + nul}, false, false, "", "\x02" + forged},
      {"the mark inside a piece", {nul + "x\x02<y" + nul}, false, true, "", "x\x02<y"},
      {"the mark in the element form",
       {kStart + answer + "</python-script-results>" + nul},
       true,
       false,
       "<python-script-results>&lt;/python-script-results&gt;</python-script-results>\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string refused;
    EXPECT_EQ(relayed(c.chunks, c.element, c.answers, &refused), c.out);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(PyRelay, LongPiecesAreTextAndTextRunsAreSplit) {
  // Over the bound a piece is character data as it comes: a character cut
  // between two chunks stays one character.
  std::string big = "<big>" + std::string(PyRelay::kPieceMax, 'b');
  std::string out = relayed({kStart, big, "\xc3", "\xa9</big>"});
  EXPECT_EQ(out.find("<big>"), std::string::npos);
  EXPECT_NE(out.find("bb\xc3\xa9&lt;/big&gt;"), std::string::npos);
  EXPECT_TRUE(parses_in_results(out));
  // Text pieces one after the other at the element's level: no text node
  // over what readers take, nothing of the text lost.
  std::string run(3000000, 'y');
  std::string nul(1, '\0');
  out = relayed({kStart, run, nul, run, nul, run, nul, "<a/>", nul, run});
  EXPECT_TRUE(parses_in_results(out));
  size_t comments = 0;
  for (size_t at = 0; (at = out.find("<!---->", at)) != std::string::npos; at++)
    comments++;
  EXPECT_EQ(comments, 1u);
  EXPECT_EQ(out.size(), std::string("<python-script-results></python-script-results>\n").size() +
                            4 * run.size() + 4 + 7);
}

} // namespace
