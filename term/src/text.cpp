// Widths of styled text.
#include "brevalto/term/text.hpp"

#include "brevalto/term/unicode.hpp"

namespace brevalto::term {

// Adds up display columns, not bytes, span by span; a line with no spans is zero wide.
std::size_t Span::width() const {
    return display_width(content);
}

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& span : spans) w += span.width();
    return w;
}

}  // namespace brevalto::term
