// The server settings as one value, and LoadSettings that reads them from the settings file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FrontSetting.h"
#include "SettingsFile.h"

namespace settings {

// What the server runs on. A value made here holds nothing loaded (every number 0, the policy
// empty), as the program does before its first load; Defaults() gives the defaults. The keys
// of the settings file that fill each member, and their defaults, are in SettingsKeys.h.
struct ServerSettings {
    std::int32_t listenPort = 0;
    std::int32_t maxConnections = 0;
    std::int32_t timeoutSeconds = 0;
    std::int32_t invalidLimit = 0;
    std::int32_t maxCommandLength = 0;
    // Most live connections one client address may hold; 0 sets no cap.
    std::int32_t maxPerAddress = 0;
    // The policy as served: the stored lines joined with nothing, never holding a NUL.
    std::string policy;
    // The front lines and their keys (FrontSetting.h), read beside the key table.
    FrontSettings fronts;
};

// Every setting at its default (the table of SettingsKeys.h): what a start without a settings
// file runs on.
ServerSettings Defaults();

// The default policy document as the first run stores it (its lines joined with NUL), and as
// it is served (joined with nothing).
const std::string& DefaultPolicyStored();
const std::string& DefaultPolicyServed();

// The keys of the settings file; the order of kSettingsKeys (SettingsKeys.h).
inline constexpr std::size_t kSettingsKeyCount = 7;

enum class LoadOutcome {
    Complete,
    Stopped,  // an overflow at failedKey stopped the load
    Refused,  // the file is over the size limit and was not read
};

// What the load made of one key, for whoever explains it (--check).
struct KeyReading {
    // Where the key's first line puts its value; line 0 when no line names the key.
    ValuePlace place;
    // The value as stored (NULs and all); empty when no line names the key.
    std::string stored;
    // A number key loaded: the stored text as a number, before any default took its place.
    std::int32_t read = 0;
    // A number key loaded: read was below 1 and the key's default took its place.
    bool tookDefault = false;
};

// What one read of the settings file gives.
struct SettingsLoad {
    // The keys loaded hold what the store makes of them; a key the load did not reach holds
    // its unloaded value (0, empty). A refused file reads as an empty one.
    ServerSettings settings;
    // Which keys (by their index in kSettingsKeys) the load reached and set.
    std::array<bool, kSettingsKeyCount> loaded{};
    // Each key as the load found it, loaded or not.
    std::array<KeyReading, kSettingsKeyCount> keys{};
    LoadOutcome outcome = LoadOutcome::Complete;
    // The description of what stopped or refused the load, as the error log prints it:
    // "Overflow", or the sentence that names the file over the size limit. Empty when complete.
    std::string fault;
    std::size_t failedKey = kSettingsKeyCount;
    // The fronts were read (an overflow of a key does not stop them; a refused file does).
    bool frontsLoaded = false;
    // Only the keys read before the overflow are loaded, and no default was applied: an
    // overflow of a key read first (LoadStage::First) stops it so.
    bool StoppedBeforeDefaults() const;
    // The value of "policy" as stored, NULs and all; empty when not reached.
    const std::string& StoredPolicy() const;
};

// Reads the settings file once, changing nothing and logging nothing. A missing file gives
// the defaults and an empty policy (the store creates the file before it reads).
SettingsLoad LoadSettings(const std::string& path);
// The same over a text ReadSettingsText has read.
SettingsLoad LoadSettingsFrom(const SettingsText& text);

// "Gatewarden.ini" and "policy.xml" in the application folder.
std::string SettingsPath();
std::string PolicyFilePath();

} // namespace settings
