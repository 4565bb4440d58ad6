// gatewarden --check: reads the settings like LoadCfg and checks the policy that would be served.
#include "ConfigCheck.h"

#include "FolderOwnership.h"
#include "FrontCheck.h"
#include "InstalledService.h"

#include "AppPaths.h"
#include "AsciiText.h"
#include "BindHelperClient.h"
#include "ByteIo.h"
#include "BindHelperPath.h"
#include "GatewardenError.h"
#include "PortNumber.h"
#include "ServerSettings.h"
#include "ServiceManager.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"
#include "SocketAddress.h"
#include "modCommonFunctions.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <optional>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The policy request with its NUL; a smaller MaxCommandLength drops every such request.
constexpr std::int32_t kPolicyRequestLength = 23;
// Slot indices are 16-bit.
constexpr std::int32_t kMostSlots = 32767;

class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}

    void Error(const std::string& where, const std::string& text) { Line(where, "error", text); ++errors_; }
    void Warning(const std::string& where, const std::string& text) { Line(where, "warning", text); ++warnings_; }
    void Note(const std::string& where, const std::string& text) { Line(where, "note", text); }
    void Plain(const std::string& text) { out_ << text << '\n'; }

    int Errors() const { return errors_; }
    int Warnings() const { return warnings_; }

    // The closing line; true when no error was found.
    bool Verdict()
    {
        const bool sound = errors_ == 0;
        Plain(std::string(sound ? "sound" : "NOT sound") + ": " + std::to_string(errors_) + " error(s), " +
              std::to_string(warnings_) + " warning(s)");
        return sound;
    }

private:
    void Line(const std::string& where, const char* severity, const std::string& text)
    {
        out_ << where << ": " << severity << ": " << text << '\n';
    }

    std::ostream& out_;
    int errors_ = 0;
    int warnings_ = 0;
};

std::string Quoted(const std::string& text)
{
    std::string shown = "\"";
    for (const unsigned char c : text) {
        if (c == '\0')
            shown += "\\0";
        else if (c < 32 || c == 127)
            shown += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            shown += static_cast<char>(c);
    }
    return shown + "\"";
}

// Where the value of the first line carrying key starts: its 1-based line and the 1-based
// column just after its "=". The same first-match rule as FindConfigValue, which alone
// supplies the value; this only finds it for the report.
struct KeyPosition {
    std::size_t line = 0;
    std::size_t column = 0;
};

KeyPosition FindKey(const modCommonFunctions::SettingsText& text, const std::string& key)
{
    const std::string wanted = AsciiText::Upper(modCommonFunctions::TrimSpaces(key));
    KeyPosition found;
    // Looked at in place: a long line is not copied for every key.
    text.ForEachLine([&](std::size_t number, std::string_view line) {
        const std::size_t equals = line.find('=');
        if (!modCommonFunctions::KeyMatches(line.substr(0, equals), wanted))
            return true;
        found = {number, equals == std::string_view::npos ? line.size() + 1 : equals + 2};
        return false;
    });
    return found;
}

std::string At(const std::string& path, const KeyPosition& position)
{
    if (position.line == 0)
        return path;
    return path + ":" + std::to_string(position.line) + ":" + std::to_string(position.column);
}

namespace gw = modGatewarden;

// What a start would hold after LoadCfg, and where the stored policy came from.
struct LoadedSettings {
    gw::ServerSettings settings = gw::UnloadedSettings();
    std::string storedPolicy;    // the stored form, NULs still in it
    KeyPosition policyPosition;  // line 0: not from the settings file
    bool complete = true;        // false when an overflow stopped the load (policy unloaded)
};

// access(2) of path, a file of the application folder or the folder itself, through the held
// folder where there is one: the owner's child of a check run by root may not reach it by path.
bool MayAccess(const std::string& path, int mode)
{
    const int held = AppPaths::HeldAppFolder();
    if (held >= 0 && path == AppPaths::AppFolder())
        return ::faccessat(held, ".", mode, 0) == 0;
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return ::faccessat(at.dir, at.name.c_str(), mode, 0) == 0;
}

