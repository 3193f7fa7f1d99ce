// An endpoint's report source: the local combined log, or a ClickHouse cluster
// its records were loaded into (`vantorial-cli cluster load`). The setting is
// kept in "config.xml" under Cluster\E<hex of the endpoint's name>\URL and \Table,
// so any endpoint name makes a valid key.
#pragma once

#include "workspace/xml_settings.hpp"

#include <string>
#include <string_view>

namespace vantorial::analysis {

struct ClusterSource {
    std::string url;               //!< a server's HTTP address; empty: the local log
    std::string table = "access";  //!< the Distributed table
    bool set() const { return !url.empty(); }
};

//! `EndpointName` is "provider/endpoint", as the report and the cluster name it.
ClusterSource ClusterSourceOf(const workspace::XmlSettings& settings, std::string_view EndpointName);
//! An empty URL clears the setting (the report reads the local log again).
void SetClusterSource(workspace::XmlSettings& settings, std::string_view EndpointName, const ClusterSource& source);

}  // namespace vantorial::analysis
