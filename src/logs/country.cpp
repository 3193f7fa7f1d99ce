#include "country.hpp"

#include "ascii.hpp"
#include "output_file.hpp"

#include "delimited_split.hpp"
#include "error.hpp"
#include "text_lines.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <unordered_map>

namespace vantorial::logs {
namespace {

// The dump's two tables and the columns each takes when a statement names none.
constexpr std::string_view kCountriesTable = "ip2nationCountries";
constexpr std::string_view kRangesTable = "ip2nation";
const std::vector<std::string> kCountriesColumns = {"code",    "iso_code_2", "iso_code_3", "iso_country",
                                                    "country", "lat",        "lon"};
const std::vector<std::string> kRangesColumns = {"ip", "country"};

// One INSERT statement of the dump: its table, the columns it names (empty
// when it names none) and every row of its VALUES list, strings unquoted.
struct Insert {
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

// Reads the SQL of one dump line as mysqldump and ip2nation write it:
// INSERT [IGNORE] INTO [`db`.]`table` [(columns)] VALUES (...)[, (...)]...[;]
// with strings in single or double quotes, a quote doubled or escaped with a
// backslash, and the backslash escapes of MySQL (\0 \b \n \r \t \Z, any other
// character is itself).
class InsertParser {
public:
    InsertParser(std::string_view text, std::size_t line) : s_(text), line_(line) {}

    // False when the line is not an INSERT statement; FormatError when it is one
    // but cannot be read. Only statements into `tableA` or `tableB` have their rows read.
    bool parse(Insert& out, std::string_view tableA, std::string_view tableB) {
        out.columns.clear();
        out.rows.clear();
        if (!word("INSERT")) return false;
        word("IGNORE");
        if (!word("INTO")) return false;  // text that only starts with the word
        out.table = name();
        while (at('.')) {
            ++i_;
            out.table = name();  // `database`.`table`: the table's own name
        }
        if (!EqualsNoCase(out.table, tableA) && !EqualsNoCase(out.table, tableB)) return true;
        if (at('(')) {
            ++i_;
            for (;;) {
                out.columns.push_back(LowerAscii(name()));
                if (at(',')) {
                    ++i_;
                    continue;
                }
                if (!at(')')) fail("a column list that does not end with ')'");
                ++i_;
                break;
            }
        }
        if (!word("VALUES") && !word("VALUE")) fail("an INSERT without VALUES");
        for (;;) {
            if (!at('(')) fail("a row that does not start with '('");
            ++i_;
            out.rows.emplace_back();
            row(out.rows.back());
            if (!at(',')) break;
            ++i_;
        }
        if (at(';')) ++i_;
        skipBlanks();
        if (i_ < s_.size() && s_.substr(i_, 2) != "--")
            fail("unexpected text after the rows: '" + std::string(s_.substr(i_, 20)) + "'");
        return true;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { throw FormatError(line_, what); }

    void skipBlanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool at(char c) {
        skipBlanks();
        return i_ < s_.size() && s_[i_] == c;
    }
    static bool nameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    }
    // A keyword in any case, standing alone.
    bool word(std::string_view w) {
        skipBlanks();
        if (!StartsWithNoCase(s_.substr(i_), w) || (i_ + w.size() < s_.size() && nameChar(s_[i_ + w.size()])))
            return false;
        i_ += w.size();
        return true;
    }
    // A table or column name, bare or in backquotes.
    std::string name() {
        skipBlanks();
        std::string n;
        if (i_ < s_.size() && s_[i_] == '`') {
            for (++i_; i_ < s_.size(); ++i_) {
                if (s_[i_] == '`') {
                    if (i_ + 1 < s_.size() && s_[i_ + 1] == '`') {
                        n += '`';
                        ++i_;
                        continue;
                    }
                    ++i_;
                    return n;
                }
                n += s_[i_];
            }
            fail("a quoted name that does not end on its line");
        }
        while (i_ < s_.size() && nameChar(s_[i_])) n += s_[i_++];
        if (n.empty()) fail("a name expected at column " + std::to_string(i_ + 1));
        return n;
    }
    // The values of one row, after its '(' up to and with its ')'.
    void row(std::vector<std::string>& values) {
        if (at(')')) {
            ++i_;
            return;  // no values
        }
        for (;;) {
            skipBlanks();
            values.emplace_back();
            std::string& v = values.back();
            if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
                quoted(v);
            } else {
                while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ')' && s_[i_] != '\'' && s_[i_] != '"')
                    v += s_[i_++];
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
                if (v.empty()) fail("an empty value in a row");
            }
            if (at(',')) {
                ++i_;
                continue;
            }
            if (at(')')) {
                ++i_;
                return;
            }
            fail(i_ < s_.size() ? "a row with unexpected text at column " + std::to_string(i_ + 1)
                                : "a row that does not end on its line");
        }
    }
    void quoted(std::string& v) {
        const char q = s_[i_++];
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == q) {
                if (i_ < s_.size() && s_[i_] == q) {
                    v += q;
                    ++i_;
                    continue;
                }
                return;
            }
            if (c == '\\' && i_ < s_.size()) {
                const char e = s_[i_++];
                switch (e) {
                    case '0': v += '\0'; break;
                    case 'b': v += '\b'; break;
                    case 'n': v += '\n'; break;
                    case 'r': v += '\r'; break;
                    case 't': v += '\t'; break;
                    case 'Z': v += '\x1A'; break;
                    default: v += e;
                }
                continue;
            }
            v += c;
        }
        fail("a string that does not end on its line");
    }

    std::string_view s_;
    std::size_t line_;
    std::size_t i_ = 0;
};