LoadedSettings ReadSettings(Report& report, const std::string& path, const modCommonFunctions::SettingsText& text)
{
    LoadedSettings loaded;
    const gw::SettingsLoad load = gw::LoadSettingsFrom(text);
    loaded.settings = load.settings;
    if (!modCommonFunctions::FileExists(path)) {
        const std::string folder = AppPaths::AppFolder();
        if (MayAccess(folder, F_OK) && !MayAccess(folder, W_OK)) {
            report.Error(path, "does not exist and the folder cannot be written: the first run cannot "
                               "create it, every number takes its default and the stored policy is empty");
            return loaded;
        }
        report.Note(path, "does not exist: the first run creates it holding the default policy, "
                          "and every number takes its default");
        loaded.storedPolicy = gw::DefaultPolicyStored();
        return loaded;
    }

    if (!MayAccess(path, R_OK))
        report.Error(path, "cannot be read: every number takes its default and the stored policy is empty");

    const auto stored = [&text](const gw::SettingsKey& key) {
        return modCommonFunctions::FindConfigValue(key.name, text);
    };
    const auto place = [&](const gw::SettingsKey& key) { return At(path, FindKey(text, key.name)); };
    const auto named = [&](const gw::SettingsKey& key) { return std::string(key.name) + " " + Quoted(stored(key)); };

    if (load.outcome == gw::LoadOutcome::Stopped && gw::kSettingsKeys[load.failedKey].stage == gw::LoadStage::First) {
        // The load stops here: no defaults, no policy; later keys keep their start-up 0.
        loaded.complete = false;
        const gw::SettingsKey& failed = gw::kSettingsKeys[load.failedKey];
        report.Error(place(failed), named(failed) +
                                        " is out of the 32-bit range: loading the settings fails at this key, so it, the "
                                        "keys after it and the policy stay unloaded (0 and empty) and no default is applied");
        for (std::size_t i = 0; i < gw::kSettingsKeys.size(); ++i) {
            const gw::SettingsKey& key = gw::kSettingsKeys[i];
            if (load.loaded[i] && key.read == gw::KeyRead::Number && load.settings.*key.number < 1)
                report.Warning(place(key), named(key) + " reads as " + std::to_string(load.settings.*key.number) +
                                               " and keeps it, as the failed load applies no default");
        }
        return loaded;
    }

    // In the order LoadCfg reads them.
    for (const gw::LoadStage stage : {gw::LoadStage::First, gw::LoadStage::Later}) {
        for (std::size_t i = 0; i < gw::kSettingsKeys.size(); ++i) {
            const gw::SettingsKey& key = gw::kSettingsKeys[i];
            if (key.stage != stage || key.read != gw::KeyRead::Number)
                continue;
            if (i == load.failedKey)
                report.Warning(place(key), named(key) + " is out of the 32-bit range: " +
                                               (key.belowOne == gw::BelowOne::NoCap
                                                    ? "the cap keeps its previous value (none at start-up)"
                                                    : "it keeps its previous value (0 at start-up)"));
            if (!load.loaded[i])
                continue;
            // As stored, before a value below 1 took its default; loaded, so it converts.
            const std::int32_t read = gw::NumberFromText(stored(key));
            if (key.belowOne == gw::BelowOne::NoCap) {
                if (read < 0)
                    report.Warning(place(key), named(key) + " reads as " + std::to_string(read) + ": no per-address cap");
            } else if (read < 1) {
                const std::string fallback = "the default " + std::to_string(key.fallback) + " is used";
                if (FindKey(text, key.name).line == 0)
                    report.Note(path, std::string(key.name) + " is not set: " + fallback);
                else
                    report.Warning(place(key), named(key) + " reads as " + std::to_string(read) + ": " + fallback);
            }
        }
    }

    const gw::SettingsKey& perAddress = gw::KeyOf(&gw::ServerSettings::maxPerAddress);
    const std::int32_t slotCount = std::min(loaded.settings.maxConnections, kMostSlots);
    if (loaded.settings.maxPerAddress >= 1 && loaded.settings.maxPerAddress >= slotCount)
        report.Note(place(perAddress), std::string(perAddress.name) + " " + std::to_string(loaded.settings.maxPerAddress) +
                                           " is not below the " + std::to_string(slotCount) +
                                           " slots: one address can still take every slot");

    loaded.policyPosition = FindKey(text, gw::KeyOf(&gw::ServerSettings::policy).name);
    loaded.storedPolicy = load.storedPolicy;
    return loaded;
}

