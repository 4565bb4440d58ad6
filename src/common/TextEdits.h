// Edits of byte-string texts: replacing, line-break normalising, trimming and splitting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Texts are byte strings, one byte per character, passed through unchanged. None of these
// fails but for want of memory, which reaches the handler's trap as any failure of the system.
namespace common {

inline const std::string CRLF = "\r\n";
inline const std::string NUL = std::string(1, '\0');

// Replaces the first count occurrences of find (every one when count < 1), left to right,
// never searching replaced text again; with repeatUntilGone, passes are made until find is
// gone (bounded: a rewrite that never settles stops).
std::string ReplaceText(const std::string& text, const std::string& find, const std::string& replacement,
                        std::int32_t count = 0, bool repeatUntilGone = false);
// Every CR LF, lone CR and lone LF becomes CR LF.
std::string NormalizeLineBreaks(const std::string& text);
std::string TrimLeading(std::string text, const std::string& delimiter, bool trimSpaces);
std::string TrimLeadingLineBreaks(const std::string& text, bool trimSpaces);
std::string TrimTrailing(std::string text, const std::string& delimiter, bool trimSpaces);
std::string TrimTrailingLineBreaks(const std::string& text, bool trimSpaces);
std::string TrimLineBreaks(const std::string& text, bool trimSpaces);
// TrimLineBreaks on text itself, without a copy (a settings file may be 16 MiB).
void TrimLineBreaksInPlace(std::string& text, bool trimSpaces);
// Leading and trailing spaces (character 32 only) removed.
std::string TrimSpaces(const std::string& text);

// The parts of text between its delimiters, counted from 0. An empty text is one empty part,
// as is a text without the delimiter (or with an empty one). With limit >= 1 there are at most
// limit parts, the last taking the rest; with minimumCount, empty parts are added up to it.
std::vector<std::string> SplitText(const std::string& text, const std::string& delimiter, std::int32_t limit = 0,
                                   std::int32_t minimumCount = 0);

} // namespace common
