// The session journal's format, its reader and its writer thread.
//
// Payloads are the records' fields in declaration order, one encoder for all of them: integers
// little-endian at their own width, doubles as their 8 bytes, booleans and enumerations as
// bytes, texts and JSON values (as compact text) with a u32 length, optional values behind a 0/1
// byte, lists and maps with a u32 count, variants with a u8 index. Each record type lists its
// fields once (`members`), for writing and reading alike; a static check keeps every list as
// long as its record.
#include "brevalto/journal.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "brevalto/config.hpp"
#include "brevalto/diag.hpp"

namespace brevalto::journal {

namespace {

// ---- Field lists -------------------------------------------------------------------------

auto members(OrderLeg& l) {
    // The order of these names is the byte order in the file. Swapping two of them changes what an
    // existing journal decodes to, and the count check below cannot see it; the version in the
    // header is what keeps a reader from decoding another layout. The tuple holds references, so
    // the same list lets the reader fill the record in place.
    return std::tie(l.instrument, l.positionEffect, l.price, l.legRatio, l.quantity,
                    l.filledQuantity, l.remainingQuantity, l.averagePrice);
}
auto members(Order& o) {
    return std::tie(o.account, o.orderId, o.orderCode, o.version, o.clientOrderId, o.actionCode,
                    o.legCount, o.type, o.instrument, o.status, o.finalStatus, o.side, o.tif,
                    o.legs, o.issueTime, o.transactionTime, o.orderChainId, o.quantity,
                    o.limitPrice, o.averagePrice, o.filledQuantity, o.remainingQuantity,
                    o.rejectReason, o.timeInForce, o.instruments, o.createdTime, o.modifiedTime,
                    o.lastFillTime);
}
auto members(PositionKey& k) {
    return std::tie(k.instrumentId, k.positionCode);
}
auto members(Position& p) {
    return std::tie(p.uid, p.accountId, p.positionKey, p.quantity, p.cost, p.costBasis, p.openCost,
                    p.marginRate, p.time, p.modifiedTime, p.userLogin, p.takeProfit, p.stopLoss,
                    p.symbol);
}
auto members(Instrument& i) {
    return std::tie(i.id, i.symbol, i.description, i.type, i.subtype, i.currency,
                    i.currencyPrecision, i.precision, i.pipsSize, i.quantityIncrement,
                    i.quantityPrecision, i.priceIncrement, i.lotSize, i.multiplier, i.open,
                    i.tradingHours, i.additionalFields);
}
auto members(AccountMetrics& m) {
    return std::tie(m.availableFunds, m.openPl, m.equity, m.initialMargin, m.maintenanceMargin,
                    m.netLiquidation, m.cashWithoutLoan, m.stockBuyingPower, m.settledFunds,
                    m.dayClosedPl, m.dayNetPl, m.dayOpenPl);
}
auto members(SymbolMatch& s) {
    return std::tie(s.id, s.name, s.description, s.type, s.exchange, s.tickSize);
}
auto members(AccountEntry& a) {
    return std::tie(a.id, a.accountCode, a.cashType, a.currency, a.tradeAssetTypes, a.paperMoney);
}
auto members(Quote& q) {
    return std::tie(q.bid, q.ask, q.last, q.time, q.volume, q.feed);
}
auto members(PriceUpdate& p) {
    return std::tie(p.symbol, p.bid, p.ask, p.last, p.time, p.volume);
}
auto members(ShortLocateRequest& r) {
    return std::tie(r.id, r.symbol, r.destination, r.created_at, r.expires_at, r.quantity, r.price,
                    r.total, r.requested_quantity, r.status);
}
auto members(OrderRejection& r) {
    return std::tie(r.code, r.symbol, r.reason);
}
auto members(DepthLevel& l) {
    return std::tie(l.price, l.size, l.exchanges);
}
auto members(DepthBook& b) {
    return std::tie(b.symbol, b.bids, b.asks);
}
auto members(TimeAndSale& s) {
    return std::tie(s.symbol, s.exchange, s.price, s.size, s.time);
}
auto members(Error& e) {
    return std::tie(e.kind, e.text, e.paper_money);
}

auto members(events::Accounts& e) {
    return std::tie(e.available, e.current);
}
auto members(events::AccountSwitched& e) {
    return std::tie(e.account_id);
}
auto members(events::AccountMetrics& e) {
    return std::tie(e.account_id, e.metrics);
}
auto members(events::Orders& e) {
    return std::tie(e.account_id, e.orders);
}
auto members(events::Positions& e) {
    return std::tie(e.account_id, e.positions);
}
auto members(events::Instrument& e) {
    return std::tie(e.instruments);
}
auto members(events::Quote& e) {
    return std::tie(e.update);
}
auto members(events::ShortLocateDestinations& e) {
    return std::tie(e.destinations);
}
auto members(events::ShortLocateUpdate& e) {
    return std::tie(e.request);
}
auto members(events::OrderRejection& e) {
    return std::tie(e.rejection);
}
auto members(events::Depth& e) {
    return std::tie(e.book);
}
auto members(events::TimeAndSales& e) {
    return std::tie(e.sale);
}
auto members(events::DefaultRoutes& e) {
    return std::tie(e.routes);
}
auto members(events::UserSettings& e) {
    return std::tie(e.settings);
}
// A tick has no fields and encodes to no bytes of its own. Inside a variant, the index byte alone
// stands for it.
auto members(events::Tick&) {
    return std::tuple<>();
}
auto members(events::QuoteStatus& e) {
    return std::tie(e.symbol, e.feed);
}
auto members(events::LinkStatus& e) {
    return std::tie(e.up, e.text);
}

auto members(TradingState& s) {
    return std::tie(s.metrics, s.accounts, s.current_account, s.positions, s.orders, s.instruments,
                    s.quotes, s.short_locate_destinations, s.short_locate_requests,
                    s.default_routes, s.user_settings, s.metrics_cache, s.buffered_positions,
                    s.buffered_orders, s.status, s.connected, s.link_down);
}

auto members(SessionStart& s) {
    return std::tie(s.wall_ms, s.version, s.config_toml);
}
auto members(Screen& s) {
    return std::tie(s.width, s.height);
}
auto members(Key& k) {
    return std::tie(k.code, k.ch, k.modifiers, k.kind);
}
auto members(Paste& p) {
    return std::tie(p.text);
}
auto members(ConnectionTaken& c) {
    return std::tie(c.outcome, c.error, c.broker_name, c.pushes_positions_and_orders,
                    c.initial_state);
}
auto members(Events& e) {
    return std::tie(e.batch, e.notice, e.stream_end);
}
auto members(Call& c) {
    return std::tie(c.op, c.error, c.text, c.positions, c.orders, c.matches, c.instrument,
                    c.sent_us, c.acknowledged_us, c.order_id);
}

}  // namespace

// Counts the fields of an aggregate, to hold every list above to its record. Outside the
// unnamed namespace: the conversion is declared only, for unevaluated use.
namespace detail {
// Converts to whatever type a member has, so it can stand as the initializer of any field while
// the fields are being counted.
struct AnyField {
    template <class T>
    operator T() const;  // NOLINT: only used in unevaluated contexts
};
}  // namespace detail

namespace {

using detail::AnyField;
// Tries to brace-initialize T with one more AnyField each time, until T takes no more. A record of
// two fields accepts one and two initializers and refuses three, so the result is 2. T must be an
// aggregate for this to count its fields.
template <class T, class... Fields>
consteval std::size_t field_count() {
    if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
        return field_count<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}
// True for a type that has a `members` overload. Out and In use it to stop the build with a
// readable message when a record without a list reaches them.
template <class T>
concept Listed = requires(T& t) {
    members(t);
};
// Compares the length of the list with the number of fields, after adding those left out on
// purpose. For TradingState, 17 listed and 4 left out must make 21 fields. A new field in a record
// therefore breaks the build until it is listed or counted as left out.
template <class T, std::size_t kLeftOut = 0>
constexpr bool list_is_whole() {
    return std::tuple_size_v<decltype(members(std::declval<T&>()))> + kLeftOut == field_count<T>();
}
// The market pane's book and prints (`market_symbol`, `depth`, `depth_at`, `prints`) are not
// journaled with a connection's state: a connection brings none, and the loop fills them again
// from the journaled keys and events.
constexpr std::size_t kStateMembersLeftOut = 4;
// Only lengths are compared, so a field listed twice in place of another still passes. A new
// record type is held to its list only once it is named here.
static_assert(list_is_whole<OrderLeg>() && list_is_whole<Order>() && list_is_whole<PositionKey>() &&
                  list_is_whole<Position>() && list_is_whole<Instrument>() &&
                  list_is_whole<AccountMetrics>() && list_is_whole<SymbolMatch>() &&
                  list_is_whole<AccountEntry>() && list_is_whole<Quote>() &&
                  list_is_whole<PriceUpdate>() && list_is_whole<ShortLocateRequest>() &&
                  list_is_whole<OrderRejection>() && list_is_whole<DepthLevel>() &&
                  list_is_whole<DepthBook>() && list_is_whole<TimeAndSale>() &&
                  list_is_whole<Error>() && list_is_whole<TradingState, kStateMembersLeftOut>() &&
                  list_is_whole<ConnectionTaken>() && list_is_whole<Events>() &&
                  list_is_whole<Call>() && list_is_whole<events::Accounts>() &&
                  list_is_whole<events::QuoteStatus>() && list_is_whole<events::LinkStatus>() &&
                  list_is_whole<events::AccountMetrics>(),
              "a record's field list misses a field");

// These traits match the standard containers with their default template arguments. A map with its
// own comparator, for example, matches none of them, falls through to the record branch and stops
// the build there.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V>
struct is_map<std::map<K, V>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// The highest value each enumeration may take.
constexpr std::uint64_t enum_limit(ErrorKind) {
    // The reader refuses bytes above this limit, so it must name the last enumerator. One added
    // after it would be written without complaint and then rejected when the journal is read.
    return static_cast<std::uint64_t>(ErrorKind::Refused);
}
constexpr std::uint64_t enum_limit(QuoteFeed) {
    return static_cast<std::uint64_t>(QuoteFeed::Ended);
}
constexpr std::uint64_t enum_limit(ShortLocateStatus) {
    return static_cast<std::uint64_t>(ShortLocateStatus::Failed);
}
constexpr std::uint64_t enum_limit(Outcome) {
    return static_cast<std::uint64_t>(Outcome::Connected);
}
constexpr std::uint64_t enum_limit(Op) {
    // Count stands one past the last operation, so the highest valid byte is Count - 1, and
    // operations added before it are covered without a change here.
    return static_cast<std::uint64_t>(Op::Count) - 1;
}

// ---- Writing ------------------------------------------------------------------------------

template <class V>
constexpr auto nullptr_or_nullopt() {
    // Gives the empty value that fits the type, so one comparison in `put` tests presence for
    // shared pointers and optionals alike.
    if constexpr (is_shared<V>::value) {
        return nullptr;
    } else {
        return std::nullopt;
    }
}

// Appends encoded values to a string it only refers to. It never clears that string, which lets
// encode_record write a payload behind bytes already there; the string must outlive the object.
class Out {
  public:
    explicit Out(std::string& out) : out_(out) {}

