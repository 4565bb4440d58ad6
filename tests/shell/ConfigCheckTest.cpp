// gatewarden --check run for real against good and bad settings files and policy documents.
#include "ConfigCheck.h"
#include "PolicyLint.h"
#include "RunAsUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Outcome of one run: status stays -1 when the pipe cannot be made or the child is ended by a
// signal, and output holds only what the child wrote to standard output.
struct RunResult {
    int status = -1;
    std::string output;
};

// The folder comes from GW_BINARY_DIR when that environment variable is set, and otherwise from
// the compile-time GW_TEST_BINARY_DIR, so the tests can be pointed at a build elsewhere without
// rebuilding them.
std::string Executable()
{
    const char* binaryDir = std::getenv("GW_BINARY_DIR");
    return std::string(binaryDir != nullptr ? binaryDir : GW_TEST_BINARY_DIR) + "/gatewarden";
}

// Starts argv with extra environment settings, in folder cwd when one is given, with its
// standard output on stdoutFd (-1: inherited). Answers the child's process id.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const std::string& cwd, int stdoutFd)
{
    // In the child, the steps run in a fixed order: standard output is redirected, the folder is
    // changed and the environment is set, all before execvp, so that only the program run sees
    // them and the test process keeps its own.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 gives the copy on STDOUT_FILENO no close-on-exec flag, so it survives execvp even
        // though the pipe and /dev/null descriptors were opened with O_CLOEXEC.
        if (stdoutFd >= 0)
            ::dup2(stdoutFd, STDOUT_FILENO);
        // If the folder cannot be entered, the child ends with 126 without running anything, and
        // WaitStatus then reports 126 to the caller.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // setenv with overwrite 1 replaces inherited values, and an empty value leaves the
        // variable set but empty (XDG_DATA_HOME below); the change stays in the child.
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        // execvp needs a nullptr-terminated array of char*; the pointers refer to the child's copy
        // of the caller's strings, and const_cast is needed only because of execvp's parameter
        // type.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        // _exit rather than exit after a failed exec, so the child does not run the test process's
        // exit handlers or flush its buffered output a second time; the caller sees 127.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Only the parent gets here, because the child is either replaced by execvp or ended by _exit.
    return pid;
}

// Blocks until the child ends and answers its exit code, or -1 when it did not exit normally, for
// example when SIGTERM killed it.
int WaitStatus(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to its end; standard output is captured, standard error passed through.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {})
{
    // Both pipe ends are close-on-exec, so the only descriptor the child's program keeps is the
    // dup2 copy on its standard output.
    RunResult result;
    int pipeFds[2];
    // Without a pipe nothing is started: the failure is recorded and the empty result, with status
    // -1, makes the caller's checks fail as well.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    // An empty cwd keeps the child in the test's current folder; -1 is never passed here, so
    // standard output always goes to the pipe.
    const pid_t pid = Spawn(argv, environment, {}, pipeFds[1]);
    ::close(pipeFds[1]);
    // The parent has closed its write end, so read returns 0 once every holder of the pipe's write
    // end has closed it; a return of -1 also ends the loop.
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0)
        result.output.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // Waiting only after the output has been drained keeps a child that writes more than the pipe
    // can buffer from blocking forever while the parent waits.
    result.status = WaitStatus(pid);
    return result;
}

// Every file of a folder with its bytes and mode, to show that --check changed nothing.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    // Each path maps to "mode:seconds.nanoseconds:contents", and contents only for regular files;
    // a regular file of mode 0644 shows st_mode as 33188 (octal 100644).
    std::map<std::string, std::string> files;
    // Directories are listed too, so an entry created or removed changes the key set as well as
    // the parent folder's modification time.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // lstat describes a symbolic link itself rather than its target, so following a link
        // cannot make two snapshots differ.
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        files[entry.path().string()] = std::to_string(info.st_mode) + ":" +
                                       std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                                       ":" + (entry.is_regular_file() ? ReadBytes(entry.path().string()) : "");
    }
    return files;
}

using namespace std::string_literals;

// Valid policy for the case where a well-formed policy.xml replaces a broken stored policy: one
// site-control and one allow-access-from with a port and a range.
const std::string kGoodPolicyXml =
    "<?xml version=\"1.0\"?>\n"
    "<cross-domain-policy>\n"
    "  <site-control permitted-cross-domain-policies=\"master-only\"/>\n"
    "  <allow-access-from domain=\"*\" to-ports=\"843,1000-2000\"/>\n"
    "</cross-domain-policy>\n";

