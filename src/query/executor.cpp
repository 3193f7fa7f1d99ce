#include "query/executor.hpp"

#include "query/derive.hpp"
#include "query/functions.hpp"
#include "query/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <unordered_map>

namespace vantorial::query {
namespace {

constexpr std::size_t kBatch = 1024;
constexpr std::uint64_t kParallelRows = 200000;

// A prefetch the compiler keeps: it drops __builtin_prefetch in some inlined paths.
inline void touch(const void* p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p))); }

// Maximal sub-expressions of one column, evaluated per value (bare fields excluded).
using DerivedOf = std::unordered_map<const Node*, std::shared_ptr<const Derived>>;

void collectDerived(const Table& t, const Node& n, DerivedOf& out) {
    bool agg = false;
    auto cols = columnsOf(n, agg);
    if (cols.empty()) return;
    if (!agg && cols.size() == 1 && n.kind != NodeKind::Field) {
        out[&n] = deriveExpression(t, n, cols[0]);
        return;
    }
    for (auto& a : n.args) collectDerived(t, *a, out);
}

class RowEnv : public EvalEnv {
public:
    RowEnv(const Table& t, const DerivedOf& d) : t_(t), d_(d) {}
    std::size_t row = 0;
    Val field(const Node& n) override {
        const Column& c = t_.columns[std::size_t(n.column)];
        return c.dict.val(c.codes[row]);
    }
    bool known(const Node& n, Val& out) override {
        if (d_.empty()) return false;
        auto it = d_.find(&n);
        if (it == d_.end()) return false;
        const Derived& d = *it->second;
        out = d.values[d.map[t_.columns[std::size_t(d.column)].codes[row]]];
        return true;
    }

private:
    const Table& t_;
    const DerivedOf& d_;
};

// One condition of the WHERE conjunction.
struct Conjunct {
    const std::uint32_t* codes = nullptr;  // per-value truth of one column
    const std::uint8_t* truth = nullptr;
    int column = -1;
    // Zone map of the column (min and max value rank per batch) and the ranks
    // the condition accepts, when they form one interval.
    const std::uint32_t* zone = nullptr;
    std::uint32_t lo = 0, hi = 0;
    double share = 1;  // rows the condition keeps, as a fraction
    const Node* generic = nullptr;          // evaluated per row
    bool constant = true;
};

void splitAnd(const Node& n, std::vector<const Node*>& out) {
    if (n.kind == NodeKind::And) {
        splitAnd(*n.args[0], out);
        splitAnd(*n.args[1], out);
    } else {
        out.push_back(&n);
    }
}

class Filter {
public:
    Filter(const BoundQuery& bq, DerivedOf& derived) : t_(*bq.table) {
        if (!bq.q.where) return;
        std::vector<const Node*> parts;
        splitAnd(*bq.q.where, parts);
        for (const Node* p : parts) {
            Conjunct c;
            bool agg = false;
            auto cols = columnsOf(*p, agg);
            if (cols.empty()) {
                RowEnv env(t_, derived);
                c.constant = truthy(evaluate(*p, env));
            } else if (cols.size() == 1) {
                auto d = deriveExpression(t_, *p, cols[0]);
                keep_.push_back(d);
                c.codes = t_.columns[std::size_t(cols[0])].codes.data();
                c.truth = d->truth().data();
                c.column = cols[0];
            } else {
                collectDerived(t_, *p, derived);
                c.generic = p;
            }
            if (c.codes || c.generic || !c.constant) conj_.push_back(c);
        }
        // Tests of one column are fused into one table (date >= a AND date <= b).
        for (std::size_t i = 0; i < conj_.size(); ++i) {
            if (!conj_[i].codes) continue;
            for (std::size_t j = i + 1; j < conj_.size();) {
                if (conj_[j].codes != conj_[i].codes) {
                    ++j;
                    continue;
                }
                std::size_t n = t_.columns[std::size_t(columnOfCodes(conj_[i].codes))].dict.size();
                auto fused = std::make_shared<std::vector<std::uint8_t>>(conj_[i].truth, conj_[i].truth + n);
                for (std::size_t c = 0; c < n; ++c) (*fused)[c] &= conj_[j].truth[c];
                fused_.push_back(fused);
                conj_[i].truth = fused->data();
                conj_.erase(conj_.begin() + std::ptrdiff_t(j));
            }
        }
        for (auto& c : conj_)
            if (c.codes) {
                attachZone(c);
                c.share = shareOf(c);
            }
        // Zone tests first (they drop whole batches), then the code tests that
        // keep the fewest rows, then conditions evaluated per row.
        std::stable_sort(conj_.begin(), conj_.end(), [](const Conjunct& a, const Conjunct& b) {
            auto rank = [](const Conjunct& c) { return c.zone ? 0 : c.codes ? 1 : 2; };
            if (rank(a) != rank(b)) return rank(a) < rank(b);
            return a.share < b.share;
        });
    }

    //! Rows of [b, e) that pass, into `sel`; returns their number.
    std::size_t select(std::size_t b, std::size_t e, std::uint32_t* sel, RowEnv& env) const {
        std::size_t n = 0;
        if (conj_.empty()) {
            for (std::size_t i = b; i < e; ++i) sel[n++] = std::uint32_t(i);
            return n;
        }
        bool first = true;
        const bool aligned = b % kBatch == 0;
        for (const Conjunct& c : conj_) {
            if (!c.codes && !c.generic) return 0;  // constant false
            if (c.zone && aligned) {
                std::uint32_t mn = c.zone[2 * (b / kBatch)], mx = c.zone[2 * (b / kBatch) + 1];
                if (mx < c.lo || mn > c.hi) return 0;
                if (mn >= c.lo && mx <= c.hi) continue;  // every row of the batch passes
            }
            if (c.codes) {
                if (first) {
                    for (std::size_t i = b; i < e; ++i) {
                        sel[n] = std::uint32_t(i);
                        n += c.truth[c.codes[i]];
                    }
                } else {
                    std::size_t m = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint32_t i = sel[k];
                        sel[m] = i;
                        m += c.truth[c.codes[i]];
                    }
                    n = m;
                }
            } else {
                std::size_t m = 0;
                if (first)
                    for (std::size_t i = b; i < e; ++i) sel[n++] = std::uint32_t(i);
                for (std::size_t k = 0; k < n; ++k) {
                    env.row = sel[k];
                    if (truthy(evaluate(*c.generic, env))) sel[m++] = sel[k];
                    env.scratch.clear();
                }
                n = m;
            }
            first = false;
        }
        if (first)
            for (std::size_t i = b; i < e; ++i) sel[n++] = std::uint32_t(i);
        return n;
    }

