// The server settings held in memory, the settings keys and their defaults, and LoadCfg.
#pragma once

#include <cstdint>
#include <string>

namespace modGatewarden {

extern std::int32_t ListenPort;
extern std::int32_t MaxConnections;
extern std::int32_t TimeoutDefault;
extern std::int32_t CounterInvalid;
extern std::int32_t MaxCommandLength;
// Most live connections one client address may hold; 0 (the default) sets no cap.
extern std::int32_t MaxPerAddress;
// The policy as served: the stored lines joined with nothing, never holding a NUL.
extern std::string Policy;

inline constexpr std::int32_t kDefaultListenPort = 843;
inline constexpr std::int32_t kDefaultMaxConnections = 50;
inline constexpr std::int32_t kDefaultTimeout = 10;
inline constexpr std::int32_t kDefaultCounterInvalid = 1;
inline constexpr std::int32_t kDefaultMaxCommandLength = 32;
inline constexpr std::int32_t kDefaultMaxPerAddress = 0;

// The five lines of the default policy document, and its stored form (joined with NUL).
const std::string& DefaultPolicyStored();

// "Gatewarden.ini" and "policy.xml" in the application folder.
std::string SettingsPath();
std::string PolicyFilePath();

// Fills the settings from the settings file, creating it on the first run. A file over the
// size limit is not read and changes nothing: the answer is then the sentence that says so
// (also written to the error log), else empty.
std::string LoadCfg();

// Stored or typed text to a 32-bit integer, rounded half to even; throws GatewardenError
// ("Overflow") outside the 32-bit range. Independent of the process locale.
std::int32_t NumberFromText(const std::string& text);

} // namespace modGatewarden
