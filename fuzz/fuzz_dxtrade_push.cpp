// The DXtrade push path: each frame's text -> parse_frame -> messages -> broker events ->
// TradingState::apply, frame after frame on one state, checking the state after every event.
//
// Input: frame texts separated by NUL bytes (a NUL never occurs in the platform's JSON text).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brevalto/trading_state.hpp"
#include "frame.hpp"
#include "fuzz_check.hpp"

using namespace brevalto;

namespace {

bool is_tracking_id(std::string_view text) {
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                      (c >= 'A' && c <= 'F');
           });
}

std::optional<std::string> current_id(const TradingState& state) {
    if (!state.current_account) return std::nullopt;
    return state.current_account->id;
}

void check_state(const TradingState& state) {
    // The watched market holds its own symbol's book and prints only, and at most so many.
    FUZZ_CHECK(state.prints.size() <= TradingState::kMaxPrints);
    FUZZ_CHECK(!state.depth || state.depth->symbol == state.market_symbol);
    for (const auto& p : state.prints) FUZZ_CHECK(p.sale.symbol == state.market_symbol);
    // Lists of other accounts are held back only while no account is current.
    if (state.current_account) {
        FUZZ_CHECK(state.buffered_orders.empty());
        FUZZ_CHECK(state.buffered_positions.empty());
    }
    // One instrument per symbol (an absent symbol is one symbol too).
    for (std::size_t i = 0; i < state.instruments.size(); ++i) {
        for (std::size_t j = i + 1; j < state.instruments.size() && j < i + 64; ++j) {
            FUZZ_CHECK(state.instruments[i].symbol != state.instruments[j].symbol);
        }
    }
    // A position without a symbol whose key names an instrument id takes the symbol of the
    // first instrument of that id.
    for (const auto& p : state.positions) {
        if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
        const auto first = std::find_if(state.instruments.begin(), state.instruments.end(),
                                        [&](const Instrument& instrument) {
                                            return instrument.id == p.positionKey->instrumentId;
                                        });
        FUZZ_CHECK(first == state.instruments.end() || !first->symbol);
    }
}

void apply(TradingState& state, BrokerEvent&& event) {
    const auto before_id = current_id(state);
    const auto before_orders = state.orders;
    const auto before_positions = state.positions;

    // The account an orders or positions list belongs to, when it names one.
    std::optional<std::string> list_account;
    bool is_list = false;
    if (const auto* orders = std::get_if<events::Orders>(&event)) {
        is_list = true;
        list_account = orders->account_id;
    } else if (const auto* positions = std::get_if<events::Positions>(&event)) {
        is_list = true;
        list_account = positions->account_id;
    }
    const bool changes_account = std::holds_alternative<events::Accounts>(event) ||
                                 std::holds_alternative<events::AccountSwitched>(event);
    const bool touches_lists = is_list || changes_account ||
                               std::holds_alternative<events::OrderRejection>(event) ||
                               std::holds_alternative<events::Instrument>(event);

    // The market of the first symbol a book or a print names is watched, as the pane does.
    if (!state.market_symbol) {
        if (const auto* depth = std::get_if<events::Depth>(&event)) {
            state.watch_market(depth->book.symbol);
        } else if (const auto* print = std::get_if<events::TimeAndSales>(&event)) {
            state.watch_market(print->sale.symbol);
        }
    }

    state.apply(std::move(event));
    check_state(state);

    // Orders and positions of another account never reach the current account's lists.
    if (is_list && before_id && !list_account->empty() && *list_account != *before_id) {
        FUZZ_CHECK(state.orders == before_orders);
        FUZZ_CHECK(state.positions == before_positions);
    }
    // Other events leave the lists alone.
    if (!touches_lists) {
        FUZZ_CHECK(state.orders == before_orders);
        FUZZ_CHECK(state.positions == before_positions);
    }
    // Moving from one account to another never keeps the old account's lists (nothing is held
    // back for the new one while an account is current).
    if (changes_account && before_id && current_id(state) != before_id) {
        FUZZ_CHECK(state.orders.empty());
        FUZZ_CHECK(state.positions.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    TradingState state;
    std::vector<BrokerEvent> events;
    while (true) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        auto frame = dxtrade::parse_frame(input.substr(0, end));
        if (frame.tracking_id) FUZZ_CHECK(is_tracking_id(*frame.tracking_id));
        for (auto& message : frame.messages) {
            events.clear();
            dxtrade::to_events(std::move(message), events);
            for (auto& event : events) apply(state, std::move(event));
        }
        if (end == input.size()) break;
        input.remove_prefix(end + 1);
    }
    return 0;
}
