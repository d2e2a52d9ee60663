#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/IniDocument.h"
#include "support/ThreadCpuTime.h"

namespace orvex::ini {
namespace {

TEST(IniDocumentTest, RoundTripKeepsEveryLine) {
  const std::string text =
      "; Orvex Core settings\n"
      "\n"
      "top = before any section\n"
      "[System_Config]\r\n"
      "  Log_Level : 2   ; chatty\n"
      "# a hash comment\n"
      "foreign_key=kept as is\n"
      "multi=one\n"
      "    two ; note\n"
      "[net\n"
      "no separator here\n"
      "\n"
      "[ Other ] trailing\n"
      "x=1\n"
      "x=2\n"
      "last=no newline";
  const IniDocument doc = IniDocument::Parse(text);
  EXPECT_EQ(doc.Serialize(), text + "\r\n");  // only the final line ending is added
  EXPECT_EQ(doc.eol, "\r\n");
  EXPECT_EQ(doc.value("", "top"), "before any section");
  EXPECT_EQ(doc.value("system_config", "log_level"), "2");
  EXPECT_EQ(doc.value("SYSTEM_CONFIG", "LOG_LEVEL"), "2");
  EXPECT_EQ(doc.value("system_config", "multi"), "one\ntwo");
  EXPECT_EQ(doc.value(" other ", "x"), "1\n2");
  EXPECT_FALSE(doc.value("net", "x"));
  EXPECT_FALSE(doc.value("system_config", "no separator here"));
  ASSERT_EQ(doc.sections.size(), 3u);
  EXPECT_EQ(doc.sections[2].name, " other ");
}

struct ValueCase {
  const char* line;
  const char* key;
  const char* value;
};

TEST(IniDocumentTest, ValueAndCommentTable) {
  const ValueCase cases[] = {
      {"a = 1 ; note", "a", "1"},      {"a = 1;2", "a", "1;2"},
      {"a = x # y", "a", "x # y"},     {"a=;x", "a", ";x"},
      {"Key: Value", "key", "Value"},  {"key=Value", "key", "Value"},
      {"a=", "a", ""},                 {"=v", "", "v"},
      {"url = http://h:1", "url", "http://h:1"},
      {"a\t=\tb\t", "a", "b"},
      // Another encoding's bytes (Latin-1, a cut or overlong sequence) are
      // replaced by U+FFFD; UTF-8 text is read as it is.
      {"a = B\xfchne", "a", "B\xef\xbf\xbdhne"},  {"a = x\xe2\x82", "a", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"a = \xc0\xaf", "a", "\xef\xbf\xbd\xef\xbf\xbd"}, {"a = B\xc3\xbchne", "a", "B\xc3\xbchne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string("[s]\n") + c.line + "\n";
    const IniDocument doc = IniDocument::Parse(text);
    EXPECT_EQ(doc.value("s", c.key), c.value);
    EXPECT_EQ(doc.Serialize(), text);  // the file's own bytes, whatever was read
  }
  // The keys read with bytes replaced are listed, a folded value once.
  const IniDocument folded = IniDocument::Parse("[s]\nok = \xc3\xbc\nk = one\n  tw\xf6\n  three\n[t]\nk = \xff\n");
  EXPECT_EQ(folded.value("s", "k"), "one\ntw\xef\xbf\xbd\nthree");
  ASSERT_EQ(folded.notUtf8.size(), 2u);
  EXPECT_EQ(folded.notUtf8[0].section + " " + folded.notUtf8[0].key, "s k");
  EXPECT_EQ(folded.notUtf8[1].section + " " + folded.notUtf8[1].key, "t k");
  // ':' comes before '=' here, so the key is "url".
  EXPECT_EQ(IniDocument::Parse("url: a=b\n").value("", "url"), "a=b");
}

TEST(IniDocumentTest, SectionsAndContinuations) {
  EXPECT_EQ(IniDocument::Parse("[net] trailing\nx=1\n").value("net", "x"), "1");
  // An indented line directly after a header or before any key is a key line.
  EXPECT_EQ(IniDocument::Parse("[s]\n  x=1\n").value("s", "x"), "1");
  EXPECT_EQ(IniDocument::Parse("  x=1\n").value("", "x"), "1");
  // An indented header after a key continues the key.
  const IniDocument doc = IniDocument::Parse("[s]\nk=v\n  [x]\n");
  EXPECT_EQ(doc.value("s", "k"), "v\n[x]");
  EXPECT_EQ(doc.sections.size(), 2u);
  // A comment line between never continues.
  EXPECT_EQ(IniDocument::Parse("[s]\nk=v\n  ; c\n").value("s", "k"), "v");
  // A line that starts with its separator is a key with an empty name, and an
  // indented line after it continues it: the written text reads back to
  // itself.
  const std::string emptyKeys = ":\nk=v\n:\n\rx = 1\n";
  const IniDocument joined = IniDocument::Parse(emptyKeys);
  EXPECT_EQ(joined.value("", ""), "\n\nx = 1");
  EXPECT_EQ(joined.value("", "k"), "v");
  EXPECT_EQ(joined.value("", "x"), std::nullopt);
  const std::string written = joined.Serialize();
  EXPECT_EQ(IniDocument::Parse(written).Serialize(), written);
  EXPECT_EQ(IniDocument::Parse(written).value("", "k"), "v");
  // A repeated section name: a key of the later one is found too.
  const IniDocument twice = IniDocument::Parse("[a]\nx=1\n[a]\ny=2\n");
  EXPECT_EQ(twice.value("a", "y"), "2");
}

TEST(IniDocumentTest, ByteOrderMarkIsKept) {
  const std::string text = "\xEF\xBB\xBF[system]\nk=v\n";
  const IniDocument doc = IniDocument::Parse(text);
  EXPECT_EQ(doc.value("system", "k"), "v");
  EXPECT_EQ(doc.Serialize(), text);
}

TEST(IniDocumentTest, SetOfEqualValueIsByteIdentical) {
  const std::string text = "[s]\n  K = v   ; why\n";
  IniDocument doc = IniDocument::Parse(text);
  doc.Set("S", "k", "v");
  EXPECT_EQ(doc.Serialize(), text);
  doc.Set("s", "k", "w");
  EXPECT_EQ(doc.Serialize(), "[s]\nk=w   ; why\n");
}

// A value is only worth setting when the written file gives it back: the
// format has no quoting, so what it would cut, trim or take for a comment
// is told apart from what it keeps.
TEST(IniDocumentTest, KeepsTellsTheValuesTheFileGivesBack) {
  struct Case {
    std::string value;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"plain", true},
                                         {"in side;no space # hash", true},
                                         {"two\nlines", true},
                                         {"pass ;word", false},
                                         {"pass\t;word", false},
                                         {" leading", false},
                                         {"trailing ", false},
                                         {"a\n\nb", false},
                                         {"a\n;b", false},
                                         {"a\n  b", false},
                                         {"a\r\nb", false},
                                         {"end\r", false}}) {
    EXPECT_EQ(IniDocument::Keeps(c.value), c.kept) << c.value;
    IniDocument doc;
    doc.Set("s", "k", c.value);
    EXPECT_EQ(IniDocument::Parse(doc.Serialize()).value("s", "k") == c.value, c.kept) << c.value;
  }
}

TEST(IniDocumentTest, SetPlacesNewKeysAndSections) {
  IniDocument doc = IniDocument::Parse("[a]\nx=1\n; trailing comment\n\n[b]\n; only comment\n");
  doc.Set("a", "y", "2");
  doc.Set("b", "z", "3");
  doc.Set("c", "w", "line1\nline2");
  EXPECT_EQ(doc.Serialize(),
            "[a]\nx=1\ny=2\n; trailing comment\n\n[b]\n; only comment\nz=3\n"
            "\n[c]\nw=line1\n    line2\n");
  IniDocument empty = IniDocument::Parse("");
  empty.Set("s", "k", "v");
  EXPECT_EQ(empty.Serialize(), "[s]\nk=v\n");
}

// A key's later lines that do not follow it directly (a continuation after
// a comment or a blank line, a key given again after another key) stay where
// they stood: a save of another key leaves every other line in its place, and
// a changed key is written where its first line was.
TEST(IniDocumentTest, LinesOfAKeyKeepTheirPlaces) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
    const char* written;
  };
  const Case cases[] = {
      {"[s]\nname = Studio\n; old: Studio B\n    One\nz=1\n", "s", "other", "2",
       "[s]\nname = Studio\n; old: Studio B\n    One\nz=1\nother=2\n"},
      {"[s]\na = 1\n\n    b\n; tail\n", "s", "n", "2", "[s]\na = 1\n\n    b\nn=2\n; tail\n"},
      {"[s]\nx=1\ny=2\nx=3\n; tail\n", "s", "n", "4", "[s]\nx=1\ny=2\nx=3\nn=4\n; tail\n"},
      {"[s]\nx=1\ny=2\nx=3\n  more\n[t]\n", "t", "n", "4", "[s]\nx=1\ny=2\nx=3\n  more\n[t]\nn=4\n"},
      // A changed key is written where its first line stood; what stood
      // between its lines stays after it.
      {"[s]\na=1\n; c\n  two\nb=2\n", "s", "a", "x\ny", "[s]\na=x\n    y\n; c\nb=2\n"},
      {"[s]\nx=1\ny=2\nx=3\n", "s", "x", "9", "[s]\nx=9\ny=2\n"},
      // The comment after a changed value stays after the new one.
      {"[s]\nPort : 6000   ; studio A\nb=2\n", "s", "port", "7000", "[s]\nport=7000   ; studio A\nb=2\n"},
      {"[s]\nk = v\t; note\r\n", "s", "k", "", "[s]\nk=\t; note\r\n"},
      {"[s]\nk = ; note\n", "s", "k", "v", "[s]\nk=v ; note\n"},
      {"[s]\na=1 ; first\n  two ; second\n", "s", "a", "x\ny", "[s]\na=x ; first\n    y\n"},
      {"[s]\nk=a;b # c\n", "s", "k", "d", "[s]\nk=d\n"},
      {"[s]\nx=1\ny=2\nx=3\n", "s", "y", "5", "[s]\nx=1\ny=5\nx=3\n"},
      {"[s]\na=1\n; c\n  two", "s", "n", "2", "[s]\na=1\n; c\n  two\nn=2\n"},
      // An indented header after a section without a key opens a section;
      // a key written before it would take it, and the lines after it, in.
      {"[certificates]\n\n  [turn]\n  server = t\n", "certificates", "file", "/c",
       "[certificates]\n\n  [turn]\n  server = t\n\n[certificates]\nfile=/c\n"},
      {"[a]\n  [b]\nk=1\n[a]\n; c\n", "a", "n", "2", "[a]\n  [b]\nk=1\n[a]\n; c\nn=2\n"},
  };
  for (const Case& c : cases) {
    const IniDocument parsed = IniDocument::Parse(c.text);
    std::string unchanged = c.text;
    if (unchanged.back() != '\n') unchanged += '\n';
    EXPECT_EQ(parsed.Serialize(), unchanged) << c.text;
    IniDocument doc = parsed;
    doc.Set(c.section, c.key, c.value);
    EXPECT_EQ(doc.Serialize(), c.written) << c.text;
    // The written text gives back every value.
    const IniDocument back = IniDocument::Parse(doc.Serialize());
    EXPECT_EQ(back.value(c.section, c.key), c.value) << c.text;
    for (const IniSection& section : parsed.sections)
      for (const IniEntry& entry : section.entries)
        if (entry.isKeyValue && !(section.name == c.section && entry.key == c.key))
          EXPECT_EQ(back.value(section.name, entry.key), entry.value) << c.text << " key " << entry.key;
  }
}

