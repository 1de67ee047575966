// Uploads a document of the given size to the test hub (which keeps none of it), so that
// /usr/bin/time -v shows the peak memory of one upload:
//   upload_rss_bench MiB memory|file|none
// "memory" holds the document in one buffer, "file" streams it from a file, "none" only builds
// the buffer (the baseline).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "local/hub/upload.h"
#include "test_hub.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MiB memory|file|none\n", argv[0]);
    return 2;
  }
  size_t size = std::strtoul(argv[1], nullptr, 10) << 20;
  std::string mode = argv[2];
  kolm::testing::TestHub hub(kolm::testing::TestHub::Options{.record_limit = 0});
  hub.ServeModel();
  kolm::local::UploadItem item{"space-1", "big.pdf", "application/pdf"};
  kolm::Status st;
  if (mode == "file") {
    std::string path = "/tmp/kolm-upload-rss-" + std::to_string(getpid());
    {
      std::ofstream out(path, std::ios::binary);
      std::string block(1 << 20, 'p');
      for (size_t i = 0; i < size >> 20; ++i) out << block;
    }
    st = kolm::local::UploadFileToSpace(hub.url(), "sid=1", item, path);
    std::remove(path.c_str());
  } else {
    std::string content(size, 'p');
    if (mode == "memory") st = kolm::local::UploadToSpace(hub.url(), "sid=1", item, content);
  }
  std::printf("%s\n", st.ok() ? "ok" : st.message().c_str());
  return st.ok() ? 0 : 1;
}
