/*
 * Pins down how titles are found in job listings, PostScript and PDF bytes, and how a title
 * becomes a file name. Most tests walk a table of inputs and wanted results with EXPECT, so a
 * failing row prints its input and the rows after it still run. The last two tests chain
 * extraction and naming, because decoded bytes such as zero or a slash matter only once they reach
 * a name.
 */
#include "local/print/titles.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kolm::local {
namespace {

// Strings rather than char pointers, so that a row built with a length, as std::string("a\0b", 3),
// keeps its zero byte.
struct Case {
  std::string in, want;
};

// Keys match in either case, and a run of separators is skipped: "Title = :Quartal" gives
// "Quartal". Placeholder and blank values do not end the search, so "echt" on the third line wins.
TEST(Titles, JobListing) {
  const Case cases[] = {
      {"\tjob-name: Bericht\n", "Bericht"},
      {"Title = :Quartal\n", "Quartal"},
      {"TITEL:  Brief  \n", "Brief"},
      {"title: Untitled\ntitle: (stdin)\njob-name: echt\n", "echt"},
      {"\tAlerts: none\n\tqueued for KOLM_abc123\n", ""},
      {"job-name:\ntitle:   \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJobTitle(c.in), c.want) << c.in;
}

TEST(Titles, Placeholders) {
  for (const char* t : {"", "  ", "Druck", "STDIN", "(stdin)", "unknown", "Document", "dokument",
                        "Untitled", "unbekannt", "Unbenannt", " untitled "})
    EXPECT_FALSE(MeaningfulTitle(t)) << t;
  // Only the whole trimmed text counts as a placeholder; one extra word makes it a title.
  for (const char* t : {"Untitled 2", "Bericht", "(Stdin) x"}) EXPECT_TRUE(MeaningfulTitle(t)) << t;
}

// Parentheses around the title go, even doubled, but escapes stay as written. The row with 16384
// blanks holds the search to the start of the document.
TEST(Titles, PostScript) {
  const Case cases[] = {
      {"%!PS-Adobe-3.0\n%%Title: (Quarterly report.ps)\n", "Quarterly report.ps"},
      {"%!PS\n  %%Title: Plain  \r\n", "Plain"},
      {"%!PS\n%%Title: ((a\\)b))\n", "a\\)b"},
      {"%!PS\n%%Creator: x\n", ""},
      {"%!PS\n%%Title: first\n%%Title: second\n", "first"},
      {std::string(16384, ' ') + "\n%%Title: zu spät\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PsTitle(c.in), c.want) << c.in;
}

TEST(Titles, PdfStrings) {
  // Octal escapes take at most three digits: "\1234" is \123, an "S", followed by "4". Decoded
  // bytes FE FF mark UTF-16BE, so the escapes are resolved before the text is converted.
  const Case literal[] = {
      {"Bericht) rest", "Bericht"},   {"a\\(b\\)c)", "a(b)c"},
      {"l\\nr\\rt\\t)", "l\nr\rt\t"}, {"back\\\\slash)", "back\\slash"},
      {"oct\\101)", "octA"},          {"nest (inner) out) x", "nest (inner) out"},
      {"no end", "no end"},           {"trail\\", "trail"},
      {"a\\000b)", std::string("a\0b", 3)},
      {"a\\0b)", std::string("a\0b", 3)},
      {"\\1234)", "S4"},               {"\\8)", "8"},
      {"zeilen\\\nweise\\\r\nweiter)", "zeilenweiseweiter"},
      {"\\b\\f)", "\b\f"},
      {"\\376\\377\\000R\\000\\374)", "R\xC3\xBC"},
      {"\xEF\xBB\xBFutf8)", "utf8"},
  };
  for (const auto& c : literal) EXPECT_EQ(PdfLiteral(c.in), c.want) << c.in;
  // An odd number of digits gives no title. D83D DE00 is a surrogate pair for U+1F600, four bytes
  // in UTF-8; a lone half becomes U+FFFD and the unit after it is still read.
  const Case hex[] = {
      {"48656C6C6F", "Hello"},
      {"48 65 6c\n6c 6F", "Hello"},
      {"486", ""},
      {"48656", ""},
      {"FEFF00420065007200690063006800740020", "Bericht "},
      {"FEFF00FC", "ü"},
      {"FEFFD83DDE00", "\xF0\x9F\x98\x80"},
      {"FEFFD83D0041",
       "\xEF\xBF\xBD"
       "A"},
      {"FEFFDE00", "\xEF\xBF\xBD"},
      {"FEFF004100", "A"},
  };
  for (const auto& c : hex) EXPECT_EQ(PdfHexString(c.in), c.want) << c.in;
}

TEST(Titles, PdfDocument) {
  // A reference such as "5 0 R" or an empty "<>" lets the search go on to the next /Title, while
  // an empty "()" ends it without a title.
  const Case cases[] = {
      {"%PDF-1.4\n<< /Title (Vertrag) >>", "Vertrag"},
      {"<< /Title\r\n\t<FEFF0041> >>", "A"},
      {"<< /Title 5 0 R >> << /Title (zweiter) >>", "zweiter"},
      {"<< /Title <> /Title (nach leerem) >>", "nach leerem"},
      {"<< /Title () /Title (spaeter) >>", ""},
      {"<< /Title", ""},
      {"<< /Author (x) >>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PdfTitle(c.in), c.want) << c.in;
  // A placeholder in the PostScript comment must not hide a usable PDF title.
  EXPECT_EQ(EmbeddedTitle("%!PS\n%%Title: Untitled\n/Title (aus PDF)"), "aus PDF");
  EXPECT_EQ(EmbeddedTitle("%!PS\n%%Title: (PS)\n/Title (PDF)"), "PS");
  EXPECT_EQ(EmbeddedTitle("/Title (Document)"), "");
}

TEST(Titles, FileNames) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  // Lets mktime work out daylight saving itself, so that converting back to local time gives 14:03
  // again.
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  // Blank titles fall back to the date although a tab inside a title becomes "-". The limit of 80
  // bytes applies before ".pdf" is added: 76 + 4 bytes just fit, 77 + 4 lose the whole character.
  const Case cases[] = {
      {"Quarterly report.ps", "Quarterly report.pdf"},
      {"a/b:c", "a-b-c.pdf"},
      {"Report.PDF", "Report.pdf"},
      {"notes.ps.pdf", "notes.ps.pdf"},
      {"x.POSTSCRIPT", "x.pdf"},
      {"  \t ", "Dokument 2024-05-01 14-03.pdf"},
      {"", "Dokument 2024-05-01 14-03.pdf"},
      {".pdf", "Dokument 2024-05-01 14-03.pdf"},
      {"a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h.pdf"},
      {"tab\there\n  und\xC2\xA0so", "tab-here- und so.pdf"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte.pdf"},
      {"..", "...pdf"},
      {std::string(100, 'x'), std::string(80, 'x') + ".pdf"},
      {std::string(79, 'y') + "  z", std::string(79, 'y') + ".pdf"},
      // The cut never splits a character.
      {std::string(79, 'x') + "\xC3\xBC", std::string(79, 'x') + ".pdf"},
      {std::string(78, 'x') + "\xE2\x82\xAC", std::string(78, 'x') + ".pdf"},
      {std::string(76, 'x') + "\xF0\x9F\x98\x80", std::string(76, 'x') + "\xF0\x9F\x98\x80.pdf"},
      {std::string(77, 'x') + "\xF0\x9F\x98\x80", std::string(77, 'x') + ".pdf"},
      // Direction controls are dropped, so no name reads as another extension.
      {"Rechnung \u202Efdp.exe.pdf", "Rechnung fdp.exe.pdf"},
      {"\u2066a\u2069\u200F\u200Eb\u061C\u202A\u202Bc\u202C\u202D\u2067\u2068", "abc.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintFilename(c.in, when), c.want) << c.in;
  EXPECT_EQ(StripPrintExtension("a.Ps "), "a.Ps ") << "only at the very end";
  // The blank before a dropped extension goes with it.
  EXPECT_EQ(StripPrintExtension("a .ps"), "a");
  EXPECT_EQ(SanitizeFilename("  a  b  "), "a b");
}

TEST(Titles, EscapedPdfTitleBecomesItsName) {
  // The time can be 0 here, since a usable title leaves the date out of the name.
  EXPECT_EQ(PrintFilename(PdfTitle("%PDF-1.7\n<< /Title (a\\000b) >>"), 0), "a-b.pdf");
  EXPECT_EQ(PrintFilename(PdfTitle("<< /Title (Gr\\374\\337e \\(Entwurf\\)) >>"), 0),
            "Gr\xEF\xBF\xBD\xEF\xBF\xBD"
            "e (Entwurf).pdf")
      << "bytes that are not UTF-8 stay visible as replacement characters";
}

TEST(Titles, CraftedTitleStaysAPlainName) {
  std::string title = "/../..\x01\x1f/etc/passwd";
  title += std::string(10000, 'A');
  std::string pdf = "%PDF-1.7\n<< /Title (" + title + ") >>";
  std::string name = PrintFilename(EmbeddedTitle(pdf), 0);
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_LE(name.size(), 84u);
  // Each slash and control byte becomes its own "-", without merging: \x01, \x1f and "/" give the
  // three before "etc".
  EXPECT_EQ(name.substr(0, 12), "-..-..---etc");
  for (char c : name) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

}  // namespace
}  // namespace kolm::local
