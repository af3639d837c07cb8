// The client's requests: each one sent through the connection's session and its answer
// collected, or a stream opened on it.
#include "brevalto/tws/client.hpp"

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "session.hpp"
#include "socket.hpp"

namespace brevalto::tws {

using detail::Clock;
using detail::open_socket;
using detail::read_message;
using detail::send_all;

using detail::Session;

// Opens the socket, trades the handshake on the calling thread, then starts the reader thread and
// waits for the gateway's first messages. Until the Session exists this function owns the
// descriptor and has to close it by hand on failure; afterwards destroying the Client does the
// cleanup.
Result<std::shared_ptr<Client>> Client::connect(ConnectOptions options) {
    auto fd = open_socket(options.host, options.port, options.timeout);
    if (!fd) return std::unexpected(fd.error());
    // The clock for the answer starts after the socket is open, so time spent connecting does not
    // shorten the wait for the handshake. With a 300 ms timeout, a slow connect still leaves the
    // full 300 ms here.
    const auto deadline = Clock::now() + options.timeout;
    FrameDecoder decoder;
    auto hello = send_all(*fd, handshake_bytes(), options.timeout);
    // A failed send is carried on as a failed answer, and a failed answer as a failed version, so
    // all failures before the session meet in the single close-and-return below.
    auto answer = hello ? read_message(*fd, decoder, deadline, options.timeout)
                        : Result<Fields>(std::unexpected(hello.error()));
    auto version = answer ? parse_int((*answer)[0], "the gateway's server version")
                          : Result<long long>(std::unexpected(answer.error()));
    // An empty text means that no check has failed, so each branch that rejects the handshake must
    // set a text that is not empty.
    Error handshake_error;
    if (!answer) {
        // The error from sending or reading is passed on as it is, because it already says whether
        // the gateway closed the connection or ran out of time.
        handshake_error = answer.error();
    } else if (!version || answer->size() < 2 || (*answer)[0].empty()) {
        // The size test also guards the later use of the second field, the connection time, which
        // is read without another check.
        handshake_error = Error{ErrorKind::Handshake,
                                "the gateway's handshake answer is not a server version and a "
                                "connection time",
                                std::nullopt};
    } else if (*version < kServerVersion) {
        // The offered range begins at 100, so a gateway may validly answer with 170, yet the
        // message layouts here are those of 176 and the session cannot go on.
        handshake_error = Error{ErrorKind::Handshake,
                                fmt::format("TWS / IB Gateway too old: it speaks API version {}, "
                                            "this client needs {}",
                                            *version, kServerVersion),
                                std::nullopt};
    } else if (*version > kServerVersion) {
        handshake_error = Error{ErrorKind::Handshake,
                                fmt::format("the gateway chose API version {}, outside the "
                                            "offered range {}",
                                            *version, kVersionRange),
                                std::nullopt};
    }
    if (!handshake_error.text.empty()) {
        ::close(*fd);
        return std::unexpected(handshake_error);
    }
    // Copied out first because the options are moved into the session on the next statement, while
    // START_API still needs the id.
    const int client_id = options.client_id;
    // Only a version equal to kServerVersion gets this far, so the constant can stand for the
    // parsed value. The decoder moves along with the socket because it may already hold bytes that
    // arrived right behind the handshake answer; a fresh decoder would lose them and start in the
    // middle of a message.
    auto session = std::make_shared<Session>(*fd, std::move(options), kServerVersion, (*answer)[1],
                                             std::move(decoder));
    // From here on an early return drops the last reference to the client, and its destructor
    // disconnects the session and joins the reader.
    std::shared_ptr<Client> client(new Client(session));
    // The thread holds the session and not the Client. Holding the Client would keep it alive for
    // as long as the reader runs, and the destructor that stops the reader would not be reached.
    // The thread name fits the 15 characters that Linux allows.
    client->reader_ = std::thread([session] {
        ::pthread_setname_np(::pthread_self(), "tws-reader");
        // An exception that left the thread function would end the whole process through
        // std::terminate. It is turned into a connection failure instead, so that callers waiting
        // on the session learn of it.
        try {
            session->reader_loop();
        } catch (const std::exception& e) {
            session->fail_connection(Error{ErrorKind::Protocol,
                                           fmt::format("the reader stopped: {}", e.what()),
                                           std::nullopt});
        } catch (...) {
            session->fail_connection(
                Error{ErrorKind::Protocol, "the reader stopped", std::nullopt});
        }
    });
    // The reader is started before this is sent, since it is what takes in the gateway's replies
    // that wait_for_start looks for.
    if (auto sent = session->send(encode::start_api(client_id)); !sent) {
        return std::unexpected(sent.error());
    }
    // Being connected is not enough: the account list and the first order id must both have come,
    // otherwise next_order_id would have no number to start from.
    if (auto started = session->wait_for_start(); !started) {
        return std::unexpected(started.error());
    }
    return client;
}

Client::Client(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}

// Disconnecting comes first because it is what makes the reader loop finish; joining before that
// could wait without end. The last reference must not be released on the reader thread itself, as
// a thread cannot join itself.
Client::~Client() {
    session_->disconnect();
    if (reader_.joinable()) reader_.join();
}

int Client::server_version() const {
    return session_->server_version();
}
// Returns a reference, so a caller that needs the text after the client is gone has to copy it.
const std::string& Client::connection_time() const {
    return session_->connection_time();
}
void Client::disconnect() {
    session_->disconnect();
}
// Empty while the connection lives; afterwards it holds the error that ended it.
std::optional<Error> Client::failure() const {
    return session_->dead_error();
}

// The account list is a single message, so the predicate that ends the request matches the answer
// itself, and that message is the last one collected. The same pattern serves matching_symbols.
Result<std::vector<std::string>> Client::managed_accounts() {
    auto answer =
        session_->ask(Session::Kind::Accounts, "managed accounts", encode::req_managed_accounts(),
                      [](const Incoming& m) { return std::holds_alternative<ManagedAccounts>(m); });
    if (!answer) return std::unexpected(answer.error());
    return std::get<ManagedAccounts>(answer->back()).accounts;
}

Result<std::vector<Position>> Client::positions() {
    // The subscription would keep sending changes; the snapshot is all that is wanted.
    const Fields cancel = encode::cancel_positions();
    // The cancel message is handed over by pointer and has to outlive the call, which it does as a
    // local because ask returns only when the request is over. It goes out after a timeout too, or
    // the gateway would go on sending position changes that nobody reads.
    auto answer = session_->ask(
        Session::Kind::Positions, "positions", encode::req_positions(),
        [](const Incoming& m) { return std::holds_alternative<PositionEnd>(m); }, &cancel);
    if (!answer) return std::unexpected(answer.error());
    std::vector<Position> out;
    for (auto& m : *answer) {
        // The collected messages include the closing PositionEnd, which this type test leaves out.
        // An account without positions therefore gives an empty vector and not an error.
        if (auto* p = std::get_if<Position>(&m)) out.push_back(std::move(*p));
    }
    return out;
}

// Open orders and their statuses share one result, in the order in which they arrived, so a status
// can be matched to the order it came with.
Result<std::vector<OrderMessage>> Client::all_open_orders() {
    auto answer =
        session_->ask(Session::Kind::Orders, "open orders", encode::req_all_open_orders(),
                      [](const Incoming& m) { return std::holds_alternative<OpenOrderEnd>(m); });
    if (!answer) return std::unexpected(answer.error());
    std::vector<OrderMessage> out;
    for (auto& m : *answer) {
        if (auto* o = std::get_if<OpenOrder>(&m)) out.emplace_back(std::move(*o));
        // Testing the same message again after a move is fine: moving out of the held value does
        // not change which alternative the variant holds, so at most one of the two tests
        // succeeds.
        if (auto* s = std::get_if<OrderStatus>(&m)) out.emplace_back(std::move(*s));
    }
    return out;
}

Result<std::vector<CompletedOrder>> Client::completed_orders(bool api_only) {
    auto answer = session_->ask(
        Session::Kind::Completed, "completed orders", encode::req_completed_orders(api_only),
        [](const Incoming& m) { return std::holds_alternative<CompletedOrdersEnd>(m); });
    if (!answer) return std::unexpected(answer.error());
    std::vector<CompletedOrder> out;
    for (auto& m : *answer) {
        if (auto* o = std::get_if<CompletedOrder>(&m)) out.push_back(std::move(*o));
    }
    return out;
}

Result<std::vector<AccountSummary>> Client::account_summary(std::string_view group,
                                                            std::string_view tags) {
    // Requests with an id are told apart by it, so several can be open at once; the same id has to
    // go into the request, the cancel message and ask.
    const long long id = session_->next_request_id();
    const Fields cancel = encode::cancel_account_summary(id);
    auto answer = session_->ask(
        id, "the account summary", encode::req_account_summary(id, group, tags),
        [](const Incoming& m) { return std::holds_alternative<AccountSummaryEnd>(m); }, &cancel);
    if (!answer) return std::unexpected(answer.error());
    std::vector<AccountSummary> out;
    for (auto& m : *answer) {
        if (auto* row = std::get_if<AccountSummary>(&m)) out.push_back(std::move(*row));
    }
    return out;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
    const long long id = session_->next_request_id();
    auto answer =
        session_->ask(id, "contract details", encode::req_contract_data(id, contract),
                      [](const Incoming& m) { return std::holds_alternative<ContractDataEnd>(m); });
    if (!answer) return std::unexpected(answer.error());
    std::vector<ContractDetails> out;
    for (auto& m : *answer) {
        // Only the inner details are kept, since the wrapper around them has served its purpose
        // once the message was matched to this request.
        if (auto* d = std::get_if<ContractData>(&m)) out.push_back(std::move(d->details));
    }
    return out;
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
    const long long id = session_->next_request_id();
    auto answer =
        session_->ask(id, "matching symbols", encode::req_matching_symbols(id, pattern),
                      [](const Incoming& m) { return std::holds_alternative<SymbolSamples>(m); });
    if (!answer) return std::unexpected(answer.error());
    return std::move(std::get<SymbolSamples>(answer->back()).contracts);
}

namespace {

// Opens a subscription with an id: the stream gets the messages of type T; dropping it removes
// the route and sends `cancel` while the connection lives (and, unless `cancel_after_end`, only
// while the gateway has not ended the subscription itself).
template <class T, class Convert>
Result<Stream<T>> subscribe(
    const std::shared_ptr<Session>& session, long long id, std::string what, const Fields& request,
    Fields cancel, Convert convert, bool cancel_after_end = true,
    std::function<bool(detail::StreamState<T>&, const ErrorMessage&)> keep = nullptr) {
    // The state is shared by the route, which fills it from incoming messages, and by the Stream,
    // which the caller reads. Either side can go first without leaving the other with a dangling
    // pointer.
    auto state = std::make_shared<detail::StreamState<T>>();
    // A message that convert answers with nullopt is dropped silently, so an unexpected type under
    // this id neither ends the stream nor reaches the caller.
    Session::Route route{[state, convert](Incoming&& m) {
                             if (auto value = convert(std::move(m))) state->push(std::move(*value));
                         },
                         [state](const Error& e) { state->close(e); }};
    if (keep) {
        // A true result means that the error message has been dealt with and the stream stays
        // open; without this hook the session's own rule decides.
        route.keep = [state, keep](const ErrorMessage& m) { return keep(*state, m); };
    }
    // The route is added before the request is sent. In the other order a quick gateway could
    // answer before there was anywhere to deliver the message.
    if (auto added = session->add_route(id, std::move(route)); !added) {
        return std::unexpected(added.error());
    }
    if (auto sent = session->send(request); !sent) {
        // Without this the route of a request that was not sent would stay in the session, holding
        // the state alive.
        session->remove_route(id);
        return std::unexpected(sent.error());
    }
    // A weak reference lets a stream outlive its client: an unread stream does not hold the
    // session, and dropping it later simply finds nothing to cancel.
    std::weak_ptr<Session> weak = session;
    return Stream<T>(state, std::move(what),
                     [weak, id, cancel = std::move(cancel), state, cancel_after_end] {
                         if (auto s = weak.lock()) {
                             s->remove_route(id);
                             // The route is removed before this test in either case. Skipping the
                             // cancel matters for subscriptions that the gateway has already ended
                             // with an error, where its id is no longer known there.
                             if (!cancel_after_end && state->ended()) return;
                             // The result is ignored because this runs while a stream is being
                             // dropped, where there is no caller to give an error to.
                             if (!s->dead_error()) (void)s->send(cancel);
                         }
                     });
}

}  // namespace

Result<Stream<Pnl>> Client::pnl(std::string_view account, std::string_view model_code) {
    const long long id = session_->next_request_id();
    // The cancel_after_end default applies, so dropping the stream sends the cancel even if an
    // error has already ended it.
    return subscribe<Pnl>(session_, id, "P&L", encode::req_pnl(id, account, model_code),
                          encode::cancel_pnl(id), [](Incoming&& m) -> std::optional<Pnl> {
                              if (auto* p = std::get_if<Pnl>(&m)) return *p;
                              return std::nullopt;
                          });
}

Result<Stream<MarketDataEvent>> Client::market_data(const Contract& contract,
                                                    std::string_view generic_ticks, bool snapshot) {
    const long long id = session_->next_request_id();
    return subscribe<MarketDataEvent>(
        session_, id, "market data", encode::req_mkt_data(id, contract, generic_ticks, snapshot),
        encode::cancel_mkt_data(id), [](Incoming&& m) -> std::optional<MarketDataEvent> {
            // Prices, sizes and the data type notice arrive as separate messages under one id and
            // are merged into one event type, which keeps their order of arrival.
            if (auto* p = std::get_if<TickPrice>(&m)) return MarketDataEvent(*p);
            if (auto* s = std::get_if<TickSize>(&m)) return MarketDataEvent(*s);
            if (auto* t = std::get_if<MarketDataType>(&m)) return MarketDataEvent(*t);
            return std::nullopt;
        });
}

Result<Stream<DepthEvent>> Client::market_depth(const Contract& contract, int num_rows,
                                                bool smart_depth) {
    const long long id = session_->next_request_id();
    // The cancel has to repeat the smart_depth flag of the request, so it is built now, while the
    // flag is at hand.
    return subscribe<DepthEvent>(
        session_, id, "market depth", encode::req_mkt_depth(id, contract, num_rows, smart_depth),
        encode::cancel_mkt_depth(id, smart_depth),
        [](Incoming&& m) -> std::optional<DepthEvent> {
            if (auto* d = std::get_if<MarketDepth>(&m)) return DepthEvent(std::move(*d));
            return std::nullopt;
        },
        false,
        [](detail::StreamState<DepthEvent>& state, const ErrorMessage& m) {
            // Code 317 tells that the book was reset, not that the subscription ended. It becomes
            // a DepthReset event in its place among the updates, so the reader can clear its book
            // before applying the rows that follow. Other codes return false and are treated as
            // usual.
            if (m.code != 317) return false;
            state.push(DepthReset{});
            return true;
        });
}

Result<Stream<TickByTick>> Client::tick_by_tick(const Contract& contract,
                                                std::string_view tick_type) {
    const long long id = session_->next_request_id();
    return subscribe<TickByTick>(
        session_, id, "tick-by-tick data",
        encode::req_tick_by_tick_data(id, contract, tick_type, 0, false),
        encode::cancel_tick_by_tick_data(id),
        [](Incoming&& m) -> std::optional<TickByTick> {
            // The message was handed over as an rvalue, so the tick can be moved out instead of
            // copied.
            if (auto* t = std::get_if<TickByTick>(&m)) return std::move(*t);
            return std::nullopt;
        },
        false);
}

Result<void> Client::set_market_data_type(int type) {
    // Success means only that the message was sent; the gateway's reaction is not awaited.
    return session_->send(encode::req_market_data_type(type));
}

// Nothing is requested from the gateway: the state is only registered with the session, and
// dropping the stream takes it off again by its token.
Result<Stream<OrderEvent>> Client::order_stream() {
    auto state = std::make_shared<detail::StreamState<OrderEvent>>();
    auto token = session_->add_order_stream(state);
    if (!token) return std::unexpected(token.error());
    std::weak_ptr<Session> weak = session_;
    return Stream<OrderEvent>(state, "order updates", [weak, token = *token] {
        if (auto s = weak.lock()) s->remove_order_stream(token);
    });
}

// Each call uses up a number: if the gateway's first id is 1000, two calls give 1000 and then
// 1001.
long long Client::next_order_id() {
    return session_->next_order_id();
}

// Returns once the order is sent. A rejection does not show up in this result; use
// place_order_watched to follow the gateway's answer.
Result<void> Client::place_order(long long order_id, const Contract& contract, const Order& order) {
    return session_->send(encode::place_order(order_id, contract, order));
}

Result<Stream<OrderEvent>> Client::place_order_watched(long long order_id, const Contract& contract,
                                                       const Order& order) {
    auto state = std::make_shared<detail::StreamState<OrderEvent>>();
    // Watching begins before the order is sent, so that an immediate fill or rejection cannot slip
    // past the stream.
    if (auto watched = session_->watch_order(order_id, state); !watched) {
        return std::unexpected(watched.error());
    }
    if (auto sent = session_->send(encode::place_order(order_id, contract, order)); !sent) {
        session_->unwatch_order(order_id, state);
        return std::unexpected(sent.error());
    }
    std::weak_ptr<Session> weak = session_;
    // Dropping this stream only stops the watching; the order itself stays with the gateway. The
    // state is passed along with the id because cancel_order can watch the same order with a state
    // of its own.
    return Stream<OrderEvent>(state, fmt::format("the gateway's answer to order {}", order_id),
                              [weak, order_id, state] {
                                  if (auto s = weak.lock()) s->unwatch_order(order_id, state);
                              });
}

// Success means that the request to cancel was sent. Whether the order was really cancelled, or
// was filled first, has to be read from the stream.
Result<Stream<OrderEvent>> Client::cancel_order(long long order_id) {
    auto state = std::make_shared<detail::StreamState<OrderEvent>>();
    if (auto watched = session_->watch_order(order_id, state); !watched) {
        return std::unexpected(watched.error());
    }
    if (auto sent = session_->send(encode::cancel_order(order_id)); !sent) {
        session_->unwatch_order(order_id, state);
        return std::unexpected(sent.error());
    }
    std::weak_ptr<Session> weak = session_;
    return Stream<OrderEvent>(state, fmt::format("the cancellation of order {}", order_id),
                              [weak, order_id, state] {
                                  if (auto s = weak.lock()) s->unwatch_order(order_id, state);
                              });
}

}  // namespace brevalto::tws
