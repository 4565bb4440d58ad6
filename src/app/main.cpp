// Entry point: answers --version and --help; the service and windows plug in here.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "AppPaths.h"
#include "ConfigCheck.h"

namespace {

bool HasArgument(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

// --check: reports on the settings and the policy, then ends. Runs before anything else
// (no lock, no log, no file changed), once --app-dir has chosen the folder.
int RunCheckIfAsked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--app-dir") != 0)
            continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gatewarden: --app-dir needs a folder\n");
            return 2;
        }
        AppPaths::SetAppFolder(argv[i + 1]);
    }
    return RunConfigCheck(std::cout);
}

} // namespace

int main(int argc, char** argv)
{
    if (HasArgument(argc, argv, "--check"))
        return RunCheckIfAsked(argc, argv);

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", GW_APP_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("Usage: gatewarden [--headless] [--version] [--help]\n");
            return 0;
        }
    }
    return 0;
}
