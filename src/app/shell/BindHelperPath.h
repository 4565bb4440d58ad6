// Where gatewarden-bind, the helper that binds port 843 without root, lies for this executable.
#pragma once

#include <string>

// The install's own place for it relative to the running executable's folder (an installed
// /usr/bin/gatewarden asks /usr/libexec/gatewarden/gatewarden-bind). Fixed when the program
// is built: no variable or option names another helper.
std::string BindHelperPath();
