#!/usr/bin/env python3
"""tools/kernel-guest/run.sh without booting: its usage errors, and a clean skip (77) where
no guest can be had, so that CTest reports the kernel test as skipped, not failed."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "kernel-guest", "run.sh")
BASH = shutil.which("bash")


def run(args, path=None, cwd=None):
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    return subprocess.run([BASH, SCRIPT] + args, capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=60)


class KernelGuestRunner(unittest.TestCase):
    def test_usage_errors(self):
        for args, text in ((["--bogus", "--", "true"], "unknown option --bogus"),
                           ([], "no program given"),
                           (["--timeout", "soon", "--", "true"], "bad time-out")):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(text, result.stderr)

    def test_skips_without_qemu_or_apt(self):
        # A PATH with the plain tools but neither QEMU nor apt-get: nothing to install with.
        with tempfile.TemporaryDirectory() as tools, tempfile.TemporaryDirectory() as work:
            for name in ("dirname", "uname", "id", "ldd", "cat", "sed", "head", "ls", "sort",
                         "tail", "mkdir"):
                found = shutil.which(name)
                if found:
                    os.symlink(found, os.path.join(tools, name))
            result = run(["--cache", os.path.join(work, "cache"), "--", "true"], path=tools,
                         cwd=work)
            self.assertEqual(result.returncode, 77, result.stdout + result.stderr)
            self.assertIn("kernel guest skipped:", result.stdout)
            self.assertFalse(os.path.exists(os.path.join(work, "cache")))


if __name__ == "__main__":
    unittest.main()
