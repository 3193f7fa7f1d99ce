#include "country_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "delimited_split.hpp"
#include "error.hpp"
#include "output_file.hpp"
#include "text_lines.hpp"

namespace vantorial::logs {
namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string DateText(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

}  // namespace

namespace {

// A file of at most `limit` bytes, read whole (iso-codes' JSON and package.json are small).
std::string ReadSmallFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > limit) {
        ::close(fd);
        throw IoError(path + ": not a regular file of at most " + std::to_string(limit) + " bytes");
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            throw IoError(path + ": " + std::strerror(e));
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return text;
}

// The names of iso-codes' JSON ({"3166-1": [{"alpha_2": "DE", "name": "Germany", ...}, ...]}):
// every object's "alpha_2" with its "common_name" when it has one, else its "name".
class IsoNames {
public:
    IsoNames(std::string_view text, std::string path) : s_(text), path_(std::move(path)) {}

    void read(std::unordered_map<std::string, std::string>& names) {
        names_ = &names;
        value(0);
        space();
        if (i_ != s_.size()) fail("text after the end");
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw IoError(path_ + ": not iso-codes' JSON (" + why + " at byte " + std::to_string(i_) + ")");
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    bool at(char c) {
        space();
        return i_ < s_.size() && s_[i_] == c;
    }
    void expect(char c) {
        if (!at(c)) fail(std::string("no '") + c + "'");
        ++i_;
    }
    static void utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    std::uint32_t hex4() {
        if (s_.size() - i_ < 4) fail("a short \\u escape");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= std::uint32_t(c - 'A' + 10);
            else
                fail("a bad \\u escape");
        }
        return v;
    }
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("a string without its end");
            const char c = s_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("a string without its end");
            const char e = s_[i_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
                        i_ += 2;
                        const std::uint32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        fail("a lone surrogate");
                    }
                    utf8(out, cp);
                    break;
                }
                default: out += e; break;  // " \ /
            }
        }
    }
    void value(int depth) {
        if (depth > 16) fail("nesting too deep");
        space();
        if (i_ >= s_.size()) fail("no value");
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            std::string code, name, common;
            if (at('}')) {
                ++i_;
                return;
            }
            for (;;) {
                const std::string key = string();
                expect(':');
                if (at('"')) {
                    std::string v = string();
                    if (key == "alpha_2")
                        code = std::move(v);
                    else if (key == "name")
                        name = std::move(v);
                    else if (key == "common_name")
                        common = std::move(v);
                } else {
                    value(depth + 1);
                }
                if (at(',')) {
                    ++i_;
                    continue;
                }
                expect('}');
                break;
            }
            if (!code.empty() && !(common.empty() && name.empty()))
                names_->try_emplace(code, common.empty() ? name : common);
        } else if (c == '[') {
            ++i_;
            if (at(']')) {
                ++i_;
                return;
            }
            for (;;) {
                value(depth + 1);
                if (at(',')) {
                    ++i_;
                    continue;
                }
                expect(']');
                break;
            }
        } else if (c == '"') {
            string();
        } else {
            const std::size_t begin = i_;
            while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                                      s_[i_] == '-' || s_[i_] == '+'))
                ++i_;
            if (i_ == begin) fail("an unexpected character");
        }
    }

    std::string_view s_;
    std::string path_;
    std::size_t i_ = 0;
    std::unordered_map<std::string, std::string>* names_ = nullptr;
};

constexpr std::size_t kSmallFileLimit = 8u << 20;

// Code -> country name: ISO 3166-1, then codes withdrawn since (3166-3, such as
// AN), then the registries' own code for Kosovo, which ISO has not assigned.
std::unordered_map<std::string, std::string> CountryNames(const std::string& isoCodes) {
    std::unordered_map<std::string, std::string> names;
    const std::string current = isoCodes + "/iso_3166-1.json";
    IsoNames(ReadSmallFile(current, kSmallFileLimit), current).read(names);
    if (names.empty()) throw IoError(current + ": no country names in it");
    const std::string withdrawn = isoCodes + "/iso_3166-3.json";
    if (::access(withdrawn.c_str(), R_OK) == 0) {
        // Withdrawn entries also carry four-letter codes; only two-letter ones are read.
        IsoNames(ReadSmallFile(withdrawn, kSmallFileLimit), withdrawn).read(names);
    }
    names.try_emplace("XK", "Kosovo");
    for (auto& [code, name] : names)
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return names;
}

// The "version" of a package.json; empty when it has none.
std::string PackageVersion(const std::string& path) {
    std::string text;
    try {
        text = ReadSmallFile(path, 1u << 20);
    } catch (const IoError&) {
        return {};
    }
    const std::size_t key = text.find("\"version\"");
    if (key == std::string::npos) return {};
    const std::size_t open = text.find('"', text.find(':', key));
    const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos || close - open > 64) return {};
    std::string v = text.substr(open + 1, close - open - 1);
    for (char c : v)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return {};
    return v;
}

