// InstrumentList: the instruments the platform listed, one per symbol, kept compactly (tens of
// thousands of them arrive at connect) and read back as `Instrument` values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/records.hpp"

namespace brevalto {

class InstrumentList {
  public:
    InstrumentList() = default;

    // Replaces the whole list as it stands (duplicates and all); the last instrument of a symbol
    // is the one a later batch replaces.
    InstrumentList& operator=(std::vector<Instrument> list);
    void clear();

    // Adds a batch: an instrument replaces the one of the same symbol (an absent symbol is one
    // symbol too) in its place, else it goes to the end.
    void merge(std::vector<Instrument>&& batch);

    [[nodiscard]] std::size_t size() const { return records_.size(); }
    [[nodiscard]] bool empty() const { return records_.empty(); }
    // The instrument at `index` (< size()), built from what is stored.
    [[nodiscard]] Instrument operator[](std::size_t index) const;

    // The symbol of the first instrument of that id; none when no instrument has the id or
    // that instrument has no symbol.
    [[nodiscard]] std::optional<std::string> symbol_of_id(std::string_view id) const;
    // The `priceIncrement` of the instrument named `symbol`, when it is a number above zero;
    // else 0.01.
    [[nodiscard]] double price_increment(std::string_view symbol) const;

    // Reading in order, by value.
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Instrument;
        using difference_type = std::ptrdiff_t;
        using reference = Instrument;
        struct pointer {
            Instrument value;
            const Instrument* operator->() const { return &value; }
        };

        const_iterator() = default;
        Instrument operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return pointer{**this}; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.index_ == b.index_;
        }

      private:
        friend class InstrumentList;
        const_iterator(const InstrumentList* list, std::size_t index)
            : list_(list), index_(index) {}
        const InstrumentList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, records_.size()}; }

  private:
    // One instrument: its texts in one allocation (each present text as its length, seven bits
    // a byte, then its bytes), the numbers unwrapped, a bit for each field that is present.
    struct Record {
        Record() = default;
        Record(const Record& other);
        Record& operator=(const Record& other);
        Record(Record&&) noexcept = default;
        Record& operator=(Record&&) noexcept = default;
        ~Record() = default;

        std::unique_ptr<char[]> text;
        std::uint16_t present = 0;
        bool open = false;
        std::int32_t currencyPrecision = 0;
        std::int32_t precision = 0;
        std::int32_t quantityPrecision = 0;
        double pipsSize = 0;
        double quantityIncrement = 0;
        double priceIncrement = 0;
        double lotSize = 0;
        double multiplier = 0;
        std::unique_ptr<const std::map<std::string, std::string>> additionalFields;
    };
    // An open-addressed table of positions (+1; 0 is a free slot); the keys are read from the
    // records.
    struct Slots {
        std::vector<std::uint32_t> slots;
        std::size_t count = 0;
    };

    static Record pack(Instrument&& instrument);
    [[nodiscard]] std::optional<std::string_view> text_at(std::size_t index, int field) const;
    [[nodiscard]] std::optional<std::size_t> find_symbol(
        const std::optional<std::string>& symbol) const;
    // Puts `index` under its symbol (replacing the position there) and, unless its id is listed
    // already, under its id.
    void index_symbol(std::size_t index);
    void index_id(std::size_t index);
    void reindex();
    void reindex_ids();

    std::vector<Record> records_;
    // Positions of the records by symbol (the last of each; the one without a symbol apart)
    // and by id (the first of each).
    Slots by_symbol_;
    Slots by_id_;
    std::optional<std::size_t> no_symbol_;
};

// The `priceIncrement` of the instrument named `symbol`, when it is a number above zero; else
// 0.01.
inline double price_increment(const InstrumentList& instruments, std::string_view symbol) {
    return instruments.price_increment(symbol);
}

}  // namespace brevalto
