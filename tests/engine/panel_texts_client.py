"""Client of PanelTextsProcessTest: texts on panel keys in the running engine.
Party line 7, the roles "Sealed" (panel encryption required; key 70 talks and
listens on line 7 and sends and receives texts, key 71 only hears line 7 and
receives) and "Plain" (key 80 on line 7, both) and the users carol and dave
are made over gRPC. carol is a headless Chromium page that makes the ML-KEM
exchange (its key pair from @noble/post-quantum) and the call; dave has two
plain panel websockets. All three ask for texts:
  - dave's text on key 80 reaches carol sealed on keys 70 and 71 (the page
    opens it with Web Crypto) and dave's other panel plain on key 80, never
    the sending panel; the reply counts 2;
  - carol's page seals a text of 1000 code points: both of dave's panels get
    it plain; 1001 code points, a plain text, sealed garbage and a "keyId" of
    1.0 are refused with their sentences.
  SOCKET DATA_FOLDER PORT SPKI WAV NOBLE_DIR
"""

import json
import sys

from panel_crypto_client import Noble
from panel_page import Page
from panel_protocol_client import Panel, call, expect, fail, make_user

from orvex_grpc import Engine

# The connection's text key by HKDF from the ML-KEM secret, then one sealed
# text opened ("open") or one text sealed ("seal") with AES-256-GCM, the
# message type each way as associated data.
CRYPTO_SCRIPT = r"""
const [secretHex, op, payload] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
(async () => {
  try {
    const secret = Uint8Array.from(secretHex.match(/../g).map(h => parseInt(h, 16)));
    const hkdf = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
    const textKey = await crypto.subtle.deriveBits({name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0),
        info: new TextEncoder().encode('orvex-panel text v1')}, hkdf, 256);
    const key = await crypto.subtle.importKey('raw', textKey, 'AES-GCM', false, ['encrypt', 'decrypt']);
    if (op === 'open') {
      const box = Uint8Array.from(atob(payload), c => c.charCodeAt(0));
      const plain = await crypto.subtle.decrypt({name: 'AES-GCM', iv: box.subarray(0, 12),
          additionalData: new TextEncoder().encode('orvex.text_message')}, key, box.subarray(12));
      done({text: new TextDecoder('utf-8', {fatal: true}).decode(plain)});
    } else {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const sealed = new Uint8Array(await crypto.subtle.encrypt({name: 'AES-GCM', iv,
          additionalData: new TextEncoder().encode('orvex.text_send')}, key, new TextEncoder().encode(payload)));
      const box = new Uint8Array(12 + sealed.length);
      box.set(iv);
      box.set(sealed, 12);
      done({sealed: btoa(String.fromCharCode(...box))});
    }
  } catch (e) {
    done({error: String(e)});
  }
})();
"""


def page_crypto(page, secret, op, payload):
    result = page.driver.execute_async_script(CRYPTO_SCRIPT, secret, op, payload)
    if result.get("error"):
        fail("the page could not %s: %s" % (op, result["error"]))
    return result


def is_text(frame):
    return frame.get("type") == "orvex.text_message"


