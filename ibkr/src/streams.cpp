// The connector's threads: position polling (and the fetches after an account switch), the live
// order stream, profit and loss, and quotes. Each ends on disconnect, when the gateway
// connection is gone, or when the application has dropped the event receiver.
#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "brevalto/diag.hpp"
#include "broker.hpp"
#include "mapping.hpp"

namespace brevalto::ibkr {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// A failure that ends the connection ends every thread, and the application learns why. The
// connection can also end with a request's failure that does not say so: a stream the client
// could not read on (an oversized length) fails every waiter with that protocol error.
bool note_failure(Shared& shared, const tws::Error& e) {
    std::optional<tws::Error> end;
    if (connection_gone(e)) {
        end = e;
    } else if (auto client = shared.get_client()) {
        end = (*client)->failure();
    } else {
        return true;  // disconnected by the owner
    }
    if (!end) return false;
    switch (end->kind) {
        case tws::ErrorKind::Disconnected:
            break;
        case tws::ErrorKind::ConnectionLost:
            shared.stop(fmt::format("lost ({})", end->text));
            break;
        default:
            shared.stop(fmt::format("broken: {}", end->text));
            break;
    }
    return true;
}

// A request that timed out while the connection lives: the status line says so once, until a
// poll goes through again.
void note_unanswered(Shared& shared, const tws::Error& e, std::string_view what, bool& noted) {
    if (e.kind != tws::ErrorKind::Timeout || noted) return;
    noted = true;
    {
        std::lock_guard lock(shared.wake_mutex);
        shared.notice = fmt::format("TWS/Gateway did not answer the {} request within {}", what,
                                    tws::describe_duration(shared.tuning.request));
    }
}

// The open orders again: what the account has open now, and the final state of every tracked
// order that left them (filled, cancelled, refused), which no other message brings when another
// client or an earlier session placed it. False when the caller should stop; `answered` is
// cleared when a request went unanswered.
bool poll_open_orders(Shared& shared, tws::Client& client, const std::string& account,
                      Sender<BrokerEvent>& events, bool& noted, bool& answered) {
    const OwnClients own = shared.own_clients();
    auto messages = client.all_open_orders();
    if (!messages) {
        diag::line("[ibkr] failed to fetch open orders: {}", messages.error().text);
        if (note_failure(shared, messages.error())) return false;
        note_unanswered(shared, messages.error(), "open orders", noted);
        answered = false;
        return true;
    }
    auto now_open = track_open_orders(*messages, account, own);
    std::vector<const TrackedOrder*> gone;
    for (const auto& [key, tracked] : shared.tracked_open) {
        // The order stream tells this connection of its own orders' ends, fills and prices.
        if (tracked.client_id == shared.client_id) continue;
        if (tracked.order.account.value_or(account) == account && !now_open.contains(key)) {
            gone.push_back(&tracked);
        }
    }
    if (!gone.empty()) {
        auto done = client.completed_orders(false);
        if (!done) {
            diag::line("[ibkr] failed to fetch completed orders: {}", done.error().text);
            if (note_failure(shared, done.error())) return false;
            note_unanswered(shared, done.error(), "completed orders", noted);
            answered = false;
            return true;  // the tracked orders stay: the next poll asks again
        }
        for (const TrackedOrder* tracked : gone) {
            const auto found =
                std::find_if(done->begin(), done->end(), [&](const tws::CompletedOrder& c) {
                    return tracked->perm_id != 0 && c.order.perm_id == tracked->perm_id;
                });
            if (found == done->end()) {
                diag::line("[ibkr] order {} is no longer open and not among the completed orders",
                           tracked->order.orderChainId.value_or("?"));
                continue;
            }
            if (!events.send(events::Orders{account, {completed_order(*tracked, *found)}})) {
                return false;
            }
        }
    }
    shared.tracked_open = std::move(now_open);
    return true;
}

}  // namespace

