// The main window's commands (Analyze, Cancel, About, Show error log, Add,
// Delete and Refresh of providers), the country table the countries question
// needs, and the update check's question.
#include "app/main_window.hpp"
#include "analysis/cluster_source.hpp"
#include "analysis/template_folder.hpp"

#include <QCollator>
#include <QFileInfo>
#include <QUrlQuery>
#include <QWebEngineView>

#include <cstdlib>

#include "analysis/analysis_run.hpp"
#include "app/about_box.hpp"
#include "app/error_log.hpp"
#include "app/provider_wizard.hpp"
#include "app/qt_text.hpp"
#include "app/update_check.hpp"
#include "logs/canonical.hpp"
#include "logs/country_sources.hpp"
#include "workspace/provider_commands.hpp"

namespace vantorial::app {

using workspace::TreeNode;

namespace {

constexpr const char* kNoAnalysisText = "Analysis is not available in this build.";
constexpr std::string_view kSelectEndpointText = analysis::kSelectEndpointFirst;

}  // namespace

void MainWindow::AnalyzeButtonClick() {
    TreeNode* node = focusedNode();
    if (!node || node->data.DefaultItemType != 0) {
        shell_.message(kSelectEndpointText);
        return;
    }
    setANode(node);
    if (!analyze_) {
        setStatusText(kNoAnalysisText);
        return;
    }
    runOperation([&] { analyze_(*node, context()); });
    // A report page that finished loading during the run belongs to the previous
    // analysis; this one's page loads now.
    loadEndPending_ = false;
}

void MainWindow::CancelButtonClick() { Cancel = true; }

void MainWindow::HelpButtonClick() { aboutForm_->showCentred(); }

void MainWindow::ShowErrorLogClick() {
    const QString path = Text(errorLog_->path());
    if (!QFileInfo::exists(path)) {
        shell_.message("Nothing has been recorded yet: there is no " + errorLog_->path() + ".");
        return;
    }
    shell_.openUrl(QUrl::fromLocalFile(path));
}

bool MainWindow::ensureCountryTable() {
    const std::string table = logs::CountryTablePath(session_.LogLocation());
    try {
        const std::string source = logs::EnsureCountryTable(
            session_.dataFolder(), table, analysis::FindCountryDataFolder(),
            [this](double) {
                context().pump();
                return !Cancel;
            },
            [this] { setStatusText("Building the country table..."); });
        if (!source.empty()) setStatusText(Text("Country table built from " + source));
        return true;
    } catch (const logs::CountryBuildCancelled&) {
        setStatusText(QString());
        return false;  // the run is being cancelled; it says so itself
    } catch (const std::exception& e) {
        setStatusText(QString());
        context().logError(std::string("Country table: ") + e.what());
        shell_.message(
            std::string("The countries report is not available: there is no country table (") + table +
            ") and none could be built: " + e.what() +
            "\nRun scripts/install-deps.sh and build again (the country data is installed with the program), or put an ip2nation.sql dump in " +
            session_.dataFolder() + ", then try again.");
        return false;
    }
}

bool MainWindow::updateCheckStarted() const { return updateCheck_ && updateCheck_->started(); }

void MainWindow::startUpdateCheck() {
    // Read here, on the window's thread: the worker never touches the environment.
    const char* set = std::getenv(kUpdateUrlVariable);
    updateUrl_ = set && *set ? set : kDefaultUpdateUrl;
    updateCheck_ = std::make_unique<UpdateCheck>();
    connect(updateCheck_.get(), &UpdateCheck::finished, this, &MainWindow::UpdateCheckFinished);
    try {
        updateCheck_->start(updateUrl_);
    } catch (const std::exception& e) {  // no thread to be had: the check is skipped
        context().logError(std::string("Update check: ") + e.what());
        updateCheck_.reset();
    }
}

void MainWindow::UpdateCheckFinished(const UpdateCheckResult& result) {
    // Failures are never shown; the error log keeps them.
    if (!result.failure.empty()) context().logError("Update check: " + result.failure);
    const UpdateVerdict verdict = JudgeVersions(result.versions, VersionText());
    // A page full of odd tags must not push everything else out of the log.
    constexpr std::size_t kShownTags = 3;
    for (std::size_t i = 0; i < verdict.unreadable.size() && i < kShownTags; ++i) {
        const std::string& text = verdict.unreadable[i];
        const std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        context().logError("Update check: the version \"" + shown + "\" on " + result.url + " is not a version number");
    }
    if (verdict.unreadable.size() > kShownTags)
        context().logError("Update check: " + std::to_string(verdict.unreadable.size() - kShownTags) +
                           " more version tags on " + result.url + " are not version numbers");
    if (!verdict.newer) {
        emit updateCheckDone();
        return;
    }
    // Asked once, however many tags say so; not in the middle of a command.
    updateQuestionPending_ = true;
    if (busy_ == 0) askUpdateQuestion();
}

void MainWindow::askUpdateQuestion() {
    if (!updateQuestionPending_ || busy_ > 0) return;
    updateQuestionPending_ = false;
    if (shutDown_ || closePending_) return;
    if (shell_.confirm(kUpdateQuestion)) {
        QUrl page(QString::fromStdString(updateUrl_));
        page.setUserInfo(QString());
        QUrlQuery query(page);
        query.addQueryItem("ref", "up");
        page.setQuery(query);
        shell_.openUrl(page);
    }
    emit updateCheckDone();
}

void MainWindow::AddProviderButtonClick() {
    if (busy_ > 0) return;
    // Window-modal and answered through `accepted`, so the event loop keeps running.
    providerForm_->open();
}

bool MainWindow::addProvider(const workspace::ProviderAccount& account) {
    bool added = false;
    runOperation([&] {
        std::vector<std::string> memo = providerForm_->prefixLines();
        QCollator collator(dates_.locale());
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        workspace::AddProviderEnv env;
        env.prefixMemo = &memo;
        env.compare = [&collator](std::string_view a, std::string_view b) {
            return collator.compare(Text(a), Text(b));
        };
        env.now = workspace::NowDateTime();
        env.loader = loader_;
        env.context = &context();
        const bool amazon = account.AccountType == workspace::kAmazonAccount;
        try {
            workspace::AddProviderCommand(session_.tree(), account, env);
        } catch (const std::exception& e) {
            if (amazon) providerForm_->setPrefixLines(memo);
            // Refused credentials, a missing bucket or no connection: the user is told, and
            // the wizard stays open for another try.
            shell_.message(std::string("The endpoints of the new provider could not be listed: ") + e.what());
            throw;
        }
        if (amazon) providerForm_->setPrefixLines(memo);
        added = true;
    });
    return added;
}

void MainWindow::DeleteProviderButtonClick() {
    if (busy_ > 0) return;
    TreeNode* node = focusedNode();
    if (!node) return;
    setStatusText(QString());
    workspace::DeleteProviderCommand(
        session_.tree(), node, session_.LogLocation(), context(),
        [this](const std::string& folder) { shell_.openUrl(QUrl::fromLocalFile(Text(folder))); });
    // The report of a deleted endpoint goes with it.
    if (!ANode() && browser_->url() != QUrl("about:blank")) loadUrl(QUrl("about:blank"));
}

void MainWindow::RefreshEndpointsButtonClick() {
    if (busy_ > 0) return;
    TreeNode* node = focusedNode();
    if (!node) return;
    runOperation([&] {
        try {
            workspace::RefreshEndpointsCommand(session_.tree(), node, loader_, context());
        } catch (const std::exception& e) {
            shell_.message(std::string("The endpoints could not be listed: ") + e.what());
            throw;
        }
    });
}

// The endpoint's report reads from a ClickHouse cluster its records were loaded
// into (vantorial-cli cluster load), or, with an empty address, from its log.
void MainWindow::ClusterSourceClick() {
    TreeNode* node = focusedNode();
    if (!node || node->data.DefaultItemType != 0) {
        shell_.message(kSelectEndpointText);
        return;
    }
    const std::string name = analysis::ReportSourceOf(*node, session_.LogLocation()).EndpointName;
    analysis::ClusterSource source = analysis::ClusterSourceOf(session_.settings(), name);
    const auto url = shell_.askText("Report from Cluster",
                                    "ClickHouse server (http://host:port), empty for the local log:", Text(source.url));
    if (!url) return;
    source.url = url->trimmed().toStdString();
    if (source.set()) {
        const auto table = shell_.askText("Report from Cluster", "Table:", Text(source.table));
        if (!table) return;
        source.table = table->trimmed().toStdString();
    }
    analysis::SetClusterSource(session_.settings(), name, source);
    setStatusText(Text(source.set() ? "The report of " + name + " reads from " + source.url
                                    : "The report of " + name + " reads its local log"));
}

}  // namespace vantorial::app