// The default policy's five lines as the settings file stores them, joined by NUL.
const std::string kDefaultStored =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\0"
    "<cross-domain-policy xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"http://www.adobe.com/xml/schemas/PolicyFileSocket.xsd\">\0"
    "<site-control permitted-cross-domain-policies=\"master-only\" />\0"
    "<allow-access-from domain=\"*\" to-ports=\"23\" secure=\"false\" />\0"
    "</cross-domain-policy>"s;

// One --check run: the files to place in a fresh folder, the exit status expected, and substrings
// that must or must not appear in the report.
struct CheckCase {
    const char* name;
    // nullopt writes no file at all, while an empty string writes an empty file; the "empty
    // policy.xml" row depends on that difference.
    std::optional<std::string> settings;   // Gatewarden.ini, absent when nullopt
    std::optional<std::string> policyXml;  // policy.xml, absent when nullopt
    // Expected exit status of gatewarden --check: the rows use 0 for a sound result and 1 when any
    // error is reported.
    int status;
    std::vector<std::string> present;  // each must appear in the report ("@" stands for the folder)
    // None of these may appear anywhere in the report; '@' is replaced here in the same way as in
    // present.
    std::vector<std::string> absent;
};

// The search resumes just past the inserted folder text, so an '@' inside the folder path is never
// replaced again; "@/x" with folder "/tmp/a" becomes "/tmp/a/x" and the next search starts at
// index 6.
std::string Replace(std::string text, const std::string& folder)
{
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
        text.replace(at, 1, folder);
    return text;
}

