// Loading an endpoint's combined log into the cluster, incrementally and
// without ever counting a line twice.
//
// The loads table records every attempt: a "begin" row before the first
// record of a part is sent and a "done" row after its last one arrived on
// every shard. Only records of done parts are visible to queries (the current
// generation's done parts), so a load that is interrupted, or fails, leaves
// rows nobody reads, and the next run gives its part a new number.
//
// A re-run reads the combined log from the start: when the bytes the current
// generation covers are still its first bytes (same SHA-256), only the lines
// after them are sent, as a new part; when the log was rewritten otherwise, the
// whole log is loaded as a new generation, which replaces the old one once done.
//
// Lines are accepted and refused exactly as the local engine's W3C reader does
// (value count, typed fields, 1 MiB), so both count the same records. A record
// the cluster's column types cannot hold (a date outside 1970-2105, a status
// over 65535, a negative or fractional byte count) is left out and counted.
#pragma once

#include "cluster/clickhouse.hpp"
#include "cluster/schema.hpp"
#include "logs/operation_context.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantorial::cluster {

//! What the loads table says about one endpoint.
struct LoadState {
    bool loaded = false;               //!< a done part exists
    std::uint64_t generation = 0;      //!< the current generation
    std::vector<std::uint32_t> parts;  //!< its done parts
    std::uint32_t nextPart = 0;        //!< a part number no attempt of the generation used
    std::uint64_t bytes = 0;           //!< combined-log bytes the generation covers
    std::string digest;                //!< SHA-256 (hex) of those bytes
    std::uint64_t seqEnd = 0;          //!< lines read so far
    std::string fields;                //!< the log's "#Fields:" line (second line)
    std::vector<std::string> columns;  //!< every field name its #Fields lines gave, lower-case
    int statType = 0;
};

LoadState ReadLoadState(ClickHouse& ch, const TableNames& names, const std::string& endpoint);

struct LoadRequest {
    TableNames names;
    std::string endpoint;  //!< "provider/endpoint"
    std::string logPath;   //!< the endpoint's combined log
    int statType = 0;
    std::size_t batchBytes = 32u << 20;  //!< TabSeparated bytes per INSERT
};

struct LoadResult {
    bool upToDate = false;                       //!< nothing new to load
    bool newGeneration = false;                  //!< the whole log was loaded afresh
    std::uint64_t rows = 0;                      //!< records sent
    std::uint64_t skipped = 0;                   //!< lines the engine skips too
    std::uint64_t unloadable = 0;                //!< records the column types cannot hold
    std::vector<std::uint64_t> unloadableLines;  //!< the first few of them
    std::uint64_t bytesRead = 0;
    bool cancelled = false;
};

//! Loads what is new in the combined log. Throws IoError naming the log when it
//! cannot be read and ClusterError when the cluster refuses; neither leaves
//! anything visible that was not loaded whole.
LoadResult LoadEndpoint(ClickHouse& ch, const LoadRequest& request, OperationContext& context);

}  // namespace vantorial::cluster
