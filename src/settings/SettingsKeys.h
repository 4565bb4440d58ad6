// The keys of the settings file and their defaults: the one table that the settings store, --check and the configuration dialog read.
#pragma once

#include "ServerSettings.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace settings {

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

// When the settings store reads a key.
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
    // A number's default: what a start without a settings file runs on, and what a stored
    // value below 1 gives (BelowOne::TakesDefault).
    std::int32_t byDefault;
    // The policy's default: the document a first run, finding no settings file, stores (its
    // lines separated by NUL, as the file stores line breaks). A policy key that is missing or
    // empty serves an empty policy: this default is never applied to a file that exists.
    std::string_view textByDefault;
    BelowOne belowOne;
    // The most the server can use. The store keeps a larger stored value (opening the port then
    // fails as for a taken one); the dialog refuses to save it and --check calls it an error.
    std::int32_t highest;
};

// The five lines of the default policy, NULs and all.
inline constexpr char kDefaultPolicyBytes[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\0"
    "<cross-domain-policy xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"http://www.adobe.com/xml/schemas/PolicyFileSocket.xsd\">\0"
    "<site-control permitted-cross-domain-policies=\"master-only\" />\0"
    "<allow-access-from domain=\"*\" to-ports=\"23\" secure=\"false\" />\0"
    "</cross-domain-policy>";
inline constexpr std::string_view kDefaultPolicyStored{kDefaultPolicyBytes, sizeof kDefaultPolicyBytes - 1};

// Every key, its default and its bound. In the order the dialog saves them, which is where new
// keys land in the file.
inline constexpr std::array<SettingsKey, kSettingsKeyCount> kSettingsKeys{{
    {"listenport", KeyRead::Number, LoadStage::First, &ServerSettings::listenPort, nullptr, 843, {},
     BelowOne::TakesDefault, 65535},
    {"maxconnections", KeyRead::Number, LoadStage::First, &ServerSettings::maxConnections, nullptr, 50, {},
     BelowOne::TakesDefault, kNoUpperBound},
    {"timeoutdefault", KeyRead::Number, LoadStage::First, &ServerSettings::timeoutSeconds, nullptr, 10, {},
     BelowOne::TakesDefault, kNoUpperBound},
    {"counterinvalid", KeyRead::Number, LoadStage::First, &ServerSettings::invalidLimit, nullptr, 1, {},
     BelowOne::TakesDefault, kNoUpperBound},
    {"maxcommandlength", KeyRead::Number, LoadStage::First, &ServerSettings::maxCommandLength, nullptr, 32, {},
     BelowOne::TakesDefault, kNoUpperBound},
    {"maxperaddress", KeyRead::Number, LoadStage::Later, &ServerSettings::maxPerAddress, nullptr, 0, {},
     BelowOne::NoCap, kNoUpperBound},
    {"policy", KeyRead::StoredText, LoadStage::First, nullptr, &ServerSettings::policy, 0, kDefaultPolicyStored,
     BelowOne::TakesDefault, kNoUpperBound},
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

} // namespace settings