const CheckCase kCases[] = {
    {"no settings file: the default policy the first run writes is sound",
     std::nullopt, std::nullopt, 0,
     {"@/Gatewarden.ini: note: does not exist: the first run creates it holding the default policy",
      "settings: listenport=843 maxconnections=50 timeoutdefault=10 counterinvalid=1 maxcommandlength=32",
      // What follows depends on who runs it: ConfigCheck.Port843SaysWhetherTheHelperWouldServe.
      "policy: the stored policy", "warning: listenport 843 is below 1024: ", "\nsound: 0 error(s)"},
     {"error:"}},
    {"the stored default policy is sound",
     "listenport=8430\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"settings: listenport=8430 ", "\nsound: 0 error(s), 0 warning(s)"},
     {"below 1024"}},
    {"numbers below 1 and missing keys take their defaults, with their place",
     "listenport=abc\r\nmaxconnections = -5\r\ntimeoutdefault=\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"@/Gatewarden.ini:1:12: warning: listenport \"abc\" reads as 0: the default 843 is used",
      "@/Gatewarden.ini:2:17: warning: maxconnections \" -5\" reads as -5: the default 50 is used",
      "@/Gatewarden.ini:3:16: warning: timeoutdefault \"\" reads as 0: the default 10 is used",
      "@/Gatewarden.ini: note: counterinvalid is not set: the default 1 is used",
      "settings: listenport=843 maxconnections=50 timeoutdefault=10 counterinvalid=1 maxcommandlength=32"},
     {"error:"}},
    {"spaced digits and rounding read as the store reads them",
     "listenport= 8 4 3 0\r\ntimeoutdefault=9.5\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"settings: listenport=8430 maxconnections=50 timeoutdefault=10 "}, {"warning: listenport"}},
    {"a number beyond 32 bits is an overflow",
     "listenport=2000\r\nmaxconnections=99999999999\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 1,
     {"@/Gatewarden.ini:2:16: error: maxconnections \"99999999999\" is out of the 32-bit range",
      "settings: listenport=2000 maxconnections=0 timeoutdefault=0 counterinvalid=0 maxcommandlength=0",
      "@/Gatewarden.ini: error: the policy served is empty", "\nNOT sound: "}, {}},
    {"a port above 65535 is no port",
     "listenport=70000\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 1,
     {"error: listenport 70000 is not a port"}, {}},
    {"the highest port is a port",
     "listenport=65535\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"settings: listenport=65535 ", "\nsound: 0 error(s)"}, {"is not a port"}},
    {"one above the highest port is no port",
     "listenport=65536\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 1,
     {"error: listenport 65536 is not a port"}, {}},
    {"a privileged port is a warning only",
     "listenport=80\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"warning: listenport 80 is below 1024: binding it needs root or a socket passed by systemd",
      "the bind helper binds port 843 only"}, {}},
    {"a command limit below the policy request drops every request",
     "listenport=8430\r\nmaxcommandlength=22\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 1,
     {"error: maxcommandlength 22 is below 23"}, {}},
    {"a settings file without a policy line serves an empty policy",
     "listenport=8430\r\n", std::nullopt, 1,
     {"error: the policy served is empty"}, {}},
    {"an error in the stored policy is placed in the file and in the document",
     "listenport=8430\r\npolicy=<cross-domain-policy>\0<allow-access-from domain=\"*\" to-ports=\"80-\" />\0</cross-domain-policy>\r\n"s,
     std::nullopt, 1,
     {"@/Gatewarden.ini:2:30 (policy line 2, column 1): error: to-ports \"80-\" is not \"*\", a port"}, {}},
    {"a non-empty policy.xml replaces a broken stored policy",
     "listenport=8430\r\npolicy=<oops\r\n", kGoodPolicyXml, 0,
     {"policy: @/policy.xml (", "\nsound: 0 error(s)"}, {}},
    {"an empty policy.xml leaves the stored policy in use",
     "listenport=8430\r\npolicy=" + kDefaultStored + "\r\n", "", 0,
     {"policy: the stored policy"}, {"policy.xml"}},
    {"a policy.xml that is not well-formed",
     "listenport=8430\r\n",
     "<cross-domain-policy>\n  <allow-access-from domain=\"*\" to-ports=\"843\">\n</cross-domain-policy>\n", 1,
     {"@/policy.xml:3:", ": error: not well-formed XML: "}, {}},
    {"a root other than cross-domain-policy",
     "listenport=8430\r\n", "<?xml version=\"1.0\"?>\n<policy>\n</policy>\n", 1,
     {"@/policy.xml:2:1: error: the root element is <policy>, not <cross-domain-policy>"}, {}},
    {"namespace-qualified elements, prefixed or by a default namespace",
     "listenport=8430\r\n",
     "<cross-domain-policy xmlns:p=\"urn:x\">\n <p:allow-access-from domain=\"*\" to-ports=\"843\"/>\n"
     " <site-control xmlns=\"urn:y\" permitted-cross-domain-policies=\"all\"/>\n</cross-domain-policy>\n", 1,
     {"@/policy.xml:2:2: error: element <p:allow-access-from> is namespace-qualified (urn:x)",
      "@/policy.xml:3:2: error: element <site-control> is namespace-qualified (urn:y)", "NOT sound: 2 error(s)"}, {}},
    {"an unknown permitted-cross-domain-policies value",
     "listenport=8430\r\n",
     "<cross-domain-policy>\n<site-control permitted-cross-domain-policies=\"everything\"/>\n</cross-domain-policy>", 1,
     {"@/policy.xml:2:1: error: permitted-cross-domain-policies \"everything\" is none of"}, {}},
    {"every known permitted-cross-domain-policies value",
     "listenport=8430\r\n",
     "<cross-domain-policy><site-control permitted-cross-domain-policies=\"none\"/>"
     "<site-control permitted-cross-domain-policies=\"by-content-type\"/>"
     "<site-control permitted-cross-domain-policies=\"by-ftp-filename\"/>"
     "<site-control permitted-cross-domain-policies=\"all\"/>"
     "<allow-access-from domain=\"*\" to-ports=\"*\"/></cross-domain-policy>", 0,
     {"sound: 0 error(s), 0 warning(s)"}, {}},
    {"allow-access-from without to-ports or domain",
     "listenport=8430\r\n", "<cross-domain-policy><allow-access-from/></cross-domain-policy>", 0,
     {"warning: <allow-access-from> has no to-ports", "warning: <allow-access-from> has no domain"}, {}},
    {"no per-address cap unless a positive maxperaddress is stored",
     "listenport=8430\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"maxcommandlength=32 maxperaddress=0 (no cap)\n", "\nsound: 0 error(s), 0 warning(s)"},
     {"note: maxperaddress", "warning: maxperaddress"}},
    {"a per-address cap is reported",
     "listenport=8430\r\nmaxperaddress=4\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"maxcommandlength=32 maxperaddress=4\n", "\nsound: 0 error(s), 0 warning(s)"}, {"no cap"}},
    {"a negative per-address cap means none, with its place",
     "listenport=8430\r\nmaxperaddress= -2\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"@/Gatewarden.ini:2:15: warning: maxperaddress \" -2\" reads as -2: no per-address cap",
      "maxperaddress=0 (no cap)"}, {}},
    {"a per-address cap beyond 32 bits keeps the previous cap",
     "listenport=8430\r\nmaxperaddress=99999999999\r\npolicy=" + kDefaultStored + "\r\n", std::nullopt, 0,
     {"@/Gatewarden.ini:2:15: warning: maxperaddress \"99999999999\" is out of the 32-bit range",
      "maxperaddress=0 (no cap)"}, {"error:"}},
    {"a per-address cap as large as the slot count caps nothing",
     "listenport=8430\r\nmaxconnections=10\r\nmaxperaddress=10\r\npolicy=" + kDefaultStored + "\r\n",
     std::nullopt, 0,
     {"@/Gatewarden.ini:3:15: note: maxperaddress 10 is not below the 10 slots: one address can still take every slot"},
     {}},
    {"a policy.xml holding a NUL byte",
     "listenport=8430\r\n", "<cross-domain-policy>\n\0</cross-domain-policy>"s, 1,
     {"@/policy.xml:2:1: error: the policy holds a NUL byte"}, {}},
};

