// The network layer, the one place that uses Beast: an acceptor on 127.0.0.1, HTTP/1.1
// sessions with keep-alive (plain or TLS), and WebSocket sessions for the push channel. All of
// it runs on the main thread, so the Platform needs no locks.
#include "server.hpp"

#include <utility>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform.hpp"

namespace dxsim {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Limits one operation at a time on a connection, because read() and the response write each set
// it afresh. A keep-alive client may therefore stay connected far longer than 120 s, as long as no
// single wait for a request takes that long.
constexpr auto kIdle = std::chrono::seconds(120);
// Starts only after the delay of `delay_tls` has passed, so a long configured delay does not eat
// into the client's 30 s for the handshake itself.
constexpr auto kTlsHandshake = std::chrono::seconds(30);

// Puts the platform's timers on the same io_context as the sockets. Callbacks and network handlers
// run on the one thread inside io.run() and cannot interleave.
class AsioScheduler final : public Scheduler {
  public:
    explicit AsioScheduler(net::io_context& io) : io_(io) {}
    void after(int ms, std::function<void()> fn) override {
        // Posting instead of calling keeps the promise of "later": `fn` never runs inside the
        // caller's own stack, even for a delay of 0, so the caller can finish changing its state
        // first.
        if (ms <= 0) {
            net::post(io_, std::move(fn));
            return;
        }
        // The handler holds a copy of the shared pointer, which keeps the timer alive until it
        // fires. A local timer would be destroyed on return, and its wait would be cancelled.
        auto timer = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(ms));
        timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
            // A cancelled wait arrives here with an error, and the function is then dropped, not
            // run early.
            if (!ec) fn();
        });
    }

  private:
    net::io_context& io_;
};

// What every connection shares. It holds references, so the objects behind them must outlive all
// sessions; run_server sees to that by destroying the io_context first. A null `tls` means the
// listener speaks plain HTTP.
struct Context {
    net::io_context& io;
    Platform& platform;
    const Options& options;
    ssl::context* tls = nullptr;
};

// Copies the Beast request into the platform's own type, so that nothing beyond this layer depends
// on Beast or on the lifetime of its buffers.
HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    const std::string target(req.target());
    // Only the first "?" separates: "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without
    // one, `q` is npos, substr takes the whole target and the query stays empty.
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

http::response<http::string_body> to_response(const HttpResponse& resp, unsigned version,
                                              bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    res.set(http::field::server, "brevalto-dxsim");
    res.set(http::field::content_type, resp.content_type);
    // insert adds a field where set would replace it, so several Set-Cookie headers all reach the
    // client.
    for (const auto& [name, value] : resp.headers) res.insert(name, value);
    res.body() = resp.body;
    res.keep_alive(keep_alive);
    // Must follow the body assignment, because it derives Content-Length from the body as it is
    // now.
    res.prepare_payload();
    return res;
}

// Reaches the TCP stream under a plain or a TLS stream alike. Deadlines and the raw socket live
// there, so the session templates need no separate code for the two cases.
template <class Stream>
beast::tcp_stream& tcp_layer(Stream& s) {
    return beast::get_lowest_layer(s);
}

// One WebSocket of the push channel. The platform writes through `send_text`; one write is in
// flight at a time and the rest wait in order.
template <class Stream>
class WsSession final : public PushSink, public std::enable_shared_from_this<WsSession<Stream>> {
  public:
    // Takes over the stream of an HttpSession that has already read the upgrade request. The
    // platform keeps a plain pointer to this object as its sink, while pending handlers own it
    // through shared_from_this.
    WsSession(Stream&& stream, Context& ctx) : ws_(std::move(stream)), ctx_(ctx), hold_(ctx.io) {}
    // Covers sessions destroyed without a failed read or write, such as those still pending when
    // the io_context goes. The platform must not keep a sink pointer to a dead object.
    ~WsSession() override { unregister(); }

