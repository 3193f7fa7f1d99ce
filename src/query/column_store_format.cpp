// The columns file's checksums and commit records, and what identifies the
// log it was built from.
#include "query/column_store_internal.hpp"

#include "logs/combined_manifest.hpp"
#include "logs/parallel.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {
using namespace colstore;

namespace colstore {

std::string ioReason(int err) { return std::strerror(err); }

bool preadAll(int fd, void* out, std::size_t n, std::uint64_t at) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= std::size_t(got);
        at += std::uint64_t(got);
    }
    return true;
}

std::uint64_t dictChecksum(const std::uint64_t* offsets, std::size_t count, const char* text, std::uint64_t textBytes,
                           const std::uint8_t* types, const std::int64_t* numbers, const std::uint64_t* slots,
                           std::size_t slotCount) {
    using detail::columnChecksum;
    std::uint64_t h = columnChecksum(offsets, (count + 1) * 8, 1);
    h = columnChecksum(text, textBytes, h);
    h = columnChecksum(types, count, h);
    h = columnChecksum(numbers, count * 8, h);
    return columnChecksum(slots, slotCount * 8, h);
}

void seal(Commit& c) { c.commitHash = detail::columnChecksum(&c, offsetof(Commit, commitHash)); }
bool sealed(const Commit& c) {
    return c.sequence != 0 && c.commitHash == detail::columnChecksum(&c, offsetof(Commit, commitHash));
}
const Commit* commitInForce(const FileHeader& h) {
    const Commit* best = nullptr;
    for (const Commit& c : h.commits)
        if (sealed(c) && (!best || c.sequence > best->sequence)) best = &c;
    return best;
}

Commit nextCommit(const Commit& before, const LogIdentity& id, std::uint64_t content) {
    Commit c = before;
    ++c.sequence;
    stampLog(c, id, content);
    return c;
}

void blockHashes(const std::string& logPath, std::uint64_t size, std::vector<std::uint64_t>& blocks) {
    const std::size_t first = blocks.size();
    const std::size_t count = std::size_t((size + kContentBlock - 1) / kContentBlock);
    if (count <= first) return;
    int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + logPath + "': " + ioReason(errno));
    blocks.resize(count);
    try {
        logs::parallelFor(count - first, logs::hardwareThreads(), [&](std::size_t from, std::size_t to) {
            std::unique_ptr<char[]> buffer(new char[kContentBlock]);
            for (std::size_t k = first + from; k < first + to; ++k) {
                const std::uint64_t at = std::uint64_t(k) * kContentBlock;
                const std::size_t n = std::size_t(std::min<std::uint64_t>(kContentBlock, size - at));
                if (!preadAll(fd, buffer.get(), n, at))
                    throw IoError("cannot read '" + logPath + "' at byte " + std::to_string(at));
                blocks[k] = detail::columnChecksum(buffer.get(), n, k);
            }
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

std::uint64_t contentOf(const std::vector<std::uint64_t>& blocks, std::uint64_t size) {
    return detail::columnChecksum(blocks.data(), blocks.size() * 8, size);
}

bool prefixVouched(const std::string& logPath, const Commit& h) {
    if (!logs::ManifestVouchesPrefix(logPath, h.logSize, h.logMtimeSec, h.logMtimeNsec, h.logInode)) return false;
    int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string probe(std::size_t(std::min<std::uint64_t>(h.logSize, kIdentityProbe)), '\0');
    bool ok = preadAll(fd, probe.data(), probe.size(), 0) &&
              detail::columnChecksum(probe.data(), probe.size()) == h.logHeadHash &&
              preadAll(fd, probe.data(), probe.size(), h.logSize - probe.size()) &&
              detail::columnChecksum(probe.data(), probe.size()) == h.logTailHash;
    ::close(fd);
    return ok;
}

}  // namespace colstore

namespace detail {

std::atomic<std::uint64_t> columnFileAppends{0};

std::uint64_t columnChecksum(const void* data, std::size_t n, std::uint64_t seed) {
    Checksum c(seed);
    c.update(data, n);
    return c.digest();
}

}  // namespace detail

std::string ColumnsPathFor(const std::string& logPath) { return logPath + ".columns"; }

LogIdentity IdentifyLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + path + "': " + ioReason(errno));
    LogIdentity id;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    int err = errno;
    if (ok) {
        id.size = std::uint64_t(st.st_size);
        id.mtimeSec = std::uint64_t(st.st_mtim.tv_sec);
        id.mtimeNsec = std::uint64_t(st.st_mtim.tv_nsec);
        id.inode = std::uint64_t(st.st_ino);
        std::string probe(std::size_t(std::min<std::uint64_t>(id.size, kIdentityProbe)), '\0');
        ok = preadAll(fd, probe.data(), probe.size(), 0);
        id.headHash = detail::columnChecksum(probe.data(), probe.size());
        ok = ok && preadAll(fd, probe.data(), probe.size(), id.size - probe.size());
        id.tailHash = detail::columnChecksum(probe.data(), probe.size());
        if (!ok) err = errno ? errno : EIO;
    }
    ::close(fd);
    if (!ok) throw IoError("cannot read '" + path + "': " + ioReason(err));
    return id;
}

std::uint64_t LogContentHash(const std::string& logPath, std::uint64_t size) {
    std::vector<std::uint64_t> blocks;
    blockHashes(logPath, size, blocks);
    return contentOf(blocks, size);
}

}  // namespace vantorial::query
