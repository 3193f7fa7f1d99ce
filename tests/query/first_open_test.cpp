// A first open of a log: its lines cut into fields the same way whichever way
// the processor allows, and its columns file written after the first answers
// (complete, the same bytes as when written before them, or no file at all).
#include "catalogue.hpp"
#include "query/column_cache.hpp"
#include "query/column_store.hpp"
#include "query/field_cut.hpp"
#include "query/table.hpp"
#include "columns_file_util.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantorial::query {
namespace {

namespace fs = std::filesystem;
namespace cat = catalogue;

using Fields = std::vector<std::string>;

// Cuts `line` with `path`, the line placed so that it ends where a page that
// cannot be read begins: a read past its end faults. With `after`, those
// bytes follow the line (before the page end) and may be read, but are not
// part of it.
Fields cutAtPageEnd(CutPath path, const std::string& text, std::size_t max, std::size_t* count = nullptr,
                    const std::string& after = "") {
    const std::string line = text + after;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (line.size() + page - 1) / page + 1;
    void* m = ::mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    char* guard = static_cast<char*>(m) + pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    char* b = guard - line.size();
    std::copy(line.begin(), line.end(), b);
    std::vector<FieldCut> out(max + 1);
    const std::size_t n = CutFieldsWith(path, b, b + text.size(), b + line.size(), out.data(), max);
    Fields fields;
    for (std::size_t k = 0; k < std::min(n, max); ++k) fields.emplace_back(out[k].p, out[k].n);
    ::munmap(m, (pages + 1) * page);
    if (count) *count = n;
    return fields;
}

std::vector<CutPath> paths() {
    std::vector<CutPath> p{CutPath::Scalar};
    if (CutPathAvailable(CutPath::Avx2)) p.push_back(CutPath::Avx2);
    return p;
}

TEST(FieldCut, AwkwardLinesGiveTheSameFieldsEitherWay) {
    const std::string x63(63, 'x'), x64(64, 'y'), long1(1000, 'z');
    struct Case {
        std::string line;
        Fields fields;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"   \t ", {}},
        {"a", {"a"}},
        {"a b\tc", {"a", "b", "c"}},
        {"  a  \t\t b  ", {"a", "b"}},
        {"\"quoted text\" x", {"\"quoted", "text\"", "x"}},
        {"a\rb c", {"a\rb", "c"}},           // a carriage return inside a field is kept
        {"a \r\rb c\r", {"a", "b", "c\r"}},  // and skipped where a field starts
        {"\r \r", {}},
        {"a b\r", {"a", "b\r"}},
        {x63 + " b", {x63, "b"}},  // a separator on a block's last byte
        {x64 + " b", {x64, "b"}},  // on the next block's first byte
        {x63, {x63}},
        {x64, {x64}},  // a field ending with the block
        {std::string(64, ' ') + "q", {"q"}},
        {x63 + "\t" + x64 + " " + long1, {x63, x64, long1}},
        {"a " + std::string(130, '\t') + "b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        for (CutPath p : paths()) {
            SCOPED_TRACE(p == CutPath::Scalar ? "scalar" : "avx2");
            std::size_t n = 0;
            EXPECT_EQ(cutAtPageEnd(p, c.line, 16, &n), c.fields);
            EXPECT_EQ(n, c.fields.size());
            // Readable bytes after the line (the next lines of a buffer) are no part of it.
            for (const std::string& after : {std::string("\nnext line"), "x\r\t" + std::string(70, 'w')}) {
                EXPECT_EQ(cutAtPageEnd(p, c.line, 16, &n, after), c.fields);
                EXPECT_EQ(n, c.fields.size());
            }
        }
    }
    // More fields than asked for: max + 1, whichever block the extra one is in.
    for (CutPath p : paths()) {
        std::size_t n = 0;
        EXPECT_EQ(cutAtPageEnd(p, "a b c d", 3, &n), (Fields{"a", "b", "c"}));
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(cutAtPageEnd(p, x64 + " " + x64 + " " + x64 + " a", 3, &n).size(), 3u);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(cutAtPageEnd(p, "a b", 0, &n), Fields{});
        EXPECT_EQ(n, 1u);
    }
}

TEST(FieldCut, RandomLinesGiveTheSameFieldsEitherWay) {
    if (!CutPathAvailable(CutPath::Avx2)) GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 rng(2026);
    const char alphabet[] = {' ', ' ', '\t', '\r', 'a', 'b', '"', '-', '\n'};
    for (int i = 0; i < 20000; ++i) {
        std::string line(rng() % 300, ' ');
        for (char& ch : line) ch = alphabet[rng() % sizeof alphabet];
        const std::size_t max = rng() % 40;
        std::size_t ns = 0, na = 0;
        const std::string after(rng() % 80, alphabet[rng() % sizeof alphabet]);
        const Fields s = cutAtPageEnd(CutPath::Scalar, line, max, &ns);
        const Fields a = cutAtPageEnd(CutPath::Avx2, line, max, &na, after);
        ASSERT_EQ(s, a) << ::testing::PrintToString(line) << " max " << max;
        ASSERT_EQ(ns, na) << ::testing::PrintToString(line) << " max " << max;
    }
}