    // Picks the encoding from the static type and recurses down to single bytes. The order of the
    // branches matters: bool is also an integral type, but has no unsigned counterpart, so it must
    // be caught before the integer branch. In::get has to mirror each branch byte for byte.
    template <class T>
    void put(const T& value) {
        using V = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<V, bool>) {
            out_.push_back(value ? '\1' : '\0');
        } else if constexpr (std::is_enum_v<V>) {
            put(static_cast<std::uint8_t>(value));
        } else if constexpr (std::is_integral_v<V>) {
            // The value is taken apart through its unsigned type, lowest byte first, so the result
            // does not depend on the machine's byte order. A 32-bit 300 becomes the bytes 2C 01 00
            // 00.
            auto bits = static_cast<std::make_unsigned_t<V>>(value);
            for (std::size_t i = 0; i < sizeof(V); ++i) {
                out_.push_back(static_cast<char>(bits & 0xFF));
                if constexpr (sizeof(V) > 1) bits >>= 8;
            }
        } else if constexpr (std::is_same_v<V, double>) {
            // Copying the bits instead of formatting the number keeps negative zero and NaN, and
            // loses no digits.
            put(std::bit_cast<std::uint64_t>(value));
        } else if constexpr (std::is_same_v<V, std::string>) {
            // "AAPL" takes eight bytes: 04 00 00 00 and then the four letters. There is no
            // terminator, so a text may contain zero bytes.
            put(static_cast<std::uint32_t>(value.size()));
            out_.append(value);
        } else if constexpr (std::is_same_v<V, JsonValue>) {
            // By default, dump throws on text that is not valid UTF-8. With `replace` it writes
            // the replacement character instead, so an odd string from outside cannot interrupt
            // the encoding.
            put(value.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
        } else if constexpr (std::is_same_v<V, InstrumentList>) {
            // These are the same bytes a plain vector of instruments would give, and the reader
            // relies on that: it decodes a vector and assigns it to the list.
            put(static_cast<std::uint32_t>(value.size()));
            for (const Instrument& instrument : value) put(instrument);
        } else if constexpr (is_optional<V>::value || is_shared<V>::value) {
            // An absent value costs one byte. A present optional double costs nine: the flag and
            // its eight bytes.
            put(value != nullptr_or_nullopt<V>());
            if (value) put(*value);
        } else if constexpr (is_vector<V>::value || is_map<V>::value) {
            // The items of a map are pairs, so each one goes through the pair branch as its key
            // followed by its value.
            put(static_cast<std::uint32_t>(value.size()));
            for (const auto& item : value) put(item);
        } else if constexpr (is_pair<V>::value) {
            put(value.first);
            put(value.second);
        } else if constexpr (is_variant<V>::value) {
            put(static_cast<std::uint8_t>(value.index()));
            std::visit([&](const auto& alternative) { put(alternative); }, value);
        } else {
            static_assert(Listed<V>, "no field list for this record");
            // Reading only: the fields are not changed.
            std::apply([&](auto&... fields) { (put(fields), ...); },
                       members(const_cast<V&>(value)));
        }
    }