private:
    const Table& t_;
    std::vector<Conjunct> conj_;
    std::vector<std::shared_ptr<const Derived>> keep_;
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> fused_;

    // Dates and other ordered columns of a log mostly grow with the row number,
    // so a range condition can skip whole batches by their zone.
    void attachZone(Conjunct& c) {
        const Column& col = t_.columns[std::size_t(c.column)];
        if (col.kind == ColumnKind::Text) return;
        Node field;
        field.kind = NodeKind::Field;
        field.column = c.column;
        auto ident = deriveExpression(t_, field, c.column);
        const auto& rank = ident->rank();  // identity: value id == code
        std::uint32_t lo = ~0u, hi = 0;
        for (std::uint32_t code = 0; code < col.dict.size(); ++code)
            if (c.truth[code]) {
                lo = std::min(lo, rank[code]);
                hi = std::max(hi, rank[code]);
            }
        if (lo > hi) return;
        for (std::uint32_t code = 0; code < col.dict.size(); ++code)
            if (rank[code] >= lo && rank[code] <= hi && !c.truth[code]) return;  // not one interval
        auto zone = t_.derived("ZONE:" + std::to_string(c.column), [&] {
            auto z = std::make_shared<Derived>();
            std::size_t blocks = std::size_t((t_.rows + kBatch - 1) / kBatch);
            z->map.resize(blocks * 2);
            for (std::size_t b = 0; b < blocks; ++b) {
                std::uint32_t mn = ~0u, mx = 0;
                std::size_t end = std::size_t(std::min<std::uint64_t>((b + 1) * kBatch, t_.rows));
                for (std::size_t i = b * kBatch; i < end; ++i) {
                    std::uint32_t r = rank[col.codes[i]];
                    mn = std::min(mn, r);
                    mx = std::max(mx, r);
                }
                z->map[2 * b] = mn;
                z->map[2 * b + 1] = mx;
            }
            return z;
        });
        keep_.push_back(zone);
        c.zone = zone->map.data();
        c.lo = lo;
        c.hi = hi;
    }

    // Fraction of rows a code test keeps, from the column's value counts.
    double shareOf(const Conjunct& c) {
        const Column& col = t_.columns[std::size_t(c.column)];
        auto hist = t_.derived("COUNTS:" + std::to_string(c.column), [&] {
            auto h = std::make_shared<Derived>();
            h->map.assign(col.dict.size(), 0);
            for (std::uint32_t code : col.codes) ++h->map[code];
            return h;
        });
        std::uint64_t kept = 0;
        for (std::uint32_t code = 0; code < col.dict.size(); ++code)
            if (c.truth[code]) kept += hist->map[code];
        return t_.rows ? double(kept) / double(t_.rows) : 0;
    }

    int columnOfCodes(const std::uint32_t* codes) const {
        for (std::size_t c = 0; c < t_.columns.size(); ++c)
            if (t_.columns[c].codes.data() == codes) return int(c);
        return -1;
    }
};

// ---- grouping -------------------------------------------------------------

struct AggPlan {
    const Node* node = nullptr;
    AggKind kind = AggKind::Count;
    enum Src { Star, Codes, Const, Generic } src = Star;
    const std::uint32_t* codes = nullptr;
    std::shared_ptr<const Derived> d;
    const Derived::Numeric* num = nullptr;
    const std::uint8_t* nonNull = nullptr;
    Val constant;
    int hist = -1;  // counted in a value histogram instead of per row
    // SUM/AVG of a whole-number column itself (a missing value counting 0 or
    // nothing): added from the column's per-row values, read in row order.
    const std::int32_t* rowInts = nullptr;
    bool nullCounts = false;  // a missing value counts as a present 0
    // SUM/AVG whose whole-number total could leave 64 bits (rows times the
    // largest magnitude does not fit): added per row with checks, a total
    // that overflows carried on as a real number.
    bool checked = false;
};

// Adds `v` to a whole-number sum; when the sum would leave 64 bits, it moves
// into the real part and true is returned (the aggregate is a real number then).
inline bool addInt(std::int64_t& isum, double& dsum, std::int64_t v) {
    std::int64_t r;
    if (!__builtin_add_overflow(isum, v, &r)) {
        isum = r;
        return false;
    }
    dsum += double(isum) + double(v);
    isum = 0;
    return true;
}

// Rows counted per group and value of one column; aggregates of that column
// (the status CASE sums, the byte sum) are then computed per value, not per row.
struct HistPlan {
    int column;
    const std::uint32_t* codes;
    std::uint32_t width;  // dictionary size
};

// One counter of every group inside a partial's group-major buffer: the
// counters of a group share cache lines, so a row or an output group touches few.
template <class T>
struct Lane {
    T* base = nullptr;
    std::size_t stride = 0;
    T& operator[](std::size_t g) const { return base[g * stride]; }
    bool empty() const { return base == nullptr; }
};

struct AggState {
    Lane<std::int64_t> n, isum;
    Lane<double> dsum;
    Lane<std::int64_t> bestRank;  // MIN/MAX over codes: rank + 1, 0 = none
    std::vector<Val> best;        // MIN/MAX evaluated per row
    bool anyReal = false;
};

constexpr std::uint32_t kNoGroup = ~std::uint32_t(0);
constexpr std::int64_t kNoRow = INT64_MAX;

struct Partial {
    Lane<std::int64_t> rows, firstRow;
    std::vector<AggState> aggs;
    std::vector<std::uint32_t> slot;      // dense key -> group (kNoGroup when absent)
    std::vector<std::uint32_t> denseKey;  // group -> dense key
    std::unordered_map<std::string, std::uint32_t> index;  // generic keys
    std::vector<std::vector<Val>> keyVals;
    Scratch owned;  // texts of generic keys and MIN/MAX values
    std::size_t capacity = 0;
    std::vector<std::uint32_t> histWidth;
    std::vector<std::vector<std::uint32_t>> hists;  // [group * width + code]

    //! Makes room for `needed` groups; the buffers grow geometrically.
    void grow(std::size_t needed, const std::vector<AggPlan>& plans) {
        if (needed <= capacity) return;
        if (!istride_) layout(plans);
        std::size_t old = capacity;
        capacity = std::max<std::size_t>(needed, capacity * 2);
        ibuf_.resize(capacity * istride_, 0);
        dbuf_.resize(capacity * dstride_, 0);
        for (std::size_t g = old; g < capacity; ++g) ibuf_[g * istride_ + 1] = kNoRow;
        hists.resize(histWidth.size());
        for (std::size_t h = 0; h < histWidth.size(); ++h) hists[h].resize(capacity * histWidth[h], 0);
        rows = {ibuf_.data(), istride_};
        firstRow = {ibuf_.data() + 1, istride_};
        for (std::size_t a = 0; a < plans.size(); ++a) {
            auto& s = aggs[a];
            s.n = {ibuf_.data() + offN_[a], istride_};
            if (offI_[a]) s.isum = {ibuf_.data() + offI_[a], istride_};
            if (offD_[a] != ~std::size_t(0)) s.dsum = {dbuf_.data() + offD_[a], dstride_};
            if (offB_[a]) s.bestRank = {ibuf_.data() + offB_[a], istride_};
            if ((plans[a].kind == AggKind::Min || plans[a].kind == AggKind::Max) && plans[a].src != AggPlan::Codes)
                s.best.resize(capacity);
        }
    }

private:
    std::vector<std::int64_t> ibuf_;
    std::vector<double> dbuf_;
    std::size_t istride_ = 0, dstride_ = 1;
    std::vector<std::size_t> offN_, offI_, offD_, offB_;

