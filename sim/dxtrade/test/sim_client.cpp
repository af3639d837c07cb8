// The tests' own client: Beast, synchronous calls driven by run_one_until with deadlines.
#include "sim_client.hpp"

#include <utility>

#include <deque>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace dxsim::testing {

namespace {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
}  // namespace

// State behind SimClient, with each operation started asynchronously and then waited for by
// running io on the calling thread. At most one HTTP stream and one WebSocket stream are kept, in
// the plain or TLS slot that matches the tls flag. io is declared first so that it is destroyed
// last, after the streams that refer to it.
struct SimClient::Impl {
    net::io_context io;
    ssl::context ctx{ssl::context::tls_client};
    unsigned short port;
    bool tls;
    std::optional<beast::tcp_stream> http_plain;
    std::optional<TlsStream> http_tls;
    // Kept between requests because a read may take in bytes past the current message, which the
    // next read on the same connection needs.
    beast::flat_buffer http_buffer;
    std::optional<websocket::stream<beast::tcp_stream>> ws_plain;
    std::optional<websocket::stream<TlsStream>> ws_tls;
    beast::flat_buffer ws_buffer;
    // Text messages in arrival order, filled by the read handler and emptied by ws_read.
    std::deque<std::string> ws_messages;
    // True while a read is outstanding. Its handler holds a reference to the stream, so the stream
    // must not be reset until this turns false.
    bool ws_reading = false;
    bool ws_closed = false;

    Impl(unsigned short p, const std::string& ca) : port(p), tls(!ca.empty()) {
        // An empty CA path selects plain TCP. Otherwise the server certificate must chain to that
        // file, and a file that cannot be loaded makes the constructor throw.
        if (tls) {
            ctx.load_verify_file(ca);
            ctx.set_verify_mode(ssl::verify_peer);
        }
    }

    [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Runs the loop until `done` or the deadline; false on timeout.
    bool run_until(const bool& done, Clock::time_point deadline) {
        while (!done) {
            // An io_context that runs out of work stays stopped and would return 0 at once, so it
            // is restarted before every step.
            io.restart();
            // A handler that ran may belong to another operation, such as the background WebSocket
            // read, so the loop goes on until done is set. A zero result alone is no timeout; the
            // clock must have passed the deadline too.
            if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) return done;
        }
        return true;
    }

    // Opens the TCP connection and, for a TlsStream, goes on to the TLS handshake under the same
    // deadline. Both the HTTP and the WebSocket paths use it.
    template <class Stream>
    std::expected<void, std::string> connect(Stream& stream, Clock::time_point deadline) {
        beast::error_code ec;
        bool done = false;
        auto& lowest = beast::get_lowest_layer(stream);
        lowest.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                             [&](beast::error_code e) {
                                 ec = e;
                                 done = true;
                             });
        if (!run_until(done, deadline)) return std::unexpected("timeout");
        if (ec) return std::unexpected("connect: " + ec.message());
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            SSL_set_tlsext_host_name(stream.native_handle(), "127.0.0.1");
            stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
            done = false;
            stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
                ec = e;
                done = true;
            });
            if (!run_until(done, deadline)) {
                // Closing the socket makes the pending handshake finish with an error. The loop
                // then runs its handler while ec and done, which it captured by reference, still
                // exist.
                lowest.close();
                run_until(done, Clock::now() + std::chrono::seconds(5));
                return std::unexpected("timeout");
            }
            if (ec) return std::unexpected("tls: " + ec.message());
        }
        return {};
    }

    // Sends one request and reads one response on a connected stream. The stream is one of the two
    // HTTP optionals, so once they are reset it must not be touched again.
    template <class Stream>
    std::expected<Response, std::string> exchange(Stream& stream,
                                                  http::request<http::string_body>& req,
                                                  Clock::time_point deadline) {
        beast::error_code ec;
        bool done = false;
        http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // Shared failure path: close, let the outstanding handler finish, then drop the stream so
        // that the next request connects afresh. The order matters, since the handler writes to
        // locals here. If the operation has already completed, done is true and the wait returns
        // at once.
        auto fail = [&](std::string what) -> std::expected<Response, std::string> {
            beast::get_lowest_layer(stream).close();
            run_until(done, Clock::now() + std::chrono::seconds(5));
            http_plain.reset();
            http_tls.reset();
            return std::unexpected(std::move(what));
        };
        if (!run_until(done, deadline)) return fail("timeout");
        if (ec) return fail("write: " + ec.message());
        http::response<http::string_body> res;
        done = false;
        http::async_read(stream, http_buffer, res, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run_until(done, deadline)) return fail("timeout");
        if (ec) return fail("read: " + ec.message());
        Response out;
        out.status = res.result_int();
        for (const auto& f : res) {
            out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        out.body = res.body();
        // When the response rules out reuse, as with "Connection: close", the stream is dropped
        // and the next request opens a new one. Otherwise it stays for reuse.
        if (!res.keep_alive()) {
            http_plain.reset();
            http_tls.reset();
        }
        return out;
    }

    // Keeps one read outstanding by starting the next from the handler of the last. Messages
    // arrive whenever something runs io, so those that come in during a request or a ws_send are
    // queued too. The first error ends the chain and sets ws_closed.
    template <class Ws>
    void arm_read(Ws& ws) {
        // Beast allows only one outstanding read per WebSocket stream.
        if (ws_reading || ws_closed) return;
        ws_reading = true;
        ws.async_read(ws_buffer, [this, &ws](beast::error_code ec, std::size_t) {
            ws_reading = false;
            if (ec) {
                ws_closed = true;
                return;
            }
            // Binary messages are not queued, but their bytes are still consumed below so that
            // they don't run into the next message.
            if (ws.got_text()) ws_messages.push_back(beast::buffers_to_string(ws_buffer.data()));
            ws_buffer.consume(ws_buffer.size());
            arm_read(ws);
        });
    }

    template <class Ws>
    std::expected<void, std::string> ws_open(Ws& ws, const std::string& target,
                                             const Headers& headers, Clock::time_point deadline) {
        if (auto c = connect(ws.next_layer(), deadline); !c) return c;
        // The decorator is stored in the stream and runs during the handshake, so it holds its own
        // copy of the headers. Here set replaces a field of the same name.
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type res;
        beast::error_code ec;
        bool done = false;
        ws.async_handshake(res, host(), target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!run_until(done, deadline)) {
            beast::get_lowest_layer(ws).close();
            run_until(done, Clock::now() + std::chrono::seconds(5));
            return std::unexpected("timeout");
        }
        if (ec) {
            // A server that refuses the upgrade with 401 gives "status 401", which lets a test
            // tell a refusal by its code.
            if (res.result_int() != 0 && res.result_int() != 101) {
                return std::unexpected("status " + std::to_string(res.result_int()));
            }
            return std::unexpected("handshake: " + ec.message());
        }
        // Reading starts only after the handshake has succeeded.
        arm_read(ws);
        return {};
    }
};

