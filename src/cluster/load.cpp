#include "cluster/load.hpp"

#include "logs/error.hpp"
#include "logs/hex.hpp"
#include "query/value.hpp"
#include "query/w3c_fields.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::cluster {
namespace {

constexpr std::size_t kMaxLine = 1 << 20;  // the engine skips longer lines
constexpr std::size_t kRead = 1 << 20;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::uint64_t toU64(const Cell& c) { return c ? std::strtoull(c->c_str(), nullptr, 10) : 0; }

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
    }
    void add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
    //! The digest so far, in hex, without ending the running one.
    std::string hex() const {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), md, &n) != 1)
            throw Error("SHA-256 failed");
        return logs::HexOf(md, n, logs::HexCase::Lower);
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::uint64_t randomGeneration() {
    std::random_device rd;
    std::uint64_t g = 0;
    while (g == 0) g = (std::uint64_t(rd()) << 32) ^ rd();
    return g;
}

std::uint64_t nowMicros() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The record lines of a W3C log, read as the engine's reader reads them, turned
// into TabSeparated rows of the record table.
class RowMaker {
public:
    std::string fieldsLine;            // the log's second line (its #Fields line)
    std::vector<std::string> columns;  // union of field names, lower-case, in order met
    std::uint64_t skipped = 0, unloadable = 0, rows = 0;
    std::vector<std::uint64_t> unloadableLines;

    void directive(std::string_view l) {
        if (l.size() >= 8 && lowerAscii(l.substr(0, 8)) == "#fields:") setLayout(l.substr(8));
    }

    // Returns false for a line that is no record (skipped, unloadable or a directive).
    bool record(std::string_view l, std::uint64_t lineNo, std::string& out, std::string_view prefix) {
        if (l.size() > kMaxLine || layout_.empty()) {
            ++skipped;
            return false;
        }
        values_.clear();
        std::size_t p = 0;
        while (p < l.size() && isBlank(l[p])) ++p;
        while (p < l.size()) {
            std::size_t e = p;
            while (e < l.size() && l[e] != ' ' && l[e] != '\t') ++e;
            if (values_.size() == layout_.size()) {
                ++skipped;
                return false;
            }
            values_.push_back(l.substr(p, e - p));
            p = e;
            while (p < l.size() && isBlank(l[p])) ++p;
        }
        if (values_.size() != layout_.size()) {
            ++skipped;
            return false;
        }
        std::fill(present_.begin(), present_.end(), false);
        bool fits = true;
        for (std::size_t k = 0; k < layout_.size(); ++k) {
            const Slot& s = layout_[k];
            if (!s.first || values_[k] == "-") continue;
            query::Cell v;
            if (!query::W3CTypedValue(s.kind, values_[k], v)) {
                ++skipped;
                return false;
            }
            if (s.target < 0) continue;
            std::string& cell = cells_[std::size_t(s.target)];
            const LoadedField& f = LoadedFields()[std::size_t(s.target)];
            if (!fits) continue;
            switch (f.kind) {
                case query::ColumnKind::Date: {
                    const std::int64_t days = v.i / 86400;
                    if (days < 0 || days > kLastDay) {
                        fits = false;
                        break;
                    }
                    std::int64_t y;
                    unsigned m, d;
                    query::civilFromDays(days, y, m, d);
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(y), m, d);
                    cell = buf;
                    break;
                }
                case query::ColumnKind::Time: cell = std::to_string(v.i - query::kTimeOfDayBase); break;
                case query::ColumnKind::Number: {
                    const std::int64_t max = f.type == "Nullable(UInt16)" ? 65535 : INT64_MAX;
                    if (v.type != query::CellType::Int || v.i < 0 || v.i > max) {
                        fits = false;
                        break;
                    }
                    cell = std::to_string(v.i);
                    break;
                }
                case query::ColumnKind::Text:
                    cell.clear();
                    AppendTsvField(cell, values_[k]);
                    break;
            }
            present_[std::size_t(s.target)] = true;
        }
        if (!fits) {
            ++unloadable;
            if (unloadableLines.size() < 5) unloadableLines.push_back(lineNo);
            return false;
        }
        out += prefix;
        out += std::to_string(lineNo);
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            out += '\t';
            if (present_[i])
                out += cells_[i];
            else
                out += "\\N";
        }
        out += '\n';
        ++rows;
        return true;
    }

    RowMaker() : cells_(LoadedFields().size()), present_(LoadedFields().size(), false) {}

