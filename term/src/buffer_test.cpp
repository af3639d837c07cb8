// Tests of the cell buffer and display widths.
#include "brevalto/term/buffer.hpp"

#include <gtest/gtest.h>

#include "brevalto/term/unicode.hpp"

namespace brevalto::term {
namespace {

using Rows = std::vector<std::string>;

TEST(Buffer, DisplayWidths) {
    EXPECT_EQ(display_width("▌│—→×½●·…┌─"), 11u);
    EXPECT_EQ(display_width("中文"), 4u);
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("a\x1b[0m"), 4u);  // the Esc takes no column
    EXPECT_EQ(display_width("\xff"), 1u);
}

TEST(Buffer, StringsAreClipped) {
    Buffer b(Rect(0, 0, 5, 2));
    b.set_string(0, 0, "hello world", {});
    b.set_string(3, 1, "abc", {});
    b.set_string(0, 2, "below", {});
    b.set_string(9, 0, "right", {});
    EXPECT_EQ(b.rows(), (Rows{"hello", "   ab"}));
    b.reset();
    EXPECT_EQ(b.set_string(1, 0, "abcdef", {}, 2), 3);
    EXPECT_EQ(b.rows(), (Rows{" ab  ", "     "}));
    // A mark after the last character that fits still joins it.
    b.reset();
    EXPECT_EQ(b.set_string(0, 0, "abcde\u0301f", {}), 5);
    EXPECT_EQ(b.rows()[0], "abcde\u0301");
}

TEST(Buffer, WideCharacters) {
    Buffer b(Rect(0, 0, 6, 1));
    b.set_string(0, 0, "中文x", {});
    EXPECT_EQ(b.rows(), Rows{"中文x "});
    EXPECT_EQ(b.cell(1, 0)->symbol(), "");

    // Writing over either half of a wide character blanks the other half.
    b.set_string(1, 0, "a", {});
    EXPECT_EQ(b.rows(), Rows{" a文x "});
    b.set_string(2, 0, "b", {});
    EXPECT_EQ(b.rows(), Rows{" ab x "});

    // So does a border line drawn across one; a wide character given as the line is drawn
    // whole where it fits.
    b.set_string(0, 0, "中文x", {});
    b.fill(Rect(1, 0, 2, 1), "─", {});
    EXPECT_EQ(b.rows(), Rows{" ── x "});
    b.fill(Rect(0, 0, 5, 1), "中", {});
    EXPECT_EQ(b.rows(), Rows{"中中x "});

    // A wide character that does not fit whole is not drawn.
    Buffer narrow(Rect(0, 0, 4, 1));
    EXPECT_EQ(narrow.set_string(2, 0, "a中", {}), 3);
    EXPECT_EQ(narrow.rows(), Rows{"  a "});
}

TEST(Buffer, NothingUnsafeReachesACell) {
    Buffer b(Rect(0, 0, 8, 1));
    // Control characters (Esc, C1 CSI) are skipped, an invalid byte shows as U+FFFD, a combining
    // mark joins the character before it.
    b.set_string(0, 0,
                 "a\x1b[2J\xc2\x9b\xff"
                 "e\u0301",
                 {});
    EXPECT_EQ(b.rows(), Rows{"a[2J\uFFFD"
                             "e\u0301  "});
}

TEST(Buffer, ACellKeepsACharacterAndAFewMarks) {
    // Marks past the cell's room are dropped, as terminals drop them: a line of stacked marks
    // cannot grow a cell, and the cells after it keep their place.
    Buffer b(Rect(0, 0, 3, 1));
    std::string stacked = "e";
    for (int i = 0; i < 8; ++i) stacked += "\u0301";  // two bytes each
    b.set_string(0, 0, stacked + "x", {});
    std::string kept = "e";
    for (int i = 0; i < 5; ++i) kept += "\u0301";
    EXPECT_EQ(b.cell(0, 0)->symbol(), kept);
    EXPECT_EQ(b.rows(), Rows{kept + "x "});

    // Text given to a cell whole is cut before a character, never inside one.
    Cell c;
    c.set_symbol("abcdefghijk\u00e9");
    EXPECT_EQ(c.symbol(), "abcdefghijk");
    c.set_symbol("\U0001F600");
    EXPECT_EQ(c.symbol(), "\U0001F600");
    c.set_symbol(" ");
    EXPECT_EQ(c, Cell{});  // what was there before leaves no trace
}

TEST(Buffer, StylesPatchCells) {
    Buffer b(Rect(0, 0, 4, 1));
    b.set_style(Rect(0, 0, 4, 1), {.fg = Color::Gray, .bg = Color::Blue});
    b.set_string(1, 0, "ab", {.fg = Color::Green, .bold = true});
    const Cell& c = *b.cell(1, 0);
    EXPECT_EQ(c.fg, Color::Green);
    EXPECT_EQ(c.bg, Color::Blue);  // not named by the text's style: kept
    EXPECT_TRUE(c.bold);
    EXPECT_EQ(b.cell(3, 0)->style(), (Style{Color::Gray, Color::Blue, false}));
    b.clear(Rect(0, 0, 2, 1));
    EXPECT_EQ(*b.cell(1, 0), Cell{});
}

TEST(Buffer, EmptyAndOffsetBuffersNeverFail) {
    Buffer empty;
    empty.set_string(0, 0, "x", {});
    empty.set_style(Rect(0, 0, 10, 10), {.bold = true});
    empty.clear(Rect(0, 0, 10, 10));
    EXPECT_TRUE(empty.rows().empty());
    EXPECT_EQ(empty.cell(0, 0), nullptr);

    // A buffer not at the origin clips on its left and top too.
    Buffer b(Rect(10, 5, 3, 1));
    b.set_string(8, 5, "abcdef", {});
    b.set_string(10, 4, "zzz", {});
    EXPECT_EQ(b.rows(), Rows{"cde"});
}

}  // namespace
}  // namespace brevalto::term
