"""Client of PanelCryptoProcessTest: panel encryption in the running engine.
Roles "Sealed" (panel encryption required), "Choice" (optional) and "Open"
(off) and the users carol, dave and erin are made over gRPC. The browser's
ML-KEM-768 key pair comes from @noble/post-quantum under node; headless
Chromium pages sign in, send their hello (or none) before their offer and
make the call:
  - required without a hello: "orvex.connection_rejected" with code
    "mlkem_required", the socket closed, no ready frame;
  - required with a hello: "orvex.mlkem_key", "orvex.encryption" (enabled),
    then the ready frame; node decapsulates the ciphertext;
  - optional without a hello: ready, never refused, no "orvex.encryption";
  - off with a hello: "orvex.encryption" with enabled false;
  - two keyed pages encrypt and decrypt their Opus frames with an encoded
    transform and Web Crypto (panel_crypto_audio.py): B hears A through the
    engine; a keyed page sending plain frames is silent at B after the grace;
  - a websocket's bad hellos get their sentences, and a good one after a
    refused one works.
  SOCKET DATA_FOLDER PORT SPKI WAV NOBLE_DIR SALT WAV_B WAV_C
"""

import json
import os
import subprocess
import sys
import time

from panel_crypto_audio import counts, encrypted_call
from panel_intercom_client import heard
from panel_page import Page
from panel_protocol_client import Panel, call, expect, fail, make_user

from orvex_grpc import Engine

KEYGEN = r"""
import { ml_kem768 } from '%s';
const [phase, ...args] = process.argv.slice(2);
if (phase === 'keygen') {
  const keys = ml_kem768.keygen();
  console.log(JSON.stringify({publicKey: Buffer.from(keys.publicKey).toString('base64'),
                              secretKey: Buffer.from(keys.secretKey).toString('hex')}));
} else if (phase === 'encapsulate') {
  const sealed = ml_kem768.encapsulate(Uint8Array.from(Buffer.from(args[0], 'base64')));
  console.log(JSON.stringify({ciphertext: Buffer.from(sealed.cipherText).toString('base64'),
                              secret: Buffer.from(sealed.sharedSecret).toString('hex')}));
} else {
  const secret = ml_kem768.decapsulate(Uint8Array.from(Buffer.from(args[0], 'base64')),
                                       Uint8Array.from(Buffer.from(args[1], 'hex')));
  console.log(JSON.stringify({secret: Buffer.from(secret).toString('hex')}));
}
"""