private:
    struct Slot {
        bool first;  // the first position of its name (a repeated name is ignored)
        query::ColumnKind kind;
        int target;  // loaded column, or -1
    };
    // 2105-12-31, the last day ClickHouse's Date holds.
    const std::int64_t kLastDay = query::daysFromCivil(2105, 12, 31);

    void setLayout(std::string_view fields) {
        layout_.clear();
        std::vector<std::string> names;
        std::size_t p = 0;
        while (p < fields.size()) {
            while (p < fields.size() && isBlank(fields[p])) ++p;
            const std::size_t b = p;
            while (p < fields.size() && !isBlank(fields[p])) ++p;
            if (p == b) continue;
            std::string l = lowerAscii(fields.substr(b, p - b));
            bool first = std::find(names.begin(), names.end(), l) == names.end();
            names.push_back(l);
            if (std::find(columns.begin(), columns.end(), l) == columns.end()) columns.push_back(l);
            int target = -1;
            if (const LoadedField* f = FindLoadedField(l)) target = int(f - LoadedFields().data());
            layout_.push_back({first, query::W3CFieldKind(l), target});
        }
    }

    std::vector<Slot> layout_;
    std::vector<std::string_view> values_;
    std::vector<std::string> cells_;
    std::vector<bool> present_;
};

std::string loadRow(const LoadRequest& r, std::uint64_t generation, std::uint32_t part, std::string_view state,
                    std::uint64_t bytes, const std::string& digest, std::uint64_t seqEnd, const RowMaker* m) {
    std::string row;
    AppendTsvField(row, r.endpoint);
    row += '\t' + std::to_string(generation) + '\t' + std::to_string(part) + '\t' + std::string(state) + '\t' +
           std::to_string(nowMicros()) + '\t' + std::to_string(bytes) + '\t' + digest + '\t' + std::to_string(seqEnd) +
           '\t' + std::to_string(m ? m->rows : 0) + '\t' + std::to_string(m ? m->skipped : 0) + '\t';
    if (m) AppendTsvField(row, m->fieldsLine);
    row += '\t';
    if (m) {
        std::string cols;
        for (const auto& c : m->columns) cols += (cols.empty() ? "" : " ") + c;
        AppendTsvField(row, cols);
    }
    row += '\t' + std::to_string(r.statType) + '\t';
    AppendTsvField(row, r.logPath);
    row += '\n';
    return row;
}

constexpr std::string_view kLoadColumns =
    "(endpoint, generation, part, state, at, bytes, digest, seq_end, rows, skipped, fields, columns, stat_type, log)";

}  // namespace

LoadState ReadLoadState(ClickHouse& ch, const TableNames& names, const std::string& endpoint) {
    LoadState s;
    const auto rows =
        ch.rows("SELECT generation, part, state, bytes, digest, seq_end, fields, columns, stat_type FROM " +
                names.loads + " WHERE endpoint = " + SqlString(endpoint) + " ORDER BY at DESC, part DESC");
    for (const auto& r : rows) {
        if (r.size() != 9) throw ClusterError("unexpected answer from " + ch.shownUrl() + " reading " + names.loads);
        if (!s.loaded && r[2] && *r[2] == "done") {
            s.loaded = true;
            s.generation = toU64(r[0]);
            s.bytes = toU64(r[3]);
            s.digest = r[4].value_or("");
            s.seqEnd = toU64(r[5]);
            s.fields = r[6].value_or("");
            const std::string cols = r[7].value_or("");
            for (std::size_t p = 0; p < cols.size();) {
                std::size_t e = cols.find(' ', p);
                if (e == std::string::npos) e = cols.size();
                if (e > p) s.columns.push_back(cols.substr(p, e - p));
                p = e + 1;
            }
            s.statType = int(toU64(r[8]));
        }
    }
    if (!s.loaded) return s;
    for (const auto& r : rows) {
        if (toU64(r[0]) != s.generation) continue;
        const auto part = std::uint32_t(toU64(r[1]));
        if (part >= s.nextPart) s.nextPart = part + 1;
        if (r[2] && *r[2] == "done") s.parts.push_back(part);
    }
    return s;
}

