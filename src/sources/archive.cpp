#include "sources/archive.hpp"

#include "logs/error.hpp"
#include "logs/hex.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <libdeflate.h>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

namespace vantorial::sources {
namespace {

constexpr std::size_t kInputBuffer = 1 << 18;

std::string errnoText(const std::string& path, int e) { return path + ": " + std::strerror(e); }

std::string megabytes(std::uint64_t n) { return std::to_string(n >> 20) + " MB"; }

// Past a limit: the reason, empty while within.
std::string overLimit(const InflateLimits& l, std::uint64_t out, std::uint64_t in) {
    if (out > l.maxBytes) return "inflates past the limit of " + megabytes(l.maxBytes) + "; stopped";
    if (out > l.ratioFloor && static_cast<double>(out) > l.maxRatio * static_cast<double>(in ? in : 1))
        return "inflates more than " + std::to_string(static_cast<long long>(l.maxRatio)) +
               " times its compressed size (" + megabytes(out) + " from " + std::to_string(in >> 10) +
               " KB); stopped as a compression bomb";
    return {};
}

// An already open regular file, shared with its owner: a duplicate of the
// descriptor read at its own offsets (from the start), so the owner's file
// position does not matter and is not moved.
int DuplicateRegularFile(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(errnoText(name, errno));
    if (!S_ISREG(st.st_mode)) throw IoError(name + ": not a regular file");
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw IoError(errnoText(name, errno));
    return dup;
}

class FdStream : public ByteStream {
public:
    explicit FdStream(std::string path) : path_(std::move(path)), fd_(OpenRegularFile(path_)) {}
    FdStream(int fd, std::string name) : path_(std::move(name)), fd_(DuplicateRegularFile(fd, path_)) {}
    ~FdStream() override { ::close(fd_); }

protected:
    // Reads at the stream's own position (`consumed_`), never the shared file offset.
    std::size_t readRaw(char* buf, std::size_t n) {
        for (;;) {
            ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(consumed_));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw IoError(errnoText(path_, errno));
            consumed_ += static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
    }
    std::string path_;
    int fd_;
};

class PlainStream : public FdStream {
public:
    using FdStream::FdStream;
    std::size_t read(char* buf, std::size_t n) override { return readRaw(buf, n); }
};

class GzipStream : public FdStream {
public:
    GzipStream(std::string path, InflateLimits limits)
        : FdStream(std::move(path)), limits_(limits), in_(new unsigned char[kInputBuffer]) {
        start();
    }
    GzipStream(int fd, std::string name, InflateLimits limits)
        : FdStream(fd, std::move(name)), limits_(limits), in_(new unsigned char[kInputBuffer]) {
        start();
    }
    void start() {
        unsigned char magic[2];
        std::size_t got = readRaw(reinterpret_cast<char*>(magic), 2);
        if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) throw FormatError(0, "not a gzip file");
        std::memcpy(in_.get(), magic, 2);
        z_.next_in = in_.get();
        z_.avail_in = 2;
        if (inflateInit2(&z_, 15 + 16) != Z_OK) throw Error(path_ + ": cannot start inflating");
        started_ = true;
    }
    ~GzipStream() override {
        if (started_) inflateEnd(&z_);
    }

