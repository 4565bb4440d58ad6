// The key=value settings file: read a key, rewrite keys through a checked temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// One key and the value to store for it; a blank value removes the key.
using ConfigChange = std::pair<std::string, std::string>;
// Stores every change in one rewrite of the file, through a checked temporary file: the file
// ends as the changes written one by one would leave it, but no reader ever sees a part of
// them. Answers empty on success, else why it failed (the system's text for the failing step,
// such as "Is a directory"); the file is then as it was.
std::string WriteConfigValues(const std::vector<ConfigChange>& changes, std::string path);
// WriteConfigValues of one key; answers whether the file now holds it (callers may ignore it).
bool WriteConfigValue(std::string key, const std::string& value, std::string path);

// Tests only: called with the temporary file's name each time a rewrite has removed whatever
// stood at that name and is about to create the file afresh. Empty to remove.
void SetStaleTemporarySeam(std::function<void(const std::string& name)> seam);

} // namespace modCommonFunctions