// A settings file larger than any real policy needs is refused unread, with its name and the
// limit; one at the limit is still read. The files are sparse: no disk is spent on them.
TEST(ConfigCheck, SettingsFileOverTheSizeLimit)
{
    // 16 MiB is 16777216 bytes, the figure the refusal message quotes; the "one byte over" row is
    // therefore 16777217.
    constexpr off_t kLimit = 16 * 1024 * 1024;
    struct Row {
        const char* name;
        off_t size;
        int status;
        std::string present;
    };
    // The two-gigabyte size is computed in off_t, because 2 * 1024 * 1024 * 1024 is 2147483648,
    // one more than the largest 32-bit int.
    const Row rows[] = {
        {"at the limit", kLimit, 0, "settings: listenport=8430 "},
        {"one byte over", kLimit + 1,  1,
         "@/Gatewarden.ini: error: a start would refuse it: @/Gatewarden.ini holds 16777217 bytes, more than the "
         "16777216 bytes (16 MiB) a settings file may hold; it is not read"},
        {"two gigabytes", off_t {2} * 1024 * 1024 * 1024, 1, "holds 2147483648 bytes, more than the 16777216 bytes"},
    };
    // Each row gets a fresh folder, so a file left by one size cannot affect the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        const std::string ini = folder.File("Gatewarden.ini");
        WriteBytes(ini, "listenport=8430\r\npolicy=" + kDefaultStored + "\r\n");
        // truncate sets the exact size: a smaller file grows with zero bytes after its policy
        // line, and ASSERT stops the test if the size cannot be set.
        ASSERT_EQ(::truncate(ini.c_str(), row.size), 0);
        const RunResult result = RunProgram({Executable(), "--check", "--app-dir", folder.Path()});
        EXPECT_EQ(result.status, row.status) << result.output;
        // Replace turns '@' into the row's folder, because the message names the file by its full
        // path.
        EXPECT_NE(result.output.find(Replace(row.present, folder.Path())), std::string::npos) << result.output;
    }
}

// Parameterized by CheckCase; each row of kCases is one test, named by the generator passed to
// INSTANTIATE_TEST_SUITE_P.
class ConfigCheckRun : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConfigCheckRun, ReportsAndChangesNothing)
{
    const CheckCase& row = GetParam();
    TempDir folder;
    if (row.settings)
        WriteBytes(folder.File("Gatewarden.ini"), *row.settings);
    if (row.policyXml)
        WriteBytes(folder.File("policy.xml"), *row.policyXml);
    // The snapshot is taken after the row's files are written, so only changes made by --check
    // itself can make the final comparison fail.
    const auto before = Snapshot(folder.Path());

    const RunResult result = RunProgram({Executable(), "--check", "--app-dir", folder.Path()});

