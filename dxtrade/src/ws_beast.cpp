// The push channel's WebSocket on Boost.Beast and OpenSSL: the WebSocket module
// (libbrevalto_dxtrade_ws.so, loaded by ws.cpp on the first connect). The only file that sees
// Beast. It uses no state of the program: the URL, headers and deadlines come through the call.
#include <utility>

#include "ws_module.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace brevalto::dxtrade {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// Everything runs on the connection's own io_context: its executor type, not the type-erased
// default, spares every operation a polymorphic executor copy on the path each message takes.
using Executor = net::io_context::executor_type;
using Stream = beast::basic_stream<tcp, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;

namespace {

// Counts redirects, not attempts: open_socket makes at most four connections, and a fourth 3xx
// answer ends with "too many redirects".
constexpr int kMaxRedirects = 3;
// TCP keep-alive on the push channel: a link that went away without a FIN or RST (a laptop
// asleep, a Wi-Fi or VPN change, a NAT entry expired) fails the read after about 20 + 4 x 5 s
// of silence in both directions. The probes are TCP's own: no WebSocket message is sent, so
// the channel carries only what the platform's browser client sends.
constexpr int kKeepAliveIdleSeconds = 20;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 4;
// 64 MiB for one whole message. Beast fails the read of a larger one, which reaches the caller as
// WsRead::Kind::Failed.
constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

// A URL split for its different uses: `host` and `port` for the resolver and the certificate
// check, `authority` as it was written for redirects and error texts, `target` for the request
// line. After parse_ws_url succeeds, `host`, `port` and `target` are not empty.
struct WsUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string authority;
    std::string target;
};

std::optional<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    if (url.starts_with("wss://") || url.starts_with("https://")) {
        out.tls = true;
    } else if (!url.starts_with("ws://") && !url.starts_with("http://")) {
        return std::nullopt;
    }
    url.remove_prefix(url.find("://") + 3);
    const std::size_t slash = url.find_first_of("/?");
    out.authority = std::string(url.substr(0, slash));
    out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (out.target.starts_with('?')) out.target.insert(0, "/");
    std::string_view authority = out.authority;
    // User information ("user@host") is refused, so what stands before an '@' can't be mistaken
    // for the host.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // An IPv6 literal holds colons of its own, so the port is looked for only behind the closing
    // bracket. Anything there but a ':' makes the URL invalid.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
        out.port = authority.empty() ? "" : std::string(authority.substr(1));
    } else {
        const std::size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        out.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
    }
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    if (out.host.empty()) return std::nullopt;
    return out;
}

// ASCII letters only and independent of the locale, which is enough for comparing host names.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// TLS or not, host and port: wss and https are one scheme here, as are ws and http.
bool same_origin(const WsUrl& a, const WsUrl& b) {
    // Ports are compared as text, after parse_ws_url has put the default in place of an absent
    // one.
    return a.tls == b.tls && lower(a.host) == lower(b.host) && a.port == b.port;
}

std::string origin_text(const WsUrl& url) {
    return fmt::format("{}://{}", url.tls ? "wss" : "ws", lower(url.authority));
}

// For error texts: 15000 ms reads "15 s", 1500 ms reads "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

// One connection with its own io_context, which runs only while a call below is waiting. The
// member order matters: the streams refer to `ioc` and `tls`, so both are declared first and
// destroyed after them. Handlers keep pointers into the object, so it stays at one address on the
// heap.
struct Socket final : WsConnection {
    net::io_context ioc;
    // Set only for TLS, and before `secure`, whose stream is built on this context.
    std::optional<net::ssl::context> tls;
    // Exactly one of `plain` and `secure` is set, by attempt(), before anything calls with() or
    // socket().
    std::optional<websocket::stream<Stream>> plain;
    std::optional<websocket::stream<beast::ssl_stream<Stream>>> secure;
    beast::flat_buffer buffer;
    // True from the start of an async_read until read() or close() has dealt with its end. It
    // outlives a read() that timed out, so the next call waits for the same operation instead of
    // starting a second one, which Beast does not allow.
    bool read_pending = false;
    bool read_done = false;
    error_code read_error;
    // Set by interrupt() from another thread, taken by the read it ends.
    std::atomic<bool> interrupted{false};

