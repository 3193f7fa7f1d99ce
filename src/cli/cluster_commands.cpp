// vantorial-cli cluster init|load: the tables of a ClickHouse cluster and the
// loading of an endpoint's combined log into them. The report then reads from
// the cluster with `vantorial-cli serve --cluster URL --endpoint PROVIDER/ENDPOINT`.
#include "analysis/analysis_run.hpp"
#include "cli/cli_context.hpp"
#include "cli/command_registry.hpp"
#include "cluster/clickhouse.hpp"
#include "cluster/cluster_runner.hpp"
#include "cluster/load.hpp"
#include "cluster/schema.hpp"
#include "logs/escape.hpp"
#include "workspace/date_format.hpp"
#include "workspace/private_file.hpp"
#include "workspace/store_folders.hpp"
#include "workspace/workspace_session.hpp"

#include <iostream>

namespace vantorial::cli {
namespace {

struct InitOptions {
    std::vector<std::string> urls;
    std::string cluster;
    std::string table = "access";
};

struct LoadOptions {
    std::string provider, endpoint, url;
    std::string table = "access";
};

void init_(const InitOptions& o) {
    const cluster::TableNames names = cluster::NamesOf(o.table);
    const std::vector<std::string> statements = cluster::CreateStatements(names, o.cluster);
    for (const std::string& url : o.urls) {
        cluster::ClickHouse ch(url);
        for (const std::string& s : statements) ch.execute(s);
        std::cout << "tables\t" << names.records << ", " << names.loads << " on " << ch.shownUrl() << '\n';
    }
}

void load_(const LoadOptions& o) {
    const workspace::PatternDateFormat dates("yyyy-MM-dd");
    workspace::WorkspaceSession session(dates);
    session.open(workspace::DataFolder(), workspace::NowDateTime());
    for (const std::string& p : session.problems()) std::cerr << "vantorial-cli: " << logs::EscapeName(p) << '\n';
    // The endpoint as listed ("site (DFW)" for a Rackspace container), else by its name.
    const workspace::TreeNode* node = nullptr;
    for (const auto& p : session.tree().topLevel()) {
        if (p->data.Subject != o.provider) continue;
        for (const auto& e : p->children())
            if (workspace::EndpointTitle(*e) == o.endpoint) node = e.get();
        if (!node)
            for (const auto& e : p->children())
                if (e->data.Subject == o.endpoint) node = e.get();
    }
    // The workspace is only read: nothing here saves it.
    if (!node)
        throw Error("no endpoint \"" + o.endpoint + "\" under provider \"" + o.provider +
                    "\" (see vantorial-cli provider list)");
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, session.LogLocation());

    cluster::ClickHouse ch(o.url);
    cluster::LoadRequest request;
    request.names = cluster::NamesOf(o.table);
    request.endpoint = source.EndpointName;
    request.logPath = source.LogFile;
    request.statType = static_cast<int>(source.StatType);
    CliContext context(false);
    CatchInterrupts();
    const cluster::LoadResult r = cluster::LoadEndpoint(ch, request, context);
    context.finish();
    if (r.cancelled) {
        std::cerr << "vantorial-cli: load of " << logs::EscapeName(source.EndpointName)
                  << " cancelled; nothing of this run is visible, the next run loads it again\n";
        throw ExitFailure{interruptedBy ? 128 + interruptedBy : 1};
    }
    // Names and paths printed escaped (logs/escape.hpp): a tab or ESC in one splits no line.
    std::cout << "endpoint\t" << logs::EscapeName(source.EndpointName) << '\n'
              << "log\t" << logs::EscapeName(source.LogFile) << '\n';
    if (r.upToDate) {
        std::cout << "records\t0 new (up to date)\n";
        return;
    }
    std::cout << "records\t" << r.rows << (r.newGeneration ? " (whole log)" : " (new lines)") << '\n'
              << "skipped lines\t" << r.skipped << '\n';
    if (r.unloadable > 0) {
        std::string lines;
        for (auto l : r.unloadableLines) lines += (lines.empty() ? "" : ", ") + std::to_string(l);
        std::cerr << "vantorial-cli: " << logs::EscapeName(source.LogFile) << ": " << r.unloadable
                  << " record(s) left out that the cluster's columns cannot hold (a date outside 1970-2105, a "
                     "status over 65535, a negative or fractional byte count), first at line(s) "
                  << lines << '\n';
    }
}

void setupCluster(CLI::App& app) {
    auto* cluster = app.add_subcommand("cluster", "Keep endpoints' records in a ClickHouse cluster");
    cluster->require_subcommand(1);

    auto io = std::make_shared<InitOptions>();
    auto* init = cluster->add_subcommand(
        "init", "Create the record and load tables on every server named and their Distributed tables");
    init->add_option("--url", io->urls, "a server's HTTP address (repeat for every server of the cluster)")->required();
    init->add_option("--cluster", io->cluster, "the remote_servers cluster the Distributed tables span")->required();
    init->add_option("--table", io->table, "the Distributed table's name (default: access)");
    init->callback([io] {
        try {
            init_(*io);
        } catch (const std::exception& e) {
            std::cerr << "vantorial-cli: cluster init: " << e.what() << '\n';
            throw ExitFailure{};
        }
    });

    struct SqlOptions {
        std::string url, table = "access", endpoint, query;
    };
    auto so = std::make_shared<SqlOptions>();
    auto* sql = cluster->add_subcommand("sql", "Print the ClickHouse SQL a report query becomes for an endpoint");
    sql->add_option("QUERY", so->query, "a query of the report's dialect")->required();
    sql->add_option("--url", so->url, "a server of the cluster (its HTTP address)")->required();
    sql->add_option("--table", so->table, "the Distributed table's name (default: access)");
    sql->add_option("--endpoint", so->endpoint, "provider/endpoint, as loaded")->required();
    sql->callback([so] {
        try {
            cluster::ClusterRunner runner(so->url, so->table, so->endpoint);
            std::cout << runner.sqlOf(so->query) << '\n';
        } catch (const std::exception& e) {
            std::cerr << "vantorial-cli: cluster sql: " << e.what() << '\n';
            throw ExitFailure{};
        }
    });

    auto lo = std::make_shared<LoadOptions>();
    auto* load = cluster->add_subcommand("load", "Load what is new in an endpoint's combined log into the cluster");
    load->add_option("PROVIDER", lo->provider)->required();
    load->add_option("ENDPOINT", lo->endpoint)->required();
    load->add_option("--url", lo->url, "a server of the cluster (its HTTP address)")->required();
    load->add_option("--table", lo->table, "the Distributed table's name (default: access)");
    load->callback([lo] {
        try {
            load_(*lo);
        } catch (const ExitFailure&) {
            throw;
        } catch (const std::exception& e) {
            std::cerr << "vantorial-cli: cluster load: " << e.what() << '\n';
            throw ExitFailure{};
        }
    });
}

const RegisterCommands registered{setupCluster};

}  // namespace
}  // namespace vantorial::cli
