// vantorial-cli query [--input w3c|csv] "QUERY": runs a query of the log query
// engine and prints the result as CSV (a header line of column names, then one
// line per row, values as the report's tables render them).
#include "cli/command_registry.hpp"
#include "query/column_cache.hpp"
#include "query/log_query.hpp"

#include <iostream>

namespace vantorial::cli {
namespace {

using namespace vantorial::query;

std::string csvField(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

void setupQuery(CLI::App& app) {
    struct Opts {
        std::string input = "w3c";
        std::string query;
    };
    auto opts = std::make_shared<Opts>();
    auto* cmd = app.add_subcommand("query", "Run a log query and print the result as CSV");
    cmd->add_option("--input", opts->input, "input format of the file named after FROM")
        ->check(CLI::IsMember({"w3c", "csv"}, CLI::ignore_case));
    cmd->add_option("QUERY", opts->query, "the query text")->required();
    cmd->callback([opts] {
        InputFormat format = (opts->input == "csv" || opts->input == "CSV") ? InputFormat::CSV : InputFormat::W3C;
        std::string out;
        std::uint64_t skipped = 0;
        // The answer is printed before the log's columns file is written; the
        // process ends once it is.
        SetColumnFileWrites(ColumnFileWrites::Background);
        try {
            auto rs = LogQuery::Execute(opts->query, format);
            for (std::size_t c = 0; c < rs->getColumnCount(); ++c) {
                if (c) out += ',';
                out += csvField(rs->getColumnName(c));
            }
            out += '\n';
            for (; !rs->atEnd(); rs->moveNext()) {
                Record r = rs->getRecord();
                for (std::size_t c = 0; c < r.size(); ++c) {
                    if (c) out += ',';
                    out += csvField(r.getValue(c).toString());
                }
                out += '\n';
            }
            skipped = rs->skippedLines();
            rs->close();
        } catch (const Error& e) {
            std::cerr << "vantorial-cli: " << e.what() << '\n';
            throw ExitFailure{};
        }
        std::cout << out;
        std::cout.flush();
        if (skipped)
            std::cerr << "vantorial-cli: " << skipped << " input line" << (skipped == 1 ? "" : "s")
                      << " skipped (wrong number of values or malformed)\n";
        WaitForColumnFiles();
    });
}

const RegisterCommands registered{setupQuery};

}  // namespace
}  // namespace vantorial::cli
