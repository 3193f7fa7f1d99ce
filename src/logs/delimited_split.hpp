// The delimited split: cuts one line into fields around a delimiter and a quote
// character. Bytes 1..32 around a field are skipped and also end an unquoted
// field, so with the space as delimiter any run of blanks separates fields. A
// field that begins with the quote runs to the next undoubled quote ("" inside
// stands for one) and loses its quotes; a missing closing quote takes the rest.
// A trailing delimiter yields a last empty field; an empty line yields none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorial::logs {

//! Reusable split result: fields are views into the line or into `scratch`
//! (for quoted fields whose doubled quotes had to be collapsed).
class SplitFields {
public:
    //! Splits `line`; earlier fields are discarded. Views stay valid while `line` lives
    //! and until the next call. With `backslashEscapes`, a quoted field also reads
    //! Apache's escapes: `\"` stands for a quote and `\\` for a backslash (other
    //! escapes such as `\x0a` are kept as written, so no control byte appears).
    void split(std::string_view line, char delimiter, char quote, bool backslashEscapes = false);

    std::size_t size() const { return fields_.size(); }
    std::string_view operator[](std::size_t i) const { return fields_[i]; }
    const std::vector<std::string_view>& fields() const { return fields_; }

private:
    std::vector<std::string_view> fields_;
    std::string scratch_;
};

//! Convenience form returning owned strings.
std::vector<std::string> DelimitedSplit(std::string_view line, char delimiter, char quote);

}  // namespace vantorial::logs
