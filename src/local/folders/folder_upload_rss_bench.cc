// Files one large file from a watched folder into the test hub (which keeps none of it) and
// prints the peak memory, to show that the file is streamed and never held whole:
//   folder_upload_rss_bench MiB
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_home.h"
#include "local/folders/folder_service.h"
#include "local/hub/upload.h"
#include "test_hub.h"

namespace {

// Linux gives ru_maxrss in KiB and as a high-water mark. It never falls, so memory freed between
// two readings still counts in the second.
long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MiB\n", argv[0]);
    return 2;
  }
  // Text that is no number gives 0, which makes an empty file.
  size_t mib = std::strtoul(argv[1], nullptr, 10);
  using namespace kolm::local;
  kolm::testing::TempHome home;
  kolm::testing::TestHub hub(kolm::testing::TestHub::Options{.record_limit = 0});
  hub.ServeModel();
  std::string tray = home.root() + "/tray";
  std::filesystem::create_directories(tray);
  {
    std::ofstream out(tray + "/gross.bin", std::ios::binary);
    // One block is written over and over, so making the file costs about 1 MiB of memory whatever
    // its size.
    std::string block(1 << 20, 'p');
    for (size_t i = 0; i < mib; ++i) out << block;
  }
  StateOwner d(nullptr, std::make_shared<MemoryCredentialStore>());
  d.set_cookies([](const std::string&) { return std::string("sid=1"); });
  FolderService service(
      d, FolderDeps{.upload = [](const std::string& address, const std::string& cookie,
                                 const std::string& space, const std::string& filename,
                                 const std::string& type, int fd) {
        return UploadFileToSpace(address, cookie, UploadItem{space, filename, type}, fd);
      }});
  auto folder = service.AddFolder(tray, "space-1", "Eingang");
  if (!folder.ok()) return 1;
  // Read after the file is written and the folder added, so that the set-up is already in the
  // first figure.
  long before = PeakKiB();
  service.ScanFolder(hub.url(), *folder);
  service.ScanFolder(hub.url(), *folder);
  // Success is judged only by the file having left the tray.
  bool filed = !std::filesystem::exists(tray + "/gross.bin");
  // With 512 MiB, a file held whole would lift the second figure above 524288 KiB.
  std::printf("%s: file %zu MiB, peak RSS before %ld KiB, after %ld KiB\n",
              filed ? "filed" : "NOT FILED", mib, before, PeakKiB());
  return filed ? 0 : 1;
}