// Every row of every column as text, and the lines skipped.
std::pair<std::vector<Fields>, std::uint64_t> contents(const Table& t) {
    std::vector<Fields> cols;
    for (const Column& c : t.columns) {
        Fields col{c.name};
        for (std::size_t r = 0; r < t.rows; ++r) col.emplace_back(c.dict.text(c.codes[r]));
        cols.push_back(std::move(col));
    }
    return {cols, t.skipped};
}

// A log with the lines the cutter finds awkward: tabs, quotes, CR LF and bare
// LF, missing and extra fields, fields across 64-byte blocks, an over-long line.
std::string awkwardLog() {
    std::string log = "#Version: 1.0\n#Fields: date time c-ip cs-uri-stem sc-status cs(User-Agent)\n";
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string agent = std::string(rng() % 90, 'A') + "\"q\"";
        std::string line = "2014-10-0" + std::to_string(i % 9 + 1) + (i % 5 ? " " : "\t") + "10:00:0" +
                           std::to_string(i % 10) + "  10.0.0." + std::to_string(rng() % 300) + " /p/" +
                           std::string(rng() % 70, 'p') + " 200\t" + agent;
        if (i % 97 == 0) line += " extra";
        if (i % 89 == 0) line = line.substr(0, line.rfind(' '));
        line += i % 3 ? "\r\n" : "\n";
        log += line;
    }
    log += std::string(2u << 20, 'L') + "\n";
    log += "2014-10-09 10:00:00 1.2.3.4 /last 404 end";  // no line end
    return log;
}

TEST(FieldCut, LogParsesToTheSameColumnsEitherWay) {
    test::TempDir dir;
    const std::string log = dir.write("awkward.log", awkwardLog());
    const CutPath was = ActiveCutPath();
    std::vector<std::pair<std::vector<Fields>, std::uint64_t>> got;
    for (CutPath p : paths()) {
        ForceCutPath(p);
        got.push_back(contents(*readW3CLog(log)));
    }
    ForceCutPath(was);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].first.size(), 6u);
    EXPECT_GT(got[0].first[0].size(), 2900u);
    EXPECT_GT(got[0].second, 30u);  // extra and missing fields, the over-long line
    for (std::size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k], got[0]);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string makeLog(int n) {
    std::mt19937 rng(11);
    std::string log = test::kHeader;
    for (int i = 0; i < n; ++i)
        log += test::record("2014-10-0" + std::to_string(rng() % 9 + 1), "1" + std::to_string(rng() % 10) + ":00:00",
                            "10.0." + std::to_string(rng() % 40) + "." + std::to_string(rng() % 250),
                            "/p/" + std::to_string(rng() % 700), i % 11 ? "200" : "404", std::to_string(rng() % 90000),
                            "agent+" + std::to_string(rng() % 20));
    return log;
}

