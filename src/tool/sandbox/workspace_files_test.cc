/*
 * Exercises WorkspaceFiles on a real temporary folder, first with paths that stay inside and then
 * with ones that try to leave. Both accepted path forms, relative and below /workspace, must reach
 * the same files.
 */
#include "tool/sandbox/workspace_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"

namespace kolm::sandbox {
namespace {

class WorkspaceFilesTest : public ::testing::Test {
 protected:
  // The secret lies directly above the workspace, so "../secret.txt" names a file that exists and
  // its refusal cannot be put down to a missing file.
  void SetUp() override {
    ws_ = home_.root() + "/ws";
    std::filesystem::create_directories(ws_);
    std::ofstream(home_.root() + "/secret.txt") << "geheim";
  }
  testing::TempHome home_;
  std::string ws_;
};

TEST_F(WorkspaceFilesTest, ReadsWritesAndListsInside) {
  auto f = WorkspaceFiles::Open(ws_, "/workspace");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Write("a/b/c.txt", "hallo").ok());
  ASSERT_TRUE(f->Write("/workspace/top.txt", "oben").ok());
  EXPECT_EQ(f->Read("a/b/c.txt", 100).value(), "hallo");
  EXPECT_EQ(f->Read("/workspace/top.txt", 100).value(), "oben");
  auto list = f->List("");
  ASSERT_TRUE(list.ok());
  // Only "a" and "top.txt" count: the listing does not descend into folders. "oben" has 4 bytes,
  // which gives the size below and is too much for the limit of 2.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "a");
  EXPECT_EQ((*list)[0]["type"], "dir");
  EXPECT_EQ((*list)[1]["size"], 4);
  EXPECT_FALSE(f->Read("top.txt", 2).ok());  // over the size limit
}

// Neither "..", absolute paths nor links planted inside lead out of the workspace.
TEST_F(WorkspaceFilesTest, NothingLeadsOutside) {
  // One link targets a file and the other a folder, so both a final and a middle path part are
  // tried.
  ASSERT_EQ(::symlink((home_.root() + "/secret.txt").c_str(), (ws_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(home_.root().c_str(), (ws_ + "/up").c_str()), 0);
  auto f = WorkspaceFiles::Open(ws_, "/workspace");
  ASSERT_TRUE(f.ok());
  for (const char* p : {"../secret.txt", "link", "up/secret.txt", "/etc/passwd", "a/../../secret.txt"}) {
    auto r = f->Read(p, 100);
    EXPECT_FALSE(r.ok()) << p;
  }
  EXPECT_FALSE(f->Write("../evil.txt", "x").ok());
  EXPECT_FALSE(f->Write("up/evil.txt", "x").ok());
  EXPECT_FALSE(f->Write("link", "x").ok());
  EXPECT_FALSE(std::filesystem::exists(home_.root() + "/evil.txt"));
  // A refused write must not have truncated the target either, so the secret is read back
  // unchanged.
  std::ifstream in(home_.root() + "/secret.txt");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "geheim");
  EXPECT_FALSE(f->List("up").ok());
}

}  // namespace
}  // namespace kolm::sandbox
