// An endpoint's cluster setting survives config.xml whatever the endpoint's
// name, stays apart from other endpoints', and an empty address clears it.
#include "analysis/cluster_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace vantorial::analysis {
namespace {

TEST(ClusterSource, KeptPerEndpointAcrossSaveAndLoad) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("vantorial-cluster-source-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const std::string awkward = "AKIA\\x/<bucket> & \"logs\"/ünï\tcode";
    {
        workspace::XmlSettings s;
        EXPECT_FALSE(ClusterSourceOf(s, awkward).set());
        SetClusterSource(s, awkward, {"http://127.0.0.1:8123", "weblog"});
        SetClusterSource(s, "Log Files/site", {"http://10.0.0.2:8123", ""});
        s.save((dir / "config.xml").string());
    }
    workspace::XmlSettings s;
    s.load((dir / "config.xml").string());
    EXPECT_EQ(ClusterSourceOf(s, awkward).url, "http://127.0.0.1:8123");
    EXPECT_EQ(ClusterSourceOf(s, awkward).table, "weblog");
    EXPECT_EQ(ClusterSourceOf(s, "Log Files/site").table, "access");  // the default table
    EXPECT_FALSE(ClusterSourceOf(s, "Log Files/other").set());
    SetClusterSource(s, awkward, {"", "weblog"});
    EXPECT_FALSE(ClusterSourceOf(s, awkward).set());
    EXPECT_TRUE(ClusterSourceOf(s, "Log Files/site").set());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorial::analysis
