/*
 * Checks the binary tree stream against hex fixtures. WriteTreeStream must reproduce
 * two_providers.dat.hex byte for byte, and ReadTreeStream must recover each top-level node's
 * expanded flag plus one expanded flag per child. A damaged stream must raise a FormatError whose
 * message holds both the path passed in and the reason. The last test builds its stream by copying
 * an endpoint chunk into another endpoint and then patching the enclosing size fields to match.
 */
#include "workspace/tree_stream.hpp"

#include <gtest/gtest.h>

#include "logs/error.hpp"
#include "test_support.hpp"

namespace vantorial::workspace {
namespace {

// Only Subject and DefaultItemType are set; the fixture trees use type 1 for the top-level nodes
// and 0 for their children.
TTreeData Named(const char* name, std::uint8_t type) {
    TTreeData d;
    d.Subject = name;
    d.DefaultItemType = type;
    return d;
}

// P1 (expanded) with E1 and an endpoint without a name, P2 (collapsed) with X.
void BuildFixtureTree(WorkspaceTree& tree) {
    TreeNode* p1 = tree.appendTopLevel(Named("P1", 1));
    tree.appendChild(*p1, Named("E1", 0));
    tree.appendChild(*p1, Named("", 0));
    // Only P1 is expanded, and none of the children are, which is what ReadsShapeAndExpandedFlags
    // expects back from the fixture.
    tree.setExpanded(*p1, true);
    TreeNode* p2 = tree.appendTopLevel(Named("P2", 1));
    tree.appendChild(*p2, Named("X", 0));
}

// Each byte becomes two lowercase hex digits and a space, so a failed comparison prints readable
// dumps; buf holds the two digits, the space and the terminator.
std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

TEST(TreeStream, WritesTheDocumentedBytes) {
    WorkspaceTree tree;
    BuildFixtureTree(tree);
    EXPECT_EQ(Hex(WriteTreeStream(tree)), Hex(test::HexFixture("two_providers.dat.hex")));
}

TEST(TreeStream, ReadsShapeAndExpandedFlags) {
    const auto shape = ReadTreeStream(test::HexFixture("two_providers.dat.hex"), "node-config.dat");
    ASSERT_EQ(shape.size(), 2u);
    EXPECT_TRUE(shape[0].expanded);
    EXPECT_EQ(shape[0].childrenExpanded, (std::vector<bool>{false, false}));
    EXPECT_FALSE(shape[1].expanded);
    EXPECT_EQ(shape[1].childrenExpanded.size(), 1u);

    // This fixture holds chunks the reader does not know; they are expected to be skipped, leaving
    // one expanded node with one child.
    const auto skipped = ReadTreeStream(test::HexFixture("unknown_chunks.dat.hex"), "node-config.dat");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].expanded);
    EXPECT_EQ(skipped[0].childrenExpanded.size(), 1u);

    // An empty tree must round-trip to an empty shape, so a stream with just the header and a zero
    // count is valid.
    EXPECT_TRUE(ReadTreeStream(WriteTreeStream(WorkspaceTree()), "x").empty());
}

TEST(TreeStream, RefusesBadStreamsNamingTheFile) {
    const std::string good = test::HexFixture("two_providers.dat.hex");
    // Each case differs from the valid fixture in one byte or in its length, so the reported
    // reason can be tied to that change.
    auto withByte = [&](std::size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"shorter than the header", good.substr(0, 11), "shorter than the tree stream header"},
        {"another header", withByte(2, 'W'), "unknown header"},
        {"version 3", withByte(6, 3), "version 3 is newer than version 2"},
        {"cut in a node", good.substr(0, 60), "runs past its end"},
        {"count above the nodes", withByte(12, 3), "cut short"},
        {"child count wrong", withByte(32, 3), "declares 3 children but holds 2"},
        {"negative size", withByte(23, '\x80'), "runs past its end"},
    };
    // Any exception other than FormatError escapes the try and fails the test; FAIL is reached
    // only when reading succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ReadTreeStream(c.bytes, "/store/node-config.dat");
            FAIL() << "no error";
        } catch (const FormatError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("/store/node-config.dat"), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
    // Versions up to 2 read the same way.
    EXPECT_EQ(ReadTreeStream(withByte(6, 1), "x").size(), 2u);
}

TEST(TreeStream, RefusesANodeBelowAnEndpoint) {
    // An endpoint chunk of the fixture placed inside another endpoint's base chunk.
    WorkspaceTree tree;
    // The smallest tree with an endpoint gives a short stream whose offsets can be computed by
    // hand.
    TreeNode* p = tree.appendTopLevel(Named("P", 1));
    tree.appendChild(*p, Named("", 0));
    std::string bytes = WriteTreeStream(tree);
    // Endpoint base chunk starts after header(12) count(4) P node hdr(8) P base hdr(8) body(17) E node hdr(8).
    const std::size_t endpointBase = 12 + 4 + 8 + 8 + 17 + 8;
    // endpointBase works out to 57, so leaf is the 33 bytes starting at 49.
    std::string leaf = bytes.substr(endpointBase - 8, 8 + 8 + 17);  // an empty-named endpoint chunk
    std::string nested = bytes;
    // Inserting at 57 + 8 + 17 = 82, the end of the endpoint's base body, puts the copy inside
    // that base chunk once its size is raised.
    nested.insert(endpointBase + 8 + 17, leaf);
    // Adds to one byte with wraparound and no carry, so it only works while each size field's byte
    // stays below 256 after the increase.
    auto bump = [&](std::size_t at, int by) {
        nested[at] = static_cast<char>(static_cast<unsigned char>(nested[at]) + by);
    };
    const int extra = static_cast<int>(leaf.size());
    // All four chunks that enclose the copy grow by the same 33 bytes, so every size still matches
    // the data and the reader gets as far as the nested node.
    bump(12 + 4 + 4, extra);              // P node size
    bump(12 + 4 + 8 + 4, extra);          // P base size
    bump(endpointBase - 8 + 4, extra);    // E node size
    bump(endpointBase + 4, extra);        // E base size
    nested[endpointBase + 8] = 1;         // E declares one child
    EXPECT_THROW(ReadTreeStream(nested, "x"), FormatError);
}

}  // namespace
}  // namespace vantorial::workspace
