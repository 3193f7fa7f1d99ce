#include "workspace/xml_settings.hpp"

#include "logs/ascii.hpp"

#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "workspace/private_file.hpp"

namespace vantorial::workspace {
namespace {

constexpr const char* kRoot = "Configuration";

std::vector<std::string> SplitKey(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = key.find('\\', start);
        std::string_view part = key.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (!part.empty()) parts.emplace_back(part);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return parts;
}

// The 1-based line of a byte offset, for error messages.
std::size_t LineOf(std::string_view text, std::ptrdiff_t offset) {
    const std::size_t end = std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

}  // namespace

XmlSettings::XmlSettings() : doc_(std::make_unique<pugi::xml_document>()) {}
XmlSettings::~XmlSettings() = default;
XmlSettings::XmlSettings(XmlSettings&&) noexcept = default;
XmlSettings& XmlSettings::operator=(XmlSettings&&) noexcept = default;

void XmlSettings::load(const std::string& path) {
    doc_->reset();
    std::string bytes;
    try {
        bytes = logs::ReadFileBytes(path);
    } catch (const IoError&) {
        if (::access(path.c_str(), F_OK) != 0) return;  // no file yet: empty settings
        throw;
    }
    // Whitespace-only values (a name of spaces) are kept as they were written.
    const pugi::xml_parse_result r =
        doc_->load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!r) {
        doc_->reset();
        throw FormatError(LineOf(bytes, r.offset), path + ": not an XML settings file: " + r.description());
    }
    const pugi::xml_node root = doc_->document_element();
    if (!root || std::string_view(root.name()) != kRoot) {
        doc_->reset();
        throw FormatError(0, path + ": not an XML settings file: the root element is not \"" + kRoot + "\"");
    }
}

std::string XmlSettings::text() const {
    std::ostringstream out;
    pugi::xml_document copy;
    copy.reset(*doc_);
    if (!copy.document_element()) copy.append_child(kRoot);
    if (!copy.first_child() || copy.first_child().type() != pugi::node_declaration) {
        pugi::xml_node decl = copy.prepend_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "UTF-8";
    }
    copy.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

void XmlSettings::save(const std::string& path) const { WritePrivateFile(path, text()); }

std::optional<std::string> XmlSettings::read(std::string_view key) const {
    pugi::xml_node node = doc_->document_element();
    if (!node) return std::nullopt;
    for (const std::string& part : SplitKey(key)) {
        node = node.child(part.c_str());
        if (!node) return std::nullopt;
    }
    return std::string(node.text().get());
}

std::string XmlSettings::readString(std::string_view key, std::string_view fallback) const {
    auto v = read(key);
    return v ? *v : std::string(fallback);
}

long long XmlSettings::readInteger(std::string_view key, long long fallback) const {
    auto v = read(key);
    if (!v) return fallback;
    std::string_view s = *v;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fallback;
    return out;
}

bool XmlSettings::readBool(std::string_view key, bool fallback) const {
    auto v = read(key);
    if (!v) return fallback;
    const std::string u = logs::UpperAscii(*v);
    if (u == "TRUE" || u == "YES" || u == "Y") return true;
    if (u == "FALSE" || u == "NO" || u == "N") return false;
    return fallback;
}

void XmlSettings::write(std::string_view key, std::string_view value) {
    pugi::xml_node node = doc_->document_element();
    if (!node) node = doc_->append_child(kRoot);
    for (const std::string& part : SplitKey(key)) {
        pugi::xml_node next = node.child(part.c_str());
        if (!next) next = node.append_child(part.c_str());
        node = next;
    }
    // The value replaces every text the element held.
    while (pugi::xml_node t = node.find_child([](pugi::xml_node n) {
               return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
           }))
        node.remove_child(t);
    if (!value.empty()) node.append_child(pugi::node_pcdata).set_value(std::string(value).c_str());
}

void XmlSettings::writeInteger(std::string_view key, long long value) { write(key, std::to_string(value)); }

void XmlSettings::writeBool(std::string_view key, bool value) { write(key, value ? "TRUE" : "FALSE"); }

}  // namespace vantorial::workspace
