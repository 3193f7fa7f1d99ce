// The cancel protocol of every long piece of work: it clears the request when
// it starts, lets the front end breathe between steps and stops when the
// request is set. The Cancel command only sets it. OperationContext (the
// operations) and report::ReportHost (the report builder) are both one.
#pragma once

namespace vantorial {

class CancelCheck {
public:
    virtual ~CancelCheck() = default;
    //! The Cancel command was given.
    virtual bool cancelled() const = 0;
    //! A piece of work clears the request when it starts.
    virtual void clearCancel() = 0;
    //! Lets the front end breathe between steps (pending window events run).
    virtual void pump() {}
};

}  // namespace vantorial