void run_poller(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events) {
    auto next_poll = Clock::now() + shared->tuning.position_poll;
    bool noted = false;  // a timed-out request was told on the status line
    while (true) {
        std::optional<std::string> switched;
        {
            std::unique_lock lock(shared->wake_mutex);
            shared->wake.wait_until(lock, next_poll, [&] {
                return shared->shutdown.load() || shared->lost || shared->switched_to;
            });
            if (shared->shutdown.load() || shared->lost) break;
            switched = std::exchange(shared->switched_to, std::nullopt);
        }
        auto client = shared->get_client();
        if (!client) break;
        const std::string account = shared->current_account();
        if (switched) {
            // The state follows the connector to the new account, as it did at connect.
            std::optional<AccountEntry> current;
            for (const auto& e : shared->accounts) {
                if (e.id == account) current = e;
            }
            if (!events.send(events::Accounts{shared->accounts, current})) break;
        }
        bool answered = true;
        auto positions = fetch_positions(**client, account);
        if (positions) {
            if (!events.send(events::Positions{account, std::move(*positions)})) break;
        } else {
            // A failed fetch sends nothing: an empty list would blank the positions table.
            diag::line("[ibkr] failed to fetch positions: {}", positions.error().text);
            if (note_failure(*shared, positions.error())) break;
            note_unanswered(*shared, positions.error(), "positions", noted);
            answered = false;
        }
        if (switched) {
            const OwnClients own = shared->own_clients();
            auto messages = (*client)->all_open_orders();
            if (messages) {
                shared->tracked_open = track_open_orders(*messages, account, own);
                auto orders = translate_open_orders(*messages, account, &own);
                if (!events.send(events::Orders{account, std::move(orders)})) break;
            } else {
                diag::line("[ibkr] failed to fetch open orders: {}", messages.error().text);
                if (note_failure(*shared, messages.error())) break;
                note_unanswered(*shared, messages.error(), "open orders", noted);
                answered = false;
            }
        } else if (answered) {
            if (!poll_open_orders(*shared, **client, account, events, noted, answered)) break;
        }
        if (answered) noted = false;
        next_poll = Clock::now() + shared->tuning.position_poll;
    }
    diag::line("[ibkr] position polling thread exited");
}

namespace {

// The order thread's memory of every order it has seen, by order key.
class OrderBook {
  public:
    explicit OrderBook(Shared& shared) : shared_(shared), own_(shared.own_clients()) {}

    std::optional<Order> on_open(const tws::OpenOrder& open) {
        const auto key = order_key(open.order_id, open.order.perm_id, open.order.client_id, own_);
        opens_[key] = open;
        return translate(key);
    }
    std::optional<Order> on_status(const tws::OrderStatus& status) {
        const auto key = order_key(status.order_id, status.perm_id, status.client_id, own_);
        statuses_[key] = status;
        return translate(key);
    }
    // A refusal of an order: the order with the reason attached, when the order is known.
    std::optional<Order> on_rejection(long long order_id, const std::string& reason) {
        const auto key = order_key(order_id, 0);
        reasons_[key] = reason;
        return translate(key);
    }

  private:
    std::optional<Order> translate(const std::string& key) {
        auto open = opens_.find(key);
        if (open == opens_.end()) {
            // An order this session placed may be answered by a status alone (a refusal).
            const auto id = parse_order_id(key);
            if (!id) return std::nullopt;
            std::lock_guard lock(shared_.placed_mutex);
            auto placed = shared_.placed.find(*id);
            if (placed == shared_.placed.end()) return std::nullopt;
            open = opens_.emplace(key, placed->second).first;
        }
        auto status = statuses_.find(key);
        auto reason = reasons_.find(key);
        return translate_order(
            open->second, status == statuses_.end() ? nullptr : &status->second,
            reason == reasons_.end() ? std::nullopt : std::optional(reason->second), &own_);
    }

    Shared& shared_;
    OwnClients own_;
    std::map<std::string, tws::OpenOrder> opens_;
    std::map<std::string, tws::OrderStatus> statuses_;
    std::map<std::string, std::string> reasons_;
};

// Errors about an order that are answers to a cancel, not refusals of the order.
bool is_cancel_answer(int code) {
    return code == 10147 || code == 10148 || code == 161;
}

}  // namespace

