// Making the files an ingestion test reads: log lines, gzip and zip files
// (bombs included, built in memory so they stay small on disk), and a small
// file system that can fill up.
#pragma once

#include "../support/temp_dir.hpp"
#include "logs/text_lines.hpp"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <utility>
#include <vector>
#include <zip.h>
#include <zlib.h>

namespace testfiles {

namespace fs = std::filesystem;

using TempDir = vantorial::test::TempDir;

inline void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + p.string());
}

inline std::string read(const fs::path& p) { return vantorial::logs::ReadFileBytes(p.string()); }

//! `n` Common Log lines, each a different request of one client.
inline std::string clfLines(int n, const std::string& client = "192.0.2.3", int from = 0) {
    std::string s;
    for (int i = from; i < from + n; ++i)
        s += client + " - - [16/Oct/2014:08:15:00 -0700] \"GET /page/" + std::to_string(i) +
             ".html HTTP/1.1\" 200 " + std::to_string(100 + i) + " \"-\" \"Mozilla/5.0\"\n";
    return s;
}

//! `text` gzip-compressed, with `storedName` in the header when given.
inline std::string gzip(const std::string& text, const std::string& storedName = "", int level = 6) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    gz_header header{};
    std::string name = storedName;
    if (!name.empty()) {
        header.name = reinterpret_cast<Bytef*>(name.data());
        header.os = 3;
        deflateSetHeader(&z, &header);
    }
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

//! A gzip member of `size` bytes of `unit` repeated, compressed as it goes (1 GB in ~1 MB).
inline std::string gzipBomb(std::uint64_t size, const std::string& unit) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string in, out, buf(1 << 16, '\0');
    while (in.size() < (1u << 20)) in += unit;
    for (std::uint64_t left = size;;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
        const int flush = left ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            out.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (!left) break;
    }
    deflateEnd(&z);
    return out;
}

//! A zip file of the given (name, content) members.
inline void zipFile(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& [name, content] : members) {
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        if (zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add");
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

//! A tmpfs of `bytes` mounted on `at` while it lives; `ok` false where mounting
//! is not allowed (the test is then skipped with the reason).
struct SmallDisk {
    fs::path at;
    bool ok = false;
    SmallDisk(const fs::path& where, std::size_t bytes) : at(where) {
        fs::create_directories(at);
        ok = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallDisk() {
        if (ok) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// The seed file of the S3 peer (tests/support/s3rver_peer.js) at `dir`/seed: each object's
// bytes written beside it, one "bucket<TAB>key<TAB>file" line each.
inline void writeS3Seed(const fs::path& dir, const std::string& bucket,
                        const std::vector<std::pair<std::string, std::string>>& objects) {
    std::string seed;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const fs::path file = dir / ("o" + std::to_string(i));
        write(file, objects[i].second);
        seed += bucket + "\t" + objects[i].first + "\t" + file.string() + "\n";
    }
    write(dir / "seed", seed);
}

}  // namespace testfiles
