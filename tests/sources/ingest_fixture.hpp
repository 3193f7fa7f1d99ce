#pragma once
// The folders of a local ingestion test, in a fresh temporary folder: the
// source folder, the working folder, the combined log's place in a store and
// a country table made from the fixture's dump.
#include "logs/country.hpp"
#include "test_files.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vantorial::test {

class IngestFolders : public ::testing::Test {
protected:
    testfiles::TempDir tmp;
    std::filesystem::path dir = tmp.path;
    std::filesystem::path temp = dir / "tmp";
    std::filesystem::path src = dir / "src";
    std::filesystem::path combined = dir / "store/Log Files/site/combined.log";
    std::string table = (dir / "ip2nation.csv").string();

    void SetUp() override {
        std::filesystem::create_directories(temp);
        logs::UpdateCountryDatabase(std::string(VANTORIAL_FIXTURES) + "/logs/ip2nation.sql", table);
    }
};

}  // namespace vantorial::test
