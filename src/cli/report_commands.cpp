// vantorial-cli report: the script that fills the report page for one report
// URL's query part, as the report view would run it.
//
//   vantorial-cli report --log combined.log --endpoint "key/bucket" [--stat-type 0|1|2] "page=1&d1=...&d2=..."
#include "cli/command_registry.hpp"
#include "logs/error.hpp"
#include "report/statistics.hpp"

#include <atomic>
#include <iostream>
#include <memory>

namespace vantorial::cli {
namespace {

struct ReportOptions {
    std::string log;
    std::string endpoint;
    int statType = static_cast<int>(report::StatType::Other);
    std::string query;
};

void setupReport(CLI::App& app) {
    auto opts = std::make_shared<ReportOptions>();
    auto* cmd = app.add_subcommand("report", "Print the report page script for a report URL's query part");
    cmd->add_option("--log", opts->log, "the endpoint's combined log")->required();
    cmd->add_option("--endpoint", opts->endpoint, "endpoint name shown in the header (provider/endpoint)")
        ->required();
    cmd->add_option("--stat-type", opts->statType,
                    "log kind: 0 Rackspace or local, 1 S3 server access logs, 2 CloudFront")
        ->check(CLI::Range(0, 2));
    cmd->add_option("QUERYPART", opts->query, "the URL's query part without \"?\", e.g. page=1&d1=...&d2=...")
        ->required();
    cmd->callback([opts] {
        std::atomic<bool> cancel{false};
        report::FlagHost host(cancel);
        std::string script;
        try {
            script = report::GetStatistics(opts->endpoint, opts->log, opts->query,
                                           static_cast<report::StatType>(opts->statType), host);
        } catch (const std::exception& e) {
            std::cerr << "vantorial-cli: report: " << e.what() << '\n';
            throw ExitFailure{};
        }
        std::cout.write(script.data(), static_cast<std::streamsize>(script.size()));
        std::cout.flush();
    });
}

const RegisterCommands registered(setupReport);

}  // namespace
}  // namespace vantorial::cli
