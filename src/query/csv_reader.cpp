// CSV reader: the first line names the columns; values lose surrounding blanks
// and double quotes; an empty value is null. A column
// whose values are all numbers is typed as numbers after the whole file is read.
#include "query/log_file.hpp"
#include "logs/ascii.hpp"
#include "query/table.hpp"

#include <cstring>

namespace vantorial::query {
namespace {

// Splits one CSV line at commas: blanks around a value are dropped; a value
// that starts with a double quote runs to the next undoubled quote ("" inside
// stands for one), and text after its closing quote up to the comma is
// ignored. A line ending in a comma has an empty last value.
class CsvSplit {
public:
    void split(std::string_view line) {
        fields_.clear();
        scratch_.clear();
        scratch_.reserve(line.size());  // views into scratch_ stay valid
        std::size_t p = 0;
        for (;;) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            if (p < line.size() && line[p] == '"') {
                std::size_t start = scratch_.size();
                ++p;
                while (p < line.size()) {
                    if (line[p] == '"') {
                        if (p + 1 < line.size() && line[p + 1] == '"') {
                            scratch_ += '"';
                            p += 2;
                            continue;
                        }
                        ++p;
                        break;
                    }
                    scratch_ += line[p++];
                }
                fields_.push_back(std::string_view(scratch_).substr(start));
                std::size_t comma = line.find(',', p);
                if (comma == std::string_view::npos) return;
                p = comma + 1;
                continue;
            }
            std::size_t comma = line.find(',', p);
            std::string_view v = line.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            fields_.push_back(v);
            if (comma == std::string_view::npos) return;
            p = comma + 1;
        }
    }
    std::size_t size() const { return fields_.size(); }
    std::string_view operator[](std::size_t i) const { return fields_[i]; }

private:
    std::vector<std::string_view> fields_;
    std::string scratch_;
};

}  // namespace

std::shared_ptr<Table> readCsvFile(const std::string& path) {
    LogFile file(path);
    auto table = std::make_shared<Table>();
    table->path = path;
    table->format = InputFormat::CSV;
    CsvSplit fields;
    std::vector<std::uint32_t> tmp;
    std::vector<int> target;  // field position -> column (-1 for a repeated name)
    constexpr std::size_t kMaxLine = 1u << 20;
    auto eachLine = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        if (line.size() > kMaxLine) {
            ++table->skipped;
            return;
        }
        fields.split(line);
        if (!table->sawHeader) {
            table->sawHeader = true;
            for (std::size_t k = 0; k < fields.size(); ++k) {
                auto [it, added] = table->byName.try_emplace(logs::LowerAscii(fields[k]), int(table->columns.size()));
                if (!added) {
                    target.push_back(-1);
                    continue;
                }
                Column c;
                c.name = std::string(fields[k]);
                table->columns.push_back(std::move(c));
                target.push_back(it->second);
            }
            return;
        }
        if (fields.size() != target.size()) {
            ++table->skipped;
            return;
        }
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (target[k] < 0) continue;
            std::string_view s = fields[k];
            Column& c = table->columns[std::size_t(target[k])];
            std::uint32_t code = 0;
            if (!s.empty()) {
                std::uint64_t h = hashBytes(s.data(), s.size());
                code = c.dict.find(s, h);
                if (!code) code = c.dict.add(s, h, Cell::text(s));
            }
            c.codes.push_back(code);
        }
        ++table->rows;
    };
    file.forEachWindow(
        file.begin(), file.end(), kMaxLine, 1 << 20,
        [&](std::string_view text) {
            const char* p = text.data();
            const char* end = p + text.size();
            while (p < end) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
                const char* e = nl ? nl : end;
                eachLine(std::string_view(p, std::size_t(e - p)));
                p = nl ? nl + 1 : end;
            }
            return true;
        },
        [&] {
            ++table->skipped;
            return true;
        });
    for (auto& c : table->columns) {
        bool numeric = c.dict.size() > 1;
        std::vector<Cell> nums(c.dict.size());
        for (std::uint32_t code = 1; code < c.dict.size() && numeric; ++code)
            numeric = parseNumber(c.dict.text(code), nums[code]);
        if (numeric) {
            c.kind = ColumnKind::Number;
            for (std::uint32_t code = 1; code < c.dict.size(); ++code) c.dict.vals()[code] = nums[code];
        }
        c.dict.freeze();
        c.codes.narrow(c.dict.size());
    }
    return table;
}

}  // namespace vantorial::query
