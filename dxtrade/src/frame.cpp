// Push-channel text messages: length-prefixed entries, "|"-separated parts, envelope parsing.
#include "frame.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "brevalto/diag.hpp"

namespace brevalto::dxtrade {

namespace {

constexpr std::size_t kNoFit = static_cast<std::size_t>(-1);
constexpr std::size_t kTrackingIdLength = 36;
constexpr std::size_t kReusedParserLimit = std::size_t{1} << 20;

bool all_digits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_tracking_id(std::string_view part) {
    return part.size() == kTrackingIdLength && std::all_of(part.begin(), part.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == '-';
           });
}

// UTF-16 code units of the characters whose first byte lies in `bytes`: one per lead byte, two
// for a four-byte sequence (a surrogate pair). Both loops are plain reductions the compiler
// vectorises; messages are mostly ASCII, where the first one settles it.
std::size_t utf16_units(const unsigned char* bytes, std::size_t n) {
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i) high |= bytes[i];
    if (high < 0x80u) return n;
    std::size_t units = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = bytes[i];
        units +=
            static_cast<std::size_t>((b & 0xC0u) != 0x80u) + static_cast<std::size_t>(b >= 0xF0u);
    }
    return units;
}

// The number of bytes at the start of `rest` that hold exactly `units` UTF-16 code units, or
// kNoFit when `rest` is too short or the count ends inside a surrogate pair. Every byte is
// looked at once: each round counts a chunk no longer than the units still missing, since a
// byte never holds more than one unit except a four-byte lead, which can overshoot by one only
// at the end of a chunk.
std::size_t bytes_for_units(std::string_view rest, std::uint64_t units) {
    if (units == 0) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(rest.data());
    std::size_t pos = 0;
    std::uint64_t missing = units;
    while (missing > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(missing, rest.size() - pos));
        if (chunk == 0) return kNoFit;
        const std::size_t got = utf16_units(bytes + pos, chunk);
        pos += chunk;
        if (got > missing) return kNoFit;
        missing -= got;
    }
    // The last character counted may continue past the chunk.
    while (pos < rest.size() && (bytes[pos] & 0xC0u) == 0x80u) ++pos;
    return pos;
}

// Calls on_entry(message) for each entry of a text made of "<length>|<message>" entries, and
// returns false (perhaps after some calls) when the text is not exactly such a sequence.
template <class OnEntry>
bool for_each_entry(std::string_view text, OnEntry&& on_entry) {
    // A length can never exceed two units per byte of what is left.
    const std::uint64_t limit = static_cast<std::uint64_t>(text.size()) * 2;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        std::uint64_t length = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            length = length * 10 + static_cast<std::uint64_t>(text[end] - '0');
            if (length > limit) return false;
            ++end;
        }
        if (end == pos || end == text.size() || text[end] != '|') return false;
        const std::string_view rest = text.substr(end + 1);
        const std::size_t size = bytes_for_units(rest, length);
        if (size == kNoFit) return false;
        on_entry(rest.substr(0, size));
        pos = end + 1 + size;
    }
    return true;
}

class FrameParser {
  public:
    explicit FrameParser(FrameResult& result) : result_(result) {}

    // A length-prefixed entry that starts like a JSON object: one envelope, even when its text
    // holds "|". Text that is not JSON but holds "|" may be several "|"-separated parts under
    // one length, and is split like any other entry.
    void entry(std::string_view text) {
        auto not_json = envelope(text, true);
        if (!not_json) return;
        if (text.find('|') != std::string_view::npos) {
            parts(text);
        } else {
            reject(text, *not_json);
        }
    }

