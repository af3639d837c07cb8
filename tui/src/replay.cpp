// The replay: a broker that answers from the journal, a console of the journal's size, and the
// driver that feeds the records to the application at their moments.
#include "replay.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "brevalto/diag.hpp"
#include "brevalto/term/posix_console.hpp"
#include "brevalto/term/terminal.hpp"
#include "run.hpp"
#include "session_journal.hpp"

namespace brevalto::tui {

namespace {

using journal::Record;

// The records and where the replay has got to; shared by the driver and the replay broker.
struct Feed {
    std::vector<Record> records;
    std::size_t next = 0;
    // What the loop's next drain is to find.
    std::optional<std::string> notice;
    std::string stream_end;
    // Answers the replay asked for and did not find, and journaled answers nobody asked for.
    std::size_t diverged = 0;

    [[nodiscard]] bool done() const { return next >= records.size(); }
    [[nodiscard]] const Record& peek() const { return records[next]; }
};

Error not_journaled() {
    return Error::refused("replay: this answer is not in the journal; nothing was sent");
}

class ReplayBroker final : public Broker {
  public:
    // Made on the replay's loop thread; workers' calls were not journaled (see the journaled
    // broker) and are answered as such, leaving the feed to the loop.
    ReplayBroker(std::shared_ptr<Feed> feed, std::string name, bool pushes, const KeyMoment& key)
        : feed_(std::move(feed)),
          name_(std::move(name)),
          pushes_(pushes),
          key_(key),
          loop_thread_(std::this_thread::get_id()) {}

    // The order calls' moments come back as the session measured them after its key press.
    Result<std::string> place_order_timed(OrderTiming& timing, std::string_view, std::string_view,
                                          std::string_view, double, std::optional<double>,
                                          std::optional<double>, std::string_view,
                                          std::optional<std::string_view>,
                                          std::optional<std::string_view>) const override {
        return timed(journal::Op::PlaceOrder, timing);
    }
    Result<std::string> close_position_timed(OrderTiming& timing, std::string_view,
                                             std::string_view) const override {
        return timed(journal::Op::ClosePosition, timing);
    }

    Result<std::string> place_order(std::string_view, std::string_view, std::string_view, double,
                                    std::optional<double>, std::optional<double>, std::string_view,
                                    std::optional<std::string_view>,
                                    std::optional<std::string_view>) const override {
        return text(journal::Op::PlaceOrder);
    }
    Result<std::string> cancel_order(std::string_view, std::string_view) const override {
        return text(journal::Op::CancelOrder);
    }
    Result<std::string> close_position(std::string_view, std::string_view) const override {
        return text(journal::Op::ClosePosition);
    }
    Result<std::vector<SymbolMatch>> search_symbols(std::string_view) const override {
        const journal::Call* call = take(journal::Op::SearchSymbols);
        if (!call) return fail(not_journaled());
        if (call->error) return fail(*call->error);
        return call->matches;
    }
    Result<Instrument> instrument_details(std::string_view) const override {
        const journal::Call* call = take(journal::Op::InstrumentDetails);
        if (!call) return fail(not_journaled());
        if (call->error) return fail(*call->error);
        return call->instrument ? *call->instrument : Instrument{};
    }
    Result<void> switch_account(std::string_view) const override {
        return done(journal::Op::SwitchAccount);
    }
    Result<void> subscribe_quotes(const std::vector<std::string>&) const override { return {}; }
    Result<void> subscribe_depth(const std::vector<std::string>&,
                                 const std::vector<std::string>&) const override {
        return done(journal::Op::SubscribeDepth);
    }
    Result<void> subscribe_time_and_sales(const std::vector<std::string>&,
                                          const std::vector<std::string>&) const override {
        return done(journal::Op::SubscribeTimeAndSales);
    }
    Result<std::vector<Position>> refresh_positions() const override {
        const journal::Call* call = take(journal::Op::RefreshPositions);
        if (!call) return fail(not_journaled());
        if (call->error) return fail(*call->error);
        return call->positions;
    }
    Result<std::vector<Order>> refresh_orders() const override {
        const journal::Call* call = take(journal::Op::RefreshOrders);
        if (!call) return fail(not_journaled());
        if (call->error) return fail(*call->error);
        return call->orders;
    }
    std::string name() const override { return name_; }
    Result<void> request_order_history(std::int64_t, std::int64_t) const override {
        return done(journal::Op::RequestOrderHistory);
    }
    Result<void> short_locate_issue(std::string_view, std::int64_t) const override {
        return done(journal::Op::ShortLocateIssue);
    }
    Result<void> short_locate_accept(std::string_view) const override {
        return done(journal::Op::ShortLocateAccept);
    }
    Result<void> short_locate_decline(std::string_view) const override {
        return done(journal::Op::ShortLocateDecline);
    }
    void disconnect() const override {}
    bool pushes_positions_and_orders() const override { return pushes_; }
    std::string event_stream_end() const override { return feed_->stream_end; }
    std::optional<std::string> take_notice() const override {
        return std::exchange(feed_->notice, std::nullopt);
    }

