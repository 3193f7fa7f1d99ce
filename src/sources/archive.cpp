#include "sources/archive.hpp"

#include "logs/error.hpp"
#include "logs/text_lines.hpp"

#include <algorithm>
#include <libdeflate.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

namespace vantorial::sources {
namespace {

// A member name usable as a file name in the target folder.
std::string safeName(std::string name) {
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name == "." || name == "..") return {};
    for (char c : name)
        if (static_cast<unsigned char>(c) < 32) return {};
    return name;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw IoError(path + ": " + std::strerror(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The stored name of a gzip header at the start of `h` (empty when none).
std::string gzipStoredName(const unsigned char* h, std::size_t n) {
    if (n < 10 || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return {};
    const unsigned flags = h[3];
    std::size_t i = 10;
    if (flags & 4) {  // FEXTRA
        if (i + 2 > n) return {};
        i += 2 + (h[i] | (h[i + 1] << 8));
    }
    if (!(flags & 8) || i >= n) return {};  // FNAME
    std::string name;
    while (i < n && h[i] && name.size() < 1024) name.push_back(static_cast<char>(h[i++]));
    return i < n && !h[i] ? name : std::string();
}

}  // namespace

namespace {

// Whole-buffer inflation with libdeflate (two to three times zlib's speed),
// every member handed to `sink`. False, with nothing handed on, when the data
// is better streamed (a large inflated size) or the first member does not read.
template <class Sink>
bool inflateWhole(const std::string& data, const std::string& path, Sink& sink) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t guess = in[data.size() - 4] | (in[data.size() - 3] << 8) | (in[data.size() - 2] << 16) |
                        (std::size_t(in[data.size() - 1]) << 24);
    if (guess > (512u << 20)) return false;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!d) return false;
    std::string out(std::max<std::size_t>(guess, data.size() * 4) + 64, '\0');
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t used = 0, produced = 0;
        auto rc = libdeflate_gzip_decompress_ex(d.get(), in + pos, data.size() - pos, out.data(), out.size(), &used,
                                                &produced);
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
            if (pos == 0 && out.size() > (512u << 20)) return false;
            out.resize(out.size() * 2);
            continue;
        }
        if (rc != LIBDEFLATE_SUCCESS) {
            if (pos > 0 && std::all_of(data.begin() + static_cast<long>(pos), data.end(), [](char c) { return c == 0; }))
                break;  // zero padding after the last member
            if (pos == 0) return false;  // let the streaming path give the precise error
            throw FormatError(0, path + ": not a valid gzip file");
        }
        sink(out.data(), produced);
        pos += used;
    }
    return true;
}

// Inflates every member of the gzip file `path` into `sink`: whole-buffer where
// the file is modest, zlib streaming otherwise.
template <class Sink>
void inflateGzip(const std::string& path, Sink sink) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= 18 && st.st_size <= (64 << 20) &&
        inflateWhole(logs::ReadFileBytes(path), path, sink))
        return;

    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw IoError(path + ": " + std::strerror(errno));
    constexpr std::size_t kIn = 1 << 18, kOut = 1 << 20;
    std::unique_ptr<unsigned char[]> ibuf(new unsigned char[kIn]), obuf(new unsigned char[kOut]);
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw Error(path + ": cannot start inflating");
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
    bool ended = false;
    for (;;) {
        if (z.avail_in == 0) {
            ssize_t got = ::read(in.fd, ibuf.get(), kIn);
            if (got < 0) throw IoError(path + ": " + std::strerror(errno));
            if (got == 0) break;
            z.next_in = ibuf.get();
            z.avail_in = static_cast<uInt>(got);
        }
        if (ended) {  // another member follows
            if (inflateReset(&z) != Z_OK) throw FormatError(0, path + ": broken gzip member");
            ended = false;
        }
        z.next_out = obuf.get();
        z.avail_out = kOut;
        int rc = inflate(&z, Z_NO_FLUSH);
        sink(reinterpret_cast<const char*>(obuf.get()), kOut - z.avail_out);
        if (rc == Z_STREAM_END) ended = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw FormatError(0, path + ": not a valid gzip file (" + (z.msg ? z.msg : "inflate error") + ")");
    }
    if (!ended) throw FormatError(0, path + ": gzip data ends early");
}

}  // namespace

std::string GzipStoredName(const std::string& path) {
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw IoError(path + ": " + std::strerror(errno));
    unsigned char head[4096];
    ssize_t got = ::read(in.fd, head, sizeof head);
    if (got < 0) throw IoError(path + ": " + std::strerror(errno));
    if (got < 10 || head[0] != 0x1f || head[1] != 0x8b) throw FormatError(0, path + ": not a gzip file");
    return safeName(gzipStoredName(head, static_cast<std::size_t>(got)));
}

std::string GunzipToMemory(const std::string& path) {
    std::string out;
    inflateGzip(path, [&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
}

std::string GunzipToFolder(const std::string& path, const std::string& folder, const std::string& fallbackName) {
    const std::string name = GzipStoredName(path);
    const std::string outPath = folder + "/" + (name.empty() ? fallbackName : name);
    Fd out;
    out.fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) throw IoError(outPath + ": " + std::strerror(errno));
    inflateGzip(path, [&](const char* p, std::size_t n) { writeAll(out.fd, p, n, outPath); });
    return outPath;
}

std::vector<std::string> UnzipToFolder(const std::string& path, const std::string& folder,
                                       const std::string& fallbackName) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw FormatError(0, path + ": " + why);
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
    std::vector<std::string> written;
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* stored = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        std::string s = stored ? stored : "";
        if (!s.empty() && (s.back() == '/' || s.back() == '\\')) continue;  // a folder entry
        std::string name = safeName(s);
        std::string outPath = folder + "/" + (name.empty() ? fallbackName : name);
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf) throw FormatError(0, path + ": " + zip_strerror(za));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);
        Fd out;
        out.fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out.fd < 0) throw IoError(outPath + ": " + std::strerror(errno));
        for (;;) {
            zip_int64_t r = zip_fread(zf, buf.get(), 1 << 20);
            if (r < 0) throw FormatError(0, path + ": " + zip_file_strerror(zf));
            if (r == 0) break;
            writeAll(out.fd, buf.get(), static_cast<std::size_t>(r), outPath);
        }
        written.push_back(outPath);
    }
    return written;
}

std::string Md5HexUpper(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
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
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 15]);
    }
    s.push_back('}');
    return s;
}

}  // namespace vantorial::sources