// Port 843 for a user other than root comes from the bind helper: whether it would be run, and
// by this user, or why not.
std::string HelperFinding(uid_t judged)
{
    const std::string helper = BindHelperPath();
    const std::string needs = "listenport 843 is below 1024: ";
    const BindHelperClient::OpenedHelper opened = BindHelperClient::OpenTrusted(helper);
    struct stat file {};
    if (opened.trust == BindHelperClient::Trust::Missing)
        return needs + "it needs root, a socket passed by systemd or the bind helper, and " +
               BindHelperClient::Explain({BindHelperClient::Outcome::Missing, 0, opened.fault, {}}, helper);
    if (opened.trust == BindHelperClient::Trust::Untrusted)
        return needs + "it needs root, a socket passed by systemd or the bind helper, and " +
               BindHelperClient::Explain({BindHelperClient::Outcome::Untrusted, 0, opened.fault, {}}, helper);
    if (::fstat(opened.file.Get(), &file) == 0 && !BindHelperClient::MayRunAs(file, judged))
        return needs + "it needs root, a socket passed by systemd or the bind helper " + helper +
               ", which only root and the members of group " + BindHelperClient::kGroup + " may run (" +
               BindHelperClient::JoinGroupCommand(judged) + ", then log in again)";
    return needs + "without root it is bound by the helper " + helper +
           " (installed with the capability cap_net_bind_service), or passed by systemd "
           "(the service takes it from gatewarden.socket)";
}

// portFromUnit: the service's socket unit passes the listening socket, so listenport binds
// nothing. judged: the user who runs the server.
void CheckNumbers(Report& report, const std::string& path, const gw::ServerSettings& settings, bool portFromUnit,
                  uid_t judged)
{
    const std::int32_t port = settings.listenPort;
    const std::int32_t highestPort = gw::KeyOf(&gw::ServerSettings::listenPort).highest;
    if (port < 1)
        report.Error(path, "listenport " + std::to_string(port) + " names no port to listen on");
    else if (port > highestPort)
        report.Error(path, "listenport " + std::to_string(port) + " is not a port (the highest is " +
                               std::to_string(highestPort) + "): the server cannot listen");
    else if (port == BindHelperClient::kPort && !portFromUnit && judged == 0)
        report.Warning(path, "listenport 843 is below 1024: root binds it itself");
    else if (port == BindHelperClient::kPort && !portFromUnit)
        report.Warning(path, HelperFinding(judged));
    else if (port < 1024 && !portFromUnit)
        report.Warning(path, "listenport " + std::to_string(port) +
                                 " is below 1024: binding it needs root or a socket passed by systemd "
                                 "(the service takes it from gatewarden.socket); the bind helper binds port 843 only");
    if (settings.maxConnections > kMostSlots)
        report.Note(path, "maxconnections " + std::to_string(settings.maxConnections) + " is capped at " +
                              std::to_string(kMostSlots) + " slots");
    if (settings.maxCommandLength < kPolicyRequestLength)
        report.Error(path, "maxcommandlength " + std::to_string(settings.maxCommandLength) + " is below " +
                               std::to_string(kPolicyRequestLength) +
                               ", the length of the policy request with its NUL: every policy request is dropped");
    std::string summary = "settings:";
    for (const gw::SettingsKey& key : gw::kSettingsKeys) {
        if (key.read != gw::KeyRead::Number)
            continue;
        const std::int32_t value = settings.*key.number;
        summary += std::string(" ") + key.name + "=" + std::to_string(value) +
                   (key.belowOne == gw::BelowOne::NoCap && value == 0 ? " (no cap)" : "");
    }
    report.Plain(summary);
}

