/*
 * Fetches images named by URL under address checks. check parses the URL, limits it to http and
 * https, and takes the host's addresses from a literal, the test mapping or a name lookup; every
 * address must pass allowed. fetch_image pins the request to those addresses through rq.resolve
 * and the allow_connect hook, follows no redirect, and turns each http::Failure into FetchRefused
 * or a FetchFailed text. fetch_on_pool runs fetch_image on a pool of its own behind a waiting
 * limit. A mutex-guarded TestSwitch, copied once per call, can open loopback, map names to
 * addresses and shorten the limits.
 */
#include "orvane_anpr_server_app/fetch.hpp"

#include <pybind11/stl.h>

#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "bind/asgi/endpoint.hpp"
#include "bind/py_once.hpp"
#include "core/http.hpp"
#include "core/net_guard.hpp"
#include "core/text.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

// Test switch: off in a running server. Tests turn it on to reach a stand-in
// on the loopback interface by a made-up name, and to shorten the limits.
struct TestSwitch {
    // When true, loopback addresses pass allowed and a name in hosts is taken from the map instead
    // of being looked up.
    bool on = false;
    std::map<std::string, std::vector<std::string>> hosts;  // name -> addresses
    // nullopt keeps kFetchSeconds; max_bytes likewise keeps kMaxImageBytes.
    std::optional<double> seconds;
    std::optional<std::size_t> max_bytes;
};
std::mutex switch_mu;
TestSwitch test_switch;

// A copy, so that one fetch sees one setting even if _fetch_test_switch replaces it meanwhile; the
// lock is held only while copying.
TestSwitch snapshot() {
    std::lock_guard<std::mutex> lock(switch_mu);
    return test_switch;
}

bool is_loopback(const net::IpAddress &a) {
    static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a.family == AF_INET) return a.bytes[0] == 127;
    return std::equal(a.bytes.begin(), a.bytes.end(), v6_loopback);
}

bool allowed(const net::IpAddress &a, const TestSwitch &sw) {
    return net::is_global(a) || (sw.on && is_loopback(a));
}

// Milliseconds shown as seconds: 1500 gives "1.5", 30000 gives "30".
std::string seconds_text(long ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", ms / 1000.0);
    return buf;
}

// Whole multiples of 1 MiB read as MB: 20971520 gives "20 MB", 20000000 gives "20000000 bytes".
std::string mb(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MB"
                                      : std::to_string(bytes) + " bytes";
}

FetchFailed unsupported(const std::string &scheme) {
    return FetchFailed("Unsupported URL scheme '" + scheme + "': only http and https URLs are fetched");
}

struct Target {
    http::Address address;
    std::vector<net::IpAddress> ips;  // empty when the host is a literal
    net::IpAddress literal;
    bool is_literal = false;
};

// When parsing fails, the raw text picks the error: no "://" means no scheme, a scheme other than
// http or https is unsupported, and anything else is invalid, with the URL redacted. A literal is
// checked before the scheme, so a private literal under another scheme gets FetchRefused. A
// literal returns with ips empty.
Target check(const std::string &url, const TestSwitch &sw) {
    Target t;
    if (!http::parse_address(url, &t.address)) {
        auto sep = url.find("://");
        if (sep == std::string::npos)
            throw FetchFailed("URL has no scheme: only http and https URLs are fetched");
        std::string scheme = lower(url.substr(0, sep));
        if (scheme != "http" && scheme != "https") throw unsupported(scheme);
        throw FetchFailed("Invalid URL '" + http::redact(url) + "'");
    }
    const std::string &host = t.address.host;
    t.is_literal = net::parse_ip(host, &t.literal);
    if (t.is_literal && !allowed(t.literal, sw)) throw FetchRefused();
    const std::string &scheme = t.address.scheme;
    if (scheme != "http" && scheme != "https") throw unsupported(scheme);
    if (t.is_literal) return t;
    // The map is consulted only with the switch on; a name missing from it falls through to a real
    // lookup.
    auto mapped = sw.on ? sw.hosts.find(host) : sw.hosts.end();
    if (mapped != sw.hosts.end()) {
        for (const auto &text : mapped->second) {
            net::IpAddress a;
            if (net::parse_ip(text, &a)) t.ips.push_back(a);
        }
    } else {
        std::string error;
        t.ips = net::resolve(host, &error);
        if (t.ips.empty()) throw FetchFailed("Cannot resolve host '" + host + "': " + error);
    }
    // Reached when a test mapping holds no text that parses as an address.
    if (t.ips.empty()) throw FetchFailed("Cannot resolve host '" + host + "'");
    // Every address must pass: a name that also points inward is refused.
    for (const auto &a : t.ips)
        if (!allowed(a, sw)) throw FetchRefused();
    return t;
}

