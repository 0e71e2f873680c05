#!/usr/bin/env python3
"""Generates Korvelin's built-in keyboard layout files (resources/Audion_Configs/<code>.ini).

Usage:
    python3 tools/layout-generator/generate_layouts.py            # rewrite the files
    python3 tools/layout-generator/generate_layouts.py --check    # exit 1 if a file differs
    python3 tools/layout-generator/generate_layouts.py --out DIR  # write somewhere else

The generated files are committed; the build only packs them into the Qt resource. Running
this script again must give byte-identical files, so keep it free of anything that varies
between runs (no dates, no dict-order or float tricks).

File format (read by src/device/DeviceLayout.cpp through QSettings' INI reader):
  * UTF-8 with a byte-order mark, CRLF line ends, a blank line between sections.
  * Sections in this order: [DeviceConfig] (AudionCount, AudionTyp), [Key_Columns],
    [Key_Rows], [Blooming_passion], [Dazzling_rock]. The three effect-style sections each
    have Index_numble and RowButton_1..N; the last two also carry an "other" display name.
  * Every list value is double-quoted, so QSettings hands it back as one text instead of
    splitting it at commas.

Key offsets. LED n of a keyboard owns frame bytes 8 + 3n .. 10 + 3n; the files hold the
offset of the red byte. The keyboards number their LEDs column by column, six per column
from the top row down: LED (col, row) = 6 * col + row. A five-row board leaves row 0 of
every LED column empty, so its keyboard row r sits on LED row r + 1.

How each section is made:
  * [Key_Columns]: one keyboard row per entry, top row first, -1 for an empty grid place.
    0300000000a4 (and its twins 030000000332, 0300000000bd) is the reference board and is
    written out literally below. The other boards are described by their grid size, the
    empty places of each row (GAPS) and how grid positions map onto LED columns (led()).
  * [Key_Rows]: one grid column per entry, bottom row first. Literal for the reference board,
    the transpose of [Key_Columns] for the others.
  * [Dazzling_rock]: rings around a centre key: ring 0 is the centre, ring d holds the keys
    whose grid position (row, position in [Key_Columns]) is at Chebyshev distance d from it.
    The centre is chosen per model so that the outermost ring reaches the board's far edge.
  * [Blooming_passion]: five patterns, each a sequence of key groups swept across the grid
    by an integer measure (PATTERNS). The distinct values of the measure are spread evenly
    over the wanted number of groups, so every group holds at least one key; keys inside a
    group are listed by measure, then row, then position.

Product quirks kept on purpose (the program's reader copes with each of them):
  * 0300000000bd: [Dazzling_rock] written with a space before every "=", its ring 12 filed
    under a second RowButton_11 (QSettings keeps the later one) and no RowButton_12.
  * 0300000000cd, 0300000003f2, 0a0000000038: spaces after the commas of their lists.
  * 0a0000000038: [Key_Rows] keeps Index_numble 18 but lists the numpad column as a 19th
    entry, and its Enter column (RowButton_13) carries a 7th key, the second half of the ISO
    Enter; pattern 2 of [Blooming_passion] opens with the hand-drawn group "20,35,50,47,8,"
    (trailing comma included), so that pattern has 15 groups instead of 14.

To add a model: add a Model to MODELS (grid size, gaps, LED mapping, ring centre, quirks),
run the script, add the new file to resources/resources.qrc and its figures to
tests/device/tst_layoutfiles.cpp.
"""

import argparse
import pathlib
import sys

EFFECT_TYPES = "169|170|171|172|173|180|428"
EFFECT_COUNT = 7
BLOOMING_NAME = "百花争艳-激情"
DAZZLING_NAME = "光彩夺目-摇滚"

