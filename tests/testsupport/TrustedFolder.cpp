// The build tree's folder for tests that run a bind helper, judged as the program judges the helper's place.
#include "TrustedFolder.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string TrustedTestFolder(std::string& why)
{
    // The chown to root below needs root, so other users get an empty result and a reason.
    if (::geteuid() != 0) {
        why = "needs root to make a folder where the program runs a bind helper";
        return {};
    }
    std::error_code failed;
    // Resolving links and ".." first means the walk checks the real folders.
    const std::filesystem::path build = std::filesystem::canonical(GW_TEST_BINARY_DIR, failed);
    if (failed) {
        why = "cannot resolve the build tree " + std::string(GW_TEST_BINARY_DIR);
        return {};
    }
    // Lists every folder from "/" down, e.g. /srv/build gives "/", "/srv", "/srv/build".
    std::filesystem::path walked = "/";
    std::vector<std::filesystem::path> steps {walked};
    for (const auto& part : build.relative_path())
        steps.push_back(walked /= part);
    for (const std::filesystem::path& step : steps) {
        struct stat info {};
        // A folder fails the check if lstat fails, if root does not own it, or if the group or
        // others may write to it.
        if (::lstat(step.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = step.string() + " belongs to another user than root or may be written by others: the program "
                                  "would not run a bind helper below it (build the tests in a folder of root's)";
            return {};
        }
    }
    const std::filesystem::path folder = build / "root-only";
    // An already existing folder is fine; a failed create shows up when chmod or chown fails.
    std::filesystem::create_directory(folder, failed);
    if (::chmod(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), 0, 0) != 0) {
        why = "cannot make " + folder.string();
        return {};
    }
    return folder.string();
}
