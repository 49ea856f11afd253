/*
 * Runs one HTTP or file: transfer with libcurl, driving an easy handle through a multi handle so
 * that abort, idle and minimum-rate checks run between polls. perform builds a State that it
 * shares with the header, write, progress, socket and prereq callbacks. Each hop resets the
 * per-hop fields, and a callback records its own reason to stop through halt before it returns an
 * error to libcurl. Redirects are either left to libcurl (follow_all) or followed by hand under a
 * same-origin rule, which loops back with the new address. Helpers parse, redact and classify
 * addresses.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace ov::http {
namespace {

using Clock = std::chrono::steady_clock;
// Largest slice handed to the sink at once: a 20000-byte write is delivered as 8192, 8192 and 3616
// bytes.
constexpr std::size_t kPiece = 8192;
// Throttles the abort hook and bounds each multi poll wait, so the checks run about every 100 ms
// even when no data moves.
constexpr auto kPollEvery = std::chrono::milliseconds(100);

// ASCII-only case-insensitive comparison, used for header names and the "file:" prefix; bytes
// outside A–Z must match exactly.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// Strips spaces and tabs in front, and also CR and LF at the end, so the value part of "Name:
// v\r\n" becomes "v".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl's global setup runs once per process, even when several threads call perform at the same
// time.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_file_url(std::string_view url) {
    return url.size() >= 5 && iequal(url.substr(0, 5), "file:");
}

// Only these codes are treated as redirects; 300 and 304 count as final answers.
bool is_redirect_status(long s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// scheme://host:port of an address, for the same-host redirect policy.
std::string origin_of(const std::string &url) {
    CURLU *u = curl_url();
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        if (scheme && host) {
            out = std::string(scheme) + "://" + host + ":" + (port ? port : "");
            for (auto &c : out)
                if (c >= 'A' && c <= 'Z') c += 32;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// Per-transfer state shared with libcurl's callbacks.
struct State {
    // Both point at perform's own request and response, which stay alive until the transfer ends.
    const Request *rq = nullptr;
    Response *resp = nullptr;
    CURL *easy = nullptr;
    // file: transfers have no status line, so reset_hop supplies 200 OK for them.
    bool file_scheme = false;

    // current hop
    long hop_status = 0;
    std::string hop_reason;
    Headers hop_headers;
    bool discarding = false;   // body of a redirect we follow
    bool body_seen = false;    // first write of this hop handled
    bool started = false;      // on_start called

    // our own reason to stop, when a callback stopped the transfer
    Failure stop = Failure::none;
    std::string stop_text;

    // Set just before a request goes out (at once for file: or an older libcurl); idle and rate
    // limits are not checked before that, so connecting is bounded only by connect_timeout_ms.
    bool connected = false;
    bool answered = false;  // a final (non-1xx) status line of the current request
    Clock::time_point last_activity;
    Clock::time_point last_poll;
    // Counters of the current request as last seen, used to work out how much each progress call
    // adds to `moved`.
    curl_off_t last_dl = 0, last_ul = 0;
    curl_off_t moved = 0;            // bytes moved either way, all requests together
    Clock::time_point window_start;  // of the current rate window
    curl_off_t window_bytes = 0;     // `moved` when it began

    // Called at each new status line, so an interim 1xx or a redirect answer leaves no headers
    // behind for the final one.
    void reset_hop() {
        hop_status = file_scheme ? 200 : 0;
        hop_reason = file_scheme ? "OK" : "";
        hop_headers.clear();
        discarding = false;
        body_seen = false;
    }

    // Only the first reason is kept, so later failures caused by the stop itself cannot overwrite
    // it.
    void halt(Failure f, std::string text) {
        if (stop == Failure::none) {
            stop = f;
            stop_text = std::move(text);
        }
    }

    // Abort hook, at most every kPollEvery. Returns false to stop.
    bool poll(bool force = false) {
        // With force set, as the multi loop calls it after each wait, the throttle is skipped so
        // the hook still runs when no callback fires.
        auto now = Clock::now();
        if (!force && now - last_poll < kPollEvery) return true;
        last_poll = now;
        if (rq->should_abort && rq->should_abort()) {
            halt(Failure::aborted, "Transfer aborted");
            return false;
        }
        return true;
    }

    // Measured from last_activity, which body writes, progress with moved bytes and the start of
    // each request update. With a 30000 ms limit, 30000 ms without any of these halts the
    // transfer.
    bool idle_expired() {
        if (!connected || rq->idle_timeout_ms <= 0) return false;
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                          last_activity);
        if (idle.count() >= rq->idle_timeout_ms) {
            halt(Failure::timeout, "Read timed out after " +
                                       std::to_string(rq->idle_timeout_ms) + " ms");
            return true;
        }
        return false;
    }

    // The least-rate rule, once a window has passed.
    bool too_slow() {
        // The rate is judged once per window. With min_rate 1000 and a 5000 ms window, a window
        // that ends after 5200 ms with 4000 bytes fails because 4000*1000 < 1000*5200. A window
        // that passes starts a fresh one at the current count.
        if (!connected || rq->min_rate <= 0 || rq->rate_window_ms <= 0) return false;
        const auto now = Clock::now();
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count();
        if (spent < rq->rate_window_ms) return false;
        const long long bytes = static_cast<long long>(moved - window_bytes);
        if (bytes * 1000 < rq->min_rate * spent) {
            halt(Failure::timeout, "Transfer too slow: " + std::to_string(bytes) + " bytes in " +
                                       std::to_string(spent) + " ms, less than " +
                                       std::to_string(rq->min_rate) + " bytes a second");
            return true;
        }
        window_start = now;
        window_bytes = moved;
        return false;
    }

    void start_window() {
        window_start = Clock::now();
        window_bytes = moved;
    }

    // Hands the answer's head to on_start at most once per transfer and copies it into resp; a
    // false from on_start stops the transfer.
    bool call_start() {
        if (started) return true;
        started = true;
        resp->status = hop_status;
        resp->reason = hop_reason;
        resp->headers = hop_headers;
        if (rq->on_start && !rq->on_start(hop_status, hop_headers)) {
            halt(Failure::stopped, "Stopped by the receiver");
            return false;
        }
        return true;
    }
};

// libcurl calls this for each header line of every response, interim and redirect ones included. A
// status line opens a new hop; any other line with a name before its colon is added to that hop.
// Returning the full size lets the transfer go on.
size_t on_header(char *data, size_t size, size_t n, void *user) {
    auto *st = static_cast<State *>(user);
    std::string_view line(data, size * n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        st->reset_hop();
        // "HTTP/1.1 404 Not Found"
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            // The three characters after the first space are read as the code, so "HTTP/2 200"
            // gives 200, and a status line without a reason phrase still parses.
            st->hop_status = std::atol(std::string(rest.substr(0, 3)).c_str());
            // answered marks only final statuses; a 100 or 103 leaves it unchanged.
            if (st->hop_status >= 200) st->answered = true;
            auto sp2 = rest.find(' ');
            if (sp2 != std::string_view::npos) st->hop_reason = std::string(trim(rest.substr(sp2 + 1)));
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        st->hop_headers.add(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

// Receives body data of the current hop. The first write of a hop decides whether it is a redirect
// with a Location under a policy other than none; such a body is dropped. Otherwise the head goes
// to on_start first. Returning 0 makes libcurl fail with a write error, after halt has recorded
// why.
size_t on_write(char *data, size_t size, size_t n, void *user) {
    auto *st = static_cast<State *>(user);
    const size_t total = size * n;
    st->last_activity = Clock::now();
    if (!st->body_seen) {
        st->body_seen = true;
        st->discarding = st->rq->redirects != Redirects::none &&
                         is_redirect_status(st->hop_status) && st->hop_headers.has("location");
        if (!st->discarding && !st->call_start()) return 0;
    }
    if (st->discarding) return total;
    const Request &rq = *st->rq;
    Response &resp = *st->resp;
    if (rq.sink) {
        for (size_t off = 0; off < total; off += kPiece) {
            size_t len = std::min(kPiece, total - off);
            if (!rq.sink(std::string_view(data + off, len))) {
                st->halt(Failure::stopped, "Stopped by the receiver");
                return 0;
            }
            resp.received += static_cast<long long>(len);
        }
    } else {
        // Without a sink, the body is kept in memory up to max_body bytes in all, and a write that
        // would exceed the limit is refused whole.
        if (resp.body.size() + total > rq.max_body) {
            st->halt(Failure::too_large,
                     "Response body larger than " + std::to_string(rq.max_body) + " bytes");
            return 0;
        }
        resp.body.append(data, total);
        resp.received += static_cast<long long>(total);
    }
    // cl is -1 while the length is unknown.
    if (rq.on_progress) {
        curl_off_t cl = -1;
        curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        rq.on_progress(resp.received, cl);
    }
    // Body writes also run the throttled abort hook, so a fast stream notices should_abort without
    // waiting for a progress call.
    if (!st->poll()) return 0;
    return total;
}

// Progress callback that adds the bytes moved since its last call and counts that as activity,
// then runs the abort, idle and rate checks. A non-zero return aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_xfer(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto *st = static_cast<State *>(user);
    // When a new request restarts the counters, a drop from 5000 to 1200 counts as 1200 new bytes,
    // not a negative amount.
    if (dlnow != st->last_dl || ulnow != st->last_ul) {
        // The counters start again at 0 for each request of a redirect.
        st->moved += (dlnow >= st->last_dl ? dlnow - st->last_dl : dlnow) +
                     (ulnow >= st->last_ul ? ulnow - st->last_ul : ulnow);
        st->last_dl = dlnow;
        st->last_ul = ulnow;
        st->last_activity = Clock::now();
    }
    if (!st->poll()) return 1;
    if (st->idle_expired() || st->too_slow()) return 1;
    return 0;
}

// Lets the caller veto each resolved address before a socket exists. libcurl sees a refused
// address as a failed connect, while halt keeps the real reason.
curl_socket_t on_open_socket(void *user, curlsocktype, struct curl_sockaddr *a) {
    auto *st = static_cast<State *>(user);
    if (st->rq->allow_connect && !st->rq->allow_connect(&a->addr, a->addrlen)) {
        st->halt(Failure::refused, "Connection to this address refused");
        return CURL_SOCKET_BAD;
    }
    return ::socket(a->family, a->socktype, a->protocol);
}

#if LIBCURL_VERSION_NUM >= 0x075000
// Runs just before each request is sent, including each redirect libcurl follows itself. From here
// on the idle and rate limits apply, and the first rate window starts.
int on_prereq(void *user, char *, char *, int, int) {
    auto *st = static_cast<State *>(user);
    st->connected = true;
    st->answered = false;  // a new request (also one of a followed redirect)
    st->last_activity = Clock::now();
    st->start_window();
    return CURL_PREREQFUNC_OK;
}
#endif

// Maps libcurl's result to a Failure when halt has not already given a reason. A receive error
// counts as truncated only once some body has arrived. Too many redirects, or an unsupported
// protocol, counts as a redirect failure only when the last hop was a 3xx and no body was
// received.
Failure classify(CURLcode rc, const State &st) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Failure::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_PARTIAL_FILE:
            return Failure::truncated;
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return st.resp->received > 0 ? Failure::truncated : Failure::other;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return st.resp->received == 0 && st.hop_status >= 300 && st.hop_status < 400
                       ? Failure::redirect
                       : Failure::other;
        case CURLE_ABORTED_BY_CALLBACK:
            return Failure::aborted;
        default:
            return Failure::other;
    }
}

// These deleters let unique_ptr free libcurl handles and lists on every return path of perform.
struct EasyDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// Runs one hop on `easy` with the multi loop; returns libcurl's result code.
CURLcode run_hop(CURLM *multi, CURL *easy, State &st) {
    // The handle is added for this hop and removed at its end, so perform can reset and reuse it
    // for the next hop.
    curl_multi_add_handle(multi, easy);
    CURLcode rc = CURLE_OK;
    int running = 1;
    while (true) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            st.halt(Failure::other, curl_multi_strerror(mc));
            // A multi error is reported as a callback abort; perform then finds st.stop set and
            // returns that failure.
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (!running) {
            int left = 0;
            // Only the DONE message for this handle sets rc.
            while (CURLMsg *msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
            break;
        }
        // A callback has already halted, so the loop stops now instead of waiting for libcurl to
        // wind down.
        if (st.stop != Failure::none) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Waits up to 100 ms for socket activity and then runs the checks even if no callback
        // fired, so a silent server still meets the idle and rate limits.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollEvery.count()), nullptr);
        if (!st.poll(true) || st.idle_expired() || st.too_slow()) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return rc;
}

}  // namespace

// Duplicate names are kept in order, and get returns the first match.
void Headers::add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
}

// Case-insensitive lookup by name, scanning the headers in the order they were added.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto &[k, v] : items_)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

const char *failure_name(Failure f) {
    switch (f) {
        case Failure::none: return "none";
        case Failure::connect: return "connect";
        case Failure::timeout: return "timeout";
        case Failure::aborted: return "aborted";
        case Failure::truncated: return "truncated";
        case Failure::too_large: return "too_large";
        case Failure::stopped: return "stopped";
        case Failure::redirect: return "redirect";
        case Failure::refused: return "refused";
        case Failure::other: return "other";
    }
    // Reached only for a value outside the listed enumerators.
    return "other";
}

// Runs the request to completion in the calling thread, one hop per pass of the loop: the easy
// handle is reset, fully configured and run. A stop recorded by a callback wins over libcurl's
// code, a missing file: becomes a 404, and other libcurl errors are classified. After the loop,
// on_start gets the head if no body triggered it, and a body shorter than its Content-Length is
// flagged truncated.
Response perform(const Request &rq) {
    global_init();
    Response resp;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        resp.failure = Failure::other;
        resp.error = "Cannot start the HTTP client";
        return resp;
    }
    CURL *e = easy.get();
    // libcurl writes a readable message here; it is cleared before each hop so an old message is
    // never reported.
    char errbuf[CURL_ERROR_SIZE];

    State st;
    st.rq = &rq;
    st.resp = &resp;
    st.easy = e;
    st.last_poll = Clock::now();

    // Requests headers: the caller's, the body type, and no 100-continue pause.
    std::unique_ptr<curl_slist, ListDeleter> list;
    // curl_slist_append returns the head of the list, which for an empty list is the new node, so
    // ownership is taken back after each call.
    auto append = [&](const std::string &line) {
        list.reset(curl_slist_append(list.release(), line.c_str()));
    };
    for (const auto &[k, v] : rq.headers.items()) append(k + ": " + v);
    // rq.resolve entries are passed to CURLOPT_RESOLVE, which pins names to addresses for this
    // handle.
    std::unique_ptr<curl_slist, ListDeleter> pinned;
    for (const auto &entry : rq.resolve)
        pinned.reset(curl_slist_append(pinned.release(), entry.c_str()));
    if (!rq.content_type.empty()) append("Content-Type: " + rq.content_type);
    append("Expect:");

    // Loopback never goes through a proxy.
    std::string noproxy = "127.0.0.1,localhost,::1";
    for (const char *var : {"no_proxy", "NO_PROXY"}) {
        if (const char *v = std::getenv(var); v && *v) {
            noproxy = std::string(v) + "," + noproxy;
            break;
        }
    }

    std::string url = rq.url;
    std::string method = rq.method;
    // POST always sends its body, even an empty one; other methods besides GET and HEAD send one
    // only when it is non-empty.
    bool send_body = method == "POST" || !rq.body.empty();
    int hops = 0;

    while (true) {
        // A reset clears every option, callbacks included, so all of them are set again below for
        // each hop.
        curl_easy_reset(e);
        errbuf[0] = 0;
        st.file_scheme = is_file_url(url);
        st.reset_hop();
        // file: transfers have no request phase, so they count as connected and answered at once.
        st.connected = st.file_scheme;
        st.answered = st.file_scheme;
        st.last_activity = Clock::now();
        st.last_dl = st.last_ul = 0;
        st.start_window();

        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which matters when several threads
        // run transfers.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, rq.protocols.c_str());
        // Redirects libcurl follows itself may only lead to http or https, whatever rq.protocols
        // allows for the first address.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // direct turns any proxy off; otherwise a proxy from the environment applies, except to
        // hosts in the no-proxy list.
        if (rq.direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
        else curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
        if (pinned) curl_easy_setopt(e, CURLOPT_RESOLVE, pinned.get());
        if (rq.allow_connect) {
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
        }
        if (rq.connect_timeout_ms > 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, rq.connect_timeout_ms);
        if (rq.total_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, rq.total_timeout_ms);
        // Only follow_all hands redirects to libcurl; same_host is followed by the loop below, and
        // none is not followed at all.
        if (rq.redirects == Redirects::follow_all) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(rq.max_redirects));
        }
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (method == "POST") {
                curl_easy_setopt(e, CURLOPT_POST, 1L);
            } else {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
            // POSTFIELDS points into rq.body without copying it, so the request must outlive the
            // transfer, which holds because perform keeps it by reference throughout.
            if (send_body) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(rq.body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.data());
            }
        }
        if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_xfer);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st);
#if LIBCURL_VERSION_NUM >= 0x075000
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &st);
#else
        // With no prereq hook, the idle and rate limits apply from the start of each hop.
        st.connected = true;
#endif

        CURLcode rc = run_hop(multi.get(), e, st);

        char *eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        // After libcurl's own redirects, the effective address is the last one requested.
        resp.url = eff ? eff : url;
        curl_off_t cl = -1;
        curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        resp.content_length = cl;
        resp.connected = st.connected;
        resp.answered = st.answered;

        // A callback's reason wins over libcurl's code, which would only report an aborted or
        // failed write.
        if (st.stop != Failure::none) {
            resp.failure = st.stop;
            resp.error = st.stop_text;
            resp.status = st.hop_status;
            resp.reason = st.hop_reason;
            resp.headers = st.hop_headers;
            return resp;
        }
        // A file: address whose file cannot be read is reported as a 404 answer rather than as a
        // failure.
        if (rc == CURLE_FILE_COULDNT_READ_FILE && st.file_scheme) {
            resp.status = 404;
            resp.reason = "Not Found";
            resp.headers.clear();
            return resp;
        }
        if (rc != CURLE_OK) {
            resp.failure = classify(rc, st);
            resp.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
            if (resp.failure == Failure::truncated && !errbuf[0])
                resp.error = "Connection closed before the whole body arrived";
            resp.status = st.hop_status;
            resp.reason = st.hop_reason;
            resp.headers = st.hop_headers;
            return resp;
        }

        // Same-host policy: follow by hand.
        if (rq.redirects == Redirects::same_host && is_redirect_status(st.hop_status)) {
            // libcurl gives the Location target already resolved against the current address; null
            // means there is nothing to follow.
            char *next = nullptr;
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
            if (next) {
                std::string target = next;
                // Any difference in scheme, host or port refuses the redirect, for example http to
                // https on the same host; a target that cannot be parsed gives an empty origin and
                // is refused too.
                if (origin_of(target) != origin_of(url) || origin_of(target).empty()) {
                    resp.failure = Failure::redirect;
                    resp.error = "Redirect to another host refused: " + target;
                    resp.status = st.hop_status;
                    resp.reason = st.hop_reason;
                    resp.headers = st.hop_headers;
                    return resp;
                }
                // With max_redirects 3, the fourth redirect is refused.
                if (++hops > rq.max_redirects) {
                    resp.failure = Failure::redirect;
                    resp.error = "Maximum (" + std::to_string(rq.max_redirects) +
                                 ") redirects followed";
                    resp.status = st.hop_status;
                    resp.reason = st.hop_reason;
                    resp.headers = st.hop_headers;
                    return resp;
                }
                // A 303, or a 301 or 302 after a POST, turns the next request into a GET without a
                // body; a HEAD stays a HEAD.
                if (st.hop_status == 303 ||
                    ((st.hop_status == 301 || st.hop_status == 302) && method == "POST")) {
                    if (method != "HEAD") method = "GET";
                    send_body = false;
                }
                url = target;
                continue;
            }
        }
        break;
    }

    const long long cl = resp.content_length;
    // No write reached on_write (a HEAD or an empty body, for example), so the head of the final
    // hop goes to on_start here.
    if (!st.started) {
        // No body: hand over the answer's head now.
        st.body_seen = true;
        if (!st.call_start()) {
            resp.failure = st.stop;
            resp.error = st.stop_text;
            return resp;
        }
    }
    resp.status = st.hop_status;
    resp.reason = st.hop_reason;
    resp.headers = st.hop_headers;
    // A known length that the body did not reach means the body was truncated; HEAD, 204 and 304
    // answers carry a length without a body.
    if (method != "HEAD" && cl >= 0 && resp.received < cl && resp.status != 204 &&
        resp.status != 304) {
        resp.failure = Failure::truncated;
        resp.error = "Body cut short: " + std::to_string(resp.received) + " of " +
                     std::to_string(cl) + " bytes";
    }
    return resp;
}

// One limit serves both connecting and idle time, and no total limit is set here.
Response head(const std::string &url, long timeout_ms) {
    Request rq;
    rq.method = "HEAD";
    rq.url = url;
    rq.connect_timeout_ms = timeout_ms;
    rq.idle_timeout_ms = timeout_ms;
    return perform(rq);
}

Response get(const std::string &url, long timeout_ms) {
    Request rq;
    rq.url = url;
    rq.connect_timeout_ms = timeout_ms;
    rq.idle_timeout_ms = timeout_ms;
    return perform(rq);
}

// Gives the lowercased scheme and host. It returns false, leaving both outputs untouched, when
// libcurl cannot parse the address or lacks either part.
bool split_address(const std::string &url, std::string *scheme, std::string *host) {
    CURLU *u = curl_url();
    bool ok = false;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *s = nullptr, *h = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && s && h) {
            *scheme = s;
            *host = h;
            for (auto *t : {scheme, host})
                for (auto &c : *t)
                    if (c >= 'A' && c <= 'Z') c += 32;
            ok = true;
        }
        curl_free(s);
        curl_free(h);
    }
    curl_url_cleanup(u);
    return ok;
}

bool parse_address(const std::string &url, Address *out) {
    CURLU *u = curl_url();
    bool ok = false;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *s = nullptr, *h = nullptr, *p = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && s && h && *h) {
            out->scheme = s;
            out->host = h;
            for (auto *t : {&out->scheme, &out->host})
                for (auto &c : *t)
                    if (c >= 'A' && c <= 'Z') c += 32;
            if (out->host.size() >= 2 && out->host.front() == '[' && out->host.back() == ']')
                out->host = out->host.substr(1, out->host.size() - 2);
            // libcurl keeps an IPv6 zone apart from the host.
            char *zone = nullptr;
            if (curl_url_get(u, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK && zone && *zone)
                out->host += std::string("%") + zone;
            curl_free(zone);
            out->port = 0;
            if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p)
                out->port = std::atoi(p);
            ok = true;
        }
        curl_free(s);
        curl_free(h);
        curl_free(p);
    }
    curl_url_cleanup(u);
    return ok;
}

std::string redact(const std::string &url) {
    CURLU *u = curl_url();
    std::string out;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
        curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
        curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
        char *full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
        curl_free(full);
    } else {
        // Not an address libcurl reads: drop everything up to the last '@'
        // (user information may itself hold '?', '#' or '/'), then any query
        // or fragment.
        std::string_view v(url);
        std::string head;
        auto at = v.rfind('@');
        if (at != std::string_view::npos) {
            auto start = v.find("//");
            if (start != std::string_view::npos && start < at) head = std::string(v.substr(0, start + 2));
            v = v.substr(at + 1);
        }
        auto cut = v.find_first_of("?#");
        if (cut != std::string_view::npos) v = v.substr(0, cut);
        out = head + std::string(v);
    }
    curl_url_cleanup(u);
    return out;
}

// Accepts localhost, ::1 with or without brackets, and dotted 127.a.b.c with four non-empty parts
// of at most three digits each; "127.1" and "127.0.0.1." are rejected.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.x.y.z in dotted decimal
    if (host.substr(0, 4) != "127.") return false;
    int dots = 0, digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

}  // namespace ov::http
