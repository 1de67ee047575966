#include "local/folders/folder_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/skip.h"
#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/hub/upload.h"
#include "local/print/print_command.h"
#include "local/server/server.h"
#include "pages/pages.h"
#include "private_cupsd.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The hub client's own streamed upload, against the test hub.
UploadFileFn HubUpload() {
  return [](const std::string& address, const std::string& cookie, const std::string& space,
            const std::string& filename, const std::string& type, int fd) {
    return UploadFileToSpace(address, cookie, UploadItem{space, filename, type}, fd);
  };
}

// Names are compared in lower case, and an ending also matches as a whole name without its dot:
// "PART" is ignored because of ".part". "partition.txt" and "report.partial" only contain such a
// word and are kept.
TEST(Folders, IgnoredNames) {
  for (const char* n : {"", ".hidden", "a.crdownload", "b.DOWNLOAD", "part", "PART", "x.part",
                        "y.TMP", "tmp", ".DS_Store", "ds_store", "z.filepart", "w.crswap",
                        "v.syncpart", "Thumbs.db", "desktop.ini"})
    EXPECT_TRUE(IgnoredDrop(n)) << n;
  for (const char* n : {"a.pdf", "partition.txt", "tmp.txt", "report.partial", "Thumbs.db.txt"})
    EXPECT_FALSE(IgnoredDrop(n)) << n;
}

TEST(Folders, Signature) {
  struct stat st {};
  st.st_size = 12;
  st.st_mtim.tv_sec = 2;
  st.st_mtim.tv_nsec = 5;
  // Size 12, then 2 s * 1,000,000,000 + 5 ns.
  EXPECT_EQ(FileSignature(st), "12:2000000005");
}

// The hub holds its answer to an upload until Release(): a test looks while the upload is open.
class HeldUploads {
 public:
  explicit HeldUploads(kolm::testing::TestHub& hub) {
    hub.On("POST", "/api/upload", [this](const kolm::testing::HubRequest&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return release_; });
      res.set_content(R"({"type":"complete"})"
                      "\n",
                      "application/x-ndjson");
    });
  }
  // Taking the lock once more orders the handler thread's last use of it before it goes.
  ~HeldUploads() {
    Release();
    std::lock_guard<std::mutex> done(mu_);
  }
  bool WaitArrived() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false, arrived_ = false;
};

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<StateOwner>(nullptr, std::make_shared<MemoryCredentialStore>());
    dir->set_cookies([](const std::string& host) { return "sid=" + host; });
    hub.ServeModel();
    service = std::make_unique<FolderService>(*dir, FolderDeps{HubUpload()});
    tray = home.root() + "/tray";
    fs::create_directories(tray);
    auto f = service->AddFolder(" " + tray + " ", "s1", "Eingang");
    ASSERT_TRUE(f.ok()) << f.error().message();
    folder = f.value();
  }
  void TearDown() override {
    if (!immutable.empty()) (void)RunPrintCommand({"chattr", "-i", immutable});
  }
  // As the watcher does: with the entry as it is saved now.
  void Scan() { service->ScanFolder(hub.url(), Entry()); }
  void Put(const std::string& name, std::string_view bytes, bool append = false) {
    std::ofstream(tray + "/" + name, append ? std::ios::app | std::ios::binary : std::ios::binary)
        << bytes;
  }
  bool Exists(const std::string& name) { return fs::exists(tray + "/" + name); }
  FolderLink Entry() {
    std::lock_guard lock(dir->mu);
    return FoldersSavedOf(dir->file).folders.at(0);
  }

  kolm::testing::TempHome home;
  kolm::testing::TestHub hub;
  std::unique_ptr<StateOwner> dir;
  std::unique_ptr<FolderService> service;
  std::string tray, immutable;
  FolderLink folder;
};

