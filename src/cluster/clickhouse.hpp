// The ClickHouse HTTP interface: statements and queries sent by POST (a GET is
// read-only), answers in TabSeparated. Every request asks for
// wait_end_of_query=1, so an error met while the result is made comes back as
// an HTTP error instead of a 200 with the error text after part of the rows.
//
// A user and password, when needed, come from VANTORIAL_CLICKHOUSE_USER and
// VANTORIAL_CLICKHOUSE_PASSWORD and travel in the X-ClickHouse-User and
// X-ClickHouse-Key headers: never in the URL, a message or a command line.
#pragma once

#include "logs/error.hpp"
#include "sources/http/http.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::cluster {

//! A statement the server refused, or a server that could not be reached; the
//! message names the server (without userinfo) and quotes ClickHouse's own words.
class ClusterError : public Error {
public:
    using Error::Error;
};

//! One cell of a TabSeparated answer (nullopt: \N).
using Cell = std::optional<std::string>;

class ClickHouse {
public:
    //! `url` is the server's HTTP address, e.g. http://127.0.0.1:8123.
    explicit ClickHouse(std::string url);

    //! Runs a statement that returns nothing worth reading (DDL, small inserts).
    void execute(std::string_view sql);
    //! Runs a query and collects its TabSeparated answer row by row.
    std::vector<std::vector<Cell>> rows(std::string_view sql);
    //! Runs a query and hands every row to `onRow` as it arrives.
    void eachRow(std::string_view sql, const std::function<void(std::vector<Cell>&)>& onRow);
    //! INSERT … FORMAT TabSeparated with `tsv` as the data, gzip-compressed on the
    //! wire; on a Distributed table the call returns once every shard has its rows.
    void insertTsv(std::string_view insertHead, std::string_view tsv);

    const std::string& url() const { return url_; }
    //! The address as a message may show it.
    std::string shownUrl() const;
    //! Asked while a request runs; true ends it (ClusterError, "cancelled").
    //! Not while a request runs.
    void setCancelCheck(std::function<bool()> cancelled) { client_.setCancelCheck(std::move(cancelled)); }

private:
    http::Request request(std::string_view params) const;
    [[noreturn]] void fail(const http::Outcome& o, std::string_view what) const;

    std::string url_;
    http::Client client_;
};

//! `text` as a ClickHouse string literal: in single quotes, with backslash, quote
//! and every control byte escaped, so that no value can end the literal.
std::string SqlString(std::string_view text);

//! A table name as written after FROM: letters, digits and '_' (not starting
//! with a digit), optionally "database.table"; anything else throws ClusterError.
std::string CheckedTableName(std::string_view name);

//! Appends `text` escaped for a TabSeparated field (backslash, tab, line
//! breaks and NUL as escapes).
void AppendTsvField(std::string& out, std::string_view text);

//! Parses one line of a TabSeparated answer into cells (escapes undone).
std::vector<Cell> ParseTsvLine(std::string_view line);

}  // namespace vantorial::cluster
