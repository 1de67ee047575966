#include "local/print/titles.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kolm::local {
namespace {

constexpr size_t kPsTitleWindow = 16384;
// Counted in bytes and without the ".pdf" that PrintFilename adds, so a finished name has at most
// 84.
constexpr size_t kMaxFilenameBytes = 80;

// Example: U+00FC takes the two-byte branch, 0xC0 | 3 and 0x80 | 0x3C, which gives C3 BC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An odd byte at
// the end is dropped by the division.
std::string Utf16BeToUtf8(std::string_view b) {
  std::string out;
  size_t n = b.size() / 2;
  auto unit = [&](size_t k) -> char32_t {
    return (static_cast<unsigned char>(b[2 * k]) << 8) | static_cast<unsigned char>(b[2 * k + 1]);
  };
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
      char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is decoded on its own.
    AppendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

bool IsPdfSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The time is written with "-" instead of ":" because PrintFilename can use this name without
// sending it through SanitizeFilename.
std::string DocumentName(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Dokument %Y-%m-%d %H-%M", &tm);
  return buf;
}

// Controls that change the direction text is shown in: with them "fdp.exe" can be made to read
// as "exe.pdf".
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool IsForbiddenFilenameChar(char32_t c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return c < 0x20;
  }
}

}  // namespace

// Compares the whole trimmed text, so "Untitled 2" still counts as a title.
bool MeaningfulTitle(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kPlaceholders = {
      "druck",    "stdin",    "(stdin)",   "unknown",  "document",
      "dokument", "untitled", "unbekannt", "unbenannt"};
  std::string_view t = TrimView(text);
  if (t.empty()) return false;
  std::string lower = ToLowerAscii(t);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) == kPlaceholders.end();
}

std::string ParseJobTitle(std::string_view output) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {"job-name", "titel", "title"};
  size_t pos = 0;
  // With <= an empty output is still looked at as one empty line; pos = end + 1 then passes the
  // size and ends the loop.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimView(output.substr(pos, end - pos));
    std::string lower = ToLowerAscii(line);
    for (std::string_view prefix : kPrefixes) {
      if (!StartsWith(lower, prefix)) continue;
      // Lowering ASCII letters keeps the length, so the prefix length also fits the line in its
      // original case.
      std::string_view value = TrimView(line.substr(prefix.size()));
      // Skips a run of separators in any mix: "Title = :Quartal" gives "Quartal".
      size_t skip = value.find_first_not_of(":= ");
      value = skip == std::string_view::npos ? std::string_view() : value.substr(skip);
      // A blank or placeholder value does not end the search; later lines get their turn.
      if (MeaningfulTitle(value)) return std::string(value);
    }
    pos = end + 1;
  }
  return "";
}

std::string PsTitle(std::string_view bytes) {
  std::string_view head = bytes.substr(0, kPsTitleWindow);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = TrimView(head.substr(pos, end - pos));
    if (StartsWith(line, "%%Title:")) {
      std::string_view rest = TrimView(line.substr(8));
      // Strips all parentheses at both ends but decodes no escapes: "((a\)b))" gives "a\)b".
      size_t first = rest.find_first_not_of("()");
      // The first title line decides, even when it holds nothing but parentheses.
      if (first == std::string_view::npos) return "";
      size_t last = rest.find_last_not_of("()");
      return std::string(rest.substr(first, last - first + 1));
    }
    pos = end + 1;
  }
  return "";
}

