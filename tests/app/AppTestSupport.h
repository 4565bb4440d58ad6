// Shared by the window tests: one QApplication for the run, a temporary application folder.
#pragma once

#include "TempDir.h"

#include <string>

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
