#!/usr/bin/python3
"""The README's quick start, run as written against a fresh data folder.

The fenced sh blocks of its "Quick start" section are taken in order: the
first starts the engine (the build's program in place of ./scripts/run-engine,
which would set up and build first), the others are run a command at a time
in a folder of the test's (a trailing "&" runs the command in the background),
each answer of scripts/orvex checked for success. Between the two parts the
browser steps of the text are done by headless Chromium on the engine's own
panel page: it signs in as "alice" with the reset code CreateUser printed,
chooses a password, presses Listen and Talk on "Production" with a 1000 Hz
microphone, and must hear the 440 Hz tone; after the AES67 part it must hear
GStreamer's 600 Hz tone too, and the file GStreamer writes must hold the tone
and the browser's voice. The ports are the test's: the settings files name
them, and the panel port (8443) and the stream ports (5004, 5006) of the text
are replaced by the test's own.
  quick_start_test.py ENGINE_PATH"""

import base64
import hashlib
import json
import math
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from engine_under_test import ROOT, EngineUnderTest, free_port
import owned_processes

README = os.path.join(ROOT, "README.md")
ENGINE = None
# Seconds a step of the browser or a sound may take; a loaded machine starting
# many engines and browsers at once (the first cases of a parallel run) needs
# far more than a quiet one.
PANEL_WAIT = 90
HEARING_WAIT = 90

# Every peer connection the page makes hands its received audio to an analyser.
HOOK = r"""
(() => {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args);
    pc.addEventListener('track', (event) => {
      if (event.track.kind !== 'audio') return;
      const stream = new MediaStream([event.track]);
      const context = new AudioContext({sampleRate: 48000});
      const analyser = context.createAnalyser();
      analyser.fftSize = 16384;
      analyser.smoothingTimeConstant = 0;
      context.createMediaStreamSource(stream).connect(analyser);
      window.orvexAnalyser = analyser;
      window.orvexContext = context;
    });
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
})();
"""

def quick_start_blocks(text):
    """The fenced sh blocks of the "Quick start" section, each a list of commands."""
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        raise AssertionError("the README has no Quick start section")
    blocks = re.findall(r"^```sh\n(.*?)^```", section.group(1), re.S | re.M)
    return [[line for line in block.splitlines() if line.strip()] for block in blocks]


def tone_level(samples, frequency, rate=48000):
    """The level (dB of full scale) of one frequency in the samples (Goertzel)."""
    if not samples:
        return -200.0
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    a = b = 0.0
    for value in samples:
        a, b = value + coefficient * a - b, a
    power = a * a + b * b - coefficient * a * b
    return 10 * math.log10(max(power, 1e-20) * 4 / len(samples) ** 2)


def wav_samples(path, seconds):
    """The last seconds of a mono 24-bit WAV GStreamer is still writing (its header may be unfinished)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    start = data.find(b"data")
    body = data[start + 8 if start >= 0 else 44:]
    body = body[len(body) % 3:] if len(body) % 3 else body
    count = min(len(body) // 3, seconds * 48000)
    body = body[len(body) - count * 3:]
    return [int.from_bytes(body[i:i + 3], "little", signed=True) / 8388608.0 for i in range(0, len(body), 3)]


def spki_of(port):
    """The base64 SHA-256 of the served certificate's public key, as Chromium pins it."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    pem = ssl.get_server_certificate(("127.0.0.1", port))
    key = x509.load_pem_x509_certificate(pem.encode()).public_key()
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def browser_missing():
    if not os.path.exists("/usr/bin/chromium") or not os.path.exists("/usr/bin/chromedriver"):
        return "chromium and chromium-driver are not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    return ""


