#include "logs/canonical.hpp"
#include "logs/country.hpp"
#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "sources/archive.hpp"
#include "sources/local_ingest.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vantorial;
using namespace vantorial::sources;

namespace {

// Answers the country question as told, records every text, and can cancel
// when a chosen status text appears.
class ScriptedContext : public FlagContext {
public:
    bool answer = false;
    std::string cancelAt, armAt;  // cancel at `cancelAt` once `armAt` was seen
    bool armed = false;
    std::vector<std::string> statuses, errors, questions;
    void status(std::string_view t) override {
        std::lock_guard l(m);
        statuses.emplace_back(t);
        if (armAt.empty() || t.find(armAt) != std::string_view::npos) armed = true;
        if (armed && !cancelAt.empty() && t.find(cancelAt) != std::string_view::npos) requestCancel();
    }
    bool confirm(std::string_view q) override {
        questions.emplace_back(q);
        return answer;
    }
    void message(std::string_view) override {}
    void logError(std::string_view t) override {
        std::lock_guard l(m);
        errors.emplace_back(t);
    }
    std::mutex m;
};

class LocalIngest : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("vantorial-ingest-" + std::to_string(::getpid()));
    fs::path temp = dir / "tmp";
    std::string table = (dir / "ip2nation.csv").string();
    void SetUp() override {
        fs::create_directories(temp);
        logs::UpdateCountryDatabase(std::string(VANTORIAL_FIXTURES) + "/logs/ip2nation.sql", table);
    }
    void TearDown() override { fs::remove_all(dir); }

    LocalIngestRequest request(const std::string& folder, unsigned threads = 2) {
        return {std::string(VANTORIAL_FIXTURES) + "/sources/" + folder, (dir / "store/Log Files/site/combined.log").string(),
                table, temp.string(), threads, std::nullopt};
    }
    std::vector<std::string> combinedLines() {
        std::vector<std::string> out;
        const std::string text = logs::ReadFileBytes((dir / "store/Log Files/site/combined.log").string());
        for (auto l : logs::SplitLines(text)) out.emplace_back(l);
        return out;
    }
    static std::size_t countWith(const std::vector<std::string>& lines, const std::string& needle) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(needle) != std::string::npos;
        }));
    }
};

}  // namespace

TEST_F(LocalIngest, EveryKindOfFileWithoutCountries) {
    ScriptedContext ctx;
    auto r = ProcessFiles(request("folder"), ctx);
    auto lines = combinedLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], logs::kVersionLine);
    EXPECT_EQ(lines[1], logs::kFieldsLine);
    // access.log and sub/access.log (4 each), the named .gz (2), the unnamed .gz (3 S3),
    // the zip member in a subfolder (1). old.GZ is copied, not inflated, so it is not a log.
    EXPECT_EQ(r.sourceFiles, 7u);
    EXPECT_EQ(r.workingFiles, 7u);
    EXPECT_EQ(r.convertedFiles, 5u);
    EXPECT_EQ(r.records, 14u);
    EXPECT_EQ(lines.size(), 16u);
    EXPECT_EQ(countWith(lines, " GET /index.html - 200 5120 "), 3u);
    EXPECT_EQ(countWith(lines, " GET /img/logo.png - 200 15320 "), 1u);  // cdn.log.1.gz, CDN host removed
    EXPECT_EQ(countWith(lines, " REST.GET.OBJECT "), 1u);                  // s3-noname.gz
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 11) << lines[i];
    EXPECT_EQ(ctx.questions, std::vector<std::string>{std::string(kCountryQuestion)});
    EXPECT_FALSE(r.countriesTagged);
    EXPECT_TRUE(ctx.errors.empty());
    EXPECT_EQ(ctx.statuses.front(), "Stage 2: Processing Logs");
    EXPECT_EQ(ctx.statuses.back(), "Stage 3: Files processed");
    EXPECT_NE(std::find(ctx.statuses.begin(), ctx.statuses.end(), "1 files processed. 6 remaining."), ctx.statuses.end());
    EXPECT_TRUE(fs::is_empty(temp)) << "the working folder is removed";
}

