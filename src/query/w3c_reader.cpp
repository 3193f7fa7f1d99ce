// W3C extended log reader. The record lines are cut into one chunk per core at
// line boundaries; each chunk is parsed into its own column builders, which are
// then merged in chunk order (codes of later chunks remapped into the first
// chunk's dictionaries). A chunk starts with the layout of the file's head;
// when an earlier chunk met a "#Fields:" line that changes it, the chunk is
// parsed again with the right one.
#include "logs/error.hpp"
#include "query/field_cut.hpp"
#include "query/log_file.hpp"
#include "logs/ascii.hpp"
#include "logs/parallel.hpp"
#include "logs/w3c_values.hpp"
#include "query/table.hpp"
#include "query/w3c_fields.hpp"
#include "query/prefetch.hpp"
#include "query/short_codes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

namespace vantorial::query {
namespace {

//! Lines longer than this are skipped and counted, whatever they hold.
constexpr std::size_t kMaxLine = 1 << 20;
//! Bytes read at a time by each thread.
constexpr std::size_t kWindow = 1 << 20;

// The types and value rules are those every writer of combined logs checks
// its records with (logs/w3c_values.hpp).
ColumnKind kindOfField(std::string_view lower) {
    switch (logs::W3CFieldType(lower)) {
        case logs::W3CValueType::Date: return ColumnKind::Date;
        case logs::W3CValueType::Time: return ColumnKind::Time;
        case logs::W3CValueType::Number: return ColumnKind::Number;
        case logs::W3CValueType::Text: break;
    }
    return ColumnKind::Text;
}

bool typedValue(ColumnKind kind, std::string_view s, Cell& out) {
    std::int64_t secs;
    switch (kind) {
        case ColumnKind::Text: out = Cell::text(s); return true;
        case ColumnKind::Number: return parseNumber(s, out);
        case ColumnKind::Date:
            if (!parseDate(s, secs)) return false;
            out = Cell::time(secs);
            return true;
        case ColumnKind::Time:
            if (!parseTimeOfDay(s, secs)) return false;
            out = Cell::time(kTimeOfDayBase + secs);
            return true;
    }
    return false;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// "hh:mm:ss" to seconds, or -1.
inline int fastTimeOfDay(const char* p) {
    for (int k : {0, 1, 3, 4, 6, 7})
        if (p[k] < '0' || p[k] > '9') return -1;
    if (p[2] != ':' || p[5] != ':') return -1;
    int h = (p[0] - '0') * 10 + p[1] - '0', m = (p[3] - '0') * 10 + p[4] - '0', s = (p[6] - '0') * 10 + p[7] - '0';
    if (h > 23 || m > 59 || s > 59) return -1;
    return h * 3600 + m * 60 + s;
}

struct ChunkParser {
    std::vector<Column> cols;
    std::vector<ShortCodes> shortCodes;  // per column
    const ColumnSeed* seed = nullptr;
    std::vector<const ShortCodes*> seeded;  // per column: the whole log's short codes, if given
    const char* windowEnd = nullptr;
    std::vector<std::string> lowerNames;
    std::vector<int> layout;          // field position -> column (-1: a repeated name or an unread field, ignored)
    std::vector<std::uint32_t> kept;  // the positions of the fields read (layout >= 0)
    // With some fields left unread (ReadFields): their names, every name met in
    // order, and the unread typed fields that still decide whether a line is kept.
    ReadFields reads = ReadFields::All;
    std::vector<std::string> unread, order;
    std::vector<std::pair<std::uint32_t, ColumnKind>> checks;
    std::string startLayout, layoutText;
    bool sawFields = false;
    std::uint64_t rows = 0, skipped = 0;
    std::size_t reserveRows = 0;

    int column(std::string_view name) {
        std::string l = logs::LowerAscii(name);
        for (std::size_t k = 0; k < lowerNames.size(); ++k)
            if (lowerNames[k] == l) return int(k);
        Column c;
        c.name = std::string(name);
        c.kind = kindOfField(l);
        if (seed && seed->buffers)
            c.codes.buildIn(seed->buffers->take(reserveRows));
        else
            c.codes.reserve(reserveRows);
        c.codes.resize(rows, 0);
        cols.push_back(std::move(c));
        const ShortCodes* whole = nullptr;
        if (seed) {
            auto it = seed->byLowerName.find(l);
            if (it != seed->byLowerName.end()) whole = it->second;
        }
        seeded.push_back(whole);
        lowerNames.push_back(l);
        return int(cols.size() - 1);
    }

    void setLayout(std::string_view fields) {
        layoutText = std::string(fields);
        layout.clear();
        checks.clear();
        std::vector<std::string> here;  // this layout's names: a repeated one is ignored
        std::size_t p = 0;
        while (p < fields.size()) {
            while (p < fields.size() && isBlank(fields[p])) ++p;
            std::size_t b = p;
            while (p < fields.size() && !isBlank(fields[p])) ++p;
            if (p > b) {
                const std::string_view name = fields.substr(b, p - b);
                if (reads != ReadFields::All) {
                    AddNameOnce(order, name);
                    const ColumnKind kind = kindOfField(logs::LowerAscii(name));
                    if ((kind == ColumnKind::Text) == (reads == ReadFields::Typed)) {
                        AddNameOnce(unread, name);
                        const bool repeated = HasName(here, name);
                        if (kind != ColumnKind::Text && !repeated)
                            checks.emplace_back(std::uint32_t(layout.size()), kind);
                        here.emplace_back(name);
                        layout.push_back(-1);
                        continue;
                    }
                    here.emplace_back(name);
                }
                int c = column(name);
                if (std::find(layout.begin(), layout.end(), c) != layout.end()) c = -1;
                layout.push_back(c);
            }
        }
        kept.clear();
        for (std::size_t k = 0; k < layout.size(); ++k)
            if (layout[k] >= 0) kept.push_back(std::uint32_t(k));
    }

    // Record lines are parsed in batches: all fields of a batch are hashed
    // and their dictionary slots and texts prefetched before any is looked up,
    // so the cache misses of large dictionaries overlap instead of queueing.
    struct Field {
        const char* p;
        std::uint32_t n;
        int col;
        std::uint64_t h;
        std::uint32_t code;
        int secs;       // time of day of a Time field, or -1
        bool resolved;  // code known without a dictionary lookup
        ShortKey key;   // the text when it is short (h is then its shortHash)
        std::uint32_t recent = kNoRecent;  // a long text's slot in its column's RecentLong
    };
    // Per column: the codes of long texts met lately, by a cheap key of their
    // length and three of their words. Long texts that repeat (user agents,
    // referrers) are then found without hashing them whole; a column where
    // they seldom repeat stops asking.
    static constexpr std::uint32_t kNoRecent = ~std::uint32_t(0);
    struct RecentLong {
        static constexpr unsigned kBits = 10;
        std::vector<std::uint32_t> codes;
        std::uint32_t tries = 0, hits = 0;
        bool off = false;
        static std::uint32_t slot(const char* p, std::uint32_t n) {  // n > 16
            std::uint64_t a, b, c;
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n / 2 - 4, 8);
            std::memcpy(&c, p + n - 8, 8);
            std::uint64_t h = (a ^ (std::uint64_t(n) << 40)) * 0x9E3779B97F4A7C15ULL;
            h ^= b * 0xC2B2AE3D27D4EB4FULL;
            h ^= c * 0x165667B19E3779F9ULL;
            return std::uint32_t((h ^ (h >> 31)) >> (64 - kBits));
        }
    };
    std::vector<RecentLong> recentLong;
    // Per Time column: seconds of the day -> code, so times skip the dictionary.
    std::vector<std::vector<std::uint32_t>> timeCodes;
    static constexpr std::size_t kBatchLines = 32;
    std::vector<Field> fields;
    std::vector<std::uint32_t> lineFields;  // start of each batched line in `fields`
    std::vector<FieldCut> cuts;             // the fields of the line being read

    void line(const char* b, const char* e) {
        if (e > b && e[-1] == '\r') --e;
        if (b == e) return;
        if (*b == '#') {
            std::string_view l(b, std::size_t(e - b));
            if (l.size() >= 8 && logs::LowerAscii(l.substr(0, 8)) == "#fields:") {
                flush();
                setLayout(l.substr(8));
                sawFields = true;
            }
            return;
        }
        if (std::size_t(e - b) > kMaxLine || layout.empty()) {
            ++skipped;
            return;
        }
        const std::size_t n = layout.size();
        if (cuts.size() < n) cuts.resize(n);
        if (CutFields(b, e, windowEnd, cuts.data(), n) != n) {
            ++skipped;
            return;
        }
        // Unread typed fields are checked still, so that the same lines are kept
        // as by a whole read.
        for (const auto& [at, kind] : checks) {
            const FieldCut& f = cuts[at];
            Cell v;
            if (!(f.n == 1 && f.p[0] == '-') && !typedValue(kind, std::string_view(f.p, f.n), v)) {
                ++skipped;
                return;
            }
        }
        const std::size_t at = fields.size();
        for (std::uint32_t k : kept)
            fields.push_back(Field{cuts[k].p, cuts[k].n, layout[k], 0, 0, -1, false, {}, kNoRecent});
        lineFields.push_back(std::uint32_t(at));
        if (lineFields.size() == kBatchLines) flush();
    }

    void flush() {
        if (lineFields.empty()) return;
        if (timeCodes.size() < cols.size()) timeCodes.resize(cols.size());
        if (shortCodes.size() < cols.size()) shortCodes.resize(cols.size());
        if (recentLong.size() < cols.size()) recentLong.resize(cols.size());
        for (auto& f : fields) {
            if (f.col < 0 || (f.n == 1 && f.p[0] == '-')) {
                f.col = -1;
                continue;
            }
            if (f.n == 8 && cols[std::size_t(f.col)].kind == ColumnKind::Time) {
                f.secs = fastTimeOfDay(f.p);
                if (f.secs >= 0) {
                    auto& tc = timeCodes[std::size_t(f.col)];
                    if (tc.empty()) tc.assign(86400, 0);
                    if ((f.code = tc[std::size_t(f.secs)]) != 0) {
                        f.resolved = true;
                        continue;
                    }
                }
            }
            if (f.n <= 16) {
                f.key = shortKey(f.p, f.n, windowEnd);
                f.h = shortHash(f.key, f.n);
                if (const ShortCodes* whole = seeded[std::size_t(f.col)])
                    whole->prefetch(f.h);
                else
                    shortCodes[std::size_t(f.col)].prefetch(f.h);
                continue;
            }
            RecentLong& rl = recentLong[std::size_t(f.col)];
            if (!rl.off) {
                if (rl.codes.empty()) rl.codes.assign(std::size_t(1) << RecentLong::kBits, 0);
                f.recent = RecentLong::slot(f.p, f.n);
                const std::uint32_t seen = rl.codes[f.recent];
                ++rl.tries;
                if (seen && cols[std::size_t(f.col)].dict.textIs(seen, std::string_view(f.p, f.n))) {
                    ++rl.hits;
                    f.code = seen;
                    f.resolved = true;
                    continue;
                }
                if (rl.tries == 8192 && rl.hits < rl.tries / 2) rl.off = true;
            }
            f.h = hashBytes(f.p, f.n);
            cols[std::size_t(f.col)].dict.prefetchSlot(f.h);
        }
        for (auto& f : fields) {
            if (f.col < 0 || f.resolved || f.n <= 16) continue;
            const Dictionary& d = cols[std::size_t(f.col)].dict;
            f.code = d.homeCandidate(f.h);
            if (f.code) d.prefetchEntry(f.code);
        }
        for (auto& f : fields)
            if (f.code && !f.resolved && f.n > 16) cols[std::size_t(f.col)].dict.prefetchText(f.code);
        const std::size_t n = kept.size();
        for (std::size_t line = 0; line < lineFields.size(); ++line) {
            Field* lf = fields.data() + lineFields[line];
            bool ok = true;
            for (std::size_t k = 0; k < n; ++k) {
                Field& f = lf[k];
                if (f.col < 0) {
                    f.code = 0;
                    continue;
                }
                if (f.resolved) continue;
                Column& c = cols[std::size_t(f.col)];
                std::string_view s(f.p, f.n);
                if (f.n <= 16) {
                    ShortCodes& sc = shortCodes[std::size_t(f.col)];
                    const ShortCodes* whole = seeded[std::size_t(f.col)];
                    if (whole && (f.code = whole->find(f.key, f.n, f.h)) != 0) {
                        f.code |= kSeededCode;
                    } else if ((f.code = sc.find(f.key, f.n, f.h)) == 0) {
                        Cell v;
                        if (!typedValue(c.kind, s, v)) {
                            ok = false;
                            break;
                        }
                        f.code = c.dict.add(s, hashBytes(f.p, f.n), v);
                        sc.add(f.key, f.n, f.h, f.code);
                    }
                } else {
                    if (f.code && c.dict.textIs(f.code, s)) {
                        if (f.recent != kNoRecent) recentLong[std::size_t(f.col)].codes[f.recent] = f.code;
                        continue;
                    }
                    f.code = c.dict.find(s, f.h);
                    if (!f.code) {
                        Cell v;
                        if (!typedValue(c.kind, s, v)) {
                            ok = false;
                            break;
                        }
                        f.code = c.dict.add(s, f.h, v);
                    }
                    if (f.recent != kNoRecent) recentLong[std::size_t(f.col)].codes[f.recent] = f.code;
                }
                if (f.secs >= 0) timeCodes[std::size_t(f.col)][std::size_t(f.secs)] = f.code;
            }
            if (!ok) {
                ++skipped;
                continue;
            }
            for (std::size_t j = 0; j < n; ++j) {
                const int ci = layout[kept[j]];
                auto& codes = cols[std::size_t(ci)].codes;
                if (codes.size() != rows) codes.resize(rows, 0);
                codes.push_back(lf[j].code);
            }
            ++rows;
        }
        fields.clear();
        lineFields.clear();
    }

    // One window of whole lines; the fields it holds are used up before it goes.
    void feed(std::string_view text) {
        const char* p = text.data();
        const char* end = p + text.size();
        windowEnd = end;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
            const char* e = nl ? nl : end;
            line(p, e);
            p = nl ? nl + 1 : end;
        }
        flush();
    }

