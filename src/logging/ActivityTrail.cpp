// The activity trail: the console pane's line rules, the log tail refill, and lines gathered per pass.
#include "ActivityTrail.h"

#include "ActivityStamp.h"
#include "AppPaths.h"
#include "ByteIo.h"
#include "Files.h"
#include "TextEdits.h"
#include "UniqueFd.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace logging {
namespace {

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
    const UniqueFd fd(common::OpenRegularFile(path, O_RDONLY, &info));
    if (fd.Get() < 0 || info.st_size <= 0)
        return {};
    const off_t from = info.st_size > kTailBytes ? info.st_size - kTailBytes : 0;
    cut = from > 0;
    return ByteIo::ReadRange(fd.Get(), from, static_cast<std::size_t>(info.st_size - from)).bytes;
}

} // namespace

ActivityTrail::ActivityTrail(ErrorReporter& errors) : trap_(errors, "modGatewarden", ErrorLog::Main) {}

void ActivityTrail::Record(std::string_view message)
{
    line_.clear();
    AppendActivityStamp(line_);
    line_ += message;
    ShowLine(line_);
    LogLine(line_);
}

void ActivityTrail::ShowLine(const std::string& text)
{
    trap_.Run("DebugText", [&] {
        // Only spaces count as blank: a text of line breaks still adds an (empty) line.
        if (text.find_first_not_of(' ') == std::string::npos)
            return;
        ConsolePane* pane = pane_;
        if (pane == nullptr || !pane->Shows(text))
            return;
        // Counted before the line breaks are normalised, as the pane's bound has always been.
        if (pane->Length() + text.size() >= kPaneLimit)
            ClearPane();
        // An activity line has no line break and ends in no space: it is shown as it is.
        const bool plain =
            std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }) && text.back() != ' ';
        std::string line;
        if (plain) {
            line.reserve(text.size() + 2);
            line += text;
        } else {
            line = common::TrimTrailingLineBreaks(common::NormalizeLineBreaks(text), true);
        }
        line += common::CRLF;
        pane->Append(line);
        pane->ShowEnd();
    });
}

void ActivityTrail::ClearPane()
{
    trap_.Run("ClearDebugTextBox", [this] {
        if (pane_ != nullptr)
            pane_->Clear();
    });
}

void ActivityTrail::ShowLogTail()
{
    trap_.Run("LoadDebugTextbox", [this] {
        if (pane_ != nullptr)
            pane_->Clear();
        bool cut = false;
        std::string text = ReadTail(ActivityLogPath(), cut);
        if (text.empty())
            return;
        // A tail that starts inside the log usually starts inside a line: drop up to the
        // first CR LF. A tail without any CR LF is shown whole.
        if (cut) {
            const auto lineEnd = text.find(common::CRLF);
            if (lineEnd != std::string::npos)
                text.erase(0, lineEnd + 2);
        }
        ShowLine(text);
    });
}

void ActivityTrail::AppendToLog(const std::string& bytes)
{
    trap_.Run("WriteLog", [&] {
        // Lines that cannot be written are lost; the trail goes on. Whole lines leave in one
        // write, so lines of two writers never interleave.
        log_.Append(common::TrimSpaces(ActivityLogPath()), bytes);
    });
}

void ActivityTrail::WritePendingLog()
{
    if (pendingLog_.empty())
        return;
    std::string bytes;
    bytes.swap(pendingLog_);
    AppendToLog(bytes);
    // The next pass fills the same buffer again, unless a burst made it large.
    if (pendingLog_.empty() && bytes.capacity() <= kKeptLogBuffer) {
        bytes.clear();
        pendingLog_.swap(bytes);
    }
}

void ActivityTrail::LogLine(const std::string& text)
{
    // Within a pass of the service's loop the lines wait for its end: a burst of requests
    // costs one write, not one per line.
    if (gatherDepth_ > 0) {
        pendingLog_ += text;
        pendingLog_ += common::CRLF;
        return;
    }
    AppendToLog(text + common::CRLF);
}

void ActivityTrail::Gather()
{
    ++gatherDepth_;
    if (pane_ != nullptr)
        pane_->Gather();
}

void ActivityTrail::Release()
{
    if (gatherDepth_ > 0 && --gatherDepth_ == 0)
        WritePendingLog();
    if (pane_ != nullptr)
        pane_->Release();
}

void ActivityTrail::Flush()
{
    WritePendingLog();
    if (pane_ != nullptr)
        pane_->Flush();
}

} // namespace logging
