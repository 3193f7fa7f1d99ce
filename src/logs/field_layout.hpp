// Records of one W3C field list written under another: the layout of a
// combined log is the union of the field lists of the logs that go into it,
// and each log's records are placed under it by field name, "-" where the log
// has no such field. Local folder ingestion and the cloud combine both go
// through this, so a folder or an endpoint whose logs changed their field list
// over the years (CloudFront's 26 fields before December 2019, 33 after) loses
// none of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::logs {

//! The union of field lists in a stable order: the names of the first list
//! given, then each name a later list adds, in the order first met; only
//! `c-country`, which country tagging appends, stays the last field once it is
//! there. Names are compared without letter case, as the log reader binds
//! them; the first spelling met is kept.
class FieldUnion {
public:
    FieldUnion() = default;
    explicit FieldUnion(const std::vector<std::string>& first) { add(first); }

    //! Appends the names of `names` not held yet. True when one was added.
    bool add(const std::vector<std::string>& names);
    const std::vector<std::string>& names() const { return names_; }
    //! "#Fields: " + the names, one space between them.
    std::string fieldsLine() const;

private:
    std::vector<std::string> names_;
};

//! Where a field of `names` is, without letter case; `names.size()` when absent.
std::size_t FieldIndex(const std::vector<std::string>& names, std::string_view name);

//! True when both lists name the same fields in the same order (letter case aside).
bool SameFields(const std::vector<std::string>& a, const std::vector<std::string>& b);

//! The values of records of one field list (`source`) in the order of another
//! (`target`): by field name, "-" for a target field the source lacks; source
//! fields the target lacks are dropped.
class FieldPlacement {
public:
    FieldPlacement(const std::vector<std::string>& target, const std::vector<std::string>& source);

    //! Records go as they are: the same fields in the same order.
    bool identity() const { return identity_; }
    //! The source holds both the date and the time of a record.
    bool hasDateAndTime() const { return dateAndTime_; }
    //! Target fields the source lacks, and source fields the target lacks.
    const std::vector<std::string>& missing() const { return missing_; }
    const std::vector<std::string>& dropped() const { return dropped_; }
    //! The target position of source field `i`, or kNone when it is dropped.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t targetOf(std::size_t sourceField) const { return to_[sourceField]; }

    //! Cuts `record` into its values as the log reader cuts them (at runs of
    //! spaces and tabs) and puts each under its target field in `values`
    //! (one view per target field, "-" where none). False when the record does
    //! not hold one value per source field.
    bool spread(std::string_view record, std::vector<std::string_view>& values) const;
    //! Appends `values` to `out`, one space between them.
    static void join(const std::vector<std::string_view>& values, std::string& out);
    //! spread + join: appends the placed record to `out` (no line break).
    //! False, with `out` unchanged, when the value count is not the source's.
    bool place(std::string_view record, std::string& out) const;

private:
    std::vector<std::size_t> to_;  // per source field: its target position, or kNone
    std::size_t targetSize_ = 0;
    std::vector<std::string> missing_, dropped_;
    bool identity_ = false, dateAndTime_ = false;
    mutable std::vector<std::string_view> scratch_;
};

}  // namespace vantorial::logs
