/*
 * Takes one document from a descriptor and brings it into PDF form. ReadPrintPayload fills a
 * PrintBuffer until the sender pauses or closes or the cap is reached; AsPDF then returns the
 * bytes from the "%PDF" mark on, or has PostscriptToPDF run Ghostscript over a temporary file. A
 * document passed through is only a view, so the received bytes must outlive the PdfDocument,
 * while a converted one owns its bytes.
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

// One read more than the cap: a read may still start at kMaxPrintBytes - 1, and it needs its full
// kPrintReadSize of room behind tail().
constexpr size_t kRegion = kMaxPrintBytes + kPrintReadSize;

// Folders are ruled out because X_OK holds for a folder that may be searched.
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
    // mkdtemp writes the final name into pattern itself. On failure path_ stays empty, which the
    // caller must check.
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

// A write may take only part of the bytes, so the rest is offered again; zero counts as failure,
// or the loop could run forever.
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
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  // Large pages cut the page faults of a big document; memory still follows what arrived.
  ::madvise(p, kRegion, MADV_HUGEPAGE);
}

PrintBuffer::~PrintBuffer() {
  if (data_) ::munmap(data_, kRegion);
}

PrintBuffer::PrintBuffer(PrintBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
  // The source gives up the region, so that it is unmapped only once.
  o.data_ = nullptr;
  o.size_ = 0;
}

Result<PrintBuffer> ReadPrintPayload(int fd, PayloadTiming timing) {
  using Clock = std::chrono::steady_clock;
  PrintBuffer buf;
  if (!buf.valid()) return ErrnoError(ENOMEM);
  auto deadline = Clock::now() + timing.first_data;
  for (;;) {
    if (buf.size() >= kMaxPrintBytes) break;
    // Worked out anew in each round, so a poll interrupted by a signal does not lengthen the wait.
    // Past the deadline poll is not called, and ready 0 leaves err at ETIMEDOUT.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    ssize_t n = -1;
    int err = ETIMEDOUT;
    if (ready > 0) {
      n = ::read(fd, buf.tail(), kPrintReadSize);
      err = errno;
      if (n < 0 && err == EINTR) continue;
    } else if (ready < 0) {
      err = errno;
    }
    if (n <= 0) {
      // With bytes in hand a timeout, a close and a read error all just end the document; only an
      // empty buffer makes them an error.
      if (buf.size() > 0) break;
      if (n == 0) return Error("EOF");
      return ErrnoError(err);
    }
    buf.grow(static_cast<size_t>(n));
    // The pause counts from the latest data: with 400 ms, bytes at 0, 300 and 600 ms are one
    // document that ends at about 1000 ms.
    deadline = Clock::now() + timing.pause;
  }
  return buf;
}

std::string ReceivedDetail(size_t bytes) {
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
    // An empty entry in PATH means the current folder.
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, "gs");
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

Result<std::string> PostscriptToPDF(std::string_view document) {
  std::string gs = Ghostscript();
  if (gs.empty())
    return Error(
        "Das Dokument kam als PostScript an. Ghostscript fehlt, deshalb kann kein PDF erzeugt "
        "werden.");
  TempFolder dir("kolm-print-");
  if (dir.path().empty()) return Error("Die Druckdatei konnte nicht zwischengespeichert werden.");
  std::string ps = JoinPath(dir.path(), "job.ps");
  std::string pdf = JoinPath(dir.path(), "job.pdf");
  int fd = ::open(ps.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0 && WriteAll(fd, document);
  // Closing counts as well, since a write error may surface only then.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) return Error("Die Druckdatei konnte nicht zwischengespeichert werden.");

  // -dNOPAUSE and -dBATCH keep Ghostscript from waiting for input between pages and after the
  // file; -dSAFER restricts the document's access to files.
  CommandOutput r = RunPrintCommand({gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                     "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, ps});
  if (!r.ok) {
    std::string why = Trim(r.output);
    if (why.empty()) why = r.exit_text;
    if (why.size() > 200) why.resize(200);
    return Error("das PostScript ließ sich nicht in ein PDF umwandeln: " + why);
  }
  auto out = ReadWholeFile(pdf);
  // A successful exit is not enough: the file must exist, hold at least five bytes and show the
  // mark within its first 1,024.
  if (!out.ok() || out->missing || out->contents.size() < 5 ||
      std::string_view(out->contents).substr(0, 1024).find("%PDF") == std::string_view::npos)
    return Error("Das erzeugte PDF ist leer.");
  return std::move(out->contents);
}

Result<PdfDocument> AsPDF(std::string_view document) {
  // Three bytes beyond the window, so that a mark starting at 4095 is seen whole; it ends at byte
  // 4098.
  size_t at = document.substr(0, 4096 + 3).find("%PDF");
  if (at != std::string_view::npos && at < 4096) return PdfDocument(document.substr(at));
  if (document.substr(0, 1024).find("%!PS") != std::string_view::npos) {
    auto pdf = PostscriptToPDF(document);
    if (!pdf.ok()) return pdf.error();
    return PdfDocument(std::move(pdf).value());
  }
  return Error("Das Drucksystem hat kein anzeigbares Dokument geliefert.");
}

}  // namespace kolm::local