// Why address cannot be bound on this machine, or empty when it can. Port 0 asks for the
// address alone: a running server already holds the port itself.
std::string BindFailure(const std::string& address)
{
    SocketAddress local;
    if (!SocketAddress::FromText(address, 0, local))
        return "not an IPv4 or IPv6 address";
    const int fd = ::socket(local.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    if (local.Family() == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    std::string failure;
    if (::bind(fd, local.Get(), local.Length()) != 0)
        failure = std::strerror(errno);
    ::close(fd);
    return failure;
}

bool MachineHasIPv6()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

void CheckListening(Report& report, const std::string& path, std::int32_t port,
                    const std::vector<std::string>& listenAddresses, const ServiceManager::PassedSockets& passed,
                    const std::optional<InstalledService::SocketUnit>& serviceUnit)
{
    for (const std::string& refused : passed.refused)
        report.Warning("listening", "the service manager passed " + refused + "; it would not be used");
    if (!passed.listeners.empty()) {
        for (const int fd : passed.listeners)
            ::close(fd);
        std::string ports;
        for (const std::int32_t passedPort : passed.ports)
            ports += (ports.empty() ? "" : ", ") + std::to_string(passedPort);
        report.Plain("listening: the sockets the service manager passed (port " + ports + ")");
        if (std::find(passed.ports.begin(), passed.ports.end(), port) == passed.ports.end())
            report.Warning(path, "listenport " + std::to_string(port) +
                                     " is not applied: the service manager passes the listening socket (port " +
                                     ports + ")");
        return;
    }
    if (serviceUnit && listenAddresses.empty()) {
        std::string ports;
        for (const std::int32_t unitPort : serviceUnit->ports)
            ports += (ports.empty() ? "" : ", ") + std::to_string(unitPort);
        report.Plain("listening: the port comes from the socket unit " + serviceUnit->path + " (port " + ports + ")");
        if (std::find(serviceUnit->ports.begin(), serviceUnit->ports.end(), port) == serviceUnit->ports.end())
            report.Warning(path, "listenport " + std::to_string(port) +
                                     " is not applied: the service takes its listening socket from " +
                                     serviceUnit->path + " (port " + ports + ")");
        return;
    }
    if (listenAddresses.empty()) {
        report.Plain(MachineHasIPv6() ? "listening: every IPv6 and IPv4 address, one socket"
                                      : "listening: every IPv4 address (this machine has no IPv6)");
        return;
    }
    std::string shown;
    for (const std::string& address : listenAddresses) {
        shown += (shown.empty() ? "" : ", ") + address;
        const std::string failure = BindFailure(address);
        if (!failure.empty())
            report.Error("--listen " + address, "cannot be bound: " + failure + ": the server cannot listen");
    }
    report.Plain("listening: " + shown);
}

// Turns a byte offset of the served document into "where" text for the report.
using Locator = std::function<std::string(std::size_t byteOffset)>;

bool IsPort(const std::string& text) { return ParsePort(text).has_value(); }

const std::array<const char*, 5> kMetaPolicies{"none", "master-only", "by-content-type", "by-ftp-filename", "all"};

// Walks a policy document with expat and reports what a client would choke on or ignore.
// Namespaces are processed: an element name arrives as "uri local prefix" (separated by
// kNameSeparator) when it has a namespace, as the bare local name when it has none.
class PolicyLint {
public:
    PolicyLint(Report& report, const Locator& where) : report_(report), where_(where) {}
    PolicyLint(const PolicyLint&) = delete;
    PolicyLint& operator=(const PolicyLint&) = delete;

    void Parse(const std::string& document)
    {
        const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
            XML_ParserCreateNS(nullptr, kNameSeparator), &XML_ParserFree);
        if (!parser) {
            report_.Error(where_(0), "the XML reader could not start (out of memory)");
            return;
        }
        parser_ = parser.get();
        XML_SetReturnNSTriplet(parser_, 1);
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &PolicyLint::OnStart, &PolicyLint::OnEnd);
        // In pieces: expat takes an int length.
        constexpr std::size_t kPiece = 1 << 20;
        std::size_t at = 0;
        do {
            const std::size_t piece = std::min(kPiece, document.size() - at);
            const bool last = at + piece == document.size();
            if (XML_Parse(parser_, document.data() + at, static_cast<int>(piece), last ? 1 : 0) != XML_STATUS_OK) {
                const XML_Index failedAt = XML_GetCurrentByteIndex(parser_);
                report_.Error(where_(failedAt < 0 ? document.size() : static_cast<std::size_t>(failedAt)),
                              std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser_)));
                return;
            }
            at += piece;
        } while (at < document.size());
    }

