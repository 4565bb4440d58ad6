// Switches the process's current directory for one test and restores it afterwards.
#include "ScopedCurrentDir.h"

#include <filesystem>

ScopedCurrentDir::ScopedCurrentDir(const std::string& folder)
    : previous_(std::filesystem::current_path().string())
{
    std::filesystem::current_path(folder);
}

ScopedCurrentDir::~ScopedCurrentDir()
{
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}
