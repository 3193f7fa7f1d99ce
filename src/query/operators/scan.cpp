/*
 * Gathers the selected row numbers into one vector with a single scanBatches pass over every batch
 * (part 0 of 1).
 */
#include "query/operators/scan.hpp"

namespace vantorial::query {

std::vector<std::uint32_t> collectRows(const Table& table, const RowFilter& filter, RowContext& context,
                                       const std::optional<std::uint64_t>& limit) {
    std::vector<std::uint32_t> rows;
    // A limit of 0 returns no rows without scanning.
    if (limit && *limit == 0) return rows;
    scanBatches(table, filter, context, 0, 1, [&](const std::uint32_t* selection, std::size_t count) {
        rows.insert(rows.end(), selection, selection + count);
        // The whole batch is kept before the limit is checked: with limit 10 and 300 rows selected
        // in the first batch, all 300 are returned and the scan stops there.
        return !limit || rows.size() < *limit;
    });
    return rows;
}

}  // namespace vantorial::query