void run_order_stream(std::shared_ptr<Shared> shared, tws::Stream<tws::OrderEvent> stream,
                      Sender<BrokerEvent> events) {
    OrderBook book(*shared);
    // Each position poll takes the open orders again, and their messages reach this stream too:
    // an order that did not change is not sent again (every event would be another row in the
    // order log).
    std::map<std::string, Order> sent;
    auto send_order = [&](std::optional<Order> order) {
        if (!order) return true;
        const std::string key = order->orderChainId.value_or(order->orderId.value_or(""));
        if (auto it = sent.find(key); it != sent.end() && it->second == *order) return true;
        sent[key] = *order;
        const std::string account = order->account.value_or(shared->current_account());
        return events.send(events::Orders{account, {std::move(*order)}});
    };
    bool running = true;
    while (running && !shared->shutdown.load()) {
        auto got = stream.next_for(100ms);
        if (!got) {
            if (got.error().kind == tws::ErrorKind::Timeout) continue;
            note_failure(*shared, got.error());
            break;
        }
        running =
            std::visit(Overloaded{
                           [&](const tws::OpenOrder& o) { return send_order(book.on_open(o)); },
                           [&](const tws::OrderStatus& s) { return send_order(book.on_status(s)); },
                           [&](const tws::ErrorMessage& e) {
                               if (e.id <= 0 || tws::classify(e) != tws::ErrorClass::Failure ||
                                   is_cancel_answer(e.code)) {
                                   return true;
                               }
                               auto order = book.on_rejection(e.id, e.message);
                               if (!order) {
                                   diag::line("[ibkr] error {} for unknown id {}: {}", e.code, e.id,
                                              e.message);
                                   return true;
                               }
                               OrderRejection rejection{std::to_string(e.id),
                                                        order->instrument.value_or(""), e.message};
                               return send_order(std::move(order)) &&
                                      events.send(events::OrderRejection{std::move(rejection)});
                           },
                       },
                       *got);
    }
    diag::line("[ibkr] order stream thread exited");
}

void run_pnl(std::shared_ptr<Shared> shared, tws::Stream<tws::Pnl> stream,
             Sender<BrokerEvent> events) {
    std::string account = shared->current_account();
    std::optional<AccountMetrics> summary;
    std::optional<Clock::time_point> summary_at;
    std::uint64_t data_lost = 0;
    // Cancels the subscription held (a stream cancels as it goes) and subscribes `to`; false when
    // the thread is to end.
    auto subscribe = [&](const std::string& to, std::string_view again) {
        stream = tws::Stream<tws::Pnl>();
        auto client = shared->get_client();
        if (!client) return false;
        auto fresh = (*client)->pnl(to);
        if (!fresh) {
            diag::line("[ibkr] failed to start P&L stream for {}{}: {}", to, again,
                       fresh.error().text);
            return !note_failure(*shared, fresh.error());
        }
        stream = std::move(*fresh);
        return true;
    };
    while (!shared->shutdown.load()) {
        if (const auto lost = shared->link->data_lost(); lost != data_lost) {
            // TWS got its link to IB back but lost the data: the subscription is gone with it.
            data_lost = lost;
            if (!subscribe(account, " again")) break;
        }
        const std::string wanted = shared->current_account();
        if (wanted != account) {
            // After a switch the P&L follows the account.
            if (!subscribe(wanted, "")) break;
            account = wanted;
            summary.reset();
            summary_at.reset();
        }
        if (!stream.valid()) {
            std::unique_lock lock(shared->wake_mutex);
            shared->wake.wait_for(lock, 200ms,
                                  [&] { return shared->shutdown.load() || shared->lost; });
            if (shared->lost) break;
            continue;
        }
        auto got = stream.next_for(200ms);
        if (!got) {
            if (got.error().kind == tws::ErrorKind::Timeout) continue;
            if (note_failure(*shared, got.error())) break;
            diag::line("[ibkr] P&L stream for {} ended: {}", account, got.error().text);
            stream = tws::Stream<tws::Pnl>();
            continue;
        }
        // The summary costs a request and a cancel: ask for it at most every few seconds.
        const auto now = Clock::now();
        if (!summary_at || now - *summary_at >= shared->tuning.summary_min) {
            auto client = shared->get_client();
            if (!client) break;
            auto fetched = fetch_summary(**client, account);
            if (fetched) {
                summary = *fetched;
                summary_at = now;
            } else {
                diag::line("[ibkr] failed to fetch account summary: {}", fetched.error().text);
                if (note_failure(*shared, fetched.error())) break;
            }
        }
        AccountMetrics m = summary.value_or(AccountMetrics{});
        m.openPl = got->unrealized;
        m.dayClosedPl = got->realized.value_or(0.0);
        m.dayNetPl = got->daily;
        m.settledFunds.reset();
        m.dayOpenPl.reset();
        if (!events.send(events::AccountMetrics{account, m})) break;
    }
    diag::line("[ibkr] P&L stream thread exited");
}

