// A W3C extended log through the reader, its dictionaries and the columns
// file: the table read from the input is written as a columns file into a
// folder of this process's own, mapped back and checked, and every row of
// every column must give back the text and the value it was read with.
#include "logs/error.hpp"
#include "query/column_store.hpp"
#include "query/table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace vantorial::query;

// The folder is made once (mkdtemp: a fresh name, no one else's files) and
// emptied after every input; it is removed when the process ends.
const std::string& Folder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorial-columns-fuzz.XXXXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { ::rmdir(Folder().c_str()); });
        return pattern;
    }();
    return folder;
}

void WriteLog(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0) std::abort();
        at += std::size_t(n);
    }
    if (::close(fd) != 0) std::abort();
}

bool SameCell(const Cell& a, const Cell& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case CellType::Null: return true;
        case CellType::Text: return a.s == b.s;
        case CellType::Real: return std::bit_cast<std::uint64_t>(a.d) == std::bit_cast<std::uint64_t>(b.d);
        default: return a.i == b.i;
    }
}

// Every row of `stored` holds what it holds in `parsed`: the same columns by
// name, kind and order, and per row the same text and typed value.
void Compare(const Table& parsed, const Table& stored) {
    if (stored.rows != parsed.rows || stored.skipped != parsed.skipped ||
        stored.columns.size() != parsed.columns.size())
        std::abort();
    for (std::size_t c = 0; c < parsed.columns.size(); ++c) {
        const Column& a = parsed.columns[c];
        const Column& b = stored.columns[c];
        if (a.name != b.name || a.kind != b.kind || a.codes.size() != parsed.rows || b.codes.size() != parsed.rows)
            std::abort();
        for (std::size_t r = 0; r < parsed.rows; ++r) {
            const std::uint32_t x = a.codes[r], y = b.codes[r];
            if (a.dict.text(x) != b.dict.text(y) || !SameCell(a.dict.val(x), b.dict.val(y))) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string log = Folder() + "/input.log";
    const std::string columns = ColumnsPathFor(log);
    WriteLog(log, data, size);
    try {
        const LogIdentity id = IdentifyLog(log);
        bool hashed = false;
        std::uint64_t content = 0;
        const std::shared_ptr<Table> parsed = ParseLogForColumns(log, id, hashed, content);
        if (!hashed) std::abort();  // nothing changes the log meanwhile
        WriteColumnStore(*parsed, id, content, columns);
        std::string why;
        bool stale = false;
        const std::shared_ptr<Table> stored = OpenColumnStore(log, id, columns, why, &stale);
        if (!stored || stale) {
            std::fprintf(stderr, "columns file not read back: %s\n", why.c_str());
            std::abort();
        }
        Compare(*parsed, *stored);
    } catch (const vantorial::Error& e) {
        // The log and the file are this process's own, in a folder no one
        // else writes: reading, writing or checking them has no reason to fail.
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    ::unlink(columns.c_str());
    ::unlink(log.c_str());
    return 0;
}
