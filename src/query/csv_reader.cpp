// CSV reader: the first line names the columns; values lose surrounding blanks
// and double quotes (the delimited split); an empty value is null. A column
// whose values are all numbers is typed as numbers after the whole file is read.
#include "query/mapped_file.hpp"
#include "query/table.hpp"

#include "logs/delimited_split.hpp"

#include <cstring>

namespace vantorial::query {

std::shared_ptr<Table> readCsvFile(const std::string& path) {
    MappedFile file(path);
    std::string_view text = file.text();
    auto table = std::make_shared<Table>();
    table->path = path;
    table->format = InputFormat::CSV;
    logs::SplitFields fields;
    std::vector<std::uint32_t> tmp;
    std::vector<int> target;  // field position -> column (-1 for a repeated name)
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        const char* e = nl ? nl : end;
        std::string_view line(p, std::size_t(e - p));
        p = nl ? nl + 1 : end;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        if (line.size() > (1u << 20)) {
            ++table->skipped;
            continue;
        }
        fields.split(line, ',', '"');
        if (!table->sawHeader) {
            table->sawHeader = true;
            for (std::size_t k = 0; k < fields.size(); ++k) {
                auto [it, added] = table->byName.try_emplace(lowerAscii(fields[k]), int(table->columns.size()));
                if (!added) {
                    target.push_back(-1);
                    continue;
                }
                Column c;
                c.name = std::string(fields[k]);
                table->columns.push_back(std::move(c));
                target.push_back(it->second);
            }
            continue;
        }
        if (fields.size() != target.size()) {
            ++table->skipped;
            continue;
        }
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (target[k] < 0) continue;
            std::string_view s = fields[k];
            Column& c = table->columns[std::size_t(target[k])];
            std::uint32_t code = 0;
            if (!s.empty()) {
                std::uint64_t h = hashBytes(s.data(), s.size());
                code = c.dict.find(s, h);
                if (!code) code = c.dict.add(s, h, Val::text(s));
            }
            c.codes.push_back(code);
        }
        ++table->rows;
    }
    for (auto& c : table->columns) {
        bool numeric = c.dict.size() > 1;
        std::vector<Val> nums(c.dict.size());
        for (std::uint32_t code = 1; code < c.dict.size() && numeric; ++code)
            numeric = parseNumber(c.dict.text(code), nums[code]);
        if (numeric) {
            c.kind = ColumnKind::Number;
            for (std::uint32_t code = 1; code < c.dict.size(); ++code) c.dict.vals()[code] = nums[code];
        }
    }
    return table;
}

}  // namespace vantorial::query
