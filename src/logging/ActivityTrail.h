// The activity trail: every activity line to the console pane and to "Gatewarden.log".
#pragma once

#include "ActivityLog.h"
#include "ConsolePane.h"
#include "ErrorTrap.h"

#include <string>
#include <string_view>

namespace logging {

// Made once by the shell and handed to the service and the shell's own handlers; the desktop
// gives it the window's pane, headless standard output. Its own failures are logged under the
// names the error log has always given them ("modGatewarden DebugText", "... WriteLog").
class ActivityTrail {
public:
    explicit ActivityTrail(ErrorReporter& errors);
    ActivityTrail(const ActivityTrail&) = delete;
    ActivityTrail& operator=(const ActivityTrail&) = delete;

    // The pane ShowLine writes to; nullptr drops pane lines (the log still gets them). The pane
    // outlives the trail or is taken back first.
    void SetPane(ConsolePane* pane) { pane_ = pane; }
    ConsolePane* Pane() const { return pane_; }

    // An activity line: the stamp, then message, to the pane and the log.
    void Record(std::string_view message);

    // A line to the pane: text of spaces alone adds nothing; line breaks are normalised to
    // CR LF and trailing ones dropped. The pane is emptied first when it would reach 65535
    // characters.
    void ShowLine(const std::string& text);
    void ClearPane();
    // Empties the pane and shows the tail of the log (its last 1025 bytes, from the first
    // whole line), as the window shows it at start-up.
    void ShowLogTail();
    // text and CR LF to the log (in the application folder, as it is now).
    void LogLine(const std::string& text);

    // Pane and log lines between these two leave together when the last one ends (one pass of
    // the event loop: a burst of requests is shown and logged at once, before the program waits
    // again). Pairs nest.
    void Gather();
    void Release();
    // Shows and logs gathered lines now: the program is about to end at once.
    void Flush();
    // The log stays open between lines; this makes the next line open its path again
    // (SIGHUP, after a rotation). Without it a rotation is noticed within a second.
    void ReopenLog() { log_.Reopen(); }

private:
    void AppendToLog(const std::string& bytes);
    void WritePendingLog();

    ErrorTrap trap_;
    ConsolePane* pane_ = nullptr;
    ActivityLog log_;
    // Lines of one pass of the loop, written together when the pass ends.
    int gatherDepth_ = 0;
    std::string pendingLog_;
    // The line being recorded, kept between lines so that its storage is reused.
    std::string line_;
};

} // namespace logging