private:
    static constexpr char kNameSeparator = '\x01';

    struct Name {
        std::string uri;
        std::string local;
        std::string prefix;
        std::string Qualified() const { return prefix.empty() ? local : prefix + ":" + local; }
    };
    static Name Split(const char* raw)
    {
        Name name;
        const std::string text(raw);
        const std::size_t first = text.find(kNameSeparator);
        if (first == std::string::npos) {
            name.local = text;
            return name;
        }
        name.uri = text.substr(0, first);
        const std::size_t second = text.find(kNameSeparator, first + 1);
        name.local = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos)
            name.prefix = text.substr(second + 1);
        return name;
    }
    // The value of an attribute without a namespace, or nullopt.
    static std::optional<std::string> Attribute(const XML_Char** attributes, const char* wanted)
    {
        for (std::size_t k = 0; attributes[k] != nullptr; k += 2)
            if (std::strcmp(attributes[k], wanted) == 0)
                return std::string(attributes[k + 1]);
        return std::nullopt;
    }

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<PolicyLint*>(self)->Start(Split(name), attributes);
    }
    static void XMLCALL OnEnd(void* self, const XML_Char*) { --static_cast<PolicyLint*>(self)->depth_; }

    void Start(const Name& name, const XML_Char** attributes)
    {
        ++depth_;
        // The byte where the start tag's "<" stands.
        const XML_Index tagStart = XML_GetCurrentByteIndex(parser_);
        const std::string here = where_(tagStart < 0 ? 0 : static_cast<std::size_t>(tagStart));
        if (!name.uri.empty() || !name.prefix.empty()) {
            report_.Error(here, "element <" + name.Qualified() + "> is namespace-qualified" +
                                    (name.uri.empty() ? std::string() : " (" + name.uri + ")") +
                                    ": policy elements carry no namespace, clients ignore it");
        } else if (depth_ == 1 && name.local != "cross-domain-policy") {
            report_.Error(here, "the root element is <" + name.local + ">, not <cross-domain-policy>");
        } else if (depth_ == 2 && name.local == "site-control") {
            if (const auto value = Attribute(attributes, "permitted-cross-domain-policies"))
                if (std::find_if(kMetaPolicies.begin(), kMetaPolicies.end(),
                                 [&](const char* known) { return *value == known; }) == kMetaPolicies.end())
                    report_.Error(here, "permitted-cross-domain-policies " + Quoted(*value) +
                                            " is none of none, master-only, by-content-type, "
                                            "by-ftp-filename, all");
        } else if (depth_ == 2 && name.local == "allow-access-from") {
            if (const auto ports = Attribute(attributes, "to-ports")) {
                if (!IsValidToPorts(*ports))
                    report_.Error(here, "to-ports " + Quoted(*ports) +
                                            " is not \"*\", a port (1-65535), a range low-high, "
                                            "or a comma list of those");
            } else {
                report_.Warning(here, "<allow-access-from> has no to-ports: it opens no socket port");
            }
            if (!Attribute(attributes, "domain"))
                report_.Warning(here, "<allow-access-from> has no domain: it admits no one");
        }
    }

    Report& report_;
    const Locator& where_;
    XML_Parser parser_ = nullptr;
    int depth_ = 0;
};

// origin names the document as a whole; where places a byte of it.
void CheckDocument(Report& report, const std::string& document, const std::string& origin, const Locator& where)
{
    if (document.empty()) {
        report.Error(origin, "the policy served is empty: clients get a NUL alone");
        return;
    }
    const std::size_t nul = document.find('\0');
    if (nul != std::string::npos) {
        report.Error(where(nul), "the policy holds a NUL byte: clients stop reading it there");
        return;
    }

    PolicyLint lint(report, where);
    lint.Parse(document);
}

// "path:line:column" of a byte offset in a file's text.
std::string FilePlace(const std::string& path, const std::string& text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
    const std::size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1);
    const std::size_t column = lineStart == std::string::npos || offset == 0 ? offset + 1 : offset - lineStart;
    return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// The served stored policy has its NULs removed; a place in it is reported in the
// settings file (line, column of the byte) and as line and column of the document,
// whose lines the NULs separate.
std::string StoredPlace(const std::string& settingsPath, const LoadedSettings& loaded, std::size_t servedOffset)
{
    const std::string& stored = loaded.storedPolicy;
    std::size_t index = 0;
    std::size_t served = 0;
    std::size_t documentLine = 1;
    std::size_t lineStart = 0;
    for (; index < stored.size(); ++index) {
        if (stored[index] == '\0') {
            ++documentLine;
            lineStart = index + 1;
        } else if (served++ == servedOffset) {
            break;
        }
    }
    const std::string inDocument =
        "policy line " + std::to_string(documentLine) + ", column " + std::to_string(index - lineStart + 1);
    if (loaded.policyPosition.line == 0)
        return settingsPath + " (default " + inDocument + ")";
    return settingsPath + ":" + std::to_string(loaded.policyPosition.line) + ":" +
           std::to_string(loaded.policyPosition.column + index) + " (" + inDocument + ")";
}

} // namespace

