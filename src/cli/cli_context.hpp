// How a long command talks on a terminal: one progress line that keeps
// updating on a terminal (nothing when standard error is not one), notes as
// lines, fixed answers to questions, and SIGINT, SIGTERM or SIGHUP turned into
// a cancel that the running stage sees and that no stage clears. Names in
// what is shown (files, endpoints) are escaped (logs/escape.hpp).
#pragma once

#include "logs/escape.hpp"
#include "logs/operation_context.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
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
        lastStatus_.assign(text);
        auto now = std::chrono::steady_clock::now();
        if (!tty_ || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::cerr << '\r' << logs::EscapeName(text) << "\x1b[K" << std::flush;
    }
    bool cancelled() const override { return interruptedBy != 0 || FlagContext::cancelled(); }
    bool confirm(std::string_view) override { return answer_; }
    void message(std::string_view text) override { logError(text); }
    void logError(std::string_view text) override {
        if (tty_) std::cerr << "\r\x1b[K";
        std::cerr << "vantorial-cli: " << logs::EscapeName(text) << '\n';  // names in it are escaped
    }
    void progress(std::string_view stage, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) override {
        if (!tty_) return;
        const auto now = std::chrono::steady_clock::now();
        if (done == 0 || stage != stage_) {
            stage_ = std::string(stage);
            started_ = now;
        }
        const double secs = std::chrono::duration<double>(now - started_).count();
        char line[256];
        const double rate = secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0;
        const double left = done > 0 && secs > 0 ? secs * static_cast<double>(total - done) / static_cast<double>(done) : 0;
        std::snprintf(line, sizeof line, "%s: %llu of %llu, %.1f MB, %.1f MB/s, %.0f s left", stage_.c_str(),
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                      static_cast<double>(bytes) / 1e6, rate, left);
        last_ = {};  // a progress line is always shown
        status(line);
    }
    void finish() {
        if (tty_) std::cerr << "\r\x1b[K" << std::flush;
    }
    //! The last status text (also when standard error is no terminal), for a
    //! command whose outcome it tells.
    const std::string& lastStatus() const { return lastStatus_; }

private:
    bool answer_, tty_;
    std::chrono::steady_clock::time_point last_{}, started_{};
    std::string stage_, lastStatus_;
};

}  // namespace vantorial::cli