    // Calls `f` with whichever stream is set. `f` is a generic lambda, compiled for both stream
    // types, and must return the same type for both.
    template <class F>
    decltype(auto) with(F&& f) {
        return plain ? f(*plain) : f(*secure);
    }

    Stream::socket_type& socket() {
        return plain ? beast::get_lowest_layer(*plain).socket()
                     : beast::get_lowest_layer(*secure).socket();
    }

    // Runs handlers until `done` is set or the deadline passes; false at the deadline, or at
    // once when `wake` is given and interrupt() was called.
    bool run_until(const bool& done, Clock::time_point deadline,
                   std::atomic<bool>* wake = nullptr) {
        // A `done` that is already set wins over a deadline that has passed: the result is then
        // true.
        while (!done) {
            // An io_context that ran out of work or was stopped stays stopped, and run_one_until
            // would return 0 at once until it is restarted.
            if (ioc.stopped()) ioc.restart();
            // After the restart: an interrupt's stop() from here on ends the run below, and one
            // from before shows in its flag.
            if (wake != nullptr && wake->exchange(false)) return false;
            // 0 can mean the deadline, a stop() or no work left, so the lines below tell them
            // apart. With a read pending, a stop() by interrupt() leads back to the top of the
            // loop, where a reader finds its flag. A send has no `wake` and carries on, leaving
            // the flag for the next read.
            if (ioc.run_one_until(deadline) == 0 && !done) {
                if (Clock::now() >= deadline) return false;
                if (ioc.stopped() && !has_work()) return false;
            }
        }
        return true;
    }

    // After a deadline: abort what is pending and let its handlers finish.
    void abort(const bool& done) {
        // Closing the socket makes the pending operations complete with an error. Their handlers
        // write to `done` and the error code on the caller's stack, so they have to run before the
        // caller returns. The socket can't be used afterwards.
        error_code ignored;
        socket().cancel(ignored);
        socket().close(ignored);
        // Bounds the cleanup, so a call can outlast its own deadline by up to 2 s.
        const auto limit = Clock::now() + std::chrono::seconds(2);
        while (!done && Clock::now() < limit) {
            if (ioc.stopped()) ioc.restart();
            // Stopped without having run a handler: nothing is left that could set `done`.
            if (ioc.run_one_until(limit) == 0 && ioc.stopped()) break;
        }
    }

    bool has_work() const { return read_pending; }

    WsRead read(Clock::time_point deadline) noexcept override;
    Result<void> send_text(std::string_view text,
                           std::chrono::milliseconds timeout) noexcept override;
    void close(std::chrono::milliseconds timeout) noexcept override;
    void interrupt() noexcept override {
        // The flag goes first. With stop() first, the reader could wake, restart the context, find
        // no flag and wait on until its deadline.
        interrupted = true;
        ioc.stop();
    }
};

// Switches TCP keep-alive on with short times; the reason when the system refuses.
std::optional<std::string> keep_alive(Stream::socket_type& socket) {
    const int fd = socket.native_handle();
    const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE},
                                           {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT}};
    // Matched to `options` by index, so both arrays must keep the same order and length.
    const int values[] = {1, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes};
    for (std::size_t i = 0; i < std::size(options); ++i) {
        if (::setsockopt(fd, options[i].first, options[i].second, &values[i], sizeof(int)) != 0) {
            return fmt::format("cannot switch TCP keep-alive on: {}",
                               error_code(errno, boost::system::system_category()).message());
        }
    }
    return std::nullopt;
}

template <class Ws>
void decorate(Ws& ws, std::string host, std::string cookie, std::string origin) {
    // The decorator runs when Beast builds the upgrade request, so this has to be called before
    // async_handshake. It owns copies of the three strings because it is stored in the stream.
    ws.set_option(websocket::stream_base::decorator(
        [host = std::move(host), cookie = std::move(cookie),
         origin = std::move(origin)](websocket::request_type& req) {
            // Keep the key Beast made (it checks the answer against it) and put every header in
            // the browser's order, with nothing else.
            const std::string key(req[beast::http::field::sec_websocket_key]);
            // Removes the header fields only; the request line with the target stays.
            req.clear();
            req.insert("Host", host);
            req.insert("Connection", "Upgrade");
            req.insert("Upgrade", "websocket");
            req.insert("Sec-WebSocket-Version", "13");
            req.insert("Sec-WebSocket-Key", key);
            req.insert("Cookie", cookie);
            req.insert("Origin", origin);
        }));
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    // Beast's own timers are off, since run_until enforces the caller's deadlines. The handshake
    // timeout also covers Beast's close operation, so Socket::close depends on its own deadline
    // too.
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    ws.set_option(timeouts);
    ws.read_message_max(kMessageLimit);
}

