// What a terminal would show after the program's output: a grid of cells that follows the
// escape sequences the program writes (cursor moves, erasing, the alternate screen), so that a
// test reads the screen instead of the byte stream, in which unchanged cells are skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevalto::testing {

// Replays a program's output byte by byte through a small state machine, keeping the resulting
// cells and cursor. Text reaches put(), which fills a cell; a finished control sequence goes to
// csi(), which moves the cursor or blanks cells. Parsing state lives in the members, so a sequence
// or UTF-8 character cut off at the end of one follow() call is finished by the next. Pass
// follow() the same growing string before reading the screen.
class PtyScreen {
  public:
    PtyScreen(unsigned short cols, unsigned short rows)
        : cols_(cols), rows_(rows), cells_(std::size_t{rows} * cols, " ") {}

    // Follows the output from where the last call stopped.
    void follow(const std::string& output) {
        for (; done_ < output.size(); ++done_) step(output[done_]);
    }

    [[nodiscard]] std::string row(std::size_t y) const {
        std::string out;
        for (std::size_t x = 0; x < cols_; ++x) out += cells_[y * cols_ + x];
        return out;
    }
    // Searches row by row, so text that runs over a row's end is not found.
    [[nodiscard]] bool contains(std::string_view text) const {
        for (std::size_t y = 0; y < rows_; ++y) {
            if (row(y).find(text) != std::string::npos) return true;
        }
        return false;
    }
    [[nodiscard]] std::string text() const {
        std::string out;
        for (std::size_t y = 0; y < rows_; ++y) out += row(y) + "\n";
        return out;
    }

  private:
    enum class State { Text, Escape, Csi };

    void step(char ch) {
        const auto c = static_cast<unsigned char>(ch);
        switch (state_) {
            case State::Escape:
                state_ = ch == '[' ? State::Csi : State::Text;
                params_.clear();
                return;
            case State::Csi:
                // A byte from 0x40 to 0x7e ends the sequence; what comes before it collects in
                // params_.
                if (c >= 0x40 && c <= 0x7e) {
                    csi(ch);
                    state_ = State::Text;
                } else {
                    params_ += ch;
                }
                return;
            case State::Text:
                break;
        }
        if (ch == '\x1b') {
            state_ = State::Escape;
        } else if (ch == '\r') {
            x_ = 0;
        } else if (ch == '\n') {
            // On the last row the cursor stays put, as the grid does not scroll.
            if (y_ + 1 < rows_) ++y_;
        } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
            if (!glyph_.empty()) glyph_ += ch;  // continues the character before
            if (glyph_.size() == expected_) put(glyph_);
        } else if (c >= 0xC0) {
            glyph_ = std::string(1, ch);
            // The lead byte gives the length: for C3 A9, C3 sets 2 and A9 completes the character.
            expected_ = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        } else if (c >= 0x20 && c < 0x7f) {
            put(std::string(1, ch));
        }
    }

    void put(std::string glyph) {
        glyph_.clear();
        // Characters outside the grid are dropped, with no wrap to the next row, though the column
        // still advances.
        if (x_ < cols_ && y_ < rows_) cells_[y_ * cols_ + x_] = std::move(glyph);
        ++x_;
    }

    // Skips index semicolons, then reads digits: in "12;40", index 1 gives 40. A missing or zero
    // value gives the fallback.
    [[nodiscard]] std::size_t param(std::size_t index, std::size_t fallback) const {
        std::size_t at = 0;
        for (std::size_t i = 0; i < index; ++i) {
            at = params_.find(';', at);
            if (at == std::string::npos) return fallback;
            ++at;
        }
        std::size_t value = 0;
        bool any = false;
        for (; at < params_.size() && params_[at] >= '0' && params_[at] <= '9'; ++at) {
            value = value * 10 + static_cast<std::size_t>(params_[at] - '0');
            any = true;
        }
        return any && value > 0 ? value : fallback;
    }

    void csi(char final) {
        if (!params_.empty() && params_[0] == '?') {
            // The alternate screen starts blank.
            if (params_ == "?1049" && final == 'h') clear();
            return;
        }
        switch (final) {
            case 'H':
                // Parameters count from 1, cells from 0: "12;40" sets row 11, column 39. The
                // fallback of 1 keeps the unsigned subtraction from wrapping below zero.
                y_ = param(0, 1) - 1;
                x_ = param(1, 1) - 1;
                break;
            case 'C':
                x_ += param(0, 1);
                break;
            case 'J':
                if (param(0, 0) == 2) clear();
                break;
            case 'K':
                // H can set a row outside the grid, hence the check on y_.
                for (std::size_t x = x_; x < cols_ && y_ < rows_; ++x) cells_[y_ * cols_ + x] = " ";
                break;
            default:
                break;  // colours and the rest change no text
        }
    }

    void clear() {
        for (auto& cell : cells_) cell = " ";
    }

    std::size_t cols_;
    std::size_t rows_;
    // Stored row by row, as strings because one UTF-8 character can take up to four bytes.
    std::vector<std::string> cells_;
    std::size_t x_ = 0;
    std::size_t y_ = 0;
    State state_ = State::Text;
    std::string params_;
    std::string glyph_;
    std::size_t expected_ = 0;
    std::size_t done_ = 0;
};

}  // namespace brevalto::testing
