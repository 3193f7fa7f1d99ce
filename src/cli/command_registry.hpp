// Subcommands of vantorial-cli register themselves here, one file per layer
// (logs_commands.cpp, query_commands.cpp, ...), so adding a layer's commands
// touches no other file.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace vantorial::cli {

using CommandSetup = std::function<void(CLI::App&)>;

inline std::vector<CommandSetup>& commandSetups() {
    static std::vector<CommandSetup> setups;
    return setups;
}

struct RegisterCommands {
    explicit RegisterCommands(CommandSetup setup) { commandSetups().push_back(std::move(setup)); }
};

//! Thrown by a subcommand to end with exit status 1 after its message went to stderr.
struct ExitFailure {
    int code = 1;
};

}  // namespace vantorial::cli
