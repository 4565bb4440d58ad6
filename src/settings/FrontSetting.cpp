// Reads and writes the front lines of the settings file and tells which fronts cannot be served together.
#include "FrontSetting.h"

#include "AsciiText.h"
#include "GatewardenError.h"
#include "PortNumber.h"
#include "NumberFromText.h"
#include "ServerSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <exception>

namespace FrontLines {

namespace {

// Space and tab are the only characters Parse trims or takes as separators.
constexpr std::string_view kBlanks = " \t";

// inet_pton takes only the strict dotted-decimal form here, so a host name never passes as IPv4.
bool IsIPv4(const std::string& text)
{
    in_addr address {};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIPv6(const std::string& text)
{
    in6_addr address {};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Letters, digits, "-", "_" and "." in labels that neither begin nor end with "-" or ".":
// what a resolver or a container runtime names a host with.
bool IsHostName(const std::string& text)
{
    // More than 253 characters is refused, as is a leading "-" or "." or a trailing "-"; a
    // trailing "." passes.
    if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.' || text.back() == '-')
        return false;
    char previous = 0;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '-' && c != '_' && c != '.')
            return false;
        // Refuses an empty label ("..") and a "-" just before a dot. previous starts at 0, so the
        // first character is never refused by this check.
        if (c == '.' && (previous == '.' || previous == '-'))
            return false;
        previous = c;
    }
    return true;
}

// "HOST:PORT" or "[IPV6]:PORT" split into host (brackets removed) and port text; false when
// the form is neither. A host of several colons outside brackets is an IPv6 address that
// lacks them.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port, bool& bracketed, std::string& why)
{
    bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        // For "[::1]:80", close is 4 and text[5] is ":", so host becomes "::1" and port "80".
        // "[::1]" and "[::1]80" are refused.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "an IPv6 address goes in brackets and is followed by \":\" and the port";
            return false;
        }
        host.assign(text.substr(1, close - 1));
        port.assign(text.substr(close + 2));
        return true;
    }
    // The last colon splits, so "host:80" gives "host" and "80". "::1:80" leaves "::1" as host,
    // which still holds colons and is refused below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        why = "\"" + std::string(text) + "\" has no \":\" before its port";
        return false;
    }
    host.assign(text.substr(0, colon));
    port.assign(text.substr(colon + 1));
    if (host.find(':') != std::string::npos) {
        why = "the IPv6 address " + host + " must be written in brackets ([" + host + "]:" + port + ")";
        return false;
    }
    return true;
}

std::optional<std::int32_t> PortFrom(const std::string& text, const char* what, std::string& why)
{
    const auto port = ParsePort(text);
    if (!port) {
        why = std::string(what) + " \"" + text + "\" is not a port (1 to 65535)";
        return std::nullopt;
    }
    return *port;
}

bool ReadListen(std::string_view field, FrontSetting& front, std::string& why)
{
    std::string portText(field);
    // A colon or a leading bracket means an address comes first. "843" alone is just the port, and
    // listenAddress stays empty.
    const bool hasAddress = field.find(':') != std::string_view::npos || (!field.empty() && field.front() == '[');
    if (hasAddress) {
        std::string host;
        bool bracketed = false;
        if (!SplitHostPort(field, host, portText, bracketed, why))
            return false;
        // A bracketed host must be numeric IPv6 and a bare one numeric IPv4: a listening address
        // is never a host name.
        if (bracketed ? !IsIPv6(host) : !IsIPv4(host)) {
            why = "the listening address \"" + host + "\" is not a numeric " + (bracketed ? "IPv6" : "IPv4") + " address";
            return false;
        }
        front.listenAddress = host;
    }
    const auto port = PortFrom(portText, "the listening port", why);
    if (!port)
        return false;
    front.port = *port;
    return true;
}

bool ReadBackend(std::string_view field, FrontSetting& front, std::string& why)
{
    std::string host;
    std::string portText;
    bool bracketed = false;
    if (!SplitHostPort(field, host, portText, bracketed, why))
        return false;
    // Unlike the listening side, a bare game server host may also be a host name, checked only for
    // its characters and never resolved.
    if (bracketed ? !IsIPv6(host) : !(IsIPv4(host) || IsHostName(host))) {
        why = "the game server \"" + host + "\" is not " + (bracketed ? "a numeric IPv6 address" : "an address or a host name");
        return false;
    }
    const auto port = PortFrom(portText, "the game server's port", why);
    if (!port)
        return false;
    front.backendHost = host;
    front.backendPort = *port;
    return true;
}

// The numeric key's value: the default when missing or blank, NumberFromText otherwise; a
// value the rule refuses, or beyond 32 bits, gives the default and a fault.
std::int32_t ReadNumber(const settings::SettingsText& text, const char* key, std::int32_t fallback,
                        std::int32_t lowest, std::vector<FrontFault>& faults)
{
    const std::vector<settings::ConfigValue> values = settings::FindConfigValues(key, text);
    // A value of only spaces counts as missing. Only the first occurrence of the key is read.
    if (values.empty() || values.front().value.find_first_not_of(' ') == std::string::npos)
        return fallback;
    const settings::ConfigValue& first = values.front();
    try {
        const std::int32_t read = settings::NumberFromText(first.value);
        if (read >= lowest)
            return read;
        // With lowest 1, a value of 0 records this fault and falls through to the default.
        faults.push_back({first.line, std::string(key) + " " + std::to_string(read) + " is below " + std::to_string(lowest) +
                                          ": the default " + std::to_string(fallback) + " is used"});
    } catch (const GatewardenError&) {
        faults.push_back({first.line, std::string(key) + " \"" + first.value + "\" is out of the 32-bit range: the default " +
                                          std::to_string(fallback) + " is used"});
    }
    return fallback;
}

