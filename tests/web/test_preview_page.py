#!/usr/bin/env python3
"""The lighting preview page in headless Chromium against the built korvelin.

korvelin runs with its built-in virtual keyboard and a generated WAV file on a free port,
with nothing allowed in data.ini. It serves the page itself at http://127.0.0.1:PORT/ (the
built file, byte for byte); the page, opened from there, has a loopback origin and selects the
keyboard and the effects. The same page opened from file:// (origin "null") is refused. The test reads the
page's own record of the last mirrored frame (window.korvelinPreview) together with the
computed colours of the key elements in one script call, so both come from the same moment,
and checks that every key shows its frame bytes. Then 171 (single-colour frames), 428 with
"Db"/"ColorTyp" read back through "Prams", the status texts of bad requests, a restart of
korvelin (the page reconnects and selects the keyboard and effect again) and a wireless
keyboard whose "clear" frames blank the drawing.

Usage: test_preview_page.py --korvelin BIN --page PAGE --artefacts DIR
Exit code 77 (skipped) when Chromium, chromedriver or Selenium is missing.
"""

import argparse
import math
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
CODE = "0300000000a4"
EFFECTS = ["169", "170", "171", "172", "173", "180", "428"]
# Key counts of some built-in models (their [Key_Columns] grids).
KEY_COUNTS = {"0300000000a4": 99, "0300000003ce": 67, "0300000003f2": 104}
# Ports Chromium refuses to open.
UNSAFE_PORTS = {1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666,
                6667, 6668, 6669, 6679, 6697, 10080}


def load_selenium():
    try:
        import selenium  # noqa: F401
    except ImportError:
        # Debian's python3-selenium, when another python3 runs this script.
        system = "/usr/lib/python3/dist-packages"
        if not os.path.isdir(system) or system in sys.path:
            return False
        sys.path.append(system)
        try:
            import selenium  # noqa: F401,F811
        except ImportError:
            return False
    return True


def free_port():
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in UNSAFE_PORTS and port != 5170:
            return port


def write_music(path, seconds=4.0, rate=48000):
    """A kick on every beat under a bass line and a melody that move every quarter second,
    so the bands and the level change all the time. 32-bit float stereo, the usual mix
    format: the analysis takes no level from 16-bit samples."""
    notes = [110.0, 146.8, 164.8, 220.0, 196.0, 130.8, 174.6, 246.9]
    data = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        step = int(t * 4)
        beat = t % 0.5
        kick = math.exp(-beat * 18) * math.sin(2 * math.pi * (55 + 90 * math.exp(-beat * 30)) * t)
        bass = 0.35 * math.sin(2 * math.pi * notes[step % len(notes)] * t)
        lead = 0.25 * math.sin(2 * math.pi * notes[(step * 3) % len(notes)] * 4 * t)
        hat = 0.08 * math.sin(2 * math.pi * 6000 * t) * math.exp(-((t + 0.25) % 0.5) * 40)
        value = max(-1.0, min(1.0, 0.55 * kick + bass + lead + hat))
        data += struct.pack("<ff", value, value)
    fmt = struct.pack("<HHIIHH", 3, 2, rate, rate * 8, 8, 32)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE"
                     + b"fmt " + struct.pack("<I", len(fmt)) + fmt
                     + b"data" + struct.pack("<I", len(data)) + bytes(data))


class Korvelin:
    """The built program in a home of its own, on a fixed port."""

    def __init__(self, binary, home, port, wav, log_dir):
        self.binary, self.home, self.port, self.wav, self.log_dir = binary, home, port, wav, log_dir
        self.process = None
        self.runs = 0

    def start(self, keyboard):
        env = dict(os.environ)
        for name in ("data", "config", "runtime"):
            (self.home / name).mkdir(mode=0o700, exist_ok=True)
        # The served page needs nothing allowed: data.ini stays as Korvelin writes it.
        env.update(XDG_DATA_HOME=str(self.home / "data"), XDG_CONFIG_HOME=str(self.home / "config"),
                   XDG_RUNTIME_DIR=str(self.home / "runtime"), TMPDIR=str(self.home / "runtime"),
                   QT_QPA_PLATFORM="offscreen")
        self.runs += 1
        log = open(self.log_dir / f"korvelin-{self.runs}.log", "wb")
        self.process = subprocess.Popen(
            [self.binary, "--virtual-keyboard", keyboard, "--audio-file", str(self.wav),
             "--port", str(self.port)], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def log_text(self):
        path = self.home / "data" / "Korvelin_v1-0-0-5" / "Log.txt"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process = None


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, predicate, timeout=10.0, interval=0.05):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


