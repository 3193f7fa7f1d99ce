// vantorial-cli convert / normalize / country: the log converters and the
// country table on files or standard input ("-").
#include "analysis/template_folder.hpp"
#include "cli/command_registry.hpp"
#include "logs/country_sources.hpp"
#include "logs/escape.hpp"
#include "logs/logs.hpp"

#include <iostream>
#include <iterator>

namespace vantorial::cli {
namespace {

using namespace vantorial::logs;

std::string readInput(const std::string& path) {
    if (path == "-") {
        std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return DecodeText(bytes).text;
    }
    return DecodeText(ReadFileBytes(path)).text;
}

// Runs `fn`; an error becomes one line on stderr naming the file (and line), exit 1.
template <class Fn>
void guarded(const std::string& file, Fn fn) {
    std::string out;
    try {
        out = fn();
    } catch (const IoError& e) {
        std::cerr << "vantorial-cli: " << EscapeName(e.what()) << '\n';
        throw ExitFailure{};
    } catch (const Error& e) {
        std::cerr << "vantorial-cli: " << EscapeName(file == "-" ? std::string("<stdin>") : file) << ": "
                  << EscapeName(e.what()) << '\n';
        throw ExitFailure{};
    }
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout.flush();
}

void setupConvert(CLI::App& app) {
    auto* convert = app.add_subcommand("convert", "Convert an access log to canonical W3C records");
    convert->require_subcommand(1);
    struct Opts {
        bool addCountry = false;
        std::string file;
    };
    auto clf = std::make_shared<Opts>();
    auto* c = convert->add_subcommand("clf", "Common/Combined Log Format to W3C records");
    c->add_flag("--add-country", clf->addCountry, "each line ends with a country name to keep as c-country");
    c->add_option("FILE", clf->file, "log file, or - for standard input")->required();
    c->callback([clf] {
        guarded(clf->file, [&] { return ConvertCommonLogtoW3CLog(readInput(clf->file), clf->addCountry); });
    });
    auto s3 = std::make_shared<Opts>();
    auto* s = convert->add_subcommand("s3", "S3 server access log to W3C records");
    s->add_flag("--add-country", s3->addCountry, "each line ends with a country name to keep as c-country");
    s->add_option("FILE", s3->file, "log file, or - for standard input")->required();
    s->callback([s3] {
        guarded(s3->file, [&] { return ConvertS3LogtoW3CLog(readInput(s3->file), s3->addCountry); });
    });
}

void setupNormalize(CLI::App& app) {
    auto* normalize = app.add_subcommand("normalize", "Normalise a W3C log's values");
    normalize->require_subcommand(1);
    auto file = std::make_shared<std::string>();
    auto* cf = normalize->add_subcommand("cloudfront", "Decode CloudFront values and turn tabs into spaces");
    cf->add_option("FILE", *file, "log text, or - for standard input")->required();
    cf->callback([file] { guarded(*file, [&] { return NormalizeCloudFront(readInput(*file)); }); });
}

void setupCountry(CLI::App& app) {
    auto* country = app.add_subcommand("country", "The IP-to-country table");
    country->require_subcommand(1);
    auto paths = std::make_shared<std::vector<std::string>>();
    auto* build = country->add_subcommand(
        "build", "Build the country table from an ip2nation dump, or from the country data installed with the program");
    build
        ->add_option("[DUMP] TABLE", *paths, "ip2nation.sql (none: the installed country data), ip2nation.csv to write")
        ->required()
        ->expected(1, 2);
    build->callback([paths] {
        if (paths->size() == 2) {
            guarded((*paths)[0], [&] {
                UpdateCountryDatabase((*paths)[0], (*paths)[1]);
                return std::string();
            });
            return;
        }
        const std::string data = analysis::FindCountryDataFolder();
        guarded(data, [&] { return BuildCountryTable(std::string(), (*paths)[0], data, {}) + "\n"; });
    });

    struct Lookup {
        std::string table;
        std::vector<std::string> addresses;
    };
    auto lk = std::make_shared<Lookup>();
    auto* lookup = country->add_subcommand("lookup", "Print the country of each address");
    lookup->add_option("TABLE", lk->table, "ip2nation.csv")->required();
    lookup->add_option("ADDRESS", lk->addresses, "IPv4 or IPv6 addresses")->required();
    lookup->callback([lk] {
        // A bad address is named on stderr and the others are still looked up;
        // the status is 1 when any was bad. A table that does not load ends it.
        bool anyBad = false;
        for (const auto& a : lk->addresses) {
            IPAddress address;
            if (!ParseIPAddress(a, address)) {
                std::string why = "'" + a + "' is not an IPv6 address";
                if (a.find(':') == std::string::npos) {
                    try {
                        (void)GetIPNumber(a);  // says which part is wrong
                    } catch (const FormatError& e) {
                        why = e.what();
                    }
                }
                std::cout.flush();
                std::cerr << "vantorial-cli: " << EscapeName(why) << '\n';
                anyBad = true;
                continue;
            }
            guarded(lk->table, [&] {
                // The address as given is escaped like every printed name; the table's
                // names hold no control character (checked when it loads) and are printed
                // as the dump gave them.
                std::string out = EscapeName(a);
                out += '\t';
                out += GetCountry(lk->table, address);
                out += '\n';
                return out;
            });
        }
        if (anyBad) throw ExitFailure{};
    });

    auto infoTable = std::make_shared<std::string>();
    auto* info = country->add_subcommand("info", "Print where the country table comes from and what it holds");
    info->add_option("TABLE", *infoTable, "ip2nation.csv")->required();
    info->callback([infoTable] {
        guarded(*infoTable, [&] {
            const auto table = CountryTableFor(*infoTable);
            return "source\t" + EscapeName(CountryTableSource(*infoTable)) + "\nIPv4 ranges\t" +
                   std::to_string(table->size()) + "\nIPv6 ranges\t" + std::to_string(table->size6()) + "\n";
        });
    });
}

const RegisterCommands registered([](CLI::App& app) {
    setupConvert(app);
    setupNormalize(app);
    setupCountry(app);
});

}  // namespace
}  // namespace vantorial::cli
