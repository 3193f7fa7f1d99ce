#include "country_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "error.hpp"
#include "output_file.hpp"

#ifdef VANTORIAL_WITH_GEOIP
#include <GeoIP.h>
#endif

namespace vantorial::logs {
namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string DateText(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// "YYYYMMDD" inside the database's own description, as "YYYY-MM-DD".
std::string DateInInfo(std::string_view info) {
    for (std::size_t i = 0; i + 8 <= info.size(); ++i) {
        std::size_t n = 0;
        while (n < 8 && info[i + n] >= '0' && info[i + n] <= '9') ++n;
        if (n == 8 && (i + 8 == info.size() || info[i + 8] < '0' || info[i + 8] > '9') &&
            (info[i] == '1' || info[i] == '2'))
            return std::string(info.substr(i, 4)) + "-" + std::string(info.substr(i + 4, 2)) + "-" +
                   std::string(info.substr(i + 6, 2));
        i += n;
    }
    return {};
}

void CheckReadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError(path + ": " + std::strerror(errno));
    ::close(fd);
}

}  // namespace

#ifdef VANTORIAL_WITH_GEOIP

bool GeoIPSupported() { return true; }

std::string BuildCountryTableFromGeoIP(const std::string& geoipPath, const std::string& tablePath,
                                       const CountryProgress& progress) {
    CheckReadable(geoipPath);
    std::unique_ptr<GeoIP, void (*)(GeoIP*)> gi(GeoIP_open(geoipPath.c_str(), GEOIP_MEMORY_CACHE | GEOIP_SILENCE),
                                                 GeoIP_delete);
    if (!gi) throw IoError(geoipPath + ": not a GeoIP database that libGeoIP can open");
    const int edition = GeoIP_database_edition(gi.get());
    if (edition != GEOIP_COUNTRY_EDITION)
        throw IoError(geoipPath + ": a GeoIP database of edition " + std::to_string(edition) +
                      ", not the IPv4 country edition");
    GeoIP_set_charset(gi.get(), GEOIP_CHARSET_UTF8);
    std::string info;
    if (char* i = GeoIP_database_info(gi.get())) {
        info = i;
        std::free(i);
    }

    OutputFile table(tablePath);
    table.write("IP, Country\r\n");
    std::uint64_t ip = 0;
    std::string previous = "\x01";  // no row yet
    std::string row;
    std::size_t named = 0;  // rows with a country
    unsigned steps = 0;
    while (ip <= 0xFFFFFFFFull) {
        if (progress && ++steps % 256 == 0 && !progress(double(ip) / 4294967296.0))
            throw CountryBuildCancelled("The country table update was cancelled");
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", unsigned(ip >> 24), unsigned(ip >> 16 & 255),
                      unsigned(ip >> 8 & 255), unsigned(ip & 255));
        char** range = GeoIP_range_by_ip(gi.get(), dotted);
        if (!range || !range[1]) {
            if (range) GeoIP_range_by_ip_delete(range);
            throw IoError(geoipPath + ": no range for the address " + dotted);
        }
        unsigned a = 0, b = 0, c = 0, d = 0;
        const int parts = std::sscanf(range[1], "%u.%u.%u.%u", &a, &b, &c, &d);
        GeoIP_range_by_ip_delete(range);
        const std::uint64_t last = (std::uint64_t(a) << 24) | (b << 16) | (c << 8) | d;
        if (parts != 4 || last < ip) throw IoError(geoipPath + ": a range that does not move past " + dotted);

        const int id = GeoIP_id_by_ipnum(gi.get(), static_cast<unsigned long>(ip));
        std::string name;
        if (id > 0)
            if (const char* n = GeoIP_country_name_by_id(gi.get(), id)) name = n;
        for (char& ch : name)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F || ch == '"') ch = ' ';
        // Neighbouring ranges of one country are one row.
        if (name != previous) {
            row = std::to_string(ip) + ", \"" + name + "\"\r\n";
            table.write(row);
            previous = name;
            if (!name.empty()) ++named;
        }
        ip = last + 1;
    }
    // A database that names no country would make a table that answers nothing.
    if (named == 0) throw IoError(geoipPath + ": no address range with a country in it");
    if (progress && !progress(1)) throw CountryBuildCancelled("The country table update was cancelled");
    table.commit();
    const std::string date = DateInInfo(info);
    return "Debian geoip-database (" + geoipPath + (info.empty() ? "" : ": " + info) + ")" +
           (date.empty() ? std::string() : ", data of " + date);
}

#else

bool GeoIPSupported() { return false; }

std::string BuildCountryTableFromGeoIP(const std::string& geoipPath, const std::string&, const CountryProgress&) {
    throw IoError(geoipPath + ": this build cannot read GeoIP databases (it was made without libGeoIP)");
}

#endif

std::string BuildCountryTable(const std::string& dataFolder, const std::string& tablePath,
                              const std::string& geoipPath, const CountryProgress& progress) {
    const std::string dump = dataFolder + "/ip2nation.sql";
    struct stat st {};
    std::string source;
    // The note is made aside first, so that a folder that takes no file fails before the table changes.
    OutputFile note(FolderOf(tablePath) + "/" + std::string(kCountrySourceName));
    if (::stat(dump.c_str(), &st) == 0) {
        try {
            UpdateCountryDatabase(dump, tablePath, progress);
        } catch (const FormatError& e) {
            throw FormatError(e.line(), dump + ": " + e.reason());  // the message names the dump
        }
        source = "ip2nation dump (" + dump + "), data of " + DateText(st.st_mtime);
    } else {
        source = BuildCountryTableFromGeoIP(geoipPath, tablePath, progress);
    }
    note.write(source + "\n");
    note.commit();
    return source;
}

std::string EnsureCountryTable(const std::string& dataFolder, const std::string& tablePath,
                               const std::string& geoipPath, const CountryProgress& progress,
                               const std::function<void()>& building) {
    struct stat st {};
    if (::stat(tablePath.c_str(), &st) == 0 || errno != ENOENT) return {};
    if (building) building();
    return BuildCountryTable(dataFolder, tablePath, geoipPath, progress);
}

std::string CountryTableSource(const std::string& tablePath) {
    struct stat table {};
    if (::stat(tablePath.c_str(), &table) != 0) return {};
    const std::string notePath = FolderOf(tablePath) + "/" + std::string(kCountrySourceName);
    struct stat st {};
    // A note older than the table speaks of an earlier table (one made by "country build").
    if (::stat(notePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + 1 >= table.st_mtime) {
        const int fd = ::open(notePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            char text[1024];
            const ssize_t n = ::read(fd, text, sizeof text);
            ::close(fd);
            if (n > 0) {
                std::string s(text, static_cast<std::size_t>(n));
                const std::size_t lf = s.find('\n');
                if (lf != std::string::npos) s.resize(lf);
                if (!s.empty()) return s;
            }
        }
    }
    return tablePath + ", made on " + DateText(table.st_mtime) + " (source not recorded)";
}

}  // namespace vantorial::logs
