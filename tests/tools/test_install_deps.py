#!/usr/bin/env python3
"""tools/install-deps.sh with dpkg-query, apt-get and sudo stood in for: it installs only
what is missing, never upgrades, says what it does, and with --run installs only the
packages running needs, without recommended ones."""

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


def packages(name):
    with open(SCRIPT, encoding="utf-8") as script:
        body = re.search(r"\n" + name + r"=\((.*?)\n\)", script.read(), re.S).group(1)
    lines = [line.split("#")[0] for line in body.splitlines()]
    return " ".join(lines).split()


class InstallDeps(unittest.TestCase):
    def run_script(self, installed, *arguments):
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
            result = subprocess.run(["bash", SCRIPT, *arguments], env=env, capture_output=True, text=True,
                                    check=False)
            apt = ""
            if os.path.exists(env["APT_LOG"]):
                with open(env["APT_LOG"], encoding="utf-8") as log:
                    apt = log.read()
            return result, apt

    def test_nothing_missing_runs_no_apt(self):
        run, test = packages("RUN_PACKAGES"), packages("TEST_PACKAGES")
        result, apt = self.run_script(run + test)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         f"install-deps: all {len(run)} run packages are installed.\n"
                         f"install-deps: all {len(test)} test packages are installed.\n")
        self.assertEqual(apt, "")

    def test_installs_only_the_missing_ones_without_upgrading(self):
        run, test = packages("RUN_PACKAGES"), packages("TEST_PACKAGES")
        missing_run, missing_test = [run[1], run[-1]], [test[0], test[-1]]
        installed = [p for p in run + test if p not in missing_run + missing_test]
        result, apt = self.run_script(installed)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         f"install-deps: installing (run) {' '.join(missing_run)}\n"
                         f"install-deps: installing (test) {' '.join(missing_test)}\n")
        # Running needs no recommended package; the tests keep theirs, but never PipeWire's
        # replacement of the PulseAudio they run.
        self.assertEqual(apt, "update -qq\n"
                         "install -y -qq --no-upgrade --no-install-recommends "
                         + " ".join(missing_run) + "\n"
                         "install -y -qq --no-upgrade pipewire-audio- pipewire-alsa- "
                         + " ".join(missing_test) + "\n")

    def test_run_installs_only_what_running_needs(self):
        run, test = packages("RUN_PACKAGES"), packages("TEST_PACKAGES")
        result, apt = self.run_script([run[0]], "--run")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"install-deps: installing (run) {' '.join(run[1:])}\n")
        self.assertEqual(apt, "update -qq\ninstall -y -qq --no-upgrade --no-install-recommends "
                         + " ".join(run[1:]) + "\n")
        self.assertFalse(set(test) & set(run))

    def test_unknown_argument(self):
        result, apt = self.run_script([], "--all")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "install-deps: unknown argument: --all\n")
        self.assertEqual(apt, "")


if __name__ == "__main__":
    unittest.main()
