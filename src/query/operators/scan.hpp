//! Scan: the table's rows in batches of kBatch, each passed through the row filter; a sink receives every batch's
//! selected rows.
#pragma once

#include "query/operators/filter.hpp"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <vector>

namespace vantorial::query {

//! Calls sink(selection, count) for every batch with a selected row, in row
//! order. Part `part` of `parts` takes every parts-th batch: a date range covers
//! neighbouring batches, so interleaving shares its rows between the threads.
//! A sink returning false ends the scan.
template <class Sink>
void scanBatches(const Table& table, const RowFilter& filter, RowContext& context, unsigned part, unsigned parts,
                 Sink&& sink) {
    std::vector<std::uint32_t> selection(kBatch);
    const std::uint64_t rows = table.rows;
    for (std::uint64_t at = std::uint64_t(part) * kBatch; at < rows; at += std::uint64_t(parts) * kBatch) {
        const std::size_t end = std::size_t(std::min<std::uint64_t>(at + kBatch, rows));
        const std::size_t count = filter.select(std::size_t(at), end, selection.data(), context);
        if (count && !sink(static_cast<const std::uint32_t*>(selection.data()), count)) return;
    }
}

//! Every selected row in row order; with `limit`, stops once that many are had
//! (the rows of the last batch all kept).
std::vector<std::uint32_t> collectRows(const Table& table, const RowFilter& filter, RowContext& context,
                                       const std::optional<std::uint64_t>& limit);

}  // namespace vantorial::query
