// What stops a copy early: the signals that end a command line program are
// caught while a copy runs, so that it stops between two reads and cleans
// up (a temporary file removed, a mapfile saved) instead of dying.
#pragma once

#include <array>
#include <csignal>
#include <string>

#include "base/failure.h"

namespace host {

// The number of the signal that asked a running copy to stop, or 0. Waits
// for a server look at it too, so that they end soon after the signal.
extern volatile std::sig_atomic_t interrupted;

// While it lives: SIGINT, SIGTERM, SIGHUP and SIGQUIT set `interrupted`
// instead of ending the process, and SIGPIPE is ignored (a --progress
// reader that goes away makes the next progress write fail, which stops
// the copy the same way).
class interrupt_guard {
public:
    interrupt_guard();
    ~interrupt_guard();
    interrupt_guard(const interrupt_guard&) = delete;
    interrupt_guard& operator=(const interrupt_guard&) = delete;

private:
#if defined(SIGHUP) && defined(SIGQUIT)
    static constexpr std::array<int, 4> stops{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#else
    static constexpr std::array<int, 2> stops{SIGINT, SIGTERM};
#endif
    std::array<void (*)(int), stops.size()> previous_{};
#ifdef SIGPIPE
    void (*previous_pipe_)(int) = nullptr;
#endif
};

// "SIGTERM" for the signals a copy stops at.
std::string signal_name(int signal);

#ifdef SIGPIPE
constexpr int broken_pipe_signal = SIGPIPE;
#else
constexpr int broken_pipe_signal = 13;
#endif

// The failure that ends an interrupted copy of `file`, with the exit code a
// shell gives a program ended by that signal.
failure interruption(int signal, const std::string& file);

// The failure that ends a copy whose --progress lines could not be written
// (errno value error): a reader that went away ends it as SIGPIPE would,
// any other reason (a full disk) with its own words and exit 1. outcome
// says what became of the copy ("FILE was not written", ...).
failure progress_lost(int error, const std::string& outcome);

}  // namespace host
