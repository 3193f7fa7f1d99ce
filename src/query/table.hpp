// A log held as typed, dictionary-encoded columns: one code per row and
// column (0 = null), and per column a dictionary from code to text and typed
// value. Results of expressions over one column, evaluated once per distinct
// value, and other per-column summaries are kept beside the table (see
// side_results.hpp) and reused by later queries.
#pragma once

#include "logs/ascii.hpp"
#include "query/dictionary.hpp"
#include "query/log_query.hpp"
#include "query/side_results.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorial::query {

enum class ColumnKind { Text, Number, Date, Time };

//! How many bytes a code takes in a column whose dictionary holds `count`
//! codes (null included): 1, 2 or 4.
inline unsigned CodeWidthFor(std::uint64_t count) { return count <= 256 ? 1 : count <= 65536 ? 2 : 4; }

//! A column's codes seen as one pointer and their width; `visit` hands the
//! pointer typed by its width to a loop written once for all three.
struct CodeView {
    const void* p = nullptr;
    unsigned width = 4;

    explicit operator bool() const { return p != nullptr; }
    bool operator==(const CodeView&) const = default;
    std::uint32_t operator[](std::size_t i) const {
        switch (width) {
            case 1: return static_cast<const std::uint8_t*>(p)[i];
            case 2: return static_cast<const std::uint16_t*>(p)[i];
            default: return static_cast<const std::uint32_t*>(p)[i];
        }
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        switch (width) {
            case 1: return f(static_cast<const std::uint8_t*>(p));
            case 2: return f(static_cast<const std::uint16_t*>(p));
            default: return f(static_cast<const std::uint32_t*>(p));
        }
    }
};

//! A column's codes, one per row, each 1, 2 or 4 bytes wide by the size of the
//! column's dictionary: built in memory by a reader (4 bytes each while
//! building, narrowed by narrow()), or a read-only view of a mapped columns
//! file kept alive by `keep`. Readers see one view either way.
class Codes {
public:
    Codes() = default;
    Codes(const Codes& o) : own_(o.own_), packed_(o.packed_), keep_(o.keep_) { adoptView(o); }
    Codes(Codes&& o) noexcept : own_(std::move(o.own_)), packed_(std::move(o.packed_)), keep_(std::move(o.keep_)) {
        adoptView(o);
        o.width_ = 4;
        o.isPacked_ = false;
        o.sync();
    }
    Codes& operator=(const Codes& o) {
        if (this != &o) {
            own_ = o.own_;
            packed_ = o.packed_;
            keep_ = o.keep_;
            adoptView(o);
        }
        return *this;
    }
    Codes& operator=(Codes&& o) noexcept {
        if (this != &o) {
            own_ = std::move(o.own_);
            packed_ = std::move(o.packed_);
            keep_ = std::move(o.keep_);
            adoptView(o);
            o.width_ = 4;
            o.isPacked_ = false;
            o.sync();
        }
        return *this;
    }
    //! Codes of `width` bytes that live in storage held by `keep` (a mapped file).
    static Codes view(std::shared_ptr<const void> keep, const void* first, std::size_t n, unsigned width) {
        Codes c;
        c.keep_ = std::move(keep);
        c.p_ = first;
        c.n_ = n;
        c.width_ = width;
        return c;
    }

    //! Codes already `width` bytes wide (as narrow() leaves them), held in memory.
    static Codes packed(std::vector<std::uint8_t> bytes, unsigned width, std::size_t n) {
        Codes c;
        c.packed_ = std::move(bytes);
        c.width_ = width;
        c.isPacked_ = true;
        c.p_ = c.packed_.data();
        c.n_ = n;
        return c;
    }

    CodeView view() const { return CodeView{p_, width_}; }
    unsigned width() const { return width_; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::uint32_t operator[](std::size_t i) const { return view()[i]; }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return view().visit(std::forward<F>(f));
    }
    bool mapped() const { return keep_ != nullptr; }
    //! Memory the codes hold (none when mapped).
    std::size_t memoryBytes() const { return own_.capacity() * sizeof(std::uint32_t) + packed_.capacity(); }