    void parse(const LogFile& file, std::uint64_t from, std::uint64_t to, const RawBytesSink& raw) {
        file.forEachWindow(
            from, to, kMaxLine, kWindow,
            [&](std::string_view text) {
                feed(text);
                return true;
            },
            [&] {
                ++skipped;
                return true;
            },
            raw);
        for (auto& c : cols) c.codes.resize(rows, 0);
    }
};

// The head: directive lines before the first record; returns the last
// "#Fields:" text among them and where the records start.
std::uint64_t scanHead(const LogFile& file, std::string& fields, bool& sawFields) {
    std::uint64_t at = file.begin();
    file.forEachWindow(
        at, file.end(), kMaxLine, 1 << 16,
        [&](std::string_view text) {
            std::size_t p = 0;
            while (p < text.size()) {
                std::size_t nl = text.find('\n', p);
                std::size_t e = nl == std::string_view::npos ? text.size() : nl;
                std::string_view l = text.substr(p, e - p);
                if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                if (!l.empty() && l[0] != '#') return false;
                if (l.size() >= 8 && logs::LowerAscii(l.substr(0, 8)) == "#fields:") {
                    fields = std::string(l.substr(8));
                    sawFields = true;
                }
                std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
                at += next - p;
                p = next;
            }
            return true;
        },
        [] { return false; });  // a line too long to keep is a record's (skipped) line
    return at;
}

// Remaps `src`'s codes into `dst`'s dictionary and appends them; `src`'s
// buffer goes back to `buffers` when given.
void mergeColumn(Column& dst, Column& src, CodeBuffers* buffers) {
    const std::uint32_t n = src.dict.size();
    std::vector<std::uint32_t> remap(n);
    dst.dict.reserve(std::max(dst.dict.size(), n));
    // The texts' hashes are known; their home slots are loaded a few texts ahead.
    constexpr std::uint32_t kAhead = 16;
    for (std::uint32_t c = 1; c < n && c <= kAhead; ++c) dst.dict.prefetchSlot(src.dict.hashOf(c));
    for (std::uint32_t c = 1; c < n; ++c) {
        if (c + kAhead < n) dst.dict.prefetchSlot(src.dict.hashOf(c + kAhead));
        std::string_view s = src.dict.text(c);
        std::uint64_t h = src.dict.hashOf(c);
        std::uint32_t g = dst.dict.find(s, h);
        remap[c] = g ? g : dst.dict.add(s, h, src.dict.val(c), true);
    }
    dst.dict.arena().adopt(std::move(src.dict.arena()));
    std::size_t at = dst.codes.size();
    dst.codes.resize(at + src.codes.size());
    std::uint32_t* out = dst.codes.mutableData() + at;
    const std::size_t count = src.codes.size();
    src.codes.visit([&](auto codes) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t c = codes[i];
            out[i] = c & kSeededCode ? c : remap[c];
        }
    });
    if (buffers)
        buffers->give(src.codes.takeBuffer());
    else
        src.codes.release();
}

}  // namespace