SNAPSHOT = """
const p = window.korvelinPreview;
return {state: p.state, version: p.version, frames: p.frames, kind: p.lastFrameKind,
        code: p.drawnCode, replies: p.replies.length,
        frame: p.lastFrame ? Array.from(p.lastFrame) : null,
        keys: p.keys.map(k => [k.offset, getComputedStyle(k.el).backgroundColor])};
"""


def rgb(text):
    found = re.fullmatch(r"rgba?\((\d+), (\d+), (\d+)(?:, [\d.]+)?\)", text)
    check(found, f"not a colour: {text}")
    return tuple(int(v) for v in found.groups())


class PageTest:
    def __init__(self, driver, korvelin, artefacts):
        self.driver, self.korvelin, self.artefacts = driver, korvelin, artefacts

    # --- reading the page -----------------------------------------------------------------

    def snapshot(self):
        return self.driver.execute_script(SNAPSHOT)

    def replies_since(self, mark):
        return self.driver.execute_script(
            "return window.korvelinPreview.replies.slice(arguments[0]);", mark)

    def reply_mark(self):
        return self.driver.execute_script("return window.korvelinPreview.replies.length;")

    def wait_reply(self, mark, cmd, timeout=15.0):
        """The first status reply of `cmd` after `mark`, or its data or parameter reply."""
        def found():
            for reply in self.replies_since(mark):
                if reply.get("Cmd") == cmd:
                    return reply
            return None
        return wait_for(f"a {cmd} reply", found, timeout)

    def element(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def select(self, element_id, value):
        from selenium.webdriver.support.ui import Select
        Select(self.element(element_id)).select_by_value(value)

    def log_text(self):
        return self.element("log").text

    def keys_follow_frame(self, snap):
        """Every key element shows its bytes of the frame the page received last."""
        frame, kind = snap["frame"], snap["kind"]
        check(frame is not None, "no frame received")
        if kind == "clear":
            want = lambda offset: (0, 0, 0)  # noqa: E731
            check(bytes(frame[:5]) == b"clear", "a clear frame starts with 'clear'")
        elif kind == "single":
            check(len(frame) == 520 and frame[519] == 0xFF, "single colour: byte 519 is 0xFF")
            want = lambda offset: tuple(frame[8:11])  # noqa: E731
        else:
            check(kind == "frame" and len(frame) == 520, f"a 520-byte frame, got {kind}")
            want = lambda offset: tuple(frame[offset:offset + 3])  # noqa: E731
        for offset, colour in snap["keys"]:
            check(rgb(colour) == want(offset),
                  f"key {offset} shows {colour}, the {kind} frame holds {want(offset)}")

    def sample(self, count, pause=0.2):
        """Snapshots while frames arrive, each checked; returns them."""
        snaps = []
        for _ in range(count):
            snap = self.snapshot()
            self.keys_follow_frame(snap)
            snaps.append(snap)
            time.sleep(pause)
        check(snaps[-1]["frames"] > snaps[0]["frames"], "frames keep arriving")
        return snaps

    def choose_effect(self, mode):
        mark = self.reply_mark()
        self.select("effect", mode)
        reply = self.wait_reply(mark, "ChangeEffect")
        check(reply["Code"] == 0, f"ChangeEffect {mode}: {reply}")

    def wait_frames(self, kind, count=3):
        start = self.snapshot()["frames"]
        return wait_for(f"{kind} frames", lambda: (
            (s := self.snapshot())["kind"] == kind and s["frames"] >= start + count and s))

    def screenshot(self, name):
        path = self.artefacts / name
        self.driver.save_screenshot(str(path))
        print(f"screenshot: {path}")

    # --- the steps ------------------------------------------------------------------------

    def serves_the_built_page(self, page):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.korvelin.port}/", timeout=5) as got:
            check(got.status == 200, f"GET / answered {got.status}")
            check(got.headers["Content-Type"] == "text/html; charset=utf-8",
                  f"content type {got.headers['Content-Type']}")
            check(got.read() == page.read_bytes(), "the served page is the built file")
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.korvelin.port}/preview.html",
                                   timeout=5)
            raise Failure("another path was served")
        except urllib.error.HTTPError as error:
            check(error.code == 404, f"another path answered {error.code}")

    def file_page_is_refused(self, page):
        """Opened from a file, the page's origin is "null": every local file would share it."""
        self.driver.get(page.resolve().as_uri() + f"?port={self.korvelin.port}")
        wait_for("the refusal in Korvelin's log",
                 lambda: "refused a connection from origin null" in self.korvelin.log_text())
        check(self.snapshot()["state"] != "connected", "a file page connected")
        check("is never let in" in self.korvelin.log_text(), "the log says why")

    def connects_and_draws_models(self):
        wait_for("the connection", lambda: self.snapshot()["state"] == "connected")
        wait_for("the version", lambda: self.snapshot()["version"] == "1.0.0.5")
        check("1.0.0.5" in self.element("version").text, "the version is shown")
        check(self.element("state").get_attribute("data-state") == "connected", "state badge")
        for code, keys in KEY_COUNTS.items():
            self.select("code", code)
            snap = self.snapshot()
            check(snap["code"] == code and len(snap["keys"]) == keys,
                  f"{code}: {len(snap['keys'])} keys drawn, the layout has {keys}")
        self.select("code", CODE)

    def selects_keyboard(self):
        mark = self.reply_mark()
        self.element("select-keyboard").click()
        reply = self.wait_reply(mark, "ChangeDevice")
        check(reply == {"ComdId": reply["ComdId"], "Code": 0, "message": None,
                        "Cmd": "ChangeDevice"}, f"ChangeDevice: {reply}")
        effects = self.wait_reply(mark, "GetSupportedEffects")
        check(effects["Data"]["Back"] == [int(e) for e in EFFECTS], f"effects: {effects}")
        wait_for("the effect list", lambda: self.element("effect").is_enabled())
        values = [o.get_attribute("value") for o in
                  self.element("effect").find_elements("tag name", "option")]
        check(values == EFFECTS, f"effect list {values}")

    def gurgling_stream_follows_frames(self):
        self.choose_effect("172")
        self.wait_frames("frame")
        snaps = self.sample(10)
        states = {tuple(s["frame"]) for s in snaps}
        lit = max(sum(1 for _, c in s["keys"] if sum(rgb(c)) > 30) for s in snaps)
        check(len(states) >= 4, f"the keys change with the music ({len(states)} states)")
        check(lit >= 5, f"the music lights keys ({lit} at most)")
        self.screenshot("preview-172.png")

    def light_field_is_single_colour(self):
        self.choose_effect("171")
        wait_for("a single-colour frame", lambda: self.snapshot()["kind"] == "single")
        snaps = self.sample(6)
        check(any(s["kind"] == "single" and sum(s["frame"][8:11]) > 0 for s in snaps),
              "171 lights the whole keyboard")
        self.screenshot("preview-171.png")

    def spectrum_params_read_back(self):
        self.choose_effect("428")
        wait_for("the spectrum settings", lambda: self.element("spectrum").is_displayed())
        self.wait_frames("frame")
        self.sample(4)
        db = self.element("db")
        db.clear()
        db.send_keys("45")
        self.select("colortyp", "7")
        mark = self.reply_mark()
        self.element("apply-params").click()
        reply = self.wait_reply(mark, "ChangeParam")
        check(reply["Code"] == 0, f"ChangeParam: {reply}")
        # Prams reports what data.ini holds (here nothing: the defaults), not what was sent.
        prams = self.wait_reply(mark, "Prams")
        check(prams["data"]["Mode"] == 428 and prams["data"]["Db"] == 30
              and prams["data"]["ColorTyp"] == 4, f"Prams: {prams}")
        shown = self.element("params").text
        check("Db 30" in shown and "ColorTyp 4" in shown, f"read back: {shown}")
        self.sample(4)
        self.screenshot("preview-428.png")

    def bad_requests_show_their_text(self):
        raw = self.element("raw")
        for text, line in [
            ('{"Cmd":"ChangeEffect","CmdId":4242,"Data":{"Mode":999}}',
             "Code 10ChangeEffect #4242  WebSocketServer_Parse row:124 不支持的灯效模式"),
            ("{not json", "Code 10NULL #999  WebSocketServer_Parse 212 json 消息解析异常"),
        ]:
            raw.clear()
            raw.send_keys(text)
            self.element("send-raw").click()
            wait_for(f"the reply to {text}", lambda: line in self.log_text().replace("\n", ""))

    def survives_restart(self):
        self.choose_effect("172")
        self.korvelin.stop()
        wait_for("the page to notice", lambda: self.snapshot()["state"] == "disconnected")
        mark = self.reply_mark()
        self.korvelin.start(CODE)
        wait_for("the reconnection", lambda: self.snapshot()["state"] == "connected", 20)
        check(self.wait_reply(mark, "ChangeDevice")["Code"] == 0, "keyboard selected again")
        check(self.wait_reply(mark, "ChangeEffect")["Code"] == 0, "effect selected again")
        check(self.element("effect").get_attribute("value") == "172", "the list shows 172")
        self.wait_frames("frame")
        self.sample(6)

    def wireless_clear_blanks(self):
        self.korvelin.stop()
        wait_for("the page to notice", lambda: self.snapshot()["state"] == "disconnected")
        mark = self.reply_mark()
        self.korvelin.start(CODE + ":wireless")
        wait_for("the reconnection", lambda: self.snapshot()["state"] == "connected", 20)
        # The cable keyboard it asks for again is gone: the page shows why.
        refused = self.wait_reply(mark, "ChangeDevice", 20)
        check(refused["Code"] == 9, f"a cable request finds no wireless keyboard: {refused}")
        wait_for("the refusal in the log", lambda: "Code 9" in self.log_text())
        self.select("link", "Wireless")
        mark = self.reply_mark()
        self.element("select-keyboard").click()
        check(self.wait_reply(mark, "ChangeDevice")["Code"] == 0, "the wireless keyboard")
        wait_for("the effect list", lambda: self.element("effect").is_enabled())
        self.choose_effect("428")
        # The spectrum blanks a wireless keyboard every 300 ms between its frames.
        clear = wait_for("a clear frame", lambda: (
            (s := self.snapshot())["kind"] == "clear" and s), 10, 0.01)
        self.keys_follow_frame(clear)
        self.wait_frames("frame", 1)
        self.keys_follow_frame(self.snapshot())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvelin", required=True)
    parser.add_argument("--page", required=True, type=pathlib.Path)
    parser.add_argument("--artefacts", required=True, type=pathlib.Path)
    args = parser.parse_args()

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_binary = shutil.which("chromedriver")
    if not chromium or not driver_binary or not load_selenium():
        print("SKIP: needs chromium, chromium-driver and python3-selenium")
        return SKIP
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    args.artefacts.mkdir(parents=True, exist_ok=True)
    for old in args.artefacts.glob("*"):
        if old.is_file():
            old.unlink()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="korvelin-preview-") as temp:
        temp = pathlib.Path(temp)
        wav = temp / "music.wav"
        write_music(wav)
        port = free_port()
        korvelin = Korvelin(args.korvelin, temp / "home", port, wav, args.artefacts)
        (temp / "home").mkdir()
        korvelin.start(CODE)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--window-size=1180,1000",
                     f"--user-data-dir={temp / 'chromium'}"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(driver_binary), options=options)
        test = PageTest(driver, korvelin, args.artefacts)
        steps = [test.connects_and_draws_models, test.selects_keyboard,
                 test.gurgling_stream_follows_frames, test.light_field_is_single_colour,
                 test.spectrum_params_read_back, test.bad_requests_show_their_text,
                 test.survives_restart, test.wireless_clear_blanks]
        try:
            test.serves_the_built_page(args.page)
            test.file_page_is_refused(args.page)
            driver.get(f"http://127.0.0.1:{port}/")
            for step in steps:
                print(f"{step.__name__} ...", flush=True)
                step()
            test.screenshot("preview-end.png")
            # The page's policy (scripts and styles inside, WebSocket to the port) blocks
            # nothing the page does.
            blocked = [entry["message"] for entry in driver.get_log("browser")
                       if "Content Security Policy" in entry["message"]]
            check(not blocked, f"the page's policy blocked: {blocked}")
            print(f"PASS in {time.monotonic() - started:.1f} s")
            return 0
        except Exception as error:  # a failed check or a browser error: keep the evidence
            test.screenshot("preview-failure.png")
            print(f"FAIL: {type(error).__name__}: {error}")
            print("page log:\n" + test.log_text())
            console = "\n".join(str(entry) for entry in driver.get_log("browser"))
            (args.artefacts / "browser-console.log").write_text(console, encoding="utf-8")
            print(f"browser console: {args.artefacts / 'browser-console.log'}")
            return 1
        finally:
            driver.quit()
            korvelin.stop()


if __name__ == "__main__":
    sys.exit(main())