std::vector<test::Rows> answers(const std::string& log) {
    const std::string all = cat::filterClause("1900-01-01", "2999-12-31");
    std::vector<test::Rows> out;
    for (const auto& q : {cat::summary(log, all), cat::timeQuery(log, all, 86400, false), cat::urls(log, all)})
        out.push_back(test::run(q));
    return out;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class BackgroundColumnsFile : public test::ColumnsFileTest {
protected:
    static std::vector<test::Rows> parsedAnswers(const std::string& log) {
        return test::ParsedOnly([&] { return answers(log); });
    }
    static bool mapped(const std::string& log) { return test::Mapped(log); }
    test::TempDir dir;
};

TEST_F(BackgroundColumnsFile, WrittenAfterTheAnswersAsItIsBeforeThem) {
    const std::string log = dir.write("combined.log", makeLog(20000));
    const auto expected = parsedAnswers(log);

    // Written before the answers: the file to compare with.
    EXPECT_EQ(answers(log), expected);
    const std::string before = readAll(ColumnsPathFor(log));
    ASSERT_FALSE(before.empty());
    fs::remove(ColumnsPathFor(log));
    ClearColumnCache();

    SetColumnFileWrites(ColumnFileWrites::Background);
    EXPECT_EQ(answers(log), expected);
    WaitForColumnFiles();
    EXPECT_EQ(readAll(ColumnsPathFor(log)), before);
    EXPECT_TRUE(mapped(log));  // the cache took the written file in place of the parsed columns
    EXPECT_EQ(answers(log), expected);
    EXPECT_TRUE(notices.empty()) << notices.front();
    EXPECT_EQ(namesIn(dir.path("")), (std::vector<std::string>{"combined.log", "combined.log.columns"}));
}

TEST_F(BackgroundColumnsFile, OpenedAgainWhileWrittenWaitsForTheFile) {
    const std::string log = dir.write("combined.log", makeLog(20000));
    const auto expected = parsedAnswers(log);
    SetColumnFileWrites(ColumnFileWrites::Background);
    EXPECT_EQ(answers(log), expected);
    ClearColumnCache();  // dropped while its file may still be being written
    EXPECT_TRUE(mapped(log));
    EXPECT_EQ(answers(log), expected);
}

TEST_F(BackgroundColumnsFile, FailedWriteLeavesNoFileAndTheAnswers) {
    const std::string log = dir.write("combined.log", makeLog(20000));
    const auto expected = parsedAnswers(log);
    // A file of that name that is not a columns file is refused, and kept.
    dir.write("combined.log.columns", "user notes");
    SetColumnFileWrites(ColumnFileWrites::Background);
    EXPECT_EQ(answers(log), expected);
    WaitForColumnFiles();
    EXPECT_EQ(readAll(ColumnsPathFor(log)), "user notes");
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().find("not replacing '" + ColumnsPathFor(log)), std::string::npos) << notices.back();
    EXPECT_EQ(answers(log), expected);
    fs::remove(ColumnsPathFor(log));

    // A write that fails part way (the file size limit reached): no file, no
    // temporary file, the answers unchanged. In a child, whose limit ends with it.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            ClearColumnCache();
            notices.clear();
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = 64 * 1024;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
            if (answers(log) != expected) std::_Exit(3);
            WaitForColumnFiles();
            if (notices.size() != 1 || notices[0].find(ColumnsPathFor(log)) == std::string::npos) std::_Exit(4);
            if (namesIn(dir.path("")) != std::vector<std::string>{"combined.log"}) std::_Exit(5);
            if (answers(log) != expected) std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(namesIn(dir.path("")), (std::vector<std::string>{"combined.log"}));
}

// A log whose typed fields hold values a reader refuses (a bad date, time or
// number, so that the line is skipped), dashes, too few fields, and a second
// layout with a new typed field and repeated names. Sized so that two
// threads read it, the layout changing in the second's part.
std::string hostileLog() {
    std::mt19937 rng(5);
    std::string log = "#Version: 1.0\n#Fields: date time c-ip cs-uri-stem sc-status sc-bytes cs(User-Agent)\n";
    auto line = [&](int i) {
        return "2014-10-0" + std::to_string(i % 9 + 1) + " 1" + std::to_string(i % 10) + ":00:0" +
               std::to_string(i % 7) + " 10.0." + std::to_string(rng() % 50) + "." + std::to_string(rng() % 250) +
               " /p/" + std::to_string(rng() % 900) + " " + (i % 13 ? "200" : "404") + " " +
               std::to_string(rng() % 90000) + " agent+" + std::to_string(rng() % 30) + "+" + std::string(40, 'a');
    };
    const std::vector<std::string> refused = {
        "2014-10-0x 10:00:00 1.2.3.4 /bad-date 200 10 agent",
        "2014-10-01 25:00:00 1.2.3.4 /bad-time 200 10 agent",
        "2014-10-01 10:00:00 1.2.3.4 /bad-bytes 200 lots agent",
        "2014-10-01 10:00:00 1.2.3.4 /too-few 200",
    };
    for (int i = 0; i < 40000; ++i) {
        log += line(i) + "\n";
        if (i % 5000 == 17) log += refused[std::size_t(i / 5000) % refused.size()] + "\n";
    }
    log += "- - 1.2.3.4 /dashes - - -\n";
    log += "#Fields: date time time-taken c-ip cs-uri-stem cs-uri-stem sc-status sc-status cs(Referer)\n";
    for (int i = 0; i < 30000; ++i)
        log += "2014-10-09 11:00:00 " + std::to_string(rng() % 900) + " 10.1.0." + std::to_string(rng() % 250) +
               " /q/" + std::to_string(rng() % 500) + " /ignored 200 not-a-number http://ref/" +
               std::to_string(rng() % 40) + "\n";
    log += "2014-10-09 11:00:00 slow 10.1.0.1 /bad-taken /x 200 200 -\n";
    return log;
}

