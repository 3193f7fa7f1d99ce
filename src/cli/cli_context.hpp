// How a long command talks on a terminal: one progress line that keeps
// updating on a terminal (nothing when standard error is not one), notes as
// lines, fixed answers to questions, and SIGINT, SIGTERM or SIGHUP turned into
// a cancel that the running stage sees and that no stage clears.
#pragma once

#include "logs/operation_context.hpp"

#include <chrono>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace vantorial::cli {

//! The signal that interrupted the command (0: none).
inline volatile std::sig_atomic_t interruptedBy = 0;

extern "C" inline void onInterrupt(int sig) {
    interruptedBy = sig;
    std::signal(sig, SIG_DFL);  // a second signal ends the process at once
}

inline void CatchInterrupts() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onInterrupt);
}

class CliContext : public FlagContext {
public:
    explicit CliContext(bool answer) : answer_(answer), tty_(::isatty(2)) {}
    void status(std::string_view text) override {
        auto now = std::chrono::steady_clock::now();
        if (!tty_ || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::cerr << '\r' << text << "\x1b[K" << std::flush;
    }
    bool cancelled() const override { return interruptedBy != 0 || FlagContext::cancelled(); }
    bool confirm(std::string_view) override { return answer_; }
    void message(std::string_view text) override { logError(text); }
    void logError(std::string_view text) override {
        if (tty_) std::cerr << "\r\x1b[K";
        std::cerr << "vantorial-cli: " << text << '\n';
    }
    void finish() {
        if (tty_) std::cerr << "\r\x1b[K" << std::flush;
    }

private:
    bool answer_, tty_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace vantorial::cli