    void start(http::request<http::string_body> req, HttpRequest request) {
        req_ = std::move(req);
        request_ = std::move(request);
        const auto& o = ctx_.options;
        if (o.stall_ws) {
            // Accept and never answer: the connection stays open until the client gives up.
            hold_.expires_at(net::steady_timer::time_point::max());
            // The pending wait owns the session, and the session owns the timer, so both live on
            // with the socket open until the io_context is destroyed.
            hold_.async_wait([self = this->shared_from_this()](beast::error_code) {});
            return;
        }
        if (o.delay_ws > 0) {
            hold_.expires_after(std::chrono::milliseconds(o.delay_ws));
            hold_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
                if (!ec) self->open();
            });
            return;
        }
        open();
    }

    void send_text(std::string text) override {
        // Text sent after the channel has closed is dropped silently; the platform learns of the
        // end through channel_closed.
        if (closed_) return;
        queue_.push_back(std::move(text));
        pump();
    }
    void close() override {
        // Only notes the wish. pump() acts on it once the queue is empty, so messages sent before
        // close() still go out ahead of the Close frame.
        close_requested_ = true;
        pump();
    }
    void drop() override {
        drop_requested_ = true;
        pump();
    }
    // Includes the message being written, since pump() removes it only on completion. With three
    // messages sent in a row it reads 3 until the first write ends, then 2.
    [[nodiscard]] std::size_t queued() const override { return queue_.size(); }

  private:
    // Asks the platform before any WebSocket answer is sent, so that a refusal can still be an
    // ordinary HTTP response. On success the platform already holds this sink, but nothing is
    // written until the handshake completes.
    void open() {
        auto opened = ctx_.platform.open_channel(request_, *this);
        if (auto* refusal = std::get_if<HttpResponse>(&opened)) {
            refuse(*refusal);
            return;
        }
        // From here on unregister() has something to report. Zero means "no channel", which works
        // because the platform numbers its channels from 1.
        id_ = std::get<int>(opened);
        // The WebSocket stream has timeouts of its own. A deadline left on the TCP layer would
        // work against them and could cut a healthy channel.
        tcp_layer(ws_.next_layer()).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        // With no idle limit and no pings, a quiet channel stays open and the client sees only the
        // traffic the platform itself decides to send.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(4 * 1024 * 1024);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "brevalto-dxsim"); }));
        ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->fail();
                return;
            }
            // Must be set before channel_started, since pump() refuses to write until then and the
            // platform may send from inside that call. The pump() afterwards picks up whatever was
            // queued or requested during the handshake.
            self->accepted_ = true;
            self->ctx_.platform.channel_started(self->id_);
            self->pump();
            self->read();
        });
    }

    void refuse(const HttpResponse& refusal) {
        // Shared with the completion handler, because the response must stay in memory until the
        // asynchronous write has finished.
        auto res = std::make_shared<http::response<http::string_body>>(
            to_response(refusal, req_.version(), false));
        tcp_layer(ws_.next_layer()).expires_after(kIdle);
        http::async_write(ws_.next_layer(), *res,
                          [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              // Closes only the sending side, so the client can read the whole
                              // refusal and then sees the end of the stream.
                              tcp_layer(self->ws_.next_layer())
                                  .socket()
                                  .shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    // One read is outstanding at a time, and each completion starts the next. It runs alongside
    // pump(), which is allowed because a WebSocket stream takes one read and one write at once. A
    // read error, including the client's own close, ends the channel through fail().
    void read() {
        ws_.async_read(buffer_,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) {
                               self->fail();
                               return;
                           }
                           // Binary messages are discarded without reaching the platform.
                           if (self->ws_.got_text()) {
                               self->ctx_.platform.channel_text(
                                   self->id_, beast::buffers_to_string(self->buffer_.data()));
                           }
                           // Without this the next message would be appended to the one just
                           // handled.
                           self->buffer_.consume(self->buffer_.size());
                           self->read();
                       });
    }

    // The single place that writes. Every event that could allow progress calls it: new text, a
    // finished write, the handshake, a close or drop request. The order of the checks matters:
    // queued text first, then a drop, then a close, so a drop wins when both were asked for.
    void pump() {
        if (!accepted_ || writing_ || closed_) return;
        if (!queue_.empty()) {
            writing_ = true;
            ws_.text(true);
            // The buffer only points at the string, so the text has to stay at the front of the
            // queue during the write. Appending to a deque leaves references to its elements
            // valid, so send_text may add more meanwhile.
            ws_.async_write(net::buffer(queue_.front()),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                self->writing_ = false;
                                if (ec) {
                                    self->fail();
                                    return;
                                }
                                self->queue_.pop_front();
                                // Tells the platform that the backlog is gone. It may answer with
                                // new messages at once; these start a write themselves, and the
                                // pump() below then finds `writing_` set and returns.
                                if (self->queue_.empty() && !self->closed_) {
                                    self->ctx_.platform.channel_drained(self->id_);
                                }
                                self->pump();
                            });
            return;
        }
        if (drop_requested_) {
            // No Close frame: the client finds the connection gone.
            closed_ = true;
            beast::error_code ignored;
            tcp_layer(ws_.next_layer()).socket().shutdown(tcp::socket::shutdown_both, ignored);
            // Closing the socket also ends the pending read with an error, and it is that read
            // which reaches fail() and reports the channel as closed.
            tcp_layer(ws_.next_layer()).socket().close(ignored);
            return;
        }
        if (close_requested_) {
            closed_ = true;
            ws_.async_close(websocket::close_code::normal,
                            [self = this->shared_from_this()](beast::error_code) {});
        }
    }

    void fail() {
        closed_ = true;
        queue_.clear();
        unregister();
    }

    // Reports the end of a channel exactly once, although fail() and the destructor both come
    // here. A session that was stalled or refused never got an id and reports nothing.
    void unregister() {
        if (id_ != 0 && !unregistered_) {
            unregistered_ = true;
            ctx_.platform.channel_closed(id_);
        }
    }

    websocket::stream<Stream> ws_;
    Context& ctx_;
    net::steady_timer hold_;
    http::request<http::string_body> req_;
    HttpRequest request_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    int id_ = 0;
    bool accepted_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool close_requested_ = false;
    bool drop_requested_ = false;
    bool unregistered_ = false;
};

