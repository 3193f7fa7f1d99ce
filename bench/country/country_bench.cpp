// Country lookups per second on the table built from the installed country
// data, over client addresses as logs give them (text; 70 % IPv4, 30 % IPv6,
// each drawn inside a range of the data), on one core: the address read and
// looked up, as the record tagger does, and the lookup of a read address alone.
// libGeoIP looks up the same texts in Debian's GeoIP.dat and GeoIPv6.dat (data
// of 2019) in the same run. Before any figure, the first 100,000 answers are
// checked against the data's own files, and the run stops when one disagrees.
#include "logs/country.hpp"
#include "logs/country_sources.hpp"
#include "../../tests/support/country_source_ranges.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef VANTORIAL_WITH_GEOIP
#include <GeoIP.h>
#endif

using namespace vantorial::logs;
using countrydata::ReadSource;
using countrydata::SourceRanges;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

template <class F>
double Best(F&& run) {
    double best = 1e100;
    for (int k = 0; k < 3; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, Seconds(t0));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s COUNTRY-DATA WORK-FOLDER LOOKUPS\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], table = std::string(argv[2]) + "/bench-ip2nation.csv";
    const std::size_t n = std::stoull(argv[3]);
    try {
        auto t0 = std::chrono::steady_clock::now();
        const std::string source = BuildCountryTableFromData(data, table, {});
        const double buildSeconds = Seconds(t0);
        const CountryTable t = CountryTable::load(table);
        const SourceRanges v4 = ReadSource(data + "/" + std::string(kCountryDataIPv4), false);
        const SourceRanges v6 = ReadSource(data + "/" + std::string(kCountryDataIPv6), true);

        // The addresses, as text in one buffer, and as read.
        std::mt19937_64 random(20261213);
        std::string text;
        std::vector<std::uint32_t> ends;
        std::vector<IPAddress> read;
        std::vector<IPv6Number> numbers;
        std::vector<bool> six;
        ends.reserve(n);
        read.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool is6 = random() % 10 < 3;
            const SourceRanges& s = is6 ? v6 : v4;
            const auto& r = s.ranges[random() % s.ranges.size()];
            const IPv6Number span = r.second - r.first;
            const IPv6Number draw = (IPv6Number(random()) << 64) | random();
            const IPv6Number a = r.first + (span == ~IPv6Number(0) ? draw : draw % (span + 1));
            if (is6) {
                text += IPv6Text(a);
            } else {
                const auto v = static_cast<std::uint32_t>(a);
                text += std::to_string(v >> 24) + '.' + std::to_string(v >> 16 & 255) + '.' +
                        std::to_string(v >> 8 & 255) + '.' + std::to_string(v & 255);
            }
            ends.push_back(static_cast<std::uint32_t>(text.size()));
            IPAddress parsed;
            const std::size_t begin = i ? ends[i - 1] : 0;
            if (!ParseIPAddress(std::string_view(text).substr(begin, ends[i] - begin), parsed)) {
                std::fprintf(stderr, "address %zu not read back\n", i);
                return 1;
            }
            read.push_back(parsed);
            if (i < 100000) {
                numbers.push_back(a);
                six.push_back(is6);
            }
        }
        const auto at = [&](std::size_t i) {
            const std::size_t begin = i ? ends[i - 1] : 0;
            return std::string_view(text).substr(begin, ends[i] - begin);
        };

        // The first 100,000 answers against the data's own files: one name per code.
        std::map<std::string, std::string, std::less<>> nameOf;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::string_view code = (six[i] ? v6 : v4).codeOf(numbers[i]);
            const std::string_view got = t.lookup(read[i]);
            if (code.empty() ? !got.empty()
                             : got != nameOf.try_emplace(std::string(code), got).first->second || got.empty())
                ++wrong;
        }
        if (wrong) {
            std::fprintf(stderr, "%zu of %zu answers disagree with the data's own files\n", wrong, numbers.size());
            return 1;
        }
        std::printf(
            "table: %s\nbuilt in %.2f s: %zu IPv4 and %zu IPv6 rows; %zu addresses checked against the "
            "data's files, all agree\n",
            source.c_str(), buildSeconds, t.size(), t.size6(), numbers.size());

        std::printf(
            "\n| lookup (%zu addresses, 70 %% IPv4, 30 %% IPv6) | best s | lookups/s | with a country |\n"
            "|---|---|---|---|\n",
            n);
        std::size_t named = 0;
        double s = Best([&] {
            named = 0;
            IPAddress a;
            for (std::size_t i = 0; i < n; ++i)
                if (ParseIPAddress(at(i), a) && !t.lookup(a).empty()) ++named;
        });
        if (named == 0) return 1;
        std::printf("| text read and looked up (ParseIPAddress, CountryTable::lookup) | %.3f | %.0f | %.1f %% |\n", s,
                    double(n) / s, 100.0 * double(named) / double(n));
        s = Best([&] {
            named = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (!t.lookup(read[i]).empty()) ++named;
        });
        std::printf("| read address looked up (CountryTable::lookup) | %.3f | %.0f | %.1f %% |\n", s, double(n) / s,
                    100.0 * double(named) / double(n));
#ifdef VANTORIAL_WITH_GEOIP
        GeoIP* g4 = GeoIP_open("/usr/share/GeoIP/GeoIP.dat", GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
        GeoIP* g6 = GeoIP_open("/usr/share/GeoIP/GeoIPv6.dat", GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
        if (g4 && g6) {
            std::string one;
            s = Best([&] {
                named = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    one.assign(at(i));  // libGeoIP reads C strings
                    const int id =
                        read[i].v6 ? GeoIP_id_by_addr_v6(g6, one.c_str()) : GeoIP_id_by_addr(g4, one.c_str());
                    if (id > 0) ++named;
                }
            });
            std::printf("| peer: libGeoIP %s, GeoIP.dat and GeoIPv6.dat (text looked up) | %.3f | %.0f | %.1f %% |\n",
                        GeoIP_lib_version(), s, double(n) / s, 100.0 * double(named) / double(n));
        }
        if (g4) GeoIP_delete(g4);
        if (g6) GeoIP_delete(g6);
#else
        std::printf("| peer: libGeoIP not found at build time | | | |\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
