// The server's fetcher of images named by URL, shared by the URL routes and
// the tool server: http and https only, every address of the host globally
// routable, the connection made to the addresses that were checked (no second
// lookup), no redirect followed, at most kMaxImageBytes read, kFetchSeconds
// for the whole exchange. Error texts carry the URL without its user
// information, query or fragment.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "bind/base64_image.hpp"

namespace ov::server {
namespace py = pybind11;

inline constexpr std::size_t kMaxImageBytes = bind::kMaxImageBytes;  // "20 MB"
inline constexpr long kFetchSeconds = 30;
inline constexpr const char *kPrivateRefusal =
    "URLs pointing to private/internal networks are not allowed";

// The URL names an address the server does not fetch from.
struct FetchRefused : std::runtime_error {
    FetchRefused() : std::runtime_error(kPrivateRefusal) {}
};
// The download failed; what() is safe to show and log.
struct FetchFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The older host rules of POST /api/anpr/url, pure text: true when the host
// is an address literal that is not globally routable, or a name beginning
// with "localhost", "0.0.0.0", "metadata.google" or "169.254.169.254".
bool refused_by_host_rules(const std::string &url);

// The checks of fetch_image without connecting: the addresses it would
// connect to. Throws FetchRefused or FetchFailed. Blocks (name lookup).
std::vector<std::string> check_fetch_url(const std::string &url);

// The body of a GET of url. Throws FetchRefused or FetchFailed. Blocks: call
// it with the GIL released.
std::string fetch_image(const std::string &url);

// URL fetches run on a pool of their own, never on a recognition worker:
// kFetchWorkers at a time, at most kFetchWaiting waiting (HTTP 503 with
// Retry-After past that).
inline constexpr int kFetchWorkers = 8;
inline constexpr long long kFetchWaiting = 32;

// fetch_image(url) as a job of the fetchers' pool; its future, whose result
// is the body as bytes and whose error FetchRefused or FetchFailed.
py::object fetch_on_pool(const std::string &url);

// _fetch_image, _check_fetch_url, FetchRefused, FetchFailed and the test
// switch _fetch_test_switch.
void register_fetch(py::module_ &m);

}  // namespace ov::server