// One HTTP connection: requests answered in order, kept alive unless the client says otherwise;
// an upgrade to the push channel hands the connection to a WsSession.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Stream&& stream, Context& ctx)
        : stream_(std::move(stream)), ctx_(ctx), hold_(ctx.io) {}

    void run() {
        // The template is built for both stream types, and only TLS has a handshake to stall or
        // delay. A plain connection goes straight to its first request.
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            const auto& o = ctx_.options;
            if (o.stall_tls) {
                hold_.expires_at(net::steady_timer::time_point::max());
                hold_.async_wait([self = this->shared_from_this()](beast::error_code) {});
                return;
            }
            // A delay of 0 takes the same path: the timer expires at once and the handshake begins
            // on the next turn of the loop.
            hold_.expires_after(std::chrono::milliseconds(o.delay_tls));
            hold_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return;
                tcp_layer(self->stream_).expires_after(kTlsHandshake);
                self->stream_.async_handshake(ssl::stream_base::server,
                                              [self](beast::error_code hec) {
                                                  if (!hec) self->read();
                                              });
            });
        } else {
            read();
        }
    }

  private:
    void read() {
        // A Beast parser handles one message only, so each request gets a new one. `buffer_` is
        // kept on purpose, as it may already hold the first bytes of the next request.
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(8 * 1024 * 1024);
        tcp_layer(stream_).expires_after(kIdle);
        // The header is read separately so that an Expect field can be answered before the body
        // arrives. Otherwise both sides might wait, the client for permission and the server for
        // the body.
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->on_read(ec);
                    return;
                }
                // A client that asks first (libcurl does for larger bodies) is told to go on.
                if (beast::iequals(self->parser_->get()[http::field::expect], "100-continue")) {
                    auto go_on = std::make_shared<http::response<http::empty_body>>(
                        http::status::continue_, self->parser_->get().version());
                    http::async_write(self->stream_, *go_on,
                                      [self, go_on](beast::error_code wec, std::size_t) {
                                          if (wec) return;
                                          self->read_body();
                                      });
                    return;
                }
                self->read_body();
            });
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            // The client closed between two requests, which is the normal end of a kept-alive
            // connection. On other errors the handler simply returns, and the session goes away
            // with its last reference.
            if (ec == http::error::end_of_stream) shutdown();
            return;
        }
        auto req = parser_->release();
        HttpRequest request = to_request(req);
        // Comes before every fault and before the upgrade check, so the journal also holds
        // requests that are stalled, delayed or refused.
        ctx_.platform.journal(request);
        if (websocket::is_upgrade(req) && ctx_.platform.is_push_path(request.path)) {
            tcp_layer(stream_).expires_never();
            // The stream moves to the new session, so this one must not touch it again. It ends
            // when the handler returns, while the WsSession lives on through its own pending
            // operations.
            auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), ctx_);
            ws->start(std::move(req), std::move(request));
            return;
        }
        const bool keep_alive = req.keep_alive();
        const unsigned version = req.version();
        const Plan plan = ctx_.platform.plan(request);
        // The request is never handled in this case, so an order sent this way has no effect. The
        // "stall" in respond() differs: there the platform has acted and only the answer is
        // missing.
        if (plan.stall) {
            tcp_layer(stream_).expires_never();
            hold_.expires_at(net::steady_timer::time_point::max());
            hold_.async_wait([self = this->shared_from_this()](beast::error_code) {});
            return;
        }
        if (plan.delay_ms > 0) {
            tcp_layer(stream_).expires_never();
            hold_.expires_after(std::chrono::milliseconds(plan.delay_ms));
            // The request moves into the handler, since the local copy is gone by the time the
            // delay ends. The platform handles it only then, not when it arrived.
            hold_.async_wait([self = this->shared_from_this(), request = std::move(request),
                              keep_alive, version](beast::error_code hec) {
                if (!hec) self->respond(request, keep_alive, version);
            });
            return;
        }
        respond(request, keep_alive, version, plan.lose);
    }

    void respond(const HttpRequest& request, bool keep_alive, unsigned version,
                 const std::string& lose = {}) {
        // Runs before any way of losing the answer, so the request takes effect although the
        // client cannot tell.
        HttpResponse handled = ctx_.platform.handle(request);
        if (lose == "stall") {
            tcp_layer(stream_).expires_never();
            hold_.expires_at(net::steady_timer::time_point::max());
            hold_.async_wait([self = this->shared_from_this()](beast::error_code) {});
            return;
        }
        if (lose == "reset") {
            // Linger 0: the close sends a RST, not a FIN.
            beast::error_code ignored;
            auto& socket = tcp_layer(stream_).socket();
            socket.set_option(net::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            return;
        }
        if (lose == "garbage") {
            handled.status = 200;
            // The explicit length 10 keeps the zero byte inside the string; without it the literal
            // would end after two bytes. The result is neither valid UTF-8 nor JSON, yet it is
            // sent with status 200 and a correct Content-Length.
            handled.body = std::string("\xff\xfe\x00\x01{\"garb", 10) + "\xc3(\x80";
        }
        auto res = std::make_shared<http::response<http::string_body>>(
            to_response(handled, version, keep_alive));
        tcp_layer(stream_).expires_after(kIdle);
        http::async_write(
            stream_, *res,
            [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
                if (ec) return;
                // Asks the response, not the request, because the response's header is what told
                // the client whether the connection stays open.
                if (!res->keep_alive()) {
                    self->shutdown();
                    return;
                }
                self->read();
            });
    }

    void shutdown() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // Limits the wait for the peer's part of the TLS closing exchange to two seconds, so a
            // client that does not answer it cannot hold the session.
            tcp_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream_;
    Context& ctx_;
    net::steady_timer hold_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// Accepts connections one after another. Each session is made as a temporary shared pointer and
// stays alive only through the handlers that run() leaves pending.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(Context& ctx, tcp::acceptor acceptor) : ctx_(ctx), acceptor_(std::move(acceptor)) {}

    void accept() {
        acceptor_.async_accept(
            [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                if (!ec) {
                    beast::error_code ignored;
                    // Small pushes and answers go out at once instead of waiting to be merged with
                    // later data.
                    socket.set_option(tcp::no_delay(true), ignored);
                    if (self->ctx_.tls != nullptr) {
                        std::make_shared<HttpSession<TlsStream>>(
                            TlsStream(beast::tcp_stream(std::move(socket)), *self->ctx_.tls),
                            self->ctx_)
                            ->run();
                    } else {
                        std::make_shared<HttpSession<beast::tcp_stream>>(
                            beast::tcp_stream(std::move(socket)), self->ctx_)
                            ->run();
                    }
                }
                // A failed accept does not stop the server. Only cancellation ends the loop, as
                // when the acceptor is closed.
                if (ec != net::error::operation_aborted) self->accept();
            });
    }

  private:
    Context& ctx_;
    tcp::acceptor acceptor_;
};

}  // namespace

