// Helpers shared by the workspace tests: a temporary folder, hex fixtures, and
// a scripted prompt and operation context.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "logs/operation_context.hpp"

namespace vantorial::workspace::test {

using TempDir = vantorial::test::TempDir;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned FileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

//! Bytes of a hex fixture: hex pairs separated by white space, '#' to the end of a line is a comment.
inline std::string HexFixture(const std::string& name) {
    std::istringstream in(ReadFile(std::string(VANTORIAL_FIXTURES) + "/workspace/" + name));
    std::string out, line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string w;
        while (words >> w) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
    }
    return out;
}

//! Answers questions from a script and records everything asked or said.
class ScriptedContext : public OperationContext {
public:
    std::deque<bool> answers;
    std::vector<std::string> questions, messages, statuses, errors;
    bool cancel = false;

    bool confirm(std::string_view q) override {
        questions.emplace_back(q);
        if (answers.empty()) throw std::runtime_error("unexpected question: " + std::string(q));
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void message(std::string_view t) override { messages.emplace_back(t); }
    void status(std::string_view t) override { statuses.emplace_back(t); }
    void pump() override {}
    bool cancelled() const override { return cancel; }
    void clearCancel() override { cancel = false; }
    void logError(std::string_view t) override { errors.emplace_back(t); }
};

}  // namespace vantorial::workspace::test
