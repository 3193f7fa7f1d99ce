// Dates as text in the user's short date format. The workspace keeps dates in
// "node-config.xml" and shows them in the tree in that format; the front end
// supplies the locale's pattern, always with a four-digit year so that no
// century is lost on the way back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workspace/tree_data.hpp"

namespace vantorial::workspace {

class DateTextFormat {
public:
    virtual ~DateTextFormat() = default;
    //! The day of `dateTime` as text (no time of day).
    virtual std::string format(double dateTime) const = 0;
    //! Midnight of the day `text` names, or nothing when it does not read as a date.
    virtual std::optional<double> parse(std::string_view text) const = 0;
};

//! Rewrites every year field of a date pattern ("yy", "y", "yyyy") to "yyyy";
//! quoted literals ('...') stay as they are.
std::string FourDigitYearPattern(std::string_view pattern);

//! A date format from a pattern in the usual notation: d dd (day), M MM (month),
//! MMM MMMM (English month names), ddd dddd (English day names), yyyy (year,
//! any run of y is read as four digits), text in single quotes ('' is a quote)
//! and any other character as itself. Used where no locale is at hand (tests, CLI).
class PatternDateFormat : public DateTextFormat {
public:
    explicit PatternDateFormat(const std::string& pattern);
    std::string format(double dateTime) const override;
    std::optional<double> parse(std::string_view text) const override;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
};

}  // namespace vantorial::workspace