TEST(FirstPass, TypedAndTextReadsJoinToTheWholeRead) {
    test::TempDir dir;
    const std::string log = dir.write("hostile.log", hostileLog());
    const LogIdentity id = IdentifyLog(log);
    const std::uint64_t segment = detail::columnSegmentBytes.load();
    // Read whole, and in segments (the layout changing inside one).
    for (std::uint64_t bytes : {segment, std::uint64_t(1) << 20}) {
        SCOPED_TRACE(bytes);
        detail::columnSegmentBytes = bytes;
        bool hashed = false;
        std::uint64_t wholeHash = 0, textHash = 0, none = 0;
        const std::shared_ptr<Table> whole = ParseLogForColumns(log, id, hashed, wholeHash);
        ASSERT_TRUE(hashed);
        EXPECT_FALSE(whole->partial());
        EXPECT_EQ(whole->skipped, 9u);  // 8 refused lines and the bad time-taken
        const std::shared_ptr<const Table> typed = ParseLogForColumns(log, id, hashed, none, ReadFields::Typed);
        EXPECT_EQ(typed->pending, (Fields{"c-ip", "cs-uri-stem", "cs(User-Agent)", "cs(Referer)"}));
        EXPECT_EQ(typed->rows, whole->rows);
        EXPECT_EQ(typed->skipped, whole->skipped);
        // The typed columns as the whole read has them.
        auto texts = [](const Column& c, std::uint64_t rows) {
            Fields out;
            for (std::size_t r = 0; r < rows; ++r) out.emplace_back(c.dict.text(c.codes[r]));
            return out;
        };
        EXPECT_EQ(typed->columns.size(), 5u);
        for (const Column& c : typed->columns)
            EXPECT_EQ(texts(c, typed->rows), texts(whole->columns[std::size_t(whole->find(c.name))], whole->rows))
                << c.name;
        std::shared_ptr<Table> text = ParseLogForColumns(log, id, hashed, textHash, ReadFields::Text);
        EXPECT_TRUE(hashed);
        EXPECT_EQ(textHash, wholeHash);
        EXPECT_EQ(text->pending, (Fields{"date", "time", "sc-status", "sc-bytes", "time-taken"}));
        EXPECT_EQ(text->rows, whole->rows);
        EXPECT_EQ(text->skipped, whole->skipped);
        const std::shared_ptr<Table> joined = JoinReads(typed, std::move(*text));
        ASSERT_TRUE(joined);
        EXPECT_EQ(contents(*joined), contents(*whole));
        EXPECT_EQ(joined->byName, whole->byName);
    }
    detail::columnSegmentBytes = segment;

    // Reads of a log that changed between them are not joined.
    bool hashed = false;
    std::uint64_t none = 0;
    const std::shared_ptr<const Table> typed = ParseLogForColumns(log, id, hashed, none, ReadFields::Typed);
    test::WriteBytes(log, "2014-10-09 11:00:00 1 10.1.0.1 /more /x 200 200 -\n", true);
    std::shared_ptr<Table> text = ParseLogForColumns(log, IdentifyLog(log), hashed, none, ReadFields::Text);
    EXPECT_FALSE(JoinReads(typed, std::move(*text)));
}

class FirstPassCache : public BackgroundColumnsFile {};

TEST_F(FirstPassCache, FirstAnswersFromTheTypedFieldsTheRestOnceAllAreRead) {
    const std::string log = dir.write("combined.log", makeLog(20000));
    const auto expected = parsedAnswers(log);
    const std::string star = "SELECT TOP 5 * FROM '" + log + "'";
    const test::Rows starRows = test::ParsedOnly([&] { return test::run(star); });
    EXPECT_EQ(answers(log), expected);  // the file written in one pass, to compare with
    const std::string before = readAll(ColumnsPathFor(log));
    ASSERT_FALSE(before.empty());
    fs::remove(ColumnsPathFor(log));
    ClearColumnCache();

    ReadInTwoPasses();
    const auto first = CachedTable(log, InputFormat::W3C);
    EXPECT_TRUE(first->partial());
    EXPECT_LT(first->find("cs-uri-stem"), 0);
    EXPECT_GE(first->find("sc-bytes"), 0);
    const std::string all = cat::filterClause("1900-01-01", "2999-12-31");
    EXPECT_EQ(test::run(cat::summary(log, all)), expected[0]);
    // Queries naming a text field, or every field, wait for the whole read.
    EXPECT_EQ(answers(log), expected);
    EXPECT_EQ(test::run(star), starRows);
    EXPECT_FALSE(CachedTable(log, InputFormat::W3C)->partial());
    try {
        test::run("SELECT no-such-field FROM '" + log + "'");
        ADD_FAILURE() << "an unknown field was answered";
    } catch (const QueryError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown field 'no-such-field'"), std::string::npos) << e.what();
    }
    WaitForColumnFiles();
    EXPECT_EQ(readAll(ColumnsPathFor(log)), before);
    ClearColumnCache();
    EXPECT_EQ(answers(log), expected);  // from the file
    EXPECT_TRUE(notices.empty()) << notices.front();
    EXPECT_EQ(namesIn(dir.path("")), (std::vector<std::string>{"combined.log", "combined.log.columns"}));
}

}  // namespace
}  // namespace vantorial::query