    std::size_t read(char* buf, std::size_t n) override {
        if (finished_) return 0;
        z_.next_out = reinterpret_cast<unsigned char*>(buf);
        z_.avail_out = static_cast<uInt>(n);
        while (z_.avail_out == n) {
            if (z_.avail_in == 0) {
                std::size_t got = readRaw(reinterpret_cast<char*>(in_.get()), kInputBuffer);
                if (got == 0) {
                    if (!memberEnded_) damage_ = "truncated: the compressed data ends early";
                    finished_ = true;
                    break;
                }
                z_.next_in = in_.get();
                z_.avail_in = static_cast<uInt>(got);
            }
            if (memberEnded_) {
                // Another member follows, or zero padding after the last one.
                if (z_.next_in[0] == 0) {
                    finished_ = true;
                    break;
                }
                if (inflateReset(&z_) != Z_OK) {
                    damage_ = "broken gzip member";
                    finished_ = true;
                    break;
                }
                memberEnded_ = false;
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                memberEnded_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                damage_ = std::string("corrupt compressed data (") + (z_.msg ? z_.msg : "inflate error") + ")";
                finished_ = true;
                break;
            }
        }
        const std::size_t produced = n - z_.avail_out;
        out_ += produced;
        if (!finished_) {
            std::string why = overLimit(limits_, out_, consumed_ - z_.avail_in);
            if (!why.empty()) {
                damage_ = why;
                finished_ = true;
            }
        }
        return produced;
    }

private:
    InflateLimits limits_;
    std::unique_ptr<unsigned char[]> in_;
    z_stream z_{};
    bool started_ = false, memberEnded_ = false, finished_ = false;
    std::uint64_t out_ = 0;
};

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

zip_t* openZip(const std::string& path) {
    int fd = OpenRegularFile(path);
    int err = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &err);
    if (!za) {
        ::close(fd);
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw FormatError(0, path + ": " + why);
    }
    return za;
}

class ZipMemberStream : public ByteStream {
public:
    ZipMemberStream(const std::string& path, std::uint64_t index, InflateLimits limits)
        : path_(path), zip_(openZip(path)), limits_(limits) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE)) compressed_ = st.comp_size;
        file_ = zip_fopen_index(zip_.get(), index, 0);
        if (!file_) throw FormatError(0, path + ": " + zip_strerror(zip_.get()));
    }
    ~ZipMemberStream() override {
        if (file_) zip_fclose(file_);
    }
    std::size_t read(char* buf, std::size_t n) override {
        if (finished_) return 0;
        zip_int64_t r = zip_fread(file_, buf, n);
        if (r < 0) {
            damage_ = std::string("damaged member (") + zip_file_strerror(file_) + ")";
            finished_ = true;
            return 0;
        }
        if (r == 0) {
            finished_ = true;
            return 0;
        }
        out_ += static_cast<std::uint64_t>(r);
        // libzip does not tell how much it has read; the member's whole
        // compressed size is the most it can have used.
        consumed_ = compressed_;
        std::string why = overLimit(limits_, out_, compressed_);
        if (!why.empty()) {
            damage_ = why;
            finished_ = true;
        }
        return static_cast<std::size_t>(r);
    }

private:
    std::string path_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    zip_file_t* file_ = nullptr;
    InflateLimits limits_;
    std::uint64_t compressed_ = 0, out_ = 0;
    bool finished_ = false;
};

// Small gzip files inflated whole with libdeflate, two to three times zlib's
// speed. Memory is bounded: the compressed file is at most kWholeInput, its
// output at most kWholeOutput, and all such buffers together at most
// kWholeBudget; anything else streams through zlib.
constexpr std::size_t kWholeInput = 16u << 20, kWholeOutput = 64u << 20, kWholeBudget = 256u << 20;
std::atomic<std::size_t> wholeInUse{0};

// Inflating whole checks no limit: only when no limit can be reached within
// its bounds (the ratio is checked past `ratioFloor` only).
bool wholeWithin(const InflateLimits& l) { return l.maxBytes >= kWholeOutput && l.ratioFloor >= kWholeOutput; }

