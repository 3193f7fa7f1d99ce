// Where a report's query text is answered: the local engine over the log file
// the query names, or another backend (a database cluster) holding the same
// records. The report layer is given a runner through its host.
#pragma once

#include "query/log_query.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorial::query {

class QueryRunner {
public:
    virtual ~QueryRunner() = default;
    //! Runs one query text of the dialect; errors as LogQuery::Execute throws them.
    virtual std::unique_ptr<RecordSet> run(std::string_view queryText) = 0;
    //! The log's "#Fields:" line when the runner knows it without the log file
    //! (a backend that holds the records elsewhere); nullopt: read the file.
    virtual std::optional<std::string> fieldsLine() { return std::nullopt; }
};

//! The embedded engine over W3C logs.
class LocalQueryRunner : public QueryRunner {
public:
    std::unique_ptr<RecordSet> run(std::string_view queryText) override {
        return LogQuery::Execute(queryText, InputFormat::W3C);
    }
};

}  // namespace vantorial::query