// Holds either an open socket or a redirect: `impl` is null exactly when `redirect` is set.
struct Attempt {
    std::unique_ptr<Socket> impl;
    std::optional<std::string> redirect;  // the Location of a 3xx answer
};

// One connection attempt to `url`: resolve, connect, TLS, upgrade.
Result<Attempt> attempt(const WsUrl& url, std::string_view url_text, std::string_view host_header,
                        std::string_view cookie, std::string_view origin,
                        Clock::time_point deadline, std::chrono::milliseconds timeout) {
    // Owned here until the upgrade succeeds; every other return destroys it and with it the TCP
    // connection.
    auto impl = std::make_unique<Socket>();
    auto failed = [&](std::string_view what) {
        return fail(Error::websocket(fmt::format("{}: {}", url_text, what)));
    };
    auto timed_out = [&] {
        return fail(Error::websocket(
            fmt::format("{}: timed out after {}", url_text, seconds_text(timeout))));
    };

    if (url.tls) {
        impl->tls.emplace(net::ssl::context::tls_client);
        error_code ec;
        impl->tls->set_default_verify_paths(ec);
        // Loaded explicitly so that an unreadable file is reported by name here, not later as a
        // failed certificate check. An empty variable counts as unset.
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
            impl->tls->load_verify_file(ca, ec);
            if (ec) return failed(fmt::format("cannot load the CA file {}: {}", ca, ec.message()));
        }
        // Has to come before the stream is made: OpenSSL copies the verify mode from the context
        // when it creates the connection object.
        impl->tls->set_verify_mode(net::ssl::verify_peer);
        impl->secure.emplace(impl->ioc, *impl->tls);
        // verify_peer checks the certificate chain; this callback adds that the certificate was
        // issued for this host. It needs the host without brackets or port.
        impl->secure->next_layer().set_verify_callback(net::ssl::host_name_verification(url.host));
        error_code addr_ec;
        (void)net::ip::make_address(url.host, addr_ec);
        if (addr_ec)
            SSL_set_tlsext_host_name(impl->secure->next_layer().native_handle(), url.host.c_str());
    } else {
        impl->plain.emplace(impl->ioc);
    }

    // Resolve.
    Resolver resolver(impl->ioc);
    // `done` and `ec` are shared by all the steps below. The handlers refer to them, so `done` is
    // reset before each operation, and a step that times out goes through abort() before this
    // frame ends.
    bool done = false;
    error_code ec;
    Resolver::results_type endpoints;
    resolver.async_resolve(url.host, url.port, [&](error_code e, Resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        done = true;
    });
    if (!impl->run_until(done, deadline)) {
        resolver.cancel();
        impl->abort(done);
        return timed_out();
    }
    if (ec) return failed(ec.message());

    // Connect.
    done = false;
    impl->with([&](auto& ws) {
        // Tries the resolved endpoints in turn. The deadline covers all of them together, so one
        // that doesn't answer can use up the time of the rest.
        beast::get_lowest_layer(ws).async_connect(endpoints,
                                                  [&](error_code e, const tcp::endpoint&) {
                                                      ec = e;
                                                      done = true;
                                                  });
    });
    if (!impl->run_until(done, deadline)) {
        impl->abort(done);
        return timed_out();
    }
    if (ec) return failed(ec.message());
    // Only now is there a connected descriptor to set the options on. A refusal fails the attempt.
    if (auto why = keep_alive(impl->socket())) return failed(*why);

    // TLS.
    if (url.tls) {
        done = false;
        // Finishes, with the certificate verified, before the upgrade below sends the cookie.
        impl->secure->next_layer().async_handshake(net::ssl::stream_base::client,
                                                   [&](error_code e) {
                                                       ec = e;
                                                       done = true;
                                                   });
        if (!impl->run_until(done, deadline)) {
            impl->abort(done);
            return timed_out();
        }
        if (ec) return failed(fmt::format("TLS handshake failed: {}", ec.message()));
    }

    // Upgrade.
    websocket::response_type response;
    done = false;
    impl->with([&](auto& ws) {
        decorate(ws, std::string(host_header), std::string(cookie), std::string(origin));
        // `url.authority` would be the Host header, but the decorator replaces it with
        // `host_header`. Host and Origin therefore stay the same across redirects, while the
        // target follows the URL.
        ws.async_handshake(response, url.authority, url.target, [&](error_code e) {
            ec = e;
            done = true;
        });
    });
    if (!impl->run_until(done, deadline)) {
        impl->abort(done);
        return timed_out();
    }
    if (ec) {
        // Beast reports any answer other than 101 as an error but fills in `response`. A 3xx with
        // a Location becomes a redirect; a 302 without one ends below as "upgrade declined with
        // HTTP 302".
        const unsigned status = response.result_int();
        if (status >= 300 && status < 400) {
            const auto location = response.find(beast::http::field::location);
            if (location != response.end()) {
                return Attempt{nullptr, std::string(location->value())};
            }
        }
        if (ec == websocket::error::upgrade_declined) {
            return failed(fmt::format("upgrade declined with HTTP {}", status));
        }
        return failed(ec.message());
    }
    return Attempt{std::move(impl), std::nullopt};
}

