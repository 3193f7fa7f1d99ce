// The one HTTP layer of the program, on libcurl.
//
// - Certificates are always verified (peer and host name); a CA file may be named
//   for test servers with their own authority.
// - Every request has deadlines (Deadlines): to connect, to the answer's first
//   byte, to its end, and a least rate for an object's body; one that overruns
//   ends with ErrorKind::Timeout and a message naming the address and the phase
//   ("no answer within 30 s from http://host/x: first byte"). A request that
//   failed to connect or got a 5xx answer is sent once more after a short
//   back-off (only while nothing has reached its sink); a timed-out one is not.
// - A cancel check is asked from curl's progress callback and between steps; a
//   cancelled transfer ends with ErrorKind::Cancelled.
// - A batch of transfers runs through the multi interface, N at a time, each body
//   going to its own sink, each with its own outcome.
// - A 2xx body goes to the caller's sink, piece by piece, so a large object is
//   never held in memory; the body of any other answer is kept (at most 64 KiB) in
//   the outcome so that the caller can read the service's error document.
//
// - The path goes out exactly as given (no dot segments removed); a header
//   value or a URL holding a control character is refused before anything is
//   sent (ErrorKind::Refused), so that no value from a service's answer (a
//   token, a storage address) can add a header or a request line.
//
// Nothing here writes a log. Messages name the method and the URL with userinfo
// and signing parameters removed; header values (Authorization) never appear.
#pragma once

#include "logs/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::http {

struct Header {
    std::string name;   // as sent; answers' names are lower-case
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    //! Sent from memory as the request body when not empty (a POST's document);
    //! never written anywhere else and never part of a message.
    std::string body;
    //! An object's body, of any size: Options::bodyDeadlines apply instead of
    //! Options::deadlines.
    bool objectBody = false;
};

//! How long one attempt of a request may take.
struct Deadlines {
    std::chrono::milliseconds connect{10000};  //!< to a connected socket (TLS included)
    //! From the request's end (its start, or the last bytes of its body sent) to
    //! the answer's first line ...
    std::chrono::milliseconds firstByte{30000};
    std::chrono::milliseconds whole{120000};  //!< ... and to the answer's end; 0: none
    //! Once the answer has begun, at least this many bytes a second in every
    //! span of `firstByte` length; 0: none.
    std::uint64_t minBytesPerSecond = 0;
};

//! The kinds of request, each with its own defaults.
enum class Pace {
    Short,  // listings, authentication, the update check: connect 10 s, first byte 30 s, whole 120 s
    Body,   // an object's body: connect 10 s, first byte 30 s, no whole deadline, 1024 bytes/s at least
    Query,  // a ClickHouse statement, silent until it ends: connect 10 s, first byte and whole 120 s
};

//! The deadlines of `pace`: its defaults, with these environment variables
//! applied when set (seconds, decimals allowed): VANTORIAL_HTTP_CONNECT_TIMEOUT,
//! VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT (Short, Body), VANTORIAL_HTTP_TIMEOUT (whole
//! answer of Short; 0 none), VANTORIAL_HTTP_MIN_RATE (bytes a second of Body; 0
//! none), VANTORIAL_CLICKHOUSE_TIMEOUT (first byte and whole of Query). Throws
//! Error naming the variable and its value when one is not a number in range.
Deadlines DeadlinesFor(Pace pace);

//! Receives a 2xx body piece by piece. Returning false stops the transfer
//! (ErrorKind::Sink); the sink keeps its own reason for the caller.
using Sink = std::function<bool(const char* data, std::size_t size)>;

enum class ErrorKind {
    None,       // the exchange completed; look at `status`
    Connect,    // no connection: host not resolved, connection refused or lost
    Tls,        // the TLS handshake or the certificate check failed
    Cancelled,  // the cancel check said so
    Sink,       // the sink refused the body
    Timeout,    // a deadline passed: connect, first byte, whole answer or least rate
    Refused,    // not sent: a header value or the URL holds a control character
    Other,      // any other transfer failure
};

struct Outcome {
    ErrorKind kind = ErrorKind::None;
    std::string message;               // for kind != None: method, URL and curl's reason
    long status = 0;                   // HTTP status of the last answer, 0 when none came
    std::vector<Header> headers;       // of the last answer, names lower-case
    std::string errorBody;             // body of a non-2xx answer, at most 64 KiB
    std::uint64_t bodyBytes = 0;       // bytes given to the sink
    int attempts = 0;

    bool ok() const { return kind == ErrorKind::None && status >= 200 && status < 300; }
    //! The value of the first answer header of that (lower-case) name, or empty.
    std::string header(std::string_view lowerName) const;
};

struct Options {
    std::string caFile;                       // empty: the system's authorities
    Deadlines deadlines = DeadlinesFor(Pace::Short);     // of every request but ...
    Deadlines bodyDeadlines = DeadlinesFor(Pace::Body);  // ... those with Request::objectBody
    int retries = 1;                          // extra attempts on connection errors and 5xx
    long backoffMilliseconds = 500;           // wait before a retry
    std::function<bool()> cancelled;          // asked often; true ends every running transfer
};

//! One transfer of a batch. `prepare`, when set, is called right before each
//! attempt with the request to complete (a signer adds its date and signature
//! there, so a request waiting in a long queue or retried is signed fresh).
struct Transfer {
    Request request;
    std::function<void(Request&)> prepare;
    Sink sink;
    Outcome outcome;   // filled by run()
};

class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    //! One request, its 2xx body into `sink`.
    Outcome fetch(const Request& request, const Sink& sink,
                  const std::function<void(Request&)>& prepare = {});

    //! One request whose 2xx body is collected into `body`; a body larger than
    //! `cap` ends the transfer with ErrorKind::Sink and a message saying so.
    Outcome fetchSmall(const Request& request, std::string& body, std::size_t cap = kSmallBodyCap,
                       const std::function<void(Request&)>& prepare = {});

    //! Runs every transfer, at most `parallel` at once, and fills each outcome.
    //! Connections are reused between transfers to the same host.
    void run(std::span<Transfer> transfers, int parallel);

    const Options& options() const { return options_; }
    //! Replaces the cancel check; not while a request runs.
    void setCancelCheck(std::function<bool()> cancelled) { options_.cancelled = std::move(cancelled); }

    static constexpr std::size_t kSmallBodyCap = 16u << 20;

private:
    struct Impl;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

//! The URL as it may appear in a message: userinfo dropped, the values of signing
//! parameters (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token, Signature,
//! AWSAccessKeyId) replaced by "...".
std::string RedactUrl(std::string_view url);

//! RFC 3986 encoding: bytes outside A-Z a-z 0-9 - _ . ~ become %XX (upper-case hex);
//! '/' is kept when `keepSlash`.
std::string UriEncode(std::string_view text, bool keepSlash);

//! An encoded path (or one encoded segment) with every segment made of dots
//! alone written as %2E per dot: "a/../b" -> "a/%2E%2E/b", so that no client,
//! proxy or server takes a remote name's "." or ".." for a step in the path.
std::string ProtectDotSegments(std::string_view encodedPath);

//! Whether `text` holds a control character (below 0x20, or 0x7F).
bool HasControl(std::string_view text);

//! `text` for a message: control characters as \xHH, so that a name from a
//! service's answer cannot break a message's line or steer a terminal.
std::string Printable(std::string_view text);

}  // namespace vantorial::http