TEST_F(FolderTest, StableFilesAreFiledThenDeleted) {
  Put("brief.txt", "Hallo");
  Put("scan.bin", "%PDF-1.4 Inhalt");
  Scan();
  EXPECT_TRUE(hub.Uploads().empty()) << "the first sighting only marks the files";
  Scan();
  auto ups = hub.Uploads();
  // Listings are sorted by name, which makes the upload order predictable.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].filename, "brief.txt");
  EXPECT_EQ(ups[0].content_type, "application/octet-stream");
  EXPECT_EQ(ups[0].content, "Hallo");
  EXPECT_EQ(ups[0].cookie, "sid=127.0.0.1");
  EXPECT_EQ(ups[0].space_id, "s1");
  EXPECT_EQ(ups[1].filename, "scan.bin");
  // The name says nothing of a PDF; the type comes from "%PDF" in the first 1024 bytes.
  EXPECT_EQ(ups[1].content_type, "application/pdf");
  EXPECT_FALSE(Exists("brief.txt"));
  EXPECT_FALSE(Exists("scan.bin"));
  EXPECT_EQ(Entry().detail, "Zuletzt abgelegt und aus dem Ordner entfernt: scan.bin");

  // Deleting the file also dropped its mark, so the same name and content start over with two
  // scans.
  Put("brief.txt", "Hallo");
  Scan();
  Scan();
  EXPECT_EQ(hub.Uploads().size(), 3u) << "a file that comes back is filed again";
}

TEST_F(FolderTest, GrowingFileWaits) {
  Put("gross.pdf", "%PDF-1");
  Scan();
  // The size goes from 6 to 10 bytes, so the second scan finds another signature than the pending
  // one and marks the file anew. Only the third scan sees it unchanged.
  Put("gross.pdf", "2345", true);
  Scan();
  EXPECT_TRUE(hub.Uploads().empty());
  Scan();
  ASSERT_EQ(hub.Uploads().size(), 1u);
  EXPECT_EQ(hub.Uploads()[0].content, "%PDF-12345");
}

TEST_F(FolderTest, IgnoredEmptyAndSpecialEntriesAreNeverSent) {
  for (const char* n :
       {".versteckt", "film.crdownload", "part", "X.TMP", "a.filepart", "Thumbs.db"})
    Put(n, "Inhalt");
  Put("leer.txt", "");
  fs::create_directories(tray + "/unterordner");
  Put("echt.txt", "ziel");
  fs::create_symlink(tray + "/echt.txt", tray + "/verweis.txt");
  ::mkfifo((tray + "/rohr").c_str(), 0600);
  // A second name of a file elsewhere: sending it would read outside the folder.
  std::ofstream(home.root() + "/geheim.txt") << "fremd";
  fs::create_hard_link(home.root() + "/geheim.txt", tray + "/verknuepft.txt");
  for (int i = 0; i < 3; ++i) Scan();
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "echt.txt");
  EXPECT_TRUE(Exists("film.crdownload"));
  EXPECT_TRUE(Exists("leer.txt"));
  EXPECT_TRUE(fs::is_symlink(tray + "/verweis.txt")) << "a link is never followed nor removed";
  EXPECT_TRUE(Exists("verknuepft.txt"));
}

