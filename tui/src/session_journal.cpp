// The loop's side of the session journal, and the broker wrapper that journals answers.
#include "session_journal.hpp"

#include <chrono>
#include <thread>

#include "brevalto/diag.hpp"
#include "debug_log.hpp"
#include "version.hpp"

namespace brevalto::tui {

namespace {

// Records what the loop takes in and what its broker calls return, as entries queued on one
// recorder that a replay can answer from. The session's writer lives in app.journal:
// open_session_journal sets it, the journal_ functions queue through its recorder and do nothing
// while it is empty, and close_session_journal stops, joins and clears it. The broker wrapper
// calls the inner broker first, then queues a copy of the answer and returns the result itself, so
// journaling does not alter what the caller gets. The last two functions turn key events into
// plain numbers and back.
class JournaledBroker final : public Broker {
  public:
    // Made on the loop's thread. Only the loop's own calls are journaled: the workers' (search,
    // panic, short locate) come at moments a replay cannot reproduce, and a replay answers them
    // as not journaled instead.
    JournaledBroker(std::shared_ptr<const Broker> inner, std::shared_ptr<journal::Recorder> rec,
                    const KeyMoment& key)
        : inner_(std::move(inner)),
          recorder_(std::move(rec)),
          key_(key),
          loop_thread_(std::this_thread::get_id()) {}

    // Journaled under the same operation as the timed variant, but its entry carries no sent or
    // acknowledged moments and no order id.
    Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                    std::string_view order_type, double quantity,
                                    std::optional<double> limit_price,
                                    std::optional<double> stop_price,
                                    std::string_view time_in_force,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override {
        // The inner call is an argument here, so the broker has already answered by the time
        // text() builds and queues the entry.
        return text(journal::Op::PlaceOrder,
                    inner_->place_order(symbol, side, order_type, quantity, limit_price, stop_price,
                                        time_in_force, position_effect, instrument_id));
    }
    // The timed calls are the ones the terminal's order paths make: the moments come from the
    // connector underneath.
    Result<std::string> place_order_timed(
        OrderTiming& timing, std::string_view symbol, std::string_view side,
        std::string_view order_type, double quantity, std::optional<double> limit_price,
        std::optional<double> stop_price, std::string_view time_in_force,
        std::optional<std::string_view> position_effect,
        std::optional<std::string_view> instrument_id) const override {
        // The inner call fills `timing` while the arguments are evaluated. timed() takes it by
        // reference, so it reads the finished moments whatever the evaluation order; passed by
        // value, the copy could be made before the call ran.
        return timed(
            journal::Op::PlaceOrder, timing,
            inner_->place_order_timed(timing, symbol, side, order_type, quantity, limit_price,
                                      stop_price, time_in_force, position_effect, instrument_id));
    }
    Result<std::string> close_position_timed(OrderTiming& timing, std::string_view position_code,
                                             std::string_view symbol) const override {
        // Relies on `timing` being passed by reference, as place_order_timed does.
        return timed(journal::Op::ClosePosition, timing,
                     inner_->close_position_timed(timing, position_code, symbol));
    }
    Result<std::string> cancel_order(std::string_view account_id,
                                     std::string_view order_id) const override {
        return text(journal::Op::CancelOrder, inner_->cancel_order(account_id, order_id));
    }
    Result<std::string> close_position(std::string_view position_code,
                                       std::string_view symbol) const override {
        return text(journal::Op::ClosePosition, inner_->close_position(position_code, symbol));
    }
    // A list fits neither text() nor done(), so the entry is built here: answer() sets the
    // operation and any error, the payload is added on success only, and record() queues it. The
    // other calls with their own payload follow the same steps.
    Result<std::vector<SymbolMatch>> search_symbols(std::string_view text) const override {
        auto result = inner_->search_symbols(text);
        journal::Call call = answer(journal::Op::SearchSymbols, result);
        if (result) call.matches = *result;
        record(std::move(call));
        return result;
    }
    Result<Instrument> instrument_details(std::string_view symbol) const override {
        auto result = inner_->instrument_details(symbol);
        journal::Call call = answer(journal::Op::InstrumentDetails, result);
        // The entry gets an Instrument of its own, apart from the one returned to the caller.
        if (result) call.instrument = std::make_shared<Instrument>(*result);
        record(std::move(call));
        return result;
    }
    Result<void> switch_account(std::string_view account_id) const override {
        return done(journal::Op::SwitchAccount, inner_->switch_account(account_id));
    }
    // Its outcome is never shown; the replay answers it with success.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override {
        return inner_->subscribe_quotes(symbols);
    }
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override {
        return done(journal::Op::SubscribeDepth, inner_->subscribe_depth(add, remove));
    }
    Result<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove) const override {
        return done(journal::Op::SubscribeTimeAndSales,
                    inner_->subscribe_time_and_sales(add, remove));
    }
    Result<std::vector<Position>> refresh_positions() const override {
        auto result = inner_->refresh_positions();
        journal::Call call = answer(journal::Op::RefreshPositions, result);
        if (result) call.positions = *result;
        record(std::move(call));
        return result;
    }
    Result<std::vector<Order>> refresh_orders() const override {
        auto result = inner_->refresh_orders();
        journal::Call call = answer(journal::Op::RefreshOrders, result);
        if (result) call.orders = *result;
        record(std::move(call));
        return result;
    }
    std::string name() const override { return inner_->name(); }
    Result<void> request_order_history(std::int64_t start, std::int64_t end) const override {
        return done(journal::Op::RequestOrderHistory, inner_->request_order_history(start, end));
    }
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override {
        return done(journal::Op::ShortLocateIssue, inner_->short_locate_issue(symbol, quantity));
    }
    Result<void> short_locate_accept(std::string_view locate_order_id) const override {
        return done(journal::Op::ShortLocateAccept, inner_->short_locate_accept(locate_order_id));
    }
    Result<void> short_locate_decline(std::string_view locate_id) const override {
        return done(journal::Op::ShortLocateDecline, inner_->short_locate_decline(locate_id));
    }
    // Passed on without an entry, as are name() and pushes_positions_and_orders().
    void disconnect() const override { inner_->disconnect(); }
    bool pushes_positions_and_orders() const override {
        return inner_->pushes_positions_and_orders();
    }
    // Both are journaled with the turn's events, where the loop asks for them.
    std::string event_stream_end() const override { return inner_->event_stream_end(); }
    std::optional<std::string> take_notice() const override { return inner_->take_notice(); }

