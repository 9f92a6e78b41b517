// Sole owner of one Windows handle: closes it when replaced or destroyed.
#pragma once

#include <stdexcept>

#include <windows.h>

namespace comp {

class scoped_handle {
public:
    scoped_handle() = default;
    ~scoped_handle() { reset(); }
    scoped_handle(const scoped_handle&) = delete;
    scoped_handle& operator=(const scoped_handle&) = delete;

    // Takes ownership of a handle; null and INVALID_HANDLE_VALUE are refused.
    // The handle held before, if any, is closed after the new one is taken.
    void install(HANDLE handle) {
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) throw std::runtime_error("invalid handle");
        HANDLE previous = handle_;
        handle_ = handle;
        if (previous) CloseHandle(previous);
    }

    // Closes the handle, if any, and leaves this empty.
    void reset() {
        HANDLE previous = handle_;
        handle_ = nullptr;
        if (previous) CloseHandle(previous);
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace comp
