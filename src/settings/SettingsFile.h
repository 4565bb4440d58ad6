// The key=value settings file: read a key, rewrite a key through a checked temporary file.
#pragma once

#include <string>

#include "modCommonFunctions.h"

namespace modCommonFunctions {

bool ReadLines(std::string path, TextList& lines);
std::string ReadConfigValue(std::string key, std::string path);
// ReadConfigValue over lines that ReadLines has already read, so one read serves many keys.
std::string FindConfigValue(std::string key, const TextList& lines);
// Answers whether the settings file now holds the change (callers may ignore it).
bool WriteConfigValue(std::string key, const std::string& value, std::string path);

} // namespace modCommonFunctions
