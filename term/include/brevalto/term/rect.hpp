// Rect: a rectangle of terminal cells. All arithmetic saturates, so a rectangle never reaches
// past the last addressable cell and shrinking never wraps around.
#pragma once

#include <algorithm>
#include <cstdint>

namespace brevalto::term {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr Rect() = default;
    // Width and height are cut so that right() and bottom() stay within 16 bits.
    constexpr Rect(std::uint16_t x_, std::uint16_t y_, std::uint16_t width_, std::uint16_t height_)
        : x(x_),
          y(y_),
          width(std::min<std::uint16_t>(width_, static_cast<std::uint16_t>(UINT16_MAX - x_))),
          height(std::min<std::uint16_t>(height_, static_cast<std::uint16_t>(UINT16_MAX - y_))) {}

    [[nodiscard]] constexpr std::uint16_t left() const { return x; }
    [[nodiscard]] constexpr std::uint16_t top() const { return y; }
    // One past the last column / row.
    [[nodiscard]] constexpr std::uint16_t right() const {
        return static_cast<std::uint16_t>(x + width);
    }
    [[nodiscard]] constexpr std::uint16_t bottom() const {
        return static_cast<std::uint16_t>(y + height);
    }
    [[nodiscard]] constexpr std::uint32_t area() const {
        return std::uint32_t{width} * std::uint32_t{height};
    }
    [[nodiscard]] constexpr bool empty() const { return width == 0 || height == 0; }
    [[nodiscard]] constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const {
        return cx >= x && cx < right() && cy >= y && cy < bottom();
    }

    // The rectangle shrunk by `horizontal` columns on the left and right and `vertical` rows at
    // the top and bottom; empty (at the centre) when the margins do not fit.
    [[nodiscard]] constexpr Rect inner(std::uint16_t horizontal, std::uint16_t vertical) const {
        const auto dx = std::min<std::uint32_t>(horizontal, width / 2u);
        const auto dy = std::min<std::uint32_t>(vertical, height / 2u);
        const auto w = width >= 2u * horizontal ? width - 2u * horizontal : 0u;
        const auto h = height >= 2u * vertical ? height - 2u * vertical : 0u;
        return {static_cast<std::uint16_t>(x + dx), static_cast<std::uint16_t>(y + dy),
                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    }

    // The common part of both rectangles; empty when they do not overlap.
    [[nodiscard]] constexpr Rect intersection(Rect other) const {
        const auto x1 = std::max(x, other.x);
        const auto y1 = std::max(y, other.y);
        const auto x2 = std::min(right(), other.right());
        const auto y2 = std::min(bottom(), other.bottom());
        if (x2 <= x1 || y2 <= y1) return {x1, y1, 0, 0};
        return {x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace brevalto::term