# The reference board: full size, 6 rows of 18 grid places.
REFERENCE_COLUMNS = [
    [8, 26, 44, 62, 80, 98, 116, 134, 152, 170, 188, 206, 224, 242, 278, 296, 314, 332],
    [11, 29, 47, 65, 83, 101, 119, 137, 155, 173, 191, 209, 227, 245, 281, 299, 317, 335],
    [14, 32, 50, 68, 86, 104, 122, 140, 158, 176, 194, 212, 230, -1, 248, 284, 302, 320],
    [17, 35, 53, 71, 89, 107, 125, 143, 161, 179, 197, 215, 251, -1, 287, 305, 323, 338],
    [20, -1, 38, 56, 74, 92, 110, 128, 146, 164, 182, 200, 254, -1, 272, 290, 308, 326],
    [23, 41, 59, -1, -1, 113, -1, -1, -1, 167, 185, 203, 257, 275, 293, 311, 329, 344],
]
REFERENCE_ROWS = [
    [23, 20, 17, 14, 11, 8],
    [41, -1, 35, 32, 29, 26],
    [59, 38, 53, 50, 47, 44],
    [-1, 56, 71, 68, 65, 62],
    [-1, 74, 89, 86, 83, 80],
    [113, 92, 107, 104, 101, 98],
    [-1, 110, 125, 122, 119, 116],
    [-1, 128, 143, 140, 137, 134],
    [-1, 146, 161, 158, 155, 152],
    [167, 164, 179, 176, 173, 170],
    [185, 182, 197, 194, 191, 188],
    [203, 200, 215, 212, 209, 206],
    [257, 254, 251, 230, 227, 224],
    [275, -1, -1, -1, 245, 242],
    [293, 272, 287, 248, 281, 278],
    [311, 290, 305, 284, 299, 296],
    [329, 308, 323, 302, 317, 314],
    [-1, 344, -1, 338, 335, 332],
]

# Blooming patterns: (number of groups, measure of grid place (r, c) on an R x C grid).
PATTERNS = [
    (9, lambda r, c, R, C: abs(2 * c - (C - 1)) + 2 * abs(2 * r - (R - 1))),  # bloom from the middle
    (14, lambda r, c, R, C: c),  # sweep left to right
    (8, lambda r, c, R, C: abs(2 * c - (C - 1))),  # open from the middle to both sides
    (14, lambda r, c, R, C: (C - 1) - c),  # sweep right to left
    (11, lambda r, c, R, C: c + 2 * r),  # diagonal from the top left
]


def offset(led_col, led_row):
    return 8 + 3 * (6 * led_col + led_row)


class Model:
    def __init__(self, code, columns=None, key_rows=None, rows=6, places=0, gaps=None, led=None,
                 centre=(3, 7), list_sep=",", spaced_sections=(), dazzling_spaced_equals=False,
                 dazzling_dup_last=False, extra_key_rows=None, long_key_row=None,
                 opening_group=None):
        self.code = code
        if columns is None:
            columns = build_columns(rows, places, gaps or {}, led)
        self.columns = columns
        self.key_rows = key_rows if key_rows is not None else transpose(columns)
        self.centre = centre
        self.list_sep = list_sep
        self.spaced_sections = spaced_sections
        self.dazzling_spaced_equals = dazzling_spaced_equals
        self.dazzling_dup_last = dazzling_dup_last
        self.extra_key_rows = extra_key_rows  # listed beyond Index_numble
        self.long_key_row = long_key_row  # (entry index, extra key)
        self.opening_group = opening_group  # (pattern index, keys, text)


def build_columns(rows, places, gaps, led):
    grid = []
    for r in range(rows):
        row = []
        for c in range(places):
            if c in gaps.get(r, ()):
                row.append(-1)
            else:
                row.append(offset(*led(r, c)))
        grid.append(row)
    return grid


def transpose(columns):
    """[Key_Rows] from [Key_Columns]: one entry per grid position, bottom row first."""
    return [[columns[r][c] for r in reversed(range(len(columns)))] for c in range(len(columns[0]))]


