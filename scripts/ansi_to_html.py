#!/usr/bin/env python3
"""Turns a captured terminal screen (text with SGR colour sequences, as `tmux capture-pane -e -p`
prints it) into one HTML page that draws the exact cell grid, for a headless browser to
photograph.

    ansi_to_html.py COLUMNS ROWS < screen.ans > screen.html

ROWS 0 takes as many rows as the text has, less the blank ones at its end (for a command's
output rather than a full screen).

Every cell keeps its column: each run of cells is a box a whole number of cells wide, so a glyph
taken from a fallback font cannot push the rest of the line, and no line wraps. Straight box-drawing
lines and block elements are drawn as rectangles on the grid, so that frames meet without gaps;
other box-drawing characters come from the font, stretched to the full row.
Colours: the 16 named ones (a dark terminal palette), the 256-colour table and 24-bit colour;
attributes: bold, dim, italic, underline, reverse, hidden and crossed out.
"""

import html
import re
import sys
import unicodedata

# Cell geometry in CSS pixels; the page is exactly the grid plus the padding.
# DejaVu Sans Mono advances 1233/2048 em: at 16.61 px a cell is 10 px wide, so every cell edge
# falls on a whole pixel. Its glyphs are 1.164 em tall (19.3 px); box-drawing characters are
# stretched to the 20 px row.
FONT_PX = 16.61
CELL_W = 10
CELL_H = 20
BOX_STRETCH = 1.1
PAD = 12

DEFAULT_FG = "#d0d0d0"
DEFAULT_BG = "#16181c"
PALETTE = [
    "#1d1f21", "#cc4a4a", "#5faf5f", "#d7af5f", "#5f8fd7", "#af7fcf", "#4fb8c8", "#c5c8c6",
    "#707880", "#ef6b6b", "#87d787", "#f0d070", "#81a8f0", "#cf9fef", "#70d7e6", "#f4f4f4",
]


