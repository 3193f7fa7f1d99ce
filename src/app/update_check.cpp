#include "app/update_check.hpp"

#include "logs/ascii.hpp"

#include <QMetaObject>

#include <algorithm>
#include <exception>

#include "sources/http/http.hpp"

namespace vantorial::app {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

// The numbers of a version text without their leading zeros, or nothing.
std::optional<std::vector<std::string_view>> Numbers(std::string_view text) {
    text = Trim(text);
    if (text.empty()) return std::nullopt;
    std::vector<std::string_view> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        numbers.push_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

int CompareNumbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
    const auto x = Numbers(a), y = Numbers(b);
    if (!x || !y) return std::nullopt;
    const std::size_t n = std::max(x->size(), y->size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view p = i < x->size() ? (*x)[i] : "0", q = i < y->size() ? (*y)[i] : "0";
        if (const int c = CompareNumbers(p, q); c != 0) return c;
    }
    return 0;
}

std::vector<std::string> ScanVersionTags(std::string_view page) {
    static constexpr std::string_view kOpen = "<span id=\"version\"", kClose = "</span>";
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = logs::FindNoCase(page, kOpen, at)) != std::string_view::npos) {
        const std::size_t gt = page.find('>', at + kOpen.size());
        if (gt == std::string_view::npos) break;
        const std::size_t end = logs::FindNoCase(page, kClose, gt + 1);
        if (end == std::string_view::npos) break;
        found.emplace_back(page.substr(gt + 1, end - gt - 1));
        at = end + kClose.size();
    }
    return found;
}

UpdateCheckResult FetchUpdatePage(const std::string& url, const std::atomic<bool>& cancelled) {
    UpdateCheckResult result;
    result.url = http::RedactUrl(url);
    try {
        http::Options options;
        options.cancelled = [&cancelled] { return cancelled.load(); };
        http::Client client(options);
        http::Request request;
        request.url = url;
        std::string page;
        const http::Outcome out = client.fetchSmall(request, page, kUpdatePageCap);
        if (out.kind != http::ErrorKind::None) {
            result.failure = out.message;
        } else if (out.status != 200) {
            result.failure = "GET " + result.url + " answered HTTP " + std::to_string(out.status);
        } else {
            result.versions = ScanVersionTags(page);
            if (result.versions.empty())
                result.failure = "the page " + result.url + " has no <span id=\"version\"> tag";
        }
    } catch (const std::exception& e) {
        result.failure = std::string("GET ") + result.url + ": " + e.what();
    } catch (...) {
        result.failure = "GET " + result.url + ": an unknown error";
    }
    return result;
}

UpdateVerdict JudgeVersions(const std::vector<std::string>& versions, std::string_view own) {
    UpdateVerdict verdict;
    for (const std::string& v : versions) {
        const std::optional<int> c = CompareVersions(v, own);
        if (!c)
            verdict.unreadable.push_back(v);
        else if (*c > 0)
            verdict.newer = true;
    }
    return verdict;
}

UpdateCheck::UpdateCheck(QObject* parent) : QObject(parent) {}

UpdateCheck::~UpdateCheck() {
    cancelled_ = true;
    if (worker_.joinable()) worker_.join();
}

void UpdateCheck::start(const std::string& url) {
    if (worker_.joinable()) return;
    worker_ = std::thread([this, url] {
        UpdateCheckResult result = FetchUpdatePage(url, cancelled_);
        if (cancelled_) return;
        // Back on the object's thread; dropped with the object when it is gone first.
        QMetaObject::invokeMethod(
            this, [this, result = std::move(result)] { emit finished(result); }, Qt::QueuedConnection);
    });
}

}  // namespace vantorial::app
