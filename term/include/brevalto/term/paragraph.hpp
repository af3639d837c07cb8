// Paragraph: lines of styled text, one per row, optionally inside a block. Lines longer than the
// area are cut at its right edge (no wrapping); rows beyond the area are not drawn.
#pragma once

#include <optional>
#include <vector>

#include "brevalto/term/block.hpp"
#include "brevalto/term/buffer.hpp"
#include "brevalto/term/text.hpp"

namespace brevalto::term {

struct Paragraph {
    std::vector<Line> lines{};
    std::optional<Block> block{};
    // Applied to the whole area (inside the block) before the lines are drawn; cells the lines
    // do not cover keep their characters, so paragraphs can be laid over one another.
    Style style{};

    void render(Rect area, Buffer& buf) const;
};

}  // namespace brevalto::term
