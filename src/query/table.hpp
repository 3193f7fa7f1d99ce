// A log held as typed, dictionary-encoded columns: one code per row and
// column (0 = null), and per column a dictionary from code to text and typed
// value. Results of expressions over one column, evaluated once per distinct
// value, and other per-column summaries are kept beside the table (see
// side_results.hpp) and reused by later queries.
#pragma once

#include "query/dictionary.hpp"
#include "query/log_query.hpp"
#include "query/side_results.hpp"

#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorial::query {

enum class ColumnKind { Text, Number, Date, Time };

//! A column's codes, one per row: built in memory by a reader, or a read-only
//! view of a mapped columns file kept alive by `keep`. Readers see one pointer
//! and a size either way.
class Codes {
public:
    Codes() = default;
    Codes(const Codes& o) : own_(o.own_), keep_(o.keep_) { adoptView(o); }
    Codes(Codes&& o) noexcept : own_(std::move(o.own_)), keep_(std::move(o.keep_)) {
        adoptView(o);
        o.sync();
    }
    Codes& operator=(const Codes& o) {
        if (this != &o) {
            own_ = o.own_;
            keep_ = o.keep_;
            adoptView(o);
        }
        return *this;
    }
    Codes& operator=(Codes&& o) noexcept {
        if (this != &o) {
            own_ = std::move(o.own_);
            keep_ = std::move(o.keep_);
            adoptView(o);
            o.sync();
        }
        return *this;
    }
    //! Codes that live in storage held by `keep` (a mapped file).
    static Codes view(std::shared_ptr<const void> keep, const std::uint32_t* first, std::size_t n) {
        Codes c;
        c.keep_ = std::move(keep);
        c.p_ = first;
        c.n_ = n;
        return c;
    }

    const std::uint32_t* data() const { return p_; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::uint32_t operator[](std::size_t i) const { return p_[i]; }
    const std::uint32_t* begin() const { return p_; }
    const std::uint32_t* end() const { return p_ + n_; }
    bool mapped() const { return keep_ != nullptr; }

    // Building (codes held in memory only).
    std::uint32_t* mutableData() { return own_.data(); }
    void reserve(std::size_t n) {
        own_.reserve(n);
        sync();
    }
    void resize(std::size_t n, std::uint32_t v = 0) {
        own_.resize(n, v);
        sync();
    }
    void push_back(std::uint32_t v) {
        own_.push_back(v);
        p_ = own_.data();
        ++n_;
    }
    std::size_t capacity() const { return own_.capacity(); }
    //! Drops the codes and their storage.
    void release() {
        std::vector<std::uint32_t>().swap(own_);
        keep_.reset();
        sync();
    }

private:
    void sync() {
        p_ = own_.data();
        n_ = own_.size();
    }
    void adoptView(const Codes& o) {
        if (keep_) {
            p_ = o.p_;
            n_ = o.n_;
        } else {
            sync();
        }
    }
    std::vector<std::uint32_t> own_;
    std::shared_ptr<const void> keep_;
    const std::uint32_t* p_ = nullptr;
    std::size_t n_ = 0;
};

struct Column {
    std::string name;  // as the header writes it
    ColumnKind kind = ColumnKind::Text;
    Codes codes;
    Dictionary dict;
};

struct Table {
    std::string path;
    InputFormat format = InputFormat::W3C;
    std::vector<Column> columns;
    std::unordered_map<std::string, int> byName;  // lower-cased name -> column
    std::uint64_t rows = 0;
    std::uint64_t skipped = 0;
    bool sawHeader = false;  // W3C: a "#Fields:" line; CSV: a header line
    std::string fieldsAtEnd;  // W3C: the text after the last "#Fields:" (the layout at the end)

    //! Column of a field name (any case), or -1.
    int find(std::string_view name) const;
    //! The side result named by `key`, built by `build` on first use. The key's
    //! type decides the result's type.
    template <class Key>
    std::shared_ptr<const typename Key::Result> sideResult(
        const Key& key, const std::function<std::shared_ptr<typename Key::Result>()>& build) const {
        return std::static_pointer_cast<const typename Key::Result>(
            keptOrBuilt(SideKey(key), [&]() -> std::shared_ptr<const SideResult> { return build(); }));
    }
    //! The columns and dictionaries.
    std::size_t memoryBytes() const;
    //! What the per-value results and indexes kept beside the table take.
    std::size_t sideResultBytes() const;

private:
    static constexpr std::size_t kSideResultBudget = 256u << 20;
    mutable std::mutex sideMutex_;
    mutable std::unordered_map<SideKey, std::shared_ptr<const SideResult>, SideKeyHash> sideResults_;
    mutable std::size_t sideBytes_ = 0;

    std::shared_ptr<const SideResult> keptOrBuilt(
        SideKey key, const std::function<std::shared_ptr<const SideResult>()>& build) const;
};

//! Parses a W3C extended log / a CSV file into a table (readers in w3c_reader.cpp
//! and csv_reader.cpp). Throw IoError naming the path and the system's reason.
std::shared_ptr<Table> readW3CLog(const std::string& path);
//! The records of a W3C log from byte `from` (a line start) on, read under
//! `layout` (the text of the "#Fields:" line in force there); readW3CLog when
//! `layout` is null (from the start, the head's layout).
std::shared_ptr<Table> readW3CLogFrom(const std::string& path, std::uint64_t from, const std::string* layout);
std::shared_ptr<Table> readCsvFile(const std::string& path);

}  // namespace vantorial::query
