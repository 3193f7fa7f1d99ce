#include "query/derive.hpp"

#include "query/binder.hpp"
#include "query/functions.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace vantorial::query {
namespace {

// Gives each distinct result value an id, in order of first appearance.
class Interner {
public:
    explicit Interner(PerValueResult& d) : d_(d) {}
    std::uint32_t id(const Cell& v) {
        if (v.type == CellType::Text) {
            auto it = texts_.find(v.s);
            if (it != texts_.end()) return it->second;
            std::string_view kept = d_.arena.store(v.s);
            std::uint32_t id = push(Cell::text(kept));
            texts_.emplace(kept, id);
            return id;
        }
        std::uint64_t bits = 0;
        if (v.type == CellType::Real)
            std::memcpy(&bits, &v.d, 8);
        else if (v.type != CellType::Null)
            bits = std::uint64_t(v.i);
        if (2 * (used_ + 1) > slots_.size()) rehash(std::max<std::size_t>(64, slots_.size() * 2));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = slotOf(v.type, bits) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.id == kEmpty) {
                slot = {bits, push(v), v.type};
                ++used_;
                return slot.id;
            }
            if (slot.bits == bits && slot.type == v.type) return slot.id;
        }
    }

    //! Room for results of up to `n` values, asked for once (a result per value is common).
    void reserve(std::size_t n) {
        n = std::min<std::size_t>(n, std::size_t(1) << 20);
        if (2 * n > slots_.size()) rehash(std::bit_ceil(std::max<std::size_t>(64, 2 * n)));
    }

private:
    // Results other than texts, by type and bits, in an open table probed in
    // turn (no allocation per result).
    static constexpr std::uint32_t kEmpty = ~std::uint32_t(0);
    struct Slot {
        std::uint64_t bits = 0;
        std::uint32_t id = kEmpty;
        CellType type = CellType::Null;
    };
    static std::size_t slotOf(CellType type, std::uint64_t bits) {
        std::uint64_t h = (bits ^ (std::uint64_t(type) << 56)) * 0x9E3779B97F4A7C15ull;
        return std::size_t(h ^ (h >> 29));
    }
    void rehash(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old)
            if (slot.id != kEmpty) {
                std::size_t at = slotOf(slot.type, slot.bits) & mask;
                while (slots_[at].id != kEmpty) at = (at + 1) & mask;
                slots_[at] = slot;
            }
    }
    PerValueResult& d_;
    std::unordered_map<std::string_view, std::uint32_t> texts_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::uint32_t push(const Cell& v) {
        d_.values.push_back(v);
        return std::uint32_t(d_.values.size() - 1);
    }
};

// Fields read one dictionary code; a node given in `fixed` has a fixed value.
class CodeEnv : public EvaluationContext {
public:
    CodeEnv(const Column& c) : col_(c) {}
    std::uint32_t code = 0;
    const Node* fixedNode = nullptr;
    Cell fixedValue;
    Cell field(const Node&) override { return col_.dict.val(code); }
    bool known(const Node& n, Cell& out) override {
        if (&n != fixedNode) return false;
        out = fixedValue;
        return true;
    }

private:
    const Column& col_;
};

bool readsColumn(const Node& n) {
    bool agg = false;
    return !columnsOf(n, agg).empty();
}

std::shared_ptr<PerValueResult> build(const Table& t, const Node& n, int column) {
    const Column& col = t.columns[std::size_t(column)];
    auto d = std::make_shared<PerValueResult>();
    d->column = column;
    const std::uint32_t codes = col.dict.size();
    if (n.kind == NodeKind::Field) {
        d->map.resize(codes);
        d->values = col.dict.vals();
        for (std::uint32_t c = 0; c < codes; ++c) d->map[c] = c;
        return d;
    }
    // field = 'text' on a text column: one dictionary probe instead of a pass.
    if (n.kind == NodeKind::Compare && (n.op == CompareOp::Eq || n.op == CompareOp::Ne) &&
        col.kind == ColumnKind::Text) {
        const Node* f = n.args[0].get();
        const Node* l = n.args[1].get();
        if (f->kind != NodeKind::Field) std::swap(f, l);
        if (f->kind == NodeKind::Field && l->kind == NodeKind::Literal && l->literal.type == CellType::Text) {
            bool eq = n.op == CompareOp::Eq;
            d->values = {Cell::integer(!eq), Cell::integer(eq)};
            d->map.assign(codes, 0);
            std::string_view s = l->literal.s;
            std::uint32_t hit = s.empty() ? 0 : col.dict.find(s, hashBytes(s.data(), s.size()));
            if (hit) d->map[hit] = 1;
            return d;
        }
    }
    Interner interner(*d);
    CodeEnv env(col);
    // One varying operand: evaluate over its distinct results and compose.
    const Node* varying = nullptr;
    int varyingCount = 0;
    for (auto& a : n.args)
        if (readsColumn(*a)) {
            varying = a.get();
            ++varyingCount;
        }
    if (varyingCount == 1 && varying->kind != NodeKind::Field) {
        auto inner = evaluatePerValue(t, *varying, column);
        std::vector<std::uint32_t> outer(inner->values.size());
        env.fixedNode = varying;
        for (std::size_t j = 0; j < inner->values.size(); ++j) {
            env.fixedValue = inner->values[j];
            outer[j] = interner.id(evaluate(n, env));
            env.scratch.clear();
        }
        d->map.resize(codes);
        for (std::uint32_t c = 0; c < codes; ++c) d->map[c] = outer[inner->map[c]];
        return d;
    }
    d->map.resize(codes);
    interner.reserve(codes);
    for (std::uint32_t c = 0; c < codes; ++c) {
        env.code = c;
        d->map[c] = interner.id(evaluate(n, env));
        env.scratch.clear();
    }
    return d;
}

}  // namespace

std::shared_ptr<const PerValueResult> evaluatePerValue(const Table& t, const Node& n, int column) {
    return t.sideResult(PerValueKey{n.key()}, [&] { return build(t, n, column); });
}

}  // namespace vantorial::query