// "2.3.2026061719" (the data's date and hour after the last dot) as "2026-06-17".
std::string DateInVersion(std::string_view version) {
    const std::size_t dot = version.rfind('.');
    const std::string_view tail = dot == std::string_view::npos ? version : version.substr(dot + 1);
    if (tail.size() < 8 || (tail[0] != '1' && tail[0] != '2')) return {};
    for (char c : tail.substr(0, 8))
        if (c < '0' || c > '9') return {};
    return std::string(tail.substr(0, 4)) + "-" + std::string(tail.substr(4, 2)) + "-" + std::string(tail.substr(6, 2));
}

// One family's ranges written as table rows in order, gaps as rows of no
// country. The data lists ranges by their first address, and a range may lie
// within an earlier one (a more specific assignment) or reach past its end:
// an address belongs to the range holding it that starts last (of two that
// start together, the one listed later), and the earlier range resumes after
// a range within it ends.
template <class Number>
class RangeRows {
public:
    RangeRows(OutputFile& table, Number top) : table_(table), top_(top) {}

    enum class Fault { None, EndsBeforeStart, OutOfOrder };
    Fault add(Number first, Number last, const std::string& name) {
        if (last < first) return Fault::EndsBeforeStart;
        if (ranges_ > 0 && first < lastFirst_) return Fault::OutOfOrder;
        closeBefore(first);
        if (ranges_ == 0 && first > 0) row(0, {});
        row(first, name);
        open_.push_back({last, name});
        lastFirst_ = first;
        ++ranges_;
        return Fault::None;
    }
    void finish() {
        closeAll();
        flush();
    }
    std::size_t ranges() const { return ranges_; }

private:
    struct Open {
        Number last;
        std::string name;
    };
    // Ends the open ranges that end before `at`, each giving way to the range
    // under it that still holds the next address (or to a gap).
    void closeBefore(Number at) {
        while (!open_.empty() && open_.back().last < at) popTop();
    }
    void closeAll() {
        while (!open_.empty()) popTop();
    }
    void popTop() {
        const Number end = open_.back().last;
        open_.pop_back();
        while (!open_.empty() && open_.back().last <= end) open_.pop_back();  // hidden to their end
        if (end == top_) return;
        if (!open_.empty())
            row(end + 1, open_.back().name);
        else
            row(end + 1, {});
    }
    // Rows go out one behind, so that a later row of the same first address replaces it.
    void row(Number first, const std::string& name) {
        if (pending_ && pendingFirst_ == first) {
            pendingName_ = name;
            return;
        }
        flush();
        pending_ = true;
        pendingFirst_ = first;
        pendingName_ = name;
    }
    void flush() {
        if (!pending_) return;
        pending_ = false;
        if (written_ && pendingName_ == previous_) return;  // neighbours of one country are one row
        std::string text;
        if constexpr (sizeof(Number) == 4)
            text = std::to_string(pendingFirst_);
        else
            text = IPv6Text(pendingFirst_);
        text += ", \"";
        for (char c : pendingName_) {
            if (c == '"') text += '"';
            text += c;
        }
        text += "\"\r\n";
        table_.write(text);
        previous_ = pendingName_;
        written_ = true;
    }

    OutputFile& table_;
    Number top_;
    std::vector<Open> open_;
    Number lastFirst_ = 0;
    bool pending_ = false;
    Number pendingFirst_ = 0;
    std::string pendingName_;
    bool written_ = false;
    std::string previous_;
    std::size_t ranges_ = 0;
};

void CheckCode(std::string_view code, std::size_t line) {
    if (code.size() != 2 || !std::isupper(static_cast<unsigned char>(code[0])) ||
        !std::isupper(static_cast<unsigned char>(code[1]))) {
        std::string shown;
        for (unsigned char c : code.substr(0, 16)) shown += c < 0x20 || c >= 0x7F ? '?' : char(c);
        throw FormatError(line, "'" + shown + "' is not a two-letter country code");
    }
}

}  // namespace