namespace {

// One market-data line of the quote thread: a symbol and its subscription (none while closed:
// refused, ended, or waiting to be placed again).
struct QuoteLine {
    std::string symbol;
    tws::Stream<tws::MarketDataEvent> stream;
    bool reopen = true;  // to be placed (again) on the next turn
};

}  // namespace

void run_quotes(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events) {
    std::uint64_t generation = 0;
    // One line per wanted symbol, in the order asked (the active symbol first), at most
    // `kMaxQuoteLines`: the gateway allows few lines at once.
    std::vector<QuoteLine> lines;
    bool delayed = false;
    bool told_limit = false;
    std::uint64_t data_lost = 0;
    // The feed last told for each symbol; a symbol not in it is live, as the state has it.
    std::map<std::string, QuoteFeed, std::less<>> told;
    auto tell = [&](const std::string& name, QuoteFeed feed) {
        auto it = told.find(name);
        if ((it == told.end() ? QuoteFeed::Live : it->second) == feed) return true;
        told[name] = feed;
        return events.send(events::QuoteStatus{name, feed});
    };
    auto notify = [&](std::string text) {
        std::lock_guard lock(shared->wake_mutex);
        shared->notice = std::move(text);
    };
    // Places a line's subscription; false when the thread must end.
    auto open = [&](QuoteLine& line) {
        line.reopen = false;
        line.stream = tws::Stream<tws::MarketDataEvent>();  // cancels the line's earlier data
        auto client = shared->get_client();
        if (!client) return false;
        (void)shared->min_tick(**client, line.symbol);  // ready for the order form and hotkeys
        auto opened = (*client)->market_data(tws::Contract::stock(line.symbol));
        if (!opened) {
            diag::line("[ibkr] market data for {} failed: {}", line.symbol, opened.error().text);
            return !note_failure(*shared, opened.error());
        }
        line.stream = std::move(*opened);
        // Once delayed data is asked for, every symbol's quotes count as delayed until the
        // gateway says they are live.
        return !delayed || tell(line.symbol, QuoteFeed::Delayed);
    };
    // One message or the end of a line's subscription; false when the thread must end.
    auto handle = [&](QuoteLine& line, std::expected<tws::MarketDataEvent, tws::Error>& got) {
        const std::string& symbol = line.symbol;
        if (!got) {
            const auto& e = got.error();
            if (note_failure(*shared, e)) return false;
            line.stream = tws::Stream<tws::MarketDataEvent>();
            const QuoteRefusal refusal = quote_refusal(e.code.value_or(0), delayed);
            if (refusal.fall_back) {
                // No live subscription for this account: delayed data is free.
                auto client = shared->get_client();
                if (!client) return false;
                if (auto set = (*client)->set_market_data_type(3); !set) {
                    if (note_failure(*shared, set.error())) return false;
                }
                delayed = true;
                line.reopen = true;
                diag::debug("[ibkr] delayed quotes: {}", e.text);
                notify(
                    fmt::format("{}: delayed quotes (no live market data subscription)", symbol));
                return tell(symbol, refusal.feed);
            }
            // The gateway ended the quotes: what is on screen stays, marked, and prices nothing.
            diag::line("[ibkr] market data for {} ended: {}", symbol, e.text);
            notify(fmt::format("{}: no more quotes from TWS: {}", symbol, e.text));
            return tell(symbol, refusal.feed);
        }
        if (const auto* type = std::get_if<tws::MarketDataType>(&*got)) {
            const auto feed = feed_of_type(type->type);
            return !feed || tell(symbol, *feed);
        }
        const auto* tick = std::get_if<tws::TickPrice>(&*got);
        // A price of -1 (no bid or no ask) goes on as it is: the state clears that side.
        if (!tick || !tick->price) return true;
        PriceUpdate update;
        update.symbol = symbol;
        switch (tick->tick_type) {
            case tws::tick::kBid:
            case tws::tick::kDelayedBid:
                update.bid = tick->price;
                break;
            case tws::tick::kAsk:
            case tws::tick::kDelayedAsk:
                update.ask = tick->price;
                break;
            case tws::tick::kLast:
            case tws::tick::kDelayedLast:
                update.last = tick->price;
                break;
            default:
                return true;
        }
        if (const auto feed = feed_of_tick(tick->tick_type); feed && !tell(symbol, *feed)) {
            return false;
        }
        return events.send(events::Quote{std::move(update)});
    };
    bool running = true;
    while (running) {
        // The gateway's link to IB: its changes go out as they came; after a restore that lost
        // the data, every line is placed again.
        bool sent = true;
        for (auto& change : shared->link->take_changes()) {
            sent = sent && events.send(std::move(change));
        }
        if (!sent) break;
        if (const auto lost = shared->link->data_lost(); lost != data_lost) {
            data_lost = lost;
            for (auto& line : lines) line.reopen = true;
        }
        const bool any_open = std::any_of(lines.begin(), lines.end(), [](const QuoteLine& l) {
            return l.stream.valid() || l.reopen;
        });
        std::optional<std::vector<std::string>> wanted;
        {
            std::unique_lock lock(shared->wake_mutex);
            auto woken = [&] {
                return shared->shutdown.load() || shared->lost ||
                       shared->quote_generation != generation;
            };
            if (!any_open) shared->wake.wait_for(lock, 200ms, woken);
            if (shared->shutdown.load() || shared->lost) break;
            if (shared->quote_generation != generation) {
                generation = shared->quote_generation;
                wanted = shared->quote_symbols;
            }
        }
        if (wanted) {
            if (wanted->size() > kMaxQuoteLines) {
                if (!told_limit) {
                    notify(
                        fmt::format("Quotes for the first {} of {} symbols: TWS allows few "
                                    "market-data lines at once; the rest show --",
                                    kMaxQuoteLines, wanted->size()));
                }
                told_limit = true;
                wanted->resize(kMaxQuoteLines);
            }
            // Lines no longer wanted are cancelled (dropping the stream does it); the others
            // keep a subscription that runs.
            std::vector<QuoteLine> next;
            next.reserve(wanted->size());
            for (auto& symbol : *wanted) {
                auto kept = std::find_if(lines.begin(), lines.end(),
                                         [&](const QuoteLine& l) { return l.symbol == symbol; });
                if (kept != lines.end()) {
                    // Asked again: a line the gateway refused or ended is placed again.
                    if (!kept->stream.valid()) kept->reopen = true;
                    next.push_back(std::move(*kept));
                } else {
                    next.push_back(QuoteLine{std::move(symbol), {}, true});
                }
            }
            lines = std::move(next);
        }
        for (auto& line : lines) {
            if (line.reopen && !open(line)) {
                running = false;
                break;
            }
        }
        if (!running) break;
        // Every line's waiting messages; when none had any, a short wait on the first line
        // (the active symbol's), so the thread sleeps while the market is quiet.
        bool any = false;
        for (auto& line : lines) {
            while (running && line.stream.valid()) {
                auto next = line.stream.try_next();
                if (next && !*next) break;
                any = true;
                std::expected<tws::MarketDataEvent, tws::Error> got =
                    next ? std::expected<tws::MarketDataEvent, tws::Error>(std::move(**next))
                         : std::unexpected(next.error());
                running = handle(line, got);
            }
            if (!running) break;
        }
        if (!running || any) continue;
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [](const QuoteLine& l) { return l.stream.valid(); });
        if (first == lines.end()) continue;
        auto got = first->stream.next_for(lines.size() == 1 ? 100ms : 25ms);
        if (!got && got.error().kind == tws::ErrorKind::Timeout) continue;
        running = handle(*first, got);
    }
    diag::debug("[ibkr] quote thread exited");
}

bool end_on_failure(Shared& shared, const tws::Error& error) {
    return note_failure(shared, error);
}

}  // namespace brevalto::ibkr
