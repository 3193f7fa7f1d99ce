//! Filter: the rows of a batch that pass WHERE (a conjunction of per-value truth tables, batch zones and per-row
//! conditions), and the groups that pass HAVING.
#pragma once

#include "query/binder.hpp"
#include "query/operators/row_context.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vantorial::query {

class GroupOutput;

//! One condition of the WHERE conjunction.
struct Conjunct {
    CodeView codes;  // per-value truth of one column
    const std::uint8_t* truth = nullptr;
    int column = -1;
    // Zone map of the column (min and max value rank per batch) and the ranks
    // the condition accepts, when they form one interval.
    const std::uint32_t* zone = nullptr;
    std::uint32_t lowRank = 0, highRank = 0;
    double share = 1;               // rows the condition keeps, as a fraction
    const Node* generic = nullptr;  // evaluated per row
    bool constant = true;
};

//! WHERE over rows: conditions of one column are fused and ordered by the share
//! of rows they keep; a range on an ordered column skips whole batches.
class RowFilter {
public:
    //! Sub-expressions of conditions evaluated per row are added to `perValue`.
    RowFilter(const BoundQuery& query, PerValueByNode& perValue);

    //! Rows of [begin, end) that pass, into `selection`; returns their number.
    //! `end - begin` is at most kBatch.
    std::size_t select(std::size_t begin, std::size_t end, std::uint32_t* selection, RowContext& context) const;

private:
    const Table& table_;
    std::vector<Conjunct> conjuncts_;
    std::vector<std::shared_ptr<const SideResult>> keep_;
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> fused_;

    void attachZone(Conjunct& conjunct);
    double shareOf(const Conjunct& conjunct);
    int columnOfCodes(CodeView codes) const;
};

//! HAVING over groups: keeps, in order, the groups for which `having` is true.
void keepGroupsWhere(const Node& having, GroupOutput& output, std::vector<std::uint32_t>& groups);

}  // namespace vantorial::query