  private:
    // The journaled answer of `op`, when it is the next record.
    const journal::Call* take(journal::Op op) const {
        if (std::this_thread::get_id() != loop_thread_) return nullptr;
        if (!feed_->done()) {
            const auto* call = std::get_if<journal::Call>(&feed_->peek().payload);
            if (call && call->op == op) {
                ++feed_->next;
                return call;
            }
        }
        ++feed_->diverged;
        return nullptr;
    }
    Result<std::string> text(journal::Op op) const {
        const journal::Call* call = take(op);
        if (!call) return fail(not_journaled());
        if (call->error) return fail(*call->error);
        return call->text;
    }
    Result<std::string> timed(journal::Op op, OrderTiming& timing) const {
        const journal::Call* call = take(op);
        if (!call) return fail(not_journaled());
        const auto at = [&](const std::optional<std::int64_t>& us)
            -> std::optional<OrderTiming::Clock::time_point> {
            if (!us) return std::nullopt;
            return key_.at + std::chrono::microseconds(*us);
        };
        timing.sent = at(call->sent_us);
        timing.acknowledged = at(call->acknowledged_us);
        timing.order_id = call->order_id;
        if (call->error) return fail(*call->error);
        return call->text;
    }
    Result<void> done(journal::Op op) const {
        const journal::Call* call = take(op);
        if (!call) return fail(not_journaled());
        if (call->error) return fail(*call->error);
        return {};
    }

    std::shared_ptr<Feed> feed_;
    std::string name_;
    bool pushes_ = false;
    const KeyMoment& key_;
    std::thread::id loop_thread_;
};

// The console at the journal's screen size, as far as the real one is large enough.
class ReplayConsole final : public term::Backend {
  public:
    explicit ReplayConsole(term::Backend& real) : real_(real) {}

    void set_size(std::uint16_t width, std::uint16_t height) {
        size_ = {width, height};
        resized_ = true;
    }
    std::expected<term::Rect, std::error_code> area() override {
        auto real = real_.area();
        if (!real || !size_) return real;
        return term::Rect{0, 0, std::min(real->width, size_->first),
                          std::min(real->height, size_->second)};
    }
    std::expected<void, std::error_code> write(std::string_view bytes) override {
        return real_.write(bytes);
    }
    std::expected<std::optional<term::Event>, std::error_code> poll_event(
        std::chrono::milliseconds timeout) override {
        return real_.poll_event(timeout);
    }
    bool take_resize() override {
        const bool real = real_.take_resize();
        return std::exchange(resized_, false) || real;
    }

  private:
    term::Backend& real_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size_;
    bool resized_ = false;
};

// Connection attempts of a replay wait here until it ends: their outcome is the journal's,
// handed to the loop at the moment the session took it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

bool is_update_phase(const Record& r) {
    return std::holds_alternative<journal::ConnectionTaken>(r.payload) ||
           std::holds_alternative<journal::Events>(r.payload);
}

class Driver {
  public:
    Driver(App& app, term::Backend& console, std::shared_ptr<Feed> feed, double speed)
        : app_(app),
          console_(console),
          terminal_(console_),
          feed_(std::move(feed)),
          speed_(speed) {}