// The folder swapped at its path: only a folder made anew (empty, the user's own, no link) is
// watched on; anything else stops the watching with the reason, and nothing is read or removed.
TEST_F(FolderTest, SwappedFolderStopsTheWatching) {
  std::string elsewhere = home.root() + "/Dokumente";
  struct Case {
    const char* name;
    std::function<void()> swap;
    bool goes_on;
  } cases[] = {
      {"link to a folder elsewhere", [&] { fs::create_directory_symlink(elsewhere, tray); }, false},
      {"another folder moved here", [&] { fs::rename(elsewhere, tray); }, false},
      {"made anew", [&] { fs::create_directory(tray); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/vertrag.pdf") << "%PDF-1.4 vertraulich";
    Put("vorher.txt", "x");
    Scan();
    Scan();
    ASSERT_FALSE(Exists("vorher.txt"));
    size_t sent = hub.Uploads().size();
    uint64_t inode = Entry().inode;
    // The old folder lives on elsewhere until the swap is done, so that its inode cannot be
    // handed to the new one: where inodes are reused at once the swap would not show.
    fs::rename(tray, tray + ".alt");
    c.swap();
    fs::remove_all(tray + ".alt");
    struct stat now;
    ASSERT_EQ(::stat(tray.c_str(), &now), 0);
    ASSERT_NE(static_cast<uint64_t>(now.st_ino), inode) << "the same folder after all";
    for (int i = 0; i < 3; ++i) Scan();
    EXPECT_EQ(hub.Uploads().size(), sent);
    if (c.goes_on) {
      EXPECT_EQ(Entry().state, "ok") << Entry().detail;
      Put("danach.txt", "y");
      Scan();
      Scan();
      EXPECT_EQ(hub.Uploads().size(), sent + 1);
    } else {
      EXPECT_FALSE(Entry().enabled);
      EXPECT_EQ(Entry().state, "failed");
      EXPECT_EQ(Entry().detail.rfind("Der Ordner wurde ersetzt", 0), 0u) << Entry().detail;
      EXPECT_TRUE(fs::exists(tray + "/vertrag.pdf")) << "nothing of the other folder is removed";
      StateOwner again(nullptr, std::make_shared<MemoryCredentialStore>());
      EXPECT_FALSE(FoldersSavedOf(again.file).folders.at(0).enabled) << "saved as stopped";
      // Switching on again is the user's word that this folder is the one.
      ASSERT_TRUE(service->SetFolderEnabled(folder.id, true).ok());
      {
        std::lock_guard lock(dir->mu);
        folder = FoldersSavedOf(dir->file).folders.at(0);
      }
      Scan();
      Scan();
      EXPECT_EQ(hub.Uploads().size(), sent + 1);
      EXPECT_FALSE(fs::exists(tray + "/vertrag.pdf"));
    }
    if (fs::is_symlink(tray)) fs::remove(tray);
    fs::remove_all(tray);
    fs::remove_all(elsewhere);
    fs::remove_all(home.root() + "/platzhalter");
    fs::create_directories(tray);
    ASSERT_TRUE(service->SetFolderEnabled(folder.id, true).ok());
    std::lock_guard lock(dir->mu);
    folder = FoldersSavedOf(dir->file).folders.at(0);
  }
}

// A file rewritten in place while it is being sent, with its size and modification time put
// back (cp -p): it is not the file that was sent, so it stays and is filed anew.
TEST_F(FolderTest, FileRewrittenDuringTheUploadIsKept) {
  HeldUploads held(hub);
  Put("b.txt", "alt");
  struct stat first;
  ASSERT_EQ(::stat((tray + "/b.txt").c_str(), &first), 0);
  Scan();
  std::thread scan([this] { Scan(); });
  EXPECT_TRUE(held.WaitArrived());
  Put("b.txt", "neu");
  timespec times[2] = {first.st_atim, first.st_mtim};
  EXPECT_EQ(::utimensat(AT_FDCWD, (tray + "/b.txt").c_str(), times, 0), 0);
  held.Release();
  scan.join();
  EXPECT_TRUE(Exists("b.txt"));
  Scan();
  Scan();
  ASSERT_EQ(hub.Uploads().size(), 2u);
  EXPECT_EQ(hub.Uploads()[1].content, "neu");
  EXPECT_FALSE(Exists("b.txt"));
}

// The settings, the home folder itself and its hidden folders are never watched; a folder saved
// by an older version there is stopped at its first scan.
TEST_F(FolderTest, SettingsHomeAndHiddenFoldersAreRefused) {
  const std::string settings = "Der Ordner enthält die Einstellungen";
  const std::string above = "Der Ordner enthält den Einstellungsordner";
  const std::string homeself = "Der Benutzerordner selbst";
  const std::string hidden = "Versteckte Ordner des Benutzerordners";
  fs::create_directories(home.config_dir() + "/unter");
  fs::create_directories(home.root() + "/.ssh/keys");
  fs::create_directories(home.root() + "/.gnupg");
  struct Case {
    std::string path, why;
  } cases[] = {
      {home.config_dir(), settings},
      {home.config_dir() + "/unter", settings},
      {home.config_dir() + "/../Kolm/", settings},
      {home.root() + "/config", above},
      {"/", above},
      {home.root(), homeself},
      {home.root() + "/", homeself},
      {home.root() + "/.ssh", hidden},
      {home.root() + "/.ssh/keys", hidden},
      {home.root() + "/.gnupg", hidden},
  };
  for (const auto& c : cases) {
    auto added = service->AddFolder(c.path, "s1", "Eingang");
    ASSERT_FALSE(added.ok()) << c.path;
    EXPECT_EQ(added.error().message().rfind(c.why, 0), 0u)
        << c.path << ": " << added.error().message();
  }
  EXPECT_TRUE(service->AddFolder(tray + "/../tray", "s1", "Eingang").ok()) << "a plain folder";

  FolderLink old;
  {
    std::lock_guard lock(dir->mu);
    auto& folders = FoldersSavedOf(dir->file).folders;
    folders.at(0).path = home.root() + "/.ssh";
    folders.at(0).device = folders.at(0).inode = 0;
    old = folders.at(0);
  }
  std::ofstream(home.root() + "/.ssh/id_ed25519") << "privat";
  service->ScanFolder(hub.url(), old);
  service->ScanFolder(hub.url(), old);
  EXPECT_TRUE(hub.Uploads().empty());
  EXPECT_FALSE(Entry().enabled);
  EXPECT_EQ(Entry().detail.rfind(hidden, 0), 0u) << Entry().detail;
}

// A folder saved before the identity was kept takes it at its first scan and keeps it.
TEST_F(FolderTest, OlderRecordTakesTheIdentityAtItsFirstScan) {
  fs::create_directories(home.config_dir());
  std::ofstream(home.config_dir() + "/connections.json")
      << R"({"folders":[{"id":"f1","path":")" << tray
      << R"(","spaceId":"s1","spaceName":"E","enabled":true,"state":"ok","label":"","detail":""}]})";
  StateOwner d(nullptr, std::make_shared<MemoryCredentialStore>());
  d.set_cookies([](const std::string& host) { return "sid=" + host; });
  FolderService watcher(d, FolderDeps{HubUpload()});
  FolderLink f = FoldersSavedOf(d.file).folders.at(0);
  EXPECT_EQ(f.device, 0u);
  Put("a.txt", "x");
  watcher.ScanFolder(hub.url(), f);
  watcher.ScanFolder(hub.url(), f);
  EXPECT_EQ(hub.Uploads().size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(tray.c_str(), &st), 0);
  StateOwner again(nullptr, std::make_shared<MemoryCredentialStore>());
  EXPECT_EQ(FoldersSavedOf(again.file).folders.at(0).inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(FoldersSavedOf(again.file).folders.at(0).device, static_cast<uint64_t>(st.st_dev));
}

