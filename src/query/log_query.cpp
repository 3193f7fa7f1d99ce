#include "query/log_query.hpp"

#include "query/binder.hpp"
#include "query/column_cache.hpp"
#include "query/column_store.hpp"
#include "query/executor.hpp"
#include "query/parser.hpp"
#include "query/sorted_index.hpp"

namespace vantorial::query {
namespace {

class ResultRecordSet : public RecordSet {
public:
    explicit ResultRecordSet(ResultSet rs)
        : names_(std::move(rs.names)),
          values_(rs.share()),
          rows_(rs.rows),
          skipped_(rs.skipped) {}
    bool atEnd() const override { return pos_ >= rows_; }
    Record getRecord() const override {
        if (atEnd()) throw Error("the query result has no more records");
        // Shares the row with the result set: records stay valid after close().
        const std::size_t width = names_.size();
        return Record(std::shared_ptr<const Value>(values_, values_.get() + pos_ * width), width);
    }
    void moveNext() override {
        if (pos_ < rows_) ++pos_;
    }
    void close() override {
        values_.reset();
        rows_ = 0;
        pos_ = 0;
    }
    std::size_t getColumnCount() const override { return names_.size(); }
    std::string getColumnName(std::size_t i) const override { return names_.at(i); }
    std::uint64_t skippedLines() const override { return skipped_; }

private:
    std::vector<std::string> names_;
    std::shared_ptr<const Value> values_;
    std::size_t rows_ = 0;
    std::uint64_t skipped_ = 0;
    std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<RecordSet> LogQuery::Execute(std::string_view query, InputFormat format) {
    Query q = parseQuery(query);
    const std::string from = q.from;
    auto run = [&](Query parsed, std::shared_ptr<const Table> table) -> std::unique_ptr<RecordSet> {
        BoundQuery bound = bindQuery(std::move(parsed), std::move(table));
        if (auto fast = trySortedIndex(bound)) return std::make_unique<ResultRecordSet>(std::move(*fast));
        return std::make_unique<ResultRecordSet>(executeQuery(bound));
    };
    auto answer = [&](Query parsed, std::shared_ptr<const Table> table) -> std::unique_ptr<RecordSet> {
        try {
            return run(std::move(parsed), std::move(table));
        } catch (const PendingFieldsError&) {
            // The log's first pass left out a field the query names: it is
            // answered from the whole table, once read.
            return run(parseQuery(query), WholeCachedTable(from, format));
        }
    };
    std::string damage;
    try {
        return answer(std::move(q), CachedTable(from, format));
    } catch (const DamagedColumnsError& e) {
        // A mapped column failed its checks when first used: the log is parsed
        // again (the columns file replaced, with a note) and the query rerun.
        damage = e.what();
    }
    return answer(parseQuery(query), RebuildCachedTable(from, format, damage));
}

}  // namespace vantorial::query