// Where `column` stands in the statement's rows.
std::size_t columnIndex(const Insert& insert, const std::vector<std::string>& defaults, std::string_view column,
                        std::size_t line) {
    const auto& columns = insert.columns.empty() ? defaults : insert.columns;
    for (std::size_t k = 0; k < columns.size(); ++k)
        if (columns[k] == column) return k;
    throw FormatError(line, "an INSERT INTO " + insert.table + " without the column " + std::string(column));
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
    std::string_view line;
    Insert insert;
    std::size_t countryRows = 0;
    constexpr std::size_t kMaxDumpLine = 16u << 20;  // mysqldump's extended inserts run to a few MiB a line
    {
        LineReader dump(dumpPath, kMaxDumpLine);
        while (dump.next(line)) {
            const std::size_t n = dump.lineNumber();
            if (!InsertParser(line, n).parse(insert, kCountriesTable, kRangesTable) ||
                !EqualsNoCase(insert.table, kCountriesTable))
                continue;
            const std::size_t code = columnIndex(insert, kCountriesColumns, "code", n);
            const std::size_t country = columnIndex(insert, kCountriesColumns, "country", n);
            for (const auto& values : insert.rows) {
                if (values.size() <= std::max(code, country))
                    throw FormatError(n, "a country row with " + std::to_string(values.size()) + " values, expected " +
                                             std::to_string(insert.columns.empty() ? kCountriesColumns.size()
                                                                                   : insert.columns.size()));
                checkName(values[country], n);
                names.try_emplace(LowerAscii(values[code]), values[country]);
                ++countryRows;
            }
        }
        totalLines = dump.lineNumber();
    }
    tell(0.5);

    // The table is written aside and replaces the old one only when complete.
    OutputFile table(tablePath);
    table.write("IP, Country\r\n");
    LineReader dump(dumpPath, kMaxDumpLine);
    std::string row;
    std::size_t ranges = 0;
    while (dump.next(line)) {
        const std::size_t n = dump.lineNumber();
        if (n % 4096 == 0 && totalLines) tell(0.5 + 0.5 * double(n) / double(totalLines));
        if (!InsertParser(line, n).parse(insert, kCountriesTable, kRangesTable) ||
            !EqualsNoCase(insert.table, kRangesTable))
            continue;
        const std::size_t ip = columnIndex(insert, kRangesColumns, "ip", n);
        const std::size_t country = columnIndex(insert, kRangesColumns, "country", n);
        for (const auto& values : insert.rows) {
            if (values.size() <= std::max(ip, country))
                throw FormatError(
                    n, "a range row with " + std::to_string(values.size()) + " values, expected " +
                           std::to_string(insert.columns.empty() ? kRangesColumns.size() : insert.columns.size()));
            checkNumber(values[ip], n);
            auto it = names.find(LowerAscii(values[country]));
            // The name replaces the quoted code only, never digits of the number.
            row.assign(values[ip]);
            row += ", ";
            row += csvQuoted(it == names.end() ? std::string_view() : std::string_view(it->second));
            row += "\r\n";
            table.write(row);
            ++ranges;
        }
    }
    // A dump without its records (empty, cut short, or not a dump at all) would
    // make a table that answers nothing: it never replaces the table there is.
    if (ranges == 0 || countryRows == 0) {
        std::string missing;
        if (ranges == 0) missing = "no address ranges (rows of INSERT INTO " + std::string(kRangesTable) + ")";
        if (countryRows == 0)
            missing += (missing.empty() ? "" : " and ") + std::string("no country names (rows of INSERT INTO ") +
                       std::string(kCountriesTable) + ")";
        throw FormatError(0, missing + " in it: not a complete ip2nation dump");
    }
    tell(1);
    table.commit();
}

