// Paragraphs of styled lines.
#include "brevalto/term/paragraph.hpp"

namespace brevalto::term {

void Paragraph::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (block) {
        block->render(area, buf);
        area = block->inner(area);
    }
    if (area.empty()) return;
    buf.set_style(area, style);
    // Each entry gets one row and is not wrapped onto a second; entries below the bottom are not
    // drawn, so five lines in a height of 3 show the first three.
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
        buf.set_aligned_line(Rect(area.x, static_cast<std::uint16_t>(area.y + i), area.width, 1),
                             lines[i]);
    }
}

}  // namespace brevalto::term
