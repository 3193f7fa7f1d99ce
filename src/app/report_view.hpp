// The report inside the window. When a report URL has loaded in the browser,
// or the page has changed its address in place (a click in the report uses
// history.pushState, and back and forward return to such addresses), the page
// builder makes the script for that URL from the analysed endpoint's combined
// log, the page runs it and the window shows the report tab. So every click
// comes back through here, without loading the page again.
#pragma once

#include <QElapsedTimer>
#include <QUrl>

#include "report/answer_cache.hpp"
#include "report/report_host.hpp"

#include <memory>
#include <string>

namespace vantorial::app {

class MainWindow;

class ReportView : public report::ReportHost {
public:
    explicit ReportView(MainWindow& window) : window_(window) {}

    //! Builds and shows the page of `url`, which the browser's main frame has just
    //! loaded, for the window's analysed endpoint (which must exist). Throws what the
    //! builder throws; the page is then left as it is.
    void loadEnd(const QUrl& url);

    // The builder's view of the window.
    bool cancelled() const override;
    void clearCancel() override;
    void pump() override;
    void setBusyCursor(bool busy) override;
    void loadAboutBlank() override;
    //! The analysed endpoint's cluster when one is set for it, else the local engine.
    query::QueryRunner& queryRunner() override;

private:
    std::unique_ptr<report::AnswerCache> answers_;  // pages built from the local log
    std::unique_ptr<query::QueryRunner> cluster_;
    std::string clusterKey_;  // URL, table and endpoint of cluster_
    MainWindow& window_;
    QElapsedTimer sincePump_;
    bool leaving_ = false;
    bool cursorSet_ = false;
    unsigned runs_ = 0;  // pages handed to the browser
};

}  // namespace vantorial::app