  private:
    std::string& out_;
};

// ---- Reading ------------------------------------------------------------------------------

class In {
  public:
    // Reads from a view, so the bytes must outlive the object. The first problem is remembered and
    // turns each later `get` into a no-op, which is why a whole record can be read field by field
    // and checked once at the end with `ok`.
    explicit In(std::string_view bytes) : bytes_(bytes) {}

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }
    [[nodiscard]] std::size_t pos() const { return pos_; }

    template <class T>
    void get(T& value) {
        if (!ok()) return;
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t byte = 0;
            get(byte);
            if (byte > 1) return bad("a flag that is neither 0 nor 1");
            value = byte == 1;
        } else if constexpr (std::is_enum_v<T>) {
            // If the payload has run out, the byte stays 0 and the value becomes false; the
            // recorded error tells this apart from a real false.
            std::uint8_t byte = 0;
            get(byte);
            // Checked before the cast, so no enumeration variable ever holds a value outside its
            // known range.
            if (byte > enum_limit(T{})) return bad("an unknown enumeration value");
            value = static_cast<T>(byte);
        } else if constexpr (std::is_integral_v<T>) {
            // The length is checked once for the whole integer, before any of its bytes is
            // indexed.
            if (!need(sizeof(T))) return;
            std::make_unsigned_t<T> bits = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i) {
                // Going through unsigned char keeps a byte such as FF from being sign-extended
                // over the others. The bytes 2C 01 give 0x2C + (0x01 << 8) = 300.
                bits = static_cast<std::make_unsigned_t<T>>(
                    bits | (static_cast<std::make_unsigned_t<T>>(
                                static_cast<unsigned char>(bytes_[pos_ + i]))
                            << (8 * i)));
            }
            pos_ += sizeof(T);
            value = static_cast<T>(bits);
        } else if constexpr (std::is_same_v<T, double>) {
            std::uint64_t bits = 0;
            get(bits);
            value = std::bit_cast<double>(bits);
        } else if constexpr (std::is_same_v<T, std::string>) {
            std::uint32_t size = 0;
            get(size);
            // substr would quietly shorten a text that runs past the end, so the length has to be
            // checked first.
            if (!ok() || !need(size)) return;
            value.assign(bytes_.substr(pos_, size));
            pos_ += size;
        } else if constexpr (std::is_same_v<T, JsonValue>) {
            std::string text;
            get(text);
            if (!ok()) return;
            // The last argument turns parse exceptions off: a text that does not parse comes back
            // as a discarded value, which becomes an ordinary decoding error.
            value = JsonValue::parse(text, nullptr, false);
            if (value.is_discarded()) return bad("a JSON value that does not parse");
        } else if constexpr (std::is_same_v<T, InstrumentList>) {
            std::vector<Instrument> list;
            get(list);
            // Assigned only when the whole list was read, so a damaged payload does not leave half
            // a list behind.
            if (ok()) value = std::move(list);
        } else if constexpr (is_optional<T>::value) {
            bool present = false;
            get(present);
            if (!ok() || !present) {
                value.reset();
                return;
            }
            get(value.emplace());
        } else if constexpr (is_shared<T>::value) {
            bool present = false;
            get(present);
            value.reset();
            if (!ok() || !present) return;
            value = std::make_shared<typename T::element_type>();
            get(*value);
        } else if constexpr (is_vector<T>::value) {
            std::uint32_t count = 0;
            if (!get_count(count)) return;
            value.clear();
            value.reserve(count);
            // Each element is default-constructed in place and then filled. The loop ends at the
            // first error instead of running through the rest of the count.
            for (std::uint32_t i = 0; i < count && ok(); ++i) get(value.emplace_back());
        } else if constexpr (is_map<T>::value) {
            std::uint32_t count = 0;
            if (!get_count(count)) return;
            value.clear();
            for (std::uint32_t i = 0; i < count && ok(); ++i) {
                // The key and the value are read into locals because a map's own pairs have const
                // keys. If a key occurs twice, the later value wins.
                typename T::key_type key{};
                typename T::mapped_type mapped{};
                get(key);
                get(mapped);
                value.insert_or_assign(std::move(key), std::move(mapped));
            }
        } else if constexpr (is_pair<T>::value) {
            get(value.first);
            get(value.second);
        } else if constexpr (is_variant<T>::value) {
            std::uint8_t index = 0;
            get(index);
            if (!ok()) return;
            // Must come before get_alternative, which does nothing at all for an index that
            // matches no alternative and would leave the old value in place without an error.
            if (index >= std::variant_size_v<T>) return bad("an unknown variant");
            get_alternative(value, index, std::make_index_sequence<std::variant_size_v<T>>{});
        } else {
            static_assert(Listed<T>, "no field list for this record");
            std::apply([&](auto&... fields) { (get(fields), ...); }, members(value));
        }
    }

  private:
    template <class V, std::size_t... I>
    void get_alternative(V& value, std::size_t index, std::index_sequence<I...>) {
        ((index == I ? (void)get(value.template emplace<I>()) : (void)0), ...);
    }
    bool need(std::size_t size) {
        // pos_ advances only after this check has passed, so it never exceeds the size and the
        // subtraction cannot wrap. Adding `size` to pos_ instead could.
        if (bytes_.size() - pos_ >= size) return true;
        bad("a value longer than its record");
        return false;
    }
    // Every element takes at least one byte: a count beyond what is left is garbage, and never
    // makes us reserve memory it would not fill.
    bool get_count(std::uint32_t& count) {
        get(count);
        if (!ok()) return false;
        if (count > bytes_.size() - pos_) {
            bad("a count larger than its record");
            return false;
        }
        return true;
    }
    void bad(std::string_view what) {
        // Keeps the first error, since later ones would only follow from it. The position is where
        // reading stood when the problem was noticed: a wrong flag in the first byte has already
        // been consumed and is reported at byte 1, while a text that is too long is reported just
        // after its length.
        if (error_.empty()) error_ = fmt::format("{} at byte {} of the payload", what, pos_);
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Mixes in one byte at a time, and the multiplication makes the result depend on their order;
// overflow wraps modulo 2^32 as unsigned arithmetic does. The cast keeps bytes above 7F from being
// sign-extended. Changing either constant makes existing records fail their check. An empty
// payload gives the starting value.
std::uint32_t checksum(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// For fixed positions in the header and record head. A view that is too short gives 0, because the
// reader's error is dropped here, so callers check the length beforehand.
template <class T>
T read_le(std::string_view bytes) {
    T value{};
    In in(bytes);
    in.get(value);
    return value;
}

}  // namespace

// ---- Format -------------------------------------------------------------------------------

std::string encode_header() {
    // The version follows the magic directly and read_header takes it as four bytes, so kVersion
    // must stay a 32-bit type.
    std::string out(kMagic);
    Out(out).put(kVersion);
    return out;
}

// Appends one record and leaves what is already in `out` alone. The size and checksum are known
// only after the payload is encoded, so room for the head is reserved first and filled in last.
void encode_record(const Record& record, std::string& out) {
    const std::size_t head = out.size();
    out.append(kRecordHeadSize, '\0');
    Out payload(out);
    // Puts the alternative itself, not the variant, so no index byte is written here: the record's
    // type goes into the head instead.
    std::visit([&](const auto& value) { payload.put(value); }, record.payload);
    // Taken only once the payload is complete, because appending may move the string's storage and
    // leave an earlier view dangling.
    const std::string_view body = std::string_view(out).substr(head + kRecordHeadSize);
    std::string fields;
    Out h(fields);
    // The head's layout is size at 0, type at 4, time at 5, turn at 13 and checksum at 21, 25
    // bytes in all. Reader::next uses these same offsets. kRecordHeadSize must equal the sum, or
    // the replacement below would shift the payload. The checksum covers the payload only.
    h.put(static_cast<std::uint32_t>(body.size()));
    h.put(static_cast<std::uint8_t>(record.payload.index()));
    h.put(record.time_us);
    h.put(record.turn);
    h.put(checksum(body));
    out.replace(head, kRecordHeadSize, fields);
}

Result<void> Reader::read_header() {
    const std::string_view magic = bytes_.substr(0, kMagic.size());
    // Compares only as many bytes as the file has. A file that stops within the magic, or is
    // empty, passes this test and is then reported as truncated, not as a foreign file.
    if (magic != kMagic.substr(0, magic.size())) {
        return fail(Error::config("not a session journal: no journal header at offset 0"));
    }
    if (bytes_.size() < kHeaderSize) {
        truncated_ = true;
        pos_ = bytes_.size();
        return {};
    }
    const auto version = read_le<std::uint32_t>(bytes_.substr(kMagic.size(), 4));
    if (version != kVersion) {
        return fail(Error::config(
            fmt::format("journal format version {} at offset {} is not one this program reads ({})",
                        version, kMagic.size(), kVersion)));
    }
    pos_ = kHeaderSize;
    header_read_ = true;
    return {};
}

// Has three outcomes: a record, an empty optional at the end of the bytes, or an error for
// garbage. A cut header, head or payload also ends the reading, with truncated() set. After
// garbage the position has not moved, so calling again gives the same error.
Result<std::optional<Record>> Reader::next() {
    if (!header_read_) {
        if (auto header = read_header(); !header) return fail(std::move(header.error()));
        if (!header_read_) return std::optional<Record>();
    }
    const std::size_t left = bytes_.size() - pos_;
    if (left == 0) return std::optional<Record>();
    if (left < kRecordHeadSize) {
        truncated_ = true;
        pos_ = bytes_.size();
        return std::optional<Record>();
    }
    const std::string_view head = bytes_.substr(pos_, kRecordHeadSize);
    const auto size = read_le<std::uint32_t>(head.substr(0, 4));
    const auto type = static_cast<std::uint8_t>(head[4]);
    const auto garbage = [&](std::string_view what) {
        return fail(Error::config(fmt::format("journal garbage at offset {}: {}", pos_, what)));
    };
    if (type >= std::variant_size_v<Payload>) {
        return garbage(fmt::format("unknown record type {}", type));
    }
    // Tested before the comparison with the remaining bytes; otherwise a nonsensical size would
    // pass for a record cut off at the end of the file.
    if (size > kMaxPayload) return garbage(fmt::format("a record of {} bytes", size));
    if (left - kRecordHeadSize < size) {
        // The file ends inside this record: the terminal was stopped while writing it.
        truncated_ = true;
        pos_ = bytes_.size();
        return std::optional<Record>();
    }
    const std::string_view body = bytes_.substr(pos_ + kRecordHeadSize, size);
    // Verified before decoding, so damaged payloads are reported as such and not as whatever field
    // they happen to break.
    if (read_le<std::uint32_t>(head.substr(21, 4)) != checksum(body)) {
        return garbage("the record's checksum does not match");
    }
    Record record;
    record.time_us = read_le<std::int64_t>(head.substr(5, 8));
    record.turn = read_le<std::uint64_t>(head.substr(13, 8));
    In in(body);
    // The payload's type is the head's: read it as that alternative of the variant.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((type == I ? (void)in.get(record.payload.template emplace<I>()) : (void)0), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Payload>>{});
    if (!in.ok()) return garbage(in.error());
    // The fields read cleanly but did not use up the payload, so the record was written with a
    // different field list than this one.
    if (!in.at_end()) return garbage("bytes left over after the record's fields");
    // The only place where the position moves past a record, after all checks have succeeded.
    pos_ += kRecordHeadSize + size;
    return std::optional<Record>(std::move(record));
}

// Returns the whole records before a cut and reports the cut through `truncated`, which may be
// null. Garbage anywhere fails the entire read: the records before it are dropped and `truncated`
// is left untouched.
Result<std::vector<Record>> read_all(std::string_view bytes, bool* truncated) {
    Reader reader(bytes);
    std::vector<Record> records;
    while (true) {
        auto record = reader.next();
        if (!record) return fail(std::move(record.error()));
        if (!*record) break;
        records.push_back(std::move(**record));
    }
    if (truncated) *truncated = reader.truncated();
    return records;
}

// ---- Files --------------------------------------------------------------------------------

std::filesystem::path sessions_folder() {
    return std::filesystem::path(home_folder()) / ".local" / "share" / "brevalto" / "sessions";
}

// Uses UTC, so names do not jump with the local time zone, and drops fractions of a second.
// tm_year counts from 1900 and tm_mon from 0, so the clock's epoch (70, 0, 1) gives
// 19700101T000000Z.journal.
std::string session_file_name(std::chrono::system_clock::time_point wall) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z.journal", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::size_t prune_sessions(const std::filesystem::path& folder, std::chrono::hours max_age) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::size_t removed = 0;
    // Taken from the file system's own clock, as last_write_time is; the two can only be
    // subtracted on the same clock.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".journal" || !entry.is_regular_file(ec)) continue;
        const auto written = entry.last_write_time(ec);
        // A file whose age cannot be read is kept, and so is one exactly max_age old.
        if (ec || now - written <= max_age) continue;
        if (fs::remove(path, ec)) ++removed;
    }
    return removed;
}