    EXPECT_EQ(result.status, row.status) << result.output;
    for (const std::string& text : row.present)
        EXPECT_NE(result.output.find(Replace(text, folder.Path())), std::string::npos)
            << "missing: " << Replace(text, folder.Path()) << "\nin:\n" << result.output;
    for (const std::string& text : row.absent)
        EXPECT_EQ(result.output.find(Replace(text, folder.Path())), std::string::npos)
            << "unexpected: " << text << "\nin:\n" << result.output;
    // Any file created, removed, rewritten, re-moded or merely touched makes the two maps differ,
    // because the modification time is part of each value.
    EXPECT_EQ(Snapshot(folder.Path()), before) << "--check changed the folder";
}

// googletest accepts only letters, digits and '_' in parameter names, so every other character
// becomes '_': "a port above 65535 is no port" becomes "a_port_above_65535_is_no_port".
INSTANTIATE_TEST_SUITE_P(Table, ConfigCheckRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& param) {
                             std::string name;
                             for (const char c : std::string(param.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Called in process rather than through the program. The rows accept "*" alone, ports from 1 to
// 65535, comma lists with a space allowed after the comma, and ranges whose low end is not above
// their high end ("5-5" is accepted, "2000-1000" is not). They reject a sign, an empty item, any
// other separator and "*" mixed with ports.
TEST(ConfigCheck, ToPortsForms)
{
    struct Row {
        const char* value;
        bool valid;
    };
    const Row rows[] = {
        {"*", true},         {"843", true},        {"1", true},          {"65535", true},
        {"80,443", true},    {"1000-2000", true},  {"507,516-523", true}, {"80, 443", true},
        {"5-5", true},       {"", false},          {"0", false},         {"65536", false},
        {"80-", false},      {"-80", false},       {"2000-1000", false}, {"80;443", false},
        {"80,,443", false},  {"*,80", false},      {"abc", false},       {"1-2-3", false},
        {"+80", false},      {"999999", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsValidToPorts(row.value), row.valid) << '"' << row.value << '"';
}

// --check reports a folder that a start would refuse (every user may write it).
TEST(ConfigCheck, ReportsAFolderOthersMayWrite)
{
    TempDir temp;
    WriteBytes(temp.File("Gatewarden.ini"), "listenport=8843\r\n");
    // Mode 0777 lets every user write the folder, which a start refuses, so --check must report it
    // and exit with 1.
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0777), 0);
    const RunResult result = RunProgram({Executable(), "--check", "--app-dir", temp.Path()});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(temp.Path() + ": error: a start would refuse this folder: "), std::string::npos)
        << result.output;
}

// nobody may not be able to read the leak suppressions in the source tree.
const std::pair<const std::string, std::string> kNoLeakCheck{"ASAN_OPTIONS", "detect_leaks=0"};

// An installed copy (its folder not writable by its user) reports on the per-user folder
// and does not create it; a copy in a writable folder uses its own folder. Run as nobody,
// since root may write anywhere.
TEST(ConfigCheck, InstalledCopyLooksInTheUserDataFolder)
{
    // Only root can chown to nobody and switch to it, and setpriv does the switch; otherwise the
    // test is skipped rather than failed.
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and setpriv to run a copy as another user";
    // 0755 lets nobody pass through the temporary folder to reach the copies and the home folder
    // inside it.
    TempDir temp;
    ::chmod(temp.Path().c_str(), 0755);
    for (const char* sub : {"/installed", "/portable", "/home"})
        std::filesystem::create_directory(temp.Path() + sub);
    ::chmod((temp.Path() + "/installed").c_str(), 0755);  // root's, so nobody cannot write it
    // The portable copy's folder is nobody's own: one that every user may write is refused.
    ASSERT_EQ(::chown((temp.Path() + "/portable").c_str(), NobodyUid(), NobodyGid()), 0);
    ::chmod((temp.Path() + "/home").c_str(), 0777);
    for (const char* sub : {"/installed/gatewarden", "/portable/gatewarden"})
        std::filesystem::copy_file(Executable(), temp.Path() + sub);

    struct Row {
        const char* name;
        std::string program;
        std::string expectedFolder;
    };
    // With XDG_DATA_HOME set but empty, the installed copy is expected to fall back to
    // $HOME/.local/share/gatewarden, while the portable copy keeps the folder it lives in.
    const Row rows[] = {
        {"installed copy", temp.Path() + "/installed/gatewarden", temp.Path() + "/home/.local/share/gatewarden"},
        {"portable copy", temp.Path() + "/portable/gatewarden", temp.Path() + "/portable"},
    };
    for (const Row& row : rows) {
        // setpriv switches to nobody and nogroup and drops supplementary groups before running the
        // copy, so any write permission comes from nobody alone.
        const RunResult result =
            RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", row.program, "--check"},
                {{"HOME", temp.Path() + "/home"}, {"XDG_DATA_HOME", ""}, kNoLeakCheck});
        EXPECT_EQ(result.status, 0) << row.name << "\n" << result.output;
        EXPECT_NE(result.output.find("application folder: " + row.expectedFolder + "\n"), std::string::npos)
            << row.name << "\n" << result.output;
    }
    // Checked after both rows: reporting on the per-user folder must not create any level of it.
    EXPECT_FALSE(PathExists(temp.Path() + "/home/.local")) << "--check created the per-user folder";

    // A folder its user cannot write, without a settings file: the first run could not
    // create one and would serve an empty policy.
    const RunResult unwritable =
        RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    temp.Path() + "/portable/gatewarden", "--check", "--app-dir", temp.Path() + "/installed"},
                   {kNoLeakCheck});
    // The installed folder belongs to root with mode 0755 and holds no settings file, so nobody
    // can neither read one there nor create one, and the run must fail.
    EXPECT_EQ(unwritable.status, 1) << unwritable.output;
    EXPECT_NE(unwritable.output.find(temp.Path() + "/installed/Gatewarden.ini: error: does not exist and the folder "
                                                   "cannot be written"),
              std::string::npos)
        << unwritable.output;
}