def main():
    socket_path, folder, port, spki, wav, noble_dir = sys.argv[1:7]
    port = int(port)
    engine = Engine(socket_path)
    noble = Noble(folder, noble_dir)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 7, "partyLineName": "Seven"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Sealed", "allPartyLines": True, "hasKeys": True,
         "panelEncryption": "PANEL_ENCRYPTION_REQUIRED",
         "keys": [{"keyId": 70, "label": "Seven", "textMessaging": "KEY_TEXT_MESSAGING_BOTH",
                   "talkTargets": [{"partyLineId": 7}], "listenTargets": [{"partyLineId": 7}]},
                  {"keyId": 71, "label": "Hear seven", "position": 1, "textMessaging": "KEY_TEXT_MESSAGING_RECEIVE",
                   "listenTargets": [{"partyLineId": 7}]}]},
        {"roleId": 2, "name": "Plain", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 80, "label": "Seven", "textMessaging": "KEY_TEXT_MESSAGING_BOTH",
                   "talkTargets": [{"partyLineId": 7}]}]}]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 2)

    keys = noble.keygen()
    carol = Page(port, spki, wav, folder)
    try:
        carol.call("carol", 1, hello={"type": "orvex.mlkem_hello", "publicKey": keys["publicKey"]})
        key_frame = carol.wait("orvex.mlkem_key", lambda f: f.get("type") == "orvex.mlkem_key")
        secret = noble.decapsulate(key_frame["ciphertext"], keys["secretKey"])
        expect("carol's texts are sealed",
               carol.wait("orvex.encryption", lambda f: f.get("type") == "orvex.encryption")["enabled"], True)
        dave, dave2 = Panel(port, "dave", role=2, folder=folder), Panel(port, "dave", role=2, folder=folder)
        dave.connect()
        dave2.connect()
        for name, asked in (("carol", carol.ask({"type": "orvex.text_messages", "enabled": True})),
                            ("dave", dave.ask({"type": "orvex.text_messages", "enabled": True})),
                            ("dave's other panel", dave2.ask({"type": "orvex.text_messages", "enabled": True}))):
            expect(name + " asks for texts", asked, {"type": "orvex.text_messages", "status": "success",
                                                     "enabled": True})

        # dave to carol (sealed) and to his other panel (plain).
        start = carol.count()
        text = "Stand by on seven \u2713"
        reply = dave.ask({"type": "orvex.text_send", "keyId": 80, "text": text, "clientMsgId": "d-1"})
        expect("dave's reply", (reply["status"], reply["delivered"], reply["keyId"], reply["clientMsgId"]),
               ("success", 2, 80, "d-1"))
        sealed = carol.wait("carol's text", is_text, start)
        expect("carol's text", (sealed["keyIds"], sealed["fromUserId"], sealed["msgId"], "text" in sealed),
               ([70, 71], "dave", reply["msgId"], False))
        expect("the page opens the engine's sealed text", page_crypto(carol, secret, "open", sealed["sealed"])["text"],
               text)
        plain = dave2.wait("dave's other panel's text", is_text)
        expect("dave's other panel", (plain["keyIds"], plain["text"], plain["direct"]), ([80], text, False))
        print("carol's page opened %s" % json.dumps(sealed), flush=True)

        # carol's sealed texts, and her refusals.
        thousand = "\u00e9" * 999 + "!"
        for what, frame, error in (
                ("1000 code points", {"keyId": 70, "sealed": page_crypto(carol, secret, "seal", thousand)["sealed"]},
                 None),
                ("1001 code points",
                 {"keyId": 70, "sealed": page_crypto(carol, secret, "seal", thousand + "x")["sealed"]},
                 "Messages are at most 1000 characters"),
                ("plain text", {"keyId": 70, "text": "plain"},
                 "This connection is ML-KEM protected; send the text in 'sealed'"),
                ("sealed garbage", {"keyId": 70, "sealed": "c2VhbGVkIGdhcmJhZ2Ugb2YgbWFueSBieXRlcw"},
                 "The sealed message could not be opened")):
            start = dave.count()
            reply = carol.ask(dict(frame, type="orvex.text_send"))
            if error:
                expect(what, reply, {"type": "orvex.text_send", "status": "error", "error": error})
                continue
            expect(what, (reply["status"], reply["delivered"]), ("success", 2))
            for panel in (dave, dave2):
                got = panel.wait("carol's text", lambda f: is_text(f) and f["msgId"] == reply["msgId"], start=0)
                expect("carol's text at dave", (got["keyIds"], got["text"], got["fromUserId"]), ([80], thousand,
                                                                                                 "carol"))
        reply = dave.ask('{"type": "orvex.text_send", "keyId": 1.0, "text": "one"}', "orvex.text_send")
        expect("keyId 1.0", reply["error"], "Web message 'orvex.text_send' expected integer field 'keyId'")

        # Never back to the sender: dave's panel saw only carol's text, carol's page only dave's.
        with dave.cond:
            at_dave = [f["fromUserId"] for f in dave.frames if is_text(f)]
        expect("texts at dave's sending panel", at_dave, ["carol"])
        expect("texts at carol's page", [f["fromUserId"] for f in carol.frames() if is_text(f)], ["dave"])
        print("panel texts: ok", flush=True)
    finally:
        carol.quit()


if __name__ == "__main__":
    main()
