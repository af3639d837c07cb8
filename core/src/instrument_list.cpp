// The instrument list: compact records and two tables of positions.
#include "brevalto/instrument_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "brevalto/price_tick.hpp"

namespace brevalto {

namespace {

// Stores instruments in packed form and finds them by symbol or id without keeping a second copy
// of the keys. pack() puts an instrument's texts into one block, text_at() walks that block, and
// operator[] rebuilds a full Instrument. The two tables hold record positions plus one, with 0 for
// a free slot, and compare keys by reading them from the records. A record must therefore be
// stored before it is indexed, and a table must be rebuilt when a key it was placed under changes.
// Field values serve as bit positions in present and, below kTexts, as the order of the texts.
enum Field : int {
    kId,
    kSymbol,
    kDescription,
    kType,
    kSubtype,
    kCurrency,
    kTradingHours,
    kTexts,  // the numbers follow
    kCurrencyPrecision = kTexts,
    kPrecision,
    kPipsSize,
    kQuantityIncrement,
    kQuantityPrecision,
    kPriceIncrement,
    kLotSize,
    kMultiplier,
    kOpen,
};

// kOpen is 15, so the fields use all 16 bits; a further one would be cut off by the cast.
constexpr std::uint16_t bit(int field) {
    return static_cast<std::uint16_t>(1u << field);
}

std::size_t hash_of(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

// The slot of `key` in a table that is not empty: where it is, or the free slot where it would go.
template <class KeyOf>
std::size_t slot_of(const std::vector<std::uint32_t>& slots, std::string_view key, KeyOf key_of) {
    // Works as a mask because reserve_one makes table sizes powers of two; an empty table would
    // give an index out of range, so callers rule it out first.
    const std::size_t mask = slots.size() - 1;
    // Probing goes on to the next slot and wraps at the end, from 15 to 0 in a table of 16. It
    // stops because at least half the slots are free.
    std::size_t i = hash_of(key) & mask;
    while (slots[i] != 0 && key_of(slots[i] - 1) != key) i = (i + 1) & mask;
    return i;
}

}  // namespace

namespace {

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. A length of zero still takes one byte.
void put_length(std::string& out, std::size_t length) {
    do {
        const auto low = static_cast<unsigned char>(length & 0x7f);
        length >>= 7;
        out.push_back(static_cast<char>(length != 0 ? (low | 0x80) : low));
    } while (length != 0);
}

// Leaves the caller's pointer on the first byte of the text. 0xAC 0x02 gives 44 + (2 << 7) = 300.
std::size_t take_length(const char*& at) {
    std::size_t length = 0;
    int shift = 0;
    unsigned char byte = 0;
    do {
        byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        shift += 7;
    } while ((byte & 0x80) != 0);
    return length;
}

// The bytes of a record's text block, read from its lengths.
std::size_t block_size(const char* block, std::uint16_t present) {
    const char* at = block;
    for (int f = 0; f < kTexts; ++f) {
        // An absent text has no length in the block, so present must be the mask the block was
        // written with.
        if (!(present & bit(f))) continue;
        const std::size_t length = take_length(at);
        at += length;
    }
    return static_cast<std::size_t>(at - block);
}

}  // namespace

InstrumentList::Record::Record(const Record& other)
    : present(other.present),
      open(other.open),
      currencyPrecision(other.currencyPrecision),
      precision(other.precision),
      quantityPrecision(other.quantityPrecision),
      pipsSize(other.pipsSize),
      quantityIncrement(other.quantityIncrement),
      priceIncrement(other.priceIncrement),
      lotSize(other.lotSize),
      multiplier(other.multiplier) {
    // The pointer is null when the record has no texts at all.
    if (other.text) {
        const std::size_t size = block_size(other.text.get(), other.present);
        text = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(text.get(), other.text.get(), size);
    }
    if (other.additionalFields) {
        additionalFields =
            std::make_unique<const std::map<std::string, std::string>>(*other.additionalFields);
    }
}

InstrumentList::Record& InstrumentList::Record::operator=(const Record& other) {
    // The copy is finished before it is moved in, so a failed allocation leaves this record as it
    // was.
    if (this != &other) *this = Record(other);
    return *this;
}

InstrumentList::Record InstrumentList::pack(Instrument&& x) {
    Record r;
    // The order must match Field and the same table in operator[], or texts come back in the wrong
    // members.
    const std::optional<std::string>* texts[kTexts] = {
        &x.id, &x.symbol, &x.description, &x.type, &x.subtype, &x.currency, &x.tradingHours};
    std::string block;
    for (int f = 0; f < kTexts; ++f) {
        // An absent text leaves neither bit nor bytes, while an empty one sets its bit and writes
        // a zero length, which keeps the two apart.
        if (!*texts[f]) continue;
        r.present |= bit(f);
        put_length(block, (*texts[f])->size());
        block += **texts[f];
    }
    if (!block.empty()) {
        r.text = std::make_unique_for_overwrite<char[]>(block.size());
        std::memcpy(r.text.get(), block.data(), block.size());
    }
    // Absence is recorded in present alone, so a stored 0 or false is still told from a missing
    // value.
    const auto keep = [&r](int field, const auto& source, auto& target) {
        if (!source) return;
        r.present |= bit(field);
        target = *source;
    };
    keep(kCurrencyPrecision, x.currencyPrecision, r.currencyPrecision);
    keep(kPrecision, x.precision, r.precision);
    keep(kPipsSize, x.pipsSize, r.pipsSize);
    keep(kQuantityIncrement, x.quantityIncrement, r.quantityIncrement);
    keep(kQuantityPrecision, x.quantityPrecision, r.quantityPrecision);
    keep(kPriceIncrement, x.priceIncrement, r.priceIncrement);
    keep(kLotSize, x.lotSize, r.lotSize);
    keep(kMultiplier, x.multiplier, r.multiplier);
    keep(kOpen, x.open, r.open);
    // This field has no bit: a null pointer means absent, and an empty map stays present.
    if (x.additionalFields) {
        r.additionalFields = std::make_unique<const std::map<std::string, std::string>>(
            std::move(*x.additionalFields));
    }
    return r;
}

// The index is not checked and must be below the number of records. The result is a copy, so
// changing it does not touch the list.
Instrument InstrumentList::operator[](std::size_t index) const {
    const Record& r = records_[index];
    Instrument x;
    std::optional<std::string>* texts[kTexts] = {&x.id,      &x.symbol,   &x.description, &x.type,
                                                 &x.subtype, &x.currency, &x.tradingHours};
    for (int f = 0; f < kTexts; ++f) {
        if (auto text = text_at(index, f)) texts[f]->emplace(*text);
    }
    const auto give = [&r](int field, const auto& source, auto& target) {
        if (r.present & bit(field)) target = source;
    };
    give(kCurrencyPrecision, r.currencyPrecision, x.currencyPrecision);
    give(kPrecision, r.precision, x.precision);
    give(kPipsSize, r.pipsSize, x.pipsSize);
    give(kQuantityIncrement, r.quantityIncrement, x.quantityIncrement);
    give(kQuantityPrecision, r.quantityPrecision, x.quantityPrecision);
    give(kPriceIncrement, r.priceIncrement, x.priceIncrement);
    give(kLotSize, r.lotSize, x.lotSize);
    give(kMultiplier, r.multiplier, x.multiplier);
    give(kOpen, r.open, x.open);
    if (r.additionalFields) x.additionalFields = *r.additionalFields;
    return x;
}

// The view points into the record's block and must not be used after that record is replaced. The
// field must be one of the texts, below kTexts.
std::optional<std::string_view> InstrumentList::text_at(std::size_t index, int field) const {
    const Record& r = records_[index];
    if (!(r.present & bit(field))) return std::nullopt;
    const char* at = r.text.get();
    // Needs no end condition, because the bit of the wanted field is known to be set.
    for (int f = 0;; ++f) {
        if (!(r.present & bit(f))) continue;
        const std::size_t length = take_length(at);
        if (f == field) return std::string_view(at, length);
        at += length;
    }
}

std::optional<std::size_t> InstrumentList::find_symbol(
    const std::optional<std::string>& symbol) const {
    // Instruments without a symbol are not in the table; the last one indexed is remembered
    // separately.
    if (!symbol) return no_symbol_;
    if (by_symbol_.slots.empty()) return std::nullopt;
    const auto key_of = [this](std::size_t i) { return *text_at(i, kSymbol); };
    const std::uint32_t at = by_symbol_.slots[slot_of(by_symbol_.slots, *symbol, key_of)];
    if (at == 0) return std::nullopt;
    return at - 1;
}

namespace {

// Makes room for one more key, keeping at most half the slots taken.
template <class KeyOf>
void reserve_one(std::vector<std::uint32_t>& slots, std::size_t count, KeyOf key_of) {
    // A table of 16 takes 8 keys, and the ninth doubles it to 32. An empty table fails this check
    // too and gets its first 16 slots.
    if ((count + 1) * 2 <= slots.size()) return;
    std::vector<std::uint32_t> old = std::move(slots);
    slots.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    for (const std::uint32_t at : old) {
        // Each key is read again from its record, so the records must still hold the keys the old
        // table was built from.
        if (at != 0) slots[slot_of(slots, key_of(at - 1), key_of)] = at;
    }
}

}  // namespace

void InstrumentList::index_symbol(std::size_t index) {
    const auto symbol = text_at(index, kSymbol);
    if (!symbol) {
        no_symbol_ = index;
        return;
    }
    const auto key_of = [this](std::size_t i) { return *text_at(i, kSymbol); };
    // Must run before the slot reference is taken, since growing replaces the array.
    reserve_one(by_symbol_.slots, by_symbol_.count, key_of);
    std::uint32_t& at = by_symbol_.slots[slot_of(by_symbol_.slots, *symbol, key_of)];
    if (at == 0) ++by_symbol_.count;
    // Overwrites an earlier position, so the last instrument of a repeated symbol is the one
    // found; the count rises for new symbols alone.
    at = static_cast<std::uint32_t>(index + 1);
}

// A taken slot is kept, so positions must arrive in ascending order for the first instrument of an
// id to win.
void InstrumentList::index_id(std::size_t index) {
    const auto id = text_at(index, kId);
    if (!id) return;
    const auto key_of = [this](std::size_t i) { return *text_at(i, kId); };
    reserve_one(by_id_.slots, by_id_.count, key_of);
    std::uint32_t& at = by_id_.slots[slot_of(by_id_.slots, *id, key_of)];
    if (at != 0) return;  // the first instrument of an id names its positions
    at = static_cast<std::uint32_t>(index + 1);
    ++by_id_.count;
}

// Starts from an empty table, because freeing single slots could cut the probe path to other keys.
void InstrumentList::reindex_ids() {
    by_id_ = {};
    for (std::size_t i = 0; i < records_.size(); ++i) index_id(i);
}

void InstrumentList::reindex() {
    by_symbol_ = {};
    no_symbol_.reset();
    for (std::size_t i = 0; i < records_.size(); ++i) index_symbol(i);
    reindex_ids();
}

InstrumentList& InstrumentList::operator=(std::vector<Instrument> list) {
    records_.clear();
    records_.reserve(list.size());
    // Repeated symbols are all kept here, unlike in merge.
    for (auto& instrument : list) records_.push_back(pack(std::move(instrument)));
    reindex();
    return *this;
}

void InstrumentList::clear() {
    records_.clear();
    // Clearing alone would keep the capacity, so its release is requested too.
    records_.shrink_to_fit();
    by_symbol_ = {};
    by_id_ = {};
    no_symbol_.reset();
}

// An instrument whose symbol is already listed takes over that position, and others are appended.
// Each addition is indexed at once, so a symbol repeated within the batch replaces its earlier
// entry. One without a symbol replaces the last such instrument, if there is one.
void InstrumentList::merge(std::vector<Instrument>&& batch) {
    bool ids_changed = false;
    for (auto& instrument : batch) {
        if (const auto found = find_symbol(instrument.symbol)) {
            // The id index names the first instrument of each id: once a replacement changes
            // an id, the index no longer matches the records (a slot may point at a record
            // that has lost its id), so it is left alone and rebuilt once at the end.
            ids_changed = ids_changed || text_at(*found, kId) != instrument.id;
            // The symbol is unchanged by the replacement, so the symbol table stays valid.
            records_[*found] = pack(std::move(instrument));
        } else {
            records_.push_back(pack(std::move(instrument)));
            index_symbol(records_.size() - 1);
            if (!ids_changed) index_id(records_.size() - 1);
        }
    }
    if (ids_changed) reindex_ids();
}

// Gives nullopt both for an unknown id and for a listed instrument without a symbol.
std::optional<std::string> InstrumentList::symbol_of_id(std::string_view id) const {
    if (by_id_.slots.empty()) return std::nullopt;
    const auto key_of = [this](std::size_t i) { return *text_at(i, kId); };
    const std::uint32_t at = by_id_.slots[slot_of(by_id_.slots, id, key_of)];
    if (at == 0) return std::nullopt;
    const auto symbol = text_at(at - 1, kSymbol);
    if (!symbol) return std::nullopt;
    return std::string(*symbol);
}

double InstrumentList::price_increment(std::string_view symbol) const {
    if (by_symbol_.slots.empty()) return kDefaultPriceIncrement;
    const auto key_of = [this](std::size_t i) { return *text_at(i, kSymbol); };
    const std::uint32_t at = by_symbol_.slots[slot_of(by_symbol_.slots, symbol, key_of)];
    if (at == 0) return kDefaultPriceIncrement;
    const Record& r = records_[at - 1];
    const double increment = r.priceIncrement;
    // A missing, zero, negative, infinite or NaN increment falls through to the default, so
    // callers get a positive finite step.
    if ((r.present & bit(kPriceIncrement)) && std::isfinite(increment) && increment > 0) {
        return increment;
    }
    return kDefaultPriceIncrement;
}

}  // namespace brevalto
