// Filing a document into a hub space: one multipart upload, confirmed by the hub's event stream.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/line_reader.h"

namespace kolm::local {

struct UploadItem {
  std::string_view space_id, filename, content_type;
};

// Uploads content (held by the caller, never copied) into the space.
Status UploadToSpace(std::string_view address, std::string_view cookie, const UploadItem& item,
                     std::string_view content);
inline Status UploadToSpace(std::string_view address, std::string_view cookie,
                           std::string_view space_id, std::string_view filename,
                           std::string_view content_type, std::string_view content) {
  return UploadToSpace(address, cookie, UploadItem{space_id, filename, content_type}, content);
}
// The same with the content streamed from a file, so memory stays flat whatever its size.
Status UploadFileToSpace(std::string_view address, std::string_view cookie, const UploadItem& item,
                         const std::string& path);
// The same from a file the caller opened: hashed and sent from that one open file, so what is
// sent is what was checked, even if the name is replaced meanwhile.
Status UploadFileToSpace(std::string_view address, std::string_view cookie, const UploadItem& item,
                         int fd);

// SHA-256 in URL-safe Base64 without padding (43 characters).
std::string ContentHash(std::string_view bytes);
Result<std::string> FileContentHash(const std::string& path);

// Reads the hub's answer to an upload as a stream of lines: Feed each piece as it comes (false:
// stop reading, the line was too long), then Finish for the verdict.
class UploadResultReader {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  bool Feed(std::string_view chunk);
  Status Finish();

 private:
  void Line(std::string_view line);

  LineReader lines_{LineReader::Options{.max_line = kMaxLine - 1, .stop_at_long_line = true}};
  std::string error_;
  bool complete_ = false;
};

// The verdict over a whole answer.
Status ReadUploadResult(std::string_view answer);

}  // namespace kolm::local