ColumnKind W3CFieldKind(std::string_view lowerName) { return kindOfField(lowerName); }

bool W3CTypedValue(ColumnKind kind, std::string_view text, Cell& out) { return typedValue(kind, text, out); }

std::shared_ptr<Table> readW3CLog(const std::string& path, ReadFields fields) {
    return readW3CLogRange(path, 0, ~std::uint64_t(0), nullptr, {}, nullptr, fields);
}

std::shared_ptr<Table> readW3CLogFrom(const std::string& path, std::uint64_t start, const std::string* layout) {
    return readW3CLogRange(path, start, ~std::uint64_t(0), layout);
}

std::shared_ptr<Table> readW3CLogRange(const std::string& path, std::uint64_t start, std::uint64_t stop,
                                       const std::string* layout, const std::function<RawBytesSink()>& newSink,
                                       const ColumnSeed* seed, ReadFields readFields) {
    LogFile file(path);
    std::string headFields;
    bool headSaw = false;
    std::uint64_t bodyAt;
    if (layout) {
        // The text from `from` on, read under the layout in force there.
        if (start < file.begin() || start > stop || start > file.end())
            throw IoError("cannot read '" + path + "' from byte " + std::to_string(start));
        headFields = *layout;
        headSaw = true;
        bodyAt = start;
    } else {
        bodyAt = scanHead(file, headFields, headSaw);
    }
    // The records end at `stop` (a line start) or at the file's end.
    const std::uint64_t last = std::min(stop, file.end());
    if (bodyAt > last) bodyAt = last;
    const std::uint64_t bodySize = last - bodyAt;

    unsigned threads = logs::hardwareThreads();
    if (bodySize < (4u << 20)) threads = 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // [from, to) in the file
    std::uint64_t from = bodyAt;
    for (unsigned t = 0; t < threads; ++t) {
        std::uint64_t to = t + 1 == threads ? last : std::max(from, bodyAt + bodySize * (t + 1) / threads);
        if (to < last) to = std::min(last, file.lineEndAfter(to));
        parts.emplace_back(from, to);
        from = to;
    }
    // Rows are estimated from the first lines, so builders grow without copies.
    std::string sample(std::size_t(std::min<std::uint64_t>(bodySize, 1 << 16)), '\0');
    file.read(bodyAt, sample.data(), sample.size());
    std::size_t sampleLines = std::max<std::size_t>(1, std::count(sample.begin(), sample.end(), '\n'));
    double perLine = std::max(1.0, double(sample.size()) / double(sampleLines));  // an empty body has no lines

    std::vector<ChunkParser> chunks(parts.size());
    auto run = [&](std::size_t k, const std::string& layout) {
        ChunkParser fresh;
        // Lent buffers are sized for the whole range, so that whichever one the
        // merge grows to all rows has room and the next segment can take any.
        const std::uint64_t bytes = seed && seed->buffers ? bodySize : parts[k].second - parts[k].first;
        fresh.reserveRows = std::size_t(double(bytes) / perLine * 1.05) + 16;
        fresh.startLayout = layout;
        fresh.seed = seed;
        fresh.reads = readFields;
        if (!layout.empty() || headSaw) fresh.setLayout(layout);
        fresh.parse(file, parts[k].first, parts[k].second, newSink ? newSink() : RawBytesSink());
        chunks[k] = std::move(fresh);
    };
    logs::parallelFor(parts.size(), unsigned(parts.size()), [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) run(k, headFields);
    });
    // A chunk whose true starting layout differs from the assumed one is parsed again.
    std::string current = headFields;
    bool currentSaw = headSaw;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (k > 0 && chunks[k].startLayout != current)
            run(k, current);
        if (chunks[k].sawFields) {
            current = chunks[k].layoutText;
            currentSaw = true;
        }
    }

    auto table = std::make_shared<Table>();
    table->path = path;
    table->format = InputFormat::W3C;
    table->sawHeader = currentSaw;
    table->fieldsAtEnd = currentSaw ? current : std::string();
    // Union of the chunks' columns, in order of first appearance.
    std::vector<std::vector<int>> where(chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        for (std::size_t c = 0; c < chunks[k].cols.size(); ++c) {
            auto [it, added] = table->byName.try_emplace(chunks[k].lowerNames[c], int(table->columns.size()));
            if (added) {
                Column col;
                col.name = chunks[k].cols[c].name;
                col.kind = chunks[k].cols[c].kind;
                table->columns.push_back(std::move(col));
            }
            where[k].push_back(it->second);
        }
        table->skipped += chunks[k].skipped;
    }
    for (const auto& ch : chunks) {
        for (const std::string& name : ch.unread) AddNameOnce(table->pending, name);
        for (const std::string& name : ch.order) AddNameOnce(table->fieldOrder, name);
    }
    auto mergeOne = [&](std::size_t ci) {
        Column& dst = table->columns[ci];
        bool first = true;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            auto at = std::find(where[k].begin(), where[k].end(), int(ci));
            if (at == where[k].end()) {
                dst.codes.resize(dst.codes.size() + chunks[k].rows, 0);
                continue;
            }
            Column& src = chunks[k].cols[std::size_t(at - where[k].begin())];
            if (first && dst.codes.empty()) {
                dst.dict = std::move(src.dict);
                dst.codes = std::move(src.codes);
                std::uint64_t total = 0;
                for (auto& ch : chunks) total += ch.rows;
                dst.codes.reserve(total);
            } else {
                mergeColumn(dst, src, seed ? seed->buffers : nullptr);
            }
            first = false;
        }
    };
    // Columns with the most distinct values take longest: they are handed out
    // first, each to whichever thread is free.
    std::vector<std::size_t> order(table->columns.size()), distinct(table->columns.size(), 0);
    for (std::size_t k = 0; k < chunks.size(); ++k)
        for (std::size_t c = 0; c < where[k].size(); ++c)
            distinct[std::size_t(where[k][c])] += chunks[k].cols[c].dict.size();
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distinct[a] > distinct[b]; });
    std::atomic<std::size_t> next{0};
    logs::parallelFor(threads, threads, [&](std::size_t, std::size_t) {
        for (std::size_t i; (i = next.fetch_add(1)) < order.size();) mergeOne(order[i]);
    });
    for (auto& ch : chunks) table->rows += ch.rows;
    for (auto& c : table->columns) {
        c.dict.freeze();
        if (!seed) c.codes.narrow(c.dict.size());  // seeded codes are not below the dictionary's size
    }
    return table;
}

}  // namespace vantorial::query
