// Shared by the window tests: one QApplication for the run, a temporary application folder.
#pragma once

#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

class QWidget;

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

// The controls that layouts place in the window, as shown now: none overlaps another of the
// same parent or reaches outside its parent's inside (below a frame's title), no label or
// button is smaller than its text, no number box narrower than its longest number.
::testing::AssertionResult LaidOutCleanly(const QWidget* window);
