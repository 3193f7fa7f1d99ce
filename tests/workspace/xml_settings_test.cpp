/*
 * Tests XmlSettings, which maps backslash-separated keys onto nested elements under a
 * Configuration root. The tests cover string, integer and bool reads with fallbacks, and keeping
 * unknown elements and whitespace-only values through a load and save. They also check that save
 * leaves the file at mode 0600 with nothing else in the folder, refuses a symbolic link, and
 * raises errors that name the file.
 */
#include "workspace/xml_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "logs/error.hpp"
#include "test_support.hpp"

namespace vantorial::workspace {
namespace {

using test::TempDir;

TEST(XmlSettings, KeysAreNestedElementsUnderConfiguration) {
    XmlSettings s;
    s.write("LogLocation", "/data/Vantorial/");
    // This key becomes Column0Width inside ItemsVST inside MainForm.
    s.writeInteger("MainForm\\ItemsVST\\Column0Width", 120);
    s.writeBool("MainForm\\Offline.Down", true);
    s.write("MainForm\\ItemsVST\\Column1Width", "200");
    const std::string xml = s.text();
    EXPECT_NE(xml.find("<Configuration>"), std::string::npos);
    EXPECT_NE(xml.find("<LogLocation>/data/Vantorial/</LogLocation>"), std::string::npos);
    // One MainForm element holds both of its keys, in the order they were made.
    const auto form = xml.find("<MainForm>");
    ASSERT_NE(form, std::string::npos);
    // A search starting just past the first MainForm finds no second one, so both keys share one
    // element.
    EXPECT_EQ(xml.find("<MainForm>", form + 1), std::string::npos);
    EXPECT_LT(xml.find("<Column0Width>120</Column0Width>"), xml.find("<Column1Width>200</Column1Width>"));

    TempDir dir;
    s.save(dir / "config.xml");
    XmlSettings back;
    back.load(dir / "config.xml");
    EXPECT_EQ(back.read("LogLocation"), "/data/Vantorial/");
    EXPECT_EQ(back.readInteger("MainForm\\ItemsVST\\Column0Width", 0), 120);
    EXPECT_TRUE(back.readBool("MainForm\\Offline.Down", false));
    // A key that was never written gives nullopt rather than an empty string.
    EXPECT_EQ(back.read("MainForm\\Nothing"), std::nullopt);
}

TEST(XmlSettings, ReadsBooleansAndIntegersWithFallbacks) {
    struct Case {
        const char* text;
        bool fallback;
        bool expected;
    } cases[] = {{"TRUE", false, true}, {"yes", false, true},  {"Y", false, true},     {"FALSE", true, false},
                 {"No", true, false},   {"n", true, false},    {"maybe", true, true},  {"", false, false},
                 {"1", false, false}};
    // Case is ignored for true, yes, y, false, no and n; any other text, including "" and "1",
    // yields the fallback.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        XmlSettings s;
        s.write("MainForm\\CheckUpdates", c.text);
        EXPECT_EQ(s.readBool("MainForm\\CheckUpdates", c.fallback), c.expected);
    }
    XmlSettings s;
    EXPECT_TRUE(s.readBool("MainForm\\CheckUpdates", true));
    s.write("W", "12x");
    // Trailing junk rejects the whole integer and gives the fallback, while surrounding spaces
    // around " 250 " are accepted.
    EXPECT_EQ(s.readInteger("W", 100), 100);
    s.write("W", " 250 ");
    EXPECT_EQ(s.readInteger("W", 100), 250);
}

TEST(XmlSettings, KeepsUnknownKeysAndWhitespaceValues) {
    TempDir dir;
    test::WriteFile(dir / "c.xml",
                    "<?xml version=\"1.0\"?>\n<Configuration>\n  <Other><Kept>1</Kept></Other>\n"
                    "  <Name>   </Name>\n</Configuration>\n");
    XmlSettings s;
    s.load(dir / "c.xml");
    // Whitespace-only content is returned verbatim, not trimmed to empty.
    EXPECT_EQ(s.read("Name"), "   ");
    s.write("Name", " padded ");
    s.save(dir / "c.xml");
    XmlSettings back;
    back.load(dir / "c.xml");
    // The Other element was never written by this object, yet it survives the load and save.
    EXPECT_EQ(back.read("Other\\Kept"), "1");
    EXPECT_EQ(back.read("Name"), " padded ");
}

TEST(XmlSettings, IsWrittenWholeAndReadableByTheUserOnly) {
    TempDir dir;
    const std::string path = dir / "config.xml";
    test::WriteFile(path, "<Configuration/>");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    XmlSettings s;
    s.write("Secret", "key");
    s.save(path);
    EXPECT_EQ(test::FileMode(path), 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path.string()), {}), 1);
    EXPECT_THROW(s.save(dir / "missing/config.xml"), IoError);
}

TEST(XmlSettings, ALinkInPlaceOfTheFileIsRefusedAndItsTargetKept) {
    TempDir dir;
    test::WriteFile(dir / "elsewhere.xml", "precious");
    std::filesystem::create_symlink("elsewhere.xml", dir / "config.xml");
    XmlSettings s;
    s.write("Secret", "key");
    // Saving through the link must fail, leaving the link in place and the file it points to
    // unchanged.
    EXPECT_THROW(s.save(dir / "config.xml"), IoError);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.xml"));
    EXPECT_EQ(test::ReadFile(dir / "elsewhere.xml"), "precious");
}

TEST(XmlSettings, BadFileIsAnErrorNamingIt) {
    TempDir dir;
    XmlSettings s;
    // A missing file is not an error and leaves the settings empty.
    s.load(dir / "absent.xml");  // no file: empty settings
    EXPECT_EQ(s.read("LogLocation"), std::nullopt);

    // Mismatched tags, a root other than Configuration, and text that is not XML each raise a
    // FormatError whose message contains the path.
    for (const char* text : {"<Configuration><a></Configuration>", "<Settings/>", "not xml"}) {
        SCOPED_TRACE(text);
        test::WriteFile(dir / "bad.xml", text);
        try {
            s.load(dir / "bad.xml");
            FAIL() << "no error";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(dir / "bad.xml"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace vantorial::workspace
