// CreateFile's record in the testing variant: the hook keeps the arguments
// of the last 256 calls.
#include "open_calls.h"

#include <deque>
#include <mutex>

#include "hooks.h"

namespace win32compat {

namespace {

struct open_call_log {
    std::mutex lock;
    std::deque<open_call> calls;
};

open_call_log& log() {
    static open_call_log* l = new open_call_log;  // outlives every static destructor
    return *l;
}

}  // namespace

void hooks::file_opened(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    auto& l = log();
    std::lock_guard guard(l.lock);
    l.calls.push_back(open_call{path, access, share, disposition, flags});
    if (l.calls.size() > 256) l.calls.pop_front();
}

std::vector<open_call> open_calls() {
    auto& l = log();
    std::lock_guard guard(l.lock);
    return {l.calls.begin(), l.calls.end()};
}

void clear_open_calls() {
    auto& l = log();
    std::lock_guard guard(l.lock);
    l.calls.clear();
}

}  // namespace win32compat
