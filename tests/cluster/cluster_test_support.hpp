// What the cluster tests share: a fresh folder, a started pair with the tables
// created, a report host over any query runner, and a generated log whose
// values provoke what the cluster must get right (NULLs, ties, hostile text).
#pragma once

#include "clickhouse_peer.hpp"
#include "cluster/clickhouse.hpp"
#include "cluster/schema.hpp"
#include "logs/operation_context.hpp"
#include "report/report_host.hpp"
#include "../support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace clustertest {

namespace fs = std::filesystem;
using namespace vantorial;

// A test's own new, empty folder (mkdtemp), removed at the end, with the
// checked writes these tests make into it.
class TempDir {
public:
    fs::path path(const std::string& name) const { return dir_.path / name; }
    std::string write(const std::string& name, const std::string& text) const {
        clusterpeer::WriteText(dir_.path / name, text);
        return (dir_.path / name).string();
    }
    const fs::path& root() const { return dir_.path; }

private:
    test::TempDir dir_{"vantorial-cluster"};
};

//! Creates the tables of `table` on both servers of the pair.
inline void CreateTables(const clusterpeer::Pair& pair, const std::string& table) {
    const auto statements = cluster::CreateStatements(cluster::NamesOf(table), clusterpeer::Pair::kCluster);
    for (int i = 0; i < 2; ++i) {
        cluster::ClickHouse ch(pair.url(i));
        for (const auto& s : statements) ch.execute(s);
    }
}

class RunnerHost : public report::ReportHost {
public:
    explicit RunnerHost(query::QueryRunner& runner) : runner_(runner) {}
    bool cancelled() const override { return false; }
    void clearCancel() override {}
    query::QueryRunner& queryRunner() override { return runner_; }

private:
    query::QueryRunner& runner_;
};

//! A context for loads: cancels itself after `cancelAfter` progress reports (-1: never).
class LoadContext : public FlagContext {
public:
    explicit LoadContext(int cancelAfter = -1) : left_(cancelAfter) {}
    void status(std::string_view) override {}
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view) override {}
    void progress(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override {
        if (left_ >= 0 && left_-- == 0) requestCancel();
    }

private:
    int left_;
};

inline const char* kFields =
    "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes cs(User-Agent) "
    "cs(Cookie) cs(Referrer) c-country x-edge-location x-edge-result-type";

//! `lines` records of a CloudFront-like layout, with a seed of its own. Values
//! repeat a lot (ties), "-" stands in every column now and then, and some text
//! is hostile to SQL and TSV (quotes, backslashes, escapes).
inline std::string GeneratedLog(int lines, unsigned seed, bool header = true) {
    std::mt19937 rng(seed);
    auto pick = [&](std::initializer_list<const char*> items) {
        std::vector<const char*> v(items);
        return std::string(v[rng() % v.size()]);
    };
    std::string log;
    if (header) log = std::string("#Version: 1.0\r\n") + kFields + "\r\n";
    for (int i = 0; i < lines; ++i) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "2014-10-%02d", int(rng() % 20) + 1);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(rng() % 24), int(rng() % 60), int(rng() % 60));
        std::vector<std::string> v = {
            rng() % 200 == 0 ? "-" : date,
            rng() % 200 == 0 ? "-" : time,
            rng() % 100 == 0 ? "-" : "10.0." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 15),
            pick({"-", "-", "-", "alice", "bob", "o'brien", "back\\slash"}),
            pick({"GET", "GET", "GET", "POST", "HEAD", "-"}),
            "/" + pick({"a", "b", "docs", "img", "x.y", "q'uote", "b\\s"}) + "/" + std::to_string(rng() % 20) +
                pick({".html", ".png", ".css", "", ".js", ".PNG", ".", ".tar.gz", "\\"}),
            pick({"-", "-", "q=1", "id=7&x=2", "a='1'--", "%0A%09", "\\N", "p=\\'"}),
            pick({"200", "200", "200", "200", "304", "404", "206", "199", "500", "-", "0"}),
            rng() % 10 == 0 ? "-" : std::to_string(rng() % 3000000),
            pick({"-", "Mozilla/5.0+(Windows+NT+6.1;+WOW64)+Chrome/38.0+Safari/537.36",
                  "Mozilla/5.0+(Windows+NT+6.1;+Windows+NT+6.1)", "Mozilla/5.0+(X11;+Linux)+Firefox/32.0",
                  "Mozilla/5.0+(Linux;+Android+4.4)+Chrome/30.0", "Opera/9.80+(Macintosh)+Presto",
                  "Mozilla/4.0+(compatible;+MSIE+8.0;+Windows+NT+5.1)", "bot+bot+bot+bot",
                  "Googlebot/2.1+(+http://www.google.com/bot.html)", "Mozilla/5.0+(iPhone;+Mac+OS+X)+Safari/604.1",
                  "Firefox/1+Firefox/2+Linux", "Mozilla/3.0+(compatible;+Indy+Library)", "');DROP+TABLE+access;--",
                  "MOZILLA/5.0+(WINDOWS+NT+6.3)+UCBrowser"}),
            pick({"-", "REST.GET.OBJECT", "REST.PUT.OBJECT", "REST.GET.BUCKET", "rest.get.object"}),
            pick({"-", "http://example.com/", "http://other.example/page", "http://x/'\\"}),
            pick({"Australia", "United+States", "Other", "Germany", "-"}),
            pick({"-", "LHR5", "FRA2", "IAD12"}),
            pick({"Hit", "Miss", "RefreshHit", "Error", "-"}),
        };
        for (std::size_t k = 0; k < v.size(); ++k) log += (k ? " " : "") + v[k];
        log += "\r\n";
        // Lines the engine skips, which the cluster must skip too.
        if (rng() % 500 == 0) log += "2014-10-02 10:00:00 too few values\r\n";
        if (rng() % 500 == 0) log += v[0] + " " + v[1] + " 10.0.0.1 - GET /bad - abc 1 - - - - - -\r\n";
    }
    return log;
}

//! Report URL query parts: date ranges (valid, reversed, text, empty) and every
//! filter, hostile values included.
inline std::vector<std::string> ReportParams() {
    const std::vector<std::string> ranges = {"d1=2014-10-01&d2=2014-10-20", "d1=2014-10-03&d2=2014-10-12",
                                             "d1=2014-10-12&d2=2014-10-03", "d1=abc&d2=zzz", "d1=&d2="};
    const std::vector<std::string> filters = {
        "",
        "&url=%2Fa%2F1.html",
        "&filetype=png",
        "&query=q%3D1",
        "&referrer=http%3A%2F%2Fexample.com%2F",
        "&visitor=10.0.1.2",
        "&country=United%20States",
        "&os=Windows%207",
        "&agent=Opera%2F9.80%20(Macintosh)%20Presto",
        "&method=POST",
        "&status=404",
        "&status=abc",
        "&user=o'brien",
        "&edgeloc=LHR5",
        "&edgeres=Hit&method=GET",
        "&url=%2Fq'uote%2F3.css",
        "&url=%27)%3BDROP%20TABLE%20access%3B--",
        "&query=%5CN",
        "&referrer=http%3A%2F%2Fx%2F'%5C",
    };
    std::vector<std::string> out;
    for (const auto& r : ranges) out.push_back(r);
    for (std::size_t f = 1; f < filters.size(); ++f) out.push_back(ranges[1] + filters[f]);
    out.push_back(ranges[3] + "&status=404");
    return out;
}

}  // namespace clustertest
