// The connector's HTTP client on libcurl: one long-lived easy handle per thread (so connections
// are reused), our own header list sent in order, Set-Cookie headers collected, gzip decoded,
// the private CA of SSL_CERT_FILE trusted besides the system's roots, and a whole-request
// time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevalto/error.hpp"

namespace brevalto::dxtrade {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds request{20'000};
};

struct HttpRequest {
    std::string_view method;  // GET, POST, PUT or DELETE
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // POST without a body sends an empty one
    // When set, the request is abandoned soon after the flag turns true (an owner stopping).
    const std::atomic<bool>* cancel = nullptr;
    // Sent once at most: on a new connection, since libcurl sends a request again by itself
    // when a reused connection dies before any answer came, and a request that makes an order
    // must never go twice.
    bool at_most_once = false;
};

// How far a failed request got: the name, the TCP connection, TLS, or the exchange after them.
enum class HttpStage { Name, Connect, Tls, Exchange };

struct HttpResponse {
    long status = 0;
    std::string url;  // after redirects
    std::string body;
    std::vector<std::string> set_cookies;  // every Set-Cookie value, in the order received
    // When the request's first byte was about to be written (libcurl's pre-transfer time) and
    // when the whole answer had been read, on the steady clock (the last hop's, after redirects).
    std::chrono::steady_clock::time_point sent_at;
    std::chrono::steady_clock::time_point answered_at;
};

// Sends one request. A failure below HTTP is the Http error "{url}: {kind}: {detail}" (a
// time-out: "{url}: timed out after {} s"; a cancelled request: "{url}: cancelled"); a body over
// 10 MiB is an Io error. Any status is returned as a response.
//
// Redirects are followed up to 5 times, and only within the request's origin (scheme, host,
// port): one that points elsewhere fails as "{url}: redirect refused: it points to {target},
// outside {origin}", and nothing is sent there.
//
// On a failure, `may_have_arrived` (when given) tells whether the request could have reached
// the server: false only when it failed before anything was sent (name resolution, connection,
// TLS, a malformed URL, a time-out before the connection was ready).
//
// On a failure below HTTP, `stage` (when given) tells which step failed.
Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts = {},
                               bool* may_have_arrived = nullptr, HttpStage* stage = nullptr);

// "HTTP {} from {}: {}" for a response with a status of 400 or more.
Error status_error(const HttpResponse& response);

// The short description of a refused request for log lines and some error texts:
// "{url}: status code {}", with " (redirected from {})" when the request was redirected.
std::string status_description(const HttpResponse& response, std::string_view request_url);

// The body as text: an Io error when it is not valid UTF-8.
Result<std::string> body_text(HttpResponse&& response);

}  // namespace brevalto::dxtrade