    // One part that should be an envelope. With `defer_non_json`, text that is not JSON is not
    // logged: its parse error is returned to the caller instead.
    std::optional<Error> envelope(std::string_view part, bool defer_non_json = false) {
        // One parser per thread keeps its buffers between messages; a rare huge part gets its
        // own parser so that the thread does not hold on to memory sized for it.
        thread_local simdjson::dom::parser reused;
        std::optional<simdjson::dom::parser> own;
        auto& parser = part.size() <= kReusedParserLimit ? reused : own.emplace();
        try {
            auto root = json::parse(parser, part);
            if (!root) {
                if (defer_non_json) return std::move(root.error());
                reject(part, root.error());
                return std::nullopt;
            }
            auto envelope = read_envelope(*root);
            if (!envelope) {
                reject(part, envelope.error());
                return std::nullopt;
            }
            if (diag::debug_enabled()) {
                diag::debug("[ws] Got message type={} accountId={}", envelope->type,
                            json::to_text(envelope->account_id));
            }
            result_.messages.push_back(dispatch(*envelope));
        } catch (const std::exception& e) {
            reject(part, Error::json(e.what()));
        }
        return std::nullopt;
    }

    // A run of "|"-separated parts.
    void parts(std::string_view text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('|', start);
            if (end == std::string_view::npos) end = text.size();
            part(text.substr(start, end - start));
            start = end + 1;
        }
    }

  private:
    void part(std::string_view part) {
        if (part.empty() || all_digits(part)) return;
        if (!result_.tracking_id && is_tracking_id(part)) {
            result_.tracking_id.emplace(part);
            return;
        }
        envelope(part);
    }

    static void reject(std::string_view part, const Error& error) {
        if (!diag::debug_enabled()) return;
        if (part.starts_with('{')) {
            diag::debug("[ws] Failed to parse envelope: {} | raw: {}", error.text, part);
        } else {
            diag::debug("[ws] Non-JSON frame part ({} chars): {}", part.size(), part);
        }
    }

    FrameResult& result_;
};

}  // namespace

FrameResult parse_frame(std::string_view text) {
    FrameResult result;
    FrameParser parser(result);
    auto handle = [&parser](std::string_view entry) {
        if (entry.starts_with('{')) {
            parser.entry(entry);
        } else {
            parser.parts(entry);
        }
    };
    // The grammar is checked over the whole text before any entry is handled, so that a text
    // that fails it late is not handled twice. The first entries are kept for the second step;
    // a text of many entries is walked again rather than stored.
    std::array<std::string_view, 16> kept;
    std::size_t count = 0;
    const bool length_prefixed = for_each_entry(text, [&](std::string_view entry) {
        if (count < kept.size()) kept[count] = entry;
        ++count;
    });
    if (!length_prefixed) {
        parser.parts(text);
    } else if (count <= kept.size()) {
        for (std::size_t i = 0; i < count; ++i) handle(kept[i]);
    } else {
        for_each_entry(text, handle);
    }
    return result;
}

namespace {

enum class Scan { Whole, Unfinished, NotEntries };

// Walks "<length>|<message>" entries from the start; `whole` ends after the last whole entry.
Scan scan_entries(std::string_view text, std::size_t& whole) {
    whole = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        std::uint64_t length = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            if (end - pos >= 12) return Scan::NotEntries;
            length = length * 10 + static_cast<std::uint64_t>(text[end] - '0');
            ++end;
        }
        if (end == text.size()) return Scan::Unfinished;  // inside the length digits
        if (end == pos || text[end] != '|') return Scan::NotEntries;
        const std::string_view rest = text.substr(end + 1);
        const std::size_t size = bytes_for_units(rest, length);
        if (size == kNoFit) {
            // Too short for its length: the rest of the message comes in the next text.
            if (utf16_units(reinterpret_cast<const unsigned char*>(rest.data()), rest.size()) <
                length) {
                return Scan::Unfinished;
            }
            return Scan::NotEntries;
        }
        pos = end + 1 + size;
        whole = pos;
    }
    return Scan::Whole;
}

}  // namespace

std::optional<FrameAssembler::Clock::time_point> FrameAssembler::give_up_at() const {
    if (tail_.empty()) return std::nullopt;
    return tail_since_ + kTailWait;
}

