#include "shell/desktop_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"

namespace kolm::shell {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  return ReadWholeFile(path)->contents;
}
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class DesktopFileTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initialiser calls it; members are built in declaration
  // order.
  testing::TempHome home;
  std::string path = home.config_dir() + "/desktop.json";
};

TEST_F(DesktopFileTest, TextFormAndMemberOrder) {
  ASSERT_TRUE(
      WriteInstances({"https://a.example", {"https://b.example", "https://a.example"}, true}).ok());
  EXPECT_EQ(Read(path),
            "{\n"
            "  \"endpoint\": \"https://a.example\",\n"
            "  \"instances\": [\n"
            "    \"https://b.example\",\n"
            "    \"https://a.example\"\n"
            "  ],\n"
            "  \"sidebar\": true\n"
            "}\n");
  ASSERT_TRUE(WriteInstances({"", {}, false}).ok());
  EXPECT_EQ(Read(path), "{\n  \"endpoint\": \"\",\n  \"sidebar\": false\n}\n");
  EXPECT_EQ(testing::FileMode(path), 0600);
  EXPECT_EQ(testing::FileMode(home.config_dir()), 0700);
  // No temporary file may remain beside the result of the two writes.
  for (const auto& e : fs::directory_iterator(home.config_dir()))
    EXPECT_EQ(e.path().filename(), "desktop.json");
}

// A planted desktop.json in a folder others may write would choose the hub the window opens.
TEST_F(DesktopFileTest, SettingsOthersMayWriteAreNeitherReadNorWritten) {
  const std::string planted = R"({"endpoint": "https://fremd.example"})";
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    Write(path, planted);
    ::chmod(home.config_dir().c_str(), folder ? 0777 : 0700);
    ::chmod(path.c_str(), folder ? 0600 : 0666);
    auto c = ReadInstances();
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().message().find("ist für andere Benutzer beschreibbar"), std::string::npos)
        << c.error().message();
    EXPECT_FALSE(WriteInstances({"https://a.example", {}, true}).ok());
    EXPECT_EQ(Read(path), planted);
    EXPECT_EQ(testing::FileMode(folder ? home.config_dir() : path), folder ? 0777 : 0666);
  }
}

TEST_F(DesktopFileTest, SaveEndpointAddsToInstancesOnce) {
  ASSERT_TRUE(SaveEndpoint("https://a.example").ok());
  ASSERT_TRUE(SaveEndpoint("https://b.example").ok());
  // Makes the first address current again without moving it or listing it twice.
  ASSERT_TRUE(SaveEndpoint("https://a.example").ok());
  auto c = ReadInstances();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->endpoint, "https://a.example");
  EXPECT_EQ(c->instances, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST_F(DesktopFileTest, ReadAddsTheEndpointWhenMissingAndKeepsUnknownMembersOut) {
  Write(path, R"({"endpoint":"https://c.example","instances":["https://a.example"],"extra":1})");
  auto c = ReadInstances();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->instances, (std::vector<std::string>{"https://a.example", "https://c.example"}));
  EXPECT_FALSE(c->sidebar);
}

TEST_F(DesktopFileTest, LoadEndpointCases) {
  struct Case {
    const char* file;  // nullptr: no file
    bool ok;
    const char* want;
  } cases[] = {
      {nullptr, true, ""},
      {R"({"instances":["https://a.example"]})", true, ""},
      {R"({"endpoint":"  "})", true, ""},
      {R"({"endpoint":"Kolm.Example:443/"})", true, "https://kolm.example"},
      {R"({"endpoint":"ftp://x.example"})", false, ""},
      {R"({"endpoint":5})", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    // Each round starts without a file, so a null entry tests the missing file and not the text of
    // an earlier round.
    fs::remove(path);
    if (c.file) Write(path, c.file);
    auto got = LoadEndpoint();
    EXPECT_EQ(got.ok(), c.ok) << (c.file ? c.file : "(none)");
    if (got.ok() && c.ok) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST_F(DesktopFileTest, UnreadableFileIsNotOverwritten) {
  Write(path, "{broken");
  // The save reads before it writes, and the failed parse ends it there.
  EXPECT_FALSE(SaveEndpoint("https://a.example").ok());
  EXPECT_EQ(Read(path), "{broken");
}

}  // namespace
}  // namespace kolm::shell