    // Lanes a row updates come first (after the row count and first row), so a
    // row's updates fall in the front of its group; lanes filled afterwards from
    // the value histograms follow.
    void layout(const std::vector<AggPlan>& plans) {
        std::size_t i = 2, d = 0;  // slots 0 and 1: rows, first row
        aggs.resize(plans.size());
        offN_.assign(plans.size(), 0);
        offI_.assign(plans.size(), 0);
        offD_.assign(plans.size(), ~std::size_t(0));
        offB_.assign(plans.size(), 0);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t a = 0; a < plans.size(); ++a) {
                bool perRow = plans[a].hist < 0 && plans[a].src != AggPlan::Star;
                if (perRow != (pass == 0)) continue;
                offN_[a] = i++;
                if (plans[a].kind == AggKind::Sum || plans[a].kind == AggKind::Avg) {
                    offI_[a] = i++;
                    offD_[a] = d++;
                }
                if ((plans[a].kind == AggKind::Min || plans[a].kind == AggKind::Max) && plans[a].src == AggPlan::Codes)
                    offB_[a] = i++;
            }
        istride_ = i;
        dstride_ = std::max<std::size_t>(d, 1);
    }
};

struct KeyPart {
    const std::uint32_t* codes;
    std::shared_ptr<const Derived> d;
    std::uint32_t radix;
    const std::uint32_t* nullIf = nullptr;  // rows whose code here is 0 get the id radix - 1 (null)
};

// QUANTIZE(TO_TIMESTAMP(date, time), N) with N a whole number of days is the
// day's bucket whenever the time is present: a time of day never crosses a
// day. Returns QUANTIZE(date, N) and the time column, or nothing.
NodePtr dayBucketOf(const Table& t, const Node& k, int& timeColumn) {
    if (k.kind != NodeKind::Call || k.fn != Fn::Quantize) return nullptr;
    const Node& ts = *k.args[0];
    const Node& step = *k.args[1];
    if (ts.kind != NodeKind::Call || ts.fn != Fn::ToTimestamp || step.kind != NodeKind::Literal ||
        step.literal.t != VT::Int || step.literal.i <= 0 || step.literal.i % 86400 != 0)
        return nullptr;
    const Node& d = *ts.args[0];
    const Node& tm = *ts.args[1];
    if (d.kind != NodeKind::Field || tm.kind != NodeKind::Field) return nullptr;
    if (t.columns[std::size_t(d.column)].kind != ColumnKind::Date ||
        t.columns[std::size_t(tm.column)].kind != ColumnKind::Time)
        return nullptr;
    auto q = std::make_unique<Node>();
    q->kind = NodeKind::Call;
    q->name = "QUANTIZE";
    q->fn = Fn::Quantize;
    q->args.push_back(d.clone());
    q->args.push_back(step.clone());
    timeColumn = tm.column;
    return q;
}

class Grouper {
public:
    Grouper(const BoundQuery& bq) : bq_(bq), t_(*bq.table), filter_(bq, derived_) {
        const Query& q = bq.q;
        // Aggregates of every clause, one plan per distinct expression.
        std::vector<const Node*> roots;
        for (auto& s : q.select) roots.push_back(s.expr.get());
        for (auto& o : q.orderBy) roots.push_back(o.expr.get());
        if (q.having) roots.push_back(q.having.get());
        for (const Node* r : roots) collectAggs(*r);
        for (std::size_t k = 0; k < q.groupBy.size(); ++k) keyIndex_[q.groupBy[k]->key()] = k;
        planKeys();
        planHistograms();
    }

    ResultSet run() {
        const unsigned threads = t_.rows >= kParallelRows ? cores() : 1;
        std::vector<Partial> parts(threads);
        for (auto& p : parts)
            for (auto& h : hists_) p.histWidth.push_back(h.width);
        parallelFor(threads, threads, [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) scan(unsigned(k), threads, parts[k]);
        });
        Partial& total = parts[0];
        for (unsigned k = 1; k < threads; ++k) merge(total, parts[k]);
        applyHistograms(total);
        return finish(total);
    }