namespace {

// Creates each missing level of the path in turn, accessible to the owner only. Levels that
// already exist keep their permissions.
std::error_code make_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return {errno, std::system_category()};
        }
    }
    // mkdir also reports EEXIST when a plain file has that name, so the loop alone does not prove
    // that the result is a folder.
    if (!std::filesystem::is_directory(folder)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

// A write may take only part of the bytes, so the rest is offered again, and a call interrupted by
// a signal is repeated. A result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Body of the writer thread, which owns `fd` and closes it at the end. Each round drains the queue
// into a buffer, writes it out and then sleeps until kWriteEvery has passed or a stop is
// signalled. After a failed write or a full file it keeps draining and discards the records, so
// the queue does not grow for the rest of the session.
void run_writer(int fd, const std::filesystem::path& folder, Receiver<Message> messages,
                std::uint64_t limit, WriterState& shared) {
    constexpr std::size_t kWriteBytes = 64 * 1024;
    if (const std::size_t removed = prune_sessions(folder, kKeepFor); removed > 0) {
        diag::debug("[journal] removed {} sessions older than 30 days", removed);
    }
    // The header starts out in the buffer, so it precedes the first record and counts towards the
    // limit.
    std::string buffer = encode_header();
    std::uint64_t written = 0;
    bool stopped_writing = false;
    const auto flush = [&] {
        if (!buffer.empty() && !stopped_writing) {
            if (!write_all(fd, buffer)) {
                diag::debug("[journal] write failed: {}", std::strerror(errno));
                stopped_writing = true;
            }
            written += buffer.size();
        }
        buffer.clear();
    };
    std::string record;
    bool done = false;
    while (!done) {
        // Everything queued since the last round, written in one go.
        while (true) {
            auto message = messages.try_recv();
            if (!message) {
                // Closed means no message can arrive any more. Any other error just means the
                // queue is empty for now.
                done = message.error() == RecvError::Closed;
                break;
            }
            if (message->stop) {
                done = true;
                break;
            }
            if (stopped_writing) continue;
            record.clear();
            encode_record(message->record, record);
            // With a limit of 1000, 600 bytes written and 300 buffered, a record of 120 would make
            // 1020: the 300 are flushed and writing ends. Smaller records that would still fit are
            // dropped too, so the file holds an unbroken beginning of the session.
            if (written + buffer.size() + record.size() > limit) {
                flush();
                stopped_writing = true;
                shared.full.store(true, std::memory_order_release);
                continue;
            }
            buffer += record;
            if (buffer.size() >= kWriteBytes) flush();
        }
        flush();
        // A connection's trading state is one record of megabytes: its room is given back.
        if (record.capacity() > kWriteBytes) std::string().swap(record);
        if (buffer.capacity() > 2 * kWriteBytes) std::string().swap(buffer);
        if (done) break;
        std::unique_lock lock(shared.mutex);
        // `stop` stays set once raised, so a signal given before this wait is not missed: the wait
        // returns at once and the next round finds the stop message.
        shared.wake.wait_for(lock, kWriteEvery, [&] { return shared.stop; });
    }
    flush();
    ::close(fd);
}

}  // namespace

