// The error trap: one per owner, run at the boundaries the error logs name, writing a failure's line through the reporter.
#pragma once

#include "ErrorReporter.h"

#include <string>
#include <utility>

namespace logging {

// Runs body; a failure it throws is written through reporter under procedure and owner to
// logFile, and the answer is false (the body's remaining steps are skipped). Nothing escapes.
// A template, so that a handler on the request path costs no std::function.
template <class Body>
bool RunTrapped(ErrorReporter& reporter, const char* procedure, const char* owner, const char* logFile, Body&& body)
{
    try {
        body();
        return true;
    } catch (...) {
        reporter.WriteFailure(procedure, owner, logFile, std::current_exception());
        return false;
    }
}

// The owner's name (a window, the service, the settings store) and its log are said once;
// each boundary runs through the trap by the procedure name the error log prints. These names
// are data: the error logs have always carried them.
class ErrorTrap {
public:
    ErrorTrap(ErrorReporter& reporter, const char* owner, ErrorLog log) : reporter_(reporter), owner_(owner), log_(log) {}

    // Runs body; a failure it throws is logged as "<owner> <procedure> - <description>" and
    // answers false.
    template <class Body>
    bool Run(const char* procedure, Body&& body) const
    {
        return RunTrapped(reporter_, procedure, owner_, LogFile(), std::forward<Body>(body));
    }
    // The same line for a failure that came back as a result rather than thrown.
    void Report(const char* procedure, const std::string& description) const
    {
        reporter_.Write(procedure, owner_, description, LogFile());
    }
    const char* Owner() const { return owner_; }
    const char* LogFile() const { return FileOf(log_); }

private:
    ErrorReporter& reporter_;
    const char* owner_;
    ErrorLog log_;
};

} // namespace logging
