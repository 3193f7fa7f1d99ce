//! Order/top: rows or groups put in ORDER BY order (ties in order of first appearance) and cut to TOP n, with a bounded
//! heap for a small TOP over one per-value key.
#pragma once

#include "query/operators/aggregate.hpp"
#include "query/operators/filter.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vantorial::query {

//! TOP n (n small) ordered by one expression of one column, such as the first
//! and last day of a log: the n best selected rows, kept while scanning instead
//! of collecting and sorting them all. Nothing when the query has another shape.
std::optional<std::vector<std::uint32_t>> topRowsByPerValueKey(const Table& table, const Query& query,
                                                               const RowFilter& filter, RowContext& context);

//! Puts `rows` in ORDER BY order (rows that tie keep row order), keeping only
//! the first TOP n when that is fewer. Sub-expressions of the keys evaluated per
//! row are added to `perValue`, which `context` reads.
void orderRows(const Table& table, const Query& query, std::vector<std::uint32_t>& rows, PerValueByNode& perValue,
               RowContext& context);

//! Puts `groups` in ORDER BY order; groups that tie keep their order of first
//! appearance in the log (their first row), as without ORDER BY.
void orderGroups(const Query& query, const GroupPartial& partial, std::vector<std::uint32_t>& groups,
                 GroupOutput& output);

//! Keeps the first TOP n of `items`.
template <class T>
void cutToTop(const Query& query, std::vector<T>& items) {
    if (query.top && items.size() > *query.top) items.resize(std::size_t(*query.top));
}

}  // namespace vantorial::query