def led_0300000000d6(r, c):
    # The bottom row's right-hand keys sit one LED column further right.
    return (c + 1 if r == 5 and c >= 9 else c, r)


def led_0300000003ce(r, c):
    return (c, r + 1)


def led_0300000003f2(r, c):
    if c == 20:
        return (20, {0: 0, 1: 1, 3: 2, 5: 4}[r])
    return (c, r)


def led_0a0000000038(r, c):
    if c == 18:
        return (19, {0: 0, 1: 1, 3: 2, 5: 4}[r])
    return (c + 1 if c >= 13 else c, r)


MODELS = [
    Model("0300000000a4", columns=REFERENCE_COLUMNS, key_rows=REFERENCE_ROWS, centre=(3, 7)),
    Model("0300000000bd", columns=REFERENCE_COLUMNS, key_rows=REFERENCE_ROWS, centre=(3, 6),
          dazzling_spaced_equals=True, dazzling_dup_last=True),
    Model("0300000000cd", places=15, centre=(3, 6), led=lambda r, c: (c, r),
          gaps={3: {13}, 4: {1, 13}, 5: {3, 4, 6, 7, 8, 10, 11}},
          list_sep=", ", spaced_sections=("Key_Columns", "Key_Rows")),
    Model("0300000000d6", places=15, centre=(3, 6), led=led_0300000000d6,
          gaps={3: {13}, 4: {1}, 5: {3, 4, 6, 7, 8}}),
    Model("03000000010b", places=17, centre=(3, 6), led=lambda r, c: (c, r),
          gaps={0: {13}, 3: {13, 14, 15, 16}, 4: {1, 13, 14, 16}, 5: {3, 4, 6, 7, 8, 14}}),
    Model("030000000332", columns=REFERENCE_COLUMNS, key_rows=REFERENCE_ROWS, centre=(3, 7)),
    Model("0300000003ce", rows=5, places=15, centre=(2, 6), led=led_0300000003ce,
          gaps={2: {13}, 3: {1}, 4: {3, 4, 6, 7, 8, 10}}),
    Model("0300000003f2", places=21, centre=(3, 8), led=led_0300000003f2,
          gaps={0: {13, 17, 18, 19}, 2: {20}, 3: {13, 14, 15, 16},
                4: {1, 12, 13, 14, 16, 20}, 5: {3, 4, 5, 7, 8, 9, 18}},
          list_sep=", ",
          spaced_sections=("Key_Columns", "Key_Rows", "Blooming_passion", "Dazzling_rock")),
    Model("0a0000000038", places=19, centre=(3, 7), led=led_0a0000000038,
          gaps={0: {13, 14}, 2: {18}, 3: {13}, 4: {1, 13, 18}, 5: {3, 4, 6, 7, 8, 14}},
          list_sep=", ", spaced_sections=("Key_Columns", "Key_Rows"),
          extra_key_rows=1, long_key_row=(12, offset(14, 2)),
          opening_group=(1, [20, 35, 50, 47, 8], "20,35,50,47,8,")),
]


def grid_places(columns):
    for r, row in enumerate(columns):
        for c, key in enumerate(row):
            if key >= 0:
                yield r, c, key


def validate(model):
    keys = [key for _, _, key in grid_places(model.columns)]
    if len(keys) != len(set(keys)):
        raise SystemExit(f"{model.code}: an LED used twice in [Key_Columns]")
    # A key writes three bytes; byte 519 marks single-colour frames.
    if any(key > 516 for key in keys):
        raise SystemExit(f"{model.code}: a key offset outside the 520-byte frame")


def rings(model):
    r0, c0 = model.centre
    centre = model.columns[r0][c0]
    if centre < 0:
        raise SystemExit(f"{model.code}: no key at the ring centre {model.centre}")
    by_distance = {}
    for r, c, key in grid_places(model.columns):
        by_distance.setdefault(max(abs(r - r0), abs(c - c0)), []).append(key)
    count = max(by_distance) + 1
    result = [by_distance.get(d, []) for d in range(count)]
    if any(not ring for ring in result):
        raise SystemExit(f"{model.code}: an empty ring")
    return result


