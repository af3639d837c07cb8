// Tests of frame output: what is written for a first frame, an unchanged one and small changes.
#include "brevalto/term/terminal.hpp"

#include <gtest/gtest.h>

#include "brevalto/term/test_backend.hpp"

namespace brevalto::term {
namespace {

constexpr std::string_view clear_screen = "\x1b[0m\x1b[?25l\x1b[2J";

TEST(Terminal, WritesOnlyWhatChanged) {
    TestBackend backend(4, 2);
    Terminal term(backend);
    auto frame = [&](auto&& draw) { ASSERT_TRUE(term.draw(draw).has_value()); };

    frame([](Buffer& b) { b.set_string(0, 0, "ab", {}); });
    ASSERT_EQ(backend.writes().size(), 1u);
    EXPECT_EQ(backend.writes()[0], std::string(clear_screen) + "\x1b[1;1Hab");

    // Nothing changed: nothing is written.
    frame([](Buffer& b) { b.set_string(0, 0, "ab", {}); });
    EXPECT_EQ(backend.writes().size(), 1u);

    // One cell changed: one move, one style change, the character, back to the default style.
    frame([](Buffer& b) {
        b.set_string(0, 0, "ab", {});
        b.set_string(2, 1, "X", {.fg = Color::Red, .bold = true});
    });
    ASSERT_EQ(backend.writes().size(), 2u);
    EXPECT_EQ(backend.writes()[1], "\x1b[2;3H\x1b[1;31mX\x1b[0m");

    frame([](Buffer& b) { b.set_string(0, 0, "ab", {}); });
    EXPECT_EQ(backend.writes()[2], "\x1b[2;3H ");

    // Neighbours are written in one run; a short gap is skipped with a cursor step; styles change
    // only where they differ; a wide character is written once.
    frame([](Buffer& b) {
        b.set_string(0, 0, "a中", {});
        b.set_string(0, 1, "PQ", {.fg = Color::DarkGray, .bg = Color::White});
        b.set_string(3, 1, "R", {.fg = Color::DarkGray, .bg = Color::White});
    });
    EXPECT_EQ(backend.writes()[3], "\x1b[1;2H中\x1b[2;1H\x1b[90;107mPQ\x1b[1CR\x1b[0m");
    EXPECT_EQ(term.last_frame().rows(), (std::vector<std::string>{"a中 ", "PQ R"}));
}

TEST(Terminal, ResizeRepaintsEverything) {
    TestBackend backend(3, 1);
    Terminal term(backend);
    auto draw = [](Buffer& b) { b.set_string(0, 0, "abcdef", {}); };
    ASSERT_TRUE(term.draw(draw));
    backend.resize(5, 2);
    ASSERT_TRUE(term.draw(draw));
    ASSERT_EQ(backend.writes().size(), 2u);
    EXPECT_EQ(backend.writes()[1], std::string(clear_screen) + "\x1b[1;1Habcde");
    EXPECT_EQ(term.last_frame().area(), Rect(0, 0, 5, 2));

    // invalidate() does the same without a size change.
    term.invalidate();
    ASSERT_TRUE(term.draw(draw));
    EXPECT_EQ(backend.writes()[2], backend.writes()[1]);
}

TEST(Terminal, DrawingOverTheLastFrame) {
    TestBackend backend(4, 2);
    Terminal term(backend);
    std::vector<std::string> drawn;  // which function drew each frame
    auto over = [&] {
        return term.draw_over(
            Rect(0, 1, 4, 1),
            [&](Buffer& b) {
                drawn.push_back(b.rows()[1]);  // the last frame's cells in the row
                b.set_string(0, 1, "xy", {});
            },
            [&](Buffer& b) {
                drawn.push_back("whole");
                b.set_string(0, 0, "ab", {});
            });
    };
    // No frame yet: the whole frame is drawn.
    ASSERT_TRUE(over());
    // Over the last frame: only the change is written.
    ASSERT_TRUE(over());
    EXPECT_EQ(term.last_frame().rows(), (std::vector<std::string>{"ab  ", "xy  "}));
    ASSERT_EQ(backend.writes().size(), 2u);
    EXPECT_EQ(backend.writes()[1], "\x1b[2;1Hxy");
    // After a new size or a failed write the screen may not show the last frame.
    backend.resize(5, 2);
    ASSERT_TRUE(over());
    term.invalidate();
    ASSERT_TRUE(over());
    // Twice more over the last frame: the second sees what the first drew in the row, and the
    // rows outside keep what the last whole frame drew.
    ASSERT_TRUE(over());
    ASSERT_TRUE(over());
    EXPECT_EQ(term.last_frame().rows(), (std::vector<std::string>{"ab   ", "xy   "}));
    EXPECT_EQ(drawn,
              (std::vector<std::string>{"whole", "    ", "whole", "whole", "     ", "xy   "}));
}

}  // namespace
}  // namespace brevalto::term
