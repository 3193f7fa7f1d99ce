// Helpers shared by the Common Log and S3 converters (internal to logs/):
// the access-log timestamp, the request line and value writing.
#pragma once

#include <cstdint>
#include <string>

#include "text_lines.hpp"
#include <string_view>

namespace vantorial::logs::detail {

using logs::LineEnd;


//! Reads the timestamp field ("[16/Oct/2014:08:15:00", month as a name or as two
//! digits) and the zone field ("-0700]") and appends the UTC moment as
//! "yyyy-mm-dd hh:nn:ss". Returns false with `error` set when they do not read.
bool AppendUtcMoment(std::string_view stamp, std::string_view zone, std::string& out, std::string& error);

//! AppendUtcMoment with a memory of the last day: records of one day (the
//! common "[dd/Mon/yyyy:hh:mm:ss" shape) only convert their time of day.
class MomentWriter {
public:
    bool append(std::string_view stamp, std::string_view zone, std::string& out, std::string& error);

private:
    bool valid_ = false;
    std::string day_, zone_, date_;
    std::int64_t dayStart_ = 0, base_ = 0;
};

//! Appends " method stem query" from a request line such as "GET /s?q=1 HTTP/1.1":
//! the request is the text before " HTTP"; its query is the text after the first
//! "?", or "-". Always three values: a missing part is "-", blanks inside a part
//! become "+". Returns the stem's position and length in `out` through `stemAt`.
void AppendRequest(std::string_view requestLine, std::string& out, std::size_t* stemAt = nullptr,
                   std::size_t* stemLen = nullptr);

//! Appends " " + value, with "-" for an empty value and every byte 1..32 as "+",
//! so a value never adds or removes a field of the record.
void AppendValue(std::string_view value, std::string& out);

}  // namespace vantorial::logs::detail