  private:
    // Starts an entry with the operation and, on failure, the error. It never touches the success
    // value, which is why it also serves Result<void>; the caller adds the payload.
    template <class T>
    static journal::Call answer(journal::Op op, const Result<T>& result) {
        journal::Call call;
        call.op = op;
        if (!result) call.error = result.error();
        return call;
    }
    // For calls answered by a string: the entry gets a copy of it and the result goes back to the
    // caller. On failure only the error is journaled.
    Result<std::string> text(journal::Op op, Result<std::string> result) const {
        journal::Call call = answer(op, result);
        if (result) call.text = *result;
        record(std::move(call));
        return result;
    }
    // For calls with no value to keep: an entry without an error means success.
    Result<void> done(journal::Op op, Result<void> result) const {
        record(answer(op, result));
        return result;
    }
    Result<std::string> timed(journal::Op op, const OrderTiming& timing,
                              Result<std::string> result) const {
        journal::Call call = answer(op, result);
        if (result) call.text = *result;
        // Gives a moment as whole microseconds after the key press, or none when the moment was
        // not taken or no key press is known. A key at 10.000000 s and a send at 10.001250 s give
        // 1250. Keeping differences means the entry does not depend on the clock's own starting
        // point.
        const auto since_key = [&](const std::optional<OrderTiming::Clock::time_point>& at)
            -> std::optional<std::int64_t> {
            if (!at || !key_.known()) return std::nullopt;
            return std::chrono::duration_cast<std::chrono::microseconds>(*at - key_.at).count();
        };
        // The moments and the order id are kept on failure too, so an order that was sent and then
        // refused still shows when it went out.
        call.sent_us = since_key(timing.sent);
        call.acknowledged_us = since_key(timing.acknowledged);
        call.order_id = timing.order_id;
        record(std::move(call));
        return result;
    }
    // The single gate for all entries of this wrapper. On any other thread the entry is dropped,
    // but the broker call has already been made and its result still reaches the caller. New
    // operations must queue through here, not through recorder_ directly.
    void record(journal::Call call) const {
        if (std::this_thread::get_id() == loop_thread_) recorder_->record(std::move(call));
    }

    std::shared_ptr<const Broker> inner_;
    // This share keeps the recorder alive for calls made after close_session_journal has cleared
    // app.journal.
    std::shared_ptr<journal::Recorder> recorder_;
    // The key press being handled: `App::key_moment`, which outlives every connection.
    const KeyMoment& key_;
    // Set in the constructor and not changed afterwards, so other threads can compare against it
    // without a lock.
    std::thread::id loop_thread_;
};

}  // namespace

void open_session_journal(App& app) {
    // A replayed session is not journaled again.
    if (app.replay || app.config.tui.journal == false) return;
    auto writer = journal::Writer::start(journal::sessions_folder());
    if (!writer) {
        debug_log("session journal not started: {}", writer.error().display());
        return;
    }
    // The login never enters the journal, even where the configuration still holds it.
    Config config = app.config;
    // Cleared on the copy, so app.config keeps the login, and before config_to_toml, so the text
    // made from the copy has no value for either field.
    config.broker.username.reset();
    config.broker.password.reset();
    auto toml = config_to_toml(config);
    journal::SessionStart start;
    start.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    start.version = app.version;
    // A configuration that cannot be turned into text leaves this field empty; the journal starts
    // all the same.
    start.config_toml = toml ? std::move(*toml) : std::string();
    // Queued before app.journal is set below. Until then the journal_ functions do nothing, so the
    // start comes ahead of any entry of theirs.
    writer->recorder()->record(std::move(start));
    debug_log("session journal: {}", writer->path().string());
    app.journal = std::move(*writer);
}