// A change whose save failed is undone and answered with the save's error.
TEST_F(FolderTest, FailedSavesChangeNothing) {
  std::string blocked = home.root() + "/blocked";
  std::ofstream(blocked) << "x";
  setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  std::string other = home.root() + "/zweiter";
  fs::create_directories(other);
  std::vector<std::pair<const char*, Status>> tries;
  auto added = service->AddFolder(other, "s1", "");
  tries.emplace_back("add", added.ok() ? Status::Ok() : Status(added.error()));
  tries.emplace_back("pause", service->SetFolderEnabled(folder.id, false));
  tries.emplace_back("remove", service->RemoveFolder(folder.id));
  for (const auto& [what, st] : tries) {
    ASSERT_FALSE(st.ok()) << what;
    EXPECT_EQ(st.error().code(), ErrorCode::kNotSaved) << what;
    EXPECT_EQ(st.message().rfind("Die Einstellung konnte nicht gespeichert werden: ", 0), 0u)
        << st.message();
  }
  std::lock_guard lock(dir->mu);
  ASSERT_EQ(FoldersSavedOf(dir->file).folders.size(), 1u);
  EXPECT_EQ(FoldersSavedOf(dir->file).folders[0], folder) << "still watched, as on disk";
}

// A failing hub (5xx, no answer) pauses every upload to it, doubling up to the longest pause; a
// refusal of the file itself (4xx) holds for that file until it changes.
TEST_F(FolderTest, FailingHubPausesAndRefusedFileWaitsForAChange) {
  struct Case {
    int status;
    const char* body;
    bool pauses;
  } cases[] = {{503, "", true},
               {500, "Ablage voll", true},
               {429, "", true},
               {413, "", false},
               {400, "Dateityp nicht erlaubt", false}};
  // Once the hub takes files again, the last one filed sets the status back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FolderService watcher(*dir, FolderDeps{HubUpload(), 2000ms, 3000ms, 150ms, 300ms});
    auto scan = [&] { watcher.ScanFolder(hub.url(), folder); };
    hub.WithModel([&](auto& m) {
      m.upload_refusals = c.pauses ? 2 : 3;
      m.upload_refusal_status = c.status;
      m.upload_refusal_body = c.body;
    });
    size_t before = hub.Uploads().size();
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) Put(n, n);
    scan();
    scan();
    std::string detail = Entry().detail;
    EXPECT_EQ(Entry().state, "failed");
    EXPECT_NE(detail.find(std::string(c.pauses ? "a" : "c") +
                          ".txt: die Ablage hat das Dokument nicht angenommen: "),
              std::string::npos)
        << detail;
    if (c.pauses) {
      EXPECT_EQ(hub.Uploads().size(), before + 1) << "the other files wait for the hub";
      EXPECT_EQ(detail.rfind("Das Hochladen ruht bis ", 0), 0u) << detail;
      for (int i = 0; i < 3; ++i) scan();
      EXPECT_EQ(hub.Uploads().size(), before + 1) << "nothing is sent during the pause";
      // Scans until the hub has seen that many uploads in all, noting when the scan that made
      // the last of them began: a refusal in it starts the next pause no earlier than that.
      std::chrono::steady_clock::time_point last_scan;
      auto scan_until = [&](size_t uploads) {
        return kolm::testing::WaitUntil([&] {
          last_scan = std::chrono::steady_clock::now();
          scan();
          return hub.Uploads().size() >= uploads;
        });
      };
      EXPECT_TRUE(scan_until(before + 2)) << "no try once the pause was over";
      EXPECT_EQ(hub.Uploads().size(), before + 2) << "one try after the pause, refused again";
      auto second_pause_from = last_scan;
      EXPECT_TRUE(scan_until(before + 3)) << "no try once the second pause was over";
      // A lower bound only, so a slow machine cannot fail it.
      EXPECT_GE(std::chrono::steady_clock::now() - second_pause_from, 300ms)
          << "the second pause is twice as long";
      EXPECT_TRUE(scan_until(before + 5)) << "the files did not go once the hub took them";
      EXPECT_EQ(hub.Uploads().size(), before + 5) << "all three once the hub takes them";
      EXPECT_EQ(Entry().state, "ok");
    } else {
      EXPECT_EQ(hub.Uploads().size(), before + 3) << "a refused file holds up no other";
      for (int i = 0; i < 4; ++i) scan();
      EXPECT_EQ(hub.Uploads().size(), before + 3) << "not sent again while unchanged";
      Put("a.txt", "+", true);
      scan();
      scan();
      EXPECT_EQ(hub.Uploads().size(), before + 4) << "changed, so tried again";
      EXPECT_EQ(hub.Uploads().back().content, "a.txt+");
      EXPECT_TRUE(Exists("b.txt") && Exists("c.txt"));
      fs::remove(tray + "/b.txt");
      fs::remove(tray + "/c.txt");
    }
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_FALSE(Exists("c.txt"));
  }
}

