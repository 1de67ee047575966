#include "base/text.h"

#include <gtest/gtest.h>

namespace kolm {
namespace {

TEST(TrimTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\u00a0x\u0085", "x"},              // no-break space, next line
      {"\u2003\u3000x\u202f\u205f", "x"},  // em space, ideographic space, narrow nbsp
      {"\u2028x\u2029", "x"},              // line and paragraph separators
      {"ä ö", "ä ö"},                      // inner spaces and letters stay
      {"\xc2", "\xc2"},                    // a broken sequence is not white space
      {" \xe2\x80", "\xe2\x80"},           // cut three-byte sequence at the end
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty());
  }
}

TEST(ScriptLiteralTest, EscapesWhatCouldEndTheScript) {
  EXPECT_EQ(ScriptLiteral("https://a.example/?q=<x>&y"),
            "\"https://a.example/?q=\\u003cx\\u003e\\u0026y\"");
  EXPECT_EQ(ScriptLiteral("a\u2028b\u2029c\"d"), "\"a\\u2028b\\u2029c\\\"d\"");
  // Broken UTF-8 is replaced instead of failing the literal.
  EXPECT_EQ(ScriptLiteral("x\xff"), "\"x\xef\xbf\xbd\"");
}

TEST(FormEscapeTest, StandardFormEncoding) {
  EXPECT_EQ(FormEscape("a b+c/ü~-_."), "a+b%2Bc%2F%C3%BC~-_.");
}

TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ABC"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

}  // namespace
}  // namespace kolm
