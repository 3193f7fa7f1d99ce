#include "cli/command_registry.hpp"
#include "logs/error.hpp"
#include "logs/escape.hpp"

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Vantorial Log Analyzer command line: convert, query and report on access logs"};
    app.require_subcommand(1);
    for (auto& setup : vantorial::cli::commandSetups()) setup(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const vantorial::cli::ExitFailure& f) {
        return f.code;
    } catch (const std::exception& e) {
        // A message may carry a name from the user or a remote service: escaped like every printed name.
        std::cerr << "vantorial-cli: " << vantorial::logs::EscapeName(e.what()) << '\n';
        return 1;
    }
    return 0;
}
