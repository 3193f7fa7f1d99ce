// The report URL's query part and the filter clause it selects.
//
// The query part is items of a name, "=" and a value joined by "&". Names match
// in any case and the first item of a name counts. Filter values arrive
// percent-encoded in display form (a space where the log writes "+"); the
// clause carries them in log form, each between single quotes.
#pragma once

#include "report/stat_type.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorial::report {

class UrlParams {
public:
    //! `query` is the URL's query part without its "?".
    explicit UrlParams(std::string_view query);

    //! The raw (still encoded) value of the first item named `name`, compared
    //! without regard to case; empty when there is no such item.
    std::string_view get(std::string_view name) const;

private:
    std::string text_;
    std::vector<std::pair<std::string_view, std::string_view>> items_;
};

//! A filter value as the log writes it: percent-decoded ("%XX" exactly its
//! byte, "%uXXXX" one character as UTF-8, a "%" with bad digits dropped with
//! the two or five characters after it, "+" kept), then every space turned into "+".
std::string DecodeFilterValue(std::string_view raw);

//! The filter clause of one page build: the date condition on d1 and d2 (taken
//! as they stand), one condition per non-empty filter parameter in a fixed
//! order, then, for S3 server access logs (StatType::S3Access), the S3 condition.
std::string FilterClause(const UrlParams& params, StatType statType);

}  // namespace vantorial::report
