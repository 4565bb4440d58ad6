// The server settings as one value, LoadSettings that reads them and LoadCfg that keeps the current one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FrontSetting.h"
#include "SettingsFile.h"
#include "modCommonFunctions.h"

namespace modGatewarden {

inline constexpr std::int32_t kDefaultListenPort = 843;
inline constexpr std::int32_t kDefaultMaxConnections = 50;
inline constexpr std::int32_t kDefaultTimeout = 10;
inline constexpr std::int32_t kDefaultCounterInvalid = 1;
inline constexpr std::int32_t kDefaultMaxCommandLength = 32;
inline constexpr std::int32_t kDefaultMaxPerAddress = 0;

// The five lines of the default policy document, and its stored form (joined with NUL).
const std::string& DefaultPolicyStored();
// The default policy as served: its lines joined with nothing.
const std::string& DefaultPolicyServed();

// What the server runs on. A value made here holds the defaults; the keys of the settings
// file that fill each member are in SettingsKeys.h.
struct ServerSettings {
    std::int32_t listenPort = kDefaultListenPort;
    std::int32_t maxConnections = kDefaultMaxConnections;
    std::int32_t timeoutSeconds = kDefaultTimeout;
    std::int32_t invalidLimit = kDefaultCounterInvalid;
    std::int32_t maxCommandLength = kDefaultMaxCommandLength;
    // Most live connections one client address may hold; 0 sets no cap.
    std::int32_t maxPerAddress = kDefaultMaxPerAddress;
    // The policy as served: the stored lines joined with nothing, never holding a NUL.
    std::string policy = DefaultPolicyServed();
    // The front lines and their keys (FrontSetting.h), read beside the key table.
    FrontSettings fronts;
};

// The settings as they stand before the first LoadCfg: every number 0, the policy empty.
ServerSettings UnloadedSettings();

// The keys of the settings file; the order of kSettingsKeys (SettingsKeys.h).
inline constexpr std::size_t kSettingsKeyCount = 7;

enum class LoadOutcome {
    Complete,
    Stopped,  // an overflow at failedKey stopped the load
    Refused,  // the file is over the size limit and was not read
};

// What one read of the settings file gives.
struct SettingsLoad {
    // The keys loaded hold what LoadCfg makes of them; a key the load did not reach holds
    // its unloaded value (0, empty). A refused file reads as an empty one.
    ServerSettings settings = UnloadedSettings();
    // Which keys (by their index in kSettingsKeys) the load reached and set.
    std::array<bool, kSettingsKeyCount> loaded{};
    // The value of "policy" as stored, NULs and all; empty when not reached.
    std::string storedPolicy;
    LoadOutcome outcome = LoadOutcome::Complete;
    // The description of what stopped or refused the load, as the error log prints it:
    // "Overflow", or the sentence that names the file over the size limit. Empty when complete.
    std::string fault;
    std::size_t failedKey = kSettingsKeyCount;
    // The fronts were read (an overflow of a key does not stop them; a refused file does).
    bool frontsLoaded = false;
};

// Reads the settings file once, changing nothing and logging nothing. A missing file gives
// the defaults and an empty policy (LoadCfg creates the file before it reads).
SettingsLoad LoadSettings(const std::string& path);
// The same over a text ReadSettingsText has read.
SettingsLoad LoadSettingsFrom(const modCommonFunctions::SettingsText& text);

// The settings the server runs on, as the last LoadCfg left them.
const ServerSettings& CurrentSettings();

// "Gatewarden.ini" and "policy.xml" in the application folder.
std::string SettingsPath();
std::string PolicyFilePath();

// Loads the settings file into the current settings, creating the file on the first run.
// An overflow stops the load at its key: the keys loaded before it take their new values,
// it and the keys after it keep theirs, and the error log says "Overflow". A file over the
// size limit is not read and changes nothing: the answer is then the sentence that says so
// (also written to the error log), else empty.
std::string LoadCfg();

// Stored or typed text to a 32-bit integer, rounded half to even; throws GatewardenError
// ("Overflow") outside the 32-bit range. Independent of the process locale.
std::int32_t NumberFromText(const std::string& text);

} // namespace modGatewarden
