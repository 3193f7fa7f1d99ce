// "node-config.dat": the shape of the workspace tree (which nodes exist, under
// which parent, in which order, whether each is expanded) in the tree stream
// format, version 2, all integers little-endian:
//
//   header   12 bytes: UTF-16LE U+2045 'V' 'T' U+0002 ' ' U+2046
//   int32    number of top-level nodes, then one node chunk each
//   chunk    int32 type, int32 size (bytes after this 8-byte header), body
//   node     (type 1) = base chunk, then a caption chunk when the name is not empty
//   base     (type 2) = uint32 child count, uint32 height, uint16 state flags,
//            uint8 alignment, uint8 check state, uint8 check type, uint32 0 (17 bytes),
//            then the children's node chunks (the base size covers them)
//   caption  (type 3) = the name in UTF-16LE without terminator
//
// Reading restores the shape and the expanded flags; captions are read past
// (names come from "node-config.xml") and chunks of other types are skipped.
#pragma once

#include <string>
#include <string_view>

#include "workspace/workspace_tree.hpp"

namespace vantorial::workspace {

namespace tree_stream {
inline constexpr std::uint16_t kInitialized = 0x0001;
inline constexpr std::uint16_t kExpanded = 0x0020;
inline constexpr std::uint16_t kHasChildren = 0x0040;
inline constexpr std::uint16_t kVisible = 0x0080;
//! State bits that describe a passing moment and are never stored.
inline constexpr std::uint16_t kPassingStates = 0x2216;
//! The row height stored for every node.
inline constexpr std::uint32_t kNodeHeight = 18;
}  // namespace tree_stream

//! The whole tree in the stream format.
std::string WriteTreeStream(const WorkspaceTree& tree);

//! Reads a stream into shapes; throws vantorial::FormatError (naming `source`) for a short
//! file, another header, a version above 2, a chunk that runs past its parent, a node
//! nested deeper than an endpoint, or a child count that disagrees with the chunks.
std::vector<WorkspaceTree::Shape> ReadTreeStream(std::string_view bytes, const std::string& source);

}  // namespace vantorial::workspace
