#include "cluster/cluster_runner.hpp"

#include "cluster/translate.hpp"
#include "query/parser.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantorial::cluster {
namespace {

// A result held whole: the rows of a report table.
class RowsRecordSet : public query::RecordSet {
public:
    RowsRecordSet(std::vector<std::string> names, std::vector<std::shared_ptr<const std::vector<query::Value>>> rows)
        : names_(std::move(names)), rows_(std::move(rows)) {}
    bool atEnd() const override { return at_ >= rows_.size(); }
    query::Record getRecord() const override {
        if (atEnd()) throw Error("no current record: the result is at its end");
        return query::Record(rows_[at_]);
    }
    void moveNext() override {
        if (!atEnd()) ++at_;
    }
    void close() override { rows_.clear(); }
    std::size_t getColumnCount() const override { return names_.size(); }
    std::string getColumnName(std::size_t i) const override { return names_.at(i); }
    std::uint64_t skippedLines() const override { return 0; }

private:
    std::vector<std::string> names_;
    std::vector<std::shared_ptr<const std::vector<query::Value>>> rows_;
    std::size_t at_ = 0;
};

query::Value valueOf(const Cell& c, OutKind k, const std::string& column) {
    query::Value v;
    if (!c || k == OutKind::Null) return v;
    const std::string& s = *c;
    auto integer = [&](query::Value::Type t) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        if (ec != std::errc() || p != s.data() + s.size())
            throw ClusterError("ClickHouse answered \"" + s.substr(0, 40) + "\" for the whole number " + column);
        v.type = t;
        v.integer = i;
    };
    switch (k) {
        case OutKind::Int: integer(query::Value::Type::Integer); break;
        case OutKind::Time: integer(query::Value::Type::Timestamp); break;
        case OutKind::Real: {
            char* end = nullptr;
            v.real = std::strtod(s.c_str(), &end);
            if (end != s.c_str() + s.size())
                throw ClusterError("ClickHouse answered \"" + s.substr(0, 40) + "\" for " + column);
            v.type = query::Value::Type::Real;
            break;
        }
        case OutKind::Text:
            v.type = query::Value::Type::Text;
            v.text = s;
            break;
        case OutKind::Null: break;
    }
    return v;
}

// The endpoint's visible rows: the current generation's done parts.
TranslateTarget targetOf(const TableNames& names, const std::string& endpoint, const LoadState& s) {
    TranslateTarget t;
    t.records = names.records;
    t.columns = s.columns;
    t.visible =
        "endpoint = " + SqlString(endpoint) + " AND generation = " + std::to_string(s.generation) + " AND part IN (";
    for (std::size_t i = 0; i < s.parts.size(); ++i) t.visible += (i ? ", " : "") + std::to_string(s.parts[i]);
    t.visible += ")";
    return t;
}

}  // namespace

ClusterRunner::ClusterRunner(std::string url, std::string_view table, std::string endpoint)
    : ch_(std::move(url)), names_(NamesOf(table)), endpoint_(std::move(endpoint)) {}

const LoadState& ClusterRunner::refresh() {
    LoadState s = ReadLoadState(ch_, names_, endpoint_);
    if (!s.loaded)
        throw ClusterError("no records of \"" + endpoint_ + "\" in " + names_.records + " at " + ch_.shownUrl() +
                           " (load them with vantorial-cli cluster load)");
    state_ = std::move(s);
    return *state_;
}

std::optional<std::string> ClusterRunner::fieldsLine() { return refresh().fields; }

std::string ClusterRunner::sqlOf(std::string_view queryText) {
    if (!state_) refresh();
    const query::Query q = query::parseQuery(queryText);
    return TranslateQuery(q, targetOf(names_, endpoint_, *state_)).sql;
}

std::unique_ptr<query::RecordSet> ClusterRunner::run(std::string_view queryText) {
    if (!state_) refresh();
    const query::Query q = query::parseQuery(queryText);
    const Translation tr = TranslateQuery(q, targetOf(names_, endpoint_, *state_));
    std::vector<std::shared_ptr<const std::vector<query::Value>>> rows;
    try {
        ch_.eachRow(tr.sql, [&](std::vector<Cell>& cells) {
            if (cells.size() != tr.kinds.size())
                throw ClusterError("ClickHouse at " + ch_.shownUrl() + " answered " + std::to_string(cells.size()) +
                                   " columns for a query of " + std::to_string(tr.kinds.size()));
            auto row = std::make_shared<std::vector<query::Value>>();
            row->reserve(cells.size());
            for (std::size_t i = 0; i < cells.size(); ++i) row->push_back(valueOf(cells[i], tr.kinds[i], tr.names[i]));
            rows.push_back(std::move(row));
        });
    } catch (const ClusterError& e) {
        // Whole numbers are summed as Decimal128, whose conversion back to
        // Int64 refuses a total outside 64 bits (see translate.cpp).
        if (std::string_view(e.what()).find("Decimal convert overflow") != std::string_view::npos)
            throw ClusterError(std::string("a SUM of whole numbers does not fit in 64 bits (") + e.what() + ")");
        throw;
    }
    return std::make_unique<RowsRecordSet>(tr.names, std::move(rows));
}

}  // namespace vantorial::cluster
