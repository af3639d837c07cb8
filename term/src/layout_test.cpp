// Tests of rectangles, layout splits and centring.
#include "brevalto/term/layout.hpp"

#include <gtest/gtest.h>

namespace brevalto::term {
namespace {

using C = Constraint;

std::vector<std::uint16_t> heights(const std::vector<Rect>& rs) {
    std::vector<std::uint16_t> out;
    for (const auto& r : rs) out.push_back(r.height);
    return out;
}

// The main screen: header, account box, quote line, tables, status line.
const std::vector<C> screen = {C::length(1), C::length(4), C::length(1), C::min(6), C::length(1)};

TEST(Layout, VerticalScreenSplit) {
    const auto rows = split(Rect(0, 0, 80, 30), Direction::Vertical, screen);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], Rect(0, 0, 80, 1));
    EXPECT_EQ(rows[1], Rect(0, 1, 80, 4));
    EXPECT_EQ(rows[3], Rect(0, 6, 80, 23));
    EXPECT_EQ(rows[4], Rect(0, 29, 80, 1));
}

TEST(Layout, ShrinksWhenTooSmall) {
    struct Case {
        std::uint16_t height;
        std::vector<std::uint16_t> want;
    };
    for (const auto& c : std::vector<Case>{
             {13, {1, 4, 1, 6, 1}},
             {8, {1, 4, 1, 1, 1}},  // the Min part gives way first
             {6, {1, 3, 1, 0, 1}},  // then the largest Length
             {3, {1, 1, 1, 0, 0}},  // on a tie the later part goes first
             {0, {0, 0, 0, 0, 0}},
         }) {
        const auto rows = split(Rect(0, 5, 10, c.height), Direction::Vertical, screen);
        EXPECT_EQ(heights(rows), c.want) << c.height;
        // The parts still tile the area from its top, none reaching past its bottom.
        std::uint16_t y = 5;
        for (const auto& r : rows) {
            EXPECT_EQ(r.y, y);
            y = r.bottom();
        }
        EXPECT_EQ(y, 5 + c.height);
    }
}

TEST(Layout, PercentagesAndSpacing) {
    // 40/60 with the rounding leftover going to the last part.
    const auto halves =
        split(Rect(0, 0, 101, 10), Direction::Horizontal, {C::percentage(40), C::percentage(60)});
    EXPECT_EQ(halves[0], Rect(0, 0, 40, 10));
    EXPECT_EQ(halves[1], Rect(40, 0, 61, 10));

    // Table columns: percentages of the width left after one cell between columns.
    const auto cols = split(Rect(2, 0, 50, 1), Direction::Horizontal,
                            {C::percentage(28), C::percentage(15), C::percentage(20),
                             C::percentage(22), C::percentage(15)},
                            1);
    const std::vector<Rect> want = {Rect(2, 0, 12, 1), Rect(15, 0, 6, 1), Rect(22, 0, 9, 1),
                                    Rect(32, 0, 10, 1), Rect(43, 0, 9, 1)};
    EXPECT_EQ(cols, want);

    // Lengths that do not fit lose from the largest, the later one on a tie.
    const auto tight = split(Rect(0, 0, 7, 1), Direction::Horizontal, {C::length(5), C::length(5)});
    EXPECT_EQ(tight[0].width, 4);
    EXPECT_EQ(tight[1].width, 3);

    // Spacing wider than the area leaves the parts empty, inside the area.
    for (const auto& r :
         split(Rect(0, 0, 3, 1), Direction::Horizontal, {C::min(1), C::min(1), C::min(1)}, 5)) {
        EXPECT_EQ(r.width, 0);
        EXPECT_LE(r.x, 3);
    }
}

TEST(Layout, RectArithmeticSaturates) {
    const Rect edge(65530, 65535, 100, 100);
    EXPECT_EQ(edge.width, 5);
    EXPECT_EQ(edge.height, 0);
    EXPECT_EQ(edge.right(), 65535);
    EXPECT_TRUE(Rect(0, 0, 1, 1).inner(1, 1).empty());
    EXPECT_EQ(Rect(3, 3, 10, 4).inner(1, 1), Rect(4, 4, 8, 2));
    EXPECT_TRUE(Rect(0, 0, 5, 5).intersection(Rect(5, 0, 5, 5)).empty());
    EXPECT_EQ(Rect(0, 0, 5, 5).intersection(Rect(3, 4, 5, 5)), Rect(3, 4, 2, 1));
}

TEST(Layout, CenteredRect) {
    EXPECT_EQ(centered_rect(10, 4, Rect(0, 0, 21, 9)), Rect(5, 2, 10, 4));
    // Each side is limited to the area: a 50-wide popup on a 40-wide screen takes it all.
    EXPECT_EQ(centered_rect(50, 6, Rect(0, 0, 40, 20)), Rect(0, 7, 40, 6));
    EXPECT_EQ(centered_rect(50, 6, Rect(0, 0, 0, 0)), Rect(0, 0, 0, 0));
    EXPECT_EQ(centered_rect_percent(50, 50, Rect(0, 0, 80, 24)), Rect(20, 6, 40, 12));
    EXPECT_EQ(centered_rect_percent(200, 100, Rect(1, 1, 8, 8)), Rect(1, 1, 8, 8));
}

}  // namespace
}  // namespace brevalto::term
