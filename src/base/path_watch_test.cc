#include "base/path_watch.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"

namespace kolm {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Each change is complete before Version() is called, so it shows at once, with no wait; the
// same with inotify and with the stat it falls back to.
TEST(PathWatchTest, EveryKindOfChangeShowsInTheNextVersion) {
  testing::TempHome home;
  for (bool inotify : {true, false}) {
    SCOPED_TRACE(inotify ? "inotify" : "stat");
    std::string root = home.root() + (inotify ? "/inotify" : "/stat");
    fs::create_directories(root + "/folder");
    std::string file = root + "/file.json", folder = root + "/folder",
                deep = root + "/not/yet/there.json";
    Put(file, "1");
    PathWatch watch({file, folder, deep}, inotify);
    struct Case {
      const char* what;
      std::function<void()> act;
      bool changes;
    } cases[] = {
        {"written in place", [&] { Put(file, "22"); }, true},
        {"replaced by a rename",
         [&] {
           Put(file + ".new", "3");
           fs::rename(file + ".new", file);
         },
         true},
        {"mode changed", [&] { fs::permissions(file, fs::perms::owner_read); }, true},
        {"removed", [&] { fs::remove(file); }, true},
        {"created again", [&] { Put(file, "4"); }, true},
        {"an entry added to a watched folder", [&] { Put(folder + "/a", "x"); }, true},
        {"an entry renamed in it", [&] { fs::rename(folder + "/a", folder + "/b"); }, true},
        // Nothing a stat sees; inotify watches anew there.
        {"the folders on the way appear", [&] { fs::create_directories(root + "/not/yet"); },
         inotify},
        {"the deep file appears", [&] { Put(deep, "{}"); }, true},
        {"the deep file is written", [&] { Put(deep, "{ }"); }, true},
        {"the watched folder is replaced",
         [&] {
           fs::remove_all(folder);
           fs::create_directories(folder);
         },
         true},
        {"an entry in the new folder", [&] { Put(folder + "/c", "x"); }, true},
        {"a file beside the watched one", [&] { Put(root + "/other.json", "x"); }, false},
        {"what a watched folder's file holds", [&] { Put(folder + "/c", "yy"); }, false},
        {"nothing", [] {}, false},
    };
    for (const auto& c : cases) {
      uint64_t before = watch.Version();
      c.act();
      if (c.changes) {
        EXPECT_NE(watch.Version(), before) << c.what;
      } else {
        EXPECT_EQ(watch.Version(), before) << c.what;
      }
    }
  }
}

// Readers on many threads while a file is rewritten: once a write that began after a reader's
// previous call has ended, that reader's next call must give a new version, even while another
// thread is reading the events of it.
TEST(PathWatchTest, AWriteDoneBeforeTheCallShowsOnEveryThread) {
  testing::TempHome home;
  std::string file = home.root() + "/watched.json";
  Put(file, "0");
  PathWatch watch({file});
  std::atomic<int> started{0}, done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      uint64_t last = watch.Version();
      int began_before = started.load();
      while (!stop) {
        int finished = done.load();
        uint64_t v = watch.Version();
        if (finished > began_before && v == last) ++stale;
        last = v;
        began_before = started.load();
      }
    });
  for (int i = 1; i <= 300; ++i) {
    started = i;
    Put(file, std::to_string(i));
    done = i;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0);
}

TEST(PathWatchTest, WatchesAreFoundByKeyAndFollowTheirPaths) {
  testing::TempHome home;
  PathWatches watches;
  int made = 0;
  auto paths = [&](const std::string& p) {
    return [&made, p] {
      ++made;
      return std::vector<std::string>{p};
    };
  };
  std::string a = home.root() + "/a.json", b = home.root() + "/b.json";
  uint64_t va = watches.Version(a, paths(a));
  (void)watches.Version(b, paths(b));
  EXPECT_EQ(watches.Version(a, paths(a)), va);
  EXPECT_EQ(made, 2) << "each key is watched once";
  Put(a, "x");
  EXPECT_NE(watches.Version(a, paths(a)), va);
  // Past the few with inotify of their own, keys are stat-ed, and still see every change.
  for (int i = 0; i < 6; ++i) {
    std::string p = home.root() + "/many" + std::to_string(i);
    uint64_t before = watches.Version(p, paths(p));
    Put(p, "x");
    EXPECT_NE(watches.Version(p, paths(p)), before) << p;
  }
}

}  // namespace
}  // namespace kolm
