// Styled text: a Span is a run of text in one style, a Line a row of spans with a style under
// them all and an alignment within the width it is drawn in.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "brevalto/term/style.hpp"

namespace brevalto::term {

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Span {
    std::string content;
    Style style;

    Span() = default;
    Span(std::string content_, Style style_ = {})  // NOLINT: implicit from text on purpose
        : content(std::move(content_)), style(style_) {}
    Span(const char* content_, Style style_ = {}) : content(content_), style(style_) {}  // NOLINT

    [[nodiscard]] std::size_t width() const;
};

struct Line {
    std::vector<Span> spans;
    // Drawn under the spans: a span's own style is patched over it.
    Style style;
    Alignment alignment = Alignment::Left;

    Line() = default;
    Line(std::vector<Span> spans_, Style style_ = {}, Alignment alignment_ = Alignment::Left)
        : spans(std::move(spans_)), style(style_), alignment(alignment_) {}
    Line(std::string text, Style style_ = {})  // NOLINT: implicit from text on purpose
        : style(style_) {
        spans.emplace_back(std::move(text));
    }
    Line(const char* text, Style style_ = {}) : Line(std::string(text), style_) {}  // NOLINT

    [[nodiscard]] std::size_t width() const;
};

}  // namespace brevalto::term
