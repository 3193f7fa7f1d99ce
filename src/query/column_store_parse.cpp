// The first parse of a log for its columns file: a large log is read a
// segment at a time, each merged into the columns built so far, its content
// checksum taken from the bytes the parser reads.
#include "query/column_store_internal.hpp"

#include "logs/ascii.hpp"
#include "logs/parallel.hpp"

#include "query/log_file.hpp"
#include "query/short_codes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace vantorial::query {
using namespace colstore;

namespace detail {
std::atomic<std::uint64_t> columnSegmentBytes{1024u << 20};
FirstOpenTimes firstOpenTimes;
}  // namespace detail

namespace {

// A column built segment by segment: its dictionary over the whole log and
// its codes so far, each as wide as the dictionary needs (widened as it grows).
struct GrowingColumn {
    std::string name;
    ColumnKind kind = ColumnKind::Text;
    Dictionary dict;
    ShortCodes shorts;  // the short texts of `dict`, for the next segment's parsers
    std::vector<std::uint8_t> bytes;
    unsigned width = 1;
    std::uint64_t rows = 0;

    void widen(unsigned w, std::uint64_t expectRows) {
        std::vector<std::uint8_t> wider;
        wider.reserve(std::size_t(std::max(expectRows, rows) * w));
        wider.resize(std::size_t(rows * w));
        CodeView{bytes.data(), width}.visit([&](auto codes) {
            for (std::uint64_t i = 0; i < rows; ++i) put(wider.data(), w, i, codes[i]);
        });
        bytes.swap(wider);
        width = w;
    }
    static void put(std::uint8_t* out, unsigned w, std::uint64_t i, std::uint32_t code) {
        if (w == 1) {
            out[i] = std::uint8_t(code);
        } else if (w == 2) {
            const std::uint16_t c = std::uint16_t(code);
            std::memcpy(out + i * 2, &c, 2);
        } else {
            std::memcpy(out + i * 4, &code, 4);
        }
    }
    void nulls(std::uint64_t n) {
        bytes.resize(std::size_t((rows + n) * width), 0);
        rows += n;
    }
    // The segment's column `seg`: its texts added to the dictionary, its codes
    // put into it and appended.
    void append(const Column& seg, std::uint64_t expectRows) {
        const std::uint32_t n = seg.dict.size();
        std::vector<std::uint32_t> remap(n, 0);
        // The texts' hashes first, so that their home slots are loaded a few texts ahead.
        std::vector<std::uint64_t> hashes(n, 0);
        for (std::uint32_t k = 1; k < n; ++k) {
            const std::string_view text = seg.dict.text(k);
            hashes[k] = hashBytes(text.data(), text.size());
        }
        constexpr std::uint32_t kAhead = 16;
        for (std::uint32_t k = 1; k < n && k <= kAhead; ++k) dict.prefetchSlot(hashes[k]);
        for (std::uint32_t k = 1; k < n; ++k) {
            if (k + kAhead < n) dict.prefetchSlot(hashes[k + kAhead]);
            const std::string_view text = seg.dict.text(k);
            std::uint32_t g = dict.find(text, hashes[k]);
            if (!g) {
                g = dict.add(text, hashes[k], seg.dict.val(k));
                if (text.size() <= 16) {
                    const auto n = std::uint32_t(text.size());
                    const ShortKey key = shortKey(text.data(), n, text.data() + n);
                    shorts.add(key, n, shortHash(key, n), g);
                }
            }
            remap[k] = g;
        }
        const unsigned w = CodeWidthFor(dict.size());
        if (w > width) widen(w, expectRows);
        if (bytes.capacity() < std::size_t((rows + seg.codes.size()) * width))
            bytes.reserve(std::size_t(std::max<std::uint64_t>(expectRows, rows + seg.codes.size()) * width));
        const std::size_t at = bytes.size();
        bytes.resize(at + seg.codes.size() * width);
        std::uint8_t* out = bytes.data() + at;
        const std::size_t count = seg.codes.size();
        // A code marked as seeded is already the whole log's.
        auto global = [&](std::uint32_t c) { return c & kSeededCode ? c & ~kSeededCode : remap[c]; };
        seg.codes.visit([&](auto codes) {
            if (width == 1)
                for (std::size_t i = 0; i < count; ++i) out[i] = std::uint8_t(global(codes[i]));
            else if (width == 2)
                for (std::size_t i = 0; i < count; ++i) put(out, 2, i, global(codes[i]));
            else
                for (std::size_t i = 0; i < count; ++i) put(out, 4, i, global(codes[i]));
        });
        rows += count;
    }
};

// Checksums of the log's blocks (as blockHashes takes them) from the bytes the
// parser reads: a block one reader reads whole and in order is summed on the
// way, while its bytes are in the cache; the others are read again.
class StreamedBlocks {
public:
    StreamedBlocks(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {
        const std::size_t n = std::size_t((size + kContentBlock - 1) / kContentBlock);
        sums_.assign(n, 0);
        have_.assign(n, 0);
    }
    std::function<RawBytesSink()> sinks() {
        return [this] {
            auto state = std::make_shared<State>();
            return RawBytesSink(
                [this, state](std::uint64_t at, const char* p, std::size_t n) { feed(*state, at, p, n); });
        };
    }
    // Appends the checksums of the blocks after those `blocks` holds that end
    // at or before `upTo` (or the last, shorter one when `upTo` is the size).
    void collect(std::vector<std::uint64_t>& blocks, std::uint64_t upTo) {
        const std::size_t n = std::size_t(upTo >= size_ ? sums_.size() : upTo / kContentBlock);
        std::unique_ptr<char[]> buffer;
        for (std::size_t k = blocks.size(); k < n; ++k) {
            if (have_[k]) {
                blocks.push_back(sums_[k]);
                continue;
            }
            std::vector<std::uint64_t> one(k);  // blockHashes fills from index k
            blockHashes(path_, std::min<std::uint64_t>(size_, (k + 1) * kContentBlock), one);
            blocks.push_back(one[k]);
        }
    }

private:
    struct State {
        std::uint64_t block = ~std::uint64_t(0), at = 0;
        bool whole = false;
        Checksum sum{0};
    };
    void feed(State& s, std::uint64_t at, const char* p, std::size_t n) {
        while (n > 0 && at < size_) {
            const std::uint64_t k = at / kContentBlock;
            if (k != s.block || at != s.at) {  // a new block, or bytes after a gap
                s.block = k;
                s.whole = at == k * kContentBlock;
                s.sum = Checksum(k);
            }
            const std::uint64_t end = std::min((k + 1) * kContentBlock, size_);
            const std::size_t take = std::size_t(std::min<std::uint64_t>(n, end - at));
            if (s.whole) s.sum.update(p, take);
            at += take;
            p += take;
            n -= take;
            s.at = at;
            if (at == end && s.whole) {
                std::lock_guard lock(mutex_);
                sums_[std::size_t(k)] = s.sum.digest();
                have_[std::size_t(k)] = 1;
                s.whole = false;
            }
        }
    }
    std::string path_;
    std::uint64_t size_;
    std::mutex mutex_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint8_t> have_;
};

// Asks the kernel to read ranges of a file ahead (nothing when it cannot).
class ReadAhead {
public:
    explicit ReadAhead(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        if (fd_ >= 0) ::close(fd_);
    }
    void segment(std::uint64_t at, std::uint64_t bytes) {
        if (fd_ >= 0) ::posix_fadvise(fd_, off_t(at), off_t(bytes), POSIX_FADV_WILLNEED);
    }

private:
    int fd_;
};

bool utf16Marked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + path + "': " + ioReason(errno));
    unsigned char mark[2] = {};
    const bool read = preadAll(fd, mark, 2, 0);
    ::close(fd);
    return read && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF));
}

}  // namespace

