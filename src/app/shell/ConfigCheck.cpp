// gatewarden --check: reads the settings like LoadCfg and checks the policy that would be served.
#include "ConfigCheck.h"

#include "FolderOwnership.h"
#include "InstalledService.h"

#include "AppPaths.h"
#include "AsciiText.h"
#include "BindHelperClient.h"
#include "BindHelperPath.h"
#include "GatewardenError.h"
#include "PortNumber.h"
#include "ServerSettings.h"
#include "ServiceManager.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"
#include "SocketAddress.h"
#include "modCommonFunctions.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

KeyPosition FindKey(const TextList& lines, const std::string& key)
{
    const std::string wanted = AsciiText::Upper(modCommonFunctions::TrimSpaces(key));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Looked at in place: a long line is not copied for every key.
        const std::size_t equals = lines[i].find('=');
        if (modCommonFunctions::KeyMatches(std::string_view(lines[i]).substr(0, equals), wanted))
            return {i, equals == std::string::npos ? lines[i].size() + 1 : equals + 2};
    }
    return {};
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

LoadedSettings ReadSettings(Report& report, const std::string& folder, const std::string& path, const TextList& lines)
{
    LoadedSettings loaded;
    const gw::SettingsLoad load = gw::LoadSettingsFrom(lines);
    loaded.settings = load.settings;
    if (!modCommonFunctions::FileExists(path)) {
        if (::access(folder.c_str(), F_OK) == 0 && ::access(folder.c_str(), W_OK) != 0) {
            report.Error(path, "does not exist and the folder cannot be written: the first run cannot "
                               "create it, every number takes its default and the stored policy is empty");
            return loaded;
        }
        report.Note(path, "does not exist: the first run creates it holding the default policy, "
                          "and every number takes its default");
        loaded.storedPolicy = gw::DefaultPolicyStored();
        return loaded;
    }

    if (::access(path.c_str(), R_OK) != 0)
        report.Error(path, "cannot be read: every number takes its default and the stored policy is empty");

    const auto stored = [&lines](const gw::SettingsKey& key) {
        return modCommonFunctions::FindConfigValue(key.name, lines);
    };
    const auto place = [&](const gw::SettingsKey& key) { return At(path, FindKey(lines, key.name)); };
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
                if (FindKey(lines, key.name).line == 0)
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

    loaded.policyPosition = FindKey(lines, gw::KeyOf(&gw::ServerSettings::policy).name);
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
                    const std::vector<std::string>& listenAddresses,
                    const std::optional<InstalledService::SocketUnit>& serviceUnit)
{
    const ServiceManager::PassedSockets passed = ServiceManager::TakePassedSockets();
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

// The byte offset of the character offset the XML reader reports. The reader counts
// UTF-16 units of the decoded text; for UTF-8 (the default and the usual declaration)
// a lead or single byte starts one unit, a four-byte sequence two.
std::size_t ByteOffset(const std::string& document, std::int64_t characterOffset)
{
    std::int64_t units = 0;
    std::size_t b = 0;
    for (; b < document.size() && units < characterOffset; ++b) {
        const auto c = static_cast<unsigned char>(document[b]);
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    }
    while (b < document.size() && (static_cast<unsigned char>(document[b]) & 0xC0) == 0x80)
        ++b;
    return b;
}

bool IsPort(const std::string& text) { return ParsePort(text).has_value(); }

const std::array<const char*, 5> kMetaPolicies{"none", "master-only", "by-content-type", "by-ftp-filename", "all"};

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

    QXmlStreamReader reader(QByteArray(document.data(), static_cast<qsizetype>(document.size())));
    int depth = 0;
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        if (reader.hasError())
            break;
        if (type == QXmlStreamReader::EndElement) {
            --depth;
        } else if (type == QXmlStreamReader::StartElement) {
            ++depth;
            // The reader stands after the start tag; its "<" is the last one before that,
            // as attribute values cannot hold a "<".
            const std::size_t tagEnd = ByteOffset(document, reader.characterOffset());
            const std::size_t tagStart = tagEnd == 0 ? 0 : document.rfind('<', tagEnd - 1);
            const std::string here = where(tagStart == std::string::npos ? 0 : tagStart);
            const std::string name = reader.qualifiedName().toString().toStdString();
            const bool qualified = !reader.prefix().isEmpty() || !reader.namespaceUri().isEmpty();
            if (qualified) {
                report.Error(here, "element <" + name + "> is namespace-qualified" +
                                       (reader.namespaceUri().isEmpty()
                                            ? std::string()
                                            : " (" + reader.namespaceUri().toString().toStdString() + ")") +
                                       ": policy elements carry no namespace, clients ignore it");
            } else if (depth == 1 && name != "cross-domain-policy") {
                report.Error(here, "the root element is <" + name + ">, not <cross-domain-policy>");
            } else if (depth == 2 && name == "site-control") {
                const auto attributes = reader.attributes();
                if (attributes.hasAttribute("permitted-cross-domain-policies")) {
                    const std::string value =
                        attributes.value("permitted-cross-domain-policies").toString().toStdString();
                    if (std::find_if(kMetaPolicies.begin(), kMetaPolicies.end(),
                                     [&](const char* known) { return value == known; }) == kMetaPolicies.end())
                        report.Error(here, "permitted-cross-domain-policies " + Quoted(value) +
                                               " is none of none, master-only, by-content-type, "
                                               "by-ftp-filename, all");
                }
            } else if (depth == 2 && name == "allow-access-from") {
                const auto attributes = reader.attributes();
                if (!attributes.hasAttribute("to-ports")) {
                    report.Warning(here, "<allow-access-from> has no to-ports: it opens no socket port");
                } else {
                    const std::string ports = attributes.value("to-ports").toString().toStdString();
                    if (!IsValidToPorts(ports))
                        report.Error(here, "to-ports " + Quoted(ports) +
                                               " is not \"*\", a port (1-65535), a range low-high, "
                                               "or a comma list of those");
                }
                if (!attributes.hasAttribute("domain"))
                    report.Warning(here, "<allow-access-from> has no domain: it admits no one");
            }
        }
    }
    if (reader.hasError())
        report.Error(where(ByteOffset(document, reader.characterOffset())),
                     "not well-formed XML: " + reader.errorString().toStdString());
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