Recorder::Recorder(Sender<Message> sender, std::chrono::steady_clock::time_point start,
                   std::shared_ptr<WriterState> shared)
    : sender_(std::move(sender)), start_(start), shared_(std::move(shared)) {}

// Stamps the payload with the microseconds since the session's start, on a clock that changes to
// the system time do not affect, and queues it; encoding and disk work are left to the writer
// thread. A failed send is ignored, so the caller never learns of a lost record.
void Recorder::record(Payload payload) const {
    const auto now = std::chrono::steady_clock::now();
    Message message;
    message.record.time_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    message.record.turn = turn_.load(std::memory_order_relaxed);
    message.record.payload = std::move(payload);
    (void)sender_.send(std::move(message));
}

bool Recorder::take_full() {
    // Returns true once, on the first call after the writer reached its limit, so that the notice
    // is given a single time. The acquire pairs with the writer's release store.
    if (full_told_ || !shared_ || !shared_->full.load(std::memory_order_acquire)) return false;
    full_told_ = true;
    return true;
}

// The message goes first and the flag second. In the other order the writer could wake to an empty
// queue and, with the flag set, go round without sleeping until the message came. Records queued
// before the stop message are still handled; later ones are not.
void Recorder::stop() const {
    Message message;
    message.stop = true;
    (void)sender_.send(std::move(message));
    if (!shared_) return;
    {
        // Setting the flag under the mutex closes the gap between the writer's test of it and its
        // going to sleep, in which the notification would otherwise be lost.
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->wake.notify_all();
}

Writer& Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        // Must precede the moves: the current writer thread can only be told to stop through the
        // recorder that is about to be replaced.
        if (recorder_) recorder_->stop();
        thread_ = std::move(other.thread_);
        recorder_ = std::move(other.recorder_);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Runs before the members are destroyed, so the stop request is out before thread_ goes. A
// moved-from Writer has no recorder and stops nothing.
Writer::~Writer() {
    if (recorder_) recorder_->stop();
}

Result<Writer> Writer::start(std::filesystem::path folder, std::uint64_t limit) {
    if (const std::error_code ec = make_private_folder(folder)) {
        return fail(
            Error::io(fmt::format("Failed to create {}: {}", folder.string(), ec.message())));
    }
    const auto wall = std::chrono::system_clock::now();
    const std::string name = session_file_name(wall);
    std::filesystem::path path;
    int fd = -1;
    // Two sessions started in the same second get "-2", "-3"... after the time.
    for (int n = 1; n < 100 && fd < 0; ++n) {
        std::string file = name;
        if (n > 1)
            file.insert(file.size() - std::string_view(".journal").size(), fmt::format("-{}", n));
        path = folder / file;
        // O_EXCL makes the call fail with EEXIST instead of opening another session's file, and
        // that is what moves the loop on to the next name. Any other error ends it, since a
        // different name would not help. The file is readable and writable by its owner only.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        return fail(
            Error::io(fmt::format("Failed to create {}: {}", path.string(), std::strerror(errno))));
    }
    auto [sender, receiver] = channel<Message>();
    auto shared = std::make_shared<WriterState>();
    Writer writer;
    writer.recorder_ = std::make_shared<Recorder>(sender, std::chrono::steady_clock::now(), shared);
    writer.path_ = path;
    // From here on the thread owns the descriptor and closes it when run_writer ends. Only if the
    // thread does not start does it have to be closed here.
    auto thread = OwnedThread::start(
        "journal",
        [fd, folder = std::move(folder), receiver = std::move(receiver), limit, shared]() mutable {
            run_writer(fd, folder, std::move(receiver), limit, *shared);
        });
    if (!thread) {
        ::close(fd);
        return fail(std::move(thread.error()));
    }
    writer.thread_ = std::move(*thread);
    return writer;
}

}  // namespace brevalto::journal
