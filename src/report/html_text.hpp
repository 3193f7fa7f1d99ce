// Text that goes into the report page as HTML inside a quoted script string.
//
// Log values are written by anyone who can send a request (a user agent, a
// referrer, a URL), and the page runs with access to local files, so every
// value is escaped twice over: for HTML (&, <, >, ", ') so that it stays text,
// and for the quoted script string around it (backslash, control characters,
// U+2028 and U+2029) so that it cannot end the string or the statement. The
// page still displays the value's text exactly, and the filter links read that
// text back.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::report {

//! Appends `text` escaped for HTML inside a single- or double-quoted script string.
void AppendScriptHtml(std::string& out, std::string_view text);

//! Appends a table cell's text: the value with every "+" shown as a space (the
//! log writes spaces as "+"), escaped as by AppendScriptHtml.
void AppendCellText(std::string& out, std::string_view value);

//! Appends `value`'s bytes percent-encoded: letters, digits and "-._~" as they
//! are, every other byte as "%XX". The result is plain ASCII that needs no
//! further escaping; a filter link carries it, so the filter gets the exact
//! bytes whatever the page can display (a NUL, a control byte, bytes that are
//! not UTF-8).
void AppendPercentEncoded(std::string& out, std::string_view value);

//! Appends `text` as a double-quoted script string that is also a JSON string:
//! quote, backslash, control characters, "<", U+2028 and U+2029 escaped, every
//! other byte as it is. Returns whether `text` is well-formed UTF-8, so that
//! the string holds its exact bytes (a byte that is not UTF-8 is written as
//! U+FFFD).
bool AppendJsonString(std::string& out, std::string_view text);

inline std::string ScriptHtml(std::string_view text) {
    std::string out;
    AppendScriptHtml(out, text);
    return out;
}

}  // namespace vantorial::report