class Noble:
    def __init__(self, folder, noble_dir):
        self.script = os.path.join(folder, "panel-crypto-noble.mjs")
        with open(self.script, "w") as out:
            out.write(KEYGEN % os.path.join(noble_dir, "node_modules/@noble/post-quantum/ml-kem.js"))

    def run(self, *args):
        done = subprocess.run(["node", self.script] + list(args), capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            fail("node: %s" % done.stderr)
        return json.loads(done.stdout)

    def keygen(self):
        return self.run("keygen")

    def decapsulate(self, ciphertext, secret_key):
        return self.run("decapsulate", ciphertext, secret_key)["secret"]

    def encapsulate(self, public_key):
        """A ciphertext (base64) and its shared secret (hex) for a base64 public key."""
        return self.run("encapsulate", public_key)


def types(frames):
    wanted = ("orvex.mlkem_key", "orvex.encryption", "orvex.connection_ready", "orvex.connection_rejected")
    return [f["type"] for f in frames if f.get("type") in wanted]


def peak(spectrum, hz):
    """How far the bins at hz stand over those 30 Hz either side: a tone
    stands tens of dB over them, spread noise about level."""
    around = max(heard(spectrum, hz - 30), heard(spectrum, hz + 30))
    return heard(spectrum, hz) - around


def wait_heard(page, hz, timeout, after=0.0):
    """Waits until the page's analyser finds the tone, looking only from the
    time after on."""
    deadline = max(time.time(), after) + timeout
    while time.time() < deadline:
        level = heard(page.spectrum(), hz)
        if time.time() >= after and level > 30:
            return level
        time.sleep(0.3)
    fail("%d Hz not heard: %s" % (hz, page.spectrum()))


def main():
    socket_path, folder, port, spki, wav, noble_dir, salt, wav_b, wav_c = sys.argv[1:10]
    port = int(port)
    engine = Engine(socket_path)
    noble = Noble(folder, noble_dir)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Sealed", "allPartyLines": True, "panelEncryption": "PANEL_ENCRYPTION_REQUIRED"},
        {"roleId": 2, "name": "Choice", "allPartyLines": True, "panelEncryption": "PANEL_ENCRYPTION_OPTIONAL"},
        {"roleId": 3, "name": "Open", "allPartyLines": True}]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 2)
    make_user(engine, port, "erin", 3)
    pages = []
    try:
        # Required, no hello: refused when the audio track opens.
        page = Page(port, spki, wav, folder)
        pages.append(page)
        page.call("carol", 1, ready=False)
        frames = page.frames()
        expect("refused frames", types(frames), ["orvex.connection_rejected"])
        rejected = [f for f in frames if f["type"] == "orvex.connection_rejected"][0]
        expect("refusal", (rejected["status"], rejected["code"], rejected["error"] == rejected["reason"]),
               ("error", "mlkem_required", True))
        if "post-quantum (ML-KEM)" not in rejected["error"]:
            fail("refusal sentence: %s" % rejected)
        if not page.closed():
            fail("the refused page's websocket stayed open")

        # Required, a hello before the offer: keys, protection, then ready.
        keys = noble.keygen()
        page = Page(port, spki, wav, folder)
        pages.append(page)
        page.call("carol", 1, hello={"type": "orvex.mlkem_hello", "publicKey": keys["publicKey"], "media": True})
        frames = page.frames()
        expect("keyed frames", types(frames), ["orvex.mlkem_key", "orvex.encryption", "orvex.connection_ready"])
        key = [f for f in frames if f["type"] == "orvex.mlkem_key"][0]
        announced = [f for f in frames if f["type"] == "orvex.encryption"][0]
        expect("announcement", (announced["enabled"], announced["media"], announced["keyId"], announced["status"]),
               (True, True, key["keyId"], "success"))
        expect("ciphertext length", len(key["ciphertext"]), 1452)
        expect("shared secret length", len(noble.decapsulate(key["ciphertext"], keys["secretKey"])), 64)

        # Optional, no hello: ready and never refused or announced.
        page = Page(port, spki, wav, folder)
        pages.append(page)
        page.call("dave", 2)
        expect("optional frames", types(page.frames()), ["orvex.connection_ready"])

        # Off, a hello: announced with enabled false.
        page = Page(port, spki, wav, folder)
        pages.append(page)
        page.call("erin", 3, hello={"type": "orvex.mlkem_hello", "publicKey": noble.keygen()["publicKey"]})
        frames = page.frames()
        expect("off frames", types(frames), ["orvex.mlkem_key", "orvex.encryption", "orvex.connection_ready"])
        off = [f for f in frames if f["type"] == "orvex.encryption"][0]
        expect("off announcement", (off["enabled"], off["media"]), (False, False))
        for page in pages:
            page.quit()
        pages = []

        # Encrypted audio: A (carol, 440 Hz) talks on line 1, B (dave, 300 Hz) listens.
        a, b = Page(port, spki, wav, folder), Page(port, spki, wav_b, folder)
        pages += [a, b]
        for page, user, role in ((a, "carol", 1), (b, "dave", 2)):
            frames = encrypted_call(page, noble, user, role, salt)
            media = [f for f in frames if f.get("type") == "orvex.encryption"][0]["media"]
            expect(user + "'s media protection", media, True)
        expect("A talks", a.ask({"type": "orvex.join_party_line_talk", "id": 1})["status"], "success")
        expect("B listens", b.ask({"type": "orvex.join_party_line_listen", "id": 1})["status"], "success")
        # Past the grace period only frames the engine decrypted reach the line.
        level = wait_heard(b, 440, 30.0, after=time.time() + 2.5)
        print("B hears A's encrypted audio %.1f dB over the floor; A %s, B %s" % (level, counts(a), counts(b)),
              flush=True)
        if counts(b).get("opened", 0) == 0 or counts(b).get("plain", 0) != 0:
            fail("B's frames were not all encrypted by the engine: %s" % counts(b))
        # A keyed page that sends plain frames: heard at most in the grace period.
        c = Page(port, spki, wav_c, folder)
        pages.append(c)
        encrypted_call(c, noble, "carol", 1, salt, plain=True)
        expect("C talks", c.ask({"type": "orvex.join_party_line_talk", "id": 1})["status"], "success")
        # Silent: no tone at 600 Hz. Were C's frames mixed in, its tone would
        # stand level with A's, a peak far over the bins 30 Hz either side.
        # Glitches in A's audio on a starved host spread A's energy across the
        # spectrum, as far as 600 Hz, but evenly: no peak there.
        silent = lambda spectrum: heard(spectrum, 440) > 30 and (
            heard(spectrum, 600) < heard(spectrum, 440) - 25 or peak(spectrum, 600) < 12)
        after = time.time() + 2.5
        deadline = after + 20.0
        while time.time() < after or not silent(b.spectrum()):
            if time.time() > deadline:
                fail("C's plain frames are heard at B: %s" % b.spectrum())
            time.sleep(0.3)
        # Five more looks that hear A must all find 600 Hz silent; a look in
        # which a starved host's glitch left A unheard tells nothing of C and
        # is taken again, up to twenty looks.
        good = 0
        for _ in range(20):
            spectrum = b.spectrum()
            if heard(spectrum, 440) > 30:
                if not silent(spectrum):
                    fail("B should hear A and not C's plain frames: %s" % spectrum)
                good += 1
                if good == 5:
                    break
            time.sleep(0.3)
        if good < 5:
            fail("B heard A in only %d of 20 looks: %s" % (good, b.spectrum()))
        if counts(c).get("sent", 0) == 0:
            fail("C sent no frames: %s" % counts(c))
        print("C's plain frames are silent at B (%s); C %s" % (b.spectrum(), counts(c)), flush=True)
    finally:
        for page in pages:
            page.quit()

    # Bad hellos on a bound websocket without audio, then a good one.
    panel = Panel(port, "carol", role=1, folder=folder)
    panel.connect()
    short = __import__("base64").b64encode(b"\x01" * 1183).decode()
    for hello, error in (
            ({"publicKey": short}, "the ML-KEM public key must be 1184 bytes of base64"),
            ({"publicKey": 7}, "Web message 'orvex.mlkem_hello' expected string field 'publicKey'"),
            ({}, "Web message 'orvex.mlkem_hello' expected string field 'publicKey'")):
        reply = panel.ask(dict(hello, type="orvex.mlkem_hello"))
        expect(json.dumps(hello)[:60], reply, {"type": "orvex.mlkem_hello", "status": "error", "error": error})
    good = noble.keygen()
    expect("good hello", panel.ask({"type": "orvex.mlkem_hello", "publicKey": good["publicKey"]},
                                   "orvex.mlkem_key")["status"], "success")
    expect("its announcement", panel.wait("encryption", lambda f: f.get("type") == "orvex.encryption")["enabled"],
           True)
    expect("second hello", panel.ask({"type": "orvex.mlkem_hello", "publicKey": good["publicKey"]})["error"],
           "The ML-KEM key exchange already happened on this connection")
    print("panel crypto: ok", flush=True)


if __name__ == "__main__":
    main()
