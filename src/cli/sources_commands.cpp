// vantorial-cli ingest: a folder of logs into one combined log, without a window.
#include "cli/cli_context.hpp"
#include "cli/command_registry.hpp"
#include "logs/error.hpp"
#include "logs/escape.hpp"
#include "sources/local_ingest.hpp"
#include "workspace/provider_commands.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace vantorial::cli {
namespace {

const RegisterCommands registered([](CLI::App& app) {
    struct Opts {
        std::string folder, out, countries;
        unsigned threads = 0;
    };
    auto o = std::make_shared<Opts>();
    auto* cmd = app.add_subcommand("ingest", "Turn a folder of access logs into one combined W3C log");
    cmd->add_option("FOLDER", o->folder, "folder of logs (subfolders, .gz and .zip included)")->required();
    cmd->add_option("--out", o->out, "combined log to write")->required();
    cmd->add_option("--countries", o->countries, "ip2nation.csv: tag every record with its country");
    cmd->add_option("--threads", o->threads, "worker threads (default: one per core)");
    cmd->callback([o] {
        // The combined log is a file: it is written beside the list of its
        // inputs, and replaced whole only once it is complete.
        if (o->out == "-") {
            std::cerr << "vantorial-cli: --out -: the combined log cannot go to standard output; name a file "
                         "(./- for a file named \"-\")\n";
            throw ExitFailure{};
        }
        // A folder that is gone or holds no file is an error, not an empty log.
        if (const std::string problem = workspace::LocalFolderProblem(o->folder); !problem.empty()) {
            std::cerr << "vantorial-cli: " << logs::EscapeName(problem) << '\n';
            throw ExitFailure{};
        }
        CliContext ctx(!o->countries.empty());
        sources::LocalIngestRequest req;
        req.sourceFolder = o->folder;
        req.combinedLogPath = o->out;
        req.countryTablePath = o->countries;
        req.threads = o->threads;
        req.countries = !o->countries.empty();
        req.writeAfterCancel = false;
        CatchInterrupts();
        try {
            auto r = sources::ProcessFiles(req, ctx);
            ctx.finish();
            std::cerr << "vantorial-cli: " << logs::EscapeName(sources::IngestSummary(r, o->out)) << '\n';
            if (interruptedBy) throw ExitFailure{128 + interruptedBy};
            if (!r.written) throw ExitFailure{1};
        } catch (const Error& e) {
            ctx.finish();
            std::cerr << "vantorial-cli: " << logs::EscapeName(e.what()) << '\n';
            throw ExitFailure{interruptedBy ? 128 + interruptedBy : 1};
        }
    });
});

}  // namespace
}  // namespace vantorial::cli
