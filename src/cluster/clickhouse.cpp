#include "cluster/clickhouse.hpp"

#include "logs/hex.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <memory>

namespace vantorial::cluster {
namespace {

std::string urlEncode(std::string_view s) { return http::UriEncode(s, false); }

std::string trimmedServerText(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() > 2000) text = text.substr(0, 2000) + "...";
    return text;
}

}  // namespace

ClickHouse::ClickHouse(std::string url)
    : url_(std::move(url)), client_([] {
          http::Options o;
          // A query sends nothing until it ends (wait_end_of_query): its first byte
          // and its whole answer share one deadline (VANTORIAL_CLICKHOUSE_TIMEOUT).
          o.deadlines = http::DeadlinesFor(http::Pace::Query);
          // No second attempt: an insert into a Distributed table that failed on one
          // shard may have written the other, and sending it again would double it.
          // The load's part then never becomes visible, and the next run sends it anew.
          o.retries = 0;
          return o;
      }()) {
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    if (url_.rfind("http://", 0) != 0 && url_.rfind("https://", 0) != 0)
        throw ClusterError("cluster URL \"" + http::RedactUrl(url_) + "\" must start with http:// or https://");
}

std::string ClickHouse::shownUrl() const { return http::RedactUrl(url_); }

http::Request ClickHouse::request(std::string_view params) const {
    http::Request r;
    r.method = "POST";
    r.url = url_ + "/?wait_end_of_query=1";
    if (!params.empty()) {
        r.url += '&';
        r.url += params;
    }
    const char* user = std::getenv("VANTORIAL_CLICKHOUSE_USER");
    const char* key = std::getenv("VANTORIAL_CLICKHOUSE_PASSWORD");
    // A password alone is the default user's (the key header needs a user beside it).
    if ((user && *user) || (key && *key)) r.headers.push_back({"X-ClickHouse-User", user && *user ? user : "default"});
    if (key && *key) r.headers.push_back({"X-ClickHouse-Key", key});
    return r;
}

void ClickHouse::fail(const http::Outcome& o, std::string_view what) const {
    std::string m = "ClickHouse at " + shownUrl() + ": " + std::string(what) + ": ";
    if (o.kind != http::ErrorKind::None)
        m += o.message;
    else
        m += "HTTP " + std::to_string(o.status) + ": " + trimmedServerText(o.errorBody);
    throw ClusterError(m);
}

void ClickHouse::execute(std::string_view sql) {
    http::Request r = request({});
    r.body = std::string(sql);
    std::string body;
    const http::Outcome o = client_.fetchSmall(r, body, 1 << 20);
    if (!o.ok()) fail(o, sql.substr(0, sql.find(' ', 20)));
}

void ClickHouse::eachRow(std::string_view sql, const std::function<void(std::vector<Cell>&)>& onRow) {
    http::Request r = request({});
    r.body = std::string(sql);
    r.body += " FORMAT TabSeparated";
    std::string pending;
    std::string failure;
    const http::Outcome o = client_.fetch(r, [&](const char* data, std::size_t size) {
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::vector<Cell> row = ParseTsvLine(std::string_view(pending).substr(start, nl - start));
            try {
                onRow(row);
            } catch (const std::exception& e) {
                failure = e.what();
                return false;
            }
        }
        pending.erase(0, start);
        return true;
    });
    if (!failure.empty()) throw ClusterError(failure);
    if (!o.ok()) fail(o, "query");
    if (!pending.empty()) {
        std::vector<Cell> row = ParseTsvLine(pending);
        onRow(row);
    }
}

std::vector<std::vector<Cell>> ClickHouse::rows(std::string_view sql) {
    std::vector<std::vector<Cell>> out;
    eachRow(sql, [&](std::vector<Cell>& row) { out.push_back(std::move(row)); });
    return out;
}

void ClickHouse::insertTsv(std::string_view insertHead, std::string_view tsv) {
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(1),
                                                                               libdeflate_free_compressor);
    if (!c) throw ClusterError("out of memory for the gzip compressor");
    http::Request r =
        request("insert_distributed_sync=1&query=" + urlEncode(std::string(insertHead) + " FORMAT TabSeparated"));
    r.body.resize(libdeflate_gzip_compress_bound(c.get(), tsv.size()));
    const std::size_t n = libdeflate_gzip_compress(c.get(), tsv.data(), tsv.size(), r.body.data(), r.body.size());
    if (n == 0) throw ClusterError("gzip compression of an insert batch failed");
    r.body.resize(n);
    r.headers.push_back({"Content-Encoding", "gzip"});
    r.headers.push_back({"Content-Type", "text/tab-separated-values"});
    std::string body;
    const http::Outcome o = client_.fetchSmall(r, body, 1 << 20);
    if (!o.ok()) fail(o, insertHead);
}

std::string SqlString(std::string_view text) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            logs::AppendHexByte(out, c);
        } else
            out += char(c);
    }
    out += '\'';
    return out;
}

std::string CheckedTableName(std::string_view name) {
    auto part = [](std::string_view p) {
        if (p.empty() || (p[0] >= '0' && p[0] <= '9')) return false;
        for (char c : p)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        return true;
    };
    const std::size_t dot = name.find('.');
    const bool ok =
        dot == std::string_view::npos ? part(name) : part(name.substr(0, dot)) && part(name.substr(dot + 1));
    if (!ok || name.size() > 100)
        throw ClusterError("table name \"" + std::string(name.substr(0, 100)) +
                           "\" must be letters, digits and '_' (optionally database.table)");
    return std::string(name);
}

void AppendTsvField(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
}

std::vector<Cell> ParseTsvLine(std::string_view line) {
    std::vector<Cell> cells;
    std::size_t p = 0;
    while (true) {
        const std::size_t tab = line.find('\t', p);
        const std::string_view f = line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p);
        if (f == "\\N") {
            cells.emplace_back(std::nullopt);
        } else {
            std::string v;
            v.reserve(f.size());
            for (std::size_t i = 0; i < f.size(); ++i) {
                if (f[i] != '\\' || i + 1 == f.size()) {
                    v += f[i];
                    continue;
                }
                const char e = f[++i];
                switch (e) {
                    case 'n': v += '\n'; break;
                    case 't': v += '\t'; break;
                    case 'r': v += '\r'; break;
                    case '0': v += '\0'; break;
                    case 'b': v += '\b'; break;
                    case 'f': v += '\f'; break;
                    default: v += e;  // \\ and \' and anything else: the character itself
                }
            }
            cells.emplace_back(std::move(v));
        }
        if (tab == std::string_view::npos) break;
        p = tab + 1;
    }
    return cells;
}

}  // namespace vantorial::cluster