std::string BuildCountryTableFromData(const std::string& countryData, const std::string& tablePath,
                                      const CountryProgress& progress, const std::string& isoCodes) {
    const std::string files[2] = {countryData + "/" + std::string(kCountryDataIPv4),
                                  countryData + "/" + std::string(kCountryDataIPv6)};
    std::uint64_t total = 0, done = 0;
    for (const std::string& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) throw IoError(f + ": " + std::strerror(errno));
        total += std::uint64_t(st.st_size);
    }
    const auto tell = [&](double share) {
        if (progress && !progress(share)) throw CountryBuildCancelled("The country table update was cancelled");
    };
    tell(0);
    const std::unordered_map<std::string, std::string> names = CountryNames(isoCodes);
    OutputFile table(tablePath);
    table.write("IP, Country\r\n");
    RangeRows<std::uint32_t> rows4(table, 0xFFFFFFFFu);
    RangeRows<IPv6Number> rows6(table, ~IPv6Number(0));
    std::unordered_map<std::string, std::string> unnamed;
    SplitFields f;
    std::string_view line;
    for (int family = 0; family < 2; ++family) {
        const std::string& path = files[family];
        LineReader in(path, 4096);
        try {
            while (in.next(line)) {
                const std::size_t n = in.lineNumber();
                done += line.size() + 1;
                if (n % 8192 == 0) tell(total ? 0.99 * double(done) / double(total) : 0);
                if (line.empty()) continue;
                f.split(line, ',', '\0');
                if (f.size() != 3) throw FormatError(n, "a range of " + std::to_string(f.size()) + " values, not 3");
                CheckCode(f[2], n);
                const std::string code(f[2]);
                auto it = names.find(code);
                const std::string& name =
                    it != names.end() ? it->second : unnamed.try_emplace(code, code).first->second;
                using Fault = RangeRows<std::uint32_t>::Fault;
                Fault fault = Fault::None;
                if (family == 0) {
                    std::uint32_t a = 0, b = 0;
                    if (!ParseIPv4(f[0], a) || !ParseIPv4(f[1], b))
                        throw FormatError(
                            n, "'" + std::string(!ParseIPv4(f[0], a) ? f[0] : f[1]) + "' is not an IPv4 address");
                    fault = rows4.add(a, b, name);
                } else {
                    IPv6Number a = 0, b = 0;
                    if (!ParseIPv6(f[0], a) || !ParseIPv6(f[1], b))
                        throw FormatError(
                            n, "'" + std::string(!ParseIPv6(f[0], a) ? f[0] : f[1]) + "' is not an IPv6 address");
                    fault = static_cast<Fault>(rows6.add(a, b, name));
                }
                if (fault == Fault::EndsBeforeStart) throw FormatError(n, "a range that ends before it starts");
                if (fault == Fault::OutOfOrder)
                    throw FormatError(n,
                                      "a range that starts before the one on the line before (the ranges must be "
                                      "in order of their first address)");
            }
        } catch (const FormatError& e) {
            throw FormatError(e.line(), path + ": " + e.reason());
        }
        if ((family == 0 ? rows4.ranges() : rows6.ranges()) == 0)
            throw FormatError(0, path + ": no address ranges in it");
        if (family == 0)
            rows4.finish();
        else
            rows6.finish();
    }
    tell(1);
    table.commit();
    const std::string version = PackageVersion(countryData + "/package.json");
    const std::string date = DateInVersion(version);
    return "ip-location-db geo-whois-asn-country" + (version.empty() ? std::string() : " " + version) + " (" +
           countryData + "; CC BY 4.0, NRO, nro.net), " + std::to_string(rows4.ranges()) + " IPv4 and " +
           std::to_string(rows6.ranges()) + " IPv6 ranges" + (date.empty() ? std::string() : ", data of " + date);
}

std::string BuildCountryTable(const std::string& dataFolder, const std::string& tablePath,
                              const std::string& countryData, const CountryProgress& progress) {
    const std::string dump = dataFolder + "/ip2nation.sql";
    struct stat st {};
    std::string source;
    // The note is made aside first, so that a folder that takes no file fails before the table changes.
    OutputFile note(FolderOf(tablePath) + "/" + std::string(kCountrySourceName));
    if (!dataFolder.empty() && ::stat(dump.c_str(), &st) == 0) {
        try {
            UpdateCountryDatabase(dump, tablePath, progress);
        } catch (const FormatError& e) {
            throw FormatError(e.line(), dump + ": " + e.reason());  // the message names the dump
        }
        source = "ip2nation dump (" + dump + "), data of " + DateText(st.st_mtime);
    } else {
        source = BuildCountryTableFromData(countryData, tablePath, progress);
    }
    note.write(source + "\n");
    note.commit();
    return source;
}

std::string EnsureCountryTable(const std::string& dataFolder, const std::string& tablePath,
                               const std::string& countryData, const CountryProgress& progress,
                               const std::function<void()>& building) {
    struct stat st {};
    if (::stat(tablePath.c_str(), &st) == 0 || errno != ENOENT) return {};
    if (building) building();
    return BuildCountryTable(dataFolder, tablePath, countryData, progress);
}

std::string CountryTableSource(const std::string& tablePath) {
    struct stat table {};
    if (::stat(tablePath.c_str(), &table) != 0) return {};
    const std::string notePath = FolderOf(tablePath) + "/" + std::string(kCountrySourceName);
    struct stat st {};
    // A note older than the table speaks of an earlier table (one made by "country build").
    if (::stat(notePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + 1 >= table.st_mtime) {
        const int fd = ::open(notePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            char text[1024];
            const ssize_t n = ::read(fd, text, sizeof text);
            ::close(fd);
            if (n > 0) {
                std::string s(text, static_cast<std::size_t>(n));
                const std::size_t lf = s.find('\n');
                if (lf != std::string::npos) s.resize(lf);
                if (!s.empty()) return s;
            }
        }
    }
    return tablePath + ", made on " + DateText(table.st_mtime) + " (source not recorded)";
}

}  // namespace vantorial::logs
