#include "logs/ascii.hpp"
#include "logs/error.hpp"
#include "logs/escape.hpp"
#include "logs/hex.hpp"
#include "logs/output_file.hpp"
#include "logs/text_lines.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace vantorial::logs;

TEST(TextLines, CutsAtEveryKindOfLineBreak) {
    EXPECT_EQ(SplitLines("a\r\nb\nc\rd"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitLines("a\r\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(SplitLines("a\r\r\nb"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_TRUE(SplitLines("").empty());
    EXPECT_EQ(JoinLines({"a", "b"}), "a\r\nb\r\n");
}

class TextFileTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vantorial-lines-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(TextFileTest, RoundTripsKeepTheEncoding) {
    struct Case {
        const char* name;
        std::string bytes;
        TextEncoding encoding;
        std::string written;  // expected bytes after load + save
    };
    const Case cases[] = {
        {"plain", "caf\xC3\xA9\nb", TextEncoding::Plain, "caf\xC3\xA9\r\nb\r\n"},
        {"plain-latin1-bytes-pass-through", "\xE9t\xE9\r\n", TextEncoding::Plain, "\xE9t\xE9\r\n"},
        {"utf8-bom", "\xEF\xBB\xBF" "a\rb", TextEncoding::Utf8Bom, "\xEF\xBB\xBF" "a\r\nb\r\n"},
        {"utf16le", std::string("\xFF\xFE" "a\0\xE9\0\n\0", 8), TextEncoding::Utf16LE,
         std::string("\xFF\xFE" "a\0\xE9\0\r\0\n\0", 10)},
        {"utf16be-surrogates", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), TextEncoding::Utf16BE,
         std::string("\xFE\xFF\xD8\x3D\xDE\x00\0\r\0\n", 10)},
    };
    for (const auto& c : cases) {
        auto path = (dir / c.name).string();
        WriteFileAtomic(path, c.bytes);
        LineList l;
        l.loadFromFile(path);
        EXPECT_EQ(l.encoding, c.encoding) << c.name;
        l.saveToFile(path);
        EXPECT_EQ(ReadFileBytes(path), c.written) << c.name;
    }
}

TEST_F(TextFileTest, DecodedUtf16IsUtf8InMemory) {
    LineList l;
    auto path = (dir / "u16").string();
    WriteFileAtomic(path, std::string("\xFF\xFE\xE9\0\x3D\xD8\x00\xDE", 8));
    l.loadFromFile(path);
    ASSERT_EQ(l.lines.size(), 1u);
    EXPECT_EQ(l.lines[0], "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST_F(TextFileTest, MissingFileNamesThePathAndReason) {
    try {
        ReadFileBytes((dir / "nope.log").string());
        FAIL();
    } catch (const vantorial::IoError& e) {
        EXPECT_NE(std::string(e.what()).find("nope.log: No such file"), std::string::npos) << e.what();
    }
}

TEST_F(TextFileTest, FailedWriteLeavesTheOldFile) {
    auto path = (dir / "keep.log").string();
    WriteFileAtomic(path, "old");
    EXPECT_THROW(WriteFileAtomic((dir / "missing-dir" / "x").string(), "new"), vantorial::IoError);
    EXPECT_EQ(ReadFileBytes(path), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
}

// Outputs never open an existing path for writing: a link at the target or at
// a likely temporary name is replaced or left alone, never written through.
TEST_F(TextFileTest, WritesNeverGoThroughLinks) {
    auto victim = (dir / "victim.txt").string();
    WriteFileAtomic(victim, "precious");
    auto target = dir / "out.csv";
    std::filesystem::create_symlink(victim, target);
    // The old predictable temporary name, planted as a link: never used.
    std::filesystem::create_symlink(victim, target.string() + ".tmp-" + std::to_string(::getpid()));
    try {
        WriteFileAtomic(target.string(), "table");
        ADD_FAILURE() << "a link was replaced";
    } catch (const vantorial::IoError& e) {
        EXPECT_NE(std::string(e.what()).find("out.csv: is a symbolic link; refusing to replace it"), std::string::npos);
    }
    EXPECT_EQ(ReadFileBytes(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(target));
    std::filesystem::remove(target);
    WriteFileAtomic(target.string(), "table");
    EXPECT_EQ(ReadFileBytes(target.string()), "table");
    {
        OutputFile w(target.string());
        w.write("half");
    }  // dropped before commit
    EXPECT_EQ(ReadFileBytes(target.string()), "table");
    EXPECT_EQ(ReadFileBytes(victim), "precious");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

TEST_F(TextFileTest, LineReaderStreamsLinesWithNumbers) {
    auto path = (dir / "d.sql").string();
    WriteFileAtomic(path, "\xEF\xBB\xBF" "a\r\nb\rc\n\nd");
    LineReader r(path, 4);
    std::vector<std::string> got;
    std::string_view l;
    while (r.next(l)) got.push_back(std::to_string(r.lineNumber()) + ":" + std::string(l));
    EXPECT_EQ(got, (std::vector<std::string>{"1:a", "2:b", "3:c", "4:", "5:d"}));
    WriteFileAtomic(path, "ok\nmuch too long\n");
    LineReader longer(path, 4);
    ASSERT_TRUE(longer.next(l));
    try {
        longer.next(l);
        ADD_FAILURE();
    } catch (const vantorial::FormatError& e) {
        EXPECT_EQ(e.line(), 2u);
    }
}

// Printed names: control characters, backslashes, C1 controls and bytes that are
// not UTF-8 are escaped, each byte once; the text can be read back unambiguously.
TEST(EscapeName, Cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name-1.log", "plain name-1.log"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"back\\slash \\t", "back\\\\slash \\\\t"},
        {"\x1B[31mred\x07\x7F", "\\x1B[31mred\\x07\\x7F"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"S\xC3\xA9te \xE2\x82\xAC \xF0\x9F\x98\x80", "S\xC3\xA9te \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"csi\xC2\x9B"
         "2J nbsp\xC2\xA0",
         "csi\\xC2\\x9B2J nbsp\xC2\xA0"},            // U+009B is a control
        {"latin1 \xE9t\xE9", "latin1 \\xE9t\\xE9"},  // not UTF-8
        {"cut \xE2\x82", "cut \\xE2\\x82"},          // a sequence cut short
        {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xC0\\xAF surrogate \\xED\\xA0\\x80"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(vantorial::logs::EscapeName(name), shown) << shown;
}

// The shared hex helpers agree with the C library for every byte, in both cases.
TEST(Hex, EveryByteWrittenAndReadBack) {
    for (int b = 0; b < 256; ++b) {
        char upper[3], lower[3];
        std::snprintf(upper, sizeof upper, "%02X", b);
        std::snprintf(lower, sizeof lower, "%02x", b);
        std::string out = "x";
        AppendHexByte(out, static_cast<unsigned char>(b));
        AppendHexByte(out, static_cast<unsigned char>(b), HexCase::Lower);
        EXPECT_EQ(out, std::string("x") + upper + lower) << b;
        const char c = static_cast<char>(b);
        const bool digit = std::isxdigit(b) != 0;
        EXPECT_EQ(HexValue(c), digit ? static_cast<int>(std::strtol(std::string(1, c).c_str(), nullptr, 16)) : -1) << b;
    }
    const unsigned char digest[] = {0x00, 0x7F, 0xA5, 0xFF};
    EXPECT_EQ(HexOf(digest, 4, HexCase::Lower), "007fa5ff");
    EXPECT_EQ(HexOf(digest, 4, HexCase::Upper), "007FA5FF");
    EXPECT_EQ(HexOf(digest, 0, HexCase::Upper), "");
}

// Prefixes and suffixes in any ASCII letter case; other bytes compare exactly.
TEST(Ascii, PrefixAndSuffixInAnyCase) {
    struct Case {
        std::string_view text, part;
        bool starts, ends;
    };
    const Case cases[] = {
        {"#Fields: date", "#fields:", true, false},
        {"HTTP://127.0.0.1/", "http://", true, false},
        {"log.JSON.GZ", ".json.gz", false, true},
        {"abc", "abc", true, true},
        {"abc", "", true, true},
        {"ab", "abc", false, false},
        {"", "a", false, false},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89", false, false},  // UTF-8 letters do not fold
        {"[x", "{X", false, false},                       // '[' and '{' are no letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StartsWithNoCase(c.text, c.part), c.starts) << c.text << " / " << c.part;
        EXPECT_EQ(EndsWithNoCase(c.text, c.part), c.ends) << c.text << " / " << c.part;
    }
}