// The server of an installed copy makes the per-user folder itself, 0700 at every level it
// creates, and keeps its settings and log there.
TEST(ConfigCheck, InstalledCopyServerMakesItsPrivateFolder)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root, setpriv and the user nobody to run a copy as another user";
    // The ids are read once and used both for chown and, as numbers, for setpriv, so the server's
    // user and the owner of the folders are the same.
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    TempDir temp;
    ::chmod(temp.Path().c_str(), 0755);
    const std::string home = temp.Path() + "/home";
    const std::string runtime = temp.Path() + "/run";
    std::filesystem::create_directory(temp.Path() + "/installed");
    std::filesystem::create_directory(home);
    // home and runtime belong to nobody; runtime is 0700 and serves as XDG_RUNTIME_DIR for the
    // server.
    std::filesystem::create_directory(runtime);
    ASSERT_EQ(::chown(home.c_str(), nobodyUid, nobodyGid), 0);
    ASSERT_EQ(::chown(runtime.c_str(), nobodyUid, nobodyGid), 0);
    ::chmod(runtime.c_str(), 0700);
    // The copy sits in a folder root created and nobody cannot write, so it counts as an installed
    // copy and must use the per-user folder under home.
    std::filesystem::copy_file(Executable(), temp.Path() + "/installed/gatewarden");

    // The server's standard output goes to /dev/null; the parent's own descriptor is closed right
    // after Spawn, because the child holds its own dup2 copy.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = Spawn({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobodyUid),
                             "--regid=" + std::to_string(nobodyGid), "--clear-groups",
                             temp.Path() + "/installed/gatewarden", "--headless"},
                            {{"HOME", home}, {"XDG_DATA_HOME", ""}, {"XDG_RUNTIME_DIR", runtime},
                             kNoLeakCheck},
                            home, devNull);
    ::close(devNull);
    const std::string folder = home + "/.local/share/gatewarden";
    // The log is polled every 50 ms for up to 20 seconds until "Loaded" appears; a server that
    // never logs it is still stopped, and the check below then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadBytes(folder + "/Gatewarden.log").find("Loaded") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGTERM);
    // Reaps the server after SIGTERM; its status is not checked, since ending by a signal gives
    // -1.
    WaitStatus(pid);

    EXPECT_NE(ReadBytes(folder + "/Gatewarden.log").find("Loaded"), std::string::npos) << "no start banner in " << folder;
    EXPECT_TRUE(PathExists(folder + "/Gatewarden.ini"));
    // Every level the server created must be 0700 and owned by nobody; home itself was made by the
    // test and is left out.
    for (const std::string& level : {home + "/.local", home + "/.local/share", folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(level.c_str(), &info), 0) << level;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
        EXPECT_EQ(info.st_uid, nobodyUid) << level;
    }
}

} // namespace

