// The one error type of the program: a failure with a description, caught by error traps.
#pragma once

#include <stdexcept>
#include <string>

class GatewardenError : public std::runtime_error {
public:
    explicit GatewardenError(const std::string& description) : std::runtime_error(description) {}
    std::string Description() const { return what(); }
};
