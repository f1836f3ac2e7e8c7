#pragma once
// The runtime's exception classes.
#include <stdexcept>
#include <string>

namespace platform {

class RuntimeException : public std::runtime_error {
public:
    explicit RuntimeException(const std::string& message) : std::runtime_error(message) {}
};

// Raised when a thread other than the UI thread touches a window or a control.
class ThreadAccessingUIException : public RuntimeException {
public:
    ThreadAccessingUIException()
        : RuntimeException("A window or control was accessed from a thread other than the UI thread")
    {
    }
};

class NilObjectException : public RuntimeException {
public:
    explicit NilObjectException(const std::string& what) : RuntimeException(what) {}
};

} // namespace platform