    Result<void> run() {
        last_wall_ = Clock::now();
        while (!feed_->done() && !session_over_) {
            const Record& record = feed_->peek();
            auto waited = wait_until(record.time_us);
            if (!waited) return fail(std::move(waited.error()));
            if (!*waited) return {};
            if (is_update_phase(record)) {
                const std::uint64_t turn = record.turn;
                while (!feed_->done() && is_update_phase(feed_->peek()) &&
                       feed_->peek().turn == turn) {
                    stage(feed_->records[feed_->next++]);
                }
                if (auto turned = turn_and_draw(); !turned) return turned;
                continue;
            }
            const std::uint64_t turn = record.turn;
            if (!take_input(feed_->records[feed_->next++])) continue;
            // The loop's next turn: at the moment it took something, or at once when it took
            // nothing.
            if (session_over_) break;
            if (!feed_->done() && is_update_phase(feed_->peek()) && feed_->peek().turn == turn + 1)
                continue;
            if (auto turned = turn_and_draw(); !turned) return turned;
        }
        // The session's last frame stays until the viewer has seen enough.
        if (auto drawn = draw_changes(app_, terminal_, pending_); !drawn) return drawn;
        while (true) {
            auto event = console_.poll_event(std::chrono::milliseconds(500));
            if (!event) return fail(Error::io(event.error().message()));
            if (*event && viewer_key(**event) == Viewer::Quit) return {};
            if (!pending_.none()) {
                if (auto drawn = draw_changes(app_, terminal_, pending_); !drawn) return drawn;
                pending_ = {};
            }
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    enum class Viewer { None, Quit };

    Result<void> turn_and_draw() {
        pending_ |= update(app_);
        auto drawn = draw_changes(app_, terminal_, pending_);
        pending_ = {};
        return drawn;
    }

    // Hands the loop what its turn took: a connection outcome, the events it drained.
    void stage(const Record& record) {
        if (const auto* taken = std::get_if<journal::ConnectionTaken>(&record.payload)) {
            auto [sender, receiver] = oneshot<Result<Connection>>();
            if (taken->outcome == journal::Outcome::Failed) {
                std::move(sender).send(fail(taken->error.value_or(Error::io("failed"))));
            } else if (taken->outcome == journal::Outcome::Connected) {
                Connection connection;
                if (taken->initial_state) connection.initial_state = *taken->initial_state;
                connection.broker = std::make_shared<ReplayBroker>(
                    feed_, taken->broker_name, taken->pushes_positions_and_orders, app_.key_moment);
                if (taken->error) {
                    connection.start_events =
                        [error = *taken->error]() -> Result<Receiver<BrokerEvent>> {
                        return fail(error);
                    };
                } else {
                    auto [events_sender, events_receiver] = channel<BrokerEvent>();
                    events_ = std::move(events_sender);
                    connection.start_events = [rx = std::move(events_receiver)]() mutable
                        -> Result<Receiver<BrokerEvent>> { return std::move(rx); };
                }
                std::move(sender).send(std::move(connection));
            }
            // Died: the sender goes without a value.
            app_.pending_connection = std::move(receiver);
        } else if (const auto* drained = std::get_if<journal::Events>(&record.payload)) {
            if (events_) {
                for (const auto& event : drained->batch) (void)events_->send(event);
            }
            feed_->notice = drained->notice;
            if (drained->stream_end) {
                feed_->stream_end = *drained->stream_end;
                events_.reset();
            }
        }
    }

    // Gives the application one journaled input; false for records that are not inputs.
    bool take_input(const Record& record) {
        std::optional<term::Event> event;
        if (const auto* key = std::get_if<journal::Key>(&record.payload)) {
            event = from_journal(*key);
        } else if (const auto* paste = std::get_if<journal::Paste>(&record.payload)) {
            event = term::PasteEvent{paste->text};
        } else if (const auto* screen = std::get_if<journal::Screen>(&record.payload)) {
            replay_console().set_size(screen->width, screen->height);
            event = term::ResizeEvent{screen->width, screen->height};
        } else {
            // The start, or an answer nobody asked for (the replay went another way).
            if (std::holds_alternative<journal::Call>(record.payload)) ++feed_->diverged;
            return false;
        }
        pending_.anything = true;
        // The session's own quit ends the records: what follows it was never drawn.
        if (handle_event(app_, *event)) session_over_ = true;
        return true;
    }

    ReplayConsole& replay_console() { return static_cast<ReplayConsole&>(console_); }

    // Waits, reading the viewer's keys, until the journal's clock reaches `target`; false when
    // the viewer quits.
    Result<bool> wait_until(std::int64_t target) {
        while (true) {
            advance();
            const bool due = !paused_ && (speed_ == 0 || now_us_ >= target);
            std::chrono::milliseconds wait{0};
            if (!due) {
                const double left =
                    paused_ ? 100.0 : static_cast<double>(target - now_us_) / speed_ / 1000.0;
                wait = std::chrono::milliseconds(
                    static_cast<std::int64_t>(std::clamp(left, 1.0, 100.0)));
            } else if (++since_input_check_ < 64) {
                // As fast as possible still reads the viewer's keys every few records.
                if (speed_ == 0) now_us_ = std::max(now_us_, target);
                return true;
            }
            since_input_check_ = 0;
            auto event = console_.poll_event(wait);
            if (!event) return fail(Error::io(event.error().message()));
            if (*event && viewer_key(**event) == Viewer::Quit) return false;
            if (due) {
                if (speed_ == 0) now_us_ = std::max(now_us_, target);
                return true;
            }
        }
    }

    void advance() {
        const auto now = Clock::now();
        if (!paused_ && speed_ > 0) {
            now_us_ += static_cast<std::int64_t>(
                static_cast<double>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - last_wall_)
                        .count()) *
                speed_);
        }
        last_wall_ = now;
    }

