#include "query/log_query.hpp"

#include "query/binder.hpp"
#include "query/column_cache.hpp"
#include "query/executor.hpp"
#include "query/parser.hpp"
#include "query/sorted_index.hpp"

namespace vantorial::query {
namespace {

class ResultRecordSet : public RecordSet {
public:
    explicit ResultRecordSet(ResultSet rs) : rs_(std::move(rs)) {}
    bool atEnd() const override { return pos_ >= rs_.rows.size(); }
    Record getRecord() const override {
        if (atEnd()) throw Error("the query result has no more records");
        return Record(rs_.rows[pos_]);
    }
    void moveNext() override {
        if (pos_ < rs_.rows.size()) ++pos_;
    }
    void close() override {
        rs_.rows.clear();
        rs_.rows.shrink_to_fit();
        pos_ = 0;
    }
    std::size_t getColumnCount() const override { return rs_.names.size(); }
    std::string getColumnName(std::size_t i) const override { return rs_.names.at(i); }
    std::uint64_t skippedLines() const override { return rs_.skipped; }

private:
    ResultSet rs_;
    std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<RecordSet> LogQuery::Execute(std::string_view query, InputFormat format) {
    Query q = parseQuery(query);
    auto table = CachedTable(q.from, format);
    BoundQuery bq = bindQuery(std::move(q), table);
    if (auto fast = trySortedIndex(bq)) return std::make_unique<ResultRecordSet>(std::move(*fast));
    return std::make_unique<ResultRecordSet>(executeQuery(bq));
}

}  // namespace vantorial::query
