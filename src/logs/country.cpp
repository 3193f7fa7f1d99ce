#include "country.hpp"

#include "ascii.hpp"
#include "output_file.hpp"

#include "delimited_split.hpp"
#include "error.hpp"
#include "text_lines.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <unordered_map>

namespace vantorial::logs {
namespace {

constexpr std::string_view kCountriesText =
    "INSERT INTO ip2nationCountries (code, iso_code_2, iso_code_3, iso_country, country, lat, lon) VALUES(";
constexpr std::string_view kRangesText = "INSERT INTO ip2nation (ip, country) VALUES(";

// Removes the statement text and then the first ");" from a dump line.
std::string stripStatement(std::string_view line, std::string_view statement) {
    std::string s(line);
    auto at = FindNoCase(s, statement);
    if (at != std::string::npos) s.erase(at, statement.size());
    at = FindNoCase(s, ");");
    if (at != std::string::npos) s.erase(at, 2);
    return s;
}

std::string csvQuoted(std::string_view v) {
    std::string r = "\"";
    for (char c : v) {
        if (c == '"') r += '"';
        r += c;
    }
    r += '"';
    return r;
}

}  // namespace

namespace {

// A country name goes into the table between double quotes and into log
// records as a value: no control character (a tab would split the record).
void checkName(std::string_view name, std::size_t line) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", c);
            std::string shown;  // the name without its control characters, which the message must not carry
            for (unsigned char d : name) shown += d < 0x20 || d == 0x7F ? '?' : char(d);
            throw FormatError(line, "the country name '" + shown + "' holds the control character " + hex);
        }
}

// A range's first number: decimal digits of an unsigned 32-bit number.
void checkNumber(std::string_view number, std::size_t line) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (number.empty() || number[0] < '0' || number[0] > '9' || ec != std::errc() ||
        ptr != number.data() + number.size() || v > 0xFFFFFFFFu)
        throw FormatError(line, "'" + std::string(number) + "' is not an address number (0 to 4294967295)");
}

}  // namespace

void UpdateCountryDatabase(const std::string& dumpPath, const std::string& tablePath) {
    UpdateCountryDatabase(dumpPath, tablePath, CountryProgress());
}

void UpdateCountryDatabase(const std::string& dumpPath, const std::string& tablePath, const CountryProgress& progress) {
    // Progress: the first pass is the first half, the second pass the rest by lines.
    std::size_t totalLines = 0;
    auto tell = [&](double done) {
        if (progress && !progress(done)) throw CountryBuildCancelled("The country table update was cancelled");
    };
    tell(0);
    // Code -> country name; the first pair of a code (in any case) wins.
    std::unordered_map<std::string, std::string> names;
    SplitFields f;
    std::string_view line;
    {
        LineReader dump(dumpPath);
        while (dump.next(line)) {
            if (line.find(kCountriesText) == std::string_view::npos) continue;
            std::string rest = stripStatement(line, kCountriesText);
            f.split(rest, ',', '\'');
            if (f.size() < 5)
                throw FormatError(dump.lineNumber(), "a country line with " + std::to_string(f.size()) +
                                                         " values, expected 7");
            checkName(f[4], dump.lineNumber());
            names.try_emplace(LowerAscii(f[0]), std::string(f[4]));
        }
        totalLines = dump.lineNumber();
    }
    tell(0.5);

    // The table is written aside and replaces the old one only when complete.
    OutputFile table(tablePath);
    table.write("IP, Country\r\n");
    LineReader dump(dumpPath);
    std::string row;
    while (dump.next(line)) {
        if (dump.lineNumber() % 4096 == 0 && totalLines)
            tell(0.5 + 0.5 * double(dump.lineNumber()) / double(totalLines));
        if (line.find(kRangesText) == std::string_view::npos) continue;
        std::string rest = stripStatement(line, kRangesText);
        f.split(rest, ',', '\'');
        if (f.size() < 2)
            throw FormatError(dump.lineNumber(), "a range line with " + std::to_string(f.size()) +
                                                     " value, expected 2");
        checkNumber(f[0], dump.lineNumber());
        auto it = names.find(LowerAscii(f[1]));
        // The name replaces the quoted code only, never digits of the number.
        row.assign(f[0]);
        row += ", ";
        row += csvQuoted(it == names.end() ? std::string_view() : std::string_view(it->second));
        row += "\r\n";
        table.write(row);
    }
    tell(1);
    table.commit();
}

