// Small text helpers shared by every layer.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kolm {

// Removes Unicode white space (ASCII space, tab, CR, LF, VT, FF, U+0085, U+00A0 and the other
// Unicode spaces) from both ends. Invalid UTF-8 is never treated as white space.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// Empty after trimming.
bool IsBlank(std::string_view s);
// Without the slashes at its end: "https://hub.example/" and "https://hub.example" are one
// address.
std::string_view WithoutTrailingSlashes(std::string_view s);
// An address as typed or saved, trimmed and without trailing slashes.
std::string TrimAddress(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);
// Unicode white space, as Trim sees it.
bool IsUnicodeSpace(char32_t c);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Equal under simple Unicode case folding; bytes that are not valid UTF-8 compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// Encoded JSON made safe inside a script: "<", ">", "&", U+2028 and U+2029 become their \u forms,
// which can only stand inside strings of JSON text and mean the same there.
std::string ScriptSafeJson(std::string_view json);
// Script literal for embedding a text in JavaScript: the text as JSON, made script-safe.
std::string ScriptLiteral(std::string_view s);

// Compares two texts in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The local time of t in RFC 3339 with its offset ("2024-07-01T17:30:00+05:30"); an offset of
// zero is "Z" when z_for_utc, else "+00:00".
std::string LocalRfc3339(std::time_t t, bool z_for_utc);

// Standard form encoding of one text (space as '+', all but A-Z a-z 0-9 -_.~ percent-encoded).
std::string FormEscape(std::string_view s);

}  // namespace kolm