std::uint32_t GetIPNumber(std::string_view IP) {
    std::uint32_t result = 0;
    std::string_view rest = IP;
    const auto bad = [&](const std::string& why) {
        return FormatError(0, "'" + std::string(IP) + "' is not an IPv4 address: " + why);
    };
    for (int k = 0; k < 4; ++k) {
        auto dot = rest.find('.');
        if (k < 3 && dot == std::string_view::npos) throw bad("it has " + std::to_string(k + 1) + " parts, not four");
        if (k == 3 && dot != std::string_view::npos) throw bad("it has more than four parts");
        std::string_view part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        std::uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size())
            throw bad("part " + std::to_string(k + 1) + " '" + std::string(part) + "' is not a number");
        if (v > 255) throw bad("part " + std::to_string(k + 1) + " '" + std::string(part) + "' is over 255");
        result |= v << (8 * (3 - k));
    }
    return result;
}

// Dotted IPv4, as GetIPNumber reads it, without its messages.
bool ParseIPv4(std::string_view text, std::uint32_t& out) {
    std::uint32_t result = 0;
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        const std::size_t begin = i;
        std::uint32_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + std::uint32_t(text[i] - '0');
            if (v > 255) return false;
            ++i;
        }
        if (i == begin) return false;
        result |= v << (8 * (3 - k));
    }
    if (i != text.size()) return false;
    out = result;
    return true;
}

// RFC 4291 text (as inet_pton reads it): up to eight groups of one to four hex
// digits, one "::" at most standing for one or more zero groups, and the last
// 32 bits optionally as dotted IPv4. Read here without copying, as every IPv6
// client of a log comes through it.
bool ParseIPv6(std::string_view text, IPv6Number& out) {
    std::uint16_t groups[8] = {};
    int count = 0, gap = -1;
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (n < 2 || n > 45) return false;
    if (text[0] == ':') {
        if (text[1] != ':') return false;
        gap = 0;
        i = 2;
        if (i == n) {
            out = 0;
            return true;
        }
    }
    for (;;) {
        // A group, or the dotted IPv4 ending.
        const std::size_t begin = i;
        std::uint32_t v = 0;
        while (i < n && i - begin < 5) {
            const char c = text[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = unsigned(c - 'A' + 10);
            else
                break;
            v = v << 4 | d;
            ++i;
        }
        if (i < n && text[i] == '.') {
            std::uint32_t v4 = 0;
            const std::string_view dotted = text.substr(begin);
            if (count > 6 || !ParseIPv4(dotted, v4)) return false;
            for (std::size_t k = 0; k + 1 < dotted.size(); ++k)  // no part written with a leading zero
                if (dotted[k] == '0' && (k == 0 || dotted[k - 1] == '.') && dotted[k + 1] != '.') return false;
            groups[count++] = std::uint16_t(v4 >> 16);
            groups[count++] = std::uint16_t(v4 & 0xFFFF);
            break;
        }
        if (i == begin || i - begin > 4 || count == 8) return false;
        groups[count++] = std::uint16_t(v);
        if (i == n) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < n && text[i] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++i;
            if (i == n) break;
        } else if (i == n) {
            return false;  // a single ':' at the end
        }
    }
    if (gap < 0 ? count != 8 : count > 7) return false;
    IPv6Number number = 0;
    const int zeros = gap < 0 ? 0 : 8 - count;
    for (int k = 0; k < count; ++k) {
        if (k == gap)
            for (int z = 0; z < zeros; ++z) number <<= 16;
        number = number << 16 | groups[k];
    }
    if (gap == count)
        for (int z = 0; z < zeros; ++z) number <<= 16;
    out = number;
    return true;
}

namespace {
constexpr std::size_t kSampleStep = 16;                         // IPv6 rows led by one start of the sample
constexpr IPv6Number kMappedPrefix = IPv6Number(0xFFFF) << 32;  // ::ffff:0:0/96
}  // namespace

bool ParseIPAddress(std::string_view text, IPAddress& out) {
    if (text.find(':') == std::string_view::npos) {
        std::uint32_t v4 = 0;
        if (!ParseIPv4(text, v4)) return false;
        out = {false, v4, 0};
        return true;
    }
    IPv6Number n = 0;
    if (!ParseIPv6(text, n)) return false;
    if ((n >> 32) == (kMappedPrefix >> 32))
        out = {false, std::uint32_t(n & 0xFFFFFFFFu), 0};
    else
        out = {true, 0, n};
    return true;
}

std::string IPv6Text(IPv6Number number) {
    unsigned char bytes[16];
    for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(number & 0xFF);
        number >>= 8;
    }
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, bytes, text, sizeof text)) return {};
    return text;
}