std::string FrameAssembler::take_given_up() {
    return std::exchange(given_up_, {});
}

void FrameAssembler::clear_tail() {
    tail_.clear();
    tail_missing_ = 0;
    later_texts_.clear();
}

std::string FrameAssembler::give_up() {
    const std::size_t own = later_texts_.empty() ? tail_.size() : later_texts_.front();
    diag::debug(
        "[ws] A message kept {} ms never reached its announced length; its {} bytes are split "
        "on \"|\" and the {} bytes after it read again",
        kTailWait.count(), own, tail_.size() - own);
    given_up_.append(tail_, 0, own);
    std::string rest = tail_.substr(own);
    clear_tail();
    return rest;
}

std::string FrameAssembler::expire(Clock::time_point now) {
    if (tail_.empty() || now < tail_since_ + kTailWait) return {};
    return scan(give_up(), false, now);
}

std::string FrameAssembler::feed(std::string_view text, Clock::time_point now) {
    if (!tail_.empty() && now >= tail_since_ + kTailWait) {
        std::string rest = give_up();
        rest.append(text);
        return scan(std::move(rest), false, now);
    }
    if (tail_missing_ > 0) {
        const std::uint64_t units =
            utf16_units(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        if (units < tail_missing_) {
            // Still inside the kept entry: nothing new to scan.
            tail_missing_ -= units;
            if (tail_.size() + text.size() > kTailLimit) {
                diag::debug("[ws] Dropped an unfinished message of {} bytes (over {} bytes)",
                            tail_.size() + text.size(), kTailLimit);
                clear_tail();
            } else if (!text.empty()) {
                later_texts_.push_back(tail_.size());
                tail_.append(text);
            }
            return {};
        }
    }
    const bool carried = !tail_.empty();
    std::string joined = std::move(tail_);
    if (carried && !text.empty()) later_texts_.push_back(joined.size());
    tail_.clear();
    tail_missing_ = 0;
    joined.append(text);
    return scan(std::move(joined), carried, now);
}

std::string FrameAssembler::scan(std::string joined, bool carried, Clock::time_point now) {
    std::size_t whole = 0;
    const Scan found = scan_entries(joined, whole);
    if (found == Scan::NotEntries && carried && !later_texts_.empty()) {
        // The kept entry's length ran past the next entries' start: it lied. Its own text is
        // given up and the texts after it are read on their own.
        const std::size_t own = later_texts_.front();
        diag::debug(
            "[ws] A message's announced length ran into the next ones; its {} bytes are "
            "split on \"|\"",
            own);
        given_up_.append(joined, 0, own);
        later_texts_.clear();
        return scan(joined.substr(own), false, now);
    }
    if (found != Scan::Unfinished) {
        later_texts_.clear();
        return joined;
    }
    if (joined.size() - whole > kTailLimit) {
        diag::debug("[ws] Dropped an unfinished message of {} bytes (over {} bytes)",
                    joined.size() - whole, kTailLimit);
        later_texts_.clear();
        joined.resize(whole);
        return joined;
    }
    // The same entry still unfinished keeps its time and knows where the later texts began; a
    // new one starts afresh.
    if (!carried || whole > 0) {
        tail_since_ = now;
        later_texts_.clear();
    }
    tail_.assign(joined, whole, std::string::npos);
    joined.resize(whole);
    // The units the kept entry lacks, once its length is complete.
    const std::size_t bar = tail_.find('|');
    if (bar != std::string::npos) {
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < bar; ++i) {
            length = length * 10 + static_cast<std::uint64_t>(tail_[i] - '0');
        }
        const std::uint64_t have = utf16_units(
            reinterpret_cast<const unsigned char*>(tail_.data()) + bar + 1, tail_.size() - bar - 1);
        if (have < length) tail_missing_ = length - have;
    }
    return joined;
}

}  // namespace brevalto::dxtrade
