// Clear: blanks an area, for drawing a popup over what is already there.
#pragma once

#include "brevalto/term/buffer.hpp"
#include "brevalto/term/rect.hpp"

namespace brevalto::term {

struct Clear {
    void render(Rect area, Buffer& buf) const { buf.clear(area); }
};

}  // namespace brevalto::term
