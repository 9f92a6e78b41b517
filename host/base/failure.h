// How a command ends when it cannot do its job: a message for the one line
// on stderr and the exit code (1 the operation failed, 2 bad usage).
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/platform.h"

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

// The system's reason for the latest failed call, from errno, in the
// user's language where the system has it.
inline std::string errno_text() { return platform::error_text(errno); }

// The same for an error code of the C++ library: an errno value through
// the system's texts, any other as its category says it.
inline std::string error_code_text(const std::error_code& code) {
    return code.category() == std::generic_category() ? platform::error_text(code.value()) : code.message();
}

}  // namespace host
