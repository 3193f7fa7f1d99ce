#include "logs/field_layout.hpp"

#include "logs/ascii.hpp"
#include "logs/canonical.hpp"

namespace vantorial::logs {

std::size_t FieldIndex(const std::vector<std::string>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (EqualsNoCase(names[i], name)) return i;
    return names.size();
}

bool SameFields(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!EqualsNoCase(a[i], b[i])) return false;
    return true;
}

bool FieldUnion::add(const std::vector<std::string>& names) {
    bool added = false;
    for (const std::string& n : names)
        if (FieldIndex(names_, n) == names_.size()) {
            // A new field goes before a country field that ends the list.
            const bool countryLast = !names_.empty() && EqualsNoCase(names_.back(), kCountryField);
            names_.insert(countryLast ? names_.end() - 1 : names_.end(), n);
            added = true;
        }
    return added;
}

std::string FieldUnion::fieldsLine() const {
    std::string s = "#Fields:";
    for (const std::string& n : names_) s += " " + n;
    return s;
}

FieldPlacement::FieldPlacement(const std::vector<std::string>& target, const std::vector<std::string>& source)
    : targetSize_(target.size()), identity_(SameFields(target, source)) {
    for (const std::string& name : source) {
        const std::size_t at = FieldIndex(target, name);
        to_.push_back(at == target.size() ? kNone : at);
        if (at == target.size()) dropped_.push_back(name);
    }
    for (const std::string& name : target)
        if (FieldIndex(source, name) == source.size()) missing_.push_back(name);
    dateAndTime_ = FieldIndex(source, "date") < source.size() && FieldIndex(source, "time") < source.size();
}

bool FieldPlacement::spread(std::string_view record, std::vector<std::string_view>& values) const {
    values.assign(targetSize_, std::string_view("-"));
    std::size_t n = 0;
    std::size_t p = 0;
    const auto separator = [](char c) { return c == ' ' || c == '\t'; };
    // As the reader cuts a record: runs of spaces and tabs separate values, and
    // a carriage return where a value would start is skipped.
    while (p < record.size() && (separator(record[p]) || record[p] == '\r')) ++p;
    while (p < record.size()) {
        const std::size_t b = p;
        while (p < record.size() && !separator(record[p])) ++p;
        if (n >= to_.size()) return false;
        if (to_[n] != kNone) values[to_[n]] = record.substr(b, p - b);
        ++n;
        while (p < record.size() && (separator(record[p]) || record[p] == '\r')) ++p;
    }
    return n == to_.size();
}

void FieldPlacement::join(const std::vector<std::string_view>& values, std::string& out) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ' ';
        out += values[i];
    }
}

bool FieldPlacement::place(std::string_view record, std::string& out) const {
    if (!spread(record, scratch_)) return false;
    join(scratch_, out);
    return true;
}

}  // namespace vantorial::logs