bool IsValidToPorts(const std::string& value)
{
    if (value == "*")
        return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::size_t length = comma == std::string::npos ? std::string::npos : comma - start;
        const std::string item = modCommonFunctions::TrimSpaces(value.substr(start, length));
        const std::size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!IsPort(item))
                return false;
        } else {
            const std::string low = item.substr(0, dash);
            const std::string high = item.substr(dash + 1);
            if (!IsPort(low) || !IsPort(high) || std::stoi(low) > std::stoi(high))
                return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

bool CheckPolicyDocument(std::ostream& out, const std::string& document, const std::string& origin)
{
    Report report(out);
    CheckDocument(report, document, origin,
                  [&](std::size_t offset) { return FilePlace(origin, document, offset); });
    const bool sound = report.Verdict();
    return sound;
}

namespace {

// What the part of the check that reads the folder takes from the part that reaches it.
struct Reached {
    std::string folder;
    uid_t judged = 0;
    bool isFolder = false;
    std::string folderFault;  // the folder and those above it, as a start would judge them
    std::string resolved;     // the folder's path without links, when it is held
    ServiceManager::PassedSockets passed;
    std::optional<InstalledService::SocketUnit> serviceUnit;
};

// Everything after the folder has been reached, with the rights of whoever runs it.
int ReadAndReport(std::ostream& out, const Reached& reached, const std::vector<std::string>& listenAddresses)
{
    Report report(out);
    const std::string& folder = reached.folder;
    std::string fault = reached.folderFault;
    if (fault.empty() && AppPaths::HeldAppFolder() >= 0)
        fault = FolderFilesFault(AppPaths::HeldAppFolder(), reached.resolved, reached.judged);
    if (reached.isFolder && !fault.empty())
        report.Error(folder, "a start would refuse this folder: " + fault);

    const std::string settingsPath = modGatewarden::SettingsPath();
    // Read once, as a start reads it; a file over the size limit is not read at all.
    modCommonFunctions::SettingsText settingsText;
    std::string sizeFault;
    modCommonFunctions::ReadSettingsText(settingsPath, settingsText, sizeFault);
    if (!sizeFault.empty()) {
        report.Error(settingsPath, "a start would refuse it: " + sizeFault);
        const bool sound = report.Verdict();
        return sound ? 0 : 1;
    }
    const LoadedSettings loaded = ReadSettings(report, settingsPath, settingsText);
    const std::optional<InstalledService::SocketUnit>& serviceUnit = reached.serviceUnit;
    CheckNumbers(report, settingsPath, loaded.settings, serviceUnit.has_value() && listenAddresses.empty(),
                 reached.judged);
    CheckListening(report, settingsPath, loaded.settings.listenPort, listenAddresses, reached.passed, serviceUnit);
    const std::vector<std::int32_t> policyPorts = !reached.passed.ports.empty() ? reached.passed.ports
                                                  : serviceUnit && listenAddresses.empty()
                                                      ? serviceUnit->ports
                                                      : std::vector<std::int32_t> {loaded.settings.listenPort};
    for (const FrontFinding& finding : CheckFronts(settingsPath, loaded.settings, policyPorts, reached.passed, reached.judged)) {
        using Kind = FrontFinding::Kind;
        if (finding.kind == Kind::Error)
            report.Error(finding.where, finding.text);
        else if (finding.kind == Kind::Warning)
            report.Warning(finding.where, finding.text);
        else if (finding.kind == Kind::Note)
            report.Note(finding.where, finding.text);
        else
            report.Plain(finding.text);
    }

    const std::string policyPath = modGatewarden::PolicyFilePath();
    if (modCommonFunctions::GetFileSize(policyPath) >= 1) {
        const std::string document = modCommonFunctions::ReadTextFile(policyPath, true, 1, -1);
        report.Plain("policy: " + policyPath + " (" + std::to_string(document.size()) + " bytes)");
        if (document.empty())
            report.Error(policyPath, "cannot be read: clients get a NUL alone");
        else
            CheckDocument(report, document, policyPath,
                          [&](std::size_t offset) { return FilePlace(policyPath, document, offset); });
    } else {
        std::string served = loaded.complete ? loaded.storedPolicy : std::string();
        std::erase(served, '\0');
        report.Plain("policy: the stored policy (" + std::to_string(served.size()) + " bytes)");
        CheckDocument(report, served, settingsPath,
                      [&](std::size_t offset) { return StoredPlace(settingsPath, loaded, offset); });
    }

    const bool sound = report.Verdict();
    return sound ? 0 : 1;
}

// Takes user's rights for good: the groups its account lists (none without an account), its
// primary group (group without an account), then the user. Answers why not, or empty.
std::string DropTo(uid_t user, gid_t group)
{
    std::vector<gid_t> groups;
    if (const passwd* account = ::getpwuid(user)) {
        group = account->pw_gid;
        int count = 64;
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(account->pw_name, group, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(account->pw_name, group, groups.data(), &count) < 0)
                count = 0;
        }
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    }
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(user, user, user) != 0)
        return std::strerror(errno);
    if (::geteuid() != user || ::getuid() != user || ::getegid() != group)
        return "the rights did not change";
    return {};
}