CountryTable CountryTable::parse(std::string_view text) {
    CountryTable t;
    // Names looked up as the rows give them, without a copy; each checked once.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_map<std::string, std::uint16_t, NameHash, std::equal_to<>> index;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> rows;
    std::vector<std::pair<IPv6Number, std::uint16_t>> rows6;
    rows.reserve(text.size() / 24);  // rows of a written table are some 20 to 50 bytes
    SplitFields f;
    std::size_t lineNo = 0;
    ForEachLine(text, [&](std::string_view line) {
        ++lineNo;
        if (lineNo == 1) return true;  // "IP, Country"
        // The form tables are written in (`first, "name"`) is cut directly; any other is split as CSV.
        std::string_view ipText, name;
        const std::size_t sep = line.find(", \"");
        if (sep != std::string_view::npos && line.size() >= sep + 4 && line.back() == '"' &&
            line.find('"', sep + 3) == line.size() - 1) {
            ipText = line.substr(0, sep);
            name = line.substr(sep + 3, line.size() - sep - 4);
        } else {
            f.split(line, ',', '"');
            if (f.size() == 0) return true;
            ipText = f[0];
            name = f.size() > 1 ? f[1] : std::string_view();
        }
        std::uint64_t ip = 0;
        IPv6Number ip6 = 0;
        const bool v6 = ipText.find(':') != std::string_view::npos;
        if (v6) {
            if (!ParseIPv6(ipText, ip6))
                throw FormatError(lineNo, "'" + std::string(ipText) + "' is not an IPv6 address");
        } else {
            auto [ptr, ec] = std::from_chars(ipText.data(), ipText.data() + ipText.size(), ip);
            if (ec != std::errc() || ptr != ipText.data() + ipText.size() || ip > 0xFFFFFFFFu)
                throw FormatError(lineNo, "'" + std::string(ipText) + "' is not an address number");
        }
        auto it = index.find(name);
        if (it == index.end()) {
            // A control character would reach log records as a value (a tab splits one).
            for (unsigned char c : name)
                if (c < 0x20 || c == 0x7F) throw FormatError(lineNo, "a country name holding a control character");
            if (t.names_.size() == 0xFFFF) throw FormatError(lineNo, "too many distinct countries");
            it = index.emplace(std::string(name), static_cast<std::uint16_t>(t.names_.size())).first;
            t.names_.emplace_back(name);
        }
        if (v6)
            rows6.emplace_back(ip6, it->second);
        else
            rows.emplace_back(static_cast<std::uint32_t>(ip), it->second);
        return true;
    });
    // Tables are written in order; one made by hand may not be.
    const auto byStart = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(rows.begin(), rows.end(), byStart)) std::stable_sort(rows.begin(), rows.end(), byStart);
    if (!std::is_sorted(rows6.begin(), rows6.end(), byStart)) std::stable_sort(rows6.begin(), rows6.end(), byStart);
    t.starts6_.reserve(rows6.size());
    t.countries6_.reserve(rows6.size());
    for (auto& [ip, c] : rows6) {
        t.starts6_.push_back(ip);
        t.countries6_.push_back(c);
    }
    for (std::size_t r = 0; r < t.starts6_.size(); r += kSampleStep)
        t.sample6_.push_back(static_cast<std::uint64_t>(t.starts6_[r] >> 64));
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
        std::string bytes = ReadFileBytes(path);
        // Tables are written as plain UTF-8; only a file with a byte-order mark is decoded.
        const auto b = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
        const bool marked = (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) || (b(0) == 0xFF && b(1) == 0xFE) ||
                            (b(0) == 0xFE && b(1) == 0xFF);
        return marked ? parse(DecodeText(bytes).text) : parse(bytes);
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

std::string_view CountryTable::lookup6(IPv6Number number) const {
    // The sample's last start at or below the address leads the 16 rows that hold the answer.
    // Found by the first 64 bits; starts that share them with the address are told apart whole.
    const auto high = static_cast<std::uint64_t>(number >> 64);
    auto s = std::upper_bound(sample6_.begin(), sample6_.end(), high);
    std::size_t j = static_cast<std::size_t>(s - sample6_.begin());
    while (j > 0 && sample6_[j - 1] == high && starts6_[(j - 1) * kSampleStep] > number) --j;
    if (j == 0) return {};
    const std::size_t first = (j - 1) * kSampleStep;
    const auto begin = starts6_.begin() + std::ptrdiff_t(first);
    const auto end = starts6_.begin() + std::ptrdiff_t(std::min(first + kSampleStep, starts6_.size()));
    const auto it = std::upper_bound(begin, end, number);  // past `begin`: its start is at or below
    return names_[countries6_[static_cast<std::size_t>(it - starts6_.begin()) - 1]];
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

std::string GetCountry(const std::string& tablePath, const IPAddress& address) {
    return std::string(CountryTableFor(tablePath)->lookup(address));
}

}  // namespace vantorial::logs
