// What the TWS gateway sends -> FrameDecoder -> field lists -> decode, fed in pieces of varying
// size. Checks that the split of the stream never changes the messages, that every field list
// frames back to itself, that decoding ignores a field appended to a message it reads, that the
// routing id agrees with the decoded id, and that decoded texts carry no NUL.
//
// Input: the first byte seeds the piece sizes, the rest is the byte stream after the greeting.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brevalto/tws/depth.hpp"
#include "brevalto/tws/messages.hpp"
#include "brevalto/tws/wire.hpp"
#include "fuzz_check.hpp"
#include "fuzz_utf8.hpp"

using namespace brevalto::tws;

namespace {

// What the decoder yields, in order: a message, an error of one message, or the broken stream.
struct Outcome {
    enum Kind { Message, Error, Broken } kind;
    Fields fields;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// Takes every whole message out of the decoder; false once the stream is broken.
bool drain(FrameDecoder& decoder, std::vector<Outcome>& out) {
    while (true) {
        auto next = decoder.next();
        if (!next) {
            if (decoder.broken()) {
                out.push_back({Outcome::Broken, {}, next.error().text});
                FUZZ_CHECK(decoder.buffered() == 0);
                return false;
            }
            out.push_back({Outcome::Error, {}, next.error().text});
            continue;
        }
        if (!*next) {
            // Waiting for more: fewer bytes than a length, or than the length announces.
            FUZZ_CHECK(decoder.buffered() < 4 + kMaxFrameLength);
            return true;
        }
        out.push_back({Outcome::Message, std::move(**next), {}});
    }
}

void check_text(const std::string& text) {
    FUZZ_CHECK(text.find('\0') == std::string::npos);
}

// The id a decoded message carries where routing_id looks for it, if any.
std::optional<long long> carried_id(const Incoming& message) {
    if (const auto* m = std::get_if<OrderStatus>(&message)) return m->order_id;
    if (const auto* m = std::get_if<OpenOrder>(&message)) return m->order_id;
    if (const auto* m = std::get_if<Pnl>(&message)) return m->req_id;
    if (const auto* m = std::get_if<ContractData>(&message)) return m->req_id;
    if (const auto* m = std::get_if<SymbolSamples>(&message)) return m->req_id;
    if (const auto* m = std::get_if<ErrorMessage>(&message)) return m->id;
    if (const auto* m = std::get_if<AccountSummary>(&message)) return m->req_id;
    if (const auto* m = std::get_if<AccountSummaryEnd>(&message)) return m->req_id;
    if (const auto* m = std::get_if<ContractDataEnd>(&message)) return m->req_id;
    if (const auto* m = std::get_if<TickPrice>(&message)) return m->req_id;
    if (const auto* m = std::get_if<TickSize>(&message)) return m->req_id;
    if (const auto* m = std::get_if<MarketDataType>(&message)) return m->req_id;
    if (const auto* m = std::get_if<MarketDepth>(&message)) return m->req_id;
    if (const auto* m = std::get_if<TickByTick>(&message)) return m->req_id;
    return std::nullopt;
}

// The message id of each kind decode yields, in the order of Incoming's alternatives.
constexpr int kIds[] = {in::kNextValidId,
                        in::kManagedAccts,
                        in::kCurrentTime,
                        in::kPositionData,
                        in::kPositionEnd,
                        in::kOpenOrder,
                        in::kOrderStatus,
                        in::kOpenOrderEnd,
                        in::kAccountSummary,
                        in::kAccountSummaryEnd,
                        in::kPnl,
                        in::kContractData,
                        in::kContractDataEnd,
                        in::kSymbolSamples,
                        in::kTickPrice,
                        in::kTickSize,
                        in::kMarketDataType,
                        in::kErrMsg,
                        in::kCompletedOrder,
                        in::kCompletedOrdersEnd,
                        in::kMarketDepth,
                        in::kTickByTick};
static_assert(std::size(kIds) == std::variant_size_v<Incoming>);

void check_decoded(const Fields& fields, const Incoming& message) {
    // The kind is the one the first field names.
    const auto id = parse_int(fields[0], "id");
    FUZZ_CHECK(id.has_value());
    const auto* depth_row = std::get_if<MarketDepth>(&message);
    FUZZ_CHECK(*id == kIds[message.index()] || (depth_row && *id == in::kMarketDepthL2));
    // An empty field reads as 0 but routes nowhere.
    if (const auto routed = routing_id(fields)) {
        const auto carried = carried_id(message);
        FUZZ_CHECK(carried.has_value());
        FUZZ_CHECK(*carried == *routed);
    }
    if (const auto* m = std::get_if<ManagedAccounts>(&message)) {
        for (const auto& account : m->accounts) {
            FUZZ_CHECK(!account.empty());
            FUZZ_CHECK(account.find(',') == std::string::npos);
        }
    } else if (const auto* e = std::get_if<ErrorMessage>(&message)) {
        check_text(e->message);
        check_text(e->advanced_order_reject_json);
        (void)classify(*e);
        check_text(describe(*e));
    } else if (const auto* s = std::get_if<SymbolSamples>(&message)) {
        FUZZ_CHECK(s->contracts.size() <= fields.size() / 8);
    } else if (const auto* c = std::get_if<ContractData>(&message)) {
        check_text(c->details.long_name);
    } else if (depth_row) {
        FUZZ_CHECK(depth_row->level2 == (*id == in::kMarketDepthL2));
        check_text(depth_row->market_maker);
        // Folding any row keeps the book within its rows and its values finite.
        static DepthRows book;
        constexpr std::size_t kRows = 5;
        const auto before = book;
        const bool applied = fold_depth(book, *depth_row, kRows);
        FUZZ_CHECK(book.bids.size() <= kRows && book.asks.size() <= kRows);
        if (!applied) FUZZ_CHECK(book == before);
        for (const auto* side : {&book.bids, &book.asks}) {
            for (const auto& r : *side) FUZZ_CHECK(std::isfinite(r.price) && std::isfinite(r.size));
        }
    } else if (const auto* t = std::get_if<TickByTick>(&message)) {
        check_text(t->exchange);
        check_text(t->special_conditions);
    }
}

void check_fields(const Fields& fields) {
    FUZZ_CHECK(!fields.empty());
    // Every message frames back to itself.
    auto framed = frame(fields);
    FUZZ_CHECK(framed.has_value());
    FrameDecoder again;
    again.feed(*framed);
    auto back = again.next();
    FUZZ_CHECK(back.has_value() && back->has_value());
    FUZZ_CHECK(**back == fields);
    FUZZ_CHECK(again.buffered() == 0);

    for (const auto& field : fields) {
        (void)parse_int(field, "f");
        (void)parse_int_or_unset(field, "f");
        if (auto d = parse_double(field, "f")) FUZZ_CHECK(std::isfinite(*d));
        if (auto d = parse_decimal(field, "f"); d && *d) FUZZ_CHECK(std::isfinite(**d));
        const std::string text = unescape_unicode(field);
        check_text(text);
        if (fuzz::is_valid_utf8(field)) FUZZ_CHECK(fuzz::is_valid_utf8(text));
    }

    auto message = decode(fields);
    if (!message) {
        const auto kind = message.error().kind;
        FUZZ_CHECK(kind == ErrorKind::Protocol || kind == ErrorKind::UnknownMessage);
        FUZZ_CHECK(!message.error().text.empty());
        return;
    }
    check_decoded(fields, *message);
    // Fields after the last one read are ignored (a newer layout appends them).
    Fields longer = fields;
    longer.emplace_back();
    auto same = decode(longer);
    FUZZ_CHECK(same.has_value());
    FUZZ_CHECK(*same == *message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t state = data[0] * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // All at once.
    std::vector<Outcome> whole;
    FrameDecoder one;
    one.feed(bytes);
    drain(one, whole);

    // In pieces, taking messages out after each.
    std::vector<Outcome> pieces;
    FrameDecoder decoder;
    std::size_t at = 0;
    bool alive = true;
    while (alive && at < bytes.size()) {
        const std::size_t piece = next() % 40;
        decoder.feed(bytes.substr(at, piece));
        at += piece;
        alive = drain(decoder, pieces);
    }
    FUZZ_CHECK(pieces == whole);
    FUZZ_CHECK(decoder.broken() == one.broken());
    FUZZ_CHECK(decoder.buffered() == one.buffered());

    for (const auto& outcome : whole) {
        if (outcome.kind == Outcome::Message) check_fields(outcome.fields);
    }
    return 0;
}
