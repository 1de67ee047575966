/*
 * Takes a print stream off a descriptor, decides from its first bytes whether it is a document,
 * and turns the result into a PDF. ReadPrintPayload waits for data and calls PayloadReader::Read,
 * which fills a PrintBuffer and lets Judge look at it until the kind is settled. AtEnd and Silent
 * translate that kind into the outcome when the sender closes or falls quiet. AsPDF then works on
 * the finished bytes, sending PostScript through Ghostscript in a temporary folder.
 */
#include "local/print/intake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "local/print/print_command.h"

namespace kolm::local {
namespace {

// Read still fills the buffer while it holds exactly kMaxPrintBytes, so one more full read has to
// fit behind the limit.
constexpr size_t kRegion = kMaxPrintBytes + kPrintReadSize;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// A private folder removed with everything in it when it goes out of scope.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
    std::string pattern = JoinPath(base, prefix + "XXXXXX");
    // mkdtemp replaces the X's in place and creates the folder for this user alone. On failure
    // path_ stays empty, which callers must check.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A write may take only part of the bytes, so the rest is offered again. A result of zero counts
// as failure, as the loop might otherwise never end.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PrintBuffer::PrintBuffer() {
  // Reserved, not committed: pages count only once data lands in them.
  void* p = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // data_ stays null here, and the destructor then has nothing to unmap.
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  // Large pages cut the page faults of a big document; memory still follows what arrived. The
  // first ones stay small, so a short stream (most junk) touches one page, not a large one.
  constexpr size_t kSmallHead = size_t{2} << 20;
  ::madvise(p, kSmallHead, MADV_NOHUGEPAGE);
  ::madvise(data_ + kSmallHead, kRegion - kSmallHead, MADV_HUGEPAGE);
}

PrintBuffer::~PrintBuffer() {
  if (data_) ::munmap(data_, kRegion);
}

PrintBuffer::PrintBuffer(PrintBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
  // Without this both objects would unmap the same region.
  o.data_ = nullptr;
  o.size_ = 0;
}

namespace {

// kUnknown means that the bytes so far fit a request line but do not complete one: "GET /x HT" is
// unknown, "GET /x FT" is a no.
enum class Maybe { kNo, kYes, kUnknown };

// A request line: an upper-case method, a space, a target, a space, "HTTP/". Documents start
// with "%" or a printer language escape, never like this.
Maybe StartsLikeHttp(std::string_view v) {
  // Both bounds make sure that a stream cannot stay unknown for ever. kLine counts from the start
  // of the line, method included.
  constexpr size_t kMethod = 16, kLine = 8192;
  size_t i = 0;
  while (i < v.size() && i < kMethod && v[i] >= 'A' && v[i] <= 'Z') ++i;
  if (i == v.size()) return i < kMethod ? Maybe::kUnknown : Maybe::kNo;
  if (i == 0 || v[i] != ' ') return Maybe::kNo;
  size_t target = ++i;
  while (i < v.size() && i < kLine && v[i] != ' ' && v[i] != '\r' && v[i] != '\n') ++i;
  if (i == v.size()) return i < kLine ? Maybe::kUnknown : Maybe::kNo;
  if (i == target || v[i] != ' ') return Maybe::kNo;
  std::string_view rest = v.substr(i + 1);
  constexpr std::string_view kVersion = "HTTP/";
  if (rest.size() < kVersion.size())
    return kVersion.substr(0, rest.size()) == rest ? Maybe::kUnknown : Maybe::kNo;
  return rest.substr(0, kVersion.size()) == kVersion ? Maybe::kYes : Maybe::kNo;
}

// The windows AsPDF looks in.
constexpr size_t kPdfWindow = 4096, kPsWindow = 1024;

}  // namespace

// The request line is checked first because an HTTP body may itself contain "%PDF". While that
// answer is open, nothing else is decided.
void PayloadReader::Judge() {
  std::string_view v = buf_.view();
  switch (StartsLikeHttp(v)) {
    case Maybe::kYes:
      kind_ = Kind::kHttp;
      return;
    case Maybe::kUnknown:
      return;
    case Maybe::kNo:
      break;
  }
  // A marker may start at offset 4095 and then needs three more bytes, hence the 4099 bytes looked
  // at. Junk is declared only when all of them are there.
  size_t pdf = v.substr(0, kPdfWindow + 3).find("%PDF");
  if ((pdf != std::string_view::npos && pdf < kPdfWindow) ||
      v.substr(0, kPsWindow).find("%!PS") != std::string_view::npos) {
    kind_ = Kind::kDocument;
  } else if (v.size() >= kPdfWindow + 3) {
    kind_ = Kind::kJunk;
  }
}

Payload PayloadReader::AtEnd() const {
  switch (kind_) {
    case Kind::kDocument:
      return received() > kMaxPrintBytes ? Payload::kTooLarge : Payload::kDocument;
    case Kind::kHttp:
      return Payload::kHttp;
    default:
      // A stream that ends undecided, such as a few bytes without a marker or half a request line,
      // is junk.
      return received() == 0 ? Payload::kEmpty : Payload::kJunk;
  }
}

// Silence differs from a close only for a document: it may be incomplete, so it is reported as
// stalled.
Payload PayloadReader::Silent() const {
  if (kind_ != Kind::kDocument) return AtEnd();
  return received() > kMaxPrintBytes ? Payload::kTooLarge : Payload::kStalled;
}

Payload PayloadReader::Read(int fd) {
  if (!buf_.valid()) return Payload::kEmpty;
  // Once the limit is passed, further bytes land in a scratch block and are only counted. The
  // sender can thus finish normally, up to kMaxDrainBytes, while the buffer grows no more.
  bool over = buf_.size() > kMaxPrintBytes;
  char* into = buf_.tail();
  if (over) {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kPrintReadSize);
    into = scratch_.get();
  }
  ssize_t n = ::read(fd, into, kPrintReadSize);
  drained_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (n < 0) {
    if (drained_ || errno == EINTR) return Payload::kPending;
    return AtEnd();  // a reset ends the stream as a close does
  }
  if (n == 0) return AtEnd();
  if (over) {
    dropped_ += static_cast<size_t>(n);
    return received() > kMaxDrainBytes ? Payload::kTooLarge : Payload::kPending;
  }
  buf_.grow(static_cast<size_t>(n));
  if (kind_ == Kind::kUndecided) Judge();
  if (kind_ == Kind::kJunk) return Payload::kJunk;
  if (kind_ == Kind::kHttp) return Payload::kHttp;
  // A document stays pending until the stream ends, whereas junk and HTTP stop the reading at
  // once.
  return Payload::kPending;
}