int RunConfigCheck(std::ostream& out, const std::vector<std::string>& listenAddresses)
{
    Report report(out);
    // Pinned so that the settings and policy paths below name this folder without the
    // per-user folder being created on the way.
    const std::string folder = AppPaths::AppFolderWithoutCreating();
    AppPaths::SetAppFolder(folder);
    report.Plain("application folder: " + folder);
    struct stat folderInfo {};
    uid_t judged = ::geteuid();
    if (::stat(folder.c_str(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode)) {
        // Root checks a folder for whoever runs the server there, its owner (the service's
        // dynamic user owns its state folder); a server run by root itself keeps root's folders.
        if (judged == 0 && folderInfo.st_uid != 0) {
            judged = folderInfo.st_uid;
            report.Plain("folder judged for its owner, user " + std::to_string(judged) + ", who runs the server there");
        }
        const std::string fault = CheckAndHoldAppFolder(judged);
        if (!fault.empty())
            report.Error(folder, "a start would refuse this folder: " + fault);
    }
    // The service's own folder: its socket unit, not listenport, decides where it listens.
    std::optional<InstalledService::SocketUnit> serviceUnit;
    if (InstalledService::IsServiceFolder(folder)) {
        serviceUnit = InstalledService::FindSocketUnit();
        if (serviceUnit && serviceUnit->ports.empty())
            serviceUnit.reset();
    }

    const std::string settingsPath = modGatewarden::SettingsPath();
    // Read once, as a start reads it; a file over the size limit is not read at all.
    TextList lines;
    std::string sizeFault;
    modCommonFunctions::ReadSettingsLines(settingsPath, lines, sizeFault);
    if (!sizeFault.empty()) {
        report.Error(settingsPath, "a start would refuse it: " + sizeFault);
        const bool sound = report.Verdict();
        return sound ? 0 : 1;
    }
    const LoadedSettings loaded = ReadSettings(report, folder, settingsPath, lines);
    CheckNumbers(report, settingsPath, loaded.settings, serviceUnit.has_value() && listenAddresses.empty(), judged);
    CheckListening(report, settingsPath, loaded.settings.listenPort, listenAddresses, serviceUnit);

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
