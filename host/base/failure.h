// How a command ends when it cannot do its job: a message for the one line
// on stderr and the exit code (1 the operation failed, 2 bad usage).
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace host {

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

class failure : public std::runtime_error {
public:
    explicit failure(const std::string& message, int code = exit_failure)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The system's reason for the latest failed call, from errno.
inline std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace host
