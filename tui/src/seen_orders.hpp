// The orders seen since connecting, by key, with the two things the screen needs from them kept
// up to date as orders arrive: the list newest first, and the realised P&L of closing orders.
// A frame then costs the rows it shows, not a sort and a match of every order.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "brevalto/records.hpp"

namespace brevalto::tui {

class SeenOrders {
  public:
    using Map = std::map<std::string, Order>;
    using Node = Map::value_type;

    SeenOrders() = default;
    // The indexes point into the map's nodes: a copy rebuilds them.
    SeenOrders(const SeenOrders& other);
    SeenOrders& operator=(const SeenOrders& other);
    SeenOrders(SeenOrders&&) noexcept = default;
    SeenOrders& operator=(SeenOrders&&) noexcept = default;

    // The map's reading side, in key order.
    [[nodiscard]] std::size_t size() const { return orders_.size(); }
    [[nodiscard]] bool empty() const { return orders_.empty(); }
    [[nodiscard]] bool contains(const std::string& key) const { return orders_.contains(key); }
    [[nodiscard]] std::size_t count(const std::string& key) const { return orders_.count(key); }
    [[nodiscard]] const Order& at(const std::string& key) const { return orders_.at(key); }
    [[nodiscard]] Map::const_iterator begin() const { return orders_.begin(); }
    [[nodiscard]] Map::const_iterator end() const { return orders_.end(); }

    void clear();
    // Inserts the order under `key` or replaces the one there (nothing happens when it is the
    // same).
    void insert_or_assign(const std::string& key, const Order& order);

    // `seen[key] = order` as for a map.
    class Slot {
      public:
        Slot& operator=(const Order& order) {
            seen_.insert_or_assign(key_, order);
            return *this;
        }

      private:
        friend class SeenOrders;
        Slot(SeenOrders& seen, std::string key) : seen_(seen), key_(std::move(key)) {}
        SeenOrders& seen_;
        std::string key_;
    };
    Slot operator[](std::string key) { return Slot(*this, std::move(key)); }

    // Newest first by time text (transactionTime, else issueTime, else empty; compared byte by
    // byte), orders of equal time in key order.
    [[nodiscard]] const std::vector<const Order*>& newest_first() const;
    // The realised P&L of a closing order of this collection, matched first-in first-out
    // against the opening fills of its instrument; none when its instrument never had one.
    [[nodiscard]] std::optional<double> realised_pnl(const Order& order) const;

  private:
    struct NewestFirst {
        bool operator()(const Node* a, const Node* b) const;
    };
    struct OldestFirst {
        bool operator()(const Node* a, const Node* b) const;
    };

    void attach(const Node* node);
    void detach(const Node* node);
    void rebuild();
    // Matches the closing orders of one instrument again.
    void match(const std::string& instrument) const;
    void settle() const;

    Map orders_;
    std::set<const Node*, NewestFirst> by_time_;
    // Orders with an instrument, per instrument, oldest first: what P&L is matched over.
    std::map<std::string, std::set<const Node*, OldestFirst>> by_instrument_;

    // Caches brought up to date when read.
    mutable std::vector<const Order*> newest_first_;
    mutable bool list_stale_ = false;
    mutable std::set<std::string> unmatched_;
    mutable std::unordered_map<const Order*, double> pnl_;
};

}  // namespace brevalto::tui
