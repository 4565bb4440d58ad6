// Shared by the window tests: one QApplication for the run, a temporary application folder.
#pragma once

#include "ErrorReporter.h"
#include "MessageSink.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QString>

#include <stdexcept>
#include <string>

class QWidget;

// The control of this object name under a window or dialog: tests reach controls by name
// only. Throws when there is none, so a renamed control fails the test loudly.
template <class T>
T* Named(const QObject& window, const char* name)
{
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found)
        throw std::runtime_error(std::string("no control named ") + name);
    return found;
}

// A fresh application folder that is also the current directory (the error logs land
// there); both are put back afterwards.
class AppFolderScope {
public:
    AppFolderScope();
    ~AppFolderScope();
    AppFolderScope(const AppFolderScope&) = delete;
    AppFolderScope& operator=(const AppFolderScope&) = delete;

    std::string File(const std::string& name) const { return m_dir.File(name); }
    const std::string& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::string m_previousDirectory;
};

// The parts the shell hands a window: an error reporter and a message sink of the test's own
// (without a handler, a message is a line on standard error).
struct WindowParts {
    logging::ErrorReporter errors;
    logging::MessageSink messages;
};

// The controls that layouts place in the window, as shown now: none overlaps another of the
// same parent or reaches outside its parent's inside (below a frame's title), no label or
// button is smaller than its text, no number box narrower than its longest number.
::testing::AssertionResult LaidOutCleanly(const QWidget* window);