// Entry point of the module's table. It is noexcept, so every exception is turned into an error
// Result here.
Result<std::unique_ptr<WsConnection>> open_socket(std::string_view url,
                                                  std::string_view host_header,
                                                  std::string_view cookie_header,
                                                  std::string_view origin,
                                                  std::chrono::milliseconds timeout) noexcept {
    try {
        std::string url_text(url);
        // One deadline for the whole chain: redirects share the time and don't start it afresh.
        const auto deadline = Clock::now() + timeout;
        // Stays the first URL throughout, so each redirect is measured against the origin the
        // caller asked for, not against the previous hop.
        const auto first = parse_ws_url(url_text);
        if (!first) {
            return fail(Error::websocket(
                fmt::format("Failed to build WS request: invalid URL {}", url_text)));
        }
        for (int redirects = 0;; ++redirects) {
            auto parsed = parse_ws_url(url_text);
            if (!parsed) {
                return fail(Error::websocket(
                    fmt::format("Failed to build WS request: invalid URL {}", url_text)));
            }
            auto got =
                attempt(*parsed, url_text, host_header, cookie_header, origin, deadline, timeout);
            if (!got) return fail(std::move(got.error()));
            if (!got->redirect) return std::unique_ptr<WsConnection>(std::move(got->impl));
            if (redirects >= kMaxRedirects) {
                return fail(Error::websocket(fmt::format("{}: too many redirects", url_text)));
            }
            std::string next = std::move(*got->redirect);
            if (next.starts_with('/')) {
                next =
                    fmt::format("{}://{}{}", parsed->tls ? "wss" : "ws", parsed->authority, next);
            }
            // The upgrade carries the session cookie: follow only within the first URL's origin
            // (TLS or not, host, port), so it never goes to another host or over plain TCP.
            const auto target = parse_ws_url(next);
            // A Location that doesn't parse, such as "b" with neither scheme nor leading slash, is
            // refused as well.
            if (!target || !same_origin(*target, *first)) {
                return fail(Error::websocket(
                    fmt::format("{}: redirect refused: it points to {}, outside {}", url_text, next,
                                origin_text(*first))));
            }
            url_text = std::move(next);
        }
    } catch (const std::exception& e) {
        return fail(Error::websocket(e.what()));
    } catch (...) {
        return fail(Error::websocket("unknown failure"));
    }
}

