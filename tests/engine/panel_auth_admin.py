"""A stand-in for the administration application's panel sign-in endpoint,
written from the envelope format alone (python3-cryptography, its own P-256
keys):
  keys FOLDER          makes the signing key, the panel sign-in key (endorsed
                       by the signing key) and the core secret in FOLDER
  serve FOLDER PORT    answers POST /api/PanelAuth/Exchange on 127.0.0.1:PORT;
                       the accounts "dave" (password "dave-secret") and
                       "erin" ("erin-secret") are known
"""

import base64
import hashlib
import http.server
import hmac
import json
import os
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

USER_UUID = "9F0C6C2E-1B7A-4C55-A1D2-3E4F5A6B7C8D"
UUIDS = {"dave": USER_UUID, "erin": "0E1D2C3B-4A59-4687-9586-A4B3C2D1E0F9"}
ACCOUNTS = {"dave": "dave-secret", "erin": "erin-secret"}


def b64(data):
    return base64.b64encode(data).decode()


def der(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def sign(private_key, label, message):
    return private_key.sign(label + b"\0" + message, ec.ECDSA(hashes.SHA256()))


def make_keys(folder):
    signing = ec.generate_private_key(ec.SECP256R1())
    panel = ec.generate_private_key(ec.SECP256R1())
    panel_der = der(panel.public_key())
    for name, key in (("signing", signing), ("panel", panel)):
        with open(os.path.join(folder, name + ".pem"), "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
    facts = {
        "signing_key": b64(der(signing.public_key())),
        "panel_key": b64(panel_der),
        "endorsement": b64(sign(signing, b"orvex-panel-auth-key-v1", panel_der)),
        "core_secret": b64(os.urandom(32)),
    }
    with open(os.path.join(folder, "facts.json"), "w") as out:
        json.dump(facts, out)


def load(folder, name):
    with open(os.path.join(folder, name + ".pem"), "rb") as source:
        return serialization.load_pem_private_key(source.read(), None)


def engine_hash(password):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    return "pbkdf2_sha256$100000$%s$%s" % (salt.hex(), key.hex())


class Exchange(http.server.BaseHTTPRequestHandler):
    signing = None
    panel = None
    secret = None

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path != "/api/PanelAuth/Exchange":
            return self.answer(404, {})
        envelope = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if envelope.get("v") != 1:
            return self.answer(400, {})
        core_id = envelope["core_id"]
        epk = base64.b64decode(envelope["epk"])
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), epk)
        shared = self.panel.exchange(ec.ECDH(), peer)
        label = ("orvex-panel-auth-v1|" + core_id).encode()
        key = HKDF(hashes.SHA256(), 32, salt=epk, info=label).derive(shared)
        inner = json.loads(AESGCM(key).decrypt(base64.b64decode(envelope["nonce"]), base64.b64decode(envelope["ct"]),
                                               label))
        canonical = "\n".join([inner["request_id"], str(inner["unix_ms"]), inner["op"], inner["username"],
                               inner["password"], inner.get("new_password", "")]).encode()
        expected = hmac.new(self.secret, canonical, hashlib.sha256).digest()
        if not hmac.compare_digest(expected, base64.b64decode(inner["mac"])):
            return self.answer(403, {})
        reply = {"request_id": inner["request_id"]}
        if ACCOUNTS.get(inner["username"]) == inner["password"] and inner["op"] in ("verify", "change"):
            if inner["op"] == "change":
                ACCOUNTS[inner["username"]] = inner["new_password"]
                inner["password"] = inner["new_password"]
            reply.update({"result": "ok", "user_uuid": UUIDS[inner["username"]], "username": inner["username"],
                          "password_hash": engine_hash(inner["password"]),
                          "password_changed_ms": int(time.time() * 1000)})
        else:
            reply.update({"result": "invalid", "message": "Wrong user name or password"})
        rid = inner["request_id"]
        request_id = base64.b64decode(rid)
        nonce = os.urandom(12)
        reply_label = ("orvex-panel-auth-reply-v1|%s|%s" % (core_id, rid)).encode()
        ct = AESGCM(key).encrypt(nonce, json.dumps(reply).encode(), reply_label)
        sig = sign(self.signing, b"orvex-panel-auth-reply-v1", request_id + nonce + ct)
        print("exchange %s %s -> %s" % (inner["op"], inner["username"], reply["result"]), flush=True)
        self.answer(200, {"v": 1, "nonce": b64(nonce), "ct": b64(ct), "sig": b64(sig)})


def main():
    if sys.argv[1] == "keys":
        make_keys(sys.argv[2])
        return
    folder, port = sys.argv[2], int(sys.argv[3])
    with open(os.path.join(folder, "facts.json")) as source:
        facts = json.load(source)
    Exchange.signing = load(folder, "signing")
    Exchange.panel = load(folder, "panel")
    Exchange.secret = base64.b64decode(facts["core_secret"])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Exchange)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
