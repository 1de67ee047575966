#include "local/hub/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "local/hub/curl_call.h"
#include "local/hub/hub_http.h"
#include "local/hub/session.h"

namespace kolm::local {
namespace {

constexpr char kNotAccepted[] = "die Ablage hat das Dokument nicht angenommen: ";
constexpr size_t kErrorBodyRead = 500;

std::string Base64UrlNoPad(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return Base64UrlNoPad(md, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// Reads a caller's buffer into the request without copying it first.
struct ViewSource {
  std::string_view data;
  size_t pos = 0;

  static size_t Read(char* buf, size_t size, size_t n, void* arg) {
    auto* s = static_cast<ViewSource*>(arg);
    size_t len = std::min(size * n, s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, len);
    s->pos += len;
    return len;
  }
  static int Seek(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<ViewSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > s->data.size())
      return CURL_SEEKFUNC_FAIL;
    s->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// Reads an open file into the request from its start, piece by piece.
struct FdSource {
  int fd;
  curl_off_t size;
  curl_off_t pos = 0;

  static size_t Read(char* buf, size_t size, size_t n, void* arg) {
    auto* s = static_cast<FdSource*>(arg);
    size_t want = std::min<size_t>(size * n, static_cast<size_t>(s->size - s->pos));
    if (want == 0) return 0;
    ssize_t got;
    do got = ::pread(s->fd, buf, want, s->pos);
    while (got < 0 && errno == EINTR);
    // A file that shrank or cannot be read fails the upload rather than sending less.
    if (got <= 0) return CURL_READFUNC_ABORT;
    s->pos += got;
    return static_cast<size_t>(got);
  }
  static int Seek(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<FdSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > s->size) return CURL_SEEKFUNC_FAIL;
    s->pos = offset;
    return CURL_SEEKFUNC_OK;
  }
};

Result<std::string> FdContentHash(int fd, curl_off_t size) {
  Sha256 h;
  char buf[1 << 16];
  curl_off_t pos = 0;
  while (pos < size) {
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<curl_off_t>(sizeof buf, size - pos)),
                        pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(errno);
    if (n == 0) return Error("Die Datei ist kürzer geworden.");
    h.Add(buf, static_cast<size_t>(n));
    pos += n;
  }
  return h.Finish();
}

// Reads one event line without building a document: the top level must be an object (or null)
// whose members "type" and "error", when present, are strings (or null).
struct EventReader : nlohmann::json_sax<Json> {
  std::string type, error;
  bool bad = false;
  int depth = 0;
  std::string* member = nullptr;  // the string member whose value comes next

  bool Scalar(bool is_null) {
    if (depth == 0) {
      bad = !is_null;  // a bare value is not an event
    } else if (depth == 1 && member) {
      if (!is_null)
        bad = true;
      else
        member->clear();
    }
    member = nullptr;
    return !bad;
  }
  bool null() override { return Scalar(true); }
  bool boolean(bool) override { return Scalar(false); }
  bool number_integer(number_integer_t) override { return Scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(false); }
  bool binary(binary_t&) override { return Scalar(false); }
  bool string(string_t& s) override {
    if (depth == 0) bad = true;
    if (depth == 1 && member) *member = std::move(s);
    member = nullptr;
    return !bad;
  }
  bool key(string_t& k) override {
    if (depth == 1) member = k == "type" ? &type : k == "error" ? &error : nullptr;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth == 1 && member) bad = true;
    member = nullptr;
    ++depth;
    return !bad;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 0 || (depth == 1 && member)) bad = true;
    member = nullptr;
    ++depth;
    return !bad;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    bad = true;
    return false;
  }
};

void AddField(curl_mime* mime, const char* name, std::string_view value) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// The upload itself; set_content fills the file part with the document's bytes.
Status Upload(std::string_view address, std::string_view cookie, const UploadItem& item,
              const std::string& hash, const std::function<Status(curl_mimepart*)>& set_content) {
  if (IsBlank(address)) return Error("Es ist keine Instanz verbunden.");
  if (cookie.empty()) return Error(kSignInFirst);
  CurlCall call;
  if (Status st = call.SetURL(JoinHubURL(address, "/api/upload")); !st.ok()) return st;
  curl_mime* mime = curl_mime_init(call.handle());
  call.SetMime(mime);

  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "file");
  if (Status st = set_content(file); !st.ok()) return st;
  // No quote may close the parameter early; line breaks libcurl escapes itself.
  std::string header_name;
  for (char c : item.filename)
    if (c != '"' && c != '\r' && c != '\n') header_name += c;
  curl_mime_filename(file, header_name.c_str());
  curl_mime_type(file, std::string(item.content_type).c_str());
  AddField(mime, "spaceId", item.space_id);
  AddField(mime, "hash", hash);
  AddField(mime, "filename", item.filename);

