/*
 * Drives UpdateInstances and InstanceState against a desktop.json in a temporary home. The fixture
 * starts from a record with two instances, the first of them current; tests work on that, delete
 * it or replace it with raw text. Both the returned record and the file are checked, since a
 * refused change must leave the file alone.
 */
#include "shell/instances.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"

namespace kolm::shell {
namespace {

using List = std::vector<std::string>;

class InstancesTest : public ::testing::Test {
 protected:
  // Also called by the Actions loop to reset the file before each row, so no row builds on
  // another.
  void SetUp() override {
    ASSERT_TRUE(
        WriteInstances({"https://a.example", {"https://a.example", "https://b.example"}, false})
            .ok());
  }
  std::string FileText() { return ReadWholeFile(home.config_dir() + "/desktop.json")->contents; }
  testing::TempHome home;
};

TEST_F(InstancesTest, Actions) {
  // In refused rows the last three columns are not compared. The address "ignored here" would be
  // refused for its space if the sidebar action looked at it.
  struct Case {
    const char* action;
    const char* address;
    bool enabled;
    const char* error;  // empty: success
    const char* endpoint;
    List instances;
    bool sidebar;
  } cases[] = {
      {"add",
       "C.example:443/",
       false,
       "",
       "https://a.example",
       {"https://a.example", "https://b.example", "https://c.example"},
       false},
      {"add",
       "B.EXAMPLE/",
       false,
       "",
       "https://a.example",
       {"https://a.example", "https://b.example"},
       false},
      {"add", "", false, "die Adresse fehlt", "", {}, false},
      {"remove",
       "https://a.example:443",
       false,
       "Die aktive Instanz kann nicht entfernt werden.",
       "",
       {},
       false},
      {"remove", "b.example", false, "", "https://a.example", {"https://a.example"}, false},
      {"remove",
       "z.example",
       false,
       "",
       "https://a.example",
       {"https://a.example", "https://b.example"},
       false},
      {"switch",
       "b.example",
       false,
       "",
       "https://b.example",
       {"https://a.example", "https://b.example"},
       false},
      {"switch", "z.example", false, "Die Instanz ist nicht gespeichert.", "", {}, false},
      {"switch", "ftp://b.example", false, "nur http und https sind erlaubt", "", {}, false},
      {"sidebar",
       "ignored here",
       true,
       "",
       "https://a.example",
       {"https://a.example", "https://b.example"},
       true},
      {"rename", "b.example", false, "Unbekannte Aktion", "", {}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Taken after the reset, so the later comparison covers this row's call alone.
    std::string before = FileText();
    auto got = UpdateInstances(c.action, c.address, c.enabled);
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.action << " " << c.address;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(FileText(), before) << "a refused change must not write";
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.action << " " << c.address << ": " << got.error().message();
    EXPECT_EQ(got->endpoint, c.endpoint) << c.action << " " << c.address;
    EXPECT_EQ(got->instances, c.instances) << c.action << " " << c.address;
    EXPECT_EQ(got->sidebar, c.sidebar);
    EXPECT_EQ(InstanceState().value(), got.value()) << "the file holds what was answered";
  }
}

TEST_F(InstancesTest, EndpointMissingFromListIsReportedAndStoredByNextWrite) {
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // read.
  std::ofstream(home.config_dir() + "/desktop.json")
      << R"({"endpoint":"https://c.example","instances":["https://a.example"]})";
  auto state = InstanceState();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->instances, (List{"https://a.example", "https://c.example"}));
  // The flag is false already; the write still happens and stores the appended endpoint.
  ASSERT_TRUE(UpdateInstances("sidebar", "", false).ok());
  // Looks for the address as the last entry, its closing quote followed by the line that closes
  // the list.
  EXPECT_NE(FileText().find("\"https://c.example\"\n  ]"), std::string::npos) << FileText();
}

TEST_F(InstancesTest, ReadOfMissingFileIsEmpty) {
  std::filesystem::remove(home.config_dir() + "/desktop.json");
  auto state = InstanceState();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value(), InstanceConfig{});
  // The empty list is left out, while the empty endpoint and the false flag are written.
  EXPECT_EQ(DumpCompact(state->ToJson()), R"({"endpoint":"","sidebar":false})");
}

// Both calls fail at the read, so the add, though its address is valid, never reaches the write.
TEST_F(InstancesTest, BrokenFileRefusesEveryAction) {
  std::ofstream(home.config_dir() + "/desktop.json") << "[1,2";
  EXPECT_FALSE(InstanceState().ok());
  EXPECT_FALSE(UpdateInstances("add", "d.example", false).ok());
  EXPECT_EQ(FileText(), "[1,2");
}

}  // namespace
}  // namespace kolm::shell
