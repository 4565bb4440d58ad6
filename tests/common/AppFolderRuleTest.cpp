// Where an installed, a portable and a --app-dir copy keep their files.
#include "AppPaths.h"
#include "FolderWalk.h"
#include "RunAsUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string Mode(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "missing";
    return std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
           std::to_string(info.st_mode & 7);
}

TEST(AppFolderRule, InstalledMeansUnderUsrOrNotWritable)
{
    TempDir temp;
    WriteBytes(temp.File("file"), "x");
    struct Row {
        const char* name;
        std::string folder;
        bool installed;
    };
    const Row rows[] = {
        {"/usr itself", "/usr", true},
        {"/usr/bin", "/usr/bin", true},
        {"/usr/local/bin", "/usr/local/bin", true},
        {"a writable folder", temp.Path(), false},
        // Root ignores permission bits: a path through a regular file cannot be written by anyone.
        {"a folder no one can write", temp.File("file") + "/bin", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AppPaths::IsInstalledCopy(row.folder), row.installed) << row.name;
}

TEST(AppFolderRule, UserDataFolderHonoursXdgDataHome)
{
    struct Row {
        const char* name;
        std::optional<std::string> xdgDataHome;
        std::optional<std::string> home;
        std::string expected;
    };
    const Row rows[] = {
        {"XDG_DATA_HOME set", "/srv/data", "/home/u", "/srv/data/gatewarden"},
        {"XDG_DATA_HOME with a trailing slash", "/srv/data/", "/home/u", "/srv/data/gatewarden"},
        {"XDG_DATA_HOME unset", std::nullopt, "/home/u", "/home/u/.local/share/gatewarden"},
        {"XDG_DATA_HOME empty", "", "/home/u", "/home/u/.local/share/gatewarden"},
        {"a relative XDG_DATA_HOME is ignored", "data", "/home/u", "/home/u/.local/share/gatewarden"},
        {"HOME is /", std::nullopt, "/", "/.local/share/gatewarden"},
    };
    for (const Row& row : rows) {
        ScopedEnv xdg("XDG_DATA_HOME", row.xdgDataHome);
        ScopedEnv home("HOME", row.home);
        EXPECT_EQ(AppPaths::UserDataFolder(), row.expected) << row.name;
    }
}

TEST(AppFolderRule, ResolveChoosesGivenThenPerUserThenExecutableFolder)
{
    TempDir temp;
    WriteBytes(temp.File("file"), "x");
    ScopedEnv xdg("XDG_DATA_HOME", temp.Path() + "/data");
    const std::string perUser = temp.Path() + "/data/gatewarden";
    struct Row {
        const char* name;
        bool appDirGiven;
        std::string appDir;
        std::string executableFolder;
        std::string expected;
    };
    const Row rows[] = {
        {"portable copy", false, "", temp.Path(), temp.Path()},
        {"installed under /usr", false, "", "/usr/bin", perUser},
        {"installed in a folder no one can write", false, "", temp.File("file") + "/bin", perUser},
        {"--app-dir wins over installed", true, "/var/lib/gatewarden", "/usr/bin", "/var/lib/gatewarden"},
        {"--app-dir wins over portable", true, " /srv/gw/ ", temp.Path(), "/srv/gw"},
        {"an empty --app-dir counts as none", true, "  ", "/usr/bin", perUser},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AppPaths::ResolveAppFolder(row.appDirGiven, row.appDir, row.executableFolder), row.expected)
            << row.name;
    // Resolving changes nothing: the per-user folder is made only when asked for.
    EXPECT_FALSE(PathExists(temp.Path() + "/data"));
}

TEST(AppFolderRule, EnsurePrivateFolderCreatesEveryMissingLevel0700)
{
    TempDir temp;
    const mode_t old = ::umask(0);  // a permissive umask must not widen the folders made
    const bool made = AppPaths::EnsurePrivateFolder(temp.Path() + "/a/b/gatewarden");
    ::umask(old);
    ASSERT_TRUE(made);
    EXPECT_EQ(Mode(temp.Path() + "/a"), "700");
    EXPECT_EQ(Mode(temp.Path() + "/a/b/gatewarden"), "700");

    // An existing folder keeps its mode.
    ::chmod(temp.Path().c_str(), 0755);
    EXPECT_TRUE(AppPaths::EnsurePrivateFolder(temp.Path()));
    EXPECT_EQ(Mode(temp.Path()), "755");

    // A regular file in the way is a failure, not a folder.
    WriteBytes(temp.File("file"), "x");
    EXPECT_FALSE(AppPaths::EnsurePrivateFolder(temp.File("file") + "/gatewarden"));
    EXPECT_FALSE(AppPaths::EnsurePrivateFolder(temp.File("file")));
}

// A folder swapped for something else between its making and its mode: the mode goes to the
// folder that was made or to nothing, never through a link to a file the user did not mean.
TEST(AppFolderRule, FolderSwappedRightAfterItsMakingIsNotChanged)
{
    struct Row {
        const char* name;
        bool needsRoot;
        // Puts something else at made (moving the new folder away to aside); answers the path
        // whose mode must stay as it was.
        std::function<std::string(const std::string& made, const std::string& aside, TempDir& elsewhere)> swap;
    };
    const Row rows[] = {
        {"a link to a file", false,
         [](const std::string& made, const std::string& aside, TempDir& e) {
             WriteBytes(e.File("victim"), "x");
             EXPECT_EQ(::chmod(e.File("victim").c_str(), 0644), 0);
             EXPECT_EQ(std::rename(made.c_str(), aside.c_str()), 0);
             EXPECT_EQ(::symlink(e.File("victim").c_str(), made.c_str()), 0);
             return e.File("victim");
         }},
        {"a folder of another user", true,
         [](const std::string& made, const std::string& aside, TempDir& e) {
             const std::string theirs = e.File("theirs");
             EXPECT_EQ(::mkdir(theirs.c_str(), 0755), 0);
             EXPECT_EQ(::chmod(theirs.c_str(), 0755), 0);
             EXPECT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
             EXPECT_EQ(std::rename(made.c_str(), aside.c_str()), 0);
             EXPECT_EQ(std::rename(theirs.c_str(), made.c_str()), 0);
             return made;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !CanSwitchUsers())
            continue;
        TempDir temp;
        TempDir elsewhere;
        const std::string made = temp.File("gatewarden");
        std::string kept;
        FolderWalk::SetMadeFolderSeam([&](int, const std::string&) { kept = row.swap(made, temp.File("aside"), elsewhere); });
        const std::string fault = AppPaths::MakePrivateFolder(made);
        FolderWalk::SetMadeFolderSeam({});
        ASSERT_FALSE(kept.empty()) << "the folder was never made";
        EXPECT_NE(Mode(kept), "700") << fault;
        EXPECT_FALSE(fault.empty());
    }
}

// Root keeps another user's HOME under su without "-" or sudo -E: it makes no folder of its own
// among that user's folders, not even through a link; the user makes the same folder at will.
TEST(AppFolderRule, RootMakesNoFolderAmongAnotherUsersFolders)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand a home folder to another user";
    const uid_t owner = 4242;
    struct Row {
        const char* name;
        // Prepares top (root's, 0755); answers the folder to make and the path that must stay absent.
        std::function<std::pair<std::string, std::string>(const std::string& top)> prepare;
        uid_t maker;
        bool made;
    };
    const Row rows[] = {
        {"root in the user's home",
         [](const std::string& t) { return std::pair {t + "/home/.cache/gatewarden", t + "/home/.cache"}; }, 0, false},
        {"root through a link of root's into the user's home",
         [](const std::string& t) {
             EXPECT_EQ(::symlink((t + "/home").c_str(), (t + "/link").c_str()), 0);
             return std::pair {t + "/link/.cache/gatewarden", t + "/home/.cache"};
         },
         0, false},
        {"root through a link of the user's to a folder of root's",
         [owner](const std::string& t) {
             EXPECT_EQ(::mkdir((t + "/roots").c_str(), 0755), 0);
             EXPECT_EQ(::symlink((t + "/roots").c_str(), (t + "/cache").c_str()), 0);
             EXPECT_EQ(::lchown((t + "/cache").c_str(), owner, owner), 0);
             return std::pair {t + "/cache/gatewarden", t + "/roots/gatewarden"};
         },
         0, false},
        {"the user in the user's home",
         [](const std::string& t) { return std::pair {t + "/home/.cache/gatewarden", std::string()}; }, owner, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        ASSERT_EQ(::chmod(top.Path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(top.File("home").c_str(), 0755), 0);
        ASSERT_EQ(::chown(top.File("home").c_str(), owner, owner), 0);
        const auto [folder, absent] = row.prepare(top.Path());
        const int made = RunAsUser(row.maker, row.maker, [&folder] {
            const std::string fault = AppPaths::MakePrivateFolder(folder);
            if (!fault.empty())
                std::fprintf(stderr, "%s\n", fault.c_str());
            return fault.empty() ? 0 : 1;
        });
        EXPECT_EQ(made, row.made ? 0 : 1);
        EXPECT_EQ(PathExists(folder), row.made);
        if (!absent.empty()) {
            EXPECT_FALSE(PathExists(absent));
        }
    }
}

} // namespace
