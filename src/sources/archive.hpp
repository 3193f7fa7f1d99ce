// Reading log files as byte streams, whatever their container: a plain file,
// a gzip file (one or more members) or one member of a zip file. Every stream
// reads through fixed buffers, so memory stays the same whatever the size of
// the file or what its headers claim, and an inflating stream stops when the
// output passes a size or ratio limit (a "bomb"). Damage (a truncated or
// corrupt archive) ends the stream early and is reported by damage(): the
// bytes before it are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorial::sources {

struct InflateLimits {
    //! No member inflates past this many bytes.
    std::uint64_t maxBytes = std::uint64_t(64) << 30;
    //! Past `ratioFloor` inflated bytes, a member may not inflate to more than
    //! `maxRatio` times the compressed bytes read so far. Real logs shrink 5 to
    //! 50 times; a bomb made of one repeated byte shrinks about 1000 times.
    double maxRatio = 250;
    std::uint64_t ratioFloor = std::uint64_t(128) << 20;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    //! Up to `n` bytes into `buf`; 0 at the end (or at damage). Throws IoError
    //! when the file cannot be read at all.
    virtual std::size_t read(char* buf, std::size_t n) = 0;
    //! Empty, or why the stream ended before the end of its data.
    const std::string& damage() const { return damage_; }
    //! Bytes taken from the file so far (compressed bytes for an archive).
    std::uint64_t consumed() const { return consumed_; }

protected:
    std::string damage_;
    std::uint64_t consumed_ = 0;
};

//! Opens `path` for reading without following a final symbolic link and
//! refuses anything but a regular file. Throws IoError naming the path.
int OpenRegularFile(const std::string& path);

std::unique_ptr<ByteStream> OpenPlainStream(const std::string& path);
//! With `whole`, a small file may be inflated at once into a bounded buffer
//! (faster); otherwise, and when that does not fit, it streams.
std::unique_ptr<ByteStream> OpenGzipStream(const std::string& path, const InflateLimits& limits = {},
                                           bool whole = false);
//! The same over an already open regular file (such as an anonymous temporary
//! file holding a fetched object), read from its start whatever its file
//! position; the caller keeps `fd` and may close it once the stream is made.
//! `name` is what messages call the data.
std::unique_ptr<ByteStream> OpenPlainStream(int fd, const std::string& name);
std::unique_ptr<ByteStream> OpenGzipStream(int fd, const std::string& name, const InflateLimits& limits = {},
                                           bool whole = false);
//! Member `index` of the zip file `path`.
std::unique_ptr<ByteStream> OpenZipMemberStream(const std::string& path, std::uint64_t index,
                                                const InflateLimits& limits = {});

struct ZipMember {
    std::uint64_t index = 0;
    std::string name;  //!< as stored (may hold folders)
};
//! The file members of the zip `path` (folder entries left out). Throws
//! FormatError/IoError naming the file.
std::vector<ZipMember> ListZipMembers(const std::string& path);

//! The upper-case hexadecimal MD5 digest of `text`.
std::string Md5HexUpper(const std::string& text);

//! A newly generated GUID in its braced text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidText();

}  // namespace vantorial::sources
