// The report's query runner over a cluster: each query text is parsed, turned
// into ClickHouse SQL (translate.hpp) over the endpoint's visible rows and
// answered through the HTTP interface. The loads table is read when a page
// build starts (fieldsLine), so a load that finished meanwhile shows.
#pragma once

#include "cluster/clickhouse.hpp"
#include "cluster/load.hpp"
#include "cluster/schema.hpp"
#include "query/query_runner.hpp"

#include <optional>
#include <string>

namespace vantorial::cluster {

class ClusterRunner : public query::QueryRunner {
public:
    //! `endpoint` is "provider/endpoint" as loaded.
    ClusterRunner(std::string url, std::string_view table, std::string endpoint);

    std::unique_ptr<query::RecordSet> run(std::string_view queryText) override;
    std::optional<std::string> fieldsLine() override;

    //! The endpoint's load state, read now; throws ClusterError when nothing was loaded.
    const LoadState& refresh();
    //! The SQL a query text becomes (for messages and tests).
    std::string sqlOf(std::string_view queryText);
    //! Asked while a query waits for the server: a Cancel or a closing window
    //! ends a query on a stalled server at once. Not while a query runs.
    void setCancelCheck(std::function<bool()> cancelled) { ch_.setCancelCheck(std::move(cancelled)); }

private:
    ClickHouse ch_;
    TableNames names_;
    std::string endpoint_;
    std::optional<LoadState> state_;
};

}  // namespace vantorial::cluster
