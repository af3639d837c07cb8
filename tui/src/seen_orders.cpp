// The seen orders and their two indexes: by time for the list, by instrument for the P&L.
#include "seen_orders.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace brevalto::tui {

namespace {

// Keeps orders by key and indexes them through pointers to their nodes, once by time and once per
// instrument. Changes pass through attach and detach, which update the indexes and mark the cached
// list and the instrument's P&L as out of date. The reads do the costly work: newest_first refills
// the list and realised_pnl matches the marked instruments. An order's fields must not change
// while its node is in an index, since the sort order depends on them.
bool first_leg_effect(const Order& order, std::string_view effect) {
    return order.legs && !order.legs->empty() && order.legs->front().positionEffect == effect;
}

// An order without a status counts as not final and takes no part in P&L matching.
bool is_final(const Order& order) {
    return order.status && is_final_status(*order.status);
}

// The instrument an order's P&L is matched under; none when it has no instrument or an empty
// one (no opening lot is ever kept for those).
const std::string* matched_instrument(const Order& order) {
    return order.instrument && !order.instrument->empty() ? &*order.instrument : nullptr;
}

}  // namespace

// Times compare as text. The key breaks ties, since without it two orders with the same time would
// count as equal and an ordered index would keep just one.
bool SeenOrders::NewestFirst::operator()(const Node* a, const Node* b) const {
    const std::string_view ta = order_time_text(a->second);
    const std::string_view tb = order_time_text(b->second);
    if (ta != tb) return ta > tb;
    return a->first < b->first;
}

bool SeenOrders::OldestFirst::operator()(const Node* a, const Node* b) const {
    const std::string_view ta = order_time_text(a->second);
    const std::string_view tb = order_time_text(b->second);
    if (ta != tb) return ta < tb;
    return a->first < b->first;
}

// Only the orders are copied. The other object's indexes point at its own nodes, so they are built
// afresh here.
SeenOrders::SeenOrders(const SeenOrders& other) : orders_(other.orders_) {
    rebuild();
}

SeenOrders& SeenOrders::operator=(const SeenOrders& other) {
    if (this != &other) {
        orders_ = other.orders_;
        rebuild();
    }
    return *this;
}

void SeenOrders::rebuild() {
    by_time_.clear();
    by_instrument_.clear();
    pnl_.clear();
    unmatched_.clear();
    for (const Node& node : orders_) attach(&node);
    // Set here as well because attach never runs when there are no orders, and the cached list
    // could still point at replaced ones.
    list_stale_ = true;
}

void SeenOrders::clear() {
    orders_.clear();
    by_time_.clear();
    by_instrument_.clear();
    pnl_.clear();
    unmatched_.clear();
    newest_first_.clear();
    // The emptied list already matches the empty index, so it needs no refill.
    list_stale_ = false;
}

void SeenOrders::attach(const Node* node) {
    by_time_.insert(node);
    list_stale_ = true;
    if (const std::string* instrument = matched_instrument(node->second)) {
        by_instrument_[*instrument].insert(node);
        unmatched_.insert(*instrument);
    }
}

void SeenOrders::detach(const Node* node) {
    by_time_.erase(node);
    list_stale_ = true;
    // Results are keyed by the order's address, so the entry must go before the node holds
    // different values.
    pnl_.erase(&node->second);
    if (const std::string* instrument = matched_instrument(node->second)) {
        auto found = by_instrument_.find(*instrument);
        if (found != by_instrument_.end()) {
            found->second.erase(node);
            // Removing one order can change which lots the others close against, so the whole
            // instrument is matched again.
            unmatched_.insert(*instrument);
            if (found->second.empty()) by_instrument_.erase(found);
        }
    }
}

void SeenOrders::insert_or_assign(const std::string& key, const Order& order) {
    auto found = orders_.find(key);
    if (found != orders_.end()) {
        // An identical order leaves the list and the P&L valid, so repeated refreshes cost no
        // rework.
        if (found->second == order) return;
        // The indexes are ordered by the order's fields: out before it changes, in after.
        detach(&*found);
        found->second = order;
    } else {
        found = orders_.emplace(key, order).first;
    }
    attach(&*found);
}

// The reference is to the cached list, which the next call after a change refills.
const std::vector<const Order*>& SeenOrders::newest_first() const {
    if (list_stale_) {
        newest_first_.clear();
        newest_first_.reserve(by_time_.size());
        for (const Node* node : by_time_) newest_first_.push_back(&node->second);
        list_stale_ = false;
    }
    return newest_first_;
}

// Matches first in, first out, in two passes: collect the opening lots, then let closing orders
// consume them. With lots of 100 at 10 and 50 at 11, a SELL of 120 at 12 earns 100 * 2 + 20 * 1 =
// 220 and leaves 30 at 11.
void SeenOrders::match(const std::string& instrument) const {
    const auto found = by_instrument_.find(instrument);
    if (found == by_instrument_.end()) return;
    const auto& oldest_first = found->second;

    struct Lot {
        double price = 0.0;
        double remaining = 0.0;
    };
    std::deque<Lot> lots;
    for (const Node* node : oldest_first) {
        const Order& o = node->second;
        // Old results go first, so an order that no longer qualifies ends up with none, even on
        // the early return below.
        pnl_.erase(&o);
        if (!first_leg_effect(o, "OPENING") || !is_final(o) || !o.averagePrice ||
            !o.filledQuantity || *o.filledQuantity == 0.0) {
            continue;
        }
        lots.push_back({*o.averagePrice, std::abs(*o.filledQuantity)});
    }
    // Closing orders get a result only when their instrument ever had an opening lot.
    if (lots.empty()) return;

    for (const Node* node : oldest_first) {
        const Order& o = node->second;
        const double filled = std::abs(o.filledQuantity.value_or(0.0));
        if (!first_leg_effect(o, "CLOSING") || !is_final(o) || !o.averagePrice || !(filled > 0)) {
            continue;
        }
        // A closing order without a handle is skipped before the loop, so it consumes no lots.
        const auto& key = order_handle(o);
        if (!key || key->empty()) continue;
        double remaining = filled;
        double pnl = 0.0;
        while (remaining > 0 && !lots.empty()) {
            Lot& lot = lots.front();
            const double matched = std::min(remaining, lot.remaining);
            // A closing BUY gains when it pays less than the lot's price; any other side gains
            // when it gets more.
            pnl += o.side == "BUY" ? (lot.price - *o.averagePrice) * matched
                                   : (*o.averagePrice - lot.price) * matched;
            lot.remaining -= matched;
            remaining -= matched;
            // The tolerance drops a lot whose remainder is only rounding error.
            if (lot.remaining < 0.0001) lots.pop_front();
        }
        // Stored even when the lots have run out: the unmatched quantity adds nothing, so the
        // result may be 0 rather than absent.
        pnl_[&o] = pnl;
    }
}

void SeenOrders::settle() const {
    for (const auto& instrument : unmatched_) match(instrument);
    unmatched_.clear();
}

// The lookup is by address, so pass an order held here, such as one from newest_first; a copy
// finds nothing.
std::optional<double> SeenOrders::realised_pnl(const Order& order) const {
    settle();
    const auto found = pnl_.find(&order);
    if (found == pnl_.end()) return std::nullopt;
    return found->second;
}

}  // namespace brevalto::tui
