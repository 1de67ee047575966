// Reading a document from the print system's socket and turning it into a PDF.
#pragma once

#include <chrono>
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

struct PayloadTiming {
  std::chrono::milliseconds first_data{20000};
  std::chrono::milliseconds pause{400};
};

// Reads until the sender pauses (0.4 s after data began), closes, or 80 MiB are held. Fails
// only when nothing arrived.
Result<PrintBuffer> ReadPrintPayload(int fd, PayloadTiming timing = {});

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
Result<PdfDocument> AsPDF(std::string_view document);
Result<std::string> PostscriptToPDF(std::string_view document);
// "%d KB empfangen", a started KiB counting as one.
std::string ReceivedDetail(size_t bytes);

// The Ghostscript program, searched anew each time; empty when there is none.
std::string Ghostscript();

}  // namespace kolm::local