// No answer at all counts as a failing hub as well.
TEST_F(FolderTest, UnreachableHubPauses) {
  FolderService watcher(*dir, FolderDeps{HubUpload(), 2000ms, 3000ms, 10min, 10min});
  std::string gone = "http://127.0.0.1:1";
  Put("a.txt", "x");
  Put("b.txt", "y");
  watcher.ScanFolder(gone, folder);
  watcher.ScanFolder(gone, folder);
  EXPECT_EQ(Entry().detail.rfind("Das Hochladen ruht bis ", 0), 0u) << Entry().detail;
  EXPECT_NE(Entry().detail.find(": a.txt: Die Ablage ist nicht erreichbar."), std::string::npos)
      << Entry().detail;
  watcher.ScanFolder(hub.url(), folder);
  watcher.ScanFolder(hub.url(), folder);
  EXPECT_EQ(hub.Uploads().size(), 2u) << "another hub is not paused";
  EXPECT_TRUE(Exists("a.txt") == false && Exists("b.txt") == false);
}

// Once the folder's directory has settled, scans look only at files that are not handled:
// changes in place must still be seen.
TEST_F(FolderTest, SettledFolderStillSeesChangesInPlace) {
  FolderService quick(*dir, FolderDeps{HubUpload(), 2000ms, 50ms, 0ms, 0ms});
  auto scan = [&] { quick.ScanFolder(hub.url(), folder); };
  hub.WithModel([](auto& m) { m.upload_refusals = 1; });
  Put("a.txt", "x");
  Put("leer.txt", "");
  Put("wachsend.pdf", "%PDF-1");
  std::this_thread::sleep_for(300ms);  // the folder's times lie past the settle time
  scan();
  Put("wachsend.pdf", "2", true);
  Put("leer.txt", "jetzt");  // the same file, truncated and written: the folder stays as it was
  scan();
  ASSERT_EQ(hub.Uploads().size(), 1u) << "only a.txt was stable, and it was refused";
  scan();
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[1].filename, "leer.txt");
  EXPECT_EQ(ups[1].content, "jetzt");
  EXPECT_EQ(ups[2].filename, "wachsend.pdf");
  EXPECT_EQ(ups[2].content, "%PDF-12");
  EXPECT_TRUE(Exists("a.txt")) << "refused, so marked anew";
  scan();
  ASSERT_EQ(hub.Uploads().size(), 4u);
  EXPECT_FALSE(Exists("a.txt"));
}

