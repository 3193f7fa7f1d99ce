// How a long operation talks to whoever started it: progress texts, the cancel
// request, questions, messages and the error log. The window implements it
// with its status bar, tray hint and dialogs; the command line with stderr and
// fixed answers; tests with scripted answers.
//
// Every call comes from the thread that started the operation, so a window can
// touch its widgets directly; operations that use worker threads report
// through that thread.
#pragma once

#include "logs/cancel_check.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace vantorial {

class OperationContext : public CancelCheck {
public:
    //! A progress text (status bar and tray hint in the window).
    virtual void status(std::string_view text) = 0;
    //! A Yes/No question; true is Yes.
    virtual bool confirm(std::string_view question) = 0;
    //! A simple message box.
    virtual void message(std::string_view text) = 0;
    //! A problem worth recording in the error log, naming the file and line at fault.
    virtual void logError(std::string_view text) = 0;
    //! Progress in numbers besides the status text, for front ends that show
    //! more (the command line's rate and time left): `done` of `total` items
    //! of `stage`, `bytes` moved so far.
    virtual void progress(std::string_view stage, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {}
};

//! A context that keeps its own cancel flag (command line, tests).
class FlagContext : public OperationContext {
public:
    bool cancelled() const override { return cancel_.load(std::memory_order_relaxed); }
    void clearCancel() override { cancel_.store(false, std::memory_order_relaxed); }
    void requestCancel() { cancel_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> cancel_{false};
};

}  // namespace vantorial
