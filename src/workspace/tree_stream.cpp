#include "workspace/tree_stream.hpp"

#include <cstdint>

#include "logs/error.hpp"
#include "logs/text_lines.hpp"

namespace vantorial::workspace {
namespace {

using namespace tree_stream;

constexpr std::int32_t kNodeChunk = 1;
constexpr std::int32_t kBaseChunk = 2;
constexpr std::int32_t kCaptionChunk = 3;
constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::size_t kBaseBodySize = 17;
constexpr std::uint16_t kVersion = 2;
constexpr std::size_t kHeaderSize = 12;

class Writer {
public:
    std::string out;
    void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    // Writes a chunk header with a size to be filled in; returns its position.
    std::size_t beginChunk(std::int32_t type) {
        i32(type);
        const std::size_t at = out.size();
        i32(0);
        return at;
    }
    void endChunk(std::size_t at) {
        const auto size = static_cast<std::uint32_t>(out.size() - at - 4);
        for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    }
};

std::string Utf16Le(std::string_view utf8) {
    // EncodeText puts a byte-order mark first; the caption has none.
    return logs::EncodeText(utf8, logs::TextEncoding::Utf16LE).substr(2);
}

void WriteNode(Writer& w, const TreeNode& node) {
    const std::size_t nodeAt = w.beginChunk(kNodeChunk);
    const std::size_t baseAt = w.beginChunk(kBaseChunk);
    std::uint16_t states = kInitialized | kVisible;
    if (node.expanded()) states |= kExpanded;
    if (node.childCount() > 0) states |= kHasChildren;
    w.u32(static_cast<std::uint32_t>(node.childCount()));
    w.u32(kNodeHeight);
    w.u16(static_cast<std::uint16_t>(states & ~kPassingStates));
    w.u8(0);  // alignment
    w.u8(0);  // check state
    w.u8(0);  // check type
    w.u32(0);
    for (const auto& child : node.children()) WriteNode(w, *child);
    w.endChunk(baseAt);
    if (!node.data.Subject.empty()) {
        const std::size_t captionAt = w.beginChunk(kCaptionChunk);
        w.out += Utf16Le(node.data.Subject);
        w.endChunk(captionAt);
    }
    w.endChunk(nodeAt);
}

class Reader {
public:
    Reader(std::string_view bytes, const std::string& source) : bytes_(bytes), source_(source) {}

    [[noreturn]] void fail(const std::string& reason) const {
        throw FormatError(0, source_ + ": " + reason + " (at byte " + std::to_string(pos_) + ")");
    }
    std::size_t pos() const { return pos_; }
    void need(std::size_t n, std::size_t end) const {
        if (end - pos_ < n) fail("the tree stream is cut short");
    }
    std::uint32_t u32(std::size_t end) {
        need(4, end);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<std::uint8_t>(bytes_[pos_ + static_cast<std::size_t>(i)])) << (8 * i);
        pos_ += 4;
        return v;
    }
    std::uint16_t u16(std::size_t end) {
        need(2, end);
        const auto v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes_[pos_]) |
                                                  static_cast<std::uint8_t>(bytes_[pos_ + 1]) << 8);
        pos_ += 2;
        return v;
    }
    void skip(std::size_t n, std::size_t end) {
        need(n, end);
        pos_ += n;
    }
    // Reads a chunk header inside [pos, end); returns the type and the end of its body.
    std::pair<std::int32_t, std::size_t> chunk(std::size_t end) {
        const auto type = static_cast<std::int32_t>(u32(end));
        const auto size = static_cast<std::int32_t>(u32(end));
        if (size < 0 || static_cast<std::size_t>(size) > end - pos_)
            fail("a chunk of type " + std::to_string(type) + " runs past its end");
        return {type, pos_ + static_cast<std::size_t>(size)};
    }

    void header() {
        if (bytes_.size() < kHeaderSize) fail("the file is shorter than the tree stream header");
        static constexpr std::uint16_t kMagic[] = {0x2045, 'V', 'T', 0, ' ', 0x2046};
        std::uint16_t units[6];
        for (auto& unit : units) unit = u16(kHeaderSize);
        for (int i = 0; i < 6; ++i)
            if (i != 3 && units[i] != kMagic[i]) {
                pos_ = 0;
                fail("not a tree stream (unknown header)");
            }
        if (units[3] > kVersion) {
            pos_ = 6;
            fail("tree stream version " + std::to_string(units[3]) + " is newer than version 2");
        }
    }

    // Reads one node chunk body [pos, end) at `level` (0 provider, 1 endpoint).
    void node(std::size_t end, int level, WorkspaceTree::Shape* provider, std::vector<WorkspaceTree::Shape>& out) {
        bool haveBase = false;
        while (pos_ < end) {
            const auto [type, chunkEnd] = chunk(end);
            if (type == kBaseChunk && !haveBase) {
                haveBase = true;
                const std::uint32_t children = u32(chunkEnd);
                u32(chunkEnd);  // height
                const std::uint16_t states = u16(chunkEnd);
                skip(3 + 4, chunkEnd);  // alignment, check state, check type, reserved
                const bool expanded = (states & kExpanded) != 0;
                WorkspaceTree::Shape* self = nullptr;
                if (level == 0) {
                    out.push_back({expanded, {}});
                    self = &out.back();
                } else {
                    provider->childrenExpanded.push_back(expanded);
                }
                std::uint32_t found = 0;
                while (pos_ < chunkEnd) {
                    const auto [childType, childEnd] = chunk(chunkEnd);
                    if (childType != kNodeChunk) {
                        pos_ = childEnd;  // unknown chunk
                        continue;
                    }
                    if (level >= 1) fail("a node is nested deeper than an endpoint");
                    // `self` stays valid: children go into its own vector, not into `out`.
                    node(childEnd, level + 1, self, out);
                    pos_ = childEnd;
                    ++found;
                }
                if (found != children)
                    fail("a node declares " + std::to_string(children) + " children but holds " +
                         std::to_string(found));
            }
            // Captions and unknown chunks are read past: names come from the node file.
            pos_ = chunkEnd;
        }
        if (!haveBase) fail("a node chunk without its base chunk");
    }

private:
    std::string_view bytes_;
    const std::string& source_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string WriteTreeStream(const WorkspaceTree& tree) {
    Writer w;
    for (std::uint16_t unit : {std::uint16_t(0x2045), std::uint16_t('V'), std::uint16_t('T'), kVersion,
                               std::uint16_t(' '), std::uint16_t(0x2046)})
        w.u16(unit);
    w.i32(tree.topLevelCount());
    for (const auto& root : tree.topLevel()) WriteNode(w, *root);
    return std::move(w.out);
}

std::vector<WorkspaceTree::Shape> ReadTreeStream(std::string_view bytes, const std::string& source) {
    Reader r(bytes, source);
    r.header();
    const auto count = static_cast<std::int32_t>(r.u32(bytes.size()));
    if (count < 0) r.fail("a negative node count");
    std::vector<WorkspaceTree::Shape> out;
    std::int32_t read = 0;
    while (read < count) {
        const auto [type, end] = r.chunk(bytes.size());
        if (type == kNodeChunk) {
            r.node(end, 0, nullptr, out);
            ++read;
        }
        r.skip(end - r.pos(), end);
    }
    return out;
}

}  // namespace vantorial::workspace
