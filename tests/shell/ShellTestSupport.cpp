// An environment variable set for one scope.
#include "ShellTestSupport.h"

#include <cstdlib>

// Saves the previous value, if there was one, before overwriting, so the destructor can restore
// it; only the name pointer is kept, so the name must outlive the object.
ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name)
{
    if (const char* old = std::getenv(name))
        old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable()
{
    // Restores the saved value, or removes the variable when it did not exist before.
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}
