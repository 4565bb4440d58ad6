// "Gatewarden.log" kept open for appending, and opened again when it is renamed, replaced or deleted.
#pragma once

#include <chrono>
#include <string>

namespace logging {

// One write per line. Once a second at most, a line first compares the open file with what
// the path names now (a rotation renamed it away, or it was deleted or replaced) and opens
// the path again when they differ; Reopen does so at once (SIGHUP). Only a regular file is
// written, never waited for: a FIFO or a device in its place loses the line.
class ActivityLog {
public:
    ActivityLog() = default;
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Appends bytes to the file at path; false when the line was lost.
    bool Append(const std::string& path, const std::string& bytes);
    // Closes the file; the next line opens the path again.
    void Reopen();

    static constexpr std::chrono::seconds kCheckInterval {1};

private:
    bool Open(const std::string& path);
    bool StillThePath() const;

    int fd_ = -1;
    std::string path_;
    std::chrono::steady_clock::time_point checked_ {};
};

} // namespace logging
