// The error hierarchy shared by every layer. Messages name the file, line or
// position at fault; callers add context (a file name) by wrapping, never by
// parsing the text.
#pragma once

#include <stdexcept>
#include <string>

namespace vantorial {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! Input that does not have the expected format. `line` is 1-based, 0 when unknown.
class FormatError : public Error {
public:
    FormatError(std::size_t line, const std::string& reason)
        : Error(line ? "line " + std::to_string(line) + ": " + reason : reason),
          line_(line), reason_(reason) {}
    std::size_t line() const { return line_; }
    const std::string& reason() const { return reason_; }

private:
    std::size_t line_;
    std::string reason_;
};

//! A file that cannot be read or written; the message carries the path and the system's reason.
class IoError : public Error {
public:
    using Error::Error;
};

}  // namespace vantorial
