// The installed service as the program finds it: the socket unit's ports, the service's folder,
// the journal stream, and --status reaching the service's instance.
#include "GatewardenProcess.h"
#include "AppPaths.h"
#include "InstalledService.h"
#include "RunAsUser.h"
#include "ServiceManager.h"
#include "ShellTestSupport.h"
#include "SingleInstance.h"
#include "StatusQuery.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes text at path, first creating any missing parent folders, so a row can name a file several
// folders deep under an empty temporary root.
void Put(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, text);
}

} // namespace

TEST(InstalledService, SocketUnitPortsAsSystemdLayersThem)
{
    // The [Unit] section here carries no ListenStream, and BindIPv6Only adds no port, so this unit
    // alone gives the single port 843.
    const std::string unit = "[Unit]\nDescription=x\n[Socket]\nListenStream=843\nBindIPv6Only=both\n";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path under the root, text
        bool installed;
        std::string unitPath;
        std::vector<std::int32_t> ports;
    };
    // Drop-in example, row "name order": a.conf from /usr/lib adds 3333 to 843, then b.conf from
    // /etc (hiding the /usr/lib b.conf of the same name) clears the list with an empty
    // ListenStream= and adds 2222; c.txt is ignored because it does not end in .conf; result
    // {2222}, while the unit path stays the /usr/lib one.
    const Row rows[] = {
        {"not installed", {}, false, "", {}},
        {"the packaged unit", {{"/usr/lib/systemd/system/gatewarden.socket", unit}}, true,
         "/usr/lib/systemd/system/gatewarden.socket", {843}},
        {"under /lib", {{"/lib/systemd/system/gatewarden.socket", unit}}, true, "/lib/systemd/system/gatewarden.socket",
         {843}},
        {"a copy in /etc hides the packaged one",
         {{"/usr/lib/systemd/system/gatewarden.socket", unit},
          {"/etc/systemd/system/gatewarden.socket", "[Socket]\nListenStream=0.0.0.0:8843\n"}},
         true, "/etc/systemd/system/gatewarden.socket", {8843}},
        {"a drop-in clears the port and names two",
         {{"/usr/lib/systemd/system/gatewarden.socket", unit},
          {"/etc/systemd/system/gatewarden.socket.d/port.conf", "[Socket]\nListenStream=\nListenStream=[::]:8843\n"
                                                                 "ListenStream = 127.0.0.1:9843\n"}},
         true, "/usr/lib/systemd/system/gatewarden.socket", {8843, 9843}},
        {"drop-ins apply in name order, /etc hiding the same name",
         {{"/usr/lib/systemd/system/gatewarden.socket", unit},
          {"/usr/lib/systemd/system/gatewarden.socket.d/b.conf", "[Socket]\nListenStream=\nListenStream=1111\n"},
          {"/etc/systemd/system/gatewarden.socket.d/b.conf", "[Socket]\nListenStream=\nListenStream=2222\n"},
          {"/usr/lib/systemd/system/gatewarden.socket.d/a.conf", "[Socket]\nListenStream=3333\n"},
          {"/etc/systemd/system/gatewarden.socket.d/c.txt", "[Socket]\nListenStream=4444\n"}},
         true, "/usr/lib/systemd/system/gatewarden.socket", {2222}},
        {"a local socket, a comment and another section give no port",
         {{"/usr/lib/systemd/system/gatewarden.socket",
           "[Unit]\nListenStream=1\n[Socket]\n#ListenStream=2\nListenStream=/run/gw.sock\nListenStream=@gw\n"}},
         true, "/usr/lib/systemd/system/gatewarden.socket", {}},
        {"what names no port is left out",
         {{"/usr/lib/systemd/system/gatewarden.socket",
           "[Socket]\nListenStream=0\nListenStream=65536\nListenStream=[::]:+1\nListenStream=843x\n"
           "ListenStream=vsock:2:843\nListenStream=[::]:65535\nListenStream=0.0.0.0:1\n"}},
         true, "/usr/lib/systemd/system/gatewarden.socket", {65535, 1}},
    };
    // A fresh TempDir for each row keeps one row's unit files from layering into the next row's
    // result.
    for (const Row& row : rows) {
        TempDir root;
        for (const auto& [path, text] : row.files)
            Put(root.Path() + path, text);
        const auto found = InstalledService::FindSocketUnit(root.Path());
        // ASSERT rather than EXPECT, because the lines below dereference found, which is only
        // valid when a unit was found.
        ASSERT_EQ(found.has_value(), row.installed) << row.name;
        if (!found)
            continue;
        // The returned path includes the root prefix, so rows name their expected path relative to
        // the root and prepend it here.
        EXPECT_EQ(found->path, root.Path() + row.unitPath) << row.name;
        EXPECT_EQ(found->ports, row.ports) << row.name;
    }
}

TEST(InstalledService, ServiceFolderWhicheverLinkLeadsThere)
{
    TempDir root;
    std::filesystem::create_directories(root.Path() + "/var/lib/private/gatewarden");
    std::filesystem::create_directories(root.Path() + "/var/lib/other");
    // The link target is relative, so it resolves against /var/lib under the root; both the link
    // and the folder it leads to must count as the service folder.
    std::filesystem::create_directory_symlink("private/gatewarden", root.Path() + "/var/lib/gatewarden");
    EXPECT_TRUE(InstalledService::IsServiceFolder(root.Path() + "/var/lib/gatewarden", root.Path()));
    // A trailing slash on the real folder must not stop the match.
    EXPECT_TRUE(InstalledService::IsServiceFolder(root.Path() + "/var/lib/private/gatewarden/", root.Path()));
    EXPECT_FALSE(InstalledService::IsServiceFolder(root.Path() + "/var/lib/other", root.Path()));
    // A path that does not exist is reported as not the service folder rather than failing.
    EXPECT_FALSE(InstalledService::IsServiceFolder(root.Path() + "/var/lib/missing", root.Path()));
}

