/*
 * Trims, compares and encodes text byte by byte or by UTF-8 sequence, and formats local times.
 * Trimming and case-insensitive comparison both walk their input through DecodeUtf8, whose result
 * of 0 tells them to treat the byte as plain data. The trimming functions build on TrimView, which
 * returns a view into the caller's buffer, so that buffer must outlive the view. Script literals
 * are first dumped as JSON and then escaped by ScriptSafeJson.
 */
#include "base/text.h"

#include <locale.h>
#include <openssl/crypto.h>
#include <wctype.h>

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace kolm {

// Needs i < s.size(), as the lead byte is read unchecked. *cp is written only on success.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (cb & 0x3F);
  }
  *cp = c;
  return len;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One representative of a code point's case-folding orbit: upper, then lower case, with the
// Unicode tables of the C.UTF-8 locale (plain ASCII when that locale is missing).
namespace {

char32_t FoldCase(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
  // Going through upper case first joins lower-case variants: U+03C2 and U+03C3 both become
  // U+03A3, then U+03C3.
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), utf8), utf8));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    size_t na = DecodeUtf8(a, i, &ca), nb = DecodeUtf8(b, j, &cb);
    // A malformed byte matches only an identical malformed byte, and both sides then move on by
    // one.
    if (na == 0 || nb == 0) {
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ca != cb && FoldCase(ca) != FoldCase(cb)) return false;
    // The sides advance separately because equal letters may differ in encoded length.
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    size_t n = DecodeUtf8(s, start, &c);
    if (n == 0 || !IsUnicodeSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t c;
    size_t n = DecodeUtf8(s, k, &c);
    // The sequence must end exactly at end; otherwise the tail is malformed and stays. For "a"
    // plus U+3000, end is 4, k stops at 1 and n is 3, so end becomes 1.
    if (n != end - k || !IsUnicodeSpace(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string TrimAddress(std::string_view s) {
  // White space goes first, since a space after the last slash would hide it.
  return std::string(WithoutTrailingSlashes(TrimView(s)));
}

std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}

bool IsBlank(std::string_view s) {
  return TrimView(s).empty();
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check keeps the subtraction from wrapping below zero.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ScriptSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own increment this passes all three bytes of the separator.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ScriptLiteral(std::string_view s) {
  // Invalid UTF-8 is replaced, where the default handler would throw. Non-ASCII stays raw, so
  // U+2028 and U+2029 reach ScriptSafeJson as bytes.
  return ScriptSafeJson(
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15: 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string LocalRfc3339(std::time_t t, bool z_for_utc) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0 && z_for_utc) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so the divisions work on a positive number: -12600 gives '-', 3 and 30,
  // hence "-03:30".
  off = off < 0 ? -off : off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

}  // namespace kolm
