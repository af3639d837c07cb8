// The push channel's FrameAssembler fed text messages cut at arbitrary points, and parse_frame on
// what it passes on. Whatever the texts, no byte is lost or added: what was passed on plus the
// kept tail is what was fed. When the texts together are whole "<length>|<message>" entries (the
// length in UTF-16 code units) and each text is valid UTF-8, as a WebSocket text message is, the
// cut changes nothing: every text passed on is whole entries, the entries are the messages in
// order, nothing is left over, and parse_frame finds the same messages as in the uncut stream.
//
// Input: the first byte seeds the cuts; its lowest bit chooses what the rest is:
//   0  texts as received, separated by NUL bytes; each is cut further at random points;
//   1  messages separated by NUL bytes (made valid UTF-8 here), which are written as entries
//      and the stream cut at random character boundaries.
// Its second bit lets time pass between the texts (up to twice the assembler's wait), so that
// kept entries are given up: then only "nothing lost or added" must hold, since a given-up
// entry is passed on unfinished. Without it the texts come at one moment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame.hpp"
#include "fuzz_check.hpp"
#include "fuzz_utf8.hpp"

using namespace brevalto::dxtrade;

namespace {

class Cuts {
  public:
    explicit Cuts(std::uint8_t seed) : state_(seed * 2654435761u + 1) {}
    std::size_t next(std::size_t bound) {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 16) % bound;
    }

  private:
    std::uint32_t state_;
};

std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t end = text.find('\0');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

// UTF-16 code units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    while (!text.empty()) {
        const std::size_t n = fuzz::utf8_char_length(text);
        units += n == 4 ? 2 : 1;
        text.remove_prefix(n);
    }
    return units;
}

// The entries of a text that is exactly whole "<length>|<message>" entries of valid UTF-8;
// false otherwise.
bool read_entries(std::string_view text, std::vector<std::string>& entries) {
    while (!text.empty()) {
        std::size_t digits = 0;
        std::uint64_t length = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            if (digits >= 12) return false;
            length = length * 10 + static_cast<std::uint64_t>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits == text.size() || text[digits] != '|') return false;
        text.remove_prefix(digits + 1);
        std::size_t size = 0;
        while (length > 0) {
            const std::size_t n = fuzz::utf8_char_length(text.substr(size));
            if (n == 0) return false;
            const std::uint64_t units = n == 4 ? 2 : 1;
            if (units > length) return false;
            length -= units;
            size += n;
        }
        entries.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return true;
}

// The messages of a text, as their variant index and, when unhandled, their type.
void collect(const FrameResult& result, std::vector<std::string>& kinds) {
    for (const auto& message : result.messages) {
        std::string kind = std::to_string(message.index());
        if (const auto* unhandled = std::get_if<msg::Unhandled>(&message)) {
            kind += ':' + unhandled->type;
        }
        kinds.push_back(std::move(kind));
    }
}

// Valid UTF-8: every byte that does not start a valid character becomes '?'.
std::string make_valid(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t n = fuzz::utf8_char_length(text);
        if (n == 0) {
            out.push_back('?');
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Cuts cuts(data[0]);
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The texts to feed, and the messages they hold when written here as entries.
    std::vector<std::string> texts;
    std::vector<std::string> messages;
    bool entries_known = false;
    if ((data[0] & 1) == 0) {
        for (const auto text : split_nul(rest)) {
            std::size_t at = 0;
            while (true) {
                const std::size_t piece = cuts.next(4) == 0 ? cuts.next(64) : text.size();
                texts.emplace_back(text.substr(at, piece));
                at += piece;
                if (at >= text.size()) break;
            }
        }
    } else {
        std::string stream;
        for (const auto part : split_nul(rest)) {
            messages.push_back(make_valid(part));
            stream += std::to_string(utf16_units(messages.back()));
            stream += '|';
            stream += messages.back();
        }
        entries_known = true;
        std::string_view left = stream;
        while (!left.empty()) {
            std::size_t piece = 1 + cuts.next(48);
            while (piece < left.size() &&
                   (static_cast<unsigned char>(left[piece]) & 0xC0) == 0x80) {
                ++piece;
            }
            texts.emplace_back(left.substr(0, piece));
            left.remove_prefix(std::min(piece, left.size()));
            if (cuts.next(8) == 0) texts.emplace_back();  // an empty text message
        }
    }

    std::string fed;
    bool all_valid = true;
    for (const auto& text : texts) {
        fed += text;
        all_valid = all_valid && fuzz::is_valid_utf8(text);
    }
    std::vector<std::string> stream_entries;
    const bool whole_entries = all_valid && read_entries(fed, stream_entries);
    if (entries_known) {
        FUZZ_CHECK(whole_entries);
        FUZZ_CHECK(stream_entries == messages);
    }

    const bool time_passes = (data[0] & 2) != 0;
    auto now = FrameAssembler::Clock::time_point{};
    FrameAssembler assembler;
    std::string passed;
    std::vector<std::string> passed_entries;
    std::vector<std::string> kinds;
    std::size_t fed_so_far = 0;
    for (const auto& text : texts) {
        fed_so_far += text.size();
        if (time_passes) {
            now += FrameAssembler::kTailWait * static_cast<int>(cuts.next(3)) / 2;
            const std::string later = assembler.expire(now);
            passed += assembler.take_given_up();
            passed += later;
        }
        const std::string out = assembler.feed(text, now);
        passed += assembler.take_given_up();
        passed += out;
        collect(parse_frame(out), kinds);
        if (whole_entries && !time_passes) {
            FUZZ_CHECK(read_entries(out, passed_entries));
        }
        // Nothing is lost or added.
        FUZZ_CHECK(passed.size() + assembler.pending() == fed_so_far);
    }
    FUZZ_CHECK(passed.size() + assembler.pending() == fed.size());
    FUZZ_CHECK(std::string_view(fed).starts_with(passed));
    if (whole_entries && !time_passes) {
        FUZZ_CHECK(assembler.pending() == 0);
        FUZZ_CHECK(passed_entries == stream_entries);
        std::vector<std::string> uncut;
        collect(parse_frame(fed), uncut);
        FUZZ_CHECK(kinds == uncut);
    }
    return 0;
}