TEST_F(LocalIngest, GzipStoredNameAndWorkingCopyName) {
    auto out = dir / "out";
    fs::create_directories(out);
    const std::string folder = std::string(VANTORIAL_FIXTURES) + "/sources/folder/";
    EXPECT_EQ(GunzipToFolder(folder + "cdn.log.1.gz", out.string(), "FALLBACK"), (out / "cdn.log.1").string());
    EXPECT_EQ(GunzipToFolder(folder + "s3-noname.gz", out.string(), "FALLBACK"), (out / "FALLBACK").string());
    EXPECT_EQ(logs::ReadFileBytes((out / "FALLBACK").string()),
              logs::ReadFileBytes(std::string(VANTORIAL_FIXTURES) + "/logs/s3_access.log"));
    EXPECT_THROW(GunzipToFolder(folder + "notes.txt", out.string(), "X"), vantorial::Error);
    auto members = UnzipToFolder(folder + "more.zip", out.string(), "FALLBACK");
    EXPECT_EQ(members, std::vector<std::string>{(out / "zipped.log").string()});
    EXPECT_EQ(Md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(NewGuidText().size(), 38u);
}

TEST_F(LocalIngest, CountriesWhenTheUserSaysYes) {
    ScriptedContext ctx;
    ctx.answer = true;
    auto r = ProcessFiles(request("folder"), ctx);
    auto lines = combinedLines();
    EXPECT_TRUE(r.countriesTagged);
    EXPECT_EQ(lines[1], logs::kFieldsLineWithCountry);
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 12) << lines[i];
    EXPECT_EQ(countWith(lines, " 2001:db8::1 "), countWith(lines, "https://www.example.org/app Other"));
    EXPECT_EQ(countWith(lines, " host.example.net "), countWith(lines, " - - - Other"));
    EXPECT_EQ(countWith(lines, "192.0.2.3 "), 2u);
    // 192.0.2.0/24 is that range (the S3 and CDN clients); spaces become "+".
    EXPECT_EQ(countWith(lines, " Cote+D'Ivoire"), 4u);
}

TEST_F(LocalIngest, CloudFrontHeaderAndMixedLayouts) {
    ScriptedContext ctx;
    ctx.answer = true;
    auto r = ProcessFiles(request("cloudfront"), ctx);
    auto lines = combinedLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#Version: 1.0");
    EXPECT_EQ(lines[1].substr(0, 40), "#Fields: date time x-edge-location sc-by");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 10), " c-country");
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 33) << lines[i];
    EXPECT_EQ(countWith(lines, "/caf\xC3\xA9/menu.html"), 1u);
    // The Common Log file does not fit the CloudFront header: left out and named.
    EXPECT_EQ(r.failedFiles, 1u);
    ASSERT_EQ(ctx.errors.size(), 1u);
    EXPECT_NE(ctx.errors[0].find("zz-apache.log: left out"), std::string::npos) << ctx.errors[0];
    EXPECT_NE(ctx.statuses.back().find("left out"), std::string::npos);
}

TEST_F(LocalIngest, FileThatFailsToConvertIsLeftOutAndNamed) {
    auto src = dir / "src";
    fs::create_directories(src);
    fs::copy_file(std::string(VANTORIAL_FIXTURES) + "/logs/apache_combined.log", src / "good.log");
    logs::WriteFileAtomic((src / "bad.log").string(),
                          "h - - [16/Oct/2014:08:15:00 -0700] \"GET / HTTP/1.0\" 200 1\nh - - [99/Oct/2014:08:15:00 -0700] \"GET / HTTP/1.0\" 200 1\n");
    ScriptedContext ctx;
    auto req = request("folder");
    req.sourceFolder = src.string();
    auto r = ProcessFiles(req, ctx);
    EXPECT_EQ(r.records, 4u);
    EXPECT_EQ(combinedLines().size(), 6u);
    ASSERT_EQ(ctx.errors.size(), 1u);
    EXPECT_NE(ctx.errors[0].find("bad.log: line 2: cannot read the timestamp '[99/Oct/2014:08:15:00'"), std::string::npos)
        << ctx.errors[0];
}

