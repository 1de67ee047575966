// Titles of print jobs and the file names made from them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kolm::local {

// A title worth using: not blank and not a placeholder such as "Untitled" or "(stdin)".
bool MeaningfulTitle(std::string_view text);

// The first meaningful title line ("job-name", "titel", "title") of a job listing.
std::string ParseJobTitle(std::string_view output);

// The title the document carries: its PostScript title comment, else its PDF title.
std::string EmbeddedTitle(std::string_view bytes);
std::string PsTitle(std::string_view bytes);
std::string PdfTitle(std::string_view bytes);
// A PDF literal string from the byte after "(" on; a hex string from between "<" and ">".
std::string PdfLiteral(std::string_view bytes);
std::string PdfHexString(std::string_view text);

// The file name a document is filed under: the title made safe, one print extension dropped,
// ".pdf" appended; without a usable title "Dokument YYYY-MM-DD HH-MM.pdf" in local time.
std::string PrintFilename(std::string_view title, std::time_t when);
std::string StripPrintExtension(std::string_view text);
// Control characters and / \ : * ? " < > | become "-", white space runs one space, at most 80
// bytes.
std::string SanitizeFilename(std::string_view text);

}  // namespace kolm::local