class WholeGzip : public ByteStream {
public:
    // Empty when the file does not inflate whole within the bounds.
    static std::unique_ptr<ByteStream> tryOpen(const std::string& path) { return tryOpen(OpenRegularFile(path)); }
    // Takes `fd` (closed here) and reads it from its start.
    static std::unique_ptr<ByteStream> tryOpen(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size < 18 || static_cast<std::size_t>(st.st_size) > kWholeInput) {
            ::close(fd);
            return nullptr;
        }
        const std::size_t inSize = static_cast<std::size_t>(st.st_size);
        const std::size_t reserve = inSize + kWholeOutput;
        if (wholeInUse.fetch_add(reserve) + reserve > kWholeBudget) {
            wholeInUse -= reserve;
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<WholeGzip> w(new WholeGzip(reserve));
        std::string in(inSize, '\0');
        std::size_t got = 0;
        while (got < inSize) {
            ssize_t r = ::pread(fd, in.data() + got, inSize - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        ::close(fd);
        if (got != inSize || !w->inflate(in)) return nullptr;
        w->consumed_ = inSize;
        return w;
    }
    ~WholeGzip() override { wholeInUse -= reserved_; }
    std::size_t read(char* buf, std::size_t n) override {
        n = std::min(n, out_.size() - pos_);
        std::memcpy(buf, out_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    explicit WholeGzip(std::size_t reserved) : reserved_(reserved) {}
    bool inflate(const std::string& in) {
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!d) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        std::size_t pos = 0, produced = 0;
        // The size the last member states (never trusted beyond the bound), or a guess.
        const std::size_t stated = std::size_t(p[in.size() - 4]) | (std::size_t(p[in.size() - 3]) << 8) |
                                   (std::size_t(p[in.size() - 2]) << 16) | (std::size_t(p[in.size() - 1]) << 24);
        out_.resize(std::min(kWholeOutput, std::max(stated + 64, in.size() * 4 + 4096)));
        while (pos < in.size()) {
            if (p[pos] == 0 && std::all_of(p + pos, p + in.size(), [](unsigned char c) { return c == 0; })) break;
            std::size_t used = 0, made = 0;
            auto rc = libdeflate_gzip_decompress_ex(d.get(), p + pos, in.size() - pos, out_.data() + produced,
                                                    out_.size() - produced, &used, &made);
            if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
                if (out_.size() >= kWholeOutput) return false;
                out_.resize(std::min(kWholeOutput, out_.size() * 2));
                continue;
            }
            if (rc != LIBDEFLATE_SUCCESS) return false;  // zlib tells the damage precisely
            pos += used;
            produced += made;
        }
        out_.resize(produced);
        return true;
    }
    std::size_t reserved_;
    std::string out_;
    std::size_t pos_ = 0;
};

}  // namespace

int OpenRegularFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) throw IoError(path + ": is a symbolic link");
        throw IoError(errnoText(path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw IoError(path + ": not a regular file");
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

std::unique_ptr<ByteStream> OpenPlainStream(const std::string& path) { return std::make_unique<PlainStream>(path); }

std::unique_ptr<ByteStream> OpenGzipStream(const std::string& path, const InflateLimits& limits, bool whole) {
    if (whole && wholeWithin(limits))
        if (auto w = WholeGzip::tryOpen(path)) return w;
    return std::make_unique<GzipStream>(path, limits);
}

std::unique_ptr<ByteStream> OpenPlainStream(int fd, const std::string& name) {
    return std::make_unique<PlainStream>(fd, name);
}

std::unique_ptr<ByteStream> OpenGzipStream(int fd, const std::string& name, const InflateLimits& limits,
                                           bool whole) {
    if (whole && wholeWithin(limits))
        if (auto w = WholeGzip::tryOpen(DuplicateRegularFile(fd, name))) return w;
    return std::make_unique<GzipStream>(fd, name, limits);
}

std::unique_ptr<ByteStream> OpenZipMemberStream(const std::string& path, std::uint64_t index,
                                                const InflateLimits& limits) {
    return std::make_unique<ZipMemberStream>(path, index, limits);
}

std::vector<ZipMember> ListZipMembers(const std::string& path) {
    std::unique_ptr<zip_t, ZipCloser> za(openZip(path));
    std::vector<ZipMember> out;
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* stored = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
        std::string s = stored ? stored : "";
        if (!s.empty() && (s.back() == '/' || s.back() == '\\')) continue;  // a folder entry
        out.push_back({static_cast<std::uint64_t>(i), std::move(s)});
    }
    return out;
}

std::string Md5HexUpper(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        logs::AppendHexByte(out, digest[i]);
    }
    return out;
}

std::string NewGuidText() {
    std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned v = rd();
        std::memcpy(b + i, &v, 4);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string s = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        logs::AppendHexByte(s, b[i]);
    }
    s.push_back('}');
    return s;
}

}  // namespace vantorial::sources
