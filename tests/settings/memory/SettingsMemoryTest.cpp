// Memory a settings file costs to read and rewrite, measured by a counting allocator: near the file's own size.
#include "AppPaths.h"
#include "ConfigCheck.h"
#include "ServerSettings.h"
#include "SettingsFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <new>
#include <sstream>
#include <string>

// Every allocation through operator new in this executable is counted: the bytes held now and
// the most held since the last reset. The count does not depend on the machine, only on what
// the code under test allocates.
namespace {

std::atomic<std::size_t> g_held {0};
std::atomic<std::size_t> g_peak {0};

void* Take(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    const std::size_t held = g_held += ::malloc_usable_size(block);
    for (std::size_t peak = g_peak; held > peak && !g_peak.compare_exchange_weak(peak, held);) {
    }
    return block;
}

void Give(void* block) noexcept
{
    if (block == nullptr)
        return;
    g_held -= ::malloc_usable_size(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) { return Take(size); }
void* operator new[](std::size_t size) { return Take(size); }
void operator delete(void* block) noexcept { Give(block); }
void operator delete[](void* block) noexcept { Give(block); }
void operator delete(void* block, std::size_t) noexcept { Give(block); }
void operator delete[](void* block, std::size_t) noexcept { Give(block); }

namespace {

// The most bytes body held at once through operator new, beyond what was held before it.
std::size_t PeakOf(const std::function<void()>& body)
{
    const std::size_t before = g_held;
    g_peak = before;
    body();
    return g_peak - before;
}

constexpr std::size_t kLimit = static_cast<std::size_t>(settings::kSettingsSizeLimit);
constexpr std::size_t kMiB = 1024 * 1024;

// A settings file of exactly the size limit: line repeated, the first line naming the port.
std::string FileOfLines(const std::string& line)
{
    std::string text = "listenport=8430\r\n";
    while (text.size() + line.size() <= kLimit)
        text += line;
    text.resize(kLimit, ' ');
    return text;
}

struct MemoryCase {
    const char* name;
    std::string line;  // repeated to fill the file
    // What is done with the file at path.
    std::function<void(const std::string& path)> use;
    // The most it may hold, in multiples of the file's size.
    double sizes;
};

void PrintTo(const MemoryCase& row, std::ostream* out) { *out << row.name; }

const auto kLoad = [](const std::string& path) {
    const settings::SettingsLoad load = settings::LoadSettings(path);
    EXPECT_EQ(load.settings.listenPort, 8430);
};
const auto kCheck = [](const std::string& path) {
    std::ostringstream report;
    RunConfigCheck(report);
    EXPECT_NE(report.str().find("settings: listenport=8430 "), std::string::npos) << path;
};
const auto kRewrite = [](const std::string& path) {
    EXPECT_EQ(settings::WriteConfigValues({{"maxconnections", "60"}, {"timeoutdefault", "20"}}, path), "");
};

// Before, each line became a string of its own: 16 MiB of empty lines took about 300 MB.
const MemoryCase kCases[] = {
    {"LoadEmptyLines", "\r\n", kLoad, 1.25},
    {"LoadShortKeyLines", "k=v\r\n", kLoad, 1.25},
    {"ReadOneValueOfEmptyLines", "\r\n",
     [](const std::string& path) { EXPECT_EQ(settings::ReadConfigValue("listenport", path), "8430"); }, 1.25},
    {"CheckEmptyLines", "\r\n", kCheck, 1.25},
    // The rewritten text is built beside the one read: twice the file, at most.
    {"RewriteEmptyLines", "\r\n", kRewrite, 2.25},
    {"RewriteShortKeyLines", "k=v\r\n", kRewrite, 2.25},
};

class SettingsMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(SettingsMemory, StaysNearTheFileSize)
{
    const MemoryCase& row = GetParam();
    TempDir folder;
    const std::string path = folder.File("Gatewarden.ini");
    WriteBytes(path, FileOfLines(row.line));
    settings::SetStaleTemporarySeam({});
    AppPaths::SetAppFolder(folder.Path());
    const std::size_t peak = PeakOf([&] { row.use(path); });
    EXPECT_LE(peak, static_cast<std::size_t>(row.sizes * kLimit)) << peak / kMiB << " MiB for a file of " << kLimit / kMiB
                                                                   << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsMemory, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MemoryCase>& row) { return row.param.name; });

} // namespace
