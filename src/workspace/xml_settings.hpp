// An XML settings file: root element "Configuration", a key is a path of names
// separated by "\", each name one nested element, the value the text of the
// innermost element. "config.xml" and "node-config.xml" both have this form.
// The file is read once and written whole; keys never written keep what was read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
}

namespace vantorial::workspace {

class XmlSettings {
public:
    XmlSettings();
    ~XmlSettings();
    XmlSettings(XmlSettings&&) noexcept;
    XmlSettings& operator=(XmlSettings&&) noexcept;

    //! Reads `path`; a missing file gives empty settings. Throws vantorial::FormatError
    //! naming the file and the position for text that is not XML or has another root.
    void load(const std::string& path);
    //! Writes the whole document to `path` (mode 0600, temporary file and rename).
    void save(const std::string& path) const;

    //! The value of a key, nothing when the key is absent.
    std::optional<std::string> read(std::string_view key) const;
    std::string readString(std::string_view key, std::string_view fallback) const;
    //! A decimal integer; a missing key or another text gives `fallback`.
    long long readInteger(std::string_view key, long long fallback) const;
    //! "TRUE", "YES", "Y" read as true, "FALSE", "NO", "N" as false (any letter case);
    //! a missing key or another text gives `fallback`.
    bool readBool(std::string_view key, bool fallback) const;

    //! Sets a key's value, creating its elements in order when they are new.
    void write(std::string_view key, std::string_view value);
    void writeInteger(std::string_view key, long long value);
    void writeBool(std::string_view key, bool value);

    //! The document as text, as `save` writes it.
    std::string text() const;

private:
    std::unique_ptr<pugi::xml_document> doc_;
};

}  // namespace vantorial::workspace
