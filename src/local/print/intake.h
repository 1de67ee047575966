// Reading a document from the print system's socket and turning it into a PDF.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm::local {

constexpr size_t kMaxPrintBytes = 80u << 20;
constexpr size_t kPrintReadSize = 32768;

// The bytes of one document, held once: a reserved region that fills as data arrives, so
// growing never copies and memory follows what was received.
class PrintBuffer {
 public:
  PrintBuffer();
  ~PrintBuffer();
  PrintBuffer(PrintBuffer&& o) noexcept;
  PrintBuffer& operator=(PrintBuffer&&) = delete;
  PrintBuffer(const PrintBuffer&) = delete;

  bool valid() const { return data_ != nullptr; }
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Room for one more read.
  char* tail() { return data_ + size_; }
  void grow(size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A document is read to the end of its stream (the print system's socket backend closes its side
// when done); a sender that goes silent for this long is given up.
constexpr std::chrono::milliseconds kPrintIdle{30000};
// Past the size limit the rest of the stream is read and dropped, so the sender ends normally
// rather than being reset; a stream longer than this is cut off.
constexpr size_t kMaxDrainBytes = size_t{1} << 30;

enum class Payload {
  kPending,   // the stream goes on
  kDocument,  // a whole document that starts like PDF or PostScript
  kTooLarge,  // a document over kMaxPrintBytes
  kStalled,   // a document whose sender went silent before the end
  kEmpty,     // nothing arrived
  kJunk,      // neither PDF nor PostScript
  kHttp,      // starts like an HTTP request (a web page reaching for the port)
};

// Reads one stream and tells, as early as its first bytes allow, whether it is a document: junk
// and HTTP are known before the stream ends, so they cost no more than their first bytes.
class PayloadReader {
 public:
  // One read from the descriptor (blocking or not); kPending while the stream goes on.
  Payload Read(int fd);
  // What the stream counts as when its sender has been silent for the idle limit.
  Payload Silent() const;
  // A PDF or PostScript start has been seen.
  bool document() const { return kind_ == Kind::kDocument; }
  PrintBuffer& bytes() { return buf_; }
  size_t received() const { return buf_.size() + dropped_; }
  // The last read found nothing there yet.
  bool drained() const { return drained_; }

 private:
  enum class Kind { kUndecided, kDocument, kJunk, kHttp };
  void Judge();
  Payload AtEnd() const;

  PrintBuffer buf_;
  Kind kind_ = Kind::kUndecided;
  size_t dropped_ = 0;
  bool drained_ = false;
  std::unique_ptr<char[]> scratch_;  // where the bytes past the limit go
};

// The blocking form, for one descriptor: reads until the stream ends, is judged junk, or its
// sender is silent for idle.
struct PayloadResult {
  Payload kind;
  PrintBuffer bytes;
};
PayloadResult ReadPrintPayload(int fd, std::chrono::milliseconds idle = kPrintIdle);

// Ghostscript gets this long; a job past it is killed and fails with ErrorCode::kTimedOut.
constexpr std::chrono::milliseconds kConversionLimit{120000};

// A PDF: a view into the received document, or the bytes Ghostscript wrote.
class PdfDocument {
 public:
  explicit PdfDocument(std::string_view view) : view_(view) {}
  explicit PdfDocument(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
  std::string_view bytes() const { return is_owned_ ? std::string_view(owned_) : view_; }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

// PDF from "%PDF" on when it starts within the first 4,096 bytes, PostScript converted, else an
// error.
Result<PdfDocument> AsPDF(std::string_view document,
                          std::chrono::milliseconds limit = kConversionLimit);
Result<std::string> PostscriptToPDF(std::string_view document,
                                    std::chrono::milliseconds limit = kConversionLimit);
// "%d KB empfangen", a started KiB counting as one.
std::string ReceivedDetail(size_t bytes);

// The Ghostscript program, searched anew each time; empty when there is none.
std::string Ghostscript();

}  // namespace kolm::local
