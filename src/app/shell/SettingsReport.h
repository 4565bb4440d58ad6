// The settings report of --check: what the settings store would make of the settings file, key by key.
#pragma once

#include "CheckReport.h"
#include "ServerSettings.h"
#include "SettingsFile.h"

#include <cstddef>
#include <string>

// What a start would hold after loading, and where the stored policy came from.
struct LoadedSettings {
    settings::ServerSettings settings;
    std::string storedPolicy;         // the stored form, NULs still in it
    settings::ValuePlace policyPlace; // line 0: not from the settings file
    bool complete = true;             // false when an overflow stopped the load (policy unloaded)
};

// Loads text (the settings file at path, read once) as a start would and reports, in the
// order the store reads the keys, what it made of each: numbers below 1 that take their
// default, keys not set, an overflow and what it leaves unloaded; a missing file and what the
// first run would do; a file that cannot be read; a per-address cap that no slot count reaches.
LoadedSettings ReportSettingsFile(CheckReport& report, const std::string& path, const settings::SettingsText& text);

// The limits the loaded settings set against what the service can do (the slots it can hold,
// the length of the policy request), then the "settings:" line with every number.
void ReportLimits(CheckReport& report, const std::string& path, const settings::ServerSettings& loaded);

// Where a byte of the served stored policy (NULs removed) lies: in the settings file (line,
// column of the byte) and as line and column of the document, whose lines the NULs separate.
std::string StoredPolicyPlace(const std::string& settingsPath, const LoadedSettings& loaded, std::size_t servedOffset);