// Root checks a folder for the user who runs the server there, its owner: the service's
// dynamic user owns its state folder, and root's check of it must not call it foreign.
TEST(ConfigCheck, RootJudgesAFolderForItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    struct Row {
        const char* name;
        mode_t folderMode;
        uid_t policyOwner;
        int status;
        const char* expected;
    };
    // One below nobody's id is simply a user other than the folder's owner, used as a third user
    // who owns policy.xml.
    const uid_t other = NobodyUid() - 1;
    const Row rows[] = {
        {"the owner's private folder", 0700, NobodyUid(), 0, "sound: 0 error(s)"},
        {"a folder every user may write", 0777, NobodyUid(), 1, "can be written by every user (mode 0777)"},
        {"a third user's policy.xml", 0700, other, 1, "policy.xml belongs to user"},
    };
    for (const Row& row : rows) {
        TempDir temp;
        const std::string folder = temp.File("state");
        std::filesystem::create_directory(folder);
        WriteBytes(folder + "/Gatewarden.ini", "listenport=8843\r\n");
        // The folder and its settings file belong to nobody; the folder mode is set last, after
        // root has finished setting up its contents.
        ASSERT_EQ(::chown(folder.c_str(), NobodyUid(), NobodyGid()), 0);
        ASSERT_EQ(::chown((folder + "/Gatewarden.ini").c_str(), NobodyUid(), NobodyGid()), 0);
        ASSERT_EQ(::chmod((folder + "/Gatewarden.ini").c_str(), 0600), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.folderMode), 0);
        // Written by root, so it first belongs to root; the chown below gives it the row's owner.
        WriteBytes(folder + "/policy.xml",
                   "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"8843\"/></cross-domain-policy>");
        ASSERT_EQ(::chown((folder + "/policy.xml").c_str(), row.policyOwner, NobodyGid()), 0);
        const RunResult result = RunProgram({Executable(), "--check", "--app-dir", folder});
        EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.output;
        // Every row, including the failing ones, must name the owner's uid as the user whose
        // rights the folder is judged by.
        EXPECT_NE(result.output.find("folder judged for its owner, user " + std::to_string(NobodyUid())),
                  std::string::npos)
            << row.name << "\n" << result.output;
        EXPECT_NE(result.output.find(row.expected), std::string::npos) << row.name << "\n" << result.output;
    }
}

// Root judging a folder for its owner reads it with the owner's rights: a link there to a file
// only root may read shows none of it (before, the value of a root-only settings file was printed).
TEST(ConfigCheck, RootReadsAFolderWithItsOwnersRights)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    struct Row {
        const char* name;
        const char* file;    // the name in the folder that links to the secret
        std::string secret;  // the root-only file's bytes
        const char* marker;  // what would show it was read
    };
    const Row rows[] = {
        {"settings file", "Gatewarden.ini", "listenport=31337\r\nmaxconnections=4711\r\n", "31337"},
        {"policy file", "policy.xml", "<root-secret-element/>", "root-secret-element"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A separate folder holding a file only root may read; the link placed in the checked
        // folder points into it.
        TempDir secrets;  // root's, 0700
        WriteBytes(secrets.File("secret"), row.secret);
        ASSERT_EQ(::chmod(secrets.File("secret").c_str(), 0600), 0);
        TempDir temp;
        ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
        const std::string folder = temp.File("state");
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), NobodyUid(), NobodyGid()), 0);
        const std::string link = folder + "/" + row.file;
        // The link takes the name the program looks for, so reading that name with root's rights
        // would reach the secret.
        ASSERT_EQ(::symlink(secrets.File("secret").c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and hand the secret file to
        // nobody.
        ASSERT_EQ(::lchown(link.c_str(), NobodyUid(), NobodyGid()), 0);
        const RunResult result = RunProgram({Executable(), "--check", "--app-dir", folder});
        EXPECT_EQ(result.status, 1) << result.output;
        // The marker is a value found only in the secret file, so its absence shows that the
        // target's bytes never reached the report.
        EXPECT_EQ(result.output.find(row.marker), std::string::npos) << result.output;
        // The refusal must name the link by its path in the checked folder, as a start would
        // report it.
        EXPECT_NE(result.output.find(folder + ": error: a start would refuse this folder: " + link + " names "),
                  std::string::npos)
            << result.output;
    }
}

