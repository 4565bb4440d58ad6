// The activity trail (console pane and "Gatewarden.log"), message boxes and the error trap.
#include "modGatewarden.h"

#include "ActivityLog.h"
#include "AppPaths.h"
#include "ByteIo.h"
#include "CommonInternals.h"
#include "GatewardenError.h"
#include "UniqueFd.h"
#include "modCommonFunctions.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace modGatewarden {

std::string AppVersion = kAppVersion;
bool DialogOpen = false;

namespace {

ConsolePane* g_pane = nullptr;
ActivityLog g_activityLog;
// Lines of one pass of the service's loop, written together when the pass ends.
int g_gatherDepth = 0;
std::string g_pendingLog;
MessageBoxHandler g_messageBoxHandler;

constexpr std::size_t kPaneLimit = 65535;
// Most bytes of the gathered-lines buffer kept for the next pass once its lines are written.
constexpr std::size_t kKeptLogBuffer = 64u << 10;
// The start-up refill reads the last 1025 bytes of the log (from byte size - 1024 on).
constexpr off_t kTailBytes = 1025;

std::string ActivityLogPath() { return AppPaths::AppFile("Gatewarden.log"); }

// The last kTailBytes bytes of the file, or all of it when it is no longer than 1025 bytes;
// sizes are 64-bit here, so a log that has grown past 2 GiB still gives its tail.
// Sets cut when the read starts after the first byte.
std::string ReadTail(const std::string& path, bool& cut)
{
    cut = false;
    // Non-blocking open: a FIFO put in the log's place must not hang start-up.
    struct stat info {};
    const UniqueFd fd(modCommonFunctions::detail::OpenRegularFile(path, O_RDONLY, &info));
    if (fd.Get() < 0 || info.st_size <= 0)
        return {};
    const off_t from = info.st_size > kTailBytes ? info.st_size - kTailBytes : 0;
    cut = from > 0;
    return ByteIo::ReadRange(fd.Get(), from, static_cast<std::size_t>(info.st_size - from)).bytes;
}

} // namespace

void SetConsolePane(ConsolePane* pane) { g_pane = pane; }

ConsolePane* GetConsolePane() { return g_pane; }

std::string ActivityStampAt(std::time_t when)
{
    std::tm local {};
    ::localtime_r(&when, &local);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%m-%d-%Y %H:%M:%S", &local);
    return std::string(buffer, n);
}

void AppendActivityStamp(std::string& out)
{
    // Formatted once a second, not once a line: a burst of requests shares its stamp (a
    // change of time zone shows from the next second on).
    struct Cache {
        std::time_t second = -1;
        std::string text;
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        cache.text = ActivityStampAt(now);
        cache.second = now;
    }
    out += cache.text;
}

std::string ActivityStamp()
{
    std::string stamp;
    AppendActivityStamp(stamp);
    return stamp;
}

void DebugText(const std::string& text)
{
    kModuleTrap.Run("DebugText", [&] {
        // Only spaces count as blank: a text of line breaks still adds an (empty) line.
        if (text.find_first_not_of(' ') == std::string::npos)
            return;
        ConsolePane* pane = g_pane;
        if (pane == nullptr || !pane->Shows(text))
            return;
        // Counted before the line breaks are normalised, as the pane's bound has always been.
        if (pane->Length() + text.size() >= kPaneLimit)
            ClearDebugTextBox();
        // An activity line has no line break and ends in no space: it is shown as it is.
        const bool plain =
            std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }) && text.back() != ' ';
        std::string line;
        if (plain) {
            line.reserve(text.size() + 2);
            line += text;
        } else {
            line = modCommonFunctions::TrimTrailingLineBreaks(modCommonFunctions::NormalizeLineBreaks(text), true);
        }
        line += modCommonFunctions::CRLF;
        pane->Append(line);
        pane->ShowEnd();
    });
}

void ClearDebugTextBox()
{
    kModuleTrap.Run("ClearDebugTextBox", [] {
        if (g_pane != nullptr)
            g_pane->Clear();
    });
}

void LoadDebugTextbox()
{
    kModuleTrap.Run("LoadDebugTextbox", [] {
        if (g_pane != nullptr)
            g_pane->Clear();
        bool cut = false;
        std::string text = ReadTail(ActivityLogPath(), cut);
        if (text.empty())
            return;
        // A tail that starts inside the log usually starts inside a line: drop up to the
        // first CR LF. A tail without any CR LF is shown whole.
        if (cut) {
            const auto lineEnd = text.find(modCommonFunctions::CRLF);
            if (lineEnd != std::string::npos)
                text.erase(0, lineEnd + 2);
        }
        DebugText(text);
    });
}

namespace {

void AppendToLog(const std::string& bytes)
{
    kModuleTrap.Run("WriteLog", [&] {
        // Lines that cannot be written are lost; the trail goes on. Whole lines leave in one
        // write, so lines of two writers never interleave.
        g_activityLog.Append(modCommonFunctions::TrimSpaces(ActivityLogPath()), bytes);
    });
}

void WritePendingLog()
{
    if (g_pendingLog.empty())
        return;
    std::string bytes;
    bytes.swap(g_pendingLog);
    AppendToLog(bytes);
    // The next pass fills the same buffer again, unless a burst made it large.
    if (g_pendingLog.empty() && bytes.capacity() <= kKeptLogBuffer) {
        bytes.clear();
        g_pendingLog.swap(bytes);
    }
}

} // namespace

void WriteLog(const std::string& text)
{
    // Within a pass of the service's loop the lines wait for its end: a burst of requests
    // costs one write, not one per line.
    if (g_gatherDepth > 0) {
        g_pendingLog += text;
        g_pendingLog += modCommonFunctions::CRLF;
        return;
    }
    AppendToLog(text + modCommonFunctions::CRLF);
}

void ReopenActivityLog() { g_activityLog.Reopen(); }

void GatherConsole()
{
    ++g_gatherDepth;
    if (g_pane != nullptr)
        g_pane->Gather();
}

void ReleaseConsole()
{
    if (g_gatherDepth > 0 && --g_gatherDepth == 0)
        WritePendingLog();
    if (g_pane != nullptr)
        g_pane->Release();
}

void FlushConsole()
{
    WritePendingLog();
    if (g_pane != nullptr)
        g_pane->Flush();
}

void SetMessageBoxHandler(MessageBoxHandler handler) { g_messageBoxHandler = std::move(handler); }

void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon)
{
    const std::string caption = title.empty() ? std::string(kAppTitle) : title;
    if (g_messageBoxHandler) {
        g_messageBoxHandler(text, caption, icon);
        return;
    }
    // Headless, a message box is one line: its own line breaks become "; ".
    std::string flat = modCommonFunctions::ReplaceText(modCommonFunctions::NormalizeLineBreaks(text), "\r\n", "; ");
    const std::string line = caption + ": " + flat + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void LogTrapped(const char* procedure, const char* owner, const char* logFile, const std::exception_ptr& failure)
{
    std::string description;
    try {
        std::rethrow_exception(failure);
    } catch (const GatewardenError& error) {
        description = error.Description();
    } catch (const std::exception& error) {
        description = error.what();
    } catch (...) {
        description = "Unknown failure";
    }
    try {
        modCommonFunctions::LogError(procedure, AppVersion, owner, description, logFile);
    } catch (...) {
        // The error log is best effort: a trap never lets a failure escape.
    }
}

} // namespace modGatewarden