// The hub answers the upload only after the test looked: the file must still be there while
// the hub has not confirmed it.
TEST_F(FolderTest, DeletedOnlyAfterTheHubConfirmed) {
  HeldUploads held(hub);
  Put("b.txt", "y");
  Scan();
  std::thread scan([this] { Scan(); });
  EXPECT_TRUE(held.WaitArrived());
  EXPECT_TRUE(Exists("b.txt"));
  held.Release();
  scan.join();
  EXPECT_FALSE(Exists("b.txt"));
}

// A file that is sent whole from the open file, larger than any single read.
TEST_F(FolderTest, LargeFileIsSentWhole) {
  // 3 MiB of a pattern that repeats every 23 bytes: a lost or doubled block whose size is a power
  // of two would shift the pattern and show in the comparison.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Put("gross.bin", big);
  Scan();
  Scan();
  ASSERT_EQ(hub.Uploads().size(), 1u);
  // Compared as a bool so that a failure does not print both 3 MiB strings.
  EXPECT_TRUE(hub.Uploads()[0].content == big);
  EXPECT_EQ(hub.Uploads()[0].content_type, "application/octet-stream");
  EXPECT_FALSE(Exists("gross.bin"));
}

// Once with every scan a full look, once in a settled folder, where the scans skip handled files
// unless the watch saw them written to.
TEST_F(FolderTest, UndeletableFileIsNotSentAgainUntilItChanges) {
  bool root = geteuid() == 0;
  for (auto settle : {std::chrono::milliseconds(std::chrono::hours(1)), 50ms}) {
    SCOPED_TRACE(settle.count());
    FolderService watcher(*dir, FolderDeps{HubUpload(), 2000ms, settle});
    auto scan = [&] { watcher.ScanFolder(hub.url(), folder); };
    size_t before = hub.Uploads().size();
    Put("fest.txt", "x");
    immutable = tray + "/fest.txt";
    auto lock = [&](bool on) {
      if (root)
        ASSERT_TRUE(RunPrintCommand({"chattr", on ? "+i" : "-i", immutable}).ok);
      else
        ::chmod(tray.c_str(), on ? 0555 : 0755);
    };
    if (root && !RunPrintCommand({"chattr", "+i", immutable}).ok)
      KOLM_CANNOT_RUN("no immutable files here (chattr +i needs CAP_LINUX_IMMUTABLE)");
    lock(true);
    std::this_thread::sleep_for(300ms);  // the folder's times lie past the settle time
    for (int i = 0; i < 4; ++i) scan();
    EXPECT_EQ(hub.Uploads().size(), before + 1);
    EXPECT_EQ(Entry().state, "failed");
    EXPECT_EQ(Entry().detail.rfind("fest.txt liegt in der Ablage, konnte lokal aber nicht "
                                   "gelöscht werden: ",
                                   0),
              0u)
        << Entry().detail;
    // Written to where it lies: a changed file, filed again.
    if (root) lock(false);
    Put("fest.txt", "y", true);
    if (root) lock(true);
    scan();
    scan();
    EXPECT_EQ(hub.Uploads().size(), before + 2);
    EXPECT_EQ(hub.Uploads().back().content, "xy");
    lock(false);
    fs::remove(tray + "/fest.txt");
    scan();
  }
}

