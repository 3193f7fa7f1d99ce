#include "analysis/cluster_source.hpp"

#include "logs/hex.hpp"

namespace vantorial::analysis {
namespace {

std::string keyOf(std::string_view EndpointName, std::string_view leaf) {
    std::string k = "Cluster\\E";
    for (unsigned char c : EndpointName) {
        logs::AppendHexByte(k, c, logs::HexCase::Lower);
    }
    k += '\\';
    k += leaf;
    return k;
}

}  // namespace

ClusterSource ClusterSourceOf(const workspace::XmlSettings& settings, std::string_view EndpointName) {
    ClusterSource s;
    s.url = settings.readString(keyOf(EndpointName, "URL"), "");
    s.table = settings.readString(keyOf(EndpointName, "Table"), "access");
    if (s.table.empty()) s.table = "access";
    return s;
}

void SetClusterSource(workspace::XmlSettings& settings, std::string_view EndpointName, const ClusterSource& source) {
    settings.write(keyOf(EndpointName, "URL"), source.url);
    settings.write(keyOf(EndpointName, "Table"), source.url.empty() ? std::string("access") : source.table);
}

}  // namespace vantorial::analysis
