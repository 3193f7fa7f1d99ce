// What the report builder needs from the front end that shows the report: the
// cancel flag, a chance to let the window breathe between rows and cells, the
// busy cursor, and leaving the report (page "0"). The GUI implements it over
// its web view; the command line and the tests use FlagHost.
#pragma once

#include "logs/cancel_check.hpp"
#include "query/query_runner.hpp"

#include <atomic>

namespace vantorial::report {

//! Its cancel check's pump runs before every row and cell.
class ReportHost : public CancelCheck {
public:
    //! Shows (true) or restores (false) the busy cursor over the report view.
    virtual void setBusyCursor(bool /*busy*/) {}
    //! Page "0": the report view's main frame loads "about:blank".
    virtual void loadAboutBlank() {}
    //! Answers the report's query texts; the local engine unless a front end
    //! reads the report from elsewhere.
    virtual query::QueryRunner& queryRunner() {
        static query::LocalQueryRunner local;
        return local;
    }
};

//! A host over a cancel flag, with nothing to pump and no view.
class FlagHost : public ReportHost {
public:
    explicit FlagHost(std::atomic<bool>& Cancel) : Cancel_(Cancel) {}
    bool cancelled() const override { return Cancel_.load(std::memory_order_relaxed); }
    void clearCancel() override { Cancel_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool>& Cancel_;
};

}  // namespace vantorial::report