// Starts an async_read or picks up the one left pending, then waits for it. Binary messages send
// it round the loop again under the same deadline.
WsRead Socket::read(Clock::time_point deadline) noexcept {
    Socket& s = *this;
    try {
        while (true) {
            if (!s.read_pending) {
                s.read_pending = true;
                s.read_done = false;
                s.with([&](auto& ws) {
                    // Captures only the Socket and writes only to its members, because the
                    // operation can outlive this call.
                    ws.async_read(s.buffer, [&s](error_code e, std::size_t) {
                        s.read_error = e;
                        s.read_done = true;
                    });
                });
            }
            if (!s.run_until(s.read_done, deadline, &s.interrupted)) {
                // `read_pending` stays true and `buffer` keeps what has arrived, so a message half
                // received at the deadline is completed by a later call.
                return {WsRead::Kind::TimedOut, {}};
            }
            s.read_pending = false;
            if (s.read_error == websocket::error::closed) {
                const auto reason = s.with([](auto& ws) { return ws.reason(); });
                return {WsRead::Kind::Closed,
                        std::string(reason.reason.data(), reason.reason.size())};
            }
            if (s.read_error) return {WsRead::Kind::Failed, s.read_error.message()};
            const bool text = s.with([](auto& ws) { return ws.got_text(); });
            std::string payload = beast::buffers_to_string(s.buffer.data());
            // async_read appends to the buffer, so without this the next message would begin with
            // this one. The payload has to be copied out first.
            s.buffer.consume(s.buffer.size());
            if (text) return {WsRead::Kind::Text, std::move(payload)};
        }
    } catch (const std::exception& e) {
        s.read_pending = false;
        return {WsRead::Kind::Failed, e.what()};
    } catch (...) {
        s.read_pending = false;
        return {WsRead::Kind::Failed, "unknown failure"};
    }
}

// Can run while a read is pending: run_until may also complete that read, whose message then waits
// in `buffer` for the next read().
Result<void> Socket::send_text(std::string_view text, std::chrono::milliseconds timeout) noexcept {
    Socket& s = *this;
    try {
        bool done = false;
        error_code ec;
        s.with([&](auto& ws) {
            ws.text(true);
            // The buffer only points at the caller's `text`, which must stay valid until this
            // returns.
            ws.async_write(net::buffer(text.data(), text.size()), [&](error_code e, std::size_t) {
                ec = e;
                done = true;
            });
        });
        if (!s.run_until(done, Clock::now() + timeout)) {
            // Part of a frame may already be out, so the connection can't be continued. abort()
            // closes it, and a pending read ends with it.
            s.abort(done);
            return fail(
                Error::websocket(fmt::format("write timed out after {}", seconds_text(timeout))));
        }
        if (ec) return fail(Error::websocket(ec.message()));
        return {};
    } catch (const std::exception& e) {
        return fail(Error::websocket(e.what()));
    } catch (...) {
        return fail(Error::websocket("unknown failure"));
    }
}

void Socket::close(std::chrono::milliseconds timeout) noexcept {
    Socket& s = *this;
    try {
        const auto deadline = Clock::now() + timeout;
        bool done = false;
        s.with([&](auto& ws) {
            // A stream that is no longer open has no Close to send; go straight on to the cleanup.
            if (!ws.is_open()) {
                done = true;
                return;
            }
            ws.async_close(websocket::close_reason{}, [&](error_code) { done = true; });
        });
        // The close completes when the platform's Close arrives through the pending read.
        if (!s.run_until(done, deadline)) s.abort(done);
        // The read's handler points at this object, so it gets up to 1 s to run before the owner
        // may destroy it. Closing the socket is what makes the read end.
        if (s.read_pending) {
            error_code ignored;
            s.socket().close(ignored);
            s.run_until(s.read_done, Clock::now() + std::chrono::seconds(1));
            s.read_pending = false;
        }
        error_code ignored;
        s.socket().close(ignored);
    } catch (...) {
    }
}

// Has static storage, so the pointer handed out stays valid as long as the library is loaded.
// load_ws_module compares the version before it uses `open`.
constexpr WsModuleApi kApi{kWsModuleVersion, &open_socket};

}  // namespace

}  // namespace brevalto::dxtrade

// Found by dlsym: C linkage keeps the name unmangled and default visibility exports it. The name
// must match kWsModuleEntry and the signature the cast in load_ws_module; the compiler checks
// neither.
extern "C" [[gnu::visibility("default")]] const brevalto::dxtrade::WsModuleApi*
brevalto_dxtrade_ws_module() {
    return &brevalto::dxtrade::kApi;
}
