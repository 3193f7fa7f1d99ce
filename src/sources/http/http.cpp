#include "sources/http/http.hpp"

#include "logs/ascii.hpp"
#include "logs/hex.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace vantorial::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kErrorBodyCap = 64u << 10;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
    });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

ErrorKind KindOf(CURLcode code) {
    switch (code) {
    case CURLE_OK: return ErrorKind::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return ErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_WRITE_ERROR: return ErrorKind::Sink;
    default: return ErrorKind::Other;
    }
}

// Seconds as a message shows them: "30 s", "0.5 s".
std::string Seconds(std::chrono::milliseconds ms) {
    const auto n = ms.count();
    std::string text = std::to_string(n / 1000);
    if (n % 1000 != 0) {
        std::string frac = std::to_string(1000 + n % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + " s";
}

// A number from the environment variable `name`, when set; throws naming it
// and its value when it is not a number from `least` up.
std::optional<double> FromEnvironment(const char* name, double least) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    char* end = nullptr;
    const double n = std::strtod(value, &end);
    if (end == value || *end != 0 || !std::isfinite(n) || n < least || n > 1e7)
        throw Error(std::string(name) + "=\"" + value + "\" is not a number " + (least > 0 ? "above 0" : "from 0 up") +
                    " (up to 10000000)");
    return n;
}

std::chrono::milliseconds SecondsFromEnvironment(const char* name, std::chrono::milliseconds fallback,
                                                 bool zeroAllowed) {
    const std::optional<double> s = FromEnvironment(name, 0);
    if (!s) return fallback;
    if (*s <= 0 && !zeroAllowed) throw Error(std::string(name) + "=\"" + std::getenv(name) + "\" is not above 0");
    return std::chrono::milliseconds(static_cast<long long>(std::llround(*s * 1000)));
}

// The state of one transfer while it is queued, running or waiting for its retry.
struct Job {
    Transfer* transfer = nullptr;
    const Options* options = nullptr;
    const Deadlines* deadlines = nullptr;  // of the request's kind
    Clock::time_point started{};           // of the current attempt, or the last bytes of its body sent
    curl_off_t uploaded = 0;               // bytes of the request body sent
    bool answered = false;                 // its first line came
    std::uint64_t received = 0;            // bytes of the answer, head and body
    Clock::time_point spanStart{};         // the least rate is measured from here ...
    std::uint64_t spanReceived = 0;        // ... when `received` was this
    Request sent;                       // the request of the current attempt
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool sinkRefused = false;
    bool cancelSeen = false;
    Clock::time_point notBefore{};

    ~Job() { release(); }
    void release() {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        if (headerList) curl_slist_free_all(headerList);
        headerList = nullptr;
    }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    std::string_view line(data, size * count);
    Outcome& out = job->transfer->outcome;
    job->received += line.size();
    if (!job->answered) {
        job->answered = true;
        job->spanStart = Clock::now();
        job->spanReceived = job->received;
    }
    if (line.starts_with("HTTP/")) {
        out.headers.clear();  // a new answer begins (an interim 100 Continue came before)
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        out.headers.push_back(
            {logs::LowerAscii(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    const size_t n = size * count;
    job->received += n;
    long status = 0;
    curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
    Outcome& out = job->transfer->outcome;
    if (status >= 200 && status < 300) {
        if (job->transfer->sink && !job->transfer->sink(data, n)) {
            job->sinkRefused = true;
            return 0;  // CURLE_WRITE_ERROR
        }
        out.bodyBytes += n;
        return n;
    }
    if (out.errorBody.size() < kErrorBodyCap)
        out.errorBody.append(data, std::min(n, kErrorBodyCap - out.errorBody.size()));
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* job = static_cast<Job*>(user);
    // The answer's deadlines count from the request's end: a large insert on a
    // slow link is not a late answer.
    if (ulnow != job->uploaded) {
        job->uploaded = ulnow;
        job->started = Clock::now();
    }
    if (job->options->cancelled && job->options->cancelled()) {
        job->cancelSeen = true;
        return 1;  // CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

std::string Describe(const Request& r) { return r.method + " " + RedactUrl(r.url); }

}  // namespace

Deadlines DeadlinesFor(Pace pace) {
    Deadlines d;
    using std::chrono::milliseconds;
    d.connect = SecondsFromEnvironment("VANTORIAL_HTTP_CONNECT_TIMEOUT", milliseconds(10000), false);
    switch (pace) {
        case Pace::Short:
            d.firstByte = SecondsFromEnvironment("VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT", milliseconds(30000), false);
            d.whole = SecondsFromEnvironment("VANTORIAL_HTTP_TIMEOUT", milliseconds(120000), true);
            break;
        case Pace::Body:
            d.firstByte = SecondsFromEnvironment("VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT", milliseconds(30000), false);
            d.whole = milliseconds(0);
            d.minBytesPerSecond =
                static_cast<std::uint64_t>(FromEnvironment("VANTORIAL_HTTP_MIN_RATE", 0).value_or(1024));
            break;
        case Pace::Query:
            d.firstByte = d.whole = SecondsFromEnvironment("VANTORIAL_CLICKHOUSE_TIMEOUT", milliseconds(120000), false);
            break;
    }
    return d;
}

std::string Outcome::header(std::string_view lowerName) const {
    for (const auto& h : headers)
        if (h.name == lowerName) return h.value;
    return {};
}

std::string RedactUrl(std::string_view url) {
    std::string out;
    // userinfo between "scheme://" and the first "@" before the path
    auto scheme = url.find("://");
    std::string_view rest = url;
    if (scheme != std::string_view::npos) {
        out.append(url.substr(0, scheme + 3));
        rest = url.substr(scheme + 3);
        auto end = rest.find_first_of("/?#");
        auto at = rest.substr(0, end).rfind('@');
        if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    }
    auto q = rest.find('?');
    out.append(rest.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string_view query = rest.substr(q + 1);
    out.push_back('?');
    static const char* kSecret[] = {"x-amz-signature", "x-amz-credential", "x-amz-security-token", "signature",
                                    "awsaccesskeyid"};
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        std::string name = logs::LowerAscii(pair.substr(0, eq));
        if (!first) out.push_back('&');
        first = false;
        bool secret = std::any_of(std::begin(kSecret), std::end(kSecret), [&](const char* s) { return name == s; });
        if (secret && eq != std::string_view::npos) {
            out.append(pair.substr(0, eq + 1));
            out.append("...");
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

struct Client::Impl {
    CURLM* multi = nullptr;
    Impl() {
        multi = curl_multi_init();
        if (!multi) throw Error("libcurl could not create a transfer set");
    }
    ~Impl() { curl_multi_cleanup(multi); }
};

Client::Client(Options options) : options_(std::move(options)) {
    GlobalInit();
    impl_ = std::make_unique<Impl>();
}

Client::~Client() = default;

Outcome Client::fetch(const Request& request, const Sink& sink, const std::function<void(Request&)>& prepare) {
    Transfer t{request, prepare, sink, {}};
    run(std::span<Transfer>(&t, 1), 1);
    return std::move(t.outcome);
}

Outcome Client::fetchSmall(const Request& request, std::string& body, std::size_t cap,
                           const std::function<void(Request&)>& prepare) {
    body.clear();
    bool tooLarge = false;
    Outcome out = fetch(request, [&](const char* data, std::size_t n) {
        if (body.size() + n > cap) {
            tooLarge = true;
            return false;
        }
        body.append(data, n);
        return true;
    }, prepare);
    if (tooLarge)
        out.message = Describe(request) + ": the answer is larger than " + std::to_string(cap >> 20) + " MiB";
    return out;
}

void Client::run(std::span<Transfer> transfers, int parallel) {
    if (parallel < 1) parallel = 1;
    std::vector<std::unique_ptr<Job>> jobs;
    jobs.reserve(transfers.size());
    std::deque<Job*> queue;
    for (auto& t : transfers) {
        t.outcome = {};
        auto job = std::make_unique<Job>();
        job->transfer = &t;
        job->options = &options_;
        queue.push_back(job.get());
        jobs.push_back(std::move(job));
    }
    std::vector<Job*> waiting;  // failed once, waiting for their retry
    int running = 0;
    auto isCancelled = [&] { return options_.cancelled && options_.cancelled(); };

    auto fail = [](Job* job, ErrorKind kind, std::string message) {
        job->transfer->outcome.kind = kind;
        job->transfer->outcome.message = std::move(message);
    };

    auto start = [&](Job* job) {
        Transfer& t = *job->transfer;
        Outcome& out = t.outcome;
        out.headers.clear();
        out.errorBody.clear();
        out.status = 0;
        out.kind = ErrorKind::None;
        out.message.clear();
        ++out.attempts;
        job->sent = t.request;
        job->sinkRefused = job->cancelSeen = false;
        job->errorBuffer[0] = 0;
        job->deadlines = t.request.objectBody ? &options_.bodyDeadlines : &options_.deadlines;
        job->started = Clock::now();
        job->uploaded = 0;
        job->answered = false;
        job->received = job->spanReceived = 0;
        if (t.prepare) t.prepare(job->sent);
        job->release();
        job->easy = curl_easy_init();
        if (!job->easy) {
            fail(job, ErrorKind::Other, Describe(job->sent) + ": libcurl could not create a transfer");
            return false;
        }
        for (const auto& h : job->sent.headers) {
            if (HasControl(h.name) || HasControl(h.value)) {
                fail(job, ErrorKind::Refused,
                     Describe(job->sent) + ": not sent, the value of header " + Printable(h.name) +
                         " holds a control character");
                return false;
            }
            std::string line = h.name + ": " + h.value;
            curl_slist* next = curl_slist_append(job->headerList, line.c_str());
            if (!next) {
                fail(job, ErrorKind::Other, Describe(job->sent) + ": out of memory");
                return false;
            }
            job->headerList = next;
        }
        if (HasControl(job->sent.url) || job->sent.url.find(' ') != std::string::npos) {
            fail(job, ErrorKind::Refused,
                 Printable(Describe(job->sent)) + ": not sent, the address holds a control character or a space");
            return false;
        }
        CURL* e = job->easy;
        curl_easy_setopt(e, CURLOPT_URL, job->sent.url.c_str());
        // The path as given: a remote name's "." or ".." segments are never resolved.
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        if (job->sent.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else if (job->sent.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, job->sent.method.c_str());
        if (!job->sent.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job->sent.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, job->sent.body.data());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, job->headerList);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
        // The connect deadline is curl's own; the others are watched by the loop below.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job->deadlines->connect.count()));
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Vantorial-Log-Analyzer/0.1");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job->errorBuffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, job);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, job);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, job);
        curl_easy_setopt(e, CURLOPT_PRIVATE, job);
        if (curl_multi_add_handle(impl_->multi, e) != CURLM_OK) {
            fail(job, ErrorKind::Other, Describe(job->sent) + ": libcurl could not start the transfer");
            job->release();
            return false;
        }
        ++running;
        return true;
    };

    // Settles a finished attempt: its outcome, or a place in the retry list.
    auto finish = [&](Job* job, CURLcode code) {
        Outcome& out = job->transfer->outcome;
        curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &out.status);
        curl_multi_remove_handle(impl_->multi, job->easy);
        --running;
        ErrorKind kind = KindOf(code);
        if (kind == ErrorKind::Sink && !job->sinkRefused) kind = ErrorKind::Other;
        if (kind == ErrorKind::Cancelled && !job->cancelSeen) kind = ErrorKind::Other;
        std::string reason = job->errorBuffer[0] ? std::string(job->errorBuffer) : curl_easy_strerror(code);
        job->release();
        if (code == CURLE_OPERATION_TIMEDOUT && !job->answered) {
            // The only timeout curl itself keeps is the connect deadline.
            kind = ErrorKind::Timeout;
            fail(job, kind,
                 "no answer within " + Seconds(job->deadlines->connect) + " from " + RedactUrl(job->sent.url) +
                     ": connect");
        } else if (kind == ErrorKind::Sink) {
            fail(job, kind, Describe(job->sent) + ": the response body could not be stored");
        } else if (kind == ErrorKind::Cancelled) {
            fail(job, kind, Describe(job->sent) + ": cancelled");
        } else if (kind != ErrorKind::None) {
            fail(job, kind, Describe(job->sent) + ": " + reason);
        } else if (out.status < 200 || out.status >= 300) {
            out.message = Describe(job->sent) + ": HTTP " + std::to_string(out.status);
        }
        bool retryable = (kind == ErrorKind::Connect || (kind == ErrorKind::None && out.status >= 500));
        if (retryable && out.bodyBytes == 0 && out.attempts <= options_.retries && !isCancelled()) {
            job->notBefore = Clock::now() + std::chrono::milliseconds(options_.backoffMilliseconds * out.attempts);
            waiting.push_back(job);
        }
    };

    // Ends every running attempt that overran a deadline; it is not tried again
    // (a server that stalls once would stall the second attempt as long).
    auto enforceDeadlines = [&] {
        const auto now = Clock::now();
        for (auto& owned : jobs) {
            Job* job = owned.get();
            if (!job->easy) continue;
            const Deadlines& d = *job->deadlines;
            std::string why;
            if (!job->answered && now - job->started >= d.firstByte) {
                why = "no answer within " + Seconds(d.firstByte) + " from " + RedactUrl(job->sent.url) + ": first byte";
            } else if (d.whole.count() > 0 && now - job->started >= d.whole) {
                why = "no answer within " + Seconds(d.whole) + " from " + RedactUrl(job->sent.url) + ": whole answer";
            } else if (job->answered && d.minBytesPerSecond > 0 && now - job->spanStart >= d.firstByte) {
                const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - job->spanStart);
                const std::uint64_t got = job->received - job->spanReceived;
                const auto wanted = static_cast<std::uint64_t>(d.minBytesPerSecond * span.count() / 1000);
                if (got < wanted)
                    why = "too slow an answer from " + RedactUrl(job->sent.url) + ": " + std::to_string(got) +
                          " bytes in " + Seconds(span) + ", under the least rate of " +
                          std::to_string(d.minBytesPerSecond) + " bytes a second";
                job->spanStart = now;
                job->spanReceived = job->received;
            }
            if (why.empty()) continue;
            curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &job->transfer->outcome.status);
            curl_multi_remove_handle(impl_->multi, job->easy);
            job->release();
            --running;
            fail(job, ErrorKind::Timeout, std::move(why));
        }
    };

    auto cancelAll = [&] {
        for (auto& job : jobs) {
            if (job->easy) {
                curl_multi_remove_handle(impl_->multi, job->easy);
                job->release();
                fail(job.get(), ErrorKind::Cancelled, Describe(job->sent) + ": cancelled");
            }
        }
        for (Job* job : queue) fail(job, ErrorKind::Cancelled, Describe(job->transfer->request) + ": cancelled");
        for (Job* job : waiting) fail(job, ErrorKind::Cancelled, Describe(job->sent) + ": cancelled");
        queue.clear();
        waiting.clear();
        running = 0;
    };

    while (running > 0 || !queue.empty() || !waiting.empty()) {
        if (isCancelled()) {
            cancelAll();
            break;
        }
        // Retries whose back-off is over go first.
        auto now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end() && running < parallel;) {
            if ((*it)->notBefore <= now) {
                Job* job = *it;
                it = waiting.erase(it);
                start(job);
            } else {
                ++it;
            }
        }
        while (running < parallel && !queue.empty()) {
            Job* job = queue.front();
            queue.pop_front();
            start(job);
        }
        if (running > 0) {
            int stillRunning = 0;
            curl_multi_perform(impl_->multi, &stillRunning);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Job* job = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
                finish(job, msg->data.result);
            }
            enforceDeadlines();
            if (running > 0) curl_multi_poll(impl_->multi, nullptr, 0, 100, nullptr);
        } else if (!waiting.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::string ProtectDotSegments(std::string_view encodedPath) {
    std::string out;
    out.reserve(encodedPath.size());
    std::size_t from = 0;
    while (true) {
        const std::size_t slash = encodedPath.find('/', from);
        const std::string_view segment =
            encodedPath.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
            for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
        } else {
            out.append(segment);
        }
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        from = slash + 1;
    }
    return out;
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            logs::AppendHexByte(out, u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string UriEncode(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            logs::AppendHexByte(out, c);
        }
    }
    return out;
}

}  // namespace vantorial::http