int run_server(const Options& options, const std::optional<ServerTls>& tls) {
    // Declared before the io_context and so destroyed after it, because TLS sessions still pending
    // there refer to this context.
    std::optional<ssl::context> ssl_ctx;
    try {
        if (tls) {
            ssl_ctx.emplace(ssl::context::tls_server);
            ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                 ssl::context::no_tlsv1_1);
            ssl_ctx->use_certificate_chain(net::buffer(tls->cert_pem));
            ssl_ctx->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brevalto-dxsim: TLS setup failed: %s\n", e.what());
        return 1;
    }

    // Made first and destroyed first (below), so that sessions still pending when it goes find
    // the platform alive.
    auto io_owner = std::make_unique<net::io_context>();
    net::io_context& io = *io_owner;
    auto acceptor_owner = std::make_unique<tcp::acceptor>(io);
    tcp::acceptor& acceptor = *acceptor_owner;
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` holds the first error and the
    // message below reports the real cause.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "brevalto-dxsim: cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(options.port), ec.message().c_str());
        return 1;
    }
    // Printed only once the socket listens, so a parent process that reads the line can connect
    // immediately. With port 0 the system picks the port, and the number comes from the socket,
    // not from the options. The flush matters because output to a pipe is buffered.
    std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    AsioScheduler scheduler(io);
    Options served = options;
    served.port = acceptor.local_endpoint().port();
    Platform platform(std::move(served), scheduler);
    // Refers to the platform's own copy of the options, so sessions see any later change to that
    // copy instead of a snapshot from the start.
    Context ctx{io, platform, platform.options(), ssl_ctx ? &*ssl_ctx : nullptr};
    platform.start();
    std::make_shared<Listener>(ctx, std::move(acceptor))->accept();
    // The listener has taken over the socket. The empty object left here still belongs to the
    // io_context and must go before it, hence the explicit reset.
    acceptor_owner.reset();

    std::optional<net::signal_set> signals(std::in_place, io, SIGINT, SIGTERM);
    signals->async_wait([&io](beast::error_code, int) { io.stop(); });
    // SIGUSR1 lifts every fault switch, SIGUSR2 cuts the push channels, as often as they come.
    std::optional<net::signal_set> faults(std::in_place, io, SIGUSR1, SIGUSR2);
    // A signal wait fires once, so the handler arms the next one by calling this function again.
    // It captures itself by reference, which holds because run_server's frame outlives the loop.
    std::function<void()> arm_faults = [&] {
        faults->async_wait([&](beast::error_code fec, int sig) {
            if (fec) return;
            if (sig == SIGUSR1) {
                platform.lift_faults();
            } else {
                platform.drop_channels();
            }
            arm_faults();
        });
    };
    arm_faults();

    // A handler that throws is logged and the loop goes on: a peer must not end the simulator.
    for (;;) {
        try {
            // After an exception run() may simply be called again and continues with the remaining
            // handlers. It returns normally once stop() was called, and that ends the loop.
            io.run();
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "brevalto-dxsim: error in a handler: %s\n", e.what());
        }
    }
    // Both signal sets use the io_context and must be gone before it. Its own reset then destroys
    // the pending handlers, and with them the sessions, whose destructors still call the platform
    // declared above.
    signals.reset();
    faults.reset();
    io_owner.reset();
    return 0;
}

}  // namespace dxsim