// The idle time applies to each wait, not to the whole transfer, so a slow sender that keeps
// sending is not cut off.
PayloadResult ReadPrintPayload(int fd, std::chrono::milliseconds idle) {
  PayloadReader reader;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {reader.Silent(), std::move(reader.bytes())};
    Payload got = reader.Read(fd);
    if (got != Payload::kPending) return {got, std::move(reader.bytes())};
  }
}

std::string ReceivedDetail(size_t bytes) {
  // Rounds up, so 1 byte shows as 1 KB and 1025 bytes as 2 KB.
  return std::to_string((bytes + 1023) / 1024) + " KB empfangen";
}

std::string Ghostscript() {
  for (const char* p : {"/opt/homebrew/bin/gs", "/usr/local/bin/gs"}) {
    struct stat st;
    if (::stat(p, &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, "gs");
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

Result<std::string> PostscriptToPDF(std::string_view document,
                                    std::chrono::milliseconds limit) {
  std::string gs = Ghostscript();
  if (gs.empty())
    return Error(
        "Das Dokument kam als PostScript an. Ghostscript fehlt, deshalb kann kein PDF erzeugt "
        "werden.");
  TempFolder dir("kolm-print-");
  if (dir.path().empty()) return Error("Die Druckdatei konnte nicht zwischengespeichert werden.");
  std::string ps = JoinPath(dir.path(), "job.ps");
  std::string pdf = JoinPath(dir.path(), "job.pdf");
  // O_EXCL insists on a new file, and mode 0600 keeps the document readable by this user only.
  int fd = ::open(ps.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0 && WriteAll(fd, document);
  // Closing can still report a failed write, so its result counts as well.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) return Error("Die Druckdatei konnte nicht zwischengespeichert werden.");

  CommandOutput r = RunPrintCommand({gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                     "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, ps},
                                    {.time = limit, .output = 64u << 10});
  if (r.timed_out)
    return Error("Ghostscript hat das PostScript nicht binnen " +
                     std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                     " Sekunden in ein PDF umgewandelt und wurde beendet. Bitte das Dokument "
                     "als PDF drucken.",
                 ErrorCode::kTimedOut);
  if (!r.ok) {
    std::string why = Trim(r.output);
    if (why.empty()) why = r.exit_text;
    if (why.size() > 200) why.resize(200);
    return Error("das PostScript ließ sich nicht in ein PDF umwandeln: " + why);
  }
  auto out = ReadWholeFile(pdf);
  // A successful exit does not prove that a document was written, so the output must contain the
  // PDF marker near its start.
  if (!out.ok() || out->missing || out->contents.size() < 5 ||
      std::string_view(out->contents).substr(0, 1024).find("%PDF") == std::string_view::npos)
    return Error("Das erzeugte PDF ist leer.");
  return std::move(out->contents);
}

// The windows must stay equal to kPdfWindow and kPsWindow, or Judge would accept a document that
// is refused here. Anything before "%PDF" is skipped: with 10 bytes of printer commands in front,
// the PDF starts at offset 10.
Result<PdfDocument> AsPDF(std::string_view document, std::chrono::milliseconds limit) {
  size_t at = document.substr(0, 4096 + 3).find("%PDF");
  if (at != std::string_view::npos && at < 4096) return PdfDocument(document.substr(at));
  if (document.substr(0, 1024).find("%!PS") != std::string_view::npos) {
    auto pdf = PostscriptToPDF(document, limit);
    if (!pdf.ok()) return pdf.error();
    return PdfDocument(std::move(pdf).value());
  }
  return Error("Das Drucksystem hat kein anzeigbares Dokument geliefert.");
}

}  // namespace kolm::local