TEST(IniDocumentTest, CrLfDocumentWritesItsOwnLinesWithCrLf) {
  IniDocument doc = IniDocument::Parse("[a]\nx=1\r\ny=2\n");
  doc.Set("a", "z", "3");
  EXPECT_EQ(doc.Serialize(), "[a]\nx=1\r\ny=2\nz=3\r\n");
}

TEST(IniDocumentTest, LastLineWithoutEndingIsNeverJoined) {
  IniDocument keyLast = IniDocument::Parse("[a]\nx=1");
  keyLast.Set("a", "y", "2");
  EXPECT_EQ(keyLast.Serialize(), "[a]\nx=1\ny=2\n");
  IniDocument headerLast = IniDocument::Parse("[a]\nx=1\n[b]");
  headerLast.Set("b", "y", "2");
  EXPECT_EQ(headerLast.Serialize(), "[a]\nx=1\n[b]\ny=2\n");
  IniDocument newSection = IniDocument::Parse("; c");
  newSection.Set("s", "k", "v");
  EXPECT_EQ(newSection.Serialize(), "; c\n\n[s]\nk=v\n");
}

TEST(IniDocumentTest, RemoveAndRemoveSectionIfEmpty) {
  IniDocument doc = IniDocument::Parse(
      "[keep]\n; note\nk=1\n[old]\n\n\n[old]\nx=1\n[old]\n; kept\n[tail]\n");
  doc.Remove("keep", "k");
  doc.Remove("keep", "missing");
  doc.Remove("old", "x");
  doc.RemoveSectionIfEmpty("old");
  EXPECT_EQ(doc.Serialize(), "[keep]\n; note\n[old]\n; kept\n[tail]\n");
  // An empty section that an indented header follows stays: without it, the
  // header would be read back as a line of the key before it.
  IniDocument indented = IniDocument::Parse("[a]\nk=1\n[old]\n\n  [b]\nj=2\n");
  indented.RemoveSectionIfEmpty("old");
  EXPECT_EQ(indented.Serialize(), "[a]\nk=1\n[old]\n\n  [b]\nj=2\n");
  IniDocument nameless = IniDocument::Parse("\n");
  nameless.RemoveSectionIfEmpty("");
  EXPECT_EQ(nameless.sections.size(), 1u);
}

