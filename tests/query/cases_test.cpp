// Runs the plain-text query cases of tests/fixtures/query/cases/*.case. A file
// holds cases, each starting with "== name", then "query:" (the text may go on
// over the following lines), optionally "input: csv", then either "expect:"
// followed by the result as CSV (header line first, values rendered as the
// report renders them) or "error:" followed by the expected message. In the
// query, $FIXTURES stands for the folder of the query fixtures.
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantorial::query {
namespace {

// One case as read from a file: exactly one of error and expect must end up non-empty, and format
// stays W3C unless an "input:" line names csv.
struct Case {
    std::string file, name, query, error;
    InputFormat format = InputFormat::W3C;
    std::vector<std::string> expect;
};

// Quotes a value only when it holds a comma, quote, CR or LF, doubling each quote inside, so a"b,c
// becomes "a""b,c" while plain values pass through unchanged, matching how the expected CSV lines
// are written.
std::string csvField(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::vector<Case> loadCases() {
    std::vector<Case> cases;
    std::string dir = test::fixture("cases");
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".case") files.push_back(e.path());
    // Sorting the paths makes case order independent of the order the directory listing returns.
    std::sort(files.begin(), files.end());
    for (auto& path : files) {
        std::ifstream in(path);
        std::string line;
        // Which section the following unlabelled lines belong to: more query text, expected rows,
        // or neither.
        enum { None, Query, Expect } mode = None;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A "== " line opens a new case and ends whatever section was open.
            if (line.rfind("== ", 0) == 0) {
                cases.push_back(Case{path.filename().string(), line.substr(3), "", "", InputFormat::W3C, {}});
                mode = None;
                continue;
            }
            // Lines before the first case are ignored; blank and '#' lines are skipped everywhere
            // except inside expect:, where a '#' line counts as an expected row.
            if (cases.empty() || (mode != Expect && (line.empty() || line[0] == '#'))) continue;
            Case& c = cases.back();
            if (line.rfind("query:", 0) == 0) {
                c.query = line.substr(6);
                mode = Query;
            } else if (line.rfind("input:", 0) == 0) {
                // Any input line containing "csv" selects CSV; anything else falls back to W3C.
                c.format = line.find("csv") != std::string::npos ? InputFormat::CSV : InputFormat::W3C;
                mode = None;
            } else if (line.rfind("error:", 0) == 0) {
                c.error = line.substr(line.find_first_not_of(' ', 6));
                mode = None;
            } else if (line == "expect:") {
                mode = Expect;
            } else if (mode == Query) {
                c.query += "\n" + line;
            } else if (mode == Expect) {
                if (!line.empty()) c.expect.push_back(line);
            }
        }
    }
    // Substitution runs after every file is read, in both the query and the expected error, so
    // error messages may name fixture paths too.
    for (auto& c : cases) {
        for (std::string* text : {&c.query, &c.error})
            for (auto at = text->find("$FIXTURES"); at != std::string::npos; at = text->find("$FIXTURES"))
                text->replace(at, 9, std::string(VANTORIAL_FIXTURES) + "/query");
        // The text after "query:" usually starts with a space; leading spaces are dropped, and an
        // all-space query becomes empty and fails the check below.
        auto b = c.query.find_first_not_of(' ');
        c.query = b == std::string::npos ? "" : c.query.substr(b);
    }
    return cases;
}

TEST(QueryCases, AllCaseFiles) {
    auto cases = loadCases();
    // Guards against a missing or empty fixture folder silently passing with no cases.
    ASSERT_GE(cases.size(), 10u);
    for (auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.name);
        ASSERT_FALSE(c.query.empty());
        ASSERT_TRUE(c.error.empty() != c.expect.empty()) << "a case needs either expect: or error:";
        std::vector<std::string> got;
        try {
            std::vector<std::string> names;
            // names receives the result's column names, which become the CSV header line compared
            // first.
            auto rows = test::run(c.query, c.format, &names);
            std::string header;
            for (std::size_t k = 0; k < names.size(); ++k) header += (k ? "," : "") + csvField(names[k]);
            got.push_back(header);
            for (auto& r : rows) {
                std::string l;
                for (std::size_t k = 0; k < r.size(); ++k) l += (k ? "," : "") + csvField(r[k]);
                got.push_back(l);
            }
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            continue;
        }
        // A query that ran without error fails when the case expected one.
        EXPECT_TRUE(c.error.empty()) << "expected the error " << c.error;
        EXPECT_EQ(got, c.expect);
    }
}

}  // namespace
}  // namespace vantorial::query
