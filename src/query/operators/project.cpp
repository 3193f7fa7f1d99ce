/*
 * Builds the ResultSet: its column names are the SELECT item names, and each cell is a SELECT
 * expression passed through toPublic. Grouped output goes into one flat shared array of groups
 * times width values, filled in parallel over ranges of groups, and each range uses its own
 * GroupOutput. Row output is evaluated one row at a time through the caller's RowContext and added
 * with addRow.
 */
#include "query/operators/project.hpp"

#include "logs/parallel.hpp"

#include <memory>
#include <new>

namespace vantorial::query {
namespace {

// Each value is built where it stays, by the core that computes its row.
// A failed row still leaves every slot built (empty), so the table can be
// destroyed as a whole before the failure is passed on.
std::shared_ptr<Value[]> fillTable(const Query& q, const GroupAggregate& aggregate, const GroupPartial& partial,
                                   const std::vector<std::uint32_t>& groups) {
    const std::size_t width = q.select.size(), n = groups.size(), total = n * width;
    // Uninitialised storage laid out row by row: column c of output row k sits at k*width+c. Room
    // for at least one Value is asked for even when total is 0.
    Value* raw = static_cast<Value*>(::operator new(std::max<std::size_t>(total, 1) * sizeof(Value)));
    auto destroy = [](Value* values, std::size_t count) {
        // Destruction is split over the cores only from 65536 values on, and the storage is freed
        // once every value is destroyed.
        logs::parallelFor(count, count >= (1u << 16) ? logs::hardwareThreads() : 1,
                          [values](std::size_t from, std::size_t to) { std::destroy(values + from, values + to); });
        ::operator delete(values);
    };
    try {
        // Each worker writes only the slots of its own groups, [from*width, to*width), so no slot
        // is shared between threads. Work is spread over the cores only from 4096 groups on.
        logs::parallelFor(n, n >= 4096 ? logs::hardwareThreads() : 1, [&](std::size_t from, std::size_t to) {
            // Each range has its own GroupOutput, since the output holds the current group and a
            // scratch area.
            GroupOutput output(aggregate, partial);
            std::size_t built = from * width;
            try {
                for (std::size_t k = from; k < to; ++k) {
                    // Groups 16 ahead have their data prefetched and groups 8 ahead their text, so
                    // with groups[k] current, groups[k+16] and groups[k+8] are already loading.
                    if (k + 16 < to) output.prefetch(groups[k + 16]);
                    if (k + 8 < to) output.prefetchText(groups[k + 8]);
                    output.group = groups[k];
                    for (std::size_t c = 0; c < width; ++c, ++built)
                        new (raw + built) Value(toPublic(output.output(*q.select[c].expr)));
                    // Clearing scratch after each group keeps temporaries from one group from
                    // piling up over the whole range.
                    output.scratch.clear();
                }
            } catch (...) {
                // On failure the rest of this range is filled with default Values from the first
                // unbuilt slot on. Every slot then holds a live Value, so destroy can run over all
                // total of them.
                std::uninitialized_value_construct(raw + built, raw + to * width);
                throw;
            }
        });
    } catch (...) {
        // A failed fill destroys and frees the whole table before the failure goes to the caller.
        destroy(raw, total);
        throw;
    }
    // The deleter captures total, so the last owner destroys every value and then frees the
    // storage.
    return std::shared_ptr<Value[]>(raw, [destroy, total](Value* values) { destroy(values, total); });
}

}  // namespace

ResultSet projectGroups(const Query& query, const GroupAggregate& aggregate, const GroupPartial& partial,
                        const std::vector<std::uint32_t>& groups) {
    ResultSet result;
    for (auto& s : query.select) result.names.push_back(s.name);
    result.rows = groups.size();
    result.table = fillTable(query, aggregate, partial, groups);
    return result;
}

// Rows are evaluated in order on the calling thread. context.row selects the row that field and
// known read.
ResultSet projectRows(const Query& query, const std::vector<std::uint32_t>& rows, RowContext& context) {
    ResultSet result;
    for (auto& s : query.select) result.names.push_back(s.name);
    result.values.reserve(rows.size() * query.select.size());
    for (std::uint32_t r : rows) {
        context.row = r;
        std::vector<Value> row;
        for (auto& s : query.select) row.push_back(toPublic(evaluate(*s.expr, context)));
        result.addRow(std::move(row));
        // Scratch is cleared per row, as for groups.
        context.scratch.clear();
    }
    return result;
}

}  // namespace vantorial::query
