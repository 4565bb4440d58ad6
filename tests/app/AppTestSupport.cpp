// The QApplication every window test runs in, and the temporary application folder.
#include "AppTestSupport.h"

#include "AppPaths.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "test_app";
        static char* argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication* m_app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace

AppFolderScope::AppFolderScope()
{
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer))
        m_previousDirectory = buffer;
    AppPaths::SetAppFolder(m_dir.Path());
    if (::chdir(m_dir.Path().c_str()) != 0)
        ADD_FAILURE() << "cannot enter " << m_dir.Path();
}

AppFolderScope::~AppFolderScope()
{
    if (!m_previousDirectory.empty() && ::chdir(m_previousDirectory.c_str()) != 0)
        ADD_FAILURE() << "cannot go back to " << m_previousDirectory;
    AppPaths::SetAppFolder("");
}
