// Helpers of the query engine tests: run a query into rows of rendered text,
// and write small logs into a temporary folder.
#pragma once

#include "../support/temp_dir.hpp"
#include "query/log_query.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorial::query::test {

using Rows = std::vector<std::vector<std::string>>;

inline Rows run(const std::string& q, InputFormat f = InputFormat::W3C, std::vector<std::string>* names = nullptr,
                std::uint64_t* skipped = nullptr) {
    auto rs = LogQuery::Execute(q, f);
    if (names) {
        names->clear();
        for (std::size_t c = 0; c < rs->getColumnCount(); ++c) names->push_back(rs->getColumnName(c));
    }
    Rows rows;
    for (; !rs->atEnd(); rs->moveNext()) {
        Record r = rs->getRecord();
        std::vector<std::string> row;
        for (std::size_t c = 0; c < r.size(); ++c) row.push_back(r.getValue(c).toString());
        rows.push_back(row);
    }
    if (skipped) *skipped = rs->skippedLines();
    rs->close();
    return rows;
}

inline std::string fixture(const std::string& name) { return std::string(VANTORIAL_FIXTURES) + "/query/" + name; }

//! Writes `text` to `path` (a file of the test's own folder), replacing it or
//! after its end; a write or close that fails throws, so a test never goes on
//! with a log it did not get.
inline void WriteBytes(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

//! A fresh temporary folder per test, removed at the end, with the logs a test writes.
class TempDir {
public:
    std::string write(const std::string& name, const std::string& text) const {
        std::string path = dir_ / name;
        WriteBytes(path, text);
        return path;
    }
    std::string path(const std::string& name) const { return dir_ / name; }

private:
    vantorial::test::TempDir dir_{"vantorial-query"};
};

inline const std::string kHeader =
    "#Version: 1.0\r\n#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
    "cs(User-Agent) cs(Cookie) cs(Referrer) c-country\r\n";

//! One canonical record line with CR LF.
inline std::string record(const std::string& date, const std::string& time, const std::string& ip,
                          const std::string& stem, const std::string& status, const std::string& bytes,
                          const std::string& agent, const std::string& cookie = "-", const std::string& country = "Other") {
    return date + " " + time + " " + ip + " - GET " + stem + " - " + status + " " + bytes + " " + agent + " " + cookie +
           " - " + country + "\r\n";
}

}  // namespace vantorial::query::test
