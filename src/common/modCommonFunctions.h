// Small file and text helpers: byte-string texts, "/" paths, never throw, answer failures with a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Texts are byte strings, one byte per character, passed through unchanged.
// A text list has entry 0 always present and empty; items are entries 1..n.
using TextList = std::vector<std::string>;

namespace modCommonFunctions {

inline const std::string CRLF = "\r\n";
inline const std::string NUL = std::string(1, '\0');

// Text file primitives. Every path is trimmed of leading and trailing spaces first.
bool FileExists(std::string path, bool useListing = false);
bool HasWildcards(const std::string& text);
std::int32_t GetFileSize(std::string path);
std::string ReadTextFile(std::string path, bool binaryMode, std::int32_t start, std::int32_t length);
bool CreateTextFile(std::string path, const std::string& text);
bool WriteTextFile(std::string path, const std::string& text, bool noNewline, bool append, bool binaryMode);
std::string ReplaceText(const std::string& text, const std::string& find, const std::string& replacement,
                        std::int32_t count = 0, bool repeatUntilGone = false);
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

// Lists and file management.
bool SplitToArray(const std::string& delimiter, const std::string& text, TextList& list,
                  std::int32_t limit = 0, std::int32_t minimumCount = 0);
std::string JoinArray(const TextList& list, const std::string& delimiter);
bool FolderExists(std::string path, bool useListing = false);
std::string GetFileName(std::string path, bool noExtension = false);
std::string GetFolderPath(std::string path);
bool ListFolder(std::string folder, std::string pattern, TextList& list, bool includeHidden = false,
                bool foldersOnly = false);
bool DeleteFile(std::string path);
bool CopyFiles(std::string source, std::string target, bool deleteSource = false);
bool MoveFiles(const std::string& source, const std::string& target);
bool ToBoolean(const std::string& text);

// Key filter of the numeric boxes: backspace and digits, "." only when allowed.
bool IsNumericKey(std::int32_t characterCode, bool allowDecimalPoint);

// Command-line switch reader over the arguments after the program's own path.
// The one-argument form reads the arguments recorded by SetCommandLine.
void SetCommandLine(const std::vector<std::string>& arguments);
std::string GetCommandLineParam(const std::string& name, bool firstWordOnly);
std::string GetCommandLineParam(const std::string& name, bool firstWordOnly, const std::string& arguments);

// Appends one error-log line ("Ddd yyyy-mm-dd hh:nn:ss", program name, " v", version, two
// spaces, owner, procedure, " - ", description) to logFile in the current directory.
// A line equal to the last one written to the same file (its stamp aside) within a second of
// it is counted instead: the count follows as "<stamp> <program> v<version>  last message
// repeated N times" before the file's next different line, at the next sweep after the
// second, or at exit, whichever comes first. A counted line answers true. A log that is a
// link is never followed; one with more than one name (a hard link) or that belongs to another
// user (root aside) is not written: the line goes to standard error, and the answer is false.
bool LogError(std::string procedureName, const std::string& version, std::string ownerName,
              std::string description, std::string logFile);
// Writes the counts of repeated error-log lines whose second has passed (all of them when
// all is set, as before the process ends without running exit handlers).
void SweepErrorLogRepeats(bool all);

} // namespace modCommonFunctions
