#include "cluster/schema.hpp"

#include "cluster/clickhouse.hpp"

#include <array>

namespace vantorial::cluster {
namespace {

using K = query::ColumnKind;

constexpr std::array<LoadedField, 16> kFields{{
    {"date", "date", "Nullable(Date)", K::Date},
    {"time", "time", "Nullable(UInt32)", K::Time},
    {"c-ip", "c_ip", "Nullable(String)", K::Text},
    {"cs-username", "cs_username", "Nullable(String)", K::Text},
    {"cs-method", "cs_method", "Nullable(String)", K::Text},
    {"cs-uri-stem", "cs_uri_stem", "Nullable(String)", K::Text},
    {"cs-uri-query", "cs_uri_query", "Nullable(String)", K::Text},
    {"sc-status", "sc_status", "Nullable(UInt16)", K::Number},
    {"sc-bytes", "sc_bytes", "Nullable(UInt64)", K::Number},
    {"cs-bytes", "cs_bytes", "Nullable(UInt64)", K::Number},
    {"cs(referrer)", "cs_referrer", "Nullable(String)", K::Text},
    {"cs(user-agent)", "cs_user_agent", "Nullable(String)", K::Text},
    {"cs(cookie)", "cs_cookie", "Nullable(String)", K::Text},
    {"c-country", "c_country", "Nullable(String)", K::Text},
    {"x-edge-location", "x_edge_location", "Nullable(String)", K::Text},
    {"x-edge-result-type", "x_edge_result_type", "Nullable(String)", K::Text},
}};

bool sameLower(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::span<const LoadedField> LoadedFields() { return kFields; }

const LoadedField* FindLoadedField(std::string_view w3cName) {
    for (const LoadedField& f : kFields)
        if (sameLower(w3cName, f.w3cName)) return &f;
    return nullptr;
}

TableNames NamesOf(std::string_view table) {
    TableNames n;
    n.records = CheckedTableName(table);
    n.recordsLocal = n.records + "_local";
    n.loads = n.records + "_loads";
    n.loadsLocal = n.records + "_loads_local";
    return n;
}

std::string RecordColumnList() {
    std::string s = "endpoint, generation, part, seq";
    for (const LoadedField& f : kFields) {
        s += ", ";
        s += f.column;
    }
    return s;
}

std::vector<std::string> CreateStatements(const TableNames& names, std::string_view clusterName) {
    const std::string cluster = CheckedTableName(clusterName);
    std::string cols = "endpoint String, generation UInt64, part UInt32, seq UInt64";
    for (const LoadedField& f : kFields) {
        cols += ", ";
        cols += f.column;
        cols += ' ';
        cols += f.type;
    }
    auto database = [](const std::string& t) {
        const std::size_t dot = t.find('.');
        return dot == std::string::npos ? std::string("currentDatabase()") : t.substr(0, dot);
    };
    auto bare = [](const std::string& t) {
        const std::size_t dot = t.find('.');
        return dot == std::string::npos ? t : t.substr(dot + 1);
    };
    return {
        "CREATE TABLE IF NOT EXISTS " + names.recordsLocal + " (" + cols +
            ") ENGINE = MergeTree PARTITION BY toYYYYMM(assumeNotNull(date)) "
            "ORDER BY (endpoint, assumeNotNull(date), generation, seq)",
        "CREATE TABLE IF NOT EXISTS " + names.loadsLocal +
            " (endpoint String, generation UInt64, part UInt32, state String, at UInt64, bytes UInt64, "
            "digest String, seq_end UInt64, rows UInt64, skipped UInt64, fields String, columns String, "
            "stat_type UInt8, log String) ENGINE = MergeTree ORDER BY (endpoint, generation, part)",
        "CREATE TABLE IF NOT EXISTS " + names.records + " AS " + names.recordsLocal + " ENGINE = Distributed(" +
            cluster + ", " + database(names.recordsLocal) + ", " + bare(names.recordsLocal) +
            ", cityHash64(ifNull(c_ip, '')))",
        "CREATE TABLE IF NOT EXISTS " + names.loads + " AS " + names.loadsLocal + " ENGINE = Distributed(" + cluster +
            ", " + database(names.loadsLocal) + ", " + bare(names.loadsLocal) + ", rand())",
    };
}

}  // namespace vantorial::cluster