std::shared_ptr<Table> ParseLogForColumns(const std::string& path, const LogIdentity& id, bool& hashed,
                                          std::uint64_t& contentHash, ReadFields fields,
                                          const std::atomic<bool>* stop) {
    hashed = false;
    const bool typedOnly = fields == ReadFields::Typed;
    const std::uint64_t segment = std::max<std::uint64_t>(1, detail::columnSegmentBytes.load());
    auto whole = [&] {
        auto t0 = std::chrono::steady_clock::now();
        std::shared_ptr<Table> parsed = readW3CLog(path, fields);
        addSeconds(detail::firstOpenTimes.parse, secondsSince(t0));
        if (typedOnly) return parsed;
        t0 = std::chrono::steady_clock::now();
        try {
            contentHash = LogContentHash(path, id.size);
            hashed = true;
        } catch (const IoError&) {}
        addSeconds(detail::firstOpenTimes.checksum, secondsSince(t0));
        return parsed;
    };
    // A UTF-16 log is read decoded (its offsets are not the file's); a small
    // log is parsed whole.
    if (id.size <= 2 * segment || utf16Marked(path)) return whole();

    std::vector<GrowingColumn> columns;
    std::unordered_map<std::string, std::size_t> byName;
    std::vector<std::uint64_t> blocks;
    StreamedBlocks streamed(path, id.size);
    CodeBuffers buffers;  // each segment's code buffers, used again by the next
    auto result = std::make_shared<Table>();
    result->path = path;
    result->format = InputFormat::W3C;
    std::string layout;
    std::uint64_t from = 0, expectRows = 0;
    bool first = true, hashFailed = false;
    LogFile file(path);
    // The kernel is asked to read each segment's bytes while the one before is
    // parsed: the readers of a segment read two places of the file at once,
    // which its own read-ahead takes for random reads when the log is not cached.
    ReadAhead ahead(path);
    ahead.segment(0, segment);
    for (;;) {
        if (stop && stop->load()) throw IoError("the reading of '" + path + "' was stopped");
        auto t0 = std::chrono::steady_clock::now();
        std::uint64_t to = from + segment;
        to = to >= file.end() ? ~std::uint64_t(0) : file.lineEndAfter(to);
        if (to != ~std::uint64_t(0)) ahead.segment(to, segment);
        // The parsers find the short texts of the columns so far among their codes.
        ColumnSeed seed;
        seed.buffers = &buffers;
        for (const auto& [lower, at] : byName) seed.byLowerName.emplace(lower, &columns[at].shorts);
        std::shared_ptr<Table> part =
            readW3CLogRange(path, from, to, first ? nullptr : &layout,
                            typedOnly ? std::function<RawBytesSink()>() : streamed.sinks(), &seed, fields);
        if (first && !part->sawHeader) return whole();  // records before any layout: read as one
        const std::uint64_t end = std::min(to, file.end());
        if (first) {
            // Rows expected in all, from the first segment's share of the log.
            const double share = double(std::max<std::uint64_t>(1, end)) / double(std::max<std::uint64_t>(1, id.size));
            expectRows = std::uint64_t(double(part->rows) / share * 1.02) + 1024;
        }
        result->sawHeader = true;
        result->skipped += part->skipped;
        for (auto [names, into] :
             {std::pair{&part->pending, &result->pending}, {&part->fieldOrder, &result->fieldOrder}})
            for (const std::string& name : *names) AddNameOnce(*into, name);
        layout = part->fieldsAtEnd;
        result->fieldsAtEnd = part->fieldsAtEnd;
        std::vector<std::size_t> target(part->columns.size());
        for (std::size_t c = 0; c < part->columns.size(); ++c) {
            auto [it, added] = byName.try_emplace(logs::LowerAscii(part->columns[c].name), columns.size());
            if (added) {
                columns.emplace_back();
                columns.back().name = part->columns[c].name;
                columns.back().kind = part->columns[c].kind;
                columns.back().nulls(result->rows);
            }
            target[c] = it->second;
        }
        std::vector<const Column*> source(columns.size(), nullptr);
        for (std::size_t c = 0; c < part->columns.size(); ++c) source[target[c]] = &part->columns[c];
        // The columns with the most distinct values take longest: they are
        // handed out first, each to whichever thread is free.
        std::vector<std::size_t> order(columns.size());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
        auto work = [&](std::size_t c) { return source[c] ? std::size_t(source[c]->dict.size()) : 0; };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return work(a) > work(b); });
        const unsigned threads = logs::hardwareThreads();
        std::atomic<std::size_t> next{0};
        logs::parallelFor(threads, threads, [&](std::size_t, std::size_t) {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                const std::size_t c = order[i];
                if (source[c])
                    columns[c].append(*source[c], expectRows);
                else
                    columns[c].nulls(part->rows);
            }
        });
        result->rows += part->rows;
        for (auto& c : part->columns) buffers.give(c.codes.takeBuffer());
        part.reset();
        addSeconds(detail::firstOpenTimes.parse, secondsSince(t0));
        // The segment's blocks were summed as they were read, but for those
        // split between readers or segments: these are read again now.
        t0 = std::chrono::steady_clock::now();
        if (!hashFailed && !typedOnly) {
            try {
                streamed.collect(blocks, std::min(end, id.size));
            } catch (const IoError&) {
                hashFailed = true;
            }
        }
        addSeconds(detail::firstOpenTimes.checksum, secondsSince(t0));
        first = false;
        if (to == ~std::uint64_t(0) || end >= file.end()) break;
        from = end;
    }
    if (!typedOnly && !hashFailed && blocks.size() == std::size_t((id.size + kContentBlock - 1) / kContentBlock)) {
        contentHash = contentOf(blocks, id.size);
        hashed = true;
    }
    for (auto& g : columns) {
        g.dict.freeze();
        Column c;
        c.name = std::move(g.name);
        c.kind = g.kind;
        if (g.bytes.capacity() > g.bytes.size() + (g.bytes.size() >> 4)) g.bytes.shrink_to_fit();
        c.codes = Codes::packed(std::move(g.bytes), g.width, std::size_t(g.rows));
        c.dict = std::move(g.dict);
        result->byName.emplace(logs::LowerAscii(c.name), int(result->columns.size()));
        result->columns.push_back(std::move(c));
    }
    return result;
}

