#!/usr/bin/env python3
"""Builds the lighting preview page: web/preview.html with the key grids of the built-in
layout files written into it, so the page draws every model without reading any file.

Usage:
    python3 web/embed_layouts.py --page web/preview.html \
        --layouts resources/Audion_Configs --out BUILD/share/korvelin/preview.html

The page carries a script block between the lines "/* layouts:begin */" and
"/* layouts:end */"; everything between them is replaced by

    window.KORVELIN_LAYOUTS = {"<code>": {"rows": [[offset, ...], ...], "effects": [...]}, ...};

"rows" is the [Key_Columns] section: one keyboard row per entry, top row first, one grid
place per number, -1 where the grid has no key. Offsets are frame bytes of a key's red
component (8 + 3 x LED number). "effects" is [DeviceConfig] AudionTyp.

The files are read as Korvelin reads them (QSettings INI): an optional byte-order mark,
CRLF or LF line ends, spaces around names and numbers ignored, list values in double
quotes, a later duplicate key winning, Index_numble entries read and the rest ignored.
A file whose key grid does not fit a 520-byte frame stops the build with its name.
"""

import argparse
import json
import os
import pathlib
import re
import sys
import tempfile

BEGIN = "/* layouts:begin */"
END = "/* layouts:end */"
# A key writes offset .. offset + 2; byte 519 is the single-colour marker.
MAX_KEY_OFFSET = 520 - 4
MAX_ROWS = 16
CODE = re.compile(r"^[0-9a-f]{12}$")


class LayoutError(Exception):
    pass


def read_ini(text):
    """Sections of an INI text as {section: {key: value}}, values unquoted."""
    sections = {}
    current = None
    for raw in text.lstrip("\ufeff").splitlines():
        line = raw.strip()
        if not line or line[0] in ";#":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].strip(), {})
            continue
        if current is None or "=" not in line:
            continue
        key, value = line.split("=", 1)
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        current[key.strip()] = value
    return sections


def number(text):
    text = text.strip()
    return int(text) if re.fullmatch(r"[-+]?\d+", text) else 0


def key_list(text, where):
    if not text.strip():
        return []
    keys = []
    for piece in text.split(","):
        value = number(piece)
        if value < 0:
            value = -1
        elif value > MAX_KEY_OFFSET:
            raise LayoutError(f"{where}: key offset {value} lies outside the frame")
        keys.append(value)
    return keys


def read_layout(path):
    sections = read_ini(path.read_text(encoding="utf-8"))
    columns = sections.get("Key_Columns")
    if columns is None:
        raise LayoutError(f"{path.name}: no [Key_Columns] section")
    count = number(columns.get("Index_numble", "0"))
    if not 1 <= count <= MAX_ROWS:
        raise LayoutError(f"{path.name}: [Key_Columns] Index_numble {count} is not 1..{MAX_ROWS}")
    rows = [key_list(columns.get(f"RowButton_{i}", ""), f"{path.name} RowButton_{i}")
            for i in range(1, count + 1)]
    if not any(k >= 0 for row in rows for k in row):
        raise LayoutError(f"{path.name}: [Key_Columns] has no key")
    types = sections.get("DeviceConfig", {}).get("AudionTyp", "")
    effects = [number(t) for t in types.split("|")] if types.strip() else []
    return {"rows": rows, "effects": effects}


def layouts_block(folder):
    layouts = {}
    for path in sorted(folder.glob("*.ini")):
        if CODE.match(path.stem):
            layouts[path.stem] = read_layout(path)
    if not layouts:
        raise LayoutError(f"{folder}: no layout files")
    text = json.dumps(layouts, separators=(",", ":"), sort_keys=True)
    return "window.KORVELIN_LAYOUTS = " + text + ";"


def build_page(page, block):
    begin = page.find(BEGIN)
    end = page.find(END)
    if begin < 0 or end < begin:
        raise LayoutError(f"the page has no {BEGIN} ... {END} block")
    return page[: begin + len(BEGIN)] + "\n" + block + "\n" + page[end:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--page", required=True, type=pathlib.Path)
    parser.add_argument("--layouts", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    try:
        page = build_page(args.page.read_text(encoding="utf-8"), layouts_block(args.layouts))
    except (LayoutError, OSError) as error:
        print(f"embed_layouts: {error}", file=sys.stderr)
        return 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    # Written aside and moved in, so a browser never sees half a page.
    fd, temp = tempfile.mkstemp(dir=args.out.parent, prefix=".preview-")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(page)
    os.chmod(temp, 0o644)
    os.replace(temp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
