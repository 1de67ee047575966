/*
 * Feeds text in chosen chunks to a reader and compares the lines handed on, each with its cut
 * flag. Fixed cases spell out line ends, limits and stopping, and one text split at every chunk
 * size must match its reading in one piece; both go through one helper. A last test lowers the
 * limit from inside the callback.
 */
#include "base/line_reader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kolm {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;  // line, cut

struct Fed {
  Lines lines;
  bool last_feed = true;
};

// Feeding goes on after a false, so a case also shows that a stopped reader hands on nothing more.
Fed Read(LineReader::Options o, const std::vector<std::string>& chunks, bool finish) {
  LineReader r(o);
  Fed out;
  // The view points into the chunk or the reader's buffer, which is cleared after the call, so the
  // line is copied.
  auto add = [&](std::string_view line, bool cut) { out.lines.emplace_back(std::string(line), cut); };
  for (const auto& c : chunks) out.last_feed = r.Feed(c, add);
  if (finish) r.Finish(add);
  return out;
}

constexpr LineReader::Options kLf{};
constexpr LineReader::Options kCr{.cr_ends_line = true};

TEST(LineReader, SplitsAsTheCasesSay) {
  struct Case {
    const char* name;
    LineReader::Options options;
    std::vector<std::string> chunks;
    bool finish;
    Lines want;
    bool last_feed = true;
  };
  // At a limit of 3, "gh" is kept and "ijk" finds room for one byte, so the line is "ghi", cut.
  // Where a long line stops the reading, "cd" after "ab" exceeds that room: Feed returns false and
  // the kept "ab" is dropped too.
  const Case cases[] = {
      {"line across chunks", kLf, {"ab", "c\nd", "e\n"}, false, {{"abc", false}, {"de", false}}},
      {"empty lines", kLf, {"\n\na\n", "\n"}, false, {{"", false}, {"", false}, {"a", false}, {"", false}}},
      {"LF only: a CR stays in the line", kLf, {"a\r\n", "b\r", "\n", "c\rd\n"}, false,
       {{"a\r", false}, {"b\r", false}, {"c\rd", false}}},
      {"CR, LF and CR LF end lines", kCr, {"a\rb\nc\r\nd"}, true,
       {{"a", false}, {"b", false}, {"c", false}, {"d", false}}},
      {"CR LF split between chunks", kCr, {"a\r", "\nb\r", "", "\n\r\n"}, false,
       {{"a", false}, {"b", false}, {"", false}}},
      {"two CRs are two lines", kCr, {"\r\r"}, false, {{"", false}, {"", false}}},
      {"LF after a CR in another chunk only ends the CR's line", kCr, {"a\r", "\n", "\n"}, false,
       {{"a", false}, {"", false}}},
      {"final line without a line end", kLf, {"a\nb"}, true, {{"a", false}, {"b", false}}},
      {"final line kept back until the end", kLf, {"a\nb"}, false, {{"a", false}}},
      {"final CR alone is no line after the end", kCr, {"a\r"}, true, {{"a", false}}},
      {"long lines are cut", LineReader::Options{.max_line = 3}, {"abcdef\n", "gh", "ijk\n", "xyz\n"}, false,
       {{"abc", true}, {"ghi", true}, {"xyz", false}}},
      {"a line of the limit is whole", LineReader::Options{.max_line = 3}, {"ab", "c", "\n"}, false,
       {{"abc", false}}},
      {"a cut final line", LineReader::Options{.max_line = 2}, {"abc"}, true, {{"ab", true}}},
      {"a long line stops the reading", LineReader::Options{.max_line = 3, .stop_at_long_line = true},
       {"ab\nabcd", "\nzz\n"}, true, {{"ab", false}}, false},
      {"a long line without its end stops it too",
       LineReader::Options{.max_line = 3, .stop_at_long_line = true}, {"x\nab", "cd"}, true, {{"x", false}},
       false},
      {"a line of the limit does not stop it", LineReader::Options{.max_line = 3, .stop_at_long_line = true},
       {"abc", "\nd"}, true, {{"abc", false}, {"d", false}}},
  };
  for (const Case& c : cases) {
    Fed got = Read(c.options, c.chunks, c.finish);
    EXPECT_EQ(got.lines, c.want) << c.name;
    EXPECT_EQ(got.last_feed, c.last_feed) << c.name;
  }
}

TEST(LineReader, EverySplitGivesTheSameLines) {
  const std::string text = "eins\r\n\r\nzwei\rdrei\n\nlang-lang-lang\r\nende";
  // With LF only, "zwei\rdrei" has 9 bytes and stops the last reader, leaving "eins\r" and "\r";
  // where CR ends lines, the limit of 6 cuts "lang-lang-lang" to "lang-l".
  for (LineReader::Options o : {kLf, kCr, LineReader::Options{.cr_ends_line = true, .max_line = 6},
                                LineReader::Options{.max_line = 6, .stop_at_long_line = true}}) {
    const Fed whole = Read(o, {text}, true);
    // Step 1 puts every CR LF across two chunks; the largest step feeds the text whole again.
    for (size_t step = 1; step <= text.size(); ++step) {
      std::vector<std::string> chunks;
      for (size_t i = 0; i < text.size(); i += step) chunks.push_back(text.substr(i, step));
      Fed pieces = Read(o, chunks, true);
      EXPECT_EQ(pieces.lines, whole.lines) << "step " << step << " cr " << o.cr_ends_line;
    }
  }
}

// The first line is measured against 8 before the callback lowers the limit; the second, in the
// same Feed, has 8 bytes against 4 and is cut.
TEST(LineReader, ALimitSetBetweenLinesHoldsFromTheNextLine) {
  LineReader r(LineReader::Options{.max_line = 8});
  Lines got;
  r.Feed("abcdefgh\nabcdefgh\n", [&](std::string_view line, bool cut) {
    got.emplace_back(std::string(line), cut);
    r.set_max_line(4);
  });
  EXPECT_EQ(got, (Lines{{"abcdefgh", false}, {"abcd", true}}));
}

}  // namespace
}  // namespace kolm
