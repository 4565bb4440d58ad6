// The key=value settings file: read a key, rewrite a key through a checked temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "modCommonFunctions.h"

namespace modCommonFunctions {

// The most a settings file may hold: far beyond any real policy, and small enough that reading
// it never takes a noticeable time or memory. A larger file is not read at all.
constexpr std::int64_t kSettingsSizeLimit = 16 * 1024 * 1024;

// Reads the settings file once into lines (entry 0 unused); false when it does not exist or is
// over the limit, which leaves one empty line and, for a file over the limit, the sentence
// that says so (naming the file and the limit) in fault.
bool ReadSettingsLines(std::string path, TextList& lines, std::string& fault);
// ReadSettingsLines without the reason.
bool ReadLines(std::string path, TextList& lines);
// The sentence for a settings file of size bytes, over the limit.
std::string SettingsSizeFault(const std::string& path, std::int64_t size);
// Whether a line's key part (the text before its "="), spaces around it aside and ASCII
// letters in either case, names upperKey (already trimmed and upper-cased). Copies nothing.
bool KeyMatches(std::string_view keyPart, const std::string& upperKey);
std::string ReadConfigValue(std::string key, std::string path);
// ReadConfigValue over lines that ReadLines has already read, so one read serves many keys.
std::string FindConfigValue(std::string key, const TextList& lines);
// Answers whether the settings file now holds the change (callers may ignore it).
bool WriteConfigValue(std::string key, const std::string& value, std::string path);

// Tests only: called with the temporary file's name each time a rewrite has removed whatever
// stood at that name and is about to create the file afresh. Empty to remove.
void SetStaleTemporarySeam(std::function<void(const std::string& name)> seam);

} // namespace modCommonFunctions
