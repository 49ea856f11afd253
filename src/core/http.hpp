// A small HTTP client over libcurl. No Python: call it with the GIL released.
//
//   ov::http::Request rq;
//   rq.url = "http://127.0.0.1:8000/x.onnx";
//   rq.sink = [&](std::string_view piece) { out.write(piece); return true; };
//   ov::http::Response r = ov::http::perform(rq);
//   if (!r.ok()) ... r.error ...          // transport failure
//   else if (r.status != 200) ...         // the server said no
//
// Callbacks run on the calling thread; they must not throw.
// Transport failures (no connection, time-out, abort, body cut short, ...)
// come back in Response::failure / Response::error; an HTTP error status is
// not a failure, the caller reads Response::status.
//
// file:// addresses work too: a readable file answers status 200 with
// Content-Length and Last-Modified headers (HEAD included); a missing or
// unreadable file answers 404 with no body.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::http {

// Header list in arrival order; lookups ignore the case of names.
class Headers {
public:
    void add(std::string name, std::string value);
    // First value of `name`, or nullopt.
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>> &items() const { return items_; }
    void clear() { items_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

enum class Redirects {
    follow_all,  // follow http/https redirects (up to max_redirects)
    none,        // hand the 3xx answer back to the caller
    same_host,   // follow only while scheme, host and port stay the same
};

enum class Failure {
    none,
    connect,    // name lookup or connection failed
    timeout,    // connect, idle or whole-exchange time-out, or too slow
    aborted,    // the abort hook asked to stop
    truncated,  // body shorter than Content-Length, or connection dropped mid-body
    too_large,  // collected body would exceed max_body
    stopped,    // on_start or the sink returned false
    redirect,   // too many redirects, or a redirect the policy refuses
    refused,    // allow_connect said no to the peer address
    other,      // anything else libcurl reports (bad URL, TLS, protocol, ...)
};

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, or any other verb (sent as is)
    std::string url;
    Headers headers;  // extra request headers

    // Request body (POST and other verbs with a body). For multipart, build the
    // body yourself and put "multipart/form-data; boundary=..." here.
    std::string body;
    std::string content_type;

    long connect_timeout_ms = 10000;  // 0 = libcurl's default
    // Longest wait with no byte moving in either direction once connected
    // (the "time-out per read" of other clients). 0 = none.
    long idle_timeout_ms = 30000;
    long total_timeout_ms = 0;  // whole exchange, 0 = none
    // Least average rate once connected: fewer than min_rate bytes a second
    // (both directions together) over any window of rate_window_ms stops the
    // exchange as a time-out, so a server that trickles cannot hold it for
    // long. 0 = no such limit.
    long long min_rate = 0;
    long rate_window_ms = 0;

    Redirects redirects = Redirects::follow_all;
    int max_redirects = 20;

    // Schemes the transfer may use ("http,https" refuses file://).
    std::string protocols = "http,https,file";
    // Connect straight to the server, ignoring proxy settings.
    bool direct = false;
    // Pinned name lookups, "host:port:address[,address...]": the transfer
    // connects to these addresses and does no lookup of its own for them.
    std::vector<std::string> resolve;
    // Asked before every connection with the peer address (sockaddr and its
    // length); false refuses the connection.
    std::function<bool(const void *addr, std::size_t len)> allow_connect;

    // Collected body cap (ignored when a sink is given).
    std::size_t max_body = static_cast<std::size_t>(-1);

    // Called once, before the first body byte of the final answer (or at the end
    // when there is no body), with its status and headers. false = stop.
    std::function<bool(long status, const Headers &headers)> on_start;

    // When set, the body is streamed here in pieces of at most 8192 bytes
    // instead of being collected into Response::body. false = stop.
    std::function<bool(std::string_view piece)> sink;

    // Polled about every 100 ms, also while data is flowing: true = abort now.
    // Python callers: use bind::SignalWatch (bind/transfer.hpp) so Ctrl-C works.
    std::function<bool()> should_abort;

    // Progress after every piece: bytes received so far, Content-Length or -1.
    std::function<void(long long received, long long total)> on_progress;
};

struct Response {
    Failure failure = Failure::none;
    std::string error;  // readable reason when failure != none
    bool ok() const { return failure == Failure::none; }

    // How far the exchange came, whatever its failure: a connection was made
    // (secure channel included) and the request went out; the status line of
    // an answer to the final request arrived (redirects followed count as
    // requests of their own).
    bool connected = false;
    bool answered = false;

    long status = 0;     // of the final answer (0 if none arrived)
    std::string reason;  // its reason phrase ("Not Found"), may be empty
    Headers headers;  // of the final answer
    std::string body;  // when no sink was given
    std::string url;   // final address after redirects
    long long content_length = -1;  // announced length, -1 unknown
    long long received = 0;         // body bytes received
};

Response perform(const Request &request);

// Shorthands.
Response head(const std::string &url, long timeout_ms = 10000);
Response get(const std::string &url, long timeout_ms = 30000);

// Text of a Failure value ("timeout", "truncated", ...).
const char *failure_name(Failure f);

// Lower-case scheme and host of an absolute address; false when it has none.
bool split_address(const std::string &url, std::string *scheme, std::string *host);

// Parts of an absolute http(s) address as libcurl reads it.
struct Address {
    std::string scheme;    // lower case
    std::string host;      // lower case, IPv6 without brackets, zone id kept
    int port = 0;          // explicit or the scheme's default
};
// false when libcurl cannot read url as an absolute address with a host.
bool parse_address(const std::string &url, Address *out);

// The address without user information, query or fragment, for messages
// and logs: "https://host:8443/path/img.jpg".
std::string redact(const std::string &url);

// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace ov::http