private:
    const BoundQuery& bq_;
    const Table& t_;
    DerivedOf derived_;
    Filter filter_;
    std::vector<AggPlan> aggs_;
    std::unordered_map<std::string, std::size_t> aggIndex_, keyIndex_;
    std::vector<KeyPart> dense_;  // all keys per-value: group id = mixed radix of result ids
    bool denseKeys_ = false;
    std::size_t denseGroups_ = 1;

    void collectAggs(const Node& n) {
        if (n.kind != NodeKind::Aggregate) {
            for (auto& a : n.args) collectAggs(*a);
            return;
        }
        std::string key = n.key();
        if (aggIndex_.count(key)) return;
        aggIndex_[key] = aggs_.size();
        AggPlan p;
        p.node = &n;
        p.kind = n.agg;
        const Node& arg = *n.args[0];
        bool agg = false;
        auto cols = columnsOf(arg, agg);
        if (arg.kind == NodeKind::Star) {
            p.src = AggPlan::Star;
        } else if (cols.empty()) {
            p.src = AggPlan::Const;
            RowEnv env(t_, derived_);
            p.constant = evaluate(arg, env);
            if (p.constant.t == VT::Text) p.constant = Val::text(constTexts_.keep(std::string(p.constant.s)));
        } else if (cols.size() == 1) {
            p.src = AggPlan::Codes;
            p.d = deriveExpression(t_, arg, cols[0]);
            p.codes = t_.columns[std::size_t(cols[0])].codes.data();
            p.num = &p.d->numeric();
            p.nonNull = p.d->nonNull().data();
            if (p.kind == AggKind::Sum || p.kind == AggKind::Avg) attachRowValues(p, cols[0]);
        } else {
            p.src = AggPlan::Generic;
            collectDerived(t_, arg, derived_);
        }
        if ((p.kind == AggKind::Sum || p.kind == AggKind::Avg) && mayOverflow(p)) {
            p.checked = true;
            p.rowInts = nullptr;
        }
        aggs_.push_back(std::move(p));
    }

    // Whether a whole-number total of the plan's values could leave 64 bits:
    // no partial sum exceeds the rows times the largest magnitude.
    bool mayOverflow(const AggPlan& p) const {
        std::uint64_t maxAbs = 0;
        switch (p.src) {
        case AggPlan::Star: return false;
        case AggPlan::Generic: return true;
        case AggPlan::Const: {
            Val v;
            if (!numericOf(p.constant, v) || v.t != VT::Int) return false;
            maxAbs = v.i < 0 ? 0 - std::uint64_t(v.i) : std::uint64_t(v.i);
            break;
        }
        case AggPlan::Codes:
            if (!p.num->allInt) return false;  // summed as real numbers
            maxAbs = p.num->maxAbs;
            break;
        }
        return static_cast<unsigned __int128>(maxAbs) * t_.rows > static_cast<unsigned __int128>(INT64_MAX);
    }
    Scratch constTexts_;

    // Uses per-row values when the argument is the column's own number for every
    // value, with a missing value either skipped or counted as 0. Whether it is
    // (kept per expression: column set when it is) and the values (kept per
    // column) are worked out once and kept with the table.
    void attachRowValues(AggPlan& p, int column) {
        const Column& col = t_.columns[std::size_t(column)];
        if (col.kind != ColumnKind::Number || !p.num->allInt) return;
        const Derived::Numeric* num = p.num;
        const auto& vals = col.dict.vals();
        auto fits = t_.derived("ROWS?" + p.node->args[0]->key(), [&] {
            auto d = std::make_shared<Derived>();
            for (std::uint32_t c = 1; c < col.dict.size(); ++c)
                if (vals[c].t != VT::Int || !num->present[c] || num->ints[c] != vals[c].i ||
                    vals[c].i < INT32_MIN || vals[c].i > INT32_MAX)  // kept as 32 bits per row
                    return d;
            if (!num->present[0] || num->ints[0] == 0) d->column = column;
            return d;
        });
        if (fits->column != column) return;
        auto rows = t_.derived("ROWS:" + std::to_string(column), [&] {
            auto d = std::make_shared<Derived>();
            d->column = column;
            d->rowInts.resize(t_.rows);
            for (std::size_t i = 0; i < t_.rows; ++i) {
                const Val& v = vals[col.codes[i]];
                d->rowInts[i] = v.t == VT::Int ? std::int32_t(v.i) : 0;
            }
            return d;
        });
        rowKeep_.push_back(rows);
        p.rowInts = rows->rowInts.data();
        p.nullCounts = p.num->present[0] != 0;
    }
    std::vector<std::shared_ptr<const Derived>> rowKeep_;

    std::vector<HistPlan> hists_;

    void planHistograms() {
        if (!denseKeys_) return;
        for (auto& a : aggs_) {
            if (a.src != AggPlan::Codes || a.rowInts || a.checked) continue;
            int column = a.d->column;
            std::uint32_t width = t_.columns[std::size_t(column)].dict.size();
            if (std::uint64_t(width) * denseGroups_ > (1u << 20)) continue;
            for (std::size_t h = 0; h < hists_.size(); ++h)
                if (hists_[h].column == column) a.hist = int(h);
            if (a.hist < 0) {
                a.hist = int(hists_.size());
                hists_.push_back(HistPlan{column, a.codes, width});
            }
        }
    }

    // Turns the value histograms into the aggregates' sums, counts and extremes:
    // one pass over each histogram, its non-zero counts applied to every
    // aggregate that reads it.
    void applyHistograms(Partial& p) {
        const std::size_t groups = denseKeys_ ? p.denseKey.size() : 0;
        if (hists_.empty() || !groups) return;
        std::vector<std::vector<std::size_t>> users(hists_.size());
        for (std::size_t a = 0; a < aggs_.size(); ++a)
            if (aggs_[a].hist >= 0) users[std::size_t(aggs_[a].hist)].push_back(a);
        parallelFor(groups, groups >= 8192 ? cores() : 1, [&](std::size_t from, std::size_t to) {
            for (std::size_t h = 0; h < hists_.size(); ++h) {
                const std::uint32_t width = hists_[h].width;
                for (std::size_t g = from; g < to; ++g) {
                    const std::uint32_t* row = p.hists[h].data() + g * width;
                    for (std::uint32_t code = 0; code < width; ++code)
                        if (std::int64_t c = row[code])
                            for (std::size_t a : users[h]) applyCount(aggs_[a], p.aggs[a], g, code, c);
                }
            }
        });
        // A sum of a column with fractions is a real number once any value was added.
        for (std::size_t a = 0; a < aggs_.size(); ++a) {
            const AggPlan& plan = aggs_[a];
            if (plan.hist < 0 || plan.num->allInt || (plan.kind != AggKind::Sum && plan.kind != AggKind::Avg))
                continue;
            for (std::size_t g = 0; g < groups && !p.aggs[a].anyReal; ++g) p.aggs[a].anyReal = p.aggs[a].n[g] > 0;
        }
    }

    static void applyCount(const AggPlan& plan, AggState& s, std::size_t g, std::uint32_t code, std::int64_t c) {
        const auto& num = *plan.num;
        switch (plan.kind) {
        case AggKind::Count: s.n[g] += c * plan.nonNull[code]; break;
        case AggKind::Sum:
        case AggKind::Avg:
            if (!num.present[code]) break;
            s.n[g] += c;
            if (num.allInt) s.isum[g] += c * num.ints[code];
            else s.dsum[g] += double(c) * num.reals[code];
            break;
        case AggKind::Min:
        case AggKind::Max: {
            if (!plan.nonNull[code]) break;
            std::int64_t r = std::int64_t(plan.d->rank()[plan.d->map[code]]) + 1;
            std::int64_t& b = s.bestRank[g];
            if (!b || (plan.kind == AggKind::Max ? r > b : r < b)) b = r;
            s.n[g] += c;
            break;
        }
        }
    }

    void planKeys() {
        const auto& keys = bq_.q.groupBy;
        if (keys.empty()) {
            denseKeys_ = true;
            return;
        }
        std::size_t product = 1;
        std::vector<KeyPart> parts;
        for (auto& k : keys) {
            bool agg = false;
            auto cols = columnsOf(*k, agg);
            int timeColumn = -1;
            if (NodePtr bucket = dayBucketOf(t_, *k, timeColumn)) {
                const Node& dateField = *bucket->args[0];
                KeyPart part{t_.columns[std::size_t(dateField.column)].codes.data(),
                             deriveExpression(t_, *bucket, dateField.column), 0,
                             t_.columns[std::size_t(timeColumn)].codes.data()};
                part.radix = std::uint32_t(part.d->values.size() + 1);
                product *= part.radix;
                parts.push_back(std::move(part));
                continue;
            }
            if (cols.size() != 1) {
                for (auto& kk : keys) collectDerived(t_, *kk, derived_);
                return;
            }
            KeyPart part{t_.columns[std::size_t(cols[0])].codes.data(), deriveExpression(t_, *k, cols[0]), 0};
            part.radix = std::uint32_t(part.d->values.size());
            product *= std::max<std::size_t>(1, part.radix);
            if (product > (1u << 22)) {
                for (auto& kk : keys) collectDerived(t_, *kk, derived_);
                return;
            }
            parts.push_back(std::move(part));
        }
        dense_ = std::move(parts);
        denseKeys_ = true;
        denseGroups_ = product;
    }

    // Thread `part` of `parts` takes every parts-th batch: a date range covers
    // neighbouring batches, so interleaving shares its rows between the threads.
    void scan(unsigned part, unsigned parts, Partial& p) {
        const std::uint64_t e = t_.rows;
        if (denseKeys_) p.slot.assign(denseGroups_, kNoGroup);
        RowEnv env(t_, derived_);
        std::vector<std::uint32_t> sel(kBatch), gid(kBatch);
        std::string keyBytes;
        std::vector<Val> keyVals;
        for (std::uint64_t at = std::uint64_t(part) * kBatch; at < e; at += std::uint64_t(parts) * kBatch) {
            std::size_t end = std::size_t(std::min<std::uint64_t>(at + kBatch, e));
            std::size_t n = filter_.select(std::size_t(at), end, sel.data(), env);
            if (!n) continue;
            if (denseKeys_) {
                if (dense_.empty()) {
                    std::fill(gid.begin(), gid.begin() + n, 0u);
                } else {
                    std::fill(gid.begin(), gid.begin() + n, 0u);
                    for (const KeyPart& kj : dense_) {
                        const std::uint32_t* map = kj.d->map.data();
                        const std::uint32_t* codes = kj.codes;
                        if (kj.nullIf) {
                            for (std::size_t k = 0; k < n; ++k)
                                gid[k] = gid[k] * kj.radix +
                                         (kj.nullIf[sel[k]] ? map[codes[sel[k]]] : kj.radix - 1);
                        } else {
                            for (std::size_t k = 0; k < n; ++k) gid[k] = gid[k] * kj.radix + map[codes[sel[k]]];
                        }
                    }
                }
                // Dense keys to groups in order of appearance: arrays grow with
                // the groups met, not with the number of possible keys.
                for (std::size_t k = 0; k < n; ++k) {
                    std::uint32_t& g = p.slot[gid[k]];
                    if (g == kNoGroup) {
                        g = std::uint32_t(p.denseKey.size());
                        p.denseKey.push_back(gid[k]);
                        p.grow(p.denseKey.size(), aggs_);
                    }
                    gid[k] = g;
                }
            } else {
                for (std::size_t k = 0; k < n; ++k) {
                    env.row = sel[k];
                    keyBytes.clear();
                    keyVals.clear();
                    for (auto& key : bq_.q.groupBy) {
                        Val v = evaluate(*key, env);
                        keyVals.push_back(v);
                        keyBytes += char(v.t);
                        if (v.t == VT::Text) {
                            keyBytes += v.s;
                            keyBytes += '\0';
                        } else {
                            keyBytes.append(reinterpret_cast<const char*>(&v.i), 8);
                        }
                    }
                    auto [it, added] = p.index.try_emplace(keyBytes, std::uint32_t(p.keyVals.size()));
                    if (added) {
                        for (auto& v : keyVals)
                            if (v.t == VT::Text) v.s = p.owned.keep(std::string(v.s));
                        p.keyVals.push_back(keyVals);
                        p.grow(p.keyVals.size(), aggs_);
                    }
                    gid[k] = it->second;
                    env.scratch.clear();
                }
            }
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t g = gid[k];
                if (!p.rows[g]++) p.firstRow[g] = sel[k];
            }
            for (std::size_t h = 0; h < hists_.size(); ++h) {
                std::uint32_t* counts = p.hists[h].data();
                const std::uint32_t* codes = hists_[h].codes;
                const std::size_t width = hists_[h].width;
                for (std::size_t k = 0; k < n; ++k) ++counts[gid[k] * width + codes[sel[k]]];
            }
            for (std::size_t a = 0; a < aggs_.size(); ++a)  // COUNT(*) reads the row count
                if (aggs_[a].hist < 0 && aggs_[a].src != AggPlan::Star)
                    accumulate(aggs_[a], p.aggs[a], sel.data(), gid.data(), n, env);
        }
    }

    static void addNumber(AggState& s, std::uint32_t g, const Val& v) {
        ++s.n[g];
        if (v.t == VT::Int) {
            if (addInt(s.isum[g], s.dsum[g], v.i)) s.anyReal = true;
        } else {
            s.dsum[g] += v.d;
            s.anyReal = true;
        }
    }

    void accumulate(const AggPlan& plan, AggState& s, const std::uint32_t* sel, const std::uint32_t* gid,
                    std::size_t n, RowEnv& env) {
        switch (plan.src) {
        case AggPlan::Star: return;  // counted in the group's rows
        case AggPlan::Const:
            for (std::size_t k = 0; k < n; ++k) {
                if (plan.constant.isNull()) continue;
                if (plan.kind == AggKind::Count) ++s.n[gid[k]];
                else if (plan.kind == AggKind::Sum || plan.kind == AggKind::Avg) {
                    Val v;
                    if (numericOf(plan.constant, v)) addNumber(s, gid[k], v);
                } else {
                    ++s.n[gid[k]];
                    s.best[gid[k]] = plan.constant;
                }
            }
            return;
        case AggPlan::Codes: {
            const std::uint32_t* codes = plan.codes;
            if (plan.kind == AggKind::Count) {
                for (std::size_t k = 0; k < n; ++k) s.n[gid[k]] += plan.nonNull[codes[sel[k]]];
            } else if (plan.rowInts) {
                const std::int32_t* v = plan.rowInts;
                if (plan.nullCounts) {
                    for (std::size_t k = 0; k < n; ++k) {
                        s.isum[gid[k]] += v[sel[k]];
                        ++s.n[gid[k]];
                    }
                } else {
                    for (std::size_t k = 0; k < n; ++k) {
                        s.isum[gid[k]] += v[sel[k]];
                        s.n[gid[k]] += codes[sel[k]] != 0;
                    }
                }
            } else if (plan.kind == AggKind::Sum || plan.kind == AggKind::Avg) {
                const auto& num = *plan.num;
                const std::uint8_t* present = num.present.data();
                if (num.allInt && plan.checked) {
                    const std::int64_t* iv = num.ints.data();
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint32_t c = codes[sel[k]];
                        if (addInt(s.isum[gid[k]], s.dsum[gid[k]], iv[c])) s.anyReal = true;
                        s.n[gid[k]] += present[c];
                    }
                } else if (num.allInt) {
                    const std::int64_t* iv = num.ints.data();
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint32_t c = codes[sel[k]];
                        s.isum[gid[k]] += iv[c];
                        s.n[gid[k]] += present[c];
                    }
                } else {
                    const double* dv = num.reals.data();
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint32_t c = codes[sel[k]];
                        s.dsum[gid[k]] += dv[c];
                        s.n[gid[k]] += present[c];
                    }
                    s.anyReal = true;
                }
            } else {
                const auto& rank = plan.d->rank();
                const std::uint32_t* map = plan.d->map.data();
                bool isMax = plan.kind == AggKind::Max;
                for (std::size_t k = 0; k < n; ++k) {
                    std::uint32_t c = codes[sel[k]];
                    if (!plan.nonNull[c]) continue;
                    std::int64_t r = std::int64_t(rank[map[c]]) + 1;
                    std::int64_t& b = s.bestRank[gid[k]];
                    if (!b || (isMax ? r > b : r < b)) b = r;
                    ++s.n[gid[k]];
                }
            }
            return;
        }
        case AggPlan::Generic:
            for (std::size_t k = 0; k < n; ++k) {
                env.row = sel[k];
                Val v = evaluate(*plan.node->args[0], env);
                std::uint32_t g = gid[k];
                if (!v.isNull()) {
                    if (plan.kind == AggKind::Count) {
                        ++s.n[g];
                    } else if (plan.kind == AggKind::Sum || plan.kind == AggKind::Avg) {
                        Val x;
                        if (numericOf(v, x)) addNumber(s, g, x);
                    } else {
                        int c = s.n[g] ? compareVals(v, s.best[g]) : 0;
                        if (!s.n[g] || (plan.kind == AggKind::Max ? c > 0 : c < 0)) {
                            if (v.t == VT::Text) v.s = ownedTexts(s).keep(std::string(v.s));
                            s.best[g] = v;
                        }
                        ++s.n[g];
                    }
                }
                env.scratch.clear();
            }
            return;
        }
    }
    // Texts of MIN/MAX values evaluated per row; shared by all partials.
    Scratch& ownedTexts(AggState&) {
        std::lock_guard lock(ownedMutex_);
        return ownedTexts_;
    }
    Scratch ownedTexts_;
    std::mutex ownedMutex_;

    // Adds group h of `src` to group g of `dst`. Groups are independent: threads
    // may merge different groups at once (dst has room for them all).
    // A checked sum that leaves 64 bits sets its flag in `spilled`.
    void mergeGroup(Partial& dst, std::size_t g, const Partial& src, std::size_t h,
                    std::atomic<bool>* spilled) const {
        if (!src.rows[h]) return;
        if (!dst.rows[g] || src.firstRow[h] < dst.firstRow[g]) dst.firstRow[g] = src.firstRow[h];
        dst.rows[g] += src.rows[h];
        for (std::size_t x = 0; x < hists_.size(); ++x) {
            const std::size_t w = hists_[x].width;
            for (std::size_t c = 0; c < w; ++c) dst.hists[x][g * w + c] += src.hists[x][h * w + c];
        }
        for (std::size_t a = 0; a < aggs_.size(); ++a) {
            AggState& x = dst.aggs[a];
            const AggState& y = src.aggs[a];
            const AggPlan& plan = aggs_[a];
            if ((plan.kind == AggKind::Min || plan.kind == AggKind::Max) && y.n[h]) {
                bool isMax = plan.kind == AggKind::Max;
                if (plan.src == AggPlan::Codes) {
                    std::int64_t r = y.bestRank[h];
                    if (!x.bestRank[g] || (isMax ? r > x.bestRank[g] : r < x.bestRank[g])) x.bestRank[g] = r;
                } else {
                    int c = x.n[g] ? compareVals(y.best[h], x.best[g]) : 0;
                    if (!x.n[g] || (isMax ? c > 0 : c < 0)) x.best[g] = y.best[h];
                }
            }
            x.n[g] += y.n[h];
            if (!y.isum.empty()) {
                if (!plan.checked) x.isum[g] += y.isum[h];
                else if (addInt(x.isum[g], x.dsum[g], y.isum[h])) spilled[a].store(true, std::memory_order_relaxed);
                x.dsum[g] += y.dsum[h];
            }
        }
    }

    // Gives every group of `src` its group in `dst` (adding the new ones), then
    // adds the groups' counters on all cores.
    void merge(Partial& dst, Partial& src) {
        const std::size_t count = denseKeys_ ? src.denseKey.size() : src.keyVals.size();
        std::vector<std::uint32_t> to(count);
        if (denseKeys_) {
            for (std::size_t h = 0; h < count; ++h) {
                std::uint32_t& g = dst.slot[src.denseKey[h]];
                if (g == kNoGroup) {
                    g = std::uint32_t(dst.denseKey.size());
                    dst.denseKey.push_back(src.denseKey[h]);
                }
                to[h] = g;
            }
            dst.grow(dst.denseKey.size(), aggs_);
        } else {
            for (auto& [key, h] : src.index) {
                auto [it, added] = dst.index.try_emplace(key, std::uint32_t(dst.keyVals.size()));
                if (added) dst.keyVals.push_back(src.keyVals[h]);
                to[h] = it->second;
            }
            dst.grow(dst.keyVals.size(), aggs_);
            keepAlive_.push_back(std::move(src.owned));
        }
        std::unique_ptr<std::atomic<bool>[]> spilled(new std::atomic<bool>[aggs_.size()]());
        parallelFor(count, count >= 8192 ? cores() : 1, [&](std::size_t from, std::size_t end) {
            for (std::size_t h = from; h < end; ++h) mergeGroup(dst, to[h], src, h, spilled.get());
        });
        for (std::size_t a = 0; a < aggs_.size(); ++a)
            dst.aggs[a].anyReal = dst.aggs[a].anyReal || src.aggs[a].anyReal || spilled[a].load();
    }
    std::vector<Scratch> keepAlive_;

    Val finalize(std::size_t a, const Partial& p, std::size_t g) const {
        const AggPlan& plan = aggs_[a];
        const AggState& s = p.aggs[a];
        std::int64_t count = plan.src == AggPlan::Star ? std::int64_t(p.rows[g]) : s.n[g];
        switch (plan.kind) {
        case AggKind::Count: return Val::integer(count);
        case AggKind::Sum:
            if (!count) return Val::null();
            if (s.anyReal) return Val::real(double(s.isum[g]) + s.dsum[g]);
            return Val::integer(s.isum[g]);
        case AggKind::Avg:
            if (!count) return Val::null();
            return Val::real((double(s.isum[g]) + s.dsum[g]) / double(count));
        case AggKind::Min:
        case AggKind::Max:
            if (!count) return Val::null();
            if (plan.src == AggPlan::Codes) {
                const auto& rank = plan.d->rank();
                std::uint32_t want = std::uint32_t(s.bestRank[g] - 1);
                for (std::size_t id = 0; id < rank.size(); ++id)
                    if (rank[id] == want && !plan.d->values[id].isNull()) return plan.d->values[id];
                return Val::null();
            }
            return s.best[g];
        }
        return Val::null();
    }

    // Marks what a node of the output expressions stands for, once per run.
    void resolve(const Node& n) const {
        n.groupAgg = -1;
        n.groupKey = -1;
        if (n.kind == NodeKind::Literal) return;
        std::string k = n.key();
        if (n.kind == NodeKind::Aggregate) n.groupAgg = int(aggIndex_.at(k));
        else if (auto it = keyIndex_.find(k); it != keyIndex_.end()) n.groupKey = int(it->second);
    }

    class GroupEnv : public EvalEnv {
    public:
        GroupEnv(const Grouper& g, const Partial& p) : g_(g), p_(p) {}
        std::size_t group = 0;
        Val field(const Node&) override { return Val::null(); }
        bool known(const Node& n, Val& out) override {
            if (n.groupAgg == -2) g_.resolve(n);
            if (n.groupAgg >= 0) {
                out = g_.finalize(std::size_t(n.groupAgg), p_, group);
                return true;
            }
            if (n.groupKey >= 0) {
                out = keyValue(std::size_t(n.groupKey));
                return true;
            }
            return false;
        }

    private:
        const Grouper& g_;
        const Partial& p_;

    public:
        //! Starts loading what the output of group `g` reads: its counters and key value.
        void prefetch(std::size_t g) const {
            if (const Val* v = keyOf(g)) {
                touch(v);
                touch(&p_.rows[g]);
            }
        }
        //! Starts loading the text of group `g`'s key (its value already loaded).
        void prefetchText(std::size_t g) const {
            const Val* v = keyOf(g);
            if (v && v->t == VT::Text && !v->s.empty()) touch(v->s.data());
        }

        //! The value of one output expression: an aggregate or key directly,
        //! anything else evaluated.
        Val output(const Node& n) {
            if (n.groupAgg == -2) g_.resolve(n);
            if (n.groupAgg >= 0) return g_.finalize(std::size_t(n.groupAgg), p_, group);
            if (n.groupKey >= 0) return keyValue(std::size_t(n.groupKey));
            return evaluate(n, *this);
        }

    private:
        //! The key value of group `g` when the output has one per-value key.
        const Val* keyOf(std::size_t g) const {
            if (!g_.denseKeys_ || g_.dense_.size() != 1 || g >= p_.denseKey.size()) return nullptr;
            const auto& values = g_.dense_[0].d->values;
            return &values[std::min<std::size_t>(p_.denseKey[g], values.size() - 1)];
        }

        Val keyValue(std::size_t k) const {
            if (!g_.denseKeys_) return p_.keyVals[group][k];
            std::size_t id = p_.denseKey[group];
            for (std::size_t j = g_.dense_.size(); j-- > k + 1;) id /= g_.dense_[j].radix;
            id %= g_.dense_[k].radix;
            const auto& values = g_.dense_[k].d->values;
            return id < values.size() ? values[id] : Val::null();
        }
    };

    //! Marks every node of an output expression, so that threads only read the marks.
    void resolveTree(const Node& n) const {
        resolve(n);
        if (n.groupAgg >= 0 || n.groupKey >= 0) return;
        for (auto& a : n.args) resolveTree(*a);
    }

    ResultSet finish(Partial& p) {
        const Query& q = bq_.q;
        for (auto& s : q.select) resolveTree(*s.expr);
        for (auto& o : q.orderBy) resolveTree(*o.expr);
        if (q.having) resolveTree(*q.having);
        std::vector<std::uint32_t> groups;
        const std::size_t count = denseKeys_ ? p.denseKey.size() : p.keyVals.size();
        if (q.groupBy.empty()) {
            if (p.denseKey.empty()) {  // one row even when no row matched
                p.denseKey.push_back(0);
                p.grow(1, aggs_);
            }
            groups.push_back(0);
        } else {
            groups.reserve(count);
            for (std::size_t g = 0; g < count; ++g)  // a key no selected row has is left out
                if (p.rows[g]) groups.push_back(std::uint32_t(g));
        }
        GroupEnv env(*this, p);
        if (q.having) {
            std::size_t kept = 0;
            for (std::uint32_t g : groups) {
                env.group = g;
                if (truthy(evaluate(*q.having, env))) groups[kept++] = g;
                env.scratch.clear();
            }
            groups.resize(kept);
        }
        order(p, groups, env);
        if (q.top && groups.size() > *q.top) groups.resize(std::size_t(*q.top));

        ResultSet rs;
        for (auto& s : q.select) rs.names.push_back(s.name);
        rs.rows = groups.size();
        rs.table = fillTable(p, groups);
        return rs;
    }

    // Each value is built where it stays, by the core that computes its row.
    // A failed row still leaves every slot built (empty), so the table can be
    // destroyed as a whole before the failure is passed on.
    std::shared_ptr<Value[]> fillTable(const Partial& p, const std::vector<std::uint32_t>& groups) const {
        const Query& q = bq_.q;
        const std::size_t width = q.select.size(), n = groups.size(), total = n * width;
        Value* raw = static_cast<Value*>(::operator new(std::max<std::size_t>(total, 1) * sizeof(Value)));
        auto destroy = [](Value* v, std::size_t count) {
            parallelFor(count, count >= (1u << 16) ? cores() : 1,
                        [v](std::size_t from, std::size_t to) { std::destroy(v + from, v + to); });
            ::operator delete(v);
        };
        try {
            parallelFor(n, n >= 4096 ? cores() : 1, [&](std::size_t from, std::size_t to) {
                GroupEnv env(*this, p);
                std::size_t built = from * width;
                try {
                    for (std::size_t k = from; k < to; ++k) {
                        if (k + 16 < to) env.prefetch(groups[k + 16]);
                        if (k + 8 < to) env.prefetchText(groups[k + 8]);
                        env.group = groups[k];
                        for (std::size_t c = 0; c < width; ++c, ++built)
                            new (raw + built) Value(toPublic(env.output(*q.select[c].expr)));
                        env.scratch.clear();
                    }
                } catch (...) {
                    std::uninitialized_value_construct(raw + built, raw + to * width);
                    throw;
                }
            });
        } catch (...) {
            destroy(raw, total);
            throw;
        }
        return std::shared_ptr<Value[]>(raw, [destroy, total](Value* v) { destroy(v, total); });
    }

    // Puts the groups in ORDER BY order; groups that tie keep their order of
    // first appearance in the log (its first row), as without ORDER BY.
    void order(const Partial& p, std::vector<std::uint32_t>& groups, GroupEnv& env) const {
        const Query& q = bq_.q;
        const std::size_t m = q.orderBy.size();
        auto first = [&](std::uint32_t g) { return p.firstRow[g]; };
        if (m == 0) {
            std::sort(groups.begin(), groups.end(), [&](std::uint32_t a, std::uint32_t b) { return first(a) < first(b); });
            return;
        }
        std::vector<Val> keys(groups.size() * m);
        bool allInt = m == 1;
        for (std::size_t k = 0; k < groups.size(); ++k) {
            env.group = groups[k];
            if (k + 8 < groups.size()) env.prefetch(groups[k + 8]);
            for (std::size_t j = 0; j < m; ++j) {
                Val v = env.output(*q.orderBy[j].expr);
                if (v.t == VT::Text) v.s = env.scratch.keep(std::string(v.s));
                allInt = allInt && v.t == VT::Int;
                keys[k * m + j] = v;
            }
        }
        if (allInt) {  // one whole-number key (a count or a sum): sorted as plain numbers
            struct Ranked {
                std::int64_t key, first;
                std::uint32_t g;
            };
            std::vector<Ranked> r(groups.size());
            for (std::size_t k = 0; k < groups.size(); ++k) r[k] = {keys[k].i, first(groups[k]), groups[k]};
            if (q.orderBy[0].desc)
                std::sort(r.begin(), r.end(), [](const Ranked& a, const Ranked& b) {
                    return a.key != b.key ? a.key > b.key : a.first < b.first;
                });
            else
                std::sort(r.begin(), r.end(), [](const Ranked& a, const Ranked& b) {
                    return a.key != b.key ? a.key < b.key : a.first < b.first;
                });
            for (std::size_t k = 0; k < groups.size(); ++k) groups[k] = r[k].g;
            return;
        }
        std::vector<std::uint32_t> pos(groups.size());
        std::iota(pos.begin(), pos.end(), 0u);
        std::sort(pos.begin(), pos.end(), [&](std::uint32_t a, std::uint32_t b) {
            for (std::size_t j = 0; j < m; ++j) {
                int c = compareVals(keys[a * m + j], keys[b * m + j]);
                if (c) return q.orderBy[j].desc ? c > 0 : c < 0;
            }
            return first(groups[a]) < first(groups[b]);
        });
        std::vector<std::uint32_t> sorted(groups.size());
        for (std::size_t k = 0; k < pos.size(); ++k) sorted[k] = groups[pos[k]];
        groups.swap(sorted);
    }
};

