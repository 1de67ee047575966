/*
 * Feeds written-out hub answers to the stream reader and compares the text, model and parts that
 * come out. One table of cases drives three tests: reading a body whole, reading it in two pieces
 * at each possible cut, and adding up the changes taken along the way. The table's expected values
 * check the whole reading, which then serves as the yardstick for the split ones. Separate tests
 * cover unfinished lines, the size limit and the choice of a tool's detail text.
 */
#include "local/composer/chat_stream.h"

#include <gtest/gtest.h>

namespace kolm::local {

// GoogleTest finds this through the namespace of ChatPart, so it has to stay outside the unnamed
// namespace below; from in there it would not be picked up for printing failed comparisons.
void PrintTo(const ChatPart& p, std::ostream* os) {
  *os << DumpCompact(ChatPartJson(p));
}

namespace {

// Parts are filled by position, so a change in the field order of ChatPart has to be followed here
// and in Tool.
ChatPart Text(std::string t) {
  return ChatPart{"text", std::move(t), "", "", ""};
}
ChatPart Tool(std::string name, std::string state, std::string detail = "") {
  return ChatPart{"tool", "", std::move(name), std::move(state), std::move(detail)};
}

// A body and what is expected of it. In the rows below, text is the text parts joined without a
// separator: vor and nach around a tool call give vornach.
struct StreamCase {
  const char* name;
  std::string body;
  std::string text, model;
  std::vector<ChatPart> parts;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kLongCode(1500, 'x');

// Each row also runs through the split and change tests, so long bodies and many lines cost time.
// The tool rows fix how events meet: a start and a later input without an id, both named web, join
// in one part, whereas an end without an id opens a part of its own. An end for a known id only
// updates its part, so b before it and c after it stay one passage, bc.
std::vector<StreamCase> Cases() {
  return {
      {"sse deltas joined",
       "data: {\"type\":\"text-delta\",\"delta\":\"Hal\"}\n\ndata: "
       "{\"type\":\"text-delta\",\"delta\":\"lo\"}\n"
       "data: [DONE]\n",
       "Hallo",
       "",
       {Text("Hallo")}},
      {"textDelta and text events",
       "data: {\"textDelta\":\"a\"}\ndata: {\"type\":\"text\",\"text\":\"b\"}\n{\"delta\":\"c\"}\n",
       "abc",
       "",
       {Text("abc")}},
      {"prefixed lines with a 9: tool that stays running",
       "0:\"Ich "
       "\"\n0:\"suche\"\n9:{\"toolCallId\":\"t1\",\"toolName\":\"search\",\"args\":{\"query\":"
       "\"kolm\"}}\n"
       "0:kaputt\n",
       "Ich suche",
       "",
       {Text("Ich suche"), Tool("search", "running", "kolm")}},
      {"start then available for one id gives one part with the later input",
       "data: {\"type\":\"tool-input-start\",\"toolCallId\":\"c\",\"toolName\":\"sql\"}\n"
       "data: {\"type\":\"tool-input-available\",\"toolCallId\":\"c\",\"input\":{\"code\":\" "
       "\",\"sql\":\"SELECT 1\"}}\n"
       "data: {\"type\":\"tool-output-available\",\"toolCallId\":\"c\"}\n",
       "",
       "",
       {Tool("sql", "done", "SELECT 1")}},
      {"output error for an unseen call",
       "data: {\"type\":\"tool-output-error\",\"toolCallId\":\"z\",\"errorText\":\"kaputt\"}\n",
       "",
       "",
       {Tool("Werkzeug", "failed", "kaputt")}},
      {"error text cut to 240 bytes",
       "data: {\"type\":\"tool-output-error\",\"errorText\":\"" + std::string(300, 'e') + "\"}\n",
       "",
       "",
       {Tool("Werkzeug", "failed", std::string(240, 'e'))}},
      {"tool ends without id never meet starts without id",
       "data: {\"type\":\"tool-input-start\",\"toolName\":\"web\"}\n"
       "data: {\"type\":\"tool-output-available\"}\n"
       "data: {\"type\":\"tool-input-available\",\"toolName\":\"web\",\"input\":\"q\"}\n",
       "",
       "",
       {Tool("web", "running", "\"q\""), Tool("Werkzeug", "done")}},
      {"tool-input-delta adds no text",
       "data: {\"type\":\"tool-input-delta\",\"delta\":\"{\\\"q\"}\ndata: "
       "{\"type\":\"x\",\"delta\":\"ok\"}\n",
       "ok",
       "",
       {Text("ok")}},
      {"text tool text gives three parts",
       "0:\"vor\"\n9:{\"toolCallId\":\"1\",\"toolName\":\"t\"}\n0:\"nach\"\n",
       "vornach",
       "",
       {Text("vor"), Tool("t", "running"), Text("nach")}},
      {"text while a known tool runs joins what follows",
       "0:\"a\"\n9:{\"toolCallId\":\"1\",\"toolName\":\"t\"}\n0:\"b\"\n"
       "data: {\"type\":\"tool-output-available\",\"toolCallId\":\"1\"}\n0:\"c\"\n",
       "abc",
       "",
       {Text("a"), Tool("t", "done"), Text("bc")}},
      {"escapes and characters beyond ASCII; broken UTF-8 is dropped",
       "0: \"Gr\\u00fc\\u00dfe \\\"x\\\" \" \n0:\"\xff\"\n"
       "data: {\"delta\":\"\\u00e4 \xc3\xbc\\n\"}\ndata: {\"delta\":\"\xed\xa0\x80\"}\n",
       "Grüße \"x\" ä ü\n",
       "",
       {Text("Grüße \"x\" ä ü\n")}},
      {"multi-byte characters in flat lines around a tool call that ends later",
       "0:\"Gr\xc3\xbc\xc3\x9f\"\n9:{\"toolCallId\":\"t\",\"toolName\":\"suche\"}\n"
       "0:\"e \xf0\x9f\x98\x80\"\n"
       "data: {\"type\":\"tool-output-error\",\"toolCallId\":\"t\",\"errorText\":\"\xe2\x82\xac\"}\n"
       "0:\"!\"\n",
       "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80!",
       "",
       {Text("Gr\xc3\xbc\xc3\x9f"), Tool("suche", "failed", "\xe2\x82\xac"), Text("e \xf0\x9f\x98\x80!")}},
      {"plain body",
       "  Einfach so geantwortet.\n\n",
       "Einfach so geantwortet.",
       "",
       {Text("Einfach so geantwortet.")}},
      {"plain body containing 0: gives nothing", "Es ist 10:30 Uhr.", "", "", {}},
      {"plain body containing data: gives nothing", "metadata: keine", "", "", {}},
      {"last model wins",
       "data: {\"model\":\"gpt-4o\",\"delta\":\"x\"}\ndata: {\"model\":\"\"}\ndata: "
       "{\"model\":\"claude\"}\n",
       "x",
       "claude",
       {Text("x")}},
      {"long tool detail cut to 1200 bytes",
       "9:{\"toolCallId\":\"1\",\"toolName\":\"py\",\"args\":{\"code\":\"" + kLongCode + "\"}}\n",
       "",
       "",
       {Tool("py", "running", kLongCode.substr(0, 1200))}},
      {"crlf lines and blank payloads",
       "data: {\"delta\":\"a\"}\r\n\r\ndata:\r\ndata: {\"delta\":\"b\"}",
       "ab",
       "",
       {Text("ab")}},
      {"deeply nested event skipped",
       "data: {\"delta\":\"a\",\"x\":" + std::string(100, '[') + std::string(100, ']') +
           "}\n0:\"b\"\n",
       "b",
       "",
       {Text("b")}},
  };
}

class ExtractChatTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ExtractChatTest, Reads) {
  const StreamCase& c = GetParam();
  ChatAnswer a = ExtractChat(c.body);
  EXPECT_EQ(a.text, c.text);
  EXPECT_EQ(a.model, c.model);
  EXPECT_EQ(a.parts, c.parts);
}

// The network may cut an answer anywhere, also inside a multi-byte character.
TEST_P(ExtractChatTest, SameAtEverySplit) {
  const StreamCase& c = GetParam();
  ChatAnswer whole = ExtractChat(c.body);
  // Both ends count: at cut 0 the first piece is empty, at the full size the second. Each piece is
  // a temporary that is gone after its statement, so the reader has to own whatever it keeps of an
  // unfinished line.
  for (size_t cut = 0; cut <= c.body.size(); ++cut) {
    ChatStreamReader r;
    r.Feed(c.body.substr(0, cut));
    r.Feed(c.body.substr(cut));
    ChatAnswer a = r.Finish();
    ASSERT_EQ(a.text, whole.text) << "cut at " << cut;
    ASSERT_EQ(a.parts, whole.parts) << "cut at " << cut;
    ASSERT_EQ(a.model, whole.model) << "cut at " << cut;
  }
  ChatStreamReader bytes;
  for (char ch : c.body) bytes.Feed(std::string_view(&ch, 1));
  EXPECT_EQ(bytes.Finish().parts, whole.parts);
}

INSTANTIATE_TEST_SUITE_P(Streams, ExtractChatTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test) {
                           // GoogleTest takes only letters, digits and underscores here and wants
                           // unique names, so case names must differ in more than punctuation or
                           // spaces.
                           std::string n;
                           for (char ch : std::string(test.param.name))
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// Handed on in pieces, the answer must add up to what Peek shows whenever a change is taken:
// after every line or after any choice of lines (so that a passage may grow and end, or a tool
// call move on, between two changes), and between any two bytes.
TEST_P(ExtractChatTest, ChangesAddUpToTheAnswerSoFar) {
  const StreamCase& c = GetParam();
  // Each entry is the position just past a line, with the body's size last. A body that ends in a
  // newline has its size twice, so its final piece is empty: "a" and a newline give 2, 2.
  std::vector<size_t> ends;
  for (size_t i = 0; i < c.body.size(); ++i)
    if (c.body[i] == '\n') ends.push_back(i + 1);
  ends.push_back(c.body.size());
  // Caps the choices at 2 to the 12th, 4096 runs per case; after later lines a change is taken in
  // every run.
  const size_t chosen = std::min<size_t>(ends.size(), 12);
  // Nothing is fed between taking the change and peeking, so both describe the same state. The
  // false result lets the caller stop; otherwise a single mismatch could be reported again for
  // thousands of masks.
  auto check = [&](ChatStreamReader& r, std::string& text, std::vector<ChatPart>& parts,
                   size_t at) {
    ChatChange change = r.TakeChange();
    ApplyChange(change, text, parts);
    ChatAnswer so_far = r.Peek();
    EXPECT_EQ(parts, so_far.parts) << "after byte " << at;
    EXPECT_EQ(text, so_far.text) << "after byte " << at;
    // The model comes in full with every change, not only when it is new.
    EXPECT_EQ(change.model, so_far.model);
    return parts == so_far.parts && text == so_far.text;
  };
  // Bit i decides whether a change is taken after line i. Mask 0 leaves everything to the final
  // check; mask 5, binary 101, takes one after the first and third lines, so the second and third
  // arrive in one change.
  for (size_t mask = 0; mask < (size_t{1} << chosen); ++mask) {
    ChatStreamReader r;
    std::string text;
    std::vector<ChatPart> parts;
    for (size_t i = 0, at = 0; i < ends.size(); at = ends[i++]) {
      r.Feed(std::string_view(c.body).substr(at, ends[i] - at));
      if ((i >= chosen || mask & (size_t{1} << i)) && !check(r, text, parts, ends[i])) return;
    }
    if (!check(r, text, parts, c.body.size())) return;
    // Nothing new: an empty change.
    ChatChange none = r.TakeChange();
    EXPECT_TRUE(none.updated.empty() && none.more_text.empty() && none.added.empty());
  }
  ChatStreamReader bytes;
  std::string text;
  std::vector<ChatPart> parts;
  for (size_t at = 0; at < c.body.size(); ++at) {
    bytes.Feed(std::string_view(c.body).substr(at, 1));
    if (!check(bytes, text, parts, at + 1)) return;
  }
}

TEST(ChatStreamReader, PeekShowsTheUnfinishedPassage) {
  ChatStreamReader r;
  r.Feed("0:\"Hal");
  EXPECT_TRUE(r.Peek().parts.empty());
  r.Feed("lo\"\n9:{\"toolCallId\":\"1\",\"toolName\":\"t\"}\n0:\"we");
  size_t v = r.version();
  ChatAnswer so_far = r.Peek();
  // The third line still stops at "we" and stays out until its newline comes.
  EXPECT_EQ(so_far.parts, (std::vector<ChatPart>{Text("Hallo"), Tool("t", "running")}));
  r.Feed("iter\"\n");
  EXPECT_NE(r.version(), v);
  EXPECT_EQ(r.Peek().text, "Halloweiter");
  EXPECT_EQ(r.Finish().parts.size(), 3u);
}

TEST(ChatStreamReader, StopsTakingInputAtTheLimit) {
  ChatStreamReader r;
  // These 1005 bytes carry 1000 bytes of text, so a total that is no multiple of 1000 would betray
  // half a line.
  std::string line = "0:\"" + std::string(1000, 'a') + "\"\n";
  while (!r.full()) r.Feed(line);
  size_t v = r.version();
  r.Feed(line);
  EXPECT_EQ(r.version(), v);
  ChatAnswer a = r.Finish();
  // The last line was cut in the middle and is lost.
  EXPECT_EQ(a.text.size() % 1000, 0u);
  EXPECT_LE(a.text.size(), kMaxHubAnswer);
}

// A blank entry is passed over, command goes before text, and an object without a known key is
// printed whole with an indent of two. A bare string keeps its JSON quotes, and null gives
// nothing.
TEST(ToolDetail, Rules) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json{{"code", ""}, {"sql", "SELECT 1"}}, "SELECT 1"},
      {Json{{"text", "t"}, {"command", "ls"}}, "ls"},
      {Json{{"other", 1}}, "{\n  \"other\": 1\n}"},
      {Json("plain"), "\"plain\""},
      {Json(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolDetail(c.value), c.want) << c.value.dump();
  // Printed, this is far longer than 1200 bytes, so the detail is a cut piece that no longer
  // parses as JSON.
  Json wide = Json::array();
  for (int i = 0; i < 10000; ++i) wide.push_back(i);
  std::string d = ToolDetail(Json{{"list", wide}});
  EXPECT_EQ(d.size(), 1200u);
  EXPECT_EQ(d.substr(0, 14), "{\n  \"list\": [\n");
}

}  // namespace
}  // namespace kolm::local
