// The tables of a cluster: per server a MergeTree table of records and one of
// loads, and over each a Distributed table across the remote_servers cluster.
// Records are sharded by a hash of the client address.
//
// A record row carries the endpoint ("provider/endpoint"), the load generation
// and part it came in with, its line number in the combined log (the order in
// which the local engine meets it, which breaks ties the same way), and one
// column per W3C field the report uses ("-" is NULL).
#pragma once

#include "query/table.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::cluster {

struct LoadedField {
    std::string_view w3cName;  // lower-case, as the #Fields line names it
    std::string_view column;
    std::string_view type;  // ClickHouse type of the column
    query::ColumnKind kind;
};

//! The W3C fields a cluster table holds.
std::span<const LoadedField> LoadedFields();
//! The field of that W3C name (any case), or nullptr.
const LoadedField* FindLoadedField(std::string_view w3cName);

struct TableNames {
    std::string records;       // the Distributed table the user names
    std::string recordsLocal;  // records + "_local" on every server
    std::string loads;         // records + "_loads"
    std::string loadsLocal;    // records + "_loads_local"
};
//! Throws ClusterError for a name that is not a plain identifier.
TableNames NamesOf(std::string_view table);

//! The statements that create both tables of one server, then their Distributed
//! tables over `clusterName` (each "IF NOT EXISTS", so a second init changes nothing).
std::vector<std::string> CreateStatements(const TableNames& names, std::string_view clusterName);

//! The record columns in insert order: endpoint, generation, part, seq, then the fields.
std::string RecordColumnList();

}  // namespace vantorial::cluster
