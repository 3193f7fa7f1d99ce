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

struct Column {
    std::string name;  // as the header writes it
    ColumnKind kind = ColumnKind::Text;
    std::vector<std::uint32_t> codes;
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

    std::shared_ptr<const SideResult> keptOrBuilt(SideKey key,
                                                  const std::function<std::shared_ptr<const SideResult>()>& build) const;
};


//! Parses a W3C extended log / a CSV file into a table (readers in w3c_reader.cpp
//! and csv_reader.cpp). Throw IoError naming the path and the system's reason.
std::shared_ptr<Table> readW3CLog(const std::string& path);
std::shared_ptr<Table> readCsvFile(const std::string& path);

}  // namespace vantorial::query