def colour_256(n):
    if n < 16:
        return PALETTE[n]
    if n < 232:
        n -= 16
        steps = [0, 95, 135, 175, 215, 255]
        r, g, b = steps[n // 36], steps[(n // 6) % 6], steps[n % 6]
        return f"#{r:02x}{g:02x}{b:02x}"
    v = 8 + 10 * (n - 232)
    return f"#{v:02x}{v:02x}{v:02x}"


class Style:
    __slots__ = ("fg", "bg", "bold", "dim", "italic", "underline", "reverse", "hidden", "strike")

    def __init__(self):
        self.reset()

    def reset(self):
        self.fg = None
        self.bg = None
        self.bold = self.dim = self.italic = self.underline = False
        self.reverse = self.hidden = self.strike = False

    def key(self):
        return tuple(getattr(self, s) for s in self.__slots__)


def extended_colour(params, i):
    """Reads `5;N` or `2;R;G;B` after a 38/48; returns (colour or None, next index)."""
    if i < len(params) and params[i] == 5 and i + 1 < len(params):
        return colour_256(params[i + 1] & 255), i + 2
    if i < len(params) and params[i] == 2 and i + 3 < len(params):
        r, g, b = (min(max(v, 0), 255) for v in params[i + 1 : i + 4])
        return f"#{r:02x}{g:02x}{b:02x}", i + 4
    return None, len(params)


def apply_sgr(style, text):
    # Sub-parameters (`38:2::R:G:B`, `38:5:N`) read like their `;` forms.
    params = []
    for part in (text or "0").split(";"):
        if ":" in part:
            sub = part.split(":")
            if len(sub) >= 6 and sub[1] == "2":
                sub = sub[:2] + sub[-3:]
            params += [int(v) if v.isdigit() else 0 for v in sub]
        else:
            params.append(int(part) if part.isdigit() else 0)
    i = 0
    while i < len(params):
        p = params[i]
        i += 1
        if p == 0:
            style.reset()
        elif p == 1:
            style.bold = True
        elif p == 2:
            style.dim = True
        elif p == 3:
            style.italic = True
        elif p in (4, 21):
            style.underline = True
        elif p == 7:
            style.reverse = True
        elif p == 8:
            style.hidden = True
        elif p == 9:
            style.strike = True
        elif p == 22:
            style.bold = style.dim = False
        elif p == 23:
            style.italic = False
        elif p == 24:
            style.underline = False
        elif p == 27:
            style.reverse = False
        elif p == 28:
            style.hidden = False
        elif p == 29:
            style.strike = False
        elif 30 <= p <= 37:
            style.fg = PALETTE[p - 30]
        elif p == 38:
            colour, i = extended_colour(params, i)
            style.fg = colour if colour else style.fg
        elif p == 39:
            style.fg = None
        elif 40 <= p <= 47:
            style.bg = PALETTE[p - 40]
        elif p == 48:
            colour, i = extended_colour(params, i)
            style.bg = colour if colour else style.bg
        elif p == 49:
            style.bg = None
        elif p == 58:  # underline colour: read past it
            _, i = extended_colour(params, i)
        elif 90 <= p <= 97:
            style.fg = PALETTE[p - 90 + 8]
        elif 100 <= p <= 107:
            style.bg = PALETTE[p - 100 + 8]


def cell_width(ch):
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def is_box(ch):
    # Box drawing (U+2500-257F) and block elements (U+2580-259F).
    return 0x2500 <= ord(ch) <= 0x259F


# Straight box-drawing lines are drawn as rectangles on the cell grid rather than taken from the
# font, so that they meet exactly across cells and rows: the arms (up, down, left, right) of each
# light (2 px) and heavy (3 px) character.
LIGHT = {
    "─": "lr", "│": "ud", "┌": "dr", "┐": "dl", "└": "ur", "┘": "ul",
    "├": "udr", "┤": "udl", "┬": "dlr", "┴": "ulr", "┼": "udlr",
    "╴": "l", "╵": "u", "╶": "r", "╷": "d",
}
HEAVY = {
    "━": "lr", "┃": "ud", "┏": "dr", "┓": "dl", "┗": "ur", "┛": "ul",
    "┣": "udr", "┫": "udl", "┳": "dlr", "┻": "ulr", "╋": "udlr",
}


def block_rects(ch):
    """The filled rectangles (x, y, w, h in px) of a line or block character, or None when the
    font's glyph is to be used."""
    W, H = CELL_W, CELL_H
    arms = LIGHT.get(ch)
    t = 2
    if arms is None:
        arms = HEAVY.get(ch)
        t = 3
    if arms is not None:
        cx, cy = (W - t) // 2, (H - t) // 2
        rects = []
        if "u" in arms:
            rects.append((cx, 0, t, cy + t))
        if "d" in arms:
            rects.append((cx, cy, t, H - cy))
        if "l" in arms:
            rects.append((0, cy, cx + t, t))
        if "r" in arms:
            rects.append((cx, cy, W - cx, t))
        return rects
    o = ord(ch)
    if o == 0x2580:  # upper half
        return [(0, 0, W, H // 2)]
    if 0x2581 <= o <= 0x2588:  # lower eighths, full block
        h = round(H * (o - 0x2580) / 8)
        return [(0, H - h, W, h)]
    if 0x2589 <= o <= 0x258F:  # left eighths
        return [(0, 0, round(W * (0x2590 - o) / 8), H)]
    if o == 0x2590:  # right half
        return [(W // 2, 0, W - W // 2, H)]
    if o == 0x2594:  # upper eighth
        return [(0, 0, W, round(H / 8))]
    if o == 0x2595:  # right eighth
        return [(W - round(W / 8), 0, round(W / 8), H)]
    return None


def drawn_css(rects, colour):
    images = ",".join(f"linear-gradient({colour},{colour})" for _ in rects)
    sizes = ",".join(f"{w}px {h}px" for _, _, w, h in rects)
    positions = ",".join(f"{x}px {y}px" for x, y, _, _ in rects)
    return (
        f"background-image:{images};background-size:{sizes};"
        f"background-position:{positions};background-repeat:no-repeat"
    )


ESCAPE = re.compile(r"\x1b\[([0-9;:?]*)([A-Za-z])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b.")


def parse_line(line, style):
    """Splits one captured line into cells: a list of (text, width, style key)."""
    cells = []
    pos = 0
    for m in ESCAPE.finditer(line):
        for ch in line[pos : m.start()]:
            w = cell_width(ch)
            if w == 0 and cells:
                text, cw, key = cells[-1]
                cells[-1] = (text + ch, cw, key)
            elif w > 0 and ch >= " ":
                cells.append((ch, w, style.key()))
        if m.group(2) == "m":
            apply_sgr(style, m.group(1))
        pos = m.end()
    for ch in line[pos:]:
        w = cell_width(ch)
        if w == 0 and cells:
            text, cw, key = cells[-1]
            cells[-1] = (text + ch, cw, key)
        elif w > 0 and ch >= " ":
            cells.append((ch, w, style.key()))
    return cells


def colours(key):
    fg, bg, _, dim, _, _, reverse, hidden, _ = key
    fg = fg or DEFAULT_FG
    bg = bg or DEFAULT_BG
    if reverse:
        fg, bg = bg, fg
    if hidden:
        fg = bg
    elif dim:
        fg = mix(fg, bg)
    return fg, bg


def mix(a, b):
    """Halfway between two #rrggbb colours, as a terminal shows dim text."""
    ca = [int(a[i : i + 2], 16) for i in (1, 3, 5)]
    cb = [int(b[i : i + 2], 16) for i in (1, 3, 5)]
    return "#" + "".join(f"{(x * 3 + y * 2) // 5:02x}" for x, y in zip(ca, cb))


def css(key):
    _, _, bold, _, italic, underline, _, _, strike = key
    fg, bg = colours(key)
    out = [f"color:{fg}"]
    if bg != DEFAULT_BG:
        out.append(f"background-color:{bg}")
    if bold:
        out.append("font-weight:700")
    if italic:
        out.append("font-style:italic")
    decorations = [d for d, on in (("underline", underline), ("line-through", strike)) if on]
    if decorations:
        out.append("text-decoration:" + " ".join(decorations))
    return ";".join(out)


def render_row(cells, columns):
    """One row as spans: a run of same-styled narrow text characters shares a span; every
    box-drawing, wide or other non-ASCII character has its own span one or two cells wide."""
    spans = []
    used = 0
    run_text, run_key, run_cells = "", None, 0

    def flush():
        nonlocal run_text, run_cells
        if run_cells:
            spans.append(
                f'<span style="width:{run_cells * CELL_W}px;{css(run_key)}">'
                f"{html.escape(run_text)}</span>"
            )
        run_text, run_cells = "", 0

    for text, width, key in cells:
        if used + width > columns:
            break
        used += width
        if ord(text[0]) < 128 and width == 1 and len(text) == 1:
            if key != run_key:
                flush()
                run_key = key
            run_text += text
            run_cells += 1
            continue
        flush()
        run_key = key
        rects = block_rects(text[0]) if len(text) == 1 else None
        if rects is not None:
            fg, _ = colours(key)
            spans.append(
                f'<span style="width:{CELL_W}px;{css(key)};{drawn_css(rects, fg)}"></span>'
            )
            continue
        cls = ' class="box"' if is_box(text[0]) else ""
        spans.append(
            f'<span{cls} style="width:{width * CELL_W}px;{css(key)}">'
            f"{html.escape(text)}</span>"
        )
    flush()
    return "".join(spans)


def main():
    columns, rows = int(sys.argv[1]), int(sys.argv[2])
    lines = sys.stdin.read().split("\n")
    if rows <= 0:
        blank = re.compile(r"^(?:\x1b\[[0-9;:]*m| )*$")
        while lines and blank.match(lines[-1]):
            lines.pop()
        rows = max(len(lines), 1)
    style = Style()
    body = []
    for i in range(rows):
        cells = parse_line(lines[i], style) if i < len(lines) else []
        body.append(f"<div>{render_row(cells, columns)}</div>")
    width = round(columns * CELL_W + 2 * PAD)
    height = rows * CELL_H + 2 * PAD
    print(
        f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; padding: 0; background: {DEFAULT_BG}; overflow: hidden; }}
body {{ width: {width}px; height: {height}px; }}
#screen {{ position: absolute; left: {PAD}px; top: {PAD}px; width: {columns * CELL_W}px;
  font: {FONT_PX}px/{CELL_H}px "DejaVu Sans Mono", monospace; color: {DEFAULT_FG};
  font-variant-ligatures: none; font-kerning: none; -webkit-font-smoothing: antialiased; }}
#screen div {{ height: {CELL_H}px; white-space: pre; overflow: hidden; }}
#screen span {{ display: inline-block; height: {CELL_H}px; overflow: hidden;
  vertical-align: top; }}
#screen span.box {{ overflow: visible; transform: scaleY({BOX_STRETCH}); transform-origin: 50% 50%; }}
</style></head><body><div id="screen">
{chr(10).join(body)}
</div></body></html>"""
    )


if __name__ == "__main__":
    main()
