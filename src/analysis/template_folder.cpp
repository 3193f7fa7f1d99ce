#include "analysis/template_folder.hpp"

#include "logs/country_sources.hpp"
#include "logs/error.hpp"

#include <cstdlib>

#include <filesystem>

namespace vantorial::analysis {

namespace fs = std::filesystem;

std::string ProgramFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path(ec).string() : exe.parent_path().string();
}

std::string FindTemplateFolder(const std::string& programFolder) {
    const fs::path dir = programFolder.empty() ? ProgramFolder() : programFolder;
    const fs::path candidates[] = {dir / "tpl", dir.parent_path() / "tpl", dir.parent_path().parent_path() / "tpl"};
    std::error_code ec;
    for (const fs::path& c : candidates)
        if (fs::is_regular_file(c / "index.html", ec)) {
            fs::path found = fs::canonical(c, ec);
            return ec ? c.string() : found.string();
        }
    std::string tried;
    for (const fs::path& c : candidates) tried += (tried.empty() ? "" : ", ") + (c / "index.html").string();
    throw Error("The report template was not found (looked for " + tried + ")");
}

std::string FindCountryDataFolder(const std::string& programFolder) {
    if (const char* set = std::getenv("VANTORIAL_COUNTRY_DATA"); set && *set) return set;
    const fs::path dir = programFolder.empty() ? ProgramFolder() : programFolder;
    const fs::path candidates[] = {dir / "country-data", dir.parent_path() / "country-data",
                                   dir.parent_path().parent_path() / "country-data"};
    std::error_code ec;
    for (const fs::path& c : candidates)
        if (fs::is_regular_file(c / std::string(logs::kCountryDataIPv4), ec)) {
            fs::path found = fs::canonical(c, ec);
            return ec ? c.string() : found.string();
        }
    return candidates[0].string();
}

}  // namespace vantorial::analysis
