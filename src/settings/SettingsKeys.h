// The keys of the settings file: the one list that LoadCfg, --check and the configuration dialog read.
#pragma once

#include "ServerSettings.h"

#include <array>
#include <cstdint>
#include <limits>

namespace modGatewarden {

// How a key's stored text becomes its setting.
enum class KeyRead {
    Number,      // NumberFromText; a value beyond 32 bits is an overflow, which stops the load
    StoredText,  // as stored; served with its NULs (the stored line breaks) removed
};

// What a stored number below 1 (also text that reads as 0, or no key at all) means.
enum class BelowOne {
    TakesDefault,  // the key's default; the dialog saves the default's digits
    NoCap,         // no cap (the default 0); the dialog saves no key at all
};

// When LoadCfg reads a key.
enum class LoadStage {
    // The first keys, read in table order; only once all of them are read do values below 1
    // take their defaults, so an overflow leaves the keys read before it as read, without
    // defaults, and it and every later key as they were.
    First,
    // Read after every First key, each on its own (defaults of the First keys applied): an
    // overflow here keeps only this key and the later ones as they were.
    Later,
};

inline constexpr std::int32_t kNoUpperBound = std::numeric_limits<std::int32_t>::max();

struct SettingsKey {
    const char* name;  // as written to the file; reading ignores the letter case
    KeyRead read;
    LoadStage stage;
    std::int32_t ServerSettings::*number;  // the setting of a Number key, else null
    std::string ServerSettings::*text;     // the setting of a StoredText key, else null
    std::int32_t fallback;                 // what a number below 1 gives
    BelowOne belowOne;
    // The most the server can use. LoadCfg keeps a larger stored value (opening the port then
    // fails as for a taken one); the dialog refuses to save it and --check calls it an error.
    std::int32_t highest;
};

// In the order the dialog saves them, which is where new keys land in the file. "policy"
// defaults to nothing: only the first run, finding no file, stores DefaultPolicyStored().
inline constexpr std::array<SettingsKey, kSettingsKeyCount> kSettingsKeys{{
    {"listenport", KeyRead::Number, LoadStage::First, &ServerSettings::listenPort, nullptr, kDefaultListenPort,
     BelowOne::TakesDefault, 65535},
    {"maxconnections", KeyRead::Number, LoadStage::First, &ServerSettings::maxConnections, nullptr,
     kDefaultMaxConnections, BelowOne::TakesDefault, kNoUpperBound},
    {"timeoutdefault", KeyRead::Number, LoadStage::First, &ServerSettings::timeoutSeconds, nullptr, kDefaultTimeout,
     BelowOne::TakesDefault, kNoUpperBound},
    {"counterinvalid", KeyRead::Number, LoadStage::First, &ServerSettings::invalidLimit, nullptr,
     kDefaultCounterInvalid, BelowOne::TakesDefault, kNoUpperBound},
    {"maxcommandlength", KeyRead::Number, LoadStage::First, &ServerSettings::maxCommandLength, nullptr,
     kDefaultMaxCommandLength, BelowOne::TakesDefault, kNoUpperBound},
    {"maxperaddress", KeyRead::Number, LoadStage::Later, &ServerSettings::maxPerAddress, nullptr,
     kDefaultMaxPerAddress, BelowOne::NoCap, kNoUpperBound},
    {"policy", KeyRead::StoredText, LoadStage::First, nullptr, &ServerSettings::policy, 0, BelowOne::TakesDefault,
     kNoUpperBound},
}};

// The entry of the key that fills member; a member that no key fills does not compile.
consteval const SettingsKey& KeyOf(std::int32_t ServerSettings::*member)
{
    for (const SettingsKey& key : kSettingsKeys)
        if (key.number == member)
            return key;
    throw "no key fills this member";
}

// The entry of the key that fills the text member.
consteval const SettingsKey& KeyOf(std::string ServerSettings::*member)
{
    for (const SettingsKey& key : kSettingsKeys)
        if (key.text == member)
            return key;
    throw "no key fills this member";
}

// Where key stands in kSettingsKeys.
constexpr std::size_t IndexOf(const SettingsKey& key) { return static_cast<std::size_t>(&key - kSettingsKeys.data()); }

} // namespace modGatewarden
