// The helper's path from the executable's folder and the relative path the build fixed.
#include "BindHelperPath.h"

#include "AppPaths.h"

#include <filesystem>

std::string BindHelperPath()
{
    return (std::filesystem::path(AppPaths::ExecutableFolder()) / GW_BIND_HELPER_FROM_BINDIR).lexically_normal().string();
}
