/*
 * Splits a query into tokens on demand. next() skips white space from a given offset, and the
 * first character picks the kind of token: quoted text, bracketed name, number, word or symbol.
 * The token comes back with its start and end offsets. The lexer keeps no position of its own, so
 * a caller moves on by passing the previous token's end back in. Every malformed token goes
 * through throwSyntax, which throws QueryError.
 */
#include "query/lexer.hpp"

#include "logs/ascii.hpp"

#include "query/log_query.hpp"

#include <cctype>

namespace vantorial::query {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// '-', '.' and any byte from 0x80 up continue a word, so cs-uri-stem is one identifier.
bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// W3C prefixes that take a header name in parentheses: cs(User-Agent), sc(Content-Type).
bool isHeaderPrefix(std::string_view w) {
    // The prefix is compared in lower case, so CS(Referer) counts too.
    const std::string l = logs::LowerAscii(w);
    return l == "c" || l == "s" || l == "r" || l == "cs" || l == "sc" || l == "sr" || l == "rs" || l == "x";
}

}  // namespace

Token Lexer::next(std::size_t pos) const {
    while (pos < src_.size() && isSpace(src_[pos])) ++pos;
    Token t;
    t.pos = pos;
    if (pos >= src_.size()) {
        t.end = pos;
        return t;
    }
    char c = src_[pos];
    std::size_t p = pos;
    if (c == '\'') {
        t.kind = Tok::String;
        ++p;
        for (;;) {
            if (p >= src_.size()) throwSyntax(src_, t, "unterminated text literal");
            if (src_[p] == '\'') {
                // A doubled quote stands for one quote: 'it''s' gives it's.
                if (p + 1 < src_.size() && src_[p + 1] == '\'') {
                    t.text += '\'';
                    p += 2;
                    continue;
                }
                ++p;
                break;
            }
            t.text += src_[p++];
        }
    } else if (c == '[') {
        t.kind = Tok::Bracketed;
        // The name ends at the first ']', so it may hold spaces but never ']'.
        auto close = src_.find(']', p + 1);
        if (close == std::string_view::npos) throwSyntax(src_, t, "missing ']'");
        t.text = std::string(src_.substr(p + 1, close - p - 1));
        p = close + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '.') && p + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[p + 1])))) {
        t.kind = Tok::Number;
        if (c == '-') ++p;
        while (p < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[p])) || src_[p] == '.')) ++p;
        // An exponent is taken only when a digit follows 'e' and its optional sign: '2E-3' is one
        // token, while '3ex' ends the number before 'e'.
        if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
            if (q < src_.size() && std::isdigit(static_cast<unsigned char>(src_[q]))) {
                p = q;
                while (p < src_.size() && std::isdigit(static_cast<unsigned char>(src_[p]))) ++p;
            }
        }
        t.text = std::string(src_.substr(pos, p - pos));
    } else if (isWordStart(c)) {
        t.kind = Tok::Ident;
        while (p < src_.size() && isWordChar(src_[p])) ++p;
        // The parenthesised name joins the word only if it is non-empty and closed by ')' before
        // any space, quote, comma or '('. Otherwise p stays before '(', so c(a b) lexes as c
        // followed by '('.
        if (p < src_.size() && src_[p] == '(' && isHeaderPrefix(src_.substr(pos, p - pos))) {
            std::size_t q = p + 1;
            while (q < src_.size() && !isSpace(src_[q]) && src_[q] != '(' && src_[q] != ')' && src_[q] != '\'' &&
                   src_[q] != ',')
                ++q;
            if (q > p + 1 && q < src_.size() && src_[q] == ')') p = q + 1;
        }
        t.text = std::string(src_.substr(pos, p - pos));
    } else {
        t.kind = Tok::Symbol;
        // Two-character operators are tried first so that '<=' is not read as '<' and '='.
        std::string_view two = src_.substr(p, 2);
        if (two == "<>" || two == "<=" || two == ">=" || two == "!=") {
            t.text = std::string(two);
            p += 2;
        } else if (c == '(' || c == ')' || c == ',' || c == '*' || c == '=' || c == '<' || c == '>') {
            t.text = std::string(1, c);
            ++p;
        } else {
            t.text = std::string(1, c);
            t.end = p + 1;
            throwSyntax(src_, t, "unexpected character");
        }
    }
    t.end = p;
    return t;
}

void throwSyntax(std::string_view src, const Token& t, std::string_view detail) {
    std::string msg = "syntax error at column " + std::to_string(t.pos + 1);
    if (t.kind == Tok::End) {
        msg += " at the end of the query";
    } else {
        // A token with no width still shows one character.
        std::string_view shown = src.substr(t.pos, t.end > t.pos ? t.end - t.pos : 1);
        if (shown.size() > 40) shown = shown.substr(0, 40);
        msg += " near '" + std::string(shown) + "'";
    }
    if (!detail.empty()) msg += ": " + std::string(detail);
    throw QueryError(msg);
}

}  // namespace vantorial::query
