#!/usr/bin/env python3
"""tools/check-layers.py on small trees: what it reports, exactly, and its exit code."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "check-layers.py")

# A tree that keeps every rule; each case below adds or replaces files.
CLEAN = {
    "src/core/Log.h": "#pragma once\n",
    "src/core/Log.cpp": '#include "core/Log.h"\n#include "moc_Log.cpp"\n',
    "src/core/Version.h.in": "#pragma once\n",
    "src/core/AppConstants.h": '#include "core/Version.h"\n#include "core/Log.h"\n',
    "src/device/Hid.h": '#include "core/Log.h"\n#include <QString>\n',
    "src/device/hid/Transport.cpp": '#include "device/Hid.h"\n#include "../Hid.h"\n',
    "src/audio/Capture.h": '#include "core/AppConstants.h"\n#include <kiss_fft.h>\n',
    "src/effects/Effect.h": '#include "device/Hid.h"\n#include "audio/Capture.h"\n',
    "src/server/Server.h": '#include "effects/Effect.h"\n#include "Server.moc"\n',
    "src/app/Startup.h": '#include "server/Server.h"\n#include "core/Version.h"\n',
    "src/main.cpp": '#include "app/Startup.h"\n',
    "tools/vkbd/VirtualKeyboard.h": "#pragma once\n",
    "tests/core/tst_log.cpp": '#include "core/Log.h"\n#include "device/Hid.h"\n',
}

CASES = [
    # (name, files added to CLEAN, expected output lines)
    ("clean tree", {}, []),
    ("higher layer", {"src/core/Log.cpp": '#include "core/Log.h"\n#include "device/Hid.h"\n'},
     ['src/core/Log.cpp:2: core includes "device/Hid.h" of the higher layer device']),
    ("higher layer behind an #if", {"src/core/Settings.cpp": '#if 0\n#include "app/Startup.h"\n#endif\n'},
     ['src/core/Settings.cpp:2: core includes "app/Startup.h" of the higher layer app']),
    ("higher layer, relative path",
     {"src/device/Records.cpp": '\n\n#  include "../server/Server.h"\n'},
     ['src/device/Records.cpp:3: device includes "../server/Server.h" of the higher layer '
      'server']),
    ("sibling layers", {"src/audio/Mute.cpp": '#include "device/Hid.h"\n',
                        "src/device/Sound.h": '#include "audio/Capture.h"\n'},
     ['src/audio/Mute.cpp:1: audio includes "device/Hid.h" of the sibling layer device',
      'src/device/Sound.h:1: device includes "audio/Capture.h" of the sibling layer audio']),
    ("the program's own file", {"src/app/Tray.cpp": '#include "main.cpp"\n'},
     ['src/app/Tray.cpp:1: app includes "main.cpp" of the higher layer main']),
    ("core takes a tool's header", {"src/core/Keys.cpp": '#include "VirtualKeyboard.h"\n'},
     ['src/core/Keys.cpp:1: core includes "VirtualKeyboard.h" from outside src '
      '(tools/vkbd/VirtualKeyboard.h)']),
    ("a layer takes a test's file", {"src/server/Hook.cpp": '#include "core/tst_log.cpp"\n'},
     ['src/server/Hook.cpp:1: server includes "core/tst_log.cpp" from outside src '
      '(tests/core/tst_log.cpp)']),
    ("folder in no layer", {"src/misc/Thing.cpp": '#include "core/Log.h"\n'},
     ["src/misc/Thing.cpp:1: folder 'misc' belongs to no layer"]),
    ("two files in a circle", {"src/device/A.h": '#pragma once\n#include "device/B.h"\n',
                               "src/device/B.h": '#include "A.h"\n'},
     ["src/device/A.h:2: include cycle: src/device/A.h:2 -> src/device/B.h:1 -> src/device/A.h"]),
    ("three files in a circle, found from the middle",
     {"src/app/A.h": '#include "app/C.h"\n', "src/app/B.h": '#include "app/A.h"\n',
      "src/app/C.h": '\n#include "app/B.h"\n', "src/app/Z.cpp": '#include "app/B.h"\n'},
     ["src/app/A.h:1: include cycle: src/app/A.h:1 -> src/app/C.h:2 -> src/app/B.h:1 -> "
      "src/app/A.h"]),
    ("a file including itself", {"src/core/Self.h": '#include "Self.h"\n'},
     ["src/core/Self.h:1: include cycle: src/core/Self.h:1 -> src/core/Self.h"]),
]


def run_on(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        # A build tree inside the repository holds generated files; they are not Korvelin's.
        autogen = os.path.join(root, "build", "src", "core", "autogen")
        os.makedirs(autogen)
        open(os.path.join(root, "build", "CMakeCache.txt"), "w").close()
        open(os.path.join(autogen, "moc_Log.cpp"), "w").close()
        return subprocess.run([sys.executable, SCRIPT, os.path.join(root, "src")],
                              capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in CASES:
            with self.subTest(name):
                files = dict(CLEAN, **extra)
                result = run_on(files)
                if expected:
                    self.assertEqual(result.stdout.splitlines(), expected)
                    self.assertEqual(result.returncode, 1)
                else:
                    sources = sum(1 for p in files if p.startswith("src/"))
                    self.assertEqual(result.stdout,
                                     "check-layers: %d files, layers respected\n" % sources)
                    self.assertEqual(result.returncode, 0)

    def test_missing_folder(self):
        result = subprocess.run([sys.executable, SCRIPT, "/nonexistent/src"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "check-layers: no folder /nonexistent/src\n")


if __name__ == "__main__":
    unittest.main()