TEST(InstalledService, JournalStreamIsRecognisedByDeviceAndInode)
{
    TempDir temp;
    // A real open file supplies a device and inode pair to match against JOURNAL_STREAM.
    const int fd = ::open(temp.File("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // JOURNAL_STREAM's form is "device:inode" in decimal; only this exact text for fd's own file
    // should be recognised.
    const std::string self = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    struct Row {
        const char* value;  // nullptr: unset
        bool journal;
    };
    // The same device with the next inode, the right value with a trailing character, and an empty
    // value must all be rejected, so the match is exact on both numbers and on the whole text.
    const std::string otherInode = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
    const std::string trailing = self + "x";
    const Row rows[] = {
        {self.c_str(), true}, {nullptr, false}, {otherInode.c_str(), false}, {trailing.c_str(), false}, {"", false},
    };
    for (const Row& row : rows) {
        // The optional ScopedVariable restores the previous value when each iteration ends; the
        // unset row instead clears the variable directly.
        std::optional<ScopedVariable> variable;
        if (row.value != nullptr)
            variable.emplace("JOURNAL_STREAM", row.value);
        else
            ::unsetenv("JOURNAL_STREAM");
        // The nullptr row is printed as "(unset)", since streaming a null char pointer is
        // undefined.
        EXPECT_EQ(ServiceManager::IsJournalStream(fd), row.journal) << (row.value ? row.value : "(unset)");
    }
    ::close(fd);
}

// --status asks this user's own instance, and the service's when none of its own answers. The
// service's instance runs as another user in a folder of its own (root reaches it as the
// service manager's root does).
TEST(InstalledService, StatusReachesTheServiceWhenNoInstanceOfOurOwnRuns)
{
    struct Row {
        const char* name;
        bool serverAsNobody;
    };
    const Row rows[] = {{"the service runs as this user", false}, {"the service runs as another user", true}};
    for (const Row& row : rows) {
        // The second row needs root to start the server as another user; it is reported and
        // skipped alone, so the first row's result still counts.
        if (row.serverAsNobody && !CanSwitchUsers()) {
            std::cout << "[ SKIPPED  ] " << row.name << ": needs root to run a server as another user\n";
            continue;
        }
        GatewardenProcess service;
        if (row.serverAsNobody)
            service.RunAs(NobodyUid(), NobodyGid());
        service.WriteSettings();
        ASSERT_TRUE(service.StartAndWait()) << row.name << "\n" << service.Stderr();
        TestClient client(service.Port());
        // A ping on the service's port confirms it is serving before --status is tried.
        ASSERT_TRUE(client.Ping()) << row.name;

        TempDir own;  // this user's runtime folder, with no instance in it
        ::chmod(own.Path().c_str(), 0700);
        ScopedVariable runtime("XDG_RUNTIME_DIR", own.Path());
        std::ostringstream out;
        std::ostringstream err;
        // The service's runtime folder is passed as the place to try when no instance of this
        // user's own answers; exit code 0 means it was reached.
        EXPECT_EQ(RunStatusQuery(out, err, service.RuntimeDir()), 0) << row.name << ": " << err.str();
        EXPECT_NE(out.str().find("ping=1\n"), std::string::npos) << row.name << ": " << out.str();

        // Without the service's folder nothing answers.
        std::ostringstream none;
        std::ostringstream why;
        // With a service folder that does not exist, the query exits 1 and writes the one-line
        // message checked below.
        EXPECT_EQ(RunStatusQuery(none, why, own.File("nothing-here")), 1) << row.name;
        EXPECT_EQ(why.str(), AppPaths::ExecutableName() + ": no running instance answered\n");
    }
}

// The runtime folder named by XDG_RUNTIME_DIR is used when no one else may list it or add to
// it; the service's is 0711, so that its status socket can be opened to a group.
TEST(InstalledService, RuntimeFolderOthersMayEnterButNotListOrWrite)
{
    struct Row {
        mode_t mode;
        bool used;
    };
    // The rule the rows trace: execute bits for group or others are allowed (0711, 0701), while
    // any read or write bit for group or others (0750, 0730, 0704, 0702, 0777) makes the folder
    // unused.
    const Row rows[] = {{0700, true}, {0711, true}, {0701, true}, {0750, false}, {0730, false}, {0704, false},
                        {0702, false}, {0777, false}};
    for (const Row& row : rows) {
        TempDir runtime;
        ASSERT_EQ(::chmod(runtime.Path().c_str(), row.mode), 0);
        // TMPDIR points at a 0700 folder of the test's own, so when XDG_RUNTIME_DIR is refused the
        // fallback is made there.
        TempDir temp;  // the fallback's base, kept away from the real /tmp
        ::chmod(temp.Path().c_str(), 0700);
        ScopedVariable xdg("XDG_RUNTIME_DIR", runtime.Path());
        ScopedVariable tmpdir("TMPDIR", temp.Path());
        // std::oct prints the failing mode in octal, matching how the rows write it.
        EXPECT_EQ(SingleInstance::RuntimeFolder() == runtime.Path(), row.used) << std::oct << row.mode;
    }
}