    // Building (codes held in memory, 4 bytes each, until narrow()).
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
    //! Ends building: the codes take the width a dictionary of `count` codes needs.
    void narrow(std::uint32_t count) {
        const unsigned w = CodeWidthFor(count);
        if (keep_ || isPacked_ || w == 4) return;
        packed_.resize(own_.size() * w);
        if (w == 1)
            for (std::size_t i = 0; i < own_.size(); ++i) packed_[i] = std::uint8_t(own_[i]);
        else
            for (std::size_t i = 0; i < own_.size(); ++i) {
                const std::uint16_t c = std::uint16_t(own_[i]);
                std::memcpy(&packed_[i * 2], &c, 2);
            }
        const std::size_t n = own_.size();
        std::vector<std::uint32_t>().swap(own_);
        width_ = w;
        isPacked_ = true;
        p_ = packed_.data();
        n_ = n;
    }
    //! Starts building in `buffer`'s storage (its codes dropped), so that pages
    //! an earlier build touched are used again instead of fresh ones.
    void buildIn(std::vector<std::uint32_t>&& buffer) {
        buffer.clear();
        own_ = std::move(buffer);
        std::vector<std::uint8_t>().swap(packed_);
        keep_.reset();
        width_ = 4;
        isPacked_ = false;
        sync();
    }
    //! The storage of codes being built, taken away (the codes are left empty).
    std::vector<std::uint32_t> takeBuffer() {
        std::vector<std::uint32_t> b = std::move(own_);
        own_ = {};
        sync();
        return b;
    }
    //! Drops the codes and their storage.
    void release() {
        std::vector<std::uint32_t>().swap(own_);
        std::vector<std::uint8_t>().swap(packed_);
        keep_.reset();
        width_ = 4;
        isPacked_ = false;
        sync();
    }

private:
    void sync() {
        if (keep_ || isPacked_) return;
        p_ = own_.data();
        n_ = own_.size();
    }
    void adoptView(const Codes& o) {
        width_ = o.width_;
        isPacked_ = o.isPacked_;
        if (keep_) {
            p_ = o.p_;
            n_ = o.n_;
        } else if (isPacked_) {
            p_ = packed_.data();
            n_ = o.n_;
        } else {
            sync();
        }
    }
    std::vector<std::uint32_t> own_;
    std::vector<std::uint8_t> packed_;  // after narrow(): `width_` bytes per code
    std::shared_ptr<const void> keep_;
    const void* p_ = nullptr;
    std::size_t n_ = 0;
    unsigned width_ = 4;
    bool isPacked_ = false;  // held in packed_ rather than own_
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
    //! W3C fields of the log left unread, as the header writes them: a first
    //! pass reads the typed fields alone (ReadFields::Typed). A query naming
    //! one is answered from the whole table instead (PendingFieldsError).
    std::vector<std::string> pending;
    //! With fields unread: every field's name, in the order a whole read gives its columns.
    std::vector<std::string> fieldOrder;

    bool partial() const { return !pending.empty(); }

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

//! Whether `names` holds `name`, in any case.
inline bool HasName(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return logs::EqualsNoCase(n, name); });
}
//! Adds `name` to `names` unless it is there already, in any case.
inline void AddNameOnce(std::vector<std::string>& names, std::string_view name) {
    if (!HasName(names, name)) names.emplace_back(name);
}

//! A query named a field the table has not read yet (Table::pending).
class PendingFieldsError : public Error {
public:
    using Error::Error;
};

//! Which fields a W3C reader reads: all of them; the typed ones alone
//! (numbers, dates, times); or the text ones alone. The others' names go to
//! Table::pending. A line is kept or skipped alike either way (unread typed
//! fields are still checked), so all read the same rows.
enum class ReadFields { All, Typed, Text };

//! Parses a W3C extended log / a CSV file into a table (readers in w3c_reader.cpp
//! and csv_reader.cpp). Throw IoError naming the path and the system's reason.
std::shared_ptr<Table> readW3CLog(const std::string& path, ReadFields fields = ReadFields::All);
//! The records of a W3C log from byte `from` (a line start) on, read under
//! `layout` (the text of the "#Fields:" line in force there); readW3CLog when
//! `layout` is null (from the start, the head's layout).
std::shared_ptr<Table> readW3CLogFrom(const std::string& path, std::uint64_t from, const std::string* layout);
//! Sees a log's bytes as a reader reads them: offset, bytes, count.
using RawBytesSink = std::function<void(std::uint64_t, const char*, std::size_t)>;
//! As readW3CLogFrom, the records before byte `to` (a line start, or past the end) only.
//! Each thread reading a part of the range passes the bytes it reads, in
//! order, to a sink of its own made by `newSink` (when given). With `seed`, a
//! short text found among the whole log's codes takes that code marked with
//! kSeededCode (short_codes.hpp), and the codes are left four bytes wide.
struct ColumnSeed;
std::shared_ptr<Table> readW3CLogRange(const std::string& path, std::uint64_t from, std::uint64_t to,
                                       const std::string* layout, const std::function<RawBytesSink()>& newSink = {},
                                       const ColumnSeed* seed = nullptr, ReadFields fields = ReadFields::All);
std::shared_ptr<Table> readCsvFile(const std::string& path);

}  // namespace vantorial::query
