#include "delimited_split.hpp"

namespace vantorial::logs {
namespace {
inline bool isBlank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}
}  // namespace

void SplitFields::split(std::string_view line, char delimiter, char quote) {
    fields_.clear();
    // Collapsed quoted fields are never longer than the line, so with this
    // capacity the scratch buffer never reallocates and earlier views stay valid.
    scratch_.clear();
    if (scratch_.capacity() < line.size()) scratch_.reserve(line.size());

    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end && isBlank(*p)) ++p;
    while (p < end) {
        if (*p == quote) {
            ++p;
            const char* start = p;
            // Fast path: no doubled quote inside, the field is a view into the line.
            while (p < end && *p != quote) ++p;
            if (p + 1 < end && p[1] == quote) {
                const std::size_t from = scratch_.size();
                scratch_.append(start, p - start);
                while (p < end) {
                    if (*p == quote) {
                        if (p + 1 < end && p[1] == quote) {
                            scratch_.push_back(quote);
                            p += 2;
                            continue;
                        }
                        break;
                    }
                    scratch_.push_back(*p++);
                }
                fields_.emplace_back(scratch_.data() + from, scratch_.size() - from);
            } else {
                fields_.emplace_back(start, p - start);
            }
            if (p < end) ++p;  // closing quote
        } else {
            const char* start = p;
            while (p < end && !isBlank(*p) && *p != delimiter) ++p;
            fields_.emplace_back(start, p - start);
        }
        while (p < end && isBlank(*p)) ++p;
        if (p < end && *p == delimiter) {
            if (p + 1 == end) fields_.emplace_back();
            do {
                ++p;
            } while (p < end && isBlank(*p));
        }
    }
}

std::vector<std::string> DelimitedSplit(std::string_view line, char delimiter, char quote) {
    SplitFields f;
    f.split(line, delimiter, quote);
    return {f.fields().begin(), f.fields().end()};
}

}  // namespace vantorial::logs