std::uint32_t GetIPNumber(std::string_view IP) {
    std::uint32_t result = 0;
    std::string_view rest = IP;
    for (int k = 0; k < 4; ++k) {
        auto dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        std::uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || v > 2147483647u)
            throw FormatError(0, "'" + std::string(IP) + "' is not an IPv4 address: part " + std::to_string(k + 1) +
                                     " '" + std::string(part) + "' is not a number");
        result |= v << (8 * (3 - k));
    }
    return result;
}

CountryTable CountryTable::parse(std::string_view text) {
    CountryTable t;
    std::unordered_map<std::string, std::uint16_t> index;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> rows;
    SplitFields f;
    std::size_t lineNo = 0;
    ForEachLine(text, [&](std::string_view line) {
        ++lineNo;
        if (lineNo == 1) return true;  // "IP, Country"
        f.split(line, ',', '"');
        if (f.size() == 0) return true;
        std::uint64_t ip = 0;
        auto ipText = f[0];
        auto [ptr, ec] = std::from_chars(ipText.data(), ipText.data() + ipText.size(), ip);
        if (ec != std::errc() || ptr != ipText.data() + ipText.size() || ip > 0xFFFFFFFFu)
            throw FormatError(lineNo, "'" + std::string(ipText) + "' is not an address number");
        std::string name(f.size() > 1 ? f[1] : std::string_view());
        auto [it, added] = index.try_emplace(name, static_cast<std::uint16_t>(t.names_.size()));
        if (added) {
            if (t.names_.size() == 0xFFFF) throw FormatError(lineNo, "too many distinct countries");
            t.names_.push_back(name);
        }
        rows.emplace_back(static_cast<std::uint32_t>(ip), it->second);
        return true;
    });
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
    t.starts_.reserve(rows.size());
    t.countries_.reserve(rows.size());
    for (auto& [ip, c] : rows) {
        t.starts_.push_back(ip);
        t.countries_.push_back(c);
    }
    // For each block of 65,536 addresses, the first range that starts at or past it.
    t.blocks_.resize(65537);
    std::size_t r = 0;
    for (std::uint32_t b = 0; b <= 65536; ++b) {
        const std::uint64_t blockStart = std::uint64_t(b) << 16;
        while (r < t.starts_.size() && t.starts_[r] < blockStart) ++r;
        t.blocks_[b] = static_cast<std::uint32_t>(r);
    }
    return t;
}

CountryTable CountryTable::load(const std::string& path) {
    try {
        return parse(DecodeText(ReadFileBytes(path)).text);
    } catch (const FormatError& e) {
        throw FormatError(e.line(), path + ": " + e.reason());
    }
}

std::string_view CountryTable::lookup(std::uint32_t number) const {
    // The answer lies among the ranges that start inside the address's block,
    // or is the last range before it.
    const std::uint32_t block = number >> 16;
    auto first = starts_.begin(), last = starts_.end();
    if (!blocks_.empty()) {
        first += blocks_[block];
        last = starts_.begin() + blocks_[block + 1];
    }
    auto it = std::upper_bound(first, last, number);
    if (it == starts_.begin()) return {};
    return names_[countries_[static_cast<std::size_t>(it - starts_.begin()) - 1]];
}

namespace {
struct CachedTable {
    std::shared_ptr<const CountryTable> table;
    off_t size = -1;
    struct timespec mtime {};
    std::chrono::steady_clock::time_point checked;
};
}  // namespace

std::shared_ptr<const CountryTable> CountryTableFor(const std::string& path) {
    static std::mutex mutex;
    static std::unordered_map<std::string, CachedTable> cache;
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    auto& c = cache[path];
    if (c.table && now - c.checked < std::chrono::seconds(1)) return c.table;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        c.table.reset();
        return std::make_shared<const CountryTable>(CountryTable::load(path));  // throws with the reason
    }
    c.checked = now;
    if (c.table && st.st_size == c.size && st.st_mtim.tv_sec == c.mtime.tv_sec &&
        st.st_mtim.tv_nsec == c.mtime.tv_nsec)
        return c.table;
    c.table = std::make_shared<const CountryTable>(CountryTable::load(path));
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    return c.table;
}

std::string GetCountry(const std::string& tablePath, std::uint32_t number) {
    return std::string(CountryTableFor(tablePath)->lookup(number));
}

}  // namespace vantorial::logs
