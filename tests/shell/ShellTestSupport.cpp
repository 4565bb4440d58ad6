// The QCoreApplication every shell test runs in (the show channel and the status query need its
// event loop), and an environment variable set for one scope.
#include "ShellTestSupport.h"

#include "ApplicationEnvironment.h"

#include <QCoreApplication>

#include <cstdlib>

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment<QCoreApplication>("test_shell"));

} // namespace

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name)
{
    if (const char* old = std::getenv(name))
        old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable()
{
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}