TEST(IniDocumentTest, HelpersAndEmptyDocument) {
  EXPECT_EQ(IniDocument::Parse("").Serialize(), "");
  EXPECT_EQ(SplitKeepEol("a\nb"), (std::vector<std::string>{"a\n", "b"}));
  EXPECT_EQ(SplitKeepEol("a\n"), (std::vector<std::string>{"a\n"}));
  EXPECT_TRUE(SplitKeepEol("").empty());
  EXPECT_EQ(LStrip(" \t x "), "x ");
  EXPECT_EQ(IniDocument::StripInlineComment(";x"), ";x");
  EXPECT_EQ(IniDocument::StripInlineComment(" v ;c"), "v");
  // Bytes above 0x7f are never white space.
  EXPECT_EQ(IniDocument::StripInlineComment("\xC2\xA0v"), "\xC2\xA0v");
  IniDocument doc;
  EXPECT_EQ(doc.Render("k", "a\nb"), "k=a\n    b\n");
}

// Parsing is linear in the keys: many keys in one section, each given twice,
// parse in well under a second.
TEST(IniDocumentTest, ManyKeysParseInLinearTime) {
  std::string text = "[s]\n";
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) text += "k" + std::to_string(i) + "=1\n";
  text += "k1=2\n    3\n";
  // Processor time, so that a busy machine does not count.
  const auto start = orvex::testing::ThreadCpuTime();
  const IniDocument doc = IniDocument::Parse(text);
  const auto took = orvex::testing::ThreadCpuTime() - start;
  // Tens of milliseconds on an idle machine; quadratic, it took many seconds.
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(doc.sections[1].entries.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(doc.value("s", "k1"), "1\n2\n3");
  EXPECT_EQ(doc.value("s", "k99999"), "1");
  EXPECT_EQ(doc.sections[1].entries[1].lines.size(), 3u);
}

}  // namespace
}  // namespace orvex::ini
