#include "local/folders/folder_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(FileSignature(st), "12:2000000005");
}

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
  void Scan() { service->ScanFolder(hub.url(), folder); }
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
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].filename, "brief.txt");
  EXPECT_EQ(ups[0].content_type, "application/octet-stream");
  EXPECT_EQ(ups[0].content, "Hallo");
  EXPECT_EQ(ups[0].cookie, "sid=127.0.0.1");
  EXPECT_EQ(ups[0].space_id, "s1");
  EXPECT_EQ(ups[1].filename, "scan.bin");
  EXPECT_EQ(ups[1].content_type, "application/pdf");
  EXPECT_FALSE(Exists("brief.txt"));
  EXPECT_FALSE(Exists("scan.bin"));
  EXPECT_EQ(Entry().detail, "Zuletzt abgelegt und aus dem Ordner entfernt: scan.bin");

  Put("brief.txt", "Hallo");
  Scan();
  Scan();
  EXPECT_EQ(hub.Uploads().size(), 3u) << "a file that comes back is filed again";
}

TEST_F(FolderTest, GrowingFileWaits) {
  Put("gross.pdf", "%PDF-1");
  Scan();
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
  for (int i = 0; i < 3; ++i) Scan();
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "echt.txt");
  EXPECT_TRUE(Exists("film.crdownload"));
  EXPECT_TRUE(Exists("leer.txt"));
  EXPECT_TRUE(fs::is_symlink(tray + "/verweis.txt")) << "a link is never followed nor removed";
}

TEST_F(FolderTest, FailedUploadIsRetried) {
  hub.WithModel([](auto& m) { m.upload_refusals = 2; });
  Put("a.txt", "x");
  for (int refused = 1; refused <= 2; ++refused) {
    Scan();
    Scan();
    EXPECT_EQ(hub.Uploads().size(), static_cast<size_t>(refused));
    EXPECT_TRUE(Exists("a.txt")) << "kept until the hub took it";
    EXPECT_EQ(Entry().state, "failed");
    EXPECT_EQ(Entry().detail, "a.txt: die Ablage hat das Dokument nicht angenommen: Ablage voll");
  }
  Scan();
  EXPECT_EQ(hub.Uploads().size(), 2u) << "a forgotten file counts as new: marked first";
  Scan();
  ASSERT_EQ(hub.Uploads().size(), 3u);
  EXPECT_EQ(hub.Uploads()[2].content, "x");
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_EQ(Entry().state, "ok");
}

// Once the folder's directory has settled, scans look only at files that are not handled:
// changes in place must still be seen.
TEST_F(FolderTest, SettledFolderStillSeesChangesInPlace) {
  FolderService quick(*dir, FolderDeps{HubUpload(), 2000ms, 50ms});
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
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, arrived = false;
  hub.On("POST", "/api/upload", [&](const kolm::testing::HubRequest&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return release; });
    res.set_content(R"({"type":"complete"})" "\n", "application/x-ndjson");
  });
  Put("b.txt", "y");
  Scan();
  std::thread scan([this] { Scan(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return arrived; }));
  }
  EXPECT_TRUE(Exists("b.txt"));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  scan.join();
  EXPECT_FALSE(Exists("b.txt"));
}

// A file that is sent whole from the open file, larger than any single read.
TEST_F(FolderTest, LargeFileIsSentWhole) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Put("gross.bin", big);
  Scan();
  Scan();
  ASSERT_EQ(hub.Uploads().size(), 1u);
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
  service->SetFolderEnabled(folder.id, false);
  EXPECT_EQ(Entry().state, "idle");
  EXPECT_EQ(Entry().label, "Überwachung aus");
  Put("a.txt", "x");
  service->ScanFolders([this] { return hub.url() + "/"; });
  service->ScanFolders([this] { return hub.url(); });
  EXPECT_TRUE(hub.Uploads().empty()) << "a paused folder is not scanned";
  service->SetFolderEnabled(folder.id, true);
  EXPECT_EQ(Entry().detail, "Neue Dateien werden abgelegt und danach aus dem Ordner entfernt.");
  service->RemoveFolder(folder.id);
  StateOwner again(nullptr, std::make_shared<MemoryCredentialStore>());
  EXPECT_TRUE(FoldersSavedOf(again.file).folders.empty());
}

TEST_F(FolderTest, WatcherFilesInTheBackground) {
  auto watcher = std::make_unique<FolderService>(
      *dir, FolderDeps{HubUpload(), std::chrono::milliseconds(50)});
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
      {"/api/folders/add", R"({"path":")" + tray + R"(","spaceId":"s","spaceName":"E"})", 200, ""},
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