TEST_F(LocalIngest, CancelInEachStage) {
    struct Case {
        const char* cancelAt;
        bool answer;
        std::size_t lines;  // of the combined log
        bool tagged;
    };
    const Case cases[] = {
        {"Stage 2: Processing Logs", true, 2, false},   // nothing gathered
        {"Stage 3: Processing Logs", true, 2, false},   // nothing converted
        {"Processing country report", true, 16, false}, // all records, none tagged
    };
    for (const auto& c : cases) {
        ScriptedContext ctx;
        ctx.cancelAt = c.cancelAt;
        ctx.answer = c.answer;
        auto r = ProcessFiles(request("folder", 1), ctx);
        auto lines = combinedLines();
        EXPECT_EQ(lines.size(), c.lines) << c.cancelAt;
        EXPECT_EQ(r.countriesTagged, c.tagged) << c.cancelAt;
        EXPECT_EQ(lines[1], logs::kFieldsLine) << c.cancelAt;
        for (std::size_t i = 2; i < lines.size(); ++i)
            EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 11) << lines[i];
        EXPECT_TRUE(r.cancelled);
        EXPECT_TRUE(fs::is_empty(temp));
    }
    // A cancel after the first converted file keeps that file's records only.
    ScriptedContext ctx;
    ctx.armAt = "Stage 3: Processing Logs";
    ctx.cancelAt = "1 files processed. 6 remaining.";
    auto r = ProcessFiles(request("folder", 1), ctx);
    EXPECT_LE(r.convertedFiles, 1u);  // the first working file may be one that is not a log
    EXPECT_LE(r.records, 4u);
    EXPECT_EQ(combinedLines().size(), 2 + r.records);
}

TEST_F(LocalIngest, EmptyOrMissingFolderGivesTheHeaderOnly) {
    ScriptedContext ctx;
    auto req = request("folder");
    req.sourceFolder = (dir / "nothing-here").string();
    auto r = ProcessFiles(req, ctx);
    EXPECT_EQ(r.records, 0u);
    EXPECT_EQ(combinedLines(), (std::vector<std::string>{std::string(logs::kVersionLine), std::string(logs::kFieldsLine)}));
}

TEST_F(LocalIngest, FailedWriteKeepsTheEarlierCombinedLog) {
    ScriptedContext ctx;
    ProcessFiles(request("folder"), ctx);
    auto before = combinedLines();
    auto req = request("folder");
    fs::create_directories(dir / "blocked");
    req.combinedLogPath = (dir / "blocked/combined.log/x").string();  // a folder where a file must go
    logs::WriteFileAtomic((dir / "blocked/combined.log").string(), "old");
    EXPECT_THROW(ProcessFiles(req, ctx), std::exception);
    EXPECT_EQ(logs::ReadFileBytes((dir / "blocked/combined.log").string()), "old");
    EXPECT_TRUE(fs::is_empty(temp));
}

// A failure on the calling thread while workers run (here the status display)
// stops the workers and reaches the caller; nothing is left behind.
TEST_F(LocalIngest, AFailureWhileWorkersRunReachesTheCaller) {
    for (const char* stage : {"Stage 2", "Stage 3"}) {
        struct FailingContext : ScriptedContext {
            std::string stage;
            bool inStage = false;
            void status(std::string_view t) override {
                if (t.find(stage) != std::string_view::npos) inStage = true;
                if (inStage && t.find("files processed") != std::string_view::npos)
                    throw std::runtime_error("status display is gone");
                ScriptedContext::status(t);
            }
        } ctx;
        ctx.stage = stage;
        EXPECT_THROW(ProcessFiles(request("folder"), ctx), std::runtime_error) << stage;
        EXPECT_TRUE(fs::is_empty(temp)) << stage;
    }
}

TEST_F(LocalIngest, AnswerGivenInAdvanceTagsWithoutAsking) {
    for (const char* folder : {"folder", "cloudfront"}) {
        ScriptedContext asked, given;
        asked.answer = true;
        auto a = ProcessFiles(request(folder), asked);
        auto askedLines = combinedLines();
        auto req = request(folder);
        req.countries = true;
        auto g = ProcessFiles(req, given);
        EXPECT_TRUE(given.questions.empty()) << folder;
        EXPECT_TRUE(g.countriesTagged) << folder;
        EXPECT_EQ(g.records, a.records) << folder;
        auto givenLines = combinedLines();
        std::sort(askedLines.begin(), askedLines.end());
        std::sort(givenLines.begin(), givenLines.end());
        EXPECT_EQ(givenLines, askedLines) << folder;  // the same log either way
    }
    ScriptedContext no;
    auto req = request("folder");
    req.countries = false;
    auto r = ProcessFiles(req, no);
    EXPECT_TRUE(no.questions.empty());
    EXPECT_FALSE(r.countriesTagged);
    EXPECT_EQ(combinedLines()[1], logs::kFieldsLine);
}
