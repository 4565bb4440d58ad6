// The fronts of the settings file: "front=[ADDRESS:]PORT HOST:PORT" lines and the keys that rule every front.
#pragma once

#include "SettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One front: a port (on one numeric address, or on every address) whose clients are answered
// the policy when they ask for it, and passed to the game server otherwise.
struct FrontSetting {
    // A numeric IPv4 or IPv6 address (without brackets); empty: every address of both families.
    std::string listenAddress;
    std::int32_t port = 0;
    // A numeric address (IPv6 without brackets) or a host name, looked up when the settings
    // are applied.
    std::string backendHost;
    std::int32_t backendPort = 0;
    // The line of the settings file it was read from; 0 when it came from elsewhere.
    std::size_t line = 0;

    // The same front, wherever it was read from.
    bool SameAs(const FrontSetting& other) const
    {
        return listenAddress == other.listenAddress && port == other.port && backendHost == other.backendHost &&
               backendPort == other.backendPort;
    }
};

// A line the fronts' keys could not use, with why.
struct FrontFault {
    std::size_t line = 0;
    std::string text;
    // A front line left out (no front is served for it), rather than a number that took its
    // default.
    bool frontLeftOut = false;
};

// Everything the settings file says about fronts.
struct FrontSettings {
    // Silence of a new client, in milliseconds, after which it is passed to its game server
    // (whose server speaks first); 0 passes every client at once, without looking for the
    // policy request.
    static constexpr std::int32_t kDefaultWaitMs = 2000;
    // Seconds without a byte either way after which a passed connection is closed; 0: never.
    static constexpr std::int32_t kDefaultIdleSeconds = 3600;
    // Most connections one front holds at one time.
    static constexpr std::int32_t kDefaultMostConnections = 1000;

    // In file order; a malformed line is left out (and named in faults).
    std::vector<FrontSetting> fronts;
    std::int32_t waitMs = kDefaultWaitMs;
    std::int32_t idleSeconds = kDefaultIdleSeconds;
    std::int32_t mostConnections = kDefaultMostConnections;
    std::vector<FrontFault> faults;
};

namespace FrontLines {

inline constexpr const char* kFrontKey = "front";
inline constexpr const char* kWaitKey = "frontwait";
inline constexpr const char* kIdleKey = "frontidle";
inline constexpr const char* kMostKey = "frontmax";

// One value of a front line: "[ADDRESS:]PORT HOST:PORT", spaces or tabs between the two and
// around them; an IPv6 address in brackets. nullopt, with why in `why`, when it is not one.
std::optional<FrontSetting> Parse(std::string_view value, std::string& why);
// The value that Parse reads back as front: "9339 127.0.0.1:19339", "[::1]:9339 [::1]:19339".
std::string Text(const FrontSetting& front);
// "127.0.0.1:19339", "[::1]:19339", "game:19339": the game server as the lines name it.
std::string BackendText(const FrontSetting& front);

// The fronts and their keys from a settings file's text: every "front" line in file order
// and the first line of each other key (missing, blank or below 0: the default; frontmax
// below 1: the default). Never throws; what it cannot use is in faults, by line.
FrontSettings Read(const settings::SettingsText& text);

// Why fronts[index] cannot be served beside the policy port and the fronts before it: it is
// on one of policyPorts, an earlier front has its port, or its game server is the front
// itself (a loopback, unspecified or its own listening address with its own port). Empty
// when it can.
std::string Clash(const std::vector<FrontSetting>& fronts, std::size_t index, const std::vector<std::int32_t>& policyPorts);

} // namespace FrontLines
