// Helpers for tests of the columns file: answers from the log parsed in
// memory, and whether a log's table is the mapped file.
#pragma once

#include "query/column_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorial::query::test {

//! What `answer` gives with the log parsed in memory: no columns file read or
//! written, nothing cached before or after. Tests run with ColumnFiles::Always.
template <class F>
auto ParsedOnly(F&& answer) {
    SetColumnFiles(ColumnFiles::Never);
    ClearColumnCache();
    auto result = answer();
    ClearColumnCache();
    SetColumnFiles(ColumnFiles::Always);
    return result;
}

//! Whether the log's table comes from its mapped columns file.
inline bool Mapped(const std::string& log) {
    auto t = CachedTable(log, InputFormat::W3C);
    return !t->columns.empty() && t->columns[0].codes.mapped();
}

//! A test of columns files: every log keeps one, notes are collected in
//! `notices`, and the defaults are back (any background write done) after it.
class ColumnsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearColumnCache();
        SetColumnFiles(ColumnFiles::Always);
        SetColumnFileNotice([this](const std::string& n) { notices.push_back(n); });
    }
    void TearDown() override {
        WaitForColumnFiles();
        ClearColumnCache();
        SetFirstPass(false);
        detail::firstPassBytes = firstPassBytes_;
        SetColumnFileWrites(ColumnFileWrites::BeforeAnswer);
        SetColumnFiles(ColumnFiles::CombinedLogs);
        SetColumnFileNotice(nullptr);
    }
    //! Logs of any size are read in two passes, as by a server or the window.
    static void ReadInTwoPasses() {
        SetColumnFileWrites(ColumnFileWrites::Background);
        SetFirstPass(true);
        detail::firstPassBytes = 0;
    }
    std::vector<std::string> notices;

private:
    std::uint64_t firstPassBytes_ = detail::firstPassBytes.load();
};

}  // namespace vantorial::query::test