// Returns true only when it has put the limit text into app.status; a turn without a journal, or
// with nothing to tell, gives false.
bool journal_turn(App& app) {
    if (!app.journal) return false;
    auto& recorder = *app.journal->recorder();
    recorder.next_turn();
    if (!recorder.take_full()) return false;
    app.status = kJournalFullText;
    return true;
}

// Serves both direct calls and the resize events that journal_input passes on, so either way a
// size becomes the same kind of entry.
void journal_screen(App& app, std::uint16_t width, std::uint16_t height) {
    if (app.journal) app.journal->recorder()->record(journal::Screen{width, height});
}

void journal_input(App& app, const term::Event& event) {
    if (!app.journal) return;
    if (const auto* key = std::get_if<term::KeyEvent>(&event)) {
        app.journal->recorder()->record(to_journal(*key));
    } else if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
        app.journal->recorder()->record(journal::Paste{paste->text});
    } else if (const auto* resize = std::get_if<term::ResizeEvent>(&event)) {
        journal_screen(app, resize->width, resize->height);
    }
}

void journal_connection(App& app, journal::ConnectionTaken taken) {
    if (app.journal) app.journal->recorder()->record(std::move(taken));
}

// The batch, the notice and the stream end go into one entry, which keeps what one drain delivered
// together. Nothing is filtered here: a call with an empty batch and neither text still queues an
// entry.
void journal_events(App& app, std::vector<BrokerEvent> batch, std::optional<std::string> notice,
                    std::optional<std::string> stream_end) {
    if (!app.journal) return;
    app.journal->recorder()->record(
        journal::Events{std::move(batch), std::move(notice), std::move(stream_end)});
}

// Call it on the loop's thread, because the wrapper remembers the thread it is made on. It keeps a
// reference to `key`, which must outlive the returned broker. With no broker or no recorder, the
// broker comes back unwrapped.
std::shared_ptr<const Broker> journaled_broker(std::shared_ptr<const Broker> broker,
                                               std::shared_ptr<journal::Recorder> recorder,
                                               const KeyMoment& key) {
    if (!broker || !recorder) return broker;
    return std::make_shared<JournaledBroker>(std::move(broker), std::move(recorder), key);
}

// The stop is queued before the wait, behind what is already queued. When the budget runs out the
// function returns false and leaves app.journal set, so the writer is not destroyed here while its
// thread is still at work.
bool close_session_journal(App& app, std::chrono::milliseconds budget) {
    if (!app.journal) return true;
    app.journal->recorder()->stop();
    if (!app.journal->join_for(budget)) return false;
    app.journal.reset();
    return true;
}

// The code and kind are stored as their enum numbers, so reordering those enums changes what
// journals already written mean. Modifiers become bits, shift 1, ctrl 2 and alt 4: Ctrl+Alt is
// stored as 6. from_journal must use the same bits.
journal::Key to_journal(const term::KeyEvent& key) {
    journal::Key out;
    out.code = static_cast<std::uint8_t>(key.code);
    out.ch = static_cast<std::uint32_t>(key.ch);
    out.modifiers = static_cast<std::uint8_t>(
        (key.modifiers.shift ? 1 : 0) | (key.modifiers.ctrl ? 2 : 0) | (key.modifiers.alt ? 4 : 0));
    out.kind = static_cast<std::uint8_t>(key.kind);
    return out;
}

term::KeyEvent from_journal(const journal::Key& key) {
    // The range checks take F and Release as the highest values of their enums. A key code added
    // after F would be read back as Insert until the bound is moved.
    term::KeyEvent out;
    // Numbers this program never wrote read as a key no handler acts on.
    out.code = key.code <= static_cast<std::uint8_t>(term::KeyCode::F)
                   ? static_cast<term::KeyCode>(key.code)
                   : term::KeyCode::Insert;
    out.ch = static_cast<char32_t>(key.ch);
    // The reverse of the bits in to_journal: 5 gives shift and alt without ctrl. Higher bits are
    // ignored.
    out.modifiers = {(key.modifiers & 1) != 0, (key.modifiers & 2) != 0, (key.modifiers & 4) != 0};
    out.kind = key.kind <= static_cast<std::uint8_t>(term::KeyKind::Release)
                   ? static_cast<term::KeyKind>(key.kind)
                   : term::KeyKind::Release;
    return out;
}

}  // namespace brevalto::tui
