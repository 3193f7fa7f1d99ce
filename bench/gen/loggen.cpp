// Synthetic access logs for benchmarks, skewed like real traffic: a Zipf-like
// popularity of URLs, clients, agents and referrers, a daily rhythm over the
// span, mostly 200s with some 304/404/206, and byte counts with a long tail.
//
//   vantorial-loggen --format w3c|clf|s3|cloudfront --records N --out FILE
//                    [--seed S] [--days D] [--country] [--first-record K]
//
// The same seed gives the same file. --first-record continues a sequence, so a
// large log can be written as several files with consecutive times.
#include "logs/output_file.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One formatted record into the output file.
__attribute__((format(printf, 2, 3))) void put(vantorial::logs::OutputFile& out, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) throw std::runtime_error("a record could not be formatted");
    if (static_cast<std::size_t>(n) < sizeof line) {
        out.write(std::string_view(line, static_cast<std::size_t>(n)));
        return;
    }
    std::string longer(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    longer.pop_back();
    out.write(longer);
}

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(unit() * n); }
};

// Rank k (0-based) of n items with weight 1/(k+1)^s, drawn by inverse CDF.
struct Zipf {
    std::vector<double> cdf;
    Zipf(std::size_t n, double s) {
        cdf.resize(n);
        double sum = 0;
        for (std::size_t k = 0; k < n; ++k) cdf[k] = (sum += 1.0 / std::pow(double(k + 1), s));
        for (auto& c : cdf) c /= sum;
    }
    std::size_t draw(Rng& r) const {
        double u = r.unit();
        std::size_t lo = 0, hi = cdf.size() - 1;
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            if (cdf[mid] < u) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
};

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/49.0.2623.112 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Safari/537.36",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
    "Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
    "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; Trident/4.0)",
    "Mozilla/5.0 (Windows NT 6.3; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/109.0.0.0 Safari/537.36 OPR/95.0.0.0",
    "curl/8.4.0",
    "Wget/1.21.3",
    "python-requests/2.31.0",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
    "Mozilla/5.0 (Linux; Android 10; SM-G973F) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Mozilla/5.0 (Windows NT 6.2; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/100.0.4896.127 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/49.0.2623.112 Safari/537.36",
    "Mozilla/5.0 (BlackBerry; U; BlackBerry 9900; en) AppleWebKit/534.11+ (KHTML, like Gecko) Version/7.1.0.346 Mobile Safari/534.11+",
    "Opera/9.80 (Windows NT 6.1; U; en) Presto/2.10.289 Version/12.02",
};

const char* const kCountries[] = {
    "United States", "Germany", "United Kingdom", "France", "China", "India", "Brazil", "Japan", "Canada",
    "Russia", "Netherlands", "Australia", "Spain", "Italy", "Poland", "Korea", "Sweden", "Mexico",
    "Turkey", "Ukraine", "Indonesia", "Vietnam", "Argentina", "South Africa", "Singapore", "Ireland",
    "Switzerland", "Belgium", "Austria", "Czech Republic", "Norway", "Denmark", "Finland", "Portugal",
    "Romania", "Israel", "Egypt", "Nigeria", "Kenya", "New Zealand"};

const char* const kEdges[] = {"IAD89-C1", "FRA56-P3", "LHR62-C2", "NRT57-C3", "SFO5-C1", "GRU3-C1", "SIN2-P1",
                              "SYD1-C1", "CDG50-C1", "AMS1-C1", "ORD51-C3", "DFW55-C2"};
const char* const kResults[] = {"Hit", "Hit", "Hit", "Hit", "Miss", "Miss", "RefreshHit", "Error", "Redirect"};
const char* const kExts[] = {".html", ".css", ".js", ".png", ".jpg", ".gif", ".svg", ".pdf", ".zip", ".mp4",
                             ".woff2", ".json", "", "/"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void civil(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

std::string plus(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c == ' ') c = '+';
    return r;
}

std::string encodeCloudFront(std::string_view s) {  // spaces twice encoded, as CloudFront writes agents
    std::string r;
    for (char c : s) {
        if (c == ' ') r += "%2520";
        else if (c == '"' || c == '\'' || c == '<' || c == '>') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", (unsigned char)c);
            r += buf;
        } else r += c;
    }
    return r;
}

void writeLog(vantorial::logs::OutputFile& f, const std::string& format, long long records, std::uint64_t seed,
              int days, long long first, bool country);

}  // namespace

