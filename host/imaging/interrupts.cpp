#include "imaging/interrupts.h"

#include <cerrno>

#include "base/i18n.h"
#include "platform/platform.h"

namespace host {

volatile std::sig_atomic_t interrupted = 0;

namespace {

extern "C" void on_interrupt(int signal) { interrupted = signal; }

}  // namespace

interrupt_guard::interrupt_guard() {
    interrupted = 0;
    for (std::size_t i = 0; i < stops.size(); ++i) previous_[i] = std::signal(stops[i], on_interrupt);
#ifdef SIGPIPE
    previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
#endif
}

interrupt_guard::~interrupt_guard() {
    for (std::size_t i = 0; i < stops.size(); ++i) std::signal(stops[i], previous_[i]);
#ifdef SIGPIPE
    std::signal(SIGPIPE, previous_pipe_);
#endif
}

std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
#ifdef SIGQUIT
    case SIGQUIT: return "SIGQUIT";
#endif
#ifdef SIGPIPE
    case SIGPIPE: return "SIGPIPE";
#endif
    default: return std::to_string(signal);
    }
}

failure interruption(int signal, const std::string& file) {
    return failure(trf("interrupted by %1%; %2% was not written", signal_name(signal), file), 128 + signal);
}

failure progress_lost(int error, const std::string& outcome) {
    if (error == EPIPE)
        return failure(trf("--progress: the progress lines cannot be written (the reader went away); %1%", outcome),
                       128 + broken_pipe_signal);
    return failure(trf("--progress: the progress lines cannot be written: %1%; %2%", platform::error_text(error), outcome));
}

}  // namespace host