// The address as bytes, for comparing two spellings of one address; empty when not numeric.
std::string AddressBytes(const std::string& text)
{
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        // An IPv4-mapped address is the IPv4 address it maps.
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            return std::string(reinterpret_cast<const char*>(&v6) + 12, 4);
        return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    in_addr v4 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    // Empty for a host name. Clash compares this only against a non-empty numeric listening
    // address, which always gives bytes.
    return {};
}

// An address that reaches this very machine whatever its interfaces: loopback or unspecified.
bool IsThisMachine(const std::string& host)
{
    // Only "localhost" is recognised by name; any other host name is not resolved and counts as
    // another machine.
    if (AsciiText::EqualIgnoringCase(host, "localhost"))
        return true;
    const std::string bytes = AddressBytes(host);
    // Four bytes: any 127.x.x.x loopback or the IPv4 unspecified address. Sixteen bytes: the IPv6
    // unspecified address or ::1.
    if (bytes.size() == 4)
        return bytes[0] == 127 || bytes == std::string(4, '\0');
    if (bytes.size() == 16)
        return bytes == std::string(16, '\0') || bytes == std::string(15, '\0') + '\1';
    return false;
}

} // namespace

std::optional<FrontSetting> Parse(std::string_view value, std::string& why)
{
    why.clear();
    const std::size_t first = value.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        why = "no listening port and game server";
        return std::nullopt;
    }
    // Trims the blanks at both ends; the check above guarantees at least one non-blank.
    value = value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
    const std::size_t gap = value.find_first_of(kBlanks);
    const std::size_t second = gap == std::string_view::npos ? gap : value.find_first_not_of(kBlanks, gap);
    // Exactly two fields are accepted. "  843   game:9000 " trims to "843   game:9000", where gap
    // is 3 and second is 6, and no blank follows, giving "843" and "game:9000". A single field or
    // a third field is refused.
    if (second == std::string_view::npos || value.find_first_of(kBlanks, second) != std::string_view::npos) {
        why = "\"" + std::string(value) + "\" is not \"[ADDRESS:]PORT HOST:PORT\"";
        return std::nullopt;
    }
    FrontSetting front;
    // The listening side is read first; if it fails, its reason stands and the backend is not
    // read.
    if (!ReadListen(value.substr(0, gap), front, why) || !ReadBackend(value.substr(second), front, why))
        return std::nullopt;
    return front;
}

std::string BackendText(const FrontSetting& front)
{
    // A colon in the host marks IPv6 and gets brackets, the form SplitHostPort requires, so Parse
    // can read the text back.
    const bool v6 = front.backendHost.find(':') != std::string::npos;
    return (v6 ? "[" + front.backendHost + "]" : front.backendHost) + ":" + std::to_string(front.backendPort);
}

std::string Text(const FrontSetting& front)
{
    // The port alone when no listening address is set, matching ReadListen's form without an
    // address.
    std::string listen = std::to_string(front.port);
    if (!front.listenAddress.empty()) {
        const bool v6 = front.listenAddress.find(':') != std::string::npos;
        listen = (v6 ? "[" + front.listenAddress + "]" : front.listenAddress) + ":" + listen;
    }
    return listen + " " + BackendText(front);
}

FrontSettings Read(const settings::SettingsText& text)
{
    FrontSettings settings;
    try {
        // Each front line is parsed on its own: a bad one becomes a fault with its line number and
        // is skipped, and the rest still load.
        for (const settings::ConfigValue& line : settings::FindConfigValues(kFrontKey, text)) {
            std::string why;
            std::optional<FrontSetting> front = Parse(line.value, why);
            if (!front) {
                settings.faults.push_back({line.line, std::string(kFrontKey) + " \"" + line.value + "\": " + why, true});
                continue;
            }
            front->line = line.line;
            settings.fronts.push_back(std::move(*front));
        }
        // The wait and idle values may be 0; the most-connections value must be at least 1.
        settings.waitMs = ReadNumber(text, kWaitKey, FrontSettings::kDefaultWaitMs, 0, settings.faults);
        settings.idleSeconds = ReadNumber(text, kIdleKey, FrontSettings::kDefaultIdleSeconds, 0, settings.faults);
        settings.mostConnections =
            ReadNumber(text, kMostKey, FrontSettings::kDefaultMostConnections, 1, settings.faults);
    } catch (const std::exception& failure) {
        // Out of memory at the most: what was read stands.
        settings.faults.push_back({0, failure.what()});
    }
    return settings;
}

std::string Clash(const std::vector<FrontSetting>& fronts, std::size_t index, const std::vector<std::int32_t>& policyPorts)
{
    // The first clash found is the reason, checked in order: the policy port, then an earlier
    // front on the same port, then a front that points at itself. An empty string means no clash.
    const FrontSetting& front = fronts.at(index);
    const std::string port = std::to_string(front.port);
    for (const std::int32_t policyPort : policyPorts)
        if (front.port == policyPort)
            return "port " + port + " is the policy port (listenport)";
    // Only earlier fronts are compared, so of two fronts on one port the later one is reported,
    // naming the earlier one's line when it has one.
    for (std::size_t earlier = 0; earlier < index; ++earlier)
        if (fronts[earlier].port == front.port)
            return "port " + port + " already has a front" +
                   (fronts[earlier].line != 0 ? " (line " + std::to_string(fronts[earlier].line) + ")" : std::string());
    if (front.backendPort == front.port &&
        (IsThisMachine(front.backendHost) ||
         (!front.listenAddress.empty() && AddressBytes(front.backendHost) == AddressBytes(front.listenAddress))))
        return "its game server " + BackendText(front) + " is the front itself";
    return {};
}

} // namespace FrontLines