def pattern(model, groups, measure):
    R, C = len(model.columns), len(model.columns[0])
    places = [(measure(r, c, R, C), r, c, key) for r, c, key in grid_places(model.columns)]
    values = sorted({p[0] for p in places})
    if len(values) < groups:
        raise SystemExit(f"{model.code}: too few distinct places for {groups} groups")
    rank = {v: i for i, v in enumerate(values)}
    result = [[] for _ in range(groups)]
    for m, r, c, key in sorted(places):
        result[rank[m] * groups // len(values)].append(key)
    return result


def patterns(model):
    result = [[",".join(str(k) for k in g) for g in pattern(model, n, f)] for n, f in PATTERNS]
    if model.opening_group is not None:
        index, keys, text = model.opening_group
        groups = [[k for k in g if k not in keys] for g in pattern(model, *PATTERNS[index])]
        if any(not g for g in groups):
            raise SystemExit(f"{model.code}: the opening group empties another group")
        result[index] = [text] + [",".join(str(k) for k in g) for g in groups]
    return result


def join_keys(keys, sep):
    return sep.join(str(k) for k in keys)


def render(model):
    lines = []

    def section(name, entries, other=None, index=None, equals="="):
        sep = model.list_sep if name in model.spaced_sections else ","
        lines.append(f"[{name}]")
        if other is not None:
            lines.append(f"other{equals}{other}")
        lines.append(f"Index_numble{equals}{len(entries) if index is None else index}")
        for i, text in enumerate(entries, start=1):
            lines.append(f'RowButton_{i}{equals}"{text.replace(",", sep)}"')
        lines.append("")

    lines += ["[DeviceConfig]", f"AudionCount={EFFECT_COUNT}", f'AudionTyp="{EFFECT_TYPES}"', ""]
    section("Key_Columns", [join_keys(row, ",") for row in model.columns])

    key_rows = [list(col) for col in model.key_rows]
    if model.long_key_row is not None:
        key_rows[model.long_key_row[0]].append(model.long_key_row[1])
    listed = len(key_rows)
    if model.extra_key_rows:
        listed -= model.extra_key_rows
    section("Key_Rows", [join_keys(col, ",") for col in key_rows], index=listed)

    section("Blooming_passion", ["|".join(p) for p in patterns(model)], other=BLOOMING_NAME)

    ring_texts = [join_keys(ring, ",") for ring in rings(model)]
    section("Dazzling_rock", ring_texts, other=DAZZLING_NAME,
            equals=" =" if model.dazzling_spaced_equals else "=")
    if model.dazzling_dup_last:
        # The last ring filed under the previous ring's name, as on the shipped board.
        last = len(lines) - 2
        lines[last] = lines[last].replace(f"RowButton_{len(ring_texts)} ",
                                          f"RowButton_{len(ring_texts) - 1} ")

    text = "\r\n".join(lines[:-1]) + "\r\n"
    return "\ufeff".encode("utf-8") + text.encode("utf-8")


def main():
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description="Generate the built-in keyboard layout files.")
    parser.add_argument("--out", type=pathlib.Path,
                        default=here.parent.parent / "resources" / "Audion_Configs")
    parser.add_argument("--check", action="store_true",
                        help="compare with the files in --out instead of writing them")
    args = parser.parse_args()

    differing = []
    for model in MODELS:
        validate(model)
        data = render(model)
        path = args.out / f"{model.code}.ini"
        if args.check:
            if not path.is_file() or path.read_bytes() != data:
                differing.append(path)
        else:
            args.out.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    for path in differing:
        print(f"differs: {path}", file=sys.stderr)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
