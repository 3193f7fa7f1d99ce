// Expression evaluation: the scalar functions, CASE, comparisons, LIKE and the
// logic operators of the dialect, over one row, one dictionary code or one
// result group (the environment decides what a field or an aggregate is).
#pragma once

#include "query/ast.hpp"
#include "query/table.hpp"

#include <deque>
#include <string>
#include <unordered_map>

namespace vantorial::query {

//! Texts made while evaluating (TO_LOWERCASE, ...); kept until cleared.
class Scratch {
public:
    std::string_view keep(std::string s) {
        texts_.push_back(std::move(s));
        return texts_.back();
    }
    void clear() {
        if (!texts_.empty()) texts_.clear();
    }

private:
    std::deque<std::string> texts_;
};

class EvaluationContext {
public:
    virtual ~EvaluationContext() = default;
    //! The value of a bound field.
    virtual Cell field(const Node& n) = 0;
    //! A value for `n` known without evaluating it (an aggregate, a GROUP BY key,
    //! a per-value result); false to evaluate it.
    virtual bool known(const Node& n, Cell& out) { return false; }
    Scratch scratch;
};

Cell evaluate(const Node& n, EvaluationContext& env);

//! True for a non-zero number (the result of a condition).
inline bool truthy(const Cell& v) {
    return (v.type == CellType::Int && v.i != 0) || (v.type == CellType::Real && v.d != 0);
}

//! LIKE: '%' any run, '_' one character, letters in any case.
bool likeMatch(std::string_view text, std::string_view pattern);

//! Function of a name (upper case) and its number of arguments, or Function::None.
struct FunctionInfo {
    Function function;
    int minArgs, maxArgs;
};
const FunctionInfo* lookupFunction(std::string_view upperName);

}  // namespace vantorial::query
