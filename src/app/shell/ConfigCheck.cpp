// gatewarden --check: reaches the application folder as a start would, then reports what a start would find.
#include "ConfigCheck.h"

#include "FolderOwnership.h"
#include "FrontCheck.h"
#include "InstalledService.h"
#include "ListeningReport.h"
#include "PolicyLint.h"
#include "SettingsReport.h"

#include "AppPaths.h"
#include "ByteIo.h"
#include "Files.h"
#include "ServerSettings.h"
#include "ServiceManager.h"
#include "SettingsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The policy a start would serve: "policy.xml" when it holds a byte or more, else the stored
// policy as loaded (none when the load failed).
void ReportServedPolicy(CheckReport& report, const std::string& settingsPath, const LoadedSettings& loaded)
{
    const std::string policyPath = settings::PolicyFilePath();
    if (common::GetFileSize(policyPath) >= 1) {
        const std::string document = common::ReadFileBytes(policyPath).bytes;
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
                      [&](std::size_t offset) { return StoredPolicyPlace(settingsPath, loaded, offset); });
    }
}

// What CheckFronts found, each line at its weight.
void ReportFronts(CheckReport& report, const std::vector<FrontFinding>& findings)
{
    for (const FrontFinding& finding : findings) {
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
}

// Everything after the folder has been reached, with the rights of whoever runs it.
int ReadAndReport(std::ostream& out, const Reached& reached, const std::vector<std::string>& listenAddresses)
{
    CheckReport report(out);
    const std::string& folder = reached.folder;
    std::string fault = reached.folderFault;
    if (fault.empty() && AppPaths::HeldAppFolder() >= 0)
        fault = FolderFilesFault(AppPaths::HeldAppFolder(), reached.resolved, reached.judged);
    if (reached.isFolder && !fault.empty())
        report.Error(folder, "a start would refuse this folder: " + fault);

    const std::string settingsPath = settings::SettingsPath();
    // Read once, as a start reads it; a file over the size limit is not read at all.
    settings::SettingsText settingsText;
    const std::string sizeFault = settings::ReadSettingsText(settingsPath, settingsText);
    if (!sizeFault.empty()) {
        report.Error(settingsPath, "a start would refuse it: " + sizeFault);
        const bool sound = report.Verdict();
        return sound ? 0 : 1;
    }
    const LoadedSettings loaded = ReportSettingsFile(report, settingsPath, settingsText);
    const std::optional<InstalledService::SocketUnit>& serviceUnit = reached.serviceUnit;
    ReportListenPort(report, settingsPath, loaded.settings.listenPort, serviceUnit.has_value() && listenAddresses.empty(),
                     reached.judged);
    ReportLimits(report, settingsPath, loaded.settings);
    ReportListening(report, settingsPath, loaded.settings.listenPort, listenAddresses, reached.passed, serviceUnit);
    const std::vector<std::int32_t> policyPorts = !reached.passed.ports.empty() ? reached.passed.ports
                                                  : serviceUnit && listenAddresses.empty()
                                                      ? serviceUnit->ports
                                                      : std::vector<std::int32_t> {loaded.settings.listenPort};
    ReportFronts(report, CheckFronts(settingsPath, loaded.settings, policyPorts, reached.passed, reached.judged));

    ReportServedPolicy(report, settingsPath, loaded);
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
            CheckReport failed(report);
            failed.Error(folder, "cannot be read with the rights of its owner, user " + std::to_string(user) + ": " + why);
            failed.Verdict();
        } else {
            status = body(report);
        }
        const bool passed = ByteIo::WriteAll(channel[1], report.str());
        ::_exit(passed ? status : 1);
    }
    if (child < 0) {
        CheckReport failed(out);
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
