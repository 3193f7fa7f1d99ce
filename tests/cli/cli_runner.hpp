// Runs vantorial-cli as a user runs it, on a data folder of the test's own:
// its exit status and what it printed on stdout and stderr.
#pragma once

#include "../sources/test_files.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace clirun {

struct Run {
    int status = -1;
    std::string out, err;
};

//! `data` is XDG_DATA_HOME; each of `env` is set (an empty value unsets it).
inline Run cli(const std::filesystem::path& data, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args) {
    const std::filesystem::path outPath = data.parent_path() / "out.txt", errPath = data.parent_path() / "err.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(outPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr)) _exit(120);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        for (const auto& [name, value] : env) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(VANTORIAL_CLI)};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VANTORIAL_CLI, argv.data());
        _exit(121);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, testfiles::read(outPath), testfiles::read(errPath)};
}

}  // namespace clirun