LoadResult LoadEndpoint(ClickHouse& ch, const LoadRequest& req, OperationContext& context) {
    LoadResult result;
    const LoadState state = ReadLoadState(ch, req.names, req.endpoint);

    const int fd = ::open(req.logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw IoError(req.logPath + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(req.logPath + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw IoError(req.logPath + ": not a regular file");

    // Try the incremental road first; it turns into a fresh generation when the
    // bytes loaded before are no longer the log's first bytes.
    bool incremental = state.loaded && std::uint64_t(st.st_size) >= state.bytes;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::lseek(fd, 0, SEEK_SET) != 0) throw IoError(req.logPath + ": " + std::strerror(errno));
        const std::uint64_t generation = incremental ? state.generation : randomGeneration();
        const std::uint32_t part = incremental ? state.nextPart : 0;
        const std::uint64_t skipBytes = incremental ? state.bytes : 0;
        result = LoadResult{};
        result.newGeneration = !incremental;

        std::string prefix;
        AppendTsvField(prefix, req.endpoint);
        prefix += '\t' + std::to_string(generation) + '\t' + std::to_string(part) + '\t';
        const std::string insertHead = "INSERT INTO " + req.names.records + " (" + RecordColumnList() + ")";

        RowMaker maker;
        Sha256 sha;
        std::string batch, carry;
        std::vector<char> buf(kRead);
        std::uint64_t offset = 0, lineNo = 0;
        bool begun = false, tooLong = false, prefixChecked = skipBytes == 0, mismatch = false;
        auto begin = [&] {
            if (begun) return;
            ch.insertTsv("INSERT INTO " + req.names.loads + " " + std::string(kLoadColumns),
                         loadRow(req, generation, part, "begin", 0, "", 0, nullptr));
            begun = true;
        };
        auto flush = [&] {
            if (batch.empty()) return;
            begin();
            ch.insertTsv(insertHead, batch);
            batch.clear();
        };
        auto handleLine = [&](std::string_view l) {
            ++lineNo;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (lineNo == 2) maker.fieldsLine = l;  // the report's menu reads the log's second line
            if (l.empty()) return;
            if (l[0] == '#') {
                maker.directive(l);
                return;
            }
            if (offset <= skipBytes) return;  // loaded before (the line ends within the covered bytes)
            maker.record(l, lineNo, batch, prefix);
        };
        while (true) {
            if (context.cancelled()) {
                result.cancelled = true;
                return result;
            }
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw IoError(req.logPath + ": " + std::strerror(errno));
            }
            if (n == 0) break;
            std::size_t start = 0;
            for (std::size_t i = 0; i < std::size_t(n); ++i) {
                if (buf[i] != '\n') continue;
                const std::uint64_t lineEnd = offset + i + 1;
                if (!prefixChecked && lineEnd >= skipBytes) {
                    // The covered bytes end here (a line break) or the log changed.
                    sha.add(buf.data() + start, skipBytes - (offset + start) <= i + 1 - start
                                                    ? std::size_t(skipBytes - (offset + start))
                                                    : i + 1 - start);
                    prefixChecked = true;
                    mismatch = lineEnd != skipBytes || sha.hex() != state.digest;
                    if (mismatch) break;
                    const std::size_t hashedTo = std::size_t(skipBytes - offset);
                    sha.add(buf.data() + hashedTo, i + 1 - hashedTo);
                } else {
                    sha.add(buf.data() + start, i + 1 - start);
                }
                if (tooLong) {
                    ++lineNo;
                    ++maker.skipped;
                    tooLong = false;
                    carry.clear();
                } else if (!carry.empty()) {
                    carry.append(buf.data() + start, i - start);
                    const std::uint64_t saved = offset;
                    offset = lineEnd;
                    handleLine(carry);
                    offset = saved;
                    carry.clear();
                } else {
                    const std::uint64_t saved = offset;
                    offset = lineEnd;
                    handleLine(std::string_view(buf.data() + start, i - start));
                    offset = saved;
                }
                start = i + 1;
                if (batch.size() >= req.batchBytes) flush();
            }
            if (mismatch) break;
            if (start < std::size_t(n)) {
                if (!prefixChecked && offset + std::uint64_t(n) > skipBytes) {
                    // The covered bytes end inside a line: the log changed.
                    mismatch = true;
                    break;
                }
                sha.add(buf.data() + start, std::size_t(n) - start);
                if (!tooLong) {
                    carry.append(buf.data() + start, std::size_t(n) - start);
                    if (carry.size() > kMaxLine + 1) {
                        tooLong = true;
                        carry.clear();
                    }
                }
            }
            offset += std::uint64_t(n);
            result.bytesRead = offset;
            context.progress("Loading " + req.logPath, offset, std::uint64_t(st.st_size), offset);
        }
        if (!mismatch && !prefixChecked) {
            // The log ends inside or right at the covered bytes.
            if (offset == skipBytes && sha.hex() == state.digest) {
                result.upToDate = true;
                return result;
            }
            mismatch = true;
        }
        if (mismatch) {
            incremental = false;
            continue;
        }
        // A last line without a line break.
        if (tooLong) {
            ++lineNo;
            ++maker.skipped;
        } else if (!carry.empty()) {
            offset = offset + 1;
            handleLine(carry);
        }
        if (context.cancelled()) {
            result.cancelled = true;
            return result;
        }
        if (incremental && maker.rows == 0 && result.bytesRead == state.bytes) {
            result.upToDate = true;
            return result;
        }
        flush();
        begin();
        ch.insertTsv("INSERT INTO " + req.names.loads + " " + std::string(kLoadColumns),
                     loadRow(req, generation, part, "done", result.bytesRead, sha.hex(), lineNo, &maker));
        result.rows = maker.rows;
        result.skipped = maker.skipped;
        result.unloadable = maker.unloadable;
        result.unloadableLines = maker.unloadableLines;
        return result;
    }
    throw Error("unreachable");
}

}  // namespace vantorial::cluster
