#!/usr/bin/env python3
"""web/embed_layouts.py: the key grids it writes into the preview page."""

import json
import re
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(ROOT / "web"))
import embed_layouts  # noqa: E402


def grids(block):
    prefix = "window.KORVELIN_LAYOUTS = "
    assert block.startswith(prefix) and block.endswith(";")
    return json.loads(block[len(prefix):-1])


class EmbedLayouts(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.temp.name)

    def tearDown(self):
        self.temp.cleanup()

    def write(self, name, text):
        (self.dir / name).write_bytes(text.encode("utf-8"))

    def test_builtin_models(self):
        # device code: (rows, grid places of the widest row, keys, highest offset)
        expected = {
            "0300000000a4": (6, 18, 99, 344), "0300000000bd": (6, 18, 99, 344),
            "0300000000cd": (6, 15, 80, 275), "0300000000d6": (6, 15, 83, 293),
            "03000000010b": (6, 17, 87, 311), "030000000332": (6, 18, 99, 344),
            "0300000003ce": (5, 15, 67, 275), "0300000003f2": (6, 21, 104, 380),
            "0a0000000038": (6, 19, 101, 362),
        }
        layouts = grids(embed_layouts.layouts_block(ROOT / "resources" / "Audion_Configs"))
        self.assertEqual(sorted(layouts), sorted(expected))
        for code, (rows, places, keys, highest) in expected.items():
            with self.subTest(code=code):
                layout = layouts[code]
                offsets = [k for row in layout["rows"] for k in row if k >= 0]
                self.assertEqual((len(layout["rows"]), max(map(len, layout["rows"])),
                                  len(offsets), max(offsets)), (rows, places, keys, highest))
                self.assertEqual(len(set(offsets)), keys)
                self.assertEqual(layout["effects"], [169, 170, 171, 172, 173, 180, 428])
        self.assertEqual(layouts["0300000000a4"]["rows"][5],
                         [23, 41, 59, -1, -1, 113, -1, -1, -1, 167, 185, 203, 257, 275, 293, 311,
                          329, 344])

    def test_reads_files_as_korvelin_does(self):
        self.write("0300000000a4.ini",
                   "\ufeff[DeviceConfig]\r\nAudionTyp=\"172 | x|428\"\r\n\r\n"
                   "[Key_Columns]\r\n Index_numble = 3\r\n"
                   "RowButton_1 = \"8, 11 ,-5\"\r\nRowButton_1=\"20,23\"\r\n"
                   "RowButton_3=14,,17\r\nRowButton_4=\"26\"\r\n")
        self.write("notes.ini", "[Key_Columns]\nIndex_numble=1\nRowButton_1=\"999\"\n")
        layouts = grids(embed_layouts.layouts_block(self.dir))
        self.assertEqual(layouts, {"0300000000a4": {
            "effects": [172, 0, 428],
            # The later duplicate wins, a missing entry is an empty row, negatives read -1,
            # an empty piece reads 0, entries past Index_numble are not read.
            "rows": [[20, 23], [], [14, 0, 17]]}})

    def test_refuses_grids_outside_the_frame(self):
        cases = {
            "[Key_Columns]\nIndex_numble=1\nRowButton_1=\"8,517\"\n": "key offset 517",
            "[Key_Rows]\nIndex_numble=1\n": "no [Key_Columns]",
            "[Key_Columns]\nIndex_numble=0\n": "Index_numble 0",
            "[Key_Columns]\nIndex_numble=1\nRowButton_1=\"-1,-1\"\n": "has no key",
        }
        for text, reason in cases.items():
            with self.subTest(reason=reason):
                self.write("0300000000a4.ini", text)
                with self.assertRaisesRegex(embed_layouts.LayoutError,
                                            "0300000000a4.ini.*" + re.escape(reason)):
                    embed_layouts.layouts_block(self.dir)

    def test_writes_the_page(self):
        self.write("0300000000a4.ini", "[Key_Columns]\nIndex_numble=1\nRowButton_1=\"8,516\"\n")
        page = self.dir / "page.html"
        page.write_text("<p>ü</p>\n<script>\n/* layouts:begin */\nwindow.KORVELIN_LAYOUTS = null;\n"
                        "/* layouts:end */\n</script>\n", encoding="utf-8")
        out = self.dir / "share" / "korvelin" / "preview.html"
        run = subprocess.run([sys.executable, str(ROOT / "web" / "embed_layouts.py"),
                              "--page", str(page), "--layouts", str(self.dir), "--out", str(out)],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(out.read_text(encoding="utf-8"),
                         "<p>ü</p>\n<script>\n/* layouts:begin */\nwindow.KORVELIN_LAYOUTS = "
                         '{"0300000000a4":{"effects":[],"rows":[[8,516]]}};\n'
                         "/* layouts:end */\n</script>\n")

        page.write_text("<p>no block</p>\n", encoding="utf-8")
        run = subprocess.run([sys.executable, str(ROOT / "web" / "embed_layouts.py"),
                              "--page", str(page), "--layouts", str(self.dir), "--out", str(out)],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("embed_layouts: the page has no /* layouts:begin */", run.stderr)


if __name__ == "__main__":
    unittest.main()