int main(int argc, char** argv) {
    std::string format = "w3c", out;
    long long records = 1000000, first = 0;
    std::uint64_t seed = 42;
    int days = 30;
    bool country = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "loggen: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--format") format = val();
        else if (a == "--records") records = std::atoll(val().c_str());
        else if (a == "--out") out = val();
        else if (a == "--seed") seed = std::strtoull(val().c_str(), nullptr, 10);
        else if (a == "--days") days = std::atoi(val().c_str());
        else if (a == "--first-record") first = std::atoll(val().c_str());
        else if (a == "--country") country = true;
        else {
            std::fprintf(stderr, "loggen: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (out.empty() || (format != "w3c" && format != "clf" && format != "s3" && format != "cloudfront")) {
        std::fprintf(stderr, "usage: vantorial-loggen --format w3c|clf|s3|cloudfront --records N --out FILE "
                             "[--seed S] [--days D] [--country] [--first-record K]\n");
        return 2;
    }
    try {
        vantorial::logs::OutputFile f(out);
        writeLog(f, format, records, seed, days, first, country);
        f.commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loggen: %s\n", e.what());
        return 1;
    }
    return 0;
}

namespace {

void writeLog(vantorial::logs::OutputFile& f, const std::string& format, long long records, std::uint64_t seed,
              int days, long long first, bool country) {
    Rng setup{seed * 2654435761u + 1};
    // Pools of values, drawn by popularity rank.
    const std::size_t nUrls = 50000, nIps = 200000, nRefs = 2000;
    std::vector<std::string> urls(nUrls), ips(nIps), refs(nRefs);
    for (std::size_t i = 0; i < nUrls; ++i) {
        std::string dir = i % 7 == 0 ? "/static" : i % 5 == 0 ? "/images" : i % 3 == 0 ? "/blog" : "/docs";
        urls[i] = dir + "/item" + std::to_string(i) + kExts[(i * 7919) % (sizeof kExts / sizeof *kExts)];
    }
    urls[0] = "/";
    urls[1] = "/index.html";
    for (std::size_t i = 0; i < nIps; ++i) {
        if (i % 97 == 5) {
            char b[64];
            std::snprintf(b, sizeof b, "2001:db8:%x::%x", unsigned(setup.below(65536)), unsigned(i));
            ips[i] = b;
        } else {
            char b[32];
            std::snprintf(b, sizeof b, "%u.%u.%u.%u", unsigned(1 + setup.below(223)), unsigned(setup.below(256)),
                          unsigned(setup.below(256)), unsigned(1 + setup.below(254)));
            ips[i] = b;
        }
    }
    refs[0] = "-";
    for (std::size_t i = 1; i < nRefs; ++i)
        refs[i] = "http://site" + std::to_string(i % 300) + ".example.com/page" + std::to_string(i);
    std::vector<std::string> ipCountry(nIps);
    const std::size_t nCountries = sizeof kCountries / sizeof *kCountries;
    Zipf countryZipf(nCountries, 1.1);
    for (std::size_t i = 0; i < nIps; ++i)
        ipCountry[i] = ips[i].find(':') != std::string::npos ? "Other" : plus(kCountries[countryZipf.draw(setup)]);

    Zipf urlZ(nUrls, 1.05), ipZ(nIps, 0.9), refZ(nRefs, 1.2);
    const std::size_t nAgents = sizeof kAgents / sizeof *kAgents;
    Zipf agentZ(nAgents, 1.0);

    const std::int64_t startDay = 20727;  // 2026-10-01
    const double span = double(days) * 86400.0;
    const long long total = first + records;
    Rng r{seed ^ 0x9E3779B97F4A7C15ull ^ std::uint64_t(first) * 0x2545F4914F6CDD1Dull};
    if (!r.s) r.s = 1;

    if (format == "w3c") {
        f.write("#Version: 1.0\r\n");
        f.write(country ? "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status "
                          "sc-bytes cs(User-Agent) cs(Cookie) cs(Referrer) c-country\r\n"
                        : "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status "
                          "sc-bytes cs(User-Agent) cs(Cookie) cs(Referrer)\r\n");
    } else if (format == "cloudfront") {
        f.write("#Version: 1.0\n");
        f.write(
            "#Fields: date time x-edge-location sc-bytes c-ip cs-method cs(Host) cs-uri-stem sc-status "
            "cs(Referer) cs(User-Agent) cs-uri-query cs(Cookie) x-edge-result-type x-edge-request-id "
            "x-host-header cs-protocol cs-bytes time-taken x-forwarded-for ssl-protocol ssl-cipher "
            "x-edge-response-result-type cs-protocol-version fle-status fle-encrypted-fields c-port "
            "time-to-first-byte x-edge-detailed-result-type sc-content-type sc-content-len "
            "sc-range-start sc-range-end\n");
    }

    std::vector<std::string> agentsPlus;
    for (auto a : kAgents) agentsPlus.push_back(plus(a));
    for (long long i = first; i < total; ++i) {
        // Time: spread over the span with a daily rhythm (busier afternoons).
        double pos = span * double(i) / double(total > 0 ? total : 1);
        double day = std::floor(pos / 86400.0), u = (pos - day * 86400.0) / 86400.0;
        double warped = u - 0.075 * std::sin(2 * M_PI * u);
        std::int64_t t = std::int64_t(day) * 86400 + std::int64_t(warped * 86400.0);
        int y, mo, d;
        civil(startDay + t / 86400, y, mo, d);
        int sec = int(t % 86400), hh = sec / 3600, mm = sec / 60 % 60, ss = sec % 60;

        std::size_t ip = ipZ.draw(r), url = urlZ.draw(r), agent = agentZ.draw(r), ref = refZ.draw(r);
        double s = r.unit();
        int status = s < 0.84 ? 200 : s < 0.91 ? 304 : s < 0.95 ? 404 : s < 0.97 ? 206 : s < 0.985 ? 301
                   : s < 0.995 ? 403 : 500;
        const char* method = r.unit() < 0.95 ? "GET" : r.unit() < 0.7 ? "POST" : "HEAD";
        long long bytes = status == 304 ? 0 : (long long)(200 + std::exp(6 + 3 * r.unit() * r.unit() * 2.2));
        bool hasQuery = r.unit() < 0.15;
        std::string query = hasQuery ? "id=" + std::to_string(r.below(500)) + "&ref=" + std::to_string(r.below(9))
                                     : "";
        const std::string& path = urls[url];
        const char* user = r.unit() < 0.02 ? "alice" : "-";

        if (format == "w3c") {
            put(f, "%04d-%02d-%02d %02d:%02d:%02d %s %s %s %s %s %d %lld %s - %s%s%s\r\n", y, mo, d, hh, mm, ss,
                ips[ip].c_str(), user, method, path.c_str(), hasQuery ? query.c_str() : "-", status, bytes,
                agentsPlus[agent].c_str(), refs[ref].c_str(), country ? " " : "", country ? ipCountry[ip].c_str() : "");
        } else if (format == "clf") {
            put(f, "%s - %s [%02d/%s/%04d:%02d:%02d:%02d +0000] \"%s %s%s%s HTTP/1.1\" %d %lld \"%s\" \"%s\"\n",
                ips[ip].c_str(), user, d, kMonths[mo - 1], y, hh, mm, ss, method, path.c_str(), hasQuery ? "?" : "",
                query.c_str(), status, bytes, refs[ref].c_str(), kAgents[agent]);
        } else if (format == "s3") {
            put(f,
                "79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be logs-bucket "
                "[%02d/%s/%04d:%02d:%02d:%02d +0000] %s %s 3E57427F3EXAMPLE REST.%s.OBJECT item%zu "
                "\"%s /logs-bucket%s%s%s HTTP/1.1\" %d - %lld %lld %d %d \"%s\" \"%s\" - "
                "s9lzHYrFp76ZVxRcpX9+5cjAnEH2ROuNkd2BHfIa6UkFVdtjf5mKR3/eTPFvsiP/XV/VLi31234= SigV4 "
                "ECDHE-RSA-AES128-GCM-SHA256 AuthHeader logs-bucket.s3.us-west-1.amazonaws.com TLSv1.2 - -\n",
                d, kMonths[mo - 1], y, hh, mm, ss, ips[ip].c_str(),
                user[0] == '-' ? "-" : "arn:aws:iam::123456789012:user/alice", method, url, method, path.c_str(),
                hasQuery ? "?" : "", query.c_str(), status, bytes, bytes + 17, int(10 + r.below(200)),
                int(5 + r.below(50)), refs[ref].c_str(), kAgents[agent]);
        } else {
            put(f,
                "%04d-%02d-%02d\t%02d:%02d:%02d\t%s\t%lld\t%s\t%s\td111111abcdef8.cloudfront.net\t%s\t%d\t%s\t%s\t%s\t-\t%s\t"
                "SOX4xwn4XV6Q4rgb7XiVGOHms_BGlTAC4KyHmureZmBNrjGdRLiNIQ==\twww.example.com\thttps\t%d\t0.%03d\t-\t"
                "TLSv1.3\tTLS_AES_128_GCM_SHA256\t%s\tHTTP/2.0\t-\t-\t%d\t0.%03d\t%s\ttext/html\t%lld\t-\t-\n",
                y, mo, d, hh, mm, ss, kEdges[url % (sizeof kEdges / sizeof *kEdges)], bytes, ips[ip].c_str(), method,
                path.c_str(), status, refs[ref].c_str(), encodeCloudFront(kAgents[agent]).c_str(),
                hasQuery ? query.c_str() : "-", kResults[ip % (sizeof kResults / sizeof *kResults)],
                int(300 + r.below(900)), int(r.below(999)), kResults[ip % (sizeof kResults / sizeof *kResults)],
                int(1024 + r.below(60000)), int(r.below(999)), kResults[ip % (sizeof kResults / sizeof *kResults)],
                bytes);
        }
    }
}

}  // namespace
