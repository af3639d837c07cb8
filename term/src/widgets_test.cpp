// Tests of the widgets, drawn into fixed-size buffers and compared row by row.
#include <gtest/gtest.h>

#include <string>

#include "brevalto/term/block.hpp"
#include "brevalto/term/clear.hpp"
#include "brevalto/term/layout.hpp"
#include "brevalto/term/paragraph.hpp"
#include "brevalto/term/table.hpp"

namespace brevalto::term {
namespace {

using Rows = std::vector<std::string>;
using C = Constraint;

// Renders each widget into a small in-memory buffer and compares the text, and where it matters
// the styles, with what a terminal would show. Table tests also check the TableState, because
// rendering writes the corrected offset back into it and later steps start from there. The closing
// tests layer widgets over one another, cut wide characters in half and use areas that are empty
// or off the buffer.
TEST(Widgets, BlockWithTitle) {
    Buffer b(Rect(0, 0, 20, 3));
    Block{.border_style = {.fg = Color::Cyan}, .title = " Positions (2) "}.render(b.area(), b);
    EXPECT_EQ(b.rows(), (Rows{"┌ Positions (2) ───┐",  //
                              "│                  │",  //
                              "└──────────────────┘"}));
    EXPECT_EQ(b.cell(0, 0)->fg, Color::Cyan);
    EXPECT_EQ(b.cell(3, 0)->fg, Color::Cyan);  // an unstyled title takes the border's colour
    EXPECT_EQ(b.cell(3, 1)->fg, Color::Reset);
    // A default block has all four borders, so 20 x 3 loses one cell on each side.
    EXPECT_EQ(Block{}.inner(b.area()), Rect(1, 1, 18, 1));

    Buffer r(Rect(0, 0, 10, 2));
    // With no right border the title may run to the last column: three columns wide in ten, it
    // starts at 7 and its T stands at 8.
    Block{.borders = Borders::Top | Borders::Left,
          .title = Line({Span(" T ", {.fg = Color::Yellow})}, {}, Alignment::Right)}
        .render(r.area(), r);
    EXPECT_EQ(r.rows(), (Rows{"┌────── T ", "│         "}));
    EXPECT_EQ(r.cell(8, 0)->fg, Color::Yellow);
}

TEST(Widgets, ParagraphLinesAlignedAndClipped) {
    Buffer b(Rect(0, 0, 12, 5));
    // The borders leave three rows of ten columns, so the fourth line is dropped. Centring "mid"
    // leaves seven spare columns, three before it and four after.
    Paragraph{.lines = {"left", Line({"mid"}, {}, Alignment::Center),
                        Line({"right"}, {}, Alignment::Right), "hidden"},
              .block = Block{}}
        .render(b.area(), b);
    EXPECT_EQ(b.rows(), (Rows{"┌──────────┐",  //
                              "│left      │",  //
                              "│   mid    │",  //
                              "│     right│",  //
                              "└──────────┘"}));

    // Spans take the line's style under their own; text past the edge is cut.
    Buffer s(Rect(0, 0, 8, 1));
    Paragraph{.lines = {Line({Span("ab", {.fg = Color::Red}), Span("cdefghij")},
                             {.fg = Color::Gray, .bold = true})}}
        .render(s.area(), s);
    EXPECT_EQ(s.rows(), Rows{"abcdefgh"});
    // The span's red wins over the line's gray, but bold still comes from the line.
    EXPECT_EQ(s.cell(0, 0)->style(), (Style{Color::Red, Color::Reset, true}));
    EXPECT_EQ(s.cell(2, 0)->style(), (Style{Color::Gray, Color::Reset, true}));
}

// Row i reads "R<i>" and i * 10, so the text on screen tells which rows were drawn.
Table numbered_table(std::size_t n) {
    Table t{.header = Row{{"Sym", "Qty"}, {.fg = Color::Yellow, .bold = true}},
            .widths = {C::percentage(50), C::percentage(50)},
            .highlight_style = {.fg = Color::White, .bg = Color::Blue, .bold = true}};
    for (std::size_t i = 0; i < n; ++i) {
        t.rows.push_back(Row{{"R" + std::to_string(i), std::to_string(i * 10)}});
    }
    return t;
}

TEST(Widgets, TableKeepsSelectionInView) {
    // The header takes one of the three rows, which leaves two for data. The eleven columns split
    // into five, a gap and five.
    Buffer b(Rect(0, 0, 11, 3));
    const Table t = numbered_table(5);
    TableState state{.selected = 3};
    t.render(b.area(), b, state);
    // Row 3 must be the second of two visible rows: 3 + 1 - 2 = 2.
    EXPECT_EQ(state.offset, 2u);
    EXPECT_EQ(b.rows(), (Rows{"Sym   Qty  ",  //
                              "R2    20   ",  //
                              "R3    30   "}));
    // The header's and the highlight's styles cover their whole rows, spacing included.
    EXPECT_EQ(b.style_rows(), (Rows{"0-10:yellow,reset,bold", "", "0-10:white,blue,bold"}));

    // The state still holds offset 2 from the last render; row 0 lies above it, so the offset
    // drops to 0.
    state.selected = 0;
    b.reset();
    t.render(b.area(), b, state);
    EXPECT_EQ(state.offset, 0u);
    EXPECT_EQ(b.rows()[1], "R0    0    ");

    // Rows removed below the offset: scroll back so that no empty rows show.
    state = {.selected = std::nullopt, .offset = 4};
    numbered_table(3).render(b.area(), b, state);
    // Three rows with two visible allow an offset of at most 1.
    EXPECT_EQ(state.offset, 1u);

    // A selection past the end highlights nothing.
    state = {.selected = 9, .offset = 0};
    // An earlier render painted the first data row blue, which must not be mistaken for a
    // highlight here.
    b.reset();
    t.render(b.area(), b, state);
    EXPECT_EQ(state.offset, 0u);
    EXPECT_EQ(b.cell(0, 1)->bg, Color::Reset);
    EXPECT_EQ(b.cell(0, 2)->bg, Color::Reset);
}

// A table given only the rows in view (with its row count) draws and scrolls as the whole one.
TEST(Widgets, TableOfRowsInViewDrawsAsTheWholeTable) {
    // The block and the header both take rows, so scroll has to allow for them: 6 - 2 - 1 leaves
    // three visible.
    const Table whole = [] {
        Table t = numbered_table(9);
        t.block = Block{};
        t.highlight_symbol = ">";
        return t;
    }();
    // Nine rows with three visible cap the offset at 6, so 7 and 20 test the clamp; selection 12
    // is past the end.
    for (std::size_t selected : {0u, 3u, 6u, 8u, 12u}) {
        for (std::size_t offset : {0u, 2u, 7u, 20u}) {
            TableState expected_state{.selected = selected, .offset = offset};
            Buffer expected(Rect(0, 0, 12, 6));
            whole.render(expected.area(), expected, expected_state);

            TableState state{.selected = selected, .offset = offset};
            Table window = whole;
            // scroll has to run before the rows are copied, as it settles the offset they start
            // from. Selected 3 with offset 0 gives offset 1 and three rows, so the window holds
            // rows 1 to 3.
            const std::size_t shown = window.scroll(Rect(0, 0, 12, 6), state, whole.rows.size());
            window.rows.assign(
                whole.rows.begin() + static_cast<std::ptrdiff_t>(state.offset),
                whole.rows.begin() + static_cast<std::ptrdiff_t>(state.offset + shown));
            // The full count, not the window's three, keeps render from pulling the offset back,
            // and marks rows[0] as the row at the offset.
            window.row_count = whole.rows.size();
            Buffer actual(Rect(0, 0, 12, 6));
            window.render(actual.area(), actual, state);
            // The render after scroll must leave the offset where scroll put it.
            EXPECT_EQ(state, expected_state) << selected << " " << offset;
            EXPECT_EQ(actual.rows(), expected.rows()) << selected << " " << offset;
            EXPECT_EQ(actual.style_rows(), expected.style_rows()) << selected << " " << offset;
        }
    }
}

TEST(Widgets, TableInBlockWithSymbolAndClippedCells) {
    Buffer b(Rect(0, 0, 15, 5));
    Table t = numbered_table(2);
    // The first column is five wide, so this is cut to "ABCDE"; the third cell added next has no
    // column and is not drawn.
    t.rows[1].cells[0] = "ABCDEFGHIJ";
    t.rows[1].cells.emplace_back("ignored");
    t.block = Block{.title = "T"};
    t.highlight_symbol = "> ";
    TableState state{.selected = 1};
    t.render(b.area(), b, state);
    EXPECT_EQ(b.rows(), (Rows{"┌T────────────┐",  //
                              "│  Sym   Qty  │",  //
                              "│  R0    0    │",  //
                              "│> ABCDE 10   │",  //
                              "└─────────────┘"}));
}

TEST(Widgets, PopupOverScreen) {
    Buffer b(Rect(0, 0, 20, 7));
    Paragraph screen;
    screen.lines.assign(7, Line(std::string(20, 'x')));
    screen.render(b.area(), b);
    // The spare space is halved: (20 - 10) / 2 = 5 across and (7 - 3) / 2 = 2 down.
    const Rect popup = centered_rect(10, 3, b.area());
    // Clearing comes before the border and text, which it would otherwise wipe out.
    Clear{}.render(popup, b);
    Block{.border_style = {.fg = Color::Cyan}, .title = "Pop"}.render(popup, b);
    Paragraph{.lines = {"ok"}}.render(Block{}.inner(popup), b);
    EXPECT_EQ(b.rows(), (Rows{"xxxxxxxxxxxxxxxxxxxx",  //
                              "xxxxxxxxxxxxxxxxxxxx",  //
                              "xxxxx┌Pop─────┐xxxxx",  //
                              "xxxxx│ok      │xxxxx",  //
                              "xxxxx└────────┘xxxxx",  //
                              "xxxxxxxxxxxxxxxxxxxx",  //
                              "xxxxxxxxxxxxxxxxxxxx"}));
    // The border's cyan must not spread to the text inside it.
    EXPECT_EQ(b.cell(6, 3)->style(), (Style{Color::Reset, Color::Reset, false}));
}

TEST(Widgets, ClearBlanksWideCharactersAtItsEdges) {
    Buffer b(Rect(0, 0, 6, 1));
    b.set_string(0, 0, "中中中", {});
    // Columns 1 and 2 hold the second half of the first character and the first half of the next.
    // Neither can be shown by half, so columns 0 to 3 all go blank and the third character stays.
    Clear{}.render(Rect(1, 0, 2, 1), b);
    EXPECT_EQ(b.rows(), Rows{"    中"});
}

TEST(Widgets, TinyAndOutsideAreasNeverFail) {
    // Empty, tiny, partly outside and wholly outside areas; in the last one x + width does not fit
    // in 16 bits.
    const std::vector<Rect> areas = {
        Rect(0, 0, 0, 0), Rect(0, 0, 1, 1),   Rect(0, 0, 2, 2),   Rect(0, 0, 3, 1),
        Rect(0, 0, 1, 5), Rect(3, 3, 10, 10), Rect(40, 40, 5, 5), Rect(65535, 65535, 65535, 65535)};
    for (const Rect& buffer_area : {Rect(0, 0, 0, 0), Rect(0, 0, 1, 1), Rect(0, 0, 5, 5)}) {
        for (const Rect& a : areas) {
            Buffer b(buffer_area);
            Block{.title = "title"}.render(a, b);
            Paragraph{.lines = {"abc", "中文"}, .block = Block{.title = "t"}}.render(a, b);
            // The offset is past the four rows, and in the smaller areas no row is visible at all.
            TableState state{.selected = 2, .offset = 7};
            Table t = numbered_table(4);
            t.block = Block{};
            t.highlight_symbol = ">>";
            t.render(a, b, state);
            Clear{}.render(a, b);
            // The two parts and the gap ask for at least 3 + 1 + 2 = 6 rows, more than most of
            // these areas have.
            for (const Rect& r : split(a, Direction::Vertical, {C::length(3), C::min(2)}, 1)) {
                Block{}.render(r, b);
            }
            Block{}.render(centered_rect(50, 10, a), b);
            // What is drawn does not matter here: each call has to return and leave the buffer's
            // area as it was.
            EXPECT_EQ(b.area(), buffer_area);
        }
    }
}

}  // namespace
}  // namespace brevalto::term
