// The program-wide state and the activity trail: AppVersion, DebugText, WriteLog, error traps.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "ConsolePane.h"

namespace modGatewarden {

// Set first thing at start-up; used by replies, banners and every error-log line.
extern std::string AppVersion;
// The build names the version once (GW_APP_VERSION); --version prints the same string.
inline constexpr const char* kAppVersion = GW_APP_VERSION;
inline constexpr const char* kAppTitle = "Gatewarden";

// True while the About box or the configuration dialog is shown modally.
extern bool DialogOpen;

// The pane DebugText writes to; nullptr drops pane lines (the log still gets them).
void SetConsolePane(ConsolePane* pane);
ConsolePane* GetConsolePane();

// "mm-dd-yyyy hh:nn:ss" of the local time, for activity lines: now, appended to out, or at
// a given time.
std::string ActivityStamp();
void AppendActivityStamp(std::string& out);
std::string ActivityStampAt(std::time_t when);

void DebugText(const std::string& text);
void ClearDebugTextBox();
void LoadDebugTextbox();
void WriteLog(const std::string& text);
// Pane and log lines between these two leave together when the last one ends (one pass of
// the event loop: a burst of requests is shown and logged at once, before the program waits
// again).
void GatherConsole();
void ReleaseConsole();
// Shows and logs gathered lines now: the program is about to end at once.
void FlushConsole();
// The activity log stays open between lines; this makes the next line open its path again
// (SIGHUP, after a rotation). Without it a rotation is noticed within a second.
void ReopenActivityLog();

// Message boxes: the desktop installs a dialog; headless they are one line on standard error.
enum class MessageIcon { None, Information, Critical };
using MessageBoxHandler = std::function<void(const std::string& text, const std::string& title, MessageIcon icon)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon);

// Writes the error-log line of a failure that a trap caught; never throws.
void LogTrapped(const char* procedure, const char* owner, const char* logFile, const std::exception_ptr& failure);

// The error trap: runs body; a failure is logged through LogError under procedure and
// owner to logFile, and the trap answers false (the body's remaining steps are skipped).
// A template, so that a handler on the request path costs no std::function.
template <class Body>
bool RunTrapped(const char* procedure, const char* owner, const char* logFile, Body&& body)
{
    try {
        body();
        return true;
    } catch (...) {
        LogTrapped(procedure, owner, logFile, std::current_exception());
        return false;
    }
}

// Which error log a trap writes to: failures of the work itself, or of tracking and display.
enum class ErrorLog { Main, Tracking };

// One trap per owner (a window or a module): the owner's name and its log are said once, and
// each handler runs through it by the name the error log prints.
class ErrorTrap {
public:
    constexpr ErrorTrap(const char* owner, ErrorLog log) : owner_(owner), log_(log) {}

    // Runs body; a failure is logged as "<owner> <procedure> - <description>" and answers false.
    template <class Body>
    bool Run(const char* procedure, Body&& body) const
    {
        return RunTrapped(procedure, owner_, LogFile(), std::forward<Body>(body));
    }
    const char* Owner() const { return owner_; }
    const char* LogFile() const { return log_ == ErrorLog::Main ? "ERROR.LOG" : "TRKERROR.LOG"; }

private:
    const char* owner_;
    ErrorLog log_;
};

// The traps of the main window's handlers (the service's included) and of this module.
inline constexpr ErrorTrap kMainWindowTrap{"frmMain", ErrorLog::Main};
inline constexpr ErrorTrap kMainWindowTrackingTrap{"frmMain", ErrorLog::Tracking};
inline constexpr ErrorTrap kModuleTrap{"modGatewarden", ErrorLog::Main};

} // namespace modGatewarden
