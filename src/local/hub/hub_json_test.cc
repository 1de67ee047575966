/*
 * Checks the readers of hub answers on literal documents, without a server or any shared state.
 * The first three tests cover the walk along a path and the order in which the json-wrapped and
 * the plain shape are tried. The last one feeds whole answers through SpacesFromAnswer and pins
 * the exact error texts it builds from them.
 */
#include "local/hub/hub_json.h"

#include <gtest/gtest.h>

#include "local/hub/spaces.h"

namespace kolm::local {
namespace {

// An empty path returns the whole document, which separates bytes that parse from bytes that do
// not: the text null gives a value holding null, empty bytes give nothing.
TEST(DigValue, WalksObjectsOnly) {
  const char* doc = R"({"a":{"b":{"c":"x"},"n":1,"arr":[{"c":1}]}})";
  EXPECT_EQ(DigValue(doc, {"a", "b", "c"}), Json("x"));
  EXPECT_EQ(DigValue(doc, {}), Json::parse(doc));
  EXPECT_EQ(DigValue(doc, {"a", "n"}), Json(1));
  EXPECT_FALSE(DigValue(doc, {"a", "missing"}));
  EXPECT_FALSE(DigValue(doc, {"a", "n", "deeper"}));
  EXPECT_FALSE(DigValue(doc, {"a", "arr", "0"}));  // arrays are not walked
  EXPECT_FALSE(DigValue("{not json", {"a"}));
  EXPECT_FALSE(DigValue("", {}));
  // A complete object followed by more text is refused as a whole; the valid front part is not
  // read.
  EXPECT_FALSE(DigValue(R"({"a":1} trailing)", {"a"}));
  EXPECT_EQ(DigValue("null", {}), Json(nullptr));
}

TEST(SpaceRows, JsonShapeFirstThenPlain) {
  struct Case {
    const char* answer;
    size_t rows;
    const char* first_id;
  };
  // Rows come back unfiltered: the answer holding "x" and 1 counts two, so callers must check that
  // a row is an object.
  const Case cases[] = {
      {R"({"result":{"data":{"json":[{"id":"a"},{"id":"b"}]}}})", 2, "a"},
      {R"({"result":{"data":[{"id":"p"}]}})", 1, "p"},
      // An empty json list falls back to the plain path, which is not an array here.
      {R"({"result":{"data":{"json":[]}}})", 0, nullptr},
      {R"({"result":{"data":{"json":{"id":"x"}}}})", 0, nullptr},
      {R"({"result":{"data":[]}})", 0, nullptr},
      {R"({"result":{"data":["x", 1]}})", 2, nullptr},
      {"[]", 0, nullptr},
      {"not json", 0, nullptr},
  };
  for (const Case& c : cases) {
    auto rows = SpaceRows(c.answer);
    EXPECT_EQ(rows.size(), c.rows) << c.answer;
    // EXPECT_EQ goes on after a wrong count, so rows[0] needs its own guard.
    if (c.first_id && !rows.empty()) {
      EXPECT_EQ(rows[0]["id"], c.first_id) << c.answer;
    }
  }
}

TEST(ProcedureString, JsonPathFirstAndOnlyNonEmptyStrings) {
  auto get = [](const char* doc) { return ProcedureString(ParseAnswer(doc), {"key"}); };
  EXPECT_EQ(get(R"({"result":{"data":{"json":{"key":"j"},"key":"p"}}})"), "j");
  EXPECT_EQ(get(R"({"result":{"data":{"json":{"key":""},"key":"p"}}})"), "p");
  EXPECT_EQ(get(R"({"result":{"data":{"json":{"key":5},"key":"p"}}})"), "p");
  EXPECT_EQ(get(R"({"result":{"data":{"key":"p"}}})"), "p");
  EXPECT_EQ(get(R"({"result":{"data":{"json":{}}}})"), "");
  EXPECT_EQ(get("garbage"), "");
  EXPECT_EQ(HubErrorMessage(ParseAnswer(R"({"error":{"json":{"message":"a"},"message":"b"}})")),
            "a");
  EXPECT_EQ(HubErrorMessage(ParseAnswer(R"({"error":{"message":"b"}})")), "b");
}

TEST(SpacesFromAnswer, Rules) {
  // Six rows go in and three come out: the numeric id, the bare text and the empty id are dropped,
  // while a missing or empty name is replaced by the id.
  auto ok = SpacesFromAnswer(200, R"({"result":{"data":{"json":[
      {"id":"s1","name":"Team"},{"id":"s2"},{"id":"s3","name":""},{"id":7,"name":"n"},
      "text",{"id":"","name":"e"}]}}})");
  ASSERT_TRUE(ok.ok());
  std::vector<SpaceOption> want = {{"s1", "Team"}, {"s2", "s2"}, {"s3", "s3"}};
  EXPECT_EQ(ok.value(), want);

  // Rows that exist but are all unusable get a different text from a list without rows.
  auto numeric = SpacesFromAnswer(200, R"({"result":{"data":[{"id":1},{"id":2}]}})");
  ASSERT_FALSE(numeric.ok());
  EXPECT_EQ(numeric.error().message(), "Die Spaces haben kein lesbares Format.");

  auto empty = SpacesFromAnswer(200, " {\"result\":{\"data\":{\"json\":[]}}}\n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            R"(keine Spaces geladen (200): {"result":{"data":{"json":[]}}})");

  auto long_answer = SpacesFromAnswer(500, std::string(300, 'e'));
  EXPECT_EQ(long_answer.error().message(), "keine Spaces geladen (500): " + std::string(240, 'e'));
}

}  // namespace
}  // namespace kolm::local