TEST_F(FolderTest, NoAddressAndUnreachableFolder) {
  Put("a.txt", "x");
  // The first scan only marks; the missing address is noticed in the second, when the file is due.
  // The file stays and its mark is forgotten, so it would be tried again.
  service->ScanFolder("", folder);
  service->ScanFolder("", folder);
  EXPECT_EQ(Entry().detail, "Bitte zuerst in KOLM AI anmelden.");
  EXPECT_TRUE(Exists("a.txt"));
  fs::remove_all(tray);
  Scan();
  EXPECT_EQ(Entry().detail, "Der Ordner ist nicht erreichbar.");
}

TEST_F(FolderTest, AddToggleRemove) {
  EXPECT_EQ(service->AddFolder(home.root() + "/fehlt", "s", "").error().message(),
            "Der Ordner ist nicht erreichbar.");
  EXPECT_EQ(service->AddFolder(tray, " ", "").error().message(), "Die Ablage fehlt.");
  EXPECT_EQ(folder.path, tray);
  EXPECT_EQ(folder.label, "Überwachung an");
  ASSERT_TRUE(service->SetFolderEnabled(folder.id, false).ok());
  EXPECT_EQ(Entry().state, "idle");
  EXPECT_EQ(Entry().label, "Überwachung aus");
  Put("a.txt", "x");
  service->ScanFolders([this] { return hub.url() + "/"; });
  service->ScanFolders([this] { return hub.url(); });
  EXPECT_TRUE(hub.Uploads().empty()) << "a paused folder is not scanned";
  ASSERT_TRUE(service->SetFolderEnabled(folder.id, true).ok());
  EXPECT_EQ(Entry().detail, "Neue Dateien werden abgelegt und danach aus dem Ordner entfernt.");
  ASSERT_TRUE(service->RemoveFolder(folder.id).ok());
  StateOwner again(nullptr, std::make_shared<MemoryCredentialStore>());
  EXPECT_TRUE(FoldersSavedOf(again.file).folders.empty());
}