std::shared_ptr<Table> JoinReads(const std::shared_ptr<const Table>& typed, Table&& text) {
    auto same = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), logs::EqualsNoCase);
    };
    if (typed->rows != text.rows || typed->skipped != text.skipped || typed->sawHeader != text.sawHeader ||
        typed->fieldsAtEnd != text.fieldsAtEnd || !same(typed->fieldOrder, text.fieldOrder) ||
        typed->columns.size() + text.columns.size() != text.fieldOrder.size())
        return nullptr;
    auto whole = std::make_shared<Table>();
    whole->path = text.path;
    whole->format = text.format;
    whole->rows = text.rows;
    whole->skipped = text.skipped;
    whole->sawHeader = text.sawHeader;
    whole->fieldsAtEnd = text.fieldsAtEnd;
    const std::shared_ptr<const void> keep = typed;
    for (const std::string& name : text.fieldOrder) {
        Column c;
        if (const int t = text.find(name); t >= 0) {
            c = std::move(text.columns[std::size_t(t)]);
        } else if (const int k = typed->find(name); k >= 0) {
            const Column& from = typed->columns[std::size_t(k)];
            c.name = from.name;
            c.kind = from.kind;
            const CodeView v = from.codes.view();
            c.codes = Codes::view(keep, v.p, from.codes.size(), v.width);
            c.dict.copyCodesOf(from.dict);  // its texts stay in `typed`'s storage, kept with the codes
            c.dict.freeze();
        } else {
            return nullptr;
        }
        whole->byName.emplace(logs::LowerAscii(c.name), int(whole->columns.size()));
        whole->columns.push_back(std::move(c));
    }
    return whole;
}

}  // namespace vantorial::query
