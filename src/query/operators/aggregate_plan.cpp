// Planning of the group/aggregate operator: one plan per distinct aggregate,
// dense keys where every GROUP BY key reads one column, value histograms where
// they are small.
#include "query/operators/aggregate.hpp"

#include "logs/parallel.hpp"

namespace vantorial::query {
namespace {

// QUANTIZE(TO_TIMESTAMP(date, time), N) with N a whole number of days is the
// day's bucket whenever the time is present: a time of day never crosses a
// day. Returns QUANTIZE(date, N) and the time column, or nothing.
NodePtr dayBucketOf(const Table& table, const Node& key, int& timeColumn) {
    if (key.kind != NodeKind::Call || key.function != Function::Quantize) return nullptr;
    const Node& timestamp = *key.args[0];
    const Node& step = *key.args[1];
    if (timestamp.kind != NodeKind::Call || timestamp.function != Function::ToTimestamp ||
        step.kind != NodeKind::Literal || step.literal.type != CellType::Int || step.literal.i <= 0 ||
        step.literal.i % 86400 != 0)
        return nullptr;
    const Node& date = *timestamp.args[0];
    const Node& time = *timestamp.args[1];
    if (date.kind != NodeKind::Field || time.kind != NodeKind::Field) return nullptr;
    if (table.columns[std::size_t(date.column)].kind != ColumnKind::Date ||
        table.columns[std::size_t(time.column)].kind != ColumnKind::Time)
        return nullptr;
    auto bucket = std::make_unique<Node>();
    bucket->kind = NodeKind::Call;
    bucket->name = "QUANTIZE";
    bucket->function = Function::Quantize;
    bucket->args.push_back(date.clone());
    bucket->args.push_back(step.clone());
    timeColumn = time.column;
    return bucket;
}

}  // namespace

GroupAggregate::GroupAggregate(const BoundQuery& query)
    : query_(query), table_(*query.table), filter_(query, perValue_) {
    const Query& q = query.q;
    // Aggregates of every clause, one plan per distinct expression.
    std::vector<const Node*> roots;
    for (auto& s : q.select) roots.push_back(s.expr.get());
    for (auto& o : q.orderBy) roots.push_back(o.expr.get());
    if (q.having) roots.push_back(q.having.get());
    for (const Node* root : roots) collectAggregates(*root);
    for (std::size_t k = 0; k < q.groupBy.size(); ++k) keyIndex_[q.groupBy[k]->key()] = k;
    planKeys();
    planHistograms();
}

void GroupAggregate::collectAggregates(const Node& node) {
    if (node.kind != NodeKind::Aggregate) {
        for (auto& argument : node.args) collectAggregates(*argument);
        return;
    }
    std::string key = node.key();
    if (aggregateIndex_.count(key)) return;
    aggregateIndex_[key] = aggregates_.size();
    AggregatePlan plan;
    plan.node = &node;
    plan.kind = node.agg;
    const Node& argument = *node.args[0];
    bool aggregate = false;
    auto columns = columnsOf(argument, aggregate);
    if (argument.kind == NodeKind::Star) {
        plan.source = AggregatePlan::Star;
    } else if (columns.empty()) {
        plan.source = AggregatePlan::Constant;
        RowContext context(table_, perValue_);
        plan.constant = evaluate(argument, context);
        if (plan.constant.type == CellType::Text)
            plan.constant = Cell::text(constantTexts_.keep(std::string(plan.constant.s)));
    } else if (columns.size() == 1) {
        plan.source = AggregatePlan::Codes;
        plan.perValue = evaluatePerValue(table_, argument, columns[0]);
        plan.codes = table_.columns[std::size_t(columns[0])].codes.view();
        plan.numeric = &plan.perValue->numeric();
        plan.nonNull = plan.perValue->nonNull().data();
        if (plan.isSumOrAverage()) attachRowNumbers(plan, columns[0]);
    } else {
        plan.source = AggregatePlan::Generic;
        collectPerValue(table_, argument, perValue_);
    }
    if (plan.isSumOrAverage() && mayOverflow(plan)) {
        plan.checked = true;
        plan.rowNumbers = nullptr;
    }
    aggregates_.push_back(std::move(plan));
}

// Whether a whole-number total of the plan's values could leave 64 bits:
// no partial sum exceeds the rows times the largest magnitude.
bool GroupAggregate::mayOverflow(const AggregatePlan& plan) const {
    std::uint64_t maxAbs = 0;
    switch (plan.source) {
        case AggregatePlan::Star: return false;
        case AggregatePlan::Generic: return true;
        case AggregatePlan::Constant: {
            Cell number;
            if (!numericOf(plan.constant, number) || number.type != CellType::Int) return false;
            maxAbs = number.i < 0 ? 0 - std::uint64_t(number.i) : std::uint64_t(number.i);
            break;
        }
        case AggregatePlan::Codes:
            if (!plan.numeric->allInt) return false;  // summed as real numbers
            maxAbs = plan.numeric->maxAbs;
            break;
    }
    return static_cast<unsigned __int128>(maxAbs) * table_.rows > static_cast<unsigned __int128>(INT64_MAX);
}

// Uses per-row values when the argument is the column's own number for every
// value, with a missing value either skipped or counted as 0. Whether it is
// (kept per expression: column set when it is) and the values (kept per
// column) are worked out once and kept with the table.
void GroupAggregate::attachRowNumbers(AggregatePlan& plan, int column) {
    const Column& col = table_.columns[std::size_t(column)];
    if (col.kind != ColumnKind::Number || !plan.numeric->allInt) return;
    const PerValueResult::Numeric* numeric = plan.numeric;
    const auto& cells = col.dict.vals();
    auto fit = table_.sideResult(RowNumbersFitKey{plan.node->args[0]->key()}, [&] {
        auto made = std::make_shared<RowNumbersFit>();
        for (std::uint32_t c = 1; c < col.dict.size(); ++c)
            if (cells[c].type != CellType::Int || !numeric->present[c] || numeric->ints[c] != cells[c].i ||
                cells[c].i < INT32_MIN || cells[c].i > INT32_MAX)  // kept as 32 bits per row
                return made;
        if (!numeric->present[0] || numeric->ints[0] == 0) made->column = column;
        return made;
    });
    if (fit->column != column) return;
    auto rows = table_.sideResult(RowNumbersKey{column}, [&] {
        // A number per code first (small, read in cache), then the rows on all cores.
        std::vector<std::int32_t> perCode(col.dict.size());
        for (std::size_t c = 0; c < perCode.size(); ++c)
            perCode[c] = cells[c].type == CellType::Int ? std::int32_t(cells[c].i) : 0;
        auto made = std::make_shared<RowNumbers>();
        made->values.resize(table_.rows);
        std::int32_t* out = made->values.data();
        const std::size_t rows = table_.rows;
        logs::parallelFor(rows, rows >= kParallelRows ? logs::hardwareThreads() : 1,
                          [&](std::size_t from, std::size_t to) {
                              col.codes.visit([&](auto codes) {
                                  for (std::size_t i = from; i < to; ++i) out[i] = perCode[codes[i]];
                              });
                          });
        return made;
    });
    rowNumbersKept_.push_back(rows);
    plan.rowNumbers = rows->values.data();
    plan.nullCounts = plan.numeric->present[0] != 0;
}

void GroupAggregate::planHistograms() {
    if (!denseKeys_) return;
    for (auto& plan : aggregates_) {
        if (plan.source != AggregatePlan::Codes || plan.rowNumbers || plan.checked) continue;
        int column = plan.perValue->column;
        std::uint32_t width = table_.columns[std::size_t(column)].dict.size();
        if (std::uint64_t(width) * denseGroups_ > (1u << 20)) continue;
        for (std::size_t h = 0; h < histograms_.size(); ++h)
            if (histograms_[h].column == column) plan.histogram = int(h);
        if (plan.histogram < 0) {
            plan.histogram = int(histograms_.size());
            histograms_.push_back(HistogramPlan{column, plan.codes, width});
        }
    }
}

void GroupAggregate::planKeys() {
    const auto& keys = query_.q.groupBy;
    if (keys.empty()) {
        denseKeys_ = true;
        return;
    }
    std::size_t product = 1;
    std::vector<DenseKeyPart> parts;
    for (auto& key : keys) {
        bool aggregate = false;
        auto columns = columnsOf(*key, aggregate);
        int timeColumn = -1;
        if (NodePtr bucket = dayBucketOf(table_, *key, timeColumn)) {
            const Node& dateField = *bucket->args[0];
            DenseKeyPart part{table_.columns[std::size_t(dateField.column)].codes.view(),
                              evaluatePerValue(table_, *bucket, dateField.column), 0,
                              table_.columns[std::size_t(timeColumn)].codes.view()};
            part.radix = std::uint32_t(part.perValue->values.size() + 1);
            product *= part.radix;
            parts.push_back(std::move(part));
            continue;
        }
        if (columns.size() != 1) {
            for (auto& each : keys) collectPerValue(table_, *each, perValue_);
            return;
        }
        DenseKeyPart part{table_.columns[std::size_t(columns[0])].codes.view(),
                          evaluatePerValue(table_, *key, columns[0]), 0, CodeView{}};
        part.radix = std::uint32_t(part.perValue->values.size());
        product *= std::max<std::size_t>(1, part.radix);
        if (product > (1u << 22)) {
            for (auto& each : keys) collectPerValue(table_, *each, perValue_);
            return;
        }
        parts.push_back(std::move(part));
    }
    dense_ = std::move(parts);
    denseKeys_ = true;
    denseGroups_ = product;
}

}  // namespace vantorial::query