std::string PdfLiteral(std::string_view bytes) {
  std::string out;
  int depth = 0;  // balanced parentheses belong to the string
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == bytes.size()) break;
    char e = bytes[i];
    if (e >= '0' && e <= '7') {
      // Up to three octal digits; the high-order overflow is ignored.
      int v = 0;
      for (int k = 0; k < 3 && i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '7'; ++k, ++i)
        v = v * 8 + (bytes[i] - '0');
      --i;
      out += static_cast<char>(v & 0xFF);
      continue;
    }
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case '\r':
        // A backslash at the end of a line continues the string on the next.
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        break;
      case '\n':
        break;
      default:
        out += e;
    }
  }
  // Text strings may be UTF-16 with a byte-order mark, as hex strings are.
  if (StartsWith(out, "\xFE\xFF")) return Utf16BeToUtf8(std::string_view(out).substr(2));
  if (StartsWith(out, "\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

std::string PdfHexString(std::string_view text) {
  std::string digits;
  // Skips everything that is not a hex digit, so white space and line breaks inside the string do
  // no harm.
  for (char c : text)
    if (HexValue(c) >= 0) digits += c;
  // Needs at least two whole bytes: "486" and "48656" both give an empty string.
  if (digits.size() < 4 || digits.size() % 2 != 0) return "";
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes += static_cast<char>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1]));
  // FE FF at the start marks big-endian UTF-16; other bytes are returned as they are.
  if (StartsWith(bytes, "\xFE\xFF")) return Utf16BeToUtf8(std::string_view(bytes).substr(2));
  return bytes;
}

std::string PdfTitle(std::string_view bytes) {
  constexpr std::string_view kKey = "/Title";
  size_t at = 0;
  while ((at = bytes.find(kKey, at)) != std::string_view::npos) {
    size_t i = at + kKey.size();
    while (i < bytes.size() && IsPdfSpace(bytes[i])) ++i;
    if (i == bytes.size()) return "";
    // A literal ends the search even when it is empty.
    if (bytes[i] == '(') return PdfLiteral(bytes.substr(i + 1));
    if (bytes[i] == '<') {
      size_t close = bytes.find('>', i + 1);
      // Requires something between the brackets; "<>" falls through to the next "/Title", as does
      // a reference such as "5 0 R".
      if (close != std::string_view::npos && close >= i + 2)
        return PdfHexString(bytes.substr(i + 1, close - i - 1));
    }
    at += kKey.size();
  }
  return "";
}

std::string EmbeddedTitle(std::string_view bytes) {
  // A placeholder in the PostScript comment still leaves the PDF title its chance.
  if (std::string t = PsTitle(bytes); MeaningfulTitle(t)) return t;
  if (std::string t = PdfTitle(bytes); MeaningfulTitle(t)) return t;
  return "";
}

std::string StripPrintExtension(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kExtensions = {".postscript", ".pdf", ".ps"};
  std::string lower = ToLowerAscii(text);
  // Returns at the first match, so "notes.ps.pdf" loses only ".pdf".
  for (std::string_view ext : kExtensions) {
    if (EndsWith(lower, ext)) return Trim(text.substr(0, text.size() - ext.size()));
  }
  return std::string(text);
}

std::string SanitizeFilename(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = DecodeUtf8(text, i, &c);
    if (n == 0) {
      AppendUtf8(mapped, 0xFFFD);
      ++i;
      continue;
    }
    if (IsBidiControl(c)) {
      // dropped
    } else if (IsForbiddenFilenameChar(c)) {
      mapped += '-';
    } else {
      mapped.append(text.substr(i, n));
    }
    i += n;
  }
  // Runs of white space become one space; the ends lose theirs.
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < mapped.size();) {
    char32_t c;
    size_t n = std::max<size_t>(1, DecodeUtf8(mapped, i, &c));
    if (IsUnicodeSpace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(mapped, i, n);
    }
    i += n;
  }
  if (out.size() > kMaxFilenameBytes) {
    // Cut before a character that does not fit whole; the text is valid UTF-8 by now.
    size_t cut = kMaxFilenameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = Trim(std::string_view(out).substr(0, cut));
  }
  return out;
}

std::string PrintFilename(std::string_view title, std::time_t when) {
  std::string t = Trim(title);
  if (t.empty()) t = DocumentName(when);
  std::string name = Trim(StripPrintExtension(SanitizeFilename(t)));
  // A title such as ".pdf" is not empty at first but has nothing left once its extension is gone.
  if (name.empty()) name = DocumentName(when);
  return name + ".pdf";
}

}  // namespace kolm::local
