// The log query engine's front door: a SQL dialect over W3C extended logs and
// CSV files, answered from a column cache (a file is parsed once and kept while
// its size and modification time are unchanged).
//
//   auto rs = LogQuery::Execute("SELECT TOP 1 date FROM 'x.log' ORDER BY date ASC",
//                               InputFormat::W3C);
//   while (!rs->atEnd()) { Record r = rs->getRecord(); ...; rs->moveNext(); }
//   rs->close();
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logs/error.hpp"

namespace vantorial::query {

enum class InputFormat { W3C, CSV };

//! A query that does not parse or bind; the message names the column and token,
//! or the unknown function or field.
class QueryError : public vantorial::Error {
public:
    using vantorial::Error::Error;
};

//! A typed value of a result row.
struct Value {
    enum class Type { Null, Integer, Real, Text, Timestamp };
    Type type = Type::Null;
    std::int64_t integer = 0;  // Integer; Timestamp: seconds since 1970-01-01 00:00:00
    double real = 0;           // Real
    std::string text;          // Text

    bool isNull() const { return type == Type::Null; }
    //! As the table reader renders it: integers in decimal, reals in shortest form,
    //! text unchanged, null empty, a timestamp as "yyyy-MM-dd hh:mm:ss" or the date
    //! alone ("yyyy-MM-dd") when it is midnight.
    std::string toString() const;
};

class Record {
public:
    explicit Record(std::vector<Value> values)
        : Record(std::make_shared<const std::vector<Value>>(std::move(values))) {}
    //! A record sharing values held elsewhere, without copying them.
    explicit Record(const std::shared_ptr<const std::vector<Value>>& values)
        : first_(values, values->data()), size_(values->size()) {}
    //! `size` values from `first` on (a row of a recordset's value table).
    Record(std::shared_ptr<const Value> first, std::size_t size) : first_(std::move(first)), size_(size) {}
    const Value& getValue(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("record has no value " + std::to_string(i));
        return first_.get()[i];
    }
    std::size_t size() const { return size_; }
    //! The whole record as text: values rendered as by Value::toString, joined by
    //! a single space (a one-column record holding a date reads "YYYY-MM-DD").
    std::string toString() const;

private:
    std::shared_ptr<const Value> first_;
    std::size_t size_ = 0;
};

class RecordSet {
public:
    virtual ~RecordSet() = default;
    virtual bool atEnd() const = 0;
    //! The current record; throws Error when at the end.
    virtual Record getRecord() const = 0;
    virtual void moveNext() = 0;
    virtual void close() = 0;
    virtual std::size_t getColumnCount() const = 0;
    virtual std::string getColumnName(std::size_t i) const = 0;
    //! Input lines skipped because they held the wrong number of values.
    virtual std::uint64_t skippedLines() const = 0;
};

class LogQuery {
public:
    //! Parses, binds and runs `query`. Throws QueryError for a bad query and
    //! IoError for a missing or unreadable file (the path and the system's reason).
    static std::unique_ptr<RecordSet> Execute(std::string_view query, InputFormat format);
};

}  // namespace vantorial::query
