// How a long operation talks to whoever started it: progress texts, the cancel
// request, questions and messages. The window implements it with its status
// bar, tray hint and dialogs; the command line with stderr and fixed answers;
// tests with scripted answers.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace vantorial {

class OperationContext {
public:
    virtual ~OperationContext() = default;
    //! A progress text (status bar and tray hint in the window). May be called
    //! from worker threads, one call at a time.
    virtual void status(std::string_view text) = 0;
    //! Lets the front end breathe between steps; may be called from a worker thread.
    virtual void pump() {}
    //! A Yes/No question; true is Yes.
    virtual bool confirm(std::string_view question) = 0;
    //! A simple message box.
    virtual void message(std::string_view text) = 0;
    //! A problem worth recording in the error log, with the file and line at
    //! fault. May be called from worker threads, one call at a time.
    virtual void logError(std::string_view text) = 0;

    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
    void requestCancel() { cancel_.store(true, std::memory_order_relaxed); }
    void clearCancel() { cancel_.store(false, std::memory_order_relaxed); }
    std::atomic<bool>& cancelFlag() { return cancel_; }

private:
    std::atomic<bool> cancel_{false};
};

}  // namespace vantorial
