// Tokens of the query dialect. Field names may hold '-' (cs-uri-stem) and a
// W3C header field keeps its parenthesised name as part of the identifier
// (cs(User-Agent)); [bracketed names] may hold spaces. Tokens are produced on
// demand so that the parser can re-read the FROM path raw.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::query {

enum class Tok { End, Ident, Bracketed, String, Number, Symbol };

struct Token {
    Tok kind = Tok::End;
    std::string text;       // identifier, string contents (quotes undoubled), number or symbol
    std::size_t pos = 0;    // byte offset in the query
    std::size_t end = 0;    // offset just past the token
};

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}
    //! Reads the token starting at or after `pos` (white space skipped).
    Token next(std::size_t pos) const;
    std::string_view source() const { return src_; }

private:
    std::string_view src_;
};

//! "syntax error at column N near 'T'" (N is 1-based).
[[noreturn]] void throwSyntax(std::string_view src, const Token& t, std::string_view detail = {});

}  // namespace vantorial::query
