// Appends one line per failure to an error log in the current directory; repeats are counted.
#include "ErrorReporter.h"

#include "AppPaths.h"
#include "ByteIo.h"
#include "Files.h"
#include "GatewardenError.h"
#include "TextEdits.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace logging {
namespace {

using common::CRLF;
using common::TrimSpaces;

using Clock = std::chrono::steady_clock;

// A field may come from a failure's description; a line break inside it would split the one
// line a failure gets into several.
std::string OneLine(std::string field)
{
    for (char& c : field) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return TrimSpaces(field);
}

std::string ErrorStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) == nullptr)
        return {};
    char buffer[128];
    // %a follows the process's LC_TIME, which the application takes from the user's locale.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a %Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

// Regular files only and never waiting: a pipe someone put in the log's place must not stall
// the server, so its line is lost like any line that cannot be written.
int OpenErrorLog(const std::string& path, struct ::stat& info)
{
    return common::OpenLogForAppending(path, &info);
}

// Why the log opened, which info describes, is not the running user's to append to; empty when
// it is. The error logs live in the current folder, often a shared one: a file of another
// user's there (made 0666 for the purpose) would collect our lines, and a hard link would pour
// them into the file it shares its data with, whoever owns that. A file of root's is fine:
// no other user can make one.
std::string Refusal(const struct ::stat& info)
{
    if (info.st_nlink > 1)
        return "it has " + std::to_string(info.st_nlink) + " names (a hard link)";
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "it belongs to user " + std::to_string(info.st_uid);
    return {};
}

// A refused log's line goes to standard error instead, saying which log refused it and why.
// Never waiting: a full pipe there loses the line.
void ToStandardError(const std::string& logFile, const std::string& refusal, const std::string& line)
{
    const std::string text =
        TrimSpaces(AppPaths::ExecutableName()) + ": " + logFile + " is not used (" + refusal + "): " + line + "\n";
    ByteIo::WriteWithoutWaiting(STDERR_FILENO, text);
}

// The line last written to one log file, kept open while its repeats are being counted: the
// count then lands beside the line it counts, even when the log has been renamed meanwhile.
struct LastLine {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string body;    // the line after its time stamp
    std::string source;  // program and version, which open the count line as they open a line
    std::uint64_t repeats = 0;
    Clock::time_point since;  // when the line or its last count line was written
};

} // namespace

// Every log's last line. A flood of one failure (a reset after every request, say) then
// costs a line and a count line per window instead of a line per failure.
class ErrorReporter::RepeatTable {
public:
    // True when line (its stamp left out as body) repeats the last line of the open log file
    // and is counted; fd is then closed. Otherwise the caller writes the line and hands fd
    // over through Written.
    bool Counted(int fd, const struct ::stat& info, const std::string& body)
    {
        const auto now = Clock::now();
        Sweep(now, false);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->device != info.st_dev || entry->inode != info.st_ino)
                continue;
            if (entry->body == body) {
                ++entry->repeats;
                ::close(fd);
                return true;
            }
            // A different line: the count of the last one comes first.
            WriteCount(*entry);
            ::close(entry->fd);
            entries_.erase(entry);
            break;
        }
        return false;
    }

    void Written(int fd, const struct ::stat& info, std::string body, std::string source)
    {
        entries_.push_back({fd, info.st_dev, info.st_ino, std::move(body), std::move(source), 0, Clock::now()});
    }

    // Writes the counts whose window has passed (every count when all) and lets go of the
    // logs whose last line has had no repeat for a whole window (every log when all).
    void Sweep(Clock::time_point now, bool all)
    {
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (!all && now - entry->since < kRepeatWindow) {
                ++entry;
                continue;
            }
            if (entry->repeats > 0 && !all) {
                // Still flooding, maybe: the next window counts on from here.
                WriteCount(*entry);
                entry->since = now;
                ++entry;
                continue;
            }
            WriteCount(*entry);
            ::close(entry->fd);
            entry = entries_.erase(entry);
        }
    }

private:
    static constexpr auto kRepeatWindow = std::chrono::seconds(1);

    static void WriteCount(LastLine& entry)
    {
        if (entry.repeats == 0)
            return;
        const std::string line = ErrorStamp() + entry.source + "  last message repeated " + std::to_string(entry.repeats)
            + " times" + CRLF;
        entry.repeats = 0;
        ByteIo::WriteAll(entry.fd, line);
    }

    std::vector<LastLine> entries_;
};

const char* FileOf(ErrorLog log) { return log == ErrorLog::Main ? "ERROR.LOG" : "TRKERROR.LOG"; }

ErrorReporter::ErrorReporter(std::string version)
    : version_(std::move(version)), repeats_(std::make_unique<RepeatTable>())
{
}

ErrorReporter::~ErrorReporter() { SweepRepeats(true); }

bool ErrorReporter::Write(const std::string& procedure, const std::string& owner, const std::string& description,
                          const std::string& logFile) noexcept
{
    try {
        std::string file = TrimSpaces(logFile);
        if (file.empty())
            file = FileOf(ErrorLog::Tracking);
        std::string source = " " + TrimSpaces(AppPaths::ExecutableName()) + " v" + version_;
        std::string body = source + "  " + OneLine(owner) + " " + OneLine(procedure) + " - " + OneLine(description);
        struct stat info {};
        const int fd = OpenErrorLog(file, info);
        if (fd < 0)
            return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        // Judged on the file opened, not on the name, which could change meanwhile.
        if (const std::string refusal = Refusal(info); !refusal.empty()) {
            ::close(fd);
            ToStandardError(file, refusal, ErrorStamp() + body);
            return false;
        }
        if (repeats_->Counted(fd, info, body))
            return true;
        const std::string line = ErrorStamp() + body + CRLF;
        if (!ByteIo::WriteAll(fd, line)) {
            ::close(fd);
            return false;
        }
        try {
            repeats_->Written(fd, info, std::move(body), std::move(source));
        } catch (...) {
            ::close(fd);
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void ErrorReporter::WriteFailure(const std::string& procedure, const std::string& owner, const std::string& logFile,
                                 const std::exception_ptr& failure) noexcept
{
    try {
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
        Write(procedure, owner, description, logFile);
    } catch (...) {
        // Not even the description could be had: the line is lost.
    }
}

void ErrorReporter::SweepRepeats(bool all) noexcept
{
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
        repeats_->Sweep(Clock::now(), all);
    } catch (...) {
        // A count line that could not be made is lost, as a line is.
    }
}

} // namespace logging