// ---- projection -----------------------------------------------------------

ResultSet project(const BoundQuery& bq) {
    const Table& t = *bq.table;
    const Query& q = bq.q;
    DerivedOf derived;
    Filter filter(bq, derived);
    for (auto& s : q.select) collectDerived(t, *s.expr, derived);
    RowEnv env(t, derived);
    std::vector<std::uint32_t> rows;
    // TOP n by one per-value key (the first and last day of a log): the n best
    // rows are kept while scanning, instead of collecting and sorting them all.
    std::shared_ptr<const Derived> streamKey;
    const std::uint32_t* streamCodes = nullptr;
    if (q.top && *q.top <= 64 && q.orderBy.size() == 1) {
        bool agg = false;
        auto cols = columnsOf(*q.orderBy[0].expr, agg);
        if (cols.size() == 1) {
            streamKey = deriveExpression(t, *q.orderBy[0].expr, cols[0]);
            streamCodes = t.columns[std::size_t(cols[0])].codes.data();
        }
    }
    if (streamKey) {
        const std::uint32_t* map = streamKey->map.data();
        const std::uint32_t* rank = streamKey->rank().data();
        const bool desc = q.orderBy[0].desc;
        const std::size_t want = std::size_t(*q.top);
        // Kept best first: higher rank first when descending; ties by row number.
        auto better = [&](std::uint32_t a, std::uint32_t b) {
            std::uint32_t ra = rank[map[streamCodes[a]]], rb = rank[map[streamCodes[b]]];
            if (ra != rb) return desc ? ra > rb : ra < rb;
            return a < b;
        };
        std::vector<std::uint32_t> sel(kBatch);
        for (std::uint64_t at = 0; at < t.rows && want; at += kBatch) {
            std::size_t end = std::size_t(std::min<std::uint64_t>(at + kBatch, t.rows));
            std::size_t n = filter.select(std::size_t(at), end, sel.data(), env);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t r = sel[k];
                if (rows.size() == want && !better(r, rows.back())) continue;
                auto pos = std::upper_bound(rows.begin(), rows.end(), r, better);
                rows.insert(pos, r);
                if (rows.size() > want) rows.pop_back();
            }
        }
    } else {
        std::vector<std::uint32_t> sel(kBatch);
        bool early = q.top && q.orderBy.empty();
        for (std::uint64_t at = 0; at < t.rows; at += kBatch) {
            std::size_t end = std::size_t(std::min<std::uint64_t>(at + kBatch, t.rows));
            std::size_t n = filter.select(std::size_t(at), end, sel.data(), env);
            rows.insert(rows.end(), sel.begin(), sel.begin() + std::ptrdiff_t(n));
            if (early && rows.size() >= *q.top) break;
        }
    }
    if (!q.orderBy.empty() && !streamKey) {
        // Per-value keys sort by rank; others by their values.
        struct Key {
            const std::uint32_t* codes = nullptr;
            const std::uint32_t* map = nullptr;
            const std::uint32_t* rank = nullptr;
            std::vector<Val> vals;  // per selected row, for other keys
            bool desc = false;
        };
        std::vector<Key> keys(q.orderBy.size());
        std::vector<std::shared_ptr<const Derived>> keep;
        Scratch texts;
        for (std::size_t j = 0; j < q.orderBy.size(); ++j) {
            const Node& e = *q.orderBy[j].expr;
            keys[j].desc = q.orderBy[j].desc;
            bool agg = false;
            auto cols = columnsOf(e, agg);
            if (cols.size() == 1) {
                auto d = deriveExpression(t, e, cols[0]);
                keys[j].codes = t.columns[std::size_t(cols[0])].codes.data();
                keys[j].map = d->map.data();
                keys[j].rank = d->rank().data();
                keep.push_back(d);
            } else {
                collectDerived(t, e, derived);
                keys[j].vals.reserve(rows.size());
                for (std::uint32_t r : rows) {
                    env.row = r;
                    Val v = evaluate(e, env);
                    if (v.t == VT::Text) v.s = texts.keep(std::string(v.s));
                    keys[j].vals.push_back(v);
                    env.scratch.clear();
                }
            }
        }
        std::vector<std::uint32_t> pos(rows.size());
        std::iota(pos.begin(), pos.end(), 0u);
        auto less = [&](std::uint32_t a, std::uint32_t b) {
            for (auto& k : keys) {
                int c;
                if (k.codes) {
                    std::uint32_t ra = k.rank[k.map[k.codes[rows[a]]]], rb = k.rank[k.map[k.codes[rows[b]]]];
                    c = ra < rb ? -1 : ra > rb ? 1 : 0;
                } else {
                    c = compareVals(k.vals[a], k.vals[b]);
                }
                if (c) return k.desc ? c > 0 : c < 0;
            }
            return a < b;
        };
        if (q.top && *q.top < pos.size()) {
            std::partial_sort(pos.begin(), pos.begin() + std::ptrdiff_t(*q.top), pos.end(), less);
            pos.resize(std::size_t(*q.top));
        } else {
            std::sort(pos.begin(), pos.end(), less);
        }
        std::vector<std::uint32_t> ordered;
        for (auto p : pos) ordered.push_back(rows[p]);
        rows.swap(ordered);
    }
    if (q.top && rows.size() > *q.top) rows.resize(std::size_t(*q.top));
    ResultSet rs;
    for (auto& s : q.select) rs.names.push_back(s.name);
    rs.values.reserve(rows.size() * q.select.size());
    for (std::uint32_t r : rows) {
        env.row = r;
        std::vector<Value> row;
        for (auto& s : q.select) row.push_back(toPublic(evaluate(*s.expr, env)));
        rs.addRow(std::move(row));
        env.scratch.clear();
    }
    return rs;
}

}  // namespace

ResultSet executeQuery(const BoundQuery& bq) {
    ResultSet rs = bq.aggregated ? Grouper(bq).run() : project(bq);
    rs.skipped = bq.table->skipped;
    return rs;
}

}  // namespace vantorial::query