// Runs body in a child process that holds only user's rights, passing on its report and its
// answer: root judges a folder for its owner, and reads it as that owner would, so a link there
// can show nothing that the owner could not read (a file of root's, say).
int RunAsOwner(std::ostream& out, const std::string& folder, uid_t user, gid_t group,
               const std::function<int(std::ostream&)>& body)
{
    out.flush();
    std::fflush(nullptr);
    int channel[2];
    const pid_t child = ::pipe2(channel, O_CLOEXEC) == 0 ? ::fork() : -1;
    if (child == 0) {
        ::close(channel[0]);
        std::ostringstream report;
        int status = 1;
        if (const std::string why = DropTo(user, group); !why.empty()) {
            Report failed(report);
            failed.Error(folder, "cannot be read with the rights of its owner, user " + std::to_string(user) + ": " + why);
            failed.Verdict();
        } else {
            status = body(report);
        }
        const bool passed = ByteIo::WriteAll(channel[1], report.str());
        ::_exit(passed ? status : 1);
    }
    if (child < 0) {
        Report failed(out);
        failed.Error(folder, std::string("cannot be read with the rights of its owner: ") + std::strerror(errno));
        failed.Verdict();
        return 1;
    }
    ::close(channel[1]);
    char buffer[4096];
    for (ssize_t n; (n = ByteIo::ReadSome(channel[0], buffer, sizeof buffer)) > 0;)
        out.write(buffer, n);
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int RunConfigCheck(std::ostream& out, const std::vector<std::string>& listenAddresses)
{
    Reached reached;
    // Pinned so that the settings and policy paths below name this folder without the
    // per-user folder being created on the way.
    reached.folder = AppPaths::AppFolderWithoutCreating();
    AppPaths::SetAppFolder(reached.folder);
    out << "application folder: " << reached.folder << '\n';
    // Taken here, where the service manager passed them: a child has another process id.
    reached.passed = ServiceManager::TakePassedSockets();
    // The service's own folder: its socket unit, not listenport, decides where it listens.
    if (InstalledService::IsServiceFolder(reached.folder)) {
        reached.serviceUnit = InstalledService::FindSocketUnit();
        if (reached.serviceUnit && reached.serviceUnit->ports.empty())
            reached.serviceUnit.reset();
    }
    reached.judged = ::geteuid();
    struct stat folderInfo {};
    reached.isFolder = ::stat(reached.folder.c_str(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode);
    if (!reached.isFolder)
        return ReadAndReport(out, reached, listenAddresses);
    // Root checks a folder for whoever runs the server there, its owner (the service's dynamic
    // user owns its state folder); a server run by root itself keeps root's folders.
    if (reached.judged == 0 && folderInfo.st_uid != 0) {
        reached.judged = folderInfo.st_uid;
        out << "folder judged for its owner, user " << reached.judged << ", who runs the server there\n";
    }
    // Reached with the rights of whoever runs the check (root reaches the service's folder
    // through /var/lib/private, which its dynamic user could not), and held: the owner's
    // child reads through the held folder.
    reached.folderFault = CheckAndHoldFolderOnly(reached.judged, reached.resolved);
    if (reached.judged == ::geteuid())
        return ReadAndReport(out, reached, listenAddresses);
    return RunAsOwner(out, reached.folder, reached.judged, folderInfo.st_gid,
                      [&](std::ostream& report) { return ReadAndReport(report, reached, listenAddresses); });
}