    Viewer viewer_key(const term::Event& event) {
        // The terminal itself was resized: the next frame is drawn whole.
        if (std::holds_alternative<term::ResizeEvent>(event)) pending_.anything = true;
        const auto* key = std::get_if<term::KeyEvent>(&event);
        if (!key || key->kind != term::KeyKind::Press || key->code != term::KeyCode::Char)
            return Viewer::None;
        advance();
        switch (key->ch) {
            case U'q':
                return Viewer::Quit;
            case U' ':
                paused_ = !paused_;
                break;
            case U'+':
                if (speed_ > 0) speed_ = std::min(speed_ * 2, 1024.0);
                break;
            case U'-':
                speed_ = speed_ == 0 ? 16.0 : std::max(speed_ / 2, 1.0 / 64);
                break;
            default:
                break;
        }
        return Viewer::None;
    }

    App& app_;
    term::Backend& console_;
    term::Terminal terminal_;
    std::shared_ptr<Feed> feed_;
    double speed_;
    std::optional<Sender<BrokerEvent>> events_;
    Changed pending_{.anything = true};
    Clock::time_point last_wall_;
    std::int64_t now_us_ = 0;
    bool paused_ = false;
    bool session_over_ = false;
    int since_input_check_ = 0;
};

}  // namespace

Result<ReplaySession> read_replay(std::string_view bytes) {
    ReplaySession session;
    auto records = journal::read_all(bytes, &session.truncated);
    if (!records) return fail(std::move(records.error()));
    if (records->empty() ||
        !std::holds_alternative<journal::SessionStart>(records->front().payload)) {
        return fail(Error::config(
            fmt::format("the journal does not begin with its session start at offset {}",
                        journal::kHeaderSize)));
    }
    session.start = std::get<journal::SessionStart>(records->front().payload);
    auto config = parse_config(session.start.config_toml);
    if (!config) {
        return fail(
            Error::config(fmt::format("the journal's configuration at offset {} does not read: {}",
                                      journal::kHeaderSize, config.error().text)));
    }
    session.config = std::move(*config);
    session.records = std::move(*records);
    return session;
}

Result<void> replay(ReplaySession session, term::Backend& console, double speed) {
    auto gate = std::make_shared<Gate>();
    // A connection attempt of the replay never connects: it waits for the journal's outcome
    // (handed over by the driver) and then for the end of the replay.
    App app(std::move(session.config), [gate](const Config&) -> Result<Connection> {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return fail(Error::io("replay ended"));
    });
    app.replay = true;
    app.version = session.start.version;
    auto feed = std::make_shared<Feed>();
    feed->records = std::move(session.records);
    ReplayConsole sized(console);
    Driver driver(app, sized, feed, speed);
    auto outcome = driver.run();
    gate->release();
    (void)wait_for_threads(app, std::chrono::seconds(3));
    if (feed->diverged > 0) {
        diag::debug("[replay] {} broker answers did not match the journal", feed->diverged);
    }
    return outcome;
}

int run_replay_file(const std::filesystem::path& path, double speed) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Replay error: cannot open %s\n", path.string().c_str());
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto session = read_replay(bytes);
    if (!session) {
        std::fprintf(stderr, "Replay error: %s: %s\n", path.string().c_str(),
                     session.error().text.c_str());
        return 1;
    }
    const bool hold_diagnostics = ::isatty(STDERR_FILENO) == 1;
    term::PosixConsole console;
    if (hold_diagnostics) diag::hold_output();
    Result<void> outcome;
    if (auto entered = console.enter(); !entered) {
        outcome = fail(Error::io(entered.error().message()));
    } else {
        outcome = replay(std::move(*session), console, speed);
        (void)console.leave();
    }
    if (hold_diagnostics) diag::release_output();
    if (!outcome) {
        std::fprintf(stderr, "Replay error: %s\n", outcome.error().display().c_str());
        return 1;
    }
    return 0;
}

}  // namespace brevalto::tui