TEST_F(FolderTest, WatcherFilesInTheBackground) {
  auto watcher =
      std::make_unique<FolderService>(*dir, FolderDeps{HubUpload(), std::chrono::milliseconds(50)});
  watcher->WatchFolders([this] { return hub.url(); });
  watcher->WatchFolders([this] { return hub.url(); });  // once only
  Put("spaet.txt", "x");
  EXPECT_TRUE(hub.WaitForCount("/api/upload", 1, 30s));
  EXPECT_TRUE(kolm::testing::WaitUntil([&] { return !Exists("spaet.txt"); }))
      << "the filed file is still in the folder";
  watcher->Stop();
}

}  // namespace
}  // namespace kolm::local

namespace kolm::local {
namespace {

TEST(FolderRoutes, AnswersAndErrors) {
  kolm::testing::TempHome home;
  kolm::testing::PrivateCupsd::Unreachable();
  auto s = Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
  ASSERT_TRUE(s.ok());
  auto server = std::move(s).value();
  RegisterFolderRoutes(*server, FolderDeps{});
  auto printers = RegisterPrintRoutes(*server, PrintDeps{});
  server->Serve();
  httplib::Client c("127.0.0.1", server->port());
  auto post = [&](const char* path, const std::string& body) {
    auto r = c.Post(path, {{"X-Kolm-Token", server->token()}}, body, "application/json");
    return std::make_pair(r ? r->status : 0, r ? Json::parse(r->body) : Json());
  };
  std::string tray = home.root();
  std::filesystem::create_directories(tray + "/.ssh");
  std::filesystem::create_directories(tray + "/Ablage");
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/folders/add", "{", 400, "die Angaben sind unvollständig"},
      {"/api/folders/add", R"({"path":"/nirgends","spaceId":"s"})", 400,
       "Der Ordner ist nicht erreichbar."},
      {"/api/folders/toggle", R"({"id":""})", 400, "der Ordner fehlt"},
      {"/api/folders/toggle", R"({"id":"x","enabled":"ja"})", 400, "der Ordner fehlt"},
      {"/api/folders/remove", "[]", 400, "der Ordner fehlt"},
      {"/api/printers/jobs/delete", R"({"id":"  "})", 400, "der Auftrag fehlt"},
      {"/api/printers/jobs/delete", R"({"id":"j1"})", 200, ""},
      {"/api/folders/add", R"({"path":")" + tray + R"(/.ssh","spaceId":"s"})", 400,
       "Versteckte Ordner des Benutzerordners (wie ~/.ssh oder ~/.gnupg) können nicht überwacht "
       "werden."},
      {"/api/folders/add", R"({"path":")" + tray + R"(/Ablage","spaceId":"s","spaceName":"E"})",
       200, ""},
  };
  for (const auto& t : cases) {
    auto [status, body] = post(t.path, t.body);
    EXPECT_EQ(status, t.status) << t.path << " " << t.body;
    if (!t.error.empty()) {
      EXPECT_EQ(body["error"], t.error) << t.path << " " << t.body;
    }
  }
  auto [status, body] = post("/api/folders/toggle", R"({"id":"x","enabled":true})");
  EXPECT_EQ(status, 200);
  ASSERT_EQ(body["folders"].size(), 1u);
  EXPECT_EQ(body["folders"][0]["spaceName"], "E");
  EXPECT_EQ(body["printers"], Json::array());
  printers->Stop();
  server->Stop();
}

}  // namespace
}  // namespace kolm::local
