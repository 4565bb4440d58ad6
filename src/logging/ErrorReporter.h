// The error reporter: one line per failure in ERROR.LOG or TRKERROR.LOG of the current folder, repeats counted.
#pragma once

#include "Product.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace logging {

// Which error log a line goes to: failures of the work itself, or of tracking and display.
enum class ErrorLog { Main, Tracking };
// "ERROR.LOG" or "TRKERROR.LOG".
const char* FileOf(ErrorLog log);

// Made once by whoever runs the program (the shell) and handed to every part that reports a
// failure, mostly through the ErrorTrap of its owner. Its lines name the program and version.
class ErrorReporter {
public:
    explicit ErrorReporter(std::string version = common::kVersion);
    // Writes the counts of repeated lines still open.
    ~ErrorReporter();
    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;

    // Appends one error-log line ("Ddd yyyy-mm-dd hh:nn:ss", program name, " v", version, two
    // spaces, owner, procedure, " - ", description) to logFile in the current directory
    // (TRKERROR.LOG when logFile is blank). A line equal to the last one written to the same file
    // (its stamp aside) within a second of it is counted instead: the count follows as "<stamp>
    // <program> v<version>  last message repeated N times" before the file's next different
    // line, at the next sweep after the second, or when the reporter ends, whichever comes
    // first. A counted line answers true. A log that is a link is never followed; one with more
    // than one name (a hard link) or that belongs to another user (root aside) is not written:
    // the line goes to standard error, saying why, and the answer is false. Never throws: this
    // is where failures end, and a line that cannot be made is lost like one that cannot be
    // written.
    bool Write(const std::string& procedure, const std::string& owner, const std::string& description,
               const std::string& logFile) noexcept;
    // The line of a failure that a trap caught: the project error's description, a standard
    // exception's what(), or "Unknown failure".
    void WriteFailure(const std::string& procedure, const std::string& owner, const std::string& logFile,
                      const std::exception_ptr& failure) noexcept;
    // Writes the counts of repeated lines whose second has passed (all of them when all is
    // set, as before the process ends without unwinding).
    void SweepRepeats(bool all) noexcept;

    const std::string& Version() const { return version_; }

private:
    class RepeatTable;

    std::string version_;
    std::unique_ptr<RepeatTable> repeats_;
    // Lines may come from more than one thread.
    std::mutex mutex_;
};

} // namespace logging
