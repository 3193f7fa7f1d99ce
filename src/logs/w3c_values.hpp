// What a record of a W3C extended log must hold for the report to read it: the
// type each field takes from its name, whether a value reads as that type, and
// the check of a whole record line against a #Fields list. The log reader
// (query/w3c_reader.cpp) reads values through these functions, and everything
// that writes a combined log (the Common Log and S3 converters, local folder
// ingestion, the cloud combine) checks each record with W3CRecordCheck, so a
// record that a run counts is a record the report reads, and one the report
// would drop is skipped and counted where the log is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorial::logs {

enum class W3CValueType { Text, Number, Date, Time };

//! The type of a field by its name in lower case: "date", "time", the numeric
//! fields (sc-status, sc-bytes, time-taken, ...), else text.
W3CValueType W3CFieldType(std::string_view lowerName);

//! "yyyy-mm-dd" naming a real day of the proleptic Gregorian calendar: days
//! since 1970-01-01.
bool ReadW3CDate(std::string_view s, std::int64_t& days);
//! "hh:mm:ss" (hh <= 23, mm <= 59, ss <= 60) with an optional ".digits"
//! fraction, which is dropped: seconds of the day.
bool ReadW3CTime(std::string_view s, std::int64_t& secs);

//! A number as a log holds it: a decimal integer that fits 64 bits, or else a
//! finite decimal real (fixed or scientific); an optional leading "+", no blanks.
struct W3CNumber {
    bool integer = true;
    std::int64_t i = 0;
    double d = 0;
};
bool ReadW3CNumber(std::string_view s, W3CNumber& out);

//! Whether `text` (not "-", which stands for no value) reads as a value of `type`.
bool W3CValueFits(W3CValueType type, std::string_view text);

//! The field names of a #Fields line (with or without its "#Fields:"), cut at
//! runs of spaces, tabs and carriage returns as the reader cuts them.
std::vector<std::string> W3CFieldNames(std::string_view fieldsLine);

//! Why a #Fields line cannot lay out a log, or empty when it can: it names at
//! least one field, every name is printable ASCII without spaces, none is "-",
//! and no name is repeated (letter case aside).
std::string W3CFieldsProblem(std::string_view fieldsLine);

//! The reader's verdict on record lines of one #Fields list: a record is kept
//! when it does not begin with "#" (a directive), holds exactly one value per field (values are cut at runs of spaces
//! and tabs; a carriage return where a value would start is skipped) and every
//! value of a typed field is "-" or reads as its type. Of a repeated name only
//! the first field is typed, as in the reader.
class W3CRecordCheck {
public:
    explicit W3CRecordCheck(std::string_view fieldsLine);

    //! True when the reader keeps `record` (one line without its line break);
    //! otherwise false, with `why` naming the field and value at fault.
    bool check(std::string_view record, std::string& why) const;

    std::size_t fieldCount() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    std::vector<std::pair<std::size_t, W3CValueType>> typed_;  // position, type
};

}  // namespace vantorial::logs