// Status 404 with reason "Not Found" gives "Client error '404 Not Found' for url '…'"; 600 and
// above give "Invalid status code".
std::string status_error(long status, const std::string &reason, const std::string &shown) {
    const char *kind = status < 200   ? "Informational response"
                       : status < 300 ? "Success"
                       : status < 400 ? "Redirect response"
                       : status < 500 ? "Client error"
                       : status < 600 ? "Server error"
                                      : "Invalid status code";
    std::string phrase = std::to_string(status);
    if (!reason.empty()) phrase += " " + reason;
    return std::string(kind) + " '" + phrase + "' for url '" + shown + "'";
}

}  // namespace

// Text only, with no lookup; an unparsable URL gives false. The prefix match also refuses a name
// such as "localhost.example".
bool refused_by_host_rules(const std::string &url) {
    http::Address a;
    if (!http::parse_address(url, &a)) return false;
    net::IpAddress ip;
    if (net::parse_ip(a.host, &ip)) return !net::is_global(ip);
    for (const char *prefix : {"localhost", "0.0.0.0", "metadata.google", "169.254.169.254"})
        if (a.host.rfind(prefix, 0) == 0) return true;
    return false;
}

// A literal is listed alone; otherwise the resolved addresses come in lookup order.
std::vector<std::string> check_fetch_url(const std::string &url) {
    Target t = check(url, snapshot());
    std::vector<std::string> out;
    if (t.is_literal) out.push_back(t.literal.text());
    for (const auto &a : t.ips) out.push_back(a.text());
    return out;
}

std::string fetch_image(const std::string &url) {
    const TestSwitch sw = snapshot();
    Target t = check(url, sw);
    const std::string shown = http::redact(url);
    const std::size_t cap = sw.max_bytes.value_or(kMaxImageBytes);
    // A switch value of 2.5 s gives 2500 ms; the same limit serves as both the connect and the
    // total timeout.
    const long limit_ms = sw.seconds ? static_cast<long>(*sw.seconds * 1000) : kFetchSeconds * 1000;

    http::Request rq;
    rq.url = url;
    rq.protocols = "http,https";
    rq.redirects = http::Redirects::none;
    rq.direct = true;
    rq.connect_timeout_ms = limit_ms;
    rq.total_timeout_ms = limit_ms;
    rq.idle_timeout_ms = 0;
    rq.max_body = cap;
    std::vector<net::IpAddress> approved = t.is_literal ? std::vector<net::IpAddress>{t.literal} : t.ips;
    if (!t.is_literal) {
        std::string pin = t.address.host + ":" + std::to_string(t.address.port) + ":";
        for (std::size_t i = 0; i < t.ips.size(); ++i) {
            if (i) pin += ",";
            pin += t.ips[i].family == AF_INET6 ? "[" + t.ips[i].text() + "]" : t.ips[i].text();
        }
        rq.resolve.push_back(pin);
    }
    // Second line of defence: the socket goes only to an approved address.
    rq.allow_connect = [&approved](const void *sa, std::size_t len) {
        net::IpAddress a;
        if (!net::from_sockaddr(sa, len, &a)) return false;
        for (const auto &b : approved)
            if (a.family == b.family && a.bytes == b.bytes) return true;
        return false;
    };
    // Stops before the body when the declared Content-Length exceeds cap; a length that strtoull
    // cannot read counts as 0 and passes.
    rq.on_start = [cap](long, const http::Headers &h) {
        auto length = h.get("content-length");
        return !(length && std::strtoull(length->c_str(), nullptr, 10) > cap);
    };

    http::Response r = http::perform(rq);
    // Checked first: a refused connection is reported as refused, not as a failure.
    if (r.failure == http::Failure::refused) throw FetchRefused();
    // An error answer reports its status whatever the size of its body.
    const bool success = r.status >= 200 && r.status < 300;
    // The size message appears only when there is no error status; with a status of 300 or more,
    // the status text is reported instead.
    if ((r.failure == http::Failure::too_large && r.status < 300) ||
        (r.failure == http::Failure::stopped && success))
        throw FetchFailed("Image at '" + shown + "' is larger than " + mb(cap));
    if (r.failure == http::Failure::too_large || r.failure == http::Failure::stopped)
        throw FetchFailed(status_error(r.status, r.reason, shown));
    if (r.failure == http::Failure::timeout)
        throw FetchFailed("Timed out fetching '" + shown + "' (limit " +
                          seconds_text(limit_ms) + " s)");
    if (r.failure == http::Failure::connect)
        throw FetchFailed("Cannot connect to '" + shown + "': " + r.error);
    if (!r.ok()) throw FetchFailed("Fetching '" + shown + "' failed: " + r.error);
    // With redirects off, a 3xx answer that arrives whole ends here as "Redirect response".
    if (r.status < 200 || r.status >= 300) throw FetchFailed(status_error(r.status, r.reason, shown));
    return std::move(r.body);
}