SimClient::SimClient(unsigned short port, std::string ca_file)
    : impl_(std::make_unique<Impl>(port, ca_file)) {}

SimClient::~SimClient() = default;

std::expected<Response, std::string> SimClient::request(const std::string& method,
                                                        const std::string& target,
                                                        const Headers& headers,
                                                        const std::string& body,
                                                        std::chrono::milliseconds timeout) {
    auto& d = *impl_;
    // One deadline covers connect, TLS handshake, write and read. With a 2000 ms timeout and 300
    // ms spent connecting, 1700 ms remain for the exchange.
    const auto deadline = Clock::now() + timeout;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, d.host());
    // Unlike set, insert keeps repeated names as separate fields.
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // Adds the body length. An empty POST or PUT gets "Content-Length: 0", while an empty GET
    // carries no length field.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    if (d.tls) {
        if (!d.http_tls) {
            d.http_tls.emplace(beast::tcp_stream(d.io), d.ctx);
            if (auto c = d.connect(*d.http_tls, deadline); !c) {
                d.http_tls.reset();
                return std::unexpected(c.error());
            }
        }
        return d.exchange(*d.http_tls, req, deadline);
    }
    if (!d.http_plain) {
        d.http_plain.emplace(d.io);
        if (auto c = d.connect(*d.http_plain, deadline); !c) {
            d.http_plain.reset();
            return std::unexpected(c.error());
        }
    }
    return d.exchange(*d.http_plain, req, deadline);
}

std::expected<void, std::string> SimClient::ws_open(const std::string& target,
                                                    const Headers& headers,
                                                    std::chrono::milliseconds timeout) {
    auto& d = *impl_;
    // A channel still open is closed first, and its pending read finishes before the next one.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    beast::error_code ignored;
    // The socket is closed without a WebSocket close handshake. This ends the pending read with an
    // error, and its handler clears ws_reading.
    if (d.ws_tls) beast::get_lowest_layer(*d.ws_tls).socket().close(ignored);
    if (d.ws_plain) beast::get_lowest_layer(*d.ws_plain).socket().close(ignored);
    while (d.ws_reading && Clock::now() < deadline) {
        d.io.restart();
        d.io.run_one_until(deadline);
    }
    d.ws_tls.reset();
    d.ws_plain.reset();
    // The read that just ended set this flag, and arm_read would refuse to start on the new stream
    // if it stayed true.
    d.ws_closed = false;
    d.ws_messages.clear();
    if (d.tls) {
        d.ws_tls.emplace(TlsStream(beast::tcp_stream(d.io), d.ctx));
        // The caller's timeout starts here, so time spent closing the old channel doesn't count
        // against it.
        return d.ws_open(*d.ws_tls, target, headers, Clock::now() + timeout);
    }
    d.ws_plain.emplace(beast::tcp_stream(d.io));
    return d.ws_open(*d.ws_plain, target, headers, Clock::now() + timeout);
}

std::expected<std::string, std::string> SimClient::ws_read(std::chrono::milliseconds timeout) {
    auto& d = *impl_;
    const auto deadline = Clock::now() + timeout;
    // Queued messages are handed out even after the connection has ended; "closed" is reported
    // only once the queue is empty.
    while (d.ws_messages.empty()) {
        if (d.ws_closed) return std::unexpected("closed");
        d.io.restart();
        if (d.io.run_one_until(deadline) == 0 && Clock::now() >= deadline) {
            if (d.ws_messages.empty()) return std::unexpected(d.ws_closed ? "closed" : "timeout");
        }
    }
    std::string text = std::move(d.ws_messages.front());
    d.ws_messages.pop_front();
    return text;
}

std::expected<void, std::string> SimClient::ws_send(const std::string& text) {
    auto& d = *impl_;
    beast::error_code ec;
    bool done = false;
    // Passed as an lvalue, so the operation gets a copy, but every copy refers to the same ec and
    // done.
    auto handler = [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    };
    if (d.ws_tls) {
        d.ws_tls->async_write(net::buffer(text), handler);
    } else if (d.ws_plain) {
        d.ws_plain->async_write(net::buffer(text), handler);
    } else {
        // Reached only when no ws_open call has created a stream. A channel that has since closed
        // still has its stream, so the write itself reports the error.
        return std::unexpected("not open");
    }
    if (!d.run_until(done, Clock::now() + std::chrono::seconds(10))) {
        return std::unexpected("timeout");
    }
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace dxsim::testing