  call.AddHeader(cookie.empty() ? "Cookie;" : "Cookie: " + std::string(cookie));
  call.SetTimeout(UploadTimeout());

  UploadResultReader reader;
  std::string refusal;
  bool answered = call.Perform([&](std::string_view chunk) {
    long status = 0;
    curl_easy_getinfo(call.handle(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 300) return reader.Feed(chunk);
    refusal.append(chunk.substr(0, kErrorBodyRead - refusal.size()));
    return refusal.size() < kErrorBodyRead;
  });
  // The kind tells a failing hub (try again later) from a refused document (not again as it is).
  if (!answered) return Error("Die Ablage ist nicht erreichbar.", ErrorCode::kUnavailable);
  if (call.status() < 300) {
    Status verdict = reader.Finish();
    if (verdict.ok()) return verdict;
    // An answer that broke off or never confirmed is the hub's failure, a refusal the document's.
    bool hub_failed = !verdict.message().starts_with(kNotAccepted) || call.body_cut();
    return Error(verdict.message(),
                 hub_failed ? ErrorCode::kUnavailable : ErrorCode::kInvalidInput);
  }
  std::string why = Trim(refusal);
  if (why.empty())
    why = call.status_text().empty() ? std::to_string(call.status()) : call.status_text();
  long status = call.status();
  bool hub_side = status >= 500 || status == 408 || status == 429;
  return Error(kNotAccepted + why.substr(0, std::min<size_t>(why.size(), 240)),
               hub_side ? ErrorCode::kUnavailable : ErrorCode::kInvalidInput);
}

}  // namespace

std::string ContentHash(std::string_view bytes) {
  Sha256 h;
  h.Add(bytes.data(), bytes.size());
  return h.Finish();
}

Result<std::string> FileContentHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  Sha256 h;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) h.Add(buf, static_cast<size_t>(n));
  int err = errno;
  ::close(fd);
  if (n < 0) return ErrnoError(err);
  return h.Finish();
}

Status UploadToSpace(std::string_view address, std::string_view cookie, const UploadItem& item,
                     std::string_view content) {
  ViewSource source{content};
  return Upload(address, cookie, item, ContentHash(content), [&source](curl_mimepart* part) {
    curl_mime_data_cb(part, static_cast<curl_off_t>(source.data.size()), &ViewSource::Read,
                      &ViewSource::Seek, nullptr, &source);
    return Status::Ok();
  });
}

Status UploadFileToSpace(std::string_view address, std::string_view cookie, const UploadItem& item,
                         const std::string& path) {
  if (IsBlank(address)) return Error("Es ist keine Instanz verbunden.");
  if (cookie.empty()) return Error(kSignInFirst);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  Status st = UploadFileToSpace(address, cookie, item, fd);
  ::close(fd);
  return st;
}

Status UploadFileToSpace(std::string_view address, std::string_view cookie, const UploadItem& item,
                         int fd) {
  if (IsBlank(address)) return Error("Es ist keine Instanz verbunden.");
  if (cookie.empty()) return Error(kSignInFirst);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError(errno);
  if (!S_ISREG(st.st_mode)) return Error("Die Datei konnte nicht gelesen werden.");
  FdSource source{fd, static_cast<curl_off_t>(st.st_size)};
  auto hash = FdContentHash(fd, source.size);
  if (!hash.ok()) return hash.error();
  return Upload(address, cookie, item, *hash, [&source](curl_mimepart* part) {
    curl_mime_data_cb(part, source.size, &FdSource::Read, &FdSource::Seek, nullptr, &source);
    return Status::Ok();
  });
}

bool UploadResultReader::Feed(std::string_view chunk) {
  return lines_.Feed(chunk, [this](std::string_view line, bool) { Line(line); });
}

void UploadResultReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimView(line);
  if (line.empty() || line == "data:") return;
  EventReader event;
  if (!Json::sax_parse(line.begin(), line.end(), &event) || event.bad) return;
  if (event.type == "error" && !event.error.empty()) error_ = event.error;
  if (event.type == "complete") complete_ = true;
}

Status UploadResultReader::Finish() {
  lines_.Finish([this](std::string_view line, bool) { Line(line); });
  if (!error_.empty()) return Error(kNotAccepted + error_);
  if (complete_) return Status::Ok();
  return Error("Die Ablage hat den Druck nicht bestätigt.");
}

Status ReadUploadResult(std::string_view answer) {
  UploadResultReader r;
  r.Feed(answer);
  return r.Finish();
}

}  // namespace kolm::local
