#include "tool/cli/args.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kolm::tool {
namespace {

TEST(ParseArgs, ValuesSwitchesAndErrors) {
  auto p = ParseArgs({"--host", "db", "--port=5432", "--allow-write", "extra"},
                     {{"host"}, {"port"}, {"allow-write", false}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Value("host"), "db");
  EXPECT_EQ(p->Value("port"), "5432");
  EXPECT_TRUE(p->Has("allow-write"));
  EXPECT_EQ(p->positional, std::vector<std::string>{"extra"});
  EXPECT_EQ(ParseArgs({"--nope"}, {}).error().message(), "unbekannte Option --nope");
  EXPECT_EQ(ParseArgs({"--host"}, {{"host"}}).error().message(), "--host braucht einen Wert");
  EXPECT_TRUE(ParseArgs({"--help"}, {})->help);
}

TEST(HideSecretArguments, BlanksSecretValuesInPlace) {
  std::string a[] = {"kolm", "--api-key", "k-123", "mcp", "--password", "pw", "--supabase-key=sb", "--host", "h"};
  char* argv[9];
  // argv points into the strings' own buffers, which are writable, so the blanking can be read
  // back through argv.
  for (int i = 0; i < 9; ++i) argv[i] = a[i].data();
  HideSecretArguments(9, argv);
  EXPECT_STREQ(argv[2], "");
  EXPECT_STREQ(argv[5], "");
  // The inline form keeps everything up to and including "=".
  EXPECT_STREQ(argv[6], "--supabase-key=");
  EXPECT_STREQ(argv[8], "h");
  EXPECT_STREQ(argv[1], "--api-key");
}

}  // namespace
}  // namespace kolm::tool
