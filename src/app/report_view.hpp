// The report inside the window. When a report URL has loaded in the browser,
// or the page has changed its address in place (a click in the report uses
// history.pushState, and back and forward return to such addresses), the page
// builder makes the script for that URL from the analysed endpoint's combined
// log, the page runs it and the window shows the report tab. So every click
// comes back through here, without loading the page again.
//
// The builder runs on a thread of its own, started as soon as the address has
// changed: the window's thread, which is also the browser's, stays free for
// the page while it clears the page before and draws its progress, and the
// script is handed over the moment it is built.
//
// With kept answers on, once a page is drawn and nothing else has been asked
// for a moment, the menu's next pages are built on a thread of low priority
// into the kept answers (VANTORIAL_PREFETCH=0: never). A click cancels that
// and never waits for it: its own build starts at once beside the remains.
//
// The view knows the window only through `ReportViewHost`, what it needs of
// it; the main window implements that.
#pragma once

#include <QElapsedTimer>
#include <QUrl>

#include "analysis/analysis_run.hpp"
#include "report/answer_cache.hpp"
#include "query/query_runner.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QObject;
class QTimer;
class QWebEnginePage;

namespace vantorial::workspace {
class TreeNode;
class XmlSettings;
}  // namespace vantorial::workspace

namespace vantorial::app {

//! What the report view needs of the window that shows it. Called on the
//! window's thread, except `cancelFlag`, which the build thread reads and clears too.
class ReportViewHost {
public:
    //! The endpoint of the latest analysis, whose log the pages are built from; null before one.
    virtual workspace::TreeNode* analysedEndpoint() const = 0;
    //! The folder of the logs (`LogLocation`).
    virtual const std::string& logLocation() const = 0;
    //! The settings an endpoint's cluster source is read from.
    virtual const workspace::XmlSettings& settings() = 0;
    //! Cancel request of the running operation; a build stops at its next row once it is set.
    virtual std::atomic<bool>& cancelFlag() = 0;
    //! An operation (a command, or a page being built) is running.
    virtual bool busy() const = 0;
    //! The window was asked to close while an operation ran.
    virtual bool closing() const = 0;
    //! Starts an operation that ends with `endOperation`, after the call that
    //! started it has returned: commands that would start another are disabled meanwhile.
    virtual void beginOperation() = 0;
    virtual void endOperation() = 0;
    //! Runs `body` as one operation; an error it throws ends it as a failed command's does
    //! (told in the status bar and the error log).
    virtual void runOperation(const std::function<void()>& body) = 0;
    //! The page of the report browser.
    virtual QWebEnginePage* reportPage() const = 0;
    //! Loads `url` into the browser's main frame; its load end builds the report page.
    virtual void loadUrl(const QUrl& url) = 0;
    //! Shows the report browser's tab.
    virtual void showReportPage() = 0;

protected:
    ReportViewHost() = default;
    ReportViewHost(const ReportViewHost&) = default;
    ReportViewHost& operator=(const ReportViewHost&) = default;
    ~ReportViewHost() = default;
};

class ReportView {
public:
    explicit ReportView(ReportViewHost& host);
    ~ReportView();

    //! Shows the page of `url`, which the browser's main frame has just loaded,
    //! for the window's analysed endpoint (which must exist). A page kept from
    //! before is shown at once; any other is built on the build thread and shown
    //! when built, the window's operation lasting until then (a failure of the
    //! build then ends it as a failed command does, the page left as it is).
    //! Throws what looking up the endpoint's source throws.
    void loadEnd(const QUrl& url);

    //! Cancels a build on its way and waits for it; nothing is shown after.
    void stop();
    //! The browser has loaded `url` while a build may be on its way: a build of
    //! another page stops at its next row (a cluster's query at once), and is
    //! neither shown, kept nor told as failed; the window builds `url` next.
    void supersede(const QUrl& url);
    //! Stops building pages ahead (they stop at their next row) until a page is drawn again.
    void cancelPrefetch();

private:
    class BuildHost;
    class PrefetchHost;
    struct Build;
    void startBuild(const std::shared_ptr<Build>& build, const analysis::ReportSource& source,
                    query::QueryRunner* runner);
    //! On the window's thread once the build thread has ended.
    void finish(const std::shared_ptr<Build>& build);
    void show(const QUrl& url, const std::string& script, bool fromKept, qint64 buildMs);
    void setBusyCursor(bool busy);
    //! Builds, off the window's thread, the menu pages after the one of `url`
    //! that are not kept yet, while the page of `url` stays shown and idle.
    void prefetch(const QUrl& url);
    //! The analysed endpoint's cluster when one is set for it; null for the local engine.
    query::QueryRunner* clusterRunner();

    std::unique_ptr<report::AnswerCache> answers_;  // pages built from the local log
    std::unique_ptr<query::QueryRunner> cluster_;
    std::string clusterKey_;  // URL, table and endpoint of cluster_
    ReportViewHost& host_;
    std::thread worker_;
    std::unique_ptr<QObject> guard_;  // the build thread's call back dies with it
    std::atomic<bool> stop_{false};
    std::shared_ptr<Build> running_;       // the build on its way, from loadEnd to finish
    std::atomic<bool> superseded_{false};  // a newer page has loaded meanwhile
    std::thread prefetcher_;
    std::atomic<bool> prefetchCancel_{false};
    std::atomic<bool> prefetchDone_{true};
    std::unique_ptr<QTimer> idle_;  // started when a page is drawn; its end starts the prefetch
    QUrl drawn_;                    // the page drawn last
    bool cursorSet_ = false;
    unsigned runs_ = 0;  // pages handed to the browser
};

}  // namespace vantorial::app
