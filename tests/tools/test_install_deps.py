#!/usr/bin/env python3
"""tools/install-deps.sh with dpkg-query, apt-get and sudo stood in for: it installs only
what is missing, never upgrades, and says what it does."""

import os
import re
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "install-deps.sh")

STUBS = {
    # Installed: the packages named in INSTALLED (one per line); others are unknown to dpkg.
    "dpkg-query": '#!/bin/sh\nfor p; do :; done\n'
                  'if grep -qx "$p" "$INSTALLED"; then printf installed; exit 0; fi\n'
                  'echo "dpkg-query: no packages found matching $p" >&2; exit 1\n',
    "apt-get": '#!/bin/sh\necho "$*" >> "$APT_LOG"\n',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}


def packages():
    with open(SCRIPT, encoding="utf-8") as script:
        body = re.search(r"PACKAGES=\((.*?)\n\)", script.read(), re.S).group(1)
    lines = [line.split("#")[0] for line in body.splitlines()]
    return " ".join(lines).split()


class InstallDeps(unittest.TestCase):
    def run_script(self, installed):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text in STUBS.items():
                path = os.path.join(tmp, name)
                with open(path, "w", encoding="utf-8") as stub:
                    stub.write(text)
                os.chmod(path, stat.S_IRWXU)
            with open(os.path.join(tmp, "installed"), "w", encoding="utf-8") as listing:
                listing.write("".join(p + "\n" for p in installed))
            env = dict(os.environ, PATH=tmp + ":" + os.environ["PATH"],
                       INSTALLED=os.path.join(tmp, "installed"),
                       APT_LOG=os.path.join(tmp, "apt.log"))
            result = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True,
                                    check=False)
            apt = ""
            if os.path.exists(env["APT_LOG"]):
                with open(env["APT_LOG"], encoding="utf-8") as log:
                    apt = log.read()
            return result, apt

    def test_nothing_missing_runs_no_apt(self):
        wanted = packages()
        result, apt = self.run_script(wanted)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"install-deps: all {len(wanted)} packages are installed.\n")
        self.assertEqual(apt, "")

    def test_installs_only_the_missing_ones_without_upgrading(self):
        wanted = packages()
        missing = [wanted[1], wanted[-1]]
        result, apt = self.run_script([p for p in wanted if p not in missing])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"install-deps: installing {' '.join(missing)}\n")
        self.assertEqual(apt, "update -qq\ninstall -y -qq --no-upgrade " + " ".join(missing) + "\n")


if __name__ == "__main__":
    unittest.main()