class QuickStart(unittest.TestCase):
    def setUp(self):
        # The WebRTC port advertises loopback only: the browser runs on this machine.
        self.engine = EngineUnderTest(ENGINE, "[webrtc]\nadvertised_addresses = 127.0.0.1\n"
                                              "advertise_local_addresses = false\n")
        self.folder = tempfile.mkdtemp(prefix="quick-start-", dir=self.engine.home)
        os.symlink(os.path.join(ROOT, "scripts"), os.path.join(self.folder, "scripts"))
        self.ports = {"8443": str(self.engine.panel_port), "5004": str(free_port()), "5006": str(free_port())}
        self.background = []
        self.driver = None

    def tearDown(self):
        if self.driver is not None:
            self.driver.quit()
        for process in self.background:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGINT)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.engine.stop()

    def with_ports(self, text):
        for number, ours in self.ports.items():
            text = re.sub(r"\b%s\b" % number, ours, text)
        return text

    def run_block(self, commands):
        """Runs each command; returns what the foreground ones printed, by command."""
        printed = []
        for command in commands:
            self.assertFalse(command.rstrip().endswith("\\"), "one command a line: " + command)
            command = self.with_ports(command)
            if command.rstrip().endswith("&"):
                self.background.append(owned_processes.popen(
                    ["bash", "-c", "exec " + command.rstrip()[:-1]], cwd=self.folder, env=self.engine.env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                continue
            done = subprocess.run(["bash", "-c", command], cwd=self.folder, env=self.engine.env,
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, "%s\n%s%s" % (command, done.stdout, done.stderr))
            if command.startswith("scripts/orvex"):
                answer = json.loads(done.stdout)
                status = answer.get("status")
                for one in status if isinstance(status, list) else [status]:
                    self.assertTrue(one == "SERVING" or str(one).endswith("_SUCCESS"), "%s: %s" % (command, answer))
            printed.append((command, done.stdout))
        return printed

    def heard(self, frequencies, loud, timeout):
        """The page's levels once every frequency is above loud dB, or the last ones at the timeout."""
        deadline = time.monotonic() + timeout
        from panel_page import SPECTRUM_SCRIPT  # levels at 440, 570, 600 and 630 Hz, and the median
        levels = None
        while time.monotonic() < deadline:
            levels = self.driver.execute_async_script(SPECTRUM_SCRIPT)
            if levels and all(levels[str(f)] > loud for f in frequencies):
                return levels
            time.sleep(0.5)
        return levels

    def open_panel(self, url, reset_code):
        from selenium import webdriver
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as ready
        from selenium.webdriver.support.ui import WebDriverWait

        microphone = os.path.join(self.folder, "microphone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", microphone, "synth", "120", "sine", "1000",
                        "vol", "0.25"], check=True)
        options = Options()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                     "--use-fake-device-for-media-stream", "--use-file-for-fake-audio-capture=" + microphone,
                     "--ignore-certificate-errors-spki-list=" + spki_of(self.engine.panel_port),
                     "--autoplay-policy=no-user-gesture-required", "--disable-features=WebRtcHideLocalIpsWithMdns",
                     # A fresh profile skips the first-run work and the background fetches.
                     "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + tempfile.mkdtemp(dir=self.folder)):
            options.add_argument(flag)
        options.binary_location = "/usr/bin/chromium"
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_script_timeout(60)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOOK})
        self.driver.get(url)
        # The panel draws a line's section anew whenever its state changes:
        # an element found a moment ago may be gone, so every wait looks again.
        wait = WebDriverWait(self.driver, PANEL_WAIT, ignored_exceptions=[StaleElementReferenceException])
        wait.until(ready.element_to_be_clickable((By.ID, "signin-user"))).send_keys("alice")
        self.driver.find_element(By.ID, "signin-password").send_keys(reset_code)
        self.driver.find_element(By.ID, "signin-submit").click()
        wait.until(ready.element_to_be_clickable((By.ID, "setup-password"))).send_keys("quick start")
        self.driver.find_element(By.ID, "setup-confirm").send_keys("quick start")
        self.driver.find_element(By.ID, "setup-submit").click()
        line = '#partyline-panel section.line[data-line-id="1"] '
        self.press(wait, line + ".line-listen")
        self.press(wait, line + ".line-talk")

    def press(self, wait, selector):
        """Presses the panel's toggle button once and waits until it shows pressed. A click
        refused because the button was drawn anew meanwhile is made again on the new one; a
        click that went out is never repeated (a second one would release the key)."""
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as ready
        deadline = time.monotonic() + PANEL_WAIT
        while True:
            button = wait.until(ready.element_to_be_clickable((By.CSS_SELECTOR, selector)))
            try:
                if button.get_attribute("aria-pressed") != "true":
                    button.click()
                break
            except StaleElementReferenceException:
                self.assertLess(time.monotonic(), deadline, "the panel kept drawing %s anew" % selector)
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, selector).get_attribute("aria-pressed") == "true",
                   "%s does not show pressed" % selector)

    def test_the_quick_start_as_written(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        self.assertLess(text.find("## Quick start"), 1500, "the README's first screen names the quick start")
        blocks = quick_start_blocks(text)
        self.assertEqual(len(blocks), 3, blocks)
        self.assertEqual(blocks[0], ["./scripts/run-engine"])
        self.engine.start()
        printed = self.run_block(blocks[1])
        reset_code = next(json.loads(out)["resetToken"] for command, out in printed if "CreateUser" in command)

        urls = re.findall(r"https://localhost:8443/", text)
        self.assertTrue(urls, "the quick start names the panel's address")
        missing = browser_missing()
        if missing:
            self.skipTest(missing)
        self.open_panel(self.with_ports(urls[0]), reset_code)
        levels = self.heard([440], -60, HEARING_WAIT)
        self.assertTrue(levels and levels["440"] > levels["median"] + 30,
                        "the browser hears the tone: %s\n%s" % (levels, self.engine.log_tail()))

        self.run_block(blocks[2])
        levels = self.heard([440, 600], -60, HEARING_WAIT)
        self.assertTrue(levels and levels["600"] > levels["median"] + 30,
                        "the browser hears GStreamer's tone: %s\n%s" % (levels, self.engine.log_tail()))
        wav = os.path.join(self.folder, "production.wav")
        deadline = time.monotonic() + HEARING_WAIT
        while True:
            samples = wav_samples(wav, 1)
            found = {f: tone_level(samples, f) for f in (440, 600, 1000)}
            if all(level > -30 for level in found.values()) or time.monotonic() > deadline:
                break
            time.sleep(1)
        print("production.wav:", {f: round(v, 1) for f, v in found.items()}, flush=True)
        self.assertGreater(found[440], -30, "the line's tone reaches GStreamer")
        self.assertGreater(found[1000], -30, "the browser is heard on the line")
        self.assertGreater(found[600], -30, "GStreamer's tone is heard on the line")


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