py::object fetch_on_pool(const std::string &url) {
    // A single queue is shared by every caller; admit turns away a fetch once kFetchWaiting are
    // waiting, and raise_busy answers it.
    static JobQueue waiting;
    if (!waiting.admit(1, kFetchWaiting))
        raise_busy("Server busy: " + std::to_string(waiting.waiting()) +
                   " image fetches are waiting (at most " + std::to_string(kFetchWaiting) +
                   "); retry later");
    // The eight-thread pool is made once, on the first fetch.
    py::object &pool = ov::bind::py_once([]() -> py::object {
        return py::module_::import("concurrent.futures")
            .attr("ThreadPoolExecutor")(kFetchWorkers, py::arg("thread_name_prefix") = "url-fetch");
    });
    // Runs on a pool thread: the GIL is released during the download and taken back to build the
    // bytes; a thrown FetchRefused or FetchFailed becomes the future's error.
    py::cpp_function job([url]() -> py::object {
        std::string body;
        {
            py::gil_scoped_release nogil;
            body = fetch_image(url);
        }
        return py::bytes(body);
    });
    return waiting.submit(pool, job);
}

void register_fetch(py::module_ &m) {
    // Python sees FetchRefused as a ValueError and FetchFailed as an OSError.
    py::register_exception<FetchRefused>(m, "FetchRefused", PyExc_ValueError);
    py::register_exception<FetchFailed>(m, "FetchFailed", PyExc_OSError);

    // The same fetch on the calling thread, with the GIL released while it blocks.
    m.def("_fetch_image", [](const std::string &url) {
        std::string body;
        {
            py::gil_scoped_release nogil;
            body = fetch_image(url);
        }
        return py::bytes(body);
    }, py::arg("url"),
          "The image at url, fetched under the server's rules (FetchRefused, FetchFailed).");

    m.def("_check_fetch_url", [](const std::string &url) {
        py::gil_scoped_release nogil;
        return check_fetch_url(url);
    }, py::arg("url"), "The addresses _fetch_image would connect to, without connecting.");

    // The whole switch is replaced, never merged. hosts None turns it off, yet seconds and
    // max_bytes still apply. Each host maps to one address string or a list of them.
    m.def("_fetch_test_switch", [](py::object hosts, py::object seconds, py::object max_bytes) {
        TestSwitch sw;
        sw.on = !hosts.is_none();
        if (sw.on) {
            for (auto item : py::reinterpret_borrow<py::dict>(hosts)) {
                std::vector<std::string> addrs;
                if (py::isinstance<py::str>(item.second)) addrs.push_back(item.second.cast<std::string>());
                else addrs = item.second.cast<std::vector<std::string>>();
                sw.hosts[item.first.cast<std::string>()] = addrs;
            }
        }
        if (!seconds.is_none()) sw.seconds = seconds.cast<double>();
        if (!max_bytes.is_none()) sw.max_bytes = max_bytes.cast<std::size_t>();
        std::lock_guard<std::mutex> lock(switch_mu);
        test_switch = sw;
    }, py::arg("hosts") = py::none(), py::arg("seconds") = py::none(),
          py::arg("max_bytes") = py::none(),
          "Tests only: names resolved to the given addresses, loopback addresses "
          "fetchable, shorter limits. Called without arguments it is off again.");
}

}  // namespace ov::server
