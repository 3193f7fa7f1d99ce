// The update check: on the main window's first showing the download page is
// fetched on a worker thread through the HTTP layer, so that the window never
// waits for it; the versions found in the page come back to the window's thread,
// which asks the user when one is newer than the program.
//
// The page says its version in `<span id="version">TEXT</span>`; further
// attributes may follow the id, and every such tag of the page counts.
// Versions are compared number by number ("1.10" is newer than "1.2", and
// newer than "1.1"); a missing number counts as 0, so "1.1" equals "1.1.0".
#pragma once

#include <QObject>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorial::app {

//! The maker's download page, unless "VANTORIAL_UPDATE_URL" names another one.
inline constexpr const char* kDefaultUpdateUrl = "https://www.vantorial.com/download/";
inline constexpr const char* kUpdateUrlVariable = "VANTORIAL_UPDATE_URL";
inline constexpr const char* kUpdateQuestion =
    "A new version of Vantorial is now available. Do you want to download it now?";
//! A download page is a small document; a larger answer is not read further.
inline constexpr std::size_t kUpdatePageCap = 1u << 20;

//! Compares two version texts: digits separated by single dots, surrounding
//! white space allowed. Negative when `a` is older than `b`, 0 when equal,
//! positive when newer; nothing when either does not read as a version. Numbers
//! of any length compare by value.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

//! The text of every `<span id="version"...>TEXT</span>` of `page`, in page
//! order: the text starts after the first ">" that follows the tag's opening and
//! ends before the next "</span>". Tag names and the attribute match in any
//! letter case.
std::vector<std::string> ScanVersionTags(std::string_view page);

//! What one check found.
struct UpdateCheckResult {
    std::string url;                    //!< the address fetched (may be shown: no secrets in it)
    std::vector<std::string> versions;  //!< the texts of the version tags
    std::string failure;                //!< why the page could not be had; empty when it was
};

//! Fetches `url` (at most kUpdatePageCap bytes of body, status 200 only) and scans
//! it. Blocks; `cancelled` is asked during the transfer. Never throws.
UpdateCheckResult FetchUpdatePage(const std::string& url, const std::atomic<bool>& cancelled);

//! The decision taken on the window's thread: whether any of the page's versions
//! is newer than `own`, and the texts that did not read as versions.
struct UpdateVerdict {
    bool newer = false;
    std::vector<std::string> unreadable;
};
UpdateVerdict JudgeVersions(const std::vector<std::string>& versions, std::string_view own);

//! One check in the background. `finished` is emitted on the thread that owns
//! the object once the page was fetched (or failed). Destroying the object
//! cancels a running fetch and waits for its thread to end.
class UpdateCheck : public QObject {
    Q_OBJECT
public:
    explicit UpdateCheck(QObject* parent = nullptr);
    ~UpdateCheck() override;

    //! Starts fetching `url` on a worker thread; once per object.
    void start(const std::string& url);
    bool started() const { return worker_.joinable(); }

signals:
    void finished(const vantorial::app::UpdateCheckResult& result);

private:
    std::thread worker_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace vantorial::app
