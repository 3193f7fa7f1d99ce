// How long operations and commands of the core talk to whoever runs them: the
// window (status bar and tray hint, event pumping, the Cancel button, message
// boxes) or the command line (a progress line, no-ops). Tests answer the
// questions without any dialog.
#pragma once

#include <string_view>

namespace vantorial::workspace {

//! Messages and Yes/No questions shown to the user.
class Prompt {
public:
    virtual ~Prompt() = default;
    //! A Yes/No question; true for Yes.
    virtual bool confirm(std::string_view question) = 0;
    //! A simple message the user acknowledges.
    virtual void message(std::string_view text) = 0;
};

//! The cancel protocol: an operation clears the flag when it starts, lets the front end
//! breathe between steps and stops when the flag is set. Nothing clears it at the end.
class OperationContext : public Prompt {
public:
    //! A progress text (status bar and tray icon hint in the window).
    virtual void status(std::string_view text) = 0;
    //! Lets pending window events run (a no-op without a window).
    virtual void pump() = 0;
    virtual bool cancelled() const = 0;
    virtual void clearCancel() = 0;
};

}  // namespace vantorial::workspace
