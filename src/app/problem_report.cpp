#include "app/problem_report.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>

namespace vantorial::app {
namespace {

std::string Unquoted(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string OperatingSystemName(const std::string& osRelease) {
    std::string pretty, name;
    std::ifstream in(osRelease);
    std::string line;
    int lines = 0;
    while (lines++ < 200 && std::getline(in, line)) {
        if (line.size() > 4096) continue;
        if (line.starts_with("PRETTY_NAME="))
            pretty = Unquoted(line.substr(12));
        else if (line.starts_with("NAME="))
            name = Unquoted(line.substr(5));
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return name;
    struct utsname u {};
    if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "Linux";
}

ProblemReport ComposeProblemReport(const std::string& dataFolder, const std::string& supportAddress,
                                   const std::string& version) {
    ProblemReport r;
    r.to = supportAddress;
    r.subject = "Vantorial " + version;
    r.body = OperatingSystemName();
    for (const char* name : {"error.log", "config.xml"}) {
        const std::string path = dataFolder + "/" + name;
        if (IsFile(path)) r.attachments.push_back(path);
    }
    return r;
}

std::vector<std::string> MailArguments(const ProblemReport& report) {
    std::vector<std::string> args = {"--utf8", "--subject", report.subject, "--body", report.body};
    for (const std::string& a : report.attachments) {
        args.emplace_back("--attach");
        args.push_back(a);
    }
    args.push_back(report.to);
    return args;
}

}  // namespace vantorial::app
