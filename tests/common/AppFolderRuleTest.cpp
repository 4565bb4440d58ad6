// Where an installed, a portable and a --app-dir copy keep their files.
#include "AppPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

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

} // namespace
